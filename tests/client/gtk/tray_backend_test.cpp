// One real AppIndicator run: a private session bus with a StatusNotifier
// watcher of our own, GTK on Xvfb, the tray logic over the AppIndicator back
// end. The icon registers with the watcher and its menu, read and clicked
// over D-Bus, holds the tray's items.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>

#include "client/gtk/tray_backend.hpp"
#include "core/desktop/noticedock.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/core/desktop/support.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "ui/testing/test_client.hpp"

namespace nd = tessal::core::noticedock;
namespace tray = tessal::platform::tray;
namespace gt = tessal::tests::gtk;
using namespace tessal::tests::desktop;
using namespace std::chrono_literals;

namespace {

// A D-Bus call answered while the GTK loop of this thread keeps running (the
// indicator serves its menu from that loop).
GVariant* call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, bool quiet = false) {
    struct Out {
        GVariant* v = nullptr;
        bool done = false;
        std::string error;
    } out;
    g_dbus_connection_call(
        c, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            auto* o = static_cast<Out*>(d);
            GError* err = nullptr;
            o->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
            if (err) o->error = err->message, g_error_free(err);
            o->done = true;
        },
        &out);
    gt::pump_until([&] { return out.done; }, 10s);
    if (!out.v && !quiet) ADD_FAILURE() << method << ": " << out.error;
    return out.v;
}

GVariant* property(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
                   const char* name, bool quiet = false) {
    GVariant* r =
        call(c, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), quiet);
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
}

struct MenuEntry {
    int id;
    std::string label;
    bool visible;
};

std::vector<MenuEntry> menu_of(GDBusConnection* c, const std::string& dest, const std::string& menu_path) {
    const char* props[] = {"label", "visible", nullptr};
    GVariant* r =
        call(c, dest, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props));
    std::vector<MenuEntry> out;
    if (!r) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* boxed = g_variant_get_child_value(kids, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* p = nullptr;
        g_variant_get_child(item, 0, "i", &id);
        p = g_variant_get_child_value(item, 1);
        MenuEntry e{id, "", true};
        const gchar* label = nullptr;
        if (g_variant_lookup(p, "label", "&s", &label)) e.label = label;
        gboolean vis = TRUE;
        if (g_variant_lookup(p, "visible", "b", &vis)) e.visible = vis;
        out.push_back(e);
        g_variant_unref(p);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

}  // namespace

