/*
 * Builds the shell view of a signed-in account: an address bar over an embedded web view, with a
 * hidden offline panel stacked on the view. build() creates a ShellPage, and make_body() then
 * makes the offline panel, the loopback bridge, the address bar and last the web view, whose
 * start-up script needs the bridge's port. Web view events then drive the shared state:
 * document_url guards script injection, splash_gate decides whether the splash may show, and the
 * address field is what a reload reads back. Slow or awaited work runs as page tasks that hold the
 * page strongly, while control handlers hold it weakly.
 */
#include "views/shell/page.hpp"
#include "views/shell/page_support.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <stdexcept>

#include "controllers/app.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "models/store.hpp"
#include "platform/android/services.hpp"
#include "platform/windows/registry.hpp"
#include "services/droidportal.hpp"
#include "services/webportal.hpp"
#include "ui/page.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation.hpp"
#include "views/login/form.hpp"
#include "views/shell/bootjs.hpp"
#include "views/shell/erpview.hpp"

namespace tessal::views::shell::page {

namespace text = core::text;
namespace wp = services::webportal;
using controllers::app::AccountsHost;
using ui::PagePlatform;

namespace {

using support::log;

constexpr const char* ICON_LINK = "link";
constexpr const char* ICON_REFRESH = "refresh";
constexpr const char* ICON_MORE_VERT = "more_vert";
constexpr const char* ICON_CACHED = "cached";
constexpr const char* ICON_DEVELOPER_MODE = "developer_mode";
constexpr const char* ICON_WIFI_OFF = "wifi_off";
constexpr const char* ICON_OPEN_IN_BROWSER = "open_in_browser";

// A value as a log line shows it: texts bare, none as None, the rest as JSON.
using support::raw_text;

// Removes every trailing slash, so "host//" becomes "host" and a caller can add back exactly one.
// A string of nothing but slashes comes out empty.
std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_android(PagePlatform p) { return p == PagePlatform::ANDROID || p == PagePlatform::ANDROID_TV; }

// The page as the Android web-view gate reads it: only its platform.
class GateHost : public platform::android::PageHost {
public:
    explicit GateHost(PagePlatform p) : p_(p) {}
    // Folds the UI's platform into the three values the gate knows; whatever is not Android or
    // Android TV counts as other.
    platform::android::PagePlatform platform() const override {
        if (p_ == PagePlatform::ANDROID) return platform::android::PagePlatform::android;
        if (p_ == PagePlatform::ANDROID_TV) return platform::android::PagePlatform::android_tv;
        return platform::android::PagePlatform::other;
    }
    // From here on the host is inert: it reports no services, drops appended ones and never runs a
    // task handed to it. It is fit for questions about the platform and nothing more.
    bool has_services() const override { return false; }
    bool has_service(const platform::android::NativeService&) const override { return false; }
    void append_service(std::shared_ptr<platform::android::NativeService>) override {}
    void update() override {}
    void run_task(std::function<void()>) override {}

private:
    PagePlatform p_;
};

// Both the engine label and make_webview() ask here, so the engine named in the information dialog
// follows the same decision as the one used to create the view. The host lives on the stack for
// the length of this call.
bool use_gecko(AppState& app) {
    GateHost host(app.page.platform());
    return services::droidportal::use_gecko_webview(host, app.android_webview_major);
}

// Handlers hold the page weakly: the body owns it, and the handlers live in
// controls the page itself holds.
template <class F>
ui::Handler weak_handler(const std::shared_ptr<ShellPage>& sp, F f) {
    // A strong capture would close a cycle: the body's data owns the page, and the body's controls
    // own the handlers.
    std::weak_ptr<ShellPage> w = sp;
    return [w, f](ui::Event& e) {
        // The lock keeps the page alive while f runs; once the page is gone, the event is dropped
        // without a call.
        if (auto s = w.lock()) f(*s, e);
    };
}

// Stands in for the web view when creating it threw; error is shown as selectable text so it can
// be copied. The button handlers keep app by reference, so app must outlive the panel, while
// web_url is copied because the argument may be gone by the time of a click.
ui::ControlPtr failure_panel(AccountsHost& app, const std::string& error, const std::string& web_url) {
    auto open = ui::FilledButton::make({.text = _("Open in browser"), .icon = ICON_OPEN_IN_BROWSER});
    open->set_on_click(
        [&app, web_url](ui::Event&) { app.page.run_task([&app, web_url]() { return app.page.launch_url(web_url); }); });
    auto manage = ui::OutlinedButton::make({.text = _("Manage accounts")});
    manage->set_on_click([&app](ui::Event&) { app.show_accounts(); });
    return ui::Column::make(
        {.spacing = 12,
         .alignment = ui::MainAxisAlignment::CENTER,
         .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
         .controls = {ui::Text::make(
                          {.value = _("WebView failed to start"), .size = 18, .weight = ui::FontWeight::BOLD}),
                      ui::Text::make({.value = error,
                                      .color = ui::Colors::ERROR,
                                      .selectable = true,
                                      .text_align = ui::TextAlign::CENTER}),
                      open, manage},
         .expand = true});
}

// Chosen before any web view is tried, when app.webview_supported() says no. The heading falls
// back to the username if the user's name is empty. The handlers keep app by reference and copy
// web_url, as in failure_panel().
ui::ControlPtr unsupported_panel(AccountsHost& app, const DazoUser& u, const std::string& web_url) {
    auto open = ui::FilledButton::make({.text = _("Open in browser"), .icon = ICON_OPEN_IN_BROWSER});
    open->set_on_click(
        [&app, web_url](ui::Event&) { app.page.run_task([&app, web_url]() { return app.page.launch_url(web_url); }); });
    auto manage = ui::OutlinedButton::make({.text = _("Manage accounts")});
    manage->set_on_click([&app](ui::Event&) { app.show_accounts(); });
    return ui::Column::make(
        {.spacing = 12,
         .alignment = ui::MainAxisAlignment::CENTER,
         .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
         .controls = {ui::Text::make(
                          {.value = !u.name.empty() ? u.name : u.username, .size = 20, .weight = ui::FontWeight::BOLD}),
                      ui::Text::make({.value = u.label()}),
                      ui::Text::make(
                          {.value = _("Embedded WebView is not available here (needs Android / iOS / macOS / "
                                      "Windows+WebView2 / Linux+WebKitGTK). On Web, Dazo blocks cross-origin "
                                      "iframes — open it in a browser, or debug on Android for the mobile "
                                      "WebView."),
                           .color = ui::Colors::ON_SURFACE_VARIANT,
                           .text_align = ui::TextAlign::CENTER}),
                      open, manage},
         .expand = true});
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

namespace detail {

// Cuts at the first "?" or "#", whichever comes first: "page?a=1#b" gives "page". With neither
// present, find_first_of returns npos and substr keeps the whole string.
std::string url_for_log(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string fcm_device_name() {
    struct utsname u {};
    // If uname fails, the system name is left empty and the result is just " / Vexl"; on Linux it
    // is "Linux / Vexl".
    std::string os = uname(&u) == 0 ? u.sysname : "";
    return os + " / Vexl";
}

// Names the engine for the information dialog from the platform alone, except on Android, where
// the Gecko decision and the detected major version count too.
std::string webview_engine_label(AppState& app, ui::Page& page) {
    switch (page.platform()) {
        case PagePlatform::WINDOWS:
            return "Microsoft Edge WebView2";
        case PagePlatform::LINUX:
            return "WebKitGTK";
        case PagePlatform::ANDROID:
        case PagePlatform::ANDROID_TV:
            // Gecko is tested first, since a known system WebView version says nothing about the
            // engine when Gecko is chosen. Otherwise a major of 120 reads "Android System WebView
            // (major 120)", and an unknown one leaves the bracket out.
            if (use_gecko(app)) return "Mozilla GeckoView";
            if (!app.android_webview_major) return "Android System WebView";
            return "Android System WebView (major " + std::to_string(*app.android_webview_major) + ")";
        case PagePlatform::IOS:
            return "WKWebView (iOS)";
        case PagePlatform::MACOS:
            return "WKWebView (macOS)";
    }
    // Platforms without a case above are shown by their own platform value.
    return std::string(ui::platform_value(page.platform()));
}

// Finds the version by a route per platform and gives a dash when there is no answer. It can block
// on the registry or on a child process, so show_webview_info() runs it on another thread; keep UI
// work out of it.
std::string webview_kernel_version(AppState& app, ui::Page& page) {
    const std::string none = "—";
    switch (page.platform()) {
        case PagePlatform::WINDOWS: {
            auto reg = platform::windows::system_registry();
            if (!reg) return none;
            // The first place that yields a non-empty pv wins: the 32-bit registry view of a
            // 64-bit Windows, then the plain path.
            for (const char* path :
                 {"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                  "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"}) {
                // The try sits inside the loop so that a missing key in the first place still lets
                // the second be read.
                try {
                    auto key = reg->open_local_machine(path);
                    std::optional<std::string> pv;
                    // Walks the key's values by index until value_at() returns nothing. A pv
                    // without text, or with empty text, does not end the search.
                    for (unsigned i = 0;; ++i) {
                        auto v = key->value_at(i);
                        if (!v) break;
                        if (v->name == "pv" && v->text && !v->text->empty()) {
                            pv = v->text;
                            break;
                        }
                    }
                    try {
                        key->close();
                    } catch (const std::exception&) {
                        // The value is read already; a key that will not close changes nothing shown.
                    }
                    // A key that opened but held no usable pv falls through to the next path.
                    if (pv) return *pv;
                } catch (const std::exception&) {
                    // No such key: the runtime is not installed this way, try the next place.
                }
            }
            return none;
        }
        case PagePlatform::LINUX:
            // Tries the 4.1 API before 4.0, with a timeout of two seconds for each run. A failed
            // run or blank output moves on to the next module, and the dash is returned after
            // both.
            for (const char* module : {"webkit2gtk-4.1", "webkit2gtk-4.0"}) {
                auto r =
                    core::process::run({"pkg-config", "--modversion", module}, {.timeout = std::chrono::seconds(2)});
                if (!r.ok()) continue;
                std::string v = text::trim(r.out);
                if (!v.empty()) return v;
            }
            return none;
        case PagePlatform::ANDROID:
        case PagePlatform::ANDROID_TV:
            // Android yields the major number alone, taken from what the app has already detected;
            // nothing is looked up here.
            return app.android_webview_major ? std::to_string(*app.android_webview_major) : none;
        default:
            return none;
    }
}

// Estimates the web view's area by taking the surrounding chrome off the page size. For a 1280 by
// 800 page with no emulator and no desktop navigation, that is 1280 by 800 minus ADDRESS_BAR_H.
// on_web_slot_size() logs it beside the measured size.
std::pair<double, double> guess_linux_web_slot(AppState& app) {
    double w = app.page.width();
    double h = app.page.height();
    // Written as a negated comparison so that NaN takes the default as well as zero and negative
    // sizes.
    if (!(w > 0)) w = 1280;
    if (!(h > 0)) h = 800;
    if (app.emulator) h -= controls::mimicstrip::TOOLBAR_HEIGHT;
    // Desktop navigation costs both dimensions: a header bar off the height and a rail off the
    // width.
    if (controls::navigation::is_desktop_nav(app)) {
        h -= controls::navigation::crownrail::HEADER_BAR_HEIGHT;
        w -= DESKTOP_RAIL_W;
    }
    h -= ADDRESS_BAR_H;
    // A very small window could leave nothing or less after the subtractions, so each side is held
    // at 1 or more.
    return {std::max(w, 1.0), std::max(h, 1.0)};
}

// Picks the control type by platform and gives each the same set-up through configure(). It throws
// on Android when Gecko is chosen, so the caller must catch; web_content() turns that into the
// failure panel.
ui::WebViewPtr make_webview(AppState& app, const DazoUser& user, MakeWebviewOptions o) {
    // Captures by reference, which is fine as long as it is called only within this function. The
    // progress flag is true for the two desktop views and false for the generic one, which
    // therefore gets no progress handler.
    auto configure = [&](ui::WebView& wv, bool progress) {
        wv.set_url(o.url);
        wv.set_expand(true);
        wv.set_on_page_started(o.on_page_started);
        wv.set_on_page_ended(o.on_page_ended);
        wv.set_on_web_resource_error(o.on_web_resource_error);
        wv.set_on_console_message(o.on_console_message);
        // Address and progress handlers are optional and are set only when given; the four above
        // are passed on as they are.
        if (o.on_url_change) wv.set_on_url_change(o.on_url_change);
        if (progress && o.on_progress) wv.set_on_progress(o.on_progress);
        // The emulator's inner viewport has the device's size, not the slot's.
        if (auto* emu = app.emulator; emu && emu->inner_viewport() && !emu->desktop_mode()) {
            auto [w, h] = emu->content_size();
            // Expansion has to go off here, as the width and height are meant to be fixed to the
            // emulated screen.
            wv.set_expand(false);
            wv.set_width(w);
            wv.set_height(h);
        }
        // Both session properties are set together or not at all. They are set by name because
        // configure() sees the base WebView type. The cookie address ends in exactly one slash: a
        // host of "host//" gives "host/".
        if (!user.session_id.empty()) {
            wv.set("session_id", user.session_id);
            wv.set("cookie_url", rstrip_slashes(user.host) + "/");
        }
    };
    PagePlatform p = app.page.platform();
    if (p == PagePlatform::WINDOWS) {
        auto wv = ui::WebView2::make();
        configure(*wv, true);
        // The desktop views take the start-up script as a property. The generic view at the end of
        // this function does not, and gets the script from inject_session() when its page starts
        // and ends.
        wv->set_boot_js(o.boot_js);
        return wv;
    }
    if (p == PagePlatform::LINUX) {
        auto wv = ui::WebViewLinux::make();
        configure(*wv, true);
        wv->set_boot_js(o.boot_js);
        return wv;
    }
    if (is_android(p)) {
        auto major = app.android_webview_major ? std::to_string(*app.android_webview_major) : std::string("None");
        // Thrown before any control is made, so there is nothing to unbind when the caller catches
        // it.
        if (use_gecko(app)) throw std::runtime_error(_("vexl-webview-android-gecko is not installed"));
        log().info("Android 使用系统 WebView major=%s", major);
    }
    // Reached by system-WebView Android and by every platform that is neither Windows nor Linux.
    auto wv = std::make_shared<erpview::DazoWebView>();
    configure(*wv, false);
    return wv;
}

// Returns the bar together with its text field, because the caller has to keep the field to change
// the address later. An empty handler in the options leaves out its menu entry, and with no
// entries there is no menu button at all.
std::pair<ui::ControlPtr, ui::TextFieldPtr> build_address_bar(AddressBarOptions o) {
    // Read-only for the user: the text changes through set_address(), and reload_web() relies on
    // it as the address to load.
    auto field = ui::TextField::make({.value = o.url,
                                      .read_only = true,
                                      .dense = true,
                                      .border = ui::InputBorder::NONE,
                                      .content_padding = ui::padding::symmetric(4, 0),
                                      .text_size = 13,
                                      .expand = true});
    auto refresh = ui::IconButton::make({.icon = ICON_REFRESH, .icon_size = 20, .tooltip = _("Refresh")});
    if (o.on_refresh) refresh->set_on_click(o.on_refresh);
    auto row = ui::Row::make(
        {.spacing = 4,
         .vertical_alignment = ui::CrossAxisAlignment::CENTER,
         .controls = {ui::Icon::make({.name = ICON_LINK, .color = ui::Colors::ON_SURFACE_VARIANT, .size = 16}), field,
                      refresh}});
    // A function rather than a list, so that relocalize can build the entries again with freshly
    // translated labels. It copies the options because it is called after this function has
    // returned.
    auto items = [o]() {
        std::vector<ui::ControlPtr> out;
        auto item = [](std::string label, const char* icon, const ui::Handler& h) {
            return ui::PopupMenuItem::make({.text = std::move(label), .icon = icon, .on_click = h});
        };
        if (o.on_clear_cache) out.push_back(item(_("Clear cache"), ICON_CACHED, o.on_clear_cache));
        if (o.on_devtools) out.push_back(item(_("WebView DevTools"), ICON_DEVELOPER_MODE, o.on_devtools));
        if (o.on_info) out.push_back(item(_("Information"), ui::Icons::INFO_OUTLINE, o.on_info));
        return out;
    };
    auto entries = items();
    if (!entries.empty()) {
        ui::ControlPtr more = ui::PopupMenuButton::make({.icon = ICON_MORE_VERT,
                                                         .icon_size = 20,
                                                         .menu_position = ui::PopupMenuPosition::UNDER,
                                                         .items = entries,
                                                         .tooltip = _("More")});
        // bind_menu may hand back a different control, so this has to come before more_ref is
        // taken; otherwise the hook would refresh a control that is not the one in the row.
        if (o.bind_menu) more = o.bind_menu(more);
        ui::Ref<ui::Control> more_ref = more;
        ui::Ref<ui::IconButton> refresh_ref = refresh;
        // Puts the texts into the current language by looking each one up again. A control whose
        // ref yields null is skipped.
        auto relocalize = [more_ref, refresh_ref, items]() {
            auto m = more_ref.current();
            auto r = refresh_ref.current();
            if (r) r->set("tooltip", _("Refresh"));
            if (m) {
                m->set("tooltip", _("More"));
                m->set_slot("items", items());
            }
            try {
                if (r) r->update();
                if (m) m->update();
            } catch (const std::exception&) {
                // Not on a page yet: the texts go with the bar's first update.
            }
        };
        if (o.bind_lingokit) o.bind_lingokit(relocalize);
        // Appended to the finished row, which places the menu after the refresh button.
        row->append("controls", more);
    }
    auto bar = ui::Container::make({.bgcolor = ui::Colors::SURFACE_CONTAINER_HIGH,
                                    .border = ui::border::only(std::nullopt, std::nullopt, std::nullopt,
                                                               ui::border::side(1, ui::Colors::OUTLINE_VARIANT)),
                                    .padding = ui::padding::symmetric(8, 2),
                                    .content = row,
                                    .height = ADDRESS_BAR_H});
    return {bar, field};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Building

ShellPage::ShellPage(ShellHost& app_, std::shared_ptr<DazoUser> user_, BuildOptions options)
    : app(app_),
      user(std::move(user_)),
      page(app_.page),
      services(options.services ? options.services : station_services(app_)),
      splash_failsafe(options.splash_failsafe),
      sign_in_status(text::fmt(_("Signing in as %s"), user->display_name())),
      http_backlog(options.bridge_backlog),
      refusal_backlog({.calls = options.bridge_backlog.calls, .bytes = SIZE_MAX}) {
    // The script without a port, held until start_bridge() replaces it with the one built for the
    // real port.
    vevivi_cfg.boot_js = bootjs::BOOT_JS;
    // The origin the bridge is told to allow and the start-up script is built with. start_bridge()
    // reads it, so it must be set before make_body() runs.
    server_origin = wp::serialized_origin(user->host);
}

// Gets the page back from the body that make_body() built. The pointer form of any_cast gives null
// instead of throwing when data is empty or holds another type, so any control may be passed in,
// null included.
std::shared_ptr<ShellPage> shell_page_of(const ui::ControlPtr& body) {
    if (!body) return nullptr;
    if (auto p = std::any_cast<std::shared_ptr<ShellPage>>(&body->data)) return *p;
    return nullptr;
}

ui::ViewPtr build(ShellHost& app, std::shared_ptr<DazoUser> user) { return build(app, std::move(user), {}); }

// Shown over the web view while the server cannot be reached.
ui::ContainerPtr ShellPage::offline_panel() {
    // Built hidden; show_offline() switches it. The four zero offsets stretch it over the whole
    // stack, so it covers the web view instead of sitting beside it.
    auto retry = ui::FilledButton::make({.text = _("Retry")});
    retry->set_on_click(weak_handler(shared_from_this(), [](ShellPage& p, ui::Event&) { p.reload_web(); }));
    auto accounts = ui::OutlinedButton::make({.text = _("Accounts")});
    accounts->set_on_click([&host = app](ui::Event&) { host.show_accounts(); });
    return ui::Container::make(
        {.bgcolor = ui::Colors::SURFACE,
         .alignment = ui::alignment::CENTER,
         .content = ui::Column::make({.spacing = 16,
                                      .alignment = ui::MainAxisAlignment::CENTER,
                                      .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
                                      .tight = true,
                                      .controls = {ui::Icon::make({.name = ICON_WIFI_OFF, .size = 48}),
                                                   ui::Text::make({.value = _("No internet connection!"), .size = 18}),
                                                   ui::Row::make({.spacing = 12,
                                                                  .alignment = ui::MainAxisAlignment::CENTER,
                                                                  .tight = true,
                                                                  .controls = {retry, accounts}})}}),
         .visible = false,
         .left = 0,
         .top = 0,
         .right = 0,
         .bottom = 0});
}

// The loopback bridge, started (or handed this page) before the web view:
// the start-up script carries its port.
void ShellPage::start_bridge() {
    // The port from the settings is a wish, not a promise: the server may end up on another one.
    // Everything later must use vevivi_cfg.port, which is set from the running server below.
    std::int64_t want = app.settings.get_int("js_vevivi_port", wp::DEFAULT_JS_VEVIVI_PORT);
    // Unlike the control handlers, this callback holds the page strongly, so the page lives at
    // least as long as the callback does.
    auto [server, busy] = wp::start_webportal(
        [sp = shared_from_this()](const std::string& method, json args, const std::optional<json>& cb) {
            sp->on_http_vevivi(method, std::move(args), cb);
        },
        {.port = want, .allowed_origin = server_origin});
    // A set and non-zero busy value is the port that could not be had, and the user is told of it.
    if (busy && *busy != 0) app.notify_vevivi_port_busy(*busy);
    vevivi_cfg.port = server->port();
    // Built from the port just stored, so these two lines must keep their order.
    vevivi_cfg.boot_js = bootjs::boot_js_for_port(vevivi_cfg.port, {.origin = server_origin});
}

ui::ControlPtr ShellPage::address_bar(const std::string& start_url) {
    auto sp = shared_from_this();
    ShellHost& host = app;
    PagePlatform platform = app.page.platform();
    // The bar's handlers hold the page weakly, while the two bind callbacks use the host by
    // reference. Developer tools are offered on Windows and Linux; elsewhere the null handler
    // makes build_address_bar() leave the entry out.
    auto [bar, field] = detail::build_address_bar({
        .url = start_url,
        .on_refresh = weak_handler(sp, [](ShellPage& p, ui::Event&) { p.reload_web(); }),
        .on_clear_cache = weak_handler(sp, [](ShellPage& p, ui::Event&) { p.clear_webview_cache(); }),
        .on_devtools = (platform == PagePlatform::WINDOWS || platform == PagePlatform::LINUX)
                           ? weak_handler(sp, [](ShellPage& p, ui::Event&) { p.open_devtools(); })
                           : ui::Handler(nullptr),
        .on_info = weak_handler(sp, [](ShellPage& p, ui::Event&) { p.show_webview_info(); }),
        .bind_menu = [&host](ui::ControlPtr menu) { return host.suspend_webview_overlay_while_open(std::move(menu)); },
        .bind_lingokit = [&host](std::function<void()> hook) { host.bind_address_bar_lingokit(std::move(hook)); },
    });
    // Kept for set_address() and reload_web(), which both cope with a null field.
    url_field = field;
    return bar;
}

namespace {

// In the emulator's inner viewport the web view takes the emulated screen's size.
void fit_to_emulator(AppState& app, const ui::WebViewPtr& wv, const ui::StackPtr& stack) {
    // Does nothing without an emulator or when the emulator has no inner viewport, which leaves
    // the stack expanding to fill its slot.
    auto* emu = app.emulator;
    if (!emu || !emu->inner_viewport()) return;
    // Clears the list before the two registrations below, so that targets from an earlier shell do
    // not stay in it.
    emu->clear_size_targets();
    if (!emu->desktop_mode()) {
        auto [w, h] = emu->content_size();
        stack->set_expand(false);
        stack->set_width(w);
        stack->set_height(h);
    }
    // Both controls are registered in desktop mode too; the fixed size above is what depends on
    // the mode. Only the web view is marked to be hidden for dialogs.
    emu->register_size_target(wv, {.hide_for_dialog = true});
    emu->register_size_target(stack);
}

}  // namespace

// The web view with the offline panel over it; a panel that says why when
// there is none.
ui::ControlPtr ShellPage::web_content(const std::string& start_url) {
    auto sp = shared_from_this();
    // Ends the splash before returning the panel: with no web view, no page event would ever come
    // to lift it.
    if (!app.webview_supported()) {
        show_loading(false);
        return unsupported_panel(app, *user, user->web_url());
    }
    try {
        // Every handler goes through weak_handler(), so a late event from the view cannot reach a
        // page that is gone. The script passed here already carries the port, as start_bridge()
        // has run.
        auto made = detail::make_webview(
            app, *user,
            {.url = start_url,
             .on_page_started = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_page_started(e); }),
             .on_page_ended = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_page_ended(e); }),
             .on_web_resource_error = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_web_resource_error(e); }),
             .on_console_message = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_vevivi_console(e); }),
             .on_url_change = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_url_change(e); }),
             .on_progress = weak_handler(sp, [](ShellPage& p, ui::Event& e) { p.on_progress(e); }),
             .boot_js = vevivi_cfg.boot_js});
        json overlay = made->get("overlay_visible");
        log().info("WebView 已创建 type=%s url=%s session=%s cookie_url=%s overlay=%s", made->type(), start_url,
                   !user->session_id.empty(),
                   user->session_id.empty() ? std::string() : rstrip_slashes(user->host) + "/", raw_text(overlay));
        // Stored before the calls that may throw, because the catch block looks at wv to decide
        // whether a binding has to be undone.
        wv = made;
        app.bind_shell_webview(made);
        app.remember_shell_url(user->key(), start_url);
        auto stack = ui::Stack::make({.controls = {made, offline}, .expand = true});
        fit_to_emulator(app, made, stack);
        // Ties the timer to the present splash. If a page start raises the number from 0 to 1 in
        // the meantime, this timer finds 0 out of date and leaves the splash to the newer timer.
        long long gen = splash_gate.gen;
        app.page.run_task([sp, gen]() { return sp->hide_splash_failsafe(gen); });
        return stack;
    } catch (const std::exception& e) {
        // A web view handed over before the failure must not stay bound.
        log().warning("WebView 创建失败: %s", e.what());
        // wv is still null if make_webview() itself threw, and then there is nothing to unbind.
        if (wv) {
            wv = nullptr;
            app.bind_shell_webview(nullptr);
        }
        show_loading(false);
        return failure_panel(app, e.what(), user->web_url());
    }
}

