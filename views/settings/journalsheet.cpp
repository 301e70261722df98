/*
 * Builds the log panel of the settings screen: a switch for file logging, level and retention
 * choices, the log folder and a sortable table of files with export. All handlers share one
 * `Panel`, which the root control owns and they reach through weak pointers. A handler reads its
 * control through a ref in the panel, stores the setting, passes it to the log module where it
 * takes effect at once, and then redraws the parts concerned. Export measures the file on a worker
 * thread and leaves the copying to the save dialog's client.
 */
#include "views/settings/journalsheet.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "controllers/app.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "platform/fileops.hpp"
#include "platform/localtime.hpp"
#include "ui/page.hpp"
#include "views/settings/panelkit.hpp"
#include "views/settings/sections.hpp"

namespace tessal::views::settings::journalsheet {

namespace fs = std::filesystem;
namespace jk = core::journalkit;
namespace text = core::text;
using sections::card;
using sections::section;

namespace {

// These words are both shown and stored, so they are not translated.
const std::vector<std::string> LOG_LEVELS = {"debug", "info", "warning", "error", "critical"};
// Used for the retention field. It keeps a sign or a decimal point from being typed, but it does
// not limit the range; `on_retention_days` does that.
const ui::InputFilter PORT_DIGITS{.regex_string = "[0-9]", .allow = true};
// Stands for free entry in the retention list. It is never stored: `on_retention` returns before
// saving when it meets this value.
const char* const LOG_RETENTION_CUSTOM = "custom";

struct Preset {
    int days;
    std::string (*label)();  // `_` on a literal, when shown
};
// The list is built once, on the first call. That is why it holds functions for the labels: ready
// strings would stay in the language of that first call.
const std::vector<Preset>& presets() {
    static const std::vector<Preset> p = {{1, [] { return _("1 day"); }},      {7, [] { return _("1 week"); }},
                                          {30, [] { return _("1 month"); }},   {90, [] { return _("3 months"); }},
                                          {180, [] { return _("6 months"); }}, {365, [] { return _("1 year"); }}};
    return p;
}
// Tells whether the list can show a day count itself: 30 is a preset, 45 is not and appears as
// Custom.
bool is_preset(int days) {
    return std::any_of(presets().begin(), presets().end(), [days](const Preset& p) { return p.days == days; });
}

using panelkit::action_button;
using panelkit::cell_text;
using panelkit::error_text;

// The state shared by the handlers. The refs are filled while `build_journalsheet` creates the
// controls, and users of a ref check what `current()` yields first. `app` and `settings` are plain
// references and must outlive the panel.
struct Panel {
    controllers::app::Messages& app;
    models::settings::SettingsStore& settings;
    // Column numbers follow the table: 0 name, 1 size, 2 modified. The panel starts with names in
    // descending order.
    int sort_col = 0;
    bool sort_asc = false;
    ui::Ref<ui::Switch> log_enabled_sw;
    ui::Ref<ui::Dropdown> level_dd;
    ui::Ref<ui::Dropdown> retention_dd;
    ui::Ref<ui::TextField> retention_days_tf;
    ui::Ref<ui::Column> details_block;
    ui::Ref<ui::Container> table_host;
    ui::Ref<ui::Text> folder_problem;

