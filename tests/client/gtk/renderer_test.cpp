// The renderer as a protocol client: properties patch the same widgets, user
// actions go back as events, surfaces sit above the page and the web view's
// overlay switch hides it without losing it.
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include "client/gtk/family.hpp"
#include "client/gtk/renderer.hpp"
#include "client/gtk/gobject.hpp"
#include "client/gtk/theme.hpp"
#include "client/gtk/tooltip.hpp"
#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "ui/controls.hpp"
#include "ui/runtime.hpp"

namespace tessal::client::gtk {
namespace {

using tests::gtk::gui_env;
using tests::gtk::pump_until;

// A logic page on its own thread, drawn by a renderer in a window.
struct Station {
    // The renderer's half of the channel. The logic half is handed to the runtime in the
    // constructor and is not kept here.
    std::shared_ptr<ui::transport::Endpoint> client_end;
    std::unique_ptr<ui::Runtime> rt;
    // Runs rt->run() until the runtime is stopped. It has to be joined before the station goes,
    // since destroying a std::thread that is still joinable ends the process.
    std::thread logic;
    GtkWidget* window = nullptr;
    // Held by pointer so that the destructor can drop it at a chosen moment, after the logic
    // thread has ended and before the window is destroyed.
    std::unique_ptr<Renderer> renderer;
    std::atomic<bool> built{false};

    // screen: where the window goes (the default display's when none).
    explicit Station(std::function<void(ui::Page&)> main, std::string assets_dir = {}, GdkScreen* screen = nullptr,
                     GdkRectangle place = {0, 0, 900, 700}) {
        // Comes before the first GTK call below. A test that touches GDK before it builds its
        // station, as the tooltip test does, has to call it itself.
        gui_env();
        auto [logic_end, client] = ui::transport::make_channel();
        client_end = client;
        rt = std::make_unique<ui::Runtime>(logic_end);
        // Registered before the logic thread starts, so the page function is in place when run()
        // begins. The tests' page functions capture locals by reference, and the handlers they
        // create keep those references. That is why these locals are declared before the Station:
        // they are then destroyed after it, when the logic thread has been joined.
        rt->start([this, main](ui::Page& p) {
            main(p);
            built = true;
        });
        logic = std::thread([this] { rt->run(); });
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Done before the window is shown, so its X window is created on the wanted display from
        // the start instead of being moved there afterwards.
        if (screen) gtk_window_set_screen(GTK_WINDOW(window), screen);
        gtk_window_set_default_size(GTK_WINDOW(window), place.width, place.height);
        // With the default place of 0,0 no position is asked for and the window manager chooses.
        // The tooltip test passes 400,250 and gets an explicit move.
        if (place.x || place.y) gtk_window_move(GTK_WINDOW(window), place.x, place.y);
        RendererOptions ro;
        ro.window = GTK_WINDOW(window);
        ro.assets_dir = std::move(assets_dir);
        renderer = std::make_unique<Renderer>(client_end, ro);
        gtk_container_add(GTK_CONTAINER(window), renderer->root());
        gtk_widget_show(window);
        bool framed = false;
        // Registered before start(), so that the first frame cannot pass unnoticed. The wait below
        // then pumps the main loop until that frame, which is why tests can call w() on controls
        // of the page right after building a station.
        renderer->on_first_frame([&framed] { framed = true; });
        renderer->start();
        EXPECT_TRUE(pump_until([&] { return framed; }));
    }
    ~Station() {
        // The order matters. Stopping the runtime lets run() return, without which join() would
        // block. The renderer goes next, while the window that holds its root is still there. The
        // window comes last and needs the explicit destroy, because GTK itself keeps a reference
        // to a toplevel until then.
        rt->stop();
        logic.join();
        renderer.reset();
        gtk_widget_destroy(window);
    }
    // Looks the widget up by control id at each call. The result can be null for a control that
    // has no widget at the moment, so tests about dialogs and removed controls check it before
    // use.
    GtkWidget* w(const ui::ControlPtr& c) { return renderer->widget_of(c->id()); }
};

// Depth first, starting with w itself, so a widget that already has the type is its own answer.
// Instances of derived types match too. A null w gives null, because both GObject type checks are
// false for null.
GtkWidget* find_descendant(GtkWidget* w, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    // The loop condition ends the search at the first hit, so the earliest match in child order
    // wins. The list belongs to the caller and is freed afterwards, the widgets in it do not.
    for (GList* k = kids; k && !found; k = k->next) found = find_descendant(GTK_WIDGET(k->data), type);
    g_list_free(kids);
    return found;
}

// Climbs from w to its toplevel. A widget counts as its own ancestor, and a null w gives false.
bool is_ancestor(GtkWidget* anc, GtkWidget* w) {
    for (; w; w = gtk_widget_get_parent(w))
        if (w == anc) return true;
    return false;
}

// Follows one round trip: the emitted GTK signal becomes an event for the logic, the handler there
// changes a control, and the update comes back as a patch to an existing widget. Both directions
// cross threads, so each effect is waited for with pump_until instead of being read at once.
TEST(Renderer, PatchesTheSameWidgetsAndSendsUserActionsBack) {
    std::shared_ptr<ui::Text> label;
    std::shared_ptr<ui::FilledButton> button;
    std::shared_ptr<ui::TextField> amount;
    std::shared_ptr<ui::Checkbox> box;
    // Guards typed, which the change handler writes on the logic side while the test reads it from
    // the GTK thread. The click count and the checkbox state are atomics and need no lock.
    std::mutex mu;
    std::string typed;
    std::atomic<int> clicks{0};
    std::atomic<bool> checked{false};
    Station s([&](ui::Page& page) {
        label = ui::Text::make({.value = "before"});
        button = ui::FilledButton::make({.text = "Send", .on_click = [&](ui::Event&) {
                                             ++clicks;
                                             label->set_value("after");
                                             label->update();
                                         }});
        amount = ui::TextField::make(
            {.label = "Amount", .input_filter = ui::InputFilter{"[0-9]", true, ""}, .on_change = [&](ui::Event& e) {
                 std::lock_guard lk(mu);
                 typed = e.text();
             }});
        box = ui::Checkbox::make(
            {.value = false, .label = "Print", .on_change = [&](ui::Event& e) { checked = e.data == true; }});
        page.add(ui::Column::make({.controls = {label, button, amount, box}}));
        page.update();
    });
    // The pointer is kept, not looked up again, so that it can be compared with a fresh lookup
    // after the patch: equal pointers mean that the label was not replaced.
    GtkWidget* text_widget = s.w(label);
    ASSERT_TRUE(GTK_IS_LABEL(text_widget));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(text_widget)), "before");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(s.w(button))), nullptr);  // drawn with its own label inside

    gtk_button_clicked(GTK_BUTTON(s.w(button)));
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_label_get_text(GTK_LABEL(text_widget))) == "after"; }));
    EXPECT_EQ(clicks.load(), 1);
    EXPECT_EQ(s.w(label), text_widget);  // patched in place, not rebuilt

    GtkWidget* entry = find_descendant(s.w(amount), GTK_TYPE_ENTRY);
    ASSERT_TRUE(entry);
    // The filter has to act inside this call, since the entry is read back without pumping the
    // loop: of "12ab3" the digits stay and give "123". The change event must carry the filtered
    // text as well, which the wait on typed checks.
    gtk_entry_set_text(GTK_ENTRY(entry), "12ab3");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "123");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lk(mu);
        return typed == "123";
    }));
    // The logic holds the typed value without sending it back.
    ASSERT_TRUE(pump_until([&] { return amount->value() == std::optional<std::string>("123"); }));

    // Setting the state emits the toggled signal just as a user's click would, so the renderer
    // reports it as a user action.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.w(box)), TRUE);
    ASSERT_TRUE(pump_until([&] { return checked.load(); }));

    // A value set by the logic shows without being reported as typed.
    amount->set_value("77");
    amount->update();
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "77"; }));
    // An event that must not come cannot be waited for, so the loop runs for a fixed time in which
    // a wrongly reported "77" would reach the handler. After it typed still has to be the "123" of
    // the earlier typing.
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    std::lock_guard lk(mu);
    EXPECT_EQ(typed, "123");
}

TEST(Renderer, SurfacesLieAboveTheWebViewWhichTheOverlaySwitchHides) {
    std::shared_ptr<ui::WebViewLinux> web;
    std::shared_ptr<ui::PopupMenuButton> menu;
    std::shared_ptr<ui::PopupMenuItem> entry;
    std::atomic<int> opened{0}, chosen{0};
    ui::Page* page_ptr = nullptr;
    Station s([&](ui::Page& page) {
        page_ptr = &page;
        web = ui::WebViewLinux::make({.url = "data:text/html,<p>web</p>"});
        web->set("expand", true);
        entry = ui::PopupMenuItem::make({.text = "Refresh", .on_click = [&](ui::Event&) { ++chosen; }});
        menu = ui::PopupMenuButton::make({.on_open = [&](ui::Event&) { ++opened; }, .items = {entry}});
        page.add(ui::Column::make({.controls = {menu, web}}));
        page.update();
    });
    GtkWidget* root = s.renderer->root();
    GtkWidget* holder = s.w(web);
    // The type is found by its registered name, which needs no WebKit header here. GObject
    // registers a type when it is first used, so the lookup works only after the station has built
    // the web view; before that it would give 0.
    GtkWidget* view = find_descendant(holder, g_type_from_name("WebKitWebView"));
    ASSERT_TRUE(view);
    EXPECT_TRUE(gtk_widget_get_visible(view));

    // A dialog is a child of the root overlay, not of the page under it.
    auto dialog = ui::AlertDialog::make({.title = ui::Text::make({.value = "Quit?"})});
    page_ptr->show_dialog(dialog);
    ASSERT_TRUE(pump_until([&] { return s.w(dialog) && gtk_widget_get_visible(s.w(dialog)); }));
    // Two separate facts: the dialog hangs directly on the root, and the web view is not inside
    // the dialog. Together they show that the page stayed where it was while the surface was laid
    // over it.
    EXPECT_EQ(gtk_widget_get_parent(s.w(dialog)), root);
    EXPECT_FALSE(is_ancestor(s.w(dialog), view));

    // The overlay switch hides the native view and keeps it (and its page).
    web->set_overlay_visible(false);
    web->update();
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(view); }));
    // Hiding has to leave both the holder and the view inside it in place. A view that was
    // destroyed and made anew would lose its loaded page, and the pointer taken above would no
    // longer belong to the tree.
    EXPECT_EQ(s.w(web), holder);
    EXPECT_TRUE(is_ancestor(holder, view));
    web->set_overlay_visible(true);
    web->update();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(view); }));

    page_ptr->close(dialog);
    // Either outcome counts as closed: the dialog's widget is gone from the lookup, or it is still
    // known but hidden. The null test comes first because the visibility call needs a widget.
    ASSERT_TRUE(pump_until([&] { return !s.w(dialog) || !gtk_widget_get_visible(s.w(dialog)); }));

    // An open menu is a surface of the root too; choosing closes it.
    gtk_button_clicked(GTK_BUTTON(s.w(menu)));
    ASSERT_TRUE(pump_until([&] { return opened.load() == 1; }));
    GtkWidget* item_widget = s.w(entry);
    // Climbs from the menu item to the ancestor that is a direct child of the root, which is the
    // menu's surface. If the item is not below the root, the climb runs off the top, surface
    // becomes null and the assertion after the loop fails.
    GtkWidget* surface = item_widget;
    while (surface && gtk_widget_get_parent(surface) != root) surface = gtk_widget_get_parent(surface);
    ASSERT_TRUE(surface);
    EXPECT_TRUE(gtk_widget_get_visible(surface));
    gtk_button_clicked(GTK_BUTTON(find_descendant(item_widget, GTK_TYPE_BUTTON)));
    ASSERT_TRUE(pump_until([&] { return chosen.load() == 1; }));
    EXPECT_NE(gtk_widget_get_parent(surface), root);
}

}  // namespace
}  // namespace tessal::client::gtk

