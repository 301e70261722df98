#pragma once
// Databases on stored servers: record, table row and conversion. A database
// row belongs to one server row and owns its account rows.
#include <cstdint>
#include <optional>
#include <string>

#include "models/base.hpp"

namespace tessal::models::databases {

struct Database {
    std::string name;
    std::int64_t server_id = 0;
    std::int64_t id = 0;
    std::string uuid = "";  // empty until the server has reported it
    bool operator==(const Database&) const = default;
};

struct DatabaseRow {
    std::optional<std::int64_t> id = std::nullopt;
    std::optional<std::int64_t> server_id = std::nullopt;
    std::string name;
    std::optional<std::string> uuid = std::nullopt;

    Database to_database() const;
};

inline constexpr const char* TABLE = "dazo_database";
const base::TableDef& table();
// Registers dazo_server first: the tables depend on each other in that order.
void register_tables();

}  // namespace tessal::models::databases
