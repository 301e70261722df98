// TextField, Dropdown, Checkbox, Switch, Slider and SearchBar.
#include <cmath>
#include <memory>
#include <regex>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"

namespace tessal::client::gtk {

namespace {

// The frame every field shares: label above, the bordered box, helper or
// error text below.
struct Field {
    // The signal handlers reach the renderer and their control through host and id, as they
    // receive nothing but a Field pointer.
    Host* host = nullptr;
    int id = 0;
    bool applying = false;  // changes made for the logic are not reported back
    // The vertical box that the create functions return as the control's widget.
    GtkWidget* outer = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* box = nullptr;  // event box drawing the border
    GtkWidget* row = nullptr;  // inside the box
    GtkWidget* prefix_icon = nullptr;
    GtkWidget* prefix_slot = nullptr;
    GtkWidget* prefix_text = nullptr;
    GtkWidget* suffix_text = nullptr;
    GtkWidget* suffix_slot = nullptr;
    GtkWidget* suffix_icon = nullptr;
    // The show-password button. Just the single-line text field creates it, so it is null for a
    // text view or a dropdown.
    GtkWidget* reveal = nullptr;
    GtkWidget* helper = nullptr;
    GtkWidget* entry = nullptr;   // GtkEntry, GtkTextView or GtkComboBoxText
    GtkWidget* scroll = nullptr;  // around a text view
    // Whether the user has asked to see the password; a patch of the password property resets it.
    bool revealed = false;
    // Copied from the properties by apply_frame, so the focus handler can read it without looking
    // up the node.
    bool filled = false;
};

// Creates the shared widgets and stacks label, box and helper. The prefix and suffix widgets stay
// without a parent until pack_entry puts them in the row, so pack_entry must follow once the input
// exists.
void build_frame(Field& f) {
    f.outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    f.label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(f.label), 0);
    style::add_class(f.label, "t-field-label");
    f.box = gtk_event_box_new();
    style::add_class(f.box, "t-field-box");
    f.row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(f.box), f.row);
    // Both icons start empty, and apply_frame fills them from the properties.
    f.prefix_icon = icon_label("", 20);
    style::add_class(f.prefix_icon, "t-adorn");
    f.prefix_slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    f.prefix_text = gtk_label_new(nullptr);
    style::add_class(f.prefix_text, "t-adorn");
    f.suffix_text = gtk_label_new(nullptr);
    style::add_class(f.suffix_text, "t-adorn");
    f.suffix_slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    f.suffix_icon = icon_label("", 20);
    style::add_class(f.suffix_icon, "t-adorn");
    // One label serves both helper and error text; apply_frame chooses which it shows and in which
    // style.
    f.helper = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(f.helper), 0);
    gtk_label_set_line_wrap(GTK_LABEL(f.helper), TRUE);
    style::add_class(f.helper, "t-small");
    style::add_class(f.helper, "t-muted");
    gtk_box_pack_start(GTK_BOX(f.outer), f.label, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(f.outer), f.box, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(f.outer), f.helper, FALSE, TRUE, 0);
}

// Fills the row from left to right: prefix icon, slot and text, then the input, then suffix text,
// slot and icon. Just the input expands, so the adornments keep their natural width. For a
// multiline field the input is the scrolled window, not the text view.
void pack_entry(Field& f, GtkWidget* input) {
    gtk_widget_set_hexpand(input, TRUE);
    gtk_widget_set_valign(input, GTK_ALIGN_CENTER);
    for (GtkWidget* w : {f.prefix_icon, f.prefix_slot, f.prefix_text})
        gtk_box_pack_start(GTK_BOX(f.row), w, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(f.row), input, TRUE, TRUE, 0);
    for (GtkWidget* w : {f.suffix_text, f.suffix_slot, f.suffix_icon})
        gtk_box_pack_start(GTK_BOX(f.row), w, FALSE, TRUE, 0);
    for (GtkWidget* w : {f.prefix_icon, f.prefix_text, f.suffix_icon, f.suffix_text})
        gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
}

// Connects the focus look and the focus and blur events to the widget that takes the keyboard. The
// handlers keep a raw pointer to f, so the Field must stay at its address for as long as they can
// run. They return FALSE so that GTK's own focus handling still happens.
void focus_signals(Field& f, GtkWidget* w) {
    g_signal_connect(w, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* s = static_cast<Field*>(d);
                         style::toggle_class(s->box, "t-focused", true);
                         // A filled field's label sits on whatever holds the field,
                         // which may be the very colour a focused label takes (the
                         // login form's plate): it keeps its colour.
                         style::toggle_class(s->label, "t-focused", !s->filled);
                         s->host->emit(s->id, "focus");
                         return FALSE;
                     }),
                     &f);
    g_signal_connect(w, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* s = static_cast<Field*>(d);
                         style::toggle_class(s->box, "t-focused", false);
                         // Cleared whatever filled says, as that may have changed while the field
                         // had focus.
                         style::toggle_class(s->label, "t-focused", false);
                         s->host->emit(s->id, "blur");
                         return FALSE;
                     }),
                     &f);
}

