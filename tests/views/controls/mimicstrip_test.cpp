// The device emulator against a scripted window: presets and sizing rules,
// the toolbar's state, the strip and its menu, persistence, and the three
// window-sizing passes with a window manager that accepts or refuses sizes.
#include "views/controls/mimicstrip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "models/settings.hpp"
#include "ui/testing/test_client.hpp"

namespace tessal::views::controls::mimicstrip {

// The tests' reach into the toolbar: the state and the steps of its sizing
// passes, which no operation of the station shows.
struct EmulatorToolbarProbe {
    // A probe holds a reference, not the toolbar itself, so one kept across restart() or stop()
    // would dangle. Tests therefore build a new one through in() at each use.
    EmulatorToolbar& t;

    // The strip's own controls and the inner viewport's frame.
    ui::TextPtr& size_label() { return t.size_label; }
    // The accessors return references to the toolbar's own fields, so a test reads the current
    // pointer even after a later wrap or apply has put another control there.
    ui::TextPtr& device_text() { return t.device_text; }
    ui::PopupMenuButtonPtr& device_menu() { return t.device_menu; }
    ui::IconButtonPtr& rotate_btn() { return t.rotate_btn; }
    ui::IconButtonPtr& mode_btn() { return t.mode_btn; }
    ui::ContainerPtr& viewport() { return t.viewport; }
    ui::ContainerPtr& stage() { return t.stage; }
    ui::ViewPtr& host_view() { return t.host_view; }
    std::optional<std::string>& page_bg() { return t.page_bg; }
    std::vector<ui::ControlPtr>& size_targets() { return t.size_targets; }
    std::vector<ui::ControlPtr>& dialog_hide_targets() { return t.dialog_hide_targets; }

    // The device and the mode as the toolbar holds them.
    int& index() { return t.index; }
    // Assigning through these references changes only the field: nothing is saved, redrawn or
    // resized. A test that sets them must then call persist(), wrap_view() or apply() itself to
    // see the effect.
    bool& landscape() { return t.landscape; }
    bool& desktop_mode_() { return t.desktop_mode_; }

    // The sizing passes.
    EmulatorToolbar::Callback& on_linux_resize_begin_cb() { return t.on_linux_resize_begin_cb; }
    EmulatorToolbar::Callback& on_viewport_change_cb() { return t.on_viewport_change_cb; }
    int& linux_overlay_depth() { return t.linux_overlay_depth; }
    int& linux_resize_gen() { return t.linux_resize_gen; }
    bool& linux_host_apply_pending() { return t.linux_host_apply_pending; }
    bool& pending_viewport_refresh() { return t.pending_viewport_refresh; }
    bool& suppress_window_resize() { return t.suppress_window_resize; }
    bool& desktop_window_ready() { return t.desktop_window_ready; }
    bool& desktop_user_restored() { return t.desktop_user_restored; }
    bool& desktop_applying() { return t.desktop_applying; }
    double& desktop_ignore_unmax_until() { return t.desktop_ignore_unmax_until; }
    void linux_overlay_push() { t.linux_overlay_push(); }
    void linux_overlay_pop() { t.linux_overlay_pop(); }
    // Returns the new pass number and cancels the tracked task if it still runs. Tests use it both
    // to get a number for a pass of their own and to stop a running pass.
    int next_resize_gen() { return t.next_resize_gen(); }
    void track_resize(ui::Task task) { t.track_resize(std::move(task)); }
    void persist() { t.persist(); }
    void sync_size_targets(bool fill) { t.sync_size_targets(fill); }
    void fire_viewport_change_if_pending() { t.fire_viewport_change_if_pending(); }
    // The returned coroutine has not started yet. It runs only once a task awaits it, so the tests
    // hand it to run_task and register that task with track_resize.
    asio::awaitable<void> linux_apply_window_size(double w, double h, int gen) {
        return t.linux_apply_window_size(w, h, gen);
    }
};

}  // namespace tessal::views::controls::mimicstrip

