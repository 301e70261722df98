/*
 * Keeps one secret per data folder in the Secret Service through libsecret's blocking calls.
 * Lookup and store build the same key from the folder's path, and each runs its call beside a
 * helper thread that cancels it once the limit has passed. A cancelled call comes back as an
 * ordinary error text.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/keyring.hpp"

namespace tessal::platform::keyring {

namespace {

// Lookup and store both match entries by this schema's name and its one attribute. Changing either
// would leave entries stored earlier unfound.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.tessal.StoreKey",
        SECRET_SCHEMA_NONE,
        {{"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// Cancels a GCancellable when the guarded call takes too long.
class Watchdog {
public:
    Watchdog(GCancellable* c, std::chrono::milliseconds limit)
        : thread_([this, c, limit] {
              std::unique_lock lock(m_);
              // wait_for() gives false only if the limit passed with done_ still unset, so a call
              // that finished in time is not cancelled.
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(c);
          }) {}
    // Wakes the thread and waits for it to end. After the join nothing touches the cancellable any
    // more.
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last so that the mutex, condition and flag exist before the thread that uses them
    // starts.
    std::thread thread_;
};

// Different spellings of one folder must give one key: "/srv/./data" and "/srv/x/../data" both
// become "/srv/data". Links are not resolved.
std::string folder_key(const std::filesystem::path& data_dir) {
    return std::filesystem::absolute(data_dir).lexically_normal().string();
}

}  // namespace

bool reachable() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a && *a;
}

Lookup find(const std::filesystem::path& data_dir, std::chrono::milliseconds limit) {
    const std::string dir = folder_key(data_dir);
    g_autoptr(GError) error = nullptr;
    std::unique_ptr<gchar, decltype(&secret_password_free)> found(nullptr, &secret_password_free);
    {
        g_autoptr(GCancellable) cancel = g_cancellable_new();
        // Declared after `cancel` so that it is destroyed first: its thread is joined before the
        // cancellable is released.
        Watchdog dog(cancel, limit);
        found.reset(secret_password_lookup_sync(key_schema(), cancel, &error, "data_dir", dir.c_str(), nullptr));
    }
    Lookup out;
    // No error and no text means that nothing is stored; both fields then stay empty.
    if (error) out.error = error->message;
    else if (found) out.secret = found.get();
    return out;
}

std::optional<std::string> store(const std::filesystem::path& data_dir, const std::string& secret,
                                 std::chrono::milliseconds limit) {
    const std::string dir = folder_key(data_dir);
    g_autoptr(GError) error = nullptr;
    gboolean ok;
    {
        g_autoptr(GCancellable) cancel = g_cancellable_new();
        Watchdog dog(cancel, limit);
        ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tessal local store key",
                                        secret.c_str(), cancel, &error, "data_dir", dir.c_str(), nullptr);
    }
    if (!ok || error) return std::string(error ? error->message : "?");
    return std::nullopt;
}

}  // namespace tessal::platform::keyring
