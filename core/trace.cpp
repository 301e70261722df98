/*
 * Collects trace points in one buffer under a mutex; the clock is read before the lock, so waiting
 * for it does not delay the stamp, and take() leaves the buffer empty.
 */
#include "core/trace.hpp"

#include <mutex>

namespace tessal::core::trace {

namespace {
std::mutex mu;
std::vector<Point> points;
}  // namespace

namespace detail {
std::atomic<bool> enabled{false};

void record(const char* name) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    if (points.size() < MAX_POINTS) points.push_back({name, now});
}
}  // namespace detail

void enable(bool on) { detail::enabled.store(on); }

std::vector<Point> take() {
    std::lock_guard lock(mu);
    std::vector<Point> out;
    out.swap(points);
    return out;
}

}  // namespace tessal::core::trace
