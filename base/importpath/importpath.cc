#include "base/importpath/importpath.h"

#include <cstdint>

#include "base/importpath/demangle.h"
#include "base/stackdump/symbolize.h"

namespace base::importpath {

namespace {

constexpr int kMaxFrames = 5;

// First code points of the runs of ten decimal digits (Unicode category
// Nd, Unicode 14).
constexpr char32_t kDigitRuns[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2,
    0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0,
};

bool IsDecimalDigit(char32_t r) {
  for (char32_t start : kDigitRuns) {
    if (r >= start && r < start + 10) return true;
  }
  return false;
}

// Decodes one UTF-8 character at s[*i] and advances; a byte that does not
// start a valid sequence reads as U+FFFD.
char32_t NextRune(std::string_view s, size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t r = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  *i += len;
  return r;
}

// The name ImportPath and FunctionName work on: the first frame's, or,
// when that holds no "/", the first later one of the alternative compiler.
const std::string& ChooseName(const std::vector<std::string>& names) {
  if (names[0].find('/') == std::string::npos) {
    for (size_t k = 1; k < names.size(); ++k) {
      if (IsMangledName(names[k])) return names[k];
    }
  }
  return names[0];
}

// The full names of the frames from `skip` frames out of the function that
// called FrameNames' caller (ImportPath or FunctionName), at most
// kMaxFrames of them.
[[gnu::noinline]] std::vector<std::string> FrameNames(int skip) {
  if (skip < 0) skip = 0;
  // Room for the frames passed over as well: each address holds at least
  // one frame. The first address lies in FrameNames itself.
  std::vector<uintptr_t> pcs(static_cast<size_t>(skip) + 1 + kMaxFrames);
  const int n = stackdump::CapturePCs(pcs.data(), static_cast<int>(pcs.size()), 0);
  pcs.resize(n);
  std::vector<std::string> names;
  int to_skip = skip + 1;  // FrameNames' own frame, then skip more
  for (const stackdump::Frame& f : stackdump::SymbolizeAll(pcs)) {
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    if (names.size() == kMaxFrames) break;
    names.push_back(f.full_name.empty() ? "???" : f.full_name);
  }
  return names;
}

}  // namespace

bool IsInitFunction(std::string_view name, size_t i) {
  const std::string_view rest = name.substr(i + 5);
  if (rest.empty() || rest == ".ializers") return true;
  size_t k = 0;
  if (rest[0] == '.') {
    k = 1;
  } else if (rest.substr(0, 2) == "\xC2\xB7") {  // the middle dot
    k = 2;
  } else {
    return false;
  }
  while (k < rest.size()) {
    if (!IsDecimalDigit(NextRune(rest, &k))) return false;
  }
  return true;
}

bool IsMangledName(std::string_view name) {
  if (HasMangledPackagePath(name)) return true;
  if (name.size() >= 8 && name.substr(name.size() - 8) == "..import") return true;
  return name == kMangledMainInit;
}

std::string MangledImportPath(std::string_view name) {
  if (name == kMangledMainInit) return "main";
  const std::string d = DemanglePackagePath(name);
  return d.substr(0, d.find('.'));
}

std::string ImportPathOf(const std::vector<std::string>& names) {
  if (names.empty()) return "???";
  const std::string& name = ChooseName(names);
  if (IsMangledName(name)) return MangledImportPath(name);
  const size_t init = name.rfind(".init");
  if (init != std::string::npos && IsInitFunction(name, init)) return name.substr(0, init);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "???";
  return name.substr(0, dot);
}

std::string FunctionNameOf(const std::vector<std::string>& names) {
  std::string name = "???";
  if (!names.empty()) {
    name = ChooseName(names);
    if (IsMangledName(name)) name = name == kMangledMainInit ? "main" : DemanglePackagePath(name);
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    out.push_back(name[i]);
    if (name[i] == '.' && i + 1 < name.size() && name[i + 1] == '.') ++i;
  }
  return out;
}

[[gnu::noinline]] std::string ImportPath(int skip) {
  // FrameNames counts from its caller's frame, which is this one.
  return ImportPathOf(FrameNames(skip));
}

[[gnu::noinline]] std::string FunctionName(int skip) { return FunctionNameOf(FrameNames(skip)); }

}  // namespace base::importpath
