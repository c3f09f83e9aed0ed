/*
 * Finds which user owns a TCP socket by asking the kernel over netlink. A descriptor is first
 * turned into a four-tuple, with its ends swapped when the far side is wanted; Owner sends that
 * tuple as a numbered request and reads datagrams until the parser meets the reply bearing the
 * same number. The parser has three outcomes: an owner, an error, or nothing yet, and only the
 * last makes Owner read on. One mutex is held for a whole exchange, so callers never share a
 * sequence number or take each other's replies.
 */
#include "recording/handover/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace recording::handover {
namespace {

// The answer to one request comes at once; a second without it is a kernel
// that will not give it.
constexpr int kAnswerSeconds = 1;
// Datagrams of no concern (answers to requests given up on) read past
// before the wait counts as failed.
constexpr int kMaxStaleDatagrams = 16;

base::Error Malformed(std::string_view what) {
  return base::Error("malformed reply: " + std::string(what));
}

// Fills `addr` and `port` from a socket address of either family.
base::Error FromSockaddr(const sockaddr_storage& ss, int* family, std::array<uint8_t, 16>* addr,
                         uint16_t* port) {
  if (ss.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &ss, sizeof in);
    *family = AF_INET;
    // IPv4 fills only 4 of the 16 bytes. Zeroing the rest keeps SocketId's == meaningful and puts
    // no stale bytes in the request.
    addr->fill(0);
    std::memcpy(addr->data(), &in.sin_addr, 4);
    *port = ntohs(in.sin_port);
    return {};
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &ss, sizeof in6);
    *family = AF_INET6;
    std::memcpy(addr->data(), &in6.sin6_addr, 16);
    *port = ntohs(in6.sin6_port);
    return {};
  }
  return base::Error("not a TCP/IP socket");
}

// The two ends of `fd`: its own, and the other (all zero when it has none).
base::Error Ends(int fd, SocketId* own) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Error(std::strerror(errno)).Wrap("getsockname");
  }
  if (base::Error err = FromSockaddr(local, &own->family, &own->src, &own->sport)) return err;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    // No peer is a success, not an error: dst and dport keep the zeros of the caller's fresh
    // SocketId, which is how a listener is named.
    if (errno != ENOTCONN) return base::Error(std::strerror(errno)).Wrap("getpeername");
    return {};
  }
  int family = 0;
  if (base::Error err = FromSockaddr(peer, &family, &own->dst, &own->dport)) return err;
  // SocketId has a single family for both ends, so a mixed pair could not be expressed.
  if (family != own->family) return base::Error("not a TCP/IP socket");
  return {};
}

// The reply's address for a request's, allowing an IPv6 socket's view of an
// IPv4 connection (::ffff:a.b.c.d) when the request was IPv4.
bool SameAddress(int family, const std::array<uint8_t, 16>& want, int reply_family,
                 const uint32_t (&got)[4]) {
  uint8_t bytes[16];
  std::memcpy(bytes, got, sizeof bytes);
  // For IPv4 only the first 4 bytes are the address; the other 12 of the reply are not compared.
  if (reply_family == family) {
    return std::memcmp(bytes, want.data(), family == AF_INET ? 4 : 16) == 0;
  }
  if (family != AF_INET || reply_family != AF_INET6) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kMapped, 12) == 0 && std::memcmp(bytes + 12, want.data(), 4) == 0;
}

}  // namespace

base::Result<SocketId> PeerSocketId(int fd) {
  SocketId own;
  if (base::Error err = Ends(fd, &own)) return err;
  // The kernel is asked about a socket from its own side. If `fd` is port 8080 and its client port
  // 40000, `own` has sport 8080 and dport 40000, and the result has sport 40000 and dport 8080.
  // Unswapped, the request would name `fd` itself.
  SocketId peer;
  peer.family = own.family;
  peer.src = own.dst;
  peer.sport = own.dport;
  peer.dst = own.src;
  peer.dport = own.sport;
  return peer;
}

base::Result<SocketId> OwnSocketId(int fd) {
  SocketId own;
  if (base::Error err = Ends(fd, &own)) return err;
  return own;
}

std::string InetDiagRequest(const SocketId& id, uint32_t seq) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg;
  // Clears padding and the fields not set below as well, since the whole struct is sent as raw
  // bytes.
  std::memset(&msg, 0, sizeof msg);
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  msg.header.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(id.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request rules out no TCP state, a listener's included.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(id.sport);
  msg.req.id.idiag_dport = htons(id.dport);
  std::memcpy(msg.req.id.idiag_src, id.src.data(), 16);
  std::memcpy(msg.req.id.idiag_dst, id.dst.data(), 16);
  // No cookie is known beforehand; this value asks for a match on the tuple alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&msg), sizeof msg);
}

