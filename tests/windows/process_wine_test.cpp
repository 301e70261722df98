// core/process and core/tempfile on their Windows road, with a child program
// of our own in place of the POSIX tools of the Linux tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace p = tessal::core::process;

namespace {

// Runs a helper program, whose path the build supplies as PROCESS_CHILD, and judges the process
// layer by what that helper prints and returns. Its first argument picks the behaviour: echoing
// input, listing arguments, showing variables, starting a child of its own or sleeping. The tests
// with run wait for the result, while the spawn tests get a pid and follow it with alive and
// terminate. The last test covers temporary files, which go when their owner is destroyed.
const std::string child = PROCESS_CHILD;

}  // namespace

TEST(Process, CapturesOutputExitCodeAndInput) {
    auto r = p::run({child, "io"}, {.input = "hello\n"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 3);
    // The input ends in a bare newline and the answer in CR LF: run hands over the child's bytes
    // without translating line ends.
    EXPECT_EQ(r.out, "out:hello\r\n");
    EXPECT_EQ(r.err, "err\r\n");
    // The child did start, yet ok() is false because its exit code is 3.
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsArriveUnchanged) {
    // Each case needs its own quoting on a Windows command line.
    auto r = p::run({child, "args", "a b", "", "say \"hi\"", "end\\", "dir\\ x\\\\", "$(echo no)", ";rm"});
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    // A bar follows each argument, so the empty one after "a b" shows up as two bars in a row.
    EXPECT_EQ(r.out, "a b||say \"hi\"|end\\|dir\\ x\\\\|$(echo no)|;rm|");
}

TEST(Process, EnvironmentIsAddedAndRemoved) {
    SetEnvironmentVariableW(L"TESSAL_TEST_DROP", L"1");
    // The C runtime keeps its own copy of the environment, which SetEnvironmentVariableW does not
    // update, so the variable is set in both.
    _putenv("TESSAL_TEST_DROP=1");
    // Windows names have no case: the removal names it in lower case.
    auto r = p::run({child, "env", "TESSAL_TEST_ADD", "TESSAL_TEST_DROP"},
                    {.env = {{"TESSAL_TEST_ADD", "yes"}, {"tessal_test_drop", std::nullopt}}});
    EXPECT_EQ(r.out, "yes-gone\r\n");
}

TEST(Process, TimeoutEndsTheChildAndItsChildren) {
    auto start = std::chrono::steady_clock::now();
    auto r = p::run({child, "tree"}, {.timeout = std::chrono::milliseconds(1500)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_FALSE(r.out.empty());
    // The child prints the pid of the process it started; this also shows that output from before
    // the timeout is kept.
    int grandchild = std::stoi(r.out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p::alive(grandchild) && std::chrono::steady_clock::now() < deadline) Sleep(20);
    EXPECT_FALSE(p::alive(grandchild));
}

TEST(Process, MissingProgramIsNotStarted) {
    auto r = p::run({"tessal-no-such-program-xyz"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.start_error.empty());
    EXPECT_FALSE(p::spawn({"tessal-no-such-program-xyz"}).has_value());
}

TEST(Process, BareNamesAreFoundOnPathWithTheirEnding) {
    auto cmd = p::which("cmd");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_NE(cmd->find("cmd.exe"), std::string::npos);
    auto r = p::run({"cmd", "/c", "exit 7"});
    EXPECT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 7);
}

TEST(Process, SpawnDetachedAndTerminate) {
    auto pid = p::spawn({child, "sleep", "30000"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(p::alive(*pid));
    p::terminate(*pid, std::chrono::milliseconds(500));
    // The child would sleep for 30 seconds, and there is no polling here: it must be gone by the
    // time terminate returns.
    EXPECT_FALSE(p::alive(*pid));
}

TEST(TempFile, RemovedWhenOwnerGoes) {
    std::filesystem::path path;
    {
        tessal::core::TempFile first(".pdf");
        tessal::core::TempFile f(".pdf");
        path = f.path();
        EXPECT_NE(first.path(), f.path());
        EXPECT_EQ(path.extension(), ".pdf");
        EXPECT_EQ(path.filename().string().rfind("tessal-", 0), 0u);
        f.write(std::string_view("abc"));
        f.write(std::string_view("xy"));
        // Declared after the TempFile, so this stream closes first when the block ends; Windows
        // does not delete a file that is still open this way.
        std::ifstream in(path);
        std::string s;
        in >> s;
        // The second write replaces the content instead of adding to it, or this would read
        // "abcxy".
        EXPECT_EQ(s, "xy");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
