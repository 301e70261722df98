/*
 * Validates requests to show a page on a customer display, opens them and later closes what was
 * opened. A show request runs through plan_show_display, which reserves the display in
 * `last_open`; then the web-view pop-up or an external browser opens the URL, and the reservation
 * is either confirmed by mark_display_opened or given back by release_display_reservation. Started
 * browsers are recorded through track_process, and close_patronscreens ends them on request or at
 * process exit. The shared state sits behind three separate mutexes, none of which is taken while
 * another is held.
 */
#include "services/patronscreen.hpp"
#include "services/patronscreen/internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/display_host.hpp"

namespace tessal::services::patronscreen {

namespace host = tessal::platform::display_host;
namespace text = tessal::core::text;

namespace {

// Module state. Built on first use; the exit hook below makes sure it (and the
// logger) exist before the hook is registered, so they outlive it.
struct LastOpen {
    std::string url;
    // Seconds on the clock of now_seconds(), comparable only with other readings of it.
    double at = 0;
    bool by_browser = false;  // shown by a browser process of ours
};
// open_lock guards last_open, procs_lock guards procs, and hooks_lock guards the two replaceable
// functions.
struct State {
    std::mutex open_lock;
    std::map<long long, LastOpen> last_open;  // per display id
    std::mutex procs_lock;
    std::vector<int> procs;
    std::mutex hooks_lock;
    std::function<double()> clock;
    std::function<std::vector<Monitor>()> monitor_source;
};

State& state() {
    static State s;
    return s;
}

using internal::log;

double now_seconds() {
    std::function<double()> clock;
    {
        // The hook is copied under the lock and called outside it, so a clock that itself reaches
        // into this module cannot deadlock.
        std::lock_guard lock(state().hooks_lock);
        clock = state().clock;
    }
    if (clock) return clock();
    using namespace std::chrono;
    // The steady clock keeps the repeat window correct when the wall clock is changed.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* const MARKER = "pos_patronscreen";

std::vector<DisplayService> active_display_services(DisplayFacade& facade) {
    std::vector<DisplayService> out;
    for (auto& s : facade.list_definitions(true))
        if (s.identifier == TYPE_DISPLAY) out.push_back(std::move(s));
    return out;
}

std::vector<DisplayDevice> registered_display_devices(DisplayFacade& facade) {
    return facade.list_active(TYPE_DISPLAY);
}

// A service without a default device covers every display: with services bound to 5 and to
// nothing, device 9 is covered; with the first alone it is not.
bool service_covers_device(DisplayFacade& facade, long long device_id) {
    for (const auto& s : active_display_services(facade))
        if (!s.default_device_id || *s.default_device_id == device_id) return true;
    return false;
}

std::string url_scheme(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(url[0])) return "";
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return "";
    }
    return text::lower(url.substr(0, colon));
}

// Accepts the forms a page may send: 3.9 truncates to 3 and " 12 " reads as 12, while "3.5", "",
// true and null give no id.
std::optional<long long> display_id_of(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound lies just below the largest long long, about 9.223e18, because casting a real
        // outside the range is undefined; NaN and infinities are refused too.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = text::trim(v.get<std::string>());
        std::size_t i = 0;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i == s.size()) return std::nullopt;
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        return text::to_int(s);
    }
    return std::nullopt;
}

DisplayResult refusal(const std::string& message) { return {{"success", false}, {"message", message}}; }

// Quoting through JSON escapes quotes and backslashes, so the text cannot end the script literal
// it is placed in. Output is plain ASCII, and invalid UTF-8 is replaced instead of throwing.
std::string json_string(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The exit hook: registered once when the module is first loaded.
struct ExitHook {
    ExitHook() {
        state();
        log();
        std::atexit(+[] {
            // An exception leaving an atexit handler would terminate the process, so all are
            // swallowed here.
            try {
                close_patronscreens();
            } catch (...) {}
        });
    }
};
const ExitHook exit_hook;

// Whether any browser started for a display still runs (ended ones are reaped).
bool display_browser_running() {
    auto& st = state();
    std::lock_guard lock(st.procs_lock);
    std::erase_if(st.procs, [](int p) { return host::has_exited(p); });
    return !st.procs.empty();
}

}  // namespace

