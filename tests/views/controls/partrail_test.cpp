// Section navigation: tiles beside the body on desktop, tabs above it on
// mobile; the one body moves and is never rebuilt.
#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/partrail.hpp"

namespace tessal::views::controls::partrail {
namespace {

using testing::FakeApp;

// Every entry is a label and a key. The label is what the screen shows, and the key is what
// selection, callbacks and syncs use; the two differ in case, so mixing them up would fail a
// comparison.
const SectionEntries ENTRIES = {{"Printers", "printers"}, {"Scales", "scales"}, {"Scanners", "scanners"}};

// Builds a section page, shows it and records the picked keys. The handlers capture this, so a
// Screen must stay where it was built and outlive any event fired at its controls. After
// construction nav refers to the tile column on desktop or to the tabs on mobile.
struct Screen {
    NavRef nav;
    ui::TextPtr main = ui::Text::make({.value = "Section body"});
    std::vector<std::string> picked;
    ui::ContainerPtr body;

    Screen(FakeApp& app, const SectionEntries& entries, const std::string& selected,
           SectionPageBodyOptions options = {}) {
        body = section_page_body(
            app, nav, entries, selected, [this](const std::string& k) { picked.push_back(k); }, main, options);
        app.show(ui::View::make({.route = "/devices", .controls = {body}}));
    }
    // Syncs get a handler that writes to the same list as the one from the constructor. If a sync
    // added its handler beside the old one instead of replacing it, one choice would show up as
    // two keys.
    SelectHandler recorder() {
        return [this](const std::string& k) { picked.push_back(k); };
    }
    // Which tab slot holds the body (-1: none), and whether any other holds it.
    int slot_of_main() const {
        auto tabs = nav.current();
        int found = -1;
        auto list = tabs->slot("tabs");
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i]->child("content")->child("content") == main) {
                EXPECT_EQ(found, -1) << "the body sits in two slots";
                found = static_cast<int>(i);
            }
        return found;
    }
};

