#pragma once
// The station's preferences: pairs of key and text in local_settings, seeded
// from settings.csv at every construction (missing keys only). Nothing is
// cached: every call is one unit of work of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/base.hpp"

namespace tessal::models::settings {

// A value to store: none (deletes the key), a truth value ("True"/"False"),
// an integer, a real number or a text.
class SettingValue {
public:
    SettingValue(std::nullopt_t) {}
    SettingValue(bool v) : v_(v) {}
    SettingValue(int v) : v_(static_cast<std::int64_t>(v)) {}
    SettingValue(long v) : v_(static_cast<std::int64_t>(v)) {}
    SettingValue(long long v) : v_(static_cast<std::int64_t>(v)) {}
    SettingValue(double v) : v_(v) {}
    SettingValue(const char* v) : v_(std::string(v ? v : "")) {}
    SettingValue(std::string v) : v_(std::move(v)) {}
    SettingValue(std::string_view v) : v_(std::string(v)) {}
    SettingValue(const std::optional<std::string>& v) {
        if (v) v_ = *v;
    }
    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    const auto& value() const { return v_; }

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string> v_;
};

// The text form values are stored in; none gives none.
std::optional<std::string> to_stored(const SettingValue& value);
// None or the empty text gives the default; else the one yes/no rule.
bool as_bool(const std::optional<std::string>& raw, bool default_value = false);

struct FromDataDirOptions {
    std::string db_name = base::DB_NAME;
};

class SettingsStore {
public:
    explicit SettingsStore(std::shared_ptr<base::Engine> engine);
    // A store on an engine of its own on data_dir/db_name (folder created).
    static std::unique_ptr<SettingsStore> from_data_dir(const std::filesystem::path& data_dir,
                                                        FromDataDirOptions options = {});

    // Seeds from settings.csv: missing keys only, or every key of the file
    // back to its seed value when force is true.
    void init(bool force = false);

    // The stored text, or none when the key has no row.
    std::optional<std::string> get_param(std::string_view key);
    // The stored text, or the default when the key has no row.
    std::string get_param(std::string_view key, std::string_view default_value);
    std::string get_param(std::string_view key, const char* default_value) {
        return get_param(key, std::string_view(default_value ? default_value : ""));
    }
    bool get_bool(std::string_view key, bool default_value = false);
    std::int64_t get_int(std::string_view key, std::int64_t default_value = 0);
    // Stores the value (none deletes the key). Returns the text the key held
    // before, or none when it had no row.
    std::optional<std::string> set_param(std::string_view key, const SettingValue& value);

    void close();
    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

private:
    std::shared_ptr<base::Engine> engine_;
};

inline constexpr const char* TABLE = "local_settings";
const base::TableDef& table();
void register_tables();

}  // namespace tessal::models::settings
