// The tray icon's state machine with the fake back end: start, stop, hide,
// show and quit, the menu actions on their threads, failures and restarts.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <vips/vips8>

#include <atomic>
#include <set>

#include "core/desktop/noticedock.hpp"
#include "core/error.hpp"
#include "platform/system.hpp"
#include "platform/tray_fake.hpp"
#include "tests/core/desktop/support.hpp"
#include "ui/testing/test_client.hpp"

namespace nd = tessal::core::noticedock;
namespace tray = tessal::platform::tray;
namespace ui = tessal::ui;
using namespace tessal::tests::desktop;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The tests draw their pictures with libvips (the station decodes them with its own decoder).
void init_vips() { ASSERT_EQ(VIPS_INIT("desktop_tests"), 0) << vips_error_buffer(); }

// Fixture that puts the tray's surroundings under test control: environment, back end, system
// name, tray-host probe, patron-screen closer, log and a page client. The overrides outlive the
// fixture object unless cleared, so TearDown undoes what SetUp installs. Tests that loop over
// cases call the pair themselves to begin each case with a fresh back end, log and page.
class Dock : public ::testing::Test {
protected:
    // Leaves a Linux desktop where the tray works: an AppIndicator namespace exists and a tray
    // host is present. A test then changes only the condition it is about, after SetUp and before
    // make().
    void SetUp() override {
        // Both roots point into the scratch folder, so icon lookups under them find only what a
        // test puts there.
        vars.emplace_back(std::make_unique<EnvVar>("PELMAR_APP_ROOT", (scratch.path() / "root").string()));
        vars.emplace_back(std::make_unique<EnvVar>("PELMAR_INSTALL_DIR", (scratch.path() / "install").string()));
        vars.emplace_back(std::make_unique<EnvVar>(tray::BACKEND_ENV, std::nullopt));
        fs::create_directories(scratch.path() / "root");
        backend = std::make_shared<tray::FakeTrayBackend>();
        tray::set_backend(backend);
        tray::set_appindicator_namespace_override(std::optional<std::string>("AyatanaAppIndicator3"));
        tessal::platform::set_system_name_override("Linux");
        nd::detail::set_sni_watcher_override(true);
        // The closer is swapped for a counter, which lets a test assert that a quit closed the
        // patron screens once.
        nd::detail::set_close_patronscreens_override([this] { ++screens_closed; });
        nd::detail::reset_for_tests();
        // The fixture object lives through repeated SetUp calls in the looping tests, so the count
        // has to be zeroed here as well as at its declaration.
        screens_closed = 0;
        log = LogCapture::on("core.noticedock");
        client = std::make_unique<ui::testing::TestClient>([](ui::Page& page) { page.update(); });
    }
    // The dock goes first because it was built on the client's page. The overrides are lifted
    // after that, once no dock is left to consult them.
    void TearDown() override {
        dock.reset();
        client.reset();
        log->detach(log);
        tray::set_backend(nullptr);
        tray::set_appindicator_namespace_override(std::nullopt);
        tessal::platform::set_system_name_override(std::nullopt);
        nd::detail::set_sni_watcher_override(std::nullopt);
        nd::detail::set_close_patronscreens_override(nullptr);
        nd::detail::reset_for_tests();
    }
    // The dock is built on request and not in SetUp, so that a test can first set the system name,
    // back-end failures and callbacks. The reference stays valid until the next make() or
    // TearDown.
    nd::NoticeDock& make(nd::NoticeDockOptions options = {}) {
        dock = std::make_unique<nd::NoticeDock>(client->page(), std::move(options));
        return *dock;
    }
    // Drains the page's queue before reading, since a window change may still be waiting there. A
    // property that was never set reads as null, which the case table in
    // CloseOutcomesByPlatformAndTray relies on.
    json win(const char* name) {
        client->run_until_idle();
        return client->window_prop(name);
    }
    // Clicks a menu item and waits until its work on the worker pool is done.
    void click(const std::string& label) {
        auto icon = backend->last();
        ASSERT_TRUE(icon);
        ASSERT_TRUE(icon->click(label)) << label;
        ASSERT_TRUE(icon->wait_idle());
        // The page is drained after the worker has finished; the other way round could miss
        // changes the worker queued at its end.
        client->run_until_idle();
    }
    // A click on the icon itself, as opposed to one on a menu entry. The test must have started an
    // icon already, as there is no null check here.
    void activate() {
        auto icon = backend->last();
        ASSERT_TRUE(icon->activate());
        ASSERT_TRUE(icon->wait_idle());
        client->run_until_idle();
    }
    // Compares a prefix only, so a test can leave out a tail that differs between machines, such
    // as a path list, the desktop's name or a decoder's message.
    bool has_log(const std::string& prefix) { return log->has(prefix); }

