#include "base/importpath/demangle.h"
#include <gtest/gtest.h>
