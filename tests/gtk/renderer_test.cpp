// The renderer as a protocol client: properties patch the same widgets, user
// actions go back as events, surfaces sit above the page and the web view's
// overlay switch hides it without losing it.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "client/gtk/renderer.hpp"
#include "tests/gtk/gui_env.hpp"
#include "ui/controls.hpp"
#include "ui/runtime.hpp"

namespace tessal::client::gtk {
namespace {

using tests::gtk::gui_env;
using tests::gtk::pump_until;

// A logic page on its own thread, drawn by a renderer in a window.
struct Station {
    // The renderer's end of the channel; the other end goes to the runtime, so the two sides meet
    // only through it.
    std::shared_ptr<ui::transport::Endpoint> client_end;
    std::unique_ptr<ui::Runtime> rt;
    // Runs rt->run() while the thread that made the Station keeps the GTK main loop, so a test
    // must pump that loop to see what the logic did.
    std::thread logic;
    GtkWidget* window = nullptr;
    std::unique_ptr<Renderer> renderer;
    std::atomic<bool> built{false};

    // Order matters: gui_env() has GTK started before any widget is made, and the constructor
    // returns only after the first frame is reported or the wait runs out. By then main has
    // normally filled in the controls that a test captured by reference, and their widgets can be
    // looked up.
    explicit Station(std::function<void(ui::Page&)> main) {
        gui_env();
        auto [logic_end, client] = ui::transport::make_channel();
        client_end = client;
        rt = std::make_unique<ui::Runtime>(logic_end);
        rt->start([this, main](ui::Page& p) {
            main(p);
            built = true;
        });
        logic = std::thread([this] { rt->run(); });
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        RendererOptions ro;
        ro.window = GTK_WINDOW(window);
        renderer = std::make_unique<Renderer>(client_end, ro);
        gtk_container_add(GTK_CONTAINER(window), renderer->root());
        gtk_widget_show(window);
        bool framed = false;
        renderer->on_first_frame([&framed] { framed = true; });
        renderer->start();
        EXPECT_TRUE(pump_until([&] { return framed; }));
    }
    ~Station() {
        // stop() comes first because join() waits for run() to return. The renderer goes before
        // the window that holds its root widget.
        rt->stop();
        logic.join();
        renderer.reset();
        gtk_widget_destroy(window);
    }
    // Looks the widget up afresh by control id, so comparing two calls shows whether a widget was
    // replaced. The result can be null, which is why the waits below test it before use.
    GtkWidget* w(const ui::ControlPtr& c) { return renderer->widget_of(c->id()); }
};

// Depth first, and w itself counts as a match; null when nothing under w has the type. Only the
// list is freed, since the widgets still belong to their container.
GtkWidget* find_descendant(GtkWidget* w, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* k = kids; k && !found; k = k->next) found = find_descendant(GTK_WIDGET(k->data), type);
    g_list_free(kids);
    return found;
}

// A widget counts as its own ancestor, and a null w gives false.
bool is_ancestor(GtkWidget* anc, GtkWidget* w) {
    for (; w; w = gtk_widget_get_parent(w))
        if (w == anc) return true;
    return false;
}

TEST(Renderer, PatchesTheSameWidgetsAndSendsUserActionsBack) {
    // The handlers capture these locals by reference, so they are declared before the Station:
    // destroyed in reverse order, they outlive its logic thread.
    std::shared_ptr<ui::Text> label;
    std::shared_ptr<ui::FilledButton> button;
    std::shared_ptr<ui::TextField> amount;
    std::shared_ptr<ui::Checkbox> box;
    // The handlers run on the logic side while the test polls from the GTK thread, hence a lock
    // for the string and atomics for the rest.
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
        amount = ui::TextField::make({.label = "Amount", .input_filter = ui::InputFilter{"[0-9]", true, ""},
                                      .on_change = [&](ui::Event& e) {
                                          std::lock_guard lk(mu);
                                          typed = e.text();
                                      }});
        box = ui::Checkbox::make({.value = false, .label = "Print", .on_change = [&](ui::Event& e) { checked = e.data == true; }});
        page.add(ui::Column::make({.controls = {label, button, amount, box}}));
        page.update();
    });
    GtkWidget* text_widget = s.w(label);
    ASSERT_TRUE(GTK_IS_LABEL(text_widget));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(text_widget)), "before");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(s.w(button))), nullptr);  // drawn with its own label inside

    gtk_button_clicked(GTK_BUTTON(s.w(button)));
    // The click travels to the logic and the new text comes back as a patch, so the loop has to
    // run. The handler counts before it changes the label, so once "after" shows, the count is
    // already 1.
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_label_get_text(GTK_LABEL(text_widget))) == "after"; }));
    EXPECT_EQ(clicks.load(), 1);
    EXPECT_EQ(s.w(label), text_widget);  // patched in place, not rebuilt

    GtkWidget* entry = find_descendant(s.w(amount), GTK_TYPE_ENTRY);
    ASSERT_TRUE(entry);
    // The filter works in the entry itself: "12ab3" is "123" at once, before the loop runs. Only
    // the change event needs the wait below.
    gtk_entry_set_text(GTK_ENTRY(entry), "12ab3");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "123");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lk(mu);
        return typed == "123";
    }));
    // The logic holds the typed value without sending it back.
    ASSERT_TRUE(pump_until([&] { return amount->value() == std::optional<std::string>("123"); }));

    // The box starts at false, so this is a real change; GTK emits no toggle for a state already
    // set.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.w(box)), TRUE);
    ASSERT_TRUE(pump_until([&] { return checked.load(); }));

    // A value set by the logic shows without being reported as typed.
    amount->set_value("77");
    amount->update();
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "77"; }));
    // An event that must not come cannot be waited for, so the loop runs for 100 ms to let a
    // wrongly reported "77" reach typed.
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    // Declared after s, so it is released before the Station joins the logic thread, which may
    // need mu in on_change.
    std::lock_guard lk(mu);
    EXPECT_EQ(typed, "123");
}