// A given width is the field's width (the renderer's common properties
// request it): its input, label and help keep within it instead of asking
// for their whole length, which would let the field grow past it.
void keep_within_width(Field& f, bool given) {
    // One character is a tiny request which the expanding input then outgrows to fill the given
    // width; -1 goes back to GTK's default.
    if (GTK_IS_ENTRY(f.entry)) gtk_entry_set_width_chars(GTK_ENTRY(f.entry), given ? 1 : -1);
    if (GTK_IS_COMBO_BOX(f.entry)) {
        // The list belongs to us but the renderers in it belong to the combo box, so freeing the
        // list alone is right.
        g_autoptr(GList) cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(f.entry));
        for (GList* c = cells; c; c = c->next)
            if (GTK_IS_CELL_RENDERER_TEXT(c->data))
                g_object_set(c->data, "ellipsize", given ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE,
                             "max-width-chars", given ? 1 : -1, nullptr);
    }
    // The label is cut with an ellipsis, while the helper below keeps its line wrapping and grows
    // downwards.
    gtk_label_set_ellipsize(GTK_LABEL(f.label), given ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    for (GtkWidget* l : {f.label, f.helper}) gtk_label_set_max_width_chars(GTK_LABEL(l), given ? 1 : -1);
}

// Restyles the shared frame from the complete properties, not from the patch, so a property that
// was removed falls back to its default here. Both apply_text_field and apply_dropdown run it
// first and then set what is their own.
void apply_frame(Host& h, Field& f, const json& p) {
    const Palette& pal = h.palette();
    keep_within_width(f, props::opt_num(p, "width").has_value());
    f.filled = props::flag(p, "filled");
    std::string label = props::str(p, "label");
    gtk_label_set_text(GTK_LABEL(f.label), label.c_str());
    gtk_widget_set_visible(f.label, !label.empty());
    std::string err = props::str(p, "error_text"), help = props::str(p, "helper_text");
    // An error replaces the helper text: with error "Required" and helper "Up to 10 letters", the
    // label shows "Required" in the error style, and the helper returns once the error is empty.
    gtk_label_set_text(GTK_LABEL(f.helper), err.empty() ? help.c_str() : err.c_str());
    style::toggle_class(f.helper, "t-error-text", !err.empty());
    style::toggle_class(f.helper, "t-muted", err.empty());
    gtk_widget_set_visible(f.helper, !err.empty() || !help.empty());
    style::toggle_class(f.box, "t-invalid", !err.empty());
    std::string border = props::str(p, "border", "outline");
    // The default, "outline", has no class of its own: it is the look left when neither of these
    // two is set.
    style::toggle_class(f.box, "t-underline", border == "underline");
    style::toggle_class(f.box, "t-borderless", border == "none");
    style::toggle_class(f.box, "t-filled", props::flag(p, "filled"));
    style::toggle_class(f.box, "t-dense", props::flag(p, "dense"));
    std::string css;
    // From here css collects declarations for the box. A colour that resolves to an empty string
    // adds nothing, which leaves the theme's value in force.
    if (p.contains("border_radius")) css += style::radius_css(p["border_radius"]);
    if (auto c = pal.css(p.value("border_color", json())); !c.empty()) css += "border-color: " + c + ";";
    // fill_color counts only on a filled field that has one. With filled off, a fill_color of red
    // and a bgcolor of white give white.
    std::string bg =
        pal.css(p.value(props::flag(p, "filled") && p.contains("fill_color") ? "fill_color" : "bgcolor", json()));
    if (!bg.empty()) css += "background-color: " + bg + ";";
    // The box is an event box, which ignores CSS padding and minimum height:
    // the inset goes on the row inside it and the touch height on the box.
    Edges pad = p.contains("content_padding") ? edges(p["content_padding"]) : Edges{12, 0, 12, 0};
    set_margins(f.row, pad);
    bool multiline = props::flag(p, "multiline");
    // A multiline box takes its height from its content; a single-line one is at least 40 pixels
    // high when dense and 48 otherwise.
    gtk_widget_set_size_request(f.box, -1, multiline ? -1 : props::flag(p, "dense") ? 40 : 48);
    // Set even when css is empty, since that is how declarations from an earlier apply are
    // removed.
    style::set(f.box, "field", css);
    std::string focus_bg = pal.css(p.value("focused_bgcolor", json()));
    // Kept as a part of its own with a selector, so the colour shows just while focus_signals has
    // put t-focused on the box.
    style::set(f.box, "focus-bg", focus_bg.empty() ? "" : ".t-focused { background-color: " + focus_bg + "; }");
    std::string text_css;
    if (auto c = pal.css(p.value("color", json())); !c.empty()) text_css += "color: " + c + ";";
    // The fraction is cut off, so a text_size of 14.5 becomes 14px.
    if (auto s = props::opt_num(p, "text_size"))
        text_css += "font-size: " + std::to_string(static_cast<int>(*s)) + "px;";
    if (auto c = pal.css(p.value("cursor_color", json())); !c.empty()) text_css += "caret-color: " + c + ";";
    if (f.entry) style::set(f.entry, "text", text_css);
    set_icon(f.prefix_icon, props::str(p, "prefix_icon"), 20);
    set_icon(f.suffix_icon, props::str(p, "suffix_icon"), 20);
    gtk_label_set_text(GTK_LABEL(f.prefix_text), props::str(p, "prefix_text").c_str());
    gtk_widget_set_visible(f.prefix_text, !props::str(p, "prefix_text").empty());
    gtk_label_set_text(GTK_LABEL(f.suffix_text), props::str(p, "suffix_text").c_str());
    gtk_widget_set_visible(f.suffix_text, !props::str(p, "suffix_text").empty());
    for (auto [label, key] : {std::pair{f.prefix_text, "prefix_style"}, std::pair{f.suffix_text, "suffix_style"}}) {
        json st = p.value(key, json());
        // A missing or malformed style is passed as an empty object rather than skipped, so that
        // the text style is applied again without the old values.
        apply_text_style(pal, label, st.is_object() ? st : json::object());
    }
}

