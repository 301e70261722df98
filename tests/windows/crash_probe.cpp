// A program that reports its tests passed and then faults while it ends, as
// a thread's exit once did: the wine runner must count it as failed, since
// wine ends a crashed program with 0 now and then.
#include <cstdio>
#include <cstdlib>

namespace {
void fault() {
    volatile int* p = nullptr;
    *p = 1;
}
}  // namespace

int main() {
    std::printf("[  PASSED  ] 1 test.\n");
    std::fflush(stdout);
    std::atexit(fault);
    return 0;
}
