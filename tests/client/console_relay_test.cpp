// The Linux web view's reader of the relay's messages: the relay's own form
// gives its line, a message without the view's nonce is foreign, and anything
// that is not an object of texts gives nothing, never an exception.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/console_capture.hpp"
#include "client/relay_text.hpp"

namespace tessal::client::console_capture {
namespace {

const std::string NONCE = "0123456789abcdef0123456789abcdef";

// A non-empty members text has to end in a comma, because the nonce is appended as the last
// member: "message":"x", gives {"message":"x","n":"0123..."}.
std::string with_nonce(const std::string& members) { return "{" + members + R"("n":")" + NONCE + "\"}"; }

// Two outcomes without a line are kept apart: foreign means the nonce is missing, wrong or not a
// text, while broken or badly typed input gives no line but isn't foreign. A view whose own nonce
// is empty accepts nothing, even from a message that carries one.
TEST(ConsoleRelay, ReadsTheRelaysMessagesAgainstTheViewsNonce) {
    struct Case {
        const char* name;
        std::string text;
        std::string nonce;
        std::optional<RelayLine> line;
        bool foreign;
    };
    // The brackets balance and the case using them has the right nonce and a good message, so
    // depth alone is left as the reason to refuse it.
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
        // r is declared outside the macro because the checks below need it after the call has been
        // shown not to throw.
        ASSERT_NO_THROW(r = read_relay_message(c.text, c.nonce));
        EXPECT_EQ(r.foreign, c.foreign);
        // An assertion and not an expectation, because the lines below dereference both optionals
        // once c.line is known to be set.
        ASSERT_EQ(r.line.has_value(), c.line.has_value());
        if (!c.line) continue;
        EXPECT_EQ(r.line->level, c.line->level);
        EXPECT_EQ(r.line->message, c.line->message);
    }
}

// The relay's own form passes as its JSON strings; they hold what the full
// reader reads. Everything else is left to the full reader.
TEST(ConsoleRelay, TheRelaysOwnFormPassesAsItsJsonStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool tokens;
    };
    std::string quoted;  // a quote and a backslash at every offset of the eight-byte steps
    // Multiples of seven add an escaped quote and the other multiples of five an escaped
    // backslash, so 35 gives a quote. Each escape is a complete two-byte pair, which keeps the
    // result valid inside a JSON string.
    for (int i = 0; i < 40; ++i) quoted += (i % 7 == 0 ? "\\\"" : i % 5 == 0 ? "\\\\" : "Q");
    const Case cases[] = {
        {"the relay's form", with_nonce(R"("level":"warn","message":"DAZO_VEVIVI:{\"id\":1}",)"), true},
        {"no level", with_nonce(R"("message":"x",)"), true},
        {"empty level", with_nonce(R"("level":"","message":"x",)"), true},
        {"escapes", with_nonce(R"("message":"a\/b\n\t\r\b\f\\",)"), true},
        {"an escaped backslash before a u", with_nonce(R"("message":"a\\u0041",)"), true},
        {"letters beyond ASCII", with_nonce("\"message\":\"caf\u00e9 \u4e2d\U0001F600\","), true},
        {"quotes everywhere", with_nonce("\"message\":\"" + quoted + "\","), true},
        {"space around", " {\n \"message\" : \"x\" ,\t\"n\":\"" + NONCE + "\" } ", true},
        {"the nonce first", R"({"n":")" + NONCE + R"(","message":"x"})", true},
        {"no message", with_nonce(R"("level":"info",)"), false},
        {"a u escape", with_nonce(R"("message":"\u0041",)"), false},
        {"a lone surrogate", with_nonce(R"("message":"\ud800",)"), false},
        {"a control byte", with_nonce("\"message\":\"a\x01b\","), false},
        {"a raw line feed", with_nonce("\"message\":\"a\nb\","), false},
        {"not UTF-8", with_nonce("\"message\":\"a\xff\xfe\","), false},
        {"an unknown escape", with_nonce(R"("message":"\q",)"), false},
        {"another member", with_nonce(R"("message":"x","type":"console",)"), false},
        {"a member twice", with_nonce(R"("message":"x","message":"y",)"), false},
        {"a numeric message", with_nonce(R"("message":5,)"), false},
        {"another nonce", R"({"message":"x","n":")" + std::string(32, '0') + "\"}", false},
        {"no nonce", R"({"message":"x"})", false},
        {"an escaped nonce", R"({"message":"x","n":"\u0030)" + NONCE.substr(1) + "\"}", false},
        {"no end", with_nonce(R"("message":"x",)").substr(0, 20), false},
        {"something after it", with_nonce(R"("message":"x",)") + "{}", false},
        {"an array", "[\"" + NONCE + "\"]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = relay_tokens(c.text, NONCE);
        ASSERT_EQ(tokens.has_value(), c.tokens);
        // Checked for each case, the accepted ones included: an empty nonce must never match,
        // whatever the text holds.
        EXPECT_FALSE(relay_tokens(c.text, ""));
        if (!tokens) continue;
        // For accepted texts the full reader is the reference, so the two routes can't drift apart
        // unnoticed.
        const RelayReading r = read_relay_message(c.text, NONCE);
        ASSERT_TRUE(r.line);
        // The token is still a JSON string with its quotes and escapes, so it has to be parsed
        // before it can be compared with the decoded message.
        EXPECT_EQ(nlohmann::json::parse(tokens->message), r.line->message);
        // An empty token means there was no level member, and parsing it would throw, so it is
        // tested first. A level given as "" has a token of two quotes and decodes to an empty
        // text, which the next check also turns into "log".
        const std::string level =
            tokens->level.empty() ? "log" : nlohmann::json::parse(tokens->level).get<std::string>();
        EXPECT_EQ(level.empty() ? "log" : level, r.line->level);
    }
}

