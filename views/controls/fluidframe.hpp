#pragma once
// The station's responsive layout: breakpoints, the column spans of panes in a
// 12-column row, the compact-list width and the row and cell builders.
#include <optional>
#include <string>
#include <vector>

#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::controls::fluidframe {

// Breakpoint → smallest row width; span tables breakpoint → columns (JSON
// objects keyed by ui::ResponsiveRowBreakpoint).
extern const ui::json DEFAULT_BREAKPOINTS;
extern const ui::json& BREAKPOINTS;
extern const ui::json COL_STACK_THEN_HALF;
extern const ui::json& LOGIN_PANE_COL;
extern const ui::json COL_MD_3;
extern const ui::json COL_MD_9;
extern const int COMPACT_LIST_WIDTH;

struct IsCompactWidthOptions {
    std::optional<double> threshold = std::nullopt;
    std::optional<double> content_width = std::nullopt;
};
bool is_compact_width(ui::Page& page, IsCompactWidthOptions options = {});
// The emulated device's width while the emulator shows one, else the page's.
bool is_compact_list_layout(controllers::app::AppState& app);

struct ColBoxOptions {
    ui::json col = nullptr;  // required: a span table (std::invalid_argument otherwise)
    std::optional<ui::json> alignment = std::nullopt;
    std::optional<ui::json> padding = std::nullopt;
    bool expand = true;
};
ui::ContainerPtr col_box(ui::ControlPtr content, ColBoxOptions options);

struct ResponsiveRowOptions {
    std::optional<ui::json> breakpoints = std::nullopt;  // none: DEFAULT_BREAKPOINTS
    int columns = 12;
    double spacing = 16.0;
    double run_spacing = 16.0;
    std::string alignment = ui::MainAxisAlignment::START;
    std::string vertical_alignment = ui::CrossAxisAlignment::CENTER;
    bool expand = true;
    std::optional<std::string> scroll = std::string(ui::ScrollMode::AUTO);  // none: no scrolling
};
ui::ResponsiveRowPtr responsive_row(std::vector<ui::ControlPtr> controls, ResponsiveRowOptions options = {});

}  // namespace tessal::views::controls::fluidframe
