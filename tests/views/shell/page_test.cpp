// The shell page against the fake controller and fakes of the station's
// services: the view it builds, the splash gate and page events, the bridge's
// two roads with the origin rule, every method of the table with its reply and
// snack text, and the address bar's tools.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>

#include "core/text.hpp"
#include "models/store.hpp"
#include "tests/models/support.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "ui/page.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/shell/bootjs.hpp"
#include "views/shell/page.hpp"

namespace tessal::views::shell::page {
namespace {

using namespace std::chrono_literals;
using ui::testing::Element;
namespace wp = services::webportal;
namespace ps = services::patronscreen;

// Stored with its closing slash, as the print_file row of the method table expects it back. The
// web address joined from it still has one slash only.
const std::string HOST = "https://erp.example.com:8069/";
// Scheme, host and port without the slash, the form in which a browser sends the Origin header.
// The bridge compares in this form, so the slash must stay off.
const std::string ORIGIN = "https://erp.example.com:8069";

// Records every call and answers what the test sets.
class FakeServices : public BridgeServices {
public:
    // Guards the list of calls, the last payload and the scan codes. The switches below are plain
    // members: a test sets them before the page makes the call that reads them.
    std::mutex mu;
    std::vector<std::string> calls;
    // Overwritten by every noted call, and null after one that carries no payload. It is therefore
    // read after the reply to the call in question and before the next one.
    json last_payload;
    // One answer shared by the receipt, invoice, cashbox, scale and file methods, since a test
    // makes one of these calls at a time.
    ordered_json device_result = ordered_json{{"success", true}, {"printer", "192.168.1.50:9100"}};
    bool device_throws = false;
    // Makes the device methods answer with a JSON null, which the page has to turn into a failure
    // of its own wording. device_throws is looked at first, so it wins if both are set.
    bool device_returns_nothing = false;
    ordered_json reader = ordered_json{{"success", true}};
    bool reader_throws = false;
    // The scan queue, oldest first: pop_scan_code takes from the front.
    std::vector<std::string> codes;
    bool notification_ok = true;
    ordered_json displays = {{"success", true},
                             {"data", ordered_json::array({{{"displayId", 3}, {"name", "Customer"}}})}};
    // Chooses the road for a customer display: false sends it to show_display_and_go_to_url, true
    // lets the page plan a pop-up window of its own.
    bool popup = false;
    // Empty stands for a refusal; plan_result then holds the reason for the page.
    std::optional<ps::ShowPlan> plan;
    ordered_json plan_result = {{"success", true}, {"displayId", 3}, {"name", "Customer"}};
    ordered_json external_result = {{"success", true}, {"displayId", 3}, {"name", "Customer"}};
    std::string contact_path = "/tmp/contact.vcf";
    bool contact_throws = false;

    void note(std::string s, const json& payload = nullptr) {
        std::lock_guard l(mu);
        calls.push_back(std::move(s));
        last_payload = payload;
    }
    // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
    std::vector<std::string> seen() {
        std::lock_guard l(mu);
        return calls;
    }
    // The call is noted before any failure is played, so a method that throws still appears in
    // seen(). That lets a table row expect both the call and its error.
    ordered_json device(const std::string& name, const json& p) {
        note(name, p);
        if (device_throws) throw std::runtime_error("device exploded");
        if (device_returns_nothing) return nullptr;
        return device_result;
    }
    ordered_json print_receipt(const json& p) override { return device("print_receipt", p); }
    ordered_json print_invoice(const json& p) override { return device("print_invoice", p); }
    ordered_json open_cashbox(const json& p) override { return device("open_cashbox", p); }
    ordered_json read_scale(const json& p) override { return device("read_scale", p); }
    // Address, session and http user are written into the call's text, so one string comparison
    // covers the options as well as the name. An empty user shows as [].
    ordered_json print_file(const json& p, const models::stationkit::PrintFileOptions& o) override {
        return device("print_file " + o.base_url + " " + o.session_id + " [" + o.http_user + "]", p);
    }
    std::string peoplesave(const json& p) override {
        note("peoplesave", p);
        if (contact_throws) throw std::runtime_error("Cannot open contacts app: no handler");
        return contact_path;
    }
    bool show_system_notification(const std::string& t, const std::string& m) override {
        note("notify " + t + "|" + m);
        return notification_ok;
    }
    ordered_json list_displays(bool only) override {
        note(std::string("list_displays ") + (only ? "true" : "false"));
        return displays;
    }
    // The id is noted as JSON, which keeps 3 apart from "3" and shows an id the page left out as
    // null.
    ordered_json show_display_and_go_to_url(const std::string& url, const json& id) override {
        note("show_display " + url + " " + id.dump());
        return external_result;
    }
    ordered_json enable_reader() override {
        note("enable_reader");
        if (reader_throws) throw std::runtime_error("no scanner");
        return reader;
    }
    // note takes the mutex and lets it go before this method locks it again. The order matters:
    // std::mutex is not recursive, and noting the call under the lock would hang.
    std::optional<std::string> pop_scan_code() override {
        note("pop_scan_code");
        std::lock_guard l(mu);
        if (codes.empty()) return std::nullopt;
        std::string c = codes.front();
        codes.erase(codes.begin());
        return c;
    }
    bool prefer_webview_popup() override { return popup; }
    std::pair<std::optional<ps::ShowPlan>, ordered_json> plan_show_display(const std::string& url,
                                                                           const json& id) override {
        note("plan " + url + " " + id.dump());
        return {plan, plan_result};
    }
    // mark and release are the two ways a planned window ends. Both are noted with the address, so
    // a test can tell which came and that the other did not.
    void mark_display_opened(const ps::ShowPlan& p) override { note("mark " + p.url); }
    void release_display_reservation(const ps::ShowPlan& p) override { note("release " + p.url); }
};

// One signed-in shell page on a fake application. app is the first member and so is destroyed
// last, after the view and the page built on it. The helpers below play the web view's part: they
// fire its events and read back the scripts the page ran in it.
struct Shell {
    testing::FakeApp app;
    std::shared_ptr<FakeServices> svc = std::make_shared<FakeServices>();
    std::shared_ptr<DazoUser> user;
    std::shared_ptr<ShellPage> sp;
    ui::ViewPtr view;

