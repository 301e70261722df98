// TextButton, FilledButton, OutlinedButton, ElevatedButton and IconButton.
#include <cmath>
#include <algorithm>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

// Shared by the three callbacks below and by the signal handlers. The widget pointers are set once
// in create_button; label stays null for an IconButton.
struct ButtonState {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* button = nullptr;
    GRef<GtkWidget> face;  // icon and text, unless content replaces them
    GtkWidget* icon = nullptr;
    GtkWidget* label = nullptr;
};

// A style value may be one value or a map of states; the resting state is "".
// An object whose keys are not all state names is one value (a padding, a shape).
json resting(const json& v) {
    if (!v.is_object() || v.empty()) return v;
    static const char* const STATES[] = {"",        "default",  "DEFAULT",        "hovered",  "focused", "pressed",
                                         "dragged", "selected", "scrolled_under", "disabled", "error"};
    // One key outside the list makes the object a plain value: {"hovered": x, "width": 2} comes
    // back whole, while {"hovered": x, "": y} gives y.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (std::find_if(std::begin(STATES), std::end(STATES), [&](const char* s) { return it.key() == s; }) ==
            std::end(STATES))
            return v;
    for (const char* k : {"", "default", "DEFAULT"})
        if (v.contains(k)) return v[k];
    // States were given but no resting one: {"hovered": x} yields null, not x.
    return json();
}

// Collects the resting look into one string of CSS declarations. Only the resting state is read
// from a map of states; the others have no effect here.
void apply_button_style(const Palette& pal, GtkWidget* b, const json& style_v, const json& p) {
    std::string css;
    if (style_v.is_object()) {
        if (auto c = pal.css(resting(style_v.value("bgcolor", json()))); !c.empty())
            css += "background-color: " + c + ";";
        if (auto c = pal.css(resting(style_v.value("color", json()))); !c.empty()) css += "color: " + c + ";";
        if (style_v.contains("padding")) {
            Edges e = edges(resting(style_v["padding"]));
            css += "padding: " + std::to_string(e.top) + "px " + std::to_string(e.right) + "px " +
                   std::to_string(e.bottom) + "px " + std::to_string(e.left) + "px;";
        }
        json shape = resting(style_v.value("shape", json()));
        // A radius inside the shape wins; the style's own radius is read only when the shape has
        // none.
        if (shape.is_object() && shape.contains("radius")) css += style::radius_css(shape["radius"]);
        else if (style_v.contains("radius")) css += style::radius_css(resting(style_v["radius"]));
        if (auto side = resting(style_v.value("side", json())); side.is_object()) {
            std::string c = pal.css(side.value("color", json("outline")));
            // The width is cut to whole pixels: 1.9 gives 1px, and 0.5 gives 0px, which draws no
            // border.
            css += "border: " + std::to_string(static_cast<int>(props::num(side, "width", 1))) + "px solid " + c + ";";
        }
    }
    // Comes last because the later of two equal CSS properties wins: the node's own bgcolor
    // overrides the one in its style.
    if (auto c = pal.css(p.value("bgcolor", json())); !c.empty()) css += "background-color: " + c + ";";
    style::set(b, "style", css);
}

// Builds the widgets and connects the signals once; icon, text and style are filled in by
// apply_button, which can run again on the same widgets.
GtkWidget* create_button(Host& h, Item& it, const ui::ClientNode& n) {
    auto st = std::make_shared<ButtonState>();
    st->host = &h;
    st->id = it.id;
    st->button = gtk_button_new();
    bool icon_only = n.type == "IconButton";
    style::add_class(st->button, n.type == "FilledButton"     ? "t-filled-button"
                                 : n.type == "OutlinedButton" ? "t-outlined-button"
                                 : n.type == "ElevatedButton" ? "t-elevated-button"
                                 : icon_only                  ? "t-icon-button"
                                                              : "t-text-button");
    st->face = GRef<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, metrics::SPACE));
    gtk_widget_set_halign(st->face.get(), GTK_ALIGN_CENTER);
    st->icon = icon_label("", icon_only ? metrics::ICON_SIZE : 18);
    gtk_box_pack_start(GTK_BOX(st->face.get()), st->icon, FALSE, TRUE, 0);
    if (!icon_only) {
        st->label = gtk_label_new(nullptr);
        gtk_box_pack_start(GTK_BOX(st->face.get()), st->label, FALSE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(st->button), st->face.get());
    g_signal_connect(st->button, "clicked", callback(+[](GtkButton*, gpointer d) {
                         auto* s = static_cast<ButtonState*>(d);
                         s->host->emit(s->id, "click");
                     }),
                     st.get());
    g_signal_connect(st->button, "enter-notify-event",
                     callback(+[](GtkWidget*, GdkEventCrossing*, gpointer d) -> gboolean {
                         auto* s = static_cast<ButtonState*>(d);
                         // The node is looked up by id at each event, so the current listeners
                         // count, not those at creation, and a node that is gone is passed over.
                         if (auto* n = s->host->node(s->id); n && n->listens("hover"))
                             s->host->emit(s->id, "hover", true);
                         // FALSE lets the event go on to GTK's own handling, which a TRUE would
                         // stop.
                         return FALSE;
                     }),
                     st.get());
    g_signal_connect(st->button, "leave-notify-event",
                     callback(+[](GtkWidget*, GdkEventCrossing*, gpointer d) -> gboolean {
                         auto* s = static_cast<ButtonState*>(d);
                         if (auto* n = s->host->node(s->id); n && n->listens("hover"))
                             s->host->emit(s->id, "hover", false);
                         return FALSE;
                     }),
                     st.get());
    // The signal handlers hold only the raw pointer, so this shared_ptr must live as long as they
    // can fire.
    it.state = st;
    return st->button;
}

