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

struct Menu {
    controllers::app::AppController* app;
    models::languages::LanguageStore* store;
    models::settings::SettingsStore* settings;
    std::weak_ptr<ui::PopupMenuButton> btn;

    std::vector<Language> choices() const {
        std::vector<Language> out;
        for (auto& l : store->all({.active_only = true}))
            if (detail::has_pack(l)) out.push_back(l);
        return out;
    }

    std::string stored_lang() const {
        std::string v = trim(settings->get_param("default_lang", ""));
        return v.empty() ? std::string("en") : v;
    }

    // The entry carrying the check mark: the offered language whose stored
    // label is the setting, the active interface language first among equals;
    // the store's loose lookup only when no label matches.
    std::string current_code(const std::vector<Language>& offered) const {
        std::string stored = stored_lang();
        std::string active = lk::get_lang();
        const Language* first = nullptr;
        for (auto& l : offered) {
            if (detail::lang_iso(l) != stored) continue;
            if (l.code == active) return l.code;
            if (!first) first = &l;
        }
        if (first) return first->code;
        auto found = store->find(stored);
        return found ? found->code : std::string();
    }

    void apply(const std::string& code) {
        auto lang = store->activate(code);
        if (!lang) return;
        std::string iso = detail::lang_iso(*lang);
        if (iso.empty()) iso = "en";
        settings->set_param("default_lang", iso);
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
            .on_click = [weak, code = l.code](ui::Event&) {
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

namespace detail {

std::string lang_iso(const Language& lang) {
    for (const std::string& v : {lang.iso_code, lang.po_stem(), lang.code}) {
        std::string t = trim(v);
        if (!t.empty()) return t;
    }
    return {};
}

bool has_pack(const Language& lang) {
    std::string stem = trim(lang.po_stem());
    if (stem.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(lk::po_path(stem), ec);
}

}  // namespace detail

ui::PopupMenuButtonPtr build_tonguepicker(controllers::app::AppController& app) {
    auto btn = ui::PopupMenuButton::make(
        {.icon = ui::Icons::TRANSLATE, .menu_position = ui::PopupMenuPosition::UNDER, .tooltip = _("Language")});
    auto m = std::make_shared<Menu>(Menu{&app, app.db.languages.get(), &app.settings, btn});
    // The button keeps its menu alive; the hook holds it only while the button lives.
    btn->data = m;
    std::weak_ptr<Menu> weak = m;
    app.tonguepicker_rebuild = [weak] {
        if (auto s = weak.lock()) rebuild_items(s);
    };
    rebuild_items(m);
    return btn;
}

}  // namespace tessal::views::controls::language::tonguepicker