    // `real`: the station's own services over the fake's database instead of the recording fake.
    explicit Shell(DazoUser u = default_user(), testing::FakeAppOptions options = options_with_free_port(),
                   std::chrono::milliseconds failsafe = 10s, bool real = false, bridge::BacklogLimits backlog = {})
        : app(std::move(options)) {
        // add_account comes first and its result is what the page gets, so the page works with the
        // account in the form in which it was stored.
        user = std::make_shared<DazoUser>(app.add_account(u));
        // The recording fake is the normal case. With `real` the calls go through the station's
        // services to the devices in the fake's database, which the print tests need to reach a
        // socket.
        view = build(
            app, user,
            {.services = real ? station_services(app) : svc, .splash_failsafe = failsafe, .bridge_backlog = backlog});
        app.show(view);
        // Read only after show, since the page is found through the body the controller then
        // holds.
        sp = shell_page_of(app.shell_nav_body());
    }
    // The process-wide bridge holds the newest page: let it go with the fake.
    ~Shell() { wp::stop_webportal(); }
    // The blanks around the FCM token are deliberate: the getFCMKey row expects "fcm-123", so the
    // page has to trim it.
    static DazoUser default_user() {
        return DazoUser{.host = HOST,
                        .database = "demo",
                        .username = "anna@example.org",
                        .name = "Anna Kowalska",
                        .uid = 2,
                        .session_id = "s3cr3t",
                        .fcm_token = "  fcm-123  "};
    }
    static testing::FakeAppOptions options_with_free_port() {
        // Any free port: other test programs may hold the usual one.
        return {.settings = {{"js_vevivi_port", "0"}}};
    }
    ui::testing::TestClient& client() { return app.client(); }
    // The web view the page handed the controller.
    Element web() { return client().element(app.shell_webview()); }
    // The panel is recognised by its wording, so a change of that text has to be made here too.
    bool offline_shown() { return client().maybe_text("No internet connection!").has_value(); }
    // The address bar's More menu (the chrome has menus of its own).
    Element more() {
        for (const auto& m : client().find_all_type("PopupMenuButton"))
            if (m.str("tooltip") == "More") return m;
        throw std::runtime_error("no More menu");
    }
    // The web view is looked up for each event, not kept, so the event goes to the one the
    // controller holds at that moment.
    void fire(const char* event, json data) { client().fire(web(), event, std::move(data)); }
    // The document now shown is one of the account's.
    void at_home() { fire("page_started", ORIGIN + "/web#action=pos"); }
    // The default receipt printer: a network printer at `endpoint`.
    void print_receipts_to(const std::string& endpoint) {
        // The device has to be stored first, because the service below refers to it by the id that
        // upsert returns.
        auto device = app.db.devices->upsert({.name = "Front",
                                              .type_identifier = "printer",
                                              .connection_identifier = "network",
                                              .identifier = endpoint});
        // A receipt finds its printer through this entry: subtype "printer_receipt", marked as the
        // default, pointing to the device. The endpoint is a listening socket of the test.
        app.db.service_store->upsert({.identifier = "printer",
                                      .name = "Receipts",
                                      .default_device_id = device.id,
                                      .subtype = "printer_receipt",
                                      .is_default = true});
    }
    // Lists the text of each script run in the view since the page was built, start-up scripts as
    // well as replies. Tests that count them therefore count page events too.
    std::vector<std::string> scripts() {
        std::vector<std::string> out;
        for (const auto& i : client().invocations("run_javascript")) out.push_back(i.args.value("value", ""));
        return out;
    }
    // The reply scripts run so far, as (callback id, reply).
    std::vector<std::pair<json, json>> replies() {
        // Takes the callback id and the reply back out of the script text. It relies on the exact
        // wording that reply_script gives, so a change there has to be followed here, or the
        // replies are no longer found.
        std::vector<std::pair<json, json>> out;
        for (const auto& s : scripts()) {
            const std::string head = "(function(){var r=";
            // Start-up scripts and pop-up scripts begin differently and are passed over.
            if (s.rfind(head, 0) != 0) continue;
            auto end = s.find(";if(window.dazo&&");
            // The search starts behind the reply, so the same words inside a reply cannot mislead
            // it. The typeof test has no bracket after native_notify, which makes the first hit
            // the call itself. For native_notify(5,r);} the cut gives 5.
            auto cb_at = s.find("native_notify(", end) + std::string("native_notify(").size();
            auto cb_end = s.find(",r);}", cb_at);
            out.emplace_back(json::parse(s.substr(cb_at, cb_end - cb_at)),
                             json::parse(s.substr(head.size(), end - head.size())));
        }
        return out;
    }
    void console(const std::string& line) {
        fire("console_message", json{{"message", line}, {"console_level", "log"}});
    }
    // Sends the call in one console line, as the page's script does for a small one. The id may be
    // a number or a text and comes back in the same type.
    void call(const std::string& method, json args, json cb) {
        console("DAZO_VEVIVI:" + json{{"method", method}, {"callbackId", cb}, {"args", args}}.dump());
    }
    // Runs the UI loop until at least n replies are there, for five seconds at most. More than n
    // also satisfies it, so tests that mean "exactly" run the loop a little longer and then
    // compare the size.
    bool wait_replies(std::size_t n) {
        return client().run_until([&] { return replies().size() >= n; }, 5s);
    }
};

// Without a user the page shows no web view: an empty store leads to the login, a store with an
// account to the list. The stored account is not picked by itself.
TEST(ShellPage, WithoutAnAccountTheListOrTheLogin) {
    testing::FakeApp app;
    // The bridge is shared by the process, so the test compares before and after instead of
    // expecting none.
    auto before = wp::detail::active_vevivi();
    app.show(build(app, nullptr));
    EXPECT_EQ(app.client().top_view()->str("route"), "/login");
    app.add_account(Shell::default_user());
    app.show(build(app, nullptr));
    EXPECT_EQ(app.client().top_view()->str("route"), "/user-list");
    EXPECT_EQ(wp::detail::active_vevivi(), before) << "no bridge is started without an account";
}

// Checks what the web view is given at its creation, before any page event: address, session,
// cookie address and the start-up script for this origin and port.
TEST(ShellPage, BuildsTheWebViewWithSessionScriptAndTools) {
    Shell s;
    ASSERT_TRUE(s.sp);
    EXPECT_EQ(s.client().top_view()->str("route"), "/shell");
    Element web = s.web();
    EXPECT_EQ(web.type(), "WebViewLinux");
    EXPECT_EQ(web.str("url"), "https://erp.example.com:8069/web");
    EXPECT_EQ(web.str("session_id"), "s3cr3t");
    EXPECT_EQ(web.str("cookie_url"), "https://erp.example.com:8069/");
    // The setting asked for port 0, so the number here is the one the system gave. The script and
    // the active bridge must both carry it, or the page would call a port where nobody listens.
    int port = s.sp->bridge_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(wp::detail::active_vevivi()->port(), port);
    EXPECT_EQ(wp::detail::active_vevivi()->allowed_origin(), ORIGIN);
    EXPECT_EQ(web.str("boot_js"), bootjs::boot_js_for_port(port, {.origin = ORIGIN}));
    EXPECT_NE(web.str("boot_js").find("\"port\":" + std::to_string(port)), std::string::npos);
    EXPECT_EQ(s.client().find_type("WebViewLinux").id(), web.id()) << "the one web view is the one bound";
    EXPECT_EQ(s.client().find_type("TextField").str("value"), "https://erp.example.com:8069/web");
    auto calls = s.app.calls();
    // The address is remembered under the account's key, so each account has its own.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "remember_shell_url " + s.user->key() + " https://erp.example.com:8069/web"),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "suspend_webview_overlay_while_open"), calls.end());
    EXPECT_TRUE(s.app.address_bar_hook());

    // The More menu, in its order; DevTools on Linux.
    Element more = s.more();
    std::vector<std::string> labels;
    // The labels are compared as a list, which fixes their order and also shows that there is no
    // fourth entry.
    for (const auto& item : more.children("items")) labels.push_back(item.text());
    EXPECT_EQ(labels, (std::vector<std::string>{"Clear cache", "WebView DevTools", "Information"}));
    EXPECT_FALSE(s.offline_shown());
}

// The name is used if something is left after trimming, then the username, then the word "User".
TEST(ShellPage, SignInStatusText) {
    struct Case {
        std::string name, username, want;
    } cases[] = {
        {"  Anna  ", "anna", "Signing in as Anna"},
        {"", "bob", "Signing in as bob"},
        {"   ", "", "Signing in as User"},
    };
    for (const auto& c : cases) {
        auto u = Shell::default_user();
        u.name = c.name;
        // An account without a username is stored under "x" first. The empty username is set
        // afterwards, on the object the page holds.
        u.username = c.username.empty() ? "x" : c.username;
        testing::FakeApp app(Shell::options_with_free_port());
        auto user = std::make_shared<DazoUser>(app.add_account(u));
        if (c.username.empty()) user->username = "";
        app.show(build(app, user, {.services = std::make_shared<FakeServices>()}));
        // The splash of the first document carries it.
        app.client().fire(app.client().element(app.shell_webview()), "page_started", json(ORIGIN + "/web"));
        // The text appears with the first page start, not with the build, so the event has to be
        // fired before the splash is read.
        EXPECT_TRUE(app.splash_shown()) << c.name;
        EXPECT_EQ(app.splash_text(), c.want) << c.name;
    }
}

// The splash belongs to the first document alone: its start shows it, its end hides it and closes
// the gate. The script is another matter and is run at the start and at the end of each load.
TEST(ShellPage, SplashGateAndInjectionOnPageEvents) {
    // Long enough that the view's own failsafe, started with the build, cannot
    // disarm the gate before the first page start on a loaded machine.
    Shell s(Shell::default_user(), Shell::options_with_free_port(), 1500ms);
    s.app.clear_calls();
    s.fire("page_started", ORIGIN + "/web");
    EXPECT_TRUE(s.app.splash_shown());
    EXPECT_EQ(s.app.splash_text(), "Signing in as Anna Kowalska");
    const int port = s.sp->bridge_port();
    // The port is set once more behind the script, in a statement of its own, and the whole is
    // compared as one text.
    std::string expected = bootjs::boot_js_for_port(port, {.origin = ORIGIN}) +
                           "\nwindow.__VEXL_VEVIVI_PORT=" + std::to_string(port) + ";";
    ASSERT_EQ(s.scripts().size(), 1u);
    EXPECT_EQ(s.scripts()[0], expected);

    // The end of the load brings the second script. An empty address must not count as an unknown
    // site, or the page would go without its bridge.
    s.fire("page_ended", "");  // no address: the view's own is used
    EXPECT_FALSE(s.app.splash_shown());
    EXPECT_EQ(s.scripts().size(), 2u);

    // Later loads show no splash, but get the script again.
    s.app.clear_calls();
    s.fire("page_started", ORIGIN + "/web#menu");
    EXPECT_FALSE(s.app.splash_shown());
    EXPECT_EQ(s.scripts().size(), 3u);
    // Two seconds outlast the 1500 ms of the failsafes. They wake for a splash that is gone and
    // must not bring one up.
    s.client().run_for(2s);  // the failsafes wake to a stale generation
    for (const auto& c : s.app.calls()) EXPECT_EQ(c.find("show_nav_splash"), std::string::npos) << c;

    // The address bar follows; the web login page is the controller's.
    s.fire("url_change", ORIGIN + "/web#action=12");
    EXPECT_EQ(s.client().find_type("TextField").str("value"), ORIGIN + "/web#action=12");
    s.app.web_login_page = true;
    s.fire("url_change", ORIGIN + "/web/login");
    // The address of the login page is left out of the bar, which keeps /web#action=12 from
    // before. Retry further down loads that address again, so the login address would otherwise
    // come back through it.
    EXPECT_EQ(s.client().find_type("TextField").str("value"), ORIGIN + "/web#action=12");

    // A failed load shows the offline panel; Retry hides it and reloads.
    s.fire("web_resource_error", "Could not connect to erp.example.com");
    // The text of the error goes to the snack as it came, while the panel has its own fixed
    // wording.
    EXPECT_TRUE(s.offline_shown());
    EXPECT_EQ(s.app.snacks().back(), "Could not connect to erp.example.com");
    s.client().click(s.client().find_text("Retry"));
    EXPECT_FALSE(s.offline_shown());
    ASSERT_FALSE(s.client().invocations("load_request").empty());
    EXPECT_EQ(s.client().invocations("load_request").back().args.value("url", ""), ORIGIN + "/web#action=12");
    // A cancelled load is no failure.
    s.fire("web_resource_error", "Load cancelled (https://erp.example.com:8069/web)");
    // The panel was just hidden by Retry, so a cancelled load that counted as a failure would show
    // here.
    EXPECT_FALSE(s.offline_shown());
}

// No page end comes, so only the timer can take the splash away. The long limit of the wait allows
// for a slow machine; the timer itself runs 1500 ms.
TEST(ShellPage, FailsafeHidesASplashThatNeverEnds) {
    // The view's own failsafe starts with the build: the two page starts must
    // come well inside it even on a loaded machine, or it disarms the gate first.
    Shell s(Shell::default_user(), Shell::options_with_free_port(), 1500ms);
    s.fire("page_started", ORIGIN + "/web");
    s.fire("page_started", ORIGIN + "/web?redirected=1");  // two starts: two failsafes, one current
    ASSERT_TRUE(s.client().run_until([&] { return !s.app.splash_shown(); }, 20s));
    auto calls = s.app.calls();
    // Each page start has set a timer. The older one finds that it is no longer current and does
    // nothing, or there would be a second call here.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_nav_splash"), 1) << "only the current failsafe acts";
    // The failsafe disarmed the splash: a later document shows none.
    s.app.clear_calls();
    s.fire("page_started", ORIGIN + "/web#later");
    EXPECT_FALSE(s.app.splash_shown());
}

// A console line has no sender the station could ask, so the origin of the document now shown
// decides whether it is obeyed. The first half sends calls from the account's own page in their
// various forms, the second sends calls from other documents.
TEST(ShellPage, ConsoleCallsOnlyFromTheAccountsOrigin) {
    Shell s;
    s.at_home();
    // The id goes out as a number and must come back as one, since the page looks its waiting call
    // up by it.
    s.call("hashChange", json::object(), 5);
    ASSERT_TRUE(s.wait_replies(1));
    EXPECT_EQ(s.replies().back(), (std::pair<json, json>{5, {{"success", true}}}));

    // Words in front of the marker are fine; a breadcrumb is not dispatched.
    s.console("bridge says DAZO_VEVIVI:" + json{{"method", "vibrate"}, {"callbackId", "v1"}, {"args", "{}"}}.dump());
    // The arguments may also come as the text of a map, here "{}". The next line is the note that
    // goes with a chunked call: it has sizes but no "args", and dispatching it would print the
    // receipt twice.
    s.console("DAZO_VEVIVI:" +
              json{{"method", "posPrintReceipt"}, {"callbackId", "b"}, {"argsBytes", 9}, {"chunks", 3}}.dump());
    s.console("DAZO_VEVIVI:[1,2]");
    s.console("DAZO_VEVIVI:not json");
    ASSERT_TRUE(s.wait_replies(2));
    // An unwanted reply could still be on its way, so the loop runs on for a moment before the
    // number is compared.
    s.client().run_for(50ms);
    ASSERT_EQ(s.replies().size(), 2u);
    EXPECT_EQ(s.replies().back().first, "v1");

    // Chunks, out of order, with a numeric id: answered once under its text.
    std::string args = json{{"format", "escpos"}, {"data", std::string(100, 'x')}}.dump();
    // The text is 129 characters long and is cut into 40, 40 and 49. No piece is valid JSON alone,
    // so the call can only work if they are joined in order.
    std::vector<std::string> parts = {args.substr(0, 40), args.substr(40, 40), args.substr(80)};
    for (int i : {2, 0, 1})
        s.console(
            "DAZO_VEVIVI_CHUNK:" +
            json{{"callbackId", 77}, {"method", "posScaleRead"}, {"i", i}, {"total", 3}, {"data", parts[i]}}.dump());
    ASSERT_TRUE(s.wait_replies(3));
    // Chunks are collected under the text of their id, so the number 77 comes back as "77". A call
    // in a single line keeps the number, as the 5 above shows.
    EXPECT_EQ(s.replies().back().first, "77");
    EXPECT_EQ(s.svc->last_payload, json::parse(args));

    // Another site in the same view, or an unknown document: nothing at all.
    auto before = s.svc->seen().size();
    // Taken before the other site loads: both the start and the end of its document must leave
    // this count alone.
    auto scripts_before = s.scripts().size();
    s.fire("page_started", "https://evil.example.net/pos");
    s.fire("page_ended", "https://evil.example.net/pos");
    EXPECT_EQ(s.scripts().size(), scripts_before) << "no script and no port for another site";
    s.call("posPrintReceipt", {{"format", "escpos"}}, 9);
    s.console("DAZO_VEVIVI_CHUNK:" + json{{"callbackId", 10}, {"method", "posPrintReceipt"}, {"data", "{}"}}.dump());
    // Host and port agree and only the scheme differs, which makes it another origin.
    s.fire("page_started", "http://erp.example.com:8069/web");  // same host, other scheme
    s.call("posPrintReceipt", {{"format", "escpos"}}, 11);
    s.client().run_for(100ms);
    // Still the three replies from before, and no new call to the services: the foreign calls are
    // dropped without an answer, not refused with one.
    EXPECT_EQ(s.replies().size(), 3u);
    EXPECT_EQ(s.svc->seen().size(), before);
}

// There is one bridge for the process, and the latest page built owns it. The older shell is kept
// alive here to show that it hears nothing, not merely that it is gone.
TEST(ShellPage, HttpBridgeDeliversToTheNewestShell) {
    Shell first;
    Shell s;  // a later build takes the bridge over
    httplib::Client http("127.0.0.1", s.sp->bridge_port());
    // The token travels in the query of the address. Both requests carry the right one, so the 403
    // comes from the origin alone.
    std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    struct Case {
        std::string origin;
        int status;
    } cases[] = {{ORIGIN, 200}, {"https://evil.example.net", 403}};
    for (const auto& c : cases) {
        auto res = http.Post(
            path, {{"Origin", c.origin}},
            json{{"method", "getReaderData"}, {"callbackId", "h-" + std::to_string(c.status)}, {"args", json::object()}}
                .dump(),
            "application/json");
        ASSERT_TRUE(res) << c.origin;
        EXPECT_EQ(res->status, c.status) << c.origin;
    }
    // The 200 says only that the call was taken. The result comes by way of a script in the web
    // view, which is why the loop has to run before a reply can be seen.
    ASSERT_TRUE(s.wait_replies(1));
    s.client().run_for(50ms);
    ASSERT_EQ(s.replies().size(), 1u);
    // Only the permitted call is answered. Its data is null because the fake's scan queue is
    // empty.
    EXPECT_EQ(s.replies()[0], (std::pair<json, json>{"h-200", {{"success", true}, {"data", nullptr}}}));
    EXPECT_TRUE(first.replies().empty());
}

// A network printer that reads the head of a receipt and drops the rest: the
// page hears the transport's error on both roads, never "success".
TEST(ShellPage, DroppedPrintJobFailsOnBothRoads) {
    // It takes the whole job into its buffer, reads the head a moment later and closes.
    tests::TcpCapture printer({.read_delay = 300ms, .read_chunk = 100, .close_after = 100});
    // The last argument selects the station's own services, so the job really goes through the
    // network transport to the capturing socket.
    Shell s(Shell::default_user(), Shell::options_with_free_port(), 10s, true);
    auto device = s.app.db.devices->upsert({.name = "Kitchen",
                                            .type_identifier = "printer",
                                            .connection_identifier = "network",
                                            .identifier = printer.endpoint()});
    s.app.db.service_store->upsert({.identifier = "printer",
                                    .name = "Receipts",
                                    .default_device_id = device.id,
                                    .subtype = "printer_receipt",
                                    .is_default = true});
    // The job starts with the bytes ESC @ and grows past 20000 bytes. The printer reads only 100
    // of them, so much is left unread when it closes, and closing a socket with unread data resets
    // the connection.
    std::string job = "\x1b@";
    while (job.size() < 20000) job += "Item " + std::to_string(job.size()) + "  12.50\n";
    const json args = {
        {"format", "escpos"},
        {"payload_base64", core::text::base64_encode(reinterpret_cast<const std::uint8_t*>(job.data()), job.size())}};
    s.at_home();
    s.call("posPrintReceipt", args, "console-1");
    httplib::Client http("127.0.0.1", s.sp->bridge_port());
    std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    auto res = http.Post(path, {{"Origin", ORIGIN}},
                         json{{"method", "posPrintReceipt"}, {"callbackId", "http-1"}, {"args", args}}.dump(),
                         "application/json");
    ASSERT_TRUE(res);
    // At this point nothing has been printed: the status speaks of the call being accepted, and
    // the failure comes later in the reply.
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(s.client().run_until([&] { return s.replies().size() >= 2; }, 30s));
    // A set, because the two roads may answer in either order.
    std::set<std::string> answered;
    for (const auto& [cb, reply] : s.replies()) {
        answered.insert(cb.get<std::string>());
        // The whole message is compared, with the endpoint and the system's text for the reset. A
        // reply of success would mean that data handed to the socket was taken for data printed.
        EXPECT_EQ(reply, (json{{"success", false},
                               {"message", "Network RAW failed " + printer.endpoint() + ": Connection reset by peer"}}))
            << cb;
    }
    EXPECT_EQ(answered, (std::set<std::string>{"console-1", "http-1"}));
    // Both jobs reached the printer, and each was read for its first 100 bytes only.
    for (const auto& got : printer.wait_closed(2, 5s)) EXPECT_EQ(got.size(), 100u);
}

// Receipts the page sends together reach the printer whole, once each, in the
// order the calls came, however the workers that render them run.
TEST(ShellPage, ReceiptsSentTogetherPrintInTheOrderTheyCame) {
    // The order is decided at the printer: the capturing socket keeps the connections as they
    // came, and the first line of each names its receipt.
    tests::TcpCapture printer;
    Shell s(Shell::default_user(), Shell::options_with_free_port(), 10s, true);
    s.print_receipts_to(printer.endpoint());
    s.at_home();
    httplib::Client http("127.0.0.1", s.sp->bridge_port());
    const std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    // Posted one after another while the UI loop does not run: they are
    // dispatched together once it does.
    std::vector<std::string> jobs;
    // Fifty receipts, numbered 1000 to 1049. Ten of them, 1000, 1005 and so on, have 30000 lines
    // instead of three, so that a short job rendered next to a long one is ready first and would
    // overtake it if nothing held the order.
    for (int n = 1000; n < 1050; ++n) {
        // Every fifth one is long: a worker takes longer over it than over the next ones.
        std::string job = "\x1b@Receipt " + std::to_string(n) + "\n";
        for (int line = 0; line < (n % 5 ? 3 : 30000); ++line) job += "Item " + std::to_string(line) + "  12.50\n";
        jobs.push_back(job);
        const json args = {{"format", "escpos"},
                           {"payload_base64",
                            core::text::base64_encode(reinterpret_cast<const std::uint8_t*>(job.data()), job.size())}};
        // Each request waits for its answer before the next is sent, which makes the order of
        // arrival certain.
        auto res = http.Post(path, {{"Origin", ORIGIN}},
                             json{{"method", "posPrintReceipt"}, {"callbackId", n}, {"args", args}}.dump(),
                             "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }
    // First the replies, then the printer: a job's reply reports its outcome, so once they are
    // there the captures can be collected.
    ASSERT_TRUE(s.client().run_until([&] { return s.replies().size() >= jobs.size(); }, 60s));
    for (const auto& [cb, reply] : s.replies()) EXPECT_EQ(reply.value("success", false), true) << cb << " " << reply;
    const auto got = printer.wait_closed(jobs.size(), 30s);
    ASSERT_EQ(got.size(), jobs.size());
    std::vector<std::string> order;
    // The first line is enough to compare the order; the contents follow in a check of their own.
    for (const auto& g : got) order.push_back(g.substr(0, g.find('\n')));
    std::vector<std::string> want;
    for (const auto& j : jobs) want.push_back(j.substr(0, j.find('\n')));
    EXPECT_EQ(order, want);
    // Each one whole: the job as sent, with what the station adds only at its end.
    for (std::size_t i = 0; i < jobs.size() && i < got.size(); ++i)
        EXPECT_EQ(got[i].substr(0, jobs[i].size()), jobs[i]) << want[i];
}

// Calls that reach the loopback bridge at once, on several of its request
// threads, print in the order the station logged their arrival.
TEST(ShellPage, ReceiptsArrivingAtOncePrintInTheOrderTheyArrived) {
    // Here the order of sending is unknown, since eight threads post at once. The station's own
    // log of arrivals serves as the measure, and the printer has to agree with it.
    tests::TcpCapture printer;
    Shell s(Shell::default_user(), Shell::options_with_free_port(), 10s, true);
    s.print_receipts_to(printer.endpoint());
    auto capture = std::make_shared<models::testing::CaptureHandler>();
    auto& lg = core::logging::get_logger("views.shell.page");
    // The logger is shared by the process, so its level is kept and put back at the end of the
    // test. INFO is needed because the arrival lines are written at that level.
    const auto level = lg.level();
    lg.set_level(core::logging::INFO);
    lg.add_handler(capture);
    s.at_home();
    const std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    // 200 calls with the ids 1000 to 1199. Their width of four digits is what the cuts by four
    // characters below rely on.
    constexpr int SENDERS = 8, EACH = 25;
    // Counts down to zero as the threads get ready. Each waits for the others, so the first
    // requests start together.
    std::atomic<int> waiting{SENDERS};
    // The threads only count what went wrong; the assertion is made on the test's own thread after
    // they have joined.
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t)
        senders.emplace_back([&, t] {
            // Each thread has a client and so a connection of its own. A shared one would put the
            // requests in line and take away the overlap.
            httplib::Client http("127.0.0.1", s.sp->bridge_port());
            // All start together, so their requests overlap on the bridge's threads.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < EACH; ++i) {
                const std::string id = std::to_string(1000 + t * EACH + i);
                const std::string job = "\x1b@Receipt " + id + "\n";
                const json args = {
                    {"format", "escpos"},
                    {"payload_base64",
                     core::text::base64_encode(reinterpret_cast<const std::uint8_t*>(job.data()), job.size())}};
                auto res = http.Post(path, {{"Origin", ORIGIN}},
                                     json{{"method", "posPrintReceipt"}, {"callbackId", id}, {"args", args}}.dump(),
                                     "application/json");
                if (!res || res->status != 200) ++refused;
            }
        });
    // The UI loop has not run so far. All the calls are waiting when it starts, so the queue has
    // to have kept their order.
    for (auto& t : senders) t.join();
    ASSERT_EQ(refused.load(), 0);
    constexpr std::size_t ALL = SENDERS * EACH;
    ASSERT_TRUE(s.client().run_until([&] { return s.replies().size() >= ALL; }, 60s));
    const auto got = printer.wait_closed(ALL, 30s);
    ASSERT_EQ(got.size(), ALL);
    std::vector<std::string> printed, arrived;
    // ESC @ and "Receipt " are ten bytes, and the four behind them are the id.
    for (const auto& g : got) printed.push_back(g.substr(std::string("\x1b@Receipt ").size(), 4));
    // The wording of the log line written when a loopback call arrives. The text right behind it
    // is the callback id, so a change of the wording leaves the list empty and fails the
    // comparison.
    const std::string mark = "桥 HTTP 收到 method=posPrintReceipt callbackId=";
    for (const auto& m : capture->messages(core::logging::INFO))
        if (m.rfind(mark, 0) == 0) arrived.push_back(m.substr(mark.size(), 4));
    lg.remove_handler(capture);
    lg.set_level(level);
    // A set of 200 different ids out of 200 captures means that no receipt was printed twice. The
    // next line then compares the order.
    EXPECT_EQ(std::set<std::string>(printed.begin(), printed.end()).size(), ALL);
    EXPECT_EQ(printed, arrived);
}

// While the UI loop is held up, loopback calls past the room of its backlog
// (in calls or in bytes) are refused at once, in the bridge's reply format, and
// nothing of them prints; those taken print once each when the loop runs
// again, and their room is free again after.
TEST(ShellPage, LoopbackCallsPastTheBacklogAreRefusedUnprinted) {
    // In the second row 30000 bytes become 40000 characters of base64: two calls fit into the
    // 100000 bytes, a third would need at least 120000. In the third row the job alone is above
    // the limit of 10000, yet it is taken because nothing else is waiting, and the small one
    // behind it is refused.
    struct Case {
        const char* name;
        bridge::BacklogLimits limits;
        std::vector<std::size_t> job_bytes;
        std::size_t taken;  // the first ones
    } cases[] = {
        {"by count", {.calls = 4, .bytes = 1 << 20}, std::vector<std::size_t>(7, 100), 4},
        {"by bytes", {.calls = 64, .bytes = 100000}, std::vector<std::size_t>(4, 30000), 2},
        {"one larger than the bytes alone", {.calls = 64, .bytes = 10000}, {30000, 100}, 1},
    };
    // The exact text matters to whoever reads it on the page: it says that nothing was printed, so
    // sending the call again does not print twice.
    const std::string busy =
        "The station is busy and did not take this call: nothing was printed. "
        "Send it again in a moment.";
    const std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::TcpCapture printer;
        // Only this row's limits differ from the other print tests, and a new printer and page for
        // each row keep its counts apart.
        Shell s(Shell::default_user(), Shell::options_with_free_port(), 10s, true, c.limits);
        s.print_receipts_to(printer.endpoint());
        s.at_home();
        httplib::Client http("127.0.0.1", s.sp->bridge_port());
        auto post = [&](const std::string& id, std::size_t bytes) {
            std::string job = "\x1b@Receipt " + id + "\n";
            // Fills the job with dots up to the wanted number of bytes behind the line that names
            // it, so the size can be set without losing the name.
            job.resize(bytes, '.');
            const json args = {{"format", "escpos"},
                               {"payload_base64", core::text::base64_encode(
                                                      reinterpret_cast<const std::uint8_t*>(job.data()), job.size())}};
            return http.Post(path, {{"Origin", ORIGIN}},
                             json{{"method", "posPrintReceipt"}, {"callbackId", id}, {"args", args}}.dump(),
                             "application/json");
        };
        // The test's thread runs the UI loop: it stands still while these come in.
        for (std::size_t i = 0; i < c.job_bytes.size(); ++i) {
            // The answer comes at once although the UI loop stands still, so the decision is made
            // on the bridge's own thread.
            auto res = post("r" + std::to_string(i), c.job_bytes[i]);
            ASSERT_TRUE(res);
            if (i < c.taken) {
                EXPECT_EQ(res->status, 200) << i;
                continue;
            }
            // The refusal is in the body of the answer as well as in the status. The code
            // "station_busy" lets the page tell it from a failed print.
            EXPECT_EQ(res->status, 503) << i;
            EXPECT_EQ(json::parse(res->body),
                      (json{{"ok", false}, {"success", false}, {"message", busy}, {"code", "station_busy"}}))
                << i;
        }
        // Refused calls are answered twice over: in the HTTP answer and, once the loop runs, by a
        // reply script. So there are as many replies as calls, not only as many as were taken.
        ASSERT_TRUE(s.wait_replies(c.job_bytes.size()));
        std::map<std::string, json> replies;
        // emplace reports false for an id already there, so a call answered twice by script fails
        // here.
        for (const auto& [cb, reply] : s.replies()) EXPECT_TRUE(replies.emplace(cb.get<std::string>(), reply).second);
        for (std::size_t i = 0; i < c.job_bytes.size(); ++i) {
            const json& r = replies["r" + std::to_string(i)];
            if (i < c.taken) EXPECT_EQ(r.value("success", false), true) << i << " " << r;
            else EXPECT_EQ(r, (json{{"success", false}, {"message", busy}, {"code", "station_busy"}})) << i;
        }
        // The room is back: the next call is taken, and it alone prints after the first ones.
        auto again = post("again", 100);
        // The calls taken before have been answered by now. If their share of the backlog were not
        // given back, the row limited to four calls would refuse this one.
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        ASSERT_TRUE(s.wait_replies(c.job_bytes.size() + 1));
        // One capture for each call taken and one for the last. A refused job that was printed
        // after all would push itself into this list.
        const auto got = printer.wait_closed(c.taken + 1, 30s);
        std::vector<std::string> printed;
        // Leaves out the two bytes ESC @ and stops before the line end, so the entry reads
        // "Receipt r0".
        for (const auto& g : got) printed.push_back(g.substr(2, g.find('\n') - 2));
        std::vector<std::string> want;
        for (std::size_t i = 0; i < c.taken; ++i) want.push_back("Receipt r" + std::to_string(i));
        want.push_back("Receipt again");
        EXPECT_EQ(printed, want);
    }
}

// One row per method: what the page sends, what the station is asked, the
// reply and the snack text.
TEST(ShellPage, MethodTable) {
    // The four expectations belong together: what the services were asked, what the page hears and
    // what the user sees. An empty list is a claim as well, that nothing was asked or shown.
    struct Case {
        std::string name;
        std::string method;
        json args;
        // Changes the fake for this row, after the shell is built and before the call is sent.
        std::function<void(FakeServices&, testing::FakeApp&)> setup;
        std::vector<std::string> service_calls;
        json reply;
        std::vector<std::string> snacks;
    };
    auto none = [](FakeServices&, testing::FakeApp&) {};
    std::vector<Case> cases = {
        {"receipt printed",
         "posPrintReceipt",
         {{"format", "escpos"}},
         none,
         {"print_receipt"},
         {{"success", true}, {"printer", "192.168.1.50:9100"}},
         {"Receipt print OK: 192.168.1.50:9100"}},
        {"receipt fails with a message",
         "posPrintReceipt",
         {{"format", "escpos"}},
         [](FakeServices& f, testing::FakeApp&) {
             // Replaces the whole shared answer, so the printer's name from the default does not
             // appear in the reply.
             f.device_result = ordered_json{{"success", false}, {"message", "Printer offline"}};
         },
         {"print_receipt"},
         {{"success", false}, {"message", "Printer offline"}},
         {"Receipt print failed: Printer offline"}},
        {"receipt action raises",
         "posPrintReceipt",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) { f.device_throws = true; },
         {"print_receipt"},
         {{"success", false}, {"message", "device exploded"}},
         {"Receipt print failed: device exploded"}},
        {"invoice returns nothing",
         "posPrintInvoice",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) { f.device_returns_nothing = true; },
         {"print_invoice"},
         {{"success", false}, {"message", "Invalid return"}},
         {"Invoice print failed: Invalid return"}},
        {"cashbox",
         "posOpenCashbox",
         json::object(),
         none,
         {"open_cashbox"},
         {{"success", true}, {"printer", "192.168.1.50:9100"}},
         {"Cashbox OK: 192.168.1.50:9100"}},
        {"scale reads quietly",
         "posScaleRead",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) {
             // A reading that succeeds brings no snack, unlike a print.
             f.device_result = ordered_json{{"success", true}, {"weight", 1.25}, {"unit", "kg"}};
         },
         {"read_scale"},
         {{"success", true}, {"weight", 1.25}, {"unit", "kg"}},
         {}},
        {"scale failure shows",
         "posScaleRead",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) {
             // The failure of a reading does bring one, with the label "Scale failed" in front of
             // the message.
             f.device_result = ordered_json{{"success", false}, {"message", "Scale read failed"}};
         },
         {"read_scale"},
         {{"success", false}, {"message", "Scale read failed"}},
         {"Scale failed: Scale read failed"}},
        {"report print with the session",
         "printFile",
         {{"url", "/report/pdf/1?access_token=abc"}},
         none,
         {"print_file https://erp.example.com:8069/ s3cr3t []"},
         {{"success", true}, {"printer", "192.168.1.50:9100"}},
         {"Report print OK: 192.168.1.50:9100"}},
        {"contact saved", "peopleSave", {{"name", "Ewa"}}, none, {"peoplesave"}, {{"success", true}}, {}},
        {"contact fails",
         "peopleSave",
         {{"name", "Ewa"}},
         [](FakeServices& f, testing::FakeApp&) { f.contact_throws = true; },
         {"peoplesave"},
         {{"success", false}, {"message", "Cannot open contacts app: no handler"}},
         {}},
        {"displays listed",
         "getDisplays",
         json::object(),
         none,
         {"list_displays true"},
         {{"success", true}, {"data", json::array({{{"displayId", 3}, {"name", "Customer"}}})}},
         {}},
        {"displays, presentation off",
         "getDisplays",
         {{"onlyPresentation", false}},
         none,
         {"list_displays false"},
         {{"success", true}, {"data", json::array({{{"displayId", 3}, {"name", "Customer"}}})}},
         {}},
        {"display shown outside",
         "showDisplayAndGoToUrl",
         {{"url", "https://erp.example.com:8069/pos-display"}, {"displayId", 3}},
         none,
         {"show_display https://erp.example.com:8069/pos-display 3"},
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}},
         {}},
        {"display refused outside",
         "showDisplayAndGoToUrl",
         {{"url", "ftp://x"}},
         [](FakeServices& f, testing::FakeApp&) {
             // The page sent no display id here, and the services are asked with null. The refusal
             // of the address is theirs and is passed on unchanged.
             f.external_result = {{"success", false}, {"message", "Invalid customer display URL"}};
         },
         {"show_display ftp://x null"},
         {{"success", false}, {"message", "Invalid customer display URL"}},
         {"Customer display failed: Invalid customer display URL"}},
        {"FCM token trimmed",
         "getFCMKey",
         json::object(),
         none,
         {},
         {{"success", true},
          {"data",
           {{"subscription_id", "fcm-123"}, {"device_name", detail::fcm_device_name()}, {"fcm_token_old", ""}}}},
         {}},
        {"scanner armed", "enableReader", json::object(), none, {"enable_reader"}, {{"success", true}}, {}},
        // The page asks on every start; a station without a scanner still answers success.
        {"scanner cannot be armed",
         "enableReader",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) {
             // The failure is swallowed in the reply: the page hears success, and the snack list
             // stays empty too.
             f.reader = ordered_json{{"success", false}, {"message", "No scanner service"}};
         },
         {"enable_reader"},
         {{"success", true}},
         {}},
        {"scanner raises",
         "enableReader",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) { f.reader_throws = true; },
         {"enable_reader"},
         {{"success", true}},
         {}},
        {"scan queue empty",
         "getReaderData",
         json::object(),
         none,
         {"pop_scan_code"},
         {{"success", true}, {"data", nullptr}},
         {}},
        {"scan code",
         "getReaderData",
         json::object(),
         [](FakeServices& f, testing::FakeApp&) { f.codes = {"5901234123457"}; },
         {"pop_scan_code"},
         {{"success", true}, {"data", "5901234123457"}},
         {}},
        {"toast", "showToast", {{"message", "Order sent"}}, none, {}, {{"success", true}}, {"Order sent"}},
        {"vibrate", "vibrate", {{"duration", 200}}, none, {}, {{"success", true}}, {}},
        {"hash change", "hashChange", {{"hash", "#pos"}}, none, {}, {{"success", true}}, {}},
        {"notification",
         "showNotification",
         {{"title", "Kitchen"}, {"message", "Order 12 ready"}},
         none,
         {"notify Kitchen|Order 12 ready"},
         {{"success", true}},
         {}},
        {"notification falls back to the snack",
         "showNotification",
         {{"title", " Kitchen "}, {"message", " Order 12 "}},
         [](FakeServices& f, testing::FakeApp&) { f.notification_ok = false; },
         {"notify  Kitchen | Order 12 "},
         {{"success", true}},
         {"Kitchen\nOrder 12"}},
        {"unknown method",
         "PosPrintReceipt",
         json::object(),
         none,
         {},
         {{"success", false}, {"message", "Unknown bridge method: PosPrintReceipt"}},
         {}},
        {"empty method",
         "",
         json::object(),
         none,
         {},
         {{"success", false}, {"message", "Unknown bridge method: "}},
         {}},
    };
    for (const auto& c : cases) {
        // A new shell for each row, because the fake's settings, replies and snacks would
        // otherwise carry over.
        Shell s;
        c.setup(*s.svc, s.app);
        s.at_home();
        s.app.clear_calls();
        s.call(c.method, c.args, "cb-1");
        ASSERT_TRUE(s.wait_replies(1)) << c.name;
        // Only the first reply is looked at, and its id shows that it belongs to this call.
        EXPECT_EQ(s.replies()[0].first, "cb-1") << c.name;
        EXPECT_EQ(s.replies()[0].second, c.reply) << c.name;
        EXPECT_EQ(s.svc->seen(), c.service_calls) << c.name;
        EXPECT_EQ(s.app.snacks(), c.snacks) << c.name;
        // The payload is compared for the device methods that were given arguments. It has to
        // arrive as the page sent it, with nothing added or taken out.
        if (!c.service_calls.empty() && !c.args.empty() && c.method.rfind("pos", 0) == 0) {
            EXPECT_EQ(s.svc->last_payload, c.args) << c.name;
        }
    }
}