// ---- listing and planning ----

DisplayListResult list_displays(DisplayFacade& facade, const ListDisplaysOptions&) {
    // Having no devices or no active service is a success with an empty list, not an error.
    auto devices = registered_display_devices(facade);
    if (devices.empty()) {
        log().info("getDisplays：无登记的 active 显示器");
        return {{"success", true}, {"data", nlohmann::ordered_json::array()}};
    }
    auto services = active_display_services(facade);
    if (services.empty()) {
        log().info("getDisplays：有显示器但无激活的显示服务");
        return {{"success", true}, {"data", nlohmann::ordered_json::array()}};
    }
    std::vector<long long> bound;
    for (const auto& s : services)
        if (s.default_device_id) bound.push_back(*s.default_device_id);
    // Bindings narrow the list only if they match something: of devices 1, 2 and 3, a binding to 2
    // leaves just 2, while a binding to 9 alone keeps all three.
    if (!bound.empty()) {
        std::vector<DisplayDevice> chosen;
        for (const auto& d : devices)
            if (std::find(bound.begin(), bound.end(), d.id) != bound.end()) chosen.push_back(d);
        if (!chosen.empty()) devices = std::move(chosen);
    }
    auto data = nlohmann::ordered_json::array();
    for (const auto& d : devices)
        data.push_back({{"displayId", d.id}, {"name", d.name.empty() ? "Display " + std::to_string(d.id) : d.name}});
    log().info("getDisplays：%s 台", static_cast<long long>(data.size()));
    return {{"success", true}, {"data", data}};
}

std::pair<std::optional<ShowPlan>, DisplayResult> plan_show_display(DisplayFacade& facade,
                                                                    const PlanShowDisplayOptions& options) {
    std::string raw_url = text::trim(options.url);
    // A blank page is accepted as a skipped plan before the display id is looked at, so nothing is
    // reserved or opened.
    if (raw_url.empty() || raw_url == "about:blank")
        return {ShowPlan{"", 0, "", std::nullopt, true}, {{"success", true}}};
    std::string scheme = url_scheme(raw_url);
    // Other schemes, such as "file" or "javascript", are refused before any opener sees the URL.
    if (scheme != "http" && scheme != "https") return {std::nullopt, refusal(_("Invalid customer display URL"))};
    auto did_opt = display_id_of(options.display_id);
    if (!did_opt) return {std::nullopt, refusal(_("Invalid display id"))};
    long long did = *did_opt;

    std::optional<DisplayDevice> device;
    for (auto& d : registered_display_devices(facade))
        if (d.id == did) {
            device = std::move(d);
            break;
        }
    if (!device) return {std::nullopt, refusal(text::fmt(_("No registered display device: id=%s"), did))};
    if (active_display_services(facade).empty()) return {std::nullopt, refusal(_("Display service is disabled"))};
    if (!service_covers_device(facade, did))
        return {std::nullopt, refusal(_("Display service is not bound to this device"))};

    double now = now_seconds();
    // Read before the open lock: the two locks are never held together.
    const bool browser_running = display_browser_running();
    bool browser_gone = false;
    {
        auto& st = state();
        // The repeat check and the reservation below share one hold of the lock; releasing it
        // between them would let two equal requests both open the display.
        std::unique_lock lock(st.open_lock);
        auto it = st.last_open.find(did);
        // With an opening at second 100, the same URL is a repeat at 129 but not at 130; another
        // URL is never one. A skipped repeat leaves the time alone, so it does not extend the
        // window.
        bool repeat = it != st.last_open.end() && it->second.url == raw_url && now - it->second.at < DEDUP_SEC;
        // A display whose browser has ended shows nothing: asking again is no repeat.
        browser_gone = repeat && it->second.by_browser && !browser_running;
        if (repeat && !browser_gone) {
            lock.unlock();
            log().info("客显去重：跳过 %ss 内重复打开", DEDUP_SEC);
            return {ShowPlan{raw_url, did, device->name, std::nullopt, true},
                    {{"success", true}, {"displayId", did}, {"name", device->name}, {"deduped", true}}};
        }
        // Reserve before anything is opened, so a simultaneous repeat is deduplicated.
        st.last_open[did] = LastOpen{raw_url, now};
    }
    if (browser_gone) log().info("客显浏览器已退出，重新打开 displayId=%s", did);
    ShowPlan plan{raw_url, did, device->name, std::nullopt, false};
    try {
        // Choosing the monitor may throw after the reservation was made; without the release, a
        // retry would be skipped as a repeat.
        plan.monitor = pick_monitor(device->name);
    } catch (...) {
        release_display_reservation(plan);
        throw;
    }
    return {plan, {{"success", true}, {"displayId", did}, {"name", device->name}}};
}

