/*
 * Feeds fixed tables of texts to the JSON readers and checks which ones give a value and which
 * value it is. A refusal shows as an empty result, not as an exception. The depth cases build
 * their texts from the exported bound, so they move with it. For read_plain an empty result means
 * that the text is left to the full parser, so it is compared with nlohmann's own reading and not
 * taken as proof of bad JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/jsonread.hpp"

namespace {

using tessal::core::jsonread::MAX_DEPTH;
using tessal::core::jsonread::parse;

// The innermost pair is an empty array, so the bracket count is the depth: nested(3) gives
// "[[[]]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// The number in the middle is needed because a member must have a value, and it adds no level:
// nested_objects(2) gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(JsonRead, NestingUpToTheBoundParsesAndBeyondIsRefused) {
    // The unterminated row would be refused for its syntax at any depth. What it adds is that
    // 200,000 open brackets end in an empty result and not in an exhausted stack.
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the bound", nested(MAX_DEPTH), true},
        {"arrays one past", nested(MAX_DEPTH + 1), false},
        {"objects at the bound", nested_objects(MAX_DEPTH), true},
        {"objects one past", nested_objects(MAX_DEPTH + 1), false},
        {"mixed, deep inside a normal reply", R"({"result": )" + nested(300'000) + "}", false},
        {"deep and unterminated", std::string(200'000, '['), false},
        {"brackets inside a string do not count", "[\"" + std::string(5000, '[') + "\"]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text).has_value(), c.accepted);
    }
    // The second argument replaces the default bound and is itself allowed: three levels pass at
    // 3, four do not.
    EXPECT_TRUE(parse(nested(3), 3).has_value());
    EXPECT_FALSE(parse(nested(4), 3).has_value());
    EXPECT_TRUE(tessal::core::jsonread::parse_ordered(nested_objects(MAX_DEPTH)).has_value());
    EXPECT_FALSE(tessal::core::jsonread::parse_ordered(nested_objects(MAX_DEPTH + 1)).has_value());
}

TEST(JsonRead, GivesTheValueOrNothing) {
    auto v = parse(R"({"jsonrpc": "2.0", "id": 1, "result": {"uid": 2, "name": "caf\u00e9", "l": [1.5, null, true]}})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["result"]["uid"], 2);
    EXPECT_EQ((*v)["result"]["name"], "caf\xC3\xA9");
    EXPECT_EQ((*v)["result"]["l"], nlohmann::json::parse("[1.5, null, true]"));
    auto ordered = tessal::core::jsonread::parse_ordered(R"({"b": 1, "a": 2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->begin().key(), "b");  // members stay in text order
    // "1 2" starts with a complete value, so it checks that text left over after the first value
    // refuses the whole.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"open", "1 2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad).has_value());
    }
}

// Server answers are read as a lenient decoder reads text: an escaped half of
// a UTF-16 pair without its partner becomes U+FFFD, as a byte that is no
// UTF-8 does; an escaped backslash before "ud800" is no escape of one.
TEST(JsonRead, RepairedAnswersTakeLoneSurrogates) {
    const std::string fffd = "\xEF\xBF\xBD";
    // In the row with two high halves, the first d83d has no low half after it and becomes U+FFFD,
    // while the second pairs with de00 to give U+1F600, the bytes F0 9F 98 80.
    const struct {
        const char* name;
        std::string text;
        // The braces choose the JSON type: {fffd} is an array of one string, while {{fffd, 1}} is
        // a list of name and value pairs and so an object.
        nlohmann::json value;
    } cases[] = {
        {"a lone high half", R"(["a\ud800b"])", {"a" + fffd + "b"}},
        {"a lone low half, upper case", R"(["\uDFFF"])", {fffd}},
        {"a high half at the end", R"(["x\udbff"])", {"x" + fffd}},
        {"two high halves, then a low", R"(["\ud83d\ud83d\ude00"])", {fffd + "\xF0\x9F\x98\x80"}},
        {"in a member name", R"({"\ud800": 1})", {{fffd, 1}}},
        {"an escaped backslash before it", R"(["\\ud800", "\ud800"])", {"\\ud800", fffd}},
        {"beside raw bad UTF-8", "[\"\xE9\\ud800\"]", {fffd + fffd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.text).has_value()) << "the strict reader refuses it";
        EXPECT_EQ(tessal::core::jsonread::parse_repaired(c.text), c.value);
    }
    EXPECT_FALSE(tessal::core::jsonread::repair_lone_surrogates(R"(["\ud83d\ude00", "\\ud800"])"));
    // Repairing the escape does not close the string, so there is still no value.
    EXPECT_FALSE(tessal::core::jsonread::parse_repaired(R"(["\ud800)"));
}

}  // namespace

namespace {

// The one-pass reading gives what the full parser gives, or leaves the text
// to it: bytes beyond ASCII inside strings are read as the full parser reads
// them, and nesting past the bound is refused by both.
TEST(JsonRead, OnePassReadingAgreesWithTheFullParser) {
    const struct {
        const char* name;
        std::string text;
        bool plain;  // the one pass takes it
    } cases[] = {
        {"letters beyond ASCII", "{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
        {"overlong slash", "[\"\xc0\xaf\"]", false},
        {"UTF-16 surrogate as UTF-8", "[\"\xed\xa0\x80\"]", false},
        {"cut sequence", "[\"\xe2\x82\"]", false},
        {"cut at the end", "[\"\xe2", false},
        {"past U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
        {"stray continuation byte", "[\"a\x80\"]", false},
        {"byte beyond ASCII outside a string", "[1,\xc3\xa9]", false},
        {"escaped quote among letters", "{\"m\":\"DAZO_VEVIVI:{\\\"a\\\":\\\"\xc3\xa9\\\"}\"}", true},
        {"\\u escape", "[\"\\u00e9\"]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = tessal::core::jsonread::read_plain(c.text);
        EXPECT_EQ(plain.has_value(), c.plain);
        // With exceptions turned off, bad text comes back as a discarded value, which the checks
        // below ask for.
        const nlohmann::json full = nlohmann::json::parse(c.text, nullptr, false);
        const auto read = parse(c.text);
        EXPECT_EQ(read.has_value(), !full.is_discarded());
        if (read && !full.is_discarded()) {
            EXPECT_EQ(*read, full);
        }
        if (plain) {
            EXPECT_EQ(*plain, full);
        }
    }
    EXPECT_TRUE(tessal::core::jsonread::read_plain(nested(3), 3).has_value());
    EXPECT_FALSE(tessal::core::jsonread::read_plain(nested(4), 3).has_value());
    EXPECT_FALSE(tessal::core::jsonread::read_plain(nested_objects(MAX_DEPTH + 1)).has_value());
}

}  // namespace
