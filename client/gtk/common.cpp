// Helpers shared by the widget families.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"

namespace tessal::client::gtk {

namespace props {
// A missing key and a key holding another JSON type are treated alike: both give the fallback. The
// other readers here work the same way, so num() on {"width": "12"} gives the fallback and not 12.
std::string str(const json& p, const char* k, const std::string& fallback) {
    auto it = p.find(k);
    return it != p.end() && it->is_string() ? it->get<std::string>() : fallback;
}
double num(const json& p, const char* k, double fallback) {
    auto it = p.find(k);
    return it != p.end() && it->is_number() ? it->get<double>() : fallback;
}
bool flag(const json& p, const char* k, bool fallback) {
    auto it = p.find(k);
    return it != p.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
// Gives nullopt instead of a default, so that a caller can tell "left": 0 from no "left" at all.
// position_overlay_child() chooses its alignment by that difference.
std::optional<double> opt_num(const json& p, const char* k) {
    auto it = p.find(k);
    if (it != p.end() && it->is_number()) return it->get<double>();
    return std::nullopt;
}
}  // namespace props

// One number sets all four sides, an object sets them by name with 0 for a missing side, and
// anything else gives a default Edges. Values are rounded: {"left": 7.6} becomes 8, 0, 0, 0.
Edges edges(const json& v) {
    Edges e;
    if (v.is_number()) {
        int n = static_cast<int>(std::lround(v.get<double>()));
        return {n, n, n, n};
    }
    if (!v.is_object()) return e;
    auto side = [&](const char* k) { return static_cast<int>(std::lround(props::num(v, k, 0))); };
    return {side("left"), side("top"), side("right"), side("bottom")};
}

namespace style {
namespace {
// Widgets with the same style text share one provider: a station's screens
// repeat a few dozen texts over hundreds of widgets, and each provider holds
// its parsed rules. A provider is never loaded again once shared; a widget
// whose text changes moves to the provider of its new text.
class Sheets {
public:
    // Returns a reference the caller must give back through release() with the same text. The map
    // keeps a reference of its own, and users counts the sharing widgets apart from GObject's
    // count.
    GtkCssProvider* acquire(const std::string& css) {
        if (auto it = sheets_.find(css); it != sheets_.end()) {
            ++it->second.users;
            return GTK_CSS_PROVIDER(g_object_ref(it->second.provider.get()));  // the widget's
        }
        auto provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr);
        // Taken before the local reference is moved into the map. When the map is full nothing is
        // moved, the local reference ends on return, and this one alone keeps the provider alive.
        GtkCssProvider* p = GTK_CSS_PROVIDER(g_object_ref(provider.get()));  // the widget's
        // Past the bound a text gets a provider of its own, held by its widget alone.
        if (sheets_.size() < MAX_SHARED) sheets_.emplace(css, Entry{std::move(provider), 1});
        return p;
    }
    // Gives back the widget's reference; a text no widget uses any more is dropped.
    void release(const std::string& css, GtkCssProvider* p) {
        // The pointer is compared because a text acquired while the map was full may later have
        // been entered with another provider; releasing the unshared one must not lower that
        // entry's count. The count is lowered last, only after both other tests pass.
        if (auto it = sheets_.find(css);
            it != sheets_.end() && it->second.provider.get() == p && --it->second.users == 0)
            sheets_.erase(it);
        g_object_unref(p);
    }

private:
    // Bounds the number of distinct texts, not of widgets: a text already in the map is still
    // shared when the map is full.
    static constexpr std::size_t MAX_SHARED = 1024;
    struct Entry {
        GRef<GtkCssProvider> provider;
        std::size_t users = 0;
    };
    std::map<std::string, Entry, std::less<>> sheets_;
};

// The widgets are the UI thread's; never destroyed, as widgets may be finalized during exit.
Sheets& sheets() {
    static auto& s = *new Sheets;
    return s;
}

// What one widget has been given through set(). css is the exact text the provider was acquired
// with, so the two must change together, or release() would look up the wrong entry. parts is
// sorted by name, so the same parts give the same text whatever order they were set in, and can
// share a provider.
struct Sheet {
    GtkCssProvider* provider = nullptr;  // a reference of this widget's, from sheets()
    std::string css;
    std::map<std::string, std::string> parts;
    ~Sheet() {
        if (provider) sheets().release(css, provider);
    }
};
}  // namespace

// Replaces one named part and leaves the others, so callers can style the same widget without
// knowing of each other. "icon-size" with "font-size: 20px;" and "text" with "color: red;" give "*
// { font-size: 20px; color: red; }".
void set(GtkWidget* w, const std::string& part, const std::string& declarations) {
    auto* sheet = static_cast<Sheet*>(g_object_get_data(G_OBJECT(w), "tessal-sheet"));
    if (!sheet) {
        if (declarations.empty()) return;
        sheet = new Sheet;
        // Ties the record to the widget: when the widget is finalized the record is deleted, and
        // its destructor gives the provider back.
        g_object_set_data_full(
            G_OBJECT(w), "tessal-sheet", sheet, +[](gpointer p) { delete static_cast<Sheet*>(p); });
    }
    if (declarations.empty()) sheet->parts.erase(part);
    else sheet->parts[part] = declarations;
    // Parts holding whole rules ("trough { … }") follow the widget's own block.
    std::string css = "* {", rules;
    // Parts are joined in the order of their names, and in CSS the later of two equal declarations
    // wins: a font-size in "text" beats one in "icon-size".
    for (auto& [k, d] : sheet->parts) {
        if (d.find('{') != std::string::npos) rules += " " + d;
        else css += " " + d;
    }
    css += " }" + rules;
    // Unchanged text ends here, so repeated applies cause no restyling.
    if (sheet->provider && css == sheet->css) return;
    GtkCssProvider* next = sheets().acquire(css);
    GtkStyleContext* sc = gtk_widget_get_style_context(w);
    // A provider added to a widget's own context affects that widget and not its children, which
    // is why "*" will do as the selector. The raised priority puts these rules above those added
    // at the plain application priority.
    gtk_style_context_add_provider(sc, GTK_STYLE_PROVIDER(next), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 10);
    // The old provider goes only after the new one is in place, so the widget is not left without
    // its rules in between. sheet->css must still hold the old text here, as release() finds the
    // entry by it.
    if (sheet->provider) {
        gtk_style_context_remove_provider(sc, GTK_STYLE_PROVIDER(sheet->provider));
        sheets().release(sheet->css, sheet->provider);
    }
    sheet->provider = next;
    sheet->css = std::move(css);
}

// The pointer is borrowed, and null for a widget that has no sheet. It may be shared with other
// widgets and is replaced when the widget's text changes, so it should be neither kept nor loaded
// with other rules.
GtkCssProvider* provider(GtkWidget* w) {
    auto* sheet = static_cast<Sheet*>(g_object_get_data(G_OBJECT(w), "tessal-sheet"));
    return sheet ? sheet->provider : nullptr;
}

void add_class(GtkWidget* w, const char* cls) { gtk_style_context_add_class(gtk_widget_get_style_context(w), cls); }
void toggle_class(GtkWidget* w, const char* cls, bool on) {
    auto* sc = gtk_widget_get_style_context(w);
    if (on) gtk_style_context_add_class(sc, cls);
    else gtk_style_context_remove_class(sc, cls);
}

// The corners follow the CSS order, clockwise from the top left: 1, 2, 3 and 4 in that order give
// "border-radius: 1px 2px 3px 4px;".
std::string radius_css(const json& v) {
    auto px = [](double d) { return std::to_string(static_cast<int>(std::lround(d))) + "px"; };
    if (v.is_number()) return "border-radius: " + px(v.get<double>()) + ";";
    if (!v.is_object()) return {};
    return "border-radius: " + px(props::num(v, "top_left")) + " " + px(props::num(v, "top_right")) + " " +
           px(props::num(v, "bottom_right")) + " " + px(props::num(v, "bottom_left")) + ";";
}

// A side that is missing or not an object gets no declaration. {"top": {"width": 2}} gives one
// "border-top: 2px solid" in the outline colour.
std::string border_css(const Palette& p, const json& v) {
    if (!v.is_object()) return {};
    std::string out;
    for (const char* side : {"top", "right", "bottom", "left"}) {
        json s = v.value(side, json());
        if (!s.is_object()) continue;
        // "outline" stands in twice: here for a side that names no colour, and below for one whose
        // colour the palette turns into an empty string.
        std::string color = p.css(s.value("color", json("outline")));
        if (color.empty()) color = p.css(json("outline"));
        out += std::string("border-") + side + ": " +
               std::to_string(static_cast<int>(std::lround(props::num(s, "width", 1)))) + "px solid " + color + ";";
    }
    return out;
}
}  // namespace style

GtkWidget* icon_label(const std::string& name, double size) {
    GtkWidget* l = gtk_label_new(nullptr);
    style::add_class(l, "t-icon");
    set_icon(l, name, size);
    return l;
}

namespace {
// The length test is strict, so a string that is nothing but the suffix does not match.
bool ends_with(const std::string& s, const char* suffix) {
    std::string x = suffix;
    return s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// The icon font has filled glyphs only: an "_outlined" icon is the glyph's
// contour stroked, so that selected (filled) and plain places differ.
gboolean draw_outlined(GtkWidget* w, cairo_t* cr, gpointer) {
    // FALSE lets the label draw itself as usual. The TRUE at the end stops that drawing, which
    // would otherwise fill the glyph over its contour.
    if (!g_object_get_data(G_OBJECT(w), "tessal-outlined")) return FALSE;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(w));
    int x = 0, y = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(w), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    // The layout offsets count from the widget's window, but the cairo context starts at the
    // widget's own corner. A label without a window of its own sits in its parent's, so its
    // position is taken off: an allocation at x 100 with text at 104 draws at 4.
    if (!gtk_widget_get_has_window(w)) x -= a.x, y -= a.y;
    GdkRGBA color;
    gtk_style_context_get_color(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), &color);
    double size = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tessal-icon-size"));
    cairo_save(cr);
    cairo_move_to(cr, x, y);
    pango_cairo_layout_path(cr, layout);
    gdk_cairo_set_source_rgba(cr, &color);
    // The stroke grows with the icon but stays at least 1.2 wide: size 28 gives 2, while size 14
    // would give 1 and is raised to 1.2.
    cairo_set_line_width(cr, std::max(1.2, size / 14.0));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);
    return TRUE;
}
}  // namespace

