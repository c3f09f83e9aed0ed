// One image on its way from the frame loop to the recording.
#ifndef QEL_RECORDING_FRAME_H_
#define QEL_RECORDING_FRAME_H_

#include <string>

namespace recording {

// The image as cut from the input, with its size from the PNG header.
struct FrameRecord {
  std::string data;
  double device_width = 0;
  double device_height = 0;
};

}  // namespace recording

#endif  // QEL_RECORDING_FRAME_H_
