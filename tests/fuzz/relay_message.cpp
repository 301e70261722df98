// The Linux web view's reader of what the relay posts: any text gives a line
// or nothing (never an exception), a line only for an object that carries the
// view's nonce, never with another nonce or none, and the relay's own message
// of any level and text, as the web extension writes it, comes through whole.
#include <nlohmann/json.hpp>

#include "client/console_capture.hpp"
#include "client/relay_text.hpp"
#include "tests/fuzz/check.hpp"

namespace cc = tessal::client::console_capture;

namespace {

const std::string NONCE = "0123456789abcdef0123456789abcdef";

cc::RelayReading read(std::string_view text, std::string_view nonce) {
    try {
        return cc::read_relay_message(text, nonce);
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessal::fuzz::as_text(data, size);
    const cc::RelayReading r = read(text, NONCE);
    FUZZ_CHECK(!(r.line && r.foreign));
    // The strings passed on as they are hold what the full reader reads.
    if (const auto tokens = cc::relay_tokens(text, NONCE)) {
        FUZZ_CHECK(r.line.has_value());
        FUZZ_CHECK(nlohmann::json::parse(tokens->message) == r.line->message);
        const std::string level = tokens->level.empty() ? "" : nlohmann::json::parse(tokens->level).get<std::string>();
        FUZZ_CHECK((level.empty() ? "log" : level) == r.line->level);
    }
    if (r.line) {
        const auto msg = nlohmann::json::parse(text);
        FUZZ_CHECK(msg.is_object() && msg.at("n") == NONCE);
        FUZZ_CHECK(msg.value("message", "") == r.line->message);
        const std::string level = msg.value("level", "log");
        FUZZ_CHECK(r.line->level == (level.empty() ? "log" : level));
        // Another view's nonce, or none at all, takes nothing.
        std::string other = NONCE;
        other[size % other.size()] ^= 1;
        FUZZ_CHECK(!read(text, other).line);
        FUZZ_CHECK(!read(text, "").line);
    }

    // The relay's own form, with the input as level and text.
    if (!tessal::fuzz::valid_utf8(text)) return 0;
    const auto [level, message] = tessal::fuzz::head_and_rest(text);
    // As the station's web extension writes it: what JSON.stringify writes.
    const std::string posted = tessal::client::relay_text::relay_message(level, message, NONCE);
    const nlohmann::json as_stringify = {
        {"level", std::string(level)}, {"message", std::string(message)}, {"n", NONCE}};
    FUZZ_CHECK(posted == as_stringify.dump());
    const cc::RelayReading own = read(posted, NONCE);
    FUZZ_CHECK(own.line && !own.foreign);
    FUZZ_CHECK(own.line->message == message);
    FUZZ_CHECK(own.line->level == (level.empty() ? "log" : level));
    // The writer escapes control bytes as \u: those alone send the text to the full reader.
    bool u_escape = false;
    for (std::size_t i = 0; i + 1 < posted.size() && !u_escape; ++i)
        if (posted[i] == '\\') u_escape = posted[++i] == 'u';
    FUZZ_CHECK(cc::relay_tokens(posted, NONCE).has_value() == !u_escape);
    return 0;
}
