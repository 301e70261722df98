#pragma once
// Trace points: a named time stamp at each step of a road (the print road from
// the page's call to the printer) that a bench turns and reads. Off unless a
// bench turned it on; then one relaxed load is all a point costs. The log's
// whole-second stamps cannot place milliseconds, these can.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tessal::core::trace {

using Clock = std::chrono::steady_clock;

struct Point {
    const char* name;  // a literal: points keep the pointer
    Clock::time_point at;
};

// At most this many points are kept until taken; later ones are dropped.
inline constexpr std::size_t MAX_POINTS = 4096;

namespace detail {
extern std::atomic<bool> enabled;
void record(const char* name);
}  // namespace detail

inline void mark(const char* name) {
    if (detail::enabled.load(std::memory_order_relaxed)) detail::record(name);
}

void enable(bool on);
// The points recorded since the last take, in the order they were made.
std::vector<Point> take();

}  // namespace tessal::core::trace
