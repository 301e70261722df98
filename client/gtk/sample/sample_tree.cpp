/*
 * Builds the sample page: an app bar, a navigation rail and a content area that holds one of four
 * screens of controls. build() sets up the page, picks the first screen from the options and adds
 * the view; the rail's change handler later swaps the content through the same show function. Each
 * screen function returns a new tree made with the small text and section helpers, so nothing is
 * kept between visits to a screen. An overlay is opened last, once the view has been added and
 * sent.
 */
#include "client/gtk/sample/sample_tree.hpp"

#include <memory>

#include "ui/controls.hpp"

namespace tessal::client::gtk::sample {

namespace {

using namespace tessal::ui;

// Shorthand for the labels used all over the screens. An empty color leaves the property unset
// instead of sending an empty value, so the client's own text color applies.
ControlPtr text(std::string v, double size = 14, std::string weight = "normal", std::string color = "") {
    auto t = Text::make({.value = std::move(v), .size = size, .weight = std::move(weight)});
    if (!color.empty()) t->set_color(color);
    return t;
}

// Wraps controls in a titled card. The title is appended first, so it stands above them, and the
// controls follow in the order given. The inner column stretches its children to the width of the
// card, which is why controls that should stay narrow carry a width of their own.
ControlPtr section(std::string title, std::vector<ControlPtr> controls) {
    auto col = Column::make({.spacing = 12, .horizontal_alignment = "stretch", .controls = {}});
    col->append("controls", text(std::move(title), 16, "w600", Colors::PRIMARY));
    for (auto& c : controls) col->append("controls", c);
    auto box = Container::make({.bgcolor = "surface_container_low",
                                .border_radius = border_radius::all(12),
                                .padding = padding::all(16),
                                .content = col});
    return box;
}

// The form controls. All handlers are empty, so using a control runs no logic here; values such as
// the slider position are only starting values.
ControlPtr inputs_screen() {
    auto buttons = Row::make(
        {.spacing = 12,
         .controls = {
             FilledButton::make({.text = "Filled", .icon = "check", .on_click = [](Event&) {}}),
             OutlinedButton::make({.text = "Outlined", .on_click = [](Event&) {}}),
             TextButton::make({.text = "Text", .on_click = [](Event&) {}}),
             ElevatedButton::make({.text = "Elevated", .icon = "upload_file_outlined", .on_click = [](Event&) {}}),
             IconButton::make({.icon = "settings", .on_click = [](Event&) {}}),
             IconButton::make(
                 {.icon = "favorite_border", .selected_icon = "favorite", .selected = true, .on_click = [](Event&) {}}),
         }});
    auto disabled = FilledButton::make({.text = "Disabled"});
    // Disabled is set through its setter after make, so this button has its own variable and is
    // appended to the finished row, where it comes last.
    disabled->set_disabled(true);
    buttons->append("controls", disabled);

    auto name = TextField::make(
        {.value = "Ada Lovelace", .label = "Name", .prefix_icon = "person", .on_change = [](Event&) {}});
    // The error text is fixed and shows from the start. It is not the result of a check on the
    // value, and editing the field does not remove it from here.
    auto server = TextField::make({.value = "ftp:/bad",
                                   .label = "Server address",
                                   .error_text = "Enter an address such as https://erp.example.com",
                                   .on_change = [](Event&) {}});
    // The value is filled in so that the hidden text and the reveal button have something to act
    // on.
    auto password = TextField::make({.value = "secret",
                                     .label = "Password",
                                     .password = true,
                                     .can_reveal_password = true,
                                     .on_change = [](Event&) {}});
    // No value is given, so the hint can show. The pattern matches digits and the dot, as in
    // 12.50; the currency sign comes from prefix_text and is not part of the value, so it need not
    // pass the filter.
    auto amount = TextField::make({.label = "Amount",
                                   .hint_text = "0.00",
                                   .helper_text = "Digits only",
                                   .input_filter = InputFilter{"[0-9.]", true, ""},
                                   .prefix_text = "¥",
                                   .on_change = [](Event&) {}});
    auto fields = ResponsiveRow::make({.spacing = 16, .run_spacing = 16, .controls = {name, server, password, amount}});
    // The nested braces become a JSON object because each inner pair starts with a string: {"xs":
    // 6, "xl": 3}. In a row of twelve columns, 6 puts two fields on a line and 3 puts all four on
    // one. The loop works on the controls already in the row.
    for (auto& f : fields->controls()) f->set("col", json{{"xs", 6}, {"xl", 3}});

    // The value must be one of the option keys for a choice to show as selected. The first string
    // of a pair is the key and the second the label, which differ only for the archive entry.
    auto db = Dropdown::make(
        {.value = "main",
         .label = "Database",
         .options = DropdownOptions{{"main", "main"}, {"training", "training"}, {"archive", "archive (read only)"}},
         .on_change = [](Event&) {}});
    db->set_width(260);
    // The text has two lines while min_lines is 3, so the field is drawn taller than its text and
    // the minimum can be seen.
    auto notes = TextField::make({.value = "Deliver before noon.\nRing twice.",
                                  .label = "Notes",
                                  .multiline = true,
                                  .min_lines = 3,
                                  .on_change = [](Event&) {}});
    notes->set_width(360);
    auto choices =
        Column::make({.spacing = 4,
                      .controls = {
                          Checkbox::make({.value = true, .label = "Print receipt", .on_change = [](Event&) {}}),
                          Checkbox::make({.value = false, .label = "Open cash drawer", .on_change = [](Event&) {}}),
                          Switch::make({.value = true, .label = "Customer display", .on_change = [](Event&) {}}),
                          Switch::make({.value = false, .label = "Scale", .on_change = [](Event&) {}}),
                      }});
    // With a range of 0 to 1, the value 0.6 puts the thumb at 60 percent of the track.
    auto slider = Slider::make({.value = 0.6, .min = 0, .max = 1, .on_change = [](Event&) {}});
    slider->set_width(260);
    // One ring has a value and the other has none, so both forms of the control are on the screen.
    // The bar and the slider take the width of this column or their own.
    auto progress = Column::make(
        {.spacing = 10,
         .controls = {
             text("Volume", 13, "normal", Colors::ON_SURFACE_VARIANT),
             slider,
             text("Upload", 13, "normal", Colors::ON_SURFACE_VARIANT),
             ProgressBar::make({.value = 0.45}),
             Row::make({.spacing = 16, .controls = {ProgressRing::make({.value = 0.7}), ProgressRing::make({})}}),
         }});
    progress->set_width(280);
    // The single result tile is a fixed child. Typing runs an empty handler, so no code here
    // filters or rebuilds the list.
    auto search = SearchBar::make({.bar_hint_text = "Search products",
                                   .on_change = [](Event&) {},
                                   .controls = {ListTile::make({.title = text("Espresso beans 1 kg")})}});
    search->set_width(420);
    // Database, notes and progress have fixed widths of 260, 360 and 280. With three gaps of 24
    // that makes 972 before the choices column, a number to check when a column is widened.
    // Alignment at the start keeps the tops level although the heights differ.
    auto row2 = Row::make({.spacing = 24, .vertical_alignment = "start", .controls = {db, notes, choices, progress}});
    auto top = Row::make({.spacing = 16,
                          .vertical_alignment = "start",
                          .controls = {section("Buttons", {buttons}), section("Search", {search})}});
    // Stretch gives the text field and choice cards the full width of the page, which the
    // responsive row needs to lay out its fields.
    return Column::make({.spacing = 16,
                         .horizontal_alignment = "stretch",
                         .controls = {top, section("Text fields", {fields}), section("Choices", {row2})}});
}

ControlPtr display_screen(const SampleOptions& o) {
    // Covers sizes, weights, italics and a line that mixes Chinese and Latin text, which needs
    // glyphs from more than one script.
    auto texts = Column::make(
        {.spacing = 6,
         .controls = {
             text("Headline 28", 28, "w500"),
             text("Title bold 18", 18, "bold"),
             text("正文 Body text 14 — 收银台已连接", 14),
             Text::make(
                 {.value = "Italic secondary text", .size = 13, .italic = true, .color = Colors::ON_SURFACE_VARIANT}),
             Text::make(
                 {.value = "A long line that is cut off with an ellipsis because it may only take one line of the card",
                  .size = 14,
                  .max_lines = 1,
                  .overflow = "ellipsis"}),
         }});
    // The ellipsis depends on this limit: at size 14 the long sentence is wider than 360, so one
    // line cannot hold it and it is cut. Without a width the column could grow to fit the text.
    texts->set_width(360);
    auto icons = Row::make({.spacing = 16,
                            .controls = {
                                Icon::make({.name = "storage", .color = Colors::PRIMARY, .size = 32}),
                                Icon::make({.name = "translate", .size = 32}),
                                Icon::make({.name = "warning_amber_outlined", .color = Colors::ERROR, .size = 32}),
                                Icon::make({.name = "lock_outline", .size = 32}),
                                Icon::make({.name = "wb_sunny_outlined", .size = 32}),
                                Icon::make({.name = "dark_mode_outlined", .size = 32}),
                            }});
    // The bytes come from the caller as base64, so no file or network is needed. The box set below
    // is 160 by 100, the same size as the picture sample_main.cpp makes, so cover has nothing to
    // crop there.
    auto image = Image::make({.src_base64 = o.image_base64, .fit = "cover", .border_radius = border_radius::all(8)});
    image->set_width(160);
    image->set_height(100);
    auto avatars = Row::make({.spacing = 12,
                              .controls = {
                                  CircleAvatar::make({.radius = 24, .content = text("AL", 16, "w600")}),
                                  CircleAvatar::make({.foreground_image_src = "",
                                                      .bgcolor = "tertiary",
                                                      .color = "#FFFFFF",
                                                      .radius = 24,
                                                      .content = Icon::make({.name = "person", .color = "#FFFFFF"})}),
                              }});
    // Background, border and text use theme color names instead of hex values, so they follow the
    // color scheme set in build().
    auto boxed =
        Container::make({.bgcolor = "primary_container",
                         .border = border::all(2, "primary"),
                         .border_radius = border_radius::all(16),
                         .padding = padding::all(16),
                         .content = text("Container with border and radius", 14, "w500", "on_primary_container")});
    auto badge = Container::make({.bgcolor = Colors::ERROR,
                                  .border_radius = border_radius::all(10),
                                  .padding = padding::symmetric(8, 2),
                                  .content = text("3", 12, "bold", "#FFFFFF")});
    // Offsets of 0 from the right and top pin the badge to that corner of the stack that holds it.
    // They have no use outside a stack.
    badge->set_right(0);
    badge->set_top(0);
    // The badge is listed after the cart box so that it is drawn on top of it. The box is the icon
    // of 36 plus padding of 20 on both sides, 76 across, and it has no offsets of its own.
    auto stack =
        Stack::make({.controls = {Container::make({.bgcolor = "surface_container_highest",
                                                   .border_radius = border_radius::all(12),
                                                   .padding = padding::all(20),
                                                   .content = Icon::make({.name = "shopping_cart", .size = 36})}),
                                  badge}});
    auto tabs = Tabs::make(
        {.selected_index = 0,
         .tabs = {
             Tab::make(
                 {.text = "Today",
                  .icon = "today",
                  .content = Container::make({.padding = padding::all(12), .content = text("12 orders, ¥ 1 284.00")})}),
             Tab::make({.text = "Week",
                        .content = Container::make({.padding = padding::all(12), .content = text("83 orders")})}),
             Tab::make({.text = "Month",
                        .content = Container::make({.padding = padding::all(12), .content = text("351 orders")})}),
         }});
    // The tab area gets a fixed height because the page around it scrolls and so offers no height
    // to fill. The 120 covers the tab bar as well as the content below it.
    tabs->set_height(120);
    tabs->set_width(420);
    // Starts expanded so that the two child tiles are visible in a screenshot, where nobody clicks
    // to open it.
    auto expansion = ExpansionTile::make({.initially_expanded = true,
                                          .title = text("Printer settings", 14, "w500"),
                                          .subtitle = text("Receipt printer on 192.168.1.40"),
                                          .leading = Icon::make({.name = "print"}),
                                          .controls = {ListTile::make({.title = text("Paper width: 80 mm")}),
                                                       ListTile::make({.title = text("Cut after printing")})}});
    expansion->set_width(420);
    auto left = Column::make(
        {.spacing = 16, .controls = {section("Text", {texts}), section("Icons", {icons}), section("Tabs", {tabs})}});
    auto right = Column::make(
        {.spacing = 16,
         .controls = {
             section("Image and avatars", {Row::make({.spacing = 20, .controls = {image, avatars}})}),
             section(
                 "Container and stack",
                 {Row::make({.spacing = 20, .controls = {boxed, stack}}), Divider::make({.thickness = 1}),
                  Row::make({.spacing = 12, .controls = {text("Left"), VerticalDivider::make({}), text("Right")}})}),
             section("Expansion tile", {expansion}),
         }});
    // Both columns get the same width, so the cards line up. A card loses 16 of padding on each
    // side, which leaves 470 - 32 = 438 for content, enough for the tabs and the expansion tile at
    // 420. Side by side the columns take 470 + 20 + 470 = 960. The list copies pointers, so the
    // widths reach the real controls.
    for (auto& c : {left, right}) c->set_width(470);
    return Row::make({.spacing = 20, .vertical_alignment = "start", .controls = {left, right}});
}

// The list-like controls. Small lambdas build the repeated parts, so that columns, rows and tiles
// differ only in their data.
ControlPtr data_screen() {
    auto col = [](std::string label, bool numeric = false) {
        return DataColumn::make(
            {.numeric = numeric, .on_sort = [](Event&) {}, .label = text(std::move(label), 14, "w600")});
    };
    // Makes exactly three cells, which must stay equal to the number of columns in the table
    // below. A new column needs a new cell here too.
    auto row = [](std::string a, std::string b, std::string c, bool selected = false) {
        return DataRow::make(
            {.selected = selected,
             .cells = {DataCell::make({.content = text(std::move(a))}), DataCell::make({.content = text(std::move(b))}),
                       DataCell::make({.content = text(std::move(c))})}});
    };
    // The sort settings only describe the order; the rows are already written in ascending order
    // of the first column. Clicking a header runs an empty handler, so the rows are not sorted
    // here. Anyone who adds a row has to put it in its place by hand.
    auto table = DataTable::make({.sort_column_index = 0,
                                  .sort_ascending = true,
                                  .columns = {col("Printer"), col("Type"), col("Jobs", true)},
                                  .rows = {row("Front counter", "ESC/POS network", "128", true),
                                           row("Kitchen", "System queue", "64"), row("Label printer", "Serial", "7")}});
    // Each tile has an icon on both sides and two lines of text; selected defaults to false, so
    // only the first entry of the list below is highlighted.
    auto tile = [](std::string title, std::string sub, std::string icon, bool selected = false) {
        return ListTile::make({.selected = selected,
                               .on_click = [](Event&) {},
                               .title = text(std::move(title), 14, "w500"),
                               .subtitle = text(std::move(sub)),
                               .leading = Icon::make({.name = std::move(icon)}),
                               .trailing = Icon::make({.name = "chevron_right"})});
    };
    auto list = ListView::make({.spacing = 2,
                                .controls = {tile("Ada Lovelace", "https://erp.example.com · main", "person", true),
                                             tile("Grace Hopper", "https://erp.example.com · training", "person"),
                                             tile("Add account", "Sign in to another server", "person_add")}});
    // The list scrolls by itself inside a page that also scrolls, so it needs its own height.
    // Without one it would have no limit at which to start scrolling.
    list->set_height(220);
    list->set_width(420);
    // The numbers are part of the texts, and the handler does not rewrite them. A row that is
    // dragged elsewhere keeps its old number, which makes a move easy to see.
    auto reorder = ReorderableListView::make({.on_reorder = [](Event&) {},
                                              .controls = {
                                                  Container::make({.bgcolor = "surface_container_high",
                                                                   .border_radius = border_radius::all(8),
                                                                   .padding = padding::all(12),
                                                                   .content = text("1. Espresso")}),
                                                  Container::make({.bgcolor = "surface_container_high",
                                                                   .border_radius = border_radius::all(8),
                                                                   .padding = padding::all(12),
                                                                   .content = text("2. Flat white")}),
                                                  Container::make({.bgcolor = "surface_container_high",
                                                                   .border_radius = border_radius::all(8),
                                                                   .padding = padding::all(12),
                                                                   .content = text("3. Croissant")}),
                                              }});
    reorder->set_width(420);
    // The item made without text, icon or handler stands between the two everyday commands and the
    // developer command.
    auto menu = PopupMenuButton::make(
        {.icon = "more_vert",
         .on_open = [](Event&) {},
         .on_cancel = [](Event&) {},
         .items =
             {
                 PopupMenuItem::make({.text = "Refresh", .icon = "refresh", .on_click = [](Event&) {}}),
                 PopupMenuItem::make({.text = "Clear cache", .icon = "delete_outline", .on_click = [](Event&) {}}),
                 PopupMenuItem::make({}),
                 PopupMenuItem::make({.text = "WebView DevTools", .icon = "code", .on_click = [](Event&) {}}),
             }});
    // sample_main.cpp looks the button up by this key and clicks it for the menu overlay. Changing
    // the key here alone would leave that menu closed without any error.
    menu->set("key", "sample-menu");
    auto table_box = section("Data table", {table});
    return Column::make(
        {.spacing = 16,
         .controls = {
             Row::make(
                 {.spacing = 20,
                  .vertical_alignment = "start",
                  .controls = {table_box,
                               Column::make({.spacing = 16,
                                             .controls = {section(
                                                 "Menu", {Row::make({.spacing = 8,
                                                                     .vertical_alignment = "center",
                                                                     .controls = {text("More actions"), menu}})})}})}}),
             Row::make({.spacing = 20,
                        .vertical_alignment = "start",
                        .controls = {section("List", {list}), section("Reorderable list", {reorder})}}),
         }});
}

ControlPtr web_screen(const SampleOptions& o) {
    // The built-in page is a data URL, so the screen works without a network. The # of the
    // background color is written as %23, because a bare # would start the URL fragment and cut
    // the page off there.
    std::string url = o.web_url.empty()
                          ? "data:text/html,<html><body style='margin:0;background:%23E8F0E0;font:24px sans-serif'>"
                            "<div style='padding:40px'>Web client page</div></body></html>"
                          : o.web_url;
    auto wv = WebViewLinux::make({.url = url,
                                  .on_page_started = [](Event&) {},
                                  .on_page_ended = [](Event&) {},
                                  .on_console_message = [](Event&) {}});
    // The web view takes the height that is left below the bar. This works only because every
    // container around it, up to the body row in build(), expands as well.
    wv->set("expand", true);
    wv->set("key", "sample-web");
    auto bar = Row::make({.spacing = 8,
                          .vertical_alignment = "center",
                          .controls = {IconButton::make({.icon = "refresh", .on_click = [](Event&) {}}),
                                       TextField::make({.value = "https://erp.example.com/web", .dense = true})}});
    // Index 1 is the address field, so it fills the row while the refresh button at index 0 keeps
    // its size. Reordering the controls above means changing this index. The field's text is fixed
    // and does not follow the URL of the web view.
    bar->slot("controls")[1]->set("expand", true);
    auto col = Column::make({.spacing = 8, .horizontal_alignment = "stretch", .controls = {bar, wv}});
    col->set("expand", true);
    return col;
}

}  // namespace

// Fills the page once at the start. The order matters: the first screen goes into the content area
// before the view is added, the update then sends everything together, and only then does an
// overlay open above it.
void build(ui::Page& page, const SampleOptions& o) {
    page.set_title("Tessal controls");
    page.set_theme(Theme{.color_scheme_seed = "#3A63A8"});
    page.set_theme_mode("light");
    // An unknown screen name matches nothing and leaves 0, the inputs screen. The index has to
    // mean the same in SCREENS, in show and in the rail's destinations: "data" gives 2, which
    // builds data_screen and marks the third destination.
    int selected = 0;
    for (int i = 0; i < 4; ++i)
        if (o.screen == SCREENS[i]) selected = i;
    // Starts without a child; show fills it before the page is sent. It is kept as one lasting
    // container so that later changes replace only what is inside.
    auto content = Container::make({.padding = padding::all(20), .content = nullptr});
    content->set("expand", true);
    // Captures the container pointer and a copy of the options, because the rail keeps this
    // function and calls it after build() has returned. A reference to o could be dangling by
    // then.
    auto show = [content, o](int i) {
        // The screen is built anew on every call, so text typed or boxes ticked on a screen are
        // back at their starting values when the user returns to it.
        ControlPtr c = i == 0 ? inputs_screen() : i == 1 ? display_screen(o) : i == 2 ? data_screen() : web_screen(o);
        if (i == 3) c->set("expand", true);
        // The first three screens can be taller than the window and go into a scrolling column.
        // The web screen is placed directly, because inside a scrolling column its web view would
        // have no fixed height to expand into.
        content->set_child("content", i == 3 ? c : Column::make({.scroll = "auto", .controls = {c}}));
        // The wrapping column was made in the call above and has no name, so it is fetched back
        // from the slot to make it fill the content area.
        if (i != 3) content->child("content")->set("expand", true);
    };
    show(selected);
    auto rail = NavigationRail::make({.selected_index = selected,
                                      .label_type = "all",
                                      .on_change =
                                          [content, show](Event& e) {
                                              // The event carries the index of the chosen
                                              // destination. Data that is not a number falls back
                                              // to the first screen.
                                              show(e.data.is_number() ? e.data.get<int>() : 0);
                                              // show only changes the tree; this call sends the
                                              // change. Updating the container is enough, since
                                              // the rail and the app bar stay as they are.
                                              content->update();
                                          },
                                      .destinations = {
                                          NavigationRailDestination::make({.label = "Inputs", .icon = "edit_note"}),
                                          NavigationRailDestination::make({.label = "Display", .icon = "palette"}),
                                          NavigationRailDestination::make({.label = "Data", .icon = "table_chart"}),
                                          NavigationRailDestination::make({.label = "Web", .icon = "public"}),
                                      }});
    // Stretch gives the rail, the divider and the content the full height of the view. Only the
    // content expands in width, so it takes what the other two leave.
    auto body = Row::make({.spacing = 0,
                           .vertical_alignment = "stretch",
                           .controls = {rail, VerticalDivider::make({.thickness = 1}), content}});
    body->set("expand", true);
    // Padding and spacing are 0 so that the rail and divider reach the edges of the window; the
    // content container brings its own padding of 20.
    auto view = View::make(
        {.route = "/",
         .padding = padding::all(0),
         .spacing = 0,
         .controls = {body},
         .appbar = AppBar::make(
             {.bgcolor = "surface_container",
              .title = text("Tessal controls", 20, "w500"),
              .actions = {IconButton::make({.icon = "dark_mode_outlined", .on_click = [](Event&) {}}),
                          IconButton::make({.icon = "manage_accounts_outlined", .on_click = [](Event&) {}})}})});
    page.add_view(view);
    page.update();
    // Only the dialog and the snack bar are opened here. Any other value, including "menu", adds
    // nothing at this point.
    if (o.overlay == "dialog") {
        auto dlg = AlertDialog::make({.modal = true,
                                      .title = text("Do you want to quit?"),
                                      .content = text("Open orders stay on this station until they are sent."),
                                      .actions = {TextButton::make({.text = "Cancel", .on_click = [](Event&) {}}),
                                                  FilledButton::make({.text = "Quit", .on_click = [](Event&) {}})}});
        page.show_dialog(dlg);
    } else if (o.overlay == "snack") {
        // A snack bar that timed out early would be missing from a screenshot, which is taken only
        // after the window has settled. The large duration keeps it up during that wait.
        page.show_snack_bar(SnackBar::make({.duration = 600000,
                                            .action = "Undo",
                                            .show_close_icon = true,
                                            .content = text("Receipt sent to the front counter printer")}));
    }
}

}  // namespace tessal::client::gtk::sample
