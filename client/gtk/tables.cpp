// DataTable and DataTable2 with their columns, rows and cells. The table owns
// the grid; a change in any column, row or cell rebuilds it.
#include <algorithm>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

// Layout state of one table item. it.state holds it by shared_ptr, while the check boxes' signal
// handlers get a bare pointer to it, so it has to live as long as those boxes do.
struct Table {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* frame = nullptr;
    GtkWidget* grid = nullptr;
    GtkWidget* empty = nullptr;
    GRef<GtkWidget> scroller;  // scrolls sideways when the table is wider than its place; owned while out of the box
    GtkWidget* box = nullptr;
    std::vector<GtkWidget*> built;  // grid children the table made (check boxes, fillers)
};

// Inset of a cell's content; an event box ignores CSS padding, so the content
// gets margins instead.
void inset_cell(GtkWidget* cell, int left, int right) {
    // A cell without content has no child yet; there is nothing to inset then, and the next grid
    // rebuild tries again.
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(cell))) {
        gtk_widget_set_margin_start(content, left);
        gtk_widget_set_margin_end(content, right);
    }
}

// Share of the free width of a DataTable2 column by its size class.
double size_ratio(const json& col) {
    // A missing size counts as "m", and an unknown one gets the same ratio of 1.0. The result is a
    // weight, not a width: place_headings divides it by the sum of the weights.
    std::string s = props::str(col, "size", "m");
    return s == "s" ? 0.67 : s == "l" ? 1.2 : 1.0;
}

// The walk starts at the given id itself, so a table, row, column or cell id all work, and the
// nearest table wins. It ends without a refresh when a node is unknown or has no parent.
void refresh_table_of(Host& h, int id) {
    // Walk up from a column, row or cell to its table.
    for (const ui::ClientNode* n = h.node(id); n; n = n->parent > 0 ? h.node(n->parent) : nullptr)
        if (n->type == "DataTable" || n->type == "DataTable2") return h.refresh(n->id);
}

// Builds frame > box > grid and empty box, with the grid still bare: place_table fills it. The
// scroller is made here too but stays outside the box until seat_grid finds a minimum width.
GtkWidget* create_table(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Table>();
    t->host = &h;
    t->id = it.id;
    t->frame = gtk_event_box_new();
    style::add_class(t->frame, "t-table");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    t->grid = gtk_grid_new();
    t->empty = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The scroller has no parent yet, so this reference is what keeps it alive, now and each time
    // seat_grid takes it out of the box.
    t->scroller = GRef<GtkWidget>::take(gtk_scrolled_window_new(nullptr, nullptr));
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(t->scroller.get()), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
    // Without these two a scrolled window asks for little more than its minimum size, and the rows
    // would be squeezed instead of the table taking its natural size.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(t->scroller.get()), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(t->scroller.get()), TRUE);
    // A bar of its own under the rows: an overlay indicator shows only while
    // the pointer moves, and the cut-off columns look simply missing.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(t->scroller.get()), FALSE);
    t->box = box;
    gtk_box_pack_start(GTK_BOX(box), t->grid, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), t->empty, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(t->frame), box);
    // The any holds a shared_ptr<Table>, and any_cast needs exactly that type; place_table and
    // apply_table must name the same one.
    it.state = t;
    return t->frame;
}

// Styles the frame at once but leaves the grid to place_table: a property that shapes cells asks
// the host for a refresh.
void apply_table(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& t = *std::any_cast<std::shared_ptr<Table>&>(it.state);
    const json& p = n.props;
    const Palette& pal = h.palette();
    // The CSS is put together from the full properties, not from the change, because one "table"
    // style holds background, border and radius together; a change of one would otherwise drop the
    // others.
    std::string css;
    if (auto c = pal.css(p.value("bgcolor", json())); !c.empty()) css += "background-color: " + c + ";";
    if (p.contains("border")) css += style::border_css(pal, p["border"]);
    if (p.contains("border_radius")) css += style::radius_css(p["border_radius"]);
    style::set(t.frame, "table", css);
    // One refresh is enough however many of these keys changed, hence the return at the first hit.
    // When the change set equals the full properties no refresh is asked for.
    for (const char* k :
         {"sort_column_index", "sort_ascending", "column_spacing", "heading_row_height", "data_row_height",
          "show_checkbox_column", "heading_row_color", "divider_thickness", "horizontal_margin", "bottom_margin",
          "show_heading_checkbox", "horizontal_lines", "min_width"})
        if (props::has(ch, k) && ch != p) return h.refresh(it.id);
}

