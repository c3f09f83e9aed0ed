/*
 * Keeps the process-wide table of flags and records who declared each one. A declaring function
 * wraps a variable in a Value holder and hands it to DeclareFlag on CommandLine(), which derives
 * the package and function from the source location and takes the default's text. Install then
 * enters the record, replaces an earlier one if the allow list permits, or ends the process
 * through the fatal handler. The first use of CommandLine() builds the registry, so declarations
 * can run before main.
 */
#include "base/flag/flag.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <utility>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/flag/parse.h"
#include "base/importpath/importpath.h"
#include "base/stackdump/symbolize.h"

namespace base::flag {

Error BoolValue::Set(std::string_view text) { return ParseBool(text, p_); }

Error IntValue::Set(std::string_view text) { return ParseInt(text, p_); }

Error StringValue::Set(std::string_view text) {
  p_->assign(text);
  return Error();
}

Error StringListValue::Set(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t comma = text.find(',');
    // When no comma is left, find gives npos and substr takes the whole rest. Thus "a,,b" yields
    // "a", an empty piece and "b", and "a," yields "a" and an empty piece.
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *p_ = std::move(pieces);
  return Error();
}

// The text does not always lead back to the same list: an empty list and a list of one empty piece
// join to the same text, and a comma inside a piece is not escaped.
std::string StringListValue::String() const {
  std::string out;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append((*p_)[i]);
  }
  return out;
}

bool Metadata::IsRegisteredByFunc(std::string_view function) const {
  return registering_function == function;
}

namespace {

[[noreturn]] void DefaultFatal(std::string_view message) {
  // The message goes straight to the descriptor because _exit flushes no stdio buffers and runs no
  // static destructors or atexit handlers.
  base::WriteAll(STDERR_FILENO, Format("fatal error: %s\n", message));
  ::_exit(2);
}

// Initialised at compile time, so a declaration made during another file's static initialisation
// can already load it.
std::atomic<FatalHandler> fatal_handler{nullptr};

[[noreturn]] void Fatal(std::string_view message) {
  if (FatalHandler h = fatal_handler.load()) h(message);
  DefaultFatal(message);
}

// Argument 0 as the process got it. /proc/self/cmdline holds the arguments
// separated by NUL bytes; it is there before main runs, when argv is not.
std::string ArgumentZero() {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string word;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, keeping what has been gathered so far.
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nul = chunk.find('\0');
    // An argument longer than the buffer arrives in several chunks: without a NUL the whole chunk
    // is appended and reading goes on.
    word.append(chunk.substr(0, nul));
    if (nul != std::string_view::npos) break;
  }
  ::close(fd);
  return word;
}

// Flags that the main package may declare again over a library's
// declaration, by (name, import path).
const std::set<std::pair<std::string, std::string>, std::less<>>& AllowList() {
  static const auto* const list = new std::set<std::pair<std::string, std::string>, std::less<>>{
      {"v", "main"}, {"version", "main"}};
  return *list;
}

const std::regex& ImportantPattern() {
  // "main" and "main.x" match; "main." and "mainly" do not.
  static const auto* const pattern = new std::regex(R"(^main(\..+)?$)");
  return *pattern;
}

constexpr std::string_view kUndefokUsage =
    "comma-separated list of flag names that it is OK to specify on the command line even if "
    "the program does not define a flag with that name.  IMPORTANT: flags in this list that "
    "have arguments MUST use the flag=value format";

}  // namespace

void SetFatalHandler(FatalHandler handler) { fatal_handler.store(handler); }

bool IsImportant(std::string_view import_path) {
  return std::regex_match(import_path.begin(), import_path.end(), ImportantPattern());
}

std::unique_ptr<FlagSet> NewFlagSet(std::string_view name, ErrorHandling h) {
  // The constructor is private and only this friend can reach it, which rules out
  // std::make_unique.
  std::unique_ptr<FlagSet> set(new FlagSet);
  set->name_ = std::string(name);
  set->SetErrorHandling(h);
  return set;
}

// The registry's start-up, which names the registry as the declarer of
// "undefok".
FlagSet* StartRegistry() {
  FlagSet* set = NewFlagSet(ArgumentZero(), kExitOnError).release();
  set->is_command_line_ = true;
  // These two calls are made only for their effect: each builds its function-local static now
  // instead of at the first declaration that needs it.
  AllowList();
  ImportantPattern();
  // Only the registry refers to this list; a parser would read it.
  set->DeclareFlag(new StringListValue(new std::vector<std::string>), "undefok", kUndefokUsage);
  return set;
}