ui::ControlPtr ShellPage::make_body(const std::string& start_url) {
    // The order matters: web_content() puts this panel in its stack, and it needs the script that
    // start_bridge() completes.
    offline = offline_panel();
    start_bridge();
    auto bar = address_bar(start_url);
    auto slot = ui::Container::make({.content = web_content(start_url), .expand = true});
    // The size report is used for a log line and changes no layout.
    slot->set_on_size_change(
        weak_handler(shared_from_this(), [](ShellPage& p, ui::Event& e) { p.on_web_slot_size(e); }));
    auto body = ui::Column::make({.spacing = 0,
                                  .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                  .controls = {bar, slot},
                                  .expand = true});
    // This is the strong reference that keeps the page alive, and the one shell_page_of() reads.
    // Without it the weak handlers would find no page once the local pointers are gone.
    body->data = shared_from_this();
    return body;
}

ui::ViewPtr build(ShellHost& app, std::shared_ptr<DazoUser> user, BuildOptions options) {
    // Without a user there is no shell to build: saved accounts lead to the account list, an empty
    // store to the sign-in form.
    if (!user) {
        if (!app.store.all().empty()) return controls::account::accountroll::build(app);
        return login::form::build(app);
    }
    // The page must be owned by a shared_ptr before make_body() is called, since that uses
    // shared_from_this(); this is why the body is not built in the constructor. The user is
    // copied, not moved, as the next line still reads it.
    auto sp = std::make_shared<ShellPage>(app, user, std::move(options));
    auto body = sp->make_body(app.shell_start_url(*user));
    auto view = ui::View::make({.route = "/shell", .padding = ui::padding::all(0)});
    app.bind_shell_nav_body(body);
    // Records which kind of navigation this view was built for.
    app.note_shell_chrome_desktop(controls::navigation::is_desktop_nav(app));
    return controls::navigation::attach_primary_nav(app, view, {.selected_index = std::nullopt, .body = body});
}

