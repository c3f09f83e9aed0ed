// Netlink socket-diagnostics replies as the kernel writes them, for the
// tests and the fuzz target of the reply's reading (peer_uid.h).
#ifndef QEL_RECORDING_HANDOVER_TESTING_NETLINK_REPLY_H_
#define QEL_RECORDING_HANDOVER_TESTING_NETLINK_REPLY_H_

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "recording/handover/peer_uid.h"

namespace recording::handover::testing {

// One netlink message of `type` carrying `body`, padded to 4 bytes.
inline std::string Message(uint16_t type, uint32_t seq, const std::string& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  out.resize((out.size() + 3) & ~size_t{3}, '\0');
  return out;
}

inline std::string ErrorMessage(uint32_t seq, int32_t code) {
  nlmsgerr e{};
  e.error = code;
  return Message(NLMSG_ERROR, seq, std::string(reinterpret_cast<const char*>(&e), sizeof e));
}

// The answer about `id`, owned by `uid`, in the family the socket has, or
// with `v6_view` as an IPv6 socket sees an IPv4 one (IPv4-mapped).
inline std::string Answer(uint32_t seq, const SocketId& id, uint32_t uid, bool v6_view = false) {
  inet_diag_msg m{};
  m.idiag_family = v6_view ? AF_INET6 : static_cast<uint8_t>(id.family);
  m.id.idiag_sport = htons(id.sport);
  m.id.idiag_dport = htons(id.dport);
  if (v6_view) {
    uint8_t src[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, dst[16];
    std::memcpy(dst, src, 12);
    std::memcpy(src + 12, id.src.data(), 4);
    std::memcpy(dst + 12, id.dst.data(), 4);
    std::memcpy(m.id.idiag_src, src, 16);
    std::memcpy(m.id.idiag_dst, dst, 16);
  } else {
    std::memcpy(m.id.idiag_src, id.src.data(), 16);
    std::memcpy(m.id.idiag_dst, id.dst.data(), 16);
  }
  m.idiag_uid = uid;
  return Message(SOCK_DIAG_BY_FAMILY, seq,
                 std::string(reinterpret_cast<const char*>(&m), sizeof m));
}

}  // namespace recording::handover::testing

#endif  // QEL_RECORDING_HANDOVER_TESTING_NETLINK_REPLY_H_