    // Members are destroyed in reverse order: the dock before the client whose page it uses, and
    // the environment variables before the scratch folder they point into.
    ScratchDir scratch;
    std::vector<std::unique_ptr<EnvVar>> vars;
    std::shared_ptr<tray::FakeTrayBackend> backend;
    std::shared_ptr<LogCapture> log;
    std::unique_ptr<ui::testing::TestClient> client;
    std::unique_ptr<nd::NoticeDock> dock;
    // Atomic because a quit chosen from the menu does its work on a worker thread while the test
    // thread reads the count.
    std::atomic<int> screens_closed{0};
};

}  // namespace

TEST_F(Dock, StartBuildsOneIconWithItsMenuOnTheTrayThread) {
    auto& d = make();
    EXPECT_TRUE(d.available());
    std::vector<std::thread> starters;
    std::atomic<int> trues{0};
    // Eight threads race to start the tray. Each has to get true, yet only one icon may exist
    // afterwards, so the callers that lose the race must see the winner's icon and not build their
    // own.
    for (int i = 0; i < 8; ++i) starters.emplace_back([&] { trues += d.ensure_started() ? 1 : 0; });
    for (auto& t : starters) t.join();
    EXPECT_EQ(trues.load(), 8);
    ASSERT_EQ(backend->icons().size(), 1u);
    auto icon = backend->last();
    EXPECT_EQ(icon->name, "tessal");
    EXPECT_EQ(icon->title, "Dazo");
    // The loop runs on its own thread, so the thread's name can be checked only once the loop is
    // known to be running.
    ASSERT_TRUE(icon->wait_running());
    EXPECT_EQ(icon->loop_thread_name(), "dazo-tray");
    // Each tuple holds label, default flag and visible flag. The only default entry is the
    // invisible one, and the four entries a user sees are not defaults.
    std::vector<std::tuple<std::string, bool, bool>> menu;
    for (const auto& item : icon->menu) menu.emplace_back(item.label, item.is_default, item.visible);
    EXPECT_EQ(menu, (std::vector<std::tuple<std::string, bool, bool>>{{"Show / Hide", true, false},
                                                                      {"Show", false, true},
                                                                      {"Hide", false, true},
                                                                      {"Quit", false, true},
                                                                      {"About", false, true}}));
    // No icon file anywhere: the plum square.
    EXPECT_EQ(icon->image.width, 64);
    EXPECT_EQ(icon->image.height, 64);
    // Four bytes for each pixel, in RGBA order: 64 * 64 * 4 = 16384.
    ASSERT_EQ(icon->image.rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(icon->image.rgba.begin(), icon->image.rgba.begin() + 4),
              (std::vector<std::uint8_t>{113, 75, 103, 255}));
    // The candidate list begins with the application root's assets folder. The prefix stops after
    // that first path, so later candidates can change without breaking this check.
    EXPECT_TRUE(
        has_log("未找到托盘图标文件，使用纯色占位 candidates=['" + (scratch.path() / "root/assets/icon.png").string()));
    EXPECT_TRUE(has_log("系统托盘线程已启动 desktop="));
}

