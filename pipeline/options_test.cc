/*
 * Tables of inputs drive these tests of the command line, from the single value parsers through
 * ParseOptions up to DecideCommandLine and the help and version texts. Parsing writes into holders
 * that belong to a flag set, so tests that parse flags build their own set, one for each row.
 * Output is collected in strings through a Console made of callbacks, and whether a stream is a
 * terminal is simply a value in the row. An ASSERT inside a row loop ends the whole test, so the
 * rows after it stay unchecked until that row is mended.
 */
#include "pipeline/options.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Gives a set that holds the program's flags and nothing from a library. As it has no "version"
// yet, DeclareFlags adds its own here, which is what lets the --version rows work. The set is made
// with kExitOnError, yet a refused command line must come back from ParseOptions as an error
// value, or the test program itself would end.
std::unique_ptr<base::flag::FlagSet> FreshSet() {
  auto set = base::flag::NewFlagSet("qel-encoder", base::flag::kExitOnError);
  DeclareFlags(*set);
  return set;
}

// The refused rows mark the edges of the range: 1000 is taken while 1001 and 1000.001 are not, and
// a zero rate or a zero denominator is an error. Reduction shows in 60/2, which becomes 30/1, and
// in 25.000, which becomes 25/1. The value 1.0000000001 is refused although it lies within the
// range, and the row of twenty nines is more than 64 bits can hold.
TEST(ParseFrameRateTest, KeepsTheRateExactInLowestTerms) {
  const struct {
    const char* text;
    uint64_t num, den;  // 0/0: an error
  } cases[] = {
      {"30", 30, 1},
      {"29.97", 2997, 100},
      {"30000/1001", 30000, 1001},
      {"60/2", 30, 1},
      {"25.000", 25, 1},
      {"0.5", 1, 2},
      {"1000", 1000, 1},
      {"010", 10, 1},
      {"0", 0, 0},
      {"0/5", 0, 0},
      {"30/0", 0, 0},
      {"1001", 0, 0},
      {"1000.001", 0, 0},
      {"-30", 0, 0},
      {"+30", 0, 0},
      {"30/", 0, 0},
      {"/30", 0, 0},
      {"29.", 0, 0},
      {".5", 0, 0},
      {"1e2", 0, 0},
      {" 30", 0, 0},
      {"", 0, 0},
      {"0x1e", 0, 0},
      {"1.0000000001", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseFrameRate(c.text);
    // A zero denominator can mark the error rows because no accepted rate has one.
    if (c.den == 0) {
      ASSERT_FALSE(r.ok());
      // Whatever was wrong with the text, the message has to show the fraction form as an example
      // of what is accepted.
      EXPECT_THAT(r.error().message(), HasSubstr("30000/1001"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (FrameRate{c.num, c.den}));
    }
  }
}

// A fraction is fine as long as the scaled result is a whole number of bits: 1.5k is 1500, but
// 1.0001k would be 1000.1 and 1.5 has no suffix to scale it, so both are refused. The largest rate
// is 4294967295, the top of an unsigned 32-bit number, and the limit applies after scaling: 4295M
// is 4295000000 and too large. Only one suffix may follow the digits.
TEST(ParseBitrateTest, TakesWholeBitsWithKOrMSuffixInEitherCase) {
  const struct {
    const char* text;
    int64_t want;  // 0: an error
  } cases[] = {
      {"800000", 800000},
      {"800k", 800000},
      {"2.5M", 2500000},
      {"2.50M", 2500000},
      {"1.5k", 1500},
      {"1", 1},
      {"4294967295", 4294967295},
      {"4294967296", 0},
      {"4295M", 0},
      {"0", 0},
      {"0k", 0},
      {"1.5", 0},
      {"1.0001k", 0},
      {"800K", 800000},
      {"2m", 2000000},
      {"2.5m", 2500000},
      {"2.5K", 2500},
      {"1mm", 0},
      {"1kM", 0},
      {"10G", 0},
      {"M", 0},
      {".5M", 0},
      {"5.M", 0},
      {"-1k", 0},
      {"1_000", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseBitrate(c.text);
    // Zero is free to mean an error here because a rate of 0 is itself refused, as the rows "0"
    // and "0k" show.
    if (c.want == 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Accepted command lines, each with a check of the fields it should change. The rows cover the
// ways to write a value (after an equals sign, as the next argument, with one dash or two) and
// what happens when a flag is repeated.
TEST(ParseOptionsTest, ReadsTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    // The lambdas below capture nothing, so they convert to a plain function pointer. An ASSERT
    // inside one would leave only the lambda and not the test.
    void (*check)(const Options&);
  } cases[] = {
      {{},
       [](const Options& o) {
         EXPECT_FALSE(o.frame_rate);
         EXPECT_FALSE(o.bitrate);
         EXPECT_FALSE(o.keyframe_interval);
         EXPECT_FALSE(o.live);
         EXPECT_EQ(o.progress, ProgressMode::kAuto);
         // The default is one recording; 0 is kJobsAuto, so a lost default would read as "auto"
         // rather than as an obvious error.
         EXPECT_EQ(o.jobs, 1);
         EXPECT_FALSE(o.segment_frames);
         EXPECT_EQ(o.codec, Codec::kVP9);
         EXPECT_FALSE(o.quality);
         EXPECT_FALSE(o.help);
         EXPECT_FALSE(o.version);
       }},
      {{"--frame-rate=29.97", "--bitrate", "2.5M", "--keyframe-interval=30", "--live"},
       [](const Options& o) {
         EXPECT_EQ(o.frame_rate, (FrameRate{2997, 100}));
         EXPECT_EQ(o.bitrate, 2500000);
         EXPECT_EQ(o.keyframe_interval, 30);
         EXPECT_TRUE(o.live);
       }},
      {{"-frame-rate", "30000/1001", "-live=false"},
       [](const Options& o) {
         EXPECT_EQ(o.frame_rate, (FrameRate{30000, 1001}));
         EXPECT_FALSE(o.live);
       }},
      {{"--progress"}, [](const Options& o) { EXPECT_EQ(o.progress, ProgressMode::kOn); }},
      {{"--no-progress"}, [](const Options& o) { EXPECT_EQ(o.progress, ProgressMode::kOff); }},
      {{"--no-progress", "--progress"},
       [](const Options& o) { EXPECT_EQ(o.progress, ProgressMode::kOn); }},
      {{"--progress=false"}, [](const Options& o) { EXPECT_EQ(o.progress, ProgressMode::kOff); }},
      {{"--live", "--no-live"}, [](const Options& o) { EXPECT_FALSE(o.live); }},
      {{"--frame-rate=30", "--frame-rate=25"},
       [](const Options& o) {
         // The last value wins: 25 replaces 30.
         EXPECT_EQ(o.frame_rate, (FrameRate{25, 1}));
       }},
      // An empty value is the default again.
      {{"--frame-rate=30", "--frame-rate=", "--bitrate=1M", "--bitrate="},
       [](const Options& o) {
         EXPECT_FALSE(o.frame_rate);
         EXPECT_FALSE(o.bitrate);
       }},
      {{"--jobs=2", "--frame-rate=30", "--segment-frames=60"},
       [](const Options& o) {
         EXPECT_EQ(o.jobs, 2);
         EXPECT_EQ(o.segment_frames, 60);
       }},
      {{"--codec=av1", "--quality=0", "--frame-rate=30"},
       [](const Options& o) {
         EXPECT_EQ(o.codec, Codec::kAV1);
         // Quality 0 is a real setting, the best one. Comparing the optional with 0 fails when it
         // is unset, so this also proves that 0 is not mistaken for "not given".
         EXPECT_EQ(o.quality, 0);
         EXPECT_FALSE(o.bitrate);
       }},
      {{"--codec=vp9", "--quality=63", "--frame-rate=30"},
       [](const Options& o) {
         EXPECT_EQ(o.codec, Codec::kVP9);
         EXPECT_EQ(o.quality, 63);
       }},
      {{"--jobs=4", "--frame-rate=30"},
       [](const Options& o) {
         EXPECT_EQ(o.jobs, 4);
         EXPECT_EQ(o.frame_rate, (FrameRate{30, 1}));
       }},
      {{"--jobs=auto", "--frame-rate=30"}, [](const Options& o) { EXPECT_EQ(o.jobs, kJobsAuto); }},
      {{"--help", "--"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
      {{"--version"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row keeps a switch such as --live in one row from reaching the next.
    auto set = FreshSet();
    auto r = ParseOptions(*set, c.args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    c.check(*r);
  }
}

// Each row gives a piece that the message must contain. A flag that needs a value takes the next
// argument whatever it looks like, so in "--frame-rate --live" the text "--live" is the bad value
// and not a switch. The --no- form belongs to switches alone, which makes --no-frame-rate an
// unknown flag. After "--" even --frame-rate=30 is a plain argument and is refused as one.
TEST(ParseOptionsTest, RefusesBadCommandLinesWithOneClearMessage) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--bogus"}, "unknown flag \"bogus\""},
      {{"--bogus=1", "--frame-rate=30"}, "unknown flag \"bogus\""},
      {{"--no-frame-rate"}, "unknown flag \"no-frame-rate\""},
      {{"--no-bogus"}, "unknown flag \"no-bogus\""},
      {{"---live"}, "bad flag syntax: ---live"},
      {{"--=30"}, "bad flag syntax"},
      {{"--frame-rate"}, "--frame-rate needs a value: --frame-rate=R"},
      {{"--frame-rate=abc"}, "invalid value \"abc\" for --frame-rate: want a number"},
      {{"--frame-rate", "--live"}, "invalid value \"--live\" for --frame-rate"},
      {{"--bitrate=1.5"}, "invalid value \"1.5\" for --bitrate: want a whole number of bits"},
      {{"--keyframe-interval=0"}, "invalid value \"0\" for --keyframe-interval"},
      {{"--segment-frames=x"}, "invalid value \"x\" for --segment-frames"},
      {{"--live=yes"}, "invalid value \"yes\" for --live: want true or false"},
      {{"--progress=maybe"}, "invalid value \"maybe\" for --progress: want true or false"},
      {{"--no-live=true"}, "--no-live takes no value"},
      {{"--jobs=0"}, "invalid value \"0\" for --jobs: want auto or a whole number"},
      {{"--jobs=4"}, "--jobs=4 needs --frame-rate: capture-clock time stamps cannot be joined"},
      {{"--jobs=auto"}, "--jobs=auto needs --frame-rate"},
      // A flag that would be ignored is refused instead.
      {{"--segment-frames=60"}, "--segment-frames needs --jobs"},
      {{"--jobs=1", "--frame-rate=30", "--segment-frames=60"}, "--segment-frames needs --jobs"},
      {{"--codec=h264"}, "invalid value \"h264\" for --codec: want vp9 or av1"},
      {{"--codec=VP9"}, "invalid value \"VP9\" for --codec"},
      {{"--quality=64", "--frame-rate=30"},
       "invalid value \"64\" for --quality: want a whole number from 0 (best) to 63"},
      {{"--quality=-1", "--frame-rate=30"}, "invalid value \"-1\" for --quality"},
      {{"--quality=2.5", "--frame-rate=30"}, "invalid value \"2.5\" for --quality"},
      {{"--quality=30", "--bitrate=1M", "--frame-rate=30"},
       "--quality and --bitrate exclude each other"},
      {{"--quality=30"}, "--quality needs --frame-rate"},
      {{"in.png"}, "unexpected argument \"in.png\": the images come on standard input"},
      {{"-"}, "unexpected argument \"-\""},
      {{"--live", "--", "--frame-rate=30"}, "unexpected argument \"--frame-rate=30\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto set = FreshSet();
    auto r = ParseOptions(*set, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    // DecideCommandLine promises a single line on standard error, so the message must not bring a
    // line break of its own.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
  }
}

// A library's record in the set, as the logging library declares its own.
base::flag::Flag LibraryFlag(std::string_view name, bool* holder) {
  // The value made here is allocated with new and writes through to the holder, so the holder must
  // outlive the record, and the test that installs the record deletes the value. The import path
  // sets such a record apart from the program's own, which carry "pipeline".
  base::flag::Flag f;
  f.name = std::string(name);
  f.usage = "a library's setting";
  f.value = new base::flag::BoolValue(holder);
  f.def_value = "false";
  f.import_path = "base/log";
  return f;
}

// Library flags sit in the same set as the program's, yet the command line must treat them as if
// they did not exist. That includes "version" when the library's declaration is still the one in
// the set.
TEST(ParseOptionsTest, LibraryFlagsStayOutOfReach) {
  auto set = base::flag::NewFlagSet("qel-encoder", base::flag::kExitOnError);
  bool library_version = false, library_switch = false;
  // The library's flags have to go in before DeclareFlags, which adds "version" only if the set
  // has none.
  set->Install(LibraryFlag("version", &library_version));
  set->Install(LibraryFlag("logtostderr", &library_switch));
  DeclareFlags(*set);  // leaves "version" to the library here
  for (const char* arg : {"--version", "--logtostderr", "--logtostderr=true"}) {
    SCOPED_TRACE(arg);
    auto r = ParseOptions(*set, std::vector<std::string>{arg});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("unknown flag"));
  }
  // The error alone would not show that the holder was left untouched, so both are checked after
  // all the attempts.
  EXPECT_FALSE(library_version);
  EXPECT_FALSE(library_switch);
  // A line break and two spaces begin an entry in the flag list, so a mention of --version
  // elsewhere in the text would not trip this check.
  EXPECT_THAT(UsageText(*set), Not(HasSubstr("\n  --version")));  // not listed as a flag
  // Frees just the values LibraryFlag allocated, told apart by import path. The records keep
  // pointing at them, so any further look at the set belongs before this loop.
  for (const auto& [name, rec] : set->formal()) {
    if (rec->import_path == "base/log") delete rec->value;
  }
}

TEST(DeclareFlagsTest, RecordsThisPackageAndDefaultsThatReadBack) {
  auto set = FreshSet();
  const std::vector<std::string> names = {
      "frame-rate",     "bitrate", "keyframe-interval", "live", "progress", "jobs",
      "segment-frames", "codec",   "quality",           "help", "version"};
  // The equal count together with the lookups below shows that the set holds exactly these names.
  // A new flag must be added to the list, or this line fails.
  EXPECT_EQ(set->formal().size(), names.size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const base::flag::Flag* f = set->Lookup(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->import_path, "pipeline");
    EXPECT_EQ(f->metadata.registering_function, "pipeline.DeclareFlags");
    EXPECT_FALSE(f->usage.empty());
    // A default must read back, or a parser could not reset the holder.
    EXPECT_TRUE(f->value->Set(f->def_value).ok()) << f->def_value;
    // The default must be spelled the way the value prints itself; another spelling that parses to
    // the same setting would fail here.
    EXPECT_EQ(f->value->String(), f->def_value);
  }
}

// What DecideCommandLine wrote, and to where.
struct Captured {
  std::string out, err;
  // The callbacks keep a pointer to this object, so it must stay in place for as long as the
  // Console is in use.
  Console console(bool stdin_terminal, bool stdout_terminal) {
    return Console{[this](std::string_view t) { out.append(t); },
                   [this](std::string_view t) { err.append(t); }, stdin_terminal, stdout_terminal};
  }
};

TEST(DecideCommandLineTest, AnswersBeforeAnyWork) {
  const struct {
    std::vector<std::string> args;
    bool stdin_terminal, stdout_terminal;
    // No value means that the run goes on, which is different from status 0, where the process
    // ends after its answer.
    std::optional<int> status;
    std::vector<const char*> out, err;  // texts each must hold
  } cases[] = {
      {{"--help"},
       false,
       true,
       0,
       {"Usage: qel-encoder", "--frame-rate=R", "--bitrate=BITS", "--keyframe-interval=N", "--live",
        "--progress, --no-progress", "--jobs=N|auto", "--segment-frames=S", "--codec=vp9|av1",
        "--quality=Q", "for VP9 and AV1 alike", "--help", "--version", "capture clock",
        "QEL_BROWSER_WS_URL", "VIREON_PATH", "ZORVEX_STDERRTHRESHOLD", "Exit status",
        "  2  a bad command line"},
       {}},
      {{"--version"}, true, true, 0, {"qel-encoder " QEL_VERSION " (", ")\nBuilt on "}, {}},
      {{"--bogus"}, false, false, 2, {}, {"qel-encoder: unknown flag \"bogus\""}},
      {{"--bogus"}, false, true, 2, {}, {"qel-encoder: unknown flag"}},
      {{"x.png"}, true, false, 2, {}, {"qel-encoder: unexpected argument"}},
      {{}, false, true, 2, {}, {"qel-encoder: standard output is a terminal"}},
      {{"--bitrate=1M"}, true, false, std::nullopt, {}, {"qel-encoder: reading PNG images"}},
      {{"--bitrate=1M"}, false, false, std::nullopt, {}, {}},
      {{"--frame-rate=30"}, false, false, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto set = FreshSet();
    Captured got;
    const Outcome outcome =
        DecideCommandLine(*set, c.args, got.console(c.stdin_terminal, c.stdout_terminal));
    EXPECT_EQ(outcome.exit_status, c.status);
    for (const char* want : c.out) EXPECT_THAT(got.out, HasSubstr(want));
    for (const char* want : c.err) EXPECT_THAT(got.err, HasSubstr(want));
    // An empty list is a demand too: nothing at all may have been written to that stream.
    if (c.out.empty()) {
      EXPECT_EQ(got.out, "");
    }
    // Errors and notes are one line each; help and version leave stderr alone.
    if (c.err.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      // One line break in total, and that one at the end, means exactly one complete line.
      EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
      EXPECT_TRUE(got.err.ends_with("\n"));
    }
  }
}

// What a first-time user trips on: the short help switch, a refusal that
// names what would make the flag count, every bit-rate suffix, one range
// per flag, and the capture clock said where the usage begins.
TEST(DecideCommandLineTest, TellsANewUserWhatTheyNeed) {
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count as
    // well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The usage line and the paragraph after it, before the flags.
  auto head = [](const std::string& text) { return text.substr(0, text.find("\nFlags:")); };
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
    // This table needs std::function because the --help row captures count and head by reference;
    // both are declared above the table and so outlive it.
    std::function<void(const std::string& out, const std::string& err)> check;
  } cases[] = {
      {{"-h"},
       0,
       [](const std::string& out, const std::string& err) {
         EXPECT_THAT(out, StartsWith("Usage: qel-encoder"));
         EXPECT_EQ(err, "");
       }},
      {{"-h=false", "--frame-rate=30"},
       std::nullopt,
       [](const std::string& out, const std::string&) { EXPECT_EQ(out, ""); }},
      {{"--jobs=1", "--frame-rate=30", "--segment-frames=10"},
       2,
       [](const std::string&, const std::string& err) {
         EXPECT_THAT(err, HasSubstr("--segment-frames needs --jobs above 1"));
       }},
      {{"--segment-frames=10"},
       2,
       [](const std::string&, const std::string& err) {
         EXPECT_THAT(err, HasSubstr("--segment-frames needs --jobs above 1"));
       }},
      {{"--help"},
       0,
       [&](const std::string& out, const std::string&) {
         // Every suffix ParseBitrate takes, with its scale.
         EXPECT_THAT(out, HasSubstr("k or K (1000) or m or M"));
         EXPECT_THAT(out, HasSubstr("(1000000)"));
         // The quality range is to be stated in one place only, so a second mention in the help
         // text fails the test.
         EXPECT_EQ(count(out, "63 (smallest)"), 1u) << out;
         EXPECT_THAT(out, HasSubstr("--help, -h"));
         // The usage line names --frame-rate, the next says what is without it.
         std::istringstream lines(out);
         std::string usage, next;
         std::getline(lines, usage);
         std::getline(lines, next);
         EXPECT_THAT(usage, HasSubstr("--frame-rate"));
         EXPECT_THAT(next, HasSubstr("time stamps are the capture clock's"));
         // The advice has to stand before the flag list. If the text had no "Flags:" line, head
         // would return all of it and the search would cover the whole help text.
         EXPECT_THAT(head(out),
                     HasSubstr("For frames that do not arrive in real time, give --frame-rate=R"));
       }},
      {{"--bitrate=2G"},
       2,
       [](const std::string&, const std::string& err) {
         EXPECT_THAT(err, HasSubstr("k, K, m or M"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto set = FreshSet();
    Captured got;
    // Neither stream is a terminal here, so no refusal or note mixes with the texts under test.
    const Outcome outcome = DecideCommandLine(*set, c.args, got.console(false, false));
    EXPECT_EQ(outcome.exit_status, c.status);
    c.check(got.out, got.err);
  }
}

TEST(DecideCommandLineTest, HandsTheOptionsToTheRun) {
  auto set = FreshSet();
  Captured got;
  // The temporary vector lives until the end of this statement, which is enough: the span is
  // needed only during the call, and the Outcome holds its options by value.
  const Outcome outcome = DecideCommandLine(
      *set, std::vector<std::string>{"--keyframe-interval=30", "--bitrate=1M", "--no-progress"},
      got.console(false, false));
  // The options count only when no exit status is set, so there is no point in going on otherwise.
  ASSERT_FALSE(outcome.exit_status);
  EXPECT_EQ(outcome.options.keyframe_interval, 30);
  EXPECT_EQ(outcome.options.bitrate, 1000000);
  EXPECT_EQ(outcome.options.progress, ProgressMode::kOff);
}

// The version, the commit and the build's date on the first line; the build
// summary after it, with the settings this build has rather than "unknown".
TEST(VersionTextTest, OpensWithTheVersionAndFillsTheSummary) {
  const std::string text = VersionText();
  const std::string first = text.substr(0, text.find('\n'));
  // This must stop the test on failure, because the substr below throws when the line is shorter
  // than the prefix.
  ASSERT_TRUE(first.starts_with("qel-encoder " QEL_VERSION " (")) << first;
  // The prefix is cut off before the opening parenthesis. MatchesRegex needs the whole rest of the
  // line to fit: a commit of at least four lower-case hex digits or the word "unknown", then a
  // date in digits, and nothing after the closing parenthesis.
  EXPECT_THAT(first.substr(std::string_view("qel-encoder " QEL_VERSION " ").size()),
              MatchesRegex("\\(([0-9a-f]{4,}|unknown), [0-9]{4}-[0-9]{2}-[0-9]{2}\\)"));
  EXPECT_THAT(text, HasSubstr("\nBuilt on "));
  // These lines expect "none" for settings this build does not use, so a build made with a
  // profile, toolchain experiments or overrides that the summary reports would fail here.
  EXPECT_THAT(text, HasSubstr("Built with PGO profile: none\n"));
  EXPECT_THAT(text, HasSubstr("Build toolchain experiments: none\n"));
  EXPECT_THAT(text, HasSubstr("Built with serialization overrides: none\n"));
}

}  // namespace
}  // namespace pipeline
