// AppBar, NavigationRail, NavigationBar with their destinations, Tabs and Tab.
#include <algorithm>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

void pack_into(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* holder,
               bool expand = false) {
    auto& packed = it.packed[slot];
    // Takes out what this slot placed before, so a repeated call neither doubles children nor
    // leaves removed ones behind.
    unpack(holder, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(holder), w, expand, TRUE, 0);
            packed.push_back(w);
        }
}

// Position of id within the parent's slot, counted from 0, or -1 when the parent is gone or
// doesn't list it. It counts ids, not widgets, which keeps it in step with selected_index.
int index_in(Host& h, int parent, const std::string& slot, int id) {
    auto* p = h.node(parent);
    if (!p) return -1;
    auto v = h.slot(*p, slot);
    auto it = std::find(v.begin(), v.end(), id);
    return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

// ---- AppBar

struct Bar {
    // The back button's handler gets a raw pointer to this struct and needs just the host from it.
    Host* host = nullptr;
    GtkWidget* frame = nullptr;
    GtkWidget* back = nullptr;
    GtkWidget* leading = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* actions = nullptr;
};

GtkWidget* create_app_bar(Host& h, Item& it, const ui::ClientNode&) {
    auto b = std::make_shared<Bar>();
    b->host = &h;
    b->frame = gtk_event_box_new();
    style::add_class(b->frame, "t-appbar");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    b->back = gtk_button_new();
    style::add_class(b->back, "t-icon-button");
    gtk_container_add(GTK_CONTAINER(b->back), icon_label("arrow_back", 24));
    gtk_widget_set_valign(b->back, GTK_ALIGN_CENTER);
    g_signal_connect(b->back, "clicked",
                     callback(+[](GtkButton*, gpointer d) { static_cast<Bar*>(d)->host->pop_view(); }), b.get());
    b->leading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(b->leading, GTK_ALIGN_CENTER);
    b->title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    style::add_class(b->title, "t-appbar-title");
    b->actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    for (GtkWidget* w : {b->leading, b->title, b->actions}) gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), b->back, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), b->leading, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), b->title, TRUE, TRUE, 8);
    // Packed from the end, so the actions keep to the right edge while the title takes the space
    // between.
    gtk_box_pack_end(GTK_BOX(row), b->actions, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(b->frame), row);
    // The renderer shows it while views lie under this one.
    g_object_set_data(G_OBJECT(b->frame), "tessal-back", b->back);
    it.state = b;
    return b->frame;
}

void apply_app_bar(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& b = *std::any_cast<std::shared_ptr<Bar>&>(it.state);
    const json& p = n.props;
    // ch equals the whole props when everything is applied at once; the back button then starts
    // hidden. A partial change leaves its visibility as it is, or a new title colour would hide a
    // button in use.
    if (ch == p) gtk_widget_hide(b.back);
    gtk_widget_set_size_request(b.frame, -1,
                                static_cast<int>(props::num(p, "toolbar_height", metrics::APP_BAR_HEIGHT)));
    std::string c = h.palette().css(p.value("bgcolor", json()));
    style::set(b.frame, "bg", c.empty() ? "" : "background-color: " + c + ";");
    // The shape draws only its sides: a hairline under the bar.
    style::set(b.frame, "shape", style::border_css(h.palette(), p.value("shape", json())));
    gtk_widget_set_halign(b.title, props::flag(p, "center_title") ? GTK_ALIGN_CENTER : GTK_ALIGN_FILL);
    auto lw = props::opt_num(p, "leading_width");
    // -1 takes back an earlier width request and leaves the box at its natural width.
    gtk_widget_set_size_request(b.leading, lw ? static_cast<int>(*lw) : -1, -1);
    // The spacing belongs to the title's packing in the row, so it is changed through the parent.
    // The other values repeat those from create_app_bar, as the call sets them together.
    gtk_box_set_child_packing(GTK_BOX(gtk_widget_get_parent(b.title)), b.title, TRUE, TRUE,
                              static_cast<guint>(props::num(p, "title_spacing", 8)), GTK_PACK_START);
    json ts = p.value("title_text_style", json());
    // Reaches labels that sit directly in the title slot; other widgets there keep their own look.
    // A missing style is passed on as an empty object.
    for (GtkWidget* w : it.packed["title"])
        if (GTK_IS_LABEL(w)) apply_text_style(h.palette(), w, ts.is_object() ? ts : json::object());
}

