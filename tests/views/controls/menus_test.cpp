// The chrome's menus and toggle: interface language, theme colour, light/dark.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"
#include "models/languages.hpp"
#include "models/storefile.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/language/tonguepicker.hpp"
#include "views/controls/theme/darkswitch.hpp"
#include "views/controls/theme/huepicker.hpp"

namespace tessal::views::controls {
namespace {

using testing::FakeApp;
namespace lk = core::translation::lingokit;

// Item labels of an opened menu and the one carrying the check mark ("" when none).
struct MenuSeen {
    std::vector<std::string> labels;
    std::string checked;
};
// Takes the label from a Text, or from the last child of a Row, where a swatch may come first.
// Other content leaves the label empty, but it still takes its place in the list, so a comparison
// of labels would show it.
MenuSeen menu_of(ui::testing::TestClient& c, const ui::testing::Element& menu) {
    MenuSeen m;
    for (auto& item : menu.children("items")) {
        std::string label;
        auto content = item.child("content");
        if (content && content->type() == "Text") label = content->text();
        if (content && content->type() == "Row") label = content->children().back().text();
        m.labels.push_back(label);
        if (item.flag("checked")) {
            // The field is empty until the first mark is found, so a second marked item fails
            // here.
            EXPECT_EQ(m.checked, "") << "two items checked";
            m.checked = label;
        }
    }
    (void)c;
    return m;
}

// Interface language back to English after each test: other tests read English texts.
struct LanguageMenu : ::testing::Test {
    void TearDown() override { lk::init_lingokit("en_US"); }
};

TEST_F(LanguageMenu, OffersActiveLanguagesWithACatalogueAndChecksTheInterfaceLanguage) {
    // The interface language comes from the stored choice at start, else the
    // environment: the tick follows it, not the setting alone.
    struct Case {
        std::string interface;
        std::optional<std::string> stored;
        std::string checked;
    };
    // The stored value never moves the tick: with zh_CN running and "en" stored, it stays on 简体中文.
    // The short "en" finds English (US), while "fr" and an unknown name tick nothing.
    const Case cases[] = {{"en_US", std::nullopt, "English (US)"},
                          {"zh_CN", std::nullopt, "简体中文"},
                          {"zh_CN", "en", "简体中文"},
                          {"en", "zh_CN", "English (US)"},
                          {"en_US", "  ", "English (US)"},
                          {"fr", "fr", ""},
                          {"nothing", std::nullopt, ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.interface + " / " + k.stored.value_or("<none>"));
        FakeApp app;
        // Nullopt leaves the setting as the fake app made it, which is a different case from
        // storing blanks.
        if (k.stored) app.settings.set_param("default_lang", *k.stored);
        lk::init_lingokit(k.interface);
        // Active but without a catalogue: never offered.
        app.db.languages->activate("ja_JP");
        // Language and active list are in place before the menu is built; later changes go through
        // the rebuild hook.
        auto btn = language::tonguepicker::build_tonguepicker(app);
        app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
        auto& c = app.client();
        auto m = menu_of(c, c.element(btn));
        EXPECT_EQ(m.labels, (std::vector<std::string>{"简体中文", "English (US)"}));
        EXPECT_EQ(m.checked, k.checked);
        EXPECT_EQ(c.element(btn).str("icon"), "translate");
    }
}

TEST_F(LanguageMenu, TheStoredChoiceNamingAnActiveLanguageIsTheStartLanguage) {
    struct Case {
        std::optional<std::string> stored;
        bool deactivate_zh;
        std::optional<std::string> start;
    };
    // The result is the language's full code, not the stored text: "en" gives en_US, and " zh_CN "
    // is trimmed. Blanks, a deactivated language, "fr" and an unknown name all give nullopt, the
    // same as no stored choice.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt}, {"  ", false, std::nullopt},   {"en", false, "en_US"},
        {" zh_CN ", false, "zh_CN"},         {"zh_CN", true, std::nullopt}, {"fr", false, std::nullopt},
        {"nothing", false, std::nullopt}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored.value_or("<none>"));
        FakeApp app;
        if (k.stored) app.settings.set_param("default_lang", *k.stored);
        if (k.deactivate_zh) app.db.languages->deactivate("zh_CN");
        EXPECT_EQ(language::tonguepicker::start_lang(*app.db.languages, app.settings), k.start);
    }
}

