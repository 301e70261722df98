// The seeds, fonts and page themes the whole interface takes its colours from.
#include <gtest/gtest.h>

#include "core/theme.hpp"
#include "ui/testing/test_client.hpp"

namespace tessal::core::theme {
namespace {

using ui::testing::TestClient;

// Case and outer spaces are folded away but inner spaces are not: "DeepOrange" reaches the key
// "deeporange", while "deep orange" matches no key and falls back to purple. Null, empty, blank
// and unknown names take the same fallback.
TEST(Theme, SeedKeysNormaliseToATableKey) {
    struct Case {
        std::optional<std::string> in;
        std::string key;
        std::string colour;
    };
    const Case cases[] = {
        {std::nullopt, "purple", "#6b3e66"},  {"", "purple", "#6b3e66"},
        {"   ", "purple", "#6b3e66"},         {"  TEAL ", "teal", "#017e84"},
        {"deep orange", "purple", "#6b3e66"}, {"DeepOrange", "deeporange", "#E64A19"},
        {"indigo", "indigo", "#303F9F"},      {"magenta", "purple", "#6b3e66"},
    };
    for (const auto& c : cases) {
        // The view borrows the string held by the case table, which outlives both calls. The
        // conversion keeps null apart from the empty string, so both inputs are really tried.
        std::optional<std::string_view> in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
        EXPECT_EQ(normalize_theme_seed(in), c.key) << c.in.value_or("<none>");
        EXPECT_EQ(resolve_theme_seed(in), c.colour) << c.in.value_or("<none>");
    }
}

// Dark mode leaves primary at the seed and changes only the secondary. Teal is the exception: its
// secondary is the purple seed in both modes, because the usual light secondary #017e84 is teal's
// own seed.
TEST(Theme, SevenSeedsInMenuOrderEachWithItsLightAndDarkSecondary) {
    struct Case {
        const char* key;
        const char* seed;
        const char* light_secondary;
        const char* dark_secondary;
    };
    const Case cases[] = {
        {"purple", "#6b3e66", "#017e84", "#02c7b5"},       {"teal", "#017e84", "#6b3e66", "#6b3e66"},
        {"light_purple", "#71639e", "#017e84", "#02c7b5"}, {"blue", "#1976D2", "#017e84", "#02c7b5"},
        {"green", "#2E7D32", "#017e84", "#02c7b5"},        {"deeporange", "#E64A19", "#017e84", "#02c7b5"},
        {"indigo", "#303F9F", "#017e84", "#02c7b5"},
    };
    // A fatal check, because the loop below indexes THEME_SEEDS by the length of the expected
    // table and would read past its end if it were shorter.
    ASSERT_EQ(THEME_SEEDS.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(THEME_SEEDS[i].first, c.key);
        EXPECT_EQ(THEME_SEEDS[i].second, c.seed);
        auto light = build_page_theme(std::string(c.key));
        auto dark = build_page_theme(std::string(c.key), {.dark = true, .font_family = "Noto Sans"});
        EXPECT_EQ(light.color_scheme_seed, c.seed);
        EXPECT_EQ(light.primary, c.seed);
        EXPECT_EQ(light.secondary, c.light_secondary) << c.key;
        EXPECT_EQ(dark.primary, c.seed);
        EXPECT_EQ(dark.secondary, c.dark_secondary) << c.key;
        EXPECT_EQ(light.font_family, std::nullopt);
        EXPECT_EQ(dark.font_family, "Noto Sans");
    }
}

// An absent, blank or "SYSTEM" name gives no family, but an unknown one gives the CJK font. Known
// names are compared with their case after trimming, so "noto sans" counts as unknown.
TEST(Theme, FontFamiliesMatchWithLetterCase) {
    EXPECT_EQ(normalize_font_family(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_font_family("SYSTEM"), std::nullopt);
    EXPECT_EQ(normalize_font_family("  "), std::nullopt);
    EXPECT_EQ(normalize_font_family("  Noto Sans "), "Noto Sans");
    EXPECT_EQ(normalize_font_family("noto sans"), "Noto Sans CJK SC");
    EXPECT_EQ(normalize_font_family("Noto Sans Mono"), "Noto Sans Mono");
}

TEST(Theme, ApplyingSetsModeBothThemesAndBackgroundAndReachesTheClient) {
    TestClient client([](ui::Page& page) {
        // This font is set first so that apply_page_theme, called below without a font_family, has
        // an earlier choice to keep.
        page.set_theme({.font_family = "Noto Sans Mono"});
        register_page_fonts(page);
        apply_page_theme(page, {.theme_mode = "  DARK ", .theme_seed = "blue"});
        page.update();
    });
    EXPECT_EQ(client.page_prop("theme_mode"), "dark");
    EXPECT_EQ(client.page_prop("bgcolor"), "#1976D2");
    EXPECT_EQ(client.page_prop("theme")["primary"], "#1976D2");
    EXPECT_EQ(client.page_prop("theme")["font_family"], "Noto Sans Mono");  // kept
    EXPECT_EQ(client.page_prop("dark_theme")["secondary"], "#02c7b5");
    EXPECT_EQ(client.page_prop("fonts")["Noto Sans CJK SC"], "/fonts/NotoSansCJKsc-Regular.otf");
    EXPECT_EQ(client.page_prop("fonts").size(), 3u);

    auto& page = client.page();
    for (std::optional<std::string> mode : {std::optional<std::string>("system"), std::optional<std::string>()}) {
        // Naming font_family as nullopt clears the font, unlike leaving the option out as the
        // first call did. With no seed given the primary returns to purple, while brand_bg = false
        // leaves the blue background from the first call. The checks read the page itself, since
        // no update is sent here.
        apply_page_theme(page, {.theme_mode = mode, .font_family = std::nullopt, .brand_bg = false});
        EXPECT_EQ(page.theme_mode(), "light");
        EXPECT_EQ(page.theme()->primary, "#6b3e66");
        EXPECT_EQ(page.theme()->font_family, std::nullopt);
        EXPECT_EQ(page.dark_theme()->font_family, std::nullopt);
        EXPECT_EQ(page.get("bgcolor"), "#1976D2");  // left as it was
    }
}

TEST(Theme, FieldStyleAndBrandBody) {
    auto text = login_field_style();
    auto drop = login_field_style({.for_text = false});
    EXPECT_EQ(text.size(), 8u);
    EXPECT_EQ(text["cursor_color"], ui::Colors::PRIMARY);
    EXPECT_EQ(drop.size(), 6u);
    EXPECT_FALSE(drop.contains("focused_bgcolor"));
    EXPECT_EQ(drop["content_padding"], ui::padding::symmetric(12, 14));
    text["filled"] = false;
    EXPECT_EQ(login_field_style()["filled"], true);  // a new object each call

    auto body = purple_page_body(ui::Text::make({.value = "x"}));
    // Fatal, because the lines below read body[0].
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0]->get("padding"), ui::padding::all(24));
    EXPECT_EQ(body[0]->get("bgcolor"), ui::Colors::PRIMARY);
    EXPECT_EQ(body[0]->child("content")->type(), "SafeArea");
}

}  // namespace
}  // namespace tessal::core::theme