namespace tessal::client::gtk {
namespace {

// GTK reports 1 for a widget that has not been allocated yet. That is why the layout tests wait
// for a size above 1 before they measure anything.
int width_of(GtkWidget* w) { return gtk_widget_get_allocated_width(w); }
int height_of(GtkWidget* w) { return gtk_widget_get_allocated_height(w); }

// The solid ink a label puts on a transparent surface (nearly opaque pixels).
long ink_of(GtkWidget* label) {
    // The surface takes the label's allocated size, so the label must have been laid out before
    // the call. A new ARGB32 surface is fully transparent, so whatever alpha is found later was
    // put there by the label and not by a background.
    int w = width_of(label), h = height_of(label);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(label, cr);
    cairo_destroy(cr);
    // Cairo may hold drawing back, so the surface is flushed before its bytes are read directly.
    cairo_surface_flush(s);
    long ink = 0;
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    // Cairo stores a pixel as a 32-bit value in native byte order, so on a little-endian machine
    // byte 3 is the alpha. Rows are stride bytes apart, which can be more than w * 4. With the
    // limit at 200, a half-covered edge pixel of alpha 128 does not count and smoothing hardly
    // affects the result.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ink += data[y * stride + x * 4 + 3] > 200;
    cairo_surface_destroy(s);
    return ink;
}

// Builds a picture of one colour in memory and returns it as base64 PNG text, so that tests need
// no picture files. The size is the part that tests check, for example the 24 of a 24 by 12
// picture.
std::string png_base64(int w, int h) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(pb, 0x3366ccff);
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    g_object_unref(pb);
    // The bytes are copied out before the buffer is freed, because GdkPixbuf allocated it with
    // GLib and the caller has to release it with g_free.
    std::vector<std::uint8_t> bytes(buf, buf + len);
    g_free(buf);
    return core::text::base64_encode(bytes);
}

TEST(RendererLayer, GivenSizesAreExactAndOneLineTextIsCut) {
    ui::ContainerPtr box, tall;
    ui::TextPtr cut, narrow;
    const std::string long_text = "Front counter printer on the network of the second floor, by the door";
    Station s([&](ui::Page& page) {
        cut = ui::Text::make({.value = long_text, .max_lines = 1, .overflow = ui::TextOverflow::ELLIPSIS});
        box = ui::Container::make({.content = cut, .width = 120});
        narrow =
            ui::Text::make({.value = long_text, .max_lines = 1, .overflow = ui::TextOverflow::ELLIPSIS, .width = 90});
        // Three texts stacked in a container 30 pixels high. The given height has to win over what
        // the column inside asks for, just as the width of 200 has to win over the much narrower
        // letters.
        tall = ui::Container::make(
            {.content = ui::Column::make({.controls = {ui::Text::make({.value = "a"}), ui::Text::make({.value = "b"}),
                                                       ui::Text::make({.value = "c"})}}),
             .width = 200,
             .height = 30});
        // Aligned at the start of the cross axis, so the row does not stretch its children and the
        // height measured below is the container's own.
        page.add(ui::Row::make({.vertical_alignment = ui::CrossAxisAlignment::START, .controls = {box, narrow, tall}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(box)) > 1; }));
    // The first allocation need not be the last, so the layout gets a moment to settle before
    // exact numbers are compared.
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(width_of(s.w(box)), 120);
    // Pango answers true only when the text was really cut in this layout, so the check covers the
    // result and not just the ellipsize setting. The first text is limited by its container, the
    // second by its own width.
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(s.w(cut)))));
    EXPECT_EQ(width_of(s.w(narrow)), 90);
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(s.w(narrow)))));
    EXPECT_EQ(width_of(s.w(tall)), 200);
    EXPECT_EQ(height_of(s.w(tall)), 30);
}

