#pragma once
// The console relay's message as text, written by the station's web extension
// and read by the Linux web view: header-only, so the extension (which links
// GLib and the engine only) writes what the view reads.
#include <string>
#include <string_view>

#include "core/jsonstring.hpp"

namespace tessal::client::relay_text {

// The relay's message for one console line, {"level","message","n"} with the
// document's nonce as n, as JSON.stringify writes it. The texts are UTF-8.
inline std::string relay_message(std::string_view level, std::string_view message, std::string_view nonce) {
    std::string out;
    out.reserve(message.size() + level.size() + nonce.size() + 64);
    out += "{\"level\":";
    core::text::append_json_string(out, level);
    out += ",\"message\":";
    core::text::append_json_string(out, message);
    out += ",\"n\":";
    core::text::append_json_string(out, nonce);
    out += '}';
    return out;
}

}  // namespace tessal::client::relay_text
