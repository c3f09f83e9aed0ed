#include "recording/webm/ebml.h"

#include <bit>

namespace recording::webm {
namespace {

// The length of a variable-length integer from its first byte: the number
// of leading zero bits plus one; 0 when the byte is 0.
int VintLength(uint8_t first) { return first == 0 ? 0 : std::countl_zero(first) + 1; }

}  // namespace

ParseStatus ParseElementHeader(std::string_view bytes, ElementHeader* h) {
  if (bytes.empty()) return ParseStatus::kNeedMore;
  const int id_len = VintLength(static_cast<uint8_t>(bytes[0]));
  if (id_len == 0 || id_len > 4) {
    h->problem = "an element ID longer than 4 bytes";
    return ParseStatus::kInvalid;
  }
  if (bytes.size() < static_cast<size_t>(id_len) + 1) return ParseStatus::kNeedMore;
  uint32_t id = 0;
  for (int i = 0; i < id_len; ++i) id = id << 8 | static_cast<uint8_t>(bytes[i]);
  const auto first = static_cast<uint8_t>(bytes[id_len]);
  const int size_len = VintLength(first);
  if (size_len == 0) {
    h->problem = "an element size longer than 8 bytes";
    return ParseStatus::kInvalid;
  }
  if (bytes.size() < static_cast<size_t>(id_len) + size_len) return ParseStatus::kNeedMore;
  const uint64_t value_bits = 7 * static_cast<uint64_t>(size_len);
  const uint64_t all_ones = (uint64_t{1} << value_bits) - 1;
  uint64_t size = first & ((1u << (8 - size_len)) - 1);
  for (int i = 1; i < size_len; ++i) size = size << 8 | static_cast<uint8_t>(bytes[id_len + i]);
  h->id = id;
  h->unknown_size = size == all_ones;
  h->size = h->unknown_size ? 0 : size;
  h->header_size = static_cast<size_t>(id_len) + size_len;
  return ParseStatus::kComplete;
}

base::Result<uint64_t> ReadUint(std::string_view v) {
  if (v.size() > 8) return base::Error::Format("an integer of %d bytes", v.size());
  uint64_t n = 0;
  for (char c : v) n = n << 8 | static_cast<uint8_t>(c);
  return n;
}

std::string ReadString(std::string_view v) {
  const size_t end = v.find('\0');
  return std::string(end == std::string_view::npos ? v : v.substr(0, end));
}

base::Result<uint64_t> ReadVint(std::string_view v, size_t* size) {
  if (v.empty()) return base::Error("an empty variable-length integer");
  const auto first = static_cast<uint8_t>(v[0]);
  const int len = VintLength(first);
  if (len == 0) return base::Error("a variable-length integer longer than 8 bytes");
  if (v.size() < static_cast<size_t>(len))
    return base::Error("a variable-length integer cut short");
  uint64_t n = first & ((1u << (8 - len)) - 1);
  for (int i = 1; i < len; ++i) n = n << 8 | static_cast<uint8_t>(v[i]);
  *size = static_cast<size_t>(len);
  return n;
}

std::string EncodeId(uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<char>(id >> shift);
    if (!out.empty() || b != 0) out.push_back(b);
  }
  return out;
}

std::string EncodeSize(uint64_t size) {
  int len = 1;
  while (len < 8 && size >= (uint64_t{1} << (7 * len)) - 1) ++len;
  std::string out(static_cast<size_t>(len), '\0');
  for (int i = len - 1; i >= 0; --i, size >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(size);
  out[0] = static_cast<char>(static_cast<uint8_t>(out[0]) | (0x80 >> (len - 1)));
  return out;
}

std::string UnknownSize() { return std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8); }

std::string Element(uint32_t id, std::string_view body) {
  return EncodeId(id) + EncodeSize(body.size()) + std::string(body);
}

std::string UintElement(uint32_t id, uint64_t value) {
  std::string body;
  do {
    body.insert(body.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value != 0);
  return Element(id, body);
}

}  // namespace recording::webm