void set_icon(GtkWidget* label, const std::string& name, double size) {
    // The lowered copy serves only the suffix test; icon_ligature() gets the name as it came. The
    // lambda takes unsigned char because tolower() is undefined for negative values.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    bool outlined = ends_with(lower, "_outlined");
    // The draw handler reads these two values at each drawing, so a label can change between
    // filled and outlined, or change size, without connecting anything anew.
    g_object_set_data(G_OBJECT(label), "tessal-outlined", GINT_TO_POINTER(outlined ? 1 : 0));
    g_object_set_data(G_OBJECT(label), "tessal-icon-size", GINT_TO_POINTER(static_cast<int>(std::lround(size))));
    // set_icon() may run many times on one label; this mark keeps the handler from being connected
    // more than once.
    if (!g_object_get_data(G_OBJECT(label), "tessal-outline-hook")) {
        g_object_set_data(G_OBJECT(label), "tessal-outline-hook", GINT_TO_POINTER(1));
        g_signal_connect(label, "draw", G_CALLBACK(draw_outlined), nullptr);
    }
    // A change of the outlined flag alone alters neither text nor style, so the redraw has to be
    // asked for.
    gtk_widget_queue_draw(label);
    std::string lig = name.empty() ? std::string() : icon_ligature(name);
    gtk_label_set_text(GTK_LABEL(label), lig.c_str());
    style::set(label, "icon-size", "font-size: " + std::to_string(static_cast<int>(std::lround(size))) + "px;");
    // An empty ligature hides the label, so that it takes no room in its container.
    gtk_widget_set_visible(label, !lig.empty());
}

