/*
 * Checks severity parsing, the environment readers and the start-up lines without running
 * StartLogging. The severity tests use local atomics and so leave the process-wide threshold
 * alone. The environment tests share one variable, which their fixture removes, while the start-up
 * line tests write to the shared settings and to TZ.
 */
#include "base/log/log_flags.h"

#include <stdlib.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/log/log_spam.h"

namespace base::log {
namespace {

TEST(SeverityFlagTest, SetTakesNamesInAnyCaseAndNumbersZeroToThree) {
  struct Case {
    const char* text;
    int want;         // the stored severity; -1 when Set fails
    const char* err;  // the error text on failure
  };
  const Case cases[] = {
      {"warning", 1, ""},
      {"WARNING", 1, ""},
      {"Fatal", 3, ""},
      {"0", 0, ""},
      {"3", 3, ""},
      {"+2", 2, ""},
      {"4", -1, "Severity 4 out of range (min 0, max 3)."},
      {"-1", -1, "Severity -1 out of range (min 0, max 3)."},
      {"99999999999999999999", -1, "value out of range"},
      {"0x1", -1, "parse error: invalid syntax"},  // decimal only
      {"bogus", -1, "parse error: invalid syntax"},
      {"", -1, "parse error: invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh atomic for each case, starting at ERROR (2), so that a failed Set can be shown to
    // have stored nothing.
    std::atomic<int32_t> v{logsink::kError};
    SeverityFlag f(&v);
    const Error err = f.Set(c.text);
    if (c.want < 0) {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(v.load(), logsink::kError);  // unchanged
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(v.load(), c.want);
    }
  }
}

TEST(SeverityFlagTest, StringIsTheNumberAndGetTheSeverity) {
  std::atomic<int32_t> v{logsink::kWarning};
  SeverityFlag f(&v);
  EXPECT_EQ(f.String(), "1");
  // any_cast needs the exact type, so this also fails if Get hands back a plain integer.
  EXPECT_EQ(std::any_cast<logsink::Severity>(f.Get()).String(), "WARNING");
}

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("LOGX_TEST_VAR"); }
};

TEST_F(EnvTest, Uint64TakesEveryBaseAndEmptyMeansUnset) {
  uint64_t n = 0;
  ::setenv("LOGX_TEST_VAR", "", 1);
  EXPECT_TRUE(EnvUint64("LOGX_TEST_VAR", 200, &n).ok());
  EXPECT_EQ(n, 200u);
  // Each spelling means 16: decimal, hexadecimal, octal with 0o or a bare leading 0, and binary.
  // "020" is therefore not twenty.
  for (auto [text, want] :
       {std::pair{"16", 16}, {"0x10", 16}, {"0o20", 16}, {"020", 16}, {"0b10000", 16}}) {
    SCOPED_TRACE(text);
    ::setenv("LOGX_TEST_VAR", text, 1);
    EXPECT_TRUE(EnvUint64("LOGX_TEST_VAR", 200, &n).ok());
    EXPECT_EQ(n, static_cast<uint64_t>(want));
  }
  ::setenv("LOGX_TEST_VAR", "12MB", 1);
  EXPECT_EQ(EnvUint64("LOGX_TEST_VAR", 200, &n).message(),
            "log: error parsing LOGX_TEST_VAR=\"12MB\": parse error: invalid syntax");
}

TEST_F(EnvTest, BoolTakesTheTwelveWordsOnly) {
  // Starts true, so the check below proves that an unset variable writes false and does not merely
  // leave b alone.
  bool b = true;
  ::unsetenv("LOGX_TEST_VAR");
  EXPECT_TRUE(EnvBool("LOGX_TEST_VAR", &b).ok());
  EXPECT_FALSE(b);
  ::setenv("LOGX_TEST_VAR", "TRUE", 1);
  EXPECT_TRUE(EnvBool("LOGX_TEST_VAR", &b).ok());
  EXPECT_TRUE(b);
  ::setenv("LOGX_TEST_VAR", "yes", 1);
  EXPECT_EQ(EnvBool("LOGX_TEST_VAR", &b).message(),
            "log: error parsing LOGX_TEST_VAR=\"yes\": parse error: invalid syntax");
}

TEST(SpamTest, LogsTheStartUpLinesInOrder) {
  settings().pid = 4242;
  settings().args = {"/bin/encoder", "-x"};
  std::vector<std::string> lines;
  Spam([&](std::string_view format, std::span<const FormatArg> args) {
    std::string line;
    // The callback gets the format and its arguments apart, so they are joined here to compare
    // finished text.
    FormatTo(line, format, args);
    lines.push_back(line);
  });
  // Five fixed lines, then one for each argument; two arguments give seven.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Process id 4242");
  // rfind with position 0 can match only at the start, so this is a prefix test. The directory
  // itself depends on where the test runs.
  EXPECT_EQ(lines[1].rfind("Current working directory /", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Current timezone is " + CurrentZoneText());
  EXPECT_EQ(lines[3].rfind("Built on ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].back(), '\n');  // trimmed
  EXPECT_EQ(lines[4], "Command line arguments:");
  EXPECT_EQ(lines[5], " argv[0]: '/bin/encoder'");
  EXPECT_EQ(lines[6], " argv[1]: '-x'");
}

TEST(SpamTest, ZoneTextCarriesTheOffset) {
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv calls below may overwrite or free the storage that getenv points
  // to.
  const std::string old = saved ? saved : "";
  ::setenv("TZ", "<ABC>+05:30", 1);
  ::tzset();
  // In a POSIX TZ string a positive offset lies west of UTC, so +05:30 is a zone five and a half
  // hours behind and prints as -05:30.
  EXPECT_EQ(CurrentZoneText(), "ABC (currently UTC -05:30)");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(CurrentZoneText(), "UTC (currently UTC +00:00)");
  // A TZ that was unset is removed again, not set to empty, as the two can mean different zones.
  // The tzset call after it makes the C library take up the change.
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace base::log
