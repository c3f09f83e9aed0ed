/*
 * Checks the socket owner lookup at two levels. A table of hand-built datagrams goes through the
 * reply parser, which needs no kernel, so cut, oversized and mismatched messages can be tried.
 * KernelTest then makes real loopback connections and compares the uid reported for them with the
 * process's own, or with that of a forked child running as another user. These tests skip
 * themselves where socket diagnostics cannot be opened, and the last one also without root.
 */
#include "recording/handover/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/unique_fd.h"
#include "recording/handover/testing/netlink_reply.h"

namespace recording::handover {
namespace {

// --- the reply, as the kernel would write it

using testing::Answer;
using testing::ErrorMessage;
using testing::Message;

SocketId Loopback(uint16_t sport, uint16_t dport) {
  SocketId id;
  id.family = AF_INET;
  // The 12 bytes not listed become zero, the same form FromSockaddr gives an IPv4 address.
  id.src = {127, 0, 0, 1};
  id.dst = {127, 0, 0, 1};
  id.sport = sport;
  id.dport = dport;
  return id;
}

TEST(PeerUidTest, ReadsTheAnswerToItsOwnRequestAndRefusesHostileReplies) {
  const SocketId id = Loopback(40000, 8080);
  SocketId other_port = id;
  other_port.sport = 40001;
  SocketId other_address = id;
  other_address.dst = {127, 0, 0, 2};
  SocketId v6 = id;
  v6.family = AF_INET6;
  const std::string answer = Answer(7, id, 1000);
  std::string length_past_end = answer;
  // The length is the first 4 bytes of the netlink header, so overwriting those bytes changes
  // nothing else in the message.
  const uint32_t too_long = static_cast<uint32_t>(answer.size() + 4);
  std::memcpy(length_past_end.data(), &too_long, 4);
  std::string length_max = answer;
  std::memset(length_max.data(), 0xff, 4);
  std::string length_zero = answer;
  std::memset(length_zero.data(), 0, 4);
  // Message pads the datagram but leaves the length unpadded: a 71-byte body after the 16-byte
  // header gives a length of 87 in 88 bytes. The parser passes the length and then finds the body
  // one byte short.
  const std::string short_answer =
      Message(SOCK_DIAG_BY_FAMILY, 7, std::string(sizeof(inet_diag_msg) - 1, '\0'));

  // With an empty `error`, an unset `uid` expects a successful read that found no answer, which is
  // the parser's sign to try the next datagram.
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<uint32_t> uid;  // when the answer is found
    std::string error;            // when it is an error
  };
  // Each datagram is read as the answer to request 7 about `id`. Messages numbered 6 or 3 must be
  // passed over whatever they say, while the first error or answer numbered 7 ends the reading, so
  // a second answer with uid 0 changes nothing.
  const std::vector<Case> cases = {
      {"the answer", answer, 1000, ""},
      {"root's socket", Answer(7, id, 0), 0, ""},
      {"an IPv6 socket's view of the connection", Answer(7, id, 1000, true), 1000, ""},
      {"empty", "", std::nullopt, ""},
      {"an answer to an earlier request", Answer(6, id, 1000), std::nullopt, ""},
      {"a late answer, then ours", Answer(6, id, 0) + Answer(7, id, 1000), 1000, ""},
      {"an acknowledgement, then the answer", ErrorMessage(7, 0) + answer, 1000, ""},
      {"a no-op of ours", Message(NLMSG_NOOP, 7, ""), std::nullopt, ""},
      {"another seq's error, then ours", ErrorMessage(3, -EPERM) + answer, 1000, ""},
      {"the first answer decides", answer + Answer(7, id, 0), 1000, ""},
      {"no such socket", ErrorMessage(7, -ENOENT), std::nullopt, "no such socket"},
      {"done without an answer", Message(NLMSG_DONE, 7, std::string(4, '\0')), std::nullopt,
       "no such socket"},
      {"refused", ErrorMessage(7, -EPERM), std::nullopt,
       "the kernel refused the request: Operation not permitted"},
      {"the lowest error code", ErrorMessage(7, INT_MIN), std::nullopt,
       "the kernel refused the request: unknown error"},
      {"a positive error code", ErrorMessage(7, 5), std::nullopt, "malformed reply: error code 5"},
      {"an error without its code", Message(NLMSG_ERROR, 7, "ab"), std::nullopt,
       "malformed reply: an error message without its code"},
      {"a header cut short", answer.substr(0, 10), std::nullopt,
       "malformed reply: 10 bytes after the last message"},
      {"bytes after the answer to another", Answer(6, id, 0) + "xyz", std::nullopt,
       "malformed reply: 3 bytes after the last message"},
      {"a length past the end", length_past_end, std::nullopt,
       "malformed reply: a message of " + std::to_string(too_long) + " bytes where " +
           std::to_string(answer.size()) + " are left"},
      {"the largest length", length_max, std::nullopt,
       "malformed reply: a message of 4294967295 bytes where " + std::to_string(answer.size()) +
           " are left"},
      {"a length of 0", length_zero, std::nullopt,
       "malformed reply: a message of 0 bytes where " + std::to_string(answer.size()) +
           " are left"},
      {"an answer cut short", short_answer, std::nullopt,
       "malformed reply: an answer of " + std::to_string(sizeof(inet_diag_msg) - 1) +
           " bytes, short of " + std::to_string(sizeof(inet_diag_msg))},
      {"about another port", Answer(7, other_port, 1000), std::nullopt,
       "malformed reply: the answer is about another socket"},
      {"about another address", Answer(7, other_address, 1000), std::nullopt,
       "malformed reply: the answer is about another socket"},
      {"an IPv6 answer to an IPv4 request", Answer(7, v6, 1000), std::nullopt,
       "malformed reply: the answer is about another socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<uint32_t>> got = ParseInetDiagReply(c.datagram, 7, id);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      // A failed result holds no value to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compares two optionals, so root's uid 0 and a missing answer are told apart.
    EXPECT_EQ(*got, c.uid);
  }
}

// --- the kernel's own answers

struct Listener {
  base::UniqueFd fd;
  uint16_t port = 0;
};

Listener Listen() {
  Listener l;
  l.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel pick a free one; getsockname below writes the chosen
  // port back into `addr`.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets a client's connect finish before accept is called, so one thread can do both
  // in turn.
  EXPECT_EQ(::listen(l.fd.get(), 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return l;
}

// A client socket of `family` connected to 127.0.0.1:`port` (IPv6: through
// the IPv4-mapped address).
base::UniqueFd Connect(int family, uint16_t port) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    // An IPv6 socket connected this way talks IPv4 to the listener. The accepted end is AF_INET
    // while the client's is AF_INET6, so the kernel's reply takes the mapped branch of
    // SameAddress.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  return fd;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owners = SocketOwners::Open();
    // A skip in SetUp keeps the test body from running, so the tests may use `owners_` without a
    // null check.
    if (!owners.ok()) GTEST_SKIP() << owners.error().message();
    owners_ = std::move(*owners);
  }
  std::unique_ptr<SocketOwners> owners_;
};

TEST_F(KernelTest, TheOwnerOfEachEndAndOfTheListener) {
  Listener l = Listen();
  auto listener = OwnSocketId(l.fd.get());
  ASSERT_TRUE(listener.ok());
  // A listener has no other end, so Ends leaves this port zero.
  EXPECT_EQ(listener->dport, 0);
  auto uid = owners_->Owner(*listener);
  ASSERT_TRUE(uid.ok()) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());

  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    base::UniqueFd client = Connect(family, l.port);
    base::UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    auto peer = PeerSocketId(accepted.get());
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    // Seen from the client's side, the destination is the listener.
    EXPECT_EQ(peer->dport, l.port);
    uid = owners_->Owner(*peer);
    ASSERT_TRUE(uid.ok()) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    // The other end named from its own side is the same socket.
    auto from_client = OwnSocketId(client.get());
    ASSERT_TRUE(from_client.ok());
    // Only the port is compared: for the IPv6 client the two ids differ in family and in address
    // form, though they name one socket.
    EXPECT_EQ(from_client->sport, peer->sport);
  }

