/*
 * Checks the disk log sink from record to file: names and links, headers, buffering, rotation, the
 * choice of directory and the flush daemon. The fixture points the process-wide settings at a
 * fresh temporary directory and fixes program, pid, host, user and clock, so whole paths can be
 * compared as strings. A test then emits records into its own FileTextSink, flushes it where the
 * text matters, and reads the files back. Severities index the writer slots, from 0 for INFO to 3
 * for FATAL. Settings, names and clock belong to the whole process, so two of these tests must not
 * run at once in it.
 */
#include "base/log/log_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_flags.h"

namespace base::log {
namespace {

using logsink::LocalTime;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The sink's writer of severity `s`, or null (writers are never removed
// from their slots, so the pointer stays good).
FlushSyncWriter* Writer(FileTextSink& sink, int s) {
  // The lock covers just the slot lookup; the returned pointer is used after it is released.
  MutexLock lock(sink.mu);
  return sink.file[s].get();
}

// A local time with its fields given directly, so that names and headers
// do not depend on the zone the test runs in.
LocalTime At(int y, int mo, int d, int h, int mi, int s) {
  LocalTime t;
  using namespace std::chrono;
  // The fields are taken as if they were UTC, so wall and the broken-down fields agree without
  // asking for a zone: At(2025, 7, 14, 8, 30, 5) is 1752481805 seconds after the epoch.
  t.wall = sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d))) +
           hours(h) + minutes(mi) + seconds(s);
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

// Moves the wall time and works the fields out of it again, so that a step carries over: 23:59:59
// plus 2 seconds becomes 00:00:01 of the next day.
LocalTime Later(const LocalTime& t, int secs) {
  using namespace std::chrono;
  const auto wall = t.wall + seconds(secs);
  // Rounding down, even before the epoch, keeps wall - days from being negative, so hms stays
  // within one day.
  const auto days = floor<std::chrono::days>(wall);
  const year_month_day ymd(days);
  const hh_mm_ss hms(floor<seconds>(wall - days));
  return At(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count()));
}

// Seconds by which TestClock is past 08:30:05. File names resolve time to one second, so a test
// moves this forward when it needs a new name.
std::atomic<int64_t> clock_secs{0};
LocalTime TestClock() {
  return Later(At(2025, 7, 14, 8, 30, 5), static_cast<int>(clock_secs.load()));
}

// A path that cannot be opened reads as "", the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted, because readdir gives names in no fixed order. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The target exactly as stored in the link, not resolved; "" when the path is no symbolic link.
// readlink adds no terminating zero, so the string is built from the returned length.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// mkdtemp overwrites the six X characters in place, which is why it gets the string's own buffer.
// An empty result means failure, and SetUp stops on it.
std::string MakeTempDir() {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/logfile_test.XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : "";
}

void RemoveTree(const std::string& dir) {
  for (const std::string& n : ListDir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    // lstat looks at the link itself, so a link to a directory is unlinked and never descended
    // into.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      RemoveTree(p);
    } else {
      ::unlink(p.c_str());
    }
  }
  ::rmdir(dir.c_str());
}

logsink::Meta MetaAt(logsink::Severity sev) {
  logsink::Meta m;
  m.severity = sev;
  return m;
}

// The process as if initialised, writing into a fresh directory with fixed
// names and a fixed clock.
class LogFileTest : public ::testing::Test {
 protected:
  // The old settings and names are copied before they are overwritten. The directory list is reset
  // after log_dir changes, so that LogDirs() works from the new value. Init state 1 comes last;
  // with state 0 the sink is not enabled and Create refuses.
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    saved_ = settings();
    saved_names_ = Names();
    settings().program = "prog";
    settings().pid = 4242;
    settings().log_dir = dir_;
    settings().log_link.clear();
    Names().host = "build7";
    Names().user = "alice";
    ResetLogDirsForTest();
    clock_secs = 0;
    saved_clock_ = SetFileClockForTest(&TestClock);
    init::SetInitStateForTest(1);
  }
  // Puts the process-wide state back before the directory goes away, and resets the directory list
  // once more because log_dir has changed again.
  void TearDown() override {
    init::SetInitStateForTest(0);
    SetFileClockForTest(saved_clock_);
    settings() = saved_;
    Names() = saved_names_;
    ResetLogDirsForTest();
    RemoveTree(dir_);
  }

  std::string dir_;
  Settings saved_;
  FileNames saved_names_;
  FileClock saved_clock_ = nullptr;
};

