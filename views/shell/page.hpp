#pragma once
// The "/shell" view: the Dazo web client of one account in the platform's web
// view with its session, the address bar and its tools, the offline, failure
// and unsupported panels, and the station's end of the web bridge (inbound
// calls, the method table, replies).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/stationkit.hpp"
#include "models/users.hpp"
#include "services/patronscreen.hpp"
#include "ui/controls.hpp"
#include "views/shell/bridge.hpp"

namespace tessal::controllers::app {
class AppState;
class ShellHost;
}  // namespace tessal::controllers::app

namespace tessal::views::shell::page {

using controllers::app::AppState;
using controllers::app::ShellHost;
using models::users::DazoUser;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Logical pixels.
inline constexpr double ADDRESS_BAR_H = 48;
inline constexpr double DESKTOP_RAIL_W = 73;
inline constexpr std::chrono::seconds SPLASH_FAILSAFE{15};

// What the bridge methods reach outside the screen. The station's own binds
// them to the local services, the customer display, the scan queue, the
// notifications and the contact cards; tests give fakes.
class BridgeServices {
public:
    virtual ~BridgeServices() = default;
    // Device actions, blocking: called on a worker thread.
    virtual ordered_json print_receipt(const json& payload) = 0;
    virtual ordered_json print_invoice(const json& payload) = 0;
    virtual ordered_json open_cashbox(const json& payload) = 0;
    virtual ordered_json read_scale(const json& payload) = 0;
    virtual ordered_json print_file(const json& payload, const models::stationkit::PrintFileOptions& options) = 0;
    virtual std::string peoplesave(const json& payload) = 0;
    virtual bool show_system_notification(const std::string& title, const std::string& message) = 0;
    // The display service's answers keep its key order.
    virtual ordered_json list_displays(bool only_presentation) = 0;
    virtual ordered_json show_display_and_go_to_url(const std::string& url, const json& display_id) = 0;
    // On the UI loop.
    virtual ordered_json enable_reader() = 0;
    virtual std::optional<std::string> pop_scan_code() = 0;
    virtual bool prefer_webview_popup() = 0;
    virtual std::pair<std::optional<services::patronscreen::ShowPlan>, ordered_json> plan_show_display(
        const std::string& url, const json& display_id) = 0;
    virtual void mark_display_opened(const services::patronscreen::ShowPlan& plan) = 0;
    virtual void release_display_reservation(const services::patronscreen::ShowPlan& plan) = 0;
};
// The station's own services behind the controller's database and tray.
std::shared_ptr<BridgeServices> station_services(ShellHost& app);

struct BuildOptions {
    std::shared_ptr<BridgeServices> services = nullptr;  // null: station_services(app)
    std::chrono::milliseconds splash_failsafe = SPLASH_FAILSAFE;
    // Loopback calls waiting for the UI loop, past which more are refused.
    bridge::BacklogLimits bridge_backlog = {};
};

// The "/shell" view of the account; with no account, the account list when
// accounts are stored, else the login view. The record is the controller's
// own: the page reads and updates it in place (the OCN token). The page object
// behind the view lives in the body's `data` (see shell_page_of) and in the
// handlers of its controls; the controller keeps the view, the body it gets
// through bind_shell_nav_body and the web view it gets through
// bind_shell_webview.
ui::ViewPtr build(ShellHost& app, std::shared_ptr<DazoUser> user);
ui::ViewPtr build(ShellHost& app, std::shared_ptr<DazoUser> user, BuildOptions options);

class ShellPage;
// The page object of a shell body (the control handed to bind_shell_nav_body),
// or null for any other control.
std::shared_ptr<ShellPage> shell_page_of(const ui::ControlPtr& body);

// One shell view's state and operations. Everything runs on the UI loop except
// on_http_vevivi (the bridge's request thread) and notify_vevivi (any thread).
class ShellPage : public std::enable_shared_from_this<ShellPage> {
public:
    ShellPage(ShellHost& app, std::shared_ptr<DazoUser> user, BuildOptions options);

    // The view's body: the address bar over the web view's slot, the bridge
    // started first (the start-up script carries its port). Made once, after
    // the page is shared; the body carries the page (shell_page_of).
    ui::ControlPtr make_body(const std::string& start_url);
    // The port of the loopback bridge the page's script was given.
    int bridge_port() const { return vevivi_cfg.port; }

    // Splash, offline panel, address, script injection.
    void show_loading(bool v);
    void show_offline(bool v);
    void set_address(const std::string& url);
    void inject_session(const ui::WebViewPtr& wv);
    static bool webview_attached(const ui::ControlPtr& wv);

    // Web view events.
    void on_page_started(const ui::Event& e);
    void on_page_ended(const ui::Event& e);
    void on_url_change(const ui::Event& e);
    void on_web_resource_error(const ui::Event& e);
    void on_progress(const ui::Event& e);
    void on_web_slot_size(const ui::Event& e);
    asio::awaitable<void> hide_splash_failsafe(std::optional<long long> gen);

