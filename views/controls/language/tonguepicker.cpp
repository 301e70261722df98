/*
 * Fills the language menu, applies a pick and finds the language to start in. build_tonguepicker
 * ties a shared Menu to the button, and rebuild_items fills it from the active languages that have
 * a catalogue file, at once and again whenever the controller's hook is called. A click goes to
 * Menu::apply, which activates the language, stores its ISO code and reloads the translations.
 * start_lang later turns that stored code back into a language through the store's lookup.
 */
#include "views/controls/language/tonguepicker.hpp"

#include <filesystem>
#include <memory>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "models/storefile.hpp"

namespace tessal::views::controls::language::tonguepicker {

using models::languages::Language;
namespace lk = core::translation::lingokit;

namespace {

using core::text::trim;

// Falls through blank candidates: with a blank iso_code the catalogue stem is taken, then the
// code. Empty when all three are blank.
std::string lang_iso(const Language& lang) {
    for (const std::string& v : {lang.iso_code, lang.po_stem(), lang.code}) {
        std::string t = trim(v);
        if (!t.empty()) return t;
    }
    return {};
}

// The error_code overload keeps a file system error from throwing; such a language just counts as
// having no catalogue and is not offered.
bool has_pack(const Language& lang) {
    std::string stem = trim(lang.po_stem());
    if (stem.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(lk::po_path(stem), ec);
}

// Borrows the controller and its stores, which have to outlive the button. btn is weak because the
// button owns this object through its data.
struct Menu {
    controllers::app::Navigation* app;
    models::languages::LanguageStore* store;
    models::settings::SettingsStore* settings;
    std::weak_ptr<ui::PopupMenuButton> btn;

    std::vector<Language> choices() const {
        std::vector<Language> out;
        for (auto& l : store->all({.active_only = true}))
            if (has_pack(l)) out.push_back(l);
        return out;
    }

    // The entry carrying the check mark: the interface language, whatever
    // set it (the stored choice, PELMAR_LANG or LANG); the store's loose
    // lookup when it is named by a label rather than a code.
    std::string current_code(const std::vector<Language>& offered) const {
        const std::string active = lk::get_lang();
        for (auto& l : offered)
            if (l.code == active) return l.code;
        auto found = store->find(active);
        if (!found) return {};
        for (auto& l : offered)
            if (l.code == found->code) return l.code;
        return {};
    }

    // An unknown code changes nothing, as activate then yields no language. The check mark is not
    // moved here; rebuild_items works it out anew.
    void apply(const std::string& code) {
        auto lang = store->activate(code);
        if (!lang) return;
        std::string iso = lang_iso(*lang);
        if (iso.empty()) iso = "en";
        settings->set_param("default_lang", iso);
        // Comes before the message is looked up, so that the confirmation already appears in the
        // new language.
        lk::init_lingokit(lang->code);
        std::string msg = _("Interface language set to %s. Some text may need a restart.");
        if (auto at = msg.find("%s"); at != std::string::npos) msg.replace(at, 2, lang->name);
        app->snack(msg);
        app->refresh_current_view();
    }
};

void rebuild_items(const std::shared_ptr<Menu>& m) {
    auto btn = m->btn.lock();
    if (!btn) return;
    auto offered = m->choices();
    std::string cur = m->current_code(offered);
    std::vector<ui::ControlPtr> items;
    std::weak_ptr<Menu> weak = m;
    for (auto& l : offered) {
        items.push_back(ui::PopupMenuItem::make({
            .checked = l.code == cur,
            .on_click =
                [weak, code = l.code](ui::Event&) {
                    if (auto s = weak.lock()) s->apply(code);
                },
            .content = ui::Text::make({.value = l.name}),
        }));
    }
    btn->set_items(items);
    try {
        btn->update();
    } catch (const std::exception&) {
        // Not on a page (yet, or any more): the items show when it is.
    }
}

}  // namespace

// A stored choice that is blank, unknown to the store or no longer active gives nullopt.
std::optional<std::string> start_lang(models::languages::LanguageStore& store,
                                      models::settings::SettingsStore& settings) {
    std::string stored = trim(settings.get_param("default_lang", ""));
    if (stored.empty()) return std::nullopt;
    auto lang = store.find(stored);
    if (!lang || !lang->active) return std::nullopt;
    return lang->code;
}

ui::PopupMenuButtonPtr build_tonguepicker(controllers::app::Navigation& app) {
    auto btn = ui::PopupMenuButton::make(
        {.icon = ui::Icons::TRANSLATE, .menu_position = ui::PopupMenuPosition::UNDER, .tooltip = _("Language")});
    auto m = std::make_shared<Menu>(Menu{&app, app.db.languages.get(), &app.settings, btn});
    // The button keeps its menu alive; the hook holds it only while the button lives.
    btn->data = m;
    std::weak_ptr<Menu> weak = m;
    // Each build replaces the hook, so it refills the button built last; once that button is gone
    // the call does nothing.
    app.tonguepicker_rebuild = [weak] {
        if (auto s = weak.lock()) rebuild_items(s);
    };
    rebuild_items(m);
    return btn;
}

}  // namespace tessal::views::controls::language::tonguepicker
