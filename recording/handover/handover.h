// How a frame's image reaches the page: the one place that decides what
// addFrame's argument is and how long the page may take to receive it.
//
//   the feeding loop --Take(image)--> argument writer --> addFrame(argument)
//   the page's acknowledgements ----> Acknowledged()
//
// Two roads:
//  - DataURLHandover: the image travels inside the call as a data URL. A
//    browser that may run on another machine (attached) gets nothing else.
//  - ServedHandover: the image waits on the frame server (frame_server.h)
//    and the call carries its address; the page fetches it as bytes. For
//    the program's own browser, whose tab opens at the server's page.
#ifndef QEL_RECORDING_HANDOVER_HANDOVER_H_
#define QEL_RECORDING_HANDOVER_HANDOVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/core/mutex.h"
#include "recording/handover/frame_server.h"

namespace recording::handover {

// Writes addFrame's argument, a JSON value, at the end of the request being
// built (the call's request is written once, and a large image is never
// copied on its way).
using ArgumentWriter = std::function<void(std::string& out)>;

// The largest addFrame request the browser link writes (its write limit);
// a data URL that would make the request larger cannot be sent.
inline constexpr size_t kMaxCallBytes = 99 * 1024 * 1024;
// Room in that limit for the rest of the request (method, object id,
// declaration).
inline constexpr size_t kCallOverheadBytes = 4096;

class Handover {
 public:
  virtual ~Handover() = default;

  // The address the recording's tab opens at.
  virtual std::string PageURL() const = 0;

  // Takes the next frame's image (called in frame order, from one thread)
  // and gives the writer of its addFrame argument.
  virtual ArgumentWriter Take(std::string image) = 0;

  // The page is done with the oldest image taken and not yet acknowledged
  // (the page acknowledges in frame order, each only once it no longer
  // needs the image's bytes). Safe from any thread.
  virtual void Acknowledged() {}

  // The bound of the addFrame call that carries an image of `bytes`.
  virtual std::chrono::nanoseconds CallTimeout(size_t bytes) const;
};

// The bound of every page call of the feeding loop that carries no image.
inline constexpr std::chrono::seconds kBaseCallTimeout{30};

class DataURLHandover final : public Handover {
 public:
  std::string PageURL() const override { return "about:blank"; }
  // An image whose call would be over kMaxCallBytes is logged as a WARNING
  // and replaced by an empty data URL, which the page cannot decode: it is
  // skipped, acknowledged and counted with the page's other skips, in its
  // place in frame order, and the frames around it are kept.
  ArgumentWriter Take(std::string image) override;
  // Grows with the image: the page receives a large data URL at a few
  // megabytes a second on a busy machine.
  std::chrono::nanoseconds CallTimeout(size_t bytes) const override;

  // Images replaced because they were too large to send.
  int64_t too_large() const { return too_large_; }

 private:
  int64_t too_large_ = 0;
  int64_t taken_ = 0;
};

class ServedHandover final : public Handover {
 public:
  explicit ServedHandover(std::shared_ptr<FrameServer> server) : server_(std::move(server)) {}
  // Drops the images still held.
  ~ServedHandover() override;

  std::string PageURL() const override { return server_->PageURL(); }
  // Puts the image on the server; the argument is its address.
  ArgumentWriter Take(std::string image) override;
  // Drops the oldest image held.
  void Acknowledged() override;

  // The images held for this handover.
  size_t held() const;

 private:
  std::shared_ptr<FrameServer> server_;
  mutable base::Mutex mu_;
  std::deque<uint64_t> held_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace recording::handover

#endif  // QEL_RECORDING_HANDOVER_HANDOVER_H_