// A scanner that cannot be armed is logged for the station, never answered as a failure.
TEST(ShellPage, ReaderThatCannotBeArmedIsLoggedOnly) {
    // The reply looks the same whether the scanner works or not, so the log is the one place where
    // the station can learn of the failure.
    auto capture = std::make_shared<models::testing::CaptureHandler>();
    auto& lg = core::logging::get_logger("views.shell.page");
    lg.add_handler(capture);
    // Both ways to fail are taken: a result that says so, and an exception. They must end in the
    // same reply and the same form of log line.
    for (bool raises : {false, true}) {
        Shell s;
        if (raises) s.svc->reader_throws = true;
        else s.svc->reader = ordered_json{{"success", false}, {"message", "No scanner service"}};
        s.at_home();
        s.call("enableReader", json::object(), "r");
        ASSERT_TRUE(s.wait_replies(1));
        EXPECT_EQ(s.replies()[0].second, (json{{"success", true}}));
        // The handler serves both rounds, so only the last warning is looked at; it is the one
        // from this round.
        auto warned = capture->messages(core::logging::WARNING);
        ASSERT_FALSE(warned.empty());
        EXPECT_EQ(warned.back(),
                  std::string("enableReader 启动扫描监听失败: ") + (raises ? "no scanner" : "No scanner service"));
    }
    lg.remove_handler(capture);
}