// What a grid rebuild reads from the table's properties.
struct GridLayout {
    // Read anew for each rebuild and passed on as const, so headings, check boxes and rows work
    // from the same numbers.
    bool checks = false;
    int spacing = 24;
    int head_h = 0;
    int row_h = 0;
    // -1 matches no column, so no arrow shows.
    int sort_col = -1;
    bool ascending = true;
    std::string head_bg;
    int margin = 16;
    double min_width = 0;
    std::string lines;  // the horizontal lines' CSS, "" without them

    // Missing properties get their defaults here; a heading is by default 8 pixels taller than a
    // row. A heading colour the palette can't resolve becomes "", which place_headings takes as no
    // background.
    GridLayout(const json& p, const Palette& pal)
        : checks(props::flag(p, "show_checkbox_column")),
          spacing(static_cast<int>(props::num(p, "column_spacing", 24))),
          head_h(static_cast<int>(props::num(p, "heading_row_height", metrics::ROW_HEIGHT + 8))),
          row_h(static_cast<int>(props::num(p, "data_row_height", metrics::ROW_HEIGHT))),
          sort_col(static_cast<int>(props::num(p, "sort_column_index", -1))),
          ascending(props::flag(p, "sort_ascending", true)),
          head_bg(pal.css(p.value("heading_row_color", json()))),
          margin(static_cast<int>(props::num(p, "horizontal_margin", 16))),
          min_width(props::num(p, "min_width", 0)) {
        // Lines are drawn just for an object value. {"width": 2} gives "border-bottom: 2px solid
        // …;" in outline_variant, which also steps in for a colour that can't be resolved.
        if (json hl = p.value("horizontal_lines", json()); hl.is_object()) {
            std::string c = pal.css(hl.value("color", json("outline_variant")));
            lines = "border-bottom: " + std::to_string(static_cast<int>(props::num(hl, "width", 1))) + "px solid " +
                    (c.empty() ? pal.css(json("outline_variant")) : c) + ";";
        }
    }
    // Grid column of the first data cell: the check boxes, when shown, take column 0 and push the
    // data one to the right.
    int x0() const { return checks ? 1 : 0; }
    // Left and right inset of cell `c` of `count`: the outer cells keep the table's margin.
    void inset(GtkWidget* w, std::size_t c, std::size_t count) const {
        // With the defaults (margin 16, spacing 24) three cells get 16/12, 12/12 and 12/16, so
        // neighbouring contents stand 24 apart. With check boxes the first data cell gets 12 on
        // its left, as it is no longer the outer one.
        bool first = c == 0 && !checks, last = c + 1 == count;
        inset_cell(w, first ? margin : spacing / 2, last ? margin : spacing / 2);
    }
};

// Takes every cell out of the grid before it is filled again.
void clear_grid(Table& t, std::vector<GtkWidget*>& packed) {
    // The packed widgets belong to the columns and cells and are used again; those in built were
    // made by the table for one rebuild. A widget whose parent is no longer this grid is left
    // where it is.
    for (GtkWidget* w : packed)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == t.grid) gtk_container_remove(GTK_CONTAINER(t.grid), w);
    packed.clear();
    for (GtkWidget* w : t.built)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == t.grid) gtk_container_remove(GTK_CONTAINER(t.grid), w);
    t.built.clear();
}