namespace {

using namespace tessal;
using namespace tessal::views::controls::mimicstrip;
using ui::json;
using ui::testing::TestClient;

// The random number together with the process id keeps test processes that run side by side out of
// each other's settings.
std::filesystem::path scratch_dir() {
    auto d = std::filesystem::temp_directory_path() /
             ("mimicstrip-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

// A window manager: it reads what the station asked of the window, decides
// the size it grants and reports window and page sizes back as a client would.
struct FakeWm {
    // Chrome is what the window has beyond the page. With the defaults a window of 1280 by 757
    // holds a page of 1280 by 720.
    double chrome_w = 0, chrome_h = 37;
    bool accept_width = true;  // false: the width stays where it is
    bool maximize_works = true;
    double screen_w = 1600, screen_h = 900;
    double win_w = 1280, win_h = 757;  // what the window really is
    bool maximized = false;

    // Plays one round: works out the granted size from the window's current properties, stores it
    // as the real size, then sends the events. It must be called repeatedly, between runs of the
    // client's loop, because a sizing pass makes several requests and waits for answers.
    void step(TestClient& c) {
        auto& w = c.page().window();
        // Starting from the real size means that a property left unset, or a width that is
        // refused, leaves that dimension as it was.
        double nw = win_w, nh = win_h;
        bool nmax = maximized;
        // A maximise request wins over width, height and limits. With maximize_works false the
        // request falls through to the ordinary sizing branch and the window is reported as not
        // maximised.
        if (w.maximized().value_or(false) && maximize_works) {
            nw = screen_w;
            nh = screen_h;
            nmax = true;
        } else {
            nmax = false;
            // Only the width can be refused. The height is granted in either case, so with
            // accept_width false a request for 375 by 748 on a 1280 wide window ends as 1280 by
            // 748.
            if (auto rw = w.width(); rw && accept_width) nw = *rw;
            if (auto rh = w.height()) nh = *rh;
            // The limits are applied after the requested width, the maximum first and the minimum
            // last, so the minimum wins if the two conflict. A width of 1280 with a maximum of 390
            // becomes 390.
            if (auto mx = w.max_width(); mx && accept_width) nw = std::min(nw, *mx);
            if (auto mn = w.min_width(); mn && accept_width) nw = std::max(nw, *mn);
        }
        const bool changed = nw != win_w || nh != win_h || nmax != maximized;
        // True when the window properties already state the granted values. After a refused
        // request for 375 the real width is still 1280, so nothing changed, yet the property says
        // 375; the event is then sent anyway to tell the station the truth. An unset width also
        // compares unequal and leads to a report.
        const bool reported = w.width() == nw && w.height() == nh && w.maximized().value_or(false) == nmax;
        win_w = nw;
        win_h = nh;
        maximized = nmax;
        if (changed || !reported) {
            c.window_event("resized", {{"width", win_w}, {"height", win_h}, {"maximized", maximized}});
        }
        // The page follows the window by subtracting the chrome, and only when it differs, so a
        // window at rest sends no further page events.
        if (c.page().width() != win_w - chrome_w || c.page().height() != win_h - chrome_h)
            c.resize(win_w - chrome_w, win_h - chrome_h);
    }
};

// There is no SetUp: each test calls start() itself, because the platform has to be chosen before
// the client and the toolbar exist. The toolbar is built last, from the page and the settings, and
// stop() takes things down in the opposite order.
class Emulator : public ::testing::Test {
protected:
    void start(const std::string& platform = "linux") {
        dir_ = scratch_dir();
        settings_ = models::settings::SettingsStore::from_data_dir(dir_);
        // The page builder is empty, so the page holds nothing but what a test puts there. The
        // loop then runs until idle before the toolbar is created on that page.
        client_ = std::make_unique<TestClient>([](ui::Page&) {}, ui::testing::TestClientOptions{.platform = platform});
        client_->run_until_idle();
        tb_ = std::make_unique<EmulatorToolbar>(
            page(), *settings_, [this] { ++refreshes_; }, [this] { ++begins_; }, [this] { ++ends_; });
    }
    void TearDown() override { stop(); }
    // Ends a sizing pass still running before the toolbar it works on goes.
    void stop() {
        // cancel() only asks the task to stop. The coroutine unwinds while the loop runs, so the
        // loop has to be driven until the task is done, before the toolbar it uses is destroyed.
        if (tb_ && tb_->sizing_pass() && !tb_->sizing_pass()->done()) {
            tb_->sizing_pass()->cancel();
            client_->run_until([&] { return tb_->sizing_pass()->done(); });
        }
        // The toolbar was given the client's page and the settings store, so it goes before both.
        // A second call, as when a test stops and TearDown follows, finds null pointers and a
        // directory already gone.
        tb_.reset();
        client_.reset();
        settings_.reset();
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing
        // out of TearDown.
        std::filesystem::remove_all(dir_, ec);
        // The scale is set through a free function and outlives the fixture, so a test that
        // shortened its waits must not pass them on to the next one.
        detail::set_time_scale(1.0);
    }
    // Gives a new client, toolbar and settings directory. The counters refreshes_, begins_ and
    // ends_ are not set back to zero, so counts taken before and after a restart add up.
    void restart(const std::string& platform) {
        stop();
        start(platform);
    }
    ui::Page& page() { return client_->page(); }
    EmulatorToolbarProbe in() { return {*tb_}; }
    // The device is shown turned (landscape): every preset stands upright.
    bool turned() {
        // Judged by the resulting size rather than by the landscape flag, so it also checks that
        // the sides were swapped: 375 by 667 is upright, 667 by 375 is turned. The stored-choice
        // cases rely on it in desktop mode too.
        auto [w, h] = tb_->content_size();
        return w > h;
    }
    // Shows a wrapped view of one text on the page.
    ui::ViewPtr show_wrapped(ui::ViewPtr view = nullptr) {
        if (!view) view = ui::View::make({.route = "/home", .controls = {ui::Text::make({.value = "Body"})}});
        // Wrapping comes before set_views, so the client first sees the finished layout. The loop
        // then runs until idle, after which the tests can look up elements.
        tb_->wrap_view(view);
        page().set_views({view});
        page().update();
        client_->run_until_idle();
        return view;
    }
    // Runs the loop with the window manager until the last sizing pass ended.
    bool settle(FakeWm& wm, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        // The limit is real time on the steady clock and is not shortened by set_time_scale, so a
        // pass that hangs costs the full timeout and gives false.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // The loop runs first so that the pass can place its request, then the window manager
            // answers. Without this alternation the pass would wait for reports that nobody sends.
            client_->run_for(std::chrono::milliseconds(3));
            wm.step(*client_);
            // Also true when no pass was ever started, and when the pass ended with an error.
            // Tests that care about the outcome check sizing_pass()->error() afterwards.
            if (!tb_->sizing_pass() || tb_->sizing_pass()->done()) return true;
        }
        return false;
    }

    std::filesystem::path dir_;
    std::unique_ptr<models::settings::SettingsStore> settings_;
    std::unique_ptr<TestClient> client_;
    std::unique_ptr<EmulatorToolbar> tb_;
    // Raised by the three callbacks given to the toolbar, in the order of its constructor:
    // viewport refresh, begin of a resize, end of a resize.
    int refreshes_ = 0, begins_ = 0, ends_ = 0;
};

// ---------------------------------------------------------------------------
// Presets and sizing rules

TEST(EmulatorRules, PresetsKeepTheirOrderAndSizes) {
    struct Row {
        std::size_t index;
        const char* name;
        int w, h;
    };
    // A sample of the list that includes its first and last entry, 0 and 17. The index matters as
    // much as the size, because the chosen device is stored in the settings as its index.
    const Row rows[] = {{0, "iPhone SE", 375, 667},           {2, "iPhone 12 Pro", 390, 844},
                        {4, "iPhone 15 Pro Max", 430, 932},   {5, "iPhone 16 Pro Max", 440, 956},
                        {10, "Samsung Galaxy S8+", 360, 740}, {12, "iPad Mini", 768, 1024},
                        {14, "iPad Pro", 1024, 1366},         {17, "Galaxy Z Fold 5", 344, 882}};
    auto a = device_presets();
    ASSERT_EQ(a.size(), 18u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(a[r.index], (DevicePreset{r.name, r.w, r.h}));
    }
    auto b = device_presets();
    EXPECT_EQ(a, b);
    // Both lists are alive here, so different addresses prove that each call hands out its own
    // storage and a caller that changes one list cannot alter the other.
    EXPECT_NE(&a[0], &b[0]);
    EXPECT_EQ(first_device(), (DevicePreset{"iPhone SE", 375, 667}));
}

// The seed takes each side separately: 1000 by 1200 becomes 1280 by 1200, since only the width
// lies under its floor of 1280, while the height already exceeds 800. Unknown and zero sizes both
// end at 1280 by 800.
TEST(EmulatorRules, DesktopSeedAndMaximizeRetry) {
    EXPECT_EQ(desktop_seed_size(std::nullopt, std::nullopt), std::pair(1280.0, 800.0));
    EXPECT_EQ(desktop_seed_size(1920, 1080), std::pair(1920.0, 1080.0));
    EXPECT_EQ(desktop_seed_size(1000, 1200), std::pair(1280.0, 1200.0));
    EXPECT_EQ(desktop_seed_size(0, 0), std::pair(1280.0, 800.0));

    struct Case {
        std::optional<double> page_w, win_w;
        bool maximized, retry;
    };
    // A retry is expected only when the window is not maximised, the page is narrower than 900 and
    // the window is narrower than 1280. Either width reaching its limit is enough to stop it,
    // hence 900 with 1279 and 899 with 1280 both give false. Two unknown widths count as too
    // small.
    const Case cases[] = {
        {0, 0, true, false},
        {899.5, 1279, false, true},
        {900, 1279, false, false},
        {899, 1280, false, false},
        {std::nullopt, std::nullopt, false, true},
        {880, 1300, false, false},
        {880, 1000, false, true},
        {880, 1000, true, false},
    };
    for (const auto& c : cases) {
        // The value -1 in the trace stands for an unknown width, which keeps such a row apart from
        // the one with real zeros.
        SCOPED_TRACE(testing::Message() << c.page_w.value_or(-1) << " " << c.win_w.value_or(-1) << " " << c.maximized);
        EXPECT_EQ(desktop_maximize_needs_retry({.page_w = c.page_w, .win_w = c.win_w, .maximized = c.maximized}),
                  c.retry);
    }
}

TEST(EmulatorRules, WindowsResizeMatchBoundsAreInclusiveWithFloors) {
    struct Case {
        std::optional<double> ww, wh, pw, ph;
        double tw, th, cw, ch;
        bool match;
    };
    // The window is compared with the target within 12 percent and the page with the content
    // within 20 percent. For 300 by 400 the window's 12 percent would be 36 and 48, so the floors
    // 48 and 64 apply: 348 by 464 still matches, 349 does not. The page's 20 percent gives 60 and
    // 80, so 360 by 480 sits exactly on the bound. One missing reading is enough for no match.
    const Case cases[] = {
        // 430x976 target, 430x932 content: bounds 51.6 / 117.12 / 86 / 186.4.
        {430 + 51.5, 976 - 117.1, 430 - 86, 932 + 186.3, 430, 976, 430, 932, true},
        {430 + 51.7, 976, 430, 932, 430, 976, 430, 932, false},
        {430, 976 + 117.2, 430, 932, 430, 976, 430, 932, false},
        {430, 976, 430 + 86.1, 932, 430, 976, 430, 932, false},
        {430, 976, 430, 932 - 186.5, 430, 976, 430, 932, false},
        // Small sizes: the floors 48/64 rule, not 12 %.
        {348, 464, 360, 480, 300, 400, 300, 400, true},
        {349, 400, 300, 400, 300, 400, 300, 400, false},
        {300, 400, 348, 464, 300, 400, 300, 400, true},
        {std::nullopt, 400, 300, 400, 300, 400, 300, 400, false},
        {300, 400, 300, std::nullopt, 300, 400, 300, 400, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        // The fields are named because eight numbers in a row would let a window size and a page
        // size trade places unnoticed.
        EXPECT_EQ(windows_resize_matched({.win_w = c.ww,
                                          .win_h = c.wh,
                                          .page_w = c.pw,
                                          .page_h = c.ph,
                                          .target_w = c.tw,
                                          .target_h = c.th,
                                          .content_w = c.cw,
                                          .content_h = c.ch}),
                  c.match);
    }
}

// The result tells whether the property was written. An overlay that was never set counts as
// visible, so asking for true writes nothing, while asking for false does. A repeated request
// gives false, and a null control is accepted and gives false as well.
TEST(EmulatorRules, OverlaySwitchChangesOnlyWhatDiffers) {
    EXPECT_FALSE(set_linux_webview_overlay(nullptr, true));
    auto wv = ui::WebViewLinux::make();
    EXPECT_FALSE(set_linux_webview_overlay(wv, true));
    EXPECT_TRUE(wv->get("overlay_visible").is_null());  // nothing added
    EXPECT_TRUE(set_linux_webview_overlay(wv, false));
    EXPECT_EQ(wv->get("overlay_visible"), false);
    EXPECT_FALSE(set_linux_webview_overlay(wv, false));
    EXPECT_TRUE(set_linux_webview_overlay(wv, true));
}

// Three conditions must hold together: a desktop platform, not running as a web app, and developer
// mode. The second row has the right platform and developer mode and fails on web alone; the
// mobile rows fail on the platform alone.
TEST(EmulatorRules, OfferedOnlyOnDesktopsInDeveloperMode) {
    struct Case {
        const char* platform;
        bool web, developer, offered;
    };
    const Case cases[] = {{"linux", false, false, false},  {"linux", true, true, false},
                          {"android", false, true, false}, {"ios", false, true, false},
                          {"windows", false, true, true},  {"linux", false, true, true},
                          {"macos", false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        TestClient client([](ui::Page&) {}, {.platform = c.platform, .web = c.web});
        client.run_until_idle();
        EXPECT_EQ(desktop_emulator_enabled(client.page(), {.developer_mode = c.developer}), c.offered);
    }
}

// ---------------------------------------------------------------------------
// State and queries

TEST_F(Emulator, FreshToolbarByPlatform) {
    start("linux");
    // Linux starts as not ready and stays so until mark_linux_host_ready() is called, and it uses
    // the inner viewport. After the restart below, Windows is ready at once and has no inner
    // viewport.
    EXPECT_FALSE(tb_->linux_host_ready());
    EXPECT_TRUE(tb_->inner_viewport());
    EXPECT_EQ(tb_->content_size(), std::pair(375, 667));
    tb_->on_rotate();
    EXPECT_EQ(tb_->content_size(), std::pair(667, 375));
    restart("windows");
    EXPECT_TRUE(tb_->linux_host_ready());
    EXPECT_FALSE(tb_->inner_viewport());
}

TEST_F(Emulator, OverlayNestingRunsEachCallbackOnceAndSurvivesAFailingBegin) {
    start();
    // The depth goes 1, 2, 1, 0 and stays 0 on the extra pop. The begin callback belongs to the
    // step from 0 to 1 and the end callback to the step from 1 to 0, so nested passes hide and
    // show the overlay once.
    in().linux_overlay_push();
    in().linux_overlay_push();
    in().linux_overlay_pop();
    in().linux_overlay_pop();
    in().linux_overlay_pop();
    EXPECT_EQ(begins_, 1);
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(in().linux_overlay_depth(), 0);

    // A begin callback that fails must not leave the depth raised, or no
    // later resize would hide the overlay again.
    int calls = 0;
    // This replaces the fixture's callback, so begins_ no longer counts and the local counter
    // takes over. The first call throws, later ones succeed.
    in().on_linux_resize_begin_cb() = [&] {
        if (++calls == 1) throw std::runtime_error("no web view");
    };
    // The exception reaches the caller, but the depth is back at 0. That is why the next push
    // counts as the outermost one again and calls the callback a second time.
    EXPECT_THROW(in().linux_overlay_push(), std::runtime_error);
    EXPECT_EQ(in().linux_overlay_depth(), 0);
    in().linux_overlay_push();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(in().linux_overlay_depth(), 1);
}

TEST_F(Emulator, FailingBeginInsideALinuxPassLeavesTheDepthAtRest) {
    start();
    detail::set_time_scale(0.05);
    in().on_linux_resize_begin_cb() = [] { throw std::runtime_error("overlay gone"); };
    // Ready comes before apply: in the other order apply would only leave a request waiting until
    // the host is marked ready.
    tb_->mark_linux_host_ready();
    tb_->apply();
    FakeWm wm;
    ASSERT_TRUE(settle(wm));
    // The exception is kept in the task instead of leaving the loop, so settle() returns true and
    // the failure has to be read from the task.
    EXPECT_TRUE(tb_->sizing_pass()->error());
    EXPECT_EQ(in().linux_overlay_depth(), 0);
}

TEST_F(Emulator, GenerationsCancelOnlyARunningTask) {
    start();
    EXPECT_EQ(in().next_resize_gen(), 1);
    // The long sleep guarantees that the task is still running when the next number is taken,
    // which is what should cancel it.
    auto running = page().run_task([]() -> asio::awaitable<void> { co_await ui::sleep(5.0); });
    in().track_resize(running);
    EXPECT_EQ(in().next_resize_gen(), 2);
    // Cancellation takes effect when the loop resumes the coroutine, so done() and cancelled() are
    // read only after the loop has run.
    client_->run_until([&] { return running.done(); });
    EXPECT_TRUE(running.cancelled());
    auto finished = page().run_task([]() -> asio::awaitable<void> { co_return; });
    client_->run_until([&] { return finished.done(); });
    // A task that is already finished is tracked on purpose: taking the next number must still
    // count up, but must not mark the finished task as cancelled.
    in().track_resize(finished);
    EXPECT_EQ(in().next_resize_gen(), 3);
    EXPECT_FALSE(finished.cancelled());
}

TEST_F(Emulator, HostReadyRunsOneWaitingApply) {
    start();
    tb_->mark_linux_host_ready();  // nothing waits: only the flag
    EXPECT_FALSE(tb_->sizing_pass().has_value());
    restart("linux");
    // Before the host is ready, apply starts no pass and records that one is waiting, yet the size
    // label is brought up to date at once.
    tb_->apply({.resize_window = true});
    EXPECT_TRUE(in().linux_host_apply_pending());
    EXPECT_FALSE(tb_->sizing_pass().has_value());
    EXPECT_EQ(in().size_label()->value(), "375 \u00d7 667");
    tb_->mark_linux_host_ready();
    EXPECT_TRUE(tb_->sizing_pass().has_value());
    EXPECT_EQ(in().linux_resize_gen(), 1);
    // The waiting request was used up by the first call, so marking the host ready again starts no
    // second pass and the number stays at 1.
    tb_->mark_linux_host_ready();
    EXPECT_EQ(in().linux_resize_gen(), 1);
}

TEST_F(Emulator, SummaryNamesModePageWindowAndContent) {
    start();
    // Window and page get different sizes so that the summary shows which number comes from where.
    // The host is not marked ready, so selecting a device starts no pass that could overwrite
    // these hand-set values.
    page().window().set_width(446).set_height(1015).set_maximized(false);
    client_->resize(430, 976);
    tb_->select_index(3);
    EXPECT_EQ(tb_->viewport_summary(),
              "desktop_mode=False page=430.0x976.0 win=446.0x1015.0 maximized=False content=430x932 "
              "preset=iPhone 14 Pro Max landscape=False");
    tb_->on_toggle_viewport();
    // In desktop mode the content has no size of its own, and the preset part is left out
    // altogether.
    auto s = tb_->viewport_summary();
    EXPECT_TRUE(s.ends_with("content=Desktop")) << s;
    EXPECT_EQ(s.find("preset="), std::string::npos);
}

TEST_F(Emulator, RestoreEventsInsideTheGraceAreNotTheUsers) {
    start();
    // Mobile mode: the three window hooks change nothing.
    in().desktop_window_ready() = true;
    tb_->note_desktop_user_restored();
    tb_->note_desktop_user_maximized();
    EXPECT_FALSE(in().desktop_user_restored());

    in().desktop_mode_() = true;
    in().desktop_window_ready() = true;
    // Both comments imply a grace of 0.8 seconds after a pass: 0.5 seconds gone leaves 0.3, and 1
    // second gone puts the limit 0.2 in the past. Inside it a restore event is taken as an echo of
    // the pass itself and ignored.
    in().desktop_ignore_unmax_until() = detail::monotonic_now() + 0.3;  // a pass ended 0.5 s ago
    tb_->note_desktop_user_restored();
    EXPECT_FALSE(in().desktop_user_restored());
    in().desktop_ignore_unmax_until() = detail::monotonic_now() - 0.2;  // ended 1 s ago
    tb_->note_desktop_user_restored();
    EXPECT_TRUE(in().desktop_user_restored());

    page().window().set_maximized(false);
    // While the restored flag is set, keep_desktop_maximized must leave the window alone. Only
    // after the user maximises it, which clears the flag, does the same call maximise it again.
    tb_->keep_desktop_maximized("show_splash");
    EXPECT_FALSE(page().window().maximized().value_or(false));  // the user's choice wins
    tb_->note_desktop_user_maximized();
    EXPECT_FALSE(in().desktop_user_restored());
    tb_->keep_desktop_maximized("go.after_apply");
    EXPECT_TRUE(page().window().maximized().value_or(false));
    EXPECT_TRUE(page().window().maximizable().value_or(false));
}

// ---------------------------------------------------------------------------
// Persistence

TEST_F(Emulator, StoredChoiceIsReadWithItsDefaults) {
    start();
    struct Case {
        std::optional<std::string> size, orient, desktop;
        int index;
        bool landscape, desktop_mode;
    };
    // Indices run from 0 to 17, so 18, -1 and text fall back to device 0. The orientation is
    // landscape only for a 1, with spaces around it allowed; 2, -1 and x mean portrait. For
    // desktop mode 1, on and true in either spelling count as yes, while 0, False and an empty
    // text count as no.
    const Case cases[] = {
        {"2", "1", std::nullopt, 2, true, false}, {"18", "0", "False", 0, false, false},
        {"-1", "2", "0", 0, false, false},        {"abc", "-1", "", 0, false, false},
        {"17", "x", " true ", 17, false, true},   {std::nullopt, std::nullopt, "on", 0, false, true},
        {"5", "1", "1", 5, true, true},           {"3", " 1 ", "True", 3, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.value_or("-") + "/" + c.orient.value_or("-") + "/" + c.desktop.value_or("-"));
        // An absent value is written as empty rather than skipped, because the same store serves
        // all rows and the previous row's value would otherwise still be there.
        settings_->set_param(KEY_DEVICE, c.size ? models::settings::SettingValue(*c.size)
                                                : models::settings::SettingValue(std::nullopt));
        settings_->set_param(KEY_ORIENTATION, c.orient ? models::settings::SettingValue(*c.orient)
                                                       : models::settings::SettingValue(std::nullopt));
        settings_->set_param(KEY_DESKTOP, c.desktop ? models::settings::SettingValue(*c.desktop)
                                                    : models::settings::SettingValue(std::nullopt));
        tb_->apply_initial();
        EXPECT_EQ(tb_->current(), device_presets()[static_cast<std::size_t>(c.index)]);
        EXPECT_EQ(turned(), c.landscape);
        EXPECT_EQ(tb_->desktop_mode(), c.desktop_mode);
        if (c.desktop_mode) {
            EXPECT_EQ(in().size_label()->value(), "Desktop");
            EXPECT_EQ(in().device_text()->value(), "Desktop");
        } else {
            auto [w, h] = tb_->content_size();
            EXPECT_EQ(in().size_label()->value(), std::to_string(w) + " \u00d7 " + std::to_string(h));
            EXPECT_EQ(in().device_text()->value(), tb_->current().name);
        }
    }
    // The loop compares the label with content_size(), which could be wrong in the same way. This
    // last check uses fixed numbers: device 2 is 390 by 844, so turned it must read 844 by 390.
    settings_->set_param(KEY_DEVICE, std::string("2"));
    settings_->set_param(KEY_ORIENTATION, std::string("1"));
    settings_->set_param(KEY_DESKTOP, std::string("False"));
    tb_->apply_initial();
    EXPECT_EQ(in().size_label()->value(), "844 \u00d7 390");
}

// The stored orientation is what a later return to mobile mode reads. In desktop mode persist()
// therefore leaves it alone: the flag goes to false here, yet the store still says 1, while the
// device changes from 4 to 6.
TEST_F(Emulator, DesktopModeSavesTheDeviceButNeverTheOrientation) {
    start();
    in().index() = 4;
    in().landscape() = true;
    in().persist();
    EXPECT_EQ(settings_->get_param(KEY_DEVICE), "4");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "1");
    EXPECT_EQ(settings_->get_param(KEY_DESKTOP), "False");
    in().desktop_mode_() = true;
    in().landscape() = false;
    in().index() = 6;
    in().persist();
    EXPECT_EQ(settings_->get_param(KEY_DEVICE), "6");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "1");
    EXPECT_EQ(settings_->get_param(KEY_DESKTOP), "True");
}

// ---------------------------------------------------------------------------
// The strip, the device menu, rotation and the mode switch

TEST_F(Emulator, StripReadsTheStateInBothModes) {
    start("windows");
    show_wrapped();
    EXPECT_NO_THROW(client_->find_text("Size:"));
    EXPECT_EQ(client_->element(in().device_text()).text(), "iPhone SE");
    EXPECT_EQ(client_->element(in().size_label()).text(), "375 \u00d7 667");
    auto mode = client_->element(in().mode_btn());
    EXPECT_EQ(mode.str("icon"), ICON_COMPUTER);
    EXPECT_EQ(mode.str("tooltip"), "Switch to desktop mode");

    in().desktop_mode_() = true;
    // Setting the flag alone does not change the strip on screen. Wrapping a new view rebuilds it
    // from the state, which is what this half of the test checks.
    show_wrapped();
    EXPECT_EQ(client_->element(in().device_text()).text(), "Desktop");
    EXPECT_EQ(client_->element(in().size_label()).text(), "Desktop");
    EXPECT_TRUE(client_->element(in().device_menu()).flag("disabled"));
    EXPECT_TRUE(client_->element(in().rotate_btn()).flag("disabled"));
    EXPECT_EQ(client_->element(in().mode_btn()).str("icon"), ICON_SMARTPHONE);
    EXPECT_EQ(client_->element(in().mode_btn()).str("tooltip"), "Switch to mobile mode");
}

// The item texts give the upright size even though the toolbar is in landscape: device 2 reads 390
// by 844, not 844 by 390. In desktop mode no item is checked and the menu is disabled.
TEST_F(Emulator, DeviceMenuChecksTheCurrentPortraitItem) {
    start("windows");
    in().index() = 2;
    in().landscape() = true;
    show_wrapped();
    auto items = in().device_menu()->items();
    ASSERT_EQ(items.size(), 18u);
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->get("checked"), i == 2) << i;
    EXPECT_EQ(items[2]->get("text"), "iPhone 12 Pro  (390\u00d7844)");
    EXPECT_EQ(items[0]->get("text"), "iPhone SE  (375\u00d7667)");

    tb_->on_toggle_viewport();
    client_->run_until_idle();
    for (auto& it : in().device_menu()->items()) EXPECT_EQ(it->get("checked"), false);
    EXPECT_TRUE(client_->element(in().device_menu()).flag("disabled"));
}

TEST_F(Emulator, PickingADeviceSavesPortraitAndApplies) {
    start("windows");
    detail::set_time_scale(0.05);
    // Starting in landscape makes the return to portrait visible; from portrait the checks on the
    // orientation would pass without any change.
    in().landscape() = true;
    show_wrapped();
    client_->open_menu(client_->element(in().device_menu()));
    client_->click(client_->find_text("iPad Mini  (768\u00d71024)"));
    EXPECT_EQ(tb_->current().name, "iPad Mini");
    EXPECT_FALSE(turned());
    EXPECT_EQ(settings_->get_param(KEY_DEVICE), "12");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "0");
    EXPECT_EQ(client_->element(in().size_label()).text(), "768 \u00d7 1024");
    EXPECT_EQ(in().device_menu()->items()[12]->get("checked"), true);
    // The strip and the settings were already checked before this point, since they change on the
    // click itself. Only the refresh has to wait for the window, so the window manager joins in
    // here.
    FakeWm wm{.chrome_w = 16, .chrome_h = 39};
    ASSERT_TRUE(settle(wm));
    EXPECT_EQ(refreshes_, 1);  // once, after the window settled

