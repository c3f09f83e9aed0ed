// Who is at the other end of a loopback TCP connection: the owner (uid) of
// the peer's socket, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// one inet_diag request for the exact socket by its four-tuple).
//
// The frame server asks this of every connection it accepts, and serves only
// its own user's: anybody on the machine can connect to 127.0.0.1.
//
//   auto owners = SocketOwners::Open();
//   base::Result<SocketId> peer = PeerSocketId(fd);     // fd: accepted
//   base::Result<uint32_t> uid = (*owners)->Owner(*peer);
//
// The request and the reading of the reply are pure functions, so that the
// reply, which comes from outside, can be tested and fuzzed on its own.
#ifndef QEL_RECORDING_HANDOVER_PEER_UID_H_
#define QEL_RECORDING_HANDOVER_PEER_UID_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/unique_fd.h"

namespace recording::handover {

// A TCP socket as socket diagnostics name it, from that socket's own side:
// its own address and port (src) and those of its other end (dst; zero for
// a listener).
struct SocketId {
  int family = 0;                 // AF_INET or AF_INET6
  std::array<uint8_t, 16> src{};  // network order; AF_INET: the first 4 bytes
  std::array<uint8_t, 16> dst{};
  uint16_t sport = 0, dport = 0;  // host order
  bool operator==(const SocketId&) const = default;
};

// The socket at the other end of connected socket `fd`: its own end is
// `fd`'s peer, its other end `fd`. Errors: "getsockname: ...",
// "getpeername: ...", "not a TCP/IP socket".
base::Result<SocketId> PeerSocketId(int fd);
// Socket `fd` itself; a listener's other end is zero.
base::Result<SocketId> OwnSocketId(int fd);

// The inet_diag request (netlink header included) for the one TCP socket
// `id` names, numbered `seq`.
std::string InetDiagRequest(const SocketId& id, uint32_t seq);

// Reads one datagram of the kernel's answer to InetDiagRequest(id, seq).
// Gives the socket's owner; nothing when the datagram holds no answer to
// that request (a late answer to an earlier one, a message of no concern):
// the next datagram may. Errors: "no such socket" (the kernel knows no
// socket of that four-tuple), "the kernel refused the request: <errno
// text>", "malformed reply: <what>" (a message whose length runs past the
// datagram or is shorter than its kind, an answer about another socket).
base::Result<std::optional<uint32_t>> ParseInetDiagReply(std::string_view datagram, uint32_t seq,
                                                         const SocketId& id);

// The kernel's socket diagnostics. Safe from any thread: one request at a
// time.
class SocketOwners {
 public:
  // Errors: "socket diagnostics: <errno text>" (a kernel without them,
  // or a sandbox that keeps netlink out).
  static base::Result<std::unique_ptr<SocketOwners>> Open();

  // The owner of the TCP socket `id` names. Errors: those of
  // ParseInetDiagReply, "socket diagnostics: send: ...", "socket
  // diagnostics: receive: ..." (no answer within a second counts as one).
  base::Result<uint32_t> Owner(const SocketId& id);

 private:
  explicit SocketOwners(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Mutex mu_;
  base::UniqueFd fd_ GUARDED_BY(mu_);
  uint32_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace recording::handover

#endif  // QEL_RECORDING_HANDOVER_PEER_UID_H_
