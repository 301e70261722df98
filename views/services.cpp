/*
 * Draws the services screen, where local services are added, edited, started, tested and deleted.
 * A refresh reads services and devices from the store, sorts the services into the KINDS table and
 * replaces all the cards. Add and edit open a dialog whose Editor record is shared by the fields,
 * the kind's parameter form and the save step. Testing, and starting or stopping from a tile, go
 * through run_busy, whose callbacks report back to the Screen object. That object must be owned by
 * a shared_ptr, because several handlers take a share of it.
 */
#include "views/services.hpp"

#include <memory>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/devices.hpp"
#include "models/settings.hpp"
#include "models/stationkit.hpp"
#include "models/storefile.hpp"
#include "ui/page.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/service/codecastsetup.hpp"
#include "views/controls/service/weighsetup.hpp"
#include "views/screenkit.hpp"

namespace tessal::views::services_screen {

namespace {

namespace sk = screenkit;
namespace st = models::stationkit;
using models::devices::Device;
using Json = nlohmann::ordered_json;

// A test's failure as the cashier reads it: the runtime's codes (kept as they
// are for the page and the log) said in words, any other failure as it came.
std::string test_failure_text(const std::string& error) {
    if (error == "driver_io_not_implemented") return _("this device has no test in the station");
    if (error == "scan_timeout") return _("no code was scanned in time");
    return error;
}

// The kinds of service the station offers, in the order the screen lists them.
struct Kind {
    // Together with subtype, the pair that kind_of matches exactly; "" stands for a kind without
    // subtypes.
    const char* type;
    const char* subtype;
    std::string (*label)();  // `_` on a literal, when shown
    const char* icon;
};
// Entries are known by address: kind_of hands out pointers into this table, click handlers keep
// references to its rows, and refresh puts the print settings card after index 1, the invoice
// printer. Inserting or moving a row near the top moves that card too.
constexpr Kind KINDS[] = {
    {st::TYPE_PRINTER, st::SUBTYPE_RECEIPT, [] { return _("Receipt printer"); }, "receipt_long"},
    {st::TYPE_PRINTER, st::SUBTYPE_INVOICE, [] { return _("Invoice printer"); }, "description"},
    {st::TYPE_PRINTER, st::SUBTYPE_OFFICE, [] { return _("Office printer"); }, "print"},
    {st::TYPE_PRINTER, "printer_label", [] { return _("Label printer"); }, "label"},
    {st::TYPE_SCALE, "", [] { return _("Scale"); }, "scale"},
    {st::TYPE_SCANNER, "", [] { return _("Scanner"); }, "qr_code_scanner"},
    {st::TYPE_DISPLAY, "", [] { return _("Customer display"); }, "monitor"},
};

// The density choice that leaves receipts or invoices at the common density.
constexpr const char* INHERIT = "inherit";

// Both parts have to match, so a scale stored with a subtype, or a printer with an unlisted one,
// gives null. refresh then puts that service in no card.
const Kind* kind_of(const st::LocalService& s) {
    for (const auto& k : KINDS)
        if (s.identifier == k.type && s.subtype == k.subtype) return &k;
    return nullptr;
}

struct Editor;

// Controls inside body capture a plain pointer to the screen, because an owning one would form a
// cycle from the screen through body and back to itself. Dialogs and background work are not tied
// to that tree, so their handlers capture a shared_ptr.
struct Screen : std::enable_shared_from_this<Screen> {
    Navigation& app;
    ui::ColumnPtr body;
    explicit Screen(Navigation& a) : app(a) {}

