#include "models/storefile.hpp"

#include <set>

#include "core/logging.hpp"

namespace tessal::models::storefile {

namespace {
constexpr core::logging::ModuleLogger log{"models.storefile"};

void rename_legacy_tables(base::Engine& engine) {
    engine.write([](base::Session& s) {
        std::set<std::string> names;
        {
            SQLite::Statement q(s.db(), "SELECT name FROM sqlite_master WHERE type='table'");
            while (q.executeStep()) names.insert(q.getColumn(0).getString());
        }
        for (const auto& [older, current] : detail::LEGACY_TABLE_RENAMES) {
            if (!names.count(older) || names.count(current)) continue;
            s.exec("ALTER TABLE " + base::quote_ident(older) + " RENAME TO " + base::quote_ident(current));
            log().info("表已重命名 %s → %s", older, current);
        }
    });
}

}  // namespace

LocalDb::LocalDb(std::filesystem::path dir, LocalDbOptions options)
    : data_dir((std::filesystem::create_directories(dir), dir)),
      db_path(data_dir / base::DB_NAME),
      engine_(std::make_shared<base::Engine>(db_path.string())) {
    rename_legacy_tables(*engine_);
    // Every table whose module is linked: register them before creating.
    users::register_tables();
    models::settings::register_tables();
    models::languages::register_tables();
    models::devices::register_tables();
    base::create_all(*engine_);
    accounts = std::make_unique<models::store::AccountStore>(engine_, data_dir, options.accounts);
    languages = std::make_unique<models::languages::LanguageStore>(engine_);
    settings = std::make_unique<models::settings::SettingsStore>(engine_);
    devices = std::make_unique<models::devices::DeviceStore>(engine_);
    service_store = std::make_unique<models::stationkit::LocalServiceStore>(engine_);
    stationkit = std::make_unique<models::stationkit::LocalServices>(
        *devices, *service_store, settings.get(),
        models::stationkit::LocalServicesOptions{.auto_start_in_background = true});
}

LocalDb::~LocalDb() = default;

void LocalDb::close() {
    if (stationkit) stationkit->wait_auto_start();
    engine_->dispose();
}

}  // namespace tessal::models::storefile
