#pragma once
// The spool worker: a RAW job handed to a child process (the station's own
// executable run as `--worker win_spool_subprocess`) instead of the spooler in
// this process. One request goes in on the child's standard input as JSON; the
// reply is the last line of its standard output.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::printing::spoolworker {

inline constexpr const char* WORKER_NAME = "win_spool_subprocess";
inline constexpr const char* SWITCH_VARIABLE = "PELMAR_WIN_SPOOL_SUBPROCESS";
// A request larger than this is refused by the worker (a receipt is well
// under a megabyte of Base64).
inline constexpr std::size_t MAX_REQUEST_BYTES = 64u * 1024 * 1024;
inline constexpr std::size_t MAX_PRINTER_NAME = 256;  // wider than any queue name the spooler accepts
inline constexpr std::chrono::seconds WORKER_TIMEOUT{30};

struct SpoolWorkerRequest {
    std::string printer;
    std::string doc_name;
    bool paged = true;
    std::vector<std::uint8_t> data;
};
// {"printer","doc_name","paged","data_b64"} in that order, non-ASCII kept as UTF-8.
std::string serialize_request(const SpoolWorkerRequest& request);
// The worker's reading of a request; throws tessal::Error (ErrorKind::invalid)
// with the reason when it is not one.
SpoolWorkerRequest parse_request(std::string_view text);

// The reply: the last line of the output (after trimming) as JSON, or an
// empty object when that line is no JSON.
nlohmann::json reply_of(std::string_view output);
// A JSON value's truth as the reply reads it: false, null, 0, "", [] and {}
// are false.
bool truthy(const nlohmann::json& value);

// Whether the switch's value turns the worker on ("1", "true", "yes" once
// trimmed and lower-cased).
bool switch_on(const char* value);

// Body of the worker child; its exit code.
int run_win_spool_subprocess(std::istream& in, std::ostream& out, std::ostream& err);

struct WorkerRun {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts worker processes. Throws tessal::Error when the child cannot be
// started or its input cannot be written.
class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    // Runs the child with `input` as its whole standard input and waits at
    // most `timeout` (then kills it and answers timed_out).
    virtual WorkerRun run(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout) = 0;
    // Starts the child with `input` on its standard input, its output
    // discarded, and does not wait; its process id.
    virtual std::uint32_t start(const std::vector<std::string>& argv, const std::string& input) = 0;
};

// The launcher in use: one installed by set_worker_launcher, else the real one
// on Windows, else none.
std::shared_ptr<WorkerLauncher> system_worker_launcher();
void set_worker_launcher(std::shared_ptr<WorkerLauncher> launcher);

namespace detail {
// One argument as the Windows command-line splitter reads it back.
std::wstring quote_argument(const std::wstring& arg);
// The system's own launcher, made anew: the Windows one
// (platform/windows/spoolworker_win32.cpp), elsewhere none.
std::shared_ptr<WorkerLauncher> new_system_launcher();
}  // namespace detail

}  // namespace tessal::services::printing::spoolworker
