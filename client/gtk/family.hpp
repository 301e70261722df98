#pragma once
// What the widget families (one source file each) share with the renderer:
// the renderer's services (`Host`), one rendered control (`Item`), the family
// table, and small helpers for styling and packing. Private to client/gtk.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "client/gtk/gobject.hpp"
#include "client/gtk/theme.hpp"
#include "ui/client_tree.hpp"

namespace tessal::client::gtk {

using json = nlohmann::json;

struct Item {
    int id = 0;
    std::string type;
    GRef<GtkWidget> widget;                                 // what a parent packs
    std::map<std::string, std::vector<GtkWidget*>> packed;  // per slot, as packed
    std::any state;                                         // the family's own
};

// Surfaces above the page content, lowest first.
enum class Tier { overlay = 0, dialog = 1, snack = 2, menu = 3 };

class Host {
public:
    virtual ~Host() = default;
    virtual const ui::ClientNode* node(int id) const = 0;
    virtual Item* item(int id) = 0;
    virtual GtkWidget* widget(int id) = 0;
    virtual std::vector<int> slot(const ui::ClientNode& n, const std::string& name) const = 0;
    virtual const Palette& palette() const = 0;
    // Sends a control event; props are the client-side state it changed
    // (recorded in the tree first).
    virtual void emit(int id, std::string_view name, json data = nullptr, json props = nullptr) = 0;
    // The same with data given as JSON text, sent as it is (the caller
    // vouches for it: one JSON value, no raw line feed).
    virtual void emit_json(int id, std::string_view name, std::string_view data_json) = 0;
    virtual void set_prop(int id, const std::string& name, json value) = 0;
    // Re-places every slot of a control (a parent whose children changed shape).
    virtual void refresh(int id) = 0;
    virtual void answer(std::optional<int> call, json value) = 0;
    virtual void fail(std::optional<int> call, const std::string& error) = 0;
    // Surfaces drawn above the page (dialogs, snack bars, menus).
    virtual void add_surface(GtkWidget* w, Tier tier) = 0;
    virtual void remove_surface(GtkWidget* w) = 0;
    // Something above the page changed: web views under it repaint.
    virtual void surfaces_changed() = 0;
    virtual GtkWidget* root() = 0;
    virtual GtkWindow* toplevel() = 0;
    // For answers that come later than the call (a worker's result): empty
    // once the renderer is gone.
    virtual std::weak_ptr<Host> self() = 0;
    virtual void web_view_added(GtkWidget* w, bool added) = 0;
    // The user asked to leave the top view (the app bar's back button).
    virtual void pop_view() = 0;
    // Test seams and options the families read.
    virtual const std::string& assets_dir() const = 0;
};

struct Family {
    GtkWidget* (*create)(Host&, Item&, const ui::ClientNode&) = nullptr;
    // changed: the patched properties (null = removed); all of them at creation.
    void (*apply)(Host&, Item&, const ui::ClientNode&, const json& changed) = nullptr;
    void (*place)(Host&, Item&, const ui::ClientNode&, const std::string& slot) = nullptr;
    void (*invoke)(Host&, Item&, const ui::ClientNode&, const std::string& method, const json& args,
                   std::optional<int> call) = nullptr;
    void (*destroy)(Host&, Item&) = nullptr;
};
using Registry = std::map<std::string, Family, std::less<>>;

void register_layout(Registry&);
void register_text(Registry&);
void register_buttons(Registry&);
void register_inputs(Registry&);
void register_media(Registry&);
void register_tables(Registry&);
void register_lists(Registry&);
void register_navigation(Registry&);
void register_dialogs(Registry&);
void register_menus(Registry&);
void register_webviews(Registry&);
void register_filepicker(Registry&);

// ---------------------------------------------------------------------------
// Helpers

namespace props {
inline bool has(const json& changed, const char* k) { return changed.is_object() && changed.contains(k); }
std::string str(const json& p, const char* k, const std::string& fallback = "");
double num(const json& p, const char* k, double fallback = 0);
bool flag(const json& p, const char* k, bool fallback = false);
std::optional<double> opt_num(const json& p, const char* k);
}  // namespace props

struct Edges {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// A number (all sides) or {"left","top","right","bottom"}.
Edges edges(const json& v);

namespace style {
// Per-widget style sheet made of named parts ("bg", "border", …); an empty
// declaration removes the part.
void set(GtkWidget* w, const std::string& part, const std::string& declarations);
// The provider the widget's parts are drawn with (shared by widgets of the same text), or null.
GtkCssProvider* provider(GtkWidget* w);
void add_class(GtkWidget* w, const char* cls);
void toggle_class(GtkWidget* w, const char* cls, bool on);
std::string radius_css(const json& v);  // a number or per-corner object
std::string border_css(const Palette& p, const json& v);
}  // namespace style

// A label that draws a Material icon.
GtkWidget* icon_label(const std::string& name, double size = metrics::ICON_SIZE);
void set_icon(GtkWidget* label, const std::string& name, double size = metrics::ICON_SIZE);

// Takes a widget out of whatever contains it (the item keeps it alive).
void detach(GtkWidget* w);
void set_margins(GtkWidget* w, const Edges& e);
GtkAlign align_of(const std::string& v, GtkAlign fallback = GTK_ALIGN_START);
// {"x","y"} from -1 to 1 → start/center/end.
std::pair<GtkAlign, GtkAlign> align_xy(const json& v, GtkAlign fx = GTK_ALIGN_CENTER, GtkAlign fy = GTK_ALIGN_CENTER);

// Empties a container of what the slot packed before (spacers go for good).
void unpack(GtkWidget* container, std::vector<GtkWidget*>& packed);
// Makes `want` the children of a box that holds only what the slot packed, in
// this order (not expanding, filling). A child already in the box stays there
// and is only moved: one taken out and put back is unrealized on the way, and
// a web view inside it then shows nothing until its page draws again.
void repack_box(GtkWidget* box, std::vector<GtkWidget*>& packed, const std::vector<GtkWidget*>& want);
// Puts a single child into a GtkBin-like container, replacing the last one.
void put_single(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* container);
// Places a child of an overlay by its left/top/right/bottom props (or by the
// default alignment when it has none).
void position_overlay_child(GtkWidget* child, const json& props, GtkAlign fx = GTK_ALIGN_FILL,
                            GtkAlign fy = GTK_ALIGN_FILL);
// Lets a click anywhere on the widget reach fn (buttons inside still work).
// takes: whether the widget takes clicks at all now; one that does not
// leaves the click to the widget around it.
void on_click(GtkWidget* event_box, std::function<void()> fn, std::function<bool()> takes = {});

// Font, colour and size of a text widget from Text-like properties.
void apply_text_style(const Palette& p, GtkWidget* label, const json& props, const char* size_key = "size",
                      const char* color_key = "color");

}  // namespace tessal::client::gtk
