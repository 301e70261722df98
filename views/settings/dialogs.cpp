/*
 * Shows two modal alerts about the web bridge. The first offers the support contacts, read from
 * the settings, as links that are opened in a page task; the second names the busy port and can
 * lead on to the settings screen. Each function builds its dialog, hands it to the page and
 * returns at once, so the rest happens in the button handlers. These hold the page or `app` by
 * pointer or reference, and both must outlive the dialog.
 */
#include "views/settings/dialogs.hpp"

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::views::settings::dialogs {

namespace {

ui::ControlPtr warning_icon() {
    return ui::Icon::make({.name = ui::Icons::WARNING_AMBER_OUTLINED, .color = ui::Colors::ERROR});
}

// Hands the address to the system's browser or mail program.
asio::awaitable<void> launch_external(controllers::app::AppState& app, std::string url) {
    // The address is taken by value, so the coroutine's own frame holds it while the launch is
    // pending.
    co_await app.page.launch_url(std::move(url));
}

void open_link(controllers::app::AppState& app, const std::string& url) {
    // The click handler cannot wait, so the launch runs as a task. The lambda is no coroutine
    // itself: it passes a copy of `url` to `launch_external`, whose frame then no longer depends
    // on the captures.
    app.page.run_task([&app, url]() -> asio::awaitable<void> { return launch_external(app, url); });
}

}  // namespace

void show_vevivi_module_missing_dialog(controllers::app::AppState& app) {
    std::string url = core::text::trim(app.settings.get_param(SUPPORT_URL_KEY, DEFAULT_SUPPORT_URL));
    std::string email = core::text::trim(app.settings.get_param(SUPPORT_EMAIL_KEY, DEFAULT_SUPPORT_EMAIL));
    // The defaults given to `get_param` do not cover a stored value of blanks alone. "  " is
    // trimmed to "" and replaced here, so neither button is left without an address.
    if (url.empty()) url = DEFAULT_SUPPORT_URL;
    if (email.empty()) email = DEFAULT_SUPPORT_EMAIL;
    auto* page = &app.page;
    // The contacts are captured by value because these locals are gone when a button is clicked. A
    // click on a link leaves the alert open; only OK closes it.
    auto dialog = ui::AlertDialog::make({
        .modal = true,
        .icon = {warning_icon()},
        .title = {ui::Text::make({.value = _("Vevivi module not installed")})},
        .content = {ui::Column::make(
            {.spacing = 8,
             .tight = true,
             .controls =
                 {ui::Text::make({.value = _("Dazo bridge modules are not installed. Please contact support.")}),
                  ui::TextButton::make({.text = core::text::fmt(_("Website: %s"), url),
                                        .on_click = [&app, url](ui::Event&) { open_link(app, url); }}),
                  ui::TextButton::make(
                      {.text = core::text::fmt(_("Email: %s"), email),
                       .on_click = [&app, email](ui::Event&) { open_link(app, "mailto:" + email); }})}})},
        .actions = {ui::FilledButton::make({.text = _("OK"), .on_click = [page](ui::Event&) { page->pop_dialog(); }})},
    });
    dialog->set("actions_alignment", "end");
    app.page.show_dialog(dialog);
}

// Takes `Navigation` and not `AppState`, as the second button needs `show_settings`.
void show_js_vevivi_port_busy_dialog(controllers::app::Navigation& app, int port) {
    auto* page = &app.page;
    auto dialog = ui::AlertDialog::make({
        .modal = true,
        .icon = {warning_icon()},
        .title = {ui::Text::make({.value = _("JS bridge port in use")})},
        .content = {ui::Text::make(
            {.value = core::text::fmt(_("Port %s is already in use. Please set another JS bridge port in Settings."),
                                      std::to_string(port))})},
        .actions =
            {ui::TextButton::make({.text = _("Later"), .on_click = [page](ui::Event&) { page->pop_dialog(); }}), ui::FilledButton::make(
                                                                                                                     {.text =
                                                                                                                          _("Open Settings"),
                                                                                                                      .on_click =
                                                                                                                          [page,
                                                                                                                           &app](
                                                                                                                              ui::Event&) {
                                                                                                                              // The alert is closed before the screen changes, so
                                                                                                                              // that the pop is meant for this dialog and not for
                                                                                                                              // anything the settings screen may show.
                                                                                                                              page->pop_dialog();
                                                                                                                              app.show_settings();
                                                                                                                          }})},
    });
    dialog->set("actions_alignment", "end");
    app.page.show_dialog(dialog);
}

}  // namespace tessal::views::settings::dialogs
