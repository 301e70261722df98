/*
 * Defines and registers the table of databases, and turns a stored row into a Database, with 0 or
 * an empty string for absent values.
 */
#include "models/databases.hpp"

#include "models/erphosts.hpp"

namespace tessal::models::databases {

Database DatabaseRow::to_database() const {
    Database d{.name = name};
    d.id = id.value_or(0);
    d.server_id = server_id.value_or(0);
    d.uuid = uuid.value_or("");
    return d;
}

// The unique constraint covers the pair: two servers may each have a database of the same name,
// one server may not.
const base::TableDef& table() {
    static const base::TableDef def{
        .name = TABLE,
        .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                    {"server_id", "INTEGER NOT NULL REFERENCES dazo_server (id) ON DELETE CASCADE"},
                    {"name", "VARCHAR(256) NOT NULL"},
                    {"uuid", "VARCHAR(64) NOT NULL"}},
        .constraints = {"CONSTRAINT dazo_database_server_name_uniq UNIQUE (server_id, name)"}};
    return def;
}

void register_tables() {
    // Goes first because create_all follows registration order.
    erphosts::register_tables();
    base::register_table(table());
}

}  // namespace tessal::models::databases
