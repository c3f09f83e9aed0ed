// EBML, the binary form WebM is written in: element IDs and sizes as
// variable-length integers, and the few value kinds the reader needs. The
// encoders build streams by hand for the tests and the fuzz seeds.
#ifndef QEL_RECORDING_WEBM_EBML_H_
#define QEL_RECORDING_WEBM_EBML_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace recording::webm {

// Element IDs, with their length marker, as they appear in the stream.
enum : uint32_t {
  kIdEbml = 0x1A45DFA3,
  kIdEbmlReadVersion = 0x42F7,
  kIdDocType = 0x4282,
  kIdSegment = 0x18538067,
  kIdSeekHead = 0x114D9B74,
  kIdInfo = 0x1549A966,
  kIdTimecodeScale = 0x2AD7B1,
  kIdDuration = 0x4489,
  kIdWritingApp = 0x5741,
  kIdTracks = 0x1654AE6B,
  kIdTrackEntry = 0xAE,
  kIdTrackNumber = 0xD7,
  kIdTrackType = 0x83,
  kIdCodecId = 0x86,
  kIdCodecPrivate = 0x63A2,
  kIdDefaultDuration = 0x23E383,
  kIdMaxBlockAdditionId = 0x55EE,
  kIdVideo = 0xE0,
  kIdPixelWidth = 0xB0,
  kIdPixelHeight = 0xBA,
  kIdAlphaMode = 0x53C0,
  kIdColour = 0x55B0,
  kIdMatrixCoefficients = 0x55B1,
  kIdBitsPerChannel = 0x55B2,
  kIdChromaSubsamplingHorz = 0x55B3,
  kIdChromaSubsamplingVert = 0x55B4,
  kIdCbSubsamplingHorz = 0x55B5,
  kIdCbSubsamplingVert = 0x55B6,
  kIdChromaSitingHorz = 0x55B7,
  kIdChromaSitingVert = 0x55B8,
  kIdRange = 0x55B9,
  kIdTransferCharacteristics = 0x55BA,
  kIdPrimaries = 0x55BB,
  kIdCluster = 0x1F43B675,
  kIdTimecode = 0xE7,
  kIdSimpleBlock = 0xA3,
  kIdBlockGroup = 0xA0,
  kIdBlock = 0xA1,
  kIdReferenceBlock = 0xFB,
  kIdBlockAdditions = 0x75A1,
  kIdBlockMore = 0xA6,
  kIdBlockAddId = 0xEE,
  kIdBlockAdditional = 0xA5,
  kIdCues = 0x1C53BB6B,
  kIdChapters = 0x1043A770,
  kIdTags = 0x1254C367,
  kIdAttachments = 0x1941A469,
  kIdVoid = 0xEC,
  kIdCrc32 = 0xBF,
};

// An ID takes up to 4 bytes and a size up to 8.
inline constexpr size_t kMaxHeaderSize = 12;

struct ElementHeader {
  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown_size = false;  // the size's value bits are all ones
  size_t header_size = 0;     // bytes of ID and size
  const char* problem = "";   // why, when kInvalid
};

enum class ParseStatus { kComplete, kNeedMore, kInvalid };

// Reads the ID and size at the start of `bytes`.
ParseStatus ParseElementHeader(std::string_view bytes, ElementHeader* h);

// An unsigned integer of 0 to 8 bytes, big-endian.
base::Result<uint64_t> ReadUint(std::string_view v);
// A string without the zero bytes that may pad it.
std::string ReadString(std::string_view v);
// A variable-length integer (as a block's track number), marker removed;
// `*size` gets its length.
base::Result<uint64_t> ReadVint(std::string_view v, size_t* size);

// Calls fn(id, body) for each child of a master element's body, in order;
// stops at fn's first error. A child cut short, or of unknown size, is an
// error.
template <typename Fn>
base::Error ForEachChild(std::string_view body, Fn&& fn) {
  while (!body.empty()) {
    ElementHeader h;
    switch (ParseElementHeader(body, &h)) {
      case ParseStatus::kInvalid:
        return base::Error(h.problem);
      case ParseStatus::kNeedMore:
        return base::Error("a child element's header is cut short");
      case ParseStatus::kComplete:
        break;
    }
    if (h.unknown_size) return base::Error::Format("child element 0x%x has an unknown size", h.id);
    if (h.size > body.size() - h.header_size) {
      return base::Error::Format("child element 0x%x runs past the end of its parent", h.id);
    }
    if (base::Error err = fn(h.id, body.substr(h.header_size, h.size))) return err;
    body.remove_prefix(h.header_size + h.size);
  }
  return base::Error();
}

// Encoders.
std::string EncodeId(uint32_t id);
// The shortest size form of `size` (which must be below 2^56 - 1).
std::string EncodeSize(uint64_t size);
// The 8-byte form that means "unknown size".
std::string UnknownSize();
std::string Element(uint32_t id, std::string_view body);
std::string UintElement(uint32_t id, uint64_t value);

}  // namespace recording::webm

#endif  // QEL_RECORDING_WEBM_EBML_H_
