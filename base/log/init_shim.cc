// Stand-in for the init library's state until it is built.
#include <atomic>

#include "base/init/init.h"

namespace base::init {
namespace {
std::atomic<int> initState{0};
}  // namespace

bool Initialized() { return initState.load() == 1; }
void SetInitStateForTest(int state) { initState.store(state); }

}  // namespace base::init