TEST_F(LanguageMenu, APickSwitchesStoresTheIsoLabelAndRebuildsTheScreen) {
    FakeApp app;
    auto btn = language::tonguepicker::build_tonguepicker(app);
    app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
    auto& c = app.client();
    c.open_menu(c.element(btn));
    c.click(c.find_text("English (US)"));
    // Two forms of one choice: the setting holds the ISO label "en", the running interface the
    // full code en_US.
    EXPECT_EQ(app.settings.get_param("default_lang"), "en");
    EXPECT_EQ(lk::get_lang(), "en_US");
    ASSERT_EQ(app.snacks().size(), 1u);
    EXPECT_EQ(app.snacks()[0], "Interface language set to English (US). Some text may need a restart.");
    // The rebuild of the screen is the last call in the log.
    EXPECT_EQ(app.calls().back(), "refresh_current_view");

    // The controller's hook refills the latest menu.
    app.db.languages->deactivate("zh_CN");
    // Stops the test if no hook is set, because the next line calls it.
    ASSERT_TRUE(app.tonguepicker_rebuild);
    app.tonguepicker_rebuild();
    c.run_until_idle();
    EXPECT_EQ(menu_of(c, c.element(btn)).labels, std::vector<std::string>{"English (US)"});
    EXPECT_EQ(menu_of(c, c.element(btn)).checked, "English (US)");
}

TEST_F(LanguageMenu, TheCheckMarkFollowsTheActiveLanguageAmongEntriesOfOneIsoLabel) {
    FakeApp app;
    {
        // The block ends the lease before the menu is built.
        auto lease = app.db.languages->engine()->connect();
        // Copies the en_US row under a new name and code but keeps its iso_code, so two active
        // entries share the label "en".
        lease.db().exec(
            "INSERT INTO local_languages (name, code, iso_code, active, direction, date_format, time_format, "
            "week_start, grouping, decimal_point, thousands_sep, sequence) "
            "SELECT 'English (UK)', 'en_GB', iso_code, 1, direction, date_format, time_format, week_start, grouping, "
            "decimal_point, thousands_sep, 9 FROM local_languages WHERE code = 'en_US'");
    }
    auto btn = language::tonguepicker::build_tonguepicker(app);
    app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
    auto& c = app.client();
    c.open_menu(c.element(btn));
    c.click(c.find_text("English (UK)"));
    // The stored "en" fits both entries, so it can't decide the tick after the rebuild.
    EXPECT_EQ(app.settings.get_param("default_lang"), "en");
    app.tonguepicker_rebuild();
    c.run_until_idle();
    // "en" loosely names English (US) first; the active one is English (UK).
    EXPECT_EQ(menu_of(c, c.element(btn)).checked, "English (UK)");
}

TEST(ThemeMenu, SevenSeedsWithSwatchesAndTheStoredOneChecked) {
    struct Case {
        std::optional<std::string> stored;
        std::string checked;
    };
    // The stored seed is trimmed and matched without regard to case, so " INDIGO " ticks Indigo. A
    // missing, empty or unknown seed falls back to Purple.
    const Case cases[] = {{std::nullopt, "Purple"}, {" INDIGO ", "Indigo"}, {"", "Purple"}, {"magenta", "Purple"}};
    for (const auto& k : cases) {
        FakeApp app;
        if (k.stored) app.settings.set_param("theme_seed", *k.stored);
        auto btn = theme::huepicker::build_huepicker(app.page, &app.settings);
        app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
        auto& c = app.client();
        auto m = menu_of(c, c.element(btn));
        EXPECT_EQ(m.labels, (std::vector<std::string>{"Purple", "Teal", "Light purple", "Blue", "Green", "Deep orange",
                                                      "Indigo"}));
        EXPECT_EQ(m.checked, k.checked) << k.stored.value_or("<none>");
        // Index 3 counts from zero and is Blue in the list above; the swatch is the first child of
        // its row. The corner radius of 9 is half the width of 18.
        auto swatch = c.element(btn).children("items").at(3).child("content")->children().at(0);
        EXPECT_EQ(swatch.str("bgcolor"), "#1976D2");
        EXPECT_EQ(swatch.prop("width"), 18);
        EXPECT_EQ(swatch.prop("border_radius")["top_left"], 9);
        EXPECT_EQ(c.element(btn).str("icon"), "color_lens_outlined");
    }
    // Without a settings store the menu still works and starts on Purple.
    FakeApp bare;
    auto btn = theme::huepicker::build_huepicker(bare.page);
    bare.show(ui::View::make({.route = "/", .controls = {btn}}));
    EXPECT_EQ(menu_of(bare.client(), bare.client().element(btn)).checked, "Purple");
}