TEST_F(Dock, IconComesFromTheFirstReadableFile) {
    init_vips();
    fs::create_directories(scratch.path() / "root/assets");
    fs::create_directories(scratch.path() / "assets");
    // The first candidate exists but cannot be decoded, so the lookup has to move on to the next.
    // The temporary stream closes at the end of the statement, which puts the text on disk before
    // the dock looks.
    std::ofstream(scratch.path() / "root/assets/icon.png") << "not a picture";
    // This candidate lies one level above the application root, beside the root folder and not
    // inside it.
    const std::string good = (scratch.path() / "assets/icon.png").string();
    // The black picture only supplies the size, 3 by 2; new_from_image then fills that size with
    // one constant colour.
    vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 3))
        .new_from_image({10, 20, 30})
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(good.c_str());
    auto& d = make();
    ASSERT_TRUE(d.ensure_started());
    auto icon = backend->last();
    EXPECT_EQ(icon->image.width, 3);
    EXPECT_EQ(icon->image.height, 2);
    // The file has three bands and no alpha, so the fourth byte, 255, is added by the loader.
    EXPECT_EQ(std::vector<std::uint8_t>(icon->image.rgba.begin(), icon->image.rgba.begin() + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
    EXPECT_TRUE(has_log("托盘图标无法打开 " + (scratch.path() / "root/assets/icon.png").string() + ": "));
    EXPECT_TRUE(has_log("托盘图标文件 " + good));
}

// A grey picture with alpha: grey in each colour channel, its own alpha kept.
TEST_F(Dock, GreyIconWithAlphaComesOutAsRgba) {
    init_vips();
    fs::create_directories(scratch.path() / "root/assets");
    const std::string grey = (scratch.path() / "root/assets/icon.png").string();
    // Two bands make a grey picture with alpha: every pixel is grey 90 with alpha 128.
    vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 2))
        .new_from_image({90, 128})
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(grey.c_str());
    auto& d = make();
    ASSERT_TRUE(d.ensure_started());
    auto icon = backend->last();
    ASSERT_EQ(icon->image.rgba.size(), 2u * 2u * 4u);
    // Walks all four pixels of the 2 by 2 picture in steps of four bytes, so a mistake in the
    // stride would show up after the first pixel.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<std::uint8_t>(icon->image.rgba.begin() + i * 4, icon->image.rgba.begin() + i * 4 + 4),
                  (std::vector<std::uint8_t>{90, 90, 90, 128}));
}

TEST_F(Dock, CloseParksInTheTrayShowBringsItBackAndACloseWhileParkedQuits) {
    auto& d = make();
    // Stands for a page that intercepts its close button. The quit further down has to clear this
    // flag, or the window would refuse to go away.
    client->page().window().set_prevent_close(true);
    d.hide_window();
    EXPECT_EQ(win("minimized"), true);
    // On Linux parking means minimised and off the task bar. Windows and macOS set visible to
    // false instead, as CloseOutcomesByPlatformAndTray shows.
    EXPECT_EQ(win("skip_task_bar"), true);
    EXPECT_TRUE(d.parked());
    EXPECT_EQ(backend->icons().size(), 1u);  // the close started the icon
    EXPECT_TRUE(has_log("关窗已 skip_task_bar，托盘图标应出现在面板 Status Area"));
    // Brought back through the tray ("Show", or the icon): the next close hides it again.
    d.show_window();
    EXPECT_EQ(win("minimized"), false);
    EXPECT_FALSE(d.parked());
    d.hide_window();
    client->run_until_idle();
    EXPECT_FALSE(client->window_destroyed());
    EXPECT_EQ(win("minimized"), true);
    EXPECT_TRUE(d.parked());
    // Restored from the task bar, not through the tray: the next close quits.
    client->page().window().set_minimized(false);
    // Only the page property changed, so the dock still counts the window as parked, and a close
    // while parked means quit. The menu's Hide differs: while parked it does nothing.
    d.hide_window();
    client->run_until_idle();
    EXPECT_TRUE(client->window_destroyed());
    // A full quit does four things: it closes the patron screens once, drops prevent_close, clears
    // the parked state and stops the icon's loop.
    EXPECT_EQ(screens_closed.load(), 1);
    EXPECT_EQ(client->page().window().prevent_close(), false);
    EXPECT_FALSE(d.parked());
    EXPECT_TRUE(backend->last()->wait_stopped());
    EXPECT_TRUE(has_log("窗口已隐藏，再次关闭则退出"));
}