TEST(Renderer, SurfacesLieAboveTheWebViewWhichTheOverlaySwitchHides) {
    std::shared_ptr<ui::WebViewLinux> web;
    std::shared_ptr<ui::PopupMenuButton> menu;
    std::shared_ptr<ui::PopupMenuItem> entry;
    std::atomic<int> opened{0}, chosen{0};
    // Kept so that the test can open and close the dialog after main has returned; s keeps the
    // runtime going meanwhile.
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
    // Finding the type by name needs no WebKit header, but the name is known only once the type is
    // registered, so this follows the first frame.
    GtkWidget* view = find_descendant(holder, g_type_from_name("WebKitWebView"));
    ASSERT_TRUE(view);
    EXPECT_TRUE(gtk_widget_get_visible(view));

    // A dialog is a child of the root overlay, not of the page under it.
    auto dialog = ui::AlertDialog::make({.title = ui::Text::make({.value = "Quit?"})});
    page_ptr->show_dialog(dialog);
    ASSERT_TRUE(pump_until([&] { return s.w(dialog) && gtk_widget_get_visible(s.w(dialog)); }));
    EXPECT_EQ(gtk_widget_get_parent(s.w(dialog)), root);
    EXPECT_FALSE(is_ancestor(s.w(dialog), view));

    // The overlay switch hides the native view and keeps it (and its page).
    web->set_overlay_visible(false);
    web->update();
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(view); }));
    EXPECT_EQ(s.w(web), holder);
    EXPECT_TRUE(is_ancestor(holder, view));
    web->set_overlay_visible(true);
    web->update();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(view); }));

    page_ptr->close(dialog);
    // Either outcome counts as closed: the widget is gone, or it is still there but hidden.
    ASSERT_TRUE(pump_until([&] { return !s.w(dialog) || !gtk_widget_get_visible(s.w(dialog)); }));

    // An open menu is a surface of the root too; choosing closes it.
    gtk_button_clicked(GTK_BUTTON(s.w(menu)));
    ASSERT_TRUE(pump_until([&] { return opened.load() == 1; }));
    GtkWidget* item_widget = s.w(entry);
    // Climbs from the item to the widget directly under the root, whatever lies between. If the
    // item is not under the root, the climb passes the window and ends at null, which the
    // assertion catches.
    GtkWidget* surface = item_widget;
    while (surface && gtk_widget_get_parent(surface) != root) surface = gtk_widget_get_parent(surface);
    ASSERT_TRUE(surface);
    EXPECT_TRUE(gtk_widget_get_visible(surface));
    gtk_button_clicked(GTK_BUTTON(find_descendant(item_widget, GTK_TYPE_BUTTON)));
    ASSERT_TRUE(pump_until([&] { return chosen.load() == 1; }));
    // A closed menu must have left the root, not merely be hidden.
    EXPECT_NE(gtk_widget_get_parent(surface), root);
}

}  // namespace
}  // namespace tessal::client::gtk
