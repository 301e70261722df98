/*
 * Answers with the system chosen at compile time unless an override is set. is_windows goes
 * through system_name and so follows the override, while program_file looks at the build macros
 * alone. One mutex guards the override.
 */
#include "platform/system.hpp"

#include <mutex>

namespace tessal::platform {

namespace {
std::mutex override_mu;
std::optional<std::string> override_name;
}  // namespace

std::string system_name() {
    {
        std::lock_guard lock(override_mu);
        // Copied while the lock is held; an override holding an empty string still counts as set.
        if (override_name) return *override_name;
    }
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#elif defined(__linux__)
    return "Linux";
#else
    return "Unknown";
#endif
}

bool is_windows() { return system_name() == "Windows"; }

std::string program_file(std::string_view stem) {
#if defined(_WIN32)
    return std::string(stem) + ".exe";
#else
    return std::string(stem);
#endif
}

void set_system_name_override(std::optional<std::string> name) {
    std::lock_guard lock(override_mu);
    override_name = std::move(name);
}

}  // namespace tessal::platform
