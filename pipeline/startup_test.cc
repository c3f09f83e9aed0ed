/*
 * Checks the ordered start-up from inside and from outside. One test runs it in the test process
 * through RunObserved, whose observer fills a file-level record that the test body reads
 * afterwards. The others start child processes, the probe or the real encoder, and judge them by
 * exit status, standard output and standard error; RunProbe and the encoder fixture first take out
 * the logging variables a case does not set. A tree of empty directories shows whether a child
 * wrote log files, and the last test holds the encoder against a stripped copy of itself.
 */
#include "pipeline/startup.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_file.h"
#include "base/logsink/logsink.h"
#include "base/testing/child_process.h"
#include "base/testing/shell.h"
#include "pipeline/startup_probe.h"

namespace pipeline::startup {
namespace {

namespace build = base::build;
namespace flag = base::flag;
namespace init = base::init;
namespace log = base::log;
namespace logsink = base::logsink;

using base::child_process::ChildRequest;
using base::child_process::ChildResult;
using base::child_process::CountOf;
using base::child_process::RunChild;
using base::testing::BuildDir;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What each step finds in place when it starts.
struct Seen {
  std::vector<std::string> steps;
  bool registry_before_logging = false;
  bool build_before_logging = false;
  size_t init_hooks_before_logging = 0;
  // Starts at a count that fails the later "at most 1" check, so a logging step that was not
  // observed cannot pass as one that found no sinks.
  size_t sinks_before_logging = 99;
  size_t sinks_before_recorder = 0;
  size_t init_hooks_before_recorder = 0;
};
// At file level because Observer is a plain function pointer, which cannot carry state of its own.
Seen seen;

// RunObserved calls this just before a step runs, so what is read at "logging" is the state the
// earlier steps left, and what is read at "recorder template" includes all that logging added.
void Observe(std::string_view step) {
  seen.steps.emplace_back(step);
  if (step == "logging") {
    // Finding undefok shows that the registry step has run; not finding log_dir shows that logging
    // has not declared its flags yet. Both must hold for the order to be right.
    seen.registry_before_logging = flag::CommandLine()->Lookup("undefok") != nullptr &&
                                   flag::CommandLine()->Lookup("log_dir") == nullptr;
    seen.build_before_logging = !build::Values().builder_location.empty();
    // Counted here and again before the recorder template, so that the difference between the two
    // counts is what the logging step itself registered.
    seen.init_hooks_before_logging = init::InitList().size();
    seen.sinks_before_logging = logsink::TextSinks().size();
  }
  if (step == "recorder template") {
    seen.sinks_before_recorder = logsink::TextSinks().size();
    seen.init_hooks_before_recorder = init::InitList().size();
  }
}

// The only test of this binary that runs the start-up in its own process.
TEST(StartupTest, RunsEachComponentInOrderAndDeclaresTheLoggingFlags) {
  // Must come before RunObserved: the logging step reads these, and a value from the tester's
  // shell that does not parse would end the whole test process.
  for (const char* v : {"ZORVEX_MAX_LOG_MB", "ZORVEX_LOG_DIR", "ZORVEX_STDERRTHRESHOLD",
                        "ZORVEX_LOGTOSTDERR", "ZORVEX_ALSOLOGTOSTDERR"}) {
    ::unsetenv(v);
  }
  // Writable and null-terminated, as main's own argv is; a string literal would not convert to
  // char*.
  char arg0[] = "/some/dir/encoder";
  char* argv[] = {arg0, nullptr};
  RunObserved(1, argv, &Observe);

  EXPECT_THAT(seen.steps, ElementsAre("crash handling", "flag registry", "init and flush hooks",
                                      "build information", "logging", "recorder template"));
  const std::vector<std::string_view> steps = Steps();
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.end()), seen.steps);
  EXPECT_TRUE(seen.registry_before_logging);
  EXPECT_TRUE(seen.build_before_logging);
  EXPECT_GE(seen.init_hooks_before_logging, 1u);  // the init library's own hooks
  // The standard-error sink may already be in place (its library registers
  // it when loaded, so that even a line logged before start-up is seen);
  // the file sink is not.
  EXPECT_LE(seen.sinks_before_logging, 1u);
  // Logging added the two sinks, standard error first, and one init hook.
  ASSERT_EQ(seen.sinks_before_recorder, 2u);
  // The recorded count is asserted to be two before these lines, so the test stops there instead
  // of indexing a list that is too short.
  EXPECT_EQ(logsink::TextSinks()[0], log::StderrSink());
  EXPECT_EQ(logsink::TextSinks()[1], log::FileSink());
  EXPECT_EQ(seen.init_hooks_before_recorder, seen.init_hooks_before_logging + 1);
  // Taking every step does not initialize the init library: that remains for the program to do,
  // and lines logged until then carry the "logging before" prefix that the tests below look for.
  EXPECT_FALSE(init::Initialized());