void place_app_bar(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& b = *std::any_cast<std::shared_ptr<Bar>&>(it.state);
    if (slot == "leading") {
        // Expands, so that the control fills the width that leading_width asks for.
        pack_into(h, it, n, slot, b.leading, true);
    }
    if (slot == "title") {
        pack_into(h, it, n, slot, b.title);
        for (GtkWidget* w : it.packed[slot]) style::add_class(w, "t-appbar-title");
    }
    if (slot == "actions") pack_into(h, it, n, slot, b.actions);
    // Leading content takes the place of the back button.
    if (slot == "leading" && !it.packed[slot].empty()) gtk_widget_hide(b.back);
}

// ---- Destinations: an icon in a pill and a label under it.

struct Destination {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* button = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* label = nullptr;
    // Holds custom label content; while it has any, the plain text label stays hidden.
    GtkWidget* label_slot = nullptr;
};

// Works out a destination's whole look from its own props and its parent's. It runs after changes
// on either side: the destination's props or label slot, and the parent's props or list.
void paint_destination(Host& h, Item& it) {
    auto& d = *std::any_cast<std::shared_ptr<Destination>&>(it.state);
    auto* n = h.node(it.id);
    if (!n) return;
    // Without a parent the destination is painted unselected, with its label shown.
    const auto* bar = n->parent > 0 ? h.node(n->parent) : nullptr;
    int index = bar ? index_in(h, bar->id, "destinations", it.id) : -1;
    json sel = bar ? bar->props.value("selected_index", json()) : json();
    // A null or missing selected_index selects nothing. The test on index matters when both are
    // -1: a destination not found in the slot would otherwise count as selected.
    bool selected = sel.is_number_integer() && sel.get<int>() == index && index >= 0;
    style::toggle_class(d.button, "t-selected", selected);
    // The selected icon is used only if one was given; otherwise the normal icon stays.
    std::string icon = props::str(n->props, selected && n->props.contains("selected_icon") ? "selected_icon" : "icon");
    set_icon(d.icon, icon, 24);
    gtk_label_set_text(GTK_LABEL(d.label), props::str(n->props, "label").c_str());
    // The parent may name its label mode by either of two props; label_type wins, and with neither
    // the labels show.
    std::string lt =
        bar ? props::str(bar->props, "label_type", props::str(bar->props, "label_behavior", "all")) : "all";
    // The two "show" modes and the two "selected" modes each mean the same here. Any other name
    // hides the label.
    bool show_label = lt == "all" || lt == "always_show" || (lt == "selected" && selected) ||
                      (lt == "only_show_selected" && selected);
    gtk_widget_set_visible(d.label,
                           show_label && !props::str(n->props, "label").empty() && it.packed["label_content"].empty());
    if (bar) {
        std::string ind = h.palette().css(bar->props.value("indicator_color", json()));
        // The pill isn't kept in the struct; it is reached as the icon's parent, so the icon must
        // stay its direct child. An unselected destination gets an empty rule, which drops the
        // colour from when it was selected.
        GtkWidget* pill = gtk_widget_get_parent(d.icon);
        style::set(pill, "ind", selected && !ind.empty() ? "background-color: " + ind + ";" : "");
    }
}

