/*
 * Turns the command line into an Options value and decides whether the process answers and exits
 * or goes on to record. DeclareFlags puts holders for the flags into a FlagSet; ParseOptions
 * writes argument text into them through the set and reads the typed values back;
 * DecideCommandLine calls it and prints errors, help or version through a Console. DeclareFlags
 * has to run first on the same set, or the flags are refused as unknown. The table kFlagEntries
 * serves declaring, parsing and the usage text alike.
 */
#include "pipeline/options.h"

#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <source_location>
#include <vector>

#include "base/build/build.h"
#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/flag/parse.h"

namespace pipeline {

namespace {

using base::Error;
using base::Result;
using base::flag::Flag;
using base::flag::FlagSet;

// Frame rates above this give time stamps closer than the container's
// millisecond ticks can tell apart.
constexpr int64_t kMaxFrameRate = 1000;
// Numerator and denominator stay small enough that i * den never overflows
// for any frame count a run can reach.
constexpr int64_t kMaxRateTerm = 1'000'000'000;
// The recorder takes the bit rate as an unsigned 32-bit number.
constexpr int64_t kMaxBitrate = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
// Bounds a number typed for --jobs; the word auto does not pass through this check.
constexpr int64_t kMaxJobs = 64;

// Refusing the empty string here spares callers a test for a missing part: the nothing after the
// slash in "30/" fails just as a letter would.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Plain decimal digits only: "010" is ten, not an octal eight, and no sign,
// prefix or separator is taken. Fails beyond `max`.
bool ParseDecimal(std::string_view s, int64_t max, int64_t* out) {
  if (!AllDigits(s)) return false;
  int64_t v = 0;
  for (char c : s) {
    // Tests before multiplying, so v can neither pass max nor overflow. With max 63, "63" compares
    // 6 with (63 - 3) / 10 = 6 and is taken; "64" compares 6 with 59 / 10 = 5 and fails. The test
    // needs a max of at least 9, since integer division rounds a small negative number to 0.
    if (v > (max - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

Result<int64_t> ParseCount(std::string_view text) {
  int64_t n = 0;
  // ParseDecimal accepts 0, so the lower bound is tested separately.
  if (!ParseDecimal(text, kMaxCount, &n) || n < 1) {
    return Error::Format("want a whole number from 1 to %d", kMaxCount);
  }
  return n;
}

// A flag holder of one of the program's own kinds: `parse` reads the text,
// `text` writes the value back in a form `parse` reads again.
template <typename T>
class FormValue final : public base::flag::Value {
 public:
  using Parse = Result<T> (*)(std::string_view);
  using Text = std::string (*)(const T&);
  // The holder does not own p, which has to outlive it; in DeclareFlags the target and the holder
  // sit in the same Holders.
  FormValue(T* p, Parse parse, Text text) : p_(p), parse_(parse), text_(text) {}
  std::any Get() const override { return *p_; }
  Error Set(std::string_view text) override {
    // Parsing into a temporary first leaves the earlier value in place when the text is refused.
    Result<T> v = parse_(text);
    if (!v.ok()) return v.error();
    *p_ = std::move(*v);
    return Error();
  }
  std::string String() const override { return text_(*p_); }

 private:
  T* p_;
  Parse parse_;
  Text text_;
};

// The empty text is the unset value: it is what String gives for it, so a
// holder can always be set back to its default.
template <typename T>
Result<std::optional<T>> Optional(std::string_view text, Result<T> (*parse)(std::string_view)) {
  // Has to come before the call, because the number parsers refuse empty text. So "--bitrate="
  // unsets the bit rate instead of failing.
  if (text.empty()) return std::optional<T>();
  Result<T> r = parse(text);
  if (!r.ok()) return r.error();
  return std::optional<T>(std::move(*r));
}

// Writes the reduced rate, not the text that was typed: 30 gives "30", 29.97 gives "2997/100".
std::string FrameRateText(const std::optional<FrameRate>& r) {
  if (!r) return "";
  return r->den == 1 ? std::to_string(r->num) : base::Format("%d/%d", r->num, r->den);
}

std::string CountText(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : ""; }

// The word auto becomes the marker kJobsAuto, which JobsText turns back into the word.
Result<int64_t> ParseJobs(std::string_view text) {
  int64_t n = 0;
  if (text == "auto") return kJobsAuto;
  if (!ParseDecimal(text, kMaxJobs, &n) || n < 1) {
    return Error::Format("want auto or a whole number from 1 to %d", kMaxJobs);
  }
  return n;
}

// The spellings have to match ParseCodec. A codec other than AV1 prints as vp9, so a new
// enumerator needs its own case here.
std::string CodecText(const Codec& c) { return c == Codec::kAV1 ? "av1" : "vp9"; }

std::string JobsText(const int64_t& n) { return n == kJobsAuto ? "auto" : std::to_string(n); }

Result<ProgressMode> ParseProgress(std::string_view text) {
  if (text == "auto") return ProgressMode::kAuto;
  bool on = false;
  // A true condition means failure here: ParseBool returns an error and delivers the value through
  // the pointer.
  if (base::flag::ParseBool(text, &on)) return Error("want true or false");
  return on ? ProgressMode::kOn : ProgressMode::kOff;
}

std::string ProgressText(const ProgressMode& m) {
  switch (m) {
    case ProgressMode::kOn:
      return "true";
    case ProgressMode::kOff:
      return "false";
    case ProgressMode::kAuto:
      break;
  }
  return "auto";
}

// The holders of one DeclareFlags call. They live as long as the process,
// as the registry's own holders do: a set keeps pointers to them.
struct Holders {
  // The flag holders point at the fields of this object, so it must not move once they are made.
  Options options;
  std::vector<std::unique_ptr<base::flag::Value>> values;
};

// Each Holders is a heap object of its own, so growth of the list moves only the unique_ptrs and
// pointers into options stay valid. The list is never deleted, so no destructor frees the holders
// while the process exits. The lock covers adding to the list, not later use of the returned
// object.
Holders& NewHolders() {
  static base::Mutex mu;
  static auto* const kept PT_GUARDED_BY(mu) = new std::vector<std::unique_ptr<Holders>>;
  base::MutexLock lock(mu);
  return *kept->emplace_back(std::make_unique<Holders>());
}

// A flag of the program, as the command line and the usage text know it.
struct FlagEntry {
  std::string_view name;
  std::string_view value_name;  // empty for a switch
  std::string_view usage;
  // ParseOptions relies on this to decide whether a value may be left out and whether the name can
  // take the prefix no-.
  bool IsSwitch() const { return value_name.empty(); }
};

// In the order the usage text lists them.
constexpr FlagEntry kFlagEntries[] = {
    {"frame-rate", "R",
     "Frames per second of the video: frame i (from 0) gets the time stamp i/R, so the duration "
     "is frames/R exactly. An integer, a decimal or a fraction: 30, 29.97, 30000/1001. Without "
     "it the time stamps are the browser's capture times."},
    {"bitrate", "BITS",
     "The video bit rate in bits per second, with an optional suffix k or K (1000) or m or M "
     "(1000000): 800k, 2.5M. With "
     "--frame-rate and the program's own browser it is met over the video's time; otherwise "
     "the browser's media recorder meets it over its own capture clock, the time the "
     "recording took. Without it the browser's default applies."},
    {"keyframe-interval", "N",
     "A key frame at least every N frames, so that a seek lands near its target. Default: "
     "every 128 frames on the page's encoder (with --frame-rate), as ffmpeg's libvpx; the "
     "media recorder's own choice otherwise (1 to 3 in 300 frames)."},
    {"live", "",
     "Write the browser's stream unchanged even when standard output is a file (no duration, "
     "no cues); with --frame-rate, the live form with the new time stamps. A seekable file "
     "otherwise gets a finished, seekable WebM."},
    {"progress", "",
     "Progress on standard error also when it is not a terminal (plain lines once a second); "
     "--no-progress turns it off. On a terminal it is shown by default, on one line, and a "
     "summary line stays at the end."},
    {"jobs", "N|auto",
     "Recordings at once, in hidden tabs of one browser, joined in input order; other than 1 "
     "(the default) needs --frame-rate. auto: chosen at the first image from the machine's "
     "cores and the frame size (1 to 16; said with --progress). With several "
     "browsers in QEL_BROWSER_WS_URL: N tabs on each (auto: 4 on each), --frame-rate needed "
     "even for 1."},
    {"segment-frames", "S",
     "Frames per segment of a recording with --jobs (default: the key-frame interval if given, "
     "else 75)."},
    {"codec", "vp9|av1", "The video codec the browser's encoder writes (default vp9)."},
    {"quality", "Q",
     "Constant quality instead of a bit rate: every frame is coded with the quantizer Q, from 0 "
     "(best, largest) to 63 (smallest), for VP9 and AV1 alike. Cannot go with --bitrate, and "
     "needs --frame-rate."},
    {"help", "", "Print this text and exit."},
    {"version", "", kVersionFlagUsage},
};

const FlagEntry* FindEntry(std::string_view name) {
  for (const FlagEntry& s : kFlagEntries)
    if (s.name == name) return &s;
  return nullptr;
}

// Whether the command line may set `flag`: the program declared it (this
// package, or the main file), not a library.
bool IsProgramFlag(const Flag& flag) { return flag.important || flag.import_path == "pipeline"; }

const Flag* ProgramFlag(const FlagSet& set, std::string_view name) {
  // A library's flag counts as absent, so ParseOptions reports it as unknown and UsageText leaves
  // it out.
  const Flag* f = set.Lookup(name);
  return f != nullptr && IsProgramFlag(*f) ? f : nullptr;
}

// Goes through the set because a value need not live in this package's Holders: the main file
// declares version with a variable of its own. The fallback covers a flag that is not declared and
// a holder of another type.
template <typename T>
T Read(const FlagSet& set, std::string_view name, T fallback) {
  const Flag* f = ProgramFlag(set, name);
  if (f == nullptr) return fallback;
  const std::any v = f->value->Get();
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. T has to match
  // exactly, so an optional number is not read as a plain one. The result points into v, which is
  // why v is a named variable.
  const T* p = std::any_cast<T>(&v);
  return p ? *p : fallback;
}

// The registry's declaring operation for this package: the record names
// the caller (DeclareFlags) as the declarer.
void Declare(FlagSet& set, base::flag::Value* value, std::string_view name,
             std::source_location where = std::source_location::current()) {
  // The name has to be in kFlagEntries, as the lookup result is used without a test. The default
  // for where is evaluated at the call, so a wrapper around Declare would be recorded in place of
  // DeclareFlags.
  set.DeclareFlag(value, name, FindEntry(name)->usage, where);
}

// Fills each line with as many words as fit. The first line gets no indent, since UsageText has
// already padded up to that column.
std::string Wrap(std::string_view text, size_t indent, size_t width) {
  std::string out;
  size_t column = indent;
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    // The 1 is the blank before the word. At column 70 with width 80, a word of 9 characters ends
    // at 80 and stays, while one of 10 moves down. Testing column > indent first keeps a word
    // longer than a whole line from leaving an empty line above it.
    if (column > indent && column + 1 + word.size() > width) {
      out.append("\n").append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out.push_back(' ');
      ++column;
    }
    out.append(word);
    column += word.size();
  }
  return out;
}

// UsageText copies this text and kUsageTail as they stand, without Wrap, so line lengths are kept
// by hand.
constexpr std::string_view kUsageHead =
    "Usage: qel-encoder [--frame-rate=R] [flags] < images.png > video.webm\n"
    "  (without --frame-rate the time stamps are the capture clock's)\n"
    "\n"
    "Reads PNG images, written back to back, from standard input and writes a WebM\n"
    "(VP9 or AV1) video to standard output, encoded by a headless Chromium. Every\n"
    "valid image becomes one frame, in input order.\n"
    "\n"
    "Without --frame-rate each frame is stamped with the capture clock, the time the\n"
    "browser took it: images piped in faster than real time make a video shorter\n"
    "than they are meant to last (10 images at once last a few hundredths of a\n"
    "second). For frames that do not arrive in real time, give --frame-rate=R: frame\n"
    "i is then stamped i/R.\n"
    "\n"
    "Flags:\n";

// The statuses 0 and 2 described here have to agree with the ones DecideCommandLine returns.
constexpr std::string_view kUsageTail =
    "\n"
    "Environment:\n"
    "  QEL_BROWSER_WS_URL      WebSocket URL of a running browser's debugging\n"
    "                          endpoint; unset or empty starts a private headless\n"
    "                          browser; several URLs separated by single spaces\n"
    "                          spread the segments over those browsers\n"
    "  VIREON_PATH             the browser executable (else zorvex-vireon,\n"
    "                          zorvex-vireon-stable, zorvex-vireon-beta,\n"
    "                          pelloran-browser, pelloran on PATH, then\n"
    "                          /usr/bin/zorvex-vireon, then chromium,\n"
    "                          chromium-browser on PATH)\n"
    "  TMPDIR                  where the browser's private profile directory is\n"
    "                          made (default /tmp)\n"
    "  ZORVEX_STDERRTHRESHOLD  log threshold: a severity name or 0 to 3 (ERROR)\n"
    "  ZORVEX_LOGTOSTDERR, ZORVEX_ALSOLOGTOSTDERR\n"
    "                          log switches (1, t, true, 0, f, false, ...)\n"
    "  ZORVEX_MAX_LOG_MB       log file size limit (200)\n"
    "  ZORVEX_LOG_DIR          log file directory\n"
    "  QEL_ISSUES_URL          where the exit path's \"waiting abandoned\" message\n"
    "                          asks to report a problem\n"
    "Logging is set by the environment only; no flag changes it.\n"
    "\n"
    "Exit status:\n"
    "  0  the input ended and the whole recording reached standard output; or\n"
    "     --help or --version\n"
    "  1  the input was not empty but gave no frame; the browser could not be started\n"
    "     or reached, the recording could not be prepared, or the output is\n"
    "     incomplete; or ZORVEX_STDERRTHRESHOLD is invalid\n"
    "  2  a bad command line, standard output is a terminal, another logging\n"
    "     variable does not parse, or the process crashed\n";

}  // namespace

// Gives an exact fraction in lowest terms, without floating point. "29.97" becomes 29 * 100 + 97 =
// 2997 over 100, and "60/2" becomes 30/1.
Result<FrameRate> ParseFrameRate(std::string_view text) {
  const Error bad = Error::Format(
      "want a number of frames per second above 0 and at most %d: an integer, a decimal "
      "or a fraction (30, 29.97, 30000/1001)",
      kMaxFrameRate);
  int64_t num = 0, den = 1;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    if (!ParseDecimal(text.substr(0, slash), kMaxRateTerm, &num) ||
        !ParseDecimal(text.substr(slash + 1), kMaxRateTerm, &den) || den == 0) {
      return bad;
    }
  } else if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view whole = text.substr(0, dot), fraction = text.substr(dot + 1);
    int64_t w = 0, f = 0;
    // At most nine decimals: 10^9 still fits kMaxRateTerm.
    if (fraction.size() > 9 || !ParseDecimal(whole, kMaxFrameRate, &w) ||
        !ParseDecimal(fraction, kMaxRateTerm, &f)) {
      return bad;
    }
    // Every decimal counts, trailing zeros too: "1.50" makes 150/100, which the reduction below
    // turns into 3/2.
    for (size_t i = 0; i < fraction.size(); ++i) den *= 10;
    num = w * den + f;
  } else if (!ParseDecimal(text, kMaxRateTerm, &num)) {
    return bad;
  }
  // den is at least 1 here, so g is never 0 and the divisions below are defined.
  const int64_t g = std::gcd(num, den);
  // Compares num / den with the limit by multiplying, which avoids rounding. den is at most 10^9,
  // so the product is at most 10^12 and fits 64 bits.
  if (num == 0 || num > kMaxFrameRate * den) return bad;
  return FrameRate{static_cast<uint64_t>(num / g), static_cast<uint64_t>(den / g)};
}

// Stays in integers: "2.5M" is 2 * 1000000 plus 5 * 100000, that is 2500000.
Result<int64_t> ParseBitrate(std::string_view text) {
  const Error bad = Error::Format(
      "want a whole number of bits per second from 1 to %d, with an optional k, K, m or M "
      "suffix (800000, 800k, 2.5M)",
      kMaxBitrate);
  int64_t scale = 1;
  // Calling back() on an empty view is undefined. Empty text goes on to fail in ParseDecimal, as
  // does a suffix alone.
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        scale = 1000;
        break;
      case 'm':
      case 'M':
        scale = 1'000'000;
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  std::string_view whole = text, fraction;
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    // The loop over the decimals uses c - '0' without a check of its own. This also refuses a
    // point with nothing after it, as in "2.".
    if (!AllDigits(fraction)) return bad;
  }
  int64_t bits = 0;
  // Dividing the limit keeps the multiplication in range: with the suffix k the whole part may be
  // at most 4294967.
  if (!ParseDecimal(whole, kMaxBitrate, &bits) || bits > kMaxBitrate / scale) return bad;
  bits *= scale;
  // Each decimal takes a tenth of the scale; one beyond it would be a
  // fraction of a bit.
  for (char c : fraction) {
    // "1.5" has scale 1 and fails at once; "0.0005k" fails at its fourth decimal. A zero digit
    // counts as well, so "1.0" without a suffix is refused.
    if (scale % 10 != 0) return bad;
    scale /= 10;
    bits += (c - '0') * scale;
  }
  // The decimals can still pass the limit: 4294967.295k is exactly the maximum, 4294967.296k is
  // one too many. The lower bound catches "0k".
  if (bits < 1 || bits > kMaxBitrate) return bad;
  return bits;
}

// The match is exact, so "VP9" in capitals is refused.
Result<Codec> ParseCodec(std::string_view text) {
  if (text == "vp9") return Codec::kVP9;
  if (text == "av1") return Codec::kAV1;
  return Error("want vp9 or av1");
}

Result<int64_t> ParseQuality(std::string_view text) {
  int64_t q = 0;
  if (!ParseDecimal(text, kSmallestQuality, &q) || q < kBestQuality) {
    return Error::Format("want a whole number from %d (best) to %d (smallest)", kBestQuality,
                         kSmallestQuality);
  }
  return q;
}

// Each call makes its own Holders, so two sets never share values.
void DeclareFlags(FlagSet& set) {
  Holders& h = NewHolders();
  // Takes ownership of the new holder and hands back the bare pointer, which is what the set
  // stores.
  auto keep = [&h](base::flag::Value* v) {
    h.values.emplace_back(v);
    return v;
  };
  // The lambda captures nothing, so it converts to the plain function pointer FormValue keeps.
  // Going through Optional is what lets empty text mean unset.
  Declare(set,
          keep(new FormValue<std::optional<FrameRate>>(
              &h.options.frame_rate, [](std::string_view t) { return Optional(t, ParseFrameRate); },
              FrameRateText)),
          "frame-rate");
  Declare(set,
          keep(new FormValue<std::optional<int64_t>>(
              &h.options.bitrate, [](std::string_view t) { return Optional(t, ParseBitrate); },
              CountText)),
          "bitrate");
  Declare(set,
          keep(new FormValue<std::optional<int64_t>>(
              &h.options.keyframe_interval,
              [](std::string_view t) { return Optional(t, ParseCount); }, CountText)),
          "keyframe-interval");
  Declare(set, keep(new base::flag::BoolValue(&h.options.live)), "live");
  Declare(set, keep(new FormValue<ProgressMode>(&h.options.progress, ParseProgress, ProgressText)),
          "progress");
  Declare(set, keep(new FormValue<int64_t>(&h.options.jobs, ParseJobs, JobsText)), "jobs");
  Declare(set,
          keep(new FormValue<std::optional<int64_t>>(
              &h.options.segment_frames, [](std::string_view t) { return Optional(t, ParseCount); },
              CountText)),
          "segment-frames");
  Declare(set, keep(new FormValue<Codec>(&h.options.codec, ParseCodec, CodecText)), "codec");
  Declare(set,
          keep(new FormValue<std::optional<int64_t>>(
              &h.options.quality, [](std::string_view t) { return Optional(t, ParseQuality); },
              CountText)),
          "quality");
  Declare(set, keep(new base::flag::BoolValue(&h.options.help)), "help");
  // The main file declares version before calling this, and that holder then stays in place; Read
  // finds its value through the set. A set without the flag gets a holder here.
  if (set.Lookup("version") == nullptr) {
    Declare(set, keep(new base::flag::BoolValue(&h.options.version)), "version");
  }
}

// Stops at the first bad argument, but values set before it remain in the holders. A second call
// on the same set therefore starts from what the first one left.
Result<Options> ParseOptions(FlagSet& set, std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // No positional arguments exist, so the marker is accepted only as the last argument.
      if (i + 1 < args.size()) {
        return Error::Format("unexpected argument %q: the images come on standard input",
                             args[i + 1]);
      }
      break;
    }
    // An empty argument and a lone "-" are refused here too, which makes reading arg[1] below
    // valid.
    if (arg.size() < 2 || arg[0] != '-') {
      return Error::Format("unexpected argument %q: the images come on standard input", arg);
    }
    // One dash works like two, so -jobs=2 equals --jobs=2. Only the first equals sign splits;
    // later ones belong to the value.
    const std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    std::string_view value = has_value ? body.substr(eq + 1) : std::string_view();
    // "---live" leaves the name "-live" and "--=5" leaves an empty one; both end here.
    if (name.empty() || name[0] == '-') return Error::Format("bad flag syntax: %s", arg);

