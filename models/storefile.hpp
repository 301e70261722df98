#pragma once
// The opened local database: mobile.db in the data folder, older table names
// carried over, missing tables created, and every store built on one engine.
#include <filesystem>
#include <memory>
#include <string>

#include "models/base.hpp"
#include "models/devices.hpp"
#include "models/languages.hpp"
#include "models/settings.hpp"
#include "models/stationkit.hpp"
#include "models/stationkit_store.hpp"
#include "models/store.hpp"

namespace tessal::models::storefile {

struct LocalDbOptions {
    store::AccountStoreOptions accounts = {};
};

class LocalDb {
public:
    // Catches nothing: a failure of any step (a missing seed file among them)
    // propagates and no LocalDb is made. A file this station never wrote
    // (another program's database, tables of our names with other columns)
    // is refused untouched; the renames, new tables and columns and the seeds
    // commit together, so a failure leaves the file as it was.
    explicit LocalDb(std::filesystem::path data_dir, LocalDbOptions options = {});
    ~LocalDb();
    LocalDb(const LocalDb&) = delete;
    LocalDb& operator=(const LocalDb&) = delete;

    const std::filesystem::path data_dir;
    const std::filesystem::path db_path;
    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

    // Built in this order on the shared engine.
    std::unique_ptr<models::store::AccountStore> accounts;
    std::unique_ptr<models::languages::LanguageStore> languages;
    std::unique_ptr<models::settings::SettingsStore> settings;
    std::unique_ptr<models::devices::DeviceStore> devices;
    std::unique_ptr<models::stationkit::LocalServiceStore> service_store;
    // The service runtime on those three; its auto-start runs in the background.
    std::unique_ptr<models::stationkit::LocalServices> stationkit;

    // Releases the engine's pooled connections.
    void close();

private:
    std::shared_ptr<base::Engine> engine_;
};

namespace detail {
// Older table names and their current ones, applied in this order.
inline constexpr std::pair<const char*, const char*> LEGACY_TABLE_RENAMES[] = {
    {"devices", "local_devices"}, {"settings", "local_settings"}, {"languages", "local_languages"}};
}  // namespace detail

}  // namespace tessal::models::storefile
