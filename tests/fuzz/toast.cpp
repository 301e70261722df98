// The in-page toast: whatever bytes the message holds, the script is pure
// ASCII and carries the message as one JSON string literal that reads back
// as the message (malformed UTF-8 as U+FFFD), so it can never end the
// literal or the statement early.
#include <nlohmann/json.hpp>

#include "core/desktop/flashnote.hpp"
#include "tests/fuzz/check.hpp"

namespace fn = tessal::core::flashnote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [head, rest] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    const std::string message(rest);
    try {
        const std::string literal = fn::json_ascii_literal(message);
        for (char c : literal) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
        auto back = nlohmann::json::parse(literal, nullptr, false);
        FUZZ_CHECK(back.is_string());
        if (tessal::fuzz::valid_utf8(message)) FUZZ_CHECK(back.get<std::string>() == message);

        const std::int64_t duration = head.empty() ? 3500 : (static_cast<unsigned char>(head[0]) - 128) * 100;
        const std::string js = fn::toast_js(message, {.duration_ms = duration});
        for (char c : js) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        FUZZ_CHECK(js.find(literal) != std::string::npos);
        FUZZ_CHECK(js.size() >= 7 && js.compare(js.size() - 7, 7, ");})();") == 0);
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