GtkWidget* create_destination(Host& h, Item& it, const ui::ClientNode&) {
    auto d = std::make_shared<Destination>();
    d->host = &h;
    d->id = it.id;
    d->button = gtk_button_new();
    style::add_class(d->button, "t-destination");
    GtkWidget* col = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* pill = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    style::add_class(pill, "t-indicator");
    gtk_widget_set_halign(pill, GTK_ALIGN_CENTER);
    d->icon = icon_label("", 24);
    gtk_box_pack_start(GTK_BOX(pill), d->icon, TRUE, TRUE, 0);
    d->label = gtk_label_new(nullptr);
    style::add_class(d->label, "t-destination-label");
    d->label_slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(d->label_slot, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(col), pill, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(col), d->label, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(col), d->label_slot, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(d->button), col);
    g_signal_connect(d->button, "clicked", callback(+[](GtkButton*, gpointer p) {
                         auto* d = static_cast<Destination*>(p);
                         auto* n = d->host->node(d->id);
                         if (!n || n->parent <= 0) return;
                         // The position is looked up at click time, not remembered, because
                         // destinations may have been added or removed since this one was built.
                         int index = index_in(*d->host, n->parent, "destinations", d->id);
                         if (index < 0) return;
                         // Copied before the event goes out, so n need not be read after it.
                         int bar = n->parent;
                         d->host->emit(bar, "change", index, {{"selected_index", index}});
                         d->host->refresh(bar);
                     }),
                     d.get());
    it.state = d;
    return d->button;
}

void apply_destination(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    // Padding is applied as margins around the whole button, not inside it.
    if (auto* pad = &n.props; pad->contains("padding")) set_margins(it.widget.get(), edges((*pad)["padding"]));
    paint_destination(h, it);
}

void place_destination(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "label_content") return;
    auto& d = *std::any_cast<std::shared_ptr<Destination>&>(it.state);
    pack_into(h, it, n, slot, d.label_slot);
    // Content in this slot decides whether the text label shows, so a repaint follows.
    paint_destination(h, it);
}

// ---- Rail and bar

struct Nav {
    GtkWidget* frame = nullptr;
    GtkWidget* leading = nullptr;
    GtkWidget* items = nullptr;
    GtkWidget* trailing = nullptr;
    // Set once from the node's type. One set of functions serves both controls, and this flag
    // picks direction, spacing and sizing.
    bool rail = true;
};

GtkWidget* create_nav(Host&, Item& it, const ui::ClientNode& n) {
    auto v = std::make_shared<Nav>();
    v->rail = n.type == "NavigationRail";
    v->frame = gtk_event_box_new();
    style::add_class(v->frame, v->rail ? "t-rail" : "t-navbar");
    GtkWidget* box = gtk_box_new(v->rail ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 12);
    v->leading = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    v->items = gtk_box_new(v->rail ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, v->rail ? 12 : 0);
    // In a horizontal bar the destinations share the full width in equal parts; in a rail each
    // keeps its natural height.
    gtk_box_set_homogeneous(GTK_BOX(v->items), !v->rail);
    v->trailing = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), v->leading, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), v->items, !v->rail, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), v->trailing, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(v->frame), box);
    if (v->rail) gtk_widget_set_valign(v->items, GTK_ALIGN_START);
    it.state = v;
    return v->frame;
}

void apply_nav(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& v = *std::any_cast<std::shared_ptr<Nav>&>(it.state);
    const json& p = n.props;
    std::string c = h.palette().css(p.value("bgcolor", json()));
    style::set(v.frame, "bg", c.empty() ? "" : "background-color: " + c + ";");
    if (v.rail) {
        // The extended rail reads its width from another prop, but both fall back to the same
        // constant.
        int w = static_cast<int>(
            props::num(p, props::flag(p, "extended") ? "min_extended_width" : "min_width", metrics::RAIL_WIDTH));
        gtk_widget_set_size_request(v.frame, w, -1);
        double g = props::num(p, "group_alignment", -1);
        // Turns a number into one of three places: -1 gives the start, 0 the centre and 1 the end.
        // The borders lie at -0.33 and 0.33, and a value right on a border goes to the lower
        // place.
        gtk_widget_set_valign(v.items, g > 0.33 ? GTK_ALIGN_END : g > -0.33 ? GTK_ALIGN_CENTER : GTK_ALIGN_START);
        // Pinned: the trailing control sits at the rail's bottom; else right under the destinations.
        bool pin = props::flag(p, "pin_trailing_to_bottom", false);
        gtk_box_set_child_packing(GTK_BOX(gtk_widget_get_parent(v.items)), v.items, pin, TRUE, 0, GTK_PACK_START);
        gtk_widget_set_vexpand(v.items, pin);
        // Without the indicator a selected destination shows only its icon and label.
        style::toggle_class(v.frame, "t-no-indicator", !props::flag(p, "use_indicator", true));
    }
    // A change of selected_index, label mode or indicator colour shows in the destinations, whose
    // own props did not change, so they are painted from here. When the whole props come at once
    // this is skipped; place_nav paints them after packing.
    if (ch != p)
        for (int id : h.slot(n, "destinations"))
            if (auto* d = h.item(id)) paint_destination(h, *d);
}