    // The current device again, in landscape: back to portrait, saved again.
    tb_->on_rotate();
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "1");
    // Choosing the device that is already current is not skipped, since it also has to undo the
    // rotation and store it.
    tb_->select_index(12);
    EXPECT_FALSE(turned());
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "0");
}

TEST_F(Emulator, RotationAndModeSwitchRoundTrip) {
    start("windows");
    detail::set_time_scale(0.05);
    show_wrapped();
    client_->click(client_->element(in().rotate_btn()));
    EXPECT_EQ(client_->element(in().size_label()).text(), "667 \u00d7 375");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "1");
    client_->click(client_->element(in().rotate_btn()));
    EXPECT_EQ(client_->element(in().size_label()).text(), "375 \u00d7 667");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "0");
    client_->click(client_->element(in().rotate_btn()));  // landscape stored for the way back

    // Set as if the user had restored the window earlier. Switching to desktop mode has to clear
    // it, or keep_desktop_maximized would refuse to maximise.
    in().desktop_user_restored() = true;
    client_->click(client_->element(in().mode_btn()));
    EXPECT_TRUE(tb_->desktop_mode());
    EXPECT_FALSE(in().desktop_user_restored());
    EXPECT_EQ(settings_->get_param(KEY_DESKTOP), "True");
    EXPECT_EQ(client_->element(in().size_label()).text(), "Desktop");
    tb_->on_rotate();  // nothing in desktop mode
    // Rotation and device choice are both ignored in desktop mode, so the device stays at index 0
    // and the stored orientation stays 1.
    tb_->select_index(5);
    EXPECT_EQ(tb_->current().name, "iPhone SE");
    EXPECT_EQ(settings_->get_param(KEY_ORIENTATION), "1");

    // Memory now says portrait while the store says landscape, so the turned device after the
    // switch can only come from the store.
    in().landscape() = false;
    client_->click(client_->element(in().mode_btn()));
    EXPECT_FALSE(tb_->desktop_mode());
    EXPECT_TRUE(turned());  // taken from the stored orientation
    EXPECT_EQ(settings_->get_param(KEY_DESKTOP), "False");
}