  struct Want {
    const char* name;
    const char* def;
    const char* usage;
  };
  const Want flags[] = {
      {"log_dir", "", "If non-empty, write log files in this directory"},
      {"log_link", "", "If non-empty, add symbolic links in this directory to the log files"},
      {"logbuflevel", "0",
       "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
       "buffer INFO only; ...). Has limited applicability on non-prod platforms."},
      {"version", "false", "print version and build info and exit"},
      {"disable_log_to_disk", "false",
       "Disable logging to local disk (not including binary logging)"},
      {"v", "0", "log level for V logs"},
      {"vmodule", "", "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", "", "when logging hits line file:N, emit a stack trace"},
      {"logtostderr", "false", "log to standard error instead of files"},
      {"alsologtostderr", "false", "log to standard error as well as files"},
      {"stderrthreshold", "2", "logs at or above this threshold go to stderr"},
      {"silent_init", "false", "No log message on initialization"},
  };
  // A missing flag ends the test at the ASSERT, since the lines after it read through the pointer.
  // The trace names the flag that failed.
  for (const Want& w : flags) {
    SCOPED_TRACE(w.name);
    const flag::Flag* f = flag::CommandLine()->Lookup(w.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->def_value, w.def);
    EXPECT_EQ(f->usage, w.usage);
    EXPECT_EQ(f->import_path, "base/log");
  }
  // The threshold's typed value is a severity, whose text is its name.
  const flag::Flag* t = flag::CommandLine()->Lookup("stderrthreshold");
  // any_cast throws when the value holds another type, so this pins the flag's type as well as its
  // text: the default is declared as "2" and reads back as ERROR.
  EXPECT_EQ(std::any_cast<logsink::Severity>(t->value->Get()).String(), "ERROR");
}

// --- the start-up and exit paths seen from outside ---

std::string Probe() { return QEL_STARTUP_PROBE; }

using startup_probe::RunProbe;

// The one FATAL line an invalid threshold gives, before-init prefix first.
std::string ThresholdLine(const std::string& value, const std::string& why) {
  // A regular expression, because the digits of the date, the time, the padded number and the
  // source line change between runs. Both arguments go in unescaped, so callers escape special
  // characters themselves. The final period is added here: a reason that ends in its own period,
  // as the out-of-range one does, gives two in a row.
  return "ERROR: logging before zorvex\\.Init: F\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ "
         "log_flags\\.cc:\\d+\\] Invalid ZORVEX_STDERRTHRESHOLD value \"" +
         value + "\": " + why + "\\.\n";
}

