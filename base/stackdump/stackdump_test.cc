#include "base/stackdump/stackdump.h"

#include <gtest/gtest.h>

namespace base::stackdump {
namespace {

TEST(CallerText, StartsAtTheCaller) {
  const std::string t = CallerText(0);
  EXPECT_EQ(t.rfind("thread ", 0), 0u) << t;
  EXPECT_NE(t.find("\nbase::stackdump::(anonymous namespace)::CallerText_StartsAtTheCaller_Test::TestBody(...)\n"),
            std::string::npos)
      << t;
}

}  // namespace
}  // namespace base::stackdump
