// The pipe's record reader, fed in pieces of any size through Space and
// Commit as the transport reads, must give exactly the records of a
// reference cut at every NUL, up to the first record over the limit, and
// must end as the reference says: between records, in the middle of one
// (with its length), or with the limit's error.
//
// Input: 4 bytes seed the read sizes, 1 byte picks the limit (1 to 256
// bytes, or the real one when 0); the rest is what the browser writes.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/format.h"
#include "browser/pipe_transport.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"

namespace {

struct Reading {
  std::vector<std::string> records;
  std::string end;
};

Reading Reference(std::string_view s, size_t limit) {
  Reading r;
  for (;;) {
    const size_t nul = s.find('\0');
    if (nul == std::string_view::npos) {
      if (s.size() > limit) {
        r.end = base::Format("pipe: record longer than %d bytes", limit);
      } else if (s.empty()) {
        r.end = "EOF";
      } else {
        r.end = base::Format("pipe: end of file in the middle of a record (%d bytes)", s.size());
      }
      return r;
    }
    if (nul > limit) {
      r.end = base::Format("pipe: record longer than %d bytes", limit);
      return r;
    }
    r.records.emplace_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
}

}  // namespace

QEL_FUZZ_TARGET(pipe_record) {
  fuzz::Input in(data, size);
  fuzz::Sequence seq(in.U32());
  const uint8_t pick = in.Byte();
  const size_t limit = pick == 0 ? browser::kMaxPipeRecord : pick;
  const std::string_view bytes = in.Rest();
  const Reading want = Reference(bytes, limit);

  browser::RecordReader reader(limit);
  Reading got;
  std::string_view rest = bytes;
  std::string record;
  while (got.end.empty()) {
    base::Result<bool> next = reader.Next(&record);
    if (!next.ok()) {
      got.end = next.error().message();
      break;
    }
    if (*next) {
      got.records.push_back(record);
      continue;
    }
    if (rest.empty()) {
      got.end = reader.AtEnd().message();
      break;
    }
    // A read gives at most what there is room for, often less.
    std::span<char> space = reader.Space();
    FUZZ_CHECK(space.size() >= 65536, "less room than one read");
    const size_t n = std::min({rest.size(), space.size(), size_t{1} + seq.Next() % 300});
    std::memcpy(space.data(), rest.data(), n);
    reader.Commit(n);
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(got.records == want.records,
             base::Format("records differ (%d vs %d)", got.records.size(), want.records.size()));
  FUZZ_CHECK(got.end == want.end, "want " + want.end + ", got " + got.end);
  return 0;
}
