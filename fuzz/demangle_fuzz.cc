// The symbol-name demanglers on any text: V1 only turns "_" into "/"; V2
// gives either its input or valid UTF-8 (escapes become characters, other
// bytes are read as Latin-1); V3 leaves text without "_" alone; none of
// them, nor the scheme choice, may crash or read past the text.
#include <string>
#include <string_view>

#include "base/importpath/demangle.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"

QEL_FUZZ_TARGET(demangle) {
  const std::string_view name = fuzz::AsText(data, size);
  namespace ip = base::importpath;

  std::string v1 = ip::V1Demangle(name);
  std::string want(name);
  for (char& c : want) c = c == '_' ? '/' : c;
  FUZZ_CHECK(v1 == want, "V1Demangle did more than turn _ into /");

  const std::string v2 = ip::V2Demangle(name);
  FUZZ_CHECK(v2 == name || fuzz::ValidUTF8(v2),
             "V2Demangle gave neither its input nor valid UTF-8");
  if (name.find("..") == std::string_view::npos && fuzz::ValidUTF8(name)) {
    bool ascii = true;
    for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) FUZZ_CHECK(v2 == name, "V2Demangle changed plain ASCII");
  }

  const std::string v3 = ip::V3Demangle(name);
  if (name.find('_') == std::string_view::npos)
    FUZZ_CHECK(v3 == name, "V3Demangle changed text without _");

  (void)ip::DemanglePackagePath(name);
  (void)ip::HasMangledPackagePath(name);
  for (size_t n : {2, 4, 8}) {
    if (name.size() >= n) (void)ip::HexDigitsToRune(name.substr(0, n));
  }
  (void)ip::HexDigitsToRune(name.substr(0, std::min<size_t>(name.size(), 16)));
  return 0;
}