// Sideways scrolling only for a table with a minimum width: without one the
// table takes the width it needs, as a plain grid would.
void seat_grid(Table& t, const GridLayout& l, const json& p) {
    // Switches between two arrangements: box > grid, and box > scroller > viewport > grid. If the
    // wanted one is already in the box, no widget is moved and just the sizes are updated.
    GtkWidget* scroller = t.scroller.get();
    GtkWidget* want = l.min_width > 0 ? scroller : t.grid;
    if (gtk_widget_get_parent(want) != t.box) {
        GtkWidget* other = want == t.grid ? scroller : t.grid;
        // Removing a widget from its container drops the container's reference. Without this extra
        // one the grid could be destroyed, with its cells, between the two parents.
        auto keep = GRef<GtkWidget>::take(t.grid);  // alive while it moves
        detach(t.grid);
        // When the grid is wanted, the scroller leaves the box here. When the scroller is wanted,
        // the grid was already detached above and this test fails.
        if (gtk_widget_get_parent(other) == t.box) gtk_container_remove(GTK_CONTAINER(t.box), other);
        if (want == scroller) {
            // A GtkGrid can't scroll by itself, so GTK wraps it in a viewport on the first add.
            // That viewport stays in the scroller after the grid leaves and must be used again, as
            // a scrolled window takes one child.
            GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller));
            gtk_container_add(GTK_CONTAINER(viewport ? viewport : scroller), t.grid);
        }
        gtk_box_pack_start(GTK_BOX(t.box), want, FALSE, TRUE, 0);
        // Packing appends after the empty box; the grid or scroller has to come first so that the
        // headings stay above the "empty" content.
        gtk_box_reorder_child(GTK_BOX(t.box), want, 0);
        gtk_widget_show_all(want);
    }
    // -1 takes back an earlier minimum width.
    gtk_widget_set_size_request(t.grid, l.min_width > 0 ? static_cast<int>(l.min_width) : -1, -1);
    gtk_widget_set_margin_bottom(scroller, static_cast<int>(props::num(p, "bottom_margin", 0)));
}

// The corner above the check box column; its own box selects or clears every row at once.
void place_check_corner(Host& h, Table& t, const ui::ClientNode& n, const GridLayout& l) {
    // The 48 here, in place_row_check and in the width place_headings subtracts is one and the
    // same column, so the three must change together.
    GtkWidget* corner = gtk_event_box_new();
    style::add_class(corner, "t-th");
    gtk_widget_set_size_request(corner, 48, l.head_h);
    if (props::flag(n.props, "show_heading_checkbox", true)) {
        GtkWidget* all = gtk_check_button_new();
        // every stays true when there are no rows, so any is needed as well: an empty table shows
        // a clear box. One unselected row is enough to clear it too; rows that are not visible
        // count like the others.
        bool every = true, any = false;
        for (int rid : h.slot(n, "rows"))
            if (auto* rn = h.node(rid)) {
                bool sel = props::flag(rn->props, "selected");
                every = every && sel;
                any = any || sel;
            }
        // Set before the handler is connected. The other way round, showing the state would fire
        // "toggled" and send a select_changed for each row on every rebuild.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(all), any && every);
        gtk_widget_set_halign(all, GTK_ALIGN_CENTER);
        gtk_container_add(GTK_CONTAINER(corner), all);
        g_signal_connect(all, "toggled", callback(+[](GtkToggleButton* b, gpointer d) {
                             auto* t = static_cast<Table*>(d);
                             bool v = gtk_toggle_button_get_active(b);
                             // The node and its rows are looked up at the time of the click, as
                             // either may have changed since the box was built. The handler alters
                             // no row itself; it just emits one event for each row id.
                             auto* tn = t->host->node(t->id);
                             if (!tn) return;
                             for (int rid : t->host->slot(*tn, "rows"))
                                 t->host->emit(rid, "select_changed", v, {{"selected", v}});
                         }),
                         &t);
    }
    gtk_grid_attach(GTK_GRID(t.grid), corner, 0, 0, 1, 1);
    gtk_widget_show_all(corner);
    // Listed so that clear_grid takes it out; otherwise each rebuild would stack another corner on
    // this one.
    t.built.push_back(corner);
}

