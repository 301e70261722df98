/*
 * Turns a page's theme settings into colour roles and CSS, and finds the files, fonts and icon
 * glyphs the renderer draws with. palette_for chooses dark or light and has make_palette derive
 * the roles from a seed colour; global_css writes them into the style sheet, and install_css loads
 * the result into one provider kept for the whole process. Font registration and icon lookup keep
 * static state behind mutexes. icon_ligature also remembers names it did not find, so the icon
 * font has to be registered before the first lookup.
 */
#include "client/gtk/theme.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "client/gtk/gobject.hpp"
#include "client/gtk/stylesheet.hpp"

namespace tessal::client::gtk {

using json = nlohmann::json;

namespace {

// h is in degrees from 0 up to 360, s and l run from 0 to 1.
struct Hsl {
    double h = 0, s = 0, l = 0;
};

// Reads "#RRGGBB" or "#AARRGGBB", with the alpha in front, into values from 0 to 1. "#80FF0000"
// gives a = 128/255, about 0.502, and r = 1. On failure the four outputs stay untouched.
bool parse_hex(const std::string& text, double& r, double& g, double& b, double& a) {
    if (text.size() < 7 || text[0] != '#') return false;
    // Alpha comes first and starts at 255, so six digits mean an opaque colour.
    unsigned v[4] = {255, 0, 0, 0};
    if (text.size() == 7) {
        if (std::sscanf(text.c_str() + 1, "%02x%02x%02x", &v[1], &v[2], &v[3]) != 3) return false;
    } else if (text.size() == 9) {
        if (std::sscanf(text.c_str() + 1, "%02x%02x%02x%02x", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
    } else {
        return false;
    }
    a = v[0] / 255.0, r = v[1] / 255.0, g = v[2] / 255.0, b = v[3] / 255.0;
    return true;
}

Hsl to_hsl(double r, double g, double b) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    Hsl o;
    o.l = (mx + mn) / 2;
    // A grey has no hue; leaving h and s at 0 also avoids dividing by d = 0 below.
    if (mx == mn) return o;
    double d = mx - mn;
    o.s = o.l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    // The 6 keeps the hue from going negative: for r = 1, g = 0, b = 0.5 it is -0.5 + 6 = 5.5,
    // which becomes 330 degrees.
    if (mx == r) o.h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) o.h = (b - r) / d + 2;
    else o.h = (r - g) / d + 4;
    o.h *= 60;
    return o;
}

// The offsets 0, 8 and 4 give red, green and blue. For h = 0, s = 1, l = 0.5, f(0) is 1 and the
// other two are 0, so "#FF0000". s and l must lie between 0 and 1, or a channel no longer fits its
// two digits.
std::string from_hsl(double h, double s, double l) {
    auto f = [&](double n) {
        double k = std::fmod(n + h / 30, 12);
        double a = s * std::min(l, 1 - l);
        return l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
    };
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", static_cast<int>(std::lround(f(0) * 255)),
                  static_cast<int>(std::lround(f(8) * 255)), static_cast<int>(std::lround(f(4) * 255)));
    return buf;
}

// "#80FF0000" becomes "rgba(255,0,0,0.502)"; text that isn't a hex colour becomes "".
std::string css_of_hex(const std::string& hex) {
    double r, g, b, a;
    if (!parse_hex(hex, r, g, b, a)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3f)", static_cast<int>(std::lround(r * 255)),
                  static_cast<int>(std::lround(g * 255)), static_cast<int>(std::lround(b * 255)), a);
    return buf;
}

// The given opacity replaces the colour's own alpha instead of multiplying it. Text that isn't a
// hex colour comes back unchanged, unlike in css_of_hex.
std::string with_alpha(const std::string& hex, double alpha) {
    double r, g, b, a;
    if (!parse_hex(hex, r, g, b, a)) return hex;
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3f)", static_cast<int>(std::lround(r * 255)),
                  static_cast<int>(std::lround(g * 255)), static_cast<int>(std::lround(b * 255)), alpha);
    return buf;
}