    // The inbound bridge.
    void on_vevivi_console(const ui::Event& e);
    void on_console_line(const std::string& text);
    void ingest_vevivi_chunk(std::string_view raw_json);
    // Throws the bridge's refusal (CallRefused) while too many calls wait for the UI loop.
    void on_http_vevivi(const std::string& method, json args, const std::optional<json>& cb);
    bool document_is_ours() const;

    // The method table; cb null means the page wants no answer.
    void dispatch_vevivi(const std::string& method, json args, const json& cb);

    // Replies.
    void notify_vevivi(const ui::WebViewPtr& wv, const json& cb, const ordered_json& result);
    asio::awaitable<void> run_webview_js(ui::WebViewPtr wv, std::string js);
    void snack_vevivi_result(const std::string& kind, const ordered_json& result);

    // Address bar tools.
    void reload_web();
    void clear_webview_cache();
    void open_devtools();
    void show_webview_info();

    // One row of the device actions' family (the table is in the source).
    struct DeviceTask;

private:
    // The parts of the body.
    ui::ContainerPtr offline_panel();
    void start_bridge();
    ui::ControlPtr address_bar(const std::string& start_url);
    ui::ControlPtr web_content(const std::string& start_url);

    // The method table's calls that run as tasks (true when method is one),
    // and those answered at once (none when method is not one).
    // Takes args only when it starts a task for the call.
    // Throws the bridge's refusal after queueing the page's reply (see http_backlog).
    [[noreturn]] void refuse_http_call(const std::string& method, const json& cb);
    bool start_bridge_task(const std::string& method, json& args, const json& cb, const ui::WebViewPtr& wv);
    std::optional<ordered_json> answer_bridge_call(const std::string& method, const json& args);
    asio::awaitable<void> device_task(const DeviceTask& t, json args, json cb, ui::WebViewPtr wv);
    asio::awaitable<void> print_file_task(json args, json cb, ui::WebViewPtr wv);
    asio::awaitable<void> peoplesave_task(json args, json cb, ui::WebViewPtr wv);
    asio::awaitable<void> notification_task(std::string title, std::string message, json cb, ui::WebViewPtr wv);
    void get_displays(json args, json cb, ui::WebViewPtr wv);
    asio::awaitable<void> show_display_task(json args, json cb, ui::WebViewPtr wv);
    void show_snack_bar_call(const json& args, const json& cb, const ui::WebViewPtr& wv);

    ShellHost& app;
    const std::shared_ptr<DazoUser> user;
    ui::Page& page;
    std::shared_ptr<BridgeServices> services;
    std::chrono::milliseconds splash_failsafe;
    std::string sign_in_status;
    ui::ContainerPtr offline;
    struct SplashGate {
        bool armed = true;
        bool shown = true;
        long long gen = 0;
    } splash_gate;
    ui::WebViewPtr wv;           // once created
    ui::TextFieldPtr url_field;  // once the address bar exists
    struct VeviviCfg {
        int port = 0;
        std::string boot_js;
    } vevivi_cfg;
    bridge::ChunkStore vevivi_chunks;
    // Held by a loopback call from its arrival line to its hand-off to the UI
    // loop: calls on several request threads keep the order they are logged in.
    std::mutex http_arrival_mu;
    // Loopback calls on their way to the UI loop, and the refusals' replies
    // (small, but as many as a page's retries).
    bridge::CallBacklog http_backlog;
    bridge::CallBacklog refusal_backlog;
    // The account's server origin, and the address of the document the web
    // view holds now: bridge calls count only from that origin.
    std::string server_origin;
    std::string document_url;
};

// Helpers of the view, reachable for tests.
namespace detail {

struct AddressBarOptions {
    std::string url;
    ui::Handler on_refresh;
    ui::Handler on_clear_cache = nullptr;
    ui::Handler on_devtools = nullptr;
    ui::Handler on_info = nullptr;
    std::function<ui::ControlPtr(ui::ControlPtr)> bind_menu = nullptr;
    std::function<void(std::function<void()>)> bind_lingokit = nullptr;
};
// The bar and its URL field.
std::pair<ui::ControlPtr, ui::TextFieldPtr> build_address_bar(AddressBarOptions options);

struct MakeWebviewOptions {
    std::string url;
    ui::Handler on_page_started;
    ui::Handler on_page_ended;
    ui::Handler on_web_resource_error;
    ui::Handler on_console_message;
    ui::Handler on_url_change = nullptr;
    ui::Handler on_progress = nullptr;
    std::string boot_js;
};
// The platform's web view for the account (throws when it cannot be made here).
ui::WebViewPtr make_webview(AppState& app, const DazoUser& user, MakeWebviewOptions options);

std::string webview_engine_label(AppState& app, ui::Page& page);
// Blocking (runs pkg-config on Linux): call it off the UI loop.
std::string webview_kernel_version(AppState& app, ui::Page& page);
std::pair<double, double> guess_linux_web_slot(AppState& app);
std::string fcm_device_name();
// The address without its query and fragment, for log lines.
std::string url_for_log(const std::string& url);

}  // namespace detail

}  // namespace tessal::views::shell::page
