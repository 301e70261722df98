/*
 * Builds the language panel of the settings: a searchable, sortable table with enable, disable,
 * export and import, and a second tab where active languages are dragged into order. One shared
 * Panel holds the query, the sort choice and references to the two lists. Handlers change the
 * store or that state first and then rebuild the affected list from the store, so the screen is
 * derived from stored data. Export and import run as page tasks because they wait for a file
 * dialog. The tabs control owns the Panel, and the handlers reach it through weak pointers.
 */
#include "views/settings/tonguesheet.hpp"

#include <algorithm>
#include <filesystem>

#include "controllers/app.hpp"
#include <fstream>

#include <stdlib.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "models/storefile.hpp"
#include "ui/page.hpp"
#include "views/settings/panelkit.hpp"

namespace tessal::views::settings::tonguesheet {

namespace fs = std::filesystem;
namespace text = core::text;
namespace lk = core::translation::lingokit;
using models::languages::Language;
using models::languages::LanguageStore;

namespace {

bool has_language_pack(const Language& lang) {
    const std::string stem = lang.po_stem();
    // Without a stem there is no file name to look for, so the language counts as having no pack.
    if (stem.empty()) return false;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined reads as no pack instead of
    // throwing while the table is built.
    return fs::exists(lk::po_path(stem), ec);
}

bool lang_matches(const Language& lang, const std::optional<std::string>& query) {
    std::string q = text::lower(text::trim(query.value_or("")));
    if (q.empty()) return true;
    // The three fields are searched as one lower-case string. German, de_DE and de become "german
    // de_de de", so both "DE_" and "german de" match.
    std::string hay = text::lower(lang.name + " " + lang.code + " " + lang.iso_code);
    return hay.find(q) != std::string::npos;
}

}  // namespace

namespace detail {

std::string direction_label(const std::optional<std::string>& direction) {
    // An absent or empty direction counts as ltr, and case and outer blanks are ignored: " RTL "
    // becomes rtl. A value that is neither right-to-left spelling gets the left-to-right label.
    std::string d = text::lower(text::trim(direction.value_or("").empty() ? "ltr" : *direction));
    return d == "rtl" || d == "right-to-left" ? _("Right-to-Left") : _("Left-to-Right");
}

bool is_template_lang(const Language& lang) {
    // Either sign is enough: the template's stem or the code en_US. Export and import both rely on
    // this test to leave the template alone.
    return lang.po_stem() == lk::TEMPLATE_LANG || text::trim(lang.code) == "en_US";
}

std::vector<Language> sort_langs(std::vector<Language> langs, std::optional<int> column, bool ascending) {
    // No column means no sorting: the languages stay in the order they came in, which is how a
    // hand-made order stays visible.
    if (!column) return langs;
    // Compared member by member in declaration order: a, then b, then s. The numbers group the
    // rows and the text orders them within a group.
    struct Key {
        int a = 0, b = 0;
        std::string s;
        auto operator<=>(const Key&) const = default;
    };
    // The case numbers are the column positions in make_columns, so moving a column there means
    // changing them here. Columns 1 and 3 both show the code and share a key.
    auto key = [&](const Language& l) -> Key {
        switch (*column) {
            case 1:
            case 3:
                return {0, 0, text::lower(l.code)};
            case 2:
                return {0, 0, text::lower(l.iso_code)};
            case 4:
                return {0, 0, text::lower(l.direction)};
            case 5:
                // Smaller sorts first, so languages with a pack lead, and active ones lead among
                // those. A disabled language with a pack gets {0, 1} and comes before an active
                // one without a pack, {1, 0}.
                return {has_language_pack(l) ? 0 : 1, l.active ? 0 : 1, text::lower(l.name)};
            case 6:
                return {l.active ? 0 : 1, has_language_pack(l) ? 0 : 1, text::lower(l.name)};
            default:
                return {0, 0, text::lower(l.name)};
        }
    };
    // Each key is computed once up front. The pack test asks the file system, and doing that
    // inside the comparator would repeat it for every comparison.
    std::vector<std::pair<Key, Language>> keyed;
    keyed.reserve(langs.size());
    // std::move is only a cast here: key(l) has already returned its own strings by the time the
    // pair's constructor moves the language out.
    for (auto& l : langs) keyed.emplace_back(key(l), std::move(l));
    // Descending swaps the operands instead of reversing the result, so languages with equal keys
    // keep their incoming order in both directions.
    std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& x, const auto& y) {
        return ascending ? x.first < y.first : y.first < x.first;
    });
    std::vector<Language> out;
    out.reserve(keyed.size());
    for (auto& [k, l] : keyed) out.push_back(std::move(l));
    return out;
}

}  // namespace detail