// The parent gives up its reference here, so the widget lives on only if something else holds one.
void detach(GtkWidget* w) {
    if (GtkWidget* p = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(p), w);
}

void set_margins(GtkWidget* w, const Edges& e) {
    gtk_widget_set_margin_start(w, e.left);
    gtk_widget_set_margin_top(w, e.top);
    gtk_widget_set_margin_end(w, e.right);
    gtk_widget_set_margin_bottom(w, e.bottom);
}

GtkAlign align_of(const std::string& v, GtkAlign fallback) {
    if (v == "start") return GTK_ALIGN_START;
    if (v == "end") return GTK_ALIGN_END;
    if (v == "center") return GTK_ALIGN_CENTER;
    if (v == "stretch") return GTK_ALIGN_FILL;
    return fallback;
}

// Cuts a position into three alignments: below -0.33 is start, above 0.33 is end, and the rest,
// both limits included, is centre. {"x": 0.5, "y": -1} gives end and start.
std::pair<GtkAlign, GtkAlign> align_xy(const json& v, GtkAlign fx, GtkAlign fy) {
    if (!v.is_object()) return {fx, fy};
    auto one = [](double d) { return d < -0.33 ? GTK_ALIGN_START : d > 0.33 ? GTK_ALIGN_END : GTK_ALIGN_CENTER; };
    return {one(props::num(v, "x")), one(props::num(v, "y"))};
}

// The parent test passes over a widget that has meanwhile moved to another container, so it is not
// pulled out of its new place.
void unpack(GtkWidget* container, std::vector<GtkWidget*>& packed) {
    for (GtkWidget* w : packed)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == container)
            gtk_container_remove(GTK_CONTAINER(container), w);
    packed.clear();
}

