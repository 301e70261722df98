/*
 * Runs PowerShell scripts with their values passed through the environment, and turns the result
 * of a child process into one line of explanation.
 */
#include "services/printing/childproc.hpp"

#include "core/text.hpp"

namespace tessal::services::printing::childproc {

namespace text = tessal::core::text;

core::process::RunResult run_powershell(const std::string& script, const std::map<std::string, std::string>& values,
                                        std::chrono::milliseconds timeout) {
    core::process::RunOptions options{.timeout = timeout};
    // The script must read these by the same names.
    for (const auto& [name, value] : values) options.env[name] = value;
    return core::process::run({"powershell", "-NoProfile", "-Command", script}, options);
}

std::string output_of(const core::process::RunResult& r) { return text::trim(!r.err.empty() ? r.err : r.out); }

std::string failure_of(const core::process::RunResult& r, const FailureOfOptions& options) {
    // The order matters: a child that never started has neither output nor a real exit code, and
    // one stopped by the time limit may have left output that does not explain it.
    if (!r.started) return r.start_error;
    // Whole seconds, cut down: 2500 ms reads as 2.
    if (r.timed_out)
        return text::fmt("timed out after %s seconds", static_cast<long long>(options.timeout.count() / 1000));
    const std::string said = output_of(r);
    return said.empty() ? options.code_prefix + std::to_string(r.exit_code) : said;
}

}  // namespace tessal::services::printing::childproc
