// View, Column, Row, Stack, Container, ResponsiveRow, SafeArea and dividers.
#include <algorithm>
#include <cmath>
#include <utility>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

// Kept by value in Item::state and cast back by the apply and place steps. flow decides how box
// may be cast: true means a GtkFlowBox, false a TessalLine.
struct BoxState {
    GtkWidget* box = nullptr;     // where the children go
    GtkWidget* scroll = nullptr;  // set when the control scrolls
    bool flow = false;            // wrapping row
};

// A number counts only by its sign: expand 1 and expand 3 both give true, 0 and -1 give false. A
// missing node, a missing property or a value of another type means no expansion.
bool expands(const ui::ClientNode* n) {
    if (!n) return false;
    auto it = n->props.find("expand");
    if (it == n->props.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() > 0;
    return false;
}

// A spacer of this line made before is used again: one is as good as another.
GtkWidget* spacer(bool vertical, std::vector<GtkWidget*>& spare) {
    // The direction of a reused spacer is not checked, so spare may hold only spacers made for the
    // same direction. pack_axis ensures this by collecting them from the one box it packs, whose
    // direction stays fixed.
    if (!spare.empty()) {
        GtkWidget* s = spare.front();
        spare.erase(spare.begin());
        return s;
    }
    GtkWidget* s = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The mark is how the next pack_axis run tells its own spacers from real children in the
    // packed list. The value only has to be non-null.
    g_object_set_data(G_OBJECT(s), "tessal-spacer", GINT_TO_POINTER(1));
    if (vertical) gtk_widget_set_vexpand(s, TRUE);
    else gtk_widget_set_hexpand(s, TRUE);
    // GTK 3 widgets start hidden, and a hidden spacer would take no room, so the alignment would
    // have no effect.
    gtk_widget_show(s);
    return s;
}

// Packs a slot into a box along its axis, with main-axis alignment through
// spacers and cross-axis alignment on each child. Children that stay in the
// line are not taken out (see repack_box): a restyle packs every line again.
void pack_axis(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* box, bool vertical,
               const std::string& main, GtkAlign cross) {
    // The list from the last run for this slot. It is read here for spacers to reuse and handed to
    // repack_box at the end together with the new order.
    auto& packed = it.packed[slot];
    std::vector<GtkWidget*> spare;
    for (GtkWidget* w : packed)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == box && g_object_get_data(G_OBJECT(w), "tessal-spacer"))
            spare.push_back(w);
    std::vector<GtkWidget*> kids;
    bool any_expand = false;
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        if (!w) continue;
        const auto* cn = h.node(id);
        bool ex = expands(cn);
        // One expanding child is enough to drop all spacers below: it takes the free room itself,
        // and expanding spacers would share that room with it.
        any_expand = any_expand || ex;
        // A divider spans the line's cross axis whatever the alignment.
        bool divider = cn && (cn->type == "Divider" || cn->type == "VerticalDivider");
        // A sized child keeps its size across the line: a stretching alignment
        // would fill it to the line's width or height.
        auto sized = [&](GtkAlign a) { return a == GTK_ALIGN_FILL ? GTK_ALIGN_START : a; };
        // A row with a child that takes the free room spans its column's width:
        // at its natural width there would be no room to take.
        bool spans = false;
        // Looks one level down, at the row's own children, because the row's alignment has to be
        // settled here in its parent. A tight row or one with a given width is left at its own
        // size.
        if (vertical && cn && cn->type == "Row" && !props::flag(cn->props, "tight") && !cn->props.contains("width"))
            for (int kid : h.slot(*cn, "controls")) spans = spans || expands(h.node(kid));
        if (vertical) {
            // Set on each run, also to false: an explicit value stops GTK from deriving the flag
            // from expanding widgets deeper inside, and it clears the flag of a child that no
            // longer expands.
            gtk_widget_set_vexpand(w, ex);
            if (cn)
                gtk_widget_set_halign(w, divider || spans              ? GTK_ALIGN_FILL
                                         : cn->props.contains("width") ? sized(cross)
                                                                       : cross);
        } else {
            gtk_widget_set_hexpand(w, ex);
            if (cn)
                gtk_widget_set_valign(w, divider                        ? GTK_ALIGN_FILL
                                         : cn->props.contains("height") ? sized(cross)
                                                                        : cross);
        }
        kids.push_back(w);
    }
    std::vector<GtkWidget*> want;
    // Spacers are needed only when free room has to be shared out. With "start" the children
    // simply pack from the beginning and the room stays behind them.
    bool spaced = !any_expand && main != "start" && !main.empty();
    // Two children under "space_evenly" give spacer, child, spacer, child, spacer. "end" gets only
    // this leading spacer, "center" this one and a trailing one, and "space_between" only the ones
    // between children.
    if (spaced && (main == "center" || main == "end" || main == "space_around" || main == "space_evenly"))
        want.push_back(spacer(vertical, spare));
    for (std::size_t i = 0; i < kids.size(); ++i) {
        want.push_back(kids[i]);
        if (spaced && i + 1 < kids.size() &&
            (main == "space_between" || main == "space_around" || main == "space_evenly"))
            want.push_back(spacer(vertical, spare));
    }
    if (spaced && (main == "center" || main == "space_around" || main == "space_evenly"))
        want.push_back(spacer(vertical, spare));
    // Spacers still left in spare are not part of want, but they are in packed, so the old and the
    // new list together show which ones have dropped out.
    repack_box(box, packed, want);
}

