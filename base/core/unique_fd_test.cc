#include "base/core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverWayItGoes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));  // moved: only b closes it
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // c's old descriptor is closed, b's taken over
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));

  ASSERT_EQ(pipe(fds), 0);
  UniqueFd kept(fds[0]);
  const int released = kept.Release();  // the caller's to close now
  kept.Reset(fds[1]);
  kept.Reset(fds[1]);  // the same descriptor again: still open
  EXPECT_TRUE(IsOpen(released));
  EXPECT_TRUE(IsOpen(fds[1]));
  kept.Reset();
  EXPECT_FALSE(IsOpen(fds[1]));
  close(released);
}

}  // namespace
}  // namespace base
