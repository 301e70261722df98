// ListView, ListTile, ExpansionTile and ReorderableListView.
#include <cstring>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

// ---- ListView

struct ListState {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* scroll = nullptr;
    GtkWidget* box = nullptr;
};

// Builds a scroller around one box and returns the scroller, the widget that stands for the list
// in its parent. The box holds the rows, so place_list and apply_list work on it and not on the
// returned widget. The state goes into it.state as a shared_ptr<ListState>; the later any_casts
// need exactly that type.
GtkWidget* create_list(Host& h, Item& it, const ui::ClientNode& n) {
    auto st = std::make_shared<ListState>();
    st->host = &h;
    st->id = it.id;
    bool horizontal = props::flag(n.props, "horizontal");
    st->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // Only the list's own direction may scroll. NEVER on the other axis makes the scroller take
    // its size there from the content.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st->scroll),
                                   horizontal ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
                                   horizontal ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC);
    // Lets the list ask for the full height of its rows; a scroller otherwise requests only a
    // small minimum.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(st->scroll), TRUE);
    st->box = gtk_box_new(horizontal ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0);
    // A GtkBox cannot scroll by itself, so GTK puts a viewport between the two: the box's parent
    // is that viewport, not st->scroll.
    gtk_container_add(GTK_CONTAINER(st->scroll), st->box);
    it.state = st;
    return st->scroll;
}

void apply_list(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& st = *std::any_cast<std::shared_ptr<ListState>&>(it.state);
    gtk_box_set_spacing(GTK_BOX(st.box), static_cast<int>(props::num(n.props, "spacing", 0)));
    set_margins(st.box, edges(n.props.value("padding", json(0))));
}

// Rows packed just now have no size yet, so the adjustment still holds the old extent. Waiting for
// an idle gives GTK the chance to lay them out first.
void scroll_to_end(ListState& st) {
    // The idle holds the scroller: the list can go before it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer d) -> gboolean {
            auto* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(static_cast<GtkWidget*>(d)));
            // GTK clamps the value to upper minus the page size: with 1000 px of content in a 300
            // px view, asking for 1000 lands on 700.
            gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
            // Runs once. Removing the source also calls g_object_unref, which gives back the
            // reference taken when the idle was queued.
            return G_SOURCE_REMOVE;
        },
        g_object_ref(st.scroll), g_object_unref);
}

// Refills the box from the slot's current ids on every call instead of working out a difference.
// The packed list records what was put in, separators included, so the next call can take out the
// same widgets.
void place_list(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "controls") return;
    auto& st = *std::any_cast<std::shared_ptr<ListState>&>(it.state);
    auto& packed = it.packed[slot];
    unpack(st.box, packed);
    bool horizontal = props::flag(n.props, "horizontal");
    // Used only as a yes or no here. The cast drops the fraction, so 0.5 counts as no divider.
    int divider = static_cast<int>(props::num(n.props, "divider_thickness", 0));
    // A divider goes before each shown child except the first, so none ends up at either edge. Ids
    // without a widget are skipped before this flag is touched: A, missing, C gives A, divider, C.
    bool first = true;
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        if (!w) continue;
        if (!first && divider > 0) {
            // The line runs across the list's direction, so a horizontal list needs vertical
            // separators.
            GtkWidget* sep = gtk_separator_new(horizontal ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
            style::add_class(sep, "t-divider");
            gtk_box_pack_start(GTK_BOX(st.box), sep, FALSE, TRUE, 0);
            // GTK 3 widgets start hidden, and the separator is made here rather than by an item,
            // so it has to be shown here.
            gtk_widget_show(sep);
            packed.push_back(sep);
        }
        first = false;
        // A GTK widget has one parent at most, and packing one that still has a parent is refused.
        detach(w);
        gtk_box_pack_start(GTK_BOX(st.box), w, FALSE, TRUE, 0);
        packed.push_back(w);
    }
    if (props::flag(n.props, "auto_scroll")) scroll_to_end(st);
}

// ---- ListTile