// Unlike pack_axis, this takes all children out and inserts them again in slot order. A GtkFlowBox
// wraps each child in a GtkFlowBoxChild holder, so a child's parent is the holder and its
// grandparent the flow box.
void pack_flow(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* flow) {
    auto& packed = it.packed[slot];
    for (GtkWidget* w : packed) {
        GtkWidget* holder = gtk_widget_get_parent(w);
        if (holder && GTK_IS_FLOW_BOX_CHILD(holder) && gtk_widget_get_parent(holder) == flow) {
            // The child leaves the holder first. Destroying a holder that still contains it would
            // destroy the child too, and the loop below may insert that same widget again.
            gtk_container_remove(GTK_CONTAINER(holder), w);
            gtk_widget_destroy(holder);
        }
    }
    packed.clear();
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        if (!w) continue;
        // GTK refuses to add a widget that still has a parent, so the child has to leave any
        // earlier place first.
        detach(w);
        // Position -1 appends, so the order on screen follows the slot's order. The call also
        // creates the holder that the next line shows.
        gtk_flow_box_insert(GTK_FLOW_BOX(flow), w, -1);
        gtk_widget_show(gtk_widget_get_parent(w));
        packed.push_back(w);
    }
}

// Needs st.box to be set already. Only the line's own axis scrolls; the other has the policy
// NEVER, so the content is fitted to the scroller's size there.
GtkWidget* wrap_scroll(BoxState& st, bool vertical) {
    st.scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st.scroll), vertical ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC,
                                   vertical ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
    // Without these two settings a scrolled window asks for a small size of its own, whatever it
    // contains. With them it asks for the content's natural size and scrolls once it is given
    // less.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(st.scroll), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(st.scroll), TRUE);
    gtk_container_add(GTK_CONTAINER(st.scroll), st.box);
    return st.scroll;
}

// ---- Column and Row

// A box whose given width is also its natural width: a wrapping text inside
// wraps within it instead of asking for its whole length. It still grows to
// what its children need at least.
struct TessalLine {
    // Must stay the first field: GObject treats a pointer to the instance as a pointer to its
    // parent type, and the casts in this file rely on that layout.
    GtkBox parent_instance;
    // In pixels. -1 means no width was given, and the line then measures like a plain GtkBox.
    int given_w;
};
struct TessalLineClass {
    GtkBoxClass parent_class;
};
// Also defines tessal_line_parent_class, through which the overrides below reach GtkBox's own
// measuring.
G_DEFINE_TYPE(TessalLine, tessal_line, GTK_TYPE_BOX)

void tessal_line_init(TessalLine* l) { l->given_w = -1; }

// Adjusts only the natural width, in place, after the parent class has filled in both values. With
// 200 given, a minimum of 80 and a natural width of 640 become 80 and 200; with a minimum of 260
// the natural width is 260, since it may not fall below the minimum.
void capped(GtkWidget* w, gint* min, gint* nat) {
    const int given = reinterpret_cast<TessalLine*>(w)->given_w;
    if (given >= 0) *nat = std::max(*min, given);
}

void tessal_line_class_init(TessalLineClass* klass) {
    auto* wc = GTK_WIDGET_CLASS(klass);
    // GTK uses this query or the one for a known height, depending on the request mode, so both
    // apply the same cap. Changing only one would make the width depend on how the line is asked.
    wc->get_preferred_width = +[](GtkWidget* w, gint* min, gint* nat) {
        GTK_WIDGET_CLASS(tessal_line_parent_class)->get_preferred_width(w, min, nat);
        capped(w, min, nat);
    };
    wc->get_preferred_width_for_height = +[](GtkWidget* w, gint h, gint* min, gint* nat) {
        GTK_WIDGET_CLASS(tessal_line_parent_class)->get_preferred_width_for_height(w, h, min, nat);
        capped(w, min, nat);
    };
    // Its height is the one at that width: a scroller around it asks for the
    // height without a width, which a wrapping text gives for one long line.
    wc->get_preferred_height = +[](GtkWidget* w, gint* min, gint* nat) {
        auto* parent = GTK_WIDGET_CLASS(tessal_line_parent_class);
        // Without a given width there is nothing to correct, and the parent class answers alone.
        if (reinterpret_cast<TessalLine*>(w)->given_w < 0) return parent->get_preferred_height(w, min, nat);
        int min_w = 0, nat_w = 0;
        // Repeats the width calculation to learn the width the line will ask for, then takes the
        // height at that width. With 200 given and a smaller minimum, the text is measured as
        // wrapped at 200.
        parent->get_preferred_width(w, &min_w, &nat_w);
        capped(w, &min_w, &nat_w);
        parent->get_preferred_height_for_width(w, nat_w, min, nat);
    };
}

template <bool Vertical>
GtkWidget* create_line(Host&, Item& it, const ui::ClientNode& n) {
    BoxState st;
    // Reads "wrap" and "scroll" once, since they decide which widgets exist; apply_line does not
    // look at them. Only a row can wrap, as the template flag rules it out for columns.
    if (!Vertical && props::flag(n.props, "wrap")) {
        st.flow = true;
        st.box = gtk_flow_box_new();
        gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(st.box), GTK_SELECTION_NONE);
        gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(st.box), FALSE);
        // A GtkFlowBox allows 7 children per line by default. The higher limit leaves the wrapping
        // to the available width in ordinary rows.
        gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(st.box), 64);
    } else {
        // Built through g_object_new so that the box is a TessalLine; apply_line writes given_w
        // through a cast that depends on it.
        st.box = GTK_WIDGET(g_object_new(tessal_line_get_type(), "orientation",
                                         Vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, nullptr));
    }
    std::string scroll = props::str(n.props, "scroll");
    GtkWidget* outer = st.box;
    if (!scroll.empty() && scroll != "hidden") outer = wrap_scroll(st, Vertical);
    // Stored after wrap_scroll, which still fills in st.scroll. The caller gets the outermost
    // widget, while the state keeps the inner box that receives the children.
    it.state = st;
    return outer;
}