// Rebuilds one adornment slot from the tree: takes out what was packed last time, then packs the
// slot's present children in order and records them for the next round.
void place_adornment(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot, Field& f) {
    GtkWidget* holder = slot == "prefix" ? f.prefix_slot : f.suffix_slot;
    auto& packed = it.packed[slot];
    unpack(holder, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            // A GTK widget can have one parent only, so it must leave its old one before it is
            // packed here.
            detach(w);
            gtk_box_pack_start(GTK_BOX(holder), w, FALSE, TRUE, 0);
            packed.push_back(w);
        }
    // A hidden holder takes no part in the row's spacing, so an empty slot leaves no gap.
    gtk_widget_set_visible(holder, !packed.empty());
}

// ---- TextField

std::string filtered(const json& filter, const std::string& text) {
    // Without a usable filter the text passes unchanged.
    if (!filter.is_object() || !filter.contains("regex_string")) return text;
    try {
        std::regex re(filter.value("regex_string", ""));
        // An allowing filter joins the matches and drops the rest: "[0-9]" turns "a1b2" into "12".
        // A denying one swaps each match for the replacement: the same pattern with "-" gives
        // "a-b-".
        if (filter.value("allow", true)) {
            std::string kept;
            for (std::sregex_iterator i(text.begin(), text.end(), re), end; i != end; ++i) kept += i->str();
            return kept;
        }
        return std::regex_replace(text, re, filter.value("replacement_string", ""));
    } catch (const std::regex_error&) {
        // A pattern that std::regex rejects filters nothing, so the user can still type.
        return text;
    }
}

// Reads the text of either kind of text field. It must not be used on a dropdown's Field, whose
// entry is neither a GtkEntry nor a text view.
std::string field_text(Field& f) {
    if (GTK_IS_ENTRY(f.entry)) return gtk_entry_get_text(GTK_ENTRY(f.entry));
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(f.entry));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    // The buffer hands out a fresh copy that must be freed; the returned string is built from it
    // before g_autofree does so.
    g_autofree char* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
    return t;
}

// Runs on every edit of the entry or the buffer. Passing the value as a property as well records
// it in the tree, so the next apply sees what the user typed and not the older value.
void report_change(Field& f) {
    if (f.applying) return;
    std::string v = field_text(f);
    f.host->emit(f.id, "change", v, {{"value", v}});
}

void on_insert(GtkEditable* e, const gchar* text, gint len, gint* pos, gpointer d);

// Runs before GTK's own insertion and filters just the piece being inserted, not the whole field.
// Pasting "a1b2" under an allowing "[0-9]" inserts "12" from here and then cancels the original
// insertion. When the filter changes nothing, it returns and lets GTK insert as usual.
void on_insert(GtkEditable* e, const gchar* text, gint len, gint* pos, gpointer d) {
    auto* f = static_cast<Field*>(d);
    auto* n = f->host->node(f->id);
    // Text set by the logic is not filtered, and a control no longer in the tree has no filter to
    // read.
    if (!n || f->applying) return;
    // GTK passes a negative length for text that ends at its null byte; otherwise the length
    // counts bytes, and the text need not be terminated.
    std::string in(text, len < 0 ? std::char_traits<char>::length(text) : static_cast<std::size_t>(len));
    std::string out = filtered(n->props.value("input_filter", json()), in);
    if (out == in) return;
    // Blocked so that the filter does not see its own output. A replacement of "-" by "--" would
    // otherwise double the text again on each nested call and not end.
    g_signal_handlers_block_by_func(e, reinterpret_cast<gpointer>(on_insert), d);
    // Passing pos on lets GTK move it past the inserted text, so the caret ends up behind what was
    // really inserted.
    gtk_editable_insert_text(e, out.c_str(), static_cast<gint>(out.size()), pos);
    g_signal_handlers_unblock_by_func(e, reinterpret_cast<gpointer>(on_insert), d);
    // Without this the default handler would insert the unfiltered text as well.
    g_signal_stop_emission_by_name(e, "insert-text");
}