// ---------------------------------------------------------------------------
// Splash, offline panel, address, injection

void ShellPage::show_loading(bool v) {
    // Hiding clears armed, and showing does nothing while it is clear. So the first hide ends the
    // splash, and later page starts, such as a followed link, do not cover the page again while it
    // stays clear.
    if (v) {
        if (!splash_gate.armed) return;
        splash_gate.shown = true;
        // Each show and each hide takes a new number. Say a show makes it 4 and its timer keeps 4:
        // a hide then makes it 5, and when the timer wakes it sees the mismatch and does nothing.
        long long g = ++splash_gate.gen;
        if (offline) offline->set_visible(false);
        app.show_nav_splash({.status_text = sign_in_status});
        auto self = shared_from_this();
        page.run_task([self, g]() { return self->hide_splash_failsafe(g); });
        return;
    }
    splash_gate.armed = false;
    splash_gate.shown = false;
    // Outdates any timer still waiting on the splash being hidden here.
    ++splash_gate.gen;
    app.hide_nav_splash();
}

void ShellPage::show_offline(bool v) {
    // Showing the panel also ends the splash, which would otherwise lie over it. Hiding it leaves
    // the splash alone. The page update at the end sends the changed visibility.
    if (offline) offline->set_visible(v);
    if (v) show_loading(false);
    page.update();
}

