// The toast script: fixed pieces around the message, the style and the time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/desktop/flashnote.hpp"

namespace flashnote = tessal::core::flashnote;

namespace {

// Stops right after the assignment, so the quoted message follows directly.
const std::string HEAD =
    "(function(){var old=document.getElementById('vexl-bridge-toast');if(old) old.remove();var "
    "el=document.createElement('div');el.id='vexl-bridge-toast';el.textContent=";

// The timer value the script ends with.
std::string timer_of(const std::string& js) {
    // Searches from the end because the message and style may hold commas too. In "},3500);})();"
    // the tail starts after 3500 and the last comma before it marks the start of the number.
    const auto tail = js.rfind(");})();");
    const auto comma = js.rfind(',', tail);
    return js.substr(comma + 1, tail - comma - 1);
}

}  // namespace

TEST(ToastScript, DefaultCallIsTheFixedPiecesAroundMessageStyleAndTime) {
    const std::string js = flashnote::toast_js("Saved");
    EXPECT_EQ(js, HEAD + "\"Saved\";el.setAttribute('style',\"" + flashnote::STYLE +
                      "\");(document.body||document.documentElement).appendChild(el);setTimeout(function(){if(el."
                      "parentNode)el.parentNode.removeChild(el);},3500);})();");
    EXPECT_EQ(flashnote::STYLE.size(), 246u);
    // 327 fixed characters, 7 for Saved with its quotes, 248 for the 246 of the style with its
    // quotes, and 4 for the digits of 3500.
    EXPECT_EQ(js.size(), 327u + 7u + 248u + 4u);
}

TEST(ToastScript, DurationIsCutAndHasAFloorOf500) {
    // Zero, negative and short times are raised to 500; from there up the value passes unchanged,
    // with no cap at 120000.
    const std::pair<std::int64_t, std::string> cases[] = {{0, "500"},   {-20, "500"},   {499, "500"},      {500, "500"},
                                                          {501, "501"}, {3500, "3500"}, {120000, "120000"}};
    for (const auto& [ms, want] : cases) EXPECT_EQ(timer_of(flashnote::toast_js("x", {.duration_ms = ms})), want) << ms;
}

TEST(ToastScript, MessageLiteralIsPureAsciiJsonThatReadsBackUnchanged) {
    struct Case {
        std::string message;
        std::string literal;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"a/b", R"("a/b")"},
        {"line\nnext\ttab\r\b\f", R"("line\nnext\ttab\r\b\f")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\x7F\x01", R"("\u007f\u0001")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"<b>bold</b></script>", R"("<b>bold</b></script>")"},
        {"\xE6\x94\xB6\xE6\xAC\xBE", R"("\u6536\u6b3e")"},
    };
    for (const auto& c : cases) {
        const std::string lit = flashnote::json_ascii_literal(c.message);
        EXPECT_EQ(lit, c.literal);
        // The loop variable must be unsigned: where char is signed, a byte such as C3 would be
        // negative and pass the check.
        for (unsigned char ch : lit) EXPECT_LT(ch, 0x80) << c.literal;
        EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), c.message);
        EXPECT_NE(flashnote::toast_js(c.message).find("el.textContent=" + c.literal + ";"), std::string::npos);
    }
}

TEST(ToastScript, BrokenUtf8StillGivesAValidLiteral) {
    // FF can never occur in UTF-8 and C3 lacks its second byte; each is replaced by its own
    // U+FFFD.
    const std::string lit = flashnote::json_ascii_literal("ok\xFF\xC3");
    EXPECT_EQ(lit, R"("ok\ufffd\ufffd")");
    EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}
