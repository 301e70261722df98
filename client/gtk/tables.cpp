// DataTable and DataTable2 with their columns, rows and cells. The table owns
// the grid; a change in any column, row or cell rebuilds it.
#include <algorithm>
#include <memory>

#include "client/gtk/family.hpp"

namespace tessal::client::gtk {

namespace {

struct Table {
    Host* host = nullptr;
    int id = 0;
    GtkWidget* frame = nullptr;
    GtkWidget* grid = nullptr;
    GtkWidget* empty = nullptr;
    std::vector<GtkWidget*> built;  // grid children the table made (check boxes, fillers)
};

void refresh_table_of(Host& h, int id) {
    // Walk up from a column, row or cell to its table.
    for (const ui::ClientNode* n = h.node(id); n; n = n->parent > 0 ? h.node(n->parent) : nullptr)
        if (n->type == "DataTable" || n->type == "DataTable2") return h.refresh(n->id);
}

GtkWidget* create_table(Host& h, Item& it, const ui::ClientNode&) {
    auto t = std::make_shared<Table>();
    t->host = &h;
    t->id = it.id;
    t->frame = gtk_event_box_new();
    style::add_class(t->frame, "t-table");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    t->grid = gtk_grid_new();
    t->empty = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), t->grid, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), t->empty, FALSE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(t->frame), box);
    it.state = t;
    return t->frame;
}

void apply_table(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& t = *std::any_cast<std::shared_ptr<Table>&>(it.state);
    const json& p = n.props;
    const Palette& pal = h.palette();
    std::string css;
    if (auto c = pal.css(p.value("bgcolor", json())); !c.empty()) css += "background-color: " + c + ";";
    if (p.contains("border")) css += style::border_css(pal, p["border"]);
    if (p.contains("border_radius")) css += style::radius_css(p["border_radius"]);
    style::set(t.frame, "table", css);
    for (const char* k : {"sort_column_index", "sort_ascending", "column_spacing", "heading_row_height", "data_row_height",
                          "show_checkbox_column", "heading_row_color", "divider_thickness"})
        if (props::has(ch, k) && ch != p) return h.refresh(it.id);
}

void place_table(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    auto& t = *std::any_cast<std::shared_ptr<Table>&>(it.state);
    const Palette& pal = h.palette();
    if (slot == "empty") {
        put_single(h, it, n, slot, t.empty);
        gtk_widget_set_visible(t.empty, h.slot(n, "rows").empty());
        return;
    }
    if (slot != "columns" && slot != "rows") return;
    // Rebuild the whole grid once per change, whichever slot changed.
    auto& packed = it.packed["grid"];
    for (GtkWidget* w : packed)
        if (gtk_widget_get_parent(w) == t.grid) gtk_container_remove(GTK_CONTAINER(t.grid), w);
    packed.clear();
    for (GtkWidget* w : t.built)
        if (GTK_IS_WIDGET(w) && gtk_widget_get_parent(w) == t.grid) gtk_container_remove(GTK_CONTAINER(t.grid), w);
    t.built.clear();
    const json& p = n.props;
    bool checks = props::flag(p, "show_checkbox_column");
    int spacing = static_cast<int>(props::num(p, "column_spacing", 24));
    int head_h = static_cast<int>(props::num(p, "heading_row_height", metrics::ROW_HEIGHT + 8));
    int row_h = static_cast<int>(props::num(p, "data_row_height", metrics::ROW_HEIGHT));
    int sort_col = static_cast<int>(props::num(p, "sort_column_index", -1));
    bool ascending = props::flag(p, "sort_ascending", true);
    std::string head_bg = pal.css(p.value("heading_row_color", json()));
    int x0 = checks ? 1 : 0;
    auto columns = h.slot(n, "columns");
    if (checks) {
        GtkWidget* corner = gtk_event_box_new();
        style::add_class(corner, "t-th");
        gtk_widget_set_size_request(corner, -1, head_h);
        gtk_grid_attach(GTK_GRID(t.grid), corner, 0, 0, 1, 1);
        gtk_widget_show(corner);
        t.built.push_back(corner);
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        GtkWidget* w = h.widget(columns[c]);
        const auto* cn = h.node(columns[c]);
        if (!w || !cn) continue;
        detach(w);
        gtk_widget_set_size_request(w, static_cast<int>(props::num(cn->props, "fixed_width", -1)), head_h);
        gtk_widget_set_hexpand(w, n.type == "DataTable2" && !cn->props.contains("fixed_width"));
        style::set(w, "pad", "padding: 0 " + std::to_string(spacing / 2) + "px;");
        style::set(w, "bg", head_bg.empty() ? "" : "background-color: " + head_bg + ";");
        if (auto* arrow = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "tessal-sort"))) {
            bool sorted = static_cast<int>(c) == sort_col;
            set_icon(arrow, ascending ? "arrow_upward" : "arrow_downward", 16);
            gtk_widget_set_visible(arrow, sorted);
        }
        gtk_grid_attach(GTK_GRID(t.grid), w, x0 + static_cast<int>(c), 0, 1, 1);
        packed.push_back(w);
    }
    auto rows = h.slot(n, "rows");
    int y = 1;
    for (int rid : rows) {
        const auto* rn = h.node(rid);
        if (!rn || !props::flag(rn->props, "visible", true)) continue;
        bool selected = props::flag(rn->props, "selected");
        std::string color = pal.css(rn->props.value("color", json()));
        int height = static_cast<int>(props::num(rn->props, "specific_row_height", row_h));
        if (checks) {
            GtkWidget* cell = gtk_event_box_new();
            style::add_class(cell, "t-td");
            style::toggle_class(cell, "t-selected", selected);
            GtkWidget* box = gtk_check_button_new();
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), selected);
            gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
            gtk_container_add(GTK_CONTAINER(cell), box);
            g_object_set_data(G_OBJECT(box), "tessal-row", GINT_TO_POINTER(rid));
            g_signal_connect(box, "toggled", callback(+[](GtkToggleButton* b, gpointer d) {
                                 auto* t = static_cast<Table*>(d);
                                 int row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tessal-row"));
                                 bool v = gtk_toggle_button_get_active(b);
                                 t->host->emit(row, "select_changed", v, {{"selected", v}});
                             }),
                             &t);
            gtk_widget_set_size_request(cell, 48, height);
            gtk_grid_attach(GTK_GRID(t.grid), cell, 0, y, 1, 1);
            gtk_widget_show_all(cell);
            t.built.push_back(cell);
        }
        auto cells = h.slot(*rn, "cells");
        for (std::size_t c = 0; c < cells.size(); ++c) {
            GtkWidget* w = h.widget(cells[c]);
            if (!w) continue;
            detach(w);
            style::toggle_class(w, "t-selected", selected);
            style::set(w, "row", color.empty() ? "" : "background-color: " + color + ";");
            style::set(w, "pad", "padding: 0 " + std::to_string(spacing / 2) + "px;");
            gtk_widget_set_size_request(w, -1, height);
            bool numeric = c < columns.size() && h.node(columns[c]) && props::flag(h.node(columns[c])->props, "numeric");
            if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_halign(content, numeric ? GTK_ALIGN_END : GTK_ALIGN_START);
            gtk_grid_attach(GTK_GRID(t.grid), w, x0 + static_cast<int>(c), y, 1, 1);
            packed.push_back(w);
        }
        ++y;
    }
    gtk_widget_set_visible(t.empty, rows.empty() && !h.slot(n, "empty").empty());
}