// Widgets that stay are never taken out, so they are not unmapped and keep things like the focus.
// With A, B, C packed and C, A, D wanted, B is removed, D is added, and each is then moved to its
// index in the wanted order.
void repack_box(GtkWidget* box, std::vector<GtkWidget*>& packed, const std::vector<GtkWidget*>& want) {
    for (GtkWidget* w : packed)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == box && std::find(want.begin(), want.end(), w) == want.end())
            gtk_container_remove(GTK_CONTAINER(box), w);
    packed.clear();
    int at = 0;
    for (GtkWidget* w : want) {
        if (gtk_widget_get_parent(w) != box) {
            // GTK does not pack a widget that still has a parent, so it must leave the old one
            // first.
            detach(w);
            gtk_box_pack_start(GTK_BOX(box), w, FALSE, TRUE, 0);
        }
        gtk_box_reorder_child(GTK_BOX(box), w, at++);
        packed.push_back(w);
    }
}

// Shows the first child of the slot that has a widget; ids without one are skipped and later ones
// ignored. With none, the container is left empty.
void put_single(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* container) {
    auto& packed = it.packed[slot];
    GtkWidget* want = nullptr;
    for (int id : h.slot(n, slot))
        if ((want = h.widget(id))) break;
    // The child it already holds stays in place (see repack_box).
    if (want && packed.size() == 1 && packed[0] == want && gtk_widget_get_parent(want) == container) return;
    unpack(container, packed);
    if (!want) return;
    detach(want);
    gtk_container_add(GTK_CONTAINER(container), want);
    packed.push_back(want);
}

// The edges given decide how the child is aligned: "left" 10 and "right" 20 stretch it between
// those margins, "right" 20 alone puts it at the end with that margin, and with neither the
// fallback holds.
void position_overlay_child(GtkWidget* child, const json& p, GtkAlign fx, GtkAlign fy) {
    auto l = props::opt_num(p, "left"), t = props::opt_num(p, "top"), r = props::opt_num(p, "right"),
         b = props::opt_num(p, "bottom");
    auto axis = [](std::optional<double> a, std::optional<double> z, GtkAlign f) {
        if (a && z) return GTK_ALIGN_FILL;
        if (a) return GTK_ALIGN_START;
        if (z) return GTK_ALIGN_END;
        return f;
    };
    gtk_widget_set_halign(child, axis(l, r, fx));
    gtk_widget_set_valign(child, axis(t, b, fy));
    // Fractions are cut here, not rounded as in edges(): 7.9 becomes 7.
    set_margins(child, {static_cast<int>(l.value_or(0)), static_cast<int>(t.value_or(0)),
                        static_cast<int>(r.value_or(0)), static_cast<int>(b.value_or(0))});
}

// Calls fn when the primary button is released. takes is asked at each click, so the answer may
// change over time; an empty takes accepts every click. Meant to be called once per widget, since
// each call connects a handler.
void on_click(GtkWidget* event_box, std::function<void()> fn, std::function<bool()> takes) {
    struct Click {
        std::function<void()> fn;
        std::function<bool()> takes;
    };
    g_object_set_data_full(
        G_OBJECT(event_box), "tessal-click", new Click{std::move(fn), std::move(takes)},
        +[](gpointer p) { delete static_cast<Click*>(p); });
    gtk_widget_add_events(event_box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(event_box, "button-release-event",
                     callback(+[](GtkWidget* w, GdkEventButton* ev, gpointer) -> gboolean {
                         if (ev->button != 1) return FALSE;
                         auto* c = static_cast<Click*>(g_object_get_data(G_OBJECT(w), "tessal-click"));
                         if (!c) return TRUE;
                         // FALSE passes a refused click on to the widgets around this one, while a
                         // click that is taken stops here.
                         if (c->takes && !c->takes()) return FALSE;
                         if (c->fn) c->fn();
                         return TRUE;
                     }),
                     nullptr);
}

// Builds the whole "text" part anew, so a property that is gone from pr also goes from the widget.
// Absent values add no declaration and leave the matter to the other styles.
void apply_text_style(const Palette& p, GtkWidget* label, const json& pr, const char* size_key, const char* color_key) {
    std::string css;
    if (auto s = props::opt_num(pr, size_key))
        css += "font-size: " + std::to_string(static_cast<int>(std::lround(*s))) + "px;";
    std::string w = props::str(pr, "weight");
    if (w == "bold") css += "font-weight: 700;";
    else if (w.size() == 4 && w[0] == 'w') css += "font-weight: " + w.substr(1) + ";";
    else if (w == "normal") css += "font-weight: 400;";
    if (props::flag(pr, "italic")) css += "font-style: italic;";
    if (std::string c = p.css(pr.value(color_key, json())); !c.empty()) css += "color: " + c + ";";
    // The named family comes first and TEXT_FONTS after it, so glyphs or families that are not
    // there are taken from the usual fonts.
    if (std::string f = props::str(pr, "font_family"); !f.empty())
        css += "font-family: \"" + f + "\", " + TEXT_FONTS + ";";
    style::set(label, "text", css);
}

}  // namespace tessal::client::gtk
