/*
 * Builds the common pieces of the station's screens and works out what a service card says about
 * its service. The layout helpers only assemble controls from their arguments, while service_state
 * reads the station runtime and the device store through the app. Its result carries a kind that
 * status_chip turns into colours and an icon. run_busy moves slow work off the UI loop, with
 * current_error turning a thrown exception into the text its callback gets.
 */
#include "views/screenkit.hpp"

#include <exception>

#include "controllers/app.hpp"
#include "core/translation/lingokit.hpp"
#include "models/devices.hpp"
#include "models/storefile.hpp"
#include "ui/page.hpp"

namespace tessal::views::screenkit {

// The title expands to fill its row, which pushes the actions to the far end. Body controls become
// direct children of the same column, so they share its spacing of 12 and its stretched width.
ui::ContainerPtr section_card(const std::string& title, std::vector<ui::ControlPtr> body,
                              std::vector<ui::ControlPtr> actions) {
    std::vector<ui::ControlPtr> head = {ui::Text::make(
        {.value = title, .size = 16, .weight = "w600", .color = ui::Colors::ON_SURFACE, .expand = true})};
    for (auto& a : actions) head.push_back(a);
    std::vector<ui::ControlPtr> rows = {
        ui::Row::make({.spacing = 8, .vertical_alignment = "center", .controls = head})};
    for (auto& b : body) rows.push_back(b);
    return ui::Container::make(
        {.bgcolor = ui::Colors::SURFACE_CONTAINER_LOW,
         .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
         .border_radius = 16,
         .padding = ui::padding::all(20),
         .content = {
             ui::Column::make({.spacing = 12, .horizontal_alignment = "stretch", .tight = true, .controls = rows})}});
}

// "idle" keeps the neutral colours and changes only the icon. "info" and any unknown kind share
// the last branch, so a misspelt kind gives a neutral chip.
ui::ContainerPtr status_chip(const std::string& text, const std::string& kind) {
    std::string bg = ui::Colors::SURFACE_CONTAINER_HIGHEST, fg = ui::Colors::ON_SURFACE_VARIANT, icon = "circle";
    if (kind == "ok") {
        bg = ui::Colors::PRIMARY_CONTAINER;
        fg = ui::Colors::ON_PRIMARY_CONTAINER;
        icon = "check_circle";
    } else if (kind == "error") {
        bg = ui::Colors::ERROR_CONTAINER;
        fg = ui::Colors::ON_ERROR_CONTAINER;
        icon = "error_outline";
    } else if (kind == "idle") {
        icon = "pause_circle_outline";
    } else {
        icon = "info_outline";
    }
    return ui::Container::make(
        {.bgcolor = bg,
         .border_radius = 8,
         .padding = ui::padding::symmetric(10, 4),
         .content = {ui::Row::make({.spacing = 6,
                                    .vertical_alignment = "center",
                                    .tight = true,
                                    .controls = {ui::Icon::make({.name = icon, .color = fg, .size = 16}),
                                                 ui::Text::make({.value = text, .size = 13, .color = fg})}})}});
}

ui::TextPtr hint(const std::string& text) {
    return ui::Text::make({.value = text, .size = 13, .color = ui::Colors::ON_SURFACE_VARIANT});
}

ui::ContainerPtr empty_state(const std::string& icon, const std::string& message, ui::ControlPtr action) {
    std::vector<ui::ControlPtr> items = {
        ui::Icon::make({.name = icon, .color = ui::Colors::ON_SURFACE_VARIANT, .size = 40}),
        ui::Text::make(
            {.value = message, .size = 14, .color = ui::Colors::ON_SURFACE_VARIANT, .text_align = "center"})};
    if (action) items.push_back(action);
    return ui::Container::make(
        {.padding = ui::padding::symmetric(16, 24),
         .alignment = ui::alignment::CENTER,
         .content = {
             ui::Column::make({.spacing = 12, .horizontal_alignment = "center", .tight = true, .controls = items})}});
}

// The subtype is tried first because it is the more specific: a printer with "printer_label" is a
// "Label printer", one with an empty or unlisted subtype falls through to "Printer". An identifier
// not listed here is shown as it is, untranslated.
std::string service_kind_label(const std::string& identifier, const std::string& subtype) {
    if (subtype == "printer_receipt") return _("Receipt printer");
    if (subtype == "printer_invoice") return _("Invoice printer");
    if (subtype == "printer_office") return _("Office printer");
    if (subtype == "printer_label") return _("Label printer");
    if (identifier == "printer") return _("Printer");
    if (identifier == "scale") return _("Scale");
    if (identifier == "scanner") return _("Scanner");
    if (identifier == "display") return _("Customer display");
    return identifier;
}

// An unnamed device goes by its identifier. The answer depends on the list passed in: a bound
// device that was filtered out of it reads as missing.
std::string device_name(const std::vector<models::devices::Device>& devices, std::optional<std::int64_t> id) {
    if (!id) return _("No device bound");
    for (const auto& d : devices)
        if (d.id == *id) return d.name.empty() ? d.identifier : d.name;
    return _("Bound device is missing");
}

bool serves_on_demand(const models::stationkit::LocalService& s) {
    return s.identifier == models::stationkit::TYPE_PRINTER || s.identifier == models::stationkit::TYPE_DISPLAY;
}

// The first test that matches wins, so the order is the priority: a scale that is running with no
// device bound still says "Running", and a service switched off says "Off" before its device is
// looked at.
ServiceState service_state(controllers::app::AppState& app, const models::stationkit::LocalService& s) {
    auto& kit = *app.db.stationkit;
    const bool on_demand = serves_on_demand(s);
    // A disabled printer or display is never chosen for a job, started or not.
    if (!on_demand && kit.is_running(s.id)) return {_("Running"), "ok"};
    if (!s.active) return {_("Off"), "idle"};
    if (!s.default_device_id) return {_("No device"), "error", true};
    bool device_ok = false;
    // Only active devices are asked for, so a bound device that was deactivated reads as missing
    // too.
    for (const auto& d : app.db.devices->list_devices({.active_only = true}))
        if (d.id == *s.default_device_id) device_ok = true;
    if (!device_ok) return {_("Device missing"), "error", true};
    if (on_demand) return {_("Ready"), "ok"};
    // Only a start that really failed says so; a service the cashier
    // stopped is just stopped, auto-start or not.
    if (auto why = kit.auto_start_failure(s.id)) return {_("Failed to start"), "error", false, true, *why};
    return {_("Stopped"), "idle", false, true};
}

// Rethrows the exception being handled to get at its type, so call it only inside a catch handler:
// with none active, the bare throw ends the program. Anything not derived from std::exception
// gives "?".
std::string current_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

void run_busy(controllers::app::AppState& app, const ui::ControlPtr& button, std::function<void()> work,
              std::function<void(const std::string&)> done, RunBusyOptions options) {
    auto old_text = button->get("text");
    button->set("disabled", true);
    if (!options.busy_text.empty()) button->set("text", options.busy_text);
    if (button->page()) button->update();
    auto* page = &app.page;
    // The task goes on after this call returns, so it holds its own button pointer and callbacks;
    // a reference to a parameter would dangle.
    page->run_task([page, button, old_text, work = std::move(work), done = std::move(done)]() -> asio::awaitable<void> {
        std::string error;
        try {
            auto run = [&work] { work(); };  // a named lambda: see build_devices_view
            co_await ui::to_thread(std::move(run));
        } catch (...) {
            error = current_error();
        }
        // The button is restored before done runs, since done may rebuild the screen and replace
        // it. The one page update at the end covers both.
        button->set("disabled", false);
        if (!old_text.is_null()) button->set("text", old_text);
        if (done) done(error);
        page->update();
    });
}

}  // namespace tessal::views::screenkit
