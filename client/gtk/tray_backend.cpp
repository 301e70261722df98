#include "client/gtk/tray_backend.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/gtk/gobject.hpp"
#include "platform/tray_dbus.hpp"

namespace tessal::client::gtk {

namespace {

namespace tray = platform::tray;

// The few AppIndicator entry points the icon needs, taken from the library
// loaded at run time (no link-time dependency on it).
struct IndicatorApi {
    void* (*new_indicator)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
};
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_PASSIVE = 0;
constexpr int STATUS_ACTIVE = 1;

template <class F>
void bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn) throw std::runtime_error(std::string("AppIndicator library lacks ") + name);
}

// Runs fn on the GTK main thread (the one that iterates the default main
// context). Always queued: g_main_context_invoke would run it at once on a
// thread that manages to acquire an idle context.
template <class F>
void on_gtk_thread(F fn) {
    auto* heap = new F(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer d) -> gboolean {
            (*static_cast<F*>(d))();
            return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer d) { delete static_cast<F*>(d); });
    g_source_attach(source, nullptr);
    g_source_unref(source);  // the context holds it now
}

// State shared by the icon object, its loop thread and the GTK main thread.
struct IconState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> actions;
    bool stop = false;
    bool shown = false;
    std::optional<std::string> failure;
    // GTK side, touched on the GTK main thread only.
    GRef<GObject> indicator;
    GRef<GtkWidget> menu;
    std::vector<std::pair<GtkWidget*, std::function<void()>>> items;
    std::filesystem::path icon_dir;
    std::optional<std::size_t> default_index;
    // The items' actions, for the bus thread (which must not read `items`).
    std::vector<std::function<void()>> actions_of_items;
    GRef<GDBusConnection> bus;
    guint filter = 0;

    void post(std::function<void()> fn) {
        std::lock_guard lk(mu);
        if (stop) return;
        actions.push_back(std::move(fn));
        cv.notify_all();
    }
};

struct ItemRef {
    std::weak_ptr<IconState> state;
    std::size_t index;
};

// The indicator's object path: the library's prefix and the icon's name.
constexpr const char* ITEM_PATH_PREFIX = "/org/ayatana/NotificationItem/";

struct Activation {
    std::weak_ptr<IconState> state;
    std::string path;
};