// The page may change how the account looks, not who it is. The steps build on one another in a
// single shell, and the stored copy is read again after each change to show that it was saved.
TEST(ShellPage, AccountMethodsKeepTheAccountsIdentity) {
    Shell s;
    s.at_home();
    // The key from before any change. A different key would make the account a new one, and what
    // is stored under the old key would be lost to it.
    std::string key = s.user->key();
    s.call("base.updateAccount", {{"avatar", "data:image/png;base64,AAAA"}}, 1);
    ASSERT_TRUE(s.wait_replies(1));
    auto stored = s.app.store.all().at(0);
    EXPECT_EQ(stored.avatar, "data:image/png;base64,AAAA");
    EXPECT_EQ(stored.name, "Anna Kowalska") << "a name left out is kept";

    // "mallory" is sent along with a permitted name. The name is taken and the username ignored,
    // and the call still counts as a success.
    s.call("base.updateAccount", {{"name", "Anna K."}, {"username", "mallory"}}, 2);
    ASSERT_TRUE(s.wait_replies(2));
    stored = s.app.store.all().at(0);
    EXPECT_EQ(stored.name, "Anna K.");
    EXPECT_EQ(stored.username, "anna@example.org");
    EXPECT_EQ(stored.key(), key);
    EXPECT_EQ(stored.avatar, "data:image/png;base64,AAAA");
    EXPECT_EQ(s.replies()[1].second, json({{"success", true}}));

    // The token is sent as a number and kept as text. The page's own user object and the stored
    // copy must both have it.
    s.call("setOCNToken", {{"ocn_token", 12345}}, 3);
    ASSERT_TRUE(s.wait_replies(3));
    EXPECT_EQ(s.user->ocn_token, "12345");
    EXPECT_EQ(s.app.store.all().at(0).ocn_token, "12345");
    // A call without the token clears it, unlike the name above, which is kept when left out.
    s.call("setOCNToken", json::object(), 4);
    ASSERT_TRUE(s.wait_replies(4));
    EXPECT_EQ(s.user->ocn_token, "");

    // A token of blanks counts as none: the answer is a bare failure without the "data" member.
    s.user->fcm_token = "   ";
    s.call("getFCMKey", json::object(), 5);
    ASSERT_TRUE(s.wait_replies(5));
    EXPECT_EQ(s.replies()[4].second, json({{"success", false}}));

    s.app.clear_calls();
    s.call("base.switchAccount", json::object(), 6);
    ASSERT_TRUE(s.wait_replies(6));
    auto calls = s.app.calls();
    // The remembered address has to go with the switch, and the list of accounts is then the only
    // navigation.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "clear_shell_url"), calls.end());
    EXPECT_EQ(s.app.navigations(), (std::vector<std::string>{"show_accounts"}));
}