void place_nav(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& v = *std::any_cast<std::shared_ptr<Nav>&>(it.state);
    if (slot == "leading") pack_into(h, it, n, slot, v.leading);
    if (slot == "trailing") pack_into(h, it, n, slot, v.trailing);
    if (slot != "destinations") return;
    pack_into(h, it, n, slot, v.items, !v.rail);
    // Positions may have shifted with the new list: if the first of three goes, the second becomes
    // index 0, and selection has to be worked out again.
    for (int id : h.slot(n, slot))
        if (auto* d = h.item(id)) paint_destination(h, *d);
}

// ---- Tabs: a bar of tab headings over the selected tab's content.

struct TabsState {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* outer = nullptr;
    GtkWidget* bar = nullptr;
    // A stack with the content of the tabs. The contents are children of the Tab nodes, but their
    // widgets live here.
    GtkWidget* pages = nullptr;
};

GtkWidget* create_tabs(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<TabsState>();
    t->host = &h;
    t->id = it.id;
    t->outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    t->bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    style::add_class(t->bar, "t-tab-bar");
    t->pages = gtk_stack_new();
    // Lets the stack's height follow the visible page instead of the tallest one.
    gtk_stack_set_vhomogeneous(GTK_STACK(t->pages), FALSE);
    gtk_widget_set_vexpand(t->pages, TRUE);
    gtk_box_pack_start(GTK_BOX(t->outer), t->bar, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(t->outer), t->pages, TRUE, TRUE, 0);
    it.state = t;
    return t->outer;
}

// Gives the first content widget of a tab, or null when the tab is gone or has none yet. Both
// placing and showing use it, so they agree on which widget is the page.
GtkWidget* tab_content(Host& h, int tab) {
    auto* tn = h.node(tab);
    if (!tn) return nullptr;
    for (int c : h.slot(*tn, "content"))
        if (GtkWidget* w = h.widget(c)) return w;
    return nullptr;
}

// Marks the selected heading and brings its page forward. With an index outside the list no
// heading is marked, and the stack keeps the page it has.
void show_selected_tab(Host& h, Item& it, const ui::ClientNode& n) {
    auto& t = *std::any_cast<std::shared_ptr<TabsState>&>(it.state);
    int sel = static_cast<int>(props::num(n.props, "selected_index", 0));
    auto tabs = h.slot(n, "tabs");
    std::string ind = h.palette().css(n.props.value("indicator_color", json()));
    std::string on = h.palette().css(n.props.value("label_color", json()));
    std::string off = h.palette().css(n.props.value("unselected_label_color", json()));
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        GtkWidget* head = h.widget(tabs[i]);
        // A heading without a widget is skipped but still counted, so later tabs keep their index.
        if (!head) continue;
        bool selected = static_cast<int>(i) == sel;
        style::toggle_class(head, "t-selected", selected);
        std::string css;
        if (selected && !ind.empty()) css += "border-bottom-color: " + ind + ";";
        if (selected && !on.empty()) css += "color: " + on + ";";
        if (!selected && !off.empty()) css += "color: " + off + ";";
        // Set for unselected headings as well, possibly as empty text, so a heading loses the
        // colours it had while selected.
        style::set(head, "tabs", css);
        // Only a page already in the stack can be made visible. The page may not be there yet when
        // props are applied before the tabs are placed; place_tabs calls again at its end.
        if (GtkWidget* c = tab_content(h, tabs[i]); c && selected && gtk_widget_get_parent(c) == t.pages) {
            // The page is shown first, because GtkStack ignores a request for a hidden child.
            gtk_widget_show(c);
            gtk_stack_set_visible_child(GTK_STACK(t.pages), c);
        }
    }
}