template <bool Vertical>
void apply_line(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& st = std::any_cast<BoxState&>(it.state);
    const json& p = n.props;
    // ch holds the changed properties. When it equals the full set, the spacing is written even if
    // it is not named, so the default of 10 takes effect in place of GTK's 0.
    if (props::has(ch, "spacing") || ch == p) {
        int sp = static_cast<int>(props::num(p, "spacing", 10));
        if (st.flow) {
            gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(st.box), static_cast<guint>(sp));
            gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(st.box), static_cast<guint>(sp));
        } else {
            gtk_box_set_spacing(GTK_BOX(st.box), sp);
        }
    }
    // Alignment is made of spacers and per-child settings that only place_line creates, so a
    // change asks the host for a refresh. A wrapping row uses neither property and is left out.
    if (!st.flow &&
        (props::has(ch, "alignment") || props::has(ch, Vertical ? "horizontal_alignment" : "vertical_alignment")))
        h.refresh(it.id);
    if (props::has(ch, "width") && !st.flow) {
        auto w = props::opt_num(p, "width");
        // A width that was taken away comes back empty and resets the field to -1. Fractions are
        // rounded, so 199.6 becomes 200. The cast is valid only because flow boxes are excluded
        // above.
        reinterpret_cast<TessalLine*>(st.box)->given_w = w ? static_cast<int>(std::lround(*w)) : -1;
        // given_w is a plain field that GTK does not watch, so the new measurement has to be
        // requested.
        gtk_widget_queue_resize(st.box);
    }
    if (props::has(ch, "tight") && !st.flow) {
        bool tight = props::flag(p, "tight");
        // START along the line's own axis keeps the box at its natural length; FILL lets it take
        // the whole length offered.
        if (Vertical) gtk_widget_set_valign(st.box, tight ? GTK_ALIGN_START : GTK_ALIGN_FILL);
        else gtk_widget_set_halign(st.box, tight ? GTK_ALIGN_START : GTK_ALIGN_FILL);
    }
}

template <bool Vertical>
void place_line(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "controls") return;
    auto& st = std::any_cast<BoxState&>(it.state);
    // A wrapping row places its children in order and ignores both alignments.
    if (st.flow) return pack_flow(h, it, n, slot, st.box);
    std::string cross = props::str(n.props, Vertical ? "horizontal_alignment" : "vertical_alignment", "start");
    pack_axis(h, it, n, slot, st.box, Vertical, props::str(n.props, "alignment", "start"),
              align_of(cross, Vertical ? GTK_ALIGN_START : GTK_ALIGN_CENTER));
}

// ---- View: app bar, content, navigation bar

struct ViewState {
    GtkWidget* frame = nullptr;    // event box for the background
    GtkWidget* outer = nullptr;    // vertical: bar, content, navigation
    GtkWidget* top = nullptr;      // app bar holder
    GtkWidget* content = nullptr;  // the controls
    // Null when the view does not scroll; content then sits directly in outer.
    GtkWidget* scroll = nullptr;
    GtkWidget* bottom = nullptr;  // navigation bar holder
};

// Nests frame, outer, then top, middle and bottom. The middle is the content box or a scroller
// around it, so the two bars lie outside the scroller and stay put while the content moves.
GtkWidget* create_view(Host&, Item& it, const ui::ClientNode& n) {
    ViewState st;
    st.frame = gtk_event_box_new();
    style::add_class(st.frame, "t-view");
    st.outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    st.top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    st.content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    st.bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    std::string scroll = props::str(n.props, "scroll");
    GtkWidget* middle = st.content;
    if (!scroll.empty() && scroll != "hidden") {
        st.scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // Sideways scrolling is off, so the content is fitted to the view's width. Only "always"
        // keeps the vertical bar shown; other accepted values show it when needed.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st.scroll), GTK_POLICY_NEVER,
                                       scroll == "always" ? GTK_POLICY_ALWAYS : GTK_POLICY_AUTOMATIC);
        gtk_container_add(GTK_CONTAINER(st.scroll), st.content);
        middle = st.scroll;
    }
    gtk_widget_set_vexpand(middle, TRUE);
    gtk_box_pack_start(GTK_BOX(st.outer), st.top, FALSE, TRUE, 0);
    // The middle alone is packed to expand. It takes all spare height, which keeps the top and
    // bottom holders at their natural height and the bottom one at the lower edge.
    gtk_box_pack_start(GTK_BOX(st.outer), middle, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(st.outer), st.bottom, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(st.frame), st.outer);
    it.state = st;
    return st.frame;
}

void apply_view(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& st = std::any_cast<ViewState&>(it.state);
    const json& p = n.props;
    if (props::has(ch, "bgcolor")) {
        std::string c = h.palette().css(p.value("bgcolor", json()));
        // Without a colour an empty rule replaces the earlier one, so a removed background does
        // not linger.
        style::set(st.frame, "bg", c.empty() ? "" : "background-color: " + c + ";");
    }
    // Padding becomes a margin around the content box, inside any scroller, so it scrolls along
    // with the controls.
    if (props::has(ch, "padding") || ch == p) set_margins(st.content, edges(p.value("padding", json(0))));
    if (props::has(ch, "spacing") || ch == p)
        gtk_box_set_spacing(GTK_BOX(st.content), static_cast<int>(props::num(p, "spacing", 10)));
    // Both alignments are used only in place_view, so a change has to go through a refresh.
    if (props::has(ch, "vertical_alignment") || props::has(ch, "horizontal_alignment")) h.refresh(it.id);
}

