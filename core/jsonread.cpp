#include "core/jsonread.hpp"

namespace tessal::core::jsonread {

namespace {
struct TooDeep {};
}  // namespace

std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    using nlohmann::json;
    // The parser itself keeps its own stack; the callback stops it at the first
    // container past the bound, before any deep value exists.
    auto bound = [max_depth](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), bound, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace tessal::core::jsonread
