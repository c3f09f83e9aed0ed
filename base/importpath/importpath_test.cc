#include "base/importpath/importpath.h"
#include <gtest/gtest.h>
