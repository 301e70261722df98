// Text and Icon.
#include <cmath>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

GtkWidget* create_text(Host&, Item&, const ui::ClientNode&) {
    GtkWidget* l = gtk_label_new(nullptr);
    // A GtkLabel centres its text by default; text here starts at the left until text_align says
    // otherwise.
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // Breaks between words where possible, but also inside a word too long for the line.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    return l;
}

void apply_text(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto* l = GTK_LABEL(it.widget.get());
    const json& p = n.props;
    if (props::has(ch, "value")) {
        const json& v = p.value("value", json());
        // Strings are shown as they are and null as nothing; other values appear as their JSON
        // text, so 3.5 gives "3.5" and true gives "true".
        gtk_label_set_text(l, v.is_string() ? v.get<std::string>().c_str() : v.is_null() ? "" : v.dump().c_str());
    }
    if (props::has(ch, "selectable")) gtk_label_set_selectable(l, props::flag(p, "selectable"));
    // Either key changes the outcome of both, so both are read again from the full properties.
    if (props::has(ch, "max_lines") || props::has(ch, "overflow")) {
        int lines = static_cast<int>(props::num(p, "max_lines", -1));
        std::string ov = props::str(p, "overflow");
        // GTK heeds the line count just while the label wraps and ellipsizes. So max_lines 3 wraps
        // up to three lines with an ellipsis, 1 turns wrapping off for a single cut line, and 0 or
        // less means no limit.
        gtk_label_set_lines(l, lines > 0 ? lines : -1);
        bool ellipsize = lines > 0 || ov == "ellipsis" || ov == "fade";
        gtk_label_set_ellipsize(l, ellipsize ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
        gtk_label_set_line_wrap(l, lines != 1);
    }
    if (props::has(ch, "text_align")) {
        std::string a = props::str(p, "text_align", "left");
        // xalign places the text as a block inside the label; justify lines up the wrapped lines
        // with each other. Centred text needs both.
        float x = a == "center" ? 0.5f : a == "right" || a == "end" ? 1.0f : 0.0f;
        gtk_label_set_xalign(l, x);
        gtk_label_set_justify(l, a == "center"    ? GTK_JUSTIFY_CENTER
                                 : a == "right"   ? GTK_JUSTIFY_RIGHT
                                 : a == "justify" ? GTK_JUSTIFY_FILL
                                                  : GTK_JUSTIFY_LEFT);
    }
    if (props::has(ch, "width")) {
        // A given width is the text's width: wrapping and ellipsis work
        // within it instead of the label growing to its natural width.
        auto w = props::opt_num(p, "width");
        // One character as the maximum keeps the natural width small, so the label doesn't push
        // past the given width; -1 lifts the limit when the width is removed.
        gtk_label_set_max_width_chars(l, w ? 1 : -1);
        gtk_widget_set_hexpand(it.widget.get(), FALSE);
    }
    apply_text_style(h.palette(), it.widget.get(), p);
}

GtkWidget* create_icon(Host&, Item&, const ui::ClientNode&) { return icon_label(""); }

void apply_icon(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    const json& p = n.props;
    set_icon(it.widget.get(), props::str(p, "name"), props::num(p, "size", metrics::ICON_SIZE));
    std::string c = h.palette().css(p.value("color", json()));
    // An empty style stands for no colour of its own, so a colour taken away doesn't linger.
    style::set(it.widget.get(), "color", c.empty() ? "" : "color: " + c + ";");
    // An unknown icon draws nothing, but the visible flag stays the logic's.
    if (!props::flag(p, "visible", true)) gtk_widget_hide(it.widget.get());
}

}  // namespace

void register_text(Registry& r) {
    r["Text"] = {create_text, apply_text, nullptr, nullptr, nullptr};
    r["Icon"] = {create_icon, apply_icon, nullptr, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
