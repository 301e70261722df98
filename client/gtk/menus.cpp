// PopupMenuButton and PopupMenuItem. The open menu is a surface above the
// page (so a web view never hides it): a click-catcher over everything with
// the menu card placed at its button.
#include <algorithm>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

// Shows a button that opens a card of items above the page, and builds the items themselves.
// Opening hands the catcher to the host as a surface, shows it and then measures and places the
// card; a press outside the card or a click on an item closes it again. An item holds no pointer
// to its menu: it finds it through its node's parent and casts that item's state to Menu. Signal
// handlers get raw pointers to the state, which the shared_ptr in it.state keeps alive.
struct Menu {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* button = nullptr;
    // Held by a reference of its own, so the default face survives while custom content has its
    // place in the button and can be put back later.
    GRef<GtkWidget> face;  // icon unless content replaces it
    GtkWidget* icon = nullptr;
    GRef<GtkWidget> catcher;  // owned surface
    GtkWidget* fixed = nullptr;
    GtkWidget* card = nullptr;   // takes the card's clicks (input only)
    GtkWidget* sheet = nullptr;  // draws the card and its shadow
    GtkWidget* items = nullptr;
    bool open = false;
};

// Does nothing on a closed menu. It sends no event itself: the caller knows whether the closing
// means "cancel" or "select".
void close_menu(Menu& m) {
    if (!m.open) return;
    m.open = false;
    gtk_widget_hide(m.catcher.get());
    m.host->remove_surface(m.catcher.get());
}

// The flag at the top keeps a second click from adding the surface twice.
void open_menu(Menu& m) {
    if (m.open) return;
    m.open = true;
    m.host->add_surface(m.catcher.get(), Tier::menu);
    gtk_widget_show(m.catcher.get());
    // The parts are shown before they are measured, since GTK containers leave hidden children out
    // of their size.
    gtk_widget_show(m.fixed);
    gtk_widget_show(m.card);
    gtk_widget_show(m.items);
    // Place the card at the button, kept inside the page.
    GtkWidget* root = m.host->root();
    int bx = 0, by = 0;
    gtk_widget_translate_coordinates(m.button, root, 0, 0, &bx, &by);
    auto* n = m.host->node(m.id);
    // A node that is already gone counts as the default, with the card below the button.
    bool over = n && props::str(n->props, "menu_position") == "over";
    int bh = gtk_widget_get_allocated_height(m.button), bw = gtk_widget_get_allocated_width(m.button);
    int cw, ch;
    // Takes the natural width first and then the natural height for just that width, as wrapped
    // content may grow taller when narrower. The size request from create_menu keeps the width at
    // 180 or more.
    gtk_widget_get_preferred_width(m.card, nullptr, &cw);
    gtk_widget_get_preferred_height_for_width(m.card, cw, nullptr, &ch);
    int rw = gtk_widget_get_allocated_width(root), rh = gtk_widget_get_allocated_height(root);
    int x = bx + bw - cw;  // right edges meet, like a menu at the end of a bar
    // When aligning the right edges would push the card off the left side, the left edges meet
    // instead. With bx 10, bw 40 and cw 180, x is -130 and becomes 10.
    if (x < 8) x = std::max(8, bx);
    int y = over ? by : by + bh;
    if (x + cw > rw - 8) x = std::max(8, rw - 8 - cw);
    // Moves the card up until it ends 8 pixels above the page's bottom: with rh 300, y 290 and ch
    // 120 it goes to 172. For a card taller than the page the outer max wins, so its top stays in
    // view.
    if (y + ch > rh - 8) y = std::max(8, rh - 8 - ch);
    gtk_fixed_move(GTK_FIXED(m.fixed), m.card, x, y);
    m.host->emit(m.id, "open");
    // The card was moved after add_surface, so the host is told again once the place is final.
    m.host->surfaces_changed();
}

