/*
 * Builds the settings screen: a rail of sections beside the content of the one picked. `build_at`
 * takes the table from `all_sections`, builds the wanted section and wires a select handler that
 * builds the picked section afresh and brings the rail into step with it. The key of the open
 * section sits in one shared string, which the handler writes and `section_of` reads through the
 * view's `data`. Handlers capture `app` by reference, so it has to outlive the screen.
 */
#include "views/settings.hpp"

#include <algorithm>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "services/upgradeclock.hpp"
#include "services/webportal.hpp"
#include "ui/page.hpp"
#include "views/controls/about.hpp"
#include "views/controls/language/tonguepicker.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/partrail.hpp"
#include "views/controls/theme/darkswitch.hpp"
#include "views/controls/theme/huepicker.hpp"
#include "views/settings/journalsheet.hpp"
#include "views/settings/sections.hpp"
#include "views/settings/tonguesheet.hpp"

namespace tessal::views::settings {

namespace {

using sections::card;
using sections::section;
namespace partrail = controls::partrail;

ui::ControlPtr appearance(Navigation& app) {
    return card({
        section(_("Light or dark"), _("Switch between the light and the dark look."),
                controls::theme::darkswitch::build_darkswitch(app.page, &app.settings), {.trailing = true}),
        section(_("Theme colour"), _("The colour the whole interface takes its tones from."),
                controls::theme::huepicker::build_huepicker(app.page, &app.settings), {.trailing = true}),
        section(_("Language"), _("The language of the station's own screens."),
                controls::language::tonguepicker::build_tonguepicker(app), {.trailing = true}),
    });
}

// The loopback bridge port: where the port-busy alert sends the user.
ui::ControlPtr bridge(Navigation& app) {
    auto port = app.settings.get_int("js_vevivi_port", services::webportal::DEFAULT_JS_VEVIVI_PORT);
    auto field = ui::TextField::make({.value = std::to_string(port),
                                      .input_filter = ui::InputFilter{.regex_string = "[0-9]", .allow = true},
                                      .keyboard_type = ui::KeyboardType::NUMBER,
                                      .key = "js_vevivi_port",
                                      .width = 140});
    auto save = ui::FilledButton::make({.text = _("Save"), .key = "js_vevivi_port-save"});
    ui::Ref<ui::TextField> field_ref = field;
    // The field is reached through its ref, and the click does nothing when that no longer yields
    // a field. A refused value leaves the stored port as it was.
    save->set_on_click([&app, field_ref](ui::Event&) {
        auto field = field_ref.current();
        if (!field) return;
        std::string v = core::text::trim(field->value().value_or(""));
        // 65535 has five digits, so longer input is treated as no number without being parsed.
        // "70000" passes this length test and then fails the range test below.
        auto n = v.size() <= 5 ? core::text::to_int(v) : std::nullopt;
        if (!n || *n < 1 || *n > 65535) {
            field->set_error_text(_("Enter a port from 1 to 65535"));
            field->update();
            return;
        }
        // Removes the message that an earlier refused try may have left, since a valid value would
        // otherwise still be shown with an error.
        field->unset("error_text");
        app.settings.set_param("js_vevivi_port", std::to_string(*n));
        field->update();
        app.snack(_("Saved. The bridge uses the new port when a point of sale opens."));
    });
    return card({section(_("JS bridge port"), _("The port the point-of-sale page reaches the station on."),
                         ui::Row::make({.spacing = 8,
                                        .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                                        .tight = true,
                                        .controls = {field, save}}))});
}

ui::ControlPtr about(Navigation& app) {
    auto check = ui::OutlinedButton::make({.text = _("Check for updates"),
                                           .icon = "system_update_alt",
                                           .on_click = [&app](ui::Event&) { app.check_for_updates_manual(); },
                                           .key = "check-updates"});
    // The result can be empty; the version row then shows an empty text.
    auto version = services::upgradeclock::load_about_info("linux");
    return card({
        section(_("Version"), _("The release of the station running now."),
                ui::Text::make({.value = version ? version->version : "", .size = 14, .selectable = true}),
                {.trailing = true}),
        section(_("Updates"), _("Look for a newer release of the station."), check, {.trailing = true}),
        section(_("About"), _("The station's name, version and the web view's engine."),
                controls::about::build_about_button(&app), {.trailing = true}),
    });
}

// `key` is the fixed name used to find a section, while `label` is translated text for display
// only. `build` is called again on each pick, so it must not rely on being run once.
struct Section {
    std::string label;
    std::string key;
    std::function<ui::ControlPtr(Navigation&)> build;
};

// The order counts: the entries are handed to the rail in this order, and the first one is the
// fallback of `build_at`. Keys must differ, because the select handler acts on every entry that
// matches. Labels are translated anew on each call.
std::vector<Section> all_sections() {
    return {
        {_("Appearance"), "appearance", appearance},
        {_("Languages"), "languages",
         [](Navigation& app) -> ui::ControlPtr {
             // The panel's tabs and table expand: give them a bounded height.
             return ui::Container::make({.content = tonguesheet::build_tonguesheet(app), .height = 560});
         }},
        {_("Logs"), "logs", [](Navigation& app) -> ui::ControlPtr { return journalsheet::build_journalsheet(app); }},
        {_("Point-of-sale bridge"), "bridge", bridge},
        {_("About"), "about", about},
    };
}

}  // namespace

ui::ViewPtr build(Navigation& app) { return build_at(app, "appearance"); }

ui::ViewPtr build_at(Navigation& app, const std::string& section) {
    auto sections = all_sections();
    auto start = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.key == section; });
    // An unknown key, "" included, opens the first section, so `start` can be dereferenced from
    // here on.
    if (start == sections.end()) start = sections.begin();
    partrail::SectionEntries entries;
    for (const auto& s : sections) entries.push_back({s.label, s.key});

    auto main = ui::Container::make({.padding = ui::padding::all(24), .expand = true});
    main->set_content(start->build(app));

    auto nav_ref = std::make_shared<partrail::NavRef>();
    // Held by shared pointer because the handler runs long after this function has returned and
    // still has to write to it.
    auto current = std::make_shared<std::string>(start->key);
    ui::Ref<ui::Container> main_ref = main;
    // Rebuilt on every pick so that each section shows what is stored now.
    auto on_select = std::make_shared<partrail::SelectHandler>();
    *on_select = [&app, main_ref, nav_ref, current, entries, sections,
                  weak = std::weak_ptr(on_select)](const std::string& key) {
        auto main = main_ref.current();
        if (!main) return;
        for (const auto& s : sections) {
            if (s.key != key) continue;
            *current = key;
            main->set_content(s.build(app));
            if (auto sel = weak.lock())
                partrail::sync_partrail(*nav_ref, entries, key, *sel, controls::navigation::is_desktop_nav(app),
                                        {.title = _("Settings")});
            // A control that is not on a page is only changed, not redrawn.
            if (main->page()) main->update();
            if (auto nav = nav_ref->current(); nav && nav->page()) nav->update();
        }
    };
    auto body =
        partrail::section_page_body(app, *nav_ref, entries, *current, *on_select, main, {.title = _("Settings")});
    // The body owns the handler. The handler refers to itself only weakly, as a strong reference
    // would be a cycle that is never freed; without this owner the `lock` would fail after the
    // return and a pick would no longer sync the rail.
    body->data = std::make_pair(nav_ref, on_select);

    auto view = ui::View::make({.route = "/settings", .padding = 0});
    // The view gets the same string the handler writes to, so it tells the section picked last and
    // not just the one opened first.
    view->data = current;
    return controls::navigation::attach_primary_nav(
        app, view, {.selected_index = controls::navigation::NAV_SETTINGS, .body = body});
}

// The pointer form of `any_cast` yields null when `data` holds another type, so a view of another
// kind gives "" and no exception.
std::string section_of(const ui::ControlPtr& view) {
    if (!view) return {};
    if (auto* current = std::any_cast<std::shared_ptr<std::string>>(&view->data); current && *current) return **current;
    return {};
}

}  // namespace tessal::views::settings