// A click on the icon reaches the item as Activate (which AppIndicator does
// not offer) or SecondaryActivate (which it answers only for a target shown
// in the menu, and the default item is hidden): both are taken here, on the
// bus's worker thread, and run the default item's action on the tray loop.
GDBusMessage* take_activation(GDBusConnection* bus, GDBusMessage* msg, gboolean incoming, gpointer d) {
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    auto* a = static_cast<Activation*>(d);
    const std::string member = g_dbus_message_get_member(msg) ? g_dbus_message_get_member(msg) : "";
    if (g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") != 0 ||
        g_strcmp0(g_dbus_message_get_path(msg), a->path.c_str()) != 0 ||
        (member != "Activate" && member != "SecondaryActivate" && member != "XAyatanaSecondaryActivate"))
        return msg;
    if (auto s = a->state.lock()) {
        std::function<void()> action;
        {
            std::lock_guard lk(s->mu);
            if (s->default_index && *s->default_index < s->actions_of_items.size())
                action = s->actions_of_items[*s->default_index];
        }
        if (action) s->post(std::move(action));
    }
    if (!(g_dbus_message_get_flags(msg) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        auto reply = GRef<GDBusMessage>::adopt(g_dbus_message_new_method_reply(msg));
        g_dbus_connection_send_message(bus, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    // A filter that drops a message owns it and must release it.
    g_object_unref(msg);
    return nullptr;
}

class IndicatorIcon : public tray::Icon {
public:
    IndicatorIcon(const IndicatorApi& api, std::string name, const tray::Image& image, std::string title,
                  std::vector<tray::MenuItem> menu)
        : api_(api),
          name_(std::move(name)),
          title_(std::move(title)),
          menu_(std::move(menu)),
          state_(std::make_shared<IconState>()) {
        // The indicator takes its picture from a file: write it into a folder of our own.
        std::string dir = (std::filesystem::temp_directory_path() / "tessal-tray-XXXXXX").string();
        if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot create the tray icon folder");
        state_->icon_dir = dir;
        icon_path_ = (state_->icon_dir / (name_ + ".png")).string();
        GRef<GdkPixbuf> pix =
            GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                            image.height, image.width * 4, nullptr, nullptr));
        g_autoptr(GError) err = nullptr;
        if (!pix || !gdk_pixbuf_save(pix.get(), icon_path_.c_str(), "png", &err, nullptr)) {
            std::string why = err ? err->message : "bad image";
            std::filesystem::remove_all(state_->icon_dir);
            throw std::runtime_error("cannot write the tray icon: " + why);
        }
    }

    ~IndicatorIcon() override { stop(); }

    void run() override {
        on_gtk_thread([api = api_, state = state_, name = name_, title = title_, icon = icon_path_, menu = menu_]() {
            show(api, state, name, title, icon, menu);
        });
        std::unique_lock lk(state_->mu);
        for (;;) {
            state_->cv.wait(lk, [this] { return state_->stop || state_->failure || !state_->actions.empty(); });
            if (state_->failure) throw std::runtime_error(*state_->failure);
            if (state_->stop) return;
            auto fn = std::move(state_->actions.front());
            state_->actions.pop_front();
            lk.unlock();
            fn();
            lk.lock();
        }
    }

    void stop() override {
        {
            std::lock_guard lk(state_->mu);
            if (state_->stop) return;
            state_->stop = true;
            state_->cv.notify_all();
        }
        on_gtk_thread([api = api_, state = state_] { hide(api, state); });
    }

    void set_labels(const std::vector<std::string>& labels) override {
        on_gtk_thread([state = state_, labels] {
            for (std::size_t i = 0; i < labels.size() && i < state->items.size(); ++i)
                gtk_menu_item_set_label(GTK_MENU_ITEM(state->items[i].first), labels[i].c_str());
        });
    }

    void notify(const std::string& message, const std::string& title) override {
        // An indicator has no balloon of its own: the desktop's notification service shows it.
        platform::tray_dbus::notify(title, message, {.app_name = "Dazo", .timeout = std::chrono::seconds(10)});
    }

private:
    static void show(const IndicatorApi& api, const std::shared_ptr<IconState>& state, const std::string& name,
                     const std::string& title, const std::string& icon, const std::vector<tray::MenuItem>& menu) {
        {
            std::lock_guard lk(state->mu);
            if (state->stop) return;
        }
        // The library watches for the tray host and asks for the session bus at
        // once, and its item is lost for good when the host answers first. With
        // the bus already connected its own request needs no round trip to the
        // bus, and comes back before the host's answer does.
        auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        void* ind = api.new_indicator(name.c_str(), icon.c_str(), CATEGORY_APPLICATION_STATUS);
        if (!ind) {
            std::lock_guard lk(state->mu);
            state->failure = "AppIndicator refused the icon";
            state->cv.notify_all();
            return;
        }
        state->indicator = GRef<GObject>::adopt(static_cast<GObject*>(ind));
        api.set_icon_full(ind, icon.c_str(), title.c_str());
        api.set_title(ind, title.c_str());
        state->menu = GRef<GtkWidget>::take(gtk_menu_new());
        GtkWidget* gmenu = state->menu.get();
        for (std::size_t i = 0; i < menu.size(); ++i) {
            GtkWidget* item = gtk_menu_item_new_with_label(menu[i].label.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), item);
            if (menu[i].visible) gtk_widget_show(item);
            {
                std::lock_guard lk(state->mu);
                if (menu[i].is_default && !state->default_index) state->default_index = i;
                state->actions_of_items.push_back(menu[i].action);
            }
            state->items.emplace_back(item, menu[i].action);
            g_signal_connect_data(
                item, "activate", callback(+[](GtkMenuItem*, gpointer d) {
                    auto* ref = static_cast<ItemRef*>(d);
                    if (auto s = ref->state.lock()) s->post(s->items[ref->index].second);
                }),
                new ItemRef{state, i}, +[](gpointer d, GClosure*) { delete static_cast<ItemRef*>(d); },
                static_cast<GConnectFlags>(0));
        }
        api.set_menu(ind, GTK_MENU(gmenu));
        // The indicator serves its item on the shared session connection.
        if (bus) {
            state->bus = bus;
            state->filter = g_dbus_connection_add_filter(
                bus.get(), take_activation, new Activation{state, std::string(ITEM_PATH_PREFIX) + name},
                +[](gpointer d) { delete static_cast<Activation*>(d); });
        }
        api.set_status(ind, STATUS_ACTIVE);
        std::lock_guard lk(state->mu);
        state->shown = true;
    }

    static void hide(const IndicatorApi& api, const std::shared_ptr<IconState>& state) {
        if (state->bus) {
            g_dbus_connection_remove_filter(state->bus.get(), state->filter);
            state->bus.reset();
        }
        if (state->indicator) {
            api.set_status(state->indicator.get(), STATUS_PASSIVE);
            state->indicator.reset();
        }
        if (state->menu) {
            gtk_widget_destroy(state->menu.get());
            state->menu.reset();
        }
        state->items.clear();
        std::error_code ec;
        std::filesystem::remove_all(state->icon_dir, ec);
    }

    IndicatorApi api_;
    std::string name_;
    std::string title_;
    std::vector<tray::MenuItem> menu_;
    std::string icon_path_;
    std::shared_ptr<IconState> state_;
};