TEST_F(Emulator, MenuHidesTheRegisteredWebViewAndShowsItOnlyOverTheShell) {
    start();
    auto wv = ui::WebViewLinux::make({.url = "about:blank"});
    auto view = ui::View::make({.route = "/settings", .controls = {wv}});
    // Registering with hide_for_dialog makes the control both a size target and one that is hidden
    // while the device menu is open.
    tb_->register_size_target(wv, {.hide_for_dialog = true});
    show_wrapped(view);
    tb_->on_device_menu_open();
    client_->run_until_idle();
    EXPECT_EQ(client_->element(wv).prop("overlay_visible"), false);
    tb_->on_device_menu_close();
    EXPECT_EQ(wv->get("overlay_visible"), false);  // not the shell: stays hidden
    // The route is changed on the view already shown and the close handler is called again, so the
    // route is the only difference between staying hidden and coming back.
    view->set_route(std::string("/shell"));
    tb_->on_device_menu_close();
    client_->run_until_idle();
    EXPECT_EQ(client_->element(wv).prop("overlay_visible"), true);
}

// ---------------------------------------------------------------------------
// Wrapping, the inner viewport and size targets

TEST_F(Emulator, LinuxWrapFramesTheScreenOnAStage) {
    start();
    auto appbar = ui::AppBar::make(
        {.title = ui::Text::make({.value = "Home"}), .actions = {ui::IconButton::make({.icon = "settings"})}});
    auto view = ui::View::make({.route = "/home",
                                .padding = json(12),
                                .bgcolor = std::string("#fafafa"),
                                .controls = {ui::Text::make({.value = "Body"})},
                                .appbar = appbar});
    // Set before wrapping, because the frame takes its size from the state at that moment: device
    // 0 turned is 667 by 375.
    in().landscape() = true;
    // The view is rebuilt in place and the same pointer returned. Its padding, app bar and
    // background move to the inner frame, so the view itself ends with no padding, no app bar and
    // the stage's colour.
    EXPECT_EQ(tb_->wrap_view(view), view);
    EXPECT_EQ(view->get("padding"), 0);
    EXPECT_FALSE(view->appbar());
    EXPECT_EQ(view->bgcolor(), ui::Colors::SURFACE_CONTAINER_HIGHEST);
    EXPECT_EQ(in().page_bg(), "#fafafa");
    ASSERT_TRUE(in().viewport());
    EXPECT_EQ(in().viewport()->width(), 667);
    EXPECT_EQ(in().viewport()->height(), 375);
    EXPECT_EQ(in().viewport()->bgcolor(), "#fafafa");
    EXPECT_EQ(in().viewport()->get("border"), ui::border::all(2, ui::Colors::OUTLINE));
    EXPECT_EQ(in().viewport()->get("clip_behavior"), ui::ClipBehavior::HARD_EDGE);
    EXPECT_EQ(in().stage()->get("alignment"), ui::alignment::CENTER);
    EXPECT_EQ(in().stage()->content(), in().viewport());
    // The nesting is stage, framed viewport, a container that carries the view's padding, then a
    // column with the bar and the body. The page's own background is remembered in page_bg, since
    // desktop mode has to put it back.
    auto pad = std::dynamic_pointer_cast<ui::Container>(in().viewport()->content());
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->get("padding"), 12);
    auto body = std::dynamic_pointer_cast<ui::Column>(pad->content());
    ASSERT_TRUE(body);
    ASSERT_EQ(body->controls().size(), 2u);  // the app bar's bar, then the text
    page().set_views({view});
    page().update();
    client_->run_until_idle();
    EXPECT_NO_THROW(client_->find_text("Home"));
    EXPECT_NO_THROW(client_->find_text("Body"));

    // Desktop mode: the frame fills and nothing shows it.
    in().desktop_mode_() = true;
    // With resize_window false only the layout changes. The fixed width and the border are
    // dropped, the frame expands, and both stage and view take back the page's colour.
    tb_->apply({.resize_window = false});
    EXPECT_FALSE(in().viewport()->width());
    EXPECT_EQ(in().viewport()->get("expand"), true);
    EXPECT_TRUE(in().viewport()->get("border").is_null());
    EXPECT_EQ(in().stage()->bgcolor(), "#fafafa");
    EXPECT_EQ(view->bgcolor(), "#fafafa");
}

