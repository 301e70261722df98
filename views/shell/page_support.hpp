#pragma once
// Helpers that the page's two sources (page.cpp, dispatch.cpp) share.
#include <string>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"

namespace tessal::views::shell::page::support {

inline constexpr core::logging::ModuleLogger log{"views.shell.page"};

// A value as the page writes it in text: None for null, a string as it is, else its JSON.
inline std::string raw_text(const nlohmann::json& v) {
    if (v.is_null()) return "None";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace tessal::views::shell::page::support