namespace {

using panelkit::cell_text;
using panelkit::error_text;

// Everything one panel shares between its handlers. Controls are held weakly:
// they own the handlers that hold this state.
struct Panel {
    // Held by reference, as is the store below, so both must outlive the panel and any dialog task
    // still holding it.
    controllers::app::Navigation& app;
    std::function<void()> on_changed;
    LanguageStore& store;
    // Starts on the language pack column. An empty value means the store's order, which on_reorder
    // selects after a drag.
    std::optional<int> sort_col = 5;
    bool sort_asc = true;
    std::string query;
    ui::Ref<ui::Container> table_host;
    ui::Ref<ui::ReorderableListView> reorder_list;

    Panel(controllers::app::Navigation& a, std::function<void()> cb)
        : app(a), on_changed(std::move(cb)), store(*a.db.languages) {}

    // Reads the store afresh on each call, disabled languages included, then filters by the query
    // and sorts what is left.
    std::vector<Language> sorted_langs() {
        std::vector<Language> kept;
        for (auto& l : store.all({.active_only = false}))
            if (lang_matches(l, query)) kept.push_back(std::move(l));
        return detail::sort_langs(std::move(kept), sort_col, sort_asc);
    }
};
using PanelPtr = std::shared_ptr<Panel>;

void reload_list(const PanelPtr& p);
void export_lang(const PanelPtr& p, const std::string& code);

void activate(const PanelPtr& p, const std::string& code) {
    // The store is changed first: if it throws, neither the picker nor the table has been touched
    // and no success message appears.
    p->store.activate(code);
    p->app.refresh_tonguepicker();
    p->app.snack(_("Language enabled"));
    reload_list(p);
}

void deactivate(const PanelPtr& p, const std::string& code) {
    // The language is read on both sides of the call because that is how a refusal shows: active
    // before and still active after means the store kept it on.
    auto before = p->store.get(code);
    p->store.deactivate(code);
    auto after = p->store.get(code);
    if (before && after && before->active && after->active) {
        p->app.snack(_("At least one language must remain active"));
        reload_list(p);
        return;
    }
    // The default language may be stored as an ISO code, a pack stem or a full code, so it is
    // compared with all three in lower case. An unset default matches nothing.
    std::string current = text::lower(text::trim(p->app.settings.get_param("default_lang").value_or("")));
    if (before && !current.empty() &&
        (current == text::lower(before->iso_code) || current == text::lower(before->po_stem()) ||
         current == text::lower(before->code))) {
        // The first language still active takes over as default. Its ISO code is preferred, then
        // its stem, then "en"; with ISO code fr the setting becomes fr. If none is active, the
        // setting stays as it was.
        auto active = p->store.all({.active_only = true});
        if (!active.empty()) {
            const Language& first = active.front();
            std::string next = !first.iso_code.empty()    ? first.iso_code
                               : !first.po_stem().empty() ? first.po_stem()
                                                          : "en";
            next = text::trim(next);
            p->app.settings.set_param("default_lang", next);
            // The screen must not stay in a language the user just switched off.
            if (text::lower(lk::get_lang()) == text::lower(before->code) ||
                text::lower(lk::resolve_po_stem(lk::get_lang())) == text::lower(before->po_stem())) {
                lk::init_lingokit(first.code);
            }
        }
    }
    // Comes after the possible language switch, so the message below is looked up in the language
    // now in use.
    p->app.refresh_tonguepicker();
    p->app.snack(_("Language disabled"));
    reload_list(p);
}

ui::RowPtr action_cell(const PanelPtr& p, const Language& lang, bool can_disable) {
    std::vector<ui::ControlPtr> buttons;
    std::weak_ptr<Panel> w = p;
    // Copied because the handlers run long after the list that lang belongs to is gone. They look
    // the language up again by this code.
    const std::string code = lang.code;
    if (!detail::is_template_lang(lang)) {
        buttons.push_back(panelkit::action_icon(
            _("Export"), "download_outlined",
            [w, code](ui::Event&) {
                if (auto p = w.lock()) export_lang(p, code);
            },
            std::string(ui::Colors::PRIMARY)));
    }
    // An active language gets Disable only if the caller allows it, and an inactive one gets
    // Enable, so a row never offers both.
    if (lang.active && can_disable) {
        buttons.push_back(panelkit::action_icon(_("Disable"), "close", [w, code](ui::Event&) {
            if (auto p = w.lock()) deactivate(p, code);
        }));
    }
    if (!lang.active) {
        buttons.push_back(panelkit::action_icon(
            _("Enable"), "check",
            [w, code](ui::Event&) {
                if (auto p = w.lock()) activate(p, code);
            },
            std::string(ui::Colors::PRIMARY)));
    }
    return ui::Row::make({.spacing = 0, .tight = true, .controls = buttons});
}

std::vector<ui::ControlPtr> make_columns(const PanelPtr& p) {
    std::weak_ptr<Panel> w = p;
    // One handler serves all sortable columns: the event itself carries the column index and
    // direction. The choice is stored in the panel, so it survives later rebuilds of the table.
    auto on_sort = [w](ui::Event& e) {
        auto p = w.lock();
        if (!p) return;
        auto choice = panelkit::sort_choice(e);
        p->sort_col = choice.column;
        p->sort_asc = choice.ascending;
        reload_list(p);
    };
    struct Col {
        std::string header;
        const char* size;
    };
    // The order here is a contract with two other places: the cells in make_rows must follow it,
    // and sort_langs switches on these positions, from 0 for the name to 6 for active.
    const std::vector<Col> cols = {
        {_("Language Name"), ui::DataColumnSize::L}, {_("Locale Code"), ui::DataColumnSize::M},
        {_("ISO Code"), ui::DataColumnSize::S},      {_("URL Code"), ui::DataColumnSize::S},
        {_("Direction"), ui::DataColumnSize::M},     {_("Language Pack"), ui::DataColumnSize::M},
        {_("Active"), ui::DataColumnSize::S}};
    std::vector<ui::ControlPtr> out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        ui::DataColumn2::Options o{
            .size = cols[i].size, .on_sort = on_sort, .label = ui::Text::make({.value = cols[i].header})};
        if (i == 0) o.heading_row_alignment = ui::MainAxisAlignment::START;
        out.push_back(ui::DataColumn2::make(o));
    }
    // The row buttons' column: an empty heading, not sorted.
    out.push_back(ui::DataColumn2::make({.size = ui::DataColumnSize::M, .label = ui::Text::make({.value = ""})}));
    return out;
}

