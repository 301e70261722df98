// AlertDialog and SnackBar: surfaces above the page, shown while "open".
#include <memory>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"

namespace tessal::client::gtk {

namespace {

// Empties the holder and packs the slot again in the order h.slot() gives, so unlike repack_box()
// it also takes out the children that stay. An empty holder is hidden, and the box around it then
// leaves no spacing for it.
void pack_into_or_hide(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, GtkWidget* holder) {
    auto& packed = it.packed[slot];
    unpack(holder, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(holder), w, FALSE, TRUE, 0);
            packed.push_back(w);
        }
    gtk_widget_set_visible(holder, !packed.empty());
}

// ---- AlertDialog: a scrim over the whole page with the card in its middle.

struct Dialog {
    // The signal handlers get this struct's bare address. It is kept alive by the shared_ptr in
    // the item's state, so what may fire after that is gone has to be disconnected in
    // destroy_dialog().
    Host* host = nullptr;
    // The id is kept and not the node, because the node is looked up again at each event and may
    // be gone by then.
    int id = 0;
    GRef<GtkGesture> outside;  // on the root, ahead of the page: a press outside the card
    GtkWidget* scrim = nullptr;
    GtkWidget* card = nullptr;  // takes the card's clicks (input only)
    GtkWidget* face = nullptr;  // draws the card and its shadow
    GtkWidget* icon = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* content = nullptr;
    GtkWidget* actions = nullptr;
};

// Escape, a click on the scrim and a press outside the card all end here. The dialog is hidden at
// once, without waiting for an apply, and the "dismiss" event carries open as false. A modal
// dialog, or one whose node is gone, stays as it is.
void close_by_user(Host& h, int id) {
    auto* n = h.node(id);
    if (!n || props::flag(n->props, "modal")) return;
    if (auto* it = h.widget(id)) gtk_widget_hide(it);
    h.emit(id, "dismiss", nullptr, {{"open", false}});
    h.surfaces_changed();
}

// A dialog whose node is gone counts as modal, so no input closes it.
bool is_modal(const Dialog& d) {
    auto* n = d.host->node(d.id);
    return !n || props::flag(n->props, "modal");
}

// A dialog that is not modal leaves the page usable: a click outside its
// card reaches the page (and closes the dialog on the way), so none is
// spent on closing it. Its scrim still dims the page but takes no input.
void let_clicks_through(Dialog& d) {
    // Pass-through is set in two places, on the overlay for its child and on the scrim's own
    // window. Either may not exist yet and is then skipped, which is why this runs on
    // "parent-set", on "realize" and when "modal" changes.
    const bool through = !is_modal(d);
    if (GtkWidget* parent = gtk_widget_get_parent(d.scrim); parent && GTK_IS_OVERLAY(parent))
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), d.scrim, through);
    if (GdkWindow* w = gtk_widget_get_window(d.scrim)) gdk_window_set_pass_through(w, through);
}

void on_press_anywhere(GtkGestureMultiPress*, gint, gdouble x, gdouble y, gpointer p) {
    auto& d = *static_cast<Dialog*>(p);
    // The gesture hears presses over the whole root even while the dialog is hidden, so those must
    // be dropped first.
    if (!gtk_widget_get_mapped(d.scrim) || is_modal(d)) return;
    // x and y count from the root's corner, so the card's corner is brought into the same
    // coordinates. For a card 280 wide at x 100, positions from 100 up to but not including 380
    // are inside.
    GtkWidget* root = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(d.outside.get()));
    int cx = 0, cy = 0;
    if (!gtk_widget_translate_coordinates(d.card, root, 0, 0, &cx, &cy)) return;
    const bool inside = x >= cx && y >= cy && x < cx + gtk_widget_get_allocated_width(d.card) &&
                        y < cy + gtk_widget_get_allocated_height(d.card);
    // The gesture does not claim the press, so it still goes on to the widget under the pointer.
    if (!inside) close_by_user(*d.host, d.id);
}

