#include "base/log/verbose.h"

#include <string>

#include "base/log/log.h"
#include "gtest/gtest.h"

namespace base::log {
namespace {

TEST(LevelTest, SetAndString) {
  struct Case {
    std::string_view text;
    int32_t want;  // the value afterwards (starting from 5)
    bool ok;
  };
  const Case cases[] = {
      {"3", 3, true},  {"-2", -2, true}, {"+4", 4, true},           {"0", 0, true},
      {"x", 5, false}, {"", 5, false},   {"1.5", 5, false},         {"0x10", 5, false},
      {"-", 5, false}, {" 1", 5, false}, {"99999999999", 5, false},
  };
  for (const Case& c : cases) {
    Level l(5);
    const Error err = l.Set(c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    EXPECT_EQ(l.Get(), c.want) << c.text;
    EXPECT_EQ(l.String(), std::to_string(c.want)) << c.text;
  }
  EXPECT_EQ(Level(5).Set("x").message(), "parsing \"x\": invalid syntax");
}

TEST(MatchTest, Patterns) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"ab*", "ab", true},  {"ab*", "abc", true},   {"ab*", "a", false},    {"a?c", "abc", true},
      {"a?c", "ac", false}, {"[x]", "[x]", true},   {"[x]", "x", false},    {"a*c", "a/b/c", true},
      {"*", "", true},      {"**", "", true},       {"a*", "", false},      {"", "", true},
      {"", "a", false},     {"a\\*", "a\\b", true}, {"*b*d", "abcd", true}, {"*b*d", "abce", false},
      {"a**", "a", true},   {"?", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilepathMatchCPPCompatible(c.pattern, c.name), c.want)
        << c.pattern << " vs " << c.name;
  }
}

TEST(VModuleTest, ParsesAndWorksOutLevels) {
  VerboseFlags f;
  VModuleFlag flag(&f);
  ASSERT_TRUE(flag.Set("recorder=2,zorvex3/base/*=1").ok());
  EXPECT_EQ(flag.String(), "recorder=2,zorvex3/base/*=1");
  EXPECT_EQ(f.module_length(), 2);
  std::vector<ModulePattern> module;
  {
    MutexLock lock(f.mu);
    module = f.module;
  }
  ASSERT_EQ(module.size(), 2u);
  EXPECT_TRUE(module[0].literal);
  EXPECT_FALSE(module[0].full);
  EXPECT_FALSE(module[1].literal);
  EXPECT_TRUE(module[1].full);

  struct Case {
    uintptr_t pc;
    std::string_view file;
    int32_t want;
  };
  const Case cases[] = {
      {0x1000, "recording/recorder.cc", 2},
      {0x1010, "recorder.h", 2},        // base name without its extension
      {0x1020, "base/log/log.cc", 1},   // full path zorvex3/base/log/log
      {0x1030, "base/recorder.cc", 2},  // the first match wins
      {0x1040, "pipeline/main.cc", 0},  // no pattern: v
      {0x1050, "recording/recorder2.cc", 0},
      {0x1060, "base", 0},  // zorvex3/base is not under zorvex3/base/
  };
  for (const Case& c : cases) EXPECT_EQ(f.LevelForPC(c.pc, c.file), c.want) << c.file;
  // Served from the cache by code address, whatever file is named now.
  EXPECT_EQ(f.LevelForPC(0x1000, "pipeline/main.cc"), 2);
  EXPECT_TRUE(f.EnabledAt(0x1000, "", 2));
  EXPECT_FALSE(f.EnabledAt(0x1000, "", 3));

  // A change of patterns drops the cache.
  ASSERT_TRUE(flag.Set("main=3").ok());
  EXPECT_EQ(f.LevelForPC(0x1000, "pipeline/main.cc"), 3);
  EXPECT_EQ(f.LevelForPC(0x1020, "base/log/log.cc"), 0);
}

TEST(VModuleTest, SyntaxErrorsChangeNothing) {
  VerboseFlags f;
  VModuleFlag flag(&f);
  ASSERT_TRUE(flag.Set("a=1,,b=2,").ok());
  EXPECT_EQ(flag.String(), "a=1,b=2");
  for (std::string_view bad : {"a=1,b", "=1", "a=", "a=x", "a=1=2", "a=1.5", "a"}) {
    EXPECT_EQ(flag.Set(bad).message(), "syntax error: expect comma-separated list of filename=N")
        << bad;
    EXPECT_EQ(flag.String(), "a=1,b=2") << bad;
  }
  ASSERT_TRUE(flag.Set("").ok());
  EXPECT_EQ(flag.String(), "");
  EXPECT_EQ(f.module_length(), 0);
  EXPECT_EQ(VModuleFlag(nullptr).String(), "");
}