// Fills grid row 0 and sets the column widths: the cells below ask for no width of their own.
void place_headings(Host& h, Table& t, const ui::ClientNode& n, const GridLayout& l, const std::vector<int>& columns,
                    std::vector<GtkWidget*>& packed) {
    // Widths of the free-width columns at the table's minimum width, by size class.
    double shares = 0, fixed = 0;
    // First pass: sums the fixed widths and the weights of the free columns, which base_width
    // needs in full before it can size the first heading.
    for (int cid : columns)
        if (auto* cn = h.node(cid)) {
            if (cn->props.contains("fixed_width")) fixed += props::num(cn->props, "fixed_width");
            else shares += size_ratio(cn->props);
        }
    // A fixed width wins. -1 means natural width, used in a plain DataTable and where no minimum
    // width is set.
    auto base_width = [&](const ui::ClientNode& cn) {
        if (cn.props.contains("fixed_width")) return static_cast<int>(props::num(cn.props, "fixed_width"));
        if (n.type != "DataTable2" || l.min_width <= 0 || shares <= 0) return -1;
        // Example: min_width 748, one column fixed at 100 and check boxes (48) leave 600 for an s,
        // an m and an l column. Their weights add up to 2.87, which gives 140, 209 and 250 after
        // truncation. If the fixed widths exceed the minimum, the free columns get 0 instead of a
        // negative size.
        return static_cast<int>(std::max(0.0, l.min_width - fixed - (l.checks ? 48 : 0)) * size_ratio(cn.props) /
                                shares);
    };
    for (std::size_t c = 0; c < columns.size(); ++c) {
        GtkWidget* w = h.widget(columns[c]);
        const auto* cn = h.node(columns[c]);
        // A column without widget or node is skipped, but c still counts, so later headings stay
        // above their own cells.
        if (!w || !cn) continue;
        // A GTK widget can have one parent at most, so it must leave the old one before the grid
        // can take it.
        detach(w);
        gtk_widget_set_size_request(w, base_width(*cn), l.head_h);
        // The widths above are lower bounds; in a DataTable2 the free columns take up the room
        // beyond them, while fixed columns keep their size.
        gtk_widget_set_hexpand(w, n.type == "DataTable2" && !cn->props.contains("fixed_width"));
        l.inset(w, c, columns.size());
        if (GtkWidget* head = gtk_bin_get_child(GTK_BIN(w))) {
            // A numeric heading passes the end side as its default, the side on which place_rows
            // puts the numbers below it.
            std::string a = props::str(cn->props, "heading_row_alignment");
            bool numeric = props::flag(cn->props, "numeric");
            gtk_widget_set_halign(head, align_of(a, numeric ? GTK_ALIGN_END : GTK_ALIGN_START));
        }
        style::set(w, "bg", l.head_bg.empty() ? "" : "background-color: " + l.head_bg + ";");
        style::set(w, "lines", l.lines);
        // create_column leaves its arrow under this key. The index is cast to int because sort_col
        // may be -1, which then hides the arrow in each column.
        if (auto* arrow = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "tessal-sort"))) {
            bool sorted = static_cast<int>(c) == l.sort_col;
            set_icon(arrow, l.ascending ? "arrow_upward" : "arrow_downward", 16);
            gtk_widget_set_visible(arrow, sorted);
        }
        gtk_grid_attach(GTK_GRID(t.grid), w, l.x0() + static_cast<int>(c), 0, 1, 1);
        packed.push_back(w);
    }
}

// A row's own check box in the first column.
void place_row_check(Table& t, const GridLayout& l, int rid, bool selected, int height, int y) {
    // The cell carries the same selection class, height and line as the row's data cells, so the
    // row looks like one piece although it has no widget of its own in the grid.
    GtkWidget* cell = gtk_event_box_new();
    style::add_class(cell, "t-td");
    style::toggle_class(cell, "t-selected", selected);
    GtkWidget* box = gtk_check_button_new();
    // Again before connecting, so that a rebuild doesn't report the row's present state as a
    // click.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), selected);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(cell), box);
    // The handler's data pointer is taken by the table, so the row id travels on the check box
    // itself.
    g_object_set_data(G_OBJECT(box), "tessal-row", GINT_TO_POINTER(rid));
    g_signal_connect(box, "toggled", callback(+[](GtkToggleButton* b, gpointer d) {
                         auto* t = static_cast<Table*>(d);
                         int row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tessal-row"));
                         bool v = gtk_toggle_button_get_active(b);
                         t->host->emit(row, "select_changed", v, {{"selected", v}});
                     }),
                     &t);
    gtk_widget_set_size_request(cell, 48, height);
    style::set(cell, "lines", l.lines);
    gtk_grid_attach(GTK_GRID(t.grid), cell, 0, y, 1, 1);
    gtk_widget_show_all(cell);
    t.built.push_back(cell);
}

