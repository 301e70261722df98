#pragma once
// Stored Dazo servers: the record handed around, the table row and its
// conversion. A server row owns its database rows.
#include <cstdint>
#include <optional>
#include <string>

#include "models/base.hpp"

namespace tessal::models::erphosts {

// host with "https://" and "http://" removed wherever they occur, then every
// trailing "/" removed.
std::string host_label(std::string host);

struct Server {
    std::string host;
    std::string http_user = "";
    std::string http_password = "";
    std::int64_t id = 0;
    // The user's choice at login to accept this server's self-signed
    // certificate; every later call to the server follows it.
    bool trust_self_signed = false;

    std::string label() const { return host_label(host); }
    bool operator==(const Server&) const = default;
};

// A row of dazo_server as read (NULL cells are empty optionals). The store
// puts the clear password here; the cell itself holds it sealed.
struct ServerRow {
    std::optional<std::int64_t> id = std::nullopt;
    std::string host;
    std::optional<std::string> http_user = std::nullopt;
    std::optional<std::string> http_password = std::nullopt;
    std::optional<bool> trust_self_signed = std::nullopt;

    Server to_server() const;
};

inline constexpr const char* TABLE = "dazo_server";
const base::TableDef& table();
void register_tables();

}  // namespace tessal::models::erphosts
