#include "base/core/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace base {
namespace {

struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

TEST(Pool, ReusesWhatCameBackAndKeepsNoMoreThanItsLimit) {
  {
    Pool<Counted, 2> pool;
    std::vector<Counted*> taken = {pool.Get(), pool.Get(), pool.Get()};
    EXPECT_EQ(Counted::alive, 3);
    for (Counted* c : taken) pool.Put(c);
    EXPECT_EQ(Counted::alive, 2);  // the third was one too many to keep

    const std::set<Counted*> kept = {pool.Get(), pool.Get()};
    EXPECT_EQ(Counted::alive, 2);  // both came from the pool
    for (Counted* c : kept) EXPECT_TRUE(c == taken[0] || c == taken[1]);
    for (Counted* c : kept) pool.Put(c);
  }
  EXPECT_EQ(Counted::alive, 0);  // the pool deletes what it keeps
}

}  // namespace
}  // namespace base