TEST_F(LogFileTest, NamesCarryProgramHostUserSeverityTimeAndPid) {
  // Dots separate the parts of a file name, so SanitizeUserName turns the dot and the hyphen of a
  // user name into underscores and leaves letters and digits alone.
  const LogName n = MakeLogName("ERROR", At(2025, 7, 14, 8, 30, 5));
  EXPECT_EQ(n.file, "prog.build7.alice.log.ERROR.20250714-083005.4242");
  EXPECT_EQ(n.link, "prog.ERROR");
  EXPECT_EQ(SanitizeUserName("a.b-c"), "a_b_c");
  EXPECT_EQ(SanitizeUserName("Bob42"), "Bob42");
}

// A FATAL record belongs in the files of the three lower severities as well, so one Emit on an
// empty sink creates four files, whose names must share one time stamp.
TEST_F(LogFileTest, FatalRecordMakesAllFourFilesWithOneTime) {
  FileTextSink sink;
  ASSERT_TRUE(sink.Enabled(MetaAt(logsink::kFatal)));
  const std::string line = "F0714 08:30:05.000000    17 x.cc:1] boom\n";
  logsink::WriteResult r = sink.Emit(MetaAt(logsink::kFatal), line);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The count is the length of the line once, not the sum over four files.
  EXPECT_EQ(r.n, static_cast<int64_t>(line.size()));
  ASSERT_TRUE(sink.Flush().ok());

  const char* tags[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(tags[s]);
    const std::string name =
        std::string("prog.build7.alice.log.") + tags[s] + ".20250714-083005.4242";
    const std::string path = dir_ + "/" + name;
    ASSERT_NE(Writer(sink, s), nullptr);
    EXPECT_EQ(Writer(sink, s)->filenames(), std::vector<std::string>{path});
    const std::string text = ReadFile(path);
    EXPECT_THAT(text, StartsWith("Log file created at: 2025/07/14 08:30:05\n"
                                 "Running on machine: build7\n"));
    EXPECT_THAT(text, HasSubstr("\nPrevious log: <none>\n"
                                "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid "
                                "file:line] msg\n"));
    // The header's last line ends in "msg", so this match also shows that the record follows the
    // header directly and that nothing comes after it.
    EXPECT_THAT(text, EndsWith("msg\n" + line));
    // The link is relative, so the directory can move.
    EXPECT_EQ(ReadLink(dir_ + "/prog." + tags[s]), name);
  }
  EXPECT_EQ(ListDir(dir_).size(), 8u);  // four files, four links
}

// Writers are made on demand. The INFO record fills slot 0 alone; the WARNING record then creates
// slot 1 and is written to slots 1 and 0, which leaves slot 2 null.
TEST_F(LogFileTest, LinesReachOnlyTheirOwnAndLowerSeverities) {
  FileTextSink sink;
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), "info line\n").err.ok());
  EXPECT_EQ(Writer(sink, 1), nullptr);  // nothing above INFO was needed yet
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kWarning), "warning line\n").err.ok());
  ASSERT_TRUE(sink.Flush().ok());
  const std::string info = ReadFile(Writer(sink, 0)->filenames()[0]);
  const std::string warning = ReadFile(Writer(sink, 1)->filenames()[0]);
  EXPECT_THAT(info, EndsWith("info line\nwarning line\n"));
  EXPECT_THAT(warning, EndsWith("msg\nwarning line\n"));
  EXPECT_EQ(Writer(sink, 2), nullptr);
}