void place_view(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& st = std::any_cast<ViewState&>(it.state);
    // The controls stretch across the view unless told otherwise, while a Column defaults to
    // "start". Each slot has its own entry in it.packed, so packing one does not disturb the
    // others.
    if (slot == "controls")
        pack_axis(h, it, n, slot, st.content, true, props::str(n.props, "vertical_alignment", "start"),
                  align_of(props::str(n.props, "horizontal_alignment", "stretch"), GTK_ALIGN_FILL));
    else if (slot == "appbar") pack_axis(h, it, n, slot, st.top, true, "start", GTK_ALIGN_FILL);
    else if (slot == "navigation_bar") pack_axis(h, it, n, slot, st.bottom, true, "start", GTK_ALIGN_FILL);
}

// ---- Stack: the first unpositioned child sets the size, the rest lie above.

struct StackState {
    GtkWidget* overlay = nullptr;
    // The state holds a reference, so the base survives being taken out of the overlay and can be
    // put back on a later run.
    GRef<GtkWidget> base;  // empty main child when every child is positioned
};

GtkWidget* create_stack(Host&, Item& it, const ui::ClientNode&) {
    StackState st;
    st.overlay = gtk_overlay_new();
    st.base = GRef<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    it.state = st;
    return st.overlay;
}

// Sorts the children into one main child and those above it, removes only what changed its part,
// then adds what is missing and restores the order. Widgets that keep their part are never taken
// out.
void place_stack(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "controls") return;
    auto& st = std::any_cast<StackState&>(it.state);
    auto& packed = it.packed[slot];
    auto [fx, fy] = align_xy(n.props.value("alignment", json()), GTK_ALIGN_START, GTK_ALIGN_START);
    GtkWidget* main = nullptr;
    std::vector<std::pair<GtkWidget*, const ui::ClientNode*>> above;
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        const auto* cn = h.node(id);
        if (!w || !cn) continue;
        bool positioned = false;
        for (const char* k : {"left", "top", "right", "bottom"})
            if (cn->props.contains(k)) positioned = true;
        // Later unpositioned children also go above. For A with "left", then B and C without a
        // position, B is the main child and A and C lie over it, although A comes first.
        if (!main && !positioned) main = w;
        else above.emplace_back(w, cn);
    }
    // A GtkOverlay takes its size from its main child, so the empty base fills that place when all
    // children are positioned. With no children at all, main stays null.
    if (!main && !above.empty()) main = st.base.get();
    // What keeps its part stays in the overlay (see repack_box).
    GtkWidget* old_main = gtk_bin_get_child(GTK_BIN(st.overlay));
    auto is_above = [&](GtkWidget* w) {
        return std::find_if(above.begin(), above.end(), [&](auto& a) { return a.first == w; }) != above.end();
    };
    std::vector<GtkWidget*> old = packed;
    // The base is never entered in packed, so it is added by hand; otherwise it would stay in the
    // overlay after a real main child appears.
    old.push_back(st.base.get());
    for (GtkWidget* w : old) {
        if (!GTK_IS_WIDGET(w) || gtk_widget_get_parent(w) != st.overlay) continue;
        // The old main child stays only if it is main again, the others only if they are still
        // above. A child that switches parts must come out, because GtkOverlay adds the two kinds
        // in different ways.
        if (w == old_main ? w != main : !is_above(w)) gtk_container_remove(GTK_CONTAINER(st.overlay), w);
    }
    packed.clear();
    if (main && gtk_bin_get_child(GTK_BIN(st.overlay)) != main) {
        detach(main);
        gtk_container_add(GTK_CONTAINER(st.overlay), main);
    }
    if (main == st.base.get()) gtk_widget_show(main);
    else if (main) packed.push_back(main);
    int at = 0;
    // Position and order are set for each child on every run, also for those already in place,
    // since their properties may have changed. The running index makes the stacking follow the
    // slot's order, later children on top.
    for (auto& [w, cn] : above) {
        position_overlay_child(w, cn->props, fx, fy);
        if (gtk_widget_get_parent(w) != st.overlay) {
            detach(w);
            gtk_overlay_add_overlay(GTK_OVERLAY(st.overlay), w);
        }
        gtk_overlay_reorder_overlay(GTK_OVERLAY(st.overlay), w, at++);
        packed.push_back(w);
    }
}

// ---- Container

// An event box whose given width and height are its size, not only its
// minimum: content larger than that is clipped, not allowed to grow it.
struct TessalFrame {
    GtkEventBox parent_instance;
    // -1 means no exact size on that axis, and the child then decides it. Both values are written
    // by apply_container.
    int exact_w;
    int exact_h;
};
struct TessalFrameClass {
    GtkEventBoxClass parent_class;
};
G_DEFINE_TYPE(TessalFrame, tessal_frame, GTK_TYPE_EVENT_BOX)

void tessal_frame_init(TessalFrame* f) {
    f->exact_w = -1;
    f->exact_h = -1;
}