void ShellPage::set_address(const std::string& url) {
    if (url.empty()) return;
    // Remembered before the field is looked at, so the address is kept even when there is no bar
    // or the bar already shows it. An empty address is ignored and never replaces a good one.
    app.remember_shell_url(user->key(), url);
    if (!url_field) return;
    // Spares the client an update when nothing has changed; page end and address change often
    // report the same address.
    if (url_field->value().value_or("") == url) return;
    url_field->set_value(url);
    try {
        url_field->update();
    } catch (const std::exception&) {
        // The field is not on the page yet: the page's update carries it.
        page.update();
    }
}

// Puts the start-up script and the bridge's port into the document. It is called at both page
// start and page end, so the script can run twice in one document and must bear that. Callers
// check document_is_ours() first; there is no check in here.
void ShellPage::inject_session(const ui::WebViewPtr& target) {
    if (!target) return;
    int port = vevivi_cfg.port;
    std::string boot = vevivi_cfg.boot_js.empty() ? bootjs::BOOT_JS : vevivi_cfg.boot_js;
    // The port assignment follows the script, so it has the last word on that variable. The text
    // is put together now and the task gets a finished copy.
    std::string js = boot + "\nwindow.__VEXL_VEVIVI_PORT=" + std::to_string(port) + ";";
    auto self = shared_from_this();
    page.run_task([self, target, js]() { return self->run_webview_js(target, js); });
}