TEST_F(Dock, CloseOutcomesByPlatformAndTray) {
    struct Case {
        const char* system;
        std::optional<std::string> fail_load;
        json visible, minimized, skip;
        std::size_t icons;
    };
    // With a working tray the window becomes invisible and one icon exists. When the library fails
    // to load, the window is only minimised, the task bar flag is left untouched and no icon is
    // made, on Linux and Windows alike.
    const Case cases[] = {
        {"Windows", std::nullopt, false, nullptr, true, 1},
        {"Darwin", std::nullopt, false, nullptr, true, 1},
        {"Linux", "libayatana-appindicator3.so.1: cannot open", nullptr, true, nullptr, 0},
        {"Windows", "no tray", nullptr, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        // The framework has already run SetUp once, so each round tears down first. That keeps the
        // pairs matched, with the framework's own TearDown closing the last round.
        TearDown();
        SetUp();
        // Has to follow SetUp, which sets the name to Linux, and come before the dock is made.
        tessal::platform::set_system_name_override(c.system);
        backend->fail_load = c.fail_load;
        auto& d = make();
        d.hide_window();
        EXPECT_EQ(win("visible"), c.visible) << c.system;
        EXPECT_EQ(win("minimized"), c.minimized) << c.system;
        EXPECT_EQ(win("skip_task_bar"), c.skip) << c.system;
        // The window counts as parked even when it was only minimised, so the next close would
        // quit here too.
        EXPECT_TRUE(d.parked());
        EXPECT_EQ(backend->icons().size(), c.icons);
        if (c.fail_load) {
            EXPECT_FALSE(d.available());
            EXPECT_TRUE(has_log("无法加载系统托盘库: " + *c.fail_load));
            EXPECT_TRUE(has_log("托盘不可用，关窗改为最小化"));
        }
    }
}

TEST_F(Dock, MissingLibraryWarnsOnceAtLoad) {
    backend->fail_load = "gone";
    auto& d = make();
    EXPECT_FALSE(d.ensure_started());
    // The second attempt fails without loading again, which the load count of 1 below confirms.
    // Neither it nor the direct warning call adds a second tray warning.
    EXPECT_FALSE(d.ensure_started());
    nd::warn_tray_unavailable("extra");
    int tray_warnings = 0;
    for (const auto& m : log->warnings())
        if (m.starts_with("Linux 系统托盘不可用（缺 AppIndicator GIR）。")) ++tray_warnings;
    EXPECT_EQ(tray_warnings, 1);
    EXPECT_EQ(backend->loads, 1);
    // No placeholder without the image library: the caller learns why.
    try {
        (void)nd::load_tray_image();
        ADD_FAILURE() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_STREQ(e.what(), "Tray library not loaded");
    }
}

TEST_F(Dock, LinuxWithoutTrayHostMinimisesAndNotifies) {
    // Declared before the daemon because locals are destroyed in reverse order: the peer has to
    // leave before its bus does.
    PrivateBus bus;
    BusPeer daemon(scratch.path() / "daemon.log", {"--notifications"});
    // The library is present here and only the tray host is missing. An icon would never be drawn,
    // so none is created.
    nd::detail::set_sni_watcher_override(false);
    auto& d = make();
    d.hide_window();
    EXPECT_EQ(win("minimized"), true);
    // The window must keep its task bar entry: with no icon to click, that entry is the way back.
    EXPECT_EQ(win("skip_task_bar"), false);
    EXPECT_TRUE(d.parked());
    EXPECT_TRUE(backend->icons().empty());
    const auto got = daemon.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0]),
              (json{{"app", "Dazo"},
                    {"summary", "Dazo"},
                    {"body", "Minimized. GNOME has no tray icon; click the Dock icon to restore."}}));
    EXPECT_TRUE(has_log("无 StatusNotifierWatcher，托盘图标不会出现。Debian/GNOME 还需:"));
}

