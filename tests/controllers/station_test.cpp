// The application object driven through a headless client: boot behind the
// splash and the bridge port, navigation generations, the kept shell per
// account, the shell gate against the fake ERP server, messages, refresh,
// window events, an account picture that arrives after its screen, and device
// reconciliation.
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "controllers/station.hpp"
#include "core/desktop/noticedock.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "models/storefile.hpp"
#include "platform/tray_fake.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/models/support.hpp"
#include "ui/controls.hpp"
#include "ui/protocol.hpp"
#include "ui/testing/test_client.hpp"
#include "views/controls/fluidframe.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation.hpp"
#include "views/login/form.hpp"
#include "views/shell.hpp"

namespace tessal::controllers::app {
namespace {

using namespace std::chrono_literals;
using models::testing::CaptureHandler;
using ui::testing::TestClient;
namespace dd = core::device_discovery::types;

// Tests fill this with designated initialisers, which must follow the order of declaration, so a
// new field has to go where the existing calls still name theirs in order. A field that a test
// leaves out keeps the default given here.
struct StationSetup {
    bool boot = true;
    int port = 0;  // 0: a free port
    std::string platform = "linux";
    bool web = false;
    bool desktop_window = false;
    bool developer_mode = false;
    // Passed to the controller as it is, even when empty.
    std::function<std::vector<dd::DiscoveredDevice>()> discover{};
    // When empty, the Station constructor puts its own shell_view here, which also counts the
    // shells it builds.
    std::function<ui::ControlPtr(AppController&, std::shared_ptr<DazoUser>)> build_shell{};
    std::vector<std::pair<std::string, std::string>> settings{};  // stored before the controller is built
};

// Owns a scratch database, two log captures, the controller and the headless client that drives
// it. Tests act through `app` or through `client` and read the result back from the client's side:
// views, overlay, dialogs and window properties. The constructor and destructor fix the order in
// which these come up and go down.
struct Station {
    models::testing::Scratch scratch;
    std::unique_ptr<models::storefile::LocalDb> db;
    std::shared_ptr<CaptureHandler> log = std::make_shared<CaptureHandler>();
    std::shared_ptr<CaptureHandler> emu_log = std::make_shared<CaptureHandler>();  // the emulator toolbar's
    std::unique_ptr<StationController> app;
    std::unique_ptr<TestClient> client;
    std::vector<std::string> shells_built;
    int port = 0;

    // Settings and log handlers are in place before the client is made, because making the client
    // builds the controller and, with `boot`, starts the first navigation. When the constructor
    // returns `app` exists, but that navigation has not finished: a test has to run the client,
    // usually through settle_on, before it looks at a screen.
    explicit Station(StationSetup s = {}) {
        std::filesystem::create_directories(scratch.db);
        db = std::make_unique<models::storefile::LocalDb>(scratch.db);
        // 0: the system picks the bridge's port, so that no other program can
        // take it between a pick and the station's bind.
        port = s.port;
        // Settings are stored as text, so the number is converted. The member `port` keeps the
        // requested value: with 0 it stays 0 and does not tell which port was bound.
        db->settings->set_param("js_vevivi_port", std::to_string(port));
        if (s.developer_mode) db->settings->set_param("developer_mode", "True");
        for (const auto& [k, v] : s.settings) db->settings->set_param(k, v);
        // Loggers are looked up by name and outlive this fixture. The handlers therefore have to
        // be taken off again in the destructor, or a later test's lines would still be added to
        // this capture.
        auto& lg = core::logging::get_logger("controllers.app");
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(log);
        auto& el = core::logging::get_logger("views.controls.mimicstrip");
        el.set_level(core::logging::DEBUG);
        el.add_handler(emu_log);
        // The options are copied into the client's callback below, so they do not depend on the
        // lifetime of the parameter `s`.
        StationControllerOptions o{
            .discover_devices = s.discover, .build_shell = s.build_shell, .desktop_window = s.desktop_window};
        // The fallback captures `this`, so a Station has to stay at one address. Its unique_ptr
        // members rule out a copy, and the declared destructor keeps an implicit move from being
        // generated.
        if (!o.build_shell)
            o.build_shell = [this](AppController& a, std::shared_ptr<DazoUser> u) { return shell_view(a, u); };
        client = std::make_unique<TestClient>(
            [this, o, boot = s.boot](ui::Page& page) {
                // The controller holds on to the page and to the database by reference, so both
                // the client, which owns the page, and `db` have to exist before it is made.
                app = std::make_unique<StationController>(page, *db, o);
                if (boot) app->boot();
            },
            ui::testing::TestClientOptions{.platform = s.platform, .web = s.web});
    }
    // Takes things down in dependency order: log handlers, a running sizing pass, the client, the
    // controller, then the database. Leaving this to the implicit member order would not cancel
    // the pass or close the database.
    ~Station() {
        core::logging::get_logger("controllers.app").remove_handler(log);
        core::logging::get_logger("views.controls.mimicstrip").remove_handler(emu_log);
        // A sizing pass of the emulator still running ends on the loop it runs on.
        if (app && app->emulator) {
            // This is null when no pass has been started. A pass that is still running is
            // cancelled, and the client is then run for up to 5 s until it reports done, which
            // must happen while the client still exists.
            auto pass = app->emulator->sizing_pass();
            if (pass && !pass->done()) {
                pass->cancel();
                client->run_until([&] { return pass->done(); }, 5s);
            }
        }
        client.reset();  // the loop and its workers first: their work may still name the controller
        app.reset();
        // Last, since the controller was built on this database and may use it until it is gone.
        db->close();
    }

    // What the shell page does while it builds: body, web view, chrome flag.
    ui::ControlPtr shell_view(AppController& a, const std::shared_ptr<DazoUser>& u) {
        // One entry per build, in order. Tests tell a reused shell from a rebuilt one by this
        // list's length, because both show the same route.
        shells_built.push_back(u ? u->key() : "none");
        // Without an account there is no server address to open, so the view gets a blank page.
        auto wv = ui::WebViewLinux::make({.url = u ? u->web_url() : "about:blank"});
        auto body = ui::Column::make(
            {.controls = {ui::Text::make({.value = "Shell of " + (u ? u->name : std::string("none"))}), wv},
             .expand = true});
        a.bind_shell_nav_body(body);
        a.bind_shell_webview(wv);
        // The chrome is worked out at build time from the controller's current layout, so a shell
        // built at phone width is noted as mobile.
        a.note_shell_chrome_desktop(views::controls::navigation::is_desktop_nav(a));
        return ui::View::make({.route = "/shell", .controls = {body}});
    }