std::vector<ui::ControlPtr> make_rows(const PanelPtr& p, const std::vector<Language>& langs) {
    // Asked once for the whole table. With a single installed language no row gets a Disable
    // button.
    const bool can_disable = p->store.get_installed().size() > 1;
    std::vector<ui::ControlPtr> rows;
    for (const Language& l : langs) {
        const bool pack = has_language_pack(l);
        auto cell = [](ui::ControlPtr c) { return ui::DataCell::make({.content = std::move(c)}); };
        // Each row needs one cell per column, counting the unnamed column for the buttons. The
        // checkboxes are disabled because they only display state; changes go through the buttons.
        rows.push_back(ui::DataRow2::make({
            .specific_row_height = 48,
            .cells = {cell(cell_text(l.name)), cell(cell_text(l.code)),
                      cell(cell_text(l.iso_code.empty() ? l.code : l.iso_code)), cell(cell_text(l.code)),
                      cell(cell_text(detail::direction_label(l.direction))),
                      cell(ui::Checkbox::make({.value = pack, .disabled = true})),
                      cell(ui::Checkbox::make({.value = l.active, .disabled = true})),
                      cell(action_cell(p, l, can_disable))},
            .key = l.code + ":" + (pack ? "1" : "0") + ":" + (l.active ? "1" : "0"),
        }));
    }
    return rows;
}

