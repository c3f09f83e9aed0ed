/*
 * Exercises the flag values, the flag set and the declaring operations through their public calls.
 * The value tests wrap a local holder, call Set with a text and compare what the error, the
 * holder, Get and String then report. The later tests work on the set that CommandLine() returns,
 * which is shared by the whole process, so a name installed by one test is still there for the
 * next. Redeclarations that end the process run in death tests, whose child process keeps its
 * installs away from the other tests.
 */
#include "base/flag/flag.h"

#include <errno.h>  // program_invocation_name
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/flag/parse.h"
#include "base/importpath/importpath.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::flag {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

enum class Want { kOK, kSyntax, kRange };

// Sorts an error by asking for success first, then for the syntax error. An error of neither known
// kind still comes back as kRange, but the expectation fails the test and prints the message, so
// it cannot pass for a range error.
Want Kind(const Error& err) {
  if (err.ok()) return Want::kOK;
  if (err.Is(ErrSyntax())) return Want::kSyntax;
  EXPECT_TRUE(err.Is(ErrRange())) << err.message();
  return Want::kRange;
}

// The words match exactly, with no trimming and no general case folding: "TRUE" and "True" are
// accepted while "tRUE" and " true" are syntax errors.
TEST(BoolValueTest, SetAcceptsTheTwelveWordsAndClearsOnError) {
  const struct {
    const char* text;
    bool want;
    Want err;
  } cases[] = {
      {"1", true, Want::kOK},          {"t", true, Want::kOK},      {"T", true, Want::kOK},
      {"true", true, Want::kOK},       {"TRUE", true, Want::kOK},   {"True", true, Want::kOK},
      {"0", false, Want::kOK},         {"f", false, Want::kOK},     {"F", false, Want::kOK},
      {"false", false, Want::kOK},     {"FALSE", false, Want::kOK}, {"False", false, Want::kOK},
      {"yes", false, Want::kSyntax},   {"", false, Want::kSyntax},  {"tRUE", false, Want::kSyntax},
      {" true", false, Want::kSyntax}, {"2", false, Want::kSyntax},
  };
  for (const auto& c : cases) {
    bool holder = true;  // an error must clear it, not leave it
    BoolValue v(&holder);
    EXPECT_EQ(Kind(v.Set(c.text)), c.err) << c.text;
    EXPECT_EQ(holder, c.want) << c.text;
    EXPECT_EQ(std::any_cast<bool>(v.Get()), c.want);
    EXPECT_EQ(v.String(), c.want ? "true" : "false");
  }
  bool holder = false;
  EXPECT_EQ(BoolValue(&holder).Set("yes").message(), "parse error: invalid syntax");
}