// Off Linux there is no frame to size, so viewport, stage and host view stay null and the view
// keeps its background. The body is the second child of the outer column.
TEST_F(Emulator, WrapElsewhereLeavesNoViewportAndKeepsTheColour) {
    start("macos");
    auto view = ui::View::make(
        {.route = "/home", .bgcolor = std::string("#101010"), .controls = {ui::Text::make({.value = "Body"})}});
    tb_->wrap_view(view);
    EXPECT_FALSE(in().viewport());
    EXPECT_FALSE(in().stage());
    EXPECT_FALSE(in().host_view());
    EXPECT_EQ(view->bgcolor(), "#101010");
    auto outer = std::dynamic_pointer_cast<ui::Column>(view->controls().at(0));
    ASSERT_TRUE(outer);
    auto body = std::dynamic_pointer_cast<ui::Column>(outer->controls().at(1));
    ASSERT_TRUE(body);  // no padding layer
    EXPECT_EQ(body->controls().size(), 1u);
}

TEST_F(Emulator, SizeTargetsFollowModeAndKeepPixelsOnlyOnLinux) {
    for (std::string platform : {"linux", "windows"}) {
        SCOPED_TRACE(platform);
        start(platform);
        auto a = ui::Container::make({.width = 100, .height = 50});
        auto b = ui::Container::make({.width = 100, .height = 50});
        tb_->register_size_target(a);
        // The same control registered twice is kept once, giving two targets for a and b, but the
        // second call still adds it to the controls hidden for dialogs.
        tb_->register_size_target(a, {.hide_for_dialog = true});
        tb_->register_size_target(b, {.keep_pixels = true});
        EXPECT_EQ(in().size_targets().size(), 2u);
        EXPECT_EQ(in().dialog_hide_targets(), std::vector<ui::ControlPtr>{a});
        // Registering sizes the control straight away, from 100 by 50 to the device's size,
        // without a separate call to apply.
        EXPECT_EQ(a->width(), 375);
        EXPECT_EQ(b->height(), 667);
        in().desktop_mode_() = true;
        in().sync_size_targets(true);
        EXPECT_FALSE(a->width());
        EXPECT_EQ(a->get("expand"), true);
        // Desktop mode drops the width so that the control can expand. A target with keep_pixels
        // keeps its width on Linux only; on Windows the option makes no difference here.
        EXPECT_EQ(b->width().has_value(), platform == "linux");
        in().desktop_mode_() = false;
        in().sync_size_targets(true);  // follows the argument, not the mode
        EXPECT_EQ(a->get("expand"), true);
        tb_->clear_size_targets();
        in().sync_size_targets(false);
        // A false argument would normally give the control the device's size again. The width
        // stays unset because the list was cleared and the control is no longer followed.
        EXPECT_FALSE(a->width());
        stop();
    }
}

