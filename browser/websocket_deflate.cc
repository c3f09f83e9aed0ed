/*
 * Compresses and inflates the payload of one message at a time, appending to the caller's string.
 * The public classes only forward to a State that owns the library streams. For sending, the
 * window given at construction settles whether libdeflate or zlib is used, and both paths leave
 * output that is complete once the receiver puts kDeflateTail back. For receiving, one zlib stream
 * is reset before each message. A setup that fails in a constructor is remembered and reported by
 * the calls that follow.
 */
#include "browser/websocket_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "browser/websocket_frame.h"

namespace browser {

// With a limit of 4096, a payload of 5000 is deflated because it cannot fit as it is; with a limit
// of 1 << 24 the same payload goes out unchanged.
bool ShouldDeflate(size_t payload, size_t frame_limit) {
  return payload <= kDeflateAtMost || ClientHeaderSize(payload) + payload > frame_limit;
}

class Deflater::State {
 public:
  explicit State(int window_bits) {
    if (window_bits >= 15) {
      fast_ = libdeflate_alloc_compressor(1);
      ok_ = fast_ != nullptr;
      return;
    }
    // zlib cannot make a 256-byte window, but with 9 bits its matches reach
    // back at most 250 bytes, which a peer with 8 bits can follow.
    z_ok_ =
        deflateInit2(&z_, 1, Z_DEFLATED, -std::max(window_bits, 9), 8, Z_DEFAULT_STRATEGY) == Z_OK;
    ok_ = z_ok_;
  }
  ~State() {
    if (fast_ != nullptr) libdeflate_free_compressor(fast_);
    if (z_ok_) deflateEnd(&z_);
  }

  base::Error Compress(std::string_view in, std::string* out) {
    if (!ok_) return base::Error("websocket: deflate: cannot set up the compressor");
    return fast_ != nullptr ? CompressFast(in, out) : CompressZlib(in, out);
  }

 private:
  base::Error CompressFast(std::string_view in, std::string* out) {
    const size_t start = out->size();
    const size_t bound = libdeflate_deflate_compress_bound(fast_, in.size());
    // The extra byte holds the header of the stored block added below, which the bound does not
    // count.
    out->resize(start + bound + 1);
    const size_t n =
        libdeflate_deflate_compress(fast_, in.data(), in.size(), out->data() + start, bound);
    if (n == 0) {
      out->resize(start);
      return base::Error("websocket: deflate failed");
    }
    // BFINAL 0, BTYPE 00 (stored), padded to the byte; LEN and NLEN are the
    // 00 00 FF FF that the receiver appends.
    (*out)[start + n] = '\0';
    out->resize(start + n + 1);
    return base::Error();
  }

  base::Error CompressZlib(std::string_view in, std::string* out) {
    if (deflateReset(&z_) != Z_OK) return base::Error("websocket: deflate: reset failed");
    const size_t start = out->size();
    out->resize(start + deflateBound(&z_, in.size()) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t in_left = in.size();
    size_t produced = start;
    for (;;) {
      // uInt can be narrower than size_t, so input goes in by chunks of at most 1 GiB, and only
      // the chunk that holds all the rest asks for the flush.
      const uInt in_chunk = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      z_.avail_in = in_chunk;
      const bool last = in_chunk == in_left;
      // A flush that runs out of output room can make zlib write its marker again, so room is made
      // before it gets that tight.
      if (out->size() - produced < 64) out->resize(out->size() * 2);
      const uInt out_chunk = static_cast<uInt>(std::min<size_t>(out->size() - produced, 1u << 30));
      // Set afresh each turn, since a resize can move the string's storage; next_in is advanced by
      // zlib itself.
      z_.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
      z_.avail_out = out_chunk;
      int rc = deflate(&z_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out->resize(start);
        return base::Error::Format("websocket: deflate failed (%d)", rc);
      }
      in_left -= in_chunk - z_.avail_in;
      produced += out_chunk - z_.avail_out;
      // A sync flush is complete when it has input left neither in nor out.
      if (last && in_left == 0 && z_.avail_out != 0) break;
    }
    out->resize(produced);
    // The receiver adds these four bytes unconditionally, so they may be cut off only if they are
    // really there.
    if (produced - start < kDeflateTail.size() ||
        std::string_view(*out).substr(produced - kDeflateTail.size()) != kDeflateTail) {
      out->resize(start);
      return base::Error("websocket: deflate: no sync-flush marker");
    }
    out->resize(produced - kDeflateTail.size());
    return base::Error();
  }

  libdeflate_compressor* fast_ = nullptr;
  z_stream z_{};
  // Kept apart from ok_, which the libdeflate path sets too: deflateEnd may run only after
  // deflateInit2 succeeded.
  bool z_ok_ = false;
  bool ok_ = false;
};

Deflater::Deflater(int window_bits) : state_(std::make_unique<State>(window_bits)) {}
Deflater::~Deflater() = default;
base::Error Deflater::Compress(std::string_view in, std::string* out) {
  return state_->Compress(in, out);
}

class Inflater::State {
 public:
  // Negative bits select raw deflate, with no zlib header or checksum. The 32 KiB window can
  // follow a sender that used a smaller one.
  State() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~State() {
    if (ok_) inflateEnd(&z_);
  }

  base::Error Decompress(std::string_view in, std::string* out) {
    if (!ok_) return base::Error("websocket: inflate: cannot set up the decompressor");
    // Also clears the state a failed message left behind, so the next one can still be inflated.
    if (inflateReset(&z_) != Z_OK) return base::Error("websocket: inflate: reset failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t in_left = in.size();
    size_t produced = out->size();
    // A first guess that the loop doubles when full: 100 bytes of input get 1024 bytes of room,
    // 4096 get 12288.
    out->resize(produced + std::max<size_t>(in.size() * 3, 1024));
    for (;;) {
      const uInt in_chunk = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      z_.avail_in = in_chunk;
      if (out->size() == produced) out->resize(out->size() * 2);
      const uInt out_chunk = static_cast<uInt>(std::min<size_t>(out->size() - produced, 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
      z_.avail_out = out_chunk;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      in_left -= in_chunk - z_.avail_in;
      produced += out_chunk - z_.avail_out;
      // A message with a final block, as CompressFast makes, ends here, with the empty stored
      // block after it left unread.
      if (rc == Z_STREAM_END) break;
      // If the output fills just as the input runs out, the next turn has room but nothing to do;
      // the resulting Z_BUF_ERROR is no failure, and the test below ends the loop. On a real
      // error, what was inflated so far stays in *out.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out->resize(produced);
        return base::Error::Format("websocket: inflate: %s", z_.msg ? z_.msg : "failed");
      }
      // Done once all input is in and the output had room to spare.
      if (in_left == 0 && z_.avail_out != 0) break;
    }
    out->resize(produced);
    return base::Error();
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}
Inflater::~Inflater() = default;
base::Error Inflater::Decompress(std::string_view in, std::string* out) {
  return state_->Decompress(in, out);
}

}  // namespace browser
