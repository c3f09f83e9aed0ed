// The reading of the kernel's socket-diagnostics reply (the owner of a
// frame server connection's other end), on datagrams of two kinds:
//  - any bytes: an answer to another request put in front changes nothing,
//    and bytes put after a reply decided before its end change nothing;
//  - netlink messages built from the input (answers, late answers,
//    acknowledgements, errors, no-ops, answers about another socket or cut
//    short), perhaps cut at some point: the first message that decides is
//    what the reading gives, whatever follows it.
//
// Input: 1 byte picks the kind, 4 the request's number, 1 the socket's
// port; then the bytes (any bytes), or per message 1 byte of kind and 4 of
// value, with a last byte placing the cut.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "recording/handover/peer_uid.h"
#include "recording/handover/testing/netlink_reply.h"

namespace {

using recording::handover::ParseInetDiagReply;
using recording::handover::SocketId;
using Reading = base::Result<std::optional<uint32_t>>;

using recording::handover::testing::Answer;
using recording::handover::testing::ErrorMessage;
using recording::handover::testing::Message;

std::string Describe(const Reading& r) {
  if (!r.ok()) return "error " + r.error().message();
  return *r ? "uid " + std::to_string(**r) : "nothing";
}

bool Same(const Reading& a, const Reading& b) { return Describe(a) == Describe(b); }

// Whether bytes after the datagram could change its reading: it found
// nothing yet, or a message ran into its end.
bool DecidedBeforeTheEnd(const Reading& r) {
  if (r.ok()) return r->has_value();
  const std::string& m = r.error().message();
  return m.find("are left") == std::string::npos &&
         m.find("after the last message") == std::string::npos;
}

}  // namespace

QEL_FUZZ_TARGET(peer_uid) {
  fuzz::Input in(data, size);
  const bool built = in.Bool();
  const uint32_t seq = in.U32();
  SocketId id;
  id.family = AF_INET;
  id.src = {127, 0, 0, 1};
  id.dst = {127, 0, 0, 1};
  id.sport = static_cast<uint16_t>(40000 + in.Byte());
  id.dport = 8080;

  if (!built) {
    const std::string datagram(in.Rest());
    const Reading got = ParseInetDiagReply(datagram, seq, id);
    const std::string late = Answer(seq + 1, id, 7, false);
    FUZZ_CHECK(Same(ParseInetDiagReply(late + datagram, seq, id), got),
               "a late answer in front changed the reading: " + Describe(got));
    if (DecidedBeforeTheEnd(got)) {
      FUZZ_CHECK(Same(ParseInetDiagReply(datagram + late + "trailing", seq, id), got),
                 "bytes after a decided reply changed the reading: " + Describe(got));
    }
    return 0;
  }

  std::string datagram;
  std::string want;       // the first decided reading, as Describe gives it
  size_t decided_at = 0;  // the end of the message that decided it
  for (int n = 0; n < 8 && !in.empty(); n++) {
    const uint8_t kind = in.Byte();
    const uint32_t value = in.U32();
    std::string msg, reading;
    switch (kind % 8) {
      case 0:
        msg = Answer(seq, id, value, kind & 8);
        reading = "uid " + std::to_string(value);
        break;
      case 1:
        msg = Answer(seq ^ (value | 1), id, value, false);
        break;
      case 2:
        msg = ErrorMessage(seq, 0);
        break;
      case 3: {
        const int32_t code = (value & 1) ? INT_MIN : -static_cast<int32_t>(value % 140);
        msg = ErrorMessage(seq, code);
        if (code == -ENOENT) {
          reading = "error no such socket";
        } else if (code == INT_MIN) {
          reading = "error the kernel refused the request: unknown error";
        } else if (code != 0) {
          reading = "error the kernel refused the request: " + std::string(std::strerror(-code));
        }
        break;
      }
      case 4:
        msg = Message(NLMSG_DONE, seq, std::string(4, '\0'));
        reading = "error no such socket";
        break;
      case 5:
        msg = Message(NLMSG_NOOP, seq, "");
        break;
      case 6: {
        SocketId other = id;
        other.sport = static_cast<uint16_t>(id.sport + 1 + value % 100);
        msg = Answer(seq, other, value, false);
        reading = "error malformed reply: the answer is about another socket";
        break;
      }
      case 7:
        msg = Message(SOCK_DIAG_BY_FAMILY, seq, std::string(value % sizeof(inet_diag_msg), 'x'));
        reading = "error malformed reply: an answer of " +
                  std::to_string(value % sizeof(inet_diag_msg)) + " bytes, short of " +
                  std::to_string(sizeof(inet_diag_msg));
        break;
    }
    datagram += msg;
    if (want.empty() && !reading.empty()) {
      want = reading;
      decided_at = datagram.size();
    }
  }
  if (want.empty()) want = "nothing";
  const size_t cut = datagram.size() * in.Byte() / 255;
  const bool whole = cut >= decided_at && (decided_at > 0 || cut == datagram.size());
  const Reading got = ParseInetDiagReply(std::string_view(datagram).substr(0, cut), seq, id);
  if (whole) FUZZ_CHECK(Describe(got) == want, "read " + Describe(got) + ", want " + want);
  return 0;
}