ui::ControlPtr make_table(const PanelPtr& p, const std::vector<Language>& langs) {
    ui::DataTable2::Options o{
        .sort_ascending = p->sort_asc,
        // Fits the section's pane of a window of 1280; narrower, it scrolls.
        .min_width = 840,
        .column_spacing = 12,
        .heading_row_height = 48,
        .data_row_height = 48,
        .show_checkbox_column = false,
        .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
        .border_radius = ui::border_radius::all(8),
        .heading_row_color = ui::Colors::SURFACE_CONTAINER_HIGH,
        .horizontal_margin = 12,
        .bottom_margin = 8,
        .show_heading_checkbox = false,
        .horizontal_lines = ui::border::side(1, ui::Colors::OUTLINE_VARIANT),
        .columns = make_columns(p),
        .rows = make_rows(p, langs),
        .empty = ui::Text::make({.value = _("No languages")}),
        .expand = true,
    };
    // Left unset after a manual reorder, so no heading claims to be the sorted one.
    if (p->sort_col) o.sort_column_index = *p->sort_col;
    return ui::DataTable2::make(o);
}

void reload_list(const PanelPtr& p) {
    // The host is held weakly and may be gone, in which case there is nothing to redraw. An
    // unmounted host still gets its new content but is not updated.
    if (auto host = p->table_host.current()) {
        host->set_content(make_table(p, p->sorted_langs()));
        if (host->page()) host->update();
    }
    // Runs on each reload, so sorting, typing in the search and returning to the list tab notify
    // the owner too, not only changes to languages.
    if (p->on_changed) p->on_changed();
}

std::vector<ui::ControlPtr> reorder_tiles(const PanelPtr& p) {
    std::vector<ui::ControlPtr> tiles;
    for (const Language& l : p->store.all({.active_only = true})) {
        auto tile = ui::ListTile::make(
            {.title = ui::Text::make({.value = l.name}), .subtitle = ui::Text::make({.value = l.code}), .key = l.code});
        // on_reorder reads the code back from here with a cast to std::string, so the stored type
        // has to stay exactly that.
        tile->data = l.code;
        tiles.push_back(tile);
    }
    return tiles;
}

void reload_reorder(const PanelPtr& p) {
    if (auto list = p->reorder_list.current()) {
        list->set_controls(reorder_tiles(p));
        if (list->page()) list->update();
    }
}

void on_reorder(const PanelPtr& p, const ui::Event& e) {
    auto list = p->reorder_list.current();
    if (!list) return;
    // A missing or unreadable index counts as 0. If both are missing, the first tile moves onto
    // itself and the same order is stored again.
    auto index = [&](const char* k) -> long long {
        if (!e.data.is_object() || !e.data.contains(k)) return 0;
        return text::int_of(e.data[k]).value_or(0);
    };
    const long long from = index("old_index"), to = index("new_index");
    auto tiles = list->controls();
    const long long n = static_cast<long long>(tiles.size());
    // Checked before any iterator arithmetic. After the erase the list has n - 1 tiles, so the
    // largest allowed target, n - 1, is its end and still a valid insert position.
    if (from < 0 || from >= n || to < 0 || to >= n) return;
    auto moved = tiles[static_cast<std::size_t>(from)];
    // The target counts positions after the removal. Moving 0 to 2 in a, b, c, d first leaves b,
    // c, d and then gives b, c, a, d.
    tiles.erase(tiles.begin() + from);
    tiles.insert(tiles.begin() + to, moved);
    std::vector<std::string> codes;
    for (const auto& t : tiles) {
        // The pointer form of any_cast gives null on another type instead of throwing, so a tile
        // without a code is left out of the stored order.
        const auto* d = std::any_cast<std::string>(&t->data);
        if (d && !d->empty()) codes.push_back(*d);
    }
    try {
        // Stored before the list control receives the new order. On failure the tiles are rebuilt
        // from the store and the exception goes on to the caller.
        p->store.reorder(codes);
    } catch (...) {
        // The list on screen must not claim an order that was not stored.
        reload_reorder(p);
        throw;
    }
    list->set_controls(std::move(tiles));
    // Dropping the sort column makes the table follow the store's order the next time it is built.
    p->sort_col = std::nullopt;
    p->app.refresh_tonguepicker();
    p->app.snack(_("Language order updated"));
    if (list->page()) list->update();
    if (p->on_changed) p->on_changed();
}

