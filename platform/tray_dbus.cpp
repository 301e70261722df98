#include "platform/tray_dbus.hpp"

#include <stdexcept>

#if defined(__linux__)
#include <gio/gio.h>
#endif

namespace tessal::platform::tray_dbus {

std::string body_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

#if defined(__linux__)

namespace {

// A private connection: closed before its reference goes, as unref alone
// leaves it to the finaliser to close whenever the last user lets go.
struct Owned {
    GDBusConnection* conn = nullptr;
    ~Owned() {
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
    }
};

// err stays the caller's (a g_autoptr, freed as the throw leaves its scope).
[[noreturn]] void fail(const GError* err, const char* what) {
    throw std::runtime_error(std::string(what) + ": " + (err ? err->message : "unknown error"));
}

// A cancellable that fires after the time-out, so that the connection step
// (which has no time-out of its own) cannot hang on a bus that never answers.
// Released by hand in order: the thread is joined before its context goes.
struct Watchdog {
    GCancellable* cancel = g_cancellable_new();
    GSource* source = nullptr;
    GMainContext* ctx = g_main_context_new();
    GThread* thread = nullptr;
    explicit Watchdog(std::chrono::milliseconds timeout) {
        source = g_timeout_source_new(static_cast<guint>(timeout.count()));
        g_source_set_callback(
            source,
            +[](gpointer c) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(c));
                return G_SOURCE_REMOVE;
            },
            cancel, nullptr);
        g_source_attach(source, ctx);
        thread = g_thread_new(
            "dbus-watchdog",
            +[](gpointer self) -> gpointer {
                auto* w = static_cast<Watchdog*>(self);
                while (!g_cancellable_is_cancelled(w->cancel)) g_main_context_iteration(w->ctx, TRUE);
                return nullptr;
            },
            this);
    }
    ~Watchdog() {
        g_cancellable_cancel(cancel);
        g_main_context_wakeup(ctx);
        g_thread_join(thread);
        g_source_destroy(source);
        g_source_unref(source);
        g_main_context_unref(ctx);
        g_object_unref(cancel);
    }
};

Owned connect(Watchdog& dog) {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, dog.cancel, &err);
    if (!address) fail(err, "no session bus");
    Owned o;
    o.conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, dog.cancel, &err);
    if (!o.conn) fail(err, "cannot connect to the session bus");
    return o;
}

int ms(std::chrono::milliseconds t) { return static_cast<int>(std::max<long long>(1, t.count())); }

}  // namespace

bool name_has_owner(const std::string& name, std::chrono::milliseconds timeout) {
    Watchdog dog(timeout);
    Owned o = connect(dog);
    g_autoptr(GError) err = nullptr;
    if (!g_utf8_validate(name.c_str(), -1, nullptr)) throw std::runtime_error("bus name is not UTF-8");
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(o.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, ms(timeout), dog.cancel, &err);
    if (!reply) fail(err, "NameHasOwner failed");
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    return owned;
}

unsigned notify(const std::string& summary, const std::string& body, const NotifyOptions& options) {
    Watchdog dog(options.timeout);
    Owned o = connect(dog);
    g_autoptr(GError) err = nullptr;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Not auto-started: a session without a notification service answers at
    // once instead of waiting for an activation that cannot happen.
    // Texts from the page may hold bytes that are no UTF-8; D-Bus refuses those.
    g_autofree gchar* app = g_utf8_make_valid(options.app_name.c_str(), -1);
    g_autofree gchar* sum = g_utf8_make_valid(summary.c_str(), -1);
    g_autofree gchar* text = g_utf8_make_valid(body_markup(body).c_str(), -1);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        o.conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susssasa{sv}i)", app, 0u, "", sum, text, &actions, &hints, -1), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, ms(options.timeout), dog.cancel, &err);
    if (!reply) fail(err, "Notify failed");
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    return id;
}

#else

bool name_has_owner(const std::string&, std::chrono::milliseconds) {
    throw std::runtime_error("no D-Bus on this system");
}
unsigned notify(const std::string&, const std::string&, const NotifyOptions&) {
    throw std::runtime_error("no D-Bus on this system");
}

#endif

}  // namespace tessal::platform::tray_dbus
