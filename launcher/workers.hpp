#pragma once
// Worker children: processes the logic starts by re-running the tessal
// executable as `tessal --worker <name> [args…]`. They run headless: no window,
// no UI, just the worker's own standard streams and its exit code.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tessal::launcher::workers {

inline constexpr const char* WORKER_SWITCH = "--worker";
// The Windows spool worker: one SpoolWorkerRequest on standard input, the
// SpoolWorkerReply as the last line of standard output.
inline constexpr const char* WIN_SPOOL_SUBPROCESS = "win_spool_subprocess";

// Exit code of a worker command line that names no known worker.
inline constexpr int EXIT_UNKNOWN_WORKER = 2;

using Args = std::vector<std::string>;

// The command line that runs worker `name` through executable `exe`.
Args worker_command(const std::string& exe, const std::string& name);
// Whether argv (program path included) is a worker child's command line.
bool is_worker_child(const Args& argv);
// Runs the worker argv names; its exit code.
int run_worker_child(const Args& argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tessal::launcher::workers
