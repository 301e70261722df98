#pragma once
// Fetching the document of a printFile call from the account's own server.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::rpc::download {

struct ResolvePrintFileBytesOptions {
    std::string base_url;
    std::string session_id;
    std::string http_user = "";
    std::string http_password = "";
    bool insecure_ssl = false;
    double timeout = 60.0;
};

// The payload's "url" (a path on the server, or a full address on the same
// scheme, host and port as base_url) fetched with the session cookie and the
// basic-auth credentials; gives the content and its media type (the answer's
// type, else the payload's "mime"). The credentials never go to another
// server: an address elsewhere is refused before anything is sent.
// Failures are tessal::Error with a text for the user.
std::pair<std::vector<std::uint8_t>, std::string> resolve_print_file_bytes(const nlohmann::json& payload,
                                                                           const ResolvePrintFileBytesOptions& options);

namespace detail {
// The address to fetch, or "" when `url` is not on base_url's server.
std::string document_address(const std::string& base_url, const std::string& url);
}  // namespace detail

}  // namespace tessal::services::rpc::download