TEST_F(Dock, MenuActionsRunOnWorkersAndRestoreFirst) {
    std::vector<std::string> calls;
    std::mutex mu;
    std::set<std::thread::id> threads;
    // The callbacks run on worker threads, so the list and the set of thread ids share one mutex.
    auto note = [&](const char* what) {
        std::lock_guard lk(mu);
        calls.push_back(what);
        threads.insert(std::this_thread::get_id());
    };
    // The callbacks hold references to locals of this test. That works because click() and
    // activate() wait for the workers, so no callback is still running when the locals go.
    auto& d =
        make({.on_show = [&] { note("show"); }, .on_about = [&] { note("about"); }, .on_quit = [&] { note("quit"); }});
    ASSERT_TRUE(d.ensure_started());
    ASSERT_TRUE(backend->last()->wait_running());

    click("Hide");
    EXPECT_TRUE(d.parked());
    click("Hide");  // parked: nothing, never a quit
    EXPECT_FALSE(client->window_destroyed());
    click("About");  // hidden: shown first, then About
    EXPECT_FALSE(d.parked());
    EXPECT_EQ(win("minimized"), false);
    EXPECT_EQ(win("visible"), true);
    EXPECT_EQ(win("skip_task_bar"), false);
    activate();  // shown: the icon's click hides
    EXPECT_TRUE(d.parked());
    activate();  // parked: the click shows
    EXPECT_FALSE(d.parked());
    click("Hide");
    // With an on_quit callback the dock restores the window and calls it, but leaves destroying
    // the window to the callback.
    click("Quit");
    EXPECT_FALSE(d.parked());
    EXPECT_FALSE(client->window_destroyed());  // the dialog decides
    // Traced: About on the hidden window gives show, about; the icon's click while parked gives
    // show; Quit after Hide gives show, quit. Hiding reports nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "about", "show", "show", "quit"}));
    // Neither the tray's loop thread nor the test thread may have run a callback. One that blocks
    // on the loop thread would freeze the menu.
    EXPECT_FALSE(threads.count(*backend->last()->loop_thread()));
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    // Three restores happened, for About, the icon's click and Quit, and each brings the window to
    // the front.
    EXPECT_GE(client->invocations("window_to_front").size(), 3u);
}

TEST_F(Dock, QuitWithoutOrWithAFailingCallbackQuitsAtOnce) {
    for (bool failing : {false, true}) {
        TearDown();
        SetUp();
        nd::NoticeDockOptions options;
        // A confirmation that throws must not leave the user unable to quit, so the dock logs the
        // error and quits directly. Without a callback it does the same but logs nothing.
        if (failing) options.on_quit = [] { throw std::runtime_error("dialog broke"); };
        auto& d = make(std::move(options));
        ASSERT_TRUE(d.ensure_started());
        ASSERT_TRUE(backend->last()->wait_running());
        click("Quit");
        client->run_until_idle();
        EXPECT_TRUE(client->window_destroyed()) << failing;
        EXPECT_EQ(screens_closed.load(), 1);
        EXPECT_EQ(has_log("托盘退出确认失败，改为直接退出"), failing);
    }
}

