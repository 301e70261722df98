// The heap trim after a quiet spell of the UI thread, on a hand-driven clock,
// and the cap on glibc's arenas.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/heap_trim.hpp"
#include "client/scheduler.hpp"
#include "tests/fixtures/env_var.hpp"
#include "tests/fixtures/sanitizer.hpp"

using namespace std::chrono_literals;
using tessal::client::ManualScheduler;
using tessal::client::TrimWhenQuiet;

namespace {

struct Trims {
    ManualScheduler loop;
    int trimmed = 0;
    TrimWhenQuiet sched{loop, 2s, 30s, [this] { ++trimmed; }};
};

TEST(TrimWhenQuiet, PostedWorkRunsAndOneTrimFollowsOnceTheLoopIsQuiet) {
    Trims t;
    std::vector<int> ran;
    t.sched.post([&] { ran.push_back(1); });
    t.sched.post_after(500ms, [&] { ran.push_back(2); });
    t.loop.run_pending();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    t.loop.advance(500ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // Two seconds after the last work, not after the first.
    t.loop.advance(1900ms);
    EXPECT_EQ(t.trimmed, 0);
    t.loop.advance(200ms);
    EXPECT_EQ(t.trimmed, 1);
    EXPECT_EQ(t.sched.trims(), 1);
    // Nothing ran since: no further trim.
    t.loop.advance(60s);
    EXPECT_EQ(t.trimmed, 1);
}

TEST(TrimWhenQuiet, NoWorkNoTrim) {
    Trims t;
    t.loop.advance(60s);
    EXPECT_EQ(t.trimmed, 0);
}

TEST(TrimWhenQuiet, EachBurstIsFollowedByItsOwnTrim) {
    Trims t;
    t.sched.post([] {});
    t.loop.advance(3s);
    EXPECT_EQ(t.trimmed, 1);
    t.sched.post([] {});
    t.loop.advance(1s);
    EXPECT_EQ(t.trimmed, 1);
    t.loop.advance(2s);
    EXPECT_EQ(t.trimmed, 2);
}

// Work every second keeps the loop from falling quiet: the trim comes at the
// longest wait after the first of that work.
TEST(TrimWhenQuiet, ABusyLoopIsTrimmedAtTheLongestWait) {
    Trims t;
    for (int s = 0; s < 65; ++s) {
        t.sched.post([] {});
        t.loop.advance(1s);
        if (s == 28) {
            EXPECT_EQ(t.trimmed, 0) << "after " << s + 1 << " s";
        }
    }
    EXPECT_EQ(t.trimmed, 2);
}

#if defined(__GLIBC__)
int heap_arenas() {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* f = ::open_memstream(&buf, &len);
    ::malloc_info(0, f);
    std::fclose(f);
    const std::string xml(buf, len);
    std::free(buf);
    int n = 0;
    for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
    return n;
}

// glibc's arenas while eight threads each hold a block at once.
int arenas_while_eight_threads_allocate() {
    constexpr int threads = 8;
    std::latch allocated(threads), release(1);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            auto* p = static_cast<volatile char*>(std::malloc(64 * 1024));
            p[0] = 1;
            allocated.count_down();
            release.wait();
            std::free(const_cast<char*>(p));
        });
    allocated.wait();
    const int n = heap_arenas();
    release.count_down();
    for (auto& t : pool) t.join();
    return n;
}

// Each test runs in a process of its own (ctest): the cap, once set, holds
// for the rest of the process, and arenas once made stay.
TEST(HeapArenas, AValueTheUserSetStands) {
    const tessal::tests::EnvVar users("MALLOC_ARENA_MAX", "6");
    tessal::client::limit_heap_arenas();
    EXPECT_STREQ(std::getenv("MALLOC_ARENA_MAX"), "6");
    if (TESSAL_ASAN) GTEST_SKIP() << "the sanitizer's allocator has no arenas";
    if (heap_arenas() > 1) GTEST_SKIP() << "earlier tests of this process made arenas";
    // glibc read the variable when the process started: no cap now.
    EXPECT_GT(arenas_while_eight_threads_allocate(), tessal::client::HEAP_ARENAS);
}

TEST(HeapArenas, ThreadsShareTheCappedArenasAndChildrenInheritTheCap) {
    const tessal::tests::EnvVar unset("MALLOC_ARENA_MAX", std::nullopt);
    tessal::client::limit_heap_arenas();
    // What the engine's web and network processes start with.
    EXPECT_STREQ(std::getenv("MALLOC_ARENA_MAX"), std::to_string(tessal::client::HEAP_ARENAS).c_str());
    if (TESSAL_ASAN) GTEST_SKIP() << "the sanitizer's allocator has no arenas";
    const int before = heap_arenas();
    EXPECT_LE(arenas_while_eight_threads_allocate(), std::max(before, tessal::client::HEAP_ARENAS));
}
#endif

}  // namespace
