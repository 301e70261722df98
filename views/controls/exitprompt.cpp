/*
 * Asks for confirmation, then carries the quit out as a coroutine that reports its progress in the
 * same dialog. open_quit_confirm_dialog brings the window back, suspends the web view overlay and
 * hangs a shared Dialog state on the alert. Quit starts run_quit, which goes through displays,
 * tray, close prevention and window in that order, and puts tray and close prevention back if a
 * step throws. Cancel, dismissal and a failed quit lead to restore_webview, which resumes the
 * overlay at most once.
 */
#include "views/controls/exitprompt.hpp"

#include <memory>

#include "controllers/app.hpp"
#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "services/patronscreen.hpp"
#include "ui/controls.hpp"

namespace tessal::views::controls::exitprompt {

namespace {

constexpr core::logging::ModuleLogger log{"views.controls.exitprompt"};

// page and app are borrowed and have to outlive the dialog; app may be null. dlg is weak because
// the alert owns this state through its data, and a strong pointer back would keep both alive for
// good.
struct Dialog {
    ui::Page* page;
    controllers::app::WebViewOverlay* app;
    std::optional<QuitTray> tray;
    std::function<void()> close_displays;
    bool hid = false;
    bool restored = false;
    bool quitting = false;
    ui::TextPtr status;
    ui::ProgressBarPtr bar;
    ui::TextButtonPtr btn_cancel;
    ui::FilledButtonPtr btn_quit;
    std::weak_ptr<ui::AlertDialog> dlg;

    // Does nothing unless suspend_webview_overlay returned true for this dialog. restored is set
    // before the call, so a Cancel followed by a dismissal event resumes the overlay once.
    void restore_webview() {
        if (restored || !hid || !app) return;
        restored = true;
        app->resume_webview_overlay();
    }

    void set_title(const std::string& text) {
        if (auto d = dlg.lock()) d->set_title(ui::Text::make({.value = text}));
    }

    void step(const std::string& text, double value) {
        status->set_value(text);
        bar->set_value(value);
        page->update();
    }

    // Takes the state by value, so the coroutine keeps it alive across its waits. quitting is set
    // before the first wait: a second click on Quit, a Cancel or a dismissal in the meantime
    // returns early.
    static asio::awaitable<void> run_quit(std::shared_ptr<Dialog> s) {
        if (s->quitting) co_return;
        s->quitting = true;
        s->btn_cancel->set_disabled(true);
        s->btn_quit->set_disabled(true);
        s->bar->set_visible(true);
        s->set_title(_("Exiting…"));
        bool tray_stopped = false;
        bool close_lifted = false;
        bool failed = false;
        try {
            s->step(_("Closing customer displays…"), 0.35);
            // Awaited before the tray is touched, so a failure here leaves both flags false and
            // there is no tray or close prevention to put back.
            co_await ui::to_thread(s->close_displays);
            s->step(_("Stopping…"), 0.75);
            // prepare_quit covers both the tray and the close prevention, so both flags are
            // raised. They are set before the calls, so that a call that throws half way is still
            // undone below.
            if (s->tray && s->tray->prepare_quit) {
                tray_stopped = true;
                close_lifted = true;
                s->tray->prepare_quit();
            } else {
                if (s->tray && s->tray->stop) {
                    tray_stopped = true;
                    s->tray->stop();
                }
                close_lifted = true;
                s->page->window().set_prevent_close(false);
            }
            s->step(_("Exiting…"), 1.0);
            // "Exiting…" stays up for a moment, so the user sees the quit go through.
            co_await ui::sleep(std::chrono::milliseconds(200));
            co_await s->page->window().destroy();
        } catch (...) {
            log().exception("退出流程失败");
            failed = true;
        }
        if (!failed) co_return;
        // The station keeps running: its tray and close prevention come back
        // so that a window closed later still parks and Quit can be retried.
        if (tray_stopped && s->tray && s->tray->restart) {
            // Caught on its own: if the exception escaped, the buttons would stay disabled and
            // quitting set, and the user could neither cancel nor retry.
            try {
                s->tray->restart();
            } catch (...) {
                log().exception("退出失败后托盘未能恢复");
            }
        }
        if (close_lifted) s->page->window().set_prevent_close(true);
        s->quitting = false;
        s->btn_cancel->set_disabled(false);
        s->btn_quit->set_disabled(false);
        s->status->set_value(_("Quit failed"));
        s->bar->set_visible(false);
        s->set_title(_("Quit"));
        s->page->update();
        s->restore_webview();
    }
};

// A window parked in the tray (or minimised) comes back first, so that the
// dialog opened from the tray's menu is seen.
void bring_window_back(ui::Page& page) {
    auto& win = page.window();
    bool hidden = win.visible() == false;
    bool minimized = win.minimized() == true;
    if (!hidden && !minimized) return;
    if (hidden) win.set_visible(true);
    if (minimized) win.set_minimized(false);
    page.update();
    win.to_front();
}

}  // namespace

void open_quit_confirm_dialog(ui::Page& page, controllers::app::WebViewOverlay* app,
                              OpenQuitConfirmDialogOptions options) {
    if (page.on_loop()) {
        bring_window_back(page);
    } else {
        // Off the loop the window work is posted rather than run here. The handler holds a bare
        // pointer, so the page has to live until it has run.
        ui::Page* p = &page;
        asio::post(page.loop(), [p] { bring_window_back(*p); });
    }
    auto s = std::make_shared<Dialog>();
    s->page = &page;
    s->app = app;
    s->tray = std::move(options.tray);
    s->close_displays = options.close_displays ? std::move(options.close_displays)
                                               : std::function<void()>(services::patronscreen::close_patronscreens);
    s->hid = app ? app->suspend_webview_overlay() : false;

    s->status = ui::Text::make({.value = _("Do you want to quit?")});
    s->bar = ui::ProgressBar::make({.value = 0.0, .bar_height = 4, .visible = false, .width = 320});
    std::weak_ptr<Dialog> weak = s;
    // The handlers hold the state weakly: it owns the buttons, so a shared pointer in a click
    // handler would close a cycle.
    s->btn_cancel = ui::TextButton::make({.text = _("Cancel"), .on_click = [weak](ui::Event&) {
                                              auto d = weak.lock();
                                              if (!d || d->quitting) return;
                                              d->page->pop_dialog();
                                              d->restore_webview();
                                          }});
    s->btn_quit =
        ui::FilledButton::make({.text = _("Quit"), .on_click = [weak](ui::Event&) {
                                    auto d = weak.lock();
                                    if (!d || d->quitting) return;
                                    d->page->run_task([d]() -> asio::awaitable<void> { co_await Dialog::run_quit(d); });
                                }});
    auto dlg = ui::AlertDialog::make({
        .modal = true,
        .actions_alignment = ui::MainAxisAlignment::END,
        .on_dismiss =
            [weak](ui::Event&) {
                auto d = weak.lock();
                if (!d || d->quitting) return;
                d->restore_webview();
            },
        .title = ui::Text::make({.value = _("Quit")}),
        .content = ui::Column::make({.spacing = 16, .tight = true, .controls = {s->status, s->bar}, .width = 320}),
        .actions = {s->btn_cancel, s->btn_quit},
    });
    s->dlg = dlg;
    // The dialog owns its state for as long as it lives.
    dlg->data = s;
    page.show_dialog(dlg);
}

}  // namespace tessal::views::controls::exitprompt
