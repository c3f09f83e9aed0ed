/*
 * Checks how build records are cleaned, parsed and printed. Nearly all tests fill a Record by hand
 * and pass it through Trimmed(), so the expected text does not depend on the machine's own build.
 * The last test instead reads the shared record behind Values() and so depends on how this binary
 * was built. The Pacific time checks need a zone database, or a machine whose local zone gives the
 * same offsets.
 */
#include "base/build/build.h"

#include <limits>
#include <string>

#include "base/core/format.h"
#include "gtest/gtest.h"

namespace base::build {
namespace {

TEST(TrimmedTest, BlankValuesTakeTheirDefaultsAndOthersLoseTheirBlanks) {
  Record raw;
  raw.build_host = " \t\n ";
  // Only the outer blanks go; the one inside "cmake 3.25" has to survive.
  raw.build_tool = "  cmake 3.25  ";
  raw.workspace_snapshot = "\n";
  const Record r = Trimmed(raw);
  EXPECT_EQ(r.build_host, "redacted");
  EXPECT_EQ(r.build_tool, "cmake 3.25");
  EXPECT_EQ(r.workspace_snapshot, "unknown");
  // From here on the fields were left unset, which shows that a default Record is filled in as
  // well.
  EXPECT_EQ(r.builder_location, "redacted@redacted:.");
  EXPECT_EQ(r.build_directory, ".");
  EXPECT_EQ(r.build_label, "");
  EXPECT_EQ(r.workspace_name, "redacted");
  EXPECT_EQ(r.build_timestamp, "0");
  EXPECT_EQ(r.changelist, "");
  EXPECT_EQ(r.client_status_text, "unknown");
  EXPECT_EQ(r.build_id, "unknown");
  EXPECT_EQ(r.other24, "0");
  EXPECT_EQ(r.baseline_changelist, "");
}

TEST(BuildTest, DefaultsGiveTheEpochAndAnUnknownClient) {
  const Record r = Trimmed(Record{});
  EXPECT_EQ(Time(r).time_since_epoch().count(), 0);
  EXPECT_EQ(ClientInfo(r), "changelist 0 in a unknown client based on redacted");
  // This part varies with compiler and processor, so it is put together from the same functions
  // that Summary() uses.
  const std::string toolchain =
      Format("%s %s for %s/%s", Compiler(), CompilerVersion(), OS(), Arch());
  EXPECT_EQ(Summary("", r),
            "Built on Dec 31 1969 16:00:00 -0800 (0)\n"
            " at redacted@redacted:.\n"
            " as unknown\n"
            " with " +
                toolchain +
                "\n"
                " from changelist 0 in a unknown client based on redacted\n"
                "Build tool: unknown\n"
                "Build target: unknown\n"
                "Build id: unknown\n"
                "Build toolchain experiments: unknown\n"
                "Built with PGO profile: unknown\n"
                "Built with serialization overrides: unknown\n");
}

TEST(BuildTest, SummaryPrefixesEveryLineAndShowsALabel) {
  Record raw;
  raw.build_label = "release-7";
  raw.build_timestamp = "1791579909";
  const std::string s = Summary("P: ", Trimmed(raw));
  EXPECT_EQ(s.substr(0, s.find('\n')), "P: Built on Oct  9 2026 14:05:09 -0700 (1791579909)");
  EXPECT_NE(s.find("\nP:  at redacted@redacted:.\n"), std::string::npos);
  // Matching both lines in one piece also fixes their order: the label comes directly before the
  // tool.
  EXPECT_NE(s.find("\nP: Build label: release-7\nP: Build tool: unknown\n"), std::string::npos);
}

TEST(BuildTest, TimeReadsDecimalSecondsAndClamps) {
  // One bad character anywhere makes the whole text 0, so "12s" does not give 12. Both int64_t
  // limits must be reached exactly, and longer numbers stop at the nearer one.
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1791579909", 1791579909},
      {"-5", -5},
      {"+5", 5},
      {"12s", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"-", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    Record raw;
    raw.build_timestamp = c.text;
    // The same text goes through the changelist as well, since Time() and CL() share one parser.
    raw.changelist = c.text;
    const Record r = Trimmed(raw);
    EXPECT_EQ(Time(r).time_since_epoch().count(), c.want) << c.text;
    EXPECT_EQ(CL(r), c.want) << c.text;
    EXPECT_FALSE(TimePST(r).empty());  // even at the limits
  }
}

TEST(BuildTest, TimePSTFollowsPacificSummerAndWinterTime) {
  // The single-digit days in October and September also check that the day is padded to two
  // columns.
  const struct {
    const char* timestamp;
    const char* want;
  } cases[] = {
      {"1791579909", "Oct  9 2026 14:05:09 -0700"},
      {"1768494600", "Jan 15 2026 08:30:00 -0800"},
      {"1773565200", "Mar 15 2026 02:00:00 -0700"},  // a week after the change
      {"1000000000", "Sep  8 2001 18:46:40 -0700"},
  };
  for (const auto& c : cases) {
    Record raw;
    raw.build_timestamp = c.timestamp;
    EXPECT_EQ(TimePST(Trimmed(raw)), c.want) << c.timestamp;
  }
}

// Covers the status texts, the baseline clause and the snapshot clause together. "10" must not be
// taken for "1", and a blank changelist counts as 0, so it differs from baseline 7. The changelist
// "x" also parses to 0 and equals the blank baseline, so no baseline is shown. "Unknown" with a
// capital is an ordinary snapshot name.
TEST(BuildTest, ClientStatusAndClientInfo) {
  const struct {
    const char* status;
    const char* changelist;
    const char* baseline;
    const char* snapshot;
    const char* want;
  } cases[] = {
      {"1", "42", "42", "", "changelist 42 in a mint client based on //depot"},
      {"0", "42", "40", "", "changelist 42 with baseline 40 in a modified client based on //depot"},
      {"10", "", "", "unknown", "changelist 0 in a unknown client based on //depot"},
      {"", "", "7", "", "changelist 0 with baseline 7 in a unknown client based on //depot"},
      {"1", "x", "", "", "changelist 0 in a mint client based on //depot"},
      {"1", "3", "3", "12",
       "changelist 3 in a mint client based on //depot in git workspace ws at snapshot 12"},
      {"1", "3", "3", "Unknown",
       "changelist 3 in a mint client based on //depot in git workspace ws at snapshot Unknown"},
  };
  for (const auto& c : cases) {
    Record raw;
    raw.client_status_text = c.status;
    raw.changelist = c.changelist;
    raw.baseline_changelist = c.baseline;
    raw.workspace_snapshot = c.snapshot;
    raw.workspace_name = "ws";
    raw.depot_path = "//depot";
    EXPECT_EQ(ClientInfo(Trimmed(raw)), c.want) << c.status << " " << c.changelist;
  }
}

TEST(BuildTest, TheBuildSuppliesItsOwnFacts) {
  Start();
  const Record& r = Values();
  // Holds only when the build records this target name and a tool text starting with "cmake ".
  EXPECT_EQ(r.build_target, "qel-encoder");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(r.build_tool.rfind("cmake ", 0), 0u) << r.build_tool;
  EXPECT_EQ(r.build_id.size(), 36u) << r.build_id;
  // The fallback timestamp is "0", so a positive time shows that the build supplied one.
  EXPECT_GT(Time().time_since_epoch().count(), 0);
  EXPECT_EQ(Summary("").rfind("Built on ", 0), 0u);
}

}  // namespace
}  // namespace base::build