base::Result<std::optional<uint32_t>> ParseInetDiagReply(std::string_view datagram, uint32_t seq,
                                                         const SocketId& id) {
  size_t at = 0;
  // `at` can step past the end when the last message lacks its padding: a length of 18 moves it by
  // 20. The test therefore comes before `left` is computed, which would otherwise wrap.
  while (at < datagram.size()) {
    const size_t left = datagram.size() - at;
    nlmsghdr header;
    if (left < sizeof header)
      return Malformed(base::Format("%d bytes after the last message", left));
    std::memcpy(&header, datagram.data() + at, sizeof header);
    // A length below the header's would make the body's size wrap, and a length of 0 would leave
    // `at` in place and loop for ever.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) {
      return Malformed(
          base::Format("a message of %d bytes where %d are left", header.nlmsg_len, left));
    }
    const std::string_view body =
        datagram.substr(at + sizeof header, header.nlmsg_len - sizeof header);
    // Netlink messages start on 4-byte boundaries.
    at += (size_t{header.nlmsg_len} + 3) & ~size_t{3};
    // Checked before the type, so that a late error for an earlier request cannot fail this one.
    // The message's length has been checked by then all the same.
    if (header.nlmsg_seq != seq) continue;
    switch (header.nlmsg_type) {
      case NLMSG_ERROR: {
        int32_t code;
        if (body.size() < sizeof code) return Malformed("an error message without its code");
        std::memcpy(&code, body.data(), sizeof code);
        if (code == 0) continue;  // an acknowledgement
        if (code > 0) return Malformed(base::Format("error code %d", code));
        // Widened before negating, because the lowest int32_t, -2147483648, has no positive
        // counterpart in 32 bits.
        const int64_t err = -int64_t{code};
        if (err == ENOENT) return base::Error("no such socket");
        // Linux errno values end at 4095; the bound also keeps the cast to int in range.
        const char* text = err <= 4095 ? std::strerror(static_cast<int>(err)) : "unknown error";
        return base::Error("the kernel refused the request: " + std::string(text));
      }
      case NLMSG_DONE:
        return base::Error("no such socket");
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg m;
        if (body.size() < sizeof m) {
          return Malformed(
              base::Format("an answer of %d bytes, short of %d", body.size(), sizeof m));
        }
        std::memcpy(&m, body.data(), sizeof m);
        // A matching number is not enough: the uid is given only if the reply repeats the
        // four-tuple that was asked about.
        if (ntohs(m.id.idiag_sport) != id.sport || ntohs(m.id.idiag_dport) != id.dport ||
            !SameAddress(id.family, id.src, m.idiag_family, m.id.idiag_src) ||
            !SameAddress(id.family, id.dst, m.idiag_family, m.id.idiag_dst)) {
          return Malformed("the answer is about another socket");
        }
        return std::optional<uint32_t>(m.idiag_uid);
      }
      default:
        continue;  // NLMSG_NOOP, or nothing this request asked for
    }
  }
  // Also reached for an empty datagram. An unset optional is distinct from uid 0, which is root.
  return std::optional<uint32_t>();
}

base::Result<std::unique_ptr<SocketOwners>> SocketOwners::Open() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return base::Error(std::strerror(errno)).Wrap("socket diagnostics");
  // The limit applies to each receive, not to the whole exchange; when it runs out, recvfrom fails
  // with EAGAIN.
  timeval tv{kAnswerSeconds, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::Error(std::strerror(errno)).Wrap("socket diagnostics");
  }
  return std::unique_ptr<SocketOwners>(new SocketOwners(std::move(fd)));
}

base::Result<uint32_t> SocketOwners::Owner(const SocketId& id) {
  base::MutexLock lock(mu_);
  // A fresh number per request lets the parser skip an answer that arrives after its own request
  // timed out.
  const uint32_t seq = ++seq_;
  const std::string request = InetDiagRequest(id, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return base::Error(std::strerror(errno)).Wrap("socket diagnostics: send");
  }
  alignas(nlmsghdr) char buf[8192];
  // Only datagrams without an answer count, not interrupted calls, so at most 17 are read (stale 0
  // to 16).
  for (int stale = 0; stale <= kMaxStaleDatagrams;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return base::Error("socket diagnostics: receive: no answer within a second");
      }
      return base::Error(std::strerror(errno)).Wrap("socket diagnostics: receive");
    }
    if (from.nl_pid != 0) {  // only the kernel answers
      stale++;
      continue;
    }
    base::Result<std::optional<uint32_t>> got =
        ParseInetDiagReply(std::string_view(buf, static_cast<size_t>(n)), seq, id);
    if (!got.ok()) return got.error();
    // Tests whether a uid is present, not its value, so an owner of 0 is returned too.
    if (*got) return **got;
    stale++;
  }
  return base::Error("socket diagnostics: receive: no answer among the datagrams read");
}

}  // namespace recording::handover
