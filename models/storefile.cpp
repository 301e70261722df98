#include "models/storefile.hpp"

#include <sqlite3.h>

#include <map>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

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

// The columns every layout of a table has had since its first one, under its
// current name: a table of one of our names without them is another program's.
// Columns the stores add to older files are not among them.
const std::map<std::string, std::vector<std::string>, std::less<>>& settled_columns() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> columns = {
        {"dazo_server", {"id", "host"}},
        {"dazo_database", {"id", "server_id", "name"}},
        {"dazo_users", {"id", "database_id", "username"}},
        {"local_settings", {"key", "value"}},
        {"local_languages", {"id", "name", "code"}},
        {"local_devices", {"id", "name"}},
        {"device_types", {"id", "name", "identifier"}},
        {"device_connection_types", {"id", "name", "identifier"}},
        {"stationkit", {"id", "name", "identifier"}},
    };
    return columns;
}

std::string current_name(const std::string& name) {
    for (const auto& [older, current] : detail::LEGACY_TABLE_RENAMES)
        if (name == older) return current;
    return name;
}

// Why the file is no database this station wrote, or none when it is one or
// holds no table yet. Only the names of our tables are looked at, so the
// work stays small whatever the file holds.
std::optional<std::string> foreign_reason(SQLite::Database& db) {
    std::set<std::string> ours;
    for (const auto& t : base::registered_tables()) ours.insert(t.name);
    for (const auto& [older, current] : detail::LEGACY_TABLE_RENAMES) ours.insert(older);
    std::vector<std::string> found;
    {
        std::string marks;
        for (std::size_t i = 0; i < ours.size(); ++i) marks += i ? ", ?" : "?";
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN (" + marks + ")");
        int i = 0;
        for (const auto& name : ours) q.bind(++i, name);
        while (q.executeStep()) found.push_back(q.getColumn(0).getString());
    }
    if (found.empty()) {
        SQLite::Statement any(db,
                              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                              "ESCAPE '\\' LIMIT 1");
        if (!any.executeStep()) return std::nullopt;  // an empty file, or one whose first start was cut short
        return _("it holds none of the station's tables");
    }
    for (const auto& table : found) {
        auto settled = settled_columns().find(current_name(table));
        if (settled == settled_columns().end()) continue;
        std::set<std::string> have;
        SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
        q.bind(1, table);
        while (q.executeStep()) have.insert(q.getColumn(0).getString());
        for (const auto& column : settled->second)
            if (!have.count(column)) return core::text::fmt(_("its table %s has no column %s"), table, column);
    }
    return std::nullopt;
}

// A file another program wrote is refused before anything of it changes:
// no table, no journal mode, no file mode. Read through a read-only
// connection, which neither rolls back nor checkpoints.
void refuse_foreign_file(const std::filesystem::path& db_path) {
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) return;
    std::optional<std::string> why;
    try {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        why = foreign_reason(db);
    } catch (const SQLite::Exception& e) {
        // A transaction cut short in an older rollback-journal file: any
        // writer puts it back first, as SQLite does on a read-write open.
        if (e.getExtendedErrorCode() != SQLITE_READONLY_ROLLBACK) throw;
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        why = foreign_reason(db);
    }
    if (!why) return;
    log().warning("不是本站写过的数据库，未作任何改动 path=%s reason=%s", db_path.string(), *why);
    throw Error(core::text::fmt(_("The file %s was not written by this station: %s. It is left as it was; move it "
                                  "out of the data folder to start with a new database."),
                                db_path.string(), *why),
                ErrorKind::invalid);
}

}  // namespace

LocalDb::LocalDb(std::filesystem::path dir, LocalDbOptions options)
    : data_dir((std::filesystem::create_directories(dir), dir)),
      db_path(data_dir / base::DB_NAME),
      engine_(std::make_shared<base::Engine>(db_path.string())) {
    // Every table whose module is linked: registered before the file is
    // judged and before anything is created.
    users::register_tables();
    models::settings::register_tables();
    models::languages::register_tables();
    models::devices::register_tables();
    refuse_foreign_file(db_path);
    // Renames, new tables, new columns and seeds commit together or not at all.
    engine_->in_one_transaction([&] {
        rename_legacy_tables(*engine_);
        base::create_all(*engine_);
        accounts = std::make_unique<models::store::AccountStore>(engine_, data_dir, options.accounts);
        languages = std::make_unique<models::languages::LanguageStore>(engine_);
        settings = std::make_unique<models::settings::SettingsStore>(engine_);
        devices = std::make_unique<models::devices::DeviceStore>(engine_);
        service_store = std::make_unique<models::stationkit::LocalServiceStore>(engine_);
    });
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