void apply_button(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    // Needs the exact type create_button stored; with anything else any_cast throws
    // std::bad_any_cast.
    auto& st = *std::any_cast<std::shared_ptr<ButtonState>&>(it.state);
    const json& p = n.props;
    const Palette& pal = h.palette();
    bool icon_button = n.type == "IconButton";
    // The property counts for an IconButton only; on the other types it changes neither the icon
    // nor the class.
    bool selected = icon_button && props::flag(p, "selected");
    std::string icon = props::str(p, "icon");
    if (selected && p.contains("selected_icon")) icon = props::str(p, "selected_icon");
    set_icon(st.icon, icon, icon_button ? props::num(p, "icon_size", metrics::ICON_SIZE) : 18);
    std::string ic = pal.css(p.value("icon_color", json()));
    style::set(st.icon, "color", ic.empty() ? "" : "color: " + ic + ";");
    if (st.label) {
        gtk_label_set_text(GTK_LABEL(st.label), props::str(p, "text").c_str());
        // An empty label is hidden because GtkBox leaves spacing only beside visible children; an
        // icon alone would otherwise sit off centre.
        gtk_widget_set_visible(st.label, !props::str(p, "text").empty());
    }
    if (icon_button) style::toggle_class(st.button, "t-selected", selected);
    apply_button_style(pal, st.button, p.value("style", json()), p);
    if (icon_button) {
        Edges e = edges(p.value("padding", json()));
        // Without the property an empty string is set, so a missing padding is not written out as
        // a padding of its own.
        style::set(st.button, "padding",
                   p.contains("padding") ? "padding: " + std::to_string(e.top) + "px " + std::to_string(e.right) +
                                               "px " + std::to_string(e.bottom) + "px " + std::to_string(e.left) + "px;"
                                         : "");
    }
    if (props::flag(p, "autofocus")) gtk_widget_grab_focus(st.button);
}

// Swaps the button's single child between the face and the widget of the "content" slot; other
// slots are ignored. The packed list remembers the content placed here so that the next call can
// take it out.
void place_button(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    auto& st = *std::any_cast<std::shared_ptr<ButtonState>&>(it.state);
    auto& packed = it.packed[slot];
    unpack(st.button, packed);
    // A GtkButton holds one child, so the old one must leave first. The face is not in the button
    // while content replaces it, hence the test of its parent.
    if (gtk_widget_get_parent(st.face.get()) == st.button)
        gtk_container_remove(GTK_CONTAINER(st.button), st.face.get());
    GtkWidget* content = nullptr;
    // The first id that has a widget is used and later ones are ignored; content stays null when
    // none has one.
    for (int id : h.slot(n, slot))
        if ((content = h.widget(id))) break;
    if (content) {
        // GTK does not add a widget that still has a parent, so it is taken out of its old place
        // first.
        detach(content);
        gtk_container_add(GTK_CONTAINER(st.button), content);
        packed.push_back(content);
    } else {
        gtk_container_add(GTK_CONTAINER(st.button), st.face.get());
    }
}

}  // namespace

void register_buttons(Registry& r) {
    // One set of callbacks serves all five types; they tell them apart by the node's type.
    Family f{create_button, apply_button, place_button, nullptr, nullptr};
    for (const char* t : {"TextButton", "FilledButton", "OutlinedButton", "ElevatedButton", "IconButton"}) r[t] = f;
}

}  // namespace tessal::client::gtk