struct Tile {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* frame = nullptr;
    GtkWidget* leading = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* subtitle = nullptr;
    GtkWidget* trailing = nullptr;
    GtkWidget* arrow = nullptr;  // expansion tiles
    // This and the arrow, children and outer stay null in a plain ListTile. apply_tile and
    // place_tile_part test for null to tell the two kinds apart.
    GtkWidget* revealer = nullptr;
    GtkWidget* children = nullptr;
    GtkWidget* outer = nullptr;
    bool open = false;
};

// Builds the heading shared by ListTile and ExpansionTile: an event box around a row of leading,
// texts and trailing. The row is not stored; other code reaches it as the frame's only child, so
// nothing may be put between them.
void build_tile(Tile& t) {
    // A plain box has no window of its own to receive button events; an event box does.
    t.frame = gtk_event_box_new();
    style::add_class(t.frame, "t-tile");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    t.leading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    t.title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    t.subtitle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    style::add_class(t.subtitle, "t-tile-subtitle");
    t.trailing = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(t.leading, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(t.trailing, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(texts), t.title, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(texts), t.subtitle, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), t.leading, FALSE, TRUE, 0);
    // Only the texts expand, which pushes the trailing part to the far end.
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), t.trailing, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(t.frame), row);
}

GtkWidget* create_tile(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Tile>();
    t->host = &h;
    t->id = it.id;
    build_tile(*t);
    // The click handler keeps a bare pointer, so it.state must hold the Tile for as long as the
    // frame can be clicked.
    Tile* raw = t.get();
    on_click(t->frame, [raw] { raw->host->emit(raw->id, "click"); });
    it.state = t;
    return t->frame;
}

// Also styles the heading of an ExpansionTile, where t.frame is just the top part and the controls
// below are left alone.
void apply_tile(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<Tile>&>(it.state);
    const json& p = n.props;
    style::toggle_class(t.frame, "t-selected", props::flag(p, "selected"));
    std::string css;
    // A plain tile reads bgcolor. An expansion tile reads it only when open and when the property
    // is present; closed, or open without bgcolor, it reads collapsed_bgcolor. A missing colour
    // gives null and, if that yields empty CSS, no background rule.
    if (auto c = h.palette().css(p.value(t.open && p.contains("bgcolor") ? "bgcolor"
                                         : t.revealer                    ? "collapsed_bgcolor"
                                                                         : "bgcolor",
                                         json()));
        !c.empty())
        css += "background-color: " + c + ";";
    // The frame is an event box, which ignores CSS padding and minimum
    // height: the inset goes on the row inside, the height on the frame.
    if (GtkWidget* row = gtk_bin_get_child(GTK_BIN(t.frame)))
        set_margins(row, p.contains("content_padding") ? edges(p["content_padding"]) : Edges{16, 4, 16, 4});
    // A minimum, not a fixed height: taller content still grows the tile. The -1 leaves the width
    // to GTK.
    gtk_widget_set_size_request(t.frame, -1, props::flag(p, "dense") ? 40 : 48);
    style::set(t.frame, "tile", css);
}

// Fills one of the four heading holders, picked by slot name, for both tile kinds. Any other slot
// name is ignored.
void place_tile_part(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, Tile& t) {
    GtkWidget* holder = slot == "leading"    ? t.leading
                        : slot == "title"    ? t.title
                        : slot == "subtitle" ? t.subtitle
                        : slot == "trailing" ? t.trailing
                                             : nullptr;
    if (!holder) return;
    auto& packed = it.packed[slot];
    unpack(holder, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(holder), w, TRUE, TRUE, 0);
            packed.push_back(w);
        }
    // A box spends no spacing on hidden children. Without this, a tile with no leading part would
    // start its title 16 px in.
    gtk_widget_set_visible(holder, !packed.empty());
    // A caller's own trailing content takes the place of the arrow. Ids that have no widget do not
    // count as content.
    if (slot == "trailing" && t.arrow) gtk_widget_set_visible(t.arrow, packed.empty());
}

void place_tile(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    place_tile_part(h, it, n, slot, *std::any_cast<std::shared_ptr<Tile>&>(it.state));
}

// ---- ExpansionTile: a tile heading that shows or hides its controls.

void set_open(Tile& t, bool open) {
    t.open = open;
    gtk_revealer_set_reveal_child(GTK_REVEALER(t.revealer), open);
    set_icon(t.arrow, open ? "expand_less" : "expand_more", 24);
}

