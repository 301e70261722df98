/*
 * Edits a scale's serial port settings in a form, and offers a button that summarises them and
 * opens that form in a dialog. Stored JSON of loose types is first reduced to one effective map,
 * then turned into dropdown texts; reading the form gives a map with typed numbers and flags. The
 * button remembers the current device through refresh, which must be called with a device before
 * the button appears. Saving writes the map under "serial", keeps the other device parameters, and
 * then refreshes the button. The handlers refer to app, which must outlive them.
 */
#include "views/controls/service/weighsetup.hpp"

#include <cmath>
#include <memory>

#include "controllers/app.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/storefile.hpp"
#include "services/weighport.hpp"
#include "ui/page.hpp"

namespace tessal::views::controls::service::weighsetup {

namespace {

// Missing, null and blank values give the fallback, and so do the texts "0" and "False", so a
// stored baud rate of "0" reads as 9600.
std::string text_or(const Json& cfg, const char* key, const std::string& fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return fallback;
    std::string s = core::text::trim(core::text::text_of(*it));
    if (s.empty() || s == "0" || s == "False") return fallback;
    return s;
}

// The "N" fallback ensures that p has a first character; "even" becomes "E".
std::string parity_of(const Json& cfg) {
    std::string p = text_or(cfg, "parity", "N");
    return std::string(1, char(std::toupper(static_cast<unsigned char>(p[0]))));
}

ui::DropdownOptions options_of(const std::vector<std::string>& keys) {
    ui::DropdownOptions out;
    for (const auto& k : keys) out.push_back({.key = k, .text = k});
    return out;
}

template <std::size_t N>
std::vector<std::string> list(const char* const (&a)[N]) {
    return std::vector<std::string>(a, a + N);
}

ui::ControlPtr label(const std::string& text) {
    return ui::Container::make({.alignment = ui::alignment::CENTER_LEFT,
                                .content = {ui::Text::make({.value = text, .size = 13})},
                                .width = LABEL_W});
}

ui::ControlPtr row(const std::string& text, ui::ControlPtr content) {
    return ui::Row::make(
        {.spacing = 8, .vertical_alignment = "center", .tight = true, .controls = {label(text), std::move(content)}});
}

// The stored settings that apply: the service's "serial" map when it is one,
// else the device's; the port from the device's identifier or name when none.
Json effective_cfg(const std::optional<models::devices::Device>& device,
                   const std::optional<Json>& service_parameter = std::nullopt) {
    // A "serial" map from the service wins as a whole, even when empty; its keys aren't merged
    // with the device's. If it holds just a baud rate, the device's stored port is not read and
    // the port comes from the identifier or name.
    const Json* source = nullptr;
    if (service_parameter && service_parameter->is_object()) {
        auto it = service_parameter->find("serial");
        if (it != service_parameter->end() && it->is_object()) source = &*it;
    }
    // Declared outside the block because source may point into it until cfg is copied below.
    Json device_param;
    if (!source && device && device->parameter && device->parameter->is_object()) {
        device_param = *device->parameter;
        auto it = device_param.find("serial");
        if (it != device_param.end() && it->is_object()) source = &*it;
    }
    Json cfg = source ? *source : Json::object();
    if (device && text_or(cfg, "port", "").empty()) {
        std::string port = services::weighport::device_com_port(device->identifier, device->name);
        if (!port.empty()) cfg["port"] = port;
    }
    return cfg;
}

// Turns a stored stop bits value into a dropdown key: 2.0 and "2" both give "2", and 1.5 keeps its
// fraction. Null, non-numeric text and non-finite values give "1".
std::string stopbits_key(const Json& value) {
    double v = 1;
    if (!value.is_null()) {
        if (value.is_number()) {
            v = value.get<double>();
        } else {
            try {
                std::size_t used = 0;
                std::string s = core::text::trim(core::text::text_of(value));
                v = std::stod(s, &used);
                // stod stops at the first character it can't use, so "1.5x" would pass as 1.5
                // without this check.
                if (used != s.size()) return "1";
            } catch (...) {
                return "1";
            }
        }
    }
    // stod also accepts "nan" and "inf", which must not reach the integer cast.
    if (!std::isfinite(v)) return "1";
    if (v == std::floor(v)) return std::to_string(static_cast<long long>(v));
    std::string s = core::text::fmt("%s", v);
    return s;
}

}  // namespace

// Gives a one-line text, such as "COM3 · 9600 8N1" when COM3 is the only thing stored; no port
// gives an empty string, which the button replaces with its own message.
std::string detail::summary(const Json& cfg) {
    std::string port = text_or(cfg, "port", "");
    if (port.empty()) return "";
    // The contains test comes first because operator[] on a const Json needs the key to exist. An
    // entry that text_or treats as unset is replaced by 1.
    std::string stop = stopbits_key(
        cfg.contains("stopbits") && !cfg["stopbits"].is_null() && text_or(cfg, "stopbits", "") != "" ? cfg["stopbits"]
                                                                                                     : Json(1));
    return port + " \u00b7 " + text_or(cfg, "baudrate", "9600") + " " + text_or(cfg, "bytesize", "8") + parity_of(cfg) +
           stop;
}

// Returns the control with a load and a get_config function that share its widgets, so copies of
// the form act on the same fields. The other fields start with defaults, but the port list stays
// empty until load or the refresh button fills it.
SerialForm build_weighport_form(controllers::app::Messages& app, BuildWeighportFormOptions options) {
    double w = options.field_width;
    auto port_dd = ui::Dropdown::make({.dense = true, .key = "serial-port", .width = w - 56});
    auto dd = [w](const ui::DropdownOptions& opts, const char* value, const char* key) {
        return ui::Dropdown::make({.value = value, .options = opts, .dense = true, .key = key, .width = w});
    };
    auto baud_dd = dd(options_of(list(BAUDRATES)), "9600", "serial-baudrate");
    auto bits_dd = dd(options_of(list(BYTESIZES)), "8", "serial-bytesize");
    auto stop_dd = dd(options_of(list(STOPBITS)), "1", "serial-stopbits");
    ui::DropdownOptions parities;
    for (const auto& [k, t] : PARITIES) parities.push_back({.key = k, .text = t});
    auto parity_dd = dd(parities, "N", "serial-parity");
    auto rtscts_cb = ui::Checkbox::make({.value = false, .label = _("RTS/CTS"), .key = "serial-rtscts"});
    auto xonxoff_cb = ui::Checkbox::make({.value = false, .label = _("XON/XOFF"), .key = "serial-xonxoff"});

    // The current selection wins over prefer, so a rescan doesn't lose the user's choice. A port
    // that isn't detected now is added to the list and stays selectable; with no choice at all the
    // first detected port is taken, or the value is cleared if there is none.
    auto fill_ports = [port_dd](const std::string& prefer) {
        auto ports = services::weighport::list_serial_ports();
        std::string current = core::text::trim(port_dd->value().value_or(""));
        if (current.empty()) current = core::text::trim(prefer);
        if (!current.empty() && std::find(ports.begin(), ports.end(), current) == ports.end()) ports.push_back(current);
        port_dd->set_options(options_of(ports));
        if (!current.empty()) port_dd->set_value(current);
        else if (!ports.empty()) port_dd->set_value(ports.front());
        else port_dd->unset("value");
    };
    auto* page = &app.page;
    auto refresh = ui::TextButton::make({.text = _("Refresh"),
                                         .on_click =
                                             [fill_ports, port_dd, page](ui::Event&) {
                                                 fill_ports(port_dd->value().value_or(""));
                                                 page->update();
                                             },
                                         .key = "serial-refresh"});

    std::vector<ui::ControlPtr> items;
    if (options.show_title)
        items.push_back(ui::Text::make({.value = _("Serial scale settings"), .size = 16, .weight = "w600"}));
    items.push_back(ui::Container::make(
        {.border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
         .border_radius = 8,
         .padding = ui::padding::all(12),
         .content = {ui::Column::make(
             {.spacing = 8,
              .tight = true,
              .controls = {
                  ui::Text::make({.value = _("Serial port"), .size = 13, .weight = "w600"}),
                  row(_("Port"), ui::Row::make({.spacing = 4,
                                                .vertical_alignment = "center",
                                                .tight = true,
                                                .controls = {port_dd, refresh}})),
                  row(_("Baud rate"), baud_dd), row(_("Data bits"), bits_dd), row(_("Stop bits"), stop_dd),
                  row(_("Parity"), parity_dd),
                  row(_("Flow control"),
                      ui::Row::make({.spacing = 12, .tight = true, .controls = {rtscts_cb, xonxoff_cb}}))}})}}));
    auto control = ui::Column::make({.spacing = 8, .tight = true, .controls = items});

    SerialForm form;
    form.control = control;
    form.load = [=](const std::optional<models::devices::Device>& device, LoadOptions o) {
        Json cfg = effective_cfg(device, o.service_parameter);
        std::string port = text_or(cfg, "port", "");
        fill_ports(port);
        // fill_ports may have kept an earlier selection, so the loaded port is set explicitly
        // here.
        if (!port.empty()) port_dd->set_value(port);
        baud_dd->set_value(text_or(cfg, "baudrate", "9600"));
        bits_dd->set_value(text_or(cfg, "bytesize", "8"));
        parity_dd->set_value(parity_of(cfg));
        // A missing key yields null, which stopbits_key reads as 1.
        stop_dd->set_value(stopbits_key(cfg.value("stopbits", Json())));
        // The comparison accepts only a JSON true; 1 or "true" leaves the box unticked.
        rtscts_cb->set_value(cfg.value("rtscts", Json(false)) == true);
        xonxoff_cb->set_value(cfg.value("xonxoff", Json(false)) == true);
    };
    form.get_config = [=]() {
        auto num = [](const ui::DropdownPtr& d, long long fallback) {
            std::string v = core::text::trim(d->value().value_or(""));
            return v.empty() ? fallback : std::stoll(v);
        };
        std::string sb = core::text::trim(stop_dd->value().value_or(""));
        double stop = sb.empty() ? 1.0 : std::stod(sb);
        std::string parity = core::text::trim(parity_dd->value().value_or(""));
        Json out = Json::object();
        out["port"] = core::text::trim(port_dd->value().value_or(""));
        out["baudrate"] = num(baud_dd, 9600);
        out["bytesize"] = num(bits_dd, 8);
        out["parity"] =
            std::string(1, char(std::toupper(static_cast<unsigned char>(parity.empty() ? 'N' : parity[0]))));
        // Whole values are stored as integers, so "2" is saved as 2, while "1.5" stays a fraction.
        if (stop == std::floor(stop)) out["stopbits"] = static_cast<long long>(stop);
        else out["stopbits"] = stop;
        out["rtscts"] = rtscts_cb->value().value_or(false);
        out["xonxoff"] = xonxoff_cb->value().value_or(false);
        return out;
    };
    return form;
}

std::pair<ui::ControlPtr, std::function<void(const std::optional<models::devices::Device>&)>> build_weighsetup(
    controllers::app::Messages& app, BuildWeighsetupOptions options) {
    // Shared by refresh and the click handler, so a click works on the device last passed to
    // refresh.
    auto state = std::make_shared<std::optional<models::devices::Device>>();
    auto label_text = ui::Text::make({.value = ""});
    auto btn = ui::OutlinedButton::make({.icon = "settings_input_component",
                                         .content = {label_text},
                                         .visible = false,
                                         .tooltip = _("Serial scale settings")});
    std::weak_ptr<ui::OutlinedButton> weak_btn = btn;  // the button's handler holds refresh
    // With no device the button is hidden and the state cleared; the label keeps its old text
    // until a device comes again.
    auto refresh = [state, label_text, weak_btn](const std::optional<models::devices::Device>& device) {
        *state = device;
        if (auto b = weak_btn.lock()) b->set_visible(bool(device));
        if (!device) return;
        std::string s = detail::summary(effective_cfg(device));
        label_text->set_value(s.empty() ? _("Serial port not configured") : s);
    };
    btn->set_on_click([&app, state, refresh, on_saved = options.on_saved](ui::Event&) {
        if (!*state) return;
        // The dialog works on its own copy, so a refresh while it is open doesn't change which
        // device is saved, and Cancel leaves the state as it was.
        auto device = std::make_shared<models::devices::Device>(**state);
        auto form = build_weighport_form(app, {.field_width = 260});
        // No service parameter is passed, so the form shows the device's own settings.
        form.load(*device, {});
        auto* page = &app.page;
        auto dialog = ui::AlertDialog::make(
            {.modal = true,
             .actions_alignment = "end",
             .content = {ui::Container::make({.content = {form.control}, .width = 400})},
             .actions = {
                 ui::TextButton::make({.text = _("Cancel"), .on_click = [page](ui::Event&) { page->pop_dialog(); }}),
                 ui::FilledButton::make(
                     {.text = _("Save"), .on_click = [&app, page, form, device, refresh, on_saved](ui::Event&) {
                          Json cfg = form.get_config();
                          // Stops before anything is written and leaves the dialog open for a
                          // choice.
                          if (cfg["port"].get<std::string>().empty()) {
                              app.snack(_("Please select a port"));
                              return;
                          }
                          // Starts from the existing parameters so that only "serial" is replaced;
                          // a parameter that isn't an object gives way to a new one.
                          Json param =
                              device->parameter && device->parameter->is_object() ? *device->parameter : Json::object();
                          param["serial"] = cfg;
                          try {
                              app.db.devices->set_parameter(device->id, param);
                          } catch (const Error& e) {
                              // The dialog stays open with its entries, and the copy still holds
                              // the old parameter.
                              app.snack(e.what());
                              return;
                          }
                          // Updated only after the write succeeded, and before refresh, which
                          // stores this device and builds the label from it.
                          device->parameter = param;
                          page->pop_dialog();
                          app.snack(_("Scale serial settings saved"));
                          refresh(*device);
                          if (on_saved) on_saved();
                      }})}});
        page->show_dialog(dialog);
    });
    return {btn, refresh};
}

}  // namespace tessal::views::controls::service::weighsetup
