/*
 * Gates, runs and presents the search for a newer release. A worker thread enters through
 * run_guarded, passes the enabled switch, the in-flight flag and the interval, then makes the
 * blocking request. The outcome is posted back as a page task, where apply_result chooses between
 * the dialog, a short message and silence. upgrade_plan turns platform and download link into the
 * dialog's button and hint, with openable deciding which links may leave the program. The flags
 * and times are module-wide atomics shared by all runs, while the clock and certificate path sit
 * behind clock_mu.
 */
#include "services/upgradeclock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "controllers/app.hpp"
#include "core/address.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "ui/controls.hpp"
#include "ui/page.hpp"

#ifndef TESSAL_VERSION
#error "TESSAL_VERSION must name the build's version"
#endif

namespace tessal::services::upgradeclock {

namespace text = tessal::core::text;
using nlohmann::json;

namespace {

constexpr core::logging::ModuleLogger log{"services.upgradeclock"};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The interval is measured on a monotonic clock, so a wall clock set back
// never silences checks for the rest of the run.
std::mutex clock_mu;
// Guarded by clock_mu, as is ca_file below, because set_clock and set_ca_file may run while a
// worker reads them.
std::function<double()> clock_fn = steady_seconds;
std::string ca_file;

// The clock is called with clock_mu held, so a replacement clock must not call set_clock or
// set_ca_file itself: the mutex is not recursive.
double now_seconds() {
    std::lock_guard lock(clock_mu);
    return clock_fn();
}

// Kept apart from last_check_at because a monotonic clock starts at an arbitrary point. If it
// counted from boot, then 300 s after boot a stored 0.0 would look like a check made 300 s ago,
// and a 12 hour interval would suppress the first one.
std::atomic<bool> have_checked{false};
std::atomic<double> last_check_at{0.0};
std::atomic<bool> in_flight{false};
std::atomic<unsigned> runs_done{0};

// Reads the words for infinity and not-a-number, in any letter case and with an optional sign;
// update_interval_hours turns to it when to_real gives nothing. "-Inf" becomes minus infinity, and
// other text gives none.
std::optional<double> special_real(const std::string& t) {
    std::string s = text::lower(text::trim(t));
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.erase(0, 1);
    }
    if (s == "inf" || s == "infinity") return neg ? -INFINITY : INFINITY;
    if (s == "nan") return NAN;
    return std::nullopt;
}

// Scheme of any link, and the host of an http(s) one as the system's browser reads it.
struct Link {
    std::string scheme;
    std::string host;
};

// The scheme from the loose split stands unless parse accepts an http(s) address, so host stays
// empty for other schemes and for web addresses that parse rejects. Callers rely on that empty
// host to refuse such links.
Link link_of(std::string_view url) {
    Link l{core::address::split(text::trim(url)).scheme, ""};
    if (auto u = core::address::parse(url); u && (u->scheme == "http" || u->scheme == "https")) {
        l.scheme = u->scheme;
        l.host = u->host;
    }
    return l;
}

// Links the dialog may hand to the system: https, or the store's own scheme.
bool openable(std::string_view url, bool store_scheme_ok) {
    const Link l = link_of(url);
    if (l.scheme == "market") return store_scheme_ok;
    return l.scheme == "https" && !l.host.empty();
}

void show_update_dialog(Messages& app, const UpdateCheckResult& result, std::string_view platform) {
    // Everything below dereferences latest, so a result without a release shows nothing.
    if (!result.latest) return;
    const ReleaseLatest& latest = *result.latest;
    UpgradePlan plan = upgrade_plan(platform, latest);
    ui::Page& page = app.page;
    std::string notes = detail::strip_html(latest.release_notes);

    std::vector<std::string> lines = {text::fmt(_("A new version is available: %s"), latest.version)};
    if (latest.build_number != 0) lines.push_back(text::fmt(_("Build %s"), latest.build_number));
    if (!plan.hint.empty()) lines.push_back(plan.hint);
    if (!notes.empty()) lines.push_back(text::utf8_prefix(notes, 500));
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];

    // The button handlers are built before the dialog exists, so they share this slot, which is
    // filled just before the dialog is shown.
    auto dialog_ref = std::make_shared<ui::ControlPtr>();
    auto close_own = [&page, dialog_ref] {
        // Our own dialog, not whatever happens to be on top by now.
        if (*dialog_ref) page.close(*dialog_ref);
    };
    auto on_close = [close_own](ui::Event&) { close_own(); };
    // The link is captured by copy because plan is gone by the time the button is pressed. The
    // page is captured by reference and must outlive the dialog.
    auto on_primary = [&page, close_own, url = plan.url](ui::Event&) {
        close_own();
        if (url.empty()) return;
        page.run_task([&page, url]() -> asio::awaitable<void> { co_await page.launch_url(url); });
    };

