// The keyring path against a private session bus: a Secret Service that owns
// its name but never answers must not hang the station.
#include "models/secrets.hpp"

#include <cstdlib>
#include <filesystem>
#include <signal.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;
using tessal::models::secrets::SecretCodec;

namespace {

// Runs one dbus-daemon for the life of a test. An empty address is the sign that it did not start,
// so tests check it before they connect. The daemon forks away from the test process, which is why
// its pid is kept and the destructor has to end it.
struct PrivateBus {
    std::string address;
    int pid = 0;
    GDBusConnection* silent = nullptr;

    PrivateBus() {
        auto r = tessal::core::process::run(
            {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, {});
        // Address and pid both go to descriptor 1, one per line. With fewer than two lines the
        // members keep their empty and zero values.
        auto lines = tessal::core::text::split(r.out, '\n');
        if (!r.ok() || lines.size() < 2) return;
        address = tessal::core::text::trim(lines[0]);
        // Text that is no number becomes 0, which the destructor skips: kill() with pid 0 would
        // signal the test's own process group.
        pid = static_cast<int>(tessal::core::text::to_int(lines[1]).value_or(0));
    }
    ~PrivateBus() {
        if (silent) {
            g_dbus_connection_close_sync(silent, nullptr, nullptr);
            g_object_unref(silent);
        }
        if (pid > 0) ::kill(pid, SIGTERM);
    }

    // Owns org.freedesktop.secrets and drops every call made to it.
    bool own_silent_service() {
        GError* error = nullptr;
        // The message bus flag makes GIO say Hello to the daemon first; without that the bus would
        // refuse RequestName.
        silent = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!silent) {
            g_error_free(error);
            return false;
        }
        // Installed before the name is requested, so no caller can reach the name while GIO would
        // still answer for it. A null result swallows the message, and since the filter owns what
        // it is given, it must unref it first. Replies pass through, or RequestName below would
        // run into its 5000 ms limit.
        g_dbus_connection_add_filter(
            silent,
            +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            nullptr, nullptr);
        GVariant* reply =
            g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            g_error_free(error);
            return false;
        }
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        return code == 1;  // primary owner
    }
};

}  // namespace

TEST(SecretService, SilentServiceFallsBackToTheFileKey) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(bus.own_silent_service());
    auto dir = fs::temp_directory_path() / ("tessal-secret-service-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same pid could already hold a key file and
    // make the exists() check below meaningless.
    fs::remove_all(dir);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    {
        // The inner scope destroys the codec before the bus address is unset and its directory
        // removed. The 500 ms limit bounds the wait for the mute service.
        SecretCodec codec(dir, {.use_keyring = true, .keyring_timeout = std::chrono::milliseconds(500)});
        auto sealed = codec.protect("live-session");
        EXPECT_EQ(codec.key_source(), "file");
        EXPECT_NE(sealed, "live-session");
        EXPECT_EQ(codec.reveal(sealed), "live-session");
        EXPECT_TRUE(fs::exists(dir / SecretCodec::KEY_FILE));
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir);
}

TEST(SecretService, NoServiceOnTheBusUsesTheFileKey) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    auto dir = fs::temp_directory_path() / ("tessal-secret-none-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    {
        SecretCodec codec(dir);
        EXPECT_EQ(codec.reveal(codec.protect("pw")), "pw");
        EXPECT_EQ(codec.key_source(), "file");
        // Text that protect() did not produce is handed back unchanged, and an empty secret stays
        // empty instead of being sealed.
        EXPECT_EQ(codec.reveal("legacy clear"), "legacy clear");
        EXPECT_EQ(codec.protect(""), "");
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir);
}
