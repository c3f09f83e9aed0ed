/*
 * Checks that a function's full name comes out the same from debug information, from a
 * std::source_location and from a demangled C++ name, lambda numbers aside. The functions in
 * shapes call Both, which names its caller by the first two routes, and a test compares each pair
 * with fixed text. The table tests feed literal strings to the naming functions, so the spellings
 * of GCC and Clang are both covered whichever compiler builds them. Expected prefixes such as
 * base/stackdump are the directory of the source file, so moving this file changes them.
 */
#include "base/stackdump/symbolize.h"

#include <source_location>
#include <string>

#include <gtest/gtest.h>

#include "base/stackdump/stackdump.h"

namespace base::stackdump {

// Real functions of each shape, each naming itself both ways: from the
// debug information (its frame) and from its source location.
namespace shapes {

struct Names {
  std::string from_frame, from_source;
};

// The default argument is evaluated where the call is written, so `where` names the calling
// function and not Both. A location passed by hand from elsewhere would no longer match the frame.
[[gnu::noinline]] Names Both(std::source_location where = std::source_location::current()) {
  return {CallerFrame(1).full_name, SourceFunctionName(where.file_name(), where.function_name())};
}

[[gnu::noinline]] Names Free() { return Both(); }

namespace {
[[gnu::noinline]] Names Hidden() { return Both(); }
}  // namespace

struct Widget {
  [[gnu::noinline]] Names Name() const { return Both(); }
  // A type inside a type: scopes before the function that are not namespaces are joined with a dot
  // inside one pair of brackets, here "(Widget.Part)".
  struct Part {
    [[gnu::noinline]] static Names Name() { return Both(); }
  };
};

// Both is called in the lambda's body, so the names are those of the lambda within FromLambda.
[[gnu::noinline]] Names FromLambda() {
  return []() __attribute__((noinline)) { return Both(); }
  ();
}

// Gives a location in this file but in another function, which FuncForSource must keep apart from
// a test body.
std::source_location Located() { return std::source_location::current(); }

}  // namespace shapes

namespace {

// The namespace shapes is dropped because it starts with a small letter, as is the unnamed one
// around Hidden; Widget starts with a capital and is taken for a type.
TEST(SourceFunctionName, NamesRealFunctionsAsTheirFramesDo) {
  struct Case {
    shapes::Names got;
    std::string want;
  } cases[] = {
      {shapes::Free(), "base/stackdump.Free"},
      {shapes::Hidden(), "base/stackdump.Hidden"},
      {shapes::Widget().Name(), "base/stackdump.(Widget).Name"},
      {shapes::Widget::Part::Name(), "base/stackdump.(Widget.Part).Name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.from_source, c.want);
    EXPECT_EQ(c.got.from_frame, c.want);
  }
  // A source location carries no lambda number.
  const shapes::Names lambda = shapes::FromLambda();
  EXPECT_EQ(lambda.from_source, "base/stackdump.FromLambda.lambda");
  EXPECT_EQ(lambda.from_frame, "base/stackdump.FromLambda.lambda1");
}

// In the row with U = char [3], AsDemangled counts brackets back from the last one, so it cuts at
// "[with" and not at "[3]", leaving "R a::F(U)". Parse then drops R at the blank, and the
// namespace a goes too, which gives "a/b.F".
TEST(SourceFunctionName, ReadsBothCompilersSpellings) {
  struct Case {
    std::string file, function, want;
  } cases[] = {
      {"a/b/c.cc", "void a::b::H(int, char**)", "a/b.H"},
      {"a/b/c.cc", "void a::b::H(int, char **)", "a/b.H"},
      // GCC names the anonymous namespace "{anonymous}", Clang as the
      // demangler does.
      {"a/b/c.cc", "void a::{anonymous}::S::M() const", "a/b.(S).M"},
      {"a/b/c.cc", "void a::(anonymous namespace)::S::M() const", "a/b.(S).M"},
      {"a/b/c.cc", "static void a::{anonymous}::S::In::X() &&", "a/b.(S.In).X"},
      // Template arguments follow the parameters, in GCC's and Clang's forms;
      // a parameter that itself holds brackets or scopes does not stop them.
      {"a/b/c.cc", "T a::{anonymous}::F(T) [with T = int]", "a/b.F"},
      {"a/b/c.cc", "T a::(anonymous namespace)::F(T) [T = int]", "a/b.F"},
      {"a/b/c.cc", "R a::F(U) [with R = std::map<int, a::b::C>; U = char [3]]", "a/b.F"},
      {"a/b/c.cc", "int& a::V::operator[](int)", "a/b.(V).operator[]"},
      // Lambdas: GCC's "<lambda(...)>", Clang's class and call operator.
      {"a/b/c.cc", "a::b::{anonymous}::G()::<lambda(int)>", "a/b.G.lambda"},
      {"a/b/c.cc", "a::G()::<lambda()>::<lambda(std::pair<int, int>)>", "a/b.G.lambda.lambda"},
      {"a/b/c.cc", "auto a::(anonymous namespace)::G()::(anonymous class)::operator()(int) const",
       "a/b.G.lambda"},
      {"a/b/c.cc", "a::S::M() const::<lambda()>", "a/b.(S).M.lambda"},
      {"pipeline/main.cc", "int main(int, char**)", "main.main"},
      {"pipeline/main.cc", "void {anonymous}::TakeOver()", "main.TakeOver"},
      {"/usr/include/x.h", "void std::F()", "std::F"},
      {"a/b/c.cc", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceFunctionName(c.file, c.function), c.want) << c.function;
  }
}

TEST(FuncForSource, OneDescriptorPerFunction) {
  const std::source_location first = std::source_location::current();
  const std::source_location second = std::source_location::current();
  const Func* f = FuncForSource(first);
  // Descriptors are keyed by file and name but not by line, so the second location finds the first
  // one's descriptor.
  EXPECT_EQ(FuncForSource(second), f);
  EXPECT_EQ(f->name, "base/stackdump.(FuncForSource_OneDescriptorPerFunction_Test).TestBody");
  EXPECT_EQ(f->file, "base/stackdump/symbolize_test.cc");
  // The line stays that of the location which made the descriptor, so `first` has to be looked up
  // before `second`.
  EXPECT_EQ(f->line, static_cast<int>(first.line()));
  EXPECT_EQ(f->entry, 0u);
  const Func* other = FuncForSource(shapes::Located());
  EXPECT_NE(other, f);
  EXPECT_EQ(other->name, "base/stackdump.Located");
}

// An operator's symbol is read before brackets are matched: in "operator<(" the '<' would
// otherwise open a bracket that never closes. For "F(int)::{lambda()#2}::operator()() const", F is
// the first scope with parameters, the lambda becomes "lambda2" and the call operator straight
// after it is left out, giving "F.lambda2".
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
  for (const Case& c : cases) EXPECT_EQ(FullFunctionName(c.file, c.cxx), c.want) << c.cxx;
}

// Unlike FullFunctionName for a file in the repository, this keeps the namespaces, the lambda's
// full text and its call operator.
TEST(StripSignature, Cases) {
  EXPECT_EQ(StripSignature("int base::Max<int>(int, int) [clone .cold]"), "base::Max<int>");
  // A '(' at the start of a scope is part of the name; one that follows some text opens a
  // parameter list.
  EXPECT_EQ(StripSignature("base::(anonymous namespace)::Grow(unsigned long)"),
            "base::(anonymous namespace)::Grow");
  EXPECT_EQ(StripSignature("base::x::F(int)::{lambda()#1}::operator()() const"),
            "base::x::F::{lambda()#1}::operator()");
  EXPECT_EQ(StripSignature("main"), "main");
}

}  // namespace
}  // namespace base::stackdump