// ---------------------------------------------------------------------------
// Linux sizing: accepted, refused (the letterbox) and the out-of-step repair

TEST_F(Emulator, LinuxWindowThatTakesTheSizeIsLocked) {
    start();
    detail::set_time_scale(0.05);
    show_wrapped();
    in().index() = 2;
    // Raised by hand because apply() is called directly here; the pass then has one refresh to
    // deliver, counted below.
    in().pending_viewport_refresh() = true;
    tb_->mark_linux_host_ready();
    // The window as shown has told its size: the pass measures the chrome
    // from it (before the first answer of the stand-in it measured none when
    // a loaded machine let the shortened wait run out first).
    client_->window_event("resized", {{"width", 1280}, {"height", 757}});
    client_->resize(1280, 720);
    client_->run_until_idle();
    tb_->apply();
    FakeWm wm{.chrome_w = 0, .chrome_h = 37};
    ASSERT_TRUE(settle(wm));
    EXPECT_FALSE(tb_->sizing_pass()->error());
    auto& w = page().window();
    EXPECT_EQ(w.width(), 390);
    EXPECT_EQ(w.height(), 925);  // 844 + 44 + 37 of chrome
    // Equal minimum and maximum widths are what hold the window at the device's size, so both
    // limits are checked along with the size itself.
    EXPECT_EQ(w.min_width(), 390);
    EXPECT_EQ(w.max_width(), 390);
    EXPECT_EQ(w.max_height(), 925);
    EXPECT_EQ(w.maximizable(), false);
    EXPECT_EQ(wm.win_w, 390);
    EXPECT_EQ(begins_, 1);
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(refreshes_, 1);
    EXPECT_EQ(in().viewport()->width(), 390);
    EXPECT_FALSE(in().suppress_window_resize());
}

