#pragma once
// Interface languages of the station: the Language record, the
// local_languages table seeded from languages.csv, and the store's listing,
// lookup, ordering and enabling operations.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/base.hpp"
#include "models/tabledata.hpp"

namespace tessal::models::languages {

struct Language {
    std::string name;
    std::string code;
    std::string iso_code = "";
    bool active = true;
    std::string direction = "ltr";
    std::string date_format = "%m/%d/%Y";
    std::string time_format = "%H:%M:%S";
    std::string week_start = "7";
    std::string grouping = "[3,0]";
    std::string decimal_point = ".";
    std::string thousands_sep = ",";
    std::int64_t sequence = 0;
    std::int64_t id = 0;

    // Stem of the language's catalogue file: iso_code when set, else code; trimmed.
    std::string po_stem() const;
    bool operator==(const Language&) const = default;
};

// A local_languages row as stored (NULL cells are empty optionals).
struct LanguageRow {
    std::optional<std::int64_t> id = std::nullopt;
    std::string name;
    std::string code;
    std::optional<std::string> iso_code = std::nullopt;
    std::optional<bool> active = std::nullopt;
    std::optional<std::string> direction = std::nullopt;
    std::optional<std::string> date_format = std::nullopt;
    std::optional<std::string> time_format = std::nullopt;
    std::optional<std::string> week_start = std::nullopt;
    std::optional<std::string> grouping = std::nullopt;
    std::optional<std::string> decimal_point = std::nullopt;
    std::optional<std::string> thousands_sep = std::nullopt;
    std::optional<std::int64_t> sequence = std::nullopt;

    Language to_lang() const;
};

struct AllOptions {
    bool active_only = false;
};

struct FromDataDirOptions {
    std::string db_name = base::DB_NAME;
};

class LanguageStore {
public:
    explicit LanguageStore(std::shared_ptr<base::Engine> engine);
    static std::unique_ptr<LanguageStore> from_data_dir(const std::filesystem::path& data_dir,
                                                        FromDataDirOptions options = {});

    // Listing order everywhere: sequence, then name (binary text order).
    std::vector<Language> all(AllOptions options = {});
    std::optional<Language> get(std::string_view code);
    // Exact code first; else the first language (display order, inactive
    // ones too) whose code, iso_code or po_stem equals the token in any case.
    std::optional<Language> find(std::string_view token);
    std::vector<std::pair<std::string, std::string>> get_installed();
    // Numbers the named languages 0, 1, … in list order (unknown and repeated
    // codes skipped), then every other language after them in display order.
    void reorder(const std::vector<std::string>& codes);
    std::optional<Language> activate(std::string_view code);
    // Refuses (returns the language unchanged) when no other language is active.
    std::optional<Language> deactivate(std::string_view code);
    void close();

    void ensure_columns();
    void ensure_defaults();
    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

private:
    std::shared_ptr<base::Engine> engine_;
};

inline constexpr const char* TABLE = "local_languages";
const base::TableDef& table();
void register_tables();

}  // namespace tessal::models::languages
