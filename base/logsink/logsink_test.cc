/*
 * Checks the text path of the logging library byte for byte: severity names, digit writers,
 * header, newlines, the length limit and how the results of several sinks combine. The line-format
 * tests build a record with Record, which takes its time from July14, and pass it to LineOf, which
 * runs TextPrintf over one FakeSink and gives back the line it caught. The PrintfTest cases go
 * through the process-wide list instead, swapped for the test's own sinks by
 * ScopedTextSinksForTest. Since the time fields are set by hand, expected lines can be plain
 * literals in whatever zone the test runs.
 */
#include "base/logsink/logsink.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::logsink {
namespace {

using ::testing::ElementsAre;

// Records every line it is given; answers with a fixed count and error.
class FakeSink : public TextSink {
 public:
  // A negative `n`, the default, makes Emit answer with the size of the line it was given. Zero or
  // more is given back as it stands, so a test can report 80 bytes for a much shorter line.
  explicit FakeSink(bool enabled = true, int64_t n = -1, Error err = Error())
      : enabled_(enabled), n_(n), err_(std::move(err)) {}
  WriteResult Emit(const Meta&, std::string_view line) override {
    // The view does not own its bytes, so they are copied for checking after the call.
    lines.emplace_back(line);
    return {n_ < 0 ? static_cast<int64_t>(line.size()) : n_, err_};
  }
  bool Enabled(const Meta&) override {
    ++enabled_calls;
    return enabled_;
  }
  std::vector<std::string> lines;
  int enabled_calls = 0;

 private:
  bool enabled_;
  int64_t n_;
  Error err_;
};

// Counts how often the formatter asks for its text.
struct CountingArg {
  std::string String() const {
    ++*calls;
    return "counted";
  }
  // Points at the test's own counter, so a copy of the argument still adds to the same number and
  // the const String can change it.
  int* calls;
};

// 14 July, 08:30:05 and 42 microseconds, in whatever zone the test runs.
LocalTime July14() {
  LocalTime t;
  // The 999 ns show that the header cuts to whole microseconds: 42999 ns must print as 000042, not
  // 000043.
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1752481805)) +
           std::chrono::microseconds(42) + std::chrono::nanoseconds(999);
  t.year = 2025;
  t.month = 7;
  t.day = 14;
  t.hour = 8;
  t.minute = 30;
  t.second = 5;
  return t;
}

Meta Record(Severity sev, std::string file, int64_t line, int64_t thread) {
  Meta m;
  m.time = July14();
  m.severity = sev;
  m.file = std::move(file);
  m.line = line;
  m.thread = thread;
  return m;
}

// Takes the record by value, so a change TextPrintf makes through the pointer does not reach the
// caller's record, which several tests use again.
std::string LineOf(Meta m, std::string_view format, std::span<const FormatArg> args = {}) {
  FakeSink sink;
  TextSink* sinks[] = {&sink};
  TextPrintf(&m, sinks, format, args);
  EXPECT_EQ(sink.lines.size(), 1u);
  return sink.lines.empty() ? "" : sink.lines[0];
}

TEST(SeverityTest, Names) {
  EXPECT_EQ(kInfo.String(), "INFO");
  EXPECT_EQ(kWarning.String(), "WARNING");
  EXPECT_EQ(kError.String(), "ERROR");
  EXPECT_EQ(kFatal.String(), "FATAL");
  EXPECT_EQ(Severity(4).String(), "logsink.Severity(4)");
  EXPECT_EQ(Severity(-1).String(), "logsink.Severity(-1)");
  // Severity also converts to a number, so this holds %v to the name rather than "1".
  EXPECT_EQ(base::Format("%v", kWarning), "WARNING");
}

TEST(SeverityTest, Parse) {
  struct Case {
    std::string_view text;
    int want;
    std::string_view err;
  };
  // Case is ignored on input, and the error quotes the text in upper case with its quote marks
  // escaped. The number of a valid severity, "2", is refused like any other unknown name.
  const Case cases[] = {
      {"fatal", 3, ""},
      {"Warning", 1, ""},
      {"INFO", 0, ""},
      {"error", 2, ""},
      {"2", -1, "logsink: invalid severity \"2\""},
      {"warn\"x", -1, "logsink: invalid severity \"WARN\\\"X\""},
      {"", -1, "logsink: invalid severity \"\""},
  };
  for (const Case& c : cases) {
    auto [sev, err] = ParseSeverity(c.text);
    EXPECT_EQ(static_cast<int>(sev), c.want) << c.text;
    EXPECT_EQ(err.message(), c.err) << c.text;
  }
}

