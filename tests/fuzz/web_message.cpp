// The Windows control's reader of the page's web messages: a message (an
// object, or a text holding one, once or twice) is a map or nothing, and a
// console event comes only of a console line with the view's nonce or of a
// chunk, with a text message and level.
#include "client/webview2.hpp"
#include "core/jsonread.hpp"
#include "tests/fuzz/check.hpp"

namespace wv = tessal::client::webview2;
using nlohmann::ordered_json;

namespace {

const std::string NONCE = "0123456789abcdef0123456789abcdef";

void read_message(const ordered_json& value) {
    auto map = wv::web_message_map(value);
    if (!map) return;
    FUZZ_CHECK(map->is_object());
    auto event = wv::console_event_for(*map, NONCE);
    if (!event) return;
    FUZZ_CHECK(event->is_object() && (*event)["message"].is_string() && (*event)["console_level"].is_string());
    const auto& type = (*map)["type"];
    FUZZ_CHECK(type.is_string());
    if (type == "console") FUZZ_CHECK((*map)["n"] == NONCE);
    else FUZZ_CHECK(type == std::string(wv::CHUNK_MESSAGE_TYPE));
    // Without a nonce of its own the view takes no console line.
    if (type == "console") FUZZ_CHECK(!wv::console_event_for(*map, ""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessal::fuzz::as_text(data, size);
    try {
        if (auto v = tessal::core::jsonread::parse_ordered(text, wv::MAX_WEB_MESSAGE_DEPTH)) read_message(*v);
        // The engine hands strings over as valid UTF-8.
        if (tessal::fuzz::valid_utf8(text)) read_message(ordered_json(std::string(text)));
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