TEST(BacktraceAtTest, SetStringAndMatch) {
  TraceLocations t;
  EXPECT_FALSE(t.Match("main.cc", 40));
  ASSERT_TRUE(t.Set("main.cc:40,,recorder.cc:120").ok());
  EXPECT_EQ(t.String(), "main.cc:40,recorder.cc:120");
  struct Case {
    std::string_view file;
    int64_t line;
    bool want;
  };
  const Case cases[] = {
      {"pipeline/main.cc", 40, true}, {"main.cc", 40, true}, {"main.cc", 41, false},
      {"xmain.cc", 40, false},        {"main.h", 40, false}, {"a/b/recorder.cc", 120, true},
      {"main.cc/", 40, false},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Match(c.file, c.line), c.want) << c.file << c.line;

  struct Bad {
    std::string_view text, err;
  };
  const Bad bad[] = {
      {"main:40", "syntax error: expect file:234"},
      {"main.cc:-1", "negative value for line"},
      {"main.cc:x", "syntax error: expect file:234"},
      {"main.cc:1:2", "syntax error: expect file:234"},
      {"main.cc", "syntax error: expect file:234"},
      {"a.cc:1,main.cc:-5", "negative value for line"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(t.Set(b.text).message(), b.err) << b.text;
    EXPECT_EQ(t.String(), "main.cc:40,recorder.cc:120") << b.text;
  }
  ASSERT_TRUE(t.Set("").ok());
  EXPECT_FALSE(t.Match("main.cc", 40));
}

// The process-wide settings, asked through V and VDepth from this file.
class ProcessVerbosityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_TRUE(vflags().v.Set("0").ok());
    ASSERT_TRUE(VModuleFlag().Set("").ok());
  }
};

// Asks about its caller's site; v alone (2) would say no.
[[gnu::noinline]] bool VFourAtCaller() { return static_cast<bool>(VDepth(1, 4)); }

// One call site, asked for several levels.
[[gnu::noinline]] bool VSite(int level) { return static_cast<bool>(V(level)); }

TEST_F(ProcessVerbosityTest, LevelAndPatterns) {
  EXPECT_TRUE(static_cast<bool>(V(0)));
  EXPECT_FALSE(static_cast<bool>(V(1)));

  ASSERT_TRUE(vflags().v.Set("2").ok());
  EXPECT_EQ(vflags().v.Get(), 2);
  EXPECT_TRUE(static_cast<bool>(V(2)));
  EXPECT_FALSE(static_cast<bool>(V(3)));

  // A pattern for this file's base name beats v; a full-path pattern for
  // another folder does not apply here.
  ASSERT_TRUE(VModuleFlag().Set("zorvex3/pipeline/*=9,verbose_test=4").ok());
  for (int i = 0; i < 2; ++i) {  // the second round comes from the cache
    EXPECT_TRUE(static_cast<bool>(V(4)));
    EXPECT_FALSE(static_cast<bool>(V(5)));
    EXPECT_TRUE(static_cast<bool>(VDepth(0, 4)));
    EXPECT_FALSE(static_cast<bool>(VDepth(0, 5)));
  }
  EXPECT_TRUE(VFourAtCaller());
  EXPECT_FALSE(static_cast<bool>(VDepth(10000, 0)));  // no such site

  // Every change of v or of the patterns drops the levels worked out so far.
  ASSERT_TRUE(VModuleFlag().Set("other=1").ok());  // nothing matches here: v
  EXPECT_TRUE(VSite(2));
  EXPECT_FALSE(VSite(3));
  ASSERT_TRUE(vflags().v.Set("3").ok());
  EXPECT_TRUE(VSite(3));
  ASSERT_TRUE(VModuleFlag().Set("zorvex3/base/log/verbose_test=1").ok());
  EXPECT_TRUE(VSite(1));
  EXPECT_FALSE(VSite(2));
}

}  // namespace
}  // namespace base::log
