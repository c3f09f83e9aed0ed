/*
 * Checks the symbolizer's two name functions on literal strings, so no address is looked up and no
 * debug information is read. Both split the C++ name with the same parser: StripSignature joins
 * the scopes again with "::", while FullFunctionName puts a part taken from the source path before
 * the dot.
 */
#include "base/stackdump/symbolize.h"

#include <string>

#include <gtest/gtest.h>

namespace base::stackdump {
namespace {

// With base/x/x.cc, "base::x::F(int)::{lambda()#2}::operator()() const" loses the lower-case
// scopes base and x, F is the first scope with a parameter list, the lambda becomes "lambda2" and
// its operator() is dropped: "base/x.F.lambda2".
TEST(FullFunctionName, Cases) {
  struct Case {
    std::string file, cxx, want;
  } cases[] = {
      {"base/log/log.cc",
       "base::log::Errorf(std::basic_string_view<char, std::char_traits<char> >)",
       "base/log.Errorf"},
      {"base/log/log_flags.cc", "base::log::(anonymous namespace)::declareFlags()",
       "base/log.declareFlags"},
      {"pipeline/main.cc", "main", "main.main"},
      {"pipeline/main.cc", "pipeline::Run(int, char**)", "main.Run"},
      {"pipeline/main.cc", "pipeline::Options::Declare() const", "main.(Options).Declare"},
      {"base/core/channel.h", "base::Channel<int>::Send(int)", "base/core.(Channel<int>).Send"},
      {"base/a/a.cc", "base::a::Outer::Inner::Run() &&", "base/a.(Outer.Inner).Run"},
      {"base/x/x.cc", "base::x::F(int)::{lambda()#2}::operator()() const", "base/x.F.lambda2"},
      {"base/x/x.cc", "base::x::T::M()::{lambda(int)#1}::operator()(int) const",
       "base/x.(T).M.lambda1"},
      // A template function's demangled name starts with its return type.
      {"base/x/x.cc", "std::vector<int, std::allocator<int> > base::x::Make<int>(unsigned long)",
       "base/x.Make<int>"},
      {"base/x/x.cc", "unsigned long base::x::Count<char>(char const*)", "base/x.Count<char>"},
      {"base/x/x.cc", "base::x::Big(int) [clone .cold]", "base/x.Big"},
      {"base/x/x.cc", "base::x::Name[abi:cxx11]()", "base/x.Name"},
      {"base/x/x.cc", "base::x::Big(int) [clone .constprop.0] [clone .isra.0]", "base/x.Big"},
      {"base/x/x.cc", "base::x::Path::operator<(base::x::Path const&) const",
       "base/x.(Path).operator<"},
      {"base/x/x.cc", "base::x::Path::operator()(int)", "base/x.(Path).operator()"},
      {"base/x/x.cc", "base::x::Buf::operator new(unsigned long)", "base/x.(Buf).operator new"},
      {"base/x/x.cc", "base::x::Flag::operator bool() const", "base/x.(Flag).operator bool"},
      {"base/x/x.cc", "base::x::Path::~Path()", "base/x.(Path).~Path"},
      {"tool.cc", "Main()", "tool.Main"},
      // Outside the repository: the plain C++ name, without a dot.
      {"", "testing::Test::Run()", "testing::Test::Run"},
      {"/usr/include/c++/12/bits/std_thread.h", "std::thread::join()", "std::thread::join"},
      {"../sysdeps/nptl/libc_start_call_main.h", "__libc_start_call_main",
       "__libc_start_call_main"},
      {"base/x/x.cc", "", ""},
  };
  // EXPECT_EQ lets the later rows run after a mismatch, and the streamed C++ name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(FullFunctionName(c.file, c.cxx), c.want) << c.cxx;
}

TEST(StripSignature, Cases) {
  EXPECT_EQ(StripSignature("int base::Max<int>(int, int) [clone .cold]"), "base::Max<int>");
  // A parenthesis that opens a scope belongs to its name; one that follows a name, as after Grow,
  // starts a parameter list.
  EXPECT_EQ(StripSignature("base::(anonymous namespace)::Grow(unsigned long)"),
            "base::(anonymous namespace)::Grow");
  // The lambda keeps its braces here, since only FullFunctionName shortens it. The first "()"
  // after operator is part of the name, the second its parameter list.
  EXPECT_EQ(StripSignature("base::x::F(int)::{lambda()#1}::operator()() const"),
            "base::x::F::{lambda()#1}::operator()");
  EXPECT_EQ(StripSignature("main"), "main");
}

}  // namespace
}  // namespace base::stackdump