TEST_F(Dock, FailingCallbacksAreLogged) {
    auto& d =
        make({.on_show = [] { throw std::runtime_error("s"); }, .on_about = [] { throw std::runtime_error("a"); }});
    ASSERT_TRUE(d.ensure_started());
    ASSERT_TRUE(backend->last()->wait_running());
    click("Show");
    click("About");
    EXPECT_TRUE(has_log("托盘唤出后回调失败"));
    EXPECT_TRUE(has_log("托盘打开关于失败"));
    // The window is restored before the callbacks run, so their exceptions do not undo it.
    EXPECT_EQ(win("visible"), true);
}

TEST_F(Dock, LoopFailureMarksTheTrayFailedForGood) {
    auto& d = make();
    ASSERT_TRUE(d.ensure_started());
    auto icon = backend->last();
    ASSERT_TRUE(icon->wait_running());
    // Ends the icon's loop with an error, as a desktop without tray support might. The outcome is
    // known only after the tray thread has ended, hence the bounded wait.
    icon->fail_loop("no StatusNotifier host");
    ASSERT_TRUE(d.wait_tray_thread_ended(5s));
    EXPECT_TRUE(d.failed());
    EXPECT_FALSE(d.available());
    // The failure is permanent for this dock: a new start is refused without creating a second
    // icon, and a close falls back to minimising.
    EXPECT_FALSE(d.ensure_started());
    EXPECT_EQ(backend->icons().size(), 1u);
    EXPECT_TRUE(has_log("系统托盘退出（桌面可能不支持 StatusNotifier/AppIndicator）"));
    ASSERT_FALSE(log->failures().empty());
    EXPECT_NE(log->failures().back().find("no StatusNotifier host"), std::string::npos);
    d.hide_window();
    EXPECT_EQ(win("minimized"), true);
    EXPECT_TRUE(has_log("托盘不可用，关窗改为最小化"));
}

TEST_F(Dock, CreationFailureMarksTheTrayFailed) {
    backend->fail_create = "no icon for you";
    auto& d = make();
    EXPECT_FALSE(d.ensure_started());
    EXPECT_TRUE(d.failed());
    EXPECT_TRUE(has_log("创建系统托盘失败: no icon for you；关窗将改为最小化"));
    // Removing the cause changes nothing, because the failed state is remembered and the back end
    // is not asked again.
    backend->fail_create.reset();
    EXPECT_FALSE(d.ensure_started());
    EXPECT_TRUE(backend->icons().empty());
}

TEST_F(Dock, StopAndRestartMakeANewIconAndThread) {
    auto& d = make();
    ASSERT_TRUE(d.ensure_started());
    auto first = backend->last();
    ASSERT_TRUE(first->wait_running());
    d.stop();
    // A second stop in a row has to be harmless.
    d.stop();
    EXPECT_TRUE(first->wait_stopped());
    ASSERT_TRUE(d.ensure_started());
    // A stopped icon is not reused: the restart creates a second one with its own loop, and a
    // deliberate stop does not count as a failure.
    ASSERT_EQ(backend->icons().size(), 2u);
    auto second = backend->last();
    ASSERT_TRUE(second->wait_running());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(second->loop_thread_name(), "dazo-tray");
    EXPECT_FALSE(d.failed());
}

TEST_F(Dock, LateFailureOfAStoppedIconLeavesTheNewOneAlone) {
    auto& d = make();
    ASSERT_TRUE(d.ensure_started());
    auto old = backend->last();
    old->ignore_stop = true;  // its loop lingers after the stop
    ASSERT_TRUE(old->wait_running());
    d.stop();
    ASSERT_TRUE(d.ensure_started());
    auto fresh = backend->last();
    ASSERT_NE(old, fresh);
    ASSERT_TRUE(fresh->wait_running());
    // The old loop reports its error when a newer icon is already in place. The dock has to tell
    // the two apart, or this error would mark the working tray as failed.
    old->fail_loop("late failure");
    ASSERT_TRUE(old->wait_stopped());
    // Nothing signals that an error was ignored, so the test gives the old tray thread a moment to
    // report before checking that the state is unchanged.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(d.failed());
    EXPECT_TRUE(d.available());
    EXPECT_TRUE(d.notify_user("T", "still here"));
    EXPECT_EQ(fresh->balloons().size(), 1u);
}