// A bar ends in one of two ways, by its button or by disappearing, and pressing the button is
// followed by the disappearance as well. The page must get one answer for the call, whichever
// events come.
TEST(ShellPage, SnackBarCallIsAnsweredOnce) {
    struct Case {
        std::string button;
        bool press;
        bool covers;
        bool has_action;
        bool clicked;
    } cases[] = {
        {"Undo", true, false, true, true},
        {"Undo", false, false, true, false},
        {"   ", false, false, false, false},
        {"Undo", false, true, false, false},
    };
    for (const auto& c : cases) {
        Shell s;
        // With the web view covered the test looks for no bar. The call has to be answered all the
        // same, with clicked false, or the page would wait without end.
        s.app.covers_webview = c.covers;
        s.at_home();
        s.call("showSnackBar", {{"message", "Saved"}, {"btn_text", c.button}}, "sb");
        if (!c.covers) {
            auto bar = s.client().snack_bar();
            ASSERT_TRUE(bar);
            EXPECT_EQ(s.client().snack_text(), "Saved");
            // A button text of blanks only gives a bar without a button.
            EXPECT_EQ(!bar->str("action").empty(), c.has_action) << c.button;
            // The press comes first and the dismissal follows for every bar. In the first row the
            // answer must stay with clicked true and not be followed by a second one with false.
            if (c.press) s.client().snack_action(*bar);
            s.client().dismiss(*bar);
        }
        ASSERT_TRUE(s.wait_replies(1));
        s.client().run_for(50ms);
        ASSERT_EQ(s.replies().size(), 1u) << c.button;
        EXPECT_EQ(s.replies()[0].second, json({{"success", true}, {"data", {{"clicked", c.clicked}}}})) << c.button;
    }
}