TEST_F(Emulator, LinuxWindowThatRefusesTheWidthKeepsTheLetterbox) {
    start();
    detail::set_time_scale(0.02);
    show_wrapped();
    tb_->mark_linux_host_ready();
    in().pending_viewport_refresh() = true;
    tb_->apply();
    // The window manager grants the height and ignores the width, so the window never reaches 375.
    // The pass must still end without an error and deliver its refresh.
    FakeWm wm{.accept_width = false};
    ASSERT_TRUE(settle(wm));
    EXPECT_FALSE(tb_->sizing_pass()->error());
    auto& w = page().window();
    // The window is left resizable here, but maximising stays off.
    EXPECT_EQ(w.resizable(), true);
    EXPECT_EQ(w.maximizable(), false);
    EXPECT_EQ(wm.win_w, 1280);  // the window manager kept its width
    // The device keeps its size inside the larger window, framed and centred.
    EXPECT_EQ(in().viewport()->width(), 375);
    EXPECT_EQ(in().viewport()->height(), 667);
    EXPECT_EQ(client_->element(in().viewport()).prop("width"), 375);
    EXPECT_EQ(in().stage()->get("alignment"), ui::alignment::CENTER);
    EXPECT_EQ(refreshes_, 1);
    EXPECT_EQ(in().linux_overlay_depth(), 0);
    EXPECT_EQ(ends_, 1);
}

