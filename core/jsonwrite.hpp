#pragma once
// JSON text in the form the stored columns and the page scripts expect:
// separators ", " and ": ", key order kept, non-ASCII escaped as \uXXXX
// unless ensure_ascii is off.
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::core::jsonwrite {

struct DumpsOptions {
    bool ensure_ascii = true;
    bool sort_keys = false;
    // Compact form "," and ":" when false.
    bool spaced = true;
};

std::string dumps(const nlohmann::ordered_json& value, DumpsOptions options = {});
std::string dumps(const nlohmann::json& value, DumpsOptions options = {});

// Parse keeping key order; throws nlohmann::json::exception on bad text.
nlohmann::ordered_json loads(const std::string& text);

}  // namespace tessal::core::jsonwrite
