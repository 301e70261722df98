#pragma once
// What the settings panels' tables and file dialogs share.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ui/controls.hpp"

namespace tessal::ui {
class Page;
}

namespace tessal::views::settings::panelkit {

// A one-line cell text that ends in an ellipsis when it does not fit.
ui::TextPtr cell_text(const std::string& value);
// A compact text button: an icon of size 16 and a label of size 13.
ui::TextButtonPtr action_button(const std::string& label, const std::string& icon, ui::Handler on_click,
                                std::optional<std::string> color = std::nullopt);
// The same action as a touch-sized icon button with its label as tooltip, for
// table rows too narrow for labels.
ui::IconButtonPtr action_icon(const std::string& label, const std::string& icon, ui::Handler on_click,
                              std::optional<std::string> color = std::nullopt);
// The message of the exception being handled (call inside a catch).
std::string error_text();

struct SortChoice {
    int column = 0;
    bool ascending = true;
};
// A column's sort event: no column reads as 0, no direction as ascending.
SortChoice sort_choice(const ui::Event& e);

// One file dialog on a picker of its own, mounted only while it is open.
// `error` holds the dialog's failure text; no path or files means cancelled.
struct SaveOutcome {
    std::optional<std::string> path;
    std::string error;
};
asio::awaitable<SaveOutcome> save_file(ui::Page& page, ui::SaveFileOptions options);
struct PickOutcome {
    std::optional<std::vector<ui::PickedFile>> files;
    std::string error;
};
asio::awaitable<PickOutcome> pick_files(ui::Page& page, ui::PickFilesOptions options);

}  // namespace tessal::views::settings::panelkit
