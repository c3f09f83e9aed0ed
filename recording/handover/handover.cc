/*
 * Turns each frame's image into the writer of its addFrame argument, either a data URL holding the
 * bytes or the address of an image put on the frame server. Served images wait in a queue, oldest
 * first; each acknowledgement drops the front one and the destructor drops the rest.
 */
#include "recording/handover/handover.h"

#include <utility>

#include "base/core/base64.h"
#include "base/log/log.h"
#include "recording/handover/data_url.h"

namespace recording::handover {

std::chrono::nanoseconds Handover::CallTimeout(size_t) const { return kBaseCallTimeout; }

ArgumentWriter DataURLHandover::Take(std::string image) {
  const int64_t index = taken_++;
  // Base64 turns 3 bytes into 4, so a 75 MiB image becomes 100 MiB and is over the 99 MiB limit.
  const size_t url_bytes = base::Base64EncodedSize(image.size()) + 32;
  if (url_bytes + kCallOverheadBytes > kMaxCallBytes) {
    too_large_++;
    base::log::Warningf(
        "webm recorder: frame %d skipped: its image (%d bytes) is too large to send to an attached "
        "browser (at most %d bytes a call)",
        index, image.size(), kMaxCallBytes);
    return [](std::string& out) { out += "\"data:,\""; };
  }
  // Shared, because a std::function may be copied and its copies must not duplicate the image.
  auto data = std::make_shared<std::string>(std::move(image));
  return [data, url_bytes](std::string& out) {
    out.reserve(out.size() + url_bytes);
    out.push_back('"');
    AppendDataURL(out, *data);
    out.push_back('"');
  };
}

std::chrono::nanoseconds DataURLHandover::CallTimeout(size_t bytes) const {
  // One more second for every megabyte: a 75 MB image took about a minute
  // to reach a page on a loaded machine.
  return kBaseCallTimeout + std::chrono::seconds(bytes / (1024 * 1024));
}

ServedHandover::~ServedHandover() {
  base::MutexLock lock(mu_);
  for (uint64_t id : held_) server_->Drop(id);
}

ArgumentWriter ServedHandover::Take(std::string image) {
  const uint64_t id = server_->Put(std::move(image));
  {
    base::MutexLock lock(mu_);
    held_.push_back(id);
  }
  return [url = server_->FrameURL(id)](std::string& out) {
    // Digits, letters, ':', '/' and '.': nothing to escape in JSON.
    out.push_back('"');
    out += url;
    out.push_back('"');
  };
}

void ServedHandover::Acknowledged() {
  uint64_t id;
  {
    base::MutexLock lock(mu_);
    if (held_.empty()) return;
    id = held_.front();
    held_.pop_front();
  }
  // Runs outside the lock; the id is already off the queue, so concurrent acknowledgements drop
  // different images.
  server_->Drop(id);
}

size_t ServedHandover::held() const {
  base::MutexLock lock(mu_);
  return held_.size();
}

}  // namespace recording::handover
