// Closing sweeps: windows and profile browsers the customer display left.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/display_host.hpp"
#include "services/patronscreen.hpp"
#include "services/patronscreen/internal.hpp"

namespace tessal::services::patronscreen {

namespace fs = std::filesystem;
using namespace internal;

// ---- closing sweeps ----

namespace {

// Reads lines such as "ProcessId=4120". wmic ends its lines with carriage returns, which would
// fail the digit check if left on; an empty value fails it too and is skipped.
std::vector<int> parse_wmic_pids(const std::string& output) {
    std::vector<int> pids;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        line = text::trim(line);
        if (line.rfind("ProcessId=", 0) != 0) continue;
        std::string v = line.substr(line.find('=') + 1);
        if (!all_digits(v)) continue;
        if (auto n = text::to_int(v)) pids.push_back(static_cast<int>(*n));
    }
    return pids;
}

}  // namespace

namespace internal {

// Matches by the marker alone, since no URL is known here. The number returned is that of windows
// asked to close; they may still be open when this returns.
int close_patronscreen_hwnds() {
    if (host::platform_id() != "win32") return 0;
    auto* windows = host::system_windows();
    if (!windows) return 0;
    std::vector<std::intptr_t> found;
    for (const auto& w : windows->top_windows())
        if (w.visible && text::lower(w.title).find(marker()) != std::string::npos) found.push_back(w.handle);
    for (auto h : found) windows->post_close(h);
    return static_cast<int>(found.size());
}

// Finds processes by the profile folder's name in their command line, so this pattern must follow
// the folder made by patronscreen_profile. A query that does not start or takes over 8 s ends the
// sweep with 0.
int kill_profile_browsers() {
    if (host::platform_id() != "win32") return 0;
    auto r = core::process::run(
        {"wmic", "process", "where", "CommandLine like '%patronscreen_profile%'", "get", "ProcessId", "/format:list"},
        {.timeout = std::chrono::seconds(8)});
    if (!r.started || r.timed_out) {
        log().debug("wmic 查客显进程失败: %s", r.timed_out ? std::string("timeout") : r.start_error);
        return 0;
    }
    int killed = 0;
    for (int pid : parse_wmic_pids(r.out)) {
        // /T takes the child processes along and /F ends them without asking. The count is of
        // taskkill runs that finished in time; their exit code is not read.
        auto k = core::process::run({"taskkill", "/PID", std::to_string(pid), "/T", "/F"},
                                    {.timeout = std::chrono::seconds(5)});
        if (k.started && !k.timed_out) ++killed;
    }
    return killed;
}

}  // namespace internal

}  // namespace tessal::services::patronscreen
