#include "core/jsonread.hpp"

namespace tessal::core::jsonread {

namespace {

struct TooDeep {};

template <class Json>
std::optional<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
    // The parser itself keeps its own stack; the callback stops it at the first
    // container past the bound, before any deep value exists.
    auto bound = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), bound, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    return parse_bounded<nlohmann::json>(text, max_depth);
}

std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth) {
    return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace tessal::core::jsonread