TEST(ThemeMenu, APickRethemesKeepsTheModeAndStoresSeedAndMode) {
    struct Case {
        const char* mode_before;
        const char* mode_after;
    };
    // A pick keeps an explicit dark or light mode. "system" doesn't survive it here: the page ends
    // up on "light", and that is also what gets stored.
    for (const Case& k : {Case{"dark", "dark"}, Case{"light", "light"}, Case{"system", "light"}}) {
        FakeApp app;
        app.page.set_theme_mode(k.mode_before);
        int applied = 0;
        // Counts the calls, so a pick applied twice would show as 2.
        auto btn = theme::huepicker::build_huepicker(app.page, &app.settings, {.on_applied = [&] { ++applied; }});
        app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
        auto& c = app.client();
        c.open_menu(c.element(btn));
        c.click(c.find_text("Green"));
        EXPECT_EQ(c.page_prop("theme_mode"), k.mode_after);
        // The seed's colour is expected as the page background in all three rows, the dark one
        // included.
        EXPECT_EQ(c.page_prop("bgcolor"), "#2E7D32");
        EXPECT_EQ(c.page_prop("theme")["primary"], "#2E7D32");
        EXPECT_EQ(c.page_prop("dark_theme")["secondary"], "#02c7b5");
        EXPECT_EQ(app.settings.get_param("theme_seed"), "green");
        EXPECT_EQ(app.settings.get_param("theme_mode"), k.mode_after);
        // The tick has moved to the new colour without the menu being built again.
        EXPECT_EQ(menu_of(c, c.element(btn)).checked, "Green");
        EXPECT_EQ(applied, 1);
    }
    // With no store passed, a pick still recolours the page and moves the tick.
    FakeApp unsaved;
    auto btn = theme::huepicker::build_huepicker(unsaved.page);
    unsaved.show(ui::View::make({.route = "/", .controls = {btn}}));
    auto& c = unsaved.client();
    c.open_menu(c.element(btn));
    c.click(c.find_text("Teal"));
    EXPECT_EQ(c.page_prop("bgcolor"), "#017e84");
    EXPECT_EQ(menu_of(c, c.element(btn)).checked, "Teal");
    EXPECT_EQ(unsaved.settings.get_param("theme_seed"), "");  // the seeded empty value, untouched
}

TEST(DarkSwitch, ClicksFlipTheModeIconTooltipAndStoredValue) {
    struct Step {
        const char* mode;
        const char* icon;
        const char* tooltip;
    };
    FakeApp app;
    app.page.set_theme_mode("light");
    auto btn = theme::darkswitch::build_darkswitch(app.page, &app.settings);
    app.show(ui::View::make({.route = "/settings", .controls = {btn}}));
    auto& c = app.client();
    EXPECT_EQ(c.element(btn).str("icon"), "dark_mode_outlined");
    EXPECT_EQ(c.element(btn).str("tooltip"), "Switch to dark mode");
    // Icon and tooltip announce what the next click does, not the current mode: in dark mode the
    // button shows the sun and offers light. Each step starts from the mode the step before left,
    // so their order matters.
    for (const Step& s : {Step{"dark", "wb_sunny_outlined", "Switch to light mode"},
                          Step{"light", "dark_mode_outlined", "Switch to dark mode"}}) {
        c.click(c.element(btn));
        EXPECT_EQ(c.page_prop("theme_mode"), s.mode);
        EXPECT_EQ(c.element(btn).str("icon"), s.icon);
        EXPECT_EQ(c.element(btn).str("tooltip"), s.tooltip);
        EXPECT_EQ(app.settings.get_param("theme_mode"), s.mode);
    }

    // The header's switch and the Appearance card's on one screen: a flip on
    // either shows on both.
    auto header = theme::darkswitch::build_darkswitch(app.page, &app.settings);
    auto card = theme::darkswitch::build_darkswitch(app.page, &app.settings);
    app.show(ui::View::make({.route = "/settings", .controls = {header, card}}));
    for (const Step& s : {Step{"dark", "wb_sunny_outlined", "Switch to light mode"},
                          Step{"light", "dark_mode_outlined", "Switch to dark mode"}}) {
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses. The card flips to dark and the header back to light, so each switch is once
        // the one clicked and once the one that has to follow.
        c.click(c.element(s.mode == std::string("dark") ? card : header));
        for (const auto& b : {header, card}) {
            EXPECT_EQ(c.element(b).str("icon"), s.icon);
            EXPECT_EQ(c.element(b).str("tooltip"), s.tooltip);
        }
    }

    FakeApp dark;
    dark.page.set_theme_mode("dark");
    auto b2 = theme::darkswitch::build_darkswitch(dark.page);
    // Read from the control before it is shown: the icon fits the page's mode from the moment it
    // is built.
    EXPECT_EQ(b2->icon(), "wb_sunny_outlined");
    dark.show(ui::View::make({.route = "/", .controls = {b2}}));
    // The test writes "dark" itself, so that a stray write of "light" by the click would be
    // noticed.
    dark.settings.set_param("theme_mode", "dark");
    dark.client().click(dark.client().element(b2));
    EXPECT_EQ(dark.client().page_prop("theme_mode"), "light");
    EXPECT_EQ(dark.settings.get_param("theme_mode"), "dark");  // no store given: nothing written
}

}  // namespace
}  // namespace tessal::views::controls
