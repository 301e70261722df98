/*
 * Builds the small controls that settings tables repeat, and runs file dialogs as coroutines. A
 * dialog function mounts a fresh picker on the page, awaits its answer and unmounts it again. The
 * caller receives one outcome value holding either the result or a failure text, so an error in
 * the awaited call arrives as data and not as an exception.
 */
#include "views/settings/panelkit.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "ui/page.hpp"

namespace tessal::views::settings::panelkit {

namespace text = core::text;

ui::TextPtr cell_text(const std::string& value) {
    return ui::Text::make({.value = value, .max_lines = 1, .overflow = ui::TextOverflow::ELLIPSIS});
}

ui::TextButtonPtr action_button(const std::string& label, const std::string& icon, ui::Handler on_click,
                                std::optional<std::string> color) {
    ui::Icon::Options io{.name = icon, .size = 16};
    if (color) io.color = *color;
    auto content = ui::Row::make(
        {.spacing = 4, .tight = true, .controls = {ui::Icon::make(io), ui::Text::make({.value = label, .size = 13})}});
    return ui::TextButton::make(
        {.style = {{"padding", ui::padding::symmetric(4, 0)}}, .on_click = std::move(on_click), .content = content});
}

ui::IconButtonPtr action_icon(const std::string& label, const std::string& icon, ui::Handler on_click,
                              std::optional<std::string> color) {
    ui::IconButton::Options o{.icon = icon, .icon_size = 20, .on_click = std::move(on_click), .tooltip = label};
    if (color) o.icon_color = *color;
    return ui::IconButton::make(o);
}

std::string error_text() { return what_of(std::current_exception(), _("Unknown error")); }

SortChoice sort_choice(const ui::Event& e) {
    SortChoice c;
    if (!e.data.is_object()) return c;
    // A missing or unreadable index leaves column at 0. Data with column_index 3 and no ascending
    // entry gives column 3, ascending.
    if (auto col = text::int_of(e.data.value("column_index", nlohmann::json()))) c.column = static_cast<int>(*col);
    if (e.data.contains("ascending") && !e.data["ascending"].is_null()) c.ascending = text::is_set(e.data["ascending"]);
    return c;
}

// g++ 12 mishandles temporaries of an awaited call inside a try block: the
// options are a parameter here, never a temporary of the awaited call.
asio::awaitable<SaveOutcome> save_file(ui::Page& page, ui::SaveFileOptions options) {
    auto picker = ui::FilePicker::make();
    // The picker is mounted and the page updated before the await, because the dialog is opened
    // through a control the page already has.
    page.add_service(picker);
    page.update();
    SaveOutcome out;
    try {
        out.path = co_await picker->save_file(std::move(options));
    } catch (...) {
        // Catching everything here lets control reach the unmounting below after a failed dialog
        // too.
        out.error = error_text();
    }
    page.remove_service(picker);
    page.update();
    co_return out;
}

asio::awaitable<PickOutcome> pick_files(ui::Page& page, ui::PickFilesOptions options) {
    auto picker = ui::FilePicker::make();
    page.add_service(picker);
    page.update();
    PickOutcome out;
    try {
        out.files = co_await picker->pick_files(std::move(options));
    } catch (...) {
        out.error = error_text();
    }
    // Reached after a result, a cancel or a failure, so pickers do not pile up on the page.
    page.remove_service(picker);
    page.update();
    co_return out;
}

}  // namespace tessal::views::settings::panelkit
