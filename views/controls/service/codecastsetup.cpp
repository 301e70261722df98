/*
 * Builds a three-field form and hands back a function that reads it. Starting values are the
 * default settings overlaid with usable strings from the stored parameter, and the reader applies
 * the same kind of overlay to what the fields hold at the time of the call. One index from 0 to 2
 * ties together the stored key, the struct member and the text field.
 */
#include "views/controls/service/codecastsetup.hpp"

#include "core/android_devices.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::service::codecastsetup {

namespace {

using services::codecast::BroadcastSettings;

ui::ControlPtr row(const std::string& text, ui::ControlPtr control) {
    auto label = ui::Container::make({.alignment = ui::alignment::CENTER_LEFT,
                                      .content = {ui::Text::make({.value = text, .size = 13})},
                                      .width = LABEL_W});
    return ui::Row::make(
        {.spacing = 8, .vertical_alignment = "center", .tight = true, .controls = {label, std::move(control)}});
}

// The order must match KEYS: index 1 is the barcode extra in both. Any index other than 0 and 1
// ends at ocr_extra.
std::string& field_of(BroadcastSettings& s, int i) {
    return i == 0 ? s.broadcast_action : i == 1 ? s.barcode_extra : s.ocr_extra;
}

constexpr const char* KEYS[] = {"broadcast_action", "barcode_extra", "ocr_extra"};

}  // namespace

std::pair<ui::ControlPtr, std::function<BroadcastSettings()>> build_codecast_form(BuildCodecastFormOptions options) {
    BroadcastSettings initial = core::android_devices::default_broadcast_parameter();
    const nlohmann::json* source = nullptr;
    if (options.service_parameter && options.service_parameter->is_object()) {
        auto it = options.service_parameter->find("broadcast");
        // Settings may sit under "broadcast" or directly in the object; a "broadcast" that isn't
        // an object is ignored and the outer one is read.
        source = it != options.service_parameter->end() && it->is_object() ? &*it : &*options.service_parameter;
    }
    for (int i = 0; i < 3; ++i) {
        if (!source) break;
        auto it = source->find(KEYS[i]);
        if (it == source->end() || !it->is_string()) continue;
        std::string v = core::text::trim(it->get<std::string>());
        // Only non-blank text replaces a default, so a barcode_extra of " code " gives "code" and
        // leaves the other two as they were.
        if (!v.empty()) field_of(initial, i) = v;
    }
    std::vector<ui::TextFieldPtr> fields;
    for (int i = 0; i < 3; ++i)
        fields.push_back(ui::TextField::make({.value = field_of(initial, i),
                                              .dense = true,
                                              .text_size = 13,
                                              .key = std::string("broadcast-") + KEYS[i],
                                              .width = options.field_width}));
    auto form = ui::Column::make(
        {.spacing = 8,
         .tight = true,
         .controls = {ui::Text::make({.value = _("Broadcast output (PdaService)"), .size = 13, .weight = "w600"}),
                      ui::Text::make({.value = _("Match Scan Assistant → Output settings"),
                                      .size = 11,
                                      .color = ui::Colors::ON_SURFACE_VARIANT}),
                      row(_("Action"), fields[0]), row(_("Barcode extra"), fields[1]),
                      row(_("OCR extra"), fields[2])}});
    // Captures the field controls by value, so the reader works after this function returns. A
    // field the user clears yields the default, not the value first loaded.
    auto get_cfg = [fields]() {
        BroadcastSettings out = core::android_devices::default_broadcast_parameter();
        for (int i = 0; i < 3; ++i) {
            std::string v = core::text::trim(fields[i]->value().value_or(""));
            if (!v.empty()) field_of(out, i) = v;
        }
        return out;
    };
    return {form, get_cfg};
}

}  // namespace tessal::views::controls::service::codecastsetup
