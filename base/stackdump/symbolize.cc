#include "base/stackdump/symbolize.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <pthread.h>
#include <unwind.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/core/mutex.h"

namespace base::stackdump {

namespace {

void IgnoreError(void*, const char*, int) {}

// One state for the whole process: libbacktrace caches the executable's
// debug information in it, and with threaded set it may be used from any
// thread. It is never freed.
backtrace_state* State() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

int OnPCInfo(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  Frame f;
  f.pc = pc;
  f.cxx_name = Demangle(function);
  if (file != nullptr) f.file = file;
  f.line = line;
  frames->push_back(std::move(f));
  return 0;
}

struct SymInfo {
  const char* name = nullptr;
  uintptr_t entry = 0;
};

void OnSymInfo(void* data, uintptr_t, const char* name, uintptr_t value, uintptr_t) {
  auto* info = static_cast<SymInfo*>(data);
  info->name = name;
  info->entry = value;
}

// --- C++ name parsing --------------------------------------------------

// One "::"-separated scope of a demangled name.
struct Component {
  std::string name;
  bool is_function = false;  // it was followed by a parameter list
};

// The index just past the bracket that closes the one at `i`, counting
// every kind of bracket; the end of the text when it never closes.
size_t SkipBracketed(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Removes " [clone .cold]" and "[abi:cxx11]" tags, which say how the
// compiler emitted a function rather than which function it is.
std::string RemoveTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 8) == " [clone " || s.substr(i, 5) == "[abi:") {
      const size_t close = s.find(']', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Splits a demangled name into its scopes, dropping a return type, the
// parameter lists (but noting where they stood) and cv/ref qualifiers.
std::vector<Component> Parse(std::string_view raw) {
  const std::string s = RemoveTags(raw);
  std::vector<Component> comps;
  Component cur;
  bool after_params = false;  // inside the qualifiers after a parameter list
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (s.compare(i, 2, "::") == 0) {
      comps.push_back(std::move(cur));
      cur = Component();
      after_params = false;
      i += 2;
      continue;
    }
    if (after_params) {  // " const", " &&" and the like
      ++i;
      continue;
    }
    if (cur.name.empty() && s.compare(i, 8, "operator") == 0 &&
        (i + 8 >= s.size() || !IsIdentChar(s[i + 8]))) {
      // The operator's own symbol may hold brackets or a blank.
      size_t j = i + 8;
      if (s.compare(j, 2, "()") == 0 || s.compare(j, 2, "[]") == 0) {
        j += 2;
      } else if (j < s.size() && s[j] == ' ') {
        ++j;
        while (j < s.size() && (IsIdentChar(s[j]) || s[j] == '[' || s[j] == ']')) ++j;
      } else {
        while (j < s.size() &&
               std::string_view("+-*/%^&|~!=<>,").find(s[j]) != std::string_view::npos)
          ++j;
      }
      cur.name.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c == '(' && !cur.name.empty()) {  // a parameter list
      i = SkipBracketed(s, i);
      cur.is_function = true;
      after_params = true;
      continue;
    }
    if (c == '(' || c == '<' || c == '[' || c == '{') {  // part of the name
      const size_t j = SkipBracketed(s, i);
      cur.name.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c == ' ') {  // what came before was a return type
      comps.clear();
      cur = Component();
      ++i;
      continue;
    }
    cur.name.push_back(c);
    ++i;
  }
  if (!cur.name.empty() || comps.empty()) comps.push_back(std::move(cur));
  return comps;
}

bool IsNamespace(const Component& c) {
  if (c.is_function || c.name.empty()) return false;
  if (c.name == "(anonymous namespace)") return true;
  if (c.name.find('<') != std::string::npos) return false;
  return std::islower(static_cast<unsigned char>(c.name[0])) || c.name[0] == '_';
}

// "{lambda(int)#2}" gives "lambda2"; other local entities keep their text.
std::string LocalName(const std::string& name) {
  if (name.rfind("{lambda", 0) == 0) {
    const size_t hash = name.rfind('#');
    if (hash != std::string::npos) return "lambda" + name.substr(hash + 1, name.size() - hash - 2);
    return "lambda";
  }
  return name;
}

// The name after the import path's dot.
std::string NameInPackage(std::string_view cxx_name) {
  std::vector<Component> comps = Parse(cxx_name);
  size_t first = 0;
  while (first + 1 < comps.size() && IsNamespace(comps[first])) ++first;
  size_t fn = first;
  while (fn < comps.size() && !comps[fn].is_function) ++fn;
  if (fn == comps.size()) fn = comps.size() - 1;

  std::string out;
  if (fn > first) {
    out.push_back('(');
    for (size_t k = first; k < fn; ++k) {
      if (k > first) out.push_back('.');
      out += comps[k].name;
    }
    out += ").";
  }
  out += comps[fn].name;
  bool after_lambda = false;
  for (size_t k = fn + 1; k < comps.size(); ++k) {
    if (after_lambda && comps[k].name == "operator()") continue;
    after_lambda = comps[k].name.rfind("{lambda", 0) == 0;
    out.push_back('.');
    out += LocalName(comps[k].name);
  }
  return out;
}

}  // namespace

std::string StripSignature(std::string_view cxx_name) {
  std::string out;
  for (const Component& c : Parse(cxx_name)) {
    if (!out.empty()) out += "::";
    out += c.name;
  }
  return out;
}

std::string FullFunctionName(std::string_view file, std::string_view cxx_name) {
  if (cxx_name.empty()) return "";
  // Code outside the repository (the C library, the compiler's headers)
  // has no import path here.
  if (file.empty() || file[0] == '/' || file.substr(0, 3) == "../") {
    return StripSignature(cxx_name);
  }
  const size_t slash = file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string path;
  if (base == "main.cc") {
    path = "main";
  } else if (slash != std::string_view::npos) {
    path = std::string(file.substr(0, slash));
  } else {  // a file at the repository root: its name without extension
    path = std::string(base.substr(0, base.find('.')));
  }
  return path + "." + NameInPackage(cxx_name);
}

namespace {

// The index of the ')' that closes the '(' at `open`, or npos.
size_t CloseParen(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A source location's function name as the demangler spells the same
// function, which is what the naming rules read.
std::string AsDemangled(std::string_view function) {
  std::string s(function);
  // The template arguments, after the parameter list: GCC's
  // " [with T = int]", Clang's " [T = int]".
  if (!s.empty() && s.back() == ']') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ']') ++depth;
      if (s[i] == '[' && --depth == 0) {
        if (i > 0 && s[i - 1] == ' ') s.resize(i - 1);
        break;
      }
    }
  }
  ReplaceAll(s, "{anonymous}", "(anonymous namespace)");  // GCC
  // A lambda: GCC writes "<lambda(int)>", Clang "(anonymous class)" and its
  // call operator; the demangler "{lambda(int)#1}" and the operator.
  ReplaceAll(s, "::(anonymous class)::", "::{lambda}::");
  constexpr std::string_view kLambda = "::<lambda(";
  for (size_t at = s.find(kLambda); at != std::string::npos; at = s.find(kLambda, at + 2)) {
    const size_t close = CloseParen(s, at + kLambda.size() - 1);
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != '>') break;
    s[at + 2] = '{';
    s[close + 1] = '}';
  }
  return s;
}

}  // namespace