void tessal_frame_class_init(TessalFrameClass* klass) {
    auto* wc = GTK_WIDGET_CLASS(klass);
    // Minimum and natural size are both set to the given value, so the frame neither grows with
    // its content nor offers to shrink. All four queries must agree, as GTK chooses among them by
    // request mode.
    wc->get_preferred_width = +[](GtkWidget* w, gint* min, gint* nat) {
        auto* f = reinterpret_cast<TessalFrame*>(w);
        if (f->exact_w >= 0) {
            *min = *nat = f->exact_w;
            return;
        }
        GTK_WIDGET_CLASS(tessal_frame_parent_class)->get_preferred_width(w, min, nat);
    };
    wc->get_preferred_width_for_height = +[](GtkWidget* w, gint h, gint* min, gint* nat) {
        auto* f = reinterpret_cast<TessalFrame*>(w);
        if (f->exact_w >= 0) {
            *min = *nat = f->exact_w;
            return;
        }
        GTK_WIDGET_CLASS(tessal_frame_parent_class)->get_preferred_width_for_height(w, h, min, nat);
    };
    wc->get_preferred_height = +[](GtkWidget* w, gint* min, gint* nat) {
        auto* f = reinterpret_cast<TessalFrame*>(w);
        if (f->exact_h >= 0) {
            *min = *nat = f->exact_h;
            return;
        }
        // Given a width but no height, the height is measured at that width. A text in a 120 wide
        // container thus gets the height it has when wrapped at 120, not that of a single long
        // line.
        if (f->exact_w >= 0) {
            GTK_WIDGET_CLASS(tessal_frame_parent_class)->get_preferred_height_for_width(w, f->exact_w, min, nat);
            return;
        }
        GTK_WIDGET_CLASS(tessal_frame_parent_class)->get_preferred_height(w, min, nat);
    };
    wc->get_preferred_height_for_width = +[](GtkWidget* w, gint width, gint* min, gint* nat) {
        auto* f = reinterpret_cast<TessalFrame*>(w);
        // A given height wins over the width passed in, so wrapped content cannot change it.
        if (f->exact_h >= 0) {
            *min = *nat = f->exact_h;
            return;
        }
        GTK_WIDGET_CLASS(tessal_frame_parent_class)->get_preferred_height_for_width(w, width, min, nat);
    };
}

struct ContainerState {
    GtkWidget* frame = nullptr;
    // Start at -1, which no allocation has, so the first one always counts as a change.
    int last_w = -1, last_h = -1;
    Host* host = nullptr;
    int id = 0;
};

GtkWidget* create_container(Host& h, Item& it, const ui::ClientNode&) {
    // Held through a shared pointer because the signal handlers keep its raw address, which must
    // not move when the state is stored or copied. The address is valid only while it.state holds
    // the object.
    auto st = std::make_shared<ContainerState>();
    st->frame = GTK_WIDGET(g_object_new(tessal_frame_get_type(), nullptr));
    st->host = &h;
    st->id = it.id;
    gtk_widget_add_events(st->frame, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    ContainerState* raw = st.get();
    // A container that takes no clicks (a chip on a card) leaves them to the one around it.
    on_click(
        st->frame, [raw] { raw->host->emit(raw->id, "click"); },
        [raw] {
            // The node is looked up at each call, not captured, because it may be gone by then or
            // have started or stopped listening.
            auto* n = raw->host->node(raw->id);
            return n && n->listens("click");
        });
    g_signal_connect(st->frame, "enter-notify-event",
                     callback(+[](GtkWidget*, GdkEventCrossing* e, gpointer d) -> gboolean {
                         auto* s = static_cast<ContainerState*>(d);
                         // INFERIOR means the pointer crossed between the frame and a window
                         // inside it, so it has not really entered or left. Without this test the
                         // hover state would flicker over an inner button.
                         if (e->detail != GDK_NOTIFY_INFERIOR) style::toggle_class(s->frame, "t-hover", true);
                         if (e->detail != GDK_NOTIFY_INFERIOR) s->host->emit(s->id, "hover", true);
                         return FALSE;
                     }),
                     raw);
    g_signal_connect(st->frame, "leave-notify-event",
                     callback(+[](GtkWidget*, GdkEventCrossing* e, gpointer d) -> gboolean {
                         auto* s = static_cast<ContainerState*>(d);
                         if (e->detail != GDK_NOTIFY_INFERIOR) style::toggle_class(s->frame, "t-hover", false);
                         if (e->detail != GDK_NOTIFY_INFERIOR) s->host->emit(s->id, "hover", false);
                         return FALSE;
                     }),
                     raw);
    g_signal_connect(st->frame, "size-allocate", callback(+[](GtkWidget*, GdkRectangle* a, gpointer d) {
                         auto* s = static_cast<ContainerState*>(d);
                         // GTK can allocate the same size many times over; only a real change goes
                         // on from here. The size is recorded even when nobody listens, so a later
                         // listener hears of the next change.
                         if (a->width == s->last_w && a->height == s->last_h) return;
                         s->last_w = a->width, s->last_h = a->height;
                         auto* n = s->host->node(s->id);
                         if (n && n->listens("size_change"))
                             s->host->emit(s->id, "size_change", {{"width", a->width}, {"height", a->height}});
                     }),
                     raw);
    it.state = st;
    return st->frame;
}

// One width stands for all four sides: the larger of top and left. A side given without a width
// counts as 1, and no border gives 0. Top 1 and left 2.5 give 2.5, rounded to 3.
int border_width(const json& b) {
    if (!b.is_object()) return 0;
    double w = 0;
    for (const char* side : {"top", "left"})
        if (b.contains(side) && b[side].is_object()) w = std::max(w, props::num(b[side], "width", 1));
    return static_cast<int>(std::lround(w));
}

void layout_container_child(Item& it, const ui::ClientNode& n) {
    auto& st = *std::any_cast<std::shared_ptr<ContainerState>&>(it.state);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(st.frame));
    // The container can be styled before it has content. place_container calls this again once the
    // child is in.
    if (!child) return;
    Edges pad = edges(n.props.value("padding", json(0)));
    int bw = border_width(n.props.value("border", json()));
    // The border width is added to the padding so that the content stays clear of the border:
    // padding 8 and border 2 give margins of 10.
    set_margins(child, {pad.left + bw, pad.top + bw, pad.right + bw, pad.bottom + bw});
    if (n.props.contains("alignment")) {
        auto [x, y] = align_xy(n.props["alignment"]);
        gtk_widget_set_halign(child, x);
        gtk_widget_set_valign(child, y);
    } else {
        // Needed as a reset too: without it, a child would keep its old alignment after the
        // property is removed.
        gtk_widget_set_halign(child, GTK_ALIGN_FILL);
        gtk_widget_set_valign(child, GTK_ALIGN_FILL);
    }
}