TEST(RendererLayer, FieldsOfAGivenWidthKeepItWhateverTheyHold) {
    // Fields in a row with room to spare: a width is the field's, not the
    // least it takes, however long its text, label, help or options.
    std::vector<std::pair<ui::ControlPtr, int>> fields;
    Station s([&](ui::Page& page) {
        const std::string long_text = "Front counter printer on the network of the second floor";
        // Each control stands beside the width it must end up with. The first field holds a short
        // value and a suffix, the second has long text as value, label and help, and the third has
        // a long option text, so that each of these can try to push its field wider.
        fields = {
            {ui::TextField::make({.value = "30", .suffix_text = "days", .dense = true, .width = 96}), 96},
            {ui::TextField::make({.value = long_text, .label = long_text, .helper_text = long_text, .width = 120}),
             120},
            {ui::Dropdown::make({.value = "a", .options = ui::DropdownOptions{{"a", long_text}}, .width = 140}), 140},
        };
        std::vector<ui::ControlPtr> row;
        // The controls go into the row in the order of the table, without their widths. The page
        // function fills fields and the test reads it after the first frame.
        for (auto& [c, w] : fields) row.push_back(c);
        page.add(ui::Row::make({.vertical_alignment = ui::CrossAxisAlignment::START, .controls = row}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(fields[0].first)) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    for (auto& [c, w] : fields) EXPECT_EQ(width_of(s.w(c)), w) << c->type();
}

TEST(RendererLayer, TableCellsKeepTheirTextApart) {
    std::vector<ui::ControlPtr> texts;
    Station s([&](ui::Page& page) {
        auto cell = [&](const std::string& t) {
            auto text = ui::Text::make({.value = t});
            // The calls to cell() stand in a braced list, which C++ evaluates from left to right,
            // so texts[0] to texts[2] are the cells in column order. The checks below rely on
            // this.
            texts.push_back(text);
            return ui::DataCell::make({.content = text});
        };
        auto col = [](const std::string& t) { return ui::DataColumn::make({.label = ui::Text::make({.value = t})}); };
        page.add(ui::DataTable::make(
            {.columns = {col("Printer"), col("Type"), col("Jobs")},
             .rows = {ui::DataRow::make({.cells = {cell("Front counter"), cell("ESC/POS network"), cell("128")}})}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(texts[0])) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(150));
    GtkAllocation a, b, c;
    gtk_widget_get_allocation(s.w(texts[0]), &a);
    gtk_widget_get_allocation(s.w(texts[1]), &b);
    gtk_widget_get_allocation(s.w(texts[2]), &c);
    int x0, x1, x2, y;
    // The three labels have different parents, so their origins are all translated to the window
    // before they are compared. Only x is used; y is overwritten by each call.
    gtk_widget_translate_coordinates(s.w(texts[0]), s.window, 0, 0, &x0, &y);
    gtk_widget_translate_coordinates(s.w(texts[1]), s.window, 0, 0, &x1, &y);
    gtk_widget_translate_coordinates(s.w(texts[2]), s.window, 0, 0, &x2, &y);
    // The gap runs from the right edge of one text to the left edge of the next. If the first text
    // starts at 12 and is 80 wide, the second may not start before 112. Margins lie outside an
    // allocation and therefore count as gap.
    EXPECT_GE(x1 - (x0 + a.width), 20) << "cells 1 and 2 touch";
    EXPECT_GE(x2 - (x1 + b.width), 20) << "cells 2 and 3 touch";
    EXPECT_GE(gtk_widget_get_margin_start(s.w(texts[0])), 12);  // the first column keeps off the table's edge
}

TEST(RendererLayer, SlashPathsAreAssetsAndPageFontsComeFromTheNotoPackages) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder, which is removed at the end.
    fs::path assets = fs::temp_directory_path() / ("tessal-assets-" + std::to_string(::getpid()));
    fs::create_directories(assets);
    // The picture goes through base64 and back because png_base64 hands out text, while the file
    // needs the raw bytes.
    auto raw = core::text::base64_decode_lenient(png_base64(24, 12));
    std::ofstream(assets / "logo_test.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // With or without the leading slash the name leads to the same file, because the assets folder
    // has one of that name. The slash alone does not make the path absolute for the renderer.
    EXPECT_EQ(resolve_asset("/logo_test.png", assets.string()), assets / "logo_test.png");
    EXPECT_EQ(resolve_asset("logo_test.png", assets.string()), assets / "logo_test.png");
    EXPECT_EQ(resolve_asset("/etc/hostname", assets.string()), fs::path("/etc/hostname"));  // not an asset: as given
    ui::ImagePtr image;
    Station s(
        [&](ui::Page& page) {
            image = ui::Image::make({.src = "/logo_test.png"});
            page.add(image);
            page.update();
        },
        assets.string());
    GtkWidget* img = find_descendant(s.w(image), GTK_TYPE_IMAGE);
    // Waits until the image widget really holds pixels, since reading the pixbuf is valid only for
    // this storage type. The 24 is the width given to png_base64 above.
    ASSERT_TRUE(pump_until([&] { return gtk_image_get_storage_type(GTK_IMAGE(img)) == GTK_IMAGE_PIXBUF; }));
    EXPECT_EQ(gdk_pixbuf_get_width(gtk_image_get_pixbuf(GTK_IMAGE(img))), 24);

    // The three page fonts are not in the assets folder: the system's copies are registered.
    nlohmann::json fonts = {{"Noto Sans CJK SC", "/fonts/NotoSansCJKsc-Regular.otf"},
                            {"Noto Sans", "/fonts/NotoSans-Regular.ttf"},
                            {"Noto Sans Mono", "/fonts/NotoSansMono-Regular.ttf"}};
    // The result lists the families that could not be registered, so an empty list means that a
    // file was found for each one.
    EXPECT_TRUE(register_fonts(fonts, assets.string()).empty());
    // They are the system's own files: fontconfig lists them already and does not hold a second copy.
    FcFontSet* app = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
    for (int i = 0; app && i < app->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(app->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(file)).find("/usr/share/fonts/"), std::string::npos)
                << file;
        }
    }
    // An installed font is copied under another name to get a valid font file inside the assets
    // folder. Unlike the three above, its path does exist there, so this file itself has to be
    // registered.
    const std::filesystem::path own = assets / "fonts" / "Own-Regular.ttf";
    fs::create_directories(own.parent_path());
    fs::copy_file("/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf", own);
    EXPECT_TRUE(register_fonts(nlohmann::json{{"Own", "/fonts/Own-Regular.ttf"}}, assets.string()).empty());
    // The set is asked for again because registering the font may have created it; the pointer
    // from before could be null.
    app = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
    bool own_listed = false;
    for (int i = 0; app && i < app->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(app->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            own_listed = own_listed || own == reinterpret_cast<const char*>(file);
    }
    EXPECT_TRUE(own_listed) << "a font of the assets folder is added";
    // A failed registration is reported by its family name, the key of the map, and not by its
    // path.
    EXPECT_EQ(register_fonts(nlohmann::json{{"Missing", "/fonts/NoSuchFont.ttf"}}, assets.string()),
              std::vector<std::string>{"Missing"});
    fs::remove_all(assets);
}

TEST(RendererLayer, WindowSizeAndPlaceReachTheLogicAfterReady) {
    std::mutex mu;
    std::vector<std::string> events;
    ui::Page* page_seen = nullptr;
    Station s([&](ui::Page& page) {
        page_seen = &page;
        // Event names are collected under the lock because the handler and the test run on
        // different threads.
        page.window().on_event = [&](ui::WindowEvent& e) {
            std::lock_guard lk(mu);
            events.push_back(e.type);
        };
        page.add(ui::Text::make({.value = "window"}));
        page.update();
    });
    EXPECT_FALSE(page_seen->engine_version().empty());
    gtk_window_resize(GTK_WINDOW(s.window), 640, 480);
    // Waits until the logic knows the new width. The height and the "resized" event are then
    // checked without another wait, so the test also demands that both have arrived by then.
    ASSERT_TRUE(pump_until([&] { return page_seen->window().width() == 640.0; }));
    EXPECT_EQ(page_seen->window().height(), 480.0);
    {
        std::lock_guard lk(mu);
        EXPECT_NE(std::find(events.begin(), events.end(), "resized"), events.end());
    }
    ASSERT_TRUE(pump_until([&] { return page_seen->width() == 640.0; }));  // the page follows the window
    gtk_window_move(GTK_WINDOW(s.window), 33, 44);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lk(mu);
        return std::find(events.begin(), events.end(), "moved") != events.end();
    }));
    // Checks that the logic has a left position at all, not that it equals the 33 asked for.
    EXPECT_TRUE(page_seen->window().left().has_value());
}

// The window's icon named by its file alone is the station's asset.
TEST(RendererLayer, AWindowIconByNameComesFromTheAssets) {
    Station s(
        [&](ui::Page& page) {
            page.window().set_icon("icon.png");
            page.add(ui::Text::make({.value = "icon"}));
            page.update();
        },
        (std::filesystem::path(TESSAL_SOURCE_ROOT) / "assets").string());
    ASSERT_TRUE(pump_until([&] { return gtk_window_get_icon(GTK_WINDOW(s.window)) != nullptr; }));
    // Ties the test to the icon in the source tree: one of another width needs this number changed
    // too.
    EXPECT_EQ(gdk_pixbuf_get_width(gtk_window_get_icon(GTK_WINDOW(s.window))), 256);
}

// Collects log records for a test to look through. The mutex is needed because records can be
// emitted on a thread other than the one that reads the lines.
struct LogCapture : core::logging::Handler {
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
    void emit(const core::logging::Record& r) override {
        std::lock_guard l(m);
        lines.emplace_back(r.level, r.message);
    }
};

TEST(RendererLayer, UnknownControlsAreLoggedAndDividersSpanTheirRow) {
    auto capture = std::make_shared<LogCapture>();
    // Added before the station is built, since the unknown control is met while the first page is
    // drawn and its record would otherwise be missed.
    core::logging::get_logger("client.gtk").add_handler(capture);
    ui::ControlPtr odd;
    ui::ControlPtr divider;
    ui::ContainerPtr tall;
    Station s([&](ui::Page& page) {
        odd = std::make_shared<ui::Control>("NoSuchControl");
        divider = ui::VerticalDivider::make({.thickness = 1});
        tall = ui::Container::make({.content = ui::Text::make({.value = "tall"}), .height = 64});
        page.add(ui::Row::make({.vertical_alignment = ui::CrossAxisAlignment::CENTER,
                                .controls = {ui::Text::make({.value = "Left"}), divider, tall, odd}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return height_of(s.w(tall)) == 64; }));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    // The divider has no height of its own and has to take the 64 of the tallest child, although
    // the row centres its children and would leave others at their natural height.
    EXPECT_EQ(height_of(s.w(divider)), 64);
    // Loggers outlive a test, so the handler is taken off again before the lines are read.
    // Otherwise records of later stations would go on filling it.
    core::logging::get_logger("client.gtk").remove_handler(capture);
    std::lock_guard l(capture->m);
    bool logged = false;
    for (auto& [level, text] : capture->lines)
        logged = logged || (level == core::logging::ERROR && text.find("NoSuchControl") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(RendererLayer, AvatarPicturesFromBytesAndPictureErrors) {
    std::atomic<int> errors{0};
    ui::CircleAvatarPtr good, bad;
    Station s([&](ui::Page& page) {
        good = ui::CircleAvatar::make({.foreground_image_src_base64 = png_base64(32, 32),
                                       .on_image_error = [&](ui::Event&) { ++errors; },
                                       .content = ui::Text::make({.value = "AL"})});
        // The bytes behind this text are expected not to load as a picture, so this avatar must
        // report an error and fall back to its content. Both avatars share one counter, which
        // makes an error of the good one visible as a count of 2.
        bad = ui::CircleAvatar::make({.foreground_image_src_base64 = "bm90IGEgcGljdHVyZQ==",
                                      .on_image_error = [&](ui::Event&) { ++errors; },
                                      .content = ui::Text::make({.value = "GH"})});
        page.add(ui::Row::make({.controls = {good, bad}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return errors.load() == 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(errors.load(), 1);  // only the broken picture
    auto initials_shown = [&](const ui::CircleAvatarPtr& a) {
        GtkWidget* label = s.w(a->content());
        // gtk_widget_is_visible also looks at the parents, so initials inside a hidden container
        // count as not shown. The label's own flag would miss that.
        return gtk_widget_is_visible(label);
    };
    EXPECT_FALSE(initials_shown(good));
    EXPECT_TRUE(initials_shown(bad));
}

TEST(RendererLayer, OutlinedIconsDifferFromFilledOnesAndFieldsAreTouchSized) {
    ui::IconPtr filled, outlined;
    ui::TextFieldPtr field, dense;
    Station s([&](ui::Page& page) {
        filled = ui::Icon::make({.name = "home", .size = 24});
        outlined = ui::Icon::make({.name = "home_outlined", .size = 24});
        field = ui::TextField::make({.label = "Name"});
        dense = ui::TextField::make({.label = "Code", .dense = true});
        page.add(ui::Column::make({.controls = {ui::Row::make({.controls = {filled, outlined}}), field, dense}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(outlined)) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    long a = ink_of(s.w(filled)), b = ink_of(s.w(outlined));
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    // Means b < 0.7 * a, written in whole numbers to avoid rounding. With 200 inked pixels in the
    // filled glyph, 139 in the outline pass (1390 < 1400) and 140 do not. The checks above rule
    // out that two blank drawings are compared.
    EXPECT_LT(b * 10, a * 7) << "an outline inks clearly less than the filled glyph: " << b << " vs " << a;
    // Measures the nearest event box around the entry, not the field's whole widget. Without such
    // a box it returns 0, which fails the lower limits. A normal box must be at least 48 high, a
    // dense one from 40 to 47.
    auto box_height = [&](const ui::TextFieldPtr& f) {
        GtkWidget* entry = find_descendant(s.w(f), GTK_TYPE_ENTRY);
        GtkWidget* w = entry;
        while (w && !GTK_IS_EVENT_BOX(w)) w = gtk_widget_get_parent(w);
        return w ? height_of(w) : 0;
    };
    EXPECT_GE(box_height(field), 48);
    EXPECT_GE(box_height(dense), 40);
    EXPECT_LT(box_height(dense), 48);
}

// Pixels of a widget's area, as the window draws it, that stand out from the
// area's commonest colour (its background).
long standing_out(GtkWidget* root, GtkWidget* w) {
    // The whole root is drawn, not just w, because the question is how w looks on what lies behind
    // it. The widget's area is then cut out by its translated origin, and its colours are counted
    // to find the background.
    int rw = width_of(root), rh = height_of(root);
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, rw, rh);
    cairo_t* cr = cairo_create(surf);
    gtk_widget_draw(root, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surf);
    int x0 = 0, y0 = 0;
    gtk_widget_translate_coordinates(w, root, 0, 0, &x0, &y0);
    const unsigned char* data = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    // Returns the three colour bytes in memory order. Which byte is which colour does not matter,
    // since they are compared only with bytes read the same way.
    auto at = [&](int x, int y) {
        const unsigned char* px = data + y * stride + x * 4;
        return std::array<int, 3>{px[0], px[1], px[2]};
    };
    std::map<std::array<int, 3>, long> seen;
    // The area is clipped to the root at all four sides, so a widget that sticks out partly does
    // not lead to reads outside the surface. One that lies wholly outside leaves seen empty, and
    // the result is 0.
    int x1 = std::min(rw, x0 + width_of(w)), y1 = std::min(rh, y0 + height_of(w));
    for (int y = std::max(0, y0); y < y1; ++y)
        for (int x = std::max(0, x0); x < x1; ++x) ++seen[at(x, y)];
    std::array<int, 3> bg{};
    // Starts at -1 so that the first colour is always taken. With the strict comparison below, the
    // first of two equally common colours in map order becomes the background.
    long most = -1;
    for (auto& [c, n] : seen)
        if (n > most) most = n, bg = c;
    long out = 0;
    // The difference is the sum over the three channels. Against a background of 200,200,200 a
    // pixel of 210,220,210 differs by 40 and is left out, while 220,220,210 differs by 50 and
    // counts. Faint smoothing is thereby ignored.
    for (auto& [c, n] : seen)
        if (std::abs(c[0] - bg[0]) + std::abs(c[1] - bg[1]) + std::abs(c[2] - bg[2]) > 45) out += n;
    cairo_surface_destroy(surf);
    return out;
}

// Depth first like find_descendant, but the text has to match exactly. The first match wins, and a
// null w gives null.
GtkWidget* label_with(GtkWidget* w, const std::string& text) {
    if (GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w))) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* k = kids; k && !found; k = k->next) found = label_with(GTK_WIDGET(k->data), text);
    g_list_free(kids);
    return found;
}

// The login form's fields sit on the primary colour, the colour of a focused
// label: a filled field's label keeps its own colour while focused.
TEST(RendererLayer, FilledFieldLabelsReadWhileFocusedOnAPrimaryPlate) {
    ui::TextFieldPtr user, pass;
    Station s([&](ui::Page& page) {
        auto style = ui::json{{"filled", true},
                              {"fill_color", ui::Colors::SURFACE_CONTAINER_HIGHEST},
                              {"border", ui::InputBorder::NONE},
                              {"content_padding", ui::padding::symmetric(12, 14)}};
        user = ui::TextField::make({.value = "admin", .label = "Username"});
        // The look is added with set_props after the control is made, so both fields get the same
        // properties from one JSON object and keep their own value and label.
        user->set_props(style);
        pass = ui::TextField::make({.value = "admin", .label = "Password"});
        pass->set_props(style);
        pass->set_password(true);
        pass->set_can_reveal_password(true);
        page.add(ui::Container::make({.bgcolor = ui::Colors::PRIMARY,
                                      .padding = ui::padding::all(24),
                                      .content = ui::Column::make({.controls = {user, pass}})}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(pass)) > 1; }));
    GtkWidget* entry = find_descendant(s.w(pass), GTK_TYPE_ENTRY);
    ASSERT_TRUE(entry);
    gtk_widget_grab_focus(entry);
    // has_focus is true only once the window itself has the input focus, which the display grants
    // later. Being the window's focus widget is not enough, hence the wait.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(entry); }));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    // The password field has the focus and the user name field does not, so this one loop checks a
    // label in each state on the same plate.
    for (auto [field, name] : {std::pair{user, "Username"}, std::pair{pass, "Password"}}) {
        SCOPED_TRACE(name);
        GtkWidget* label = label_with(s.w(field), name);
        ASSERT_TRUE(label);
        EXPECT_TRUE(gtk_widget_is_visible(label));
        EXPECT_GT(standing_out(gtk_widget_get_toplevel(label), label), 20)
            << "the label's text reads on what is behind it";
    }
    // A press on the field's box beside its text puts the caret in the field.
    GtkWidget* box = gtk_widget_get_ancestor(find_descendant(s.w(user), GTK_TYPE_ENTRY), GTK_TYPE_EVENT_BOX);
    ASSERT_TRUE(box);
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // The event owns a reference to its window and gdk_event_free drops it, so one is taken here.
    // Without it the box's own window would lose a reference.
    press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
    press->button.button = 1;
    press->button.x = 4;
    press->button.y = 4;
    gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivered straight to the box instead of through the event queue, at 4,4 near its corner and
    // so beside the text. The focus is still in the password field at this point, so the wait
    // below can succeed only if the press moved it.
    gtk_widget_event(box, press);
    gdk_event_free(press);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_has_focus(find_descendant(s.w(user), GTK_TYPE_ENTRY)); }));
}

}  // namespace
}  // namespace tessal::client::gtk

namespace tessal::client::gtk {
namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. The text must have the
// form #rrggbb, since the channels are read at positions 1, 3 and 5; std::stoi or substr throws on
// a string that is too short. A channel of 80 hex is 128/255 = 0.502 and becomes about 0.216.
double luminance(const std::string& hex) {
    auto channel = [&](int at) {
        double c = std::stoi(hex.substr(static_cast<std::size_t>(at), 2), nullptr, 16) / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

// The lighter colour is always divided by the darker, so the order of the arguments does not
// matter. The ratio runs from 1 for equal colours to 1.05 / 0.05 = 21 for black on white.
double contrast(const std::string& a, const std::string& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Seven seeds, light and dark, each with two ways of making the palette, give 28 palettes. The
// checks do not stop at a failure, and their messages name the role, the seed and the mode, so one
// run shows all roles that fall short.
TEST(Palette, EveryColourRoleResolvesAndTextOnItsSurfaceReads) {
    namespace C = ui::Colors;
    const char* roles[] = {C::PRIMARY,
                           C::ON_PRIMARY,
                           C::SECONDARY,
                           C::ON_SECONDARY,
                           C::SECONDARY_CONTAINER,
                           C::ON_SECONDARY_CONTAINER,
                           C::PRIMARY_CONTAINER,
                           C::ON_PRIMARY_CONTAINER,
                           C::ERROR,
                           C::ON_ERROR,
                           C::ERROR_CONTAINER,
                           C::ON_ERROR_CONTAINER,
                           C::SURFACE,
                           C::ON_SURFACE,
                           C::ON_SURFACE_VARIANT,
                           C::OUTLINE,
                           C::OUTLINE_VARIANT,
                           C::SURFACE_CONTAINER_LOWEST,
                           C::SURFACE_CONTAINER_LOW,
                           C::SURFACE_CONTAINER,
                           C::SURFACE_CONTAINER_HIGH,
                           C::SURFACE_CONTAINER_HIGHEST};
    // Background first, then the text drawn on it. The limit for these is 4.5, the WCAG ratio for
    // normal text. The primary colour on the surface is checked apart with 3.0, the ratio for
    // large text and controls.
    const std::pair<const char*, const char*> pairs[] = {
        {C::PRIMARY, C::ON_PRIMARY},
        {C::SECONDARY_CONTAINER, C::ON_SECONDARY_CONTAINER},
        {C::SURFACE, C::ON_SURFACE},
        {C::PRIMARY_CONTAINER, C::ON_PRIMARY_CONTAINER},
        {C::ERROR_CONTAINER, C::ON_ERROR_CONTAINER},
        {C::SURFACE_CONTAINER, C::ON_SURFACE_VARIANT},
    };
    // The seeds the station offers.
    for (const char* seed : {"#6b3e66", "#017e84", "#71639e", "#1976D2", "#2E7D32", "#E64A19", "#303F9F"})
        for (bool dark : {false, true}) {
            // Derived from the seed alone, and as the page theme gives it (the seed as primary, a secondary).
            for (const Palette& p :
                 {make_palette(seed, dark), make_palette(seed, dark, seed, dark ? "#02c7b5" : "#017e84")}) {
                for (const char* r : roles)
                    EXPECT_FALSE(p.role(r).empty()) << r << " " << seed << (dark ? " dark" : " light");
                for (auto [bg, fg] : pairs)
                    EXPECT_GE(contrast(p.role(bg), p.role(fg)), 4.5)
                        << fg << " on " << bg << " " << seed << (dark ? " dark" : " light");
                // Text buttons, icons and switch tracks are drawn in the primary colour on the surface.
                EXPECT_GE(contrast(p.role(C::SURFACE), p.role(C::PRIMARY)), 3.0)
                    << "primary on surface " << seed << (dark ? " dark" : " light");
            }
        }
}

TEST(Palette, StyleSheetFillsEveryPlaceholderAndGtkReadsIt) {
    for (bool dark : {false, true}) {
        const Palette p = make_palette(DEFAULT_SEED, dark);
        const std::string css = global_css(p);
        SCOPED_TRACE(dark ? "dark" : "light");
        // A placeholder without a replacement would stay in the text as "${", and GTK could reject
        // or skip the rule it stands in.
        EXPECT_EQ(css.find("${"), std::string::npos);
        // A role that names no colour would leave a declaration without a value.
        EXPECT_EQ(css.find(": ;"), std::string::npos);
        EXPECT_EQ(css.find(":  "), std::string::npos);
        EXPECT_NE(css.find(".t-filled-button:hover { background-color: rgba("), std::string::npos);
        EXPECT_NE(css.find(",0.880); }"), std::string::npos) << "the opacity of a role is kept";
        EXPECT_NE(css.find("font-size: " + std::to_string(metrics::TEXT_SIZE) + "px"), std::string::npos);
        // The new provider comes with a reference that belongs to the caller. adopt takes that one
        // over without adding another, so it is released at the end of each round.
        GRef<GtkCssProvider> provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        int errors = 0;
        // Connected before the sheet is loaded, because the signal is emitted during loading. The
        // handler has no captures, so that it converts to a C function pointer, and gets its
        // counter through the user data.
        g_signal_connect(
            provider.get(), "parsing-error",
            G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError*, gpointer data) { ++*static_cast<int*>(data); }),
            &errors);
        EXPECT_TRUE(
            gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr));
        EXPECT_EQ(errors, 0);
    }
}

}  // namespace
}  // namespace tessal::client::gtk

namespace tessal::client::gtk {
namespace {

TEST(RendererLayer, ButtonStylePaddingAndShapeAreDrawnAsGiven) {
    ui::FilledButtonPtr plain, styled, stated;
    Station s([&](ui::Page& page) {
        plain = ui::FilledButton::make({.text = "Log in"});
        nlohmann::json style = {{"padding", ui::padding::symmetric(24, 18)}, {"shape", {{"radius", 4}}}};
        styled = ui::FilledButton::make({.text = "Log in", .style = style});
        // A map of states: the resting one is drawn.
        nlohmann::json states = {{"padding", {{"", ui::padding::symmetric(24, 18)}}}};
        stated = ui::FilledButton::make({.text = "Log in", .style = states});
        page.add(
            ui::Row::make({.vertical_alignment = ui::CrossAxisAlignment::START, .controls = {plain, styled, stated}}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return height_of(s.w(styled)) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    // The plain button sets the measure: if it is 40 high, the styled one must be at least 56. The
    // button with a map of states has to match the styled one exactly, since both were given the
    // same padding.
    EXPECT_GE(height_of(s.w(plain)), 40);
    EXPECT_GE(height_of(s.w(styled)), height_of(s.w(plain)) + 16);
    EXPECT_EQ(height_of(s.w(stated)), height_of(s.w(styled)));
    int radius = 0;
    // Reads the radius GTK ended up with for the widget, after all style sheets are applied, not
    // the value that was sent. The nullptr ends the variable argument list.
    gtk_style_context_get(gtk_widget_get_style_context(s.w(styled)), GTK_STATE_FLAG_NORMAL, "border-radius", &radius,
                          nullptr);
    EXPECT_EQ(radius, 4);
}

}  // namespace
}  // namespace tessal::client::gtk

namespace tessal::client::gtk {
namespace {

// The left edge of w measured from the left edge of in. It is negative when w begins further left,
// and stays 0 when GTK cannot translate between the two, for example before they are realized.
int x_in(GtkWidget* w, GtkWidget* in) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, in, 0, 0, &x, &y);
    return x;
}

int y_in(GtkWidget* w, GtkWidget* in) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, in, 0, 0, &x, &y);
    return y;
}

// Starts at the parent, so a scrolled window passed in is not its own answer. It returns the
// nearest one above, or null when there is none.
GtkScrolledWindow* scroller_above(GtkWidget* w) {
    for (w = gtk_widget_get_parent(w); w; w = gtk_widget_get_parent(w))
        if (GTK_IS_SCROLLED_WINDOW(w)) return GTK_SCROLLED_WINDOW(w);
    return nullptr;
}

// A table wider than the tab page it sits on keeps its minimum width and
// scrolls sideways with a bar under its rows; its last column, a pair of icon
// buttons, is whole in its column and can be brought into view.
TEST(RendererLayer, WideTableOnATabScrollsSidewaysWithABarUnderItsRows) {
    std::vector<ui::ControlPtr> columns;
    std::vector<ui::IconButtonPtr> actions;
    ui::ControlPtr table;
    Station s([&](ui::Page& page) {
        const char* sizes[] = {ui::DataColumnSize::L, ui::DataColumnSize::S, ui::DataColumnSize::S,
                               ui::DataColumnSize::M, ui::DataColumnSize::S};
        for (const char* size : sizes)
            columns.push_back(ui::DataColumn2::make({.size = size, .label = ui::Text::make({.value = "Heading"})}));
        std::vector<ui::ControlPtr> rows;
        for (int r = 0; r < 2; ++r) {
            std::vector<ui::ControlPtr> cells;
            // Four text cells and the cell of buttons added below make five, one for each of the
            // five columns.
            for (int c = 0; c < 4; ++c)
                cells.push_back(ui::DataCell::make({.content = ui::Text::make({.value = "de_DE"})}));
            std::vector<ui::ControlPtr> buttons;
            for (const char* icon : {"download_outlined", "close"}) {
                auto b = ui::IconButton::make({.icon = icon, .icon_size = 20, .tooltip = "Act"});
                buttons.push_back(b);
                actions.push_back(b);
            }
            cells.push_back(
                ui::DataCell::make({.content = ui::Row::make({.spacing = 0, .tight = true, .controls = buttons})}));
            rows.push_back(ui::DataRow2::make({.cells = cells}));
        }
        // The minimum width of 1100 is more than the station's window of 900 offers, so the table
        // has to scroll instead of fitting its columns in.
        table = ui::DataTable2::make({.min_width = 1100,
                                      .column_spacing = 12,
                                      .horizontal_margin = 12,
                                      .columns = columns,
                                      .rows = rows,
                                      .expand = true});
        auto body = ui::Column::make({.controls = {table}, .expand = true});
        page.add(
            ui::Tabs::make({.tabs = {ui::Tab::make({.text = "List", .content = body}),
                                     ui::Tab::make({.text = "Ordering", .content = ui::Text::make({.value = "b"})})},
                            .expand = true}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(columns.back())) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    GtkWidget* first = s.w(columns.front());
    GtkWidget* last = s.w(columns.back());
    // The distance from the left edge of the first column to the right edge of the last is the
    // width the columns really take. The table's own widget, in contrast, has to stay within the
    // window, as the next check demands.
    EXPECT_GE(x_in(last, first) + width_of(last), 1100) << "the columns are squeezed below the table's minimum width";
    EXPECT_LE(width_of(s.w(table)), width_of(s.window));
    GtkScrolledWindow* sw = scroller_above(first);
    ASSERT_TRUE(sw);
    GtkWidget* bar = gtk_scrolled_window_get_hscrollbar(sw);
    GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(sw));
    ASSERT_TRUE(gtk_widget_is_visible(bar)) << "no sideways scrollbar";
    EXPECT_GE(height_of(bar), 6);
    // Under the rows, not over them: a bar that only shows while the pointer
    // moves leaves the cut-off columns looking simply missing.
    EXPECT_GE(y_in(bar, GTK_WIDGET(sw)), y_in(viewport, GTK_WIDGET(sw)) + height_of(viewport));
    GtkAdjustment* adj = gtk_scrolled_window_get_hadjustment(sw);
    // The largest value an adjustment can take is its upper end less one page. With 1100 pixels of
    // content and 860 in view that is 240, which brings the last column to the right edge.
    gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    for (auto& b : actions) {
        GtkWidget* w = s.w(b);
        // Each button is measured twice: against its column, which would cut it if it were too
        // narrow, and against the viewport, which shows whether scrolling to the end really
        // uncovers it. The second pair holds only after the scroll above.
        EXPECT_GE(x_in(w, last), 0);
        EXPECT_LE(x_in(w, last) + width_of(w), width_of(last)) << "an action button is cut by its column";
        EXPECT_GE(x_in(w, viewport), 0);
        EXPECT_LE(x_in(w, viewport) + width_of(w), width_of(viewport))
            << "an action button cannot be scrolled into view";
        EXPECT_GE(width_of(w), 40);
    }
}

// A search bar that takes the free room of its row widens to it, and the
// height it is given is the bar's own.
TEST(RendererLayer, ExpandingSearchBarTakesTheRoomOfItsRow) {
    ui::SearchBarPtr search;
    ui::FilledButtonPtr button;
    ui::ControlPtr column;
    Station s([&](ui::Page& page) {
        search = ui::SearchBar::make({.bar_hint_text = "Search", .expand = true, .height = 40});
        button = ui::FilledButton::make({.text = "Import", .height = 40});
        column = ui::Column::make({.controls = {ui::Row::make({.spacing = 8, .controls = {search, button}}),
                                                ui::Text::make({.value = "below"})},
                                   .expand = true});
        page.add(column);
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(search)) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(150));
    GtkWidget* b = s.w(button);
    // The button's right edge has to be the column's right edge. Together with the next check,
    // where the search bar's end plus the spacing of 8 meets the button's start, this leaves the
    // search bar all the room that remains.
    EXPECT_EQ(x_in(b, s.w(column)) + width_of(b), width_of(s.w(column))) << "the row stops short of its column's edge";
    EXPECT_EQ(x_in(s.w(search), s.w(column)) + width_of(s.w(search)) + 8, x_in(b, s.w(column)));
    GtkWidget* entry = find_descendant(s.w(search), GTK_TYPE_ENTRY);
    // Climbs from the entry to the nearest event box, which is the drawn bar. Its height is
    // checked because the outer widget could have the given 40 while the bar inside stays smaller.
    GtkWidget* pill = entry;
    while (pill && !GTK_IS_EVENT_BOX(pill)) pill = gtk_widget_get_parent(pill);
    ASSERT_TRUE(pill);
    EXPECT_EQ(height_of(pill), 40);
}

// Where a tooltip goes, around a 40x40 anchor in a window at 100,100 of 600x400.
TEST(TooltipPlace, StaysInsideItsBoundsWithoutCoveringTheAnchorWhereItFits) {
    // The bounds reach from 100 to 700 across and from 100 to 500 down. A tip of 140 around an
    // anchor at 380 starts at 380 + 20 - 70 = 330. At 660 it would start at 610 and end at 750, so
    // it slides back to 560. Below an anchor at 460 it would end at 530, so it goes above, to 430.
    const GdkRectangle bounds{100, 100, 600, 400};
    struct Case {
        const char* what;
        GdkRectangle anchor;
        int width, height;
        GdkRectangle expected;
    } cases[] = {
        {"room all round: centred below", {380, 200, 40, 40}, 140, 30, {330, 240, 140, 30}},
        {"at the right edge: slid left", {660, 100, 40, 40}, 140, 30, {560, 140, 140, 30}},
        {"at the left edge: slid right", {100, 100, 40, 40}, 140, 30, {100, 140, 140, 30}},
        {"at the bottom: above", {380, 460, 40, 40}, 140, 30, {330, 430, 140, 30}},
        {"bottom right corner: above and slid left", {660, 460, 40, 40}, 140, 30, {560, 430, 140, 30}},
        {"no room above or below: kept inside", {380, 120, 40, 360}, 140, 30, {330, 470, 140, 30}},
        {"wider than the window: its left edge", {380, 200, 40, 40}, 700, 30, {100, 240, 700, 30}},
    };
    for (const auto& c : cases) {
        // The size must come back unchanged, even for the tip of 700 that is wider than its
        // bounds; placing moves a tooltip and does not shrink it. For the anchor 360 high neither
        // side has room, so the tip ends at the lower bound, 500 - 30 = 470, and covers part of
        // the anchor.
        GdkRectangle r = place_tooltip(c.anchor, c.width, c.height, bounds);
        EXPECT_TRUE(r.x == c.expected.x && r.y == c.expected.y && r.width == c.width && r.height == c.height)
            << c.what << ": " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

// The visible tooltip window of a display, with its text.
GtkWidget* shown_tooltip(GdkDisplay* display, std::string* text) {
    GtkWidget* found = nullptr;
    // Lists the toplevels of all displays in the process, hence the comparison with the wanted
    // display. The type hint tells a tooltip window from the others, and the mapped check leaves
    // out one that exists but is hidden.
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !found; t = t->next) {
        auto* w = GTK_WIDGET(t->data);
        if (gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_TOOLTIP && gtk_widget_get_mapped(w) &&
            gtk_widget_get_display(w) == display)
            found = w;
    }
    g_list_free(tops);
    // The text is written only when a tooltip was found. Otherwise the caller's string keeps what
    // it had, which the hover test uses to report the last tooltip it saw.
    if (found && text) {
        GtkWidget* label = find_descendant(found, GTK_TYPE_LABEL);
        *text = label ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }
    return found;
}

// A widget's rectangle on the screen, as the X server has its window.
GdkRectangle on_screen(GtkWidget* w) {
    GdkRectangle r{0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
    GtkWidget* top = gtk_widget_get_toplevel(w);
    gdk_window_get_origin(gtk_widget_get_window(top), &r.x, &r.y);
    int x = 0, y = 0;
    // The origin belongs to the toplevel's window, so the widget's offset within it is added. With
    // the window at 400,250 a button at 10,20 in it is at 410,270. For the toplevel itself there
    // is no offset to add.
    if (w != top) gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
    r.x += x, r.y += y;
    return r;
}

// Edges may touch: a tip that ends exactly at the window's right edge is inside.
bool inside(const GdkRectangle& r, const GdkRectangle& outer) {
    return r.x >= outer.x && r.y >= outer.y && r.x + r.width <= outer.x + outer.width &&
           r.y + r.height <= outer.y + outer.height;
}

std::string show(const GdkRectangle& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// Hovered with the real pointer, the header's last buttons, a second toggle
// at the window's right edge (as on the settings screen's card) and a button
// in the bottom right corner show their tooltips inside the window, also when
// a longer text follows a shorter one in GTK's one tooltip window. The window
// sits away from the screen's edges, so GTK's own keeping to the monitor does
// not hide the fault. This test's own display: no other test's window or
// pointer comes between.
TEST(RendererLayer, TooltipsShownByHoverStayInsideTheWindow) {
    // Needed before the display is opened here, which happens ahead of the station's own call.
    gui_env();
    GdkDisplay* display = gdk_display_open(tests::gtk::own_display().c_str());
    ASSERT_TRUE(display);
    ui::IconButtonPtr toggle, about, edge, corner;
    Station s(
        [&](ui::Page& page) {
            toggle = ui::IconButton::make({.icon = "dark_mode_outlined", .tooltip = "Switch to dark mode"});
            about = ui::IconButton::make({.icon = "info_outline", .tooltip = "About"});
            edge = ui::IconButton::make({.icon = "wb_sunny_outlined", .tooltip = "Switch to light mode"});
            corner =
                ui::IconButton::make({.icon = "close", .tooltip = "A longer tooltip than the toggle's, shown last"});
            auto bar = ui::AppBar::make({.title = ui::Text::make({.value = "Home"}), .actions = {toggle, about}});
            auto at_right = [](ui::ControlPtr c) {
                // The empty container takes the free width of the row and so pushes the button
                // against the right edge. The same trick in the column below pushes the last row
                // to the bottom.
                return ui::Row::make({.controls = {ui::Container::make({.expand = true}), std::move(c)}});
            };
            auto body =
                ui::Column::make({.controls = {at_right(edge), ui::Container::make({.expand = true}), at_right(corner)},
                                  .expand = true});
            page.add_view(ui::View::make({.route = "/", .padding = 0, .controls = {body}, .appbar = bar}));
            page.update();
        },
        {}, gdk_display_get_default_screen(display), {400, 250, 640, 420});
    ASSERT_TRUE(pump_until([&] {
        return gtk_widget_get_mapped(s.w(corner)) && gtk_widget_get_mapped(s.w(edge)) &&
               gtk_widget_get_mapped(s.w(about));
    }));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The order is part of the test: the short "About" comes first, so the longer texts that
    // follow have to be placed by their own size and not by that of the tooltip before.
    struct Hover {
        ui::IconButtonPtr* button;
        const char* text;
    } hovers[] = {{&about, "About"},
                  {&toggle, "Switch to dark mode"},
                  {&edge, "Switch to light mode"},
                  {&corner, "A longer tooltip than the toggle's, shown last"}};
    for (const auto& h : hovers) {
        GtkWidget* b = s.w(*h.button);
        GdkRectangle win;
        // The window manager places the window some time after the request, so its rectangle is
        // read again on each turn until it is where it was asked to be. The last reading stays in
        // win and is the bound for the tooltip.
        ASSERT_TRUE(pump_until([&] {
            win = on_screen(s.window);
            return win.x == 400 && win.y == 250 && win.width == 640;
        })) << "the window is at "
            << show(win);
        GdkRectangle br = on_screen(b);
        // Moves the display's pointer to the middle of the button, so the tooltip comes up through
        // GTK's own hover handling and delay rather than by a direct call.
        gdk_device_warp(pointer, gdk_display_get_default_screen(display), br.x + br.width / 2, br.y + br.height / 2);
        std::string text;
        GdkRectangle tip{};
        bool ok = pump_until([&] {
            GtkWidget* t = shown_tooltip(display, &text);
            // The tooltip of the button before may still be up for a while, so its text is
            // compared first. Its rectangle is judged only once the text belongs to the button
            // that is hovered now.
            if (!t || text != h.text) return false;
            tip = on_screen(t);
            return inside(tip, win);
        });
        EXPECT_TRUE(ok) << "\"" << h.text << "\" shows as \"" << text << "\" at " << show(tip) << ", the window is at "
                        << show(win) << ", the button at " << show(br);
    }
}

}  // namespace
}  // namespace tessal::client::gtk

namespace tessal::client::gtk {
namespace {

// A responsive row re-lays itself out in an idle after an allocation that
// crosses a breakpoint; the row can be removed before that idle runs, and on
// a busy station its memory is soon someone else's.
TEST(RendererLayer, AResponsiveRowRemovedBeforeItsRelayoutLeavesNothingBehind) {
    ui::ColumnPtr column;
    ui::ResponsiveRowPtr row;
    Station s([&](ui::Page& page) {
        row = ui::ResponsiveRow::make(
            {.controls = {ui::Text::make({.value = "a", .col = 6}), ui::Text::make({.value = "b", .col = 6})}});
        column = ui::Column::make({.controls = {row}});
        page.add(column);
        page.update();
    });
    // The id is noted before the row is removed, because the later waits ask the renderer whether
    // it still has a widget under that id.
    const int row_id = row->id();
    GtkWidget* grid = s.w(row);
    ASSERT_TRUE(GTK_IS_GRID(grid));
    // Until nothing is left to run: the first allocation's own re-layout is done.
    auto run_pending = [] {
        // Runs what is ready without blocking. The limit on the turns keeps the loop from going on
        // forever when some source is ready again each time.
        for (int i = 0; i < 100000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    };
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(grid) > 1; }));
    run_pending();

    // The removal waits in the renderer's inbox, the loop held meanwhile.
    asio::post(s.rt->loop(), [&] {
        // Runs on the runtime's loop, where the logic changes its controls. The update puts the
        // removal into the renderer's inbox.
        column->remove_child(row);
        column->update();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Sleeps instead of pumping on purpose: one turn of the main loop could already apply the
    // removal, and the row has to be still there for the allocation below. The deadline is shared
    // with the later wait for the removal.
    while (!s.renderer->messages_waiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(s.renderer->messages_waiting());
    // An allocation across a breakpoint queues the re-layout.
    int min = 0, natural = 0;
    // GTK expects a widget to be asked for its preferred size before it is allocated and warns
    // otherwise. The natural height found here is used for the allocation.
    gtk_widget_get_preferred_width(grid, &min, &natural);
    gtk_widget_get_preferred_height(grid, &min, &natural);
    // Picks a width on the other side of 576 from the present one, so the breakpoint is crossed in
    // either case: a row of 860 gets 300, one of 400 gets 1300.
    const int across = gtk_widget_get_allocated_width(grid) < 576 ? 1300 : 300;
    GdkRectangle other{0, 0, across, std::max(natural, 1)};
    // Filled: the allocation is taken as given, not cut to the natural width.
    gtk_widget_set_halign(grid, GTK_ALIGN_FILL);
    gtk_widget_size_allocate(grid, &other);

    // One source at a time: the removal first, then the memory the row had
    // is taken and overwritten, as on a busy station, before the idles run.
    while (s.renderer->widget_of(row_id) && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s.renderer->widget_of(row_id), nullptr);
    // Blocks of 16 to 256 bytes in steps of 8, 64 of each, make 1984 blocks. They are all held at
    // once so that the allocator has to hand out memory freed a moment ago, and are filled with
    // 0xff so that a leftover pointer read from it would not look valid.
    std::vector<std::unique_ptr<unsigned char[]>> reuse;
    for (std::size_t size = 16; size <= 256; size += 8)
        for (int i = 0; i < 64; ++i) {
            reuse.emplace_back(new unsigned char[size]);
            std::fill_n(reuse.back().get(), size, 0xff);
        }
    // Now the idle of the re-layout has its turn, if it is still queued. One that still pointed to
    // the removed row would work on the overwritten blocks, so these are released only afterwards.
    run_pending();
    reuse.clear();

    // The page goes on: another row comes and is laid out.
    std::atomic<bool> added{false};
    ui::ResponsiveRowPtr again;
    asio::post(s.rt->loop(), [&] {
        again = ui::ResponsiveRow::make({.controls = {ui::Text::make({.value = "c"})}});
        column->append("controls", again);
        column->update();
        added = true;
    });
    // added is read first: the logic sets it after again has been assigned, so the pointer is not
    // touched from this thread before it is complete.
    ASSERT_TRUE(pump_until([&] { return added && s.w(again) && gtk_widget_get_allocated_width(s.w(again)) > 1; }));
}

// The children a box holds now, in order, without the spacers of its alignment.
std::vector<GtkWidget*> packed_children(GtkWidget* box) {
    // A spacer is known by the "tessal-spacer" data set on it. Leaving these out lets a test
    // compare the order of the real children whatever alignment the box has.
    std::vector<GtkWidget*> out;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* k = kids; k; k = k->next)
        if (!g_object_get_data(G_OBJECT(k->data), "tessal-spacer")) out.push_back(GTK_WIDGET(k->data));
    g_list_free(kids);
    return out;
}

// A restyle applies every property of every control again, and a line, a
// stack or a grid is packed again when its alignment or a child's place
// changes. A child that stays is left in its parent, only moved: one taken
// out and put back is unrealized, and a web view in it then shows nothing
// until its page draws again.
TEST(RendererLayer, ChildrenThatStayAreNotTakenOutWhenTheirParentIsPackedAgain) {
    ui::ContainerPtr kept, badge;
    ui::TextPtr a, b;
    ui::RowPtr row;
    ui::StackPtr stack;
    ui::Page* page_ptr = nullptr;
    Station s([&](ui::Page& page) {
        page_ptr = &page;
        kept = ui::Container::make({.bgcolor = ui::Colors::PRIMARY, .width = 80, .height = 40});
        badge = ui::Container::make({.bgcolor = ui::Colors::ERROR, .width = 10, .height = 10, .top = 0, .right = 0});
        stack = ui::Stack::make({.controls = {kept, badge}});
        a = ui::Text::make({.value = "a"});
        b = ui::Text::make({.value = "b"});
        // This alignment puts spacers between the children, so a later change to CENTER has to
        // pack the row anew even for children that stay.
        row = ui::Row::make({.alignment = ui::MainAxisAlignment::SPACE_AROUND, .controls = {a, stack, b}});
        auto column = ui::Column::make({.alignment = ui::MainAxisAlignment::CENTER, .controls = {row}, .col = 12});
        page.add(ui::Container::make({.content = ui::ResponsiveRow::make({.controls = {column}}), .expand = true}));
        page.update();
    });
    GtkWidget* kw = s.w(kept);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(kw); }));
    // Taking a widget out of its parent unrealizes it, so this count shows whether kept was ever
    // removed, even if it was put back at once. It is connected after the widget is mapped and
    // therefore starts from a realized state.
    int unrealized = 0;
    g_signal_connect(kw, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer d) { ++*static_cast<int*>(d); }),
                     &unrealized);
    auto applied = [&] { return !s.renderer->messages_waiting(); };
    // Makes a change and waits until the renderer has dealt with it. The counter is read before
    // the change, so a message applied earlier does not count, and the inbox has to be empty too,
    // because one change can arrive as several messages.
    auto after = [&](std::function<void()> change) {
        const auto before = s.renderer->messages_applied();
        change();
        return pump_until([&] { return s.renderer->messages_applied() > before && applied(); });
    };

    ASSERT_TRUE(after([&] {
        page_ptr->set_theme_mode(ui::theme_mode::DARK);
        page_ptr->update();
    }));
    // Shows that the restyle really took place. Without this a count of zero below would also fit
    // a theme change that never arrived.
    EXPECT_EQ(s.renderer->tree().page_props().value("theme_mode", ""), "dark");
    EXPECT_EQ(unrealized, 0) << "restyled";

    // Another order, an alignment with other spacers, the badge placed elsewhere.
    ASSERT_TRUE(after([&] {
        // Three changes in one update: the order of the row's children, its spacers, and the
        // position of a child of the stack. Each of them makes a parent of kept pack its children
        // again.
        row->set_controls({b, stack, a});
        row->set_alignment(ui::MainAxisAlignment::CENTER);
        badge->set_left(0);
        page_ptr->update();
    }));
    EXPECT_EQ(packed_children(s.w(row)), (std::vector<GtkWidget*>{s.w(b), s.w(stack), s.w(a)}));
    // The stack keeps its first child as the bin's child and places the badge over it, so kept
    // must still be that same widget.
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(s.w(stack))), kw);
    EXPECT_EQ(gtk_widget_get_parent(s.w(badge)), s.w(stack));
    EXPECT_EQ(unrealized, 0) << "packed again";

    // A child that leaves does go; one that comes is put in its place.
    auto c = ui::Text::make({.value = "c"});
    ASSERT_TRUE(after([&] {
        // Both a and b leave and c comes, while the stack stays but moves to the front. The count
        // of unrealized has to stay 0 through this as well.
        row->set_controls({stack, c});
        page_ptr->update();
    }));
    EXPECT_EQ(packed_children(s.w(row)), (std::vector<GtkWidget*>{s.w(stack), s.w(c)}));
    EXPECT_EQ(unrealized, 0);
}

// Widgets of one style text are drawn with one shared sheet; a restyle (a
// theme change) reaches every widget of it, and a widget whose own style
// changes moves on alone, the others keeping their look.
TEST(RendererLayer, WidgetsOfOneStyleShareASheetAndEachFollowsItsOwnChanges) {
    ui::ContainerPtr a, b;
    ui::Page* page_ptr = nullptr;
    Station s([&](ui::Page& page) {
        page_ptr = &page;
        a = ui::Container::make({.bgcolor = ui::Colors::PRIMARY, .width = 40, .height = 40});
        b = ui::Container::make({.bgcolor = ui::Colors::PRIMARY, .width = 40, .height = 40});
        page.add(ui::Row::make({.controls = {a, b}}));
        page.update();
    });
    GtkWidget* wa = s.w(a);
    GtkWidget* wb = s.w(b);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(wa) && gtk_widget_get_mapped(wb); }));
    auto bg = [](GtkWidget* w) {
        GdkRGBA* c = nullptr;
        // GTK returns a copy of the colour that the caller has to free, and the text made from it
        // is freed apart with g_free. Comparing the texts is enough, since the tests only ask
        // whether two colours are the same.
        gtk_style_context_get(gtk_widget_get_style_context(w), GTK_STATE_FLAG_NORMAL, "background-color", &c, nullptr);
        gchar* text = gdk_rgba_to_string(c);
        std::string out = text;
        g_free(text);
        gdk_rgba_free(c);
        return out;
    };
    // Like the helper of the test before, but it also sends the page's update, so the callers only
    // state the change.
    auto after = [&](std::function<void()> change) {
        const auto before = s.renderer->messages_applied();
        change();
        page_ptr->update();
        return pump_until([&] { return s.renderer->messages_applied() > before && !s.renderer->messages_waiting(); });
    };
    // Equal provider pointers mean that both widgets are drawn with one sheet object, not with two
    // of equal content. The null check comes first, since two widgets without a sheet would
    // compare equal as well.
    ASSERT_NE(style::provider(wa), nullptr);
    EXPECT_EQ(style::provider(wa), style::provider(wb));
    const std::string light = bg(wa);
    EXPECT_EQ(bg(wb), light);

    ASSERT_TRUE(after([&] { page_ptr->set_theme_mode(ui::theme_mode::DARK); }));
    const std::string dark = bg(wb);
    EXPECT_NE(dark, light) << "the dark primary";
    EXPECT_EQ(bg(wa), dark);
    EXPECT_EQ(style::provider(wa), style::provider(wb));

    ASSERT_TRUE(after([&] { a->set_bgcolor(ui::Colors::ERROR); }));
    EXPECT_NE(bg(wa), dark);
    EXPECT_EQ(bg(wb), dark) << "the widget that shared the sheet keeps its colour";
    EXPECT_NE(style::provider(wa), style::provider(wb));

    // Back at the old colour, a must find the sheet that b uses and share it again. Making a new
    // sheet of the same content would pass the colour check and fail the pointer check.
    ASSERT_TRUE(after([&] { a->set_bgcolor(ui::Colors::PRIMARY); }));
    EXPECT_EQ(bg(wa), dark);
    EXPECT_EQ(style::provider(wa), style::provider(wb));
}

// A column of a given width keeps it when a text in it is longer: the text
// wraps inside instead of widening the column to its own length.
TEST(RendererLayer, AColumnOfAGivenWidthWrapsALongTextInside) {
    ui::ColumnPtr card;
    ui::TextPtr message;
    const std::string long_text =
        "Connection failed: the server cannot be reached at 127.0.0.1:18599, check the address and that the server "
        "runs";
    Station s([&](ui::Page& page) {
        message = ui::Text::make({.value = long_text});
        card =
            ui::Column::make({.horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                              .scroll = ui::ScrollMode::AUTO,
                              .controls = {ui::Container::make({.padding = ui::padding::all(12), .content = message})},
                              .width = 420});
        page.add(ui::Container::make({.alignment = ui::alignment::CENTER, .content = card, .expand = true}));
        page.update();
    });
    ASSERT_TRUE(pump_until([&] { return width_of(s.w(card)) > 1 && width_of(s.w(message)) > 1; }));
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(width_of(s.w(card)), 420);
    // The container's padding of 12 on both sides leaves 420 - 24 = 396 for the text. The line
    // count below shows that the text got there by wrapping and was not simply cut.
    EXPECT_LE(width_of(s.w(message)), 420 - 24);
    EXPECT_GT(pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(s.w(message)))), 1);
}