// The extension's message for a line is the text JSON.stringify gave the
// relay before, and the view reads the line back from it unchanged.
TEST(ConsoleRelay, TheExtensionsMessageIsTheRelaysForm) {
    std::string controls;
    // The characters are appended one by one because the first is NUL, which would end a C string
    // literal.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f";
    std::string stops;  // a stop at every offset of the eight-byte steps
    // The order of the tests decides shared multiples: 63 is divisible by nine and by seven and
    // gives a quote.
    for (int i = 0; i < 64; ++i) stops += (i % 9 == 0 ? "\"" : i % 7 == 0 ? "\\" : i % 11 == 0 ? "\n" : "b");
    const std::string beyond = std::string(13, 'a') + "\xc2\x85 \xe4\xb8\xad \xc3\xa9  " + std::string(9, 'z');
    // Has the shape of a real call, with many quotes to escape ahead of a 70000-character run that
    // needs none, so a long message is covered as well.
    const std::string bridge = "DAZO_VEVIVI:{\"method\":\"posPrintReceipt\",\"args\":{\"payload_base64\":\"" +
                               std::string(70000, 'Q') + "\"}}";
    struct Case {
        const char* name;
        std::string level, message;
        bool tokens;  // the view passes it on without decoding
    };
    const Case cases[] = {
        {"empty", "log", "", true},
        {"a bridge line", "log", bridge, true},
        {"quotes, backslashes and line feeds", "warn", stops, true},
        {"letters beyond ASCII", "info", "caf\u00e9 \u6536\u636e \U0001F600" + beyond, true},
        {"every control byte and DEL", "error", controls, false},
        {"a NUL", "debug", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = relay_text::relay_message(c.level, c.message, NONCE);
        // ordered_json keeps the members in the order given here, and dump without an indent adds
        // no spaces, so the two texts can be compared byte for byte.
        const nlohmann::ordered_json as_stringify = {{"level", c.level}, {"message", c.message}, {"n", NONCE}};
        EXPECT_EQ(text, as_stringify.dump());
        const RelayReading r = read_relay_message(text, NONCE);
        ASSERT_TRUE(r.line);
        EXPECT_EQ(r.line->message, c.message);
        // No case has an empty level, so the "log" default can't hide a level lost on the way.
        EXPECT_EQ(r.line->level, c.level);
        const auto tokens = relay_tokens(text, NONCE);
        ASSERT_EQ(tokens.has_value(), c.tokens);
        // When the tokens are taken, they have to decode to the original message as well, not
        // merely be present.
        if (tokens) {
            EXPECT_EQ(nlohmann::json::parse(tokens->message), c.message);
        }
    }
}

}  // namespace
}  // namespace tessal::client::console_capture