std::string SourceFunctionName(std::string_view file, std::string_view function) {
  return FullFunctionName(file, AsDemangled(function));
}

namespace {

std::vector<Frame> Lookup(uintptr_t pc) {
  std::vector<Frame> frames;
  backtrace_state* state = State();
  if (state != nullptr) backtrace_pcinfo(state, pc, OnPCInfo, IgnoreError, &frames);
  if (frames.empty()) {
    Frame f;
    f.pc = pc;
    frames.push_back(std::move(f));
  }
  SymInfo sym;
  if (state != nullptr) backtrace_syminfo(state, pc, OnSymInfo, IgnoreError, &sym);
  Frame& real = frames.back();
  if (sym.name != nullptr) {
    real.has_descriptor = true;
    real.entry = sym.entry;
    // The symbol table names the real function in full; the debug
    // information may give only its unqualified name.
    real.cxx_name = Demangle(sym.name);
  }
  for (Frame& f : frames) {
    f.pc = pc;
    f.full_name = FullFunctionName(f.file, f.cxx_name);
  }
  return frames;
}

// What an address gives never changes, and log calls ask about the same
// few call sites again and again: each address is looked up once.
struct Cache {
  Mutex lookup_mu;  // held while libbacktrace reads, and across fork
  Mutex mu;
  std::unordered_map<uintptr_t, std::vector<Frame>> frames GUARDED_BY(mu);
};

Cache& FrameCache() {
  static Cache* cache = [] {
    auto* c = new Cache;
    // A child forked while another thread held the lock would wait on it
    // for ever, and the fatal path of a forked child does symbolize: hold
    // the lock across fork so that both sides start with it free. (A
    // reader-writer lock would not do: its count of waiting readers
    // survives in the child.) Taken in one handler and let go in another,
    // which the analysis cannot follow.
    pthread_atfork(
        []() NO_THREAD_SAFETY_ANALYSIS {
          FrameCache().lookup_mu.Lock();
          FrameCache().mu.Lock();
        },
        []() NO_THREAD_SAFETY_ANALYSIS {
          FrameCache().mu.Unlock();
          FrameCache().lookup_mu.Unlock();
        },
        []() NO_THREAD_SAFETY_ANALYSIS {
          FrameCache().mu.Unlock();
          FrameCache().lookup_mu.Unlock();
        });
    return c;
  }();
  return *cache;
}

}  // namespace

