#pragma once
// When the station asks for a newer release (each time the shell opens, at
// most once per interval after a good answer, or when the user asks), and what
// the user then sees: the update dialog with its store or download link, or a
// short message.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/upgradecheck.hpp"

namespace tessal::controllers::app {
class Messages;
}
namespace tessal::models::settings {
class SettingsStore;
}

namespace tessal::services::upgradeclock {

using controllers::app::Messages;
using models::settings::SettingsStore;
using upgradecheck::ReleaseLatest;
using upgradecheck::UpdateCheckResult;

// Settings readers; a null store gives the defaults.
std::string update_server_url(SettingsStore* settings);
std::string update_channel(SettingsStore* settings);
bool update_check_enabled(SettingsStore* settings);
double update_interval_hours(SettingsStore* settings);

// The running application's version as the about entry shows it.
struct AboutInfo {
    std::string version{};
    nlohmann::json build_number = 0;
};
std::optional<AboutInfo> load_about_info(std::string_view platform);

struct RunUpdateCheckOptions {
    bool manual = false;
};
// One gated check on the calling (worker) thread; its result reaches the UI
// loop through the page's task runner. Never throws past its gates.
void run_update_check(Messages& app, RunUpdateCheckOptions options = {});
// On the UI loop when the shell opens.
void schedule_update_check(Messages& app);
// On the UI loop when the user asks.
void check_updates_manual(Messages& app);

struct UpgradePlan {
    std::string primary_label{};  // "" offers no button
    std::string hint{};
    bool open_url = false;
    std::string url{};
    bool operator==(const UpgradePlan&) const = default;
};
UpgradePlan upgrade_plan(std::string_view platform, const std::optional<ReleaseLatest>& latest);

namespace detail {
struct ApplyResultOptions {
    bool manual = false;
    std::string platform{};
};
void apply_result(Messages& app, const UpdateCheckResult& result, const ApplyResultOptions& options);
// True when the link's host is one of the hosts (or a sub-domain of one), or
// its scheme is one of the "scheme://" entries.
bool url_matches(std::string_view url, const std::vector<std::string>& hints);
std::string strip_html(std::string_view html);

extern const std::vector<std::string> IOS_STORE_HINTS;
extern const std::vector<std::string> ANDROID_STORE_HINTS;

// Test seams: a monotonic clock in seconds, the certificate authority the
// request trusts, and a fresh module state.
void set_clock(std::function<double()> clock);
void set_ca_file(std::string path);
void reset_state();
bool check_in_flight();
// Worker runs started by schedule_update_check and check_updates_manual that have ended.
unsigned finished_runs();
}  // namespace detail

}  // namespace tessal::services::upgradeclock