void apply_container(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& st = *std::any_cast<std::shared_ptr<ContainerState>&>(it.state);
    const json& p = n.props;
    const Palette& pal = h.palette();
    if (props::has(ch, "bgcolor") || ch == p) {
        std::string c = pal.css(p.value("bgcolor", json()));
        // Without a colour the container draws nothing of its own.
        auto* f = reinterpret_cast<TessalFrame*>(st.frame);
        // This is the only step that can turn the window off, and it runs first; the border and
        // size steps below only turn it on. On the first run the exact sizes are still -1 here, so
        // the size step has to follow.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(st.frame), !c.empty() || p.contains("border") ||
                                                                      f->exact_w >= 0 || f->exact_h >= 0 ||
                                                                      props::flag(p, "ink"));
        style::set(st.frame, "bg", "background-color: " + (c.empty() ? std::string("transparent") : c) + ";");
    }
    if (props::has(ch, "border")) {
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(st.frame), TRUE);
        style::set(st.frame, "border", style::border_css(pal, p.value("border", json())));
    }
    if (props::has(ch, "border_radius"))
        style::set(st.frame, "radius", style::radius_css(p.value("border_radius", json())));
    if (props::has(ch, "width") || props::has(ch, "height") || props::has(ch, "clip_behavior")) {
        auto* f = reinterpret_cast<TessalFrame*>(st.frame);
        auto w = props::opt_num(p, "width"), hh = props::opt_num(p, "height");
        // A missing width or height resets the field to -1, which hands that axis back to the
        // content.
        f->exact_w = w ? static_cast<int>(std::lround(*w)) : -1;
        f->exact_h = hh ? static_cast<int>(std::lround(*hh)) : -1;
        // A window of its own clips what does not fit.
        bool clips = w || hh || (p.contains("clip_behavior") && props::str(p, "clip_behavior") != "none");
        if (clips) gtk_event_box_set_visible_window(GTK_EVENT_BOX(st.frame), TRUE);
        gtk_widget_queue_resize(st.frame);
    }
    // The layer needs both the "ink" property and a click listener, so a container that reacts to
    // nothing shows no press effect.
    if (props::has(ch, "ink") || ch == p) {
        // A press ripple where the container takes clicks: a state layer while pressed and hovered.
        style::toggle_class(st.frame, "t-ink", props::flag(p, "ink") && n.listens("click"));
    }
    // The margin goes on the frame itself and so lies outside the background and border, while
    // padding goes on the child, inside them.
    if (props::has(ch, "margin")) set_margins(st.frame, edges(p.value("margin", json(0))));
    // A border change counts here too, because its width is part of the child's margins.
    if (props::has(ch, "padding") || props::has(ch, "alignment") || props::has(ch, "border"))
        layout_container_child(it, n);
}

void place_container(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    auto& st = *std::any_cast<std::shared_ptr<ContainerState>&>(it.state);
    put_single(h, it, n, slot, st.frame);
    // Margins and alignment sit on the child, so a newly placed one has none until this call.
    layout_container_child(it, n);
}

// ---- ResponsiveRow: a 12-column grid whose spans follow the width.

struct ResponsiveState {
    GtkWidget* grid = nullptr;
    GtkWidget* outer = nullptr;  // the grid, or a scroller around it
    Host* host = nullptr;
    int id = 0;
    // Empty until the row is first placed or allocated. The size handler compares against it, and
    // place_responsive takes its spans from it.
    std::string breakpoint;
    gulong allocated = 0;  // the size-allocate handler
    guint relayout = 0;    // the pending re-layout, ended with the row
};

// Picks the last name in the list whose limit the width reaches. By default 800 passes xs, sm and
// md but not 992, which gives "md". custom can move the limits of these six names but not add new
// ones.
std::string breakpoint_of(int width, const json& custom) {
    std::vector<std::pair<std::string, double>> bp = {{"xs", 0},   {"sm", 576},  {"md", 768},
                                                      {"lg", 992}, {"xl", 1200}, {"xxl", 1400}};
    if (custom.is_object())
        for (auto& [k, v] : bp)
            if (custom.contains(k) && custom[k].is_number()) v = custom[k].get<double>();
    std::string out = "xs";
    for (auto& [k, v] : bp)
        if (width >= v) out = k;
    return out;
}

// Walks from the smallest breakpoint up to bp and keeps the last value found, so a span holds
// until a larger one replaces it. {"xs": 12, "md": 6} gives 12 at "sm" and 6 at "lg". {"md": 6}
// alone gives all columns at "sm". The result lies between 1 and columns.
int span_of(const json& col, const std::string& bp, int columns) {
    if (col.is_number()) return std::clamp(static_cast<int>(col.get<double>()), 1, columns);
    if (col.is_object()) {
        static const std::vector<std::string> order = {"xs", "sm", "md", "lg", "xl", "xxl"};
        int best = columns;
        for (const auto& k : order) {
            if (col.contains(k) && col[k].is_number()) best = static_cast<int>(col[k].get<double>());
            if (k == bp) break;
        }
        return std::clamp(best, 1, columns);
    }
    return columns;
}

