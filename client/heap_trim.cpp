/*
 * Tunes glibc's allocator and wraps a scheduler so that a trim follows bursts of work. A posted
 * task runs on the inner scheduler and then notes its time; the first note arms one delayed check,
 * which re-arms itself until a wait has run out. The mutex guards those times and flags.
 */
#include "client/heap_trim.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessal::client {

void release_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void limit_heap_arenas(int arenas) {
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"))) return;
    ::mallopt(M_ARENA_MAX, arenas);
    ::setenv("MALLOC_ARENA_MAX", std::to_string(arenas).c_str(), 0);
#else
    (void)arenas;
#endif
}

TrimWhenQuiet::TrimWhenQuiet(Scheduler& inner, std::chrono::milliseconds quiet, std::chrono::milliseconds max_wait,
                             std::function<void()> trim)
    : inner_(inner), quiet_(quiet), max_wait_(max_wait), trim_(std::move(trim)) {}

void TrimWhenQuiet::post(std::function<void()> fn) {
    inner_.post([this, fn = std::move(fn)] {
        fn();
        note_work();
    });
}

void TrimWhenQuiet::post_after(std::chrono::milliseconds d, std::function<void()> fn) {
    inner_.post_after(d, [this, fn = std::move(fn)] {
        fn();
        note_work();
    });
}

void TrimWhenQuiet::note_work() {
    std::lock_guard lk(mu_);
    const auto t = inner_.now();
    if (!dirty_) first_ = t;
    dirty_ = true;
    last_ = t;
    if (armed_) return;
    armed_ = true;
    inner_.post_after(quiet_, [this] { check(); });
}

void TrimWhenQuiet::check() {
    {
        std::lock_guard lk(mu_);
        const auto t = inner_.now();
        if (t - last_ < quiet_ && t - first_ < max_wait_) {
            // With the defaults, work at 0 s and 1.5 s makes the check at 2 s re-arm for 1.5 s;
            // ceil keeps it from waking a fraction early.
            const auto next = std::min(last_ + quiet_, first_ + max_wait_) - t;
            inner_.post_after(std::chrono::ceil<std::chrono::milliseconds>(next), [this] { check(); });
            return;
        }
        armed_ = false;
        dirty_ = false;
    }
    // Runs unlocked, with the flags already cleared, so work noted meanwhile arms a new check.
    trim_();
    ++trims_;
}

}  // namespace tessal::client
