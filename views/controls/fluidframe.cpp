/*
 * Decides when a layout counts as compact, and builds responsive rows and cells from shared JSON
 * tables. is_compact_list_layout picks the width to judge and leaves the comparison to
 * is_compact_width. The builders check the shape of the tables passed to them and throw before a
 * control is made.
 */
#include "views/controls/fluidframe.hpp"

#include <stdexcept>
#include <utility>

#include "controllers/app.hpp"
#include "views/controls/mimicstrip.hpp"

namespace tessal::views::controls::fluidframe {

namespace bp = ui::ResponsiveRowBreakpoint;

const ui::json DEFAULT_BREAKPOINTS = {{bp::XS, 0},   {bp::SM, 576},  {bp::MD, 768},
                                      {bp::LG, 992}, {bp::XL, 1200}, {bp::XXL, 1400}};
const ui::json& BREAKPOINTS = DEFAULT_BREAKPOINTS;
const ui::json COL_STACK_THEN_HALF = {{bp::XS, 12}, {bp::SM, 6}};
const ui::json& LOGIN_PANE_COL = COL_STACK_THEN_HALF;
// With COL_MD_9 this fills the 12 columns from 768 up (3 + 9); at the smaller breakpoints both
// span 12 and stack.
const ui::json COL_MD_3 = {{bp::XS, 12}, {bp::SM, 12}, {bp::MD, 3}};
const ui::json COL_MD_9 = {{bp::XS, 12}, {bp::SM, 12}, {bp::MD, 9}};
// Has to stay below the table it reads, since objects in one file are initialised in order. It
// comes out as 576.
const int COMPACT_LIST_WIDTH = DEFAULT_BREAKPOINTS.at(bp::SM).get<int>();

bool is_compact_width(ui::Page& page, IsCompactWidthOptions options) {
    double min_w = options.threshold ? *options.threshold : COMPACT_LIST_WIDTH;
    double w = options.content_width ? *options.content_width : page.width();
    // A width of zero or less does not count as compact. Above that the limit is exclusive:
    // against 576, 575 is compact and 576 is not.
    if (w <= 0) return false;
    return w < min_w;
}

bool is_compact_list_layout(controllers::app::AppState& app) {
    // An emulated device lays the screen out at its own width, whatever the window's.
    if (app.emulator && !app.emulator->desktop_mode())
        return is_compact_width(app.page, {.content_width = double(app.emulator->content_size().first)});
    return is_compact_width(app.page);
}

ui::ContainerPtr col_box(ui::ControlPtr content, ColBoxOptions options) {
    // The default col is null, which is no object, so leaving it out ends here too.
    if (!options.col.is_object()) throw std::invalid_argument("col_box: col must be a mapping of column spans");
    auto c = ui::Container::make({.padding = options.padding,
                                  .alignment = options.alignment,
                                  .content = std::move(content),
                                  .expand = options.expand,
                                  .col = options.col});
    return c;
}

ui::ResponsiveRowPtr responsive_row(std::vector<ui::ControlPtr> controls, ResponsiveRowOptions options) {
    if (options.breakpoints && !options.breakpoints->is_object())
        throw std::invalid_argument("responsive_row: breakpoints must be a mapping");
    auto row = ui::ResponsiveRow::make({.columns = options.columns,
                                        .spacing = options.spacing,
                                        .run_spacing = options.run_spacing,
                                        .alignment = options.alignment,
                                        .vertical_alignment = options.vertical_alignment,
                                        .breakpoints = options.breakpoints ? *options.breakpoints : DEFAULT_BREAKPOINTS,
                                        .scroll = options.scroll,
                                        .controls = std::move(controls),
                                        .expand = options.expand});
    return row;
}

}  // namespace tessal::views::controls::fluidframe