    void refresh();
    ui::ControlPtr print_settings_card();
    ui::ControlPtr kind_card(const Kind& kind, const std::vector<st::LocalService>& services,
                             const std::vector<Device>& devices);
    ui::ControlPtr service_tile(const st::LocalService& s, const std::vector<Device>& devices);
    void open_editor(std::optional<st::LocalService> service, const Kind& kind);
    ui::ControlPtr parameter_form(Editor& ed, const std::vector<Device>& devices, const std::string& dev_value);
    void save_service(const Editor& ed);
    ui::ControlPtr delete_button(std::int64_t id, const std::string& label);
    void run_test(const st::LocalService& s, const ui::ControlPtr& button);
};

// Compares the device type alone. A subtype plays no part, so the editors of all the printer kinds
// offer the same printers.
std::vector<Device> devices_of_type(const std::vector<Device>& all, const std::string& type) {
    std::vector<Device> out;
    for (const auto& d : all)
        if (d.type_identifier == type) out.push_back(d);
    return out;
}

// Replaces every card, tile and button, so a control captured before this call is no longer the
// one on screen. It calls no page update itself: once the screen is up, callers follow it with
// one, and for start and stop run_busy does that.
void Screen::refresh() {
    auto services = app.db.service_store->list_services();
    auto devices = app.db.devices->list_devices();
    std::vector<ui::ControlPtr> cards;
    for (const auto& k : KINDS) {
        std::vector<st::LocalService> mine;
        for (const auto& s : services)
            if (kind_of(s) == &k) mine.push_back(s);
        cards.push_back(kind_card(k, mine, devices));
        if (&k == &KINDS[1]) cards.push_back(print_settings_card());
    }
    body->set_controls(cards);
}

// Each change is stored at once as text, with no Save step. The receipt and invoice densities
// differ in form between the two sides: the settings hold "" where the dropdown holds INHERIT.
ui::ControlPtr Screen::print_settings_card() {
    auto& s = app.settings;
    ui::DropdownOptions feed, density, erode, fit;
    for (int i = 0; i <= 12; ++i) feed.push_back({std::to_string(i), std::to_string(i)});
    density.push_back({INHERIT, _("Same as print density")});
    for (int d = 0; d <= 200; d += 20) density.push_back({std::to_string(d), std::to_string(d)});
    for (const char* e : {"0", "0.25", "0.5", "0.75", "1"}) erode.push_back({e, e});
    fit = {{"center", _("Centre on the paper")}, {"fill", _("Fill the paper width")}};
    auto dd = [](const std::string& label, ui::DropdownOptions o, std::string value, const char* key) {
        return ui::Dropdown::make({.value = value, .label = label, .options = o, .key = key, .width = 220});
    };
    auto feed_dd = dd(_("Feed lines before the cut"), feed, std::to_string(s.get_int("escpos_cut_feed_lines", 6)),
                      "escpos_cut_feed_lines");
    auto fit_dd = dd(_("Image fit"), fit, s.get_param("escpos_fit_mode", "center"), "escpos_fit_mode");
    // Leaves out the INHERIT entry, which therefore has to stay first in density: the common
    // density has nothing to inherit from.
    ui::DropdownOptions base_density(density.begin() + 1, density.end());
    auto dens_dd = dd(_("Print density"), base_density, s.get_param("escpos_density", "100"), "escpos_density");
    // The reverse of what the change handler writes: choosing INHERIT stores "", and a missing or
    // blank setting selects INHERIT again, while a stored "120" comes back as "120".
    auto own = [&s](const char* key) {
        std::string v = core::text::trim(s.get_param(key, ""));
        return v.empty() ? std::string(INHERIT) : v;
    };
    auto rdens_dd = dd(_("Receipt density"), density, own("escpos_receipt_density"), "escpos_receipt_density");
    auto idens_dd = dd(_("Invoice density"), density, own("escpos_invoice_density"), "escpos_invoice_density");
    auto erode_dd = dd(_("QR code erosion"), erode, s.get_param("taxcore_qr_erode", "0.5"), "taxcore_qr_erode");
    std::vector<ui::DropdownPtr> all = {feed_dd, fit_dd, dens_dd, rdens_dd, idens_dd, erode_dd};
    for (auto& d : all) {
        // One handler serves all the dropdowns: it writes to the setting named by the control's
        // own key, so that key must be exactly the setting's name.
        d->set_on_change([this](ui::Event& e) {
            std::string v = e.control->get_or<std::string>("value", "");
            app.settings.set_param(e.control->get_or<std::string>("key", ""), v == INHERIT ? "" : v);
            app.snack(_("Print settings saved"));
        });
    }
    std::vector<ui::ControlPtr> controls(all.begin(), all.end());
    return sk::section_card(
        _("Receipt and invoice print settings"),
        {sk::hint(_("Every receipt and invoice printer uses these.")),
         ui::Row::make({.spacing = 16, .wrap = true, .controls = controls, .key = "print-settings"})});
}

ui::ControlPtr Screen::kind_card(const Kind& kind, const std::vector<st::LocalService>& services,
                                 const std::vector<Device>& devices) {
    Screen* self = this;  // controls of the screen never outlive it
    // The click handler keeps kind by reference, so it must be a row of KINDS, which lives as long
    // as the program. A temporary would be gone by the time Add is clicked.
    auto add =
        ui::OutlinedButton::make({.text = _("Add"),
                                  .icon = "add",
                                  .on_click = [self, &kind](ui::Event&) { self->open_editor(std::nullopt, kind); },
                                  .key = std::string("add:") + kind.type + ":" + kind.subtype});
    std::vector<ui::ControlPtr> rows;
    if (services.empty()) rows.push_back(sk::hint(_("None set up yet.")));
    for (const auto& s : services) rows.push_back(service_tile(s, devices));
    auto card = sk::section_card(kind.label(), rows, {add});
    return card;
}

// Expects a service that kind_of knows, which holds because refresh passes on only matched ones.
// The edit handler dereferences the kind without a check.
ui::ControlPtr Screen::service_tile(const st::LocalService& s, const std::vector<Device>& devices) {
    Screen* self = this;
    const bool on_demand = sk::serves_on_demand(s);
    const bool running = !on_demand && app.db.stationkit->is_running(s.id);
    const auto state = sk::service_state(app, s);
    std::vector<ui::ControlPtr> chips;
    if (s.is_default) chips.push_back(sk::status_chip(_("Default"), "info"));
    chips.push_back(sk::status_chip(state.text, state.kind));
    if (s.auto_start && !on_demand) chips.push_back(sk::status_chip(_("Starts with the station"), "info"));
    std::string id = std::to_string(s.id);
    ui::ControlPtr start_stop;
    if (!on_demand) {
        auto button = ui::OutlinedButton::make({.text = running ? _("Stop") : _("Start"),
                                                .icon = running ? "stop" : "play_arrow",
                                                .key = "startstop:" + id,
                                                .disabled = !s.active || !s.default_device_id});
        // running is the value from when the tile was drawn, so a click does what the label said
        // even if the service changed state in the meantime.
        button->set_on_click([self, sid = s.id, running](ui::Event& e) {
            auto& app = self->app;
            auto keep = self->shared_from_this();
            sk::run_busy(
                app, e.control,
                [&app, sid, running] {
                    if (running) app.db.stationkit->stop(sid);
                    else app.db.stationkit->start(sid);
                },
                [keep](const std::string& error) {
                    if (!error.empty()) keep->app.snack(error);
                    // Runs after a failure too, so the tile shows the state the runtime is really
                    // in.
                    keep->refresh();
                },
                {.busy_text = running ? _("Stopping…") : _("Starting…")});
        });
        start_stop = button;
    }
    auto test = ui::OutlinedButton::make(
        {.text = _("Test"), .icon = "science", .key = "test:" + id, .disabled = !s.default_device_id});
    // The service is copied into this handler and the edit handler, because s refers to an element
    // of a vector local to refresh.
    test->set_on_click([self, s](ui::Event& e) { self->run_test(s, e.control); });
    const Kind* kind = kind_of(s);
    auto edit = ui::IconButton::make({.icon = "edit",
                                      .on_click = [self, s, kind](ui::Event&) { self->open_editor(s, *kind); },
                                      .key = "edit:" + id,
                                      .tooltip = _("Edit")});
    auto info = ui::Column::make({.spacing = 4,
                                  .tight = true,
                                  .controls = {ui::Text::make({.value = s.name, .size = 15, .weight = "w600"}),
                                               sk::hint(sk::device_name(devices, s.default_device_id)),
                                               ui::Row::make({.spacing = 6, .controls = chips})},
                                  .expand = true});
    std::vector<ui::ControlPtr> row = {info};
    if (start_stop) row.push_back(start_stop);
    row.push_back(test);
    row.push_back(edit);
    return ui::Container::make(
        {.bgcolor = ui::Colors::SURFACE_CONTAINER,
         .border_radius = 12,
         .padding = ui::padding::symmetric(16, 12),
         .content = {ui::Row::make({.spacing = 8, .vertical_alignment = "center", .controls = row})},
         .key = "service:" + id});
}

// A test can fail in two ways: the call throws and its text arrives as error, or it returns a
// result whose ok is false or absent, with the cause in the result's own error field. Only the
// second kind goes through test_failure_text.
void Screen::run_test(const st::LocalService& s, const ui::ControlPtr& button) {
    // Written on the worker thread and read in the callback, which starts only after the work has
    // ended, so no lock is needed. It is shared because both lambdas outlive this call.
    auto result = std::make_shared<st::DeviceTestResult>();
    auto self = shared_from_this();
    sk::run_busy(
        app, button,
        [self, s, result] {
            *result = self->app.db.stationkit->run(s.identifier, "test", nullptr,
                                                   {.device_id = s.default_device_id, .subtype = s.subtype});
        },
        [self, result](const std::string& error) {
            if (!error.empty()) {
                self->app.snack(core::text::fmt(_("Test failed: %s"), error));
                return;
            }
            auto& r = *result;
            if (r.value("ok", false)) {
                // The first of weight, code and printer that is present becomes the detail: a
                // result with ok true and code "4006" gives "Test passed: 4006", one with none of
                // them just "Test passed".
                std::string detail;
                if (r.contains("weight")) detail = core::text::text_of(r["weight"]);
                else if (r.contains("code")) detail = core::text::text_of(r["code"]);
                else if (r.contains("printer")) detail = core::text::text_of(r["printer"]);
                self->app.snack(detail.empty() ? _("Test passed") : core::text::fmt(_("Test passed: %s"), detail));
            } else {
                self->app.snack(core::text::fmt(_("Test failed: %s"),
                                                test_failure_text(core::text::text_of(r.value("error", Json(""))))));
            }
        },
        {.busy_text = _("Testing…")});
}

// The editor dialog's fields and what it reads back from them.
struct Editor {
    std::optional<st::LocalService> service;  // none for a new one
    const Kind* kind;
    std::optional<Json> param;  // the service's stored parameter
    ui::TextFieldPtr name;
    ui::DropdownPtr device;
    ui::SwitchPtr active, auto_start, is_default;
    // The kind's parameter form writes its part of the record, when it has one.
    std::function<void(Json&)> collect;
};

// The device a new or unbound service starts with: the only one there is.
std::string chosen_device(const std::optional<st::LocalService>& service, const std::vector<Device>& devices) {
    // A stored binding wins even when that device is not in the list. Otherwise a sole device is
    // preselected, so saving binds it: one device with id 7 gives "7", while none or two give "",
    // the "No device" choice.
    if (service && service->default_device_id) return std::to_string(*service->default_device_id);
    return devices.size() == 1 ? std::to_string(devices.front().id) : "";
}

// Without a service the dialog makes a new one; kind decides the device type, the subtype and the
// parameter form. What is typed stays in the controls until Save, so Cancel only has to close the
// dialog.
void Screen::open_editor(std::optional<st::LocalService> service, const Kind& kind) {
    auto* page = &app.page;
    auto devices = devices_of_type(app.db.devices->list_devices(), kind.type);
    // Shared, since the Save handler reads it long after this call returns. parameter_form fills
    // in its collect member before the dialog is shown.
    auto ed = std::make_shared<Editor>();
    ed->service = service;
    ed->kind = &kind;
    ed->param = service ? service->parameter : std::nullopt;
    ed->name = ui::TextField::make({.value = service ? service->name : std::string(kind.label()),
                                    .label = _("Name"),
                                    .key = "service-name",
                                    .width = 400});
    ui::DropdownOptions dev_opts = {{"", _("No device")}};
    for (const auto& d : devices) dev_opts.push_back({std::to_string(d.id), d.name.empty() ? d.identifier : d.name});
    const std::string dev_value = chosen_device(service, devices);
    ed->device = ui::Dropdown::make(
        {.value = dev_value, .label = _("Device"), .options = dev_opts, .key = "service-device", .width = 400});
    ed->active =
        ui::Switch::make({.value = service ? service->active : true, .label = _("Active"), .key = "service-active"});
    ed->auto_start = ui::Switch::make({.value = service ? service->auto_start : true,
                                       .label = _("Start with the station"),
                                       .key = "service-autostart"});
    ed->is_default = ui::Switch::make(
        {.value = service ? service->is_default : true, .label = _("Default for this kind"), .key = "service-default"});
    std::vector<ui::ControlPtr> fields = {ed->name, ed->device, ed->active, ed->auto_start, ed->is_default};
    if (devices.empty())
        fields.insert(fields.begin() + 2,
                      sk::hint(_("No device of this kind is registered yet: register one on the Devices screen.")));
    if (auto form = parameter_form(*ed, devices, dev_value)) fields.push_back(form);

    auto save = ui::FilledButton::make({.text = _("Save"), .key = "service-save"});
    save->set_on_click([self = shared_from_this(), ed](ui::Event&) { self->save_service(*ed); });
    auto dialog = ui::AlertDialog::make(
        {.modal = true,
         .actions_alignment = "end",
         .title = {ui::Text::make({.value = service ? _("Edit service") : core::text::fmt(_("New %s"), kind.label())})},
         .content = {ui::Column::make(
             {.spacing = 12, .scroll = "auto", .tight = true, .controls = fields, .width = 440})},
         .actions = {
             ui::TextButton::make({.text = _("Cancel"), .on_click = [page](ui::Event&) { page->pop_dialog(); }}),
             save}});
    if (service) {
        auto actions = dialog->slot("actions");
        actions.insert(actions.begin(), delete_button(service->id, service->name));
        dialog->set_slot("actions", actions);
    }
    page->show_dialog(dialog);
}

// Returns the extra form for scales and scanners and sets ed.collect to the function that writes
// it back. Other kinds get null and leave collect empty, so saving does not touch their parameter.
ui::ControlPtr Screen::parameter_form(Editor& ed, const std::vector<Device>& devices, const std::string& dev_value) {
    auto* page = &app.page;
    const auto& param = ed.param;
    if (std::string(ed.kind->type) == st::TYPE_SCALE) {
        auto form = controls::service::weighsetup::build_weighport_form(app, {.show_title = true, .field_width = 260});
        // Loads the form for the device chosen in the dialog. A serial device
        // is named by its port here ("/dev/ttyUSB0"), so that port is the one
        // to show when the service stores none.
        auto load = [form, devices, param](const std::string& device_id) {
            std::optional<Device> bound;
            // Ids are compared as text, so "" for no device matches nothing and leaves bound
            // empty.
            for (const auto& d : devices)
                if (std::to_string(d.id) == device_id) bound = d;
            // Starts from the stored parameter on each call, so a port filled in for one device
            // does not carry over when another is chosen.
            Json p = param && param->is_object() ? *param : Json::object();
            bool has_port = p.contains("serial") && p["serial"].is_object() &&
                            !core::text::trim(core::text::text_of(p["serial"].value("port", Json("")))).empty();
            // With nothing stored and a serial device "/dev/ttyUSB0", p becomes {"serial":
            // {"port": "/dev/ttyUSB0"}}. Other stored serial keys are kept; a stored port that is
            // not blank is left alone.
            if (!has_port && bound && bound->connection_identifier == "serial" && !bound->identifier.empty()) {
                Json serial = p.contains("serial") && p["serial"].is_object() ? p["serial"] : Json::object();
                serial["port"] = bound->identifier;
                p["serial"] = serial;
            }
            form.load(bound, {.service_parameter = p});
        };
        // The handler below answers changes, so the device selected at the start has to be loaded
        // by hand.
        load(dev_value);
        ed.device->set_on_change([load, page](ui::Event& e) {
            load(e.control->get_or<std::string>("value", ""));
            page->update();
        });
        // Replaces the whole serial object but no other key of the parameter.
        ed.collect = [form](Json& p) { p["serial"] = form.get_config(); };
        return form.control;
    }
    if (std::string(ed.kind->type) == st::TYPE_SCANNER) {
        // The form takes plain nlohmann::json, a different type from the ordered_json kept here,
        // so the parameter is converted by writing it out and parsing it again.
        auto [form, get_cfg] = controls::service::codecastsetup::build_codecast_form(
            {.service_parameter =
                 param ? std::optional<nlohmann::json>(nlohmann::json::parse(param->dump())) : std::nullopt});
        // A copy by name: clang 14 cannot capture a structured binding.
        ed.collect = [config = get_cfg](Json& p) { p["broadcast"] = config().to_json(); };
        return form;
    }
    return nullptr;
}

// Writes the record in several store calls and closes the dialog only when all have gone through.
// An exception is shown and leaves the dialog open with what was typed.
void Screen::save_service(const Editor& ed) {
    auto* page = &app.page;
    auto& store = *app.db.service_store;
    const auto& service = ed.service;
    const Kind& kind = *ed.kind;
    std::string v = ed.device->value().value_or("");
    // The dropdown holds "" or an id written by std::to_string, so std::stoll gets a whole number:
    // "7" becomes 7, and "" becomes no device.
    std::optional<std::int64_t> dev_id = v.empty() ? std::nullopt : std::optional<std::int64_t>(std::stoll(v));
    bool want_default = ed.is_default->value().value_or(false);
    const bool active = ed.active->value().value_or(true), auto_start = ed.auto_start->value().value_or(false);
    try {
        // update is given is_default false only when a default service gives that up: stored true,
        // switch off. With the switch on, or with both off, the field is left empty, and gaining
        // the default is left to make_default below. The device sits in a second optional whose
        // outer part is filled, so "No device" is passed as a value to set and not as a field left
        // out.
        st::LocalService saved =
            service
                ? store.update(service->id, {.name = ed.name->value().value_or(""),
                                             .default_device_id = std::optional<std::optional<std::int64_t>>(dev_id),
                                             .subtype = kind.subtype,
                                             .is_default = service->is_default == want_default || want_default
                                                               ? std::nullopt
                                                               : std::optional<bool>(false)})
                : store.upsert({.identifier = kind.type,
                                .name = ed.name->value().value_or(""),
                                .default_device_id = dev_id,
                                .subtype = kind.subtype,
                                .active = active,
                                .auto_start = auto_start,
                                .is_default = want_default ? std::nullopt : std::optional<bool>(false)});
        // Taking the default from another service is one move of its own.
        if (want_default && !saved.is_default) saved = store.make_default(saved.id);
        // update was not given these two, so for an existing service the switches take effect only
        // here.
        store.set_active(saved.id, active);
        store.set_auto_start(saved.id, auto_start);
        if (ed.collect) {
            // Built on the stored parameter, so keys the form does not know survive: saving a
            // scale overwrites "serial" and keeps the rest.
            Json p = ed.param && ed.param->is_object() ? *ed.param : Json::object();
            ed.collect(p);
            store.set_parameter(saved.id, p);
        }
    } catch (const std::exception& e) {
        app.snack(e.what());
        return;
    }
    page->pop_dialog();
    app.snack(_("Service saved"));
    refresh();
    page->update();
}

// Delete, behind a confirmation of its own.
ui::ControlPtr Screen::delete_button(std::int64_t id, const std::string& label) {
    auto* page = &app.page;
    auto remove = ui::TextButton::make({.text = _("Delete"), .icon = "delete_outline", .key = "service-delete"});
    remove->set_on_click([self = shared_from_this(), page, id, label](ui::Event&) {
        auto confirm = ui::AlertDialog::make({
            .modal = true,
            .actions_alignment = "end",
            .title = ui::Text::make({.value = _("Delete service")}),
            .content = ui::Text::make({.value = core::text::fmt(_("Delete the service %s?"), label)}),
        });
        auto yes = ui::FilledButton::make({.text = _("Delete"), .key = "service-delete-confirm"});
        yes->set_on_click([self, page, id](ui::Event&) {
            // If stop throws, remove is not reached and the record stays.
            try {
                // A running service is stopped before its record goes.
                if (self->app.db.stationkit->is_running(id)) self->app.db.stationkit->stop(id);
                self->app.db.service_store->remove(id);
            } catch (const std::exception& e) {
                // Closes the confirmation alone, so the editor beneath stays open.
                page->pop_dialog();
                self->app.snack(e.what());
                return;
            }
            // Two dialogs are open here: the confirmation closes first, then the editor under it,
            // whose service no longer exists.
            page->pop_dialog();
            page->pop_dialog();
            self->app.snack(_("Service deleted"));
            self->refresh();
            page->update();
        });
        confirm->set_slot(
            "actions",
            {ui::TextButton::make({.text = _("Cancel"), .on_click = [page](ui::Event&) { page->pop_dialog(); }}), yes});
        page->show_dialog(confirm);
    });
    return remove;
}

}  // namespace

// The shared_ptr is required: open_editor, run_test and the start button call shared_from_this,
// which throws std::bad_weak_ptr for an object that no shared_ptr owns. body has to be set before
// refresh, which fills it.
ui::ViewPtr build(Navigation& app) {
    auto screen = std::make_shared<Screen>(app);
    screen->body =
        ui::Column::make({.spacing = 16, .horizontal_alignment = "stretch", .tight = true, .key = "services-body"});
    screen->refresh();
    auto scroll =
        ui::Column::make({.spacing = 16,
                          .horizontal_alignment = "stretch",
                          .scroll = "auto",
                          .controls = {sk::hint(_("Each kind of service prints, weighs, scans or shows on the "
                                                  "device it is bound to. The default one serves the point of "
                                                  "sale.")),
                                       screen->body},
                          .expand = true});
    scroll->data = screen;  // the screen lives as long as its controls
    auto padded = ui::Container::make({.padding = ui::padding::all(24), .content = {scroll}, .expand = true});
    auto view = ui::View::make({.route = "/services", .padding = 0});
    return controls::navigation::attach_primary_nav(
        app, view, {.selected_index = controls::navigation::NAV_SERVICES, .body = padded});
}

}  // namespace tessal::views::services_screen