// ---- Column heading: its label and, while sorted by it, an arrow.

struct Column {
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
    g_object_set_data(G_OBJECT(c->frame), "tessal-sort", arrow);
    gtk_box_pack_start(GTK_BOX(row), c->label, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), arrow, FALSE, TRUE, 0);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(c->frame), row);
    Column* raw = c.get();
    on_click(c->frame, [raw] {
        auto* n = raw->host->node(raw->id);
        if (!n || !n->listens("sort") || n->parent <= 0) return;
        auto* table = raw->host->node(n->parent);
        auto cols = raw->host->slot(*table, "columns");
        int index = static_cast<int>(std::find(cols.begin(), cols.end(), raw->id) - cols.begin());
        bool ascending = true;
        if (static_cast<int>(props::num(table->props, "sort_column_index", -1)) == index)
            ascending = !props::flag(table->props, "sort_ascending", true);
        raw->host->emit(raw->id, "sort", {{"column_index", index}, {"ascending", ascending}});
    });
    it.state = c;
    return c->frame;
}

void apply_column(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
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
void apply_row(Host& h, Item&, const ui::ClientNode& n, const json&) {
    if (n.parent > 0) refresh_table_of(h, n.parent);
}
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
    on_click(frame, [raw] {
        if (auto* n = raw->host->node(raw->id); n && n->listens("tap")) raw->host->emit(raw->id, "tap");
    });
    it.state = c;
    return frame;
}

void place_cell(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    put_single(h, it, n, slot, it.widget);
    if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(it.widget))) gtk_widget_set_valign(c, GTK_ALIGN_CENTER);
}

}  // namespace

void register_tables(Registry& r) {
    r["DataTable"] = r["DataTable2"] = {create_table, apply_table, place_table, nullptr, nullptr};
    r["DataColumn"] = r["DataColumn2"] = {create_column, apply_column, place_column, nullptr, nullptr};
    r["DataRow"] = r["DataRow2"] = {create_row, apply_row, place_row, nullptr, nullptr};
    r["DataCell"] = {create_cell, nullptr, place_cell, nullptr, nullptr};
}

}  // namespace tessal::client::gtk
