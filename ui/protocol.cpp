#include "ui/protocol.hpp"

#include <stdexcept>

#include "core/jsonread.hpp"

namespace tessal::ui::protocol {

std::string encode(const json& msg) { return msg.dump(-1, ' ', false, json::error_handler_t::replace); }

json decode(std::string_view text) {
    auto parsed = core::jsonread::parse(text);
    if (!parsed) throw std::invalid_argument("UI message is not JSON or nests too deep");
    json m = std::move(*parsed);
    if (!m.is_object() || !m.contains("op") || !m["op"].is_string())
        throw std::invalid_argument("UI message has no op");
    return m;
}

json ready(const json& page_facts) { return {{"op", op::READY}, {"page", page_facts}}; }

json event(int id, std::string_view name, json data, json props) {
    json m = {{"op", op::EVENT}, {"id", id}, {"name", name}, {"data", std::move(data)}};
    if (props.is_object() && !props.empty()) m["props"] = std::move(props);
    return m;
}

json page_event(std::string_view name, json data, json props, json window) {
    json m = {{"op", op::PAGE_EVENT}, {"name", name}, {"data", std::move(data)}};
    if (props.is_object() && !props.empty()) m["props"] = std::move(props);
    if (window.is_object() && !window.empty()) m["window"] = std::move(window);
    return m;
}

json result(int call, json value) { return {{"op", op::RESULT}, {"call", call}, {"value", std::move(value)}}; }

json error_result(int call, std::string_view error) {
    return {{"op", op::RESULT}, {"call", call}, {"error", error}};
}

}  // namespace tessal::ui::protocol
