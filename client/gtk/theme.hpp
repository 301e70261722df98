#pragma once
// The look of the renderer in one place: colour roles derived from the seed
// colour (light and dark), spacing and radius, the global style sheet, page
// fonts and Material icon names.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace tessal::client::gtk {

// Spacing, radius and sizes every widget family takes its measures from.
namespace metrics {
inline constexpr int SPACE = 8;
inline constexpr int RADIUS = 12;
inline constexpr int FIELD_RADIUS = 8;
inline constexpr int BUTTON_HEIGHT = 40;
inline constexpr int ICON_SIZE = 24;
inline constexpr int TEXT_SIZE = 14;
inline constexpr int APP_BAR_HEIGHT = 56;
inline constexpr int RAIL_WIDTH = 80;
inline constexpr int ROW_HEIGHT = 48;
inline constexpr int SNACK_MS = 4000;
}  // namespace metrics

inline constexpr const char* ICON_FONT = "Material Icons";
inline constexpr const char* DEFAULT_SEED = "#3A63A8";
inline constexpr const char* TEXT_FONTS = "\"Noto Sans CJK SC\", \"DejaVu Sans\", sans-serif";

struct Palette {
    bool dark = false;
    std::string font_family;                   // empty: the house fonts
    std::map<std::string, std::string> roles;  // role → "#RRGGBB"

    // A colour value of the protocol ("#RRGGBB", "#AARRGGBB", a role, a CSS
    // name) as CSS text, or "" when it names nothing.
    std::string css(const nlohmann::json& value) const;
    std::string role(const std::string& name) const;
};

// Page props: theme, dark_theme and theme_mode ("system" reads GTK's dark
// preference).
Palette palette_for(const nlohmann::json& page_props);
Palette make_palette(const std::string& seed, bool dark, const std::optional<std::string>& primary = std::nullopt,
                     const std::optional<std::string>& secondary = std::nullopt);

// The style sheet of every class the families use.
std::string global_css(const Palette& p);
// Installs (or replaces) the style sheet on the default screen.
void install_css(const Palette& p);

// Where an image or font path of the page lies: a path beginning with "/" is
// an asset path (under base_dir, or its "assets" folder) before it is a file
// system path; a relative path is looked up the same way. Returns the path as
// given when nothing is found.
std::filesystem::path resolve_asset(const std::string& src, const std::string& base_dir);

// Registers page fonts (family → file) with fontconfig so that Pango finds
// them; paths are resolved as assets, and the station's font assets that are
// not shipped in the assets folder are taken from the system's Noto
// packages. Returns the families whose file could not be added.
std::vector<std::string> register_fonts(const nlohmann::json& fonts, const std::string& base_dir);

// A Material icon name as the icon font knows it: the font has no
// "_outlined"/"_rounded"/"_sharp" variants, and a name it lacks falls back to
// a shorter one it has ("" when none).
std::string icon_ligature(const std::string& name);

}  // namespace tessal::client::gtk
