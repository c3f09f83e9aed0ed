#include "base/init/init.h"

#include <gtest/gtest.h>

namespace base::init {
namespace {

TEST(Init, NotInitialized) { EXPECT_FALSE(Initialized()); }

}  // namespace
}  // namespace base::init
