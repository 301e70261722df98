/*
 * Builds the start screen: a card for each saved account and a row for each local service of the
 * station. build() places the two sections side by side or stacked. The accounts are read once;
 * the services can be read again, because fill_services() refills one column and the Start button
 * of a row calls it when its job ends. Handlers hold the host by reference, so the host has to
 * outlive the view.
 */
#include "views/home.hpp"

#include <algorithm>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/devices.hpp"
#include "models/erphosts.hpp"
#include "models/stationkit.hpp"
#include "models/storefile.hpp"
#include "ui/page.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/fluidframe.hpp"
#include "views/controls/navigation.hpp"
#include "views/screenkit.hpp"

namespace tessal::views::home {

namespace {

namespace sk = screenkit;
namespace st = models::stationkit;

// Draws one account as a card that opens it on a click. The handler keeps a copy of u, because the
// list it comes from is local to accounts_section().
ui::ControlPtr account_card(AccountsHost& app, const DazoUser& u) {
    std::vector<ui::ControlPtr> lines = {
        ui::Text::make(
            {.value = u.display_name(), .size = 15, .weight = "w600", .max_lines = 1, .overflow = "ellipsis"}),
        ui::Text::make({.value = u.label(),
                        .size = 13,
                        .color = ui::Colors::ON_SURFACE_VARIANT,
                        .max_lines = 1,
                        .overflow = "ellipsis"}),
        ui::Text::make({.value = core::text::fmt(_("Database: %s"), u.database),
                        .size = 12,
                        .color = ui::Colors::ON_SURFACE_VARIANT,
                        .max_lines = 1,
                        .overflow = "ellipsis"})};
    std::vector<ui::ControlPtr> row = {
        controls::account::accountroll::avatar(u, {.radius = 22}),
        ui::Column::make({.spacing = 2, .tight = true, .controls = lines, .expand = true})};
    // The two chips are independent: an active account with an empty session_id shows both.
    if (u.active) row.push_back(sk::status_chip(_("Active"), "ok"));
    if (u.session_id.empty()) row.push_back(sk::status_chip(_("Signed out"), "idle"));
    row.push_back(ui::Icon::make({.name = "chevron_right", .color = ui::Colors::ON_SURFACE_VARIANT}));
    return ui::Container::make(
        {.bgcolor = ui::Colors::SURFACE_CONTAINER,
         .border_radius = 12,
         .padding = ui::padding::symmetric(16, 12),
         .ink = true,
         .on_click = [&app, u](ui::Event&) { controls::account::accountroll::open_account(app, u); },
         .content = {ui::Row::make({.spacing = 14, .vertical_alignment = "center", .controls = row})},
         .key = "account:" + u.key(),
         .tooltip = _("Open the point of sale"),
         .height = 76});
}

ui::ControlPtr accounts_section(AccountsHost& app) {
    // This is a copy, so sorting it leaves the order in the store alone. Accounts with
    // last_webview_at of 50, 0 and 90 are drawn as 90, 50, 0.
    auto users = app.store.all();
    // Last used first; never-used accounts keep their saved order after them.
    std::stable_sort(users.begin(), users.end(),
                     [](const DazoUser& a, const DazoUser& b) { return a.last_webview_at > b.last_webview_at; });
    auto add = ui::FilledButton::make({.text = _("Add account"),
                                       .icon = "person_add",
                                       .on_click = [&app](ui::Event&) { app.show_accountnew(); },
                                       .key = "add-account"});
    std::vector<ui::ControlPtr> body;
    if (users.empty()) {
        body.push_back(sk::empty_state("storefront", _("No account yet. Add the server and account of your shop.")));
    } else {
        body.push_back(sk::hint(_("Open an account to start selling.")));
        for (const auto& u : users) body.push_back(account_card(app, u));
    }
    return sk::section_card(_("Accounts"), body, {add});
}

// Declared early because the two call each other: fill_services() builds the rows, and a row's
// Start button calls it again.
void fill_services(AccountsHost& app, const ui::ColumnPtr& box);

// Draws one service: name, kind and device, the reason for trouble if there is one, a status chip
// and at most one button that helps. box is the column the row will sit in; the Start handler
// needs it to redraw the list.
ui::ControlPtr service_row(AccountsHost& app, const st::LocalService& s,
                           const std::vector<models::devices::Device>& devices, const ui::ColumnPtr& box) {
    auto state = sk::service_state(app, s);
    // The device, as the services screen names it; the kind too where the
    // service's own name does not already say it.
    const std::string kind = sk::service_kind_label(s.identifier, s.subtype);
    const std::string device = sk::device_name(devices, s.default_device_id);
    // A service named "Scale" of kind "Scale" on "Counter 1" shows just "Counter 1" below its
    // name; one named "Front" shows "Scale · Counter 1".
    std::vector<ui::ControlPtr> lines = {ui::Text::make({.value = s.name, .size = 14, .weight = "w500"}),
                                         sk::hint(s.name == kind ? device : kind + " · " + device)};
    if (!state.reason.empty())
        lines.push_back(ui::Text::make({.value = state.reason,
                                        .size = 13,
                                        .color = ui::Colors::ERROR,
                                        .max_lines = 2,
                                        .overflow = "ellipsis",
                                        .key = "why:" + std::to_string(s.id)}));
    std::vector<ui::ControlPtr> row = {
        ui::Column::make({.spacing = 2, .tight = true, .controls = lines, .expand = true}),
        sk::status_chip(state.text, state.kind)};
    // A lacking device is checked first, so such a service gets Set up and not Start, even if
    // can_start is true. The two branches share the "fix:" key because a row has only one of them.
    if (state.needs_device) {
        row.push_back(ui::OutlinedButton::make({.text = _("Set up"),
                                                .on_click = [&app](ui::Event&) { app.show_services(); },
                                                .key = "fix:" + std::to_string(s.id)}));
    } else if (state.can_start) {
        auto btn = ui::OutlinedButton::make({.text = _("Start"), .key = "fix:" + std::to_string(s.id)});
        // box will own the rows and so this button; a shared pointer in the handler would close a
        // circle and keep the column in memory.
        std::weak_ptr<ui::Column> weak = box;
        btn->set_on_click([&app, id = s.id, weak](ui::Event& e) {
            sk::run_busy(
                app, e.control, [&app, id] { app.db.stationkit->start(id); },
                [&app, weak](const std::string& error) {
                    // The list is redrawn after a failure too, so the row shows the state the
                    // service is in now. If the column is gone, only the message is shown.
                    if (!error.empty()) app.snack(error);
                    if (auto b = weak.lock()) fill_services(app, b);
                },
                {.busy_text = _("Starting…")});
        });
        row.push_back(btn);
    }
    return ui::Row::make({.spacing = 12, .vertical_alignment = "center", .controls = row});
}

// Replaces all rows of box from the store. The device list is read once and shared by the rows,
// and not read at all when there is no service.
void fill_services(AccountsHost& app, const ui::ColumnPtr& box) {
    std::vector<ui::ControlPtr> rows;
    auto services = app.db.service_store->list_services();
    if (services.empty()) {
        rows.push_back(
            sk::empty_state("print", _("No local services yet. Set up a receipt printer, a scale or a scanner."),
                            ui::FilledButton::make({.text = _("Set up services"),
                                                    .on_click = [&app](ui::Event&) { app.show_services(); }})));
    } else {
        const auto devices = app.db.devices->list_devices();
        for (const auto& s : services) rows.push_back(service_row(app, s, devices, box));
    }
    box->set_controls(rows);
}

ui::ControlPtr services_section(AccountsHost& app) {
    auto box =
        ui::Column::make({.spacing = 4, .horizontal_alignment = "stretch", .tight = true, .key = "home-services"});
    fill_services(app, box);
    auto manage = ui::TextButton::make(
        {.text = _("Manage"), .icon = "tune", .on_click = [&app](ui::Event&) { app.show_services(); }});
    auto devices = ui::TextButton::make(
        {.text = _("Devices"), .icon = "devices_other", .on_click = [&app](ui::Event&) { app.show_devices(); }});
    return sk::section_card(_("Local services"),
                            {sk::hint(_("The printers, scales and scanners this station drives.")), box},
                            {devices, manage});
}

}  // namespace

ui::ViewPtr build(AccountsHost& app) {
    namespace ff = controls::fluidframe;
    // The widths are parts of a row of 12: at xs each section takes 12 and they stack, from lg on
    // they take 7 + 5 = 12 and stand side by side.
    const ui::json wide = {{"xs", 12}, {"lg", 7}}, narrow = {{"xs", 12}, {"lg", 5}};
    auto body = ff::responsive_row(
        {ff::col_box(accounts_section(app), {.col = wide}), ff::col_box(services_section(app), {.col = narrow})},
        {.vertical_alignment = "start"});
    auto padded = ui::Container::make({.padding = ui::padding::all(24), .content = {body}, .expand = true});
    auto view = ui::View::make({.route = "/home", .padding = 0});
    return controls::navigation::attach_primary_nav(app, view,
                                                    {.selected_index = controls::navigation::NAV_HOME, .body = padded});
}

}  // namespace tessal::views::home
