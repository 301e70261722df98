/*
 * Turns UI messages into compact JSON text and back, and builds the messages a client sends.
 * Encoding walks the value recursively and appends to one string. Decoding checks just the shape
 * that messages share, an object with a text "op", so whoever handles a message still has to check
 * its other members. Nothing here keeps state between calls.
 */
#include "ui/protocol.hpp"

#include <stdexcept>

#include "core/jsonread.hpp"
#include "core/text.hpp"

namespace tessal::ui::protocol {

namespace {

// The text of nlohmann's compact dump (invalid UTF-8 replaced), with runs of
// plain characters appended whole: a console line can be megabytes.
void put_string(std::string& out, const std::string& s) {
    // Bad bytes become U+FFFD here; dump's default handler would throw on them.
    if (!core::text::valid_utf8(s)) {
        out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    core::text::append_json_string(out, s);
}

void put(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            put_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                put(out, e);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            // The library's default object keeps its keys sorted, so the member order does not
            // depend on how a message was built.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                put_string(out, it.key());
                out += ':';
                put(out, it.value());
            }
            out += '}';
            break;
        }
        default:
            out += v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

std::string encode(const json& msg) {
    std::string out;
    put(out, msg);
    return out;
}

json decode(std::string_view text) {
    auto parsed = core::jsonread::parse(text);
    if (!parsed) throw std::invalid_argument("UI message is not JSON or nests too deep");
    json m = std::move(*parsed);
    // The presence test has to come before m["op"], because operator[] on a non-const object
    // inserts a null for a missing key.
    if (!m.is_object() || !m.contains("op") || !m["op"].is_string())
        throw std::invalid_argument("UI message has no op");
    return m;
}

json ready(const json& page_facts) { return {{"op", op::READY}, {"page", page_facts}}; }

json event(int id, std::string_view name, json data, json props) {
    json m = {{"op", op::EVENT}, {"id", id}, {"name", name}, {"data", std::move(data)}};
    // Null or empty props are left out, so the receiver sees no "props" member.
    if (props.is_object() && !props.empty()) m["props"] = std::move(props);
    return m;
}

std::string event_text(int id, std::string_view name, std::string_view data_json) {
    // The members in encode's order for event(): data, id, name, op.
    std::string out;
    // The fixed text takes 36 bytes and the quotes round the name 2, which leaves 10 of the 48 for
    // the id. Escapes in the name can still make the string grow.
    out.reserve(data_json.size() + name.size() + 48);
    out += "{\"data\":";
    out += data_json;
    out += ",\"id\":";
    out += std::to_string(id);
    out += ",\"name\":";
    put_string(out, std::string(name));
    out += ",\"op\":\"event\"}";
    return out;
}

json page_event(std::string_view name, json data, json props, json window) {
    json m = {{"op", op::PAGE_EVENT}, {"name", name}, {"data", std::move(data)}};
    if (props.is_object() && !props.empty()) m["props"] = std::move(props);
    if (window.is_object() && !window.empty()) m["window"] = std::move(window);
    return m;
}

json result(int call, json value) { return {{"op", op::RESULT}, {"call", call}, {"value", std::move(value)}}; }

json error_result(int call, std::string_view error) { return {{"op", op::RESULT}, {"call", call}, {"error", error}}; }

}  // namespace tessal::ui::protocol