TEST_F(LogFileTest, LinesWaitInTheBufferAndHigherOnesAskForAFlush) {
  // No flush daemon is started here, so nothing but the test takes requests off flush_chan.
  FileTextSink sink;
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), "buffered\n").err.ok());
  const std::string path = Writer(sink, 0)->filenames()[0];
  EXPECT_THAT(ReadFile(path), Not(HasSubstr("buffered")));  // the header went out alone
  EXPECT_EQ(sink.flush_chan->size(), 0u);                   // INFO is at logbuflevel

  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kError), "urgent\n").err.ok());
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kWarning), "again\n").err.ok());
  EXPECT_EQ(sink.flush_chan->size(), 1u);  // one pending request; the second was dropped
  logsink::Severity request;
  ASSERT_EQ(sink.flush_chan->ReceiveOr(&request, nullptr), ReceiveStatus::kItem);
  // The request that stays is the earlier one, for ERROR; the WARNING record found the channel
  // full.
  EXPECT_EQ(request, logsink::kError);

  // A request for ERROR writes out ERROR and above, not INFO.
  ASSERT_TRUE(sink.FlushFrom(logsink::kError).ok());
  EXPECT_THAT(ReadFile(Writer(sink, 2)->filenames()[0]), EndsWith("urgent\n"));
  EXPECT_THAT(ReadFile(path), Not(HasSubstr("urgent")));
  ASSERT_TRUE(sink.FlushFrom(logsink::kInfo).ok());
  EXPECT_THAT(ReadFile(path), EndsWith("buffered\nurgent\nagain\n"));
}

TEST_F(LogFileTest, RotationEndsTheOldFileWithATrailerAndNamesItInTheNewHeader) {
  settings().max_size = 1000;
  FileTextSink sink;
  // The two lines come to 401 + 402 = 803 bytes, below max_size, so the rotation expected here
  // shows that the limit is not on the record bytes alone.
  const std::string big(400, 'a');
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), big + "\n").err.ok());
  // Without this step the second file would get the same name as the first.
  clock_secs = 3;
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), big + "b\n").err.ok());
  ASSERT_TRUE(sink.Flush().ok());

  const std::vector<std::string> names = Writer(sink, 0)->filenames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], dir_ + "/prog.build7.alice.log.INFO.20250714-083008.4242");
  const std::string first = ReadFile(names[0]);
  const std::string second = ReadFile(names[1]);
  // The trailer gives the full path of the next file, so the new name must be known before the old
  // file is finished. The link, checked below, holds the bare name and moves to the newest file.
  EXPECT_THAT(first, EndsWith(big + "\nNext log: " + names[1] + "\nCONTINUED IN NEXT FILE\n"));
  EXPECT_THAT(second, HasSubstr("\nPrevious log: " + names[0] + "\n"));
  EXPECT_THAT(second, EndsWith("msg\n" + big + "b\n"));
  EXPECT_EQ(ReadLink(dir_ + "/prog.INFO"), "prog.build7.alice.log.INFO.20250714-083008.4242");
}

// The first big line opens a new file at 08:30:07. The second would bring that file to 1404 bytes
// of records, past the limit of 1000, but a rotation in the same second would need the same name,
// so the writer stays with its file and lets it grow beyond max_size.
TEST_F(LogFileTest, TwoRotationsInOneSecondMakeOneFile) {
  settings().max_size = 1000;
  FileTextSink sink;
  const std::string big(700, 'x');
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), "first\n").err.ok());
  clock_secs = 2;
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), big + "1\n").err.ok());  // rotates
  ASSERT_TRUE(sink.Emit(MetaAt(logsink::kInfo), big + "2\n").err.ok());  // same second: stays
  ASSERT_TRUE(sink.Flush().ok());
  const std::vector<std::string> names = Writer(sink, 0)->filenames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(ReadFile(names[1]), EndsWith(big + "1\n" + big + "2\n"));
}