// Builds a text view for several lines or an entry for one. The choice is made here once:
// apply_text_field works with whichever widget exists and does not swap them.
GtkWidget* create_text_field(Host& h, Item& it, const ui::ClientNode& n) {
    // Shared ownership gives the Field a fixed address for the raw pointers in the signal
    // handlers, and std::any needs a copyable value to hold.
    auto f = std::make_shared<Field>();
    f->host = &h;
    f->id = it.id;
    build_frame(*f);
    // Asking for more than one line is enough: min_lines of 2 makes a text view even without the
    // multiline flag.
    bool multiline = props::flag(n.props, "multiline") || props::num(n.props, "min_lines", 1) > 1;
    if (multiline) {
        f->entry = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(f->entry), GTK_WRAP_WORD_CHAR);
        f->scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // Lines wrap, so the view does not scroll sideways; longer text scrolls vertically.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(f->scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        int lines = static_cast<int>(props::num(n.props, "min_lines", 3));
        // About 20 pixels a line plus 12. With no min_lines three lines are assumed, giving 72
        // pixels, and a value of 0 is raised to one line, giving 32.
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(f->scroll), std::max(1, lines) * 20 + 12);
        gtk_container_add(GTK_CONTAINER(f->scroll), f->entry);
        pack_entry(*f, f->scroll);
        // A text view does not report edits itself; its buffer does.
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(f->entry)), "changed",
                         callback(+[](GtkTextBuffer*, gpointer d) { report_change(*static_cast<Field*>(d)); }),
                         f.get());
    } else {
        f->entry = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(f->entry), FALSE);
        pack_entry(*f, f->entry);
        g_signal_connect(f->entry, "changed",
                         callback(+[](GtkEditable*, gpointer d) { report_change(*static_cast<Field*>(d)); }), f.get());
        // A named function rather than a lambda, because on_insert has to block itself by its own
        // address.
        g_signal_connect(f->entry, "insert-text", G_CALLBACK(on_insert), f.get());
        // Enter sends "submit" from an entry. A text view has no such signal and takes Enter as a
        // new line.
        g_signal_connect(f->entry, "activate", callback(+[](GtkEntry* e, gpointer d) {
                             auto* s = static_cast<Field*>(d);
                             s->host->emit(s->id, "submit", std::string(gtk_entry_get_text(e)));
                         }),
                         f.get());
        f->reveal = gtk_button_new();
        style::add_class(f->reveal, "t-icon-button");
        gtk_container_add(GTK_CONTAINER(f->reveal), icon_label("visibility", 20));
        gtk_widget_set_valign(f->reveal, GTK_ALIGN_CENTER);
        // Clicking the button leaves the keyboard focus in the entry, so the user can go on
        // typing.
        gtk_widget_set_can_focus(f->reveal, FALSE);
        // Packed from the end, which puts it to the right of the suffix widgets that pack_entry
        // has already placed.
        gtk_box_pack_end(GTK_BOX(f->row), f->reveal, FALSE, TRUE, 0);
        g_signal_connect(f->reveal, "clicked", callback(+[](GtkButton* b, gpointer d) {
                             auto* s = static_cast<Field*>(d);
                             s->revealed = !s->revealed;
                             gtk_entry_set_visibility(GTK_ENTRY(s->entry), s->revealed);
                             // The icon shows what the next click will do, not the present state.
                             set_icon(gtk_bin_get_child(GTK_BIN(b)), s->revealed ? "visibility_off" : "visibility", 20);
                         }),
                         f.get());
    }
    focus_signals(*f, f->entry);
    // A press anywhere on the field's box (its padding around the text)
    // puts the caret in its text, as on the text itself.
    gtk_widget_add_events(f->box, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(f->box, "button-press-event", callback(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* s = static_cast<Field*>(d);
                         // Grabbing focus can select the entry's whole text, so a field that
                         // already has focus is left alone.
                         if (!gtk_widget_has_focus(s->entry)) gtk_widget_grab_focus(s->entry);
                         return FALSE;
                     }),
                     f.get());
    // The item now owns the Field; the handlers connected above depend on it staying there.
    it.state = f;
    return f->outer;
}