bool ShellPage::webview_attached(const ui::ControlPtr& target) { return target && target->page() != nullptr; }

// ---------------------------------------------------------------------------
// Web view events

void ShellPage::on_page_started(const ui::Event& e) {
    // document_url must be set before document_is_ours() is asked below, or the answer would be
    // about the previous document. An event without an address clears it.
    std::string url = bridge::event_url(e.data);
    log().info("WebView page_started url=%s data=%s", url, raw_text(e.data));
    // A new document: bridge calls count from now on only if it is the account's.
    document_url = url;
    show_loading(true);
    // Another site's document gets neither the script nor the bridge's port.
    if (document_is_ours()) inject_session(wv);
}

void ShellPage::on_page_ended(const ui::Event& e) {
    std::string url = bridge::event_url(e.data);
    log().info("WebView page_ended url=%s data=%s", url, raw_text(e.data));
    show_loading(false);
    // Some events carry no address; the view's own one is used then. If that is empty as well,
    // document_url keeps the value from the page start.
    if (url.empty() && wv) url = text::trim(wv->url().value_or(""));
    if (!url.empty()) document_url = url;
    // A second try for documents where the script sent at page start came too early to take hold.
    if (document_is_ours()) inject_session(wv);
    if (url.empty()) return;
    // An address that the host treats as a web sign-in is finished with here and is neither shown
    // nor remembered.
    if (app.handle_shell_web_login(*user, url)) return;
    set_address(url);
}