TEST(AppIndicatorTray, RegistersWithTheWatcherAndServesItsMenu) {
    ScratchDir scratch;
    PrivateBus bus;  // before GTK: the indicator connects to this bus
    BusPeer watcher(scratch.path() / "watcher.log", {"--watcher", "org.kde.StatusNotifierWatcher"});
    // The application root: the catalogues, for the relabelling below.
    std::filesystem::create_directories(scratch.path() / "root" / "data");
    std::filesystem::copy(std::filesystem::path(TESSAL_SOURCE_ROOT) / "lingokit", scratch.path() / "root" / "lingokit",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(std::filesystem::path(TESSAL_SOURCE_ROOT) / "data" / "languages.csv",
                               scratch.path() / "root" / "data" / "languages.csv");
    EnvVar root("PELMAR_APP_ROOT", (scratch.path() / "root").string());
    gt::gui_env();
    ASSERT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), bus.address());

    tray::set_backend(tessal::client::gtk::make_tray_backend());
    nd::detail::reset_for_tests();
    ASSERT_TRUE(nd::tray_ok());
    EXPECT_TRUE(nd::linux_sni_watcher_present());
    EXPECT_EQ(nd::linux_appindicator_ns(), "AyatanaAppIndicator3");

    tessal::ui::testing::TestClient client([](tessal::ui::Page& page) { page.update(); });
    std::atomic<int> abouts{0};
    std::atomic<int> shows{0};
    std::atomic<bool> about_on_gtk{false};
    const auto gtk_thread = std::this_thread::get_id();
    auto dock = std::make_unique<nd::NoticeDock>(
        client.page(), nd::NoticeDockOptions{.on_show = [&] { ++shows; },
                                             .on_about =
                                                 [&] {
                                                     about_on_gtk = std::this_thread::get_id() == gtk_thread;
                                                     ++abouts;
                                                 }});
    ASSERT_TRUE(dock->ensure_started());

    // The indicator registers once the GTK loop has built it.
    ASSERT_TRUE(gt::pump_until([&] { return !watcher.records().empty(); }, 15s)) << "no registration";
    std::istringstream rec(watcher.records()[0]);
    std::string word, sender, path;
    rec >> word >> sender >> path;
    ASSERT_EQ(word, "item") << watcher.records()[0];

    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_TRUE(c) << (err ? err->message : "");

    GVariant* title = property(c, sender, path, "org.kde.StatusNotifierItem", "Title");
    ASSERT_TRUE(title);
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "Dazo");
    g_variant_unref(title);
    GVariant* status = property(c, sender, path, "org.kde.StatusNotifierItem", "Status");
    ASSERT_TRUE(status);
    EXPECT_STREQ(g_variant_get_string(status, nullptr), "Active");
    g_variant_unref(status);
    GVariant* menu = property(c, sender, path, "org.kde.StatusNotifierItem", "Menu");
    ASSERT_TRUE(menu);
    const std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);

    // The menu is put on the bus by a step of its own, which may come after the item's registration.
    const char* no_props[] = {nullptr};
    ASSERT_TRUE(gt::pump_until(
        [&] {
            GVariant* r = call(c, sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, no_props), true);
            if (r) g_variant_unref(r);
            return r != nullptr;
        },
        15s))
        << "the menu is not served at " << menu_path;
    const auto entries = menu_of(c, sender, menu_path);
    std::vector<std::string> shown;
    int about_id = -1;
    bool toggle_hidden = false;
    for (const auto& e : entries) {
        if (e.visible) shown.push_back(e.label);
        if (e.label == "About") about_id = e.id;
        if (e.label == "Show / Hide") toggle_hidden = !e.visible;
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Show", "Hide", "Quit", "About"}));
    EXPECT_TRUE(toggle_hidden);

    // A click on "About" reaches the tray's callback, off the GTK thread.
    ASSERT_GE(about_id, 0);
    GVariant* r = call(c, sender, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", about_id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    EXPECT_TRUE(gt::pump_until([&] { return abouts.load() == 1; }, 10s));
    EXPECT_FALSE(about_on_gtk.load());

    // Activating the icon runs the hidden default item: the first hides the
    // window into the tray, the next brings it back. Hosts send either call.
    for (const char* method : {"Activate", "SecondaryActivate"}) {
        SCOPED_TRACE(method);
        const bool was_parked = dock->parked();
        GVariant* a = call(c, sender, path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10));
        if (a) g_variant_unref(a);
        EXPECT_TRUE(gt::pump_until([&] { return dock->parked() != was_parked; }, 10s));
    }
    // The show reaches its callback after the window is back: wait for it.
    EXPECT_TRUE(gt::pump_until([&] { return shows.load() == 1; }, 10s)) << shows.load();

    // A language switch relabels the menu the desktop shows.
    const std::string before = tessal::core::translation::lingokit::get_lang();
    tessal::core::translation::lingokit::init_lingokit("zh_CN");
    dock->relabel();
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& e : menu_of(c, sender, menu_path))
            if (e.visible) out.push_back(e.label);
        return out;
    };
    EXPECT_TRUE(gt::pump_until(
        [&] {
            return labels() == std::vector<std::string>{"显示", "隐藏", "退出", "关于"};
        },
        10s))
        << labels().size();
    tessal::core::translation::lingokit::init_lingokit(before);

    // Stopping takes the icon away and ends the tray thread.
    dock->stop();
    EXPECT_TRUE(gt::pump_until([&] { return dock->wait_tray_thread_ended(1ms); }, 10s));
    EXPECT_TRUE(gt::pump_until(
        [&] {
            GVariant* s = property(c, sender, path, "org.kde.StatusNotifierItem", "Status", true);
            if (!s) return true;  // the item is gone altogether
            const bool passive = std::string(g_variant_get_string(s, nullptr)) == "Passive";
            g_variant_unref(s);
            return passive;
        },
        10s));
    dock.reset();
    g_object_unref(c);
    tray::set_backend(nullptr);
    nd::detail::reset_for_tests();
}