TEST(SectionNav, DesktopTilesHighlightTheSelectedKeyAndReportClicks) {
    FakeApp app({.client = {.width = 1280}});
    Screen s(app, ENTRIES, "scales", {.title = "Devices"});
    auto& c = app.client();
    ASSERT_EQ(s.nav.current()->type(), "Column");
    c.find_text("Devices");  // the caption
    c.find_text("Section body");
    auto row = c.element(s.body).child("content");
    EXPECT_EQ(row->type(), "ResponsiveRow");
    auto cells = row->children();
    ASSERT_EQ(cells.size(), 2u);
    // From the medium breakpoint up the tiles take 3 and the body 9 of the row's 12 columns.
    EXPECT_EQ(cells[0].prop("col")["md"], 3);
    EXPECT_EQ(cells[1].prop("col")["md"], 9);
    EXPECT_EQ(row->prop("vertical_alignment"), "start");

    // An unselected tile has no background set, which reads as an empty string here.
    auto tile_bg = [&](const std::string& label) { return c.find_text(label).parent()->str("bgcolor"); };
    EXPECT_EQ(tile_bg("Scales"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_EQ(tile_bg("Printers"), "");
    // A click reports the key and changes no tile by itself, also on the highlighted one.
    c.click(c.find_text("Printers"));
    c.click(c.find_text("Scales"));
    EXPECT_EQ(s.picked, (std::vector<std::string>{"printers", "scales"}));
    EXPECT_EQ(tile_bg("Scales"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_EQ(tile_bg("Printers"), "");

    // The highlight moves through sync only; the body stays where it is.
    sync_partrail(s.nav, ENTRIES, "printers", s.recorder(), true);
    // A sync changes the controls only. The client sees the new highlight after the page update
    // has been sent and processed.
    app.page.update();
    c.run_until_idle();
    EXPECT_EQ(tile_bg("Printers"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_EQ(tile_bg("Scales"), "");
    // This cell was fetched before the sync, so finding the same body id in it shows that the body
    // was not moved or rebuilt.
    EXPECT_EQ(cells[1].child("content")->id(), s.main->id());
    EXPECT_FALSE(c.maybe_text("Devices"));  // no title given to the sync

    // A sync for the other layout changes nothing.
    sync_partrail(s.nav, {}, "x", s.recorder(), false);
    // The last argument says which layout the sync is meant for. It did not match, so the empty
    // list was not applied and the three tiles remain.
    EXPECT_EQ(s.nav.current()->slot("controls").size(), 3u);
}

TEST(SectionNav, DesktopEdgeCasesOfTheTileColumn) {
    // The caption does not depend on the entries: with none it stands alone, and without a title
    // either the column is empty. A null handler is accepted.
    auto none = partrail_controls({}, "x", nullptr, {.title = "Caption"});
    ASSERT_EQ(none.size(), 1u);
    auto caption = none[0]->child("content");
    ASSERT_TRUE(caption);
    EXPECT_EQ(caption->get("value"), "Caption");
    EXPECT_EQ(caption->get("size"), 12);
    // The caption keeps off the header above it and lines up with the items' text.
    EXPECT_GE(none[0]->get("padding").value("top", 0.0), 16.0);
    EXPECT_EQ(none[0]->get("padding").value("left", 0.0), 16.0);
    EXPECT_TRUE(partrail_controls({}, "x", nullptr, {.title = ""}).empty());
    // Keys need not be unique. Every tile with the selected key is highlighted, so "A" and "B"
    // both light up for "k" and "C" does not.
    auto twins = partrail_controls({{"A", "k"}, {"B", "k"}, {"C", "z"}}, "k", nullptr);
    ASSERT_EQ(twins.size(), 3u);
    EXPECT_EQ(twins[0]->get("bgcolor"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_EQ(twins[1]->get("bgcolor"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_FALSE(twins[2]->has("bgcolor"));
    EXPECT_EQ(twins[2]->child("content")->get("color"), ui::Colors::ON_SURFACE);
    EXPECT_EQ(twins[0]->child("content")->get("color"), ui::Colors::ON_SECONDARY_CONTAINER);
    // An unknown key highlights no tile, whereas the tabs fall back to the first one because they
    // need a selection.
    for (auto& t : partrail_controls(ENTRIES, "nothing", nullptr)) EXPECT_FALSE(t->has("bgcolor"));
}

TEST(SectionNav, MobileTabsMoveTheBodyAndReportTheKey) {
    FakeApp app({.client = {.width = 400}});
    Screen s(app, ENTRIES, "scanners");
    auto& c = app.client();
    auto tabs = c.find_type("Tabs");
    EXPECT_EQ(tabs.prop("selected_index"), 2);
    EXPECT_EQ(tabs.children("tabs").size(), 3u);
    EXPECT_EQ(tabs.children("tabs")[0].str("text"), "Printers");
    EXPECT_EQ(s.slot_of_main(), 2);

    struct Step {
        int tab;
        int slot;
        const char* key;
    };
    // The reported index is clamped to the entries before it is used: -1 becomes 0 and reports
    // "printers", and 7 becomes 2, the last of three, and reports "scanners".
    for (const Step& st :
         {Step{0, 0, "printers"}, Step{1, 1, "scales"}, Step{-1, 0, "printers"}, Step{7, 2, "scanners"}}) {
        c.fire(tabs, "change", st.tab, {{"selected_index", st.tab}});
        // No page update has happened yet, so the body has to change slots inside the change
        // handler itself.
        EXPECT_EQ(s.slot_of_main(), st.slot) << st.tab;
        EXPECT_EQ(s.picked.back(), st.key) << st.tab;
    }
    // The screen updates after its pick; the body then shows under the chosen tab.
    c.fire(tabs, "change", 1, {{"selected_index", 1}});
    app.page.update();
    c.run_until_idle();
    c.find_text("Section body");
}

TEST(SectionNav, MobileSyncKeepsTabsForTheSameEntriesAndRebuildsThemForNewOnes) {
    FakeApp app({.client = {.width = 400}});
    Screen s(app, ENTRIES, "printers");
    auto& c = app.client();
    auto tabs = s.nav.current();
    // The old tab controls are held on to so that they can be compared by pointer, and so that
    // their contents can be examined after they have been replaced.
    auto old_tabs = tabs->slot("tabs");

    // The same entries keep the same tab controls. Only the selection and the body move, and a
    // selection made by a sync is not reported as a pick.
    sync_partrail(s.nav, ENTRIES, "scales", s.recorder(), false);
    EXPECT_EQ(tabs->slot("tabs"), old_tabs);
    EXPECT_EQ(tabs->get("selected_index"), 1);
    EXPECT_EQ(s.slot_of_main(), 1);
    EXPECT_TRUE(s.picked.empty());

    // A changed list replaces even the tabs whose entries stayed the same, while the Tabs control
    // around them is kept. "scales" is still at index 1, so the body ends up there.
    auto more = ENTRIES;
    more.push_back({"Displays", "displays"});
    sync_partrail(s.nav, more, "scales", s.recorder(), false);
    ASSERT_EQ(tabs->slot("tabs").size(), 4u);
    EXPECT_NE(tabs->slot("tabs")[0], old_tabs[0]);
    EXPECT_EQ(s.slot_of_main(), 1);
    // The replaced tabs must let go of the body, or it would have a parent in the old tree as well
    // as in the new one.
    for (auto& t : old_tabs) EXPECT_NE(t->child("content")->child("content"), s.main);
    app.page.update();
    c.run_until_idle();
    c.fire(c.find_type("Tabs"), "change", 3, {{"selected_index", 3}});
    EXPECT_EQ(s.slot_of_main(), 3);
    EXPECT_EQ(s.picked, std::vector<std::string>{"displays"});
    app.page.update();
    c.run_until_idle();
    c.find_text("Section body");

    // With no entries one tab with an empty label remains, so the body still has a slot to live
    // in.
    sync_partrail(s.nav, {}, "", s.recorder(), false);
    ASSERT_EQ(tabs->slot("tabs").size(), 1u);
    EXPECT_EQ(tabs->slot("tabs")[0]->get("text"), "");
    EXPECT_EQ(tabs->get("selected_index"), 0);
    EXPECT_EQ(s.slot_of_main(), 0);
    app.page.update();
    c.run_until_idle();
    c.fire(c.find_type("Tabs"), "change", 0, {{"selected_index", 0}});
    // The one key is "displays" from the earlier choice; a change on the placeholder tab has no
    // entry to report.
    EXPECT_EQ(s.picked.size(), 1u);  // an empty list reports nothing

    // A desktop sync on the tab layout changes nothing.
    sync_partrail(s.nav, ENTRIES, "printers", s.recorder(), true);
    EXPECT_EQ(tabs->slot("tabs").size(), 1u);
    NavRef nothing;
    // A reference that was never filled is accepted. There is nothing to compare, so the check is
    // that the call returns.
    sync_partrail(nothing, ENTRIES, "printers", s.recorder(), false);
}

TEST(SectionNav, MobileUnknownKeyAndEmptyListStartOnTheFirstTab) {
    FakeApp app({.client = {.width = 400}});
    // Both screens use the same app, so the checks go through each one's own nav instead of
    // searching the client.
    Screen unknown(app, ENTRIES, "nothing");
    EXPECT_EQ(unknown.nav.current()->get("selected_index"), 0);
    EXPECT_EQ(unknown.slot_of_main(), 0);
    Screen empty(app, {}, "x");
    EXPECT_EQ(empty.nav.current()->slot("tabs").size(), 1u);
    EXPECT_EQ(empty.slot_of_main(), 0);
    // The lookup returns the first match, so a repeated key gives 0 here. An empty list also gives
    // 0, which is the index of the placeholder tab.
    EXPECT_EQ(detail::entry_index({{"A", "k"}, {"B", "k"}}, "k"), 0);
    EXPECT_EQ(detail::entry_index({}, "k"), 0);
}

}  // namespace
}  // namespace tessal::views::controls::partrail