    explicit Panel(controllers::app::Messages& a) : app(a), settings(a.settings) {}
};
using PanelPtr = std::shared_ptr<Panel>;

void update_if_shown(const ui::ControlPtr& c) {
    if (c && c->page()) c->update();
}

// Lists the files anew on each call, so sorting or refreshing also picks up files that have come,
// gone or grown.
std::vector<jk::LogFileInfo> sorted_files(const PanelPtr& p) {
    return detail::sort_files(jk::list_log_files(), p->sort_col, p->sort_asc);
}

// Declared early because the two need each other: the sort handler in `make_table` calls this, and
// this calls `make_table`.
void reload_table(const PanelPtr& p);

// The parameters are taken by value, so the coroutine keeps the panel, path and name alive across
// each wait, even if the settings screen is closed meanwhile.
asio::awaitable<void> export_task(PanelPtr p, fs::path path, std::string name) {
    ui::Page& page = p->app.page;
    // Only the file's length is taken now: the client copies that much of it
    // once the cashier has picked where, so the copy holds what was written
    // before the click and the file never crosses whole. (g++ 12 mishandles
    // temporaries of an awaited call inside a try block: keep them out of it.)
    struct Probe {
        std::int64_t size = 0;
        std::string error;
    };
    // Runs on a worker thread, so it captures only its own copy of the path and touches no
    // control. A failure comes back as text in `error`, and an empty `error` means that `size` is
    // valid.
    auto probe = [path]() -> Probe {
        try {
            return {detail::exportable_size(path), ""};
        } catch (...) {
            return {0, error_text()};
        }
    };
    Probe got = co_await ui::to_thread(std::move(probe));
    if (!got.error.empty()) {
        p->app.snack(got.error);
        co_return;
    }
    ui::SaveFileOptions options{.dialog_title = _("Export log file"),
                                .file_name = name,
                                .file_type = ui::FilePickerFileType::CUSTOM,
                                .allowed_extensions = {"log", "txt"},
                                .src_log_file = platform::files::utf8(path),
                                .src_size = got.size};
    auto saved = co_await panelkit::save_file(page, std::move(options));
    if (!saved.error.empty()) {
        p->app.snack(saved.error);
        co_return;
    }
    // With neither an error nor a path there is nothing to report, and the task ends silently.
    if (saved.path && !saved.path->empty()) p->app.snack(text::fmt(_("Log file exported: %s"), *saved.path));
}

// Looks the name up again, since the table may be older than the folder. A file that has vanished
// since then gives a message, and no task is started.
void export_file(const PanelPtr& p, const std::string& name) {
    std::optional<jk::LogFileInfo> entry;
    for (auto& f : jk::list_log_files()) {
        if (f.name == name) {
            entry = f;
            break;
        }
    }
    if (!entry) {
        p->app.snack(_("Log file not found"));
        return;
    }
    p->app.page.run_task([p, path = entry->path, name]() { return export_task(p, path, name); });
}

ui::ControlPtr make_table(const PanelPtr& p, const std::vector<jk::LogFileInfo>& files) {
    // Handlers in the table hold the panel weakly, so they do not prolong its life and do nothing
    // once it is gone.
    std::weak_ptr<Panel> w = p;
    auto on_sort = [w](ui::Event& e) {
        auto p = w.lock();
        if (!p) return;
        auto choice = panelkit::sort_choice(e);
        p->sort_col = choice.column;
        p->sort_asc = choice.ascending;
        reload_table(p);
    };
    // The order must match the column numbers in `detail::sort_files`; moving a column here
    // without changing them there would sort by the wrong field. The last column holds the export
    // buttons and has no sort handler.
    std::vector<ui::ControlPtr> columns = {
        ui::DataColumn2::make({.size = ui::DataColumnSize::L,
                               .heading_row_alignment = ui::MainAxisAlignment::START,
                               .on_sort = on_sort,
                               .label = ui::Text::make({.value = _("File name")})}),
        ui::DataColumn2::make(
            {.size = ui::DataColumnSize::S, .on_sort = on_sort, .label = ui::Text::make({.value = _("Size")})}),
        ui::DataColumn2::make(
            {.size = ui::DataColumnSize::M, .on_sort = on_sort, .label = ui::Text::make({.value = _("Modified")})}),
        ui::DataColumn2::make({.size = ui::DataColumnSize::S, .label = ui::Text::make({.value = ""})}),
    };
    std::vector<ui::ControlPtr> rows;
    for (const auto& f : files) {
        auto cell = [](ui::ControlPtr c) { return ui::DataCell::make({.content = std::move(c)}); };
        // A copy for the click handler, because `files` belongs to the caller and may be gone by
        // the time of the click.
        const std::string name = f.name;
        // The key joins name, size and whole seconds of the time, so a file that has grown gets a
        // new key. With 1200 bytes and a time of 1700000000.5, "a.log" becomes
        // "a.log:1200:1700000000".
        rows.push_back(ui::DataRow2::make({
            .specific_row_height = 48,
            .cells = {cell(cell_text(f.name)), cell(cell_text(jk::format_byte_size(f.size))),
                      cell(cell_text(detail::fmt_mtime(f.mtime))),
                      cell(action_button(
                          _("Export"), "download_outlined",
                          [w, name](ui::Event&) {
                              if (auto p = w.lock()) export_file(p, name);
                          },
                          std::string(ui::Colors::PRIMARY)))},
            .key = f.name + ":" + std::to_string(f.size) + ":" + std::to_string(static_cast<long long>(f.mtime)),
        }));
    }
    // The stored sort choice is handed back to each new table, so that its header agrees with the
    // order of the rows.
    return ui::DataTable2::make({
        .sort_column_index = p->sort_col,
        .sort_ascending = p->sort_asc,
        .min_width = 640,
        .column_spacing = 12,
        .heading_row_height = 48,
        .data_row_height = 48,
        .show_checkbox_column = false,
        .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
        .border_radius = ui::border_radius::all(8),
        .heading_row_color = ui::Colors::SURFACE_CONTAINER_HIGH,
        .horizontal_margin = 12,
        .show_heading_checkbox = false,
        .horizontal_lines = ui::border::side(1, ui::Colors::OUTLINE_VARIANT),
        .columns = columns,
        .rows = rows,
        .empty = ui::Text::make({.value = _("No log files yet. Enable logging to create them.")}),
        .expand = true,
    });
}

// Replaces the whole table inside its host instead of editing rows. Sorting, the refresh button
// and switching logging on all come through here.
void reload_table(const PanelPtr& p) {
    if (auto host = p->table_host.current()) {
        host->set_content(make_table(p, sorted_files(p)));
        update_if_shown(host);
    }
}

void set_details_visible(const PanelPtr& p, bool show) {
    if (auto d = p->details_block.current()) {
        d->set_visible(show);
        update_if_shown(d);
    }
}

// Why the daily files cannot be written, shown under their folder; empty while they can.
std::string folder_problem_text() {
    auto problem = jk::file_logging_problem();
    if (!problem) return "";
    return text::fmt(_("Daily log files cannot be written here (%s). The log goes to the console only."),
                     problem->reason);
}

// Asks for the state again, so it has to run after logging was started or closed; called earlier
// it would show the previous state.
void show_folder_problem(const PanelPtr& p) {
    if (auto t = p->folder_problem.current()) {
        const std::string said = folder_problem_text();
        t->set_value(said);
        t->set_visible(!said.empty());
        update_if_shown(t);
    }
}

// Only stores the number, and the callers check it first. A running file log is not touched;
// `on_log_enabled` reads the value when logging is switched on again.
void save_retention_days(const PanelPtr& p, long long days) {
    p->settings.set_param("log_retention_days", static_cast<std::int64_t>(days));
    p->app.snack(_("Log retention updated. Takes effect on next app start."));
}

// The choice is stored before logging starts, so the setting stays on even when the folder cannot
// be written. A missing switch or value counts as off.
void on_log_enabled(const PanelPtr& p) {
    auto sw = p->log_enabled_sw.current();
    const bool on = sw && sw->value().value_or(false);
    p->settings.set_param("enable_logging", on);
    if (on) {
        int days =
            jk::resolve_log_retention_days(p->settings.get_int("log_retention_days", jk::DEFAULT_LOG_RETENTION_DAYS));
        // The start comes first, as its outcome decides the rest: on success the message confirms
        // it and the table is reloaded, otherwise the message gives the reason.
        const bool written = jk::start_file_logging(days).has_value();
        std::string lv = text::trim(p->settings.get_param("log_level").value_or(""));
        jk::apply_log_level(lv.empty() ? "info" : lv);
        show_folder_problem(p);
        p->app.snack(written ? _("File logging enabled") : folder_problem_text());
        // If the panel was opened with logging off, its table host is still empty and is filled
        // here.
        if (written) reload_table(p);
    } else {
        jk::close_file_logging();
        show_folder_problem(p);
        p->app.snack(_("File logging disabled"));
    }
    // Follows the switch and not the outcome of the start, so the line with the folder problem can
    // be seen after a failed start.
    set_details_visible(p, on);
}

// Stores the level and applies it at once, unlike retention. An empty choice counts as "info".
void on_level(const PanelPtr& p) {
    auto dd = p->level_dd.current();
    std::string lv = dd ? dd->value().value_or("") : "";
    if (lv.empty()) lv = "info";
    lv = text::lower(text::trim(lv));
    p->settings.set_param("log_level", lv);
    jk::apply_log_level(lv);
    p->app.snack(_("Log level updated"));
}

// A preset is saved at once, while Custom only unlocks the number field and saves nothing until a
// number is entered there. Picking "30" writes 30 into the field, locks it and stores 30.
void on_retention(const PanelPtr& p) {
    auto dd = p->retention_dd.current();
    auto tf = p->retention_days_tf.current();
    if (!dd || !tf) return;
    std::string key = text::trim(dd->value().value_or(""));
    if (key.empty()) key = std::to_string(jk::DEFAULT_LOG_RETENTION_DAYS);
    if (key == LOG_RETENTION_CUSTOM) {
        tf->set_read_only(false);
        update_if_shown(tf);
        return;
    }
    long long days = 0;
    if (auto v = text::to_int(key)) {
        days = *v;
    } else {
        // A key that is no number falls back to the default, and the list is set to match so that
        // it agrees with what is stored.
        days = jk::DEFAULT_LOG_RETENTION_DAYS;
        dd->set_value(std::to_string(days));
        update_if_shown(dd);
    }
    tf->set_value(std::to_string(days));
    // Locking the field also stops `on_retention_days` from treating a later loss of focus as an
    // entry.
    tf->set_read_only(true);
    tf->unset("error_text");
    update_if_shown(tf);
    save_retention_days(p, days);
}

// Runs when the field loses focus and when it is submitted. A locked field shows a preset that
// `on_retention` has already saved, so it is ignored.
void on_retention_days(const PanelPtr& p) {
    auto tf = p->retention_days_tf.current();
    if (!tf || tf->read_only().value_or(false)) return;
    std::string raw = text::trim(tf->value().value_or(""));
    // Text that is no number becomes 0, which the range test below refuses.
    long long n = text::to_int(raw).value_or(0);
    // Long digit runs are no day count: refuse rather than wrap.
    if (raw.size() > 6) n = 0;
    // A refused entry stays in the field with an error, and the stored setting is left alone.
    // "12000" is short enough to be parsed but lies above 9999, and "0" lies below 1.
    if (n < 1 || n > 9999) {
        p->app.snack(_("Invalid retention days. Enter an integer from 1 to 9999."));
        tf->set_error_text(_("Invalid value"));
        update_if_shown(tf);
        return;
    }
    tf->unset("error_text");
    // Writes the parsed number back, so the field shows exactly what is stored.
    tf->set_value(std::to_string(n));
    update_if_shown(tf);
    save_retention_days(p, n);
}

}  // namespace

namespace detail {

// Gives local time and drops fractions of a second. A four-digit year makes 19 characters, which
// fit the buffer with their terminator.
std::string fmt_mtime(double mtime) {
    const std::tm tm = platform::local_time(static_cast<std::time_t>(mtime));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Sorts its own copy; a column other than 1 or 2 means the name. Descending order swaps the
// arguments, because negating `less` would call equal files smaller than each other, which
// `stable_sort` does not allow. Equal files so keep their order both ways: sizes 5, 3, 5
// descending give the first 5, the third, then 3.
std::vector<jk::LogFileInfo> sort_files(std::vector<jk::LogFileInfo> files, int column, bool ascending) {
    auto less = [column](const jk::LogFileInfo& a, const jk::LogFileInfo& b) {
        if (column == 1) return a.size < b.size;
        if (column == 2) return a.mtime < b.mtime;
        return a.name < b.name;
    };
    std::stable_sort(files.begin(), files.end(),
                     [&](const auto& a, const auto& b) { return ascending ? less(a, b) : less(b, a); });
    return files;
}

// Flushes first, so that lines still buffered count towards the length. Opening at the end makes
// `tellg` the size without reading the content. Failures are thrown, and `export_task` turns them
// into text.
std::int64_t exportable_size(const fs::path& path) {
    jk::flush_file_logging();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error(text::fmt(_("Cannot read %s: %s"), path.string(), std::strerror(errno)), ErrorKind::not_found);
    const std::streamoff end = in.tellg();
    // `tellg` reports a failure as -1, which must not be passed on as a size.
    if (end < 0) throw Error(text::fmt(_("Cannot read %s: %s"), path.string(), std::strerror(EIO)), ErrorKind::other);
    return static_cast<std::int64_t>(end);
}

}  // namespace detail

ui::ColumnPtr build_journalsheet(controllers::app::Messages& app) {
    auto p = std::make_shared<Panel>(app);
    std::weak_ptr<Panel> w = p;
    // Turns a plain function on the panel into an event handler that does nothing once the panel
    // is gone.
    auto weak = [w](void (*fn)(const PanelPtr&)) {
        return [w, fn](ui::Event&) {
            if (auto p = w.lock()) fn(p);
        };
    };

    const bool enabled = p->settings.get_bool("enable_logging", false);
    auto sw = ui::Switch::make({.value = enabled, .on_change = weak(on_log_enabled)});
    // Each control has to be stored in the panel, since the handlers find it only there; without
    // this line the switch would be read as off.
    p->log_enabled_sw = sw;

    std::string level = p->settings.get_param("log_level").value_or("");
    level = text::lower(text::trim(level.empty() ? "info" : level));
    // Catches a stored value of blanks alone, which passes the empty test above and is trimmed to
    // "" afterwards. " Warning " becomes "warning" and matches its option.
    if (level.empty()) level = "info";
    ui::DropdownOptions level_options;
    for (const auto& l : LOG_LEVELS) level_options.push_back({l, l});
    auto level_dd =
        ui::Dropdown::make({.value = level, .options = level_options, .on_change = weak(on_level), .expand = true});
    p->level_dd = level_dd;

    std::int64_t saved = p->settings.get_int("log_retention_days", jk::DEFAULT_LOG_RETENTION_DAYS);
    // Zero or less is shown as the default; the stored value itself is not changed here.
    if (saved <= 0) saved = jk::DEFAULT_LOG_RETENTION_DAYS;
    // The size test comes first, so a huge stored number never reaches the cast to `int`. A saved
    // 45 selects Custom and leaves the field open, while 30 selects its preset and locks it.
    const bool custom = saved > 1000000 || !is_preset(static_cast<int>(saved));
    ui::DropdownOptions retention_options;
    for (const auto& pr : presets()) retention_options.push_back({std::to_string(pr.days), pr.label()});
    retention_options.push_back({LOG_RETENTION_CUSTOM, _("Custom")});
    auto retention_dd = ui::Dropdown::make({.value = custom ? std::string(LOG_RETENTION_CUSTOM) : std::to_string(saved),
                                            .options = retention_options,
                                            .on_change = weak(on_retention),
                                            .expand = true});
    p->retention_dd = retention_dd;
    auto retention_tf = ui::TextField::make({
        .value = std::to_string(saved),
        .read_only = !custom,
        .input_filter = PORT_DIGITS,
        .suffix_text = _("days"),
        .keyboard_type = ui::KeyboardType::NUMBER,
        .dense = true,
        .text_align = ui::TextAlign::RIGHT,
        .suffix_style = ui::TextStyle{.size = 12, .color = std::string(ui::Colors::ON_SURFACE_VARIANT)},
        .on_blur = weak(on_retention_days),
        .on_submit = weak(on_retention_days),
        .width = 96,
    });
    p->retention_days_tf = retention_tf;

    const std::string problem = folder_problem_text();
    auto folder_problem = ui::Text::make(
        {.value = problem, .size = 12, .color = ui::Colors::ERROR, .selectable = true, .visible = !problem.empty()});
    p->folder_problem = folder_problem;

    auto switch_card =
        card({section(_("Enable logging"), _("When enabled, write daily log files to disk"), sw, {.trailing = true})});
    auto details_card = card({
        section(_("Log level"), _("Verbosity of application logs"), level_dd),
        section(_("Log retention"),
                text::fmt(
                    _("How long daily log files are kept (default %s days). Choose Custom to enter any number of days"),
                    jk::DEFAULT_LOG_RETENTION_DAYS),
                ui::Row::make({.spacing = 8,
                               .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                               .controls = {retention_dd, retention_tf}})),
        section(_("Log directory"), _("Local path of daily log files"),
                ui::Column::make({.spacing = 4,
                                  .tight = true,
                                  .controls = {ui::Text::make({.value = jk::logs_dir().string(),
                                                               .size = 12,
                                                               .color = ui::Colors::ON_SURFACE_VARIANT,
                                                               .selectable = true}),
                                               folder_problem}})),
    });

    // The table expands, so its host gives it a fixed height inside the scrolling column.
    auto table_host = ui::Container::make({.height = 280});
    p->table_host = table_host;
    // With logging off the files are not listed at all until the switch or a refresh asks for
    // them.
    if (enabled) table_host->set_content(make_table(p, sorted_files(p)));

    auto heading = ui::Row::make({
        .vertical_alignment = ui::CrossAxisAlignment::CENTER,
        .controls =
            {ui::Text::make({.value = _("Log files"), .size = 16, .weight = ui::FontWeight::W_500, .expand = true}),
             ui::IconButton::make({.icon = "refresh", .on_click = weak(reload_table), .tooltip = _("Refresh")})},
    });
    auto details = ui::Column::make({.spacing = 16,
                                     .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                     .tight = true,
                                     .controls = {details_card, heading, table_host},
                                     .visible = enabled});
    // One block holds all that depends on the switch, so `set_details_visible` can show or hide it
    // in one step.
    p->details_block = details;

    // The panel's state lives exactly as long as its root control.
    auto root = ui::Column::make({.spacing = 16,
                                  .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                  .scroll = ui::ScrollMode::AUTO,
                                  .controls = {switch_card, details},
                                  .expand = true});
    root->data = p;
    return root;
}

}  // namespace tessal::views::settings::journalsheet
