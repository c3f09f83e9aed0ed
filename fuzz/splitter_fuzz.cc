// The frame splitter fed in arbitrary read sizes, with empty reads and a
// read error at any point: the images must be exactly the cut of the whole
// input at every PNG signature, whatever the reads were.
//
// Input: 4 bytes seed the read sizes, 1 byte picks their range and where the
// stream fails; the rest is the stream.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/channel.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "pipeline/splitter.h"
#include "recording/png.h"

namespace {

// The reference: every image begins at a signature and runs to the next one
// or to the end; the signature cannot overlap itself, so a plain search from
// each start finds the same cuts as any reading.
std::vector<std::string> ReferenceCut(std::string_view s) {
  std::vector<std::string> out;
  size_t start = s.find(recording::kPNGSignature);
  while (start != std::string_view::npos) {
    const size_t next = s.find(recording::kPNGSignature, start + 1);
    out.emplace_back(
        s.substr(start, next == std::string_view::npos ? s.size() - start : next - start));
    start = next;
  }
  return out;
}

class ScriptedReader final : public pipeline::Reader {
 public:
  ScriptedReader(std::string_view stream, uint32_t seed, uint8_t mode)
      : stream_(stream), seq_(seed), mode_(mode) {}

  pipeline::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= stream_.size()) return {0, base::Error("EOF")};
    const uint32_t r = seq_.Next();
    // Now and then a read that gives nothing and no error: it is repeated.
    if ((mode_ & 0x40) && r % 5 == 0) return {0, base::Error()};
    size_t n;
    switch (mode_ & 3) {
      case 0:
        n = 1 + r % 8;
        break;  // around the signature's length
      case 1:
        n = 1 + r % 300;
        break;  // many small reads
      case 2:
        n = buf.size();
        break;  // whole buffers
      default:
        n = 1 + r % buf.size();
        break;
    }
    n = std::min({n, buf.size(), stream_.size() - pos_});
    std::copy_n(stream_.data() + pos_, n, buf.data());
    pos_ += n;
    // The last bytes may come together with the error that ends the stream.
    const bool last = pos_ == stream_.size();
    if (last && (mode_ & 0x80)) return {n, base::Error("connection reset")};
    return {n, base::Error()};
  }

 private:
  std::string_view stream_;
  size_t pos_ = 0;
  fuzz::Sequence seq_;
  uint8_t mode_;
};

std::vector<std::string> Split(pipeline::Reader& reader, size_t max_images) {
  // Room for every image, so the splitter never waits and no thread is needed.
  base::Channel<std::string> images(max_images + 1);
  pipeline::SplitPNGStream(reader, images);
  FUZZ_CHECK(images.closed(), "the splitter left its queue open");
  std::vector<std::string> out;
  while (auto image = images.Receive()) out.push_back(std::move(*image));
  return out;
}

}  // namespace

QEL_FUZZ_TARGET(splitter) {
  fuzz::Input in(data, size);
  const uint32_t seed = in.U32();
  const uint8_t mode = in.Byte();
  const std::string_view stream = in.Rest();

  const std::vector<std::string> want = ReferenceCut(stream);
  const size_t max_images = stream.size() / recording::kPNGSignature.size() + 1;

  ScriptedReader scripted(stream, seed, mode);
  const std::vector<std::string> got = Split(scripted, max_images);
  FUZZ_CHECK(got.size() == want.size(),
             "image count differs from the one-shot cut: " + std::to_string(got.size()) + " vs " +
                 std::to_string(want.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == want[i], "image " + std::to_string(i) + " differs from the one-shot cut");
  }

  pipeline::StringReader one_shot(stream);
  FUZZ_CHECK(Split(one_shot, max_images) == want, "a single read cuts differently");
  return 0;
}