// Runs the Linux sizing step directly, without apply(), in order to start from a state where
// window and page disagree. The size 375 by 711 is the first device plus the 44 of the strip: 667
// + 44.
TEST_F(Emulator, OutOfStepRepairNeedsAWholePageSize) {
    start();
    detail::set_time_scale(0.05);
    tb_->mark_linux_host_ready();
    auto& w = page().window();
    // The window already claims a device width while the page is wide, and
    // the page's height is not known: no repair may set a height of nothing.
    w.set_width(380).set_height(900);
    page().set("height", nullptr);
    std::vector<json> heights, widths;
    int gen = in().next_resize_gen();
    auto task = page().run_task([this, gen]() { return in().linux_apply_window_size(375, 711, gen); });
    in().track_resize(task);
    // The condition doubles as a sampler: each check records the window's size before asking
    // whether the task is done. An intermediate value would be lost if only the final size were
    // looked at.
    client_->run_until(
        [&] {
            heights.push_back(page().window().get("height"));
            widths.push_back(page().window().get("width"));
            return task.done();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(task.done());
    EXPECT_FALSE(task.error());
    EXPECT_FALSE(task.cancelled());
    // A height taken from the missing page size would show up here as null rather than as a
    // number.
    for (auto& h : heights) EXPECT_TRUE(h.is_number()) << h;
    // No alignment to the page's width happened.
    EXPECT_EQ(std::count(widths.begin(), widths.end(), json(1280.0)), 0);
    // With a whole reading the window is first aligned with the page.
    page().set("height", 720.0);
    w.set_width(380).set_height(900);
    // Emptied so that the count below covers the second run alone.
    widths.clear();
    gen = in().next_resize_gen();
    auto again = page().run_task([this, gen]() { return in().linux_apply_window_size(375, 711, gen); });
    in().track_resize(again);
    client_->run_until(
        [&] {
            widths.push_back(page().window().get("width"));
            return again.done();
        },
        std::chrono::seconds(10));
    // The page is 1280 wide, so seeing that width on a window that claimed 380 shows the alignment
    // took place before the device's size was set.
    EXPECT_GT(std::count(widths.begin(), widths.end(), json(1280.0)), 0);
}

// ---------------------------------------------------------------------------
// Windows sizing

TEST_F(Emulator, WindowsPassLocksALandedSizeWithItsChrome) {
    start("windows");
    detail::set_time_scale(0.05);
    show_wrapped();
    in().index() = 2;
    // Window and page sizes are told first so that the pass can measure the chrome: 1296 - 1280 =
    // 16 and 759 - 720 = 39.
    client_->window_event("resized", {{"width", 1296}, {"height", 759}});
    client_->resize(1280, 720);
    tb_->apply({.center = true});
    FakeWm wm{.chrome_w = 16, .chrome_h = 39, .win_w = 1296, .win_h = 759};
    ASSERT_TRUE(settle(wm));
    auto& w = page().window();
    // 390 for the device plus 16 of chrome. The height below is 844 + 44 for the strip + 39 of
    // chrome = 927.
    EXPECT_EQ(w.width(), 406);
    EXPECT_EQ(w.height(), 927);
    EXPECT_EQ(w.min_width(), 406);
    EXPECT_EQ(w.max_height(), 927);
    EXPECT_EQ(w.resizable(), false);
    EXPECT_EQ(w.opacity(), 1.0);
    EXPECT_EQ(client_->invocations("window_center").size(), 1u);
}

// Locking a window at a size it never reached would trap the user, so the limits are opened wide,
// from 0 to 10000, and the window stays resizable. The opacity has to be back at 1 as well.
TEST_F(Emulator, WindowsPassThatNeverLandsLeavesTheWindowFree) {
    start("windows");
    detail::set_time_scale(0.05);
    tb_->apply();
    FakeWm wm{.accept_width = false};
    ASSERT_TRUE(settle(wm));
    auto& w = page().window();
    EXPECT_EQ(w.resizable(), true);
    EXPECT_EQ(w.min_width(), 0);
    EXPECT_EQ(w.max_width(), 10000);
    EXPECT_EQ(w.opacity(), 1.0);
}

TEST_F(Emulator, CancelWhileTheWindowIsBeingHiddenNeverLeavesItInvisible) {
    for (std::string platform : {"windows", "linux"}) {
        SCOPED_TRACE(platform);
        start(platform);
        auto& w = page().window();
        if (platform == "linux") {
            in().desktop_mode_() = true;  // the desktop pass dims the window too
            // An already maximised window starts no desktop pass, so it is set to not maximised;
            // otherwise the opacity would never reach 0 and the wait below would time out.
            w.set_maximized(false);
            tb_->mark_linux_host_ready();
        }
        tb_->apply({.resize_window = true});
        // Stop at the moment the opacity went to 0 and its settle sleep runs.
        ASSERT_TRUE(client_->run_until([&] { return w.opacity() == 0.0; }));
        // Taking a new number cancels the tracked pass, the same way a newer pass would. Opacity,
        // overlay depth and the applying flag must be put back while the coroutine unwinds, since
        // no later step of it will run.
        in().next_resize_gen();
        ASSERT_TRUE(client_->run_until([&] { return tb_->sizing_pass()->done(); }));
        EXPECT_EQ(w.opacity(), 1.0);
        EXPECT_EQ(in().linux_overlay_depth(), 0);
        EXPECT_FALSE(in().desktop_applying());
        stop();
    }
}

// ---------------------------------------------------------------------------
// Desktop mode

TEST_F(Emulator, DesktopPassMaximisesFromASeedSizeAndStartsTheGrace) {
    start();
    detail::set_time_scale(0.05);
    show_wrapped();
    tb_->mark_linux_host_ready();
    // A width of 1024 lies under the seed floor of 1280, so the pass has to widen the window
    // before maximising it.
    client_->window_event("resized", {{"width", 1024}, {"height", 700}});
    FakeWm wm{.win_w = 1024, .win_h = 700};
    tb_->on_toggle_viewport();
    std::vector<double> seen_w;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tb_->sizing_pass()->done() && std::chrono::steady_clock::now() < end) {
        client_->run_for(std::chrono::milliseconds(2));
        // The width is read before the window manager answers, because its answer to the maximise
        // request replaces the seeded 1280 with the screen's 1600.
        if (auto ww = page().window().width()) seen_w.push_back(*ww);
        wm.step(*client_);
    }
    ASSERT_TRUE(tb_->sizing_pass()->done());
    EXPECT_NE(std::find(seen_w.begin(), seen_w.end(), 1280.0), seen_w.end());  // seeded before maximising
    EXPECT_TRUE(in().desktop_window_ready());
    EXPECT_FALSE(in().desktop_applying());
    EXPECT_EQ(page().window().maximized(), true);
    EXPECT_EQ(page().window().opacity(), 1.0);
    EXPECT_EQ(refreshes_, 1);
    EXPECT_GT(in().desktop_ignore_unmax_until(), detail::monotonic_now());
    tb_->note_desktop_user_restored();  // inside the grace
    EXPECT_FALSE(in().desktop_user_restored());

    // An already maximised window is not hidden again and starts nothing.
    tb_->apply({.resize_window = true});
    // The number still being 1 shows that the second apply took no new one, so no pass was begun.
    EXPECT_EQ(in().linux_resize_gen(), 1);
}

// The refresh callback is foreign code called at the end of a pass. Its exception is caught
// inside, the pending flag is cleared even so, which means the refresh is not tried again, and
// window resizes are not left suppressed.
TEST_F(Emulator, FailingRefreshIsLoggedAndLeavesNoSuppression) {
    start();
    in().on_viewport_change_cb() = [] { throw std::runtime_error("rebuild failed"); };
    in().fire_viewport_change_if_pending();  // nothing pending
    in().pending_viewport_refresh() = true;
    EXPECT_NO_THROW(in().fire_viewport_change_if_pending());
    EXPECT_FALSE(in().pending_viewport_refresh());
    EXPECT_FALSE(in().suppress_window_resize());
}

}  // namespace