std::vector<Frame> Symbolize(uintptr_t tagged_pc) {
  const uintptr_t pc = tagged_pc & kAddressMask;
  const size_t passed_over = tagged_pc >> kInlineSkipShift;
  Cache& cache = FrameCache();
  std::vector<Frame> frames;
  {
    MutexLock lock(cache.mu);
    const auto it = cache.frames.find(pc);
    if (it != cache.frames.end()) frames = it->second;
  }
  if (frames.empty()) {
    {
      MutexLock lookup(cache.lookup_mu);
      frames = Lookup(pc);
    }
    MutexLock lock(cache.mu);
    cache.frames.emplace(pc, frames);
  }
  frames.erase(frames.begin(), frames.begin() + std::min(passed_over, frames.size() - 1));
  return frames;
}

std::vector<Frame> SymbolizeAll(const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> all;
  for (uintptr_t pc : pcs) {
    std::vector<Frame> frames = Symbolize(pc);
    for (Frame& f : frames) all.push_back(std::move(f));
  }
  return all;
}

const Func* FuncForPC(uintptr_t pc) {
  const std::vector<Frame> frames = Symbolize(pc);
  if (!frames.back().has_descriptor) return nullptr;
  const Frame& inner = frames.front();
  static auto* mu = new Mutex;
  static auto* interned PT_GUARDED_BY(*mu) =
      new std::map<std::pair<uintptr_t, std::string>, const Func*>;
  MutexLock lock(*mu);
  const Func*& slot = (*interned)[{frames.back().entry, inner.full_name}];
  if (slot == nullptr) {
    slot = new Func{frames.back().entry, inner.full_name, inner.file, inner.line};
  }
  return slot;
}

const Func* FuncForSource(const std::source_location& where) {
  std::string name = SourceFunctionName(where.file_name(), where.function_name());
  static auto* mu = new Mutex;
  static auto* interned PT_GUARDED_BY(*mu) =
      new std::map<std::pair<std::string, std::string>, const Func*>;
  MutexLock lock(*mu);
  const Func*& slot = (*interned)[{where.file_name(), name}];
  if (slot == nullptr) {
    slot = new Func{0, std::move(name), where.file_name(), static_cast<int>(where.line())};
  }
  return slot;
}

namespace {

struct Capture {
  uintptr_t* out;
  int max;
  int skip;
  int n;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* ctx, void* arg) {
  auto* c = static_cast<Capture*>(arg);
  int before_insn = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(ctx, &before_insn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (c->skip > 0) {
    --c->skip;
    return _URC_NO_REASON;
  }
  if (c->n >= c->max) return _URC_END_OF_STACK;
  // A return address points after the call; the call itself is one byte
  // earlier. A signal frame's address is the interrupted instruction.
  c->out[c->n++] = before_insn ? ip : ip - 1;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] int CapturePCs(uintptr_t* out, int max, int skip) {
  // The unwinder's first frame is CapturePCs itself.
  Capture c{out, max, skip + 1, 0};
  _Unwind_Backtrace(OnUnwindFrame, &c);
  return c.n;
}

}  // namespace base::stackdump