// WCAG relative luminance and contrast of two "#RRGGBB" colours.
double luminance_of(const std::string& hex) {
    double r, g, b, a;
    // An unreadable colour counts as black. The alpha plays no part in the contrast.
    if (!parse_hex(hex, r, g, b, a)) return 0;
    auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
double contrast_of(const std::string& x, const std::string& y) {
    double a = luminance_of(x), b = luminance_of(y);
    // Symmetric in x and y: 1 for equal colours, up to 1.05 / 0.05 = 21 for white and black.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
// The text colour that reads on bg: the preferred one when it does, else
// white or black, whichever reads better.
std::string readable_on(const std::string& bg, const std::string& preferred) {
    if (contrast_of(bg, preferred) >= 4.5) return preferred;
    return contrast_of(bg, "#FFFFFF") >= contrast_of(bg, "#000000") ? "#FFFFFF" : "#000000";
}

}  // namespace

// Works in a fixed order: tones from the seed, then the given primary and secondary, then their
// lift in dark mode, and last the text colours on them, which depend on the result of all that.
Palette make_palette(const std::string& seed, bool dark, const std::optional<std::string>& primary,
                     const std::optional<std::string>& secondary) {
    double r, g, b, a;
    // A seed that can't be read gives way to the default, so the palette is filled in any case.
    if (!parse_hex(seed, r, g, b, a)) parse_hex(DEFAULT_SEED, r, g, b, a);
    Hsl s = to_hsl(r, g, b);
    double hue = s.h;
    // A dull seed is strengthened and a glaring one toned down. A grey seed has hue 0, so it gives
    // a reddish palette at saturation 0.35.
    double sat = std::clamp(s.s, 0.35, 0.75);
    Palette p;
    p.dark = dark;
    auto& R = p.roles;
    // Tones of the seed hue; light and dark mirror each other.
    auto tone = [&](double sat_, double light, double dark_) { return from_hsl(hue, sat_, dark ? dark_ : light); };
    R["primary"] = tone(sat, 0.40, 0.78);
    // Bright hues (teal, green) need a deeper tone for white text to read on them.
    for (double l = 0.38; !dark && l > 0.2 && contrast_of(R["primary"], "#FFFFFF") < 4.5; l -= 0.02)
        R["primary"] = tone(sat, l, 0.78);
    R["on_primary"] = dark ? from_hsl(hue, sat, 0.16) : "#FFFFFF";
    R["primary_container"] = tone(sat, 0.90, 0.28);
    R["on_primary_container"] = tone(sat, 0.14, 0.90);
    // fmod wraps the shifted hue round the circle: 350 + 20 becomes 10.
    R["secondary"] = from_hsl(std::fmod(hue + 20, 360), sat * 0.35, dark ? 0.76 : 0.42);
    R["on_secondary"] = dark ? from_hsl(hue, 0.2, 0.16) : "#FFFFFF";
    R["secondary_container"] = from_hsl(hue, sat * 0.35, dark ? 0.30 : 0.89);
    R["on_secondary_container"] = from_hsl(hue, sat * 0.35, dark ? 0.90 : 0.12);
    R["tertiary"] = from_hsl(std::fmod(hue + 60, 360), sat * 0.5, dark ? 0.78 : 0.42);
    R["on_tertiary"] = dark ? from_hsl(std::fmod(hue + 60, 360), 0.3, 0.16) : "#FFFFFF";
    R["tertiary_container"] = from_hsl(std::fmod(hue + 60, 360), sat * 0.5, dark ? 0.30 : 0.90);
    R["on_tertiary_container"] = from_hsl(std::fmod(hue + 60, 360), sat * 0.5, dark ? 0.90 : 0.12);
    R["on_error_container"] = dark ? "#FFDAD6" : "#410002";
    R["error"] = dark ? "#FFB4AB" : "#BA1A1A";
    R["on_error"] = dark ? "#690005" : "#FFFFFF";
    R["error_container"] = dark ? "#93000A" : "#FFDAD6";
    R["surface"] = tone(0.12, 0.985, 0.075);
    R["background"] = R["surface"];
    R["on_surface"] = tone(0.10, 0.11, 0.90);
    R["on_background"] = R["on_surface"];
    R["on_surface_variant"] = tone(0.10, 0.30, 0.78);
    R["surface_variant"] = tone(0.12, 0.90, 0.30);
    R["outline"] = tone(0.08, 0.46, 0.58);
    R["outline_variant"] = tone(0.10, 0.80, 0.30);
    R["surface_container_lowest"] = dark ? tone(0.10, 1.0, 0.05) : "#FFFFFF";
    R["surface_container_low"] = tone(0.14, 0.965, 0.10);
    R["surface_container"] = tone(0.14, 0.945, 0.12);
    R["surface_container_high"] = tone(0.14, 0.925, 0.15);
    R["surface_container_highest"] = tone(0.14, 0.90, 0.19);
    R["inverse_surface"] = tone(0.10, 0.19, 0.90);
    R["on_inverse_surface"] = tone(0.10, 0.95, 0.19);
    R["inverse_primary"] = tone(sat, 0.78, 0.40);
    R["shadow"] = "#000000";
    R["scrim"] = "#000000";
    // Replaces this one role, and just when the text is a readable hex colour. The containers and
    // other tones still come from the seed.
    if (primary && parse_hex(*primary, r, g, b, a)) R["primary"] = *primary;
    if (secondary && parse_hex(*secondary, r, g, b, a)) R["secondary"] = *secondary;
    // On a dark surface a given primary or secondary that is itself dark (the
    // brand purple) is lifted to a lighter tone of its hue, so that text and
    // icons drawn in it read; the dark theme's roles are light tones.
    if (dark)
        for (const char* role : {"primary", "secondary"}) {
            double pr, pg, pb, pa;
            if (!parse_hex(R[role], pr, pg, pb, pa)) continue;
            Hsl h = to_hsl(pr, pg, pb);
            // Runs just while the contrast is too low, so a colour that already reads stays
            // exactly as given. The first pass rewrites it at its own lightness, each further one
            // adds 0.03, and 0.9 is the ceiling.
            for (double l = h.l; l < 0.9 && contrast_of(R[role], R["surface"]) < 4.5; l += 0.03)
                R[role] = from_hsl(h.h, h.s, l);
        }
    // A given primary or secondary keeps a text colour that reads on it.
    R["on_primary"] = readable_on(R["primary"], R["on_primary"]);
    R["on_secondary"] = readable_on(R["secondary"], R["on_secondary"]);
    return p;
}

// Reads the page's properties and leaves the colour work to make_palette.
Palette palette_for(const json& page) {
    std::string mode = page.value("theme_mode", "system");
    bool dark = mode == "dark";
    // Any mode other than "dark" or "light" follows the desktop's preference; without GTK
    // settings, as when there is no display, it ends up light.
    if (mode != "dark" && mode != "light") {
        gboolean prefer = FALSE;
        if (auto* s = gtk_settings_get_default())
            g_object_get(s, "gtk-application-prefer-dark-theme", &prefer, nullptr);
        dark = prefer;
    }
    // A dark page without a dark theme borrows the light theme's seed and colours; make_palette
    // still derives dark tones from them. If neither is an object, an empty one lets each lookup
    // below fall to its default.
    json theme = page.value(dark ? "dark_theme" : "theme", json());
    if (dark && !theme.is_object()) theme = page.value("theme", json());
    if (!theme.is_object()) theme = json::object();
    // A missing key and a value of another type both count as not given.
    auto str = [&](const char* k) -> std::optional<std::string> {
        if (theme.contains(k) && theme[k].is_string()) return theme[k].get<std::string>();
        return std::nullopt;
    };
    Palette p = make_palette(str("color_scheme_seed").value_or(DEFAULT_SEED), dark, str("primary"), str("secondary"));
    p.font_family = str("font_family").value_or("");
    return p;
}

std::string Palette::role(const std::string& name) const {
    auto it = roles.find(name);
    // An unknown role gives "", which Palette::css takes as the sign to try the name as an
    // ordinary CSS colour.
    return it == roles.end() ? std::string() : it->second;
}

// Tries, in this order, "transparent", a hex colour or role, and a colour name GDK knows. "" means
// no colour, and callers then leave the property out.
std::string Palette::css(const json& value) const {
    if (!value.is_string()) return {};
    std::string v = value.get<std::string>();
    if (v.empty()) return {};
    if (v == "transparent") return "rgba(0,0,0,0)";
    // "role,0.5" or "#RRGGBB,0.5": a colour with an opacity.
    std::optional<double> alpha;
    if (auto comma = v.find(','); comma != std::string::npos) {
        // An opacity that isn't a number is dropped; the colour in front of the comma is still
        // used.
        try {
            alpha = std::stod(v.substr(comma + 1));
        } catch (...) {}
        v = v.substr(0, comma);
    }
    std::string hex = v[0] == '#' ? v : role(v);
    if (!hex.empty()) {
        // With primary at #336699, "primary,0.5" gives "rgba(51,102,153,0.500)".
        if (alpha) return with_alpha(hex, *alpha);
        return css_of_hex(hex);
    }
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, v.c_str())) {
        if (alpha) rgba.alpha = *alpha;
        // GDK allocates this text; it is copied into the returned string before the automatic
        // free.
        g_autofree char* t = gdk_rgba_to_string(&rgba);
        return t;
    }
    return {};
}

