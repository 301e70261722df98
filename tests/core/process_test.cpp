/*
 * Runs real POSIX programs (sh, printf, sleep) through the process wrapper and checks what comes
 * back: both streams, the exit code, arguments, environment edits, the time-out and detached
 * starts. The last test covers a temporary file that lives as long as its owner's scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace p = tessal::core::process;

TEST(Process, CapturesOutputExitCodeAndInput) {
    auto r = p::run({"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"}, {.input = "hello\n"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out:hello\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgvIsNotAShellString) {
    auto r = p::run({"printf", "%s|", "a b", "$(echo no)", ";rm"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b|$(echo no)|;rm|");
}

TEST(Process, EnvironmentIsAddedAndRemoved) {
    ::setenv("TESSAL_TEST_DROP", "1", 1);
    // The shell prints "gone" when the second name is unset or empty, so "yes-gone" proves both
    // edits: one name added, and one that this process has set kept from the child.
    auto r = p::run({"sh", "-c", "echo ${TESSAL_TEST_ADD}-${TESSAL_TEST_DROP:-gone}"},
                    {.env = {{"TESSAL_TEST_ADD", "yes"}, {"TESSAL_TEST_DROP", std::nullopt}}});
    EXPECT_EQ(r.out, "yes-gone\n");
}

TEST(Process, TimeoutKillsTheChildAndItsChildren) {
    auto start = std::chrono::steady_clock::now();
    // One sleep runs in the background, so ending the shell alone would leave it holding the
    // output pipe for 30 seconds, which the 10-second bound below would show.
    auto r = p::run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Process, MissingProgramIsNotStarted) {
    auto r = p::run({"tessal-no-such-program-xyz"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.start_error.empty());
    EXPECT_FALSE(p::spawn({"tessal-no-such-program-xyz"}).has_value());
}

TEST(Process, SpawnDetachedAndTerminate) {
    auto pid = p::spawn({"sleep", "30"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(p::alive(*pid));
    p::terminate(*pid, std::chrono::milliseconds(500));
    EXPECT_FALSE(p::alive(*pid));
}

TEST(TempFile, RemovedWhenOwnerGoes) {
    std::filesystem::path path;
    {
        tessal::core::TempFile f(".pdf");
        path = f.path();
        EXPECT_EQ(path.extension(), ".pdf");
        f.write(std::string_view("abc"));
        std::ifstream in(path);
        std::string s;
        in >> s;
        EXPECT_EQ(s, "abc");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
