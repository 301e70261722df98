#pragma once
// What the customer display's source files share: the module's logger, the
// helpers patronscreen.cpp keeps for the desktop side, and small text checks.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "services/patronscreen.hpp"

namespace tessal::platform::display_host {}
namespace tessal::core::text {}

namespace tessal::services::patronscreen {

namespace host = tessal::platform::display_host;
namespace text = tessal::core::text;

namespace internal {

inline constexpr core::logging::ModuleLogger log{"services.patronscreen"};

// Remembers a started browser so that closing can end it.
void track_process(int pid);
std::function<std::vector<Monitor>()> monitor_source();
// The text that marks the customer display's window titles.
const char* marker();
// True when a browser process of ours was started for it (false: the default browser took it).
bool open_url_external(const std::string& url, const std::optional<Monitor>& monitor);
// The closing sweeps: the display windows asked to close, the browsers of
// the display's profile ended; each gives how many it reached.
int close_patronscreen_hwnds();
int kill_profile_browsers();

inline bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace internal

}  // namespace tessal::services::patronscreen