    const bool has_action = plan.open_url && !plan.primary_label.empty();
    std::vector<ui::ControlPtr> actions;
    // A forced update gets no "Later" button. With no link to open it still needs one button, so
    // "OK" closes the modal dialog.
    if (!result.force) {
        actions.push_back(ui::TextButton::make({.text = _("Later"), .on_click = on_close}));
        if (has_action) actions.push_back(ui::FilledButton::make({.text = plan.primary_label, .on_click = on_primary}));
    } else if (has_action) {
        actions.push_back(ui::FilledButton::make({.text = plan.primary_label, .on_click = on_primary}));
    } else {
        actions.push_back(ui::FilledButton::make({.text = _("OK"), .on_click = on_close}));
    }
    auto dialog = ui::AlertDialog::make({
        .modal = true,
        .actions_alignment = "end",
        .title = ui::Text::make({.value = result.force ? _("Update required") : _("Update available")}),
        .content = ui::Text::make({.value = body, .selectable = true}),
        .actions = actions,
    });
    *dialog_ref = dialog;
    page.show_dialog(dialog);
}

}  // namespace

namespace detail {

const std::vector<std::string> IOS_STORE_HINTS = {"apps.apple.com", "itunes.apple.com"};
const std::vector<std::string> ANDROID_STORE_HINTS = {"play.google.com", "market://"};

void set_clock(std::function<double()> clock) {
    std::lock_guard lock(clock_mu);
    clock_fn = clock ? std::move(clock) : std::function<double()>(steady_seconds);
}

void set_ca_file(std::string path) {
    std::lock_guard lock(clock_mu);
    ca_file = std::move(path);
}

// Leaves the clock, the certificate path and the count of finished runs as they are, so a caller
// comparing finished_runs() must take its own starting value.
void reset_state() {
    have_checked = false;
    last_check_at = 0.0;
    in_flight = false;
}

bool check_in_flight() { return in_flight.load(); }
unsigned finished_runs() { return runs_done.load(); }

bool url_matches(std::string_view url, const std::vector<std::string>& hints) {
    const Link l = link_of(url);
    const std::string& scheme = l.scheme;
    const std::string& host = l.host;
    for (const std::string& hint : hints) {
        if (hint.size() > 3 && hint.ends_with("://")) {
            if (scheme == hint.substr(0, hint.size() - 3)) return true;
        } else if (!host.empty() && (host == hint || host.ends_with("." + hint))) {
            return true;
        }
    }
    return false;
}

// Each tag becomes a blank so that words on either side do not run together: "<b>New</b> fix"
// gives "New  fix". A "<" with no later ">", and the pair "<>", stay as text. Of the entities only
// "&nbsp;" is replaced, and that happens before trimming so that leading and trailing ones vanish
// too.
std::string strip_html(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            auto close = html.find('>', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                out += ' ';
                i = close + 1;
                continue;
            }
        }
        out += html[i++];
    }
    return text::trim(text::replace_all(std::move(out), "&nbsp;", " "));
}

void apply_result(Messages& app, const UpdateCheckResult& result, const ApplyResultOptions& options) {
    // Failures of an automatic check stay silent here; only a user who asked sees the error text.
    if (!result.ok()) {
        if (options.manual && !result.error->empty()) app.snack(*result.error);
        return;
    }
    if (result.update_available && result.latest) {
        show_update_dialog(app, result, options.platform);
        return;
    }
    if (options.manual) app.snack(_("You are up to date"));
}

}  // namespace detail

std::string update_server_url(SettingsStore* settings) {
    if (!settings) return std::string(upgradecheck::DEFAULT_UPDATE_SERVER);
    std::string v = text::trim(settings->get_param("update_server_url").value_or(""));
    return v.empty() ? std::string(upgradecheck::DEFAULT_UPDATE_SERVER) : v;
}

std::string update_channel(SettingsStore* settings) {
    if (!settings) return "stable";
    std::string v = text::trim(settings->get_param("update_channel").value_or(""));
    return v.empty() ? "stable" : v;
}

bool update_check_enabled(SettingsStore* settings) {
    if (!settings) return true;
    return settings->get_bool("update_check_enabled", true);
}

// Hours between automatic checks, never below 1: "0.5" gives 1 and "24" gives 24. Blank or
// unreadable text gives 12. "inf" is kept, which means no further automatic check after the first
// good one in this run.
double update_interval_hours(SettingsStore* settings) {
    if (!settings) return 12.0;
    std::string raw = settings->get_param("update_check_interval_hours").value_or("");
    if (text::trim(raw).empty()) raw = "12";
    std::optional<double> v = text::to_real(raw);
    if (!v) v = special_real(raw);
    if (!v) return 12.0;
    return *v > 1.0 ? *v : 1.0;  // NaN fails the test and gives 1.0
}

std::optional<AboutInfo> load_about_info(std::string_view) {
    return AboutInfo{.version = TESSAL_VERSION, .build_number = 0};
}

namespace {

std::pair<std::string, std::int64_t> local_version_build(std::string_view platform) {
    auto info = load_about_info(platform);
    if (!info) return {"", 0};
    return {info->version, upgradecheck::whole_number(info->build_number)};
}

}  // namespace