GtkWidget* create_responsive(Host& h, Item& it, const ui::ClientNode& n) {
    // Shared for the same reason as the container's state: the size handler and the idle callback
    // keep its raw address.
    auto st = std::make_shared<ResponsiveState>();
    st->grid = gtk_grid_new();
    st->host = &h;
    st->id = it.id;
    // Equal columns make a span a true share of the width: 6 of 12 is half, before the spacing is
    // counted.
    gtk_grid_set_column_homogeneous(GTK_GRID(st->grid), TRUE);
    st->outer = st->grid;
    if (std::string scroll = props::str(n.props, "scroll"); !scroll.empty() && scroll != "hidden") {
        st->outer = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st->outer), GTK_POLICY_NEVER,
                                       scroll == "always" ? GTK_POLICY_ALWAYS : GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(st->outer), TRUE);
        gtk_container_add(GTK_CONTAINER(st->outer), st->grid);
    }
    st->allocated = g_signal_connect(st->grid, "size-allocate", callback(+[](GtkWidget*, GdkRectangle* a, gpointer d) {
                                         auto* s = static_cast<ResponsiveState*>(d);
                                         auto* n = s->host->node(s->id);
                                         if (!n) return;
                                         std::string bp =
                                             breakpoint_of(a->width, n->props.value("breakpoints", json()));
                                         // Also ends the cycle: the refresh leads to another
                                         // allocation, which finds the same breakpoint and stops
                                         // here.
                                         if (bp == s->breakpoint) return;
                                         s->breakpoint = bp;
                                         // Re-laying out inside an allocation is not allowed; do it next.
                                         if (s->relayout) return;
                                         // One pending refresh is enough for several changes,
                                         // because place_responsive reads the breakpoint as it is
                                         // when the refresh runs. The id is kept so that
                                         // destroy_responsive can cancel it.
                                         s->relayout = g_idle_add(
                                             +[](gpointer d) -> gboolean {
                                                 auto* s = static_cast<ResponsiveState*>(d);
                                                 // Cleared before the refresh, so that an allocation
                                                 // during it can queue another, and so that
                                                 // destroy_responsive does not try to remove a source
                                                 // that is ending by itself.
                                                 s->relayout = 0;
                                                 s->host->refresh(s->id);
                                                 return G_SOURCE_REMOVE;
                                             },
                                             s);
                                     }),
                                     st.get());
    it.state = st;
    return st->outer;
}

// The row can go before its re-layout ran, or its grid be allocated again.
void destroy_responsive(Host&, Item& it) {
    auto& st = *std::any_cast<std::shared_ptr<ResponsiveState>&>(it.state);
    // Both callbacks hold a raw pointer to this state, so both are ended before it goes. Swapping
    // in 0 keeps a second call from ending them again.
    if (st.relayout) g_source_remove(std::exchange(st.relayout, 0));
    if (st.allocated) g_signal_handler_disconnect(st.grid, std::exchange(st.allocated, 0));
}

void apply_responsive(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& st = *std::any_cast<std::shared_ptr<ResponsiveState>&>(it.state);
    // Does not look at what changed: both gaps are written each time, which needs no re-layout
    // since GtkGrid applies them itself.
    gtk_grid_set_column_spacing(GTK_GRID(st.grid), static_cast<guint>(props::num(n.props, "spacing", 10)));
    gtk_grid_set_row_spacing(GTK_GRID(st.grid), static_cast<guint>(props::num(n.props, "run_spacing", 10)));
}

void place_responsive(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "controls") return;
    auto& st = *std::any_cast<std::shared_ptr<ResponsiveState>&>(it.state);
    auto& packed = it.packed[slot];
    // At least 1, so that span_of always has a valid range to clamp to.
    int columns = std::max(1, static_cast<int>(props::num(n.props, "columns", 12)));
    // Only for a first placement before any size change was seen. Without an allocation yet the
    // width is tiny, so the smallest breakpoint applies until the size handler corrects it.
    if (st.breakpoint.empty())
        st.breakpoint = breakpoint_of(gtk_widget_get_allocated_width(st.grid), n.props.value("breakpoints", json()));
    // Runs of cells that fit one line; a run that leaves columns free is
    // placed by the main-axis alignment, each cell by the cross-axis one.
    struct Cell {
        GtkWidget* w;
        int span;
    };
    // Starts with one empty run, so runs.back() is valid even when there are no children.
    std::vector<std::vector<Cell>> runs(1);
    int used = 0;
    for (int id : h.slot(n, slot)) {
        GtkWidget* w = h.widget(id);
        const auto* cn = h.node(id);
        if (!w || !cn) continue;
        // An invisible child takes no columns. As it is then in no run, the removal loop below
        // takes it out of the grid.
        if (!props::flag(cn->props, "visible", true)) continue;
        int span = span_of(cn->props.value("col", json()), st.breakpoint, columns);
        // With 12 columns and spans 6, 4 and 4, the third would reach 14 and starts a new run. As
        // no span exceeds the column count, the first cell of a run always fits.
        if (used + span > columns && !runs.back().empty()) runs.emplace_back(), used = 0;
        runs.back().push_back({w, span});
        used += span;
        // A child with its own height keeps its vertical alignment, since stretching it would
        // override that height.
        if (!cn->props.contains("height"))
            gtk_widget_set_valign(w, align_of(props::str(n.props, "vertical_alignment", "start"), GTK_ALIGN_FILL));
    }
    // Cells that stay in the grid are moved in place, the fillers made anew
    // (see repack_box).
    auto stays = [&](GtkWidget* w) {
        for (auto& run : runs)
            for (auto& c : run)
                if (c.w == w) return true;
        return false;
    };
    // The fillers of the last run are in packed but in no run of cells, so they are removed here
    // as well.
    for (GtkWidget* w : packed)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == st.grid && !stays(w))
            gtk_container_remove(GTK_CONTAINER(st.grid), w);
    packed.clear();
    std::string main = props::str(n.props, "alignment", "start");
    int y = 0;
    for (auto& run : runs) {
        int width = 0;
        for (auto& c : run) width += c.span;
        int free = std::max(0, columns - width);
        // Spans 6 and 4 in 12 columns leave 2 free: "end" starts at column 2, "center" at 1.
        // Halves are dropped, so 7 free columns start at 3. Other values start at 0.
        int x = main == "end" ? free : main == "center" ? free / 2 : 0;
        for (auto& c : run) {
            if (gtk_widget_get_parent(c.w) == st.grid) {
                gtk_container_child_set(GTK_CONTAINER(st.grid), c.w, "left-attach", x, "top-attach", y, "width", c.span,
                                        "height", 1, nullptr);
            } else {
                detach(c.w);
                gtk_grid_attach(GTK_GRID(st.grid), c.w, x, y, c.span, 1);
            }
            packed.push_back(c.w);
            x += c.span;
        }
        ++y;
    }
    // Keep the column count even when the children fill fewer columns.
    for (int c = 0; c < columns; ++c) {
        // One empty cell per column in the row below the last run. With equal column widths, a
        // single child of span 6 would otherwise make a grid of 6 columns and fill the whole
        // width.
        GtkWidget* filler = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_grid_attach(GTK_GRID(st.grid), filler, c, y, 1, 1);
        gtk_widget_show(filler);
        packed.push_back(filler);
    }
}