TEST(DigitsTest, Writers) {
  char buf[64];
  // Each call starts where the last one ended: 7 gives "07", then 42 follows as "42".
  char* p = TwoDigits(buf, 7);
  p = TwoDigits(p, 42);
  EXPECT_EQ(std::string(buf, p), "0742");
  struct Case {
    int n;
    uint64_t d;
    char pad;
    std::string_view want;
  };
  // A zero is all padding, so with ' ' it leaves seven blanks and shows as "0" only when the pad
  // is '0'. Numbers wider than n, such as 1234567890 in 7, are kept whole.
  const Case cases[] = {
      {6, 42, '0', "000042"},
      {7, 17, ' ', "     17"},
      {7, 0, ' ', "       "},
      {7, 1234567890, ' ', "1234567890"},
      {1, 0, '0', "0"},
      {6, 999999, '0', "999999"},
      {20, UINT64_MAX, ' ', "18446744073709551615"},
      {22, 5, '0', "0000000000000000000005"},
  };
  for (const Case& c : cases) {
    char out[64];
    // NDigits gives the end of what it wrote, which marks the length here; `out` is never cleared,
    // so bytes past that end mean nothing.
    EXPECT_EQ(std::string(out, NDigits(out, c.n, c.d, c.pad)), c.want) << c.d;
  }
}

TEST(TextPrintfTest, WorkedExample) {
  EXPECT_EQ(LineOf(Record(kWarning, "pipeline/main.cc", 57, 17), "hello"),
            "W0714 08:30:05.000042      17 main.cc:57] hello\n");
}