// Copies the template piece by piece and puts a value in place of each placeholder. An unknown
// name gives an empty value, not an error.
std::string global_css(const Palette& p) {
    // The page's font goes in front of the standard ones, which still serve the characters it
    // lacks. These names win over colour roles of the same name.
    const std::map<std::string_view, std::string> measures = {
        {"font", p.font_family.empty() ? TEXT_FONTS : "\"" + p.font_family + "\", " + TEXT_FONTS},
        {"icon_font", ICON_FONT},
        {"text_size", std::to_string(metrics::TEXT_SIZE)},
        {"button_min_height", std::to_string(metrics::BUTTON_HEIGHT - 16)},
        {"radius", std::to_string(metrics::RADIUS)},
        {"field_radius", std::to_string(metrics::FIELD_RADIUS)},
    };
    // ${name}: a measure, else a colour role; ${role/alpha}: the role at that opacity.
    auto value_of = [&](std::string_view name) -> std::string {
        if (auto it = measures.find(name); it != measures.end()) return it->second;
        auto slash = name.find('/');
        if (slash == std::string_view::npos) return css_of_hex(p.role(std::string(name)));
        // Stays 1.0, fully opaque, when no number follows the slash.
        double alpha = 1.0;
        std::from_chars(name.data() + slash + 1, name.data() + name.size(), alpha);  // not the locale's decimal mark
        return with_alpha(p.role(std::string(name.substr(0, slash))), alpha);
    };
    std::string css;
    std::string_view rest = STYLESHEET;
    // rest shrinks past each placeholder, so inserted values are not searched again. The template
    // must close each "${" with a "}". In "a ${x} b" the name starts at open + 2 and is 5 - 2 - 2
    // = 1 character long.
    for (auto open = rest.find("${"); open != std::string_view::npos; open = rest.find("${")) {
        auto close = rest.find('}', open);
        css.append(rest.substr(0, open));
        css += value_of(rest.substr(open + 2, close - open - 2));
        rest.remove_prefix(close + 1);
    }
    css.append(rest);
    return css;
}