// Both parameters are taken by value so that they live in the coroutine's frame while the dialog
// is open. The byte count of po is needed again afterwards.
asio::awaitable<void> export_task(PanelPtr p, lk::ExportedPo po) {
    ui::Page& page = p->app.page;
    ui::SaveFileOptions options{.dialog_title = _("Export language pack"),
                                .file_name = po.file_name,
                                .file_type = ui::FilePickerFileType::CUSTOM,
                                .allowed_extensions = {"po"},
                                .src_bytes = po.bytes};
    auto saved = co_await panelkit::save_file(page, std::move(options));
    if (!saved.error.empty()) {
        p->app.snack(saved.error);
        co_return;
    }
    const std::optional<std::string>& path = saved.path;
    // No path and no error means the user cancelled, which needs no message.
    if (!path || path->empty()) co_return;
    // The dialog writes the bytes; say so only when they are there.
    std::error_code ec;
    // The size is asked only for a regular file. If the pack has 5000 bytes and the file 4096, the
    // export is reported as failed.
    if (!fs::is_regular_file(*path, ec) || fs::file_size(*path, ec) != po.bytes.size() || ec) {
        p->app.snack(text::fmt(_("Language pack could not be written: %s"), *path));
        co_return;
    }
    p->app.snack(text::fmt(_("Language pack exported: %s"), *path));
}

void export_lang(const PanelPtr& p, const std::string& code) {
    auto lang = p->store.get(code);
    if (!lang) {
        p->app.snack(_("Language not found"));
        return;
    }
    // The table gives the template no export button; the check here keeps the rule for other
    // callers as well.
    if (detail::is_template_lang(*lang)) return;
    lk::ExportedPo po;
    try {
        po = lk::export_po(lang->code);
    } catch (...) {
        p->app.snack(error_text());
        return;
    }
    // The closure owns the exported bytes and a strong pointer to the panel, since this function
    // returns before the task is done. The task receives copies of both.
    p->app.page.run_task([p, po = std::move(po)]() { return export_task(p, po); });
}