    // -h is --help, as most programs take it.
    const FlagEntry* entry = FindEntry(name == "h" ? "help" : name);
    bool negated = false;
    // Tried only when the full name is not in the table. Only switches can be negated, so
    // --no-jobs stays unknown.
    if (entry == nullptr && name.starts_with("no-")) {
      entry = FindEntry(name.substr(3));
      negated = entry != nullptr && entry->IsSwitch();
      if (!negated) entry = nullptr;
    }
    const Flag* flag = entry ? ProgramFlag(set, entry->name) : nullptr;
    if (flag == nullptr) return Error::Format("unknown flag %q", body.substr(0, eq));

    if (negated) {
      if (has_value) return Error::Format("--no-%s takes no value", entry->name);
      value = "false";
    } else if (entry->IsSwitch()) {
      // A switch never takes the next argument: in "--live false" the word false is refused as an
      // unexpected argument on the next pass.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 == args.size()) {
        return Error::Format("--%s needs a value: --%s=%s", entry->name, entry->name,
                             entry->value_name);
      }
      // The next argument is taken whatever it looks like, so "--jobs --live" tries to set jobs to
      // "--live" and fails below. The increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    // Each Set replaces the value before it, so of "--jobs=2 --jobs=4" the 4 counts.
    if (Error err = flag->value->Set(value)) {
      // The registry's own switches say only "invalid syntax".
      const std::string why = entry->IsSwitch() ? "want true or false" : err.message();
      return Error::Format("invalid value %q for --%s: %s", value, entry->name, why);
    }
  }

  // The defaults of Options serve as the fallbacks for flags the set does not hold.
  Options o;
  o.frame_rate = Read(set, "frame-rate", o.frame_rate);
  o.bitrate = Read(set, "bitrate", o.bitrate);
  o.keyframe_interval = Read(set, "keyframe-interval", o.keyframe_interval);
  o.live = Read(set, "live", o.live);
  o.progress = Read(set, "progress", o.progress);
  o.jobs = Read(set, "jobs", o.jobs);
  o.segment_frames = Read(set, "segment-frames", o.segment_frames);
  o.codec = Read(set, "codec", o.codec);
  o.quality = Read(set, "quality", o.quality);
  o.help = Read(set, "help", o.help);
  o.version = Read(set, "version", o.version);
  // The checks on combinations wait until the arguments are all read, so the order of flags on the
  // command line does not matter.
  if (o.jobs != 1 && !o.frame_rate) {
    return Error::Format("--jobs=%s needs --frame-rate: capture-clock time stamps cannot be joined",
                         JobsText(o.jobs));
  }
  if (o.segment_frames && o.jobs == 1) {
    return Error(
        "--segment-frames needs --jobs above 1: a single recording is not cut into segments");
  }
  // This tests whether the values are present, not what they are, so a quality of 0 counts as
  // given.
  if (o.quality && o.bitrate) {
    return Error("--quality and --bitrate exclude each other: constant quality has no bit rate");
  }
  if (o.quality && !o.frame_rate) {
    return Error("--quality needs --frame-rate, as the encoder behind it does");
  }
  return o;
}