    // An empty string means that no view has reached the client yet, which is the state right
    // after construction.
    std::string top_route() const {
        auto v = client->top_view();
        return v ? v->str("route") : "";
    }
    // Routes from bottom to top: a kept shell under the home screen reads {"/shell", "/home"}, and
    // the last entry is the one shown.
    std::vector<std::string> stack() const {
        std::vector<std::string> out;
        for (auto& v : client->views()) out.push_back(v.str("route"));
        return out;
    }
    // The splash is taken to be the last control in the overlay. Both the client's own view of it
    // and its `visible` flag have to agree, and an empty overlay counts as no splash.
    bool splash_visible() const {
        auto ov = client->overlay();
        return !ov.empty() && client->visible(ov.back()) && ov.back().flag("visible");
    }
    // Waits up to 5 s for the route and for the splash to be gone, and returns false on a timeout.
    // It does not suit a newly built shell, which holds the splash until hide_nav_splash is
    // called: there the tests wait on top_route alone and lower the splash themselves.
    bool settle_on(const std::string& route) {
        return client->run_until([&] { return top_route() == route && !splash_visible(); }, 5s);
    }
    std::vector<std::string> info() { return log->messages(core::logging::INFO); }
    std::vector<std::string> warnings() { return log->messages(core::logging::WARNING); }
    // Matches the start of a line, so a test can stop before parts that vary: "路由后尺寸
    // first_landing=True" also matches the line that goes on with the chrome and page width. The
    // whole log since construction is searched, so a line from an earlier step of the same test
    // satisfies it too.
    bool logged(const std::string& prefix, int level = core::logging::INFO) {
        for (auto& m : log->messages(level))
            if (m.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Stores an account on the fake server and returns the stored record, whose key() the tests
    // compare with. An empty `session` stands for an account that has to log in again.
    DazoUser add_user(const tests::FakeDazo& server, const std::string& login, const std::string& name,
                      std::string session, bool trust = false) {
        return db->accounts->upsert({.host = server.base_url(),
                                     .database = "demo",
                                     .username = login,
                                     .name = name,
                                     .session_id = std::move(session),
                                     .trust_self_signed = trust});
    }
    // Returns "" both without a dialog and for a dialog without a title, so a test that wants to
    // prove there is no dialog has to look at client->dialogs() instead.
    std::string dialog_title() const {
        auto d = client->dialog();
        if (!d) return "";
        auto t = d->child("title");
        return t ? t->text() : "";
    }
};

// ---------------------------------------------------------------------------
// Boot

TEST(StationBoot, HomeOpensBehindTheSplashWhichGoesOnceItShows) {
    // Booting only queues the navigation, so the state before the first view can be looked at
    // here, before the client is run.
    Station s;
    // The navigation has only started: the splash covers a page without a view.
    EXPECT_TRUE(s.splash_visible());
    EXPECT_EQ(s.top_route(), "");
    // Waits on the route alone: settle_on would also wait for the splash to go, and the moment
    // when both are up would be missed.
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/home"; }));
    EXPECT_TRUE(s.splash_visible()) << "the splash stays a moment over the new view";
    ASSERT_TRUE(s.settle_on("/home"));
    // The scratch database starts empty, hence zero accounts.
    EXPECT_TRUE(s.logged("启动进入首页 accounts=0"));
    // The text stops at "page=" because the width after it is not what is tested here.
    EXPECT_TRUE(
        s.logged("路由切换 (none) → /home stack=['/home'] keep_splash=True hold_splash=False shell_kept=False "
                 "nav_desktop=True page="));
    EXPECT_TRUE(s.client->dialogs().empty());
    // The header, hidden under the splash, is back before the splash goes: a
    // client that draws between two messages would show Home without it for
    // a frame, and then move the whole screen down under the pointer.
    const int header = s.app->page.top_view()->child("appbar")->id(), splash = s.app->nav_splash()->id();
    // Positions in the stream of sent messages. Each match overwrites the one before, so the last
    // showing of the header is compared with the last hiding of the splash.
    std::optional<std::size_t> header_back, splash_gone;
    const auto& sent = s.client->messages();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& m = sent[i];
        // Other operations, and patches that carry no properties, cannot change visibility and are
        // passed over.
        if (m.value("op", "") != ui::protocol::op::PATCH || !m.contains("props")) continue;
        // A patch that leaves `visible` out yields null, which equals neither true nor false and
        // so matches neither check below.
        const auto visible = m["props"].value("visible", ui::json());
        if (m.value("id", -1) == header && visible == true) header_back = i;
        if (m.value("id", -1) == splash && visible == false) splash_gone = i;
    }
    // Both must have been found before they are dereferenced; a missing one would mean that the
    // header or the splash did not change at all.
    ASSERT_TRUE(header_back && splash_gone);
    EXPECT_LT(*header_back, *splash_gone);
}

// Three outcomes, each in a block of its own so that the station and the port holder of one are
// gone before the next begins.
TEST(StationBoot, BridgePortOutcomes) {
    // Our own stale listener is reclaimed silently.
    {
        const std::string holder = WEBPORTAL_HOLDER;
        // Names the helper program as one of the application's own, which is what makes the
        // station reclaim its port instead of reporting it. The list is shared by the whole
        // process and is emptied at the end of the block.
        services::webportal::detail::set_own_executables({holder});
        int port = tests::TcpCapture::unused_port();
        // A failed start becomes -1 and stops the test at the next line, before a bad process id
        // is used.
        int pid = core::process::spawn({holder, std::to_string(port)}).value_or(-1);
        ASSERT_GT(pid, 0);
        // Gives the helper up to 500 × 10 ms = 5 s to start listening. If the station looked
        // earlier it would find a free port, and nothing would be reclaimed.
        for (int i = 0; i < 500 && !services::webportal::local_port_in_use(port); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(services::webportal::local_port_in_use(port));
        Station s({.port = port});
        ASSERT_TRUE(s.settle_on("/home"));
        EXPECT_TRUE(s.logged("已回收本应用残留的 JS 桥端口 port=" + std::to_string(port)));
        EXPECT_TRUE(s.client->dialogs().empty());
        // Reclaiming ends the process that held the port; a station that merely moved to another
        // port would leave it running.
        EXPECT_FALSE(core::process::alive(pid));
        services::webportal::detail::set_own_executables({});
    }
    // A free port: no line, no dialog.
    {
        Station s;
        ASSERT_TRUE(s.settle_on("/home"));
        // The station asked for port 0 here, so a clash is impossible and any warning would be a
        // false one.
        EXPECT_TRUE(s.warnings().empty());
        EXPECT_TRUE(s.client->dialogs().empty());
    }
    // Another program holds it: the warning and the dialog, once per run.
    {
        int port = tests::TcpCapture::unused_port();
        // A listener of this test process: another program, as far as the station can tell.
        tests::HeldPort other(port);
        // The port was picked first and taken second, so another program could have it by now. The
        // test stops here rather than report a wrong result.
        ASSERT_TRUE(other.valid());
        Station s({.port = port});
        ASSERT_TRUE(s.settle_on("/home"));
        EXPECT_TRUE(s.logged("启动时 JS 桥固定端口已被占用 port=" + std::to_string(port), core::logging::WARNING));
        ASSERT_EQ(s.client->dialogs().size(), 1u);
        EXPECT_EQ(s.dialog_title(), "JS bridge port in use");
        // The lookup itself is the check that the dialog names the port which is in use.
        s.client->find_text("Port " + std::to_string(port) +
                            " is already in use. Please set another JS bridge port in Settings.");
        s.app->notify_vevivi_port_busy(port);  // the shell page's bridge finds it busy too
        // A repeat is ignored for a different value as well, so the limit is per run and not per
        // port.
        s.app->notify_vevivi_port_busy(0);
        // Lets queued work finish first; a second dialog on its way would otherwise be missed by
        // the count.
        s.client->run_until_idle();
        EXPECT_EQ(s.client->dialogs().size(), 1u);
        // The button has two effects, checked one after the other: the dialog closes, and the
        // settings screen opens.
        s.client->click(s.client->find_text("Open Settings"));
        EXPECT_TRUE(s.client->dialogs().empty());
        EXPECT_TRUE(s.settle_on("/settings"));
    }
}

// ---------------------------------------------------------------------------
// Navigation

TEST(StationNavigation, OnlyTheLatestOfQuickNavigationsIsBuiltAndShown) {
    // Atomic because discovery runs on a worker thread, not on the one that reads the count. It is
    // declared before the station, so it outlives the callback that refers to it.
    std::atomic<int> scans{0};
    Station s({.discover = [&] {
        ++scans;
        return std::vector<dd::DiscoveredDevice>{};
    }});
    ASSERT_TRUE(s.settle_on("/home"));
    // Messages from here on belong to the navigations under test; what was sent for the home
    // screen is left out.
    std::size_t before = s.client->messages().size();
    // The client is not run between these three calls, so each one overtakes the one before it
    // while that one is still pending.
    s.app->show_services();
    s.app->show_devices();
    s.app->show_settings();
    ASSERT_TRUE(s.settle_on("/settings"));
    // The stale ones never built: no discovery ran and no services view was sent.
    EXPECT_EQ(scans.load(), 0);
    // The quotes are part of the search text: they match the route as a complete JSON string and
    // not as a part of a longer one.
    for (std::size_t i = before; i < s.client->messages().size(); ++i)
        EXPECT_EQ(s.client->messages()[i].dump().find("\"/services\""), std::string::npos);
    EXPECT_EQ(s.stack(), std::vector<std::string>{"/settings"});
}

TEST(StationNavigation, AScreenThatFailsToBuildLeavesTheOldOneAndSaysWhy) {
    // Stands in for any screen builder that throws. What has to survive is the screen already
    // shown, and the message of the error has to reach the user.
    Station s({.build_shell = [](AppController&, std::shared_ptr<DazoUser>) -> ui::ControlPtr {
        throw Error("The shell could not be built");
    }});
    ASSERT_TRUE(s.settle_on("/home"));
    // Without an account there is no session to check, so this gets to the builder without a fake
    // server.
    s.app->show_shell(std::nullopt);
    // The route stays the same when a build fails, so the message is what tells that the attempt
    // is over.
    ASSERT_TRUE(s.client->run_until([&] { return !s.client->snack_text().empty(); }));
    EXPECT_EQ(s.client->snack_text(), "The shell could not be built");
    // The navigation raised the splash before the build failed; left up, it would hide the old
    // screen that the user is back on.
    EXPECT_FALSE(s.splash_visible());
    EXPECT_EQ(s.top_route(), "/home");
}

// ---------------------------------------------------------------------------
// Kept shell and the gate

TEST(StationShell, OneShellIsKeptPerAccountAndReusedUnderOtherScreens) {
    // Declared before the station and so destroyed after it: a station shutting down may still
    // have requests under way to this server.
    tests::FakeDazo server;
    Station s;
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    auto marco = s.add_user(server, "marco", "Marco", server.open_session(2));
    ASSERT_TRUE(s.settle_on("/home"));

    s.app->show_shell(anna);
    // settle_on would time out here, because a newly built shell keeps the splash up.
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    EXPECT_EQ(s.shells_built, std::vector<std::string>{anna.key()});
    s.client->find_text("Shell of Anna");
    EXPECT_TRUE(s.splash_visible()) << "a new shell holds the splash until its page has loaded";
    // Plays the part of the shell page reporting that it has loaded, since no real web view runs
    // in the headless client.
    s.app->hide_nav_splash();

    s.app->show_home();
    ASSERT_TRUE(s.settle_on("/home"));
    // The shell stays below the home screen instead of being replaced, which is what makes its
    // reuse possible.
    EXPECT_EQ(s.stack(), (std::vector<std::string>{"/shell", "/home"}));
    // A native web view is drawn over the other controls, so it has to be off while another screen
    // lies above the shell.
    EXPECT_FALSE(s.app->shell_webview_want_visible());

    s.app->show_shell(anna);
    // A reused shell has its page loaded already and does not hold the splash, so settle_on works
    // here, unlike after a first build.
    ASSERT_TRUE(s.settle_on("/shell"));
    EXPECT_EQ(s.shells_built.size(), 1u) << "the kept view is reused, the web client not loaded again";
    EXPECT_EQ(s.stack(), std::vector<std::string>{"/shell"});
    EXPECT_TRUE(s.app->shell_webview_want_visible());
    EXPECT_TRUE(s.logged("复用壳 WebView user=" + anna.key()));

    s.app->show_shell(marco);
    // The route is "/shell" before and after, so the build count is what shows that the second
    // account's shell has come.
    ASSERT_TRUE(s.client->run_until([&] { return s.shells_built.size() == 2; }));
    EXPECT_TRUE(s.logged("换用户丢弃壳 kept=" + anna.key() + " now=" + marco.key()));
    EXPECT_EQ(s.app->shell_kept_user_key(), marco.key());
}

// Home asks a Linux client to start the next web view's engine ahead, except
// while a shell is kept (its engine runs already); a page in a browser or on
// another platform is never asked.
TEST(StationShell, HomeWarmsTheWebEngineUnlessAShellIsKept) {
    tests::FakeDazo server;
    {
        Station s;
        auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
        ASSERT_TRUE(s.settle_on("/home"));
        // One request for the first home screen, where no shell has been built yet.
        EXPECT_EQ(s.client->invocations("warm_web_engine").size(), 1u);
        s.app->show_shell(anna);
        ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
        s.app->hide_nav_splash();
        s.app->show_home();
        ASSERT_TRUE(s.settle_on("/home"));
        // The total is still 1: the second visit to the home screen added nothing, since Anna's
        // shell lies under it.
        EXPECT_EQ(s.client->invocations("warm_web_engine").size(), 1u) << "asked again with a shell kept";
    }
    // One case for each reason not to ask: a native client on another platform, and a browser page
    // although its platform is Linux.
    for (const auto& [platform, web] : {std::pair{"windows", false}, std::pair{"linux", true}}) {
        Station s({.platform = platform, .web = web});
        // An account is stored, as in the Linux case above, so that its absence cannot be the
        // reason why nothing is asked.
        s.add_user(server, "anna", "Anna", server.open_session(2));
        ASSERT_TRUE(s.settle_on("/home")) << platform << web;
        EXPECT_TRUE(s.client->invocations("warm_web_engine").empty()) << platform << web;
    }
}

// The home card opens an account's shell without making it the active one:
// a relayout must keep that shell filed under the account it shows.
TEST(StationShell, ARelaidShellStaysFiledUnderTheAccountItShows) {
    tests::FakeDazo server;
    Station s;
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    auto marco = s.add_user(server, "marco", "Marco", server.open_session(2));
    // Anna is active while Marco's shell is shown. The two have to differ, or filing the shell
    // under the active account would give the same result as filing it under the one it shows.
    s.db->accounts->make_active(anna.key());
    ASSERT_TRUE(s.settle_on("/home"));

    s.app->show_shell(marco);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    s.app->hide_nav_splash();
    // Confirms the setup: had opening Marco's shell made him active, the rest of the test would
    // prove nothing.
    ASSERT_EQ(s.db->accounts->active()->key(), anna.key());
    s.app->refresh_current_view();  // a change of language
    // The route does not change in a relayout, so the log line is the sign that it took place.
    ASSERT_TRUE(s.client->run_until([&] { return s.logged("重挂壳导航"); }));
    ASSERT_TRUE(s.settle_on("/shell"));
    EXPECT_EQ(s.app->shell_kept_user_key(), marco.key());
    s.client->find_text("Shell of Marco");

    s.app->show_home();
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_shell(anna);
    // If the shell had been filed under Anna by mistake, this call would reuse it, the count would
    // stay at 1 and she would be shown Marco's page.
    ASSERT_TRUE(s.client->run_until([&] { return s.shells_built.size() == 2; }));
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    EXPECT_EQ(s.shells_built.back(), anna.key()) << "Anna gets a shell of her own";
    s.client->find_text("Shell of Anna");
    EXPECT_FALSE(s.client->maybe_text("Shell of Marco"));
    EXPECT_EQ(s.app->shell_kept_user_key(), anna.key());
}

// A place chosen on the kept shell's rail opens; back on the shell, its rail
// marks no place, as when it was built, not the one chosen from it.
TEST(StationShell, TheKeptShellsRailMarksNoPlaceAfterAPlaceWasChosenOnIt) {
    tests::FakeDazo server;
    // The default shell_view has no navigation rail, so this test brings a builder that attaches
    // one, with no place selected.
    Station s({.build_shell = [](AppController& a, std::shared_ptr<DazoUser> u) -> ui::ControlPtr {
        auto body = ui::Column::make(
            {.controls = {ui::Text::make({.value = "Shell of " + (u ? u->name : "none")})}, .expand = true});
        a.bind_shell_nav_body(body);
        a.note_shell_chrome_desktop(views::controls::navigation::is_desktop_nav(a));
        return views::controls::navigation::attach_primary_nav(a, ui::View::make({.route = "/shell"}),
                                                               {.selected_index = std::nullopt, .body = body});
    }});
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_shell(anna);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    s.app->hide_nav_splash();
    // The id tells this very view from a rebuilt one, which would have the same route and the same
    // text.
    const int shell_id = s.client->top_view()->id();
    // A JSON null means that no place is marked; index 0 would mark the first one.
    EXPECT_EQ(s.client->find_type("NavigationRail").prop("selected_index"), nullptr);

    // Index 2 is the Devices place on the rail, as the route reached next confirms.
    s.client->select_destination(s.client->find_type("NavigationRail"), 2);
    ASSERT_TRUE(s.settle_on("/devices"));
    EXPECT_EQ(s.stack(), (std::vector<std::string>{"/shell", "/devices"}));
    s.app->show_shell(anna);
    ASSERT_TRUE(s.settle_on("/shell"));
    EXPECT_EQ(s.client->top_view()->id(), shell_id) << "the kept shell is shown again";
    EXPECT_EQ(s.client->find_type("NavigationRail").prop("selected_index"), nullptr)
        << "the shell's rail still marks Devices";
}

// The first avatar among a control's descendants (the logic's side).
ui::ControlPtr first_avatar(const ui::ControlPtr& c, int depth = 0) {
    // Ends the search at a missing control and limits the depth to 64, so that an unexpectedly
    // deep tree cannot exhaust the stack.
    if (!c || depth > 64) return nullptr;
    // The search is depth first and includes the control it starts from, so the avatar returned is
    // the first one in slot order.
    if (c->type() == "CircleAvatar") return c;
    for (const auto& slot : c->slot_names())
        for (const auto& child : c->slot(slot))
            if (auto a = first_avatar(child, depth + 1)) return a;
    return nullptr;
}

// The picture of a new account comes after the login, while the home screen
// it opened shows the account's initials: that screen's avatar then shows
// the picture, without a rebuild.
TEST(StationAccounts, APictureDownloadedAfterTheLoginShowsOnTheScreenItOpened) {
    tests::FakeDazo server({.users = {{.login = "anna", .password = "pw", .uid = 7, .name = "Anna Berg"}}});
    // The picture request gets no answer until the reply is cleared, which keeps the account
    // without a picture for as long as the test needs.
    server.set_reply("/web/image", {.hang = true});
    Station s;
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_login();
    ASSERT_TRUE(s.settle_on("/login"));
    // Gives the logic's side of the form. Its fields are turned into the client's elements with
    // c.element before anything is typed into them.
    auto form = views::login::form::LoginScreen::of(s.app->page.top_view());
    ASSERT_TRUE(form);
    auto& c = *s.client;
    c.type(c.element(form->server.host), "127.0.0.1:" + std::to_string(server.port()));
    // Leaving the host field starts the lookup of databases; the next line waits until the
    // server's "demo" has been filled in.
    c.blur(c.element(form->server.host));
    ASSERT_TRUE(c.run_until([&] { return c.element(form->auth.database).str("value") == "demo"; }));
    c.type(c.element(form->auth.username), "anna");
    c.type(c.element(form->auth.password), "pw");
    // The click returns once the download has ended: the picture is let go
    // from here once the home screen is built.
    std::atomic<bool> home_without_picture{false};
    // A second thread is needed because the click below blocks this one until the download ends,
    // and the download ends only when the reply is cleared.
    std::thread release([&] {
        // Bounds the wait: if the home screen does not come within 20 s the picture is released
        // all the same, so that the click can return and the test can fail instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The loop may be changing the control tree while this thread reads it, so the
                // walk is done under the tree's lock.
                std::lock_guard lock(ui::tree_mutex());
                auto top = s.app->page.top_view();
                // An avatar on the "/home" view means that the screen has been built; on other
                // routes the result stays null and the wait goes on.
                if (auto a = top && top->get("route") == "/home" ? first_avatar(top) : nullptr) {
                    // Recorded before the picture is let go. True means that the avatar was built
                    // with initials alone, which is the situation this test is about.
                    home_without_picture = !a->has("foreground_image_src_base64");
                    break;
                }
            }
            // Sleeps outside the lock's scope, so the loop can take the lock and get on with
            // building the screen.
            std::this_thread::sleep_for(5ms);
        }
        // Reached both after the break and after the deadline, so the held request is released
        // either way.
        server.clear_reply("/web/image");
    });
    c.click(c.find_text("Log in"));
    // Joined before any ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    release.join();
    ASSERT_TRUE(s.settle_on("/home"));
    EXPECT_TRUE(home_without_picture) << "the picture was there before the home screen: nothing was shown late";
    auto active = s.db->accounts->active();
    ASSERT_TRUE(active);
    ASSERT_EQ(active->avatar.rfind("data:image/png;base64,", 0), 0u) << active->avatar;
    // The store keeps a data URL while the avatar takes bare base64, so everything up to and
    // including the comma is cut: "data:image/png;base64,AAAA" becomes "AAAA".
    const std::string picture = active->avatar.substr(active->avatar.find(',') + 1);
    // Looks the avatar up afresh on each call, so that the check follows what the client shows at
    // that moment.
    auto avatar = [&] { return c.find_type("CircleAvatar"); };
    EXPECT_TRUE(c.run_until([&] { return avatar().str("foreground_image_src_base64") == picture; }))
        << "the home screen's avatar has no picture";
    EXPECT_EQ(avatar().child("content")->text(), "A") << "the initials stay for a picture the client cannot show";
}

// The gate can end elsewhere than on a shell; none of its ways out leaves the
// splash over the screen, where it would swallow every click.
TEST(StationShell, EveryWayOutOfTheGateLowersTheSplash) {
    tests::FakeDazo server;
    std::vector<std::string> built;
    // The shell page's own answer for no account: the account list.
    auto shell = [&built](AppController& a, std::shared_ptr<DazoUser> u) -> ui::ControlPtr {
        // Goes to the application's own shell page, whose answer for no account is a view with
        // another route than "/shell".
        if (!u) return views::shell::build(a, nullptr);
        // Placed after the return for no account, so the list holds real shells alone and the
        // final comparison is not upset by the account list.
        built.push_back(u->key());
        auto body = ui::Column::make({.controls = {ui::Text::make({.value = "Shell of " + u->name})}, .expand = true});
        a.bind_shell_nav_body(body);
        a.note_shell_chrome_desktop(views::controls::navigation::is_desktop_nav(a));
        return ui::View::make({.route = "/shell", .controls = {body}});
    };
    Station s({.build_shell = shell});
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    auto marco = s.add_user(server, "marco", "Marco", server.open_session(2));
    s.db->accounts->make_active(anna.key());
    ASSERT_TRUE(s.settle_on("/home"));

    // The shell of no account is the account list.
    s.app->show_shell(std::nullopt);
    ASSERT_TRUE(s.settle_on("/user-list")) << "the splash went";

    // The active account removed, another opened from home, the language changed.
    s.db->accounts->remove(anna.key());
    s.app->show_home();
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_shell(marco);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    s.app->hide_nav_splash();
    s.app->refresh_current_view();
    // The route is "/shell" throughout, so the log line is what shows that the refresh has been
    // taken up; settle_on then checks that the splash went.
    ASSERT_TRUE(s.client->run_until([&] { return s.logged("视口切换，重建页面 route=/shell"); }));
    ASSERT_TRUE(s.settle_on("/shell"));
    s.client->find_text("Shell of Marco");
    EXPECT_EQ(built, std::vector<std::string>{marco.key()}) << "his shell is relaid, not built again";
}

// Runs the gate once for each state of the session and the server. It ends either on the shell or
// in a dialog over the home screen that was there before.
TEST(StationShell, GateOutcomes) {
    struct Case {
        const char* name;
        // Changes the server after the account's session has been opened and stored, so that a
        // stored session can be one the server no longer accepts.
        std::function<void(tests::FakeDazo&)> server;
        bool with_session;
        bool https_trusted;
        bool opens;
        // Title of the dialog expected when the gate refuses; empty and not looked at when it
        // opens.
        const char* dialog;
    };
    const Case cases[] = {
        {"live session", [](tests::FakeDazo&) {}, true, false, true, ""},
        {"no session stored", [](tests::FakeDazo&) {}, false, false, false, "Session expired"},
        {"session ended on the server", [](tests::FakeDazo& d) { d.expire_sessions(); }, true, false, false,
         "Session expired"},
        {"bridge add-on missing", [](tests::FakeDazo& d) { d.configure([](auto& o) { o.installed_addons = 0; }); },
         true, false, false, "Vevivi module not installed"},
        {"self-signed server the user trusts", [](tests::FakeDazo&) {}, true, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, because a case may end its sessions or take away its add-on.
        tests::FakeDazo server({.https = c.https_trusted});
        Station s;
        // The last argument stores the user's trust in a self-signed certificate, which goes
        // together with the server running over https.
        auto user = s.add_user(server, "anna", "Anna", c.with_session ? server.open_session(2) : "", c.https_trusted);
        c.server(server);
        ASSERT_TRUE(s.settle_on("/home"));
        // Forgets what was asked of the server so far, so that the count below covers the gate
        // alone.
        server.clear_requests();
        s.app->show_shell(user);
        if (c.opens) {
            // Waits on the route alone, since the new shell still holds the splash.
            ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
            EXPECT_TRUE(s.logged("session 仍有效 user=" + user.key()));
            continue;
        }
        // The dialog and the splash are awaited together: a dialog under a splash that stayed up
        // could not be answered.
        ASSERT_TRUE(s.client->run_until([&] { return s.client->dialog().has_value() && !s.splash_visible(); }));
        EXPECT_EQ(s.dialog_title(), c.dialog);
        EXPECT_EQ(s.top_route(), "/home");
        EXPECT_TRUE(s.shells_built.empty());
        if (!c.with_session) {
            EXPECT_TRUE(server.requests().empty()) << "no server call without a session";
        }
        // The name is wrapped in std::string so that its text is compared; two char pointers would
        // compare by address.
        if (std::string(c.name) == "session ended on the server") {
            // A session that the server has rejected is wiped from the store too, so it is not
            // kept for the next attempt.
            EXPECT_TRUE(s.db->accounts->active()->session_id.empty());
        }
    }
}

TEST(StationShell, TheServersLoginPageInsideTheShellAsksForThePasswordOnce) {
    tests::FakeDazo server;
    Station s;
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_shell(anna);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    // Stores a start address, so that the check further down can show that it is forgotten
    // together with the session.
    s.app->remember_shell_url(anna.key(), server.base_url() + "/web#action=pos");

    // A copy, because the handler takes the account by reference and empties its session; `anna`
    // itself stays as it was.
    DazoUser shown = anna;
    // An ordinary page of the web client is not a login page: the answer is false and nothing is
    // touched.
    EXPECT_FALSE(s.app->handle_shell_web_login(shown, server.base_url() + "/web#menu_id=3"));
    // The login page is recognised although a query follows its path.
    EXPECT_TRUE(s.app->handle_shell_web_login(shown, server.base_url() + "/web/login?redirect=%2Fweb"));
    EXPECT_TRUE(shown.session_id.empty());
    EXPECT_TRUE(s.db->accounts->active()->session_id.empty());
    EXPECT_FALSE(s.app->shell_last_url());
    ASSERT_TRUE(s.settle_on("/home"));
    // The shell is dropped and not kept under the home screen: its page shows a login form and
    // would be of no use when opened again.
    EXPECT_FALSE(s.app->shell_kept_view());
    EXPECT_EQ(s.stack(), std::vector<std::string>{"/home"});
    EXPECT_EQ(s.dialog_title(), "Session expired");
    // Still answered with true, as the address is a login page, but the count below shows that no
    // second dialog opens.
    EXPECT_TRUE(s.app->handle_shell_web_login(shown, server.base_url() + "/web/login"));
    s.client->run_until_idle();
    EXPECT_EQ(s.client->dialogs().size(), 1u) << "later sightings in the same shell are ignored";
}

TEST(StationShell, AStartAddressIsTakenOnlyFromTheAccountsOwnServer) {
    // Addresses are handled without any screen, so nothing is booted.
    Station s({.boot = false});
    DazoUser anna{.host = "https://erp.example.com", .database = "shop", .username = "anna"};
    // Same server and database as Anna but another user, so the key differs. This shows that a
    // remembered address is bound to the account and not just to its server.
    DazoUser other{.host = "https://erp.example.com", .database = "shop", .username = "marco"};
    const std::string web = "https://erp.example.com/web";
    struct Case {
        const char* remembered;
        const std::string expected;
    };
    const Case cases[] = {
        {"https://erp.example.com/web#action=pos.ui", "https://erp.example.com/web#action=pos.ui"},
        {"  https://ERP.example.com:443/pos/ui  ", "https://ERP.example.com:443/pos/ui"},
        {"https://erp.example.com.evil.net/web", web},
        {"https://erp.example.com@evil.net/web", web},
        // The host follows the last "@"; "\\" ends the authority, as in the web view.
        {"https://x@erp.example.com@evil.net/web", web},
        {"https://erp.example.com\\@evil.net/web", "https://erp.example.com\\@evil.net/web"},
        {"http://erp.example.com/web", web},
        {"https://erp.example.com:8443/web", web},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remembered);
        // The cases share one station and run in order. The third expects the plain address
        // although the second was accepted, so an address of another server displaces the
        // remembered one rather than leaving it in use.
        s.app->remember_shell_url(anna.key(), c.remembered);
        EXPECT_EQ(s.app->shell_start_url(anna), c.expected);
        EXPECT_EQ(s.app->shell_start_url(other), web);
    }
    // The login page and blanks are never remembered.
    s.app->remember_shell_url(anna.key(), "https://erp.example.com/web#x");
    // Unlike an address of another server, these two leave the remembered one alone, so the
    // address stored just before still comes back.
    s.app->remember_shell_url(anna.key(), "https://erp.example.com/web/login");
    s.app->remember_shell_url(anna.key(), "   ");
    EXPECT_EQ(s.app->shell_start_url(anna), "https://erp.example.com/web#x");
    // After clearing, the account starts at the server's plain web address again.
    s.app->clear_shell_url();
    EXPECT_EQ(s.app->shell_start_url(anna), web);
}

// ---------------------------------------------------------------------------
// Messages, refresh, window

TEST(StationMessages, SnackBarOrToastInsideTheShellsWebView) {
    tests::FakeDazo server;
    Station s;
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    ASSERT_TRUE(s.settle_on("/home"));
    // Returns true when the message could be shown, here as a snack bar because no web view is on
    // the screen.
    EXPECT_TRUE(s.app->snack("Receipt printed"));
    s.client->run_until_idle();
    EXPECT_EQ(s.client->snack_text(), "Receipt printed");

    s.app->show_shell(anna);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    // Removes the first message, so that an empty snack text below proves that no new bar came
    // instead of finding the old one.
    s.client->dismiss(*s.client->snack_bar());
    // Confirms the condition that makes the message take the other way.
    EXPECT_TRUE(s.app->webview_covers_controls());
    EXPECT_TRUE(s.app->snack("Drawer opened"));
    s.client->run_until_idle();
    EXPECT_EQ(s.client->snack_text(), "") << "the native web view would hide a snack bar";
    // The message goes into the page as a script; its text has to be found in the arguments of the
    // latest such call.
    auto runs = s.client->invocations("run_javascript");
    ASSERT_FALSE(runs.empty());
    EXPECT_NE(runs.back().args.dump().find("Drawer opened"), std::string::npos);
}

TEST(StationMessages, RefreshRebuildsTheCurrentScreenAndRelocalisesTheAddressBar) {
    Station s;
    ASSERT_TRUE(s.settle_on("/home"));
    int hooks = 0;
    // Counts its calls, so the check can tell one run from none or several.
    s.app->bind_address_bar_lingokit([&] { ++hooks; });
    int before = s.client->top_view()->id();
    s.app->refresh_current_view();
    EXPECT_EQ(hooks, 1) << "the hook runs at once, before the new view is built";
    // The route stays "/home", so a new view id is the sign that the screen was rebuilt.
    ASSERT_TRUE(s.client->run_until([&] { return s.client->top_view()->id() != before && !s.splash_visible(); }));
    EXPECT_EQ(s.top_route(), "/home");
    // "None" because no emulator exists outside developer mode, so there is no desktop mode to
    // report.
    EXPECT_TRUE(s.logged("视口切换，重建页面 route=/home desktop=None"));
}

TEST(StationMessages, ARebuiltSettingsScreenKeepsItsSection) {
    Station s;
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_settings();
    ASSERT_TRUE(s.settle_on("/settings"));
    // Moves away from the section that the screen opens on, as a rebuild that lost the section
    // would go back to that one.
    s.client->click(s.client->find_text("Languages"));
    s.client->run_until_idle();
    ASSERT_TRUE(s.client->maybe_text("Language Name"));
    int before = s.client->top_view()->id();
    s.app->refresh_current_view();
    ASSERT_TRUE(s.client->run_until([&] { return s.client->top_view()->id() != before && !s.splash_visible(); }));
    EXPECT_EQ(s.top_route(), "/settings");
    EXPECT_TRUE(s.client->maybe_text("Language Name")) << "still on Languages, not back on Appearance";
}

TEST(StationWindow, CloseHidesToTheTrayAndNeverDestroysTheWindow) {
    // The tray backend and the notice dock are state of the whole process, so both are set up
    // before the station and put back after it.
    auto backend = std::make_shared<platform::tray::FakeTrayBackend>();
    platform::tray::set_backend(backend);
    core::noticedock::detail::reset_for_tests();
    {
        Station s({.desktop_window = true});
        ASSERT_TRUE(s.settle_on("/home"));
        // Makes the client report a close request as an event instead of closing by itself, which
        // is what lets the controller hide the window.
        EXPECT_EQ(s.client->window_prop("prevent_close"), true);
        EXPECT_EQ(s.client->window_prop("maximized"), true);
        s.client->window_event("maximize");
        s.client->window_event("close");
        // Parked: hidden behind the tray icon, or minimised where the desktop shows none.
        ASSERT_TRUE(s.client->run_until(
            [&] { return s.client->window_prop("visible") == false || s.client->window_prop("minimized") == true; },
            5s));
        ASSERT_TRUE(s.app->tray);
        EXPECT_TRUE(s.app->tray->parked());
        EXPECT_FALSE(s.client->window_destroyed());
        EXPECT_TRUE(s.logged("窗体事件 type=maximize nav_desktop="));
        EXPECT_TRUE(s.logged("关窗已隐藏到系统托盘 (或退化为最小化 )"));
        // Outside developer mode a maximised window is left as it is.
        EXPECT_FALSE(s.logged("已拦截最大化/全屏"));
    }
    {
        // Developer mode: the window is neither maximised nor maximisable, and stays so.
        Station s({.boot = false, .desktop_window = true, .developer_mode = true});
        // Already set although nothing was booted, so these properties come from the controller's
        // constructor.
        EXPECT_EQ(s.client->window_prop("maximizable"), false);
        EXPECT_EQ(s.client->window_prop("resizable"), true) << "Linux keeps the window resizable";
        // The event says that the window has become maximised. The controller answers by setting
        // it back, as the next line shows.
        s.client->window_event("maximize", {{"maximized", true}});
        EXPECT_EQ(s.client->window_prop("maximized"), false);
        EXPECT_TRUE(s.logged("已拦截最大化/全屏 (开发者模式对齐 Windows )"));
    }
    // The stations in the blocks above are gone by now, so none of them can use the backend once
    // it is taken away.
    platform::tray::set_backend(nullptr);
    core::noticedock::detail::reset_for_tests();
}

// ---------------------------------------------------------------------------
// Developer-mode device emulator

namespace mimicstrip = views::controls::mimicstrip;

// Runs the toolbar's sizing passes faster for the length of a test.
struct FastSizing {
    // The factor scales time for the whole process: 0.1 makes waits a tenth as long. The
    // destructor sets 1.0 again even when a failed ASSERT leaves the test early. Declare it before
    // the station, so that it is still in force while the station shuts down.
    explicit FastSizing(double factor) { mimicstrip::detail::set_time_scale(factor); }
    ~FastSizing() { mimicstrip::detail::set_time_scale(1.0); }
};

// Sets the fake tray for one scope and restores the process-wide state at its end, early returns
// included. It belongs before the station, which has to be destroyed first.
struct FakeTray {
    FakeTray() {
        platform::tray::set_backend(std::make_shared<platform::tray::FakeTrayBackend>());
        core::noticedock::detail::reset_for_tests();
    }
    ~FakeTray() {
        platform::tray::set_backend(nullptr);
        core::noticedock::detail::reset_for_tests();
    }
};

// The controller's own apply calls, in order, as the toolbar logs them.
std::vector<std::string> controller_applies(Station& s) {
    // Works on lines of the form "apply … by file:line". From "apply center=True
    // resize_window=True by boot.cpp:42" it takes the file "boot.cpp" and returns the text before
    // " by ". Calls from other files, such as the toolbar's own, are left out, and a new source
    // file of the controller has to be added to the set below to be counted.
    std::vector<std::string> out;
    // The controller's own calls: it lives in station.cpp and controllers/station/.
    const std::set<std::string> own = {"station.cpp",    "boot.cpp",  "devices.cpp",
                                       "navigation.cpp", "shell.cpp", "window.cpp"};
    for (auto& m : s.emu_log->messages(core::logging::INFO)) {
        const auto by = m.find(" by ");
        if (m.rfind("apply ", 0) != 0 || by == std::string::npos) continue;
        // " by " is four characters long, so the name starts at by + 4 and runs up to the colon
        // before the line number.
        const auto file = m.substr(by + 4, m.find(':', by) - by - 4);
        if (own.count(file)) out.push_back(m.substr(0, by));
    }
    return out;
}

// The same prefix search as Station::logged, but over the toolbar's log, which is captured
// separately.
bool emu_logged(Station& s, const std::string& prefix) {
    for (auto& m : s.emu_log->messages(core::logging::INFO))
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

// The strip's button with this tooltip on the shown screen.
ui::testing::Element strip_button(Station& s, const std::string& tooltip) {
    for (auto& b : s.client->find_all_type("IconButton"))
        if (b.str("tooltip") == tooltip) return b;
    // ADD_FAILURE marks the test as failed without leaving the function, so some element still has
    // to be returned; the dump shows which buttons there were.
    ADD_FAILURE() << "no button " << tooltip << "\n" << s.client->dump();
    return s.client->find_type("IconButton");
}

// No pass at all counts as done, so this is also true before a pass has begun. Callers that expect
// one pair it with another condition, such as a new view id. It needs an emulator, which exists in
// developer mode on a desktop.
bool sizing_done(Station& s) {
    auto pass = s.app->emulator->sizing_pass();
    return !pass || pass->done();
}

// Three desktop platforms get the emulator. The other cases each lack one condition: developer
// mode, a desktop platform, or a native client.
TEST(StationEmulator, BuiltOnlyInDeveloperModeOnADesktop) {
    struct Case {
        const char* platform;
        bool web;
        bool developer_mode;
        bool built;
    };
    const Case cases[] = {
        {"linux", false, true, true},   {"windows", false, true, true},  {"macos", false, true, true},
        {"linux", false, false, false}, {"android", false, true, false}, {"linux", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.web ? " web" : "") + (c.developer_mode ? " developer" : ""));
        Station s({.platform = c.platform, .web = c.web, .developer_mode = c.developer_mode});
        ASSERT_TRUE(s.settle_on("/home"));
        // This and the checks below compare with `built`, so they also prove that the strip and
        // its log lines are absent where there is no emulator.
        EXPECT_EQ(s.app->emulator != nullptr, c.built);
        EXPECT_EQ(s.client->maybe_text("Size:").has_value(), c.built) << "the strip above the screen";
        EXPECT_EQ(s.logged("开发者模式设备工具栏已启用 device=iPhone SE size=375x667"), c.built);
        EXPECT_EQ(s.logged("路由后尺寸 first_landing=True"), c.built);
    }
}

TEST(StationEmulator, EveryScreenComesUnderTheStripAndOnlyTheFirstSizesTheWindow) {
    FastSizing fast(0.1);
    Station s({.developer_mode = true});
    ASSERT_TRUE(s.settle_on("/home"));
    ASSERT_TRUE(s.app->emulator);
    s.client->find_text("Size:");
    s.client->find_text("375 \u00d7 667");
    // The phone's width picks the chrome, not the 1280-pixel window's.
    EXPECT_TRUE(s.client->top_view()->child("navigation_bar")) << "the mobile bar";
    EXPECT_TRUE(s.logged("路由后尺寸 first_landing=True nav_desktop=False desktop_mode=False page=1280"));

    // On Linux the first sizing waits for the host window, then the window
    // takes the device and the strip; once the page fits it is locked there.
    ASSERT_TRUE(s.client->run_until([&] { return s.client->window_prop("width") == 375; }));
    EXPECT_EQ(s.client->window_prop("height"), 667 + mimicstrip::TOOLBAR_HEIGHT);
    // The headless client does not resize itself when the window property changes, so the test
    // reports the new size as a window manager would. The pass then finds that the page fits and
    // can end.
    s.client->resize(375, 667 + mimicstrip::TOOLBAR_HEIGHT);
    ASSERT_TRUE(s.client->run_until([&] { return sizing_done(s); }, 10s));
    // The lock: the window cannot be made wider than the device.
    EXPECT_EQ(s.client->window_prop("max_width"), 375);

    s.app->show_settings();
    ASSERT_TRUE(s.settle_on("/settings"));
    s.client->find_text("Size:");
    // One call for each screen shown. The first centres and sizes the window; the second does
    // neither, so moving between screens does not shift the window.
    EXPECT_EQ(controller_applies(s), (std::vector<std::string>{"apply center=True resize_window=True",
                                                               "apply center=False resize_window=False"}));
    EXPECT_TRUE(s.logged("路由后尺寸 first_landing=False"));
    EXPECT_TRUE(sizing_done(s)) << "a later screen starts no sizing pass";
}

// Outside desktop mode the emulated width decides and the real 1280 is ignored; in desktop mode
// the page's own width decides. The rail is missing at 667 and present at 768, while the compact
// list is used at 500 and not at 667, so the two layouts change at different widths.
TEST(StationEmulator, LayoutsFollowTheEmulatedWidthOutsideDesktopMode) {
    struct Case {
        const char* name;
        // Settings are text: "0" and "12" are positions in the device list, and a landscape value
        // of "1" turns 375 × 667 into a width of 667.
        const char* device;
        const char* landscape;
        const char* desktop;
        double page_width;
        bool desktop_nav;
        bool compact_list;
    };
    const Case cases[] = {
        {"iPhone SE", "0", "0", "False", 1280, false, true},
        {"iPhone SE turned, 667 wide", "0", "1", "False", 1280, false, false},
        {"iPad Mini, 768 wide", "12", "0", "False", 1280, true, false},
        {"desktop mode, wide window", "0", "0", "True", 1280, true, false},
        {"desktop mode, narrow window", "0", "0", "True", 500, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The emulator reads its stored choice when the controller is built, so no screen is
        // needed for these layout questions.
        Station s({.boot = false,
                   .developer_mode = true,
                   .settings = {{mimicstrip::KEY_DEVICE, c.device},
                                {mimicstrip::KEY_ORIENTATION, c.landscape},
                                {mimicstrip::KEY_DESKTOP, c.desktop}}});
        s.client->resize(c.page_width, 700);
        EXPECT_EQ(views::controls::navigation::is_desktop_nav(*s.app), c.desktop_nav);
        EXPECT_EQ(views::controls::fluidframe::is_compact_list_layout(*s.app), c.compact_list);
    }
}

TEST(StationEmulator, ADeviceRefusesMaximiseWhileDesktopModeLeavesItToTheUser) {
    FakeTray tray;
    {
        Station s({.desktop_window = true, .developer_mode = true});
        ASSERT_TRUE(s.settle_on("/home"));
        // Showing the home screen made a call of its own, so the test counts from here.
        std::size_t before = controller_applies(s).size();
        s.client->window_event("maximize", {{"maximized", true}});
        EXPECT_EQ(s.client->window_prop("maximized"), false);
        EXPECT_EQ(s.client->window_prop("maximizable"), false);
        EXPECT_TRUE(s.logged("已拦截最大化/全屏 (开发者模式对齐 Windows )"));
        auto applies = controller_applies(s);
        ASSERT_EQ(applies.size(), before + 1) << "the device size is applied again";
        // The window is sized again, since maximising changed it, but it is not centred again.
        EXPECT_EQ(applies.back(), "apply center=False resize_window=True");
    }
    {
        Station s({.desktop_window = true,
                   .developer_mode = true,
                   .settings = {{std::string(mimicstrip::KEY_DESKTOP), "True"}}});
        ASSERT_TRUE(s.settle_on("/home"));
        auto* emu = s.app->emulator;
        ASSERT_TRUE(emu && emu->desktop_mode());
        EXPECT_FALSE(s.client->top_view()->child("navigation_bar")) << "desktop chrome at the window's width";
        // The desktop pass maximises the window once the host is ready.
        ASSERT_TRUE(s.client->run_until([&] { return emu->holds_desktop_maximized() && sizing_done(s); }, 10s));
        EXPECT_EQ(s.client->window_prop("maximized"), true);
        // Waits 100 ms past the grace time that follows maximising, so that the unmaximise sent
        // next is taken for the user's own act.
        s.client->run_for(std::chrono::milliseconds(int(mimicstrip::DESKTOP_UNMAX_GRACE_S * 1000) + 100));

        s.client->window_event("unmaximize", {{"maximized", false}});
        EXPECT_FALSE(emu->holds_desktop_maximized()) << "the user restored the window";
        s.app->show_settings();
        ASSERT_TRUE(s.settle_on("/settings"));
        // Opening a screen would otherwise maximise the window again; the log shows that this was
        // left out on purpose.
        EXPECT_TRUE(emu_logged(s, "跳过恢复最大化（用户已还原） reason=show_splash"));
        EXPECT_EQ(s.client->window_prop("maximized"), false) << "the user's restore stands";

        s.client->window_event("maximize", {{"maximized", true}});
        // The refusal that applies to an emulated device must not appear in desktop mode.
        EXPECT_FALSE(s.logged("已拦截最大化/全屏"));
        EXPECT_EQ(s.client->window_prop("maximized"), true);
        EXPECT_TRUE(emu->holds_desktop_maximized()) << "noted as the user's own maximise";
    }
}

TEST(StationEmulator, ASwitchOfDeviceOrModeRebuildsTheCurrentScreen) {
    FastSizing fast(0.05);
    Station s({.developer_mode = true});
    ASSERT_TRUE(s.settle_on("/home"));
    // Lets the first sizing finish, so that the pass awaited after each click is the one the click
    // started.
    ASSERT_TRUE(s.client->run_until([&] { return s.app->emulator->linux_host_ready() && sizing_done(s); }, 10s));

    int before = s.client->top_view()->id();
    s.client->click(strip_button(s, "Rotate"));
    // Route and splash alone would be satisfied by the old view; the changed id proves that the
    // screen was rebuilt.
    ASSERT_TRUE(s.client->run_until(
        [&] { return s.client->top_view()->id() != before && !s.splash_visible() && sizing_done(s); }, 10s));
    EXPECT_EQ(s.top_route(), "/home");
    EXPECT_TRUE(s.logged("视口切换，重建页面 route=/home desktop=False"));
    // The portrait size of 375 × 667 with its sides swapped.
    s.client->find_text("667 \u00d7 375");

    s.app->show_settings();
    ASSERT_TRUE(s.settle_on("/settings"));
    // Taken again, because the settings screen is another view than the one compared with before.
    before = s.client->top_view()->id();
    s.client->click(strip_button(s, "Switch to desktop mode"));
    ASSERT_TRUE(s.client->run_until(
        [&] { return s.client->top_view()->id() != before && !s.splash_visible() && sizing_done(s); }, 10s));
    EXPECT_EQ(s.top_route(), "/settings");
    EXPECT_TRUE(s.logged("视口切换，重建页面 route=/settings desktop=True"));
    EXPECT_FALSE(s.client->top_view()->child("navigation_bar")) << "the rebuilt screen has the desktop chrome";
    // The same button now offers the way back. The helper fails the test if it is not there, so
    // the call is itself the check.
    strip_button(s, "Switch to mobile mode");
}

TEST(StationEmulator, ALinuxResizeHidesTheShellsWebViewOnlyWhileItRuns) {
    FastSizing fast(0.05);
    tests::FakeDazo server;
    Station s({.developer_mode = true});
    auto anna = s.add_user(server, "anna", "Anna", server.open_session(2));
    ASSERT_TRUE(s.settle_on("/home"));
    ASSERT_TRUE(s.client->run_until([&] { return s.app->emulator->linux_host_ready() && sizing_done(s); }, 10s));
    s.app->show_shell(anna);
    ASSERT_TRUE(s.client->run_until([&] { return s.top_route() == "/shell"; }));
    s.app->hide_nav_splash();
    s.client->run_until_idle();
    auto wv = s.client->find_type("WebViewLinux");
    // The web view has to be on screen first, or its being hidden below would prove nothing.
    ASSERT_TRUE(s.app->webview_covers_controls());

    // The hidden state lasts only while the resize runs, so it is sampled each time the wait is
    // polled and kept once it has been seen.
    bool hidden_during = false;
    s.app->emulator->on_rotate();
    ASSERT_TRUE(s.client->run_until(
        [&] {
            // Sampled before the result is returned, so that the last poll counts as well.
            hidden_during = hidden_during || wv.prop("overlay_visible") == false;
            return sizing_done(s);
        },
        10s));
    EXPECT_TRUE(hidden_during) << "the native view would cover the window while it changes";
    // A shell that was visible before the resize is visible again after it.
    EXPECT_EQ(wv.prop("overlay_visible"), true);

    // Hidden by a screen above the shell: the end of a resize leaves it hidden.
    s.app->set_shell_webview_visible(false);
    s.app->on_linux_resize_begin();
    // The end of a resize may bring back just what its beginning hid; otherwise the native view
    // would be drawn over the screen above the shell.
    s.app->on_linux_resize_end();
    s.client->run_until_idle();
    EXPECT_EQ(wv.prop("overlay_visible"), false);
}

// ---------------------------------------------------------------------------
// Devices screen and reconciliation

TEST(StationDevices, ReconciliationPrunesOnlyWhatDiscoveryCouldHaveSeen) {
    // Written by discovery and read once the devices screen has settled, when the scan that feeds
    // the screen is over.
    std::thread::id scanned_on;
    // The id has blanks around it on purpose: it still has to match the stored "/dev/ttyUSB0", or
    // the scale would be removed as missing.
    std::vector<dd::DiscoveredDevice> found = {{.id = " /dev/ttyUSB0 ",
                                                .name = "USB serial",
                                                .category = "serial",
                                                .type_identifiers = {"scale"},
                                                .connection = "serial"}};
    Station s({.discover = [&] {
        scanned_on = std::this_thread::get_id();
        return found;
    }});
    auto& devices = *s.db->devices;
    // Four stored devices, four situations. "Old queue" is of a kind that discovery lists and was
    // not found, so it goes. "Kitchen" has a typed address that discovery cannot report, "Scale"
    // was found, and "Blank" has no identifier to look for, so these three stay.
    auto gone_queue = devices.upsert({.name = "Old queue",
                                      .type_identifier = "printer",
                                      .connection_identifier = "direct",
                                      .identifier = "Old_Queue"});
    devices.upsert({.name = "Kitchen",
                    .type_identifier = "printer",
                    .connection_identifier = "network",
                    .identifier = "192.168.1.60:9100"});
    devices.upsert(
        {.name = "Scale", .type_identifier = "scale", .connection_identifier = "serial", .identifier = "/dev/ttyUSB0"});
    devices.upsert({.name = "Blank", .type_identifier = "scale", .connection_identifier = "serial", .identifier = ""});
    // A service that points to the device about to be removed, to show that no reference to it is
    // left behind.
    auto svc = s.db->service_store->upsert({.identifier = "printer",
                                            .name = "Receipts",
                                            .default_device_id = gone_queue.id,
                                            .subtype = "printer_receipt"});
    ASSERT_TRUE(s.settle_on("/home"));
    s.app->show_devices();
    ASSERT_TRUE(s.settle_on("/devices"));
    // The scan may take long, and on the loop it would hold up the whole interface.
    EXPECT_NE(scanned_on, std::this_thread::get_id()) << "discovery must not run on the UI loop";
    std::vector<std::string> names;
    for (auto& d : devices.list_devices()) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Kitchen", "Scale", "Blank"}));
    // The service itself is kept and just its default device is emptied.
    EXPECT_FALSE(s.db->service_store->get_by_id(svc.id)->default_device_id);
    EXPECT_TRUE(s.logged("设备对账已移除 1 台: Old queue(" + std::to_string(gone_queue.id) + ")"));

    // Discovery that finds nothing changes nothing.
    found.clear();
    s.app->show_devices();
    // The screen is on "/devices" already, so the warning is what shows that the second scan has
    // run.
    ASSERT_TRUE(s.client->run_until([&] { return s.logged("平台发现结果为空", core::logging::WARNING); }));
    ASSERT_TRUE(s.settle_on("/devices"));
    EXPECT_EQ(devices.list_devices().size(), 3u);
}

TEST(StationDevices, AddressTypedNetworkPrintersAreNeverThoughtMissing) {
    using models::devices::Device;
    // Fills in a minimal record; the connection and the identifier are the two values that vary
    // between the checks.
    auto dev = [](std::string conn, std::string ident) {
        return Device{.id = 1,
                      .name = "x",
                      .identifier = std::move(ident),
                      .type_id = 1,
                      .connection_type_id = 1,
                      .connection_identifier = std::move(conn)};
    };
    // False means that a device missing from a scan must be kept. For a network printer the form
    // of the identifier decides: an address with a port, a dotted host name or a URL was typed by
    // hand, while a plain queue name such as "EPSON_Network_Queue" is something a scan can list.
    EXPECT_FALSE(discovery_sees(dev("network", "192.168.1.60:9100")));
    EXPECT_FALSE(discovery_sees(dev("network", "printer.shop.lan")));
    EXPECT_FALSE(discovery_sees(dev("network", "tcp://10.0.0.5")));
    // Bluetooth devices are not among what a scan lists, so their absence says nothing.
    EXPECT_FALSE(discovery_sees(dev("bluetooth", "00:11:22:33:44:55")));
    EXPECT_TRUE(discovery_sees(dev("network", "EPSON_Network_Queue")));
    EXPECT_TRUE(discovery_sees(dev("direct", "EPSON_TM_T20III")));
    EXPECT_TRUE(discovery_sees(dev("serial", "/dev/ttyUSB0")));
}

}  // namespace
}  // namespace tessal::controllers::app
