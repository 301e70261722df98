#pragma once
// Child processes: always an argv, never a shell string.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessal::core::process {

struct RunOptions {
    // Variables added to (or, with a value of none, removed from) the inherited environment.
    std::map<std::string, std::optional<std::string>> env = {};
    // Replace the whole environment instead of inheriting it.
    bool clear_env = false;
    std::optional<std::string> cwd = std::nullopt;
    std::optional<std::string> input = std::nullopt;  // written to stdin, then closed
    std::chrono::milliseconds timeout{30000};         // 0: no limit
    bool capture_output = true;
    std::size_t max_output = 16 * 1024 * 1024;  // per stream; the rest is dropped
};

struct RunResult {
    int exit_code = -1;      // the exit status, or -signal when killed by a signal
    bool timed_out = false;  // killed because the time-out ran out
    bool started = false;    // false when the program could not be started
    std::string out;
    std::string err;
    std::string start_error;  // why the program did not start
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it. A child
// that outlives the time-out is killed together with its process group.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SpawnOptions {
    std::map<std::string, std::optional<std::string>> env = {};
    std::optional<std::string> cwd = std::nullopt;
    bool new_session = true;  // detach from our process group and terminal
    bool quiet = true;        // stdin/stdout/stderr to /dev/null
};

// Starts a program and does not wait for it; no descriptors of ours leak into it.
// Returns the child's pid, or none when it could not be started.
std::optional<int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Whether a process with this pid exists; reaps it when it is our exited child.
bool alive(int pid);
// SIGTERM, then SIGKILL after the grace period; reaps our own children.
void terminate(int pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// The full path of a program on PATH, or none.
std::optional<std::string> which(const std::string& program);

}  // namespace tessal::core::process