// Turns each visible row node into one grid line from 1 down, putting the row's colour, height and
// selection on its cells.
void place_rows(Host& h, Table& t, const ui::ClientNode& n, const GridLayout& l, const std::vector<int>& columns,
                std::vector<GtkWidget*>& packed) {
    const Palette& pal = h.palette();
    int y = 1;
    for (int rid : h.slot(n, "rows")) {
        const auto* rn = h.node(rid);
        if (!rn || !props::flag(rn->props, "visible", true)) continue;
        bool selected = props::flag(rn->props, "selected");
        std::string color = pal.css(rn->props.value("color", json()));
        // A row's own height goes before the table's data_row_height.
        int height = static_cast<int>(props::num(rn->props, "specific_row_height", l.row_h));
        if (l.checks) place_row_check(t, l, rid, selected, height, y);
        auto cells = h.slot(*rn, "cells");
        for (std::size_t c = 0; c < cells.size(); ++c) {
            GtkWidget* w = h.widget(cells[c]);
            // The missing cell's place stays empty; c moves on, so the cells after it keep their
            // columns.
            if (!w) continue;
            detach(w);
            // Cell widgets live on between rebuilds, so class and colour are set in both
            // directions: a row that lost its selection has to lose the class too.
            style::toggle_class(w, "t-selected", selected);
            style::set(w, "row", color.empty() ? "" : "background-color: " + color + ";");
            l.inset(w, c, cells.size());
            style::set(w, "lines", l.lines);
            gtk_widget_set_size_request(w, -1, height);
            // A row may have more cells than there are columns, so the index is checked before the
            // column is asked. Surplus cells are aligned to the start.
            bool numeric =
                c < columns.size() && h.node(columns[c]) && props::flag(h.node(columns[c])->props, "numeric");
            if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(w)))
                gtk_widget_set_halign(content, numeric ? GTK_ALIGN_END : GTK_ALIGN_START);
            gtk_grid_attach(GTK_GRID(t.grid), w, l.x0() + static_cast<int>(c), y, 1, 1);
            packed.push_back(w);
        }
        ++y;
    }
}

// "empty" fills just its own box. "columns" and "rows" share one path, since widths, alignment and
// insets of the cells depend on both.
void place_table(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& t = *std::any_cast<std::shared_ptr<Table>&>(it.state);
    if (slot == "empty") {
        put_single(h, it, n, slot, t.empty);
        gtk_widget_set_visible(t.empty, h.slot(n, "rows").empty());
        return;
    }
    if (slot != "columns" && slot != "rows") return;
    // Rebuild the whole grid once per change, whichever slot changed.
    auto& packed = it.packed["grid"];
    // Old cells go first: after a change of columns or check boxes their grid positions no longer
    // fit, and the table's own boxes would pile up. Then the grid is seated and filled from the
    // top.
    clear_grid(t, packed);
    const GridLayout layout(n.props, h.palette());
    seat_grid(t, layout, n.props);
    auto columns = h.slot(n, "columns");
    if (layout.checks) place_check_corner(h, t, n, layout);
    place_headings(h, t, n, layout, columns, packed);
    place_rows(h, t, n, layout, columns, packed);
    // Needs both no rows and some "empty" content, so that a table without such content doesn't
    // show a bare box under its headings.
    gtk_widget_set_visible(t.empty, h.slot(n, "rows").empty() && !h.slot(n, "empty").empty());
}

// ---- Column heading: its label and, while sorted by it, an arrow.

struct Column {
    // Keeps the id, not the node: the click handler looks the node up each time and so sees its
    // current parent and listeners.
    Host* host = nullptr;
    int id = 0;
    GtkWidget* frame = nullptr;
    GtkWidget* label = nullptr;
};