// ---- SafeArea

GtkWidget* create_safe_area(Host&, Item&, const ui::ClientNode&) { return gtk_event_box_new(); }
void apply_safe_area(Host&, Item& it, const ui::ClientNode& n, const json&) {
    // Works on the child, which may not be there yet, so place_safe_area calls this again after
    // putting one in. it.widget must be the event box from create_safe_area.
    if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(it.widget.get())))
        set_margins(c, edges(n.props.value("minimum_padding", json(0))));
    // Without a window of its own the box paints nothing, and what lies behind it shows through.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(it.widget.get()), FALSE);
}
void place_safe_area(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    put_single(h, it, n, slot, it.widget.get());
    apply_safe_area(h, it, n, n.props);
}

// ---- Dividers: the line sits in the middle of the space the divider takes.

template <bool Horizontal>
GtkWidget* create_divider(Host&, Item&, const ui::ClientNode&) {
    // The box runs across the line's direction: a horizontal divider is a vertical box. Its centre
    // widget then sits in the middle of the height, or of the width for the other kind.
    GtkWidget* box = gtk_box_new(Horizontal ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* line = gtk_separator_new(Horizontal ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
    style::add_class(line, "t-divider");
    gtk_box_set_center_widget(GTK_BOX(box), line);
    return box;
}

template <bool Horizontal>
void apply_divider(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    GtkWidget* line = gtk_box_get_center_widget(GTK_BOX(it.widget.get()));
    const json& p = n.props;
    // Rounded, then at least 1, so a thickness of 0 or 0.4 still shows a line.
    int thick = std::max(1, static_cast<int>(std::lround(props::num(p, "thickness", 1))));
    std::string c = h.palette().css(p.value("color", json()));
    // The thickness is set as a CSS minimum on the separator itself; the room around it is a size
    // request on the box below.
    std::string css = std::string(Horizontal ? "min-height: " : "min-width: ") + std::to_string(thick) + "px;";
    if (!c.empty()) css += "background-color: " + c + ";";
    style::set(line, "line", css);
    int space = static_cast<int>(props::num(p, Horizontal ? "height" : "width", 16));
    int lead = static_cast<int>(props::num(p, "leading_indent")),
        trail = static_cast<int>(props::num(p, "trailing_indent"));
    if (Horizontal) {
        // Only the axis across the line gets a size, and -1 leaves the other to the layout. By
        // default the box is 16 high, so a line of thickness 1 has about 7 on each side.
        gtk_widget_set_size_request(it.widget.get(), -1, space);
        // The indents are margins on the line, not on the box, so they shorten the line but leave
        // the room the divider takes unchanged.
        gtk_widget_set_margin_start(line, lead);
        gtk_widget_set_margin_end(line, trail);
        gtk_widget_set_hexpand(line, TRUE);
    } else {
        gtk_widget_set_size_request(it.widget.get(), space, -1);
        gtk_widget_set_margin_top(line, lead);
        gtk_widget_set_margin_bottom(line, trail);
        gtk_widget_set_vexpand(line, TRUE);
    }
}

}  // namespace

// Each entry lists the create, apply and place functions, with the destroy function last. The
// Stack needs no apply because place_stack reads the properties itself. Only ResponsiveRow has a
// destroy step, as it alone can leave an idle callback pending.
void register_layout(Registry& r) {
    r["View"] = {create_view, apply_view, place_view, nullptr, nullptr};
    r["Column"] = {create_line<true>, apply_line<true>, place_line<true>, nullptr, nullptr};
    r["Row"] = {create_line<false>, apply_line<false>, place_line<false>, nullptr, nullptr};
    r["Stack"] = {create_stack, nullptr, place_stack, nullptr, nullptr};
    r["Container"] = {create_container, apply_container, place_container, nullptr, nullptr};
    r["ResponsiveRow"] = {create_responsive, apply_responsive, place_responsive, nullptr, destroy_responsive};
    r["SafeArea"] = {create_safe_area, apply_safe_area, place_safe_area, nullptr, nullptr};
    r["Divider"] = {create_divider<true>, apply_divider<true>, nullptr, nullptr, nullptr};
    r["VerticalDivider"] = {create_divider<false>, apply_divider<false>, nullptr, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