void ShellPage::on_url_change(const ui::Event& e) {
    // Updates the address without touching document_url or injecting the script, as an address can
    // change within one document. Page start and page end are what move document_url.
    std::string url = bridge::event_url(e.data);
    log().info("WebView url_change %s", url);
    if (app.handle_shell_web_login(*user, url)) return;
    set_address(url);
}

void ShellPage::on_web_resource_error(const ui::Event& e) {
    // An event without data is described by its name, so that the log and the message to the user
    // are not blank.
    std::string what = e.data.is_null() ? e.name : text::text_of(e.data);
    log().warning("WebView 资源错误 data=%s", what);
    // A load the user or the page called off leaves the page as it is.
    std::string low = text::lower(what);
    // Matched on the lower-case text, so "Canceled" and "Request cancelled" both count.
    if (low.find("cancel") != std::string::npos) return;
    show_offline(true);
    app.snack(what);
}

void ShellPage::on_progress(const ui::Event& e) {
    // Accepts whole numbers, finite fractions and numeric text; 49.9 is cut to 49. The finite
    // check comes first because casting NaN or infinity to an integer is undefined.
    std::optional<std::int64_t> v;
    if (e.data.is_number_integer() || e.data.is_number_unsigned()) v = e.data.get<std::int64_t>();
    else if (e.data.is_number_float() && std::isfinite(e.data.get<double>()))
        v = static_cast<std::int64_t>(e.data.get<double>());
    else if (e.data.is_string()) v = text::to_int(e.data.get<std::string>());
    if (!v) {
        log().info("WebView progress data=%s", raw_text(e.data));
        return;
    }
    // Thins the log to multiples of 25, such as 0, 25, 50, 75 and 100.
    if (*v % 25 == 0) log().info("WebView progress %s", static_cast<long long>(*v));
}