GtkWidget* create_column(Host& h, Item& it, const ui::ClientNode&) {
    auto c = std::make_shared<Column>();
    c->host = &h;
    c->id = it.id;
    c->frame = gtk_event_box_new();
    style::add_class(c->frame, "t-th");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    c->label = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* arrow = icon_label("arrow_upward", 16);
    // The table knows just the heading widget; through this key place_headings finds the arrow to
    // show or hide.
    g_object_set_data(G_OBJECT(c->frame), "tessal-sort", arrow);
    gtk_box_pack_start(GTK_BOX(row), c->label, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), arrow, FALSE, TRUE, 0);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(c->frame), row);
    Column* raw = c.get();
    // The handler borrows the state through a bare pointer; it.state owns it.
    on_click(c->frame, [raw] {
        auto* n = raw->host->node(raw->id);
        if (!n || !n->listens("sort") || n->parent <= 0) return;
        auto* table = raw->host->node(n->parent);
        auto cols = raw->host->slot(*table, "columns");
        // The position among the table's columns at this moment, which is also how the table's
        // sort_column_index counts.
        int index = static_cast<int>(std::find(cols.begin(), cols.end(), raw->id) - cols.begin());
        // A new column starts ascending, the sorted one flips. With sort_column_index 2 ascending,
        // a click on column 2 sends ascending false, a click on column 0 sends true.
        bool ascending = true;
        if (static_cast<int>(props::num(table->props, "sort_column_index", -1)) == index)
            ascending = !props::flag(table->props, "sort_ascending", true);
        // Just reports the wish. The arrow moves once the table's own sort properties change and
        // apply_table asks for a rebuild.
        raw->host->emit(raw->id, "sort", {{"column_index", index}, {"ascending", ascending}});
    });
    it.state = c;
    return c->frame;
}

void apply_column(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    // Both reach beyond the heading: numeric aligns the cells below, and a fixed width changes
    // what is left for the other columns.
    if (props::has(ch, "numeric") || props::has(ch, "fixed_width")) refresh_table_of(h, n.parent);
    (void)it;
}

void place_column(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "label") return;
    auto& c = *std::any_cast<std::shared_ptr<Column>&>(it.state);
    put_single(h, it, n, slot, c.label);
}

// ---- Row: nothing of its own on screen; the table lays out its cells.

GtkWidget* create_row(Host&, Item&, const ui::ClientNode&) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0); }
// Colour, height, visibility and selection end up on the cells and the check box, not on the row's
// widget, so a change of any row property needs the table's rebuild.
void apply_row(Host& h, Item&, const ui::ClientNode& n, const json&) {
    if (n.parent > 0) refresh_table_of(h, n.parent);
}
// New or removed cells have to be attached to the table's grid, which is done in place_rows and
// not here.
void place_row(Host& h, Item&, const ui::ClientNode& n, const std::string&) {
    if (n.parent > 0) refresh_table_of(h, n.parent);
}

// ---- Cell

struct Cell {
    Host* host = nullptr;
    int id = 0;
};

GtkWidget* create_cell(Host& h, Item& it, const ui::ClientNode&) {
    auto c = std::make_shared<Cell>();
    c->host = &h;
    c->id = it.id;
    GtkWidget* frame = gtk_event_box_new();
    style::add_class(frame, "t-td");
    Cell* raw = c.get();
    // The node may be gone by the time of the click, and a cell without a "tap" listener stays
    // silent.
    on_click(frame, [raw] {
        if (auto* n = raw->host->node(raw->id); n && n->listens("tap")) raw->host->emit(raw->id, "tap");
    });
    it.state = c;
    return frame;
}

void place_cell(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    // The content sits directly in the event box: place_rows and inset_cell reach it as the bin's
    // child, so a wrapper in between would take the alignment and margins instead.
    put_single(h, it, n, slot, it.widget.get());
    // Repeated for each new content; a row can be taller than what its cell holds.
    if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(it.widget.get()))) gtk_widget_set_valign(c, GTK_ALIGN_CENTER);
}

}  // namespace

void register_tables(Registry& r) {
    // Both table names share these functions; the difference is the n.type test in place_headings.
    r["DataTable"] = r["DataTable2"] = {create_table, apply_table, place_table, nullptr, nullptr};
    r["DataColumn"] = r["DataColumn2"] = {create_column, apply_column, place_column, nullptr, nullptr};
    r["DataRow"] = r["DataRow2"] = {create_row, apply_row, place_row, nullptr, nullptr};
    // A cell has no apply step: its look comes from the row and the table.
    r["DataCell"] = {create_cell, nullptr, place_cell, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
