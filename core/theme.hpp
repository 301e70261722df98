#pragma once
// The station's brand colours, the colour seeds the whole interface takes its
// colours from, the page fonts, and the operations that turn a seed, a mode
// and a font family into the page's themes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::core::theme {

inline constexpr const char* PURPLE = "#6b3e66";
inline constexpr const char* ACTION_LIGHT = "#017e84";
inline constexpr const char* ACTION_DARK = "#02c7b5";
inline constexpr const char* LIGHT_PURPLE = "#71639e";
inline constexpr const char* TEAL = ACTION_LIGHT;

// Seed key → seed colour, in the order menus offer them.
using SeedTable = std::vector<std::pair<std::string, std::string>>;
extern const SeedTable THEME_SEEDS;
inline constexpr const char* DEFAULT_THEME_SEED = "purple";

// Font family → asset path (relative to the assets folder).
using FontTable = std::vector<std::pair<std::string, std::string>>;
extern const FontTable PAGE_FONTS;
inline constexpr const char* DEFAULT_FONT_FAMILY = "Noto Sans CJK SC";

// As the font of apply_page_theme: keep the family of the page's theme.
struct KeepFont {
    bool operator==(const KeepFont&) const = default;
};
inline constexpr KeepFont KEEP_FONT{};
// A family name, none (the platform's font) or KEEP_FONT.
using FontChoice = std::variant<KeepFont, std::optional<std::string>>;

// None means the platform's own font.
std::optional<std::string> normalize_font_family(std::optional<std::string_view> raw = std::nullopt);
// The page's fonts become a new copy of PAGE_FONTS.
void register_page_fonts(ui::Page& page);
// Always a key of THEME_SEEDS.
std::string normalize_theme_seed(std::optional<std::string_view> key = std::nullopt);
std::string resolve_theme_seed(std::optional<std::string_view> key = std::nullopt);

struct BuildPageThemeOptions {
    bool dark = false;
    std::optional<std::string> font_family = std::nullopt;
};
ui::Theme build_page_theme(std::optional<std::string> theme_seed = std::nullopt, BuildPageThemeOptions options = {});

struct ApplyPageThemeOptions {
    std::optional<std::string> theme_mode = std::nullopt;
    std::optional<std::string> theme_seed = std::nullopt;
    FontChoice font_family = KEEP_FONT;
    bool brand_bg = true;
};
// Sets the mode, both themes and (with brand_bg) the background; does not update.
void apply_page_theme(ui::Page& page, ApplyPageThemeOptions options = {});

struct BrandPageBodyOptions {
    double padding = 24;
};
std::vector<ui::ControlPtr> brand_page_body(ui::ControlPtr content, BrandPageBodyOptions options = {});
std::vector<ui::ControlPtr> purple_page_body(ui::ControlPtr content, BrandPageBodyOptions options = {});

struct LoginFieldStyleOptions {
    bool for_text = true;
};
// Properties of a TextField or Dropdown; a new object on every call.
ui::json login_field_style(LoginFieldStyleOptions options = {});

}  // namespace tessal::core::theme
