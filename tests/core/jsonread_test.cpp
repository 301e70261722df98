#include <gtest/gtest.h>

#include <string>

#include "core/jsonread.hpp"

namespace {

using tessal::core::jsonread::MAX_DEPTH;
using tessal::core::jsonread::parse;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(JsonRead, NestingUpToTheBoundParsesAndBeyondIsRefused) {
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
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"open", "1 2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad).has_value());
    }
}

}  // namespace