// A child for each case, since a value that does not parse ends the process that reads it.
TEST(StartupEnvironmentTest, EachVariableGivesItsSettingOrItsFailure) {
  struct Case {
    const char* var;
    const char* value;
    int status;
    const char* out;  // a part of the settings line, for status 0
    // Used by the failing cases only. With status 0 it stays empty, and standard error is compared
    // with the flusher's line instead.
    std::string err;  // the whole of standard error, as a regular expression
  };
  // The size is given in units of 1048576 bytes and its prefix chooses the base: 0x10 is 16, so
  // 16777216, and 010 is octal 8, so 8388608. An empty value gives the default, here 200 units or
  // 209715200. Threshold names match in either case. 256 must be reported as 256, so a parse that
  // wrapped it to 0 in eight bits would fail here.
  const Case cases[] = {
      {"ZORVEX_STDERRTHRESHOLD", "warning", 0, "threshold=1 ", ""},
      {"ZORVEX_STDERRTHRESHOLD", "WARNING", 0, "threshold=1 ", ""},
      {"ZORVEX_STDERRTHRESHOLD", "1", 0, "threshold=1 ", ""},
      {"ZORVEX_STDERRTHRESHOLD", "Fatal", 0, "threshold=3 ", ""},
      {"ZORVEX_STDERRTHRESHOLD", "", 0, "threshold=2 ", ""},
      {"ZORVEX_STDERRTHRESHOLD", "4", 1, "",
       ThresholdLine("4", "Severity 4 out of range \\(min 0, max 3\\)\\.")},
      {"ZORVEX_STDERRTHRESHOLD", "256", 1, "",
       ThresholdLine("256", "Severity 256 out of range \\(min 0, max 3\\)\\.")},
      {"ZORVEX_STDERRTHRESHOLD", "-1", 1, "",
       ThresholdLine("-1", "Severity -1 out of range \\(min 0, max 3\\)\\.")},
      {"ZORVEX_STDERRTHRESHOLD", "bogus", 1, "",
       ThresholdLine("bogus", "parse error: invalid syntax")},
      {"ZORVEX_MAX_LOG_MB", "0x10", 0, "maxsize=16777216 ", ""},
      {"ZORVEX_MAX_LOG_MB", "010", 0, "maxsize=8388608 ", ""},
      {"ZORVEX_MAX_LOG_MB", "", 0, "maxsize=209715200 ", ""},
      {"ZORVEX_MAX_LOG_MB", "12MB", 2, "",
       "fatal error: log: error parsing ZORVEX_MAX_LOG_MB=\"12MB\": parse error: invalid syntax\n"},
      {"ZORVEX_MAX_LOG_MB", "-1", 2, "",
       "fatal error: log: error parsing ZORVEX_MAX_LOG_MB=\"-1\": parse error: invalid syntax\n"},
      {"ZORVEX_LOGTOSTDERR", "T", 0, "logtostderr=true ", ""},
      {"ZORVEX_LOGTOSTDERR", "", 0, "logtostderr=false ", ""},
      {"ZORVEX_LOGTOSTDERR", "yes", 2, "",
       "fatal error: log: error parsing ZORVEX_LOGTOSTDERR=\"yes\": parse error: invalid syntax\n"},
      {"ZORVEX_ALSOLOGTOSTDERR", "True", 0, "alsologtostderr=true ", ""},
      {"ZORVEX_ALSOLOGTOSTDERR", "2", 2, "",
       "fatal error: log: error parsing ZORVEX_ALSOLOGTOSTDERR=\"2\": parse error: invalid "
       "syntax\n"},
      {"ZORVEX_LOG_DIR", "/nowhere/logs", 0, "log_dir=/nowhere/logs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    const ChildResult r = RunProbe("settings", {{c.var, c.value}});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_THAT(r.out, HasSubstr(c.out));
      // Compared whole, so a stray line written by a good setting fails the case too.
      EXPECT_EQ(r.err, "probe flusher ran\n");
    } else {
      // These stop start-up before the exit flush exists: nothing else is
      // written, and the probe's own flusher is never reached.
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
      // The probe prints its settings after Run returns, so an empty output shows that it never
      // got that far.
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(StartupExitTest, NormalEndAndExitRunTheExitFlushOnce) {
  for (const char* mode : {"return", "exit1"}) {
    SCOPED_TRACE(mode);
    const ChildResult r = RunProbe(mode);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, std::string(mode) == "return" ? 0 : 1);
    // The flusher prints one line each time it runs, so equality with a single line rules out both
    // a skipped flush and a repeated one.
    EXPECT_EQ(r.err, "probe flusher ran\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(StartupExitTest, ACrashRunsTheExitFlushOnceBeforeTheReport) {
  struct Case {
    const char* mode;
    const char* notice;
    const char* report;
  };
  const Case cases[] = {
      {"throw", "crash: uncaught exception",
       "fatal error: terminate called after throwing an instance of 'std::runtime_error'\n"
       "  what():  probe boom\n"},
      {"segv", "crash: fatal signal", "fatal error: unexpected signal SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildResult r = RunProbe(c.mode);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 2);
    // Fixes the first part of the order: the notice opens standard error, then come the flusher's
    // line and the full report.
    EXPECT_THAT(r.err, StartsWith(c.notice));
    EXPECT_EQ(CountOf(r.err, "probe flusher ran\n"), 1) << r.err;
    // The process exit hooks do not run on this path: no second exit
    // function waits on the first.
    EXPECT_THAT(r.err, Not(HasSubstr("Waiting")));
    const size_t flushed = r.err.find("probe flusher ran");
    const size_t report = r.err.find(c.report);
    // Checked before the comparison because npos is the largest value: a missing report would
    // otherwise count as coming after the flush. A missing flusher line needs no such check, as
    // npos on the left makes the comparison fail.
    ASSERT_NE(report, std::string::npos) << r.err;
    EXPECT_LT(flushed, report);
  }
}

TEST(StartupExitTest, ACrashDuringAnotherCrashLeavesTheFirstReportWhole) {
  // The probe throws the second time only after a flusher of the first crash has signalled, and
  // that flusher then sleeps for 300 ms, so the second crash falls inside the first one's flush.
  const ChildResult r = RunProbe("throw-twice");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(CountOf(r.err, "probe flusher ran\n"), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("crash: uncaught exception while another thread reports its "
                               "crash; the exit function already ran for that one"));
  EXPECT_THAT(r.err, HasSubstr("  what():  first boom\n"));
  // The second thread gets its one-line notice, but its exception text must not be mixed into the
  // first report.
  EXPECT_THAT(r.err, Not(HasSubstr("second boom")));
}

TEST(StartupExitTest, SecondRegistrationOfTheExitFunctionStopsStartUp) {
  // Start-up has already registered the exit function in its logging step, so the probe's single
  // further call is the second one.
  const ChildResult r = RunProbe("register-twice");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  // The probe's flusher is registered by this time, so the exact match also shows that this way
  // out runs no exit flush.
  EXPECT_EQ(r.err, "fatal error: ZorvexRegisterExitFunction called more than once\n");
}

// A fresh tree of empty directories for every place a log file could go,
// with the environment that points there; Empty() says whether each is
// still empty and removes it.
class LogPlaces {
 public:
  LogPlaces() {
    char tmpl[] = "/tmp/startup_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    for (const std::string& d : kDirs) ::mkdir((root_ + "/" + d).c_str(), 0755);
    // Taken before a child runs, so that files an earlier run left in /tmp are not blamed on this
    // one.
    before_ = ListTmp();
  }

  // Each directory variable gets a directory of its own, so a failure shows which one was
  // followed. Logging to standard error instead of files is set to false, so the settings
  // themselves do not rule files out.
  std::map<std::string, std::string> Env() const {
    return {{"ZORVEX_LOG_DIR", root_ + "/logs"}, {"TEST_TMPDIR", root_ + "/testtmp"},
            {"TMPDIR", root_ + "/tmpdir"},       {"TMP", root_ + "/tmp"},
            {"ZORVEX_LOGTOSTDERR", "false"},     {"ZORVEX_STDERRTHRESHOLD", "INFO"},
            {"ZORVEX_MAX_LOG_MB", "1"}};
  }
  // A separate place for the child to run in, which catches files written under a relative path.
  std::string Cwd() const { return root_ + "/cwd"; }

  // Whatever a failing run left behind goes too.
  ~LogPlaces() {
    // FTW_DEPTH visits a directory after its contents, as remove needs it empty by then. FTW_PHYS
    // does not follow symbolic links, so a link is removed and its target left alone.
    if (!root_.empty()) {
      ::nftw(
          root_.c_str(),
          [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }

  void ExpectEmpty(const std::string& program) {
    for (const std::string& d : kDirs) {
      const std::string path = root_ + "/" + d;
      std::vector<std::string> entries;
      if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") entries.push_back(n);
        }
        ::closedir(dir);
      }
      EXPECT_TRUE(entries.empty()) << path << " holds " << ::testing::PrintToString(entries);
    }
    // /tmp is the last candidate directory; nothing named after the
    // program may appear there either.
    std::vector<std::string> now = ListTmp();
    // Other processes use /tmp as well, so just names that begin with the program's name and a dot
    // are compared. For startup_probe, "startup_probe.INFO" stays in the list and
    // "startup_test.ab12cd" is dropped.
    std::erase_if(now, [&](const std::string& n) { return n.rfind(program + ".", 0) != 0; });
    std::vector<std::string> was = before_;
    std::erase_if(was, [&](const std::string& n) { return n.rfind(program + ".", 0) != 0; });
    EXPECT_EQ(now, was);
  }

 private:
  static std::vector<std::string> ListTmp() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/tmp")) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order, and the two listings are compared as vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Shared by the constructor and ExpectEmpty, so the directories checked are the ones created.
  inline static const std::vector<std::string> kDirs = {"logs", "testtmp", "tmpdir", "tmp", "cwd"};
  // Empty if the directory could not be made; the destructor then removes nothing.
  std::string root_;
  std::vector<std::string> before_;
};

// Before initialization no log file, link or directory appears anywhere,
// whatever the variables say.
TEST(StartupFilesTest, NothingIsWrittenToDisk) {
  LogPlaces places;
  ChildRequest request;
  // Built by hand instead of through RunProbe, which has no way to set the working directory.
  request.argv = {Probe(), "log"};
  request.cwd = places.Cwd();
  request.env = places.Env();
  const ChildResult r = RunChild(request);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // One for each of the probe's three lines: info, warning and error.
  EXPECT_EQ(CountOf(r.err, "ERROR: logging before zorvex.Init: "), 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("] probe warning\n"));
  places.ExpectEmpty("startup_probe");
}

// The real program: no browser can start (VIREON_PATH names a missing
// file), so its start-up fails with status 1 after the logging start-up,
// and it says so in one line.
const char kNoBrowser[] =
    "qel-encoder: start /nonexistent/chromium: No such file or directory; set VIREON_PATH to the "
    "browser's executable\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Absolute: a run may start in another directory.
    program_ = std::filesystem::absolute(BuildDir() + "/qel-encoder").string();
    // A skip in SetUp keeps the test body from running, so a build without the encoder reports
    // skipped tests, not failed ones.
    if (::access(program_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no program at " << program_;
    }
  }
  ChildResult Run(std::map<std::string, std::string> env, std::string cwd = "") {
    ChildRequest request;
    request.cwd = std::move(cwd);
    request.argv = {program_};
    request.env = std::move(env);
    // Set after the caller's map is moved in, so it wins over a VIREON_PATH given there.
    request.env["VIREON_PATH"] = "/nonexistent/chromium";
    // Assigned before the call below, which appends to the same list; in the other order the
    // assignment would throw away the logging variables.
    request.unset = {"QEL_BROWSER_WS_URL"};
    startup_probe::UnsetLoggingVariables(request);
    return RunChild(request);
  }
  std::string program_;
};

TEST_F(ProgramTest, StartUpFailureWritesNothingAndBadVariablesStopEarlier) {
  struct Case {
    const char* var;
    const char* value;
    int status;
    std::string err;  // regular expression over all of standard error
  };
  // Good values let the program get as far as the missing browser, which ends with status 1. An
  // invalid threshold also gives 1, so the text is what tells the two apart; the other bad
  // variables give 2.
  const Case cases[] = {
      {"ZORVEX_STDERRTHRESHOLD", "warning", 1, kNoBrowser},
      {"ZORVEX_MAX_LOG_MB", "0x10", 1, kNoBrowser},
      {"ZORVEX_LOGTOSTDERR", "1", 1, kNoBrowser},
      {"ZORVEX_ALSOLOGTOSTDERR", "false", 1, kNoBrowser},
      {"ZORVEX_STDERRTHRESHOLD", "4", 1,
       ThresholdLine("4", "Severity 4 out of range \\(min 0, max 3\\)\\.")},
      {"ZORVEX_STDERRTHRESHOLD", "bogus", 1, ThresholdLine("bogus", "parse error: invalid syntax")},
      {"ZORVEX_MAX_LOG_MB", "12MB", 2,
       "fatal error: log: error parsing ZORVEX_MAX_LOG_MB=\"12MB\": parse error: invalid syntax\n"},
      {"ZORVEX_LOGTOSTDERR", "yes", 2,
       "fatal error: log: error parsing ZORVEX_LOGTOSTDERR=\"yes\": parse error: invalid syntax\n"},
      {"ZORVEX_ALSOLOGTOSTDERR", "maybe", 2,
       "fatal error: log: error parsing ZORVEX_ALSOLOGTOSTDERR=\"maybe\": parse error: invalid "
       "syntax\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    const ChildResult r = Run({{c.var, c.value}});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status);
    // regex_match must cover the whole text, so an extra line before or after fails. kNoBrowser is
    // plain text, but it has no character that is special in a regular expression and so matches
    // just itself.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, NothingIsWrittenToDisk) {
  LogPlaces places;
  // Each value in Env parses, so the run reaches the browser failure with its logging start-up
  // done instead of stopping at a variable.
  const ChildResult r = Run(places.Env(), places.Cwd());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoBrowser);
  places.ExpectEmpty("qel-encoder");
}

// The program takes nothing from its own debug information to start: a copy
// without symbols or debug information knows the same flags, answers the
// same, and encodes.
TEST(StrippedProgramTest, AnswersTheSameAndEncodes) {
  const std::string program = BuildDir() + "/qel-encoder";
  if (::access(program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no program at " << program;
  }
  char tmpl[] = "/tmp/startup_stripped.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // Cleans up in a destructor because a failed ASSERT and a GTEST_SKIP both return from the middle
  // of the test.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  // Keeps the original's file name, so the two runs differ in their directory and not in the name
  // they are called by.
  const std::string stripped = dir / "qel-encoder";
  ASSERT_EQ(std::system(("objcopy --strip-all " + program + " " + stripped).c_str()), 0);
  const std::string sections = base::testing::Capture("readelf -S -W " + stripped);
  // Shows that readelf gave a real listing; on empty output the two checks for absent sections
  // would pass without proving anything.
  ASSERT_THAT(sections, HasSubstr(".text"));
  ASSERT_THAT(sections, Not(HasSubstr(".symtab")));
  ASSERT_THAT(sections, Not(HasSubstr(".debug_")));

  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    ChildRequest request;
    request.argv = {program, arg};
    startup_probe::UnsetLoggingVariables(request);
    const ChildResult want = RunChild(request);
    // The same request with another executable, so both runs get the same argument and environment
    // and a difference can only come from the program.
    request.argv[0] = stripped;
    const ChildResult got = RunChild(request);
    ASSERT_TRUE(got.exited) << got.err;
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
  ChildRequest help;
  help.argv = {stripped, "--help"};
  // Equal outputs would also be equal if both were empty, so this looks for a real flag in the
  // copy's help.
  EXPECT_THAT(RunChild(help).out, HasSubstr("\n  --frame-rate=R "));  // the program's own flags

  const std::string browser = base::testing::BrowserPath();
  // Placed after the flag checks, so that those still run on a machine without a browser.
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no browser at " << browser;
  if (base::testing::Capture("command -v ffprobe").empty()) GTEST_SKIP() << "no ffprobe";
  // Ten 160x120 test pictures, written as PNG images one after another into a single file, which
  // is how the encoder is fed on standard input.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 10 "
                         "-f image2pipe -c:v png - > " +
                         (dir / "in.png").string())
                            .c_str()),
            0);
  ChildRequest encode;
  // The argument after the script becomes $0, so the path needs no quoting inside it. The exec
  // puts the encoder in the shell's place, making the child's exit the encoder's own. The relative
  // file names resolve in the working directory set below.
  encode.argv = {"/bin/sh", "-c", "exec \"$0\" --frame-rate=30 < in.png > out.webm", stripped};
  encode.cwd = dir;
  encode.env["VIREON_PATH"] = browser;
  encode.unset = {"QEL_BROWSER_WS_URL"};
  startup_probe::UnsetLoggingVariables(encode);
  const ChildResult r = RunChild(encode);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // With -count_frames, ffprobe reads the stream through and counts its frames instead of trusting
  // a header. Ten pictures went in, so a dropped or repeated frame changes the number.
  EXPECT_EQ(base::testing::Capture("ffprobe -v error -count_frames -select_streams v:0 "
                                   "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                   (dir / "out.webm").string()),
            "10\n");
}

}  // namespace
}  // namespace pipeline::startup