  // A four-tuple nobody holds.
  SocketId nobody = Loopback(1, l.port);
  // The listener exists, but no client is connected to it from port 1, so the tuple must match in
  // full to be found.
  uid = owners_->Owner(nobody);
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.error().message(), "no such socket");
  // A descriptor that is no TCP/IP socket.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is no socket at all, so this already fails at getsockname.
  EXPECT_FALSE(PeerSocketId(pipe_fds[0]).ok());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The socket of another user's process is named as that user's.
TEST_F(KernelTest, AnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as another user";
  constexpr uid_t kOther = 65534;
  Listener l = Listen();
  // Tells the parent when the child has connected.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first: once the uid is no longer root's, the process may not change its gid.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
      // _exit leaves without running the exit handlers and stream flushes copied from the parent.
      _exit(2);
    }
    // Opened after the change of user, since a socket belongs to the user who creates it.
    base::UniqueFd fd = Connect(AF_INET, l.port);
    (void)!::write(ready[1], "x", 1);
    // Blocking here keeps the child's socket open while the parent asks who owns it.
    char c;
    (void)!::read(fd.get(), &c, 1);  // until the parent closes its end
    _exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its copy of the write end, so if the child dies before connecting this
  // read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  base::UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto peer = PeerSocketId(accepted.get());
  ASSERT_TRUE(peer.ok());
  auto uid = owners_->Owner(*peer);
  ASSERT_TRUE(uid.ok()) << uid.error().message();
  EXPECT_EQ(*uid, kOther);
  // Must come before waitpid: closing this end is what ends the child's read, and otherwise each
  // process would wait for the other.
  accepted.Reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace recording::handover