// A bare leading zero means octal, so "010" is 8 and "08" is malformed. 0x8000000000000000 is
// 2^63, one more than kMax, and clamps, while the same magnitude with a minus sign is exactly kMin
// and succeeds.
TEST(IntValueTest, SetReadsPrefixesUnderscoresAndClampsAtTheLimits) {
  const struct {
    const char* text;
    int64_t want;
    Want err;
  } cases[] = {
      {"0", 0, Want::kOK},
      {"42", 42, Want::kOK},
      {"-42", -42, Want::kOK},
      {"+7", 7, Want::kOK},
      {"0x1F", 31, Want::kOK},
      {"0X1f", 31, Want::kOK},
      {"-0x10", -16, Want::kOK},
      {"010", 8, Want::kOK},
      {"0o17", 15, Want::kOK},
      {"0O17", 15, Want::kOK},
      {"0b101", 5, Want::kOK},
      {"0B11", 3, Want::kOK},
      {"1_000_000", 1000000, Want::kOK},
      {"0x_ff", 255, Want::kOK},
      {"0_10", 8, Want::kOK},
      {"9223372036854775807", kMax, Want::kOK},
      {"-9223372036854775808", kMin, Want::kOK},
      {"9223372036854775808", kMax, Want::kRange},
      {"0x8000000000000000", kMax, Want::kRange},
      {"-9223372036854775809", kMin, Want::kRange},
      {"99999999999999999999999", kMax, Want::kRange},
      {"-99999999999999999999999", kMin, Want::kRange},
      {"", 0, Want::kSyntax},
      {"+", 0, Want::kSyntax},
      {"--1", 0, Want::kSyntax},
      {" 1", 0, Want::kSyntax},
      {"1.5", 0, Want::kSyntax},
      {"08", 0, Want::kSyntax},
      {"0x", 0, Want::kSyntax},
      {"0b2", 0, Want::kSyntax},
      {"0xg", 0, Want::kSyntax},
      {"_1", 0, Want::kSyntax},
      {"1_", 0, Want::kSyntax},
      {"1__0", 0, Want::kSyntax},
      {"0x_", 0, Want::kSyntax},
      {"abc", 0, Want::kSyntax},
  };
  for (const auto& c : cases) {
    int64_t holder = 99;  // an error must overwrite it too
    IntValue v(&holder);
    EXPECT_EQ(Kind(v.Set(c.text)), c.err) << c.text;
    EXPECT_EQ(holder, c.want) << c.text;
    EXPECT_EQ(std::any_cast<int64_t>(v.Get()), c.want);
  }
  int64_t holder = 0;
  IntValue v(&holder);
  // There is no exponent form: "e" counts as a digit of value 14, which base 10 does not have.
  EXPECT_EQ(v.Set("1e3").message(), "parse error: invalid syntax");
  // This is 2^64, too large even for the unsigned magnitude, yet it must report the same range
  // error as a number that only exceeds the signed limit.
  EXPECT_EQ(v.Set("0x10000000000000000").message(), "value out of range");
  // Writing the holder directly shows that String reads it when called and does not remember the
  // last text passed to Set.
  holder = -12;
  EXPECT_EQ(v.String(), "-12");
}

// The calls share n, so each comparison reads what the call before it wrote. The largest value
// that fits and the first that does not both leave UINT64_MAX, and only the returned error tells
// them apart.
TEST(ParseUintTest, TakesNoSignAndSaturates) {
  uint64_t n = 1;
  EXPECT_TRUE(ParseUint("0x10", &n).ok());
  EXPECT_EQ(n, 16u);
  EXPECT_TRUE(ParseUint("18446744073709551615", &n).ok());
  EXPECT_EQ(n, UINT64_MAX);
  EXPECT_TRUE(ParseUint("18446744073709551616", &n).Is(ErrRange()));
  EXPECT_EQ(n, UINT64_MAX);
  EXPECT_TRUE(ParseUint("+1", &n).Is(ErrSyntax()));
  // The digits before "MB" do not count as a partial result: the whole text is refused and n
  // becomes 0.
  EXPECT_TRUE(ParseUint("12MB", &n).Is(ErrSyntax()));
  EXPECT_EQ(n, 0u);
}

TEST(StringValueTest, SetStoresTextUnchanged) {
  std::string holder = "old";
  StringValue v(&holder);
  EXPECT_TRUE(v.Set(" a,b \n").ok());
  EXPECT_EQ(holder, " a,b \n");
  EXPECT_EQ(v.String(), " a,b \n");
  EXPECT_EQ(std::any_cast<std::string>(v.Get()), " a,b \n");
}

// A text with k commas gives k + 1 elements, empty ones included: "" gives one empty string and
// "a,,b" gives three elements.
TEST(StringListValueTest, SetSplitsAtEveryCommaAndReplacesTheList) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},      {"a", {"a"}},      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {",", {"", ""}}, {"a,", {"a", ""}},
  };
  for (const auto& c : cases) {
    // Starting with three elements would expose a Set that appended to the list or overwrote only
    // its front.
    std::vector<std::string> holder = {"x", "y", "z"};
    StringListValue v(&holder);
    EXPECT_TRUE(v.Set(c.text).ok());
    EXPECT_EQ(holder, c.want) << c.text;
    EXPECT_EQ(v.String(), c.text);  // joining gives the text back
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(v.Get()), c.want);
  }
  // A list with no elements prints the same text as a list holding one empty string, so String
  // alone cannot tell them apart; the holder or Get can.
  std::vector<std::string> empty;
  EXPECT_EQ(StringListValue(&empty).String(), "");
}

