/*
 * Builds the devices screen around one Screen object, which holds the last scan result and the two
 * columns on show. build() draws once from the store and then starts a scan; when that succeeds,
 * rescan() keeps the result and calls refresh(), which compares store and scan by trimmed
 * identifier and fills both columns. Registering, renaming and removing change the store and end
 * in the same refresh(). The page body owns the Screen, so tile handlers refer to it without
 * owning it, while background jobs and dialogs hold it by shared pointer.
 */
#include "views/devices.hpp"

#include <memory>
#include <set>

#include "controllers/app.hpp"
#include "core/device_discovery.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/devices.hpp"
#include "models/stationkit.hpp"
#include "models/storefile.hpp"
#include "services/printing/cashbox.hpp"
#include "ui/page.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/service/weighsetup.hpp"
#include "views/screenkit.hpp"

namespace tessal::views::devices {

namespace {

namespace sk = screenkit;
namespace dd = core::device_discovery::types;
using models::devices::Device;
using Json = nlohmann::ordered_json;

// A type not in the list comes back as it is, so an unknown kind still shows its code.
std::string type_label(const std::string& type) {
    if (type == "printer") return _("Printer");
    if (type == "scale") return _("Scale");
    if (type == "scanner") return _("Scanner");
    if (type == "display") return _("Customer display");
    return type;
}

std::string connection_label(const std::string& conn) {
    if (conn == "direct") return _("USB");
    if (conn == "network") return _("Network");
    if (conn == "serial") return _("Serial");
    if (conn == "bluetooth") return _("Bluetooth");
    if (conn == "software") return _("Software");
    return conn;
}

// A few facts worth a glance: paper width, resolution, model.
std::string attributes_line(const std::optional<Json>& attrs) {
    // The attributes are optional; anything but an object gives "", and device_tile() then leaves
    // the line out.
    if (!attrs || !attrs->is_object()) return "";
    std::vector<std::string> parts;
    // The keys are read in this fixed order, whatever the order in attrs: {"dpi": 203,
    // "paper_width_mm": 80} gives "80 mm · 203". Null, nested and empty values are skipped, so no
    // separator is left hanging.
    for (const char* k : {"paper_width_mm", "dpi", "resolution", "model", "make_and_model"}) {
        auto it = attrs->find(k);
        if (it == attrs->end() || it->is_null() || it->is_object() || it->is_array()) continue;
        std::string v = core::text::text_of(*it);
        if (v.empty()) continue;
        parts.push_back(std::string(k) == "paper_width_mm" ? v + " mm" : v);
    }
    std::string out;
    for (auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// It has to be made as a shared_ptr, as build() does, since shared_from_this() is called in its
// methods. Screen owns the columns, the columns own the tiles, and the tiles own their handlers; a
// shared pointer to Screen in a tile handler would therefore close a circle and keep all of it in
// memory.
struct Screen : std::enable_shared_from_this<Screen> {
    Navigation& app;
    ui::ColumnPtr registered;
    ui::ColumnPtr discovered;
    std::vector<dd::DiscoveredDevice> found;
    // Tells "not scanned yet" from "scanned and found nothing". Without it each registered device
    // that discovery can see would be marked as not found before the first scan ends.
    bool scanned = false;
    explicit Screen(Navigation& a) : app(a) {}

    void refresh();
    ui::ControlPtr device_tile(const Device& d, bool missing);
    ui::ControlPtr discovered_tile(const dd::DiscoveredDevice& d);
    void rename(const Device& d);
    void confirm_remove(const Device& d);
    void rescan(const ui::ControlPtr& button);
};

// Rebuilds both columns in full from the store and found. It swaps the controls and does not
// update the page itself; the register, rename, remove and save handlers do that right after it.
void Screen::refresh() {
    auto devices = app.db.devices->list_devices();
    std::set<std::string> present, known;
    for (const auto& f : found)
        if (f.id) present.insert(core::text::trim(*f.id));
    std::vector<ui::ControlPtr> rows;
    for (const auto& d : devices) {
        known.insert(core::text::trim(d.identifier));
        // A device is called missing only after a scan, and only if discovery could have seen it
        // and it has an identifier to match. Example: the store has "A1" and "B2", the scan found
        // " A1 "; trimmed, "A1" is present, and "B2" gets the mark if discovery_sees() is true for
        // it.
        bool missing = scanned && !present.count(core::text::trim(d.identifier)) &&
                       models::devices::discovery_sees(d) && !core::text::trim(d.identifier).empty();
        rows.push_back(device_tile(d, missing));
    }
    if (rows.empty())
        rows.push_back(sk::empty_state("devices_other", _("No device registered yet. Scan this station and register "
                                                          "the printers, scales and displays it finds.")));
    registered->set_controls(rows);

    std::vector<ui::ControlPtr> news;
    for (const auto& f : found) {
        std::string id = core::text::trim(f.id.value_or(""));
        // A device with no identifier cannot be matched, so it is not offered. This check is also
        // what lets the Register handler in discovered_tile() dereference f.id.
        if (id.empty() || known.count(id)) continue;
        news.push_back(discovered_tile(f));
    }
    if (news.empty())
        news.push_back(sk::hint(scanned ? _("Every device found is registered.")
                                        : _("Scan to look for printers, serial ports and monitors.")));
    discovered->set_controls(news);
}

// Draws one registered device: its texts first, then its actions. Which actions appear depends on
// type and connection: the test page and the drawer need a printer, the serial settings need a
// scale on a serial port. The device id goes into the control keys, so device 7 has "active:7" and
// "rename:7".
ui::ControlPtr Screen::device_tile(const Device& d, bool missing) {
    Screen* self = this;
    std::string id = std::to_string(d.id);
    std::vector<ui::ControlPtr> chips = {sk::status_chip(type_label(d.type_identifier), "info"),
                                         sk::status_chip(connection_label(d.connection_identifier), "info")};
    if (missing) chips.push_back(sk::status_chip(_("Not found"), "error"));
    std::string attrs = attributes_line(d.attributes);
    std::vector<ui::ControlPtr> info = {
        ui::Text::make({.value = d.name.empty() ? d.identifier : d.name, .size = 15, .weight = "w600"}),
        sk::hint(d.identifier)};
    if (!attrs.empty()) info.push_back(sk::hint(attrs));
    info.push_back(ui::Row::make({.spacing = 6, .controls = chips}));
    std::vector<ui::ControlPtr> actions;
    auto active = ui::Switch::make({.value = d.active, .label = _("Active"), .key = "active:" + id});
    // The control comes with the event: a handler holding its own control would never be freed.
    active->set_on_change([self, did = d.id](ui::Event& e) {
        bool on = e.control->get("value") == true;
        self->app.db.devices->set_active(did, on);
        self->app.snack(on ? _("Device activated") : _("Device deactivated"));
    });
    actions.push_back(active);
    if (d.type_identifier == "printer") {
        auto test = ui::OutlinedButton::make({.text = _("Test page"), .icon = "print", .key = "testpage:" + id});
        test->set_on_click([self, did = d.id](ui::Event& e) {
            // The job may still be running when this handler has returned, so it holds the screen
            // by shared pointer until it ends.
            auto keep = self->shared_from_this();
            // The work and the completion are separate lambdas; the shared Json carries the answer
            // from one to the other.
            auto result = std::make_shared<Json>();
            sk::run_busy(
                keep->app, e.control,
                [keep, did, result] {
                    *result = keep->app.db.stationkit->run("printer", "test", nullptr, {.device_id = did});
                },
                [keep, result](const std::string& error) {
                    // Failure comes in two forms: an error from the job itself, or a job that ran
                    // and answered without "ok": true, in which case its own "error" text is
                    // shown.
                    if (!error.empty()) keep->app.snack(core::text::fmt(_("Test page failed: %s"), error));
                    else if (result->value("ok", false))
                        keep->app.snack(core::text::fmt(_("Test page sent to %s"),
                                                        core::text::text_of(result->value("printer", Json("")))));
                    else
                        keep->app.snack(core::text::fmt(_("Test page failed: %s"),
                                                        core::text::text_of(result->value("error", Json("")))));
                },
                {.busy_text = _("Printing…")});
        });
        auto drawer =
            ui::OutlinedButton::make({.text = _("Open drawer"), .icon = "point_of_sale", .key = "drawer:" + id});
        drawer->set_on_click([self, d](ui::Event& e) {
            auto keep = self->shared_from_this();
            sk::run_busy(
                keep->app, e.control,
                [d] {
                    // The parameter is dumped to text and parsed again to get a plain
                    // nlohmann::json, the type passed here; a device without one passes a null
                    // value.
                    services::printing::cashbox::open_cashbox_pulse(
                        {.device_identifier = d.identifier,
                         .device_name = d.name,
                         .device_connection = d.connection_identifier,
                         .device_parameter =
                             d.parameter ? nlohmann::json::parse(d.parameter->dump()) : nlohmann::json()});
                },
                [keep](const std::string& error) {
                    keep->app.snack(error.empty() ? _("Drawer pulse sent")
                                                  : core::text::fmt(_("Drawer failed: %s"), error));
                },
                {.busy_text = _("Opening…")});
        });
        actions.push_back(test);
        actions.push_back(drawer);
    }
    if (d.type_identifier == "scale" && d.connection_identifier == "serial") {
        // The scale's own serial settings; after a save the list is drawn
        // again from the store.
        std::weak_ptr<Screen> weak = weak_from_this();
        // Weak, to avoid the circle described at Screen: the screen's column will own this button.
        // If the screen is gone when the save comes, the callback does nothing.
        auto [settings, show] = controls::service::weighsetup::build_weighsetup(app, {.on_saved = [weak] {
                                                                                    if (auto s = weak.lock()) {
                                                                                        s->refresh();
                                                                                        s->app.page.update();
                                                                                    }
                                                                                }});
        show(d);
        settings->set("key", "scale-settings:" + id);
        actions.push_back(settings);
    }
    // This handler and the next one copy d: the reference points into the list that refresh()
    // read, and that list is gone once refresh() returns.
    actions.push_back(ui::IconButton::make({.icon = "edit",
                                            .on_click = [self, d](ui::Event&) { self->rename(d); },
                                            .key = "rename:" + id,
                                            .tooltip = _("Rename")}));
    actions.push_back(ui::IconButton::make({.icon = "delete_outline",
                                            .icon_color = ui::Colors::ERROR,
                                            .on_click = [self, d](ui::Event&) { self->confirm_remove(d); },
                                            .key = "remove:" + id,
                                            .tooltip = _("Remove")}));
    return ui::Container::make(
        {.bgcolor = ui::Colors::SURFACE_CONTAINER,
         .border_radius = 12,
         .padding = ui::padding::symmetric(16, 12),
         .content = {ui::Row::make(
             {.spacing = 8,
              .vertical_alignment = "center",
              .controls = {ui::Column::make({.spacing = 4, .tight = true, .controls = info, .expand = true}),
                           ui::Row::make(
                               {.spacing = 8, .vertical_alignment = "center", .tight = true, .controls = actions})}})},
         .key = "device:" + id});
}

ui::ControlPtr Screen::discovered_tile(const dd::DiscoveredDevice& f) {
    Screen* self = this;
    // The first type reported wins: {"scale", "display"} registers as a scale. With no type
    // reported the device is taken for a printer.
    std::string type = f.type_identifiers.empty() ? std::string("printer") : f.type_identifiers.front();
    auto reg = ui::FilledButton::make({.text = _("Register"), .icon = "add", .key = "register:" + f.id.value_or("")});
    reg->set_on_click([self, f, type](ui::Event&) {
        try {
            // Fills the gaps a scan can leave: no name gives the identifier, no connection gives
            // "direct", and empty attributes are passed as none. The identifier is passed trimmed,
            // the form refresh() compares.
            self->app.db.devices->upsert(
                {.name = f.name.empty() ? *f.id : f.name,
                 .type_identifier = type,
                 .connection_identifier = f.connection.empty() ? "direct" : f.connection,
                 .identifier = core::text::trim(*f.id),
                 .manufacturer = f.manufacturer,
                 .attributes = f.attributes.empty() ? std::nullopt : std::optional<Json>(f.attributes)});
        } catch (const std::exception& e) {
            self->app.snack(e.what());
            return;
        }
        self->app.snack(core::text::fmt(_("%s registered"), f.name.empty() ? *f.id : f.name));
        // The store now knows the identifier, so this moves the device from the found column to
        // the registered one.
        self->refresh();
        self->app.page.update();
    });
    return ui::Container::make(
        {.border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
         .border_radius = 12,
         .padding = ui::padding::symmetric(16, 10),
         .content = {ui::Row::make(
             {.spacing = 8,
              .vertical_alignment = "center",
              .controls = {
                  ui::Icon::make({.name = "fiber_new", .color = ui::Colors::PRIMARY}),
                  ui::Column::make({.spacing = 2,
                                    .tight = true,
                                    .controls = {ui::Text::make({.value = f.name, .size = 14, .weight = "w500"}),
                                                 sk::hint(type_label(type) + " · " + connection_label(f.connection) +
                                                          " · " + f.id.value_or(""))},
                                    .expand = true}),
                  reg}})}});
}

// Opens a dialog for the name. The dialog is shown by the page and not held in the screen's
// columns, so its Save handler can hold the screen by shared pointer without closing a circle.
void Screen::rename(const Device& d) {
    auto keep = shared_from_this();
    auto* page = &app.page;
    auto field = ui::TextField::make(
        {.value = d.name, .label = _("Name"), .autofocus = true, .key = "device-name", .width = 360});
    auto save = ui::FilledButton::make({.text = _("Save"), .key = "device-name-save"});
    save->set_on_click([keep, page, d, field](ui::Event&) {
        std::string name = core::text::trim(field->value().value_or(""));
        // A name of blanks only trims to "" and is refused; the return keeps the dialog open with
        // the error on the field.
        if (name.empty()) {
            field->set_error_text(_("Enter a name"));
            field->update();
            return;
        }
        try {
            keep->app.db.devices->upsert({.name = name,
                                          .type_identifier = d.type_identifier,
                                          .connection_identifier = d.connection_identifier,
                                          .identifier = d.identifier,
                                          .manufacturer = d.manufacturer,
                                          .subtype = d.subtype,
                                          .active = d.active,
                                          .device_id = d.id});
        } catch (const std::exception& e) {
            // The dialog stays open here too, so the typed name is not lost.
            keep->app.snack(e.what());
            return;
        }
        page->pop_dialog();
        keep->refresh();
        page->update();
    });
    page->show_dialog(ui::AlertDialog::make(
        {.modal = true,
         .actions_alignment = "end",
         .title = {ui::Text::make({.value = _("Rename device")})},
         .content = {field},
         .actions = {
             ui::TextButton::make({.text = _("Cancel"), .on_click = [page](ui::Event&) { page->pop_dialog(); }}),
             save}}));
}

void Screen::confirm_remove(const Device& d) {
    auto keep = shared_from_this();
    auto* page = &app.page;
    page
        ->show_dialog(
            ui::AlertDialog::make({.modal = true,
                                   .actions_alignment = "end",
                                   .title = {ui::Text::make({.value = _("Remove device?")})},
                                   .content = {ui::Text::make(
                                       {.value = core::text::fmt(
                                            _("%s is removed and the services bound to it lose their device."),
                                            d.name.empty() ? d.identifier : d.name)})},
                                   .actions =
                                       {ui::TextButton::make({.text = _("Cancel"),
                                                              .on_click = [page](ui::Event&) { page->pop_dialog(); }}),
                                        ui::FilledButton::make({.text = _("Remove"),
                                                                .on_click =
                                                                    [keep, page, id = d.id](ui::Event&) {
                                                                        // The services let go of the device before it is
                                                                        // deleted. The other way round they would, for a
                                                                        // moment, be bound to an id that is no longer there;
                                                                        // and if unbinding throws, the device is kept.
                                                                        keep->app.db.stationkit->unbind_device(id);
                                                                        keep->app.db.devices->remove_device(id);
                                                                        page->pop_dialog();
                                                                        keep->app.snack(_("Device removed"));
                                                                        keep->refresh();
                                                                        page->update();
                                                                    },
                                                                .key = "remove-confirm"})}}));
}

void Screen::rescan(const ui::ControlPtr& button) {
    auto keep = shared_from_this();
    // The work writes into its own vector and leaves found alone; found changes only in the
    // completion, when there was no error.
    auto result = std::make_shared<std::vector<dd::DiscoveredDevice>>();
    sk::run_busy(
        app, button, [keep, result] { *result = keep->app.discover_devices(); },
        [keep, result](const std::string& error) {
            // After a failed scan the earlier result and the marks on the tiles stay as they were.
            if (!error.empty()) {
                keep->app.snack(core::text::fmt(_("Scan failed: %s"), error));
                return;
            }
            keep->found = *result;
            keep->scanned = true;
            keep->refresh();
        },
        {.busy_text = _("Scanning…")});
}

}  // namespace

ui::ViewPtr build(Navigation& app) {
    auto screen = std::make_shared<Screen>(app);
    screen->registered =
        ui::Column::make({.spacing = 8, .horizontal_alignment = "stretch", .tight = true, .key = "registered-devices"});
    screen->discovered =
        ui::Column::make({.spacing = 8, .horizontal_alignment = "stretch", .tight = true, .key = "discovered-devices"});
    // The columns must exist by now, since refresh() fills them. Nothing has been scanned, so no
    // device is marked as not found in this first drawing.
    screen->refresh();
    Screen* self = screen.get();
    auto scan = ui::OutlinedButton::make({.text = _("Scan again"), .icon = "refresh", .key = "rescan"});
    scan->set_on_click([self](ui::Event& e) { self->rescan(e.control); });
    auto body = ui::Column::make(
        {.spacing = 16,
         .horizontal_alignment = "stretch",
         .scroll = "auto",
         // What waits to be registered comes first.
         .controls = {sk::section_card(_("Found on this station"),
                                       {sk::hint(_("Printers, serial ports and monitors this station can see now.")),
                                        screen->discovered},
                                       {scan}),
                      sk::section_card(_("Registered devices"), {screen->registered})},
         .expand = true});
    // This keeps the screen alive after build() returns. The variable screen ends there, and once
    // the first scan is over nothing else would hold the object that the tile handlers point to.
    body->data = screen;
    // What is plugged in now, without waiting for a click.
    app.page.run_task([keep = screen->shared_from_this(), scan]() -> asio::awaitable<void> {
        // The task holds the screen and the button itself, so both exist when it runs, even if the
        // view has been dropped by then. It awaits nothing; run_busy() takes the work from here.
        keep->rescan(scan);
        co_return;
    });
    auto padded = ui::Container::make({.padding = ui::padding::all(24), .content = {body}, .expand = true});
    auto view = ui::View::make({.route = "/devices", .padding = 0});
    return controls::navigation::attach_primary_nav(
        app, view, {.selected_index = controls::navigation::NAV_DEVICES, .body = padded});
}

}  // namespace tessal::views::devices