FlagSet* CommandLine() {
  // StartRegistry runs inside this initialisation, so it must declare on its own set; calling
  // CommandLine() or Bool() from there would re-enter the static while it is being built.
  static FlagSet* const set = StartRegistry();
  return set;
}

void Start() { CommandLine(); }

Writer FlagSet::Output() const {
  if (output_) return output_;
  return [](std::string_view text) { base::WriteAll(STDERR_FILENO, text); };
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

void FlagSet::DeclareFlag(flag::Value* value, std::string_view name, std::string_view usage,
                          std::source_location where) {
  // Holds one name or none; both importpath calls below read the declarer from it.
  std::vector<std::string> declarer = {
      stackdump::SourceFunctionName(where.file_name(), where.function_name())};
  if (declarer[0].empty()) declarer.clear();  // outside any function: "???"
  Flag f;
  f.import_path = importpath::ImportPathOf(declarer);
  f.important = IsImportant(f.import_path);
  // A snapshot of the current value, so the variable must hold its default before this call. Later
  // Set calls leave def_value alone.
  f.def_value = value->String();
  f.metadata.registering_function = importpath::FunctionNameOf(declarer);
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.value = value;
  Install(std::move(f));
}

void FlagSet::Install(Flag flag) {
  const auto it = formal_.find(flag.name);
  if (it != formal_.end()) {
    // The pair tested uses the new declaration's path, so order matters: "v" from a library and
    // then from "main" is replaced, while "main" first and the library second is fatal.
    const bool allowed =
        is_command_line_ && AllowList().count(std::pair(flag.name, flag.import_path)) > 0;
    if (!allowed) {
      const std::string message =
          Format("%s flag redefined: %s first defined at: %q redefined at: %q", name_, flag.name,
                 it->second->import_path, flag.import_path);
      // The set's own writer gets the message first; the fatal handler then receives it again
      // without the line end.
      Output()(message + "\n");
      Fatal(message);
    }
    // The record it replaces stays reachable: its value holder lives for
    // the process, like every other, even though nothing reads it any more.
    superseded_.push_back(std::move(*it->second));
    *it->second = std::move(flag);
    // The record was overwritten in place, so a pointer obtained earlier from Lookup stays valid
    // and now shows the new declaration.
    return;
  }
  // Copied out first because the order in which emplace's arguments are evaluated is unspecified:
  // the move could empty flag.name before the key was made from it.
  std::string key = flag.name;
  formal_.emplace(std::move(key), std::make_unique<Flag>(std::move(flag)));
}

// The declaring operations.

bool* Bool(std::string_view name, bool value, std::string_view usage, std::source_location where) {
  // The holder and the caller share this variable, so a later Set through the record shows up in
  // the returned pointer.
  auto* p = new bool(value);
  CommandLine()->DeclareFlag(new BoolValue(p), name, usage, where);
  return p;
}

void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage,
             std::source_location where) {
  *p = value;
  // The default is already in *p here, as DeclareFlag reads it back through the holder: a value of
  // true is recorded as "true".
  CommandLine()->DeclareFlag(new BoolValue(p), name, usage, where);
}

int64_t* Int(std::string_view name, int64_t value, std::string_view usage,
             std::source_location where) {
  auto* p = new int64_t(value);
  CommandLine()->DeclareFlag(new IntValue(p), name, usage, where);
  return p;
}

std::string* String(std::string_view name, std::string_view value, std::string_view usage,
                    std::source_location where) {
  auto* p = new std::string(value);
  CommandLine()->DeclareFlag(new StringValue(p), name, usage, where);
  return p;
}

std::vector<std::string>* StringList(std::string_view name, std::string_view usage,
                                     std::source_location where) {
  auto* p = new std::vector<std::string>;
  CommandLine()->DeclareFlag(new StringListValue(p), name, usage, where);
  return p;
}

void Var(flag::Value* value, std::string_view name, std::string_view usage,
         std::source_location where) {
  // The holder's String() is called during this call, so it must be non-null and already hold its
  // default.
  CommandLine()->DeclareFlag(value, name, usage, where);
}

}  // namespace base::flag