// A copy of a picked file that has bytes but no path, in a folder of its own
// so that it never lands on another file and two imports never meet.
struct PrivateCopy {
    fs::path dir;
    fs::path file;
    PrivateCopy(const std::string& picked_name, const std::vector<std::uint8_t>& bytes) {
        // mkdtemp replaces the six X characters in place, so the string must be writable, and it
        // holds the real folder name only after the call.
        std::string tmpl = (fs::temp_directory_path() / "tessal-import-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw Error(_("Cannot create a temporary folder"), ErrorKind::other);
        dir = tmpl;
        // Only the last part of the picked name is kept: "packs/de.po" becomes "de.po". A name
        // that is empty or means a folder falls back to import.po.
        std::string name = fs::path(picked_name).filename().string();
        if (name.empty() || name == "." || name == "..") name = "import.po";
        file = dir / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw Error(text::fmt(_("Cannot write %s"), file.string()), ErrorKind::other);
    }
    // Removes the folder along with the file. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    ~PrivateCopy() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

asio::awaitable<void> import_task(PanelPtr p) {
    ui::Page& page = p->app.page;
    ui::PickFilesOptions options{.dialog_title = _("Import language pack"),
                                 .file_type = ui::FilePickerFileType::CUSTOM,
                                 .allowed_extensions = {"po"},
                                 .allow_multiple = false,
                                 .with_data = true};
    auto picked = co_await panelkit::pick_files(page, std::move(options));
    if (!picked.error.empty()) {
        p->app.snack(picked.error);
        co_return;
    }
    const auto& files = picked.files;
    if (!files || files->empty()) co_return;
    // Refers into picked, which stays in the coroutine's frame until the task ends.
    const ui::PickedFile& chosen = files->front();
    std::string message;
    bool imported = false;
    try {
        // Declared inside the try block so that the temporary file exists for both detection and
        // import and is removed before the result is shown.
        std::optional<PrivateCopy> copy;
        fs::path src;
        // A real path is used directly. The bytes are written to a private copy only when the
        // picker gave no path.
        if (chosen.path && !chosen.path->empty()) {
            src = *chosen.path;
        } else if (chosen.bytes) {
            copy.emplace(chosen.name, *chosen.bytes);
            src = copy->file;
        } else {
            p->app.snack(_("No file selected"));
            co_return;
        }
        auto tokens = lk::detect_po_lang_tokens(src);
        std::optional<Language> lang;
        // The first token the store can find decides the language; later ones are not tried. An
        // unmatched token leaves lang empty, so after the loop it holds a match or nothing.
        for (const auto& t : tokens) {
            if ((lang = p->store.find(t))) break;
        }
        if (tokens.empty()) {
            message = _("Cannot detect language from this file");
        } else if (!lang) {
            message = _("Language not found");
        } else if (detail::is_template_lang(*lang)) {
            message = _("Cannot import template language");
        } else {
            fs::path dest = lk::import_po(lang->code, src, {.merge = true});
            // The texts in use were loaded before the import, so the language on screen is
            // initialised again to pick up the new pack.
            if (lk::get_lang() == lang->code) lk::init_lingokit(lang->code);
            message = text::fmt(_("Language pack imported: %s"), dest.filename().string());
            imported = true;
        }
    } catch (...) {
        message = error_text();
    }
    p->app.snack(message);
    // Only a successful import can change the pack column, so other outcomes leave the table as it
    // is.
    if (imported) reload_list(p);
}

void import_pack(const PanelPtr& p) {
    // The captured strong pointer keeps the panel alive while the dialog is open, even if the
    // settings screen is closed meanwhile.
    p->app.page.run_task([p]() { return import_task(p); });
}

}  // namespace

ui::TabsPtr build_tonguesheet(controllers::app::Navigation& app, BuildTonguesheetOptions options) {
    auto p = std::make_shared<Panel>(app, std::move(options.on_changed));
    // Handlers capture this weak pointer and do nothing once the panel is gone. It can be locked
    // after this function returns because the tabs keep a strong one.
    std::weak_ptr<Panel> w = p;

    auto table_host = ui::Container::make({.expand = true});
    p->table_host = table_host;

    auto search = ui::SearchBar::make({
        .bar_hint_text = _("Search languages…"),
        .on_change =
            [w](ui::Event& e) {
                auto p = w.lock();
                if (!p) return;
                std::string q;
                if (e.control)
                    q = e.control->get("value").is_string() ? e.control->get("value").get<std::string>() : "";
                // Stored in the panel so that later sorts and reloads keep the filter. A value
                // that is not a string clears it.
                p->query = q;
                reload_list(p);
            },
        .bar_leading = ui::Icon::make({.name = "search", .size = 18}),
        .expand = true,
        .height = 40,
    });
    auto import_btn = ui::FilledButton::make({.text = _("Import"),
                                              .icon = "upload_file_outlined",
                                              .on_click =
                                                  [w](ui::Event&) {
                                                      if (auto p = w.lock()) import_pack(p);
                                                  },
                                              .height = 40});
    auto top_row = ui::Row::make(
        {.spacing = 8, .vertical_alignment = ui::CrossAxisAlignment::CENTER, .controls = {search, import_btn}});
    ui::Column::Options list_options;
    list_options.spacing = 12;
    list_options.controls = {top_row, table_host};
    list_options.expand = true;
    auto list_page = ui::Column::make(list_options);

    auto reorder_list = ui::ReorderableListView::make({
        .on_reorder =
            [w](ui::Event& e) {
                if (auto p = w.lock()) on_reorder(p, e);
            },
        .controls = reorder_tiles(p),
        .expand = true,
    });
    p->reorder_list = reorder_list;
    auto reorder_host = ui::Container::make({.content = reorder_list, .expand = true});

    // The table is filled directly and not through reload_list, so on_changed is not called while
    // the panel is still being built.
    table_host->set_content(make_table(p, p->sorted_langs()));

    auto tab_label = [](const char* icon, const std::string& label) {
        return ui::Row::make(
            {.spacing = 6,
             .tight = true,
             .controls = {ui::Icon::make({.name = icon, .size = 18}), ui::Text::make({.value = label})}});
    };
    auto tabs = ui::Tabs::make({
        .selected_index = 0,
        .on_change =
            [w](ui::Event& e) {
                auto p = w.lock();
                if (!p) return;
                long long idx = 0;
                if (e.control) idx = text::int_of(e.control->get("selected_index")).value_or(0);
                // Each tab is rebuilt when it is shown, because an action on one does not redraw
                // the other: a language enabled in the list gets its tile here.
                if (idx == 0) {
                    reload_list(p);
                } else {
                    reload_reorder(p);
                }
            },
        .tabs = {ui::Tab::make({.tab_content = tab_label("list", _("List")), .content = list_page}),
                 ui::Tab::make({.tab_content = tab_label("sort", _("Ordering")), .content = reorder_host})},
        .expand = true,
    });
    // The panel's state lives exactly as long as its tabs.
    tabs->data = p;
    return tabs;
}

}  // namespace tessal::views::settings::tonguesheet