void mark_display_opened(const std::string& url, long long display_id, bool by_browser) {
    auto& st = state();
    double now = now_seconds();
    std::lock_guard lock(st.open_lock);
    // Replaces the reservation, so the repeat window restarts from the completed opening.
    st.last_open[display_id] = LastOpen{url, now, by_browser};
}

void release_display_reservation(const ShowPlan& plan) {
    auto& st = state();
    std::lock_guard lock(st.open_lock);
    auto it = st.last_open.find(plan.display_id);
    // The URL is compared because a newer request may have reserved the same display for another
    // page, and that reservation must stay.
    if (it != st.last_open.end() && it->second.url == plan.url) st.last_open.erase(it);
}

std::string window_open_js(const std::string& url, const std::optional<Monitor>& monitor) {
    // Used when no monitor was chosen: a 1280x720 window at (200, 200).
    int left = 200, top = 200, width = 1280, height = 720;
    if (monitor) {
        left = monitor->left;
        top = monitor->top;
        width = monitor->width;
        height = monitor->height;
    }
    auto n = [](int v) { return std::to_string(v); };
    // The fixed window name makes a later call reuse the open window instead of adding another. A
    // failed move or resize is ignored and the script still answers true, because the window
    // exists by then.
    std::vector<std::string> lines = {
        "(() => {",
        "  const url = " + json_string(url) + ";",
        "  const name = " + json_string(WINDOW_NAME) + ";",
        "  const features = [",
        "    \"popup=yes\",",
        "    \"location=no\",",
        "    \"toolbar=no\",",
        "    \"menubar=no\",",
        "    \"status=no\",",
        "    \"scrollbars=yes\",",
        "    \"left=" + n(left) + "\",",
        "    \"top=" + n(top) + "\",",
        "    \"width=" + n(width) + "\",",
        "    \"height=" + n(height) + "\",",
        "  ].join(\",\");",
        "  const w = window.open(url, name, features);",
        "  if (!w) { return false; }",
        "  try {",
        "    w.moveTo(" + n(left) + ", " + n(top) + ");",
        "    w.resizeTo(" + n(width) + ", " + n(height) + ");",
        "  } catch (e) {}",
        "  return true;",
        "})()",
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

// ---- showing ----

bool prefer_webview_popup() {
    const char* v = std::getenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP");
    // An unset variable reads as "". The comparison is case-sensitive, so "TRUE" does not switch
    // the pop-up on.
    std::string s = text::trim(v ? v : "");
    return s == "1" || s == "true" || s == "yes";
}

WebviewOpener webview_popup_opener(PopupScriptRunner& runner) {
    // The runner is captured by reference and must outlive the returned opener.
    return [&runner](const std::string& url, const std::optional<Monitor>& monitor) {
        auto value = runner.run_javascript(window_open_js(url, monitor));
        // Only a window the page really got counts; a blocked pop-up answers false.
        return value.is_boolean() && value.get<bool>();
    };
}

DisplayResult show_display_and_go_to_url(DisplayFacade& facade, const ShowDisplayAndGoToUrlOptions& options) {
    auto [plan, result] = plan_show_display(facade, {.url = options.url, .display_id = options.display_id});
    // Refusals, blank pages and repeats return here with the planner's answer; this call holds no
    // reservation, so there is nothing to give back.
    if (!plan || plan->skipped) return result;
    std::string via;
    bool by_browser = false;
    try {
        if (options.open_via_webview && prefer_webview_popup()) {
            try {
                // A false answer or a standard exception leaves `via` empty, which sends the
                // request on to the browser route.
                if (options.open_via_webview(plan->url, plan->monitor)) via = "webview";
            } catch (const std::exception& e) {
                log().warning("WebView 开客显失败，改 --app: %s", e.what());
            }
        }
        if (via.empty()) {
            try {
                by_browser = internal::open_url_external(plan->url, plan->monitor);
            } catch (const DisplayOpenError& e) {
                log().warning("打开客显失败: %s", e.what());
                // A browser that cannot be opened becomes a refusal for the page, with the
                // reservation returned so the next try is not skipped. Other exceptions reach the
                // outer handler, which releases as well and rethrows.
                release_display_reservation(*plan);
                return {{"success", false}, {"message", e.what()}};
            }
            via = "app";
        }
    } catch (...) {
        release_display_reservation(*plan);
        throw;
    }
    mark_display_opened(plan->url, plan->display_id, by_browser);
    if (plan->monitor) {
        const auto& m = *plan->monitor;
        log().info("客显已打开 displayId=%s name=%s → %s %s @(%s,%s) %sx%s via=%s", plan->display_id, plan->device_name,
                   m.name, m.resolution, m.left, m.top, m.width, m.height, via);
    } else {
        log().info("客显已打开 displayId=%s name=%s via=%s", plan->display_id, plan->device_name, via);
    }
    return {{"success", true}, {"displayId", plan->display_id}, {"name", result.value("name", "")}};
}

// ---- closing ----

void close_patronscreens() {
    // Windows are closed first, then the tracked browsers are ended, and kill_profile_browsers
    // comes last for what remains.
    int closed = internal::close_patronscreen_hwnds();
    std::vector<int> procs;
    {
        auto& st = state();
        std::lock_guard lock(st.procs_lock);
        // Swapping takes the whole list at once, so a second or simultaneous call does not end the
        // same processes again, and the waits below run without the lock.
        procs.swap(st.procs);
    }
    for (int pid : procs) {
        try {
            if (host::has_exited(pid)) continue;
            host::request_end(pid);
            // Each browser gets up to two seconds to end by itself before it is forced, one after
            // another: three that hang take about six seconds.
            if (!host::wait_exit(pid, std::chrono::seconds(2))) host::force_end(pid);
        } catch (const std::system_error& e) {
            log().debug("结束客显进程失败: %s", e.what());
        }
    }
    int killed = internal::kill_profile_browsers();
    log().info("客显已随主程序关闭 hwnd=%s procs=%s profile_kill=%s", closed, static_cast<long long>(procs.size()),
               killed);
}

namespace internal {

// Remembers a started browser so that closing can end it.
void track_process(int pid) {
    auto& st = state();
    std::lock_guard lock(st.procs_lock);
    // Browsers that already ended are reaped here, not left as zombies until quit.
    std::erase_if(st.procs, [](int p) { return host::has_exited(p); });
    st.procs.push_back(pid);
}

// Returns a copy, so the caller runs the source without holding hooks_lock. It may be empty and
// must be tested before it is called.
std::function<std::vector<Monitor>()> monitor_source() {
    std::lock_guard lock(state().hooks_lock);
    return state().monitor_source;
}

// The text that marks the customer display's window titles.
const char* marker() { return MARKER; }

}  // namespace internal

namespace detail {

// Counts recorded processes without reaping, so browsers that have already ended may still be
// included.
std::size_t tracked_process_count() {
    auto& st = state();
    std::lock_guard lock(st.procs_lock);
    return st.procs.size();
}

void set_clock(std::function<double()> clock) {
    std::lock_guard lock(state().hooks_lock);
    state().clock = std::move(clock);
}

// Unlike the other two hooks, this one is handed to display_host and not stored in State.
void set_platform(std::optional<std::string> id) { host::set_platform_id_override(std::move(id)); }

void set_monitor_source(std::function<std::vector<Monitor>()> source) {
    std::lock_guard lock(state().hooks_lock);
    state().monitor_source = std::move(source);
}

}  // namespace detail

}  // namespace tessal::services::patronscreen