// Stacks the heading over a revealer and returns the outer box, since t->frame covers the heading
// alone.
GtkWidget* create_expansion(Host& h, Item& it, const ui::ClientNode& n) {
    auto t = std::make_shared<Tile>();
    t->host = &h;
    t->id = it.id;
    build_tile(*t);
    t->arrow = icon_label("expand_more", 24);
    style::add_class(t->arrow, "t-adorn");
    gtk_widget_set_valign(t->arrow, GTK_ALIGN_CENTER);
    // Packed from the end of the row, so the arrow sits beyond the trailing holder.
    gtk_box_pack_end(GTK_BOX(gtk_bin_get_child(GTK_BIN(t->frame))), t->arrow, FALSE, TRUE, 0);
    t->outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    t->revealer = gtk_revealer_new();
    gtk_revealer_set_transition_duration(GTK_REVEALER(t->revealer), 150);
    t->children = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(t->revealer), t->children);
    gtk_box_pack_start(GTK_BOX(t->outer), t->frame, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(t->outer), t->revealer, FALSE, TRUE, 0);
    Tile* raw = t.get();
    on_click(t->frame, [raw] {
        // The state flips before the event goes out, so "change" carries the new value: a click on
        // a closed tile reports true.
        set_open(*raw, !raw->open);
        raw->host->emit(raw->id, "change", raw->open);
    });
    // Sets only the flag. The revealer and the arrow catch up when apply_expansion calls set_open.
    t->open = props::flag(n.props, "initially_expanded");
    it.state = t;
    return t->outer;
}

void apply_expansion(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& t = *std::any_cast<std::shared_ptr<Tile>&>(it.state);
    // True when the changes cover all properties, as when a tile is applied in full. The value
    // comes from t.open and not from initially_expanded, so a tile the user has toggled keeps its
    // state.
    if (ch == n.props) set_open(t, t.open);
    apply_tile(h, it, n, ch);
}

// Controls go below the heading into the revealer's box; the other slots go to the heading.
// Controls are packed even while the tile is closed, since the revealer only hides them.
void place_expansion(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& t = *std::any_cast<std::shared_ptr<Tile>&>(it.state);
    if (slot != "controls") return place_tile_part(h, it, n, slot, t);
    auto& packed = it.packed[slot];
    unpack(t.children, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(t.children), w, FALSE, TRUE, 0);
            packed.push_back(w);
        }
}

// ---- ReorderableListView: each row has a handle; dropping one on another
// row reports the move, and the logic reorders.

struct Reorder {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* box = nullptr;
    // Kept in place of it.packed because each control sits inside a holder made here, and both
    // levels have to be undone.
    std::vector<std::pair<GtkWidget*, GtkWidget*>> rows;  // (holder, control)
};

// The payload is a bare row index, which means nothing to another program, so drags stay within
// this application.
const GtkTargetEntry ROW_TARGET = {const_cast<char*>("tessal/row"), GTK_TARGET_SAME_APP, 0};

GtkWidget* create_reorder(Host& h, Item& it, const ui::ClientNode& n) {
    auto r = std::make_shared<Reorder>();
    r->host = &h;
    r->id = it.id;
    r->box = gtk_box_new(props::flag(n.props, "horizontal") ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 4);
    it.state = r;
    return r->box;
}

void apply_reorder(Host&, Item& it, const ui::ClientNode& n, const json&) {
    set_margins(std::any_cast<std::shared_ptr<Reorder>&>(it.state)->box, edges(n.props.value("padding", json(0))));
}

// Takes each control out before its holder, because a holder that loses its last reference
// destroys whatever is still inside. The parent checks skip controls that have since been moved
// elsewhere.
void clear_rows(Reorder& r) {
    for (auto& [holder, control] : r.rows) {
        // The holder goes; the control inside belongs to its item.
        if (GTK_IS_WIDGET(control) && gtk_widget_get_parent(control) == holder)
            gtk_container_remove(GTK_CONTAINER(holder), control);
        if (GTK_IS_WIDGET(holder) && gtk_widget_get_parent(holder) == r.box)
            gtk_container_remove(GTK_CONTAINER(r.box), holder);
    }
    r.rows.clear();
}