// Most settings are set again from the full properties on each call. The patch is consulted just
// for value, password and autofocus, where repeating the step would disturb the user.
void apply_text_field(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& f = *std::any_cast<std::shared_ptr<Field>&>(it.state);
    const json& p = n.props;
    apply_frame(h, f, p);
    // Setting the text fires the same signals as typing, so this flag keeps report_change from
    // echoing it and on_insert from filtering it.
    f.applying = true;
    bool is_entry = GTK_IS_ENTRY(f.entry);
    if (props::has(ch, "value")) {
        const json& v = p.value("value", json());
        // A value that is not a string is shown as its JSON text, so 5 becomes "5"; null empties
        // the field.
        std::string text = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
        // The logic often sends back what was just typed, and replacing equal text could move the
        // caret.
        if (text != field_text(f)) {
            if (is_entry) gtk_entry_set_text(GTK_ENTRY(f.entry), text.c_str());
            else gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(f.entry)), text.c_str(), -1);
        }
    }
    f.applying = false;
    bool read_only = props::flag(p, "read_only");
    if (is_entry) {
        auto* e = GTK_ENTRY(f.entry);
        gtk_editable_set_editable(GTK_EDITABLE(e), !read_only);
        gtk_entry_set_placeholder_text(e, props::str(p, "hint_text").c_str());
        bool password = props::flag(p, "password");
        // A patch that touches password hides the text again, while other patches leave the user's
        // choice to reveal it.
        if (props::has(ch, "password")) f.revealed = false;
        gtk_entry_set_visibility(e, !password || f.revealed);
        gtk_widget_set_visible(f.reveal, password && props::flag(p, "can_reveal_password"));
        // GTK reads 0 as no limit, and negative values are raised to that.
        gtk_entry_set_max_length(e, static_cast<gint>(std::max(0.0, props::num(p, "max_length", 0))));
        std::string kb = props::str(p, "keyboard_type");
        // An explicit keyboard type wins over password: a numeric PIN field gets the number
        // purpose and stays hidden through the visibility set above.
        gtk_entry_set_input_purpose(e, kb == "number"  ? GTK_INPUT_PURPOSE_NUMBER
                                       : kb == "email" ? GTK_INPUT_PURPOSE_EMAIL
                                       : kb == "url"   ? GTK_INPUT_PURPOSE_URL
                                       : kb == "phone" ? GTK_INPUT_PURPOSE_PHONE
                                       : password      ? GTK_INPUT_PURPOSE_PASSWORD
                                                       : GTK_INPUT_PURPOSE_FREE_FORM);
        std::string a = props::str(p, "text_align");
        // Anything other than centre, right or end, including no value, aligns to the left.
        gtk_entry_set_alignment(e, a == "center" ? 0.5f : a == "right" || a == "end" ? 1.0f : 0.0f);
        // Keyboard hints: capitals, spelling and word suggestions.
        std::string cap = props::str(p, "capitalization");
        // Collected in an int because the hints are flags to be combined, and C++ does not assign
        // a combined int back to the enum without a cast.
        int hints = cap == "characters"  ? GTK_INPUT_HINT_UPPERCASE_CHARS
                    : cap == "words"     ? GTK_INPUT_HINT_UPPERCASE_WORDS
                    : cap == "sentences" ? GTK_INPUT_HINT_UPPERCASE_SENTENCES
                                         : GTK_INPUT_HINT_NONE;
        hints |= props::flag(p, "autocorrect", true) ? GTK_INPUT_HINT_SPELLCHECK : GTK_INPUT_HINT_NO_SPELLCHECK;
        if (props::flag(p, "enable_suggestions", true)) hints |= GTK_INPUT_HINT_WORD_COMPLETION;
        gtk_entry_set_input_hints(e, static_cast<GtkInputHints>(hints));
    } else {
        gtk_text_view_set_editable(GTK_TEXT_VIEW(f.entry), !read_only);
    }
    // Focus is taken only when this patch names autofocus, so a later, unrelated update does not
    // pull the keyboard away from another control.
    if (props::has(ch, "autofocus") && props::flag(p, "autofocus")) gtk_widget_grab_focus(f.entry);
}

// Slots with other names are ignored.
void place_field_slots(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& f = *std::any_cast<std::shared_ptr<Field>&>(it.state);
    if (slot == "prefix" || slot == "suffix") place_adornment(h, it, n, slot, f);
}

// Serves Dropdown as well as TextField, which works because both store a shared Field in the
// item's state.
void invoke_field(Host& h, Item& it, const ui::ClientNode&, const std::string& method, const json&,
                  std::optional<int> call) {
    auto& f = *std::any_cast<std::shared_ptr<Field>&>(it.state);
    if (method != "focus") return h.fail(call, "no method " + method);
    gtk_widget_grab_focus(f.entry);
    // The call is answered even without a result, so the caller knows the method has run.
    h.answer(call, nullptr);
}

// ---- Dropdown

GtkWidget* create_dropdown(Host& h, Item& it, const ui::ClientNode&) {
    auto f = std::make_shared<Field>();
    f->host = &h;
    f->id = it.id;
    build_frame(*f);
    // The combo box stands in the Field's entry, so the shared frame, focus and width code treats
    // it as the input.
    f->entry = gtk_combo_box_text_new();
    pack_entry(*f, f->entry);
    g_signal_connect(f->entry, "changed", callback(+[](GtkComboBox* c, gpointer d) {
                         auto* s = static_cast<Field*>(d);
                         // Rebuilding the options or setting the value in apply_dropdown also
                         // changes the selection, and that is not the user's doing.
                         if (s->applying) return;
                         const char* key = gtk_combo_box_get_active_id(c);
                         // No active id means nothing is selected, so there is no key to report.
                         if (!key) return;
                         // The option's key is reported, not the text the user sees.
                         s->host->emit(s->id, "change", std::string(key), {{"value", key}});
                     }),
                     f.get());
    focus_signals(*f, f->entry);
    it.state = f;
    return f->outer;
}

// Runs the shared frame, then refills the list and the selection where the patch calls for it.
void apply_dropdown(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& f = *std::any_cast<std::shared_ptr<Field>&>(it.state);
    const json& p = n.props;
    apply_frame(h, f, p);
    // Must come after apply_frame, which has just set the same icon from prefix_icon alone;
    // leading_icon takes precedence here.
    set_icon(f.prefix_icon, props::str(p, "leading_icon", props::str(p, "prefix_icon")), 20);
    auto* c = GTK_COMBO_BOX_TEXT(f.entry);
    f.applying = true;
    if (props::has(ch, "options")) {
        gtk_combo_box_text_remove_all(c);
        for (auto& o : p.value("options", json::array())) {
            std::string key = o.value("key", ""), text = o.value("text", "");
            // An option without text shows its key, so {"key": "de"} is listed as "de".
            gtk_combo_box_text_append(c, key.c_str(), (text.empty() ? key : text).c_str());
        }
    }
    // Refilling the list loses the selection, so the value is selected again when the options
    // change, even if it did not change itself.
    if (props::has(ch, "value") || props::has(ch, "options")) {
        std::string v = props::str(p, "value");
        // An empty value, or one that matches no option, clears the selection instead of leaving
        // the former one.
        if (v.empty() || !gtk_combo_box_set_active_id(GTK_COMBO_BOX(c), v.c_str()))
            gtk_combo_box_set_active(GTK_COMBO_BOX(c), -1);
    }
    f.applying = false;
}

