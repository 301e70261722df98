// The quit dialog: asks, shuts down in order with progress, and after a
// failure stays open with "Quit failed", the tray back, ready to retry.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/exitprompt.hpp"

namespace tessal::views::controls::exitprompt {
namespace {

using testing::FakeApp;
using json = nlohmann::json;

// Drives the quit dialog through a fake app and its test client, and checks what the client sees
// at each stage: texts, progress bar, buttons and the fate of the window. TrayLog hands out tray
// callbacks that record their own names, seen takes a snapshot of the open dialog, and sent reads
// back the values patched into one control. A click only starts the shut-down, so the tests wait
// with run_until before they compare. The logs add up within a test, so expected lists grow from
// one attempt to the next.
struct TrayLog {
    std::vector<std::string> calls;
    // The callbacks capture this, so the log has to outlive the dialog that calls them. Passing
    // false leaves prepare_quit empty, which makes the dialog use stop instead.
    QuitTray tray(bool with_prepare = true) {
        QuitTray t;
        if (with_prepare) t.prepare_quit = [this] { calls.push_back("prepare_quit"); };
        t.stop = [this] { calls.push_back("stop"); };
        t.restart = [this] { calls.push_back("restart"); };
        return t;
    }
};

struct Seen {
    std::string title, status;
    bool bar_shown, cancel_enabled, quit_enabled;
};
Seen seen(ui::testing::TestClient& c) {
    auto d = c.dialog();
    EXPECT_TRUE(d);
    // Positions carry the meaning: content child 0 is the status text and 1 the bar, action 0 is
    // Cancel and 1 is Quit. A dialog must be open when this is called.
    auto col = d->child("content")->children();
    auto actions = d->children("actions");
    return {d->child("title")->text(), col.at(0).text(), c.visible(col.at(1)), !actions.at(0).flag("disabled"),
            !actions.at(1).flag("disabled")};
}

// Every value the client was sent for one property of one control, in order.
std::vector<json> sent(ui::testing::TestClient& c, int id, const std::string& prop) {
    std::vector<json> out;
    // The fallbacks "" and -1 make messages without an op or id simply not match. Each matching
    // patch is kept, so a later value doesn't hide an earlier one.
    for (auto& m : c.messages())
        if (m.value("op", "") == "patch" && m.value("id", -1) == id && m.contains("props") && m["props"].contains(prop))
            out.push_back(m["props"][prop]);
    return out;
}

TEST(QuitDialog, ConfirmedQuitRunsTheStepsInOrderWithProgress) {
    FakeApp app;
    auto& c = app.client();
    app.page.window().set_prevent_close(true);
    app.page.update();
    TrayLog tray;
    int displays_closed = 0;
    open_quit_confirm_dialog(app.page, &app, {.tray = tray.tray(), .close_displays = [&] { ++displays_closed; }});
    c.run_until_idle();
    auto s = seen(c);
    EXPECT_EQ(s.title, "Quit");
    EXPECT_EQ(s.status, "Do you want to quit?");
    EXPECT_FALSE(s.bar_shown);
    EXPECT_TRUE(c.dialog()->flag("modal"));

    auto col = c.dialog()->child("content")->children();
    // The ids are noted before the click and later pick these two controls' patches out of the
    // message log.
    int status_id = col[0].id(), bar_id = col[1].id();
    c.click(c.dialog()->children("actions").at(1));
    ASSERT_TRUE(c.run_until([&] { return c.window_destroyed(); }));
    EXPECT_EQ(displays_closed, 1);
    // With prepare_quit given, stop is not called as well.
    EXPECT_EQ(tray.calls, std::vector<std::string>{"prepare_quit"});
    // Comparing whole lists also catches an extra, repeated or swapped step. The bar goes 0.35,
    // 0.75, 1.0 alongside the three texts.
    EXPECT_EQ(sent(c, status_id, "value"), (std::vector<json>{"Closing customer displays…", "Stopping…", "Exiting…"}));
    EXPECT_EQ(sent(c, bar_id, "value"), (std::vector<json>{0.35, 0.75, 1.0}));
    auto end = seen(c);  // the dialog is never closed before the window goes
    EXPECT_EQ(end.title, "Exiting…");
    EXPECT_TRUE(end.bar_shown);
    EXPECT_FALSE(end.quit_enabled);
    EXPECT_FALSE(end.cancel_enabled);
    for (auto& line : app.calls()) EXPECT_NE(line, "resume_webview_overlay");
}

TEST(QuitDialog, WithoutPrepareOrTrayTheDialogLiftsTheClosePrevention) {
    // True gives a tray that has stop and restart but no prepare_quit, false gives no tray at all.
    for (bool tray_given : {true, false}) {
        FakeApp app;
        auto& c = app.client();
        // Switched on first, so that the false read at the end shows the quit has lifted it.
        app.page.window().set_prevent_close(true);
        app.page.update();
        TrayLog tray;
        OpenQuitConfirmDialogOptions o{.close_displays = [] {}};
        if (tray_given) o.tray = tray.tray(false);
        open_quit_confirm_dialog(app.page, nullptr, o);
        c.run_until_idle();
        c.click(c.dialog()->children("actions").at(1));
        ASSERT_TRUE(c.run_until([&] { return c.window_destroyed(); }));
        EXPECT_EQ(c.window_prop("prevent_close"), false);
        EXPECT_EQ(tray.calls, tray_given ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
    }
}

TEST(QuitDialog, AFailedQuitStaysOpenKeepsTheTrayAndCanBeRetried) {
    FakeApp app;
    app.covers_webview = true;  // opening hides the Linux web view
    auto& c = app.client();
    app.page.window().set_prevent_close(true);
    app.page.update();
    TrayLog tray;
    std::atomic<int> attempts{0};
    // The first attempt throws before any tray callback runs. Attempts two and three get past this
    // step, so the second failure comes from the window.
    open_quit_confirm_dialog(app.page, &app, {.tray = tray.tray(), .close_displays = [&] {
                                                  if (++attempts == 1) throw std::runtime_error("display still open");
                                              }});
    c.run_until_idle();
    c.click(c.dialog()->children("actions").at(1));
    ASSERT_TRUE(c.run_until([&] { return seen(c).status == "Quit failed"; }));
    auto s = seen(c);
    EXPECT_EQ(s.title, "Quit");
    EXPECT_FALSE(s.bar_shown);
    EXPECT_TRUE(s.cancel_enabled);
    EXPECT_TRUE(s.quit_enabled);
    EXPECT_TRUE(tray.calls.empty());  // the tray was not touched
    EXPECT_FALSE(c.window_destroyed());
    auto resumes = [&] {
        int n = 0;
        for (auto& l : app.calls()) n += l == "resume_webview_overlay";
        return n;
    };
    // The failure gives the web view back even though the dialog stays open.
    EXPECT_EQ(resumes(), 1);

    // The window refuses to go after the tray was stopped: the tray comes
    // back and the close prevention with it.
    c.answer_error("window_destroy", "window busy");
    c.click(c.dialog()->children("actions").at(1));
    // Waits on the tray log, because the status may still read "Quit failed" from the first
    // attempt.
    ASSERT_TRUE(c.run_until([&] { return tray.calls.size() == 2; }));
    c.run_until_idle();
    EXPECT_EQ(tray.calls, (std::vector<std::string>{"prepare_quit", "restart"}));
    EXPECT_EQ(seen(c).status, "Quit failed");
    EXPECT_EQ(c.window_prop("prevent_close"), true);
    EXPECT_EQ(resumes(), 1);  // given back once

    // Replaces the error answer with an empty success, so that the third attempt can finish.
    c.answer("window_destroy", [](const ui::testing::Invocation&) { return json(); });
    c.click(c.dialog()->children("actions").at(1));
    ASSERT_TRUE(c.run_until([&] { return c.window_destroyed(); }));
    // Nothing from the first attempt, prepare_quit and restart from the second, prepare_quit from
    // the third.
    EXPECT_EQ(tray.calls, (std::vector<std::string>{"prepare_quit", "restart", "prepare_quit"}));
    EXPECT_EQ(attempts.load(), 3);
}

TEST(QuitDialog, CancelGivesTheWebViewBackOnce) {
    struct Case {
        bool with_app;
        bool covers;
        int suspends, resumes;
    };
    // With an app the dialog asks for the suspend each time, but it gives back only what was
    // really covered: {true, false} has one suspend and no resume. Without an app neither call is
    // made.
    for (const Case& k : {Case{true, true, 1, 1}, Case{true, false, 1, 0}, Case{false, true, 0, 0}}) {
        FakeApp app;
        app.covers_webview = k.covers;
        auto& c = app.client();
        open_quit_confirm_dialog(app.page, k.with_app ? &app : nullptr, {.close_displays = [] {}});
        c.run_until_idle();
        // Kept from before the click, since the late dismissal needs a dialog that c.dialog() no
        // longer returns.
        auto dlg = c.dialog();
        c.click(c.find_text("Cancel"));
        EXPECT_FALSE(c.dialog());
        // A dismissal arriving after Cancel does not give it back again.
        c.fire(*dlg, "dismiss");
        int s = 0, r = 0;
        for (auto& l : app.calls()) {
            s += l == "suspend_webview_overlay";
            r += l == "resume_webview_overlay";
        }
        EXPECT_EQ(s, k.suspends);
        EXPECT_EQ(r, k.resumes);
        EXPECT_FALSE(c.window_destroyed());
    }
}

TEST(QuitDialog, TwoQuickPressesRunOneShutDown) {
    FakeApp app;
    auto& c = app.client();
    std::atomic<int> closed{0};
    open_quit_confirm_dialog(app.page, nullptr, {.close_displays = [&] { ++closed; }});
    c.run_until_idle();
    // The handler is called directly rather than through the client, so the second press gets
    // through even if the first has disabled the button.
    auto quit = app.page.dialogs().back()->slot("actions").at(1);
    auto press = quit->handler("click");
    ui::Event e{quit, "click", nullptr, &app.page};
    press(e);
    press(e);
    ASSERT_TRUE(c.run_until([&] { return c.window_destroyed(); }));
    // Gives a second shut-down, if one had started, time to show up in the counts.
    c.run_until_idle();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(c.invocations("window_destroy").size(), 1u);
}

TEST(QuitDialog, AWindowHiddenInTheTrayIsShownAndRaisedFirst) {
    FakeApp app;
    auto& c = app.client();
    app.page.window().set_visible(false);
    app.page.update();
    c.run_until_idle();
    // The join only proves that the call has returned, not that the client has the dialog yet,
    // hence the run_until below.
    std::thread tray_thread([&] { open_quit_confirm_dialog(app.page, &app, {.close_displays = [] {}}); });
    tray_thread.join();
    ASSERT_TRUE(c.run_until([&] { return c.dialog().has_value(); }));
    c.run_until_idle();
    EXPECT_EQ(c.window_prop("visible"), true);
    EXPECT_EQ(c.invocations("window_to_front").size(), 1u);

    // Counterpart: a window that is already visible is not raised.
    FakeApp shown;
    open_quit_confirm_dialog(shown.page, nullptr, {.close_displays = [] {}});
    shown.client().run_until_idle();
    EXPECT_TRUE(shown.client().invocations("window_to_front").empty());
}

}  // namespace
}  // namespace tessal::views::controls::exitprompt
