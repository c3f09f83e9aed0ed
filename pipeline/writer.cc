#include "pipeline/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/core/scope_exit.h"
#include "base/log/log.h"
#include "recording/webm/reader.h"

namespace pipeline {

namespace {

using recording::webm::NotRemuxable;
using recording::webm::OutputFailed;
using recording::webm::Remuxer;

bool SeekableFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return false;
  return lseek(fd, 0, SEEK_CUR) >= 0;
}

// The video's duration from the stream's own time stamps, read alongside
// the output: the last frame's time stamp plus the mean gap between frames.
class DurationWatch final : public recording::webm::Reader::Handler {
 public:
  explicit DurationWatch(std::atomic<int64_t>& video_ns) : video_ns_(video_ns) {}

  void Feed(std::string_view chunk) {
    if (!failed_) failed_ = !reader_.Feed(chunk).ok();
  }

 private:
  base::Error OnInfo(const recording::webm::StreamInfo& info) override {
    scale_ = static_cast<int64_t>(info.timecode_scale);
    return base::Error();
  }
  base::Error OnFrame(const recording::webm::Frame& frame) override {
    if (frames_++ == 0) first_ = frame.timestamp;
    last_ = frame.timestamp;
    const int64_t gap = frames_ > 1 ? (last_ - first_) / (frames_ - 1) : 0;
    video_ns_.store((last_ - first_ + gap) * scale_);
    return base::Error();
  }

  std::atomic<int64_t>& video_ns_;
  recording::webm::Reader reader_{*this};
  bool failed_ = false;
  int64_t scale_ = 1'000'000;
  int64_t frames_ = 0, first_ = 0, last_ = 0;
};

// The output of one run, fed chunk by chunk.
class Output {
 public:
  Output(int fd, const OutputOptions& options, const base::Context& run, OutputState& state)
      : fd_(fd), run_(run), state_(state) {
    const OutputForm form = ChooseOutputForm(fd, options);
    if (form == OutputForm::kUnchanged) return;
    recording::webm::Options remux;
    remux.output = form == OutputForm::kSeekable ? recording::webm::Output::kSeekable
                                                 : recording::webm::Output::kLive;
    remux.frame_rate = options.frame_rate;
    base::Result<Remuxer> remuxer = Remuxer::Create(fd, remux);
    if (remuxer.ok()) {
      remuxer_.emplace(std::move(*remuxer));
    } else if (!run_.Err()) {
      base::log::Warningf(
          "writer: the output cannot be re-muxed; the stream is written as it came: %v",
          remuxer.error());
    }
  }

  void Write(std::string_view chunk) {
    if (failed()) return;
    if (!remuxer_) {
      WriteUnchanged(chunk);
    } else if (base::Error err = remuxer_->Write(chunk)) {
      Trouble(err);
    }
  }

  // Bytes written so far.
  int64_t bytes() const {
    return written_ + (remuxer_ ? static_cast<int64_t>(remuxer_->bytes_written()) : 0);
  }

  // Ends the output; false when it is incomplete.
  bool Finish() {
    if (remuxer_ && !failed()) {
      if (base::Error err = remuxer_->Finish()) Trouble(err);
    } else if (remuxer_) {
      (void)remuxer_->Finish();  // what came before the failure still plays
    }
    return !failed();
  }

 private:
  // The output failed (a write, or the re-muxer's stream after a good
  // start); the run's OutputState is the one record of it.
  bool failed() const { return !state_.complete(); }

  void WriteUnchanged(std::string_view bytes) {
    size_t n = 0;
    if (const int err = base::WriteAll(fd_, bytes, &n); err != 0) {
      state_.WriteFailed(err);
    }
    written_ += static_cast<int64_t>(n);
  }

  // An error of the re-muxer's, which is sticky: it either gives up at the
  // start, with nothing written yet, or the output is incomplete.
  void Trouble(const base::Error& err) {
    if (err.Is(NotRemuxable())) {
      if (!run_.Err()) {
        base::log::Warningf(
            "writer: the browser's stream cannot be re-muxed; it is written as it came: %v", err);
      }
      const std::string held(remuxer_->held());
      remuxer_.reset();
      WriteUnchanged(held);
      return;
    }
    if (err.Is(OutputFailed())) {
      state_.WriteFailed(remuxer_->output_error_number());
      return;
    }
    state_.Incomplete();
    if (!run_.Err()) {
      base::log::Errorf(
          "writer: the recording is incomplete: the browser's stream went bad after %d frames: %v",
          remuxer_->frames(), err);
    }
  }

  int fd_;
  const base::Context& run_;
  OutputState& state_;
  std::optional<Remuxer> remuxer_;
  int64_t written_ = 0;  // unchanged
};

}  // namespace

void OutputState::WriteFailed(int error_number) {
  int none = 0;
  // An errno of 0 would read as no failure.
  (void)error_number_.compare_exchange_strong(none, error_number != 0 ? error_number : EIO);
  write_failed_.Close();
}

std::string WriteFailureLine(const OutputState& state) {
  const int err = state.error_number();
  if (err == 0 || err == EPIPE) return "";
  return base::Format("qel-encoder: writing standard output: %s\n", std::strerror(err));
}

OutputForm ChooseOutputForm(int fd, const OutputOptions& options) {
  if (!options.live && SeekableFile(fd)) return OutputForm::kSeekable;
  return options.frame_rate ? OutputForm::kLive : OutputForm::kUnchanged;
}

void RunWriter(base::Channel<std::string>& chunks, int fd, const OutputOptions& options,
               const base::Context& run, OutputState& state, base::Signal& done,
               std::atomic<int64_t>* bytes_out, std::atomic<int64_t>* video_ns) {
  base::ScopeExit signal_done([&] { done.Close(); });
  Output output(fd, options, run, state);
  auto count = [&] {
    if (bytes_out != nullptr) bytes_out->store(output.bytes());
  };
  std::optional<DurationWatch> watch;
  if (video_ns != nullptr && !options.frame_rate) watch.emplace(*video_ns);
  while (auto chunk = chunks.Receive()) {
    if (watch) watch->Feed(*chunk);
    output.Write(*chunk);
    count();
  }
  (void)output.Finish();  // a failure is in `state`
  count();
}

}  // namespace pipeline