GtkWidget* create_menu(Host& h, Item& it, const ui::ClientNode&) {
    auto m = std::make_shared<Menu>();
    m->host = &h;
    m->id = it.id;
    m->button = gtk_button_new();
    style::add_class(m->button, "t-icon-button");
    m->face = GRef<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    m->icon = icon_label("more_vert", metrics::ICON_SIZE);
    gtk_box_pack_start(GTK_BOX(m->face.get()), m->icon, FALSE, TRUE, 0);
    gtk_widget_show_all(m->face.get());
    gtk_container_add(GTK_CONTAINER(m->button), m->face.get());
    m->catcher = GRef<GtkWidget>::take(gtk_event_box_new());
    // The catcher has a window of its own to receive presses; the clear background below lets the
    // page show through it.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(m->catcher.get()), TRUE);
    style::set(m->catcher.get(), "bg", "background-color: rgba(0,0,0,0);");
    m->fixed = gtk_fixed_new();
    m->card = gtk_event_box_new();
    // The card is drawn by a box on the catcher's window, so its shadow shows.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(m->card), FALSE);
    m->sheet = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    style::add_class(m->sheet, "t-menu");
    gtk_widget_set_size_request(m->card, 180, -1);
    m->items = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    set_margins(m->items, {1, 8, 1, 8});
    // The nesting is catcher, fixed, card, sheet, items. The fixed container is what allows the
    // card to sit at free coordinates.
    gtk_container_add(GTK_CONTAINER(m->sheet), m->items);
    gtk_container_add(GTK_CONTAINER(m->card), m->sheet);
    gtk_widget_show_all(m->sheet);
    gtk_fixed_put(GTK_FIXED(m->fixed), m->card, 0, 0);
    gtk_container_add(GTK_CONTAINER(m->catcher.get()), m->fixed);
    gtk_widget_add_events(m->catcher.get(), GDK_BUTTON_PRESS_MASK);
    gtk_widget_add_events(m->card, GDK_BUTTON_PRESS_MASK);
    // Returning TRUE ends the press here. Otherwise it would travel up to the catcher, whose
    // handler closes the menu.
    g_signal_connect(m->card, "button-press-event",
                     callback(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(m->catcher.get(), "button-press-event",
                     callback(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* m = static_cast<Menu*>(p);
                         // Closes before sending the event, so whoever handles "cancel" finds the
                         // menu already closed.
                         close_menu(*m);
                         m->host->emit(m->id, "cancel");
                         return TRUE;
                     }),
                     m.get());
    g_signal_connect(m->button, "clicked", callback(+[](GtkButton*, gpointer p) { open_menu(*static_cast<Menu*>(p)); }),
                     m.get());
    it.state = m;
    return m->button;
}

void apply_menu(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    auto& m = *std::any_cast<std::shared_ptr<Menu>&>(it.state);
    const json& p = n.props;
    set_icon(m.icon, props::str(p, "icon", "more_vert"), props::num(p, "icon_size", metrics::ICON_SIZE));
    std::string c = h.palette().css(p.value("icon_color", json()));
    style::set(m.icon, "color", c.empty() ? "" : "color: " + c + ";");
    std::string bg = h.palette().css(p.value("bgcolor", json()));
    // Goes to the sheet and not the card, because the card only takes input and draws nothing.
    style::set(m.sheet, "bg", bg.empty() ? "" : "background-color: " + bg + ";");
    // Padding around the button's face (the header compacts its actions this way).
    if (p.contains("padding")) {
        Edges e = edges(p["padding"]);
        style::set(m.button, "padding",
                   "padding: " + std::to_string(e.top) + "px " + std::to_string(e.right) + "px " +
                       std::to_string(e.bottom) + "px " + std::to_string(e.left) + "px;");
    } else {
        // Clears what an earlier apply set, for when the prop has been removed.
        style::set(m.button, "padding", "");
    }
}

void place_menu(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& m = *std::any_cast<std::shared_ptr<Menu>&>(it.state);
    if (slot == "items") {
        auto& packed = it.packed[slot];
        unpack(m.items, packed);
        for (int id : h.slot(n, slot))
            if (GtkWidget* w = h.widget(id)) {
                detach(w);
                gtk_box_pack_start(GTK_BOX(m.items), w, FALSE, TRUE, 0);
                packed.push_back(w);
            }
    } else if (slot == "content") {
        auto& packed = it.packed[slot];
        unpack(m.button, packed);
        // A button holds one child, so the default face has to leave before content comes in. It
        // is not in the button if content replaced it earlier, hence the check on its parent.
        if (gtk_widget_get_parent(m.face.get()) == m.button)
            gtk_container_remove(GTK_CONTAINER(m.button), m.face.get());
        GtkWidget* content = nullptr;
        // The first id that has a widget becomes the face; further ones are not placed.
        for (int id : h.slot(n, slot))
            if ((content = h.widget(id))) break;
        if (content) {
            detach(content);
            gtk_container_add(GTK_CONTAINER(m.button), content);
            packed.push_back(content);
            // A custom face is clicked as it is, without the round icon padding.
            style::toggle_class(m.button, "t-icon-button", false);
            style::add_class(m.button, "t-text-button");
        } else {
            gtk_container_add(GTK_CONTAINER(m.button), m.face.get());
        }
    }
}

void destroy_menu(Host& h, Item& it) {
    auto& m = *std::any_cast<std::shared_ptr<Menu>&>(it.state);
    // Runs whether the menu is open or not, so the host does not keep a surface that is destroyed
    // below.
    h.remove_surface(m.catcher.get());
    // The items are controls of their own: take them out before the card goes.
    for (GtkWidget* w : it.packed["items"]) detach(w);
    // The catcher lies outside the button's widget tree, so destroying the button would not take
    // it along.
    gtk_widget_destroy(m.catcher.get());
}

// ---- Items

struct Entry {
    Host* host = nullptr;
    int id = 0;
    // The face and the divider are both built for each item; apply_item shows one of them, so an
    // item can turn from one into the other.
    GtkWidget* face = nullptr;
    GtkWidget* check = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* content = nullptr;
    GtkWidget* divider = nullptr;
};

GtkWidget* create_item(Host& h, Item& it, const ui::ClientNode&) {
    auto e = std::make_shared<Entry>();
    e->host = &h;
    e->id = it.id;
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    e->face = gtk_button_new();
    style::add_class(e->face, "t-menu-item");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    e->check = icon_label("check", 20);
    e->icon = icon_label("", 20);
    style::add_class(e->icon, "t-adorn");
    e->label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(e->label), 0);
    e->content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(row), e->check, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), e->icon, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), e->label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), e->content, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(e->face), row);
    e->divider = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    style::add_class(e->divider, "t-divider");
    set_margins(e->divider, {0, 8, 0, 8});
    gtk_box_pack_start(GTK_BOX(outer), e->face, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer), e->divider, FALSE, TRUE, 0);
    g_signal_connect(e->face, "clicked", callback(+[](GtkButton*, gpointer p) {
                         auto* e = static_cast<Entry*>(p);
                         // Host and id are copied out first, so e is not read again once the menu
                         // closes and events go out.
                         Host& h = *e->host;
                         int id = e->id;
                         auto* n = h.node(id);
                         if (n && n->parent > 0)
                             if (auto* mi = h.item(n->parent); mi && mi->type == "PopupMenuButton") {
                                 close_menu(*std::any_cast<std::shared_ptr<Menu>&>(mi->state));
                                 // The menu hears "select" with the item's id first, then the item
                                 // itself sends "click". The menu is closed before both.
                                 h.emit(n->parent, "select", id);
                             }
                         h.emit(id, "click");
                     }),
                     e.get());
    it.state = e;
    return outer;
}