void ShellPage::on_web_slot_size(const ui::Event& e) {
    // Gives 0 when the data is not an object, the key is absent or the value is no number, so the
    // log line below can always be written.
    auto num = [&](const char* k) {
        if (!e.data.is_object()) return 0.0;
        auto r = text::real_of(e.data.value(k, json()));
        return r ? *r : 0.0;
    };
    double w = num("width"), h = num("height");
    auto [gw, gh] = detail::guess_linux_web_slot(app);
    auto prop = [&](const char* k) { return wv ? raw_text(wv->get(k)) : std::string("None"); };
    log().info("WebView 槽实绘 %.0fx%.0f 估算 %.0fx%.0f wv=%sx%s overlay=%s", w, h, gw, gh, prop("width"),
               prop("height"), prop("overlay_visible"));
}

asio::awaitable<void> ShellPage::hide_splash_failsafe(std::optional<long long> gen) {
    // Holds the page across the wait, since the members read afterwards would otherwise be gone if
    // the view was closed meanwhile.
    auto keep = shared_from_this();
    co_await ui::sleep(splash_failsafe);
    // A timer from an earlier splash must not lift a newer one. Without a number the check is
    // skipped, and any splash still shown is lifted.
    if (gen && *gen != splash_gate.gen) co_return;
    if (!splash_gate.shown) co_return;
    log().info("WebView 开屏 15s 兜底揭开");
    show_loading(false);
}

