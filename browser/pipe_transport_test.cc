// The record reader on hostile inputs, and the pipe transport on real pipes:
// records both ways, the ends of the stream, and Close waking a blocked
// Read or Send.
#include "browser/pipe_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser {
namespace {

using namespace std::chrono_literals;

struct ReaderCase {
  const char* name;
  std::vector<std::string> feeds;
  size_t limit;
  std::vector<std::string> records;  // taken before the end or the error
  std::string end;                   // AtEnd's text, or Next's error
};

TEST(RecordReaderTest, HostileInputs) {
  using namespace std::string_literals;
  const std::string big(200000, 'x');
  const std::vector<ReaderCase> cases = {
      {"two records in one feed", {"{}\0[1]\0"s}, 64, {"{}", "[1]"}, "EOF"},
      {"a record over several feeds",
       {"ab", "c", "\0d"s},
       64,
       {"abc"},
       "pipe: end of file in the middle of a record (1 bytes)"},
      {"empty records", {"\0\0"s}, 64, {"", ""}, "EOF"},
      {"end of file mid-record",
       {"{\"id\":1"},
       64,
       {},
       "pipe: end of file in the middle of a record (7 bytes)"},
      {"a record exactly at the limit", {"1234\0"s}, 4, {"1234"}, "EOF"},
      {"a whole record over the limit",
       {"ok\0"s, "12345\0"s},
       4,
       {"ok"},
       "pipe: record longer than 4 bytes"},
      {"an endless record over the limit",
       {"12", "345"},
       4,
       {},
       "pipe: record longer than 4 bytes"},
      {"a large record", {big.substr(0, 70000), big.substr(70000), "\0"s}, 1 << 20, {big}, "EOF"},
      {"bytes that are no JSON pass as they are", {"\xff\xfe\0"s}, 64, {"\xff\xfe"}, "EOF"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader(c.limit);
    std::vector<std::string> got;
    std::string err;
    for (const std::string& f : c.feeds) {
      reader.Feed(f);
      std::string rec;
      for (;;) {
        base::Result<bool> r = reader.Next(&rec);
        if (!r.ok()) {
          err = r.error().message();
          break;
        }
        if (!*r) break;
        got.push_back(rec);
      }
      if (!err.empty()) break;
    }
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(err.empty() ? reader.AtEnd().message() : err, c.end);
  }
}

// Our transport on two pipes, with the peer's ends.
struct Pair {
  std::unique_ptr<Transport> transport;
  int peer_read = -1;   // what the transport sends
  int peer_write = -1;  // what the transport reads
  Pair() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    auto t = NewPipeTransport(a[0], b[1]);
    EXPECT_TRUE(t.ok());
    transport = std::move(*t);
    peer_write = a[1];
    peer_read = b[0];
  }
  ~Pair() {
    transport.reset();
    if (peer_read >= 0) ::close(peer_read);
    if (peer_write >= 0) ::close(peer_write);
  }
  void PeerWrite(std::string_view s) {
    ASSERT_EQ(::write(peer_write, s.data(), s.size()), s.size());
  }
};

TEST(PipeTransportTest, SendsEachMessageWithItsNulAndReadsWholeRecords) {
  Pair p;
  OutgoingMessage m;
  m.buffer().append(R"({"id":1})");
  ASSERT_FALSE(p.transport->Send(m));
  EXPECT_EQ(m.payload(), R"({"id":1})");  // the buffer is the caller's again
  char buf[64];
  ASSERT_EQ(::read(p.peer_read, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), std::string("{\"id\":1}\0", 9));

  p.PeerWrite(std::string("{\"a\":1}\0{\"b\"", 12));
  std::string got;
  ASSERT_FALSE(p.transport->Read(&got));
  EXPECT_EQ(got, R"({"a":1})");
  p.PeerWrite(std::string(":2}\0", 4));
  ASSERT_FALSE(p.transport->Read(&got));
  EXPECT_EQ(got, R"({"b":2})");
  // The browser going away: the end of its pipe, in the middle of a record.
  p.PeerWrite("{\"c\"");
  ::close(p.peer_write);
  p.peer_write = -1;
  EXPECT_EQ(p.transport->Read(&got).message(),
            "pipe: end of file in the middle of a record (4 bytes)");
  EXPECT_EQ(p.transport->Read(&got).message(),
            "pipe: end of file in the middle of a record (4 bytes)");
}

TEST(PipeTransportTest, CloseWakesABlockedReadAndABlockedSend) {
  Pair p;
  auto read = std::async(std::launch::async, [&] {
    std::string got;
    return p.transport->Read(&got);
  });
  // A send larger than the pipe holds, to a peer that does not read.
  auto send = std::async(std::launch::async, [&] {
    OutgoingMessage m;
    m.buffer().append(std::string(4 << 20, 'x'));
    return p.transport->Send(m);
  });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(send.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(p.transport->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get().message(), "use of closed pipe");
  EXPECT_EQ(send.get().message(), "use of closed pipe");
  // The write end is closed: the peer sees the end of file after what came.
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p.peer_read, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
  OutgoingMessage m;
  EXPECT_EQ(p.transport->Send(m).message(), "use of closed pipe");
}

TEST(PipeTransportTest, WritingToAGoneBrowserIsAnErrorNotASignal) {
  // SIGPIPE keeps its default action here: a signal would kill the test.
  Pair p;
  ::close(p.peer_read);
  p.peer_read = -1;
  OutgoingMessage m;
  m.buffer().append("{}");
  EXPECT_EQ(p.transport->Send(m).message(), "Broken pipe");
}

TEST(PipeTransportTest, ARecordOverTheLimitIsRefusedBeforeAnythingIsWritten) {
  Pair p;
  OutgoingMessage m;
  m.buffer().append(std::string(kMaxPipeRecord + 1, 'x'));
  EXPECT_EQ(p.transport->Send(m).message(), "pipe: record longer than 103809024 bytes");
  ASSERT_EQ(::fcntl(p.peer_read, F_SETFL, O_NONBLOCK), 0);
  char c;
  EXPECT_EQ(::read(p.peer_read, &c, 1), -1);  // nothing was written
}

}  // namespace
}  // namespace browser