// With pop-ups preferred, the page first plans the window, then opens it by a script, and then
// either marks it as opened or gives the reservation back. A refused or skipped plan gets neither,
// since no window was tried.
TEST(ShellPage, CustomerDisplayPopUp) {
    ps::ShowPlan plan{.url = "https://erp.example.com:8069/pos-display",
                      .display_id = 3,
                      .device_name = "Customer",
                      .monitor = std::nullopt,
                      .skipped = false};
    // The same plan with the flag set: nothing is to be opened and the result counts as it stands.
    ps::ShowPlan skipped = plan;
    skipped.skipped = true;
    struct Case {
        const char* name;
        std::optional<ps::ShowPlan> plan;
        ordered_json plan_result;
        // Null in the rows that run no pop-up script.
        json opened;  // what the pop-up script evaluates to
        std::vector<std::string> after_plan;
        json reply;
        std::vector<std::string> snacks;
        // Comparing json values says nothing about the order of the keys, so the row that cares
        // for it gives the text itself.
        std::string text = "";  // the reply as the page gets it, when its key order is checked
    } cases[] = {
        {"opened",
         plan,
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}},
         true,
         {"mark https://erp.example.com:8069/pos-display"},
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}},
         {}},
        {"blocked",
         plan,
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}},
         false,
         {"release https://erp.example.com:8069/pos-display"},
         {{"success", false}, {"message", "The customer display window did not open"}},
         {"Customer display failed: The customer display window did not open"}},
        {"refused",
         std::nullopt,
         {{"success", false}, {"message", "Invalid display id"}},
         nullptr,
         {},
         {{"success", false}, {"message", "Invalid display id"}},
         {"Customer display failed: Invalid display id"}},
        {"skipped", skipped, {{"success", true}}, nullptr, {}, {{"success", true}}, {}},
        {"deduped",
         skipped,
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}, {"deduped", true}},
         nullptr,
         {},
         {{"success", true}, {"displayId", 3}, {"name", "Customer"}, {"deduped", true}},
         {},
         R"({"success": true, "displayId": 3, "name": "Customer", "deduped": true})"},
    };
    for (const auto& c : cases) {
        Shell s;
        s.svc->popup = true;
        s.svc->plan = c.plan;
        s.svc->plan_result = c.plan_result;
        s.at_home();
        // Only the script that opens a window gets the row's answer. The others, start-up and
        // reply scripts, evaluate to null.
        s.client().answer("run_javascript", [opened = c.opened](const ui::testing::Invocation& i) {
            return i.args.value("value", "").find("window.open") != std::string::npos ? opened : json();
        });
        s.app.clear_calls();
        s.call("showDisplayAndGoToUrl", {{"url", plan.url}, {"displayId", 3}}, "d");
        ASSERT_TRUE(s.wait_replies(1)) << c.name;
        // The plan always comes first, with the id as the number 3; what follows depends on the
        // row. A reservation that was kept after a blocked window would show as a missing
        // "release".
        std::vector<std::string> want = {"plan " + plan.url + " 3"};
        want.insert(want.end(), c.after_plan.begin(), c.after_plan.end());
        EXPECT_EQ(s.svc->seen(), want) << c.name;
        EXPECT_EQ(s.replies()[0].second, c.reply) << c.name;
        if (!c.text.empty()) {
            auto scripts = s.scripts();
            // Looks for the text in the scripts as they were run, since replies() has parsed them
            // and lost the order.
            EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [&](const std::string& js) {
                return js.find(c.text) != std::string::npos;
            })) << c.name;
        }
        EXPECT_EQ(s.app.snacks(), c.snacks) << c.name;
    }
}

// Each tool is used as the user would, through the menu or its button, first with a web view that
// fails where a failure can happen.
TEST(ShellPage, AddressBarTools) {
    Shell s;
    // The reason "disk busy" does not reach the user, who sees a fixed text. The DevTools further
    // down do the opposite and show the error's own words.
    s.client().answer_error("clear_cache", "disk busy");
    s.client().open_menu(s.more());
    s.client().click(s.client().find_text("Clear cache"));
    EXPECT_EQ(s.app.snacks().back(), "Unable to clear cache");
    EXPECT_TRUE(s.client().invocations("load_request").empty()) << "no reload after a failed clear";

    s.client().answer_value("clear_cache", nullptr);
    s.client().open_menu(s.more());
    s.client().click(s.client().find_text("Clear cache"));
    EXPECT_EQ(s.app.snacks().back(), "Cache cleared");
    // The reload belongs to the cleared cache alone: the count is one although the entry was used
    // twice.
    ASSERT_EQ(s.client().invocations("load_request").size(), 1u);
    EXPECT_EQ(s.client().invocations("load_request")[0].args.value("url", ""), "https://erp.example.com:8069/web");

    s.client().answer_error("open_devtools", "inspector missing");
    s.client().open_menu(s.more());
    s.client().click(s.client().find_text("WebView DevTools"));
    EXPECT_EQ(s.app.snacks().back(), "inspector missing");

    // The refresh opens what the bar shows.
    s.fire("page_ended", ORIGIN + "/web#action=7");
    // The button is found by its tooltip, as the page has other icon buttons. The address it loads
    // came into the bar with the end of the page just above.
    for (const auto& b : s.client().find_all_type("IconButton"))
        if (b.str("tooltip") == "Refresh") s.client().click(b);
    EXPECT_EQ(s.client().invocations("load_request").back().args.value("url", ""), ORIGIN + "/web#action=7");

    // Information: three rows; Close gives the overlay back once.
    s.app.covers_webview = true;
    s.client().open_menu(s.more());
    s.client().click(s.client().find_text("Information"));
    // The dialog does not open within the click, so the loop has to run until it is there.
    ASSERT_TRUE(s.client().run_until([&] { return s.client().dialog().has_value(); }));
    s.client().find_text("Engine: WebKitGTK");
    s.client().find_text("Platform: linux");
    s.client().find_text_containing("Kernel version: ");
    s.client().click(s.client().find_text("Close"));
    auto calls = s.app.calls();
    // Opening the dialog covers the web view and closing it uncovers it again. The count guards
    // against a second release, which would bring the overlay back too often.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume_webview_overlay"), 1);
    EXPECT_FALSE(s.client().dialog());
}