void install_css(const Palette& p) {
    // One provider for the process: loading new CSS into it replaces the old, where adding a
    // provider per theme change would leave the former rules in force underneath.
    static GRef<GtkCssProvider> provider;
    auto* screen = gdk_screen_get_default();
    // Returns before the provider is made, so a later call with a screen still sets everything up.
    if (!screen) return;
    if (!provider) {
        provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string css = global_css(p);
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

// Looks in the base folder first, then in its "assets" folder. With base "/app", "/img/a.png" is
// tried as /app/img/a.png and /app/assets/img/a.png. If neither is a file, the source comes back
// as it was, so callers must check that it exists.
std::filesystem::path resolve_asset(const std::string& src, const std::string& base_dir) {
    namespace fs = std::filesystem;
    // With an error code, the file system calls report a failure here instead of throwing.
    std::error_code ec;
    fs::path base = base_dir.empty() ? fs::current_path(ec) : fs::path(base_dir);
    // The leading slashes must go: joining a path with an absolute one would throw the base folder
    // away.
    std::string rel = src;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (!rel.empty()) {
        for (const fs::path& cand : {base / rel, base / "assets" / rel})
            if (fs::is_regular_file(cand, ec)) return cand;
    }
    return fs::path(src);
}

namespace {
// The page fonts come from Debian's Noto packages (fonts-noto-cjk,
// fonts-noto-core, fonts-noto-mono) when the assets folder lacks them.
std::filesystem::path system_font_for(const std::filesystem::path& asset) {
    static const std::pair<const char*, const char*> FILES[] = {
        {"NotoSansCJKsc-Regular.otf", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
        {"NotoSans-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
        {"NotoSansMono-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf"},
    };
    std::string name = asset.filename().string();
    for (auto& [file, system] : FILES)
        if (name == file) return system;
    return {};
}
}  // namespace

namespace {
// True when the system's font set already holds the file (Debian's Noto
// packages): adding it again would scan it once more and keep a second copy
// of each face's pattern, for the same family.
bool system_has_font_file(const std::string& path) {
    // FcSetSystem leaves out fonts added by the application, which register_fonts tracks in its
    // own list. The match is by exact path text, so another path to the same file counts as a
    // different one.
    FcFontSet* set = FcConfigGetFonts(FcConfigGetCurrent(), FcSetSystem);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file &&
            path == reinterpret_cast<const char*>(file))
            return true;
    }
    return false;
}
}  // namespace

// Takes an object of names and file paths and returns the names whose file could not be loaded.
// Entries that aren't strings are skipped without being reported.
std::vector<std::string> register_fonts(const json& fonts, const std::string& base_dir) {
    std::vector<std::string> failed;
    if (!fonts.is_object()) return failed;
    static std::mutex mu;
    // Paths done in earlier calls, shared by all callers under the mutex, so applying a theme
    // again doesn't load its fonts twice. Failed paths are not kept and are tried again next time.
    static std::vector<std::string> added;
    std::lock_guard lk(mu);
    bool changed = false;
    for (auto it = fonts.begin(); it != fonts.end(); ++it) {
        if (!it.value().is_string()) continue;
        std::filesystem::path path = resolve_asset(it.value().get<std::string>(), base_dir);
        std::error_code ec;
        // The system's copy is used just when the page's own file is missing; the checks below
        // then work on the replaced path.
        if (!std::filesystem::is_regular_file(path, ec))
            if (auto sys = system_font_for(path); !sys.empty()) path = sys;
        std::string p = path.string();
        if (std::find(added.begin(), added.end(), p) != added.end()) continue;
        if (std::filesystem::is_regular_file(path, ec) && system_has_font_file(p)) {
            // Counts as done, but leaves changed alone: nothing new was added that Pango would
            // have to hear of.
            added.push_back(p);
            continue;
        }
        if (!std::filesystem::is_regular_file(path, ec) ||
            !FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(p.c_str()))) {
            failed.push_back(it.key());
            continue;
        }
        added.push_back(p);
        changed = true;
    }
    // Told once after the loop, as the notice makes Pango drop its font caches.
    if (changed) {
        // Pango keeps its own view of fontconfig until told.
        PangoFontMap* map = pango_cairo_font_map_get_default();
        if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    }
    return failed;
}

namespace {
// True when the icon font shapes the name into one glyph (a ligature it has).
bool font_has(const std::string& name) {
    // Kept between calls to save setting up a context for each name. It has no lock of its own;
    // icon_ligature calls this with its mutex held.
    static GRef<PangoContext> ctx;
    if (!ctx) ctx = GRef<PangoContext>::adopt(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    GRef<PangoLayout> layout = GRef<PangoLayout>::adopt(pango_layout_new(ctx.get()));
    g_autoptr(PangoFontDescription) fd = pango_font_description_from_string("Material Icons 24px");
    pango_layout_set_font_description(layout.get(), fd);
    pango_layout_set_text(layout.get(), name.c_str(), -1);
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
    int glyphs = 0;
    bool known_font = true;
    for (GSList* r = line ? line->runs : nullptr; r; r = r->next) {
        auto* run = static_cast<PangoGlyphItem*>(r->data);
        // Without a ligature the letters stay separate: "home" would count four glyphs instead of
        // one.
        glyphs += run->glyphs->num_glyphs;
        g_autoptr(PangoFontDescription) used = pango_font_describe(run->item->analysis.font);
        const char* fam = pango_font_description_get_family(used);
        // Pango quietly takes another font when the icon font is missing or lacks a character; a
        // single glyph from such a font must not pass as an icon.
        if (!fam || std::string(fam) != ICON_FONT) known_font = false;
    }
    return glyphs == 1 && known_font;
}
}  // namespace

// Finds the text that draws the icon, or "" when the font has nothing close to the name.
std::string icon_ligature(const std::string& name) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::string> cache;
    std::lock_guard lk(mu);
    // The key is the name as given, before lower case and suffixes, so a repeated name skips the
    // costly shaping altogether.
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Style endings are cut since the font is asked for the plain name. The length test keeps a
    // name that consists of the ending alone.
    for (const char* suffix : {"_outlined", "_rounded", "_sharp"}) {
        std::string s = suffix;
        if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) n.resize(n.size() - s.size());
    }
    std::string out;
    // Drops the last word until the font knows the rest: "Arrow_Upward_Fancy_Rounded" is tried as
    // "arrow_upward_fancy", then as "arrow_upward". The search ends when no underscore is left.
    for (std::string cand = n; !cand.empty();) {
        if (font_has(cand)) {
            out = cand;
            break;
        }
        auto us = cand.rfind('_');
        if (us == std::string::npos) break;
        cand.resize(us);
    }
    // Misses are stored as "" too, so an unknown icon is shaped once and not on each redraw.
    cache[name] = out;
    return out;
}

}  // namespace tessal::client::gtk
