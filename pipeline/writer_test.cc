#include "pipeline/writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pipeline {
namespace {

TEST(Writer, WritesChunksInOrderAndLargeOnesInFull) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Channel<std::string> chunks(1);
  base::Signal done;
  std::atomic<bool> failed{false};
  std::thread writer([&] { RunWriter(chunks, fds[1], &failed, done); });
  std::string want;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      std::string chunk(300000 + i, static_cast<char>('a' + i));  // larger than a pipe's buffer
      want += chunk;
      chunks.Send(std::move(chunk));
    }
    chunks.Close();
  });
  std::string got;
  char buf[65536];
  while (!done.closed() || got.size() < 900003) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
    if (got.size() == 900003) break;
  }
  producer.join();
  writer.join();
  EXPECT_TRUE(done.closed());
  EXPECT_FALSE(failed);
  EXPECT_EQ(got, want);
  close(fds[0]);
  close(fds[1]);
}

TEST(Writer, AfterAFailedWriteDrainsWithoutWriting) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody reads: every write fails
  base::Channel<std::string> chunks(1);
  base::Signal done;
  std::atomic<bool> failed{false};
  std::thread writer([&] { RunWriter(chunks, fds[1], &failed, done); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(chunks.Send("chunk"));  // never stalls
  chunks.Close();
  writer.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(done.closed());
  close(fds[1]);
}

}  // namespace
}  // namespace pipeline