// Two ways to be without a web view: the platform's view cannot be made, or the client has none at
// all. The page shows a panel for each, with a way on for the user.
TEST(ShellPage, PanelsWithoutAWebView) {
    // Android with no System WebView version known wants the Gecko view, which this build has not.
    testing::FakeAppOptions android = Shell::options_with_free_port();
    android.client.platform = "android";
    Shell failed(Shell::default_user(), android);
    failed.client().find_text("WebView failed to start");
    failed.client().find_text("vexl-webview-android-gecko is not installed");
    // The controller was given no web view, so nothing will ever end a page load. A splash shown
    // here would have nothing to take it away.
    EXPECT_FALSE(failed.app.shell_webview());
    EXPECT_FALSE(failed.app.splash_shown());
    failed.client().click(failed.client().find_text("Open in browser"));
    EXPECT_EQ(failed.client().launched_urls(), (std::vector<std::string>{"https://erp.example.com:8069/web"}));

    testing::FakeAppOptions web = Shell::options_with_free_port();
    // The client runs in a browser itself, where there is no web view to embed.
    web.client.web = true;
    Shell unsupported(Shell::default_user(), web);
    unsupported.client().find_text("Anna Kowalska");
    // The username is an e-mail address, so the line has two @ signs: the second one separates it
    // from the host, which is shown with its port.
    unsupported.client().find_text("anna@example.org@erp.example.com:8069");
    EXPECT_GT(unsupported.sp->bridge_port(), 0) << "the bridge runs all the same";
    unsupported.client().click(unsupported.client().find_text("Manage accounts"));
    EXPECT_EQ(unsupported.app.navigations(), (std::vector<std::string>{"show_accounts"}));
}

// make_webview is called directly here, without the page around it. The same callbacks and script
// are handed in for each platform, so the differences in the result are made by the platform.
TEST(ShellPage, WebViewPerPlatformAndSession) {
    struct Case {
        std::string platform;
        std::string host;
        std::string session;
        std::string type;
        bool boot_js;
        bool progress;
        // Derived from the account's host: however many slashes it ends in, none or three, the
        // cookie address ends in one.
        std::string cookie_url;  // "" : no session properties at all
    } cases[] = {
        {"linux", "https://erp.example.com:8069///", "s1", "WebViewLinux", true, true, "https://erp.example.com:8069/"},
        {"linux", "http://10.0.0.5:8069", "s1", "WebViewLinux", true, true, "http://10.0.0.5:8069/"},
        {"linux", "http://10.0.0.5:8069/", "", "WebViewLinux", true, true, ""},
        {"windows", "https://erp.example.com", "s1", "WebView2", true, true, "https://erp.example.com/"},
        {"macos", "https://erp.example.com", "s1", "WebView", false, false, "https://erp.example.com/"},
        {"ios", "https://erp.example.com", "", "WebView", false, false, ""},
    };
    for (const auto& c : cases) {
        testing::FakeAppOptions o;
        o.client.platform = c.platform;
        testing::FakeApp app(o);
        DazoUser u{.host = c.host, .database = "demo", .username = "anna", .session_id = c.session};
        // Does nothing; it only has to be set, so that on_progress can be seen to be dropped on
        // some platforms.
        auto h = [](ui::Event&) {};
        auto wv = detail::make_webview(app, u,
                                       {.url = u.web_url(),
                                        .on_page_started = h,
                                        .on_page_ended = h,
                                        .on_web_resource_error = h,
                                        .on_console_message = h,
                                        .on_url_change = h,
                                        .on_progress = h,
                                        .boot_js = "/*boot*/"});
        std::string label = c.platform + " " + c.host;
        EXPECT_EQ(wv->type(), c.type) << label;
        // Only the Linux and Windows views take the script as a property. For the others the
        // property must be missing, not empty.
        EXPECT_EQ(wv->has("boot_js"), c.boot_js) << label;
        EXPECT_EQ(static_cast<bool>(wv->on_progress()), c.progress) << label;
        EXPECT_EQ(wv->get("expand"), true) << label;
        // Session and cookie address come together or not at all: without a session the address
        // would have nothing to carry.
        EXPECT_EQ(wv->has("session_id"), !c.cookie_url.empty()) << label;
        EXPECT_EQ(wv->get("cookie_url"), c.cookie_url.empty() ? json() : json(c.cookie_url)) << label;
    }
}

// On Linux the emulator sizes the web view inside the page; on Windows inner_viewport is false and
// the view just fills its room. In desktop mode the view fills its room on Linux too.
TEST(ShellPage, TheEmulatorsInnerViewportSizesTheWebView) {
    namespace mimicstrip = controls::mimicstrip;
    struct Case {
        const char* platform;
        bool desktop;
        bool sized;  // the web view and its stack take the device's size
    } cases[] = {{"linux", false, true}, {"linux", true, false}, {"windows", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.desktop ? " desktop" : " device"));
        testing::FakeAppOptions o = Shell::options_with_free_port();
        o.client.platform = c.platform;
        // The setting is stored as text and counts from 0, so "2" is the third device.
        o.settings.emplace_back(mimicstrip::KEY_DEVICE, "2");  // iPhone 12 Pro, 390 by 844
        o.settings.emplace_back(mimicstrip::KEY_DESKTOP, c.desktop ? "True" : "False");
        testing::FakeApp app(o);
        // The toolbar lives on the stack of this loop, and the application only holds a pointer to
        // it.
        mimicstrip::EmulatorToolbar tb(app.page, app.settings);
        // The stored device has to be applied before the page is built, since the build reads the
        // size from the toolbar.
        tb.apply_initial();
        app.emulator = &tb;
        auto user = std::make_shared<DazoUser>(app.add_account(Shell::default_user()));
        auto svc = std::make_shared<FakeServices>();
        app.show(build(app, user, {.services = svc}));
        auto wv = app.shell_webview();
        ASSERT_TRUE(wv);
        const bool inner = std::string(c.platform) == "linux";
        EXPECT_EQ(tb.inner_viewport(), inner);
        // The stack that holds the web view and the offline panel.
        auto stack = app.client().element(wv).parent();
        ASSERT_TRUE(stack && stack->type() == "Stack");
        if (c.sized) {
            // A fixed size and expand exclude each other: with expand left on, the numbers would
            // have no effect on the layout.
            EXPECT_EQ(wv->get("width"), 390);
            EXPECT_EQ(wv->get("height"), 844);
            EXPECT_EQ(wv->get("expand"), false);
            EXPECT_EQ(stack->prop("width"), 390);
        } else {
            EXPECT_EQ(wv->get("expand"), true);
            EXPECT_TRUE(wv->get("width").is_null());
            EXPECT_TRUE(stack->prop("width").is_null());
        }
        // The strip's height comes off the room the shell expects for the page
        // (in desktop mode, where the chrome is the same with and without it).
        if (c.desktop) {
            // Measured twice, with and without the toolbar: the width must not change and the
            // height must differ by exactly the strip.
            auto [w, h] = detail::guess_linux_web_slot(app);
            app.emulator = nullptr;
            auto [w0, h0] = detail::guess_linux_web_slot(app);
            EXPECT_EQ(w, w0);
            EXPECT_EQ(h0 - h, mimicstrip::TOOLBAR_HEIGHT);
        }
        if (inner) {
            // Linux registers the web view and its stack: a change of device
            // sizes both, and the strip's menu hides the web view's overlay.
            if (c.desktop) tb.on_toggle_viewport();
            else tb.select_index(0);  // iPhone SE, 375 by 667
            app.client().run_until_idle();
            const json want_w = c.desktop ? json(390) : json(375);
            EXPECT_EQ(app.client().element(wv).prop("width"), want_w);
            EXPECT_EQ(stack->prop("width"), want_w);
            // On Linux the web view is drawn as an overlay, so an open menu needs it out of the
            // way.
            tb.on_device_menu_open();
            app.client().run_until_idle();
            EXPECT_EQ(app.client().element(wv).prop("overlay_visible"), false);
        }
        // Cleared before the toolbar goes out of scope. It is destroyed before the application,
        // which would otherwise be left with a pointer to nothing.
        app.emulator = nullptr;
    }
}

