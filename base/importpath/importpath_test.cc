/*
 * Checks the naming rules in two ways. The helpers in the frames namespace call ImportPath and
 * FunctionName from real frames of this binary, and the tests compare the answers with the names
 * expected for a free function, a member, a nested class and a lambda. The later tests pass
 * literal names to the pure functions, which covers symbol forms that need no real frame. The
 * expected frame names rest on the helpers' inlining attributes, because an inlined frame can lose
 * its scopes.
 */
#include "base/importpath/importpath.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/importpath/testdata/main.h"

namespace base::importpath {

// Real frames of this binary, with their inlining fixed.
namespace frames {

// Skip 1 lands on this helper itself; skip 0 would be ImportPath's own frame.
[[gnu::noinline]] std::string PathHere() { return ImportPath(1); }
[[gnu::noinline]] std::string NameHere() { return FunctionName(1); }
[[gnu::always_inline]] inline std::string InlinedName(int skip) { return FunctionName(skip); }
// InlinedName is folded into this body yet still counts: skip 1 gives InlinedName, 2 gives Holder
// and 3 gives Holder's caller.
[[gnu::noinline]] std::string Holder(int skip) { return InlinedName(skip); }

struct Widget {
  [[gnu::noinline]] std::string Name() const { return FunctionName(1); }
  [[gnu::noinline]] std::string Path() const { return ImportPath(1); }
  struct Part {
    [[gnu::noinline]] static std::string Name() { return FunctionName(1); }
  };
};

// The lambda stays out of line as well, since an inlined one would read as a bare "operator()"
// without the function that holds it.
[[gnu::noinline]] std::string FromLambda() {
  return []() __attribute__((noinline)) { return FunctionName(1); }
  ();
}

}  // namespace frames

namespace {

TEST(ImportPath, NamesRealFrames) {
  EXPECT_EQ(ImportPath(0), "base/importpath");
  EXPECT_EQ(FunctionName(0), "base/importpath.FunctionName");
  EXPECT_EQ(frames::PathHere(), "base/importpath");
  EXPECT_EQ(frames::NameHere(), "base/importpath.NameHere");
  EXPECT_EQ(frames::Widget().Name(), "base/importpath.(Widget).Name");
  EXPECT_EQ(frames::Widget().Path(), "base/importpath.(Widget)");
  EXPECT_EQ(frames::Widget::Part::Name(), "base/importpath.(Widget.Part).Name");
  EXPECT_EQ(frames::FromLambda(), "base/importpath.FromLambda.lambda1");
  // About a million frames out is past the end of this stack, so both functions fall back to the
  // placeholder.
  EXPECT_EQ(FunctionName(1 << 20), "???");
  EXPECT_EQ(ImportPath(1 << 20), "???");
}

TEST(ImportPath, SkipCountsInlinedCalls) {
  EXPECT_EQ(frames::Holder(1), "base/importpath.InlinedName");
  EXPECT_EQ(frames::Holder(2), "base/importpath.Holder");
  // TEST defines a class named after the suite and the test, with a TestBody method, so a test's
  // own frame reads as a class member.
  EXPECT_EQ(frames::Holder(3), "base/importpath.(ImportPath_SkipCountsInlinedCalls_Test).TestBody");
}

TEST(ImportPath, TheEntryFileIsTheMainPackage) {
  const testdata::Names free = testdata::DeclareFromMain();
  EXPECT_EQ(free.import_path, "main");
  EXPECT_EQ(free.function, "main.DeclareFromMain");
  const testdata::Names method = testdata::Registrar().DeclareFromMethod();
  EXPECT_EQ(method.import_path, "main.(Registrar)");
  EXPECT_EQ(method.function, "main.(Registrar).DeclareFromMethod");
}

// The cut normally falls at the last dot, but a numbered init function loses its whole suffix:
// "a/b.init.0" gives "a/b", while "a/b.init.0.F" loses just ".F".
TEST(ImportPathOf, Names) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"a/b.F"}, "a/b"},
      {{"a/b.init"}, "a/b"},
      {{"a/b.init.0"}, "a/b"},
      {{"a/b.(*T).M"}, "a/b.(*T)"},
      {{"a/b.init.0.F"}, "a/b.init.0"},
      {{"nodot"}, "???"},
      {{}, "???"},
      {{"main.main"}, "main"},
      {{"main.(Flags).Declare"}, "main.(Flags)"},
      // An alternative-compiler frame further out names a frame without "/".
      {{"F", "main.G", "zorvex3_1x_1y.H"}, "zorvex3/x/y"},
      {{"a/b.F", "zorvex3_1x_1y.H"}, "a/b"},
      {{"zorvex3_1base_1log.Infof"}, "zorvex3/base/log"},
      {{"zorvex3..z2fbase.F"}, "zorvex3/base"},
      {{"pkg..import"}, "pkg"},
      {{std::string(kMangledMainInit)}, "main"},
  };
  for (const Case& c : cases) {
    // The empty list has no first name to print, hence the guard.
    EXPECT_EQ(ImportPathOf(c.names), c.want) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}

TEST(FunctionNameOf, Names) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"a/b.(*T).M"}, "a/b.(*T).M"},
      {{}, "???"},
      {{std::string(kMangledMainInit)}, "main"},
      {{"zorvex3_1base_1log.Infof"}, "zorvex3/base/log.Infof"},
      {{"a_b..import"}, "a/b.import"},
      {{"x.a...b"}, "x.a..b"},  // matches do not overlap
      {{"F", "zorvex3_1x.G"}, "zorvex3/x.G"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FunctionNameOf(c.names), c.want) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}

// The middle-dot literal is split before its "3" because a hex escape would otherwise take that
// digit as part of itself.
TEST(IsInitFunction, Cases) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a/b.init", true},
      {"a/b.init.ializers", true},
      {"a/b.init.", true},
      {"a/b.init.0", true},
      {"a/b.init.12", true},
      {"a/b.init\xC2\xB7"
       "3",
       true},                       // middle dot
      {"a/b.init.\xD9\xA3", true},  // ARABIC-INDIC DIGIT THREE
      {"a/b.init.x", false},
      {"a/b.init.1a", false},
      {"a/b.initial", false},
      {"a/b.init.ializersX", false},
  };
  for (const Case& c : cases) {
    // In each case the last ".init" starts at index 3, right after "a/b", so the verdict depends
    // on what follows it.
    EXPECT_EQ(IsInitFunction(c.name, c.name.rfind(".init")), c.want) << c.name;
  }
}

TEST(IsMangledName, Cases) {
  EXPECT_TRUE(IsMangledName("zorvex3_1a.F"));
  EXPECT_TRUE(IsMangledName("zorvex3..z2fa.F"));
  EXPECT_TRUE(IsMangledName("zorvex3_a"));
  EXPECT_TRUE(IsMangledName("..import"));
  EXPECT_TRUE(IsMangledName(kMangledMainInit));
  EXPECT_EQ(kMangledMainInit.size(), 14u);
  EXPECT_FALSE(IsMangledName(".import"));
  EXPECT_FALSE(IsMangledName("a/b.F"));
  // The prefix alone is not enough: "zorvex3_a" counts as mangled, "zorvex3x" does not.
  EXPECT_FALSE(IsMangledName("zorvex3x"));
  EXPECT_EQ(MangledImportPath(kMangledMainInit), "main");
  EXPECT_EQ(MangledImportPath("zorvex3_1a_1b"), "zorvex3/a/b");
}

}  // namespace
}  // namespace base::importpath