// A key press as the window gets it from the keyboard.
void press_key(GtkWidget* window, guint keyval) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // The event takes its own reference to the window, which gdk_event_free drops again at the
    // end.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(window))));
    // Handed to GTK's main dispatcher, so the key takes the same way through grabs and focus as
    // one from the queue. The call is synchronous, but what the logic does about it still has to
    // be waited for.
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// A pointer click through the X server (XTest) at the middle of a widget,
// made once the toolkit has seen the pointer arrive there (a press it gets
// first goes to where it last knew the pointer to be).
std::atomic<bool> pointer_arrived{false};
// The spot the pointer is expected at, in screen coordinates. It is global, like the flag above,
// because the event handler is a plain function pointer and can capture nothing.
int pointer_x = 0, pointer_y = 0;

void click_on(GtkWidget* w) {
    GtkWidget* top = gtk_widget_get_toplevel(w);
    int ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    gtk_widget_translate_coordinates(w, top, gtk_widget_get_allocated_width(w) / 2,
                                     gtk_widget_get_allocated_height(w) / 2, &x, &y);
    pointer_x = ox + x, pointer_y = oy + y;
    pointer_arrived = false;
    // The X server sends motion only to windows that ask for it, and a toplevel need not have done
    // so. Without this the arrival might never be seen.
    gtk_widget_add_events(top, GDK_POINTER_MOTION_MASK);
    // Sits in front of GTK for the time of the wait. It notes an event at exactly the expected
    // spot and then passes each event on, without which the whole interface would stand still.
    gdk_event_handler_set(
        +[](GdkEvent* e, gpointer) {
            double rx = 0, ry = 0;
            if ((e->type == GDK_MOTION_NOTIFY || e->type == GDK_ENTER_NOTIFY) &&
                gdk_event_get_root_coords(e, &rx, &ry) && static_cast<int>(rx) == pointer_x &&
                static_cast<int>(ry) == pointer_y)
                pointer_arrived = true;
            gtk_main_do_event(e);
        },
        nullptr, nullptr);
    // From beside the place, so that arriving there is a motion even when the pointer already was.
    const std::string move = "xdotool mousemove " + std::to_string(pointer_x + 3) + " " + std::to_string(pointer_y) +
                             " mousemove " + std::to_string(pointer_x) + " " + std::to_string(pointer_y);
    ASSERT_EQ(std::system(move.c_str()), 0) << move;
    const bool arrived = pump_until([] { return pointer_arrived.load(); });
    // GTK's normal dispatch is put back before the result is asserted, because a failing ASSERT
    // returns at once and would leave the handler above in place. It returns from this function
    // only, so the calling test goes on.
    gdk_event_handler_set(
        +[](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    ASSERT_TRUE(arrived) << "the pointer's arrival at " << pointer_x << "," << pointer_y;
    ASSERT_EQ(std::system("xdotool click 1"), 0);
}

// A dialog that is not modal (the About box) leaves the page usable: Escape
// closes it, and a click outside its card closes it and reaches the page
// too, so that none is spent on closing it. A modal one keeps both.
TEST(RendererLayer, ADialogThatIsNotModalClosesWithEscapeAndPassesAClickOutsideOn) {
    tests::gtk::gui_env_own_display();  // pointer clicks no other test's window takes
    std::atomic<int> pressed{0};
    ui::FilledButtonPtr behind;
    ui::Page* page_ptr = nullptr;
    Station s([&](ui::Page& page) {
        page_ptr = &page;
        behind = ui::FilledButton::make({.text = "Behind", .on_click = [&](ui::Event&) { ++pressed; }});
        page.add(ui::Row::make({.controls = {behind}}));
        page.update();
    });
    auto make = [](bool modal) {
        return ui::AlertDialog::make({.modal = modal,
                                      .title = ui::Text::make({.value = modal ? "Quit?" : "About"}),
                                      .actions = {ui::TextButton::make({.text = "Close"})}});
    };
    auto shown = [&](const ui::ControlPtr& d) { return s.w(d) && gtk_widget_get_mapped(s.w(d)); };
    // The page has heard of the dismissal (it takes the dialog off its list).
    auto page_has_no_dialog = [&] {
        // Asks on the runtime's loop, where the page's list of dialogs is changed. The answer is
        // -1 until it comes, and a wait that runs out gives false. It is shared with the posted
        // function, so that a late answer still has a place to go.
        auto none = std::make_shared<std::atomic<int>>(-1);
        asio::post(s.rt->loop(), [&, none] { *none = page_ptr->dialogs().empty() ? 1 : 0; });
        pump_until([&] { return none->load() >= 0; });
        return none->load() == 1;
    };
    auto about = make(false);
    page_ptr->show_dialog(about);
    ASSERT_TRUE(pump_until([&] { return shown(about); }));
    press_key(s.window, GDK_KEY_Escape);
    EXPECT_TRUE(pump_until([&] { return !shown(about); })) << "Escape";
    // The same dialog object is shown again next. The page must have taken it off its list first,
    // or the second showing would run into the first one's closing.
    ASSERT_TRUE(pump_until(page_has_no_dialog));

    page_ptr->show_dialog(about);
    ASSERT_TRUE(pump_until([&] { return shown(about); }));
    // The button lies outside the dialog's card, so one click has to do two things, and each is
    // waited for on its own because their order is not fixed.
    click_on(s.w(behind));
    EXPECT_TRUE(pump_until([&] { return pressed.load() == 1; })) << "the click reached the page";
    EXPECT_TRUE(pump_until([&] { return !shown(about); })) << "and closed the dialog";

    auto quit = make(true);
    page_ptr->show_dialog(quit);
    ASSERT_TRUE(pump_until([&] { return shown(quit); }));
    press_key(s.window, GDK_KEY_Escape);
    click_on(s.w(behind));
    // Nothing is supposed to happen here, so there is no condition to wait for. The loop runs for
    // half a second, in which a wrong closing or a click that got through would show; pressed
    // keeps the 1 from before.
    tests::gtk::pump_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(shown(quit));
    EXPECT_EQ(pressed.load(), 1);
}

// The parameters are taken by value because a coroutine can go on after its caller has returned,
// and references would then dangle. The picker and the outcome are kept alive by their shared
// pointers.
asio::awaitable<void> save_task(std::shared_ptr<ui::FilePicker> picker, ui::SaveFileOptions options,
                                std::shared_ptr<std::pair<std::atomic<bool>, std::string>> outcome) {
    try {
        // A cancelled dialog gives no path and becomes "<cancelled>"; an exception becomes its
        // text after "error: ". The test can so compare every ending as one string.
        auto path = co_await picker->save_file(std::move(options));
        outcome->second = path.value_or("<cancelled>");
    } catch (const std::exception& e) {
        outcome->second = std::string("error: ") + e.what();
    }
    // Set last: the reader looks at the string only after it has seen this flag, so the string
    // must be complete by then.
    outcome->first = true;
}

TEST(RendererLayer, TheSaveDialogCopiesTheNamedLogFileItselfAndNothingElse) {
    // A writable array, because mkdtemp replaces the six X in place with the name it has made.
    char tmpl[] = "/tmp/tessal-save-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path dir = tmpl;
    const char* had = std::getenv("PELMAR_DB_DIR");
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv. An
    // unset variable is kept apart from an empty one, so that the end of the test can restore
    // either state.
    const std::optional<std::string> saved_db = had ? std::optional<std::string>(had) : std::nullopt;
    ::setenv("PELMAR_DB_DIR", (dir / "data").c_str(), 1);
    // Asked for after the variable has been set, so that the log is written for the test's own
    // data folder and not among the user's files.
    const auto logs = core::journalkit::logs_dir();
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(dir / "out");
    std::string content;
    // The shift binds tighter than the comparison, so this makes 3 * 1048576 = 3145728 bytes. The
    // i / 509 term shifts the pattern as it goes: byte 1 is 13, and byte 509 is (6617 + 1) & 255 =
    // 218. A block that is lost, doubled or swapped in the copy therefore shows up.
    for (int i = 0; i < 3 << 20; ++i) content += static_cast<char>((i * 13 + i / 509) & 0xff);
    std::ofstream(logs / "2024-05-01.log", std::ios::binary) << content;
    std::ofstream(dir / "data" / "mobile.db", std::ios::binary) << "not a log";

    ui::Page* page_ptr = nullptr;
    std::shared_ptr<ui::FilePicker> picker;
    Station s([&](ui::Page& page) {
        page_ptr = &page;
        picker = ui::FilePicker::make();
        page.add_service(picker);
        page.add(ui::Text::make({.value = "Logs"}));
        page.update();
    });
    // Asks for a save of `source`, picks dir/out/name in the dialog, returns what the logic got.
    auto save_as = [&](const std::filesystem::path& source, const std::string& name) {
        auto outcome = std::make_shared<std::pair<std::atomic<bool>, std::string>>();
        ui::SaveFileOptions options{
            .file_name = name, .src_log_file = source.string(), .src_size = static_cast<std::int64_t>(content.size())};
        // The task is started on the runtime's loop while this thread goes on to answer the
        // dialog. Options and outcome are captured by value, so the task does not depend on the
        // locals of this call.
        asio::post(s.rt->loop(), [&, options, outcome] {
            page_ptr->run_task([picker, options, outcome] { return save_task(picker, options, outcome); });
        });
        // Without a dialog to answer, the call ends here with a text that matches none of the
        // expected results.
        if (!tests::gtk::answer_save_dialog((dir / "out").string(), name)) return std::string("no dialog");
        EXPECT_TRUE(pump_until([&] { return outcome->first.load(); }));
        return outcome->second;
    };

    EXPECT_EQ(save_as(logs / "2024-05-01.log", "copy.log"), (dir / "out" / "copy.log").string());
    {
        std::ifstream in(dir / "out" / "copy.log", std::ios::binary);
        // Compared inside EXPECT_TRUE, so that a failure prints the short message instead of two
        // texts of three megabytes.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content) << "the copy differs";
    }
    // A path the protocol names that is no log file: refused, nothing written.
    EXPECT_EQ(save_as(dir / "data" / "mobile.db", "other.log"),
              "error: Only the station's own log files can be exported");
    // The refusal is returned only after the dialog was answered, since save_as would otherwise
    // have given "no dialog". So a target had already been picked, and it is worth checking that
    // no file was created there.
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "other.log"));

    // The environment belongs to the whole process, so the variable goes back to its old value, or
    // is removed if there was none, before other tests run.
    if (saved_db) ::setenv("PELMAR_DB_DIR", saved_db->c_str(), 1);
    else ::unsetenv("PELMAR_DB_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessal::client::gtk