// Accepts "main" itself, or "main." with at least one character after it. That is why "main."
// fails, and why sharing the first letters, as "mainly" does, is not enough.
TEST(IsImportantTest, OnlyTheMainPackageAndItsMembers) {
  EXPECT_TRUE(IsImportant("main"));
  EXPECT_TRUE(IsImportant("main.(Config)"));
  EXPECT_TRUE(IsImportant("main.x"));
  EXPECT_FALSE(IsImportant("main."));
  EXPECT_FALSE(IsImportant("mainly"));
  EXPECT_FALSE(IsImportant("main/sub"));
  EXPECT_FALSE(IsImportant("pipeline/main"));
  EXPECT_FALSE(IsImportant(""));
}

TEST(CommandLineTest, IsNamedByArgumentZeroAndDeclaresUndefok) {
  EXPECT_EQ(CommandLine()->name(), program_invocation_name);
  EXPECT_EQ(CommandLine()->error_handling(), kExitOnError);
  const Flag* f = CommandLine()->Lookup("undefok");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "");
  EXPECT_EQ(f->usage,
            "comma-separated list of flag names that it is OK to specify on the command line "
            "even if the program does not define a flag with that name.  IMPORTANT: flags in "
            "this list that have arguments MUST use the flag=value format");
  // The default is a list with no elements. Calling Set with the equal-looking text "" would
  // instead leave one empty string in it.
  EXPECT_TRUE(std::any_cast<std::vector<std::string>>(f->value->Get()).empty());
  EXPECT_FALSE(f->hidden);
}

// The declarations must stand directly in this body. Moving them into a helper or lambda could
// change the frame that gets recorded, and the comparisons with here_path and here_function would
// no longer hold.
TEST(DeclareTest, RecordsTheDeclaringFunctionAndRefersToTheHolder) {
  // With an argument of 1 the frame of ImportPath itself is passed over, so the name taken is that
  // of this test body. The same holds for FunctionName below.
  const std::string here_path = importpath::ImportPath(1);
  const std::string here_function = importpath::FunctionName(1);
  ASSERT_NE(here_function, "???");  // else the comparisons below prove nothing

  bool* b = Bool("test_bool", true, "a bool");
  bool owned = false;
  // The holder starts out as the opposite of the default, so finding it true below proves that
  // declaring the flag writes the default into it.
  BoolVar(&owned, "test_boolvar", true, "a bool of mine");
  int64_t* i = Int("test_int", -5, "an int");
  std::string* s = String("test_string", "dflt", "a string");
  std::vector<std::string>* l = StringList("test_list", "a list");
  std::string var_holder = "v0";
  StringValue var(&var_holder);
  // No default is passed here. The recorded default is the text the value prints at this moment,
  // "v0", which is why the holder is filled first.
  Var(&var, "test_var", "any value");

  EXPECT_TRUE(*b);
  EXPECT_TRUE(owned);
  EXPECT_EQ(*i, -5);
  EXPECT_EQ(*s, "dflt");
  EXPECT_TRUE(l->empty());

  const struct {
    const char* name;
    const char* def;
  } declared[] = {{"test_bool", "true"},   {"test_boolvar", "true"}, {"test_int", "-5"},
                  {"test_string", "dflt"}, {"test_list", ""},        {"test_var", "v0"}};
  for (const auto& d : declared) {
    const Flag* f = CommandLine()->Lookup(d.name);
    ASSERT_NE(f, nullptr) << d.name;
    EXPECT_EQ(f->def_value, d.def) << d.name;
    EXPECT_EQ(f->import_path, here_path) << d.name;
    EXPECT_EQ(f->important, IsImportant(here_path)) << d.name;
    EXPECT_EQ(f->metadata.registering_function, here_function) << d.name;
    EXPECT_TRUE(f->metadata.IsRegisteredByFunc(here_function)) << d.name;
    // One extra character must be enough to miss, so the check compares whole names and not just a
    // common beginning.
    EXPECT_FALSE(f->metadata.IsRegisteredByFunc(here_function + "x")) << d.name;
    EXPECT_FALSE(f->hidden) << d.name;
  }
  EXPECT_EQ(CommandLine()->Lookup("test_int")->usage, "an int");

  // The records refer to the holders: setting through one changes the other,
  // and DefValue stays the text of the default.
  EXPECT_TRUE(CommandLine()->Lookup("test_int")->value->Set("0x10").ok());
  EXPECT_EQ(*i, 16);
  EXPECT_TRUE(CommandLine()->Lookup("test_boolvar")->value->Set("false").ok());
  EXPECT_FALSE(owned);
  EXPECT_TRUE(CommandLine()->Lookup("test_var")->value->Set("v1").ok());
  EXPECT_EQ(var_holder, "v1");
  EXPECT_EQ(CommandLine()->Lookup("test_int")->def_value, "-5");
}

