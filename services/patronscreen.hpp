#pragma once
// Customer display: the web point of sale's customer page on a second monitor,
// as a pop-up of the shell's web view or as an app-mode browser window placed
// over the chosen monitor. Browsers started here are ended when the station quits.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessal::services::patronscreen {

inline constexpr const char* TYPE_DISPLAY = "display";
inline constexpr const char* WINDOW_NAME = "posPatronscreen";
inline constexpr double DEDUP_SEC = 30.0;
inline constexpr std::size_t POSIX_SOCK_MAX = 107;

// One screen of the desktop.
struct Monitor {
    int left;
    int top;
    int width;
    int height;
    bool primary;
    std::string name;
    std::string resolution;
    bool operator==(const Monitor&) const = default;
};

// A validated request to show a URL on a display.
struct ShowPlan {
    std::string url;
    long long display_id = 0;
    std::string device_name;
    std::optional<Monitor> monitor;
    bool skipped = false;
    bool operator==(const ShowPlan&) const = default;
};

// What this module reads of the local-services runtime. The runtime implements
// it; keeping the interface here avoids a cycle between the two modules.
struct DisplayService {
    std::string identifier;
    std::optional<long long> default_device_id;
};
struct DisplayDevice {
    long long id = 0;
    std::string name;
};
class DisplayFacade {
public:
    virtual ~DisplayFacade() = default;
    // The stored local services in ascending id order (only active ones when asked).
    virtual std::vector<DisplayService> list_definitions(bool active_only) = 0;
    // The active registered devices of one type in ascending id order.
    virtual std::vector<DisplayDevice> list_active(const std::string& type_identifier) = 0;
};

// The browser or the default-browser hand-off could not open the display.
// what() is the operating system's (or the tool's) own text.
class DisplayOpenError : public tessal::Error {
public:
    using tessal::Error::Error;
};

// The result maps go to the web page as they are, keys in this order:
// DisplayListResult {"success", "data": [DisplayInfo {"displayId", "name"}]}
// and DisplayResult {"success", "message" | "displayId", "name"[, "deduped"]}.
using DisplayResult = nlohmann::ordered_json;
using DisplayListResult = nlohmann::ordered_json;

struct ListDisplaysOptions {
    bool only_presentation = true;  // accepted; the listing is the same
};
DisplayListResult list_displays(DisplayFacade& facade, const ListDisplaysOptions& options = {});

struct PlanShowDisplayOptions {
    std::string url;
    nlohmann::json display_id;  // integer, real or text as the page sent it
};
// A plan when the request is accepted or skipped; none with the refusal otherwise.
std::pair<std::optional<ShowPlan>, DisplayResult> plan_show_display(DisplayFacade& facade,
                                                                    const PlanShowDisplayOptions& options);
// Records the plan's URL as opened on its display now; `by_browser` when a
// browser process of ours shows it, so that its end ends the repeat window.
void mark_display_opened(const std::string& url, long long display_id, bool by_browser = false);
// Gives back the reservation that planning took for a display that then did
// not open, so that asking again really opens it.
void release_display_reservation(const ShowPlan& plan);
// The script that opens the pop-up from inside the shell's web view; it
// evaluates to false when the page got no window (a blocked pop-up).
std::string window_open_js(const std::string& url, const std::optional<Monitor>& monitor);

// Whether the web-view pop-up is preferred (read anew on every call).
bool prefer_webview_popup();

// Opens the display itself and answers true, or answers false (declined,
// blocked) so that the browser route takes over.
using WebviewOpener = std::function<bool(const std::string& url, const std::optional<Monitor>& monitor)>;

// Runs a script in the shell's web view and hands back its value; called on a
// worker thread, so it may block until the UI loop has run the script.
class PopupScriptRunner {
public:
    virtual ~PopupScriptRunner() = default;
    virtual nlohmann::json run_javascript(const std::string& script) = 0;
};
// An opener that runs window_open_js through the runner and counts the display
// as opened only when the script answered true.
WebviewOpener webview_popup_opener(PopupScriptRunner& runner);

struct ShowDisplayAndGoToUrlOptions {
    std::string url;
    nlohmann::json display_id;
    WebviewOpener open_via_webview = nullptr;
};
DisplayResult show_display_and_go_to_url(DisplayFacade& facade, const ShowDisplayAndGoToUrlOptions& options);

// Shows the station's own test page on a display device.
DisplayResult test_display(DisplayFacade& facade, long long device_id);

// Closes display windows and the browsers started for them. Safe to call more
// than once; also runs when the process exits.
void close_patronscreens();

// Monitor choice and enumeration.
std::pair<std::string, std::string> parse_device_label(const std::string& device_name);
std::optional<Monitor> pick_monitor(const std::string& device_name);
std::vector<Monitor> list_monitors();

// Browser discovery and profile folders.
std::optional<std::string> find_chromium();
std::string patronscreen_profile();
std::string linux_patronscreen_profile();

// Where monitor names and the fallback scan come from (the device discovery
// registers these; either may be left empty).
struct DiscoveredMonitor {
    std::string name;
    std::optional<std::map<std::string, std::string>> extras;
};
struct MonitorDiscovery {
    std::function<std::vector<DiscoveredMonitor>()> list_monitor_devices;  // category "monitor"
    std::function<std::vector<DiscoveredMonitor>()> scan_monitors;         // the Linux back end's scan
};
void set_monitor_discovery(MonitorDiscovery discovery);

namespace detail {
std::vector<Monitor> parse_xrandr(const std::string& text,
                                  const std::vector<std::pair<std::string, std::string>>& labels);
std::string match_linux_label(const std::string& connector,
                              const std::vector<std::pair<std::string, std::string>>& labels);
std::string window_needle(const std::string& url);
bool kiosk_place_customer_window(const std::string& url, const Monitor& monitor, bool require_existing);
std::size_t tracked_process_count();
// The test page server: answers GET with the page, anything else with 501,
// and stops `linger_ms` after stop_later() is called.
class TestPageServer {
public:
    TestPageServer();
    ~TestPageServer();
    int port() const;
    std::string url() const;
    void stop_later(int linger_ms = 5000);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
extern const std::string TEST_PAGE;

// Tests only.
void set_clock(std::function<double()> clock);                          // none: the monotonic clock
void set_platform(std::optional<std::string> id);                       // "linux", "win32", "darwin"
void set_monitor_source(std::function<std::vector<Monitor>()> source);  // none: the real listing
}  // namespace detail

}  // namespace tessal::services::patronscreen
