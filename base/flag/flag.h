// The process-wide flag registry: named settings that components declare
// while the process starts. Each record names the package and the function
// that declared it and keeps the text of its default; a second declaration
// of a name ends the process, except for the few pairs the allow list names.
//
// The declarer is the function in which the declaring call stands: each
// declaring operation takes a std::source_location whose default the
// compiler fills in at the call, and the package and function are read
// from it (base::stackdump::SourceFunctionName, then base/importpath's
// rules), never from the debug information: declaring costs next to nothing
// and works in a stripped binary. A component's own declaring helper takes
// a location the same way and passes it on, so that the records name the
// helper's caller.
//
// The program parses its command line into its own flags only; every other
// holder keeps the value its declaration gave it unless its own component
// changes it.
// The registry has no lock: declarations happen during start-up on the one
// thread that runs the components' initialisations, and afterwards the
// records are only read.
#ifndef QEL_BASE_FLAG_FLAG_H_
#define QEL_BASE_FLAG_FLAG_H_

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace base::flag {

// A flag's value holder. Get gives the typed value as std::any, so that a
// component's own kinds (a severity, a verbosity level) can give their own
// types; the built-in kinds give bool, int64_t, std::string and
// std::vector<std::string>.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::any Get() const = 0;
  // Parses `text` into the holder.
  virtual Error Set(std::string_view text) = 0;
  // The text form of the current value.
  virtual std::string String() const = 0;
};

// The built-in kinds wrap a variable that the declaring component owns; they
// keep a pointer to it, never a copy.

// "1", "t", "T", "true", "TRUE", "True" set true; "0", "f", "F", "false",
// "FALSE", "False" set false; any other text is a syntax error and sets false.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string TypeDescription() const { return "bool"; }
  bool IsBoolFlag() const { return true; }

 private:
  bool* p_;
};

// The forms of ParseInt (base/flag/parse.h). A syntax error sets 0, a number
// beyond the 64-bit range sets the nearest limit; both give the error.
class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeDescription() const { return "int"; }

 private:
  int64_t* p_;
};

// Stores the text unchanged; never fails.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string TypeDescription() const { return "string"; }

 private:
  std::string* p_;
};

// Replaces the whole list with the pieces of the text between commas, so ""
// gives one empty piece; never fails. String joins the pieces with ",".
class StringListValue final : public Value {
 public:
  explicit StringListValue(std::vector<std::string>* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const { return "comma delimited string"; }

 private:
  std::vector<std::string>* p_;
};

// What the registry records beyond the flag itself.
struct Metadata {
  // The full name of the function that declared the flag.
  std::string registering_function;

  // True when `function` is exactly the full name of the declaring function
  // (as base::stackdump::SourceFunctionName gives it). Names are compared
  // whole: a function's name is not a pattern for others that begin with it.
  bool IsRegisteredByFunc(std::string_view function) const;
};

// One declared flag.
struct Flag {
  std::string name;
  std::string usage;
  flag::Value* value = nullptr;  // the holder; not owned
  std::string def_value;         // Value's String at declaration
  std::string import_path;       // the declaring package
  bool hidden = false;
  bool important = false;  // declared by the main package
  flag::Metadata metadata;
};

// Where a set writes its messages.
using Writer = std::function<void(std::string_view text)>;

// Kept for a command-line parser; nothing here reads it.
enum ErrorHandling : int { kContinueOnError = 0, kExitOnError = 1, kPanicOnError = 2 };

// A named table of flags. The program uses only CommandLine(); other sets
// exist for tests and tools.
class FlagSet {
 public:
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }
  ErrorHandling error_handling() const { return error_handling_; }

  // The set's writer, or one to standard error when it has none.
  Writer Output() const;
  void SetOutput(Writer w) { output_ = std::move(w); }

  // The record declared under `name`, or null.
  const Flag* Lookup(std::string_view name) const;
  // Every record, by name.
  const std::map<std::string, std::unique_ptr<Flag>, std::less<>>& formal() const {
    return formal_;
  }

  // Builds the record for a value declared at `where` and installs it. The
  // value must outlive the set.
  void DeclareFlag(flag::Value* value, std::string_view name, std::string_view usage,
                   std::source_location where = std::source_location::current());

  // Enters `flag` under its name. On CommandLine an allowed (name, import
  // path) pair replaces an earlier record silently; any other second
  // declaration writes "<set> flag redefined: <name> first defined at:
  // "<old path>" redefined at: "<new path>"" and a line end to Output(),
  // then ends the process through the fatal handler.
  void Install(Flag flag);

 private:
  friend std::unique_ptr<FlagSet> NewFlagSet(std::string_view name, ErrorHandling h);
  friend FlagSet* StartRegistry();  // CommandLine's maker
  FlagSet() = default;
  void SetErrorHandling(ErrorHandling h) { error_handling_ = h; }

  // The parser's fields keep their zero values here: nothing in this
  // program reads arguments or prints help.
  std::function<void()> usage_;
  std::string name_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::vector<std::string> args_;
  ErrorHandling error_handling_ = kContinueOnError;
  Writer output_;
  std::vector<std::string> undefineds_;
  std::vector<Flag> superseded_;  // records replaced by an allowed redeclaration
  std::function<bool(const Flag&)> print_filter_;
  bool is_command_line_ = false;  // only CommandLine honours the allow list
};

// A new, empty set.
std::unique_ptr<FlagSet> NewFlagSet(std::string_view name, ErrorHandling h);

// The process-wide set, named by argument 0 exactly as the process got it
// (read from /proc/self/cmdline, so it is known before main runs; empty when
// the process has no arguments). The first call creates it, fills the
// redefinition allow list, compiles the Important pattern and declares
// "undefok"; it is never destroyed.
FlagSet* CommandLine();

// The registry's start-up: CommandLine() under the name the ordered start-up
// calls. Idempotent; every declaring operation also starts the registry.
void Start();

// Declaring operations on CommandLine. Each records the function whose call
// `where` names as the declarer. The holders they make live as long as the
// process.
bool* Bool(std::string_view name, bool value, std::string_view usage,
           std::source_location where = std::source_location::current());
void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage,
             std::source_location where = std::source_location::current());
int64_t* Int(std::string_view name, int64_t value, std::string_view usage,
             std::source_location where = std::source_location::current());
std::string* String(std::string_view name, std::string_view value, std::string_view usage,
                    std::source_location where = std::source_location::current());
std::vector<std::string>* StringList(std::string_view name, std::string_view usage,
                                     std::source_location where = std::source_location::current());
// Declares a holder of any kind; it must outlive the process's use of flags.
void Var(flag::Value* value, std::string_view name, std::string_view usage,
         std::source_location where = std::source_location::current());

// Whether a flag declared from `import_path` is important: the path is "main",
// or "main" followed by a dot and at least one more character.
bool IsImportant(std::string_view import_path);

// Ends the process after a conflicting declaration. The default writes
// "fatal error: <message>" and a line end to standard error and exits with
// status 2, as an uncaught error does. A replacement must not return; if it
// does, the default runs after it.
using FatalHandler = void (*)(std::string_view message);
void SetFatalHandler(FatalHandler handler);

}  // namespace base::flag

#endif  // QEL_BASE_FLAG_FLAG_H_
