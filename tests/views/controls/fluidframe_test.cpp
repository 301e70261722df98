// The responsive grid's spans, rows and the compact-width rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/fluidframe.hpp"

namespace tessal::views::controls::fluidframe {
namespace {

using testing::FakeApp;

// Checks the width rule that decides on the compact layout, then the settings that responsive_row
// and col_box put on what they build. The first test gives a fake app a page width and compares
// the decision for several thresholds and content widths; the second reads the properties of rows
// and cells back without an app.
TEST(Grid, CompactWidthRule) {
    struct Case {
        double page_width;
        std::optional<double> threshold, content_width;
        bool compact;
    };
    // Compact means strictly below the threshold, 576 by default: 575 is, 576 isn't. A content
    // width replaces the page width, so 400 on a 1280 page is compact. A zero width or threshold
    // gives false.
    const Case cases[] = {
        {575, std::nullopt, std::nullopt, true}, {576, std::nullopt, std::nullopt, false},
        {0, std::nullopt, std::nullopt, false},  {1280, std::nullopt, 0.0, false},
        {1280, std::nullopt, 400.0, true},       {100, 0.0, std::nullopt, false},
        {700, 800.0, std::nullopt, true},
    };
    for (const auto& c : cases) {
        FakeApp app({.client = {.width = c.page_width}});
        EXPECT_EQ(is_compact_width(app.page, {.threshold = c.threshold, .content_width = c.content_width}), c.compact)
            << c.page_width;
        // The list variant takes no options, so it is compared only on rows that set neither.
        if (!c.threshold && !c.content_width) {
            EXPECT_EQ(is_compact_list_layout(app), c.compact) << c.page_width;
        }
    }
}

TEST(Grid, RowsAndCellsCarryTheirSettings) {
    auto a = ui::Text::make({.value = "a"}), b = ui::Text::make({.value = "b"});
    auto row = responsive_row({a, b});
    EXPECT_EQ(row->slot("controls"), (std::vector<ui::ControlPtr>{a, b}));
    EXPECT_EQ(row->breakpoints(), DEFAULT_BREAKPOINTS);
    EXPECT_EQ(row->columns(), 12);
    EXPECT_EQ(row->vertical_alignment(), "center");
    EXPECT_EQ(row->scroll(), "auto");
    EXPECT_EQ(row->expand(), true);
    EXPECT_EQ(responsive_row({}, {.scroll = std::nullopt})->scroll(), std::nullopt);
    EXPECT_TRUE(responsive_row({})->slot("controls").empty());
    EXPECT_THROW(responsive_row({}, {.breakpoints = ui::json::array({1, 2})}), std::invalid_argument);

    auto cell = col_box(a, {.col = COL_MD_3, .padding = ui::padding::all(4)});
    EXPECT_EQ(cell->col(), (ui::json{{"xs", 12}, {"sm", 12}, {"md", 3}}));
    EXPECT_EQ(cell->content(), a);
    EXPECT_EQ(cell->expand(), true);
    EXPECT_THROW(col_box(b, {}), std::invalid_argument);
    EXPECT_EQ(COMPACT_LIST_WIDTH, 576);
    // Compares addresses: both names must refer to one object, not to equal copies.
    EXPECT_EQ(&LOGIN_PANE_COL, &COL_STACK_THEN_HALF);
    EXPECT_EQ(COL_MD_9["md"], 9);
}

}  // namespace
}  // namespace tessal::views::controls::fluidframe
