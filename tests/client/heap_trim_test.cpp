// The heap trim after a quiet spell of the UI thread, on a hand-driven clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/heap_trim.hpp"
#include "client/scheduler.hpp"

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

}  // namespace
