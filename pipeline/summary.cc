/*
 * Turns the tallies kept during a run into the text and the verdict given at its end. Two losses
 * are added up: images the frame loop skipped, and images it sent that the page then reported as
 * skipped. SkipSummary and NoFrameFromInput read the same tallies, so their treatment of a
 * negative page count must stay alike. BitRateWarning stands apart and works from its VideoRate
 * alone.
 */
#include "pipeline/summary.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/core/format.h"

namespace pipeline {

std::string SkipSummary(const InputTally& input, const FrameLoopTally& loop,
                        const recording::PageSkips& page) {
  if (loop.images == 0) {
    const uint64_t bytes = input.bytes_read.load();
    if (bytes == 0) return "";
    return base::Format("qel-encoder: no PNG image in the input (%d bytes)%s\n", bytes,
                        input.starts_as_jpeg.load()
                            ? "; it looks like JPEG, and the input must be PNG images"
                            : "");
  }
  // A negative page count adds nothing; unclamped, its cast to unsigned would wrap to a huge
  // total.
  const uint64_t skipped = loop.skipped + static_cast<uint64_t>(std::max<int64_t>(0, page.count));
  if (skipped == 0) return "";

  // The first few of each kind hold the first few of all.
  std::vector<uint64_t> at = loop.skipped_at;
  for (int64_t i : page.first) {
    // The page numbers images by their place among those sent, so sent_at turns that index into an
    // input byte offset. An index out of range loses its offset, but the total is unaffected.
    if (i >= 0 && static_cast<size_t>(i) < loop.sent_at.size()) at.push_back(loop.sent_at[i]);
  }
  std::sort(at.begin(), at.end());
  if (at.size() > kSkippedShown) at.resize(kSkippedShown);
  std::string where;
  for (uint64_t offset : at) where += (where.empty() ? "" : ", ") + std::to_string(offset);

  // A truncated image among those skipped is said as such: the input was
  // cut short, which no other reason tells.
  const bool truncated =
      loop.truncated_at && std::find(at.begin(), at.end(), *loop.truncated_at) != at.end();
  const char* why = !truncated     ? "not readable, or too large"
                    : skipped == 1 ? "truncated"
                                   : "truncated, not readable, or too large";
  std::string line =
      base::Format("qel-encoder: skipped %d of %d images (%s)", skipped, loop.images, why);
  if (!at.empty()) {
    line += skipped == 1     ? "; it began at input byte "
            : at.size() == 1 ? "; the first began at input byte "
                             : "; the first began at input bytes ";
    line += where;
  }
  return line + "\n";
}

bool NoFrameFromInput(const InputTally& input, const FrameLoopTally& loop,
                      const recording::PageSkips& page) {
  // With 3 images sent and 3 skipped by the page, 3 <= 3 says that no frame came out.
  return input.bytes_read.load() > 0 &&
         static_cast<int64_t>(loop.sent_at.size()) <= std::max<int64_t>(0, page.count);
}

// Above this share of the rate asked, the rate was not met.
constexpr double kRateTolerance = 1.25;

std::string BitRateWarning(const VideoRate& rate) {
  if (!rate.asked || *rate.asked <= 0 || !rate.frame_rate || !rate.size || rate.frames == 0 ||
      rate.frame_rate->num == 0 || rate.frame_rate->den == 0) {
    return "";
  }
  const double seconds = static_cast<double>(rate.frames) *
                         static_cast<double>(rate.frame_rate->den) /
                         static_cast<double>(rate.frame_rate->num);
  const double got = static_cast<double>(rate.bytes) * 8 / seconds;
  const double asked = static_cast<double>(*rate.asked);
  // 1,000,000 bytes over 10 s are 800,000 bit/s: 640,000 asked allows exactly that and gives no
  // warning, while 630,000 allows 787,500 and warns.
  if (got <= asked * kRateTolerance) return "";
  char figures[160];
  std::snprintf(figures, sizeof figures,
                "the video's bit rate is %.2f Mbit/s over its own time, %.1f times the %.2f "
                "Mbit/s asked",
                got / 1e6, got / asked, asked / 1e6);
  return base::Format("%s: at %dx%d the encoder codes these images no smaller", figures,
                      rate.size->width, rate.size->height);
}

}  // namespace pipeline