// Nests scrim, card, face and a column with the four slot boxes. The scrim is what the host gets
// as the item's widget, so showing or hiding it does so for the whole dialog. Properties are left
// to apply_dialog().
GtkWidget* create_dialog(Host& h, Item& it, const ui::ClientNode&) {
    auto d = std::make_shared<Dialog>();
    d->host = &h;
    d->id = it.id;
    d->scrim = gtk_event_box_new();
    style::add_class(d->scrim, "t-scrim");
    gtk_widget_set_halign(d->scrim, GTK_ALIGN_FILL);
    gtk_widget_set_valign(d->scrim, GTK_ALIGN_FILL);
    d->card = gtk_event_box_new();
    // Drawn by a box on the scrim's window, so that the shadow is not cut at the card's edge.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(d->card), FALSE);
    d->face = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    style::add_class(d->face, "t-dialog");
    gtk_widget_set_halign(d->card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(d->card, GTK_ALIGN_CENTER);
    // A least width of 280; -1 leaves the height to the content.
    gtk_widget_set_size_request(d->card, 280, -1);
    GtkWidget* col = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    set_margins(col, {24, 24, 24, 24});
    d->icon = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(d->icon, GTK_ALIGN_CENTER);
    style::add_class(d->icon, "t-dialog-icon");
    d->title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    style::add_class(d->title, "t-dialog-title");
    d->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    d->actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(d->actions, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(col), d->icon, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(col), d->title, FALSE, TRUE, 0);
    // Only the content expands, so spare height goes to it and the other rows keep their own.
    gtk_box_pack_start(GTK_BOX(col), d->content, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(col), d->actions, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(d->face), col);
    gtk_container_add(GTK_CONTAINER(d->card), d->face);
    gtk_container_add(GTK_CONTAINER(d->scrim), d->card);
    gtk_widget_add_events(d->scrim, GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
    gtk_widget_add_events(d->card, GDK_BUTTON_RELEASE_MASK);
    // Escape closes a dialog that is not modal: it takes the focus when shown.
    gtk_widget_set_can_focus(d->scrim, TRUE);
    // "map" comes at each showing, so a dialog that is opened again takes the focus again.
    g_signal_connect(d->scrim, "map", callback(+[](GtkWidget* w, gpointer p) {
                         if (!is_modal(*static_cast<Dialog*>(p))) gtk_widget_grab_focus(w);
                     }),
                     d.get());
    g_signal_connect(d->scrim, "key-press-event", callback(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                         auto* d = static_cast<Dialog*>(p);
                         // FALSE lets other keys, and Escape in a modal dialog, go on to further
                         // handlers.
                         if (e->keyval != GDK_KEY_Escape || is_modal(*d)) return FALSE;
                         close_by_user(*d->host, d->id);
                         return TRUE;
                     }),
                     d.get());
    g_signal_connect_after(
        d->scrim, "parent-set",
        callback(+[](GtkWidget*, GtkWidget*, gpointer p) { let_clicks_through(*static_cast<Dialog*>(p)); }), d.get());
    // The scrim's window is made when the widget is realized, and made anew if that happens again,
    // so its pass-through has to be set each time. The handler runs after the default one, when
    // the window exists.
    g_signal_connect_after(d->scrim, "realize",
                           callback(+[](GtkWidget*, gpointer p) { let_clicks_through(*static_cast<Dialog*>(p)); }),
                           d.get());
    // Without a root there is no gesture, and destroy_dialog() then finds outside empty.
    if (GtkWidget* root = h.root()) {
        d->outside = GRef<GtkGesture>::adopt(gtk_gesture_multi_press_new(root));
        // In the capture phase the event travels from the root downwards, so this handler runs
        // before a page widget can take the press.
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(d->outside.get()), GTK_PHASE_CAPTURE);
        g_signal_connect(d->outside.get(), "pressed", G_CALLBACK(on_press_anywhere), d.get());
    }
    // A click on the card stays there; one on the scrim dismisses.
    g_signal_connect(d->card, "button-release-event",
                     callback(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    // Every release that gets here is used up, but only the primary button tries to close, and
    // close_by_user() turns a modal dialog down.
    g_signal_connect(d->scrim, "button-release-event",
                     callback(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                         auto* d = static_cast<Dialog*>(p);
                         if (e->button == 1) close_by_user(*d->host, d->id);
                         return TRUE;
                     }),
                     d.get());
    // From here on the item owns the struct; without this it would be freed on return while the
    // handlers still point at it.
    it.state = d;
    return d->scrim;
}

void apply_dialog(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& d = *std::any_cast<std::shared_ptr<Dialog>&>(it.state);
    const json& p = n.props;
    std::string bg = h.palette().css(p.value("bgcolor", json()));
    // An empty text removes the part, so the background of the style class shows again once
    // "bgcolor" is gone.
    style::set(d.face, "bg", bg.empty() ? "" : "background-color: " + bg + ";");
    if (auto w = props::opt_num(p, "width")) gtk_widget_set_size_request(d.card, static_cast<int>(*w), -1);
    if (p.contains("content_padding")) set_margins(d.content, edges(p["content_padding"]));
    std::string a = props::str(p, "actions_alignment", "end");
    gtk_widget_set_halign(d.actions, a == "start"                             ? GTK_ALIGN_START
                                     : a == "center"                          ? GTK_ALIGN_CENTER
                                     : a == "space_between" || a == "stretch" ? GTK_ALIGN_FILL
                                                                              : GTK_ALIGN_END);
    // "modal" may change while the dialog is on screen, with neither a new parent nor a realize to
    // trigger this.
    if (props::has(ch, "modal")) let_clicks_through(d);
    // The last test holds when the changes are the full set of properties: visibility is then
    // settled even if neither key is among them.
    if (props::has(ch, "open") || props::has(ch, "visible") || ch == p) {
        // Both must hold, with "visible" taken as true when absent: {"open": true, "visible":
        // false} stays hidden.
        gtk_widget_set_visible(d.scrim, props::flag(p, "open") && props::flag(p, "visible", true));
        h.surfaces_changed();
    }
}

// The gesture lives on the root, which outlives the dialog.
void destroy_dialog(Host&, Item& it) {
    auto& d = *std::any_cast<std::shared_ptr<Dialog>&>(it.state);
    // &d is the same address the handler was connected with. Disconnecting before the reference is
    // dropped makes sure that no press reaches the struct after it is freed, even if the gesture
    // lives a little longer.
    if (d.outside) g_signal_handlers_disconnect_by_data(d.outside.get(), &d);
    d.outside = {};
}

// Fills the one box that belongs to the slot; a slot name not listed here changes nothing.
void place_dialog(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& d = *std::any_cast<std::shared_ptr<Dialog>&>(it.state);
    if (slot == "icon") {
        pack_into_or_hide(h, it, n, slot, d.icon);
        gtk_widget_set_visible(d.icon, !it.packed[slot].empty());
        // With an icon the title is centred under it, as Material places them.
        gtk_widget_set_halign(d.title, it.packed[slot].empty() ? GTK_ALIGN_FILL : GTK_ALIGN_CENTER);
    } else if (slot == "title") {
        pack_into_or_hide(h, it, n, slot, d.title);
        // Runs at each placing, so widgets new to the slot get the class too; adding it again to
        // the others changes nothing.
        for (GtkWidget* w : it.packed[slot]) style::add_class(w, "t-dialog-title");
    } else if (slot == "content") {
        pack_into_or_hide(h, it, n, slot, d.content);
    } else if (slot == "actions") {
        pack_into_or_hide(h, it, n, slot, d.actions);
    }
}

// ---- SnackBar: a card at the bottom that closes itself after a while.

struct Snack {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* card = nullptr;
    GtkWidget* content = nullptr;
    GtkWidget* action = nullptr;
    GtkWidget* close = nullptr;
    // The id of the pending timeout, or 0 for none. The timeout holds this struct's address, so it
    // must not outlast it.
    guint timer = 0;
};

// Clearing the id lets this be called again at will: GLib complains when asked to remove a source
// that is already gone.
void stop(Snack& s) {
    if (s.timer) g_source_remove(s.timer);
    s.timer = 0;
}

// The timeout, the close button and the action button all end here. The timer is stopped first, so
// a bar closed by hand does not send a second "dismiss" when its time is up.
void dismiss(Snack& s) {
    stop(s);
    gtk_widget_hide(s.card);
    s.host->emit(s.id, "dismiss", nullptr, {{"open", false}});
    s.host->surfaces_changed();
}

GtkWidget* create_snack(Host& h, Item& it, const ui::ClientNode&) {
    auto s = std::make_shared<Snack>();
    s->host = &h;
    s->id = it.id;
    s->card = gtk_event_box_new();
    style::add_class(s->card, "t-snack");
    gtk_widget_set_halign(s->card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(s->card, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(s->card, 24);
    gtk_widget_set_size_request(s->card, 344, 48);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    set_margins(row, {16, 4, 8, 4});
    s->content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_valign(s->content, GTK_ALIGN_CENTER);
    // Made with an empty label so that the button has a label child from the start; apply_snack()
    // sets its text and styles that child.
    s->action = gtk_button_new_with_label("");
    style::add_class(s->action, "t-text-button");
    s->close = gtk_button_new();
    style::add_class(s->close, "t-icon-button");
    gtk_container_add(GTK_CONTAINER(s->close), icon_label("close", 20));
    for (GtkWidget* w : {s->action, s->close}) gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), s->content, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->action, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->close, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(s->card), row);
    g_signal_connect(s->action, "clicked", callback(+[](GtkButton*, gpointer p) {
                         auto* s = static_cast<Snack*>(p);
                         // "action" is sent before "dismiss", so the receiver learns of the choice
                         // before it hears that the bar closed.
                         s->host->emit(s->id, "action");
                         dismiss(*s);
                     }),
                     s.get());
    g_signal_connect(s->close, "clicked", callback(+[](GtkButton*, gpointer p) { dismiss(*static_cast<Snack*>(p)); }),
                     s.get());
    it.state = s;
    return s->card;
}

void apply_snack(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& s = *std::any_cast<std::shared_ptr<Snack>&>(it.state);
    const json& p = n.props;
    const Palette& pal = h.palette();
    std::string action = props::str(p, "action");
    gtk_button_set_label(GTK_BUTTON(s.action), action.c_str());
    gtk_widget_set_visible(s.action, !action.empty());
    // The colour goes on the label inside the button. It is looked up after the text is set, so it
    // is the label then in use.
    if (auto c = pal.css(p.value("action_color", json())); !c.empty())
        style::set(gtk_bin_get_child(GTK_BIN(s.action)), "color", "color: " + c + ";");
    gtk_widget_set_visible(s.close, props::flag(p, "show_close_icon"));
    std::string bg = pal.css(p.value("bgcolor", json()));
    style::set(s.card, "bg", bg.empty() ? "" : "background-color: " + bg + ";");
    // Only these changes touch the timer. A new text or colour leaves the countdown running, while
    // a new "duration" starts it afresh for an open bar.
    if (props::has(ch, "open") || props::has(ch, "duration") || ch == p) {
        bool open = props::flag(p, "open");
        gtk_widget_set_visible(s.card, open);
        // Stopped in either case: a bar that closes needs no timeout, and one that opens again
        // must not have two.
        stop(s);
        if (open) {
            int ms = static_cast<int>(props::num(p, "duration", metrics::SNACK_MS));
            // Zero or a negative duration becomes 1 ms, since a negative number cast to guint
            // would wait for weeks.
            s.timer = g_timeout_add(
                static_cast<guint>(std::max(1, ms)),
                +[](gpointer d) -> gboolean {
                    auto* s = static_cast<Snack*>(d);
                    // Cleared before dismiss(), because stop() would otherwise remove the source
                    // that is running now. GLib removes it itself on G_SOURCE_REMOVE.
                    s->timer = 0;
                    dismiss(*s);
                    return G_SOURCE_REMOVE;
                },
                &s);
        }
        h.surfaces_changed();
    }
}

void place_snack(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot == "content") pack_into_or_hide(h, it, n, slot, std::any_cast<std::shared_ptr<Snack>&>(it.state)->content);
}

// A timeout still pending would fire with the address of a freed Snack.
void destroy_snack(Host&, Item& it) { stop(*std::any_cast<std::shared_ptr<Snack>&>(it.state)); }

}  // namespace

void register_dialogs(Registry& r) {
    // The last function in each entry cuts the callbacks that do not end with the widgets: the
    // gesture on the root for a dialog, the timeout for a snack bar.
    r["AlertDialog"] = {create_dialog, apply_dialog, place_dialog, nullptr, destroy_dialog};
    r["SnackBar"] = {create_snack, apply_snack, place_snack, nullptr, destroy_snack};
}

}  // namespace tessal::client::gtk
