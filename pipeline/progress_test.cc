#include "pipeline/progress.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ChooseProgressStyleTest, TerminalLineByDefaultLinesOnlyWhenAsked) {
  // Covers all six pairs of mode and terminal.
  const struct {
    ProgressMode mode;
    bool terminal;
    ProgressStyle want;
  } cases[] = {
      {ProgressMode::kAuto, true, ProgressStyle::kInPlace},
      {ProgressMode::kAuto, false, ProgressStyle::kOff},
      {ProgressMode::kOn, true, ProgressStyle::kInPlace},
      {ProgressMode::kOn, false, ProgressStyle::kLines},
      {ProgressMode::kOff, true, ProgressStyle::kOff},
      {ProgressMode::kOff, false, ProgressStyle::kOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseProgressStyle(c.mode, c.terminal), c.want)
        << static_cast<int>(c.mode) << " " << c.terminal;
  }
}

TEST(ProgressTextTest, CountsRateAndBytes) {
  // The 0 s row covers the guard against dividing by zero. 999 and 1000 bytes lie on either side
  // of the step from B to kB, and 1'550'000 bytes show the rounding to 1.6 MB.
  const struct {
    int64_t read, written, bytes;
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {0, 0, 0, 0s, "qel-encoder: 0 frames read, 0 written, 0.0 frames/s, 0 B out"},
      {120, 100, 999, 4s, "qel-encoder: 120 frames read, 100 written, 25.0 frames/s, 999 B out"},
      {3, 1, 1000, 3s, "qel-encoder: 3 frames read, 1 written, 0.3 frames/s, 1.0 kB out"},
      {9000, 9000, 1'550'000, 300s,
       "qel-encoder: 9000 frames read, 9000 written, 30.0 frames/s, 1.6 MB out"},
      {1, 0, 2'500'000'000, 1s, "qel-encoder: 1 frames read, 0 written, 0.0 frames/s, 2.50 GB out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.read, c.written, c.bytes, c.elapsed), c.want);
  }
}

// A clock the test moves, and a writer that keeps every piece; both are
// used from the ticking task too.
struct Fixture {
  // Starts an hour past the clock's epoch, so a start time left at its default would show up as an
  // hour too much elapsed time.
  std::atomic<base::Clock::time_point> now{base::Clock::time_point() + 1h};
  std::mutex mu;
  std::vector<std::string> pieces;

  Progress::Writer Writer() {
    // Captures the fixture by address, so declare the Fixture before the Progress: it is then
    // destroyed after it, and the destructor's Stop can still write here.
    return [this](std::string_view text) {
      std::lock_guard lock(mu);
      // Copies the text, because the view points into a temporary string of the meter's that is
      // gone after the call.
      pieces.emplace_back(text);
    };
  }
  Progress::Now Clock() {
    return [this] { return now.load(); };
  }
  // The load and the store are two steps, which is enough while a single thread moves the clock.
  void Advance(std::chrono::nanoseconds d) { now = now.load() + d; }
  std::vector<std::string> Pieces() {
    std::lock_guard lock(mu);
    return pieces;
  }
};

TEST(ProgressTest, InPlaceLineAtMostTenTimesASecondThenASummaryStays) {
  Fixture f;
  Progress p(ProgressStyle::kInPlace, f.Writer(), f.Clock());
  p.SetFrameRate(30000, 1001);
  p.Start();
  p.counters().frames_read = 12;
  p.counters().frames_written = 10;
  p.counters().bytes_out = 2048;

  f.Advance(99ms);
  p.Tick();
  EXPECT_THAT(f.Pieces(), ElementsAre());  // not due yet

  f.Advance(1ms);  // 100 ms after the start
  p.Tick();
  p.Tick();
  EXPECT_THAT(f.Pieces(), ElementsAre("\rqel-encoder: 12 frames read, 10 written, 100.0 frames/s, "
                                      "2.0 kB out\x1b[K"));

  f.Advance(50ms);
  p.Tick();
  EXPECT_EQ(f.Pieces().size(), 1u);
  f.Advance(50ms);
  p.Tick();
  EXPECT_EQ(f.Pieces().size(), 2u);

  // A log line clears the line, and it is drawn again after it.
  const auto share = p.LogShare();
  share([&] { f.Writer()("a log line\n"); });
  auto pieces = f.Pieces();
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[2], "\r\x1b[K");
  EXPECT_EQ(pieces[3], "a log line\n");
  EXPECT_EQ(pieces[4], pieces[1]);

  p.Stop();
  p.Stop();
  pieces = f.Pieces();
  ASSERT_EQ(pieces.size(), 6u);
  // 10 frames at 30000/1001 last 0.3337 s.
  EXPECT_EQ(pieces.back(),
            "\rqel-encoder: 10 frames, 0.334 s of video, 2.0 kB, 50.0 frames/s\x1b[K\n");
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(pieces[i].find('\n'), std::string::npos) << i;
    }
  }
  // Once stopped, a log line goes out alone.
  share([&] { f.Writer()("later\n"); });
  EXPECT_EQ(f.Pieces().back(), "later\n");
  EXPECT_EQ(f.Pieces().size(), 7u);
}