TEST(TextPrintfTest, HeaderFields) {
  struct Case {
    Meta m;
    std::string_view want_header;
  };
  // Only the part after the last slash is printed, so "dir/" leaves an empty name. Thread 0
  // becomes seven blanks, and a negative line number keeps its sign.
  const Case cases[] = {
      {Record(kInfo, "???", 1, 1), "I0714 08:30:05.000042       1 ???:1] "},
      {Record(kError, "recorder.cc", 120, 1234567890),
       "E0714 08:30:05.000042 1234567890 recorder.cc:120] "},
      {Record(kFatal, "a/b/c/x.h", -3, 0), "F0714 08:30:05.000042         x.h:-3] "},
      {Record(kWarning, "dir/", 9, 5), "W0714 08:30:05.000042       5 :9] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineOf(c.m, "m"), std::string(c.want_header) + "m\n");
  }
}

TEST(TextPrintfTest, Newlines) {
  const Meta m = Record(kInfo, "main.cc", 1, 17);
  const std::string header = "I0714 08:30:05.000042      17 main.cc:1] ";
  // A newline is added only when the message does not end in one; those already there stay, so
  // "blank\n\n" keeps both.
  EXPECT_EQ(LineOf(m, ""), header + "\n");
  EXPECT_EQ(LineOf(m, "ends\n"), header + "ends\n");
  EXPECT_EQ(LineOf(m, "two\nlines"), header + "two\nlines\n");
  EXPECT_EQ(LineOf(m, "blank\n\n"), header + "blank\n\n");
}

TEST(TextPrintfTest, LengthLimit) {
  const Meta m = Record(kInfo, "main.cc", 1, 17);
  const size_t header = std::string("I0714 08:30:05.000042      17 main.cc:1] ").size();
  // The header is 41 bytes, so `fill` is 14958; one more byte is left for the newline that brings
  // the line to 15000.
  const size_t fill = 14999 - header;  // header plus message exactly 14999
  struct Case {
    std::string msg;
    std::string want_tail;  // the last bytes of the line
    size_t want_size;
  };
  const Case cases[] = {
      {std::string(fill, 'a'), "a\n", 15000},
      {std::string(fill - 1, 'a') + "\n", "a\n", 14999},
      {std::string(fill + 1, 'a'), "a\n", 15000},
      {std::string(fill + 5000, 'a'), "a\n", 15000},
      // The 14999th byte is a newline: the cut line needs no second one.
      {std::string(fill - 1, 'a') + "\nbbbb", "a\n", 14999},
  };
  for (const Case& c : cases) {
    const FormatArg args[] = {FormatArg(c.msg)};
    const std::string line = LineOf(m, "%s", args);
    EXPECT_EQ(line.size(), c.want_size) << c.msg.size();
    EXPECT_TRUE(line.ends_with(c.want_tail)) << c.msg.size();
  }
}

TEST(TextPrintfTest, EverySinkCalledLargestCountFirstError) {
  FakeSink failing(true, 3, Error("disk full"));
  FakeSink disabled(false);
  FakeSink writing(true, 80);
  FakeSink also_failing(true, 10, Error("second"));
  TextSink* sinks[] = {&failing, &disabled, &writing, &also_failing};
  Meta m = Record(kError, "main.cc", 1, 1);
  // The count is the largest of 3, 80 and 10. The error is the first in list order, and a failing
  // sink does not keep the later ones from getting the line.
  const WriteResult r = TextPrintf(&m, sinks, "x", {});
  EXPECT_EQ(r.n, 80);
  EXPECT_EQ(r.err.message(), "disk full");
  EXPECT_EQ(failing.lines.size(), 1u);
  EXPECT_TRUE(disabled.lines.empty());
  EXPECT_EQ(writing.lines.size(), 1u);
  EXPECT_EQ(also_failing.lines.size(), 1u);
}

TEST(PrintfTest, DisabledSinksLeaveArgumentsUnformatted) {
  FakeSink a(false), b(false);
  ScopedTextSinksForTest scoped({&a, &b});
  int calls = 0;
  Meta m = Record(kWarning, "main.cc", 1, 1);
  const WriteResult r = Printf(&m, "%v", CountingArg{&calls});
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(calls, 0);
  // Each sink is asked once, and the depth grows by 1 even though nothing is written.
  EXPECT_EQ(a.enabled_calls, 1);
  EXPECT_EQ(b.enabled_calls, 1);
  EXPECT_EQ(m.depth, 1);

  // An enabled sink does get the text, formatted once for all sinks.
  FakeSink c, d;
  // Nested over the first list. The sinks are declared before it, so they outlive the list that
  // points to them.
  ScopedTextSinksForTest scoped2({&c, &d});
  Printf(&m, "%v", CountingArg{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(c.lines, ElementsAre("W0714 08:30:05.000042       1 main.cc:1] counted\n"));
  EXPECT_EQ(c.lines, d.lines);
}

TEST(PrintfTest, ManySinks) {
  // Sized before the addresses are taken; growing the vector later would leave the pointers in
  // `list` dangling.
  std::vector<FakeSink> fakes(6);
  std::vector<TextSink*> list;
  for (FakeSink& f : fakes) list.push_back(&f);
  ScopedTextSinksForTest scoped(list);
  Meta m = Record(kInfo, "main.cc", 1, 1);
  // A 41-byte header, "x" and the newline make 43; the count is the largest, not the sum over six
  // sinks.
  EXPECT_EQ(Printf(&m, "x").n, 43);
  for (const FakeSink& f : fakes) EXPECT_EQ(f.lines.size(), 1u);
}

TEST(LocalTimeTest, BreaksDownInLocalZone) {
  // localtime_r need not read TZ again by itself, hence the tzset. The setting stays for the rest
  // of the process, which the other tests do not notice because they fill in the time fields by
  // hand.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1752481805 is 20283 whole days and 30605 seconds, and 30605 is 8 h 30 min 5 s.
  const LocalTime t = LocalTime::At(std::chrono::system_clock::time_point(
      std::chrono::seconds(1752481805) + std::chrono::nanoseconds(42999)));
  EXPECT_EQ(t.year, 2025);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 8);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 5);
  EXPECT_EQ(t.Nanosecond(), 42999);
}

}  // namespace
}  // namespace base::logsink