TEST_F(Dock, BalloonNeedsARunningIcon) {
    auto& d = make();
    EXPECT_FALSE(d.notify_user("T", "M"));
    ASSERT_TRUE(d.ensure_started());
    // An empty title is replaced by the application's name, as the recorded balloon shows.
    EXPECT_TRUE(d.notify_user("", "M"));
    EXPECT_EQ(backend->last()->balloons(), (std::vector<std::pair<std::string, std::string>>{{"Dazo", "M"}}));
    // A refusal from the back end becomes a log line and a false result, not an exception to the
    // caller.
    backend->last()->fail_notify = true;
    EXPECT_FALSE(d.notify_user("T", "M"));
    EXPECT_TRUE(has_log("托盘通知失败: balloon refused"));
    d.stop();
    EXPECT_FALSE(d.notify_user("T", "M"));
}

TEST_F(Dock, PrepareQuitLetsTheWindowClose) {
    auto& d = make();
    client->page().window().set_prevent_close(true);
    d.hide_window();
    ASSERT_TRUE(d.parked());
    // Does the preparations of a quit, unparking, allowing the close and stopping the icon, but
    // leaves the window itself alone.
    d.prepare_quit();
    EXPECT_FALSE(d.parked());
    EXPECT_EQ(client->page().window().prevent_close(), false);
    EXPECT_FALSE(client->window_destroyed());  // the dialog destroys it
    EXPECT_TRUE(backend->last()->wait_stopped());
}

TEST_F(Dock, CloseOnTheUiLoopDoesNotBlockIt) {
    auto& d = make();
    // Here hide_window runs on the UI loop itself. If it waited for work queued on that same loop,
    // neither could proceed and run_until_idle would not return.
    client->page().run_task([&d]() -> asio::awaitable<void> {
        d.hide_window();
        // Makes the lambda a coroutine, which run_task needs; without it the body would be a plain
        // function that returns nothing.
        co_return;
    });
    client->run_until_idle();
    EXPECT_TRUE(d.parked());
    EXPECT_EQ(win("minimized"), true);
}

TEST(TrayEnv, DiagnosticLine) {
    EnvVar desk("XDG_CURRENT_DESKTOP", "GNOME"), sess("XDG_SESSION_TYPE", std::nullopt),
        be(tray::BACKEND_ENV, "appindicator");
    tessal::platform::set_system_name_override("Linux");
    nd::detail::set_sni_watcher_override(false);
    // An override that holds no name means no indicator is installed, printed as gir=none. The
    // bare nullopt at the end removes the override instead.
    tray::set_appindicator_namespace_override(std::optional<std::string>());
    EXPECT_EQ(nd::linux_tray_env(),
              "desktop=GNOME session= gir=none sni_watcher=False TESSAL_TRAY_BACKEND=appindicator");
    tray::set_appindicator_namespace_override(std::nullopt);
    nd::detail::set_sni_watcher_override(std::nullopt);
    // Off Linux the watcher counts as present without asking the bus.
    tessal::platform::set_system_name_override("Windows");
    // Points at a bus that does not exist. Asking it would give false, so the true below shows
    // that it was not asked.
    EnvVar nobus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    EXPECT_TRUE(nd::linux_sni_watcher_present());
    tessal::platform::set_system_name_override(std::nullopt);
}