class IndicatorBackend : public tray::Backend {
public:
    void load() override {
        std::lock_guard lk(mu_);
        if (loaded_) return;
        const char* chosen = std::getenv(tray::BACKEND_ENV);
        if (chosen && *chosen && std::string(chosen) != "appindicator")
            throw std::runtime_error(std::string("tray back end \"") + chosen + "\" is not available here");
        const auto ns = tray::appindicator_namespace();
        std::vector<const char*> libs = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
        if (ns == "AppIndicator3") std::swap(libs[0], libs[1]);
        std::string errors;
        for (const char* name : libs) {
            void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!lib) {
                errors += std::string(errors.empty() ? "" : "; ") + ::dlerror();
                continue;
            }
            bind(lib, "app_indicator_new", api_.new_indicator);
            bind(lib, "app_indicator_set_status", api_.set_status);
            bind(lib, "app_indicator_set_menu", api_.set_menu);
            bind(lib, "app_indicator_set_title", api_.set_title);
            bind(lib, "app_indicator_set_icon_full", api_.set_icon_full);
            loaded_ = true;
            return;
        }
        throw std::runtime_error("no AppIndicator library: " + errors);
    }

    std::unique_ptr<tray::Icon> create_icon(const std::string& name, const tray::Image& image, const std::string& title,
                                            std::vector<tray::MenuItem> menu) override {
        IndicatorApi api;
        {
            std::lock_guard lk(mu_);
            if (!loaded_) throw std::runtime_error("the AppIndicator library is not loaded");
            api = api_;
        }
        if (image.width <= 0 || image.height <= 0 ||
            image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
            throw std::runtime_error("tray image has the wrong size");
        return std::make_unique<IndicatorIcon>(api, name, image, title, std::move(menu));
    }

private:
    std::mutex mu_;
    bool loaded_ = false;
    IndicatorApi api_;
};

}  // namespace

std::shared_ptr<platform::tray::Backend> make_tray_backend() { return std::make_shared<IndicatorBackend>(); }

}  // namespace tessal::client::gtk
