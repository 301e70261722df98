#pragma once
// Keeps a bench and every process it starts on cores of its own. The
// cores of a virtual machine's host need not run alike (here some took 2.7x
// as long on the same loop, and which ones changed from minute to minute):
// a side that happened onto slow cores made the comparison one of cores.
#include <sched.h>

#include <string>

namespace tessal::bench {

// The core this runs on and the next n - 1 allowed after it; "" when the
// system would not say or not pin.
inline std::string pin_to_cores(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int here = ::sched_getcpu();
    if (here < 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::string named;
    for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < n; ++i) {
        const int cpu = (here + i) % CPU_SETSIZE;
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        named += (taken++ ? "," : "") + std::to_string(cpu);
    }
    return ::sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? named : "";
}

}  // namespace tessal::bench