void apply_item(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& e = *std::any_cast<std::shared_ptr<Entry>&>(it.state);
    const json& p = n.props;
    std::string text = props::str(p, "text");
    bool has_content = !it.packed["content"].empty();
    // An item with no text, content or icon becomes a separator line.
    bool is_divider = text.empty() && !has_content && props::str(p, "icon").empty();
    gtk_widget_set_visible(e.face, !is_divider);
    gtk_widget_set_visible(e.divider, is_divider);
    gtk_label_set_text(GTK_LABEL(e.label), text.c_str());
    gtk_widget_set_visible(e.label, !has_content);
    gtk_widget_set_visible(e.content, has_content);
    set_icon(e.icon, props::str(p, "icon"), 20);
    // The mark takes up room as soon as the prop exists, even when it is false; opacity then hides
    // it. That way checked and unchecked items keep their labels in line.
    gtk_widget_set_visible(e.check, p.contains("checked"));
    gtk_widget_set_opacity(e.check, props::flag(p, "checked") ? 1.0 : 0.0);
    if (auto ih = props::opt_num(p, "item_height")) gtk_widget_set_size_request(e.face, -1, static_cast<int>(*ih));
}

void place_item(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    auto& e = *std::any_cast<std::shared_ptr<Entry>&>(it.state);
    auto& packed = it.packed[slot];
    unpack(e.content, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(e.content), w, TRUE, TRUE, 0);
            packed.push_back(w);
        }
    // Whether content is present decides between label, content and divider, so these are worked
    // out again after packing.
    apply_item(h, it, n, n.props);
}

}  // namespace

void register_menus(Registry& r) {
    // Only the button needs a destroy step, for its catcher; an item's widgets all hang under the
    // one it returns.
    r["PopupMenuButton"] = {create_menu, apply_menu, place_menu, nullptr, destroy_menu};
    r["PopupMenuItem"] = {create_item, apply_item, place_item, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