TEST(SummaryTextTest, FramesDurationSizeAndRate) {
  EXPECT_EQ(SummaryText(300, 10'000'000'000, 1'550'000, 2500ms),
            "qel-encoder: 300 frames, 10.000 s of video, 1.6 MB, 120.0 frames/s");
  // Unknown duration: left out.
  EXPECT_EQ(SummaryText(1, -1, 999, 1s), "qel-encoder: 1 frames, 999 B, 1.0 frames/s");
}

TEST(ProgressTest, PlainLinesOnceASecondAndALastOne) {
  Fixture f;
  Progress p(ProgressStyle::kLines, f.Writer(), f.Clock());
  p.Start();
  p.counters().frames_read = 30;
  p.counters().frames_written = 25;
  f.Advance(999ms);
  p.Tick();
  EXPECT_THAT(f.Pieces(), ElementsAre());
  f.Advance(1ms);
  p.Tick();
  p.counters().frames_read = 40;
  p.counters().frames_written = 40;
  p.counters().bytes_out = 5000;
  f.Advance(1s);
  p.Stop();
  // The first rate is 25 frames over 1 s. The last is 40 frames over the whole 2 s, so 20.0, not
  // the speed of the final second.
  EXPECT_THAT(f.Pieces(),
              ElementsAre("qel-encoder: 30 frames read, 25 written, 25.0 frames/s, 0 B out\n",
                          "qel-encoder: 40 frames read, 40 written, 20.0 frames/s, 5.0 kB out\n"));
}

TEST(ProgressTest, TheTaskTicksOnItsOwn) {
  Fixture f;
  Progress p(ProgressStyle::kLines, f.Writer(), f.Clock());
  p.Start();
  // The clock then stands still, so exactly one report falls due however often the task wakes.
  // Stop adds the second without waiting for an interval.
  f.Advance(1s);
  // The task wakes every 100 ms of real time; allow a loaded machine plenty.
  for (int i = 0; i < 500 && f.Pieces().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.Pieces().size(), 1u);
  p.Stop();
  EXPECT_EQ(f.Pieces().size(), 2u);
}

TEST(ProgressTest, SilentWhenOffOrNeverStarted) {
  Fixture f;
  {
    Progress off(ProgressStyle::kOff, f.Writer(), f.Clock());
    off.Start();
    off.counters().frames_read = 5;
    f.Advance(10s);
    off.Tick();
    off.Stop();
  }
  {
    Progress idle(ProgressStyle::kLines, f.Writer(), f.Clock());
    f.Advance(10s);
    idle.Tick();
  }  // the destructor stops what never started
  {
    Progress quiet(ProgressStyle::kInPlace, f.Writer(), f.Clock());
    quiet.Start();
  }  // nothing was shown and no frame written, so no summary
  EXPECT_THAT(f.Pieces(), ElementsAre());
}

}  // namespace
}  // namespace pipeline