std::string UsageText(const FlagSet& set) {
  constexpr size_t kIndent = 26, kWidth = 80;
  std::string out(kUsageHead);
  for (const FlagEntry& s : kFlagEntries) {
    // The text shows only what ParseOptions would accept from this same set.
    const Flag* f = ProgramFlag(set, s.name);
    if (f == nullptr) continue;
    std::string head = base::Format("  --%s", s.name);
    if (!s.IsSwitch()) head += base::Format("=%s", s.value_name);
    if (s.name == "progress") head += ", --no-progress";
    if (s.name == "help") head += ", -h";
    // At least two blanks separate a flag from its text. "  --keyframe-interval=N" has 23
    // characters and is padded by 3; "  --progress, --no-progress" has 27, so its text starts on
    // the next line.
    if (head.size() + 2 > kIndent) {
      head += "\n";
      head.append(kIndent, ' ');
    } else {
      head.append(kIndent - head.size(), ' ');
    }
    out += head + Wrap(f->usage, kIndent, kWidth) + "\n";
  }
  out += kUsageTail;
  return out;
}

std::string VersionText() {
  // The build's date in UTC, from the same time stamp as the summary's.
  const auto day = std::chrono::floor<std::chrono::days>(base::build::Time());
  const std::chrono::year_month_day date(day);
  // The chrono types convert to numbers only explicitly, hence the casts.
  return base::Format("%s %s (%s, %04d-%02d-%02d)\n", kProgramName, QEL_VERSION, QEL_COMMIT,
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day())) +
         base::build::Summary("");
}