TEST(TrayEnv, BackendVariableSetOnlyWhenAbsentAndAnIndicatorExists) {
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> ns;
        std::optional<std::string> after;
    };
    // The variable is filled in only when it is unset and an indicator exists. An empty string
    // counts as set and is kept, just like gtk.
    const Case cases[] = {
        {std::nullopt, "AyatanaAppIndicator3", "appindicator"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "AyatanaAppIndicator3", ""},
        {"gtk", "AppIndicator3", "gtk"},
    };
    tessal::platform::set_system_name_override("Linux");
    for (const auto& c : cases) {
        EnvVar be(tray::BACKEND_ENV, c.before);
        tray::set_appindicator_namespace_override(c.ns);
        nd::detail::import_tray_libs();
        // A null pointer means unset and differs from an empty value, so the result goes into an
        // optional to keep the two apart.
        const char* v = std::getenv(tray::BACKEND_ENV);
        EXPECT_EQ(v ? std::optional<std::string>(v) : std::nullopt, c.after);
    }
    tray::set_appindicator_namespace_override(std::nullopt);
    tessal::platform::set_system_name_override(std::nullopt);
}

TEST(TrayHostProbe, AsksTheSessionBusForEitherWatcherName) {
    ScratchDir scratch;
    tessal::platform::set_system_name_override("Linux");
    {
        PrivateBus bus;
        EXPECT_FALSE(nd::linux_sni_watcher_present());
        {
            // Scoped so that this peer is gone before the next one starts; each name is then
            // tested with the other absent.
            BusPeer fd(scratch.path() / "fd.log", {"--watcher", "org.freedesktop.StatusNotifierWatcher"});
            EXPECT_TRUE(nd::linux_sni_watcher_present());  // found by the second name
        }
        BusPeer kde(scratch.path() / "kde.log", {"--watcher", "org.kde.StatusNotifierWatcher"});
        EXPECT_TRUE(nd::linux_sni_watcher_present());
    }
    // No bus at all, or one that never answers: false, within the time-out.
    {
        EnvVar nobus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.path() / "none").string());
        EXPECT_FALSE(nd::linux_sni_watcher_present());
    }
    // A socket that takes connections and never says a word.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (scratch.path() / "silent").string();
    // The socket path is a small fixed array, so the copy is bounded by its size and always
    // terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without an accept call. The client
    // therefore connects and then waits for a reply that never comes, which only its own time-out
    // ends.
    ASSERT_EQ(::listen(silent, 8), 0);
    EnvVar mute("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.path() / "silent").string());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(nd::linux_sni_watcher_present());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ::close(silent);
    tessal::platform::set_system_name_override(std::nullopt);
}

// The station's own icon, found where the tray looks first (the application
// root's assets): the picture of the hand-written SVG beside it.
TEST_F(Dock, TheStationsIconIsItsSvgDrawnAsPng) {
    init_vips();
    // Making the dock before the icon file is copied works because the picture is looked up in
    // ensure_started, not in the constructor.
    auto& d = make();
    const fs::path assets = fs::path(TESSAL_SOURCE_ROOT) / "assets";
    vips::VImage png = vips::VImage::new_from_file((assets / "icon.png").c_str());
    vips::VImage svg = vips::VImage::new_from_file((assets / "icon.svg").c_str());
    ASSERT_EQ(png.width(), svg.width());
    ASSERT_EQ(png.height(), svg.height());
    ASSERT_EQ(png.bands(), 4);
    // Takes the largest difference over all pixels and bands, computed in signed integers so that
    // it can go below zero before abs. A difference of 7 passes, 8 fails.
    EXPECT_LT((png.cast(VIPS_FORMAT_INT) - svg.cast(VIPS_FORMAT_INT)).abs().max(), 8.0)
        << "regenerate icon.png from icon.svg";
    // A minimum of 0 in the alpha band means that at least one pixel is fully transparent.
    EXPECT_EQ(png.extract_band(3).min(), 0.0) << "rounded corners see through";

    fs::create_directories(scratch.path() / "root/assets");
    fs::copy_file(assets / "icon.png", scratch.path() / "root/assets/icon.png");
    ASSERT_TRUE(d.ensure_started());
    EXPECT_EQ(backend->last()->image.width, png.width());
    EXPECT_FALSE(has_log("未找到托盘图标文件"));
}