void place_reorder(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "controls") return;
    auto& r = *std::any_cast<std::shared_ptr<Reorder>&>(it.state);
    clear_rows(r);
    // Counts only rows that are really built. With three ids of which the second has no widget,
    // the rows get 0 and 1.
    int index = 0;
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        if (!w) continue;
        detach(w);
        GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        GtkWidget* handle = gtk_event_box_new();
        GtkWidget* grip = icon_label("drag_handle", 24);
        style::add_class(grip, "t-adorn");
        gtk_container_add(GTK_CONTAINER(handle), grip);
        gtk_widget_set_valign(handle, GTK_ALIGN_CENTER);
        gtk_widget_set_hexpand(w, TRUE);
        gtk_box_pack_start(GTK_BOX(holder), w, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(holder), handle, FALSE, TRUE, 0);
        // The handle's copy is read when a drag starts, the holder's when something is dropped on
        // it. Both stay right because every placement rebuilds all rows from 0.
        g_object_set_data(G_OBJECT(handle), "tessal-index", GINT_TO_POINTER(index));
        g_object_set_data(G_OBJECT(holder), "tessal-index", GINT_TO_POINTER(index));
        // Only the handle starts a drag, so the control keeps its own clicks and drags.
        gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &ROW_TARGET, 1, GDK_ACTION_MOVE);
        // With the default behaviours GTK answers the motion and requests the data on a drop,
        // leaving only drag-data-received to handle.
        gtk_drag_dest_set(holder, GTK_DEST_DEFAULT_ALL, &ROW_TARGET, 1, GDK_ACTION_MOVE);
        g_signal_connect(handle, "drag-data-get",
                         callback(+[](GtkWidget* w, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
                             int i = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tessal-index"));
                             gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 32,
                                                    reinterpret_cast<const guchar*>(&i), sizeof i);
                         }),
                         nullptr);
        // The handler gets the address of the Reorder that it.state owns, so the state must
        // outlive the rows.
        g_signal_connect(holder, "drag-data-received",
                         callback(+[](GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                      guint time, gpointer d) {
                             auto* r = static_cast<Reorder*>(d);
                             int from = -1;
                             // A failed transfer has length -1, so from stays -1 and nothing is
                             // reported.
                             if (gtk_selection_data_get_length(sel) == sizeof from)
                                 std::memcpy(&from, gtk_selection_data_get_data(sel), sizeof from);
                             // Here w is the row dropped on. Dragging row 0 onto row 2 reports
                             // old_index 0 and new_index 2; no widget moves in this handler.
                             int to = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tessal-index"));
                             gtk_drag_finish(ctx, from >= 0, FALSE, time);
                             // A drop on its own place is reported too: the logic decides what it means.
                             if (from >= 0) r->host->emit(r->id, "reorder", {{"old_index", from}, {"new_index", to}});
                         }),
                         &r);
        gtk_box_pack_start(GTK_BOX(r.box), holder, FALSE, TRUE, 0);
        // Only the widgets made here are shown. The control's visibility is left as it is.
        for (GtkWidget* x : {holder, handle, grip}) gtk_widget_show(x);
        r.rows.emplace_back(holder, w);
        ++index;
    }
}

// Frees the controls from their holders before the list goes, so that they are not destroyed along
// with it.
void destroy_reorder(Host&, Item& it) { clear_rows(*std::any_cast<std::shared_ptr<Reorder>&>(it.state)); }

}  // namespace

// The entries are positional: create, apply and place come first, and destroy is last. Only
// ReorderableListView needs a destroy step, for the holders it wraps around controls.
void register_lists(Registry& r) {
    r["ListView"] = {create_list, apply_list, place_list, nullptr, nullptr};
    r["ListTile"] = {create_tile, apply_tile, place_tile, nullptr, nullptr};
    r["ExpansionTile"] = {create_expansion, apply_expansion, place_expansion, nullptr, nullptr};
    r["ReorderableListView"] = {create_reorder, apply_reorder, place_reorder, nullptr, destroy_reorder};
}

}  // namespace tessal::client::gtk
