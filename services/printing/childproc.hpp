#pragma once
// Outside programs of the printing package: one way to hand values to a
// PowerShell script, and one way to say why a child failed.
#include <chrono>
#include <map>
#include <string>

#include "core/process.hpp"

namespace tessal::services::printing::childproc {

// Runs `powershell -NoProfile -Command script`. Each value reaches the script
// as an environment variable (read there as $env:NAME), never as script text,
// so no queue name or path can change what the script does.
core::process::RunResult run_powershell(const std::string& script, const std::map<std::string, std::string>& values,
                                        std::chrono::milliseconds timeout);

// What a child left to explain itself: its standard error when that is not
// empty, else its standard output, with surrounding white space removed.
std::string output_of(const core::process::RunResult& r);

struct FailureOfOptions {
    std::chrono::milliseconds timeout{0};  // as given to the run, for the time-out text
    std::string code_prefix = {};          // put before the exit code when the child said nothing
};
// Why a run failed: the start error, "timed out after N seconds", the child's
// output, or else the exit code.
std::string failure_of(const core::process::RunResult& r, const FailureOfOptions& options = {});

}  // namespace tessal::services::printing::childproc
