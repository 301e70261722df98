/*
 * Turns loosely written seed keys, modes and font names into values the page can use, and builds
 * its themes from them. Input passes through the normalizers first, so the lookup in the seed
 * table gets a key it holds. The two tables are the shared state, and the functions here only read
 * them. Applying a theme builds a light and a dark version from one key and one font, then sets
 * both on the page.
 */
#include "core/theme.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace tessal::core::theme {

const SeedTable THEME_SEEDS = {
    {"purple", PURPLE},    {"teal", TEAL},       {"light_purple", LIGHT_PURPLE},
    {"blue", "#1976D2"},   {"green", "#2E7D32"}, {"deeporange", "#E64A19"},
    {"indigo", "#303F9F"},
};

const FontTable PAGE_FONTS = {
    {"Noto Sans CJK SC", "/fonts/NotoSansCJKsc-Regular.otf"},
    {"Noto Sans", "/fonts/NotoSans-Regular.ttf"},
    {"Noto Sans Mono", "/fonts/NotoSansMono-Regular.ttf"},
};

namespace {

using core::text::lower;
using core::text::trim;

// Exact, case-sensitive match. The pointer refers into THEME_SEEDS, and is null for an unknown
// key, so callers that dereference it must normalize the key first.
const std::string* seed_color(std::string_view key) {
    for (auto& [k, v] : THEME_SEEDS)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

// "system" matches in any case, but a family must match its table spelling: "noto sans" falls back
// to the default family.
std::optional<std::string> normalize_font_family(std::optional<std::string_view> raw) {
    std::string s = raw ? trim(*raw) : std::string();
    if (s.empty() || lower(s) == "system") return std::nullopt;
    for (auto& [family, path] : PAGE_FONTS)
        if (family == s) return s;
    return std::string(DEFAULT_FONT_FAMILY);
}

void register_page_fonts(ui::Page& page) {
    std::map<std::string, std::string> fonts(PAGE_FONTS.begin(), PAGE_FONTS.end());
    page.set_fonts(fonts);
}

// " Teal " gives "teal"; an empty or unknown key gives the default.
std::string normalize_theme_seed(std::optional<std::string_view> key) {
    std::string s = key ? lower(trim(*key)) : std::string();
    if (s.empty() || !seed_color(s)) return DEFAULT_THEME_SEED;
    return s;
}

// The dereference relies on DEFAULT_THEME_SEED being a key of THEME_SEEDS; dropping that entry
// would make this a null dereference.
std::string resolve_theme_seed(std::optional<std::string_view> key) { return *seed_color(normalize_theme_seed(key)); }

ui::Theme build_page_theme(std::optional<std::string> theme_seed, BuildPageThemeOptions options) {
    std::string key = normalize_theme_seed(theme_seed ? std::optional<std::string_view>(*theme_seed) : std::nullopt);
    std::string seed = *seed_color(key);
    std::string action = options.dark ? ACTION_DARK : ACTION_LIGHT;
    // The teal seed is the same colour as ACTION_LIGHT, so in the light theme primary and
    // secondary would coincide; purple keeps them apart.
    std::string secondary = key == "teal" ? std::string(PURPLE) : action;
    return ui::Theme{
        .color_scheme_seed = seed, .primary = seed, .secondary = secondary, .font_family = options.font_family};
}

void apply_page_theme(ui::Page& page, ApplyPageThemeOptions options) {
    std::string mode = options.theme_mode && !options.theme_mode->empty() ? *options.theme_mode : "light";
    mode = lower(trim(mode));
    // Every mode other than "dark" gives light, "system" included.
    page.set_theme_mode(mode == "dark" ? ui::theme_mode::DARK : ui::theme_mode::LIGHT);
    std::string key =
        normalize_theme_seed(options.theme_seed ? std::optional<std::string_view>(*options.theme_seed) : std::nullopt);
    std::optional<std::string> font;
    if (std::holds_alternative<KeepFont>(options.font_family)) {
        // Read before set_theme below replaces the theme that holds it. Without a theme, the font
        // stays none.
        if (auto t = page.theme()) font = t->font_family;
    } else {
        font = std::get<std::optional<std::string>>(options.font_family);
    }
    page.set_theme(build_page_theme(key, {.dark = false, .font_family = font}));
    page.set_dark_theme(build_page_theme(key, {.dark = true, .font_family = font}));
    if (options.brand_bg) page.set_bgcolor(*seed_color(key));
}

std::vector<ui::ControlPtr> brand_page_body(ui::ControlPtr content, BrandPageBodyOptions options) {
    // The safe area sits inside the coloured container, so the colour fills the edges that the
    // content keeps clear of.
    auto area = ui::SafeArea::make({.content = std::move(content), .expand = true});
    return {ui::Container::make({.bgcolor = ui::Colors::PRIMARY,
                                 .padding = ui::padding::all(options.padding),
                                 .content = area,
                                 .expand = true})};
}

std::vector<ui::ControlPtr> purple_page_body(ui::ControlPtr content, BrandPageBodyOptions options) {
    return brand_page_body(std::move(content), options);
}

ui::json login_field_style(LoginFieldStyleOptions options) {
    ui::json s = {
        {"filled", true},
        {"fill_color", ui::Colors::SURFACE_CONTAINER_HIGHEST},
        {"border", ui::InputBorder::NONE},
        {"border_radius", 4},
        {"color", ui::Colors::ON_SURFACE},
        {"content_padding", ui::padding::symmetric(12, 14)},
    };
    if (options.for_text) {
        s["cursor_color"] = ui::Colors::PRIMARY;
        s["focused_bgcolor"] = ui::Colors::SURFACE_CONTAINER_HIGHEST;
    }
    return s;
}

}  // namespace tessal::core::theme