// The port in the settings is a wish. If it is taken, the bridge listens on another, and the user
// is told which one was busy.
TEST(ShellPage, BusyPortTakesAnotherAndSaysSoOnce) {
    // Another program listens on the configured port.
    tests::HeldPort other;
    ASSERT_TRUE(other.valid());
    int busy = other.port();
    {
        // The held port goes in as text, like any setting, and stays occupied while the shell is
        // alive.
        Shell s(Shell::default_user(), {.settings = {{"js_vevivi_port", std::to_string(busy)}}});
        auto calls = s.app.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "notify_vevivi_port_busy " + std::to_string(busy)),
                  calls.end());
        // The port really used has to reach the page on both ways, in the script given at creation
        // and in the one run at page start. The number from the settings in either would send the
        // calls to the other program.
        int got = s.sp->bridge_port();
        EXPECT_NE(got, busy);
        EXPECT_GT(got, 0);
        EXPECT_NE(s.web().str("boot_js").find("\"port\":" + std::to_string(got)), std::string::npos);
        s.fire("page_started", ORIGIN + "/web");
        EXPECT_NE(s.scripts().back().find("window.__VEXL_VEVIVI_PORT=" + std::to_string(got) + ";"), std::string::npos);
    }
}

// The bar is built here on its own, without page or client. Entries of the menu depend on which
// callbacks are handed in.
TEST(ShellPage, AddressBarParts) {
    int binds = 0;
    auto [bare, bare_field] = detail::build_address_bar({.url = "https://erp.example.com/web",
                                                         .on_refresh = [](ui::Event&) {},
                                                         .bind_menu =
                                                             [&](ui::ControlPtr m) {
                                                                 ++binds;
                                                                 return m;
                                                             },
                                                         .bind_lingokit = [&](std::function<void()>) { ++binds; }});
    EXPECT_EQ(bare_field->value(), "https://erp.example.com/web");
    // No callback for a menu entry is given, so the menu is left out, and neither of the two bind
    // functions has anything to bind.
    EXPECT_EQ(bare->child("content")->slot("controls").size(), 3u) << "link icon, field, refresh: no More menu";
    EXPECT_EQ(binds, 0);

    // The hook sets fresh entries and tooltips, and an update that fails is no failure.
    std::function<void()> hook;
    // One callback for an entry is enough to bring the menu back as the fourth control, with just
    // that entry in it.
    auto [bar, field] = detail::build_address_bar({.url = "u",
                                                   .on_refresh = [](ui::Event&) {},
                                                   .on_info = [](ui::Event&) {},
                                                   .bind_lingokit = [&](std::function<void()> h) { hook = h; }});
    auto row = bar->child("content")->slot("controls");
    ASSERT_EQ(row.size(), 4u);
    auto items_before = row[3]->slot("items");
    ASSERT_EQ(items_before.size(), 1u);
    ASSERT_TRUE(hook);
    // The hook is what runs after a change of language. It can come while the bar is not on any
    // page, so a failed update must not reach the caller.
    EXPECT_NO_THROW(hook());  // not mounted: the updates throw and are swallowed
    auto items_after = row[3]->slot("items");
    ASSERT_EQ(items_after.size(), 1u);
    // The entry is a new object and not the old one with another text, while the menu and the
    // button stay the same and get new tooltips.
    EXPECT_NE(items_after[0], items_before[0]);
    EXPECT_EQ(items_after[0]->get("text"), "Information");
    EXPECT_EQ(row[3]->get("tooltip"), "More");
    EXPECT_EQ(row[2]->get("tooltip"), "Refresh");
}

// What the page's logger writes while alive.
struct LogTap {
    // Shared with the logger, which keeps it for as long as it is registered.
    std::shared_ptr<models::testing::CaptureHandler> handler = std::make_shared<models::testing::CaptureHandler>();
    LogTap() {
        auto& lg = core::logging::get_logger("views.shell.page");
        // The level is lowered first, or the DEBUG lines would be dropped before they reach the
        // handler.
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(handler);
    }
    // The logger outlives the test, so the handler has to be taken off, or it would go on
    // collecting from the tests that follow.
    ~LogTap() { core::logging::get_logger("views.shell.page").remove_handler(handler); }
    // Sorted by level and only then by time, so it serves to look for a line but not to compare
    // the order of events.
    std::vector<std::string> all() {
        std::vector<std::string> out;
        for (int level : {core::logging::DEBUG, core::logging::INFO, core::logging::WARNING, core::logging::ERROR})
            for (auto& m : handler->messages(level)) out.push_back(m);
        return out;
    }
    bool has(const std::string& part) {
        for (const auto& m : all())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
};

// A call the parser refuses as a whole (a number out of range, half of a
// character pair) is answered with an error when its callback id can be read,
// and logged either way; nothing is dispatched.
TEST(ShellPage, AConsoleCallThatCannotBeReadIsAnswered) {
    // Stands before the shell and so hears its build and its end as well.
    LogTap tap;
    Shell s;
    s.at_home();
    // The three lines are broken in value, not in outline: an id before the fault, an id after it,
    // and no id at all. The third can be logged only, as there is nobody to answer.
    s.console(R"(DAZO_VEVIVI:{"method":"posPrintReceipt","callbackId":"big","args":{"copies":1e400}})");
    s.console(R"(DAZO_VEVIVI:{"method":"posPrintReceipt","args":{"note":"a\ud800"},"callbackId":7})");
    s.console(R"(DAZO_VEVIVI:{"method":"posPrintReceipt","args":{"copies":1e400}})");
    ASSERT_TRUE(s.wait_replies(2));
    s.client().run_for(50ms);
    const json refused = {
        {"success", false},
        {"message", "The station cannot read this call: it holds a number out of range or a broken character"}};
    // The ids keep their types, text and number, and the replies come in the order of the calls.
    EXPECT_EQ(s.replies(), (std::vector<std::pair<json, json>>{{"big", refused}, {7, refused}}));
    EXPECT_TRUE(s.svc->seen().empty());
    // The size counts the call without its marker: 71 bytes here. The third call lacks
    // "callbackId":"big", with its comma, which is 19 bytes, and so has 52.
    EXPECT_TRUE(tap.has("桥调用无法解析 callbackId=big bytes=71")) << tap.all().size();
    EXPECT_TRUE(tap.has("桥调用无法解析 callbackId=None bytes=52"));
}

// The log may say what happened, but not with what credentials. The access token comes in with the
// page's call and the session id with the account, and neither may appear in any line, at any
// level.
TEST(ShellPage, LogLinesKeepSecretsOut) {
    LogTap tap;
    Shell s;
    s.at_home();
    s.call("printFile",
           {{"source", "report"},
            {"mime", "application/pdf"},
            {"url", "/report/pdf/sale.report_invoice/7?access_token=tok-991&download=1"}},
           "p");
    ASSERT_TRUE(s.wait_replies(1));
    s.call("getReaderData", json::object(), "r");
    // A note of a chunked call for the same method. The page asks for scan codes again and again,
    // so neither the call nor its note may fill the log.
    s.console("DAZO_VEVIVI:" + json{{"method", "getReaderData"}, {"callbackId", "crumb"}}.dump());
    ASSERT_TRUE(s.wait_replies(2));
    // The address is logged up to the question mark, which removes the token together with the
    // harmless "download".
    EXPECT_TRUE(tap.has("printFile 开始 source=report mime=application/pdf url=/report/pdf/sale.report_invoice/7"));
    // The session is logged as present or not, never with its value.
    EXPECT_TRUE(
        tap.has("WebView 已创建 type=WebViewLinux url=https://erp.example.com:8069/web session=True "
                "cookie_url=https://erp.example.com:8069/ overlay=None"));
    for (const auto& line : tap.all()) {
        EXPECT_EQ(line.find("tok-991"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("getReaderData"), std::string::npos) << line;
    }
    s.fire("page_started", "https://evil.example.net/");
    s.call("hashChange", json::object(), 1);
    // An ignored call gets no answer, so this line with the foreign origin is the only trace of
    // it.
    EXPECT_TRUE(tap.has("桥调用来源不符，已忽略 origin=https://evil.example.net"));
}

// The log form of an address, the device name and the engine's label and version, each asked from
// its helper without building a page.
TEST(ShellPage, HelperTables) {
    // Cut at the question mark, so the fragment behind it goes too. An address without a host, as
    // in the next check, is kept as it is.
    EXPECT_EQ(detail::url_for_log("https://erp.example.com/report/pdf/1?access_token=abc#x"),
              "https://erp.example.com/report/pdf/1");
    EXPECT_EQ(detail::url_for_log("/web/content/5"), "/web/content/5");
    EXPECT_NE(detail::fcm_device_name().find(" / Vexl"), std::string::npos);

    struct Case {
        std::string platform;
        std::string label;
    } cases[] = {{"linux", "WebKitGTK"},
                 {"windows", "Microsoft Edge WebView2"},
                 {"macos", "WKWebView (macOS)"},
                 {"ios", "WKWebView (iOS)"},
                 {"android", "Mozilla GeckoView"}};
    for (const auto& c : cases) {
        testing::FakeAppOptions o;
        o.client.platform = c.platform;
        testing::FakeApp app(o);
        // The first answer for Android is GeckoView, since no version of the System WebView is
        // known to the fake yet.
        EXPECT_EQ(detail::webview_engine_label(app, app.page), c.label) << c.platform;
        if (c.platform == "android") {
            // With a known major version the label changes to the System WebView, and the same
            // number serves as the kernel version.
            app.android_webview_major = 120;
            EXPECT_EQ(detail::webview_engine_label(app, app.page), "Android System WebView (major 120)");
            EXPECT_EQ(detail::webview_kernel_version(app, app.page), "120");
        }
        if (c.platform == "macos") {
            // A dash stands for a version that cannot be found out.
            EXPECT_EQ(detail::webview_kernel_version(app, app.page), "—");
        }
    }
    testing::FakeApp app;
    // The version itself depends on the machine, so the test only asks that there is one and that
    // it is not the dash.
    std::string v = detail::webview_kernel_version(app, app.page);
    EXPECT_FALSE(v.empty());
    EXPECT_NE(v, "—") << "pkg-config knows the installed WebKitGTK";
}

}  // namespace
}  // namespace tessal::views::shell::page
