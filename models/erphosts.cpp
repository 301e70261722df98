/*
 * Defines the table of stored servers and turns its rows into plain records, with NULL cells
 * replaced by defaults.
 */
#include "models/erphosts.hpp"

#include "core/text.hpp"

namespace tessal::models::erphosts {

std::string host_label(std::string host) {
    // Text that is only a scheme becomes empty here, so the loop below must test empty() before it
    // calls back().
    host = core::text::replace_all(std::move(host), "https://", "");
    host = core::text::replace_all(std::move(host), "http://", "");
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

Server ServerRow::to_server() const {
    Server s{.host = host};
    // An id of 0 stands for a row that has none.
    s.id = id.value_or(0);
    s.http_user = http_user.value_or("");
    s.http_password = http_password.value_or("");
    s.trust_self_signed = trust_self_signed.value_or(false);
    return s;
}

const base::TableDef& table() {
    // Uniqueness covers the host text as stored, not its label, so one host with and without a
    // trailing slash makes two rows.
    static const base::TableDef def{.name = TABLE,
                                    .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                                                {"host", "VARCHAR(512) NOT NULL"},
                                                {"http_user", "VARCHAR(256) NOT NULL"},
                                                {"http_password", "VARCHAR(256) NOT NULL"},
                                                // Added after the first layout: older files get it through ALTER TABLE.
                                                {"trust_self_signed", "BOOLEAN NOT NULL DEFAULT 0"}},
                                    .constraints = {"CONSTRAINT dazo_server_host_uniq UNIQUE (host)"}};
    return def;
}

void register_tables() { base::register_table(table()); }

}  // namespace tessal::models::erphosts