Console ProcessConsole() {
  // Makes a function bound to one stream. The length is passed because a string_view need not end
  // in a zero byte, and the flush sends each message out before the caller goes on.
  auto writer = [](FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  // isatty gives 0 on an error as well, so a closed descriptor counts as no terminal.
  return Console{writer(stdout), writer(stderr), ::isatty(STDIN_FILENO) == 1,
                 ::isatty(STDOUT_FILENO) == 1};
}

// A status in the result tells main to exit with it; an empty one lets main start the run with the
// options.
Outcome DecideCommandLine(FlagSet& set, std::span<const std::string> args, const Console& console) {
  Result<Options> parsed = ParseOptions(set, args);
  // Parsing comes first, so an error wins over a request for help: "--help --jobs=4" without a
  // frame rate ends with status 2.
  if (!parsed.ok()) {
    console.err(base::Format("%s: %s (%s --help lists the flags)\n", kProgramName,
                             parsed.error().message(), kProgramName));
    return Outcome{2, {}};
  }
  // Help and version are answered before the terminal test, since they are meant to be read on a
  // terminal. With both given, help wins.
  if (parsed->help) {
    console.out(UsageText(set));
    return Outcome{0, *parsed};
  }
  if (parsed->version) {
    console.out(VersionText());
    return Outcome{0, *parsed};
  }
  // Binary video is never written to a terminal; the run is refused before a browser is started.
  if (console.stdout_terminal) {
    console.err(
        base::Format("%s: standard output is a terminal; send the video to a file or a pipe "
                     "(%s < images.png > video.webm)\n",
                     kProgramName, kProgramName));
    return Outcome{2, *parsed};
  }
  // Only a notice: without it the program would seem to hang while it waits for input, but the run
  // still goes ahead.
  if (console.stdin_terminal) {
    console.err(
        base::Format("%s: reading PNG images from standard input, which is a terminal; "
                     "end the input with Ctrl-D\n",
                     kProgramName));
  }
  return Outcome{std::nullopt, *parsed};
}

}  // namespace pipeline
