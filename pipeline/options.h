// The program's own command line.
//
// The options are flags of the process-wide flag registry: DeclareFlags
// enters them, ParseOptions sets their holders from the arguments and reads
// the options back. Only the program's own flags can be set that way; the
// logging library's settings (log_dir, v, stderrthreshold, ...) stay
// environment-only, and naming one on the command line is an unknown flag.
//
//   qel-encoder [--frame-rate=R] [--bitrate=BITS] [--keyframe-interval=N]
//               [--live] [--progress | --no-progress] [--jobs=N|auto]
//               [--segment-frames=S] [--codec=vp9|av1] [--quality=Q]
//               [--help] [--version] < in.png > out.webm
//
// "version" is first declared by the logging library; the main file takes it
// over (the registry lets the main package declare it again), so that
// --version sets the program's own switch, never the library's.
#ifndef QEL_PIPELINE_OPTIONS_H_
#define QEL_PIPELINE_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/flag/flag.h"
#include "recording/webm/chunk_muxer.h"
#include "recording/webm/remuxer.h"

namespace pipeline {

inline constexpr std::string_view kProgramName = "qel-encoder";

// The usage of "version", for the main file's declaration of it.
inline constexpr std::string_view kVersionFlagUsage =
    "Print the program's name, version and build summary and exit.";

// Frames per second as an exact fraction, the re-muxer's own type, so the
// command line's value reaches the output as it is. ParseFrameRate gives
// it in lowest terms: 30 is 30/1, 29.97 is 2997/100, 30000/1001 stays
// 30000/1001.
using FrameRate = recording::webm::FrameRate;

// Whether progress is shown: kAuto while standard error is a terminal.
enum class ProgressMode { kAuto, kOn, kOff };

// --jobs=auto.
inline constexpr int64_t kJobsAuto = 0;

// The video codec the browser's encoder writes.
using Codec = recording::webm::Codec;

// --quality's range: the encoders' own quantizer scale, the same for VP9
// and AV1.
inline constexpr int64_t kBestQuality = 0;
inline constexpr int64_t kSmallestQuality = 63;

struct Options {
  // Frame i (from 0) gets the time stamp i/R; unset keeps the capture
  // clock's time stamps. Needs the re-muxer on the output path.
  std::optional<FrameRate> frame_rate;
  // The recorder's video bit rate in bits per second; unset leaves the
  // browser's default.
  std::optional<int64_t> bitrate;
  // A key frame at least every N frames; unset lets the browser decide.
  std::optional<int64_t> keyframe_interval;
  // Write the browser's stream unchanged even when the output is a file.
  bool live = false;
  ProgressMode progress = ProgressMode::kAuto;
  // Recordings at once, in hidden tabs of their own (kJobsAuto: from the
  // machine's cores); other than 1 needs frame_rate.
  int64_t jobs = 1;
  // Frames per segment of a parallel recording; unset: the default length.
  std::optional<int64_t> segment_frames;
  Codec codec = Codec::kVP9;
  // Constant quality: the quantizer of every frame, from kBestQuality to
  // kSmallestQuality; unset: the bit rate decides. Excludes bitrate and
  // needs frame_rate.
  std::optional<int64_t> quality;
  bool help = false;
  bool version = false;
};

// The value forms, exposed for their tests. Errors say what is accepted.
base::Result<FrameRate> ParseFrameRate(std::string_view text);
// A whole number of bits per second, with an optional k or K (1000) or m or
// M (1000000) suffix, as ffmpeg reads them: 800000, 800k, 800K, 2m, 2.5M.
base::Result<int64_t> ParseBitrate(std::string_view text);
// vp9 or av1.
base::Result<Codec> ParseCodec(std::string_view text);
// A whole number from kBestQuality to kSmallestQuality.
base::Result<int64_t> ParseQuality(std::string_view text);

// Declares the program's flags in `set` (the process uses CommandLine());
// "version" only when `set` has none yet. Call once per set, after the
// logging library has declared its flags.
void DeclareFlags(base::flag::FlagSet& set);

// Sets the program's flags in `set` from `args` (the arguments after the
// program's name) and gives the options, or the one error to show. Flags
// read --name=value, --name value, or for a switch --name, --name=false and
// --no-name; one leading dash does as well as two; "--" ends the flags.
// Every argument that is not a flag is an error: the images come on
// standard input. So are the combinations that could not be honoured:
// --jobs other than 1 without --frame-rate, --segment-frames without
// --jobs, --quality with --bitrate or without --frame-rate.
base::Result<Options> ParseOptions(base::flag::FlagSet& set, std::span<const std::string> args);

// The --help text: usage, the flags, the environment variables, the exit
// statuses.
std::string UsageText(const base::flag::FlagSet& set);
// The --version text: the program's name, then the build summary.
std::string VersionText();

// Where the command line's answers go, and what the standard streams are.
struct Console {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  bool stdin_terminal = false;
  bool stdout_terminal = false;
};
// The process's own.
Console ProcessConsole();

// What the command line decided.
struct Outcome {
  // Set: the process ends now with this status (0 after --help or
  // --version, 2 for a bad command line or a terminal on standard output).
  std::optional<int> exit_status;
  Options options;  // otherwise: the run's options
};

// Parses `args` with `set` and answers: a bad command line gets one line
// "qel-encoder: ..." on console.err and status 2; --help and --version
// print their text on console.out and give 0; a terminal on standard output
// is refused with status 2; a terminal on standard input gets a note on
// console.err, and the run goes on.
Outcome DecideCommandLine(base::flag::FlagSet& set, std::span<const std::string> args,
                          const Console& console);

}  // namespace pipeline

#endif  // QEL_PIPELINE_OPTIONS_H_
