// core/process and core/tempfile on their Windows road, with a child program
// of our own in place of the POSIX tools of the Linux tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace p = tessal::core::process;

namespace {

const std::string child = PROCESS_CHILD;

}  // namespace

TEST(Process, CapturesOutputExitCodeAndInput) {
    auto r = p::run({child, "io"}, {.input = "hello\n"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out:hello\r\n");
    EXPECT_EQ(r.err, "err\r\n");
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsArriveUnchanged) {
    // Each case needs its own quoting on a Windows command line.
    auto r = p::run({child, "args", "a b", "", "say \"hi\"", "end\\", "dir\\ x\\\\", "$(echo no)", ";rm"});
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.out, "a b||say \"hi\"|end\\|dir\\ x\\\\|$(echo no)|;rm|");
}

TEST(Process, EnvironmentIsAddedAndRemoved) {
    SetEnvironmentVariableW(L"TESSAL_TEST_DROP", L"1");
    _putenv("TESSAL_TEST_DROP=1");
    // Windows names have no case: the removal names it in lower case.
    auto r = p::run({child, "env", "TESSAL_TEST_ADD", "TESSAL_TEST_DROP"},
                    {.env = {{"TESSAL_TEST_ADD", "yes"}, {"tessal_test_drop", std::nullopt}}});
    EXPECT_EQ(r.out, "yes-gone\r\n");
}

TEST(Process, TimeoutEndsTheChildAndItsChildren) {
    // The tree waits ten minutes: a run ended well before that was ended by
    // its time-out. A run that ended before the child named its grandchild
    // (a loaded machine) proves nothing and is made again with more time.
    p::RunResult r;
    std::chrono::steady_clock::duration took{};
    for (auto limit = std::chrono::milliseconds(1500); limit <= std::chrono::minutes(1) && r.out.empty(); limit *= 2) {
        auto start = std::chrono::steady_clock::now();
        r = p::run({child, "tree"}, {.timeout = limit});
        took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, std::chrono::minutes(5));
    ASSERT_FALSE(r.out.empty());
    int grandchild = std::stoi(r.out);
    // Its end is awaited, bounded only against a hang: on its own it would live ten minutes.
    auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (p::alive(grandchild) && std::chrono::steady_clock::now() < hang) Sleep(20);
    EXPECT_FALSE(p::alive(grandchild));
    if (p::alive(grandchild)) p::terminate(grandchild, std::chrono::milliseconds(500));
}

TEST(Process, TimeoutCancelsAReadOfAPipeHeldOutsideTheJob) {
    // A process the job does not hold, which the child gives a copy of its
    // output pipe: only cancelling the read ends the run.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION holder{};
    std::wstring cmd = L"\"" + std::wstring(child.begin(), child.end()) + L"\" sleep 120000";
    ASSERT_TRUE(
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &holder));
    // The child says when it has lent the pipe; a run that ended before
    // (a loaded machine) proves nothing and is made again with more time.
    p::RunResult r;
    for (auto limit = std::chrono::milliseconds(1500); limit <= std::chrono::minutes(1) && r.out.empty(); limit *= 2)
        r = p::run({child, "lend", std::to_string(holder.dwProcessId)}, {.timeout = limit});
    TerminateProcess(holder.hProcess, 0);
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "lent\r\n") << "what was read before the cancel is kept";
}

TEST(Process, BatchFilesTakeOutsideTextAsText) {
    // cmd.exe reads a batch file's command line before the batch does: none
    // of its operators, variables or escapes may act on an argument.
    tessal::core::TempFile bat(".bat");
    bat.write("@\"" + child + "\" args %*\r\n");
    const std::vector<std::string> args = {"a&b",  "x|y",        "<in>",   ">out", "^caret",  "(paren)",
                                           "!OS!", "say \"hi\"", "sp ace", "",     "trail\\", "semi;colon,comma=eq"};
    std::vector<std::string> argv = {bat.path().string()};
    std::string expected;
    for (const auto& a : args) {
        argv.push_back(a);
        expected += a + "|";
    }
    auto r = p::run(argv);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    // What no quoting keeps from cmd.exe is refused before anything runs.
    for (const char* unsafe : {"100%", "%PATH%", "one\ntwo", "cr\rlf"}) {
        auto refused = p::run({bat.path().string(), "fine", unsafe});
        EXPECT_FALSE(refused.started) << unsafe;
        EXPECT_NE(refused.start_error.find("cmd.exe would act on it"), std::string::npos) << refused.start_error;
    }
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
        std::ifstream in(path);
        std::string s;
        in >> s;
        EXPECT_EQ(s, "xy");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