// ---- Checkbox, Switch, Slider

struct Toggle {
    Host* host = nullptr;
    int id = 0;
    // Set while an apply function changes the control, so its change handler stays silent.
    bool applying = false;
    // The same widget as control for a checkbox and a slider; for a switch, the box that holds the
    // control and its label.
    GtkWidget* outer = nullptr;
    GtkWidget* control = nullptr;
    // Null for a slider, which has no label here.
    GtkWidget* label = nullptr;
};

GtkWidget* create_checkbox(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Toggle>();
    t->host = &h;
    t->id = it.id;
    t->control = t->outer = gtk_check_button_new_with_label("");
    // The button is made with an empty label so that this child exists for apply_checkbox to fill
    // and style.
    t->label = gtk_bin_get_child(GTK_BIN(t->control));
    g_signal_connect(t->control, "toggled", callback(+[](GtkToggleButton* b, gpointer d) {
                         auto* s = static_cast<Toggle*>(d);
                         if (s->applying) return;
                         // The user's click ends the undetermined state, so the event carries true
                         // or false, not null.
                         gtk_toggle_button_set_inconsistent(b, FALSE);
                         bool v = gtk_toggle_button_get_active(b);
                         s->host->emit(s->id, "change", v, {{"value", v}});
                     }),
                     t.get());
    it.state = t;
    return t->outer;
}

// Rebuilds the whole look from the full properties and then sets the state; the patch is not
// looked at.
void apply_checkbox(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<Toggle>&>(it.state);
    const json& p = n.props;
    // Colours per state: fill_color {"selected", "default", "disabled", "hovered"}, else active_color when checked.
    const Palette& pal = h.palette();
    json fill = p.value("fill_color", json());
    // A single colour given as a string serves for each state, while an object is looked up by
    // state name. An empty result means no colour was given.
    auto state_colour = [&](const char* state) {
        if (fill.is_string()) return pal.css(fill);
        return fill.is_object() ? pal.css(fill.value(state, json())) : std::string();
    };
    std::string on = state_colour("selected");
    // active_color is the fallback when fill_color gives nothing for the checked state.
    if (on.empty()) on = pal.css(p.value("active_color", json()));
    std::string off = state_colour("default"), hover = state_colour("hovered"), dis = state_colour("disabled");
    std::string mark = pal.css(p.value("check_color", json()));
    // The order of these rules matters. check:hover and check:checked have equal weight in CSS, so
    // the later one wins: a checked box keeps its checked colour under the pointer, and the
    // disabled colour comes last to override both.
    std::string rules;
    if (!off.empty()) rules += " check { background-color: " + off + "; }";
    if (!hover.empty()) rules += " check:hover { background-color: " + hover + "; }";
    if (!on.empty())
        rules += " check:checked, check:indeterminate { background-color: " + on + "; border-color: " + on + "; }";
    if (!mark.empty()) rules += " check:checked, check:indeterminate { color: " + mark + "; }";
    if (!dis.empty()) rules += " check:disabled { background-color: " + dis + "; }";
    // Adds a border rule for one state, or nothing when that state has no object. {"width": 1}
    // gives a 1px solid line in on_surface_variant; the width defaults to 2.
    auto border = [&](const json& side, const char* selector) {
        if (!side.is_object()) return;
        rules += std::string(" ") + selector +
                 " { border: " + std::to_string(static_cast<int>(props::num(side, "width", 2))) + "px solid " +
                 pal.css(side.value("color", json("on_surface_variant"))) + "; }";
    };
    if (json side = p.value("border_side", json()); side.is_object()) {
        // border_side comes in two shapes. A width or colour at the top level makes it one border
        // for the plain check; otherwise its keys are states, each with a border of its own.
        if (side.contains("width") || side.contains("color")) {
            border(side, "check");
        } else {
            border(side.value("default", json()), "check");
            border(side.value("hovered", json()), "check:hover");
            border(side.value("selected", json()), "check:checked, check:indeterminate");
            border(side.value("disabled", json()), "check:disabled");
        }
    }
    // The rules go in as one part, so colours dropped since the last apply disappear with it.
    style::set(t.control, "colours", rules);
    json ls = p.value("label_style", json());
    apply_text_style(pal, t.label, ls.is_object() ? ls : json::object());
    t.applying = true;
    json v = p.value("value", json());
    // Null shows as undetermined only when tristate is on; otherwise it is simply unchecked.
    bool tri = props::flag(p, "tristate") && v.is_null();
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(t.control), tri);
    // Can fire "toggled", whose handler would also clear the inconsistent mark just set; applying
    // prevents that.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(t.control), v.is_boolean() && v.get<bool>());
    t.applying = false;
    gtk_label_set_text(GTK_LABEL(t.label), props::str(p, "label").c_str());
}