// Builds a record by hand so that a test can choose the import path, which the declaring
// operations take from the call stack. The default text is captured from the value at this point,
// and the record keeps the pointer it was given.
Flag Record(const char* name, const char* import_path, Value* value) {
  Flag f;
  f.name = name;
  f.import_path = import_path;
  f.value = value;
  f.def_value = value->String();
  return f;
}

// The two values differ, false against true, so the default text found afterwards shows which
// record is in the set. The order matters: the record from "main" comes second and must replace
// the one from "base/log".
TEST(InstallTest, MainMayRedeclareVAndVersionSilently) {
  bool a = false, b = true;
  BoolValue va(&a), vb(&b);
  for (const char* name : {"v", "version"}) {
    CommandLine()->Install(Record(name, "base/log", &va));
    CommandLine()->Install(Record(name, "main", &vb));
    const Flag* f = CommandLine()->Lookup(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->import_path, "main");
    EXPECT_EQ(f->value, &vb);
    EXPECT_EQ(f->def_value, "true");
  }
}

using InstallDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in "DeathTest" before the others. Keep that ending:
// InstallTest leaves "v" in the shared set, and a child started after it would meet that record
// before its own first install.
TEST_F(InstallDeathTest, AnyOtherRedeclarationEndsStartUp) {
  bool a = false;
  BoolValue v(&a);
  // An allowed name from a package other than main.
  EXPECT_EXIT(
      {
        CommandLine()->Install(Record("v", "base/log", &v));
        CommandLine()->Install(Record("v", "main/sub", &v));
      },
      ExitedWithCode(2),
      "flag redefined: v first defined at: \"base/log\" redefined at: \"main/sub\"\n"
      "fatal error: .* flag redefined: v first defined at: \"base/log\" redefined at: "
      "\"main/sub\"\n");
  // Two declarations through the declaring operations.
  EXPECT_EXIT(
      {
        Int("test_twice", 1, "");
        Int("test_twice", 2, "");
      },
      ExitedWithCode(2), "flag redefined: test_twice first defined at: \".*\" redefined at:");
}

// Even "version" redeclared from "main" is fatal in a set other than the command line's, and
// kContinueOnError does not prevent the exit. The pattern also fixes the order: the set's own
// message goes through the output function first, and the "fatal error: " line follows without the
// added prefix.
TEST_F(InstallDeathTest, OtherSetsHonourNoAllowListAndWriteToTheirOutput) {
  bool a = false;
  BoolValue v(&a);
  EXPECT_EXIT(
      {
        auto set = NewFlagSet("tool \"x\"", kContinueOnError);
        set->SetOutput([](std::string_view text) {
          // The prefix marks text that passed through this function. It is written straight to
          // descriptor 2, the stream the death test captures, with no buffer left to flush at
          // exit.
          const std::string line = "to output: " + std::string(text);
          (void)!::write(2, line.data(), line.size());
        });
        set->Install(Record("version", "base/log", &v));
        set->Install(Record("version", "main", &v));
      },
      ExitedWithCode(2),
      "^to output: tool \"x\" flag redefined: version first defined at: \"base/log\" "
      "redefined at: \"main\"\nfatal error: ");
}

}  // namespace
}  // namespace base::flag