TEST_F(LogFileTest, RelativeLogDirIsMadeAbsoluteAndLogLinkGetsFullPaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::mkdir((dir_ + "/rel").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/links").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  settings().log_dir = "rel";
  // The links go to another directory than the files, where a bare file name would not resolve, so
  // they must hold full paths.
  settings().log_link = dir_ + "/links";
  ResetLogDirsForTest();
  ASSERT_FALSE(LogDirs().empty());
  EXPECT_EQ(LogDirs()[0], dir_ + "/rel");

  Result<CreatedFile> f = Create("WARNING", At(2025, 7, 14, 8, 30, 5), "");
  // The working directory goes back before the result is checked, so a failed creation does not
  // leave the process inside the directory that TearDown removes.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ::close(f->fd);
  EXPECT_EQ(f->path, dir_ + "/rel/prog.build7.alice.log.WARNING.20250714-083005.4242");
  EXPECT_EQ(ReadLink(dir_ + "/links/prog.WARNING"), f->path);
}

TEST_F(LogFileTest, CreateFailures) {
  const LocalTime t = At(2025, 7, 14, 8, 30, 5);
  // A taken name fails the exclusive create; Create moves on to the next
  // candidate directory.
  Result<CreatedFile> first = CreateInDir(dir_, "INFO", t);
  // The descriptor in a CreatedFile belongs to the caller, so the tests close it themselves.
  ASSERT_TRUE(first.ok());
  ::close(first->fd);
  // Same tag, same time and same pid give the same name, which is what makes this call fail.
  Result<CreatedFile> again = CreateInDir(dir_, "INFO", t);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("File exists"));

  Result<CreatedFile> missing = Create("INFO", t, dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("log: cannot create log: open " + dir_ +
                                                    "/missing/prog.build7.alice.log.INFO."));

  // Needs no undoing here, since TearDown sets state 0 anyway.
  init::SetInitStateForTest(0);
  Result<CreatedFile> early = Create("INFO", t, dir_);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "log: Create called before zorvex.Init");
  FileTextSink sink;
  EXPECT_FALSE(sink.Enabled(MetaAt(logsink::kFatal)));
}

// Either disable_log_to_disk or logtostderr turns the files off, while alsologtostderr keeps them.
// The fixture does not save StderrSettingsRef(), so the test must clear its switches itself.
TEST_F(LogFileTest, EnabledFollowsTheSwitches) {
  FileTextSink sink;
  EXPECT_TRUE(sink.Enabled(MetaAt(logsink::kInfo)));
  settings().disable_log_to_disk = true;
  EXPECT_FALSE(sink.Enabled(MetaAt(logsink::kInfo)));
  settings().disable_log_to_disk = false;
  StderrSettingsRef().logtostderr = true;
  EXPECT_FALSE(sink.Enabled(MetaAt(logsink::kInfo)));
  StderrSettingsRef().logtostderr = false;
  StderrSettingsRef().alsologtostderr = true;
  EXPECT_TRUE(sink.Enabled(MetaAt(logsink::kInfo)));
  StderrSettingsRef().alsologtostderr = false;
}

// A WARNING record needs slots 1 and 0. When creation fails both stay null, and an empty slot is
// what lets the next record try again.
TEST_F(LogFileTest, AFailedCreationLeavesTheSlotEmptyAndEmitGivesTheError) {
  FileTextSink sink;
  init::SetInitStateForTest(0);  // Emit called directly, past Enabled
  logsink::WriteResult r = sink.Emit(MetaAt(logsink::kWarning), "lost\n");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.message(), "log: Create called before zorvex.Init");
  EXPECT_EQ(Writer(sink, 0), nullptr);
  EXPECT_EQ(Writer(sink, 1), nullptr);
  EXPECT_TRUE(ListDir(dir_).empty());

  // The next record, once files can be made, makes them.
  init::SetInitStateForTest(1);
  r = sink.Emit(MetaAt(logsink::kWarning), "kept\n");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_NE(Writer(sink, 1), nullptr);
}

TEST_F(LogFileTest, TheFlushDaemonWritesOutLinesAboveTheBufferLevel) {
  auto* sink = new FileTextSink;  // its daemon runs for the rest of the process
  sink->StartFlushDaemon();
  ASSERT_TRUE(sink->Emit(MetaAt(logsink::kError), "soon on disk\n").err.ok());
  // Emit has already created the file, so its path is known here; only the record itself may still
  // be in the buffer.
  const std::string path = Writer(*sink, 2)->filenames()[0];
  // The daemon writes in its own time, so the test polls the file. After 10 seconds the loop gives
  // up and the expectation below reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(path).find("soon on disk") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(ReadFile(path), EndsWith("msg\nsoon on disk\n"));
  // The request covered ERROR and above only.
  EXPECT_THAT(ReadFile(Writer(*sink, 0)->filenames()[0]), Not(HasSubstr("soon on disk")));
}

}  // namespace
}  // namespace base::log
