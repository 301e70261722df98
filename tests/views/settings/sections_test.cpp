// The settings layout: rows with their control below or beside the texts,
// and cards with dividers only between rows.
#include <gtest/gtest.h>

#include "views/settings/sections.hpp"

namespace sec = tessal::views::settings::sections;
namespace ui = tessal::ui;

// The same switch is placed in two rows in turn. Comparing the slot entry with ctl itself, rather
// than its properties, means that a row wrapping or rebuilding its control would fail. In the
// stacked form the first child is a column of two texts and the second is the control.
TEST(SettingsSections, RowForms) {
    auto ctl = ui::Switch::make({.value = true});
    auto stacked = sec::section("Log level", "How much is written", ctl);
    ASSERT_EQ(stacked->type(), "Column");
    auto kids = stacked->slot("controls");
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[1], ctl);  // placed as it is, not copied
    auto texts = kids[0]->slot("controls");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->get("value"), "Log level");
    EXPECT_EQ(texts[0]->get("size"), 16);
    EXPECT_EQ(texts[1]->get("value"), "How much is written");
    EXPECT_EQ(texts[1]->get("color"), ui::Colors::ON_SURFACE_VARIANT);

    // With trailing set, the same parts go into a Row, and SPACE_BETWEEN pushes the texts and the
    // control to opposite ends.
    auto trailing = sec::section("Enable logging", "", ctl, {.trailing = true});
    ASSERT_EQ(trailing->type(), "Row");
    EXPECT_EQ(trailing->get("alignment"), ui::MainAxisAlignment::SPACE_BETWEEN);
    EXPECT_EQ(trailing->slot("controls").back(), ctl);
    // An empty description still has its text.
    EXPECT_EQ(trailing->slot("controls")[0]->slot("controls").size(), 2u);
}

TEST(SettingsSections, CardDividers) {
    struct Case {
        std::size_t rows;
        std::vector<std::string> types;
    };
    // A divider stands only between two rows, so n rows give 2n - 1 children: 1 gives 1, 3 gives
    // 5, and an empty card has none, not a lone divider.
    for (const auto& c :
         std::vector<Case>{{0, {}}, {1, {"Text"}}, {3, {"Text", "Divider", "Text", "Divider", "Text"}}}) {
        std::vector<ui::ControlPtr> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(ui::Text::make({.value = std::to_string(i)}));
        auto box = sec::card(rows);
        EXPECT_EQ(box->get("padding"), ui::padding::all(20));
        EXPECT_EQ(box->get("border"), ui::border::all(1, ui::Colors::OUTLINE_VARIANT));
        std::vector<std::string> types;
        for (auto& k : box->child("content")->slot("controls")) types.push_back(k->type());
        EXPECT_EQ(types, c.types) << c.rows;
        // Row i lands at index 2i, so the third row is at 4.
        if (c.rows == 3) {
            EXPECT_EQ(box->child("content")->slot("controls")[4], rows[2]);
        }
    }
}