GtkWidget* create_switch(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Toggle>();
    t->host = &h;
    t->id = it.id;
    // GtkSwitch has no text of its own, so a box pairs it with a label.
    t->outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    t->control = gtk_switch_new();
    gtk_widget_set_valign(t->control, GTK_ALIGN_CENTER);
    t->label = gtk_label_new(nullptr);
    gtk_box_pack_start(GTK_BOX(t->outer), t->control, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(t->outer), t->label, FALSE, TRUE, 0);
    // The property notification catches the change however it came about, by click, drag or key,
    // and also from apply_switch, hence the check.
    g_signal_connect(t->control, "notify::active", callback(+[](GObject* o, GParamSpec*, gpointer d) {
                         auto* s = static_cast<Toggle*>(d);
                         if (s->applying) return;
                         bool v = gtk_switch_get_active(GTK_SWITCH(o));
                         s->host->emit(s->id, "change", v, {{"value", v}});
                     }),
                     t.get());
    it.state = t;
    return t->outer;
}

void apply_switch(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<Toggle>&>(it.state);
    const json& p = n.props;
    t.applying = true;
    // A missing value means off.
    gtk_switch_set_active(GTK_SWITCH(t.control), props::flag(p, "value"));
    t.applying = false;
    gtk_label_set_text(GTK_LABEL(t.label), props::str(p, "label").c_str());
    // Hiding the empty label also removes the 12 pixels of spacing beside it.
    gtk_widget_set_visible(t.label, !props::str(p, "label").empty());
}

GtkWidget* create_slider(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Toggle>();
    t->host = &h;
    t->id = it.id;
    // The range and step are placeholders until apply_slider sets the real ones.
    t->control = t->outer = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.01);
    gtk_scale_set_draw_value(GTK_SCALE(t->control), FALSE);
    // A scale asks for very little length by itself, so 200 pixels are requested; the height stays
    // natural.
    gtk_widget_set_size_request(t->control, 200, -1);
    g_signal_connect(t->control, "value-changed", callback(+[](GtkRange* r, gpointer d) {
                         auto* s = static_cast<Toggle*>(d);
                         if (s->applying) return;
                         double v = gtk_range_get_value(r);
                         s->host->emit(s->id, "change", v, {{"value", v}});
                     }),
                     t.get());
    // "change" comes repeatedly during a drag, so "change_end" tells the logic that the mouse
    // button was let go. Returning FALSE lets the range finish its own drag.
    g_signal_connect(t->control, "button-release-event", callback(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                         auto* s = static_cast<Toggle*>(d);
                         s->host->emit(s->id, "change_end", gtk_range_get_value(GTK_RANGE(w)));
                         return FALSE;
                     }),
                     t.get());
    it.state = t;
    return t->outer;
}

void apply_slider(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& t = *std::any_cast<std::shared_ptr<Toggle>&>(it.state);
    const json& p = n.props;
    double mn = props::num(p, "min", 0), mx = props::num(p, "max", 1);
    // Keeps the range from being empty or reversed, which the step and the clamp below rely on:
    // min 5 with max 5 becomes 5 to 6.
    if (mx <= mn) mx = mn + 1;
    int div = static_cast<int>(props::num(p, "divisions", 0));
    // Covers the range as well as the value, because narrowing the range can push the current
    // value and fire "value-changed".
    t.applying = true;
    gtk_range_set_range(GTK_RANGE(t.control), mn, mx);
    // A range of 0 to 10 with 5 divisions steps by 2; without divisions the step is a hundredth of
    // the range, here 0.1.
    double step = div > 0 ? (mx - mn) / div : (mx - mn) / 100;
    gtk_range_set_increments(GTK_RANGE(t.control), step, step * 10);
    gtk_range_set_round_digits(GTK_RANGE(t.control), div > 0 ? -1 : 6);
    // Must follow the new range, since GTK would limit the value to the old one. Without a value
    // the slider rests at its minimum.
    gtk_range_set_value(GTK_RANGE(t.control), std::clamp(props::num(p, "value", mn), mn, mx));
    t.applying = false;
    if (div > 0) {
        // Marks add up, so the former ones go before they are drawn again.
        gtk_scale_clear_marks(GTK_SCALE(t.control));
        // Both ends get a mark: 5 divisions over 0 to 10 give six, at 0, 2, 4, 6, 8 and 10. Above
        // 50 divisions the condition fails at once and no marks are drawn.
        for (int i = 0; i <= div && div <= 50; ++i)
            gtk_scale_add_mark(GTK_SCALE(t.control), mn + step * i, GTK_POS_BOTTOM, nullptr);
    }
}

// ---- SearchBar: the bar, and below it the suggestions while it is in use.

struct Search {
    Host* host = nullptr;
    int id = 0;
    // Silences the change event while apply_search sets the text.
    bool applying = false;
    GtkWidget* outer = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* leading = nullptr;
    // Lives inside the leading box but is not recorded among the slot's packed children.
    GtkWidget* default_icon = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* trailing = nullptr;
    // Opens and closes the suggestions below the bar; list is the box inside it.
    GtkWidget* revealer = nullptr;
    GtkWidget* list = nullptr;
};