void run_update_check(Messages& app, RunUpdateCheckOptions options) {
    SettingsStore& settings = app.settings;
    if (!options.manual && !update_check_enabled(&settings)) return;
    // One check at a time: the test and the set are one step.
    if (in_flight.exchange(true)) return;
    // Declared only after the flag was won, so a run turned away above cannot clear another run's
    // flag. It releases the flag on each way out, including the interval return and exceptions.
    struct Clear {
        ~Clear() { in_flight = false; }
    } clear;

    const double now = now_seconds();
    const double interval_s = update_interval_hours(&settings) * 3600.0;
    // Only automatic runs wait for the interval; a manual one goes ahead at once.
    if (!options.manual && have_checked && now - last_check_at.load() < interval_s) return;

    const bool manual = options.manual;
    try {
        const std::string raw_platform(ui::platform_value(app.page.platform()));
        const std::string platform = upgradecheck::platform_for_page(raw_platform);
        auto [version, build] = local_version_build(platform);
        std::string ca;
        {
            // Copied in a scope of its own so that clock_mu is not held during the blocking
            // request.
            std::lock_guard lock(clock_mu);
            ca = ca_file;
        }
        UpdateCheckResult result = upgradecheck::check_for_update({
            .base_url = update_server_url(&settings),
            .platform = platform,
            .channel = update_channel(&settings),
            .current_version = version,
            .current_build = build,
            .cpu_arch = upgradecheck::host_cpu_arch(raw_platform),
            .ca_file = ca,
        });
        // Only a good answer starts a new interval, whether the run was manual or automatic. After
        // a failure the next automatic run may try again without waiting.
        if (result.ok()) {
            last_check_at = now_seconds();
            have_checked = true;
        } else {
            log().info("升级检测失败: %s", *result.error);
        }
        // Captures the result, platform and flag by value because this function has usually
        // returned before the task runs; app is a reference and must still exist then.
        app.page.run_task([&app, result, manual, platform]() -> asio::awaitable<void> {
            detail::apply_result(app, result, {.manual = manual, .platform = platform});
            co_return;
        });
    } catch (...) {
        log().exception("升级检测异常");
        if (manual) {
            // Posting the message can throw as well, for instance if run_task was what failed
            // above, so it has its own guard.
            try {
                app.page.run_task([&app]() -> asio::awaitable<void> {
                    app.snack(_("Update check failed"));
                    co_return;
                });
            } catch (...) {
                log().exception("升级检测异常");
            }
        }
    }
}

namespace {

// A worker never ends the process: whatever escapes the check is logged here.
void run_guarded(Messages& app, bool manual) {
    try {
        run_update_check(app, {.manual = manual});
    } catch (...) {
        log().exception("升级检测异常");
    }
    // Counted after the try block, so runs stopped by a gate or ended by an exception count too.
    ++runs_done;
}

}  // namespace

void schedule_update_check(Messages& app) {
    // Saves starting a thread when checks are off. run_update_check tests the setting again, and
    // the interval is tested there alone.
    if (!update_check_enabled(&app.settings)) return;
    try {
        app.page.run_thread([&app] { run_guarded(app, false); });
    } catch (...) {
        log().exception("启动升级检测线程失败");
    }
}

void check_updates_manual(Messages& app) {
    app.snack(_("Checking for updates\u2026"));
    app.page.run_thread([&app] { run_guarded(app, true); });
}

UpgradePlan upgrade_plan(std::string_view platform, const std::optional<ReleaseLatest>& latest) {
    std::string url = latest ? latest->download_url : "";
    // A download in clear could be swapped on the way: say why none is offered.
    const bool plain_http = link_of(url).scheme == "http";
    if (platform == "ios") {
        // Both tests are needed: url_matches also accepts an http link to a store host, which
        // openable then refuses.
        if (!url.empty() && detail::url_matches(url, detail::IOS_STORE_HINTS) && openable(url, false)) {
            return {_("Open App Store"), _("Please update from the App Store."), true, url};
        }
        return {"", _("iOS updates are only available from the App Store."), false, ""};
    }
    if (platform == "android") {
        if (!url.empty() && detail::url_matches(url, detail::ANDROID_STORE_HINTS) && openable(url, true)) {
            return {_("Open Play Store"), "", true, url};
        }
        if (!url.empty() && openable(url, false)) {
            return {_("Download APK"),
                    _("After download, install the APK. You may need to allow installs from unknown sources."), true,
                    url};
        }
        if (plain_http)
            return {"", _("The download link was not offered because it is not an https address."), false, ""};
        return {"", _("No download link is available for this Android build."), false, ""};
    }
    if (!url.empty() && openable(url, false)) return {_("Download"), "", true, url};
    if (plain_http) return {"", _("The download link was not offered because it is not an https address."), false, ""};
    return {"", _("No download link is available for this platform."), false, ""};
}

}  // namespace tessal::services::upgradeclock
