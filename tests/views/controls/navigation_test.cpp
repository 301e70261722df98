// The primary navigation chrome: header per place, side rail on desktop,
// bottom bar on narrow windows, and the place "none".
#include <gtest/gtest.h>

#include "tests/core/translation/lingokit_scratch.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/navigation/crownrail.hpp"
#include "views/controls/navigation/footrail.hpp"
#include "views/controls/navigation/siderail.hpp"

namespace tessal::views::controls::navigation {
namespace {

using testing::FakeApp;
using ui::testing::Element;
using json = nlohmann::json;

// The height stays at 720, so two apps made this way differ only in width. The tests pass 1280 for
// the rail and 400 for the bottom bar.
testing::FakeAppOptions width(double w) { return {.client = {.width = w, .height = 720}}; }

// A new view and a new body are built on every call, and attach_primary_nav puts the chrome around
// them for the size of the given app. An empty place is handed on as it is, which is how a screen
// outside the primary places is drawn.
ui::ViewPtr screen(FakeApp& app, std::optional<int> place) {
    auto body = ui::Text::make({.value = "Body of the screen"});
    return attach_primary_nav(app, ui::View::make({.route = "/x"}), {.selected_index = place, .body = body});
}

// The header's leading icon, title, subtitle (or "") and last action.
struct HeaderSeen {
    std::string icon, title, subtitle;
};
// The title slot comes in two shapes. A header without a subtitle holds a plain Text, and any
// other type is read as a block whose first child is the title and whose second is the subtitle.
// The at() calls throw if such a block has fewer than two lines, so a changed layout fails the
// test at once.
HeaderSeen header_of(const Element& appbar) {
    HeaderSeen h;
    if (auto l = appbar.child("leading")) h.icon = l->str("name");
    auto t = appbar.child("title");
    if (t->type() == "Text") {
        h.title = t->text();
    } else {
        auto lines = t->children();
        h.title = lines.at(0).text();
        h.subtitle = lines.at(1).text();
    }
    return h;
}

TEST(PrimaryNav, HeaderTitleSubtitleAndIconPerPlace) {
    struct Case {
        std::optional<int> place;
        HeaderSeen want;
    };
    // Places 0 to 3 have a header of their own. No place, 4 (one past the end) and -1 all fall
    // back to the same icon and name, with no subtitle, so header_of takes its plain Text branch
    // for them.
    const Case cases[] = {
        {0, {"home", "Home", "Overview"}},
        {1, {"miscellaneous_services", "Services", "Local device services"}},
        {2, {"devices", "Devices", "Connected devices"}},
        {3, {"settings", "Settings", "App preferences"}},
        {std::nullopt, {"apps", "Dazo", ""}},
        {4, {"apps", "Dazo", ""}},
        {-1, {"apps", "Dazo", ""}},
    };
    // One app serves all cases, so each show must also replace the header left by the case before
    // it.
    FakeApp app(width(1280));
    for (const auto& c : cases) {
        app.show(screen(app, c.place));
        auto bar = app.client().top_view()->child("appbar");
        // The number -99 stands for "no place" in failure messages, because -1 is itself one of
        // the cases.
        ASSERT_TRUE(bar) << c.place.value_or(-99);
        auto seen = header_of(*bar);
        EXPECT_EQ(seen.icon, c.want.icon) << c.place.value_or(-99);
        EXPECT_EQ(seen.title, c.want.title);
        EXPECT_EQ(seen.subtitle, c.want.subtitle);
        EXPECT_EQ(bar->prop("leading_width"), 40);
        EXPECT_EQ(bar->prop("bgcolor"), ui::Colors::SURFACE_CONTAINER);
        // The about entry always comes last.
        auto actions = bar->children("actions");
        ASSERT_FALSE(actions.empty());
        EXPECT_EQ(actions.back().str("icon"), ui::Icons::INFO_OUTLINE);
    }
}

TEST(PrimaryNav, EveryPlaceTitleGoesThroughTranslationButTheBarsOwnDefault) {
    tessal::testing::LingokitRoot root;
    // The catalogue is written before init_lingokit selects "xx", so the entries are there when
    // the titles are looked up. "Dazo" gets a translation that differs from its source, which
    // makes a translated default distinguishable from an untranslated one.
    root.po("xx.po", tessal::testing::catalogue({{"Home", "Accueil"}, {"Dazo", "Dazo (xx)"}}, "xx"));
    core::translation::lingokit::init_lingokit("xx");
    EXPECT_EQ(crownrail::title_for_nav(0), "Accueil");
    // A place outside the known ones still has its fallback name translated, at either end of the
    // range: 9 and -1 both give "Dazo (xx)".
    EXPECT_EQ(crownrail::title_for_nav(9), "Dazo (xx)");
    EXPECT_EQ(crownrail::title_for_nav(-1), "Dazo (xx)");
    // A bar built with no title shows the name as it is.
    EXPECT_EQ(crownrail::build_crownrail()->title()->get("value"), "Dazo");
}

// The rail's selected destination (null: none) and whether the Settings tile is marked.
struct RailSeen {
    json selected;
    bool settings_marked;
    std::string settings_icon;
};
// Settings is not a destination of the rail but a tile in its trailing slot, so its mark cannot be
// read from selected_index. The tile counts as marked when its background is SECONDARY_CONTAINER,
// and its icon is the first child of its content.
RailSeen rail_of(const Element& rail) {
    auto tile = rail.child("trailing");
    auto icon = tile->child("content")->children().at(0);
    return {rail.prop("selected_index"), tile->str("bgcolor") == ui::Colors::SECONDARY_CONTAINER, icon.str("name")};
}

TEST(PrimaryNav, DesktopRailAndMobileBarSelectionIncludingNone) {
    struct Case {
        std::optional<int> place;
        // Kept as json so that a case can expect null, which is how the rail reports that no
        // destination is selected.
        json rail;
        bool settings_marked;
        int bar;
    };
    // The two forms differ for the last two places. Place 3 leaves the rail at null and marks the
    // tile, while the bar selects its own index 3. With no place the rail marks nothing at all,
    // but the bar shows 0.
    const Case cases[] = {
        {0, 0, false, 0}, {1, 1, false, 1}, {2, 2, false, 2}, {3, nullptr, true, 3}, {std::nullopt, nullptr, false, 0},
    };
    FakeApp desk(width(1280));
    FakeApp phone(width(400));
    for (const auto& c : cases) {
        desk.show(screen(desk, c.place));
        auto& dc = desk.client();
        // The two forms exclude each other: a wide window must have no bottom bar, and the narrow
        // one below must have no rail.
        EXPECT_FALSE(dc.top_view()->child("navigation_bar"));
        auto seen = rail_of(dc.find_type("NavigationRail"));
        EXPECT_EQ(seen.selected, c.rail) << c.place.value_or(-99);
        EXPECT_EQ(seen.settings_marked, c.settings_marked) << c.place.value_or(-99);
        EXPECT_EQ(seen.settings_icon, c.settings_marked ? "settings" : "settings_outlined");
        // The result is not used, because the lookup is itself the check that the body survived
        // having the chrome put around it.
        dc.find_text("Body of the screen");

        phone.show(screen(phone, c.place));
        auto& pc = phone.client();
        EXPECT_TRUE(pc.find_all_type("NavigationRail").empty());
        auto bar = pc.top_view()->child("navigation_bar");
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->prop("selected_index"), c.bar) << c.place.value_or(-99);
        EXPECT_EQ(bar->children("destinations").size(), 4u);
        pc.find_text("Body of the screen");
    }
}

TEST(PrimaryNav, ChoosingAPlaceOpensItThroughTheController) {
    FakeApp desk(width(1280));
    desk.show(screen(desk, 0));
    auto& dc = desk.client();
    // The rail is looked up again for every choice, so each one acts on the tree as it then
    // stands. The last choice is 0, the place this view already marks, and it must still open
    // home.
    dc.select_destination(dc.find_type("NavigationRail"), 1);
    dc.select_destination(dc.find_type("NavigationRail"), 2);
    dc.select_destination(dc.find_type("NavigationRail"), 0);
    // Settings is reached by a click on its text, since the rail has only the destinations 0 to 2.
    // The header reads "Home" here, so the text belongs to the tile.
    dc.click(dc.find_text("Settings"));
    EXPECT_EQ(desk.navigations(),
              (std::vector<std::string>{"show_services", "show_devices", "show_home", "show_settings"}));

    FakeApp phone(width(400));
    phone.show(screen(phone, std::nullopt));
    auto& pc = phone.client();
    // On the bar Settings is an ordinary destination, index 3. The closing 0 is what the bar
    // already shows for a view without a place, and it still has to navigate.
    for (int i : {3, 1, 2, 0}) pc.select_destination(*pc.top_view()->child("navigation_bar"), i);
    EXPECT_EQ(phone.navigations(),
              (std::vector<std::string>{"show_settings", "show_services", "show_devices", "show_home"}));
}

// The client marks a chosen destination at once; the rail and the bar go
// back to the place of their own view, so a view that stays (the kept shell,
// shown again from under other screens) does not mark the place chosen on it.
TEST(PrimaryNav, AChosenPlaceOpensWhileTheChromeKeepsMarkingItsOwn) {
    struct Case {
        double width;
        std::optional<int> place;
        int chosen;
        json marked;
        const char* opened;
    };
    // In the first row a view without a place has 2 chosen on its rail: show_devices opens, and
    // the rail goes back to null. The last row makes the same choice on the bar, which goes back
    // to 0 because it shows home when there is no place.
    const Case cases[] = {
        {1280, std::nullopt, 2, nullptr, "show_devices"},
        {1280, 0, 1, 0, "show_services"},
        {400, 1, 3, 1, "show_settings"},
        {400, std::nullopt, 2, 0, "show_devices"},
    };
    for (const auto& c : cases) {
        FakeApp app(width(c.width));
        app.show(screen(app, c.place));
        auto& cl = app.client();
        // The chrome is found anew on each call, so the index read after the choice is the current
        // one. The 1000 here only separates the two widths in the table and is not the limit at
        // which the layout changes.
        auto chrome = [&] {
            return c.width >= 1000 ? cl.find_type("NavigationRail") : *cl.top_view()->child("navigation_bar");
        };
        // The navigation is only recorded and no other view is shown, so this view stays on top
        // and its chrome can be read again below.
        cl.select_destination(chrome(), c.chosen);
        EXPECT_EQ(app.navigations(), std::vector<std::string>{c.opened}) << c.width << " " << c.chosen;
        EXPECT_EQ(chrome().prop("selected_index"), c.marked) << c.width << " " << c.chosen;
    }
}

TEST(PrimaryNav, DesktopFormFollowsTheWindowWidthAndPlatform) {
    struct Case {
        std::string platform;
        double width;
        bool desktop;
    };
    // The limit is inclusive: 768 gives the desktop form and 767 does not. Width alone does not
    // decide, as android stays mobile at 1280, and a width of 0 on linux counts as desktop rather
    // than as very narrow.
    const Case cases[] = {{"linux", 1280, true},   {"linux", 768, true},     {"linux", 767, false},
                          {"windows", 390, false}, {"android", 1280, false}, {"linux", 0, true}};
    for (const auto& c : cases) {
        FakeApp app({.client = {.platform = c.platform, .width = c.width}});
        EXPECT_EQ(is_desktop_nav(app), c.desktop) << c.platform << " " << c.width;
    }
}

TEST(SideRail, SelectionSettingsTileAndWidths) {
    using siderail::build_siderail;
    auto plain = build_siderail();
    EXPECT_EQ(plain->selected_index(), json(0));
    EXPECT_EQ(plain->extended(), false);
    EXPECT_EQ(plain->min_width(), 72);
    EXPECT_EQ(plain->min_extended_width(), 200);
    EXPECT_EQ(plain->label_type(), ui::NavigationRailLabelType::ALL);
    EXPECT_EQ(plain->pin_trailing_to_bottom(), true);
    EXPECT_EQ(plain->use_indicator(), true);
    auto dests = plain->destinations();
    ASSERT_EQ(dests.size(), 3u);
    EXPECT_EQ(dests[2]->get("icon"), "devices_other_outlined");
    EXPECT_EQ(dests[2]->get("selected_icon"), "devices");
    // A place may arrive as a floating-point number, and 1.0 selects destination 1. An index with
    // neither a destination nor a tile, such as 4, leaves the rail without a selection instead of
    // being clamped to the last one.
    EXPECT_EQ(build_siderail({.selected_index = 1.0})->selected_index(), json(1));
    EXPECT_EQ(build_siderail({.selected_index = 4})->selected_index(), std::nullopt);
    EXPECT_EQ(build_siderail({.extended = true})->extended(), true);
    // Index 3 goes to the trailing tile, which takes the highlight colour that a destination would
    // show through the rail's indicator.
    auto tile = build_siderail({.selected_index = 3})->trailing();
    EXPECT_EQ(tile->get("bgcolor"), ui::Colors::SECONDARY_CONTAINER);
    EXPECT_EQ(tile->get("tooltip"), "Settings");
    EXPECT_EQ(tile->get("ink"), true);
}

TEST(BottomBar, NoneShowsHomeAndFractionsDrop) {
    using footrail::build_footrail;
    EXPECT_EQ(build_footrail()->selected_index(), json(0));
    // The bar has no unselected state here: an explicit empty place gives 0, the same as leaving
    // the option out.
    EXPECT_EQ(build_footrail({.selected_index = std::nullopt})->selected_index(), json(0));
    EXPECT_EQ(build_footrail({.selected_index = 2.0})->selected_index(), json(2));
    // Unlike the rail with its three destinations, the bar carries Settings as a fourth one, at
    // index 3.
    auto settings = build_footrail({.selected_index = 3})->destinations().at(3);
    EXPECT_EQ(settings->get("label"), "Settings");
    EXPECT_EQ(settings->get("selected_icon"), "settings");
}

TEST(HeaderBar, AppBarAndRowFormsHoldTheSameControls) {
    using namespace crownrail;
    // With no options the bar has no leading control and reserves no width for one. Its single
    // action is the about entry, which is added without being asked for.
    auto lone = build_crownrail();
    EXPECT_EQ(lone->title()->get("value"), "Dazo");
    EXPECT_FALSE(lone->leading());
    EXPECT_EQ(lone->leading_width(), std::nullopt);
    EXPECT_EQ(lone->actions().size(), 1u);
    EXPECT_EQ(lone->elevation(), 0);
    EXPECT_EQ(lone->shape()->at("bottom")["width"], 1);
    EXPECT_FALSE(lone->shape()->contains("top"));

    auto custom = ui::Text::make({.value = "Custom"});
    // A title given as a control is used as it is, and the subtitle beside it is ignored. The
    // comparison is by pointer, so wrapping the control in a title block would fail here.
    EXPECT_EQ(build_crownrail({.title = custom, .subtitle = "hidden"})->title(), custom);
    EXPECT_EQ(build_title_block("T", {.subtitle = ""})->type(), "Text");
    // An empty colour is kept as given and does not fall back to the default background.
    EXPECT_EQ(build_crownrail({.bgcolor = ""})->bgcolor(), "");

    std::vector<ui::ControlPtr> mine = {ui::IconButton::make({.icon = "search"}), ui::Text::make({.value = "x"})};
    // The about entry is appended to the bar's own list, giving 2 + 1 = 3 actions, while the
    // caller's vector keeps its two.
    auto bar = build_crownrail({.title = "Devices", .actions = mine});
    EXPECT_EQ(mine.size(), 2u);
    ASSERT_EQ(bar->actions().size(), 3u);
    EXPECT_FALSE(mine[0]->has("padding"));  // only the row form compacts

    // The title is taken before the conversion, because appbar_as_bar moves the controls out of
    // the bar and the pointer is needed for the comparison below.
    auto title = bar->title();
    auto row = appbar_as_bar(bar);
    EXPECT_EQ(row->height(), HEADER_BAR_HEIGHT);
    EXPECT_EQ(row->bgcolor(), ui::Colors::SURFACE_CONTAINER);
    auto parts = row->content()->slot("controls");
    ASSERT_EQ(parts.size(), 3u);  // title, spacer, actions
    EXPECT_EQ(parts[0], title);   // moved, not copied
    EXPECT_EQ(parts[1]->get("expand"), true);
    auto acts = parts[2]->slot("controls");
    ASSERT_EQ(acts.size(), 3u);
    // Padding is tightened to 4 on the icon buttons only; the Text between them is left alone.
    EXPECT_EQ(acts[0]->get("padding"), ui::padding::all(4));
    EXPECT_FALSE(acts[1]->has("padding"));
    EXPECT_EQ(acts[2]->get("padding"), ui::padding::all(4));  // the about entry
    EXPECT_EQ(parts[2]->get("spacing"), 0);

    // A view without an app bar can be passed straight through: null in gives null out. An app bar
    // with no title and no actions still gives a row, with a single control in it.
    EXPECT_EQ(appbar_as_bar(nullptr), nullptr);
    auto empty = appbar_as_bar(ui::AppBar::make());
    EXPECT_EQ(empty->content()->slot("controls").size(), 1u);
}

TEST(AboutEntry, OpensTheStationsNameVersionAndEngine) {
    FakeApp app(width(1280));
    app.show(screen(app, 0));
    auto& c = app.client();
    // The about entry is found by its position as the last action, so it must stay at the end of
    // the header for this test to open the dialog.
    c.click(c.find_type("AppBar").children("actions").back());
    auto dlg = c.dialog();
    ASSERT_TRUE(dlg);
    c.find_text("Tessal");
    c.find_text_containing("Version ");
    c.find_text_containing("Web engine");
    c.click(c.find_text("Close"));
    EXPECT_FALSE(c.dialog());
}

}  // namespace
}  // namespace tessal::views::controls::navigation
