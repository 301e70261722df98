// The Linux web view's reader of the relay's messages: the relay's own form
// gives its line, a message without the view's nonce is foreign, and anything
// that is not an object of texts gives nothing, never an exception.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/console_capture.hpp"

namespace tessal::client::console_capture {
namespace {

const std::string NONCE = "0123456789abcdef0123456789abcdef";

std::string with_nonce(const std::string& members) { return "{" + members + R"("n":")" + NONCE + "\"}"; }

TEST(ConsoleRelay, ReadsTheRelaysMessagesAgainstTheViewsNonce) {
    struct Case {
        const char* name;
        std::string text;
        std::string nonce;
        std::optional<RelayLine> line;
        bool foreign;
    };
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const Case cases[] = {
        {"the relay's form", with_nonce(R"("level":"warn","message":"DAZO_VEVIVI:{\"id\":1}",)"), NONCE,
         RelayLine{"warn", "DAZO_VEVIVI:{\"id\":1}"}, false},
        {"no level", with_nonce(R"("message":"x",)"), NONCE, RelayLine{"log", "x"}, false},
        {"empty level", with_nonce(R"("level":"","message":"x",)"), NONCE, RelayLine{"log", "x"}, false},
        {"no message", with_nonce(R"("level":"info",)"), NONCE, RelayLine{"info", ""}, false},
        {"another nonce", R"({"level":"log","message":"x","n":")" + std::string(32, '0') + "\"}", NONCE, std::nullopt,
         true},
        {"no nonce", R"({"level":"log","message":"x"})", NONCE, std::nullopt, true},
        {"a numeric nonce", R"({"message":"x","n":1})", NONCE, std::nullopt, true},
        {"a view without a nonce", with_nonce(R"("message":"x",)"), "", std::nullopt, true},
        {"no JSON", "level log", NONCE, std::nullopt, false},
        {"an array", "[\"" + NONCE + "\"]", NONCE, std::nullopt, false},
        {"a numeric message", with_nonce(R"("level":"log","message":5,)"), NONCE, std::nullopt, false},
        {"a level object", with_nonce(R"("level":{"a":1},"message":"x",)"), NONCE, std::nullopt, false},
        {"a null message", with_nonce(R"("message":null,)"), NONCE, std::nullopt, false},
        {"nested too deep", with_nonce(R"("message":"x","x":)" + deep + ","), NONCE, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayReading r;
        ASSERT_NO_THROW(r = read_relay_message(c.text, c.nonce));
        EXPECT_EQ(r.foreign, c.foreign);
        ASSERT_EQ(r.line.has_value(), c.line.has_value());
        if (!c.line) continue;
        EXPECT_EQ(r.line->level, c.line->level);
        EXPECT_EQ(r.line->message, c.line->message);
    }
}

}  // namespace
}  // namespace tessal::client::console_capture