// ---------------------------------------------------------------------------
// Address bar tools

void ShellPage::reload_web() {
    // The panel goes first, so that it does not hide the result of the retry; if the load fails
    // again, on_web_resource_error() brings it back.
    show_offline(false);
    auto target = wv;
    if (!target) return;
    auto self = shared_from_this();
    page.run_task([self, target]() -> asio::awaitable<void> {
        std::optional<std::string> failure;
        try {
            // Takes the address in the bar, then the account's start address, and falls back to a
            // plain reload if both are empty.
            std::string addr = self->url_field ? text::trim(self->url_field->value().value_or("")) : std::string();
            if (addr.empty()) addr = text::trim(self->app.shell_start_url(*self->user));
            if (!addr.empty()) co_await target->load_request(addr);
            else co_await target->reload();
        } catch (const std::exception& e) {
            // Copied out as text, because the exception does not outlive its handler and the
            // message is used after it.
            failure = e.what();
        }
        if (failure) {
            log().warning("WebView 刷新失败: %s", *failure);
            self->app.snack(_("Unable to reload"));
        }
    });
}

void ShellPage::clear_webview_cache() {
    // Taken once into a local, so the task works on the view that was current at the click even if
    // wv changes before it runs.
    auto target = wv;
    if (!target) {
        app.snack(_("Unable to clear cache"));
        return;
    }
    auto self = shared_from_this();
    page.run_task([self, target]() -> asio::awaitable<void> {
        std::optional<std::string> failure;
        try {
            co_await target->clear_cache();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log().warning("清除 WebView 缓存失败: %s", *failure);
            self->app.snack(_("Unable to clear cache"));
            co_return;
        }
        self->app.snack(_("Cache cleared"));
        // Loads the page again, so that what is on screen no longer comes from the cache just
        // cleared. A failed clearing returns above and leaves the page as it is.
        self->reload_web();
    });
}

void ShellPage::open_devtools() {
    auto target = wv;
    if (!target) {
        app.snack(_("WebView DevTools is unavailable on this platform"));
        return;
    }
    auto self = shared_from_this();
    page.run_task([self, target]() -> asio::awaitable<void> {
        std::optional<std::string> failure;
        try {
            co_await target->open_devtools();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log().warning("打开 DevTools 失败: %s", *failure);
            // Shows the failure's own text, unlike the reload and cache tools, which show a fixed
            // message.
            self->app.snack(*failure);
        }
    });
}

void ShellPage::show_webview_info() {
    auto self = shared_from_this();
    page.run_task([self]() -> asio::awaitable<void> {
        ShellHost& app = self->app;
        ui::Page& page = self->page;
        std::string engine = detail::webview_engine_label(app, page);
        std::string platform(ui::platform_value(page.platform()));
        // The version may run an outside tool: not on the UI loop.
        auto lookup = [&app, &page] { return detail::webview_kernel_version(app, page); };
        // The dialog is built only after the lookup is back, so on a slow lookup it appears with
        // some delay.
        std::string kernel = co_await ui::to_thread(std::move(lookup));
        std::vector<ui::ControlPtr> rows;
        for (auto [label, value] : {std::pair{_("Engine"), engine}, std::pair{_("Platform"), platform},
                                    std::pair{_("Kernel version"), kernel}})
            rows.push_back(ui::Text::make({.value = label + ": " + value, .selectable = true}));
        // Returns whether anything was suspended. If not, restore() must not resume, since the
        // overlay was not put away for this dialog.
        bool hid = app.suspend_webview_overlay();
        // Shared by the copies of restore() in the close and dismiss handlers: both may run for
        // one closing, and the flag lets just the first of them resume the overlay.
        auto restored = std::make_shared<bool>(false);
        auto restore = [&app, hid, restored]() {
            if (*restored || !hid) return;
            *restored = true;
            app.resume_webview_overlay();
        };
        auto close = ui::TextButton::make({.text = _("Close")});
        close->set_on_click([&page, restore](ui::Event&) {
            page.pop_dialog();
            restore();
        });
        auto dialog = ui::AlertDialog::make(
            {.modal = true,
             .actions_alignment = ui::MainAxisAlignment::END,
             .title = ui::Text::make({.value = _("WebView Information")}),
             .content = ui::Column::make({.spacing = 8, .tight = true, .controls = rows, .width = 420}),
             .actions = {close}});
        // Covers a dialog that goes away without its button, which would otherwise leave the web
        // view suspended.
        dialog->set_on_dismiss([restore](ui::Event&) { restore(); });
        page.show_dialog(dialog);
    });
}

}  // namespace tessal::views::shell::page