GtkWidget* create_search(Host& h, Item& it, const ui::ClientNode&) {
    auto s = std::make_shared<Search>();
    s->host = &h;
    s->id = it.id;
    s->outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // An event box can draw the background that apply_search gives the bar.
    s->bar = gtk_event_box_new();
    style::add_class(s->bar, "t-search");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(s->bar), row);
    s->leading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    s->default_icon = icon_label("search", 24);
    style::add_class(s->default_icon, "t-adorn");
    // Packed directly, so unpack leaves it in place, and place_search hides it when the slot has
    // content of its own.
    gtk_box_pack_start(GTK_BOX(s->leading), s->default_icon, FALSE, TRUE, 0);
    s->entry = gtk_entry_new();
    gtk_entry_set_has_frame(GTK_ENTRY(s->entry), FALSE);
    gtk_widget_set_valign(s->entry, GTK_ALIGN_CENTER);
    s->trailing = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_valign(s->leading, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(s->trailing, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), s->leading, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), s->trailing, FALSE, TRUE, 0);
    s->revealer = gtk_revealer_new();
    s->list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_top(s->list, 4);
    gtk_container_add(GTK_CONTAINER(s->revealer), s->list);
    gtk_box_pack_start(GTK_BOX(s->outer), s->bar, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(s->outer), s->revealer, FALSE, TRUE, 0);
    g_signal_connect(s->entry, "changed", callback(+[](GtkEditable* e, gpointer d) {
                         auto* s = static_cast<Search*>(d);
                         if (s->applying) return;
                         std::string v = gtk_entry_get_text(GTK_ENTRY(e));
                         s->host->emit(s->id, "change", v, {{"value", v}});
                     }),
                     s.get());
    g_signal_connect(s->entry, "activate", callback(+[](GtkEntry* e, gpointer d) {
                         auto* s = static_cast<Search*>(d);
                         s->host->emit(s->id, "submit", std::string(gtk_entry_get_text(e)));
                     }),
                     s.get());
    // Gaining focus by any means, including the Tab key, opens the suggestions and sends "tap".
    // Losing focus does not close them here, so they stay open while the user reaches for one.
    g_signal_connect(s->entry, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* s = static_cast<Search*>(d);
                         gtk_revealer_set_reveal_child(GTK_REVEALER(s->revealer), TRUE);
                         s->host->emit(s->id, "tap");
                         return FALSE;
                     }),
                     s.get());
    g_signal_connect(s->entry, "key-press-event", callback(+[](GtkWidget*, GdkEventKey* k, gpointer d) -> gboolean {
                         if (k->keyval == GDK_KEY_Escape)
                             gtk_revealer_set_reveal_child(GTK_REVEALER(static_cast<Search*>(d)->revealer), FALSE);
                         // Escape is passed on too, so whatever surrounds the bar can still react
                         // to it.
                         return FALSE;
                     }),
                     s.get());
    it.state = s;
    return s->outer;
}

// Value and height are handled only when patched; the hint and the background are cheap to set
// each time.
void apply_search(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& s = *std::any_cast<std::shared_ptr<Search>&>(it.state);
    const json& p = n.props;
    if (props::has(ch, "value")) {
        std::string v = props::str(p, "value");
        // Equal text is left alone, so a value echoed back by the logic does not disturb the
        // caret.
        if (v != gtk_entry_get_text(GTK_ENTRY(s.entry))) {
            s.applying = true;
            gtk_entry_set_text(GTK_ENTRY(s.entry), v.c_str());
            s.applying = false;
        }
    }
    gtk_entry_set_placeholder_text(GTK_ENTRY(s.entry), props::str(p, "bar_hint_text").c_str());
    if (props::has(ch, "height")) {
        // The given height is the bar's; the suggestions open below it.
        auto ht = props::opt_num(p, "height");
        // When height was removed, ht is empty and -1 restores the natural height.
        gtk_widget_set_size_request(s.bar, -1, ht ? static_cast<int>(*ht) : -1);
    }
    std::string bg = h.palette().css(p.value("bar_bgcolor", json()));
    style::set(s.bar, "bg", bg.empty() ? "" : "background-color: " + bg + ";");
}

// Maps the slot to its holder and rebuilds that holder's children, much as place_adornment does
// for a field. Other slot names have no holder and are ignored.
void place_search(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& s = *std::any_cast<std::shared_ptr<Search>&>(it.state);
    GtkWidget* holder = slot == "bar_leading"    ? s.leading
                        : slot == "bar_trailing" ? s.trailing
                        : slot == "controls"     ? s.list
                                                 : nullptr;
    if (!holder) return;
    auto& packed = it.packed[slot];
    unpack(holder, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            detach(w);
            gtk_box_pack_start(GTK_BOX(holder), w, FALSE, TRUE, 0);
            packed.push_back(w);
        }
    // The search icon stands in only while nothing else was packed as leading content.
    if (slot == "bar_leading") gtk_widget_set_visible(s.default_icon, packed.empty());
}

}  // namespace

// Each row gives create, apply, place, invoke and destroy in that order. None of these families
// needs a destroy function: their state is held by a shared pointer in the item and goes with it.
void register_inputs(Registry& r) {
    r["TextField"] = {create_text_field, apply_text_field, place_field_slots, invoke_field, nullptr};
    // No place function, so prefix and suffix children are not packed for a dropdown.
    r["Dropdown"] = {create_dropdown, apply_dropdown, nullptr, invoke_field, nullptr};
    r["Checkbox"] = {create_checkbox, apply_checkbox, nullptr, nullptr, nullptr};
    r["Switch"] = {create_switch, apply_switch, nullptr, nullptr, nullptr};
    r["Slider"] = {create_slider, apply_slider, nullptr, nullptr, nullptr};
    r["SearchBar"] = {create_search, apply_search, place_search, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