void apply_tabs(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<TabsState>&>(it.state);
    std::string div = h.palette().css(n.props.value("divider_color", json()));
    style::set(t.bar, "div", div.empty() ? "" : "border-bottom-color: " + div + ";");
    show_selected_tab(h, it, n);
}

void place_tabs(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "tabs") return;
    auto& t = *std::any_cast<std::shared_ptr<TabsState>&>(it.state);
    pack_into(h, it, n, slot, t.bar);
    // "pages" is not a slot of the node but a second list in it.packed, so headings and pages can
    // be taken out separately.
    auto& pages = it.packed["pages"];
    unpack(t.pages, pages);
    for (int tab : h.slot(n, slot))
        if (GtkWidget* c = tab_content(h, tab)) {
            detach(c);
            gtk_container_add(GTK_CONTAINER(t.pages), c);
            pages.push_back(c);
        }
    // Comes last, since the selected page has to be in the stack before it can be shown.
    show_selected_tab(h, it, n);
}

struct TabState {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* button = nullptr;
    // Box inside the button; place_tab adds custom heading content to it, after the icon and the
    // label.
    GtkWidget* face = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* label = nullptr;
};

GtkWidget* create_tab(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<TabState>();
    t->host = &h;
    t->id = it.id;
    t->button = gtk_button_new();
    style::add_class(t->button, "t-tab");
    t->face = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    t->icon = icon_label("", 20);
    t->label = gtk_label_new(nullptr);
    gtk_box_pack_start(GTK_BOX(t->face), t->icon, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(t->face), t->label, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(t->button), t->face);
    g_signal_connect(t->button, "clicked", callback(+[](GtkButton*, gpointer p) {
                         auto* t = static_cast<TabState*>(p);
                         auto* n = t->host->node(t->id);
                         if (!n || n->parent <= 0) return;
                         int index = index_in(*t->host, n->parent, "tabs", t->id);
                         // A click on a tab that its parent no longer lists is dropped, so no
                         // event carries -1.
                         if (index < 0) return;
                         t->host->emit(n->parent, "change", index, {{"selected_index", index}});
                         if (auto* tabs = t->host->item(n->parent))
                             show_selected_tab(*t->host, *tabs, *t->host->node(n->parent));
                     }),
                     t.get());
    it.state = t;
    return t->button;
}

void apply_tab(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<TabState>&>(it.state);
    // A missing icon or text is passed on as empty, which also clears the one shown before.
    set_icon(t.icon, props::str(n.props, "icon"), 20);
    gtk_label_set_text(GTK_LABEL(t.label), props::str(n.props, "text").c_str());
}

void place_tab(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& t = *std::any_cast<std::shared_ptr<TabState>&>(it.state);
    if (slot == "tab_content") pack_into(h, it, n, slot, t.face);
    // The page sits in the parent's stack and not in this button, so new content is left to the
    // parent to pick up.
    if (slot == "content" && n.parent > 0) h.refresh(n.parent);
}

}  // namespace

void register_navigation(Registry& r) {
    r["AppBar"] = {create_app_bar, apply_app_bar, place_app_bar, nullptr, nullptr};
    // One set of functions serves both names; create_nav tells them apart by the node's type. No
    // destroy entry is needed in this table, as these controls start no timers and add no
    // surfaces.
    r["NavigationRail"] = r["NavigationBar"] = {create_nav, apply_nav, place_nav, nullptr, nullptr};
    r["NavigationRailDestination"] =
        r["NavigationBarDestination"] = {create_destination, apply_destination, place_destination, nullptr, nullptr};
    r["Tabs"] = {create_tabs, apply_tabs, place_tabs, nullptr, nullptr};
    r["Tab"] = {create_tab, apply_tab, place_tab, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
