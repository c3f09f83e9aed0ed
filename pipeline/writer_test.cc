/*
 * Runs the writer against real files, pipes and devices and compares what arrives with the stream
 * that went in. Most cases go through WriteAll, which queues a whole stream, closes the queue and
 * then runs the writer on the same thread. The tests of large chunks and of failed writes give the
 * writer its own thread instead, because there the timing between sender, writer and output
 * matters. Re-muxed output is parsed back into frames, and unchanged output is compared byte for
 * byte.
 */
#include "pipeline/writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "recording/webm/testing/streams.h"

namespace pipeline {
namespace {

using recording::webm::FrameRate;
using recording::webm::testing::Collected;
using recording::webm::testing::FrameRecord;
using recording::webm::testing::LiveStream;
using recording::webm::testing::ReadAll;
using recording::webm::testing::ReadFile;
using ::testing::HasSubstr;

// A fresh file in the temporary directory, open for writing (appending
// when asked), removed at the end.
class TempFile {
 public:
  explicit TempFile(bool append = false) {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp overwrites the six X's in place, so path_ holds the real name afterwards, for
    // reopening, reading and removal.
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/writer-XXXXXX";
    fd_ = mkstemp(path_.data());
    // mkstemp does not open for appending, so the file it made is opened a second time with
    // O_APPEND, the flag that rules out the seekable form.
    if (append) {
      close(fd_);
      fd_ = open(path_.c_str(), O_WRONLY | O_APPEND);
    }
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// A pipe whose other end is read into a string until the write end closes.
class Drain {
 public:
  Drain() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    // The pipe must be emptied while the writer runs: a pipe holds a limited amount, and a writer
    // on the test's own thread would block for good once it was full.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    });
  }
  ~Drain() {
    // Skipped when the test has already called Close, which sets the write end to -1; a second
    // join would throw.
    if (fds_[1] >= 0) Close();
  }
  int fd() const { return fds_[1]; }
  // Closes the write end and gives all that came through.
  std::string Close() {
    // Closing the write end first lets read return 0 and the thread finish. Joining before that
    // would hang, and got_ may be read only after the join.
    close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    close(fds_[0]);
    return got_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string got_;
};

// `stream` cut into pieces of `size` bytes, as the chunk pump hands it over.
std::vector<std::string> Pieces(std::string_view stream, size_t size) {
  std::vector<std::string> pieces;
  // The last piece may be shorter, since substr stops at the end: 2500 bytes in pieces of 1000
  // give 1000, 1000 and 500.
  for (size_t at = 0; at < stream.size(); at += size) pieces.emplace_back(stream.substr(at, size));
  return pieces;
}

// Runs the writer over `pieces` into `fd`; false when it reports a failure.
// `bytes_out` gets its count of the bytes written.
bool WriteAll(const std::vector<std::string>& pieces, int fd, const OutputOptions& options,
              const base::Context& run = base::Context::Background(),
              int64_t* bytes_out = nullptr) {
  // Everything is sent before the writer starts, so the queue needs room for all the pieces; a
  // send that had to wait would never return. The extra place keeps the capacity above zero for an
  // empty stream.
  base::Channel<std::string> chunks(pieces.size() + 1);
  for (const std::string& p : pieces) chunks.Send(p);
  chunks.Close();
  base::Signal done;
  OutputState state;
  std::atomic<int64_t> bytes{0};
  RunWriter(chunks, fd, options, run, state, done, &bytes);
  EXPECT_TRUE(done.closed());
  if (bytes_out != nullptr) *bytes_out = bytes;
  return state.complete();
}

// The browser's kind of stream: 30 frames at 30 per second, a key frame
// every 10.
std::string BrowserStream() {
  return LiveStream(recording::webm::testing::Frames(30, 10, /*alpha=*/false));
}

Collected Read(std::string_view webm) {
  base::Error err;
  Collected got = ReadAll(webm, 0, &err);
  // A parse error fails the test but still returns the frames collected, so callers can go on
  // comparing.
  EXPECT_TRUE(err.ok()) << err.message();
  return got;
}

bool HasElement(std::string_view webm, std::string_view id) {
  // Searches for the id's raw bytes anywhere in the output, without walking the element structure.
  return webm.find(id) != std::string_view::npos;
}
constexpr std::string_view kCues("\x1c\x53\xbb\x6b", 4);
constexpr std::string_view kDuration("\x44\x89", 2);

TEST(Writer, TheFormFollowsTheOutputAndTheOptions) {
  TempFile file, appending(/*append=*/true);
  Drain pipe;
  // A character device is not a regular file, so it is turned away before seeking is tried.
  const int dev_null = open("/dev/null", O_WRONLY);
  const std::optional<FrameRate> rate = FrameRate{30, 1};
  const struct {
    const char* name;
    int fd;
    OutputOptions options;
    OutputForm want;
  } cases[] = {
      {"a file", file.fd(), {}, OutputForm::kSeekable},
      {"a file, retimed", file.fd(), {rate, false}, OutputForm::kSeekable},
      {"a file, --live", file.fd(), {std::nullopt, true}, OutputForm::kUnchanged},
      {"a file, --live and retimed", file.fd(), {rate, true}, OutputForm::kLive},
      {"a file opened for appending", appending.fd(), {}, OutputForm::kUnchanged},
      {"a file opened for appending, retimed", appending.fd(), {rate, false}, OutputForm::kLive},
      {"a pipe", pipe.fd(), {}, OutputForm::kUnchanged},
      {"a pipe, retimed", pipe.fd(), {rate, false}, OutputForm::kLive},
      {"a device", dev_null, {}, OutputForm::kUnchanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseOutputForm(c.fd, c.options), c.want) << c.name;
  }
  close(dev_null);
}

TEST(Writer, AFileIsReMuxedAndAPipeGetsTheChunksAsTheyCame) {
  const std::string stream = BrowserStream();
  const Collected in = Read(stream);
  const struct {
    const char* name;
    bool file;
    OutputOptions options;
    bool unchanged;
    bool seekable;       // duration and cues
    int64_t retimed_ms;  // frame i at i times this; 0: the stream's own times
  } cases[] = {
      {"a pipe", false, {}, true, false, 0},
      {"a file", true, {}, false, true, 0},
      {"a file, --live", true, {std::nullopt, true}, true, false, 0},
      {"a pipe, retimed", false, {FrameRate{10, 1}, false}, false, false, 100},
      {"a file, retimed", true, {FrameRate{10, 1}, false}, false, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    Drain pipe;
    int64_t bytes = 0;
    // Pieces of 1000 bytes ignore element boundaries, so the re-muxer has to join elements split
    // across chunks.
    ASSERT_TRUE(WriteAll(Pieces(stream, 1000), c.file ? file.fd() : pipe.fd(), c.options,
                         base::Context::Background(), &bytes));
    // Closed in the file cases too, where it yields an empty string. In the pipe cases this is
    // what guarantees that all bytes have arrived before the comparison.
    const std::string piped = pipe.Close();
    const std::string out = c.file ? file.contents() : piped;
    // The seekable form goes back to fill in values, and those overwritten bytes must not be
    // counted twice for the count to equal the file's size.
    EXPECT_EQ(bytes, static_cast<int64_t>(out.size()));
    if (c.unchanged) {
      EXPECT_EQ(out, stream);
      continue;
    }
    EXPECT_NE(out, stream);
    EXPECT_EQ(HasElement(out, kCues), c.seekable);
    EXPECT_EQ(HasElement(out, kDuration), c.seekable);
    std::vector<FrameRecord> want = in.frames;
    if (c.retimed_ms != 0) {
      for (size_t i = 0; i < want.size(); ++i) {
        // Just the time stamps are replaced, so the rest of each frame record must survive
        // re-muxing. At 10 frames per second frame 2 is expected at 200.
        want[i].timestamp = static_cast<int64_t>(i) * c.retimed_ms;
      }
    }
    EXPECT_EQ(Read(out).frames, want);
  }
}

TEST(Writer, AStreamThatCannotBeReMuxedIsWrittenUnchangedWithOneWarning) {
  const std::string browser = BrowserStream();
  const std::string no_frame = browser.substr(0, browser.find("\x1f\x43\xb6\x75"));  // no Cluster
  // Had the Cluster id not been found, substr would have kept the whole stream and the case would
  // test nothing.
  ASSERT_LT(no_frame.size(), browser.size());
  const std::string not_webm = "\x89PNG\r\n\x1a\n" + std::string(5000, 'p');
  for (const std::string& stream : {not_webm, no_frame}) {
    TempFile file;
    ::testing::internal::CaptureStderr();
    int64_t bytes = 0;
    // Falling back to the unchanged form is not a failure, so the state stays complete.
    EXPECT_TRUE(WriteAll(Pieces(stream, 100), file.fd(), {}, base::Context::Background(), &bytes));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Equality to the byte shows that what the re-muxer held back was written out before any later
    // chunk.
    EXPECT_EQ(file.contents(), stream);
    EXPECT_EQ(bytes, static_cast<int64_t>(stream.size()));
    // One newline means one message. The first stream's 5008 bytes make 51 pieces, yet the warning
    // must not repeat, as the re-muxer is dropped at the first refusal.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("writer: the browser's stream cannot be re-muxed; it is written as "
                               "it came: "));
  }
}

TEST(Writer, AStreamThatGoesBadAfterAGoodStartIsAFailureButWhatCameBeforePlays) {
  const std::string stream = BrowserStream();
  const Collected in = Read(stream);
  // Two thirds of the stream reaches well past the first frames, so the re-muxer has begun its
  // output and can no longer fall back to the unchanged form.
  const std::string cut = stream.substr(0, stream.size() * 2 / 3);
  const base::Context interrupted = base::Context::WithCancel();
  // Cancelled before the writer starts. This silences the log but does not stop the writer, which
  // runs until its queue is closed and empty.
  interrupted.Cancel();
  const struct {
    const char* name;
    std::string stream;
    const base::Context& run;
    bool logged;
  } cases[] = {
      {"garbage", cut + std::string("\x00\x81garbage", 9), base::Context::Background(), true},
      {"cut short", cut, base::Context::Background(), true},
      {"cut short by an interrupt", cut, interrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteAll(Pieces(c.stream, 64), file.fd(), {}, c.run));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.logged) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_THAT(err, HasSubstr("writer: the recording is incomplete: the browser's stream went "
                                 "bad after "));
    } else {
      EXPECT_EQ(err, "");
    }
    // Finished all the same: the frames before the trouble, seekable.
    const std::string out = file.contents();
    const Collected got = Read(out);
    ASSERT_GT(got.frames.size(), 5u);
    EXPECT_LT(got.frames.size(), in.frames.size());
    // The output must be an exact prefix of the input's frames: nothing reordered, altered or
    // missing in the middle.
    EXPECT_EQ(got.frames,
              std::vector<FrameRecord>(in.frames.begin(), in.frames.begin() + got.frames.size()));
    EXPECT_TRUE(HasElement(out, kCues));
  }
}

TEST(Writer, WritesChunksInOrderAndLargeOnesInFull) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Channel<std::string> chunks(1);
  base::Signal done;
  OutputState state;
  std::thread writer(
      [&] { RunWriter(chunks, fds[1], {}, base::Context::Background(), state, done); });
  std::string want;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      // Lengths of 300000, 300001 and 300002 add up to the 900003 awaited below, and a different
      // letter in each chunk makes a swap visible.
      std::string chunk(300000 + i, static_cast<char>('a' + i));  // larger than a pipe's buffer
      // Copied before the send, which moves the chunk's contents away.
      want += chunk;
      chunks.Send(std::move(chunk));
    }
    chunks.Close();
  });
  std::string got;
  char buf[65536];
  while (!done.closed() || got.size() < 900003) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
    // The test still holds the write end open, so another read would block instead of reporting
    // the end; the byte count has to end the loop.
    if (got.size() == 900003) break;
  }
  // Joining makes it safe to read want, which the producer thread fills.
  producer.join();
  writer.join();
  EXPECT_TRUE(done.closed());
  EXPECT_TRUE(state.complete());
  EXPECT_EQ(got, want);
  close(fds[0]);
  close(fds[1]);
}

