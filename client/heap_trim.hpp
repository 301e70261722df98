#pragma once
// Gives the heap's freed pages back to the system once the UI thread has
// had a quiet spell. Start-up, a screen built or a page loaded frees far more
// than it keeps, and glibc hands back by itself only the top of its main heap:
// the rest of what a burst freed stays resident until malloc_trim.
//
//   client::GlibScheduler loop;
//   client::TrimWhenQuiet sched(loop);  // the bridge posts through it
//
// Work posted to it goes on to the inner scheduler; the trim runs on the UI
// thread once no posted work has run for `quiet`, or `max_wait` after the
// first work since the last trim when the thread never falls quiet.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "client/scheduler.hpp"

namespace tessal::client {

// malloc_trim(0) where the C library has it; nothing elsewhere.
void release_free_heap();

// Holds glibc's heap to a few arenas, in this process and, through the
// environment, in the processes it starts (the engine's web and network
// processes among them). By default every thread that allocates gets an arena
// of its own, up to eight per core, and keeps what it freed apart from the
// others': the worker pool's threads and the engine's. A value the user set
// (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) stands. Call it first in
// main, before any other thread starts. Nothing where the C library is not glibc.
inline constexpr int HEAP_ARENAS = 2;
void limit_heap_arenas(int arenas = HEAP_ARENAS);

class TrimWhenQuiet : public Scheduler {
public:
    explicit TrimWhenQuiet(Scheduler& inner, std::chrono::milliseconds quiet = std::chrono::seconds(2),
                           std::chrono::milliseconds max_wait = std::chrono::seconds(30),
                           std::function<void()> trim = release_free_heap);
    void post(std::function<void()> fn) override;
    void post_after(std::chrono::milliseconds d, std::function<void()> fn) override;
    Clock::time_point now() const override { return inner_.now(); }
    bool runs_here() const override { return inner_.runs_here(); }

    int trims() const { return trims_.load(); }

private:
    void note_work();
    void check();

    Scheduler& inner_;
    const std::chrono::milliseconds quiet_, max_wait_;
    std::function<void()> trim_;
    std::mutex mu_;
    bool armed_ = false;                  // a check is posted
    bool dirty_ = false;                  // work ran since the last trim
    Clock::time_point first_{}, last_{};  // the first and the latest of that work
    std::atomic<int> trims_{0};
};

}  // namespace tessal::client