// Unchanged or re-muxed, a failed write is signalled at once, while the
// recording goes on (the queue is drained, nothing more is written, nothing
// logged); the run's last line names the error, but for a broken pipe.
TEST(Writer, AFailedWriteIsSignalledAtOnceAndTheQueueStillDrains) {
  // By default SIGPIPE would kill the test process; ignored, it lets the write return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> pieces = Pieces(BrowserStream(), 500);
  const struct {
    const char* output;
    int error_number;
    const char* line;
  } outputs[] = {
      {"a closed pipe", EPIPE, ""},
      {"/dev/full", ENOSPC, "qel-encoder: writing standard output: No space left on device\n"},
  };
  for (const auto& out : outputs) {
    // Neither output is a regular file, so the frame rate alone selects the live re-muxed form and
    // its absence the unchanged one.
    for (const OutputOptions& options : {OutputOptions{}, OutputOptions{FrameRate{30, 1}, false}}) {
      SCOPED_TRACE(::testing::Message()
                   << out.output << (options.frame_rate ? ", re-muxed" : ", unchanged"));
      int fds[2] = {-1, -1};
      if (out.error_number == EPIPE) {
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);  // nobody reads: every write fails
      } else {
        fds[1] = open("/dev/full", O_WRONLY);
        ASSERT_GE(fds[1], 0);
      }
      // Room for one chunk keeps the sender close behind the writer, so the failure can show
      // before the whole stream has been sent.
      base::Channel<std::string> chunks(1);
      base::Signal done;
      OutputState state;
      ::testing::internal::CaptureStderr();
      std::thread writer(
          [&] { RunWriter(chunks, fds[1], options, base::Context::Background(), state, done); });
      // The first frames fail to go out while the stream is still open.
      size_t sent = 0;
      while (sent < pieces.size() && !state.write_failed().closed()) {
        ASSERT_TRUE(chunks.Send(pieces[sent++]));
      }
      EXPECT_TRUE(state.write_failed().WaitFor(std::chrono::seconds(10)));
      // Pieces must be left over, or the signal came too late to count as immediate and the next
      // loop would prove nothing.
      EXPECT_LT(sent, pieces.size());
      // With room for one chunk, these sends would block if the writer stopped receiving after its
      // failure.
      for (; sent < pieces.size(); ++sent) ASSERT_TRUE(chunks.Send(pieces[sent]));  // no stall
      chunks.Close();
      writer.join();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_FALSE(state.complete());
      EXPECT_EQ(state.error_number(), out.error_number);
      // A broken pipe is recorded as an error like the other, yet yields an empty line.
      EXPECT_EQ(WriteFailureLine(state), out.line);
      EXPECT_TRUE(done.closed());
      close(fds[1]);
    }
  }
}

}  // namespace
}  // namespace pipeline
