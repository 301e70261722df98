#include <gtest/gtest.h>

#include <limits>

#include "core/jsonwrite.hpp"
#include "core/text.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
namespace t = tessal::core::text;

TEST(Text, IsSetFollowsLooseTruthiness) {
    struct Case { json value; bool expected; };
    std::vector<Case> cases = {
        {nullptr, false}, {false, false}, {true, true}, {0, false}, {0.0, false}, {3, true},
        {"", false}, {"0", true}, {json::array(), false}, {json::array({1}), true},
        {json::object(), false}, {json{{"a", 1}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(t::is_set(c.value), c.expected) << c.value.dump();
}

TEST(Text, TextOfValues) {
    EXPECT_EQ(t::text_of(json(nullptr)), "");
    EXPECT_EQ(t::text_of(json(true)), "True");
    EXPECT_EQ(t::text_of(json(12)), "12");
    EXPECT_EQ(t::text_of(json(1.0)), "1.0");
    EXPECT_EQ(t::text_of(json(0.1)), "0.1");
    EXPECT_EQ(t::text_of(json("x")), "x");
}

TEST(Text, NumbersRefuseJunkAndNonFinite) {
    EXPECT_EQ(t::to_int(" 42 "), 42);
    EXPECT_EQ(t::to_int("+7"), 7);
    EXPECT_EQ(t::to_int("-3"), -3);
    EXPECT_FALSE(t::to_int("4.5"));
    EXPECT_FALSE(t::to_int("99999999999999999999999"));
    EXPECT_FALSE(t::to_int(""));
    EXPECT_EQ(t::to_real("1.25"), 1.25);
    EXPECT_FALSE(t::to_real("nan"));
    EXPECT_FALSE(t::to_real("inf"));
    EXPECT_FALSE(t::to_real("1e999"));
    EXPECT_FALSE(t::to_real("12abc"));
    EXPECT_FALSE(t::int_of(json(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(t::int_of(json(1e300)));
    EXPECT_EQ(t::int_of(json(7.9)), 7);
    EXPECT_EQ(t::int_of(json("12")), 12);
}

TEST(Text, AsBool) {
    for (const char* yes : {"1", "true", " Yes ", "ON", "True"}) EXPECT_TRUE(t::as_bool(yes)) << yes;
    for (const char* no : {"0", "false", "no", "off", "maybe"}) EXPECT_FALSE(t::as_bool(no, true)) << no;
    EXPECT_TRUE(t::as_bool("", true));
    EXPECT_TRUE(t::as_bool_opt(std::optional<std::string>{}, true));
}

TEST(Text, FormatFillsDirectives) {
    EXPECT_EQ(t::fmt("自动启动失败 service=%s name=%s: %s", 3, "Kitchen", "boom"),
              "自动启动失败 service=3 name=Kitchen: boom");
    EXPECT_EQ(t::fmt("%d%% done", 50), "50% done");
    EXPECT_EQ(t::fmt("%.2f kg", 1.25), "1.25 kg");
    EXPECT_EQ(t::fmt("%r", "x"), "'x'");
    EXPECT_EQ(t::fmt("%s and %s", "one"), "one and %s");
    EXPECT_EQ(t::fmt("%5s|", "ab"), "   ab|");
    EXPECT_EQ(t::fmt("%s", 2.0), "2.0");
    EXPECT_EQ(t::fill_named("Hello %(name)s, %(missing)s 100%%", json{{"name", "Ann"}}),
              "Hello Ann, %(missing)s 100%");
}

TEST(Text, Base64LenientSkipsJunk) {
    auto bytes = t::base64_decode_lenient("aGVs\nbG8g d29y bGQ");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");
    std::vector<std::uint8_t> raw = {0, 1, 2, 250, 251, 252, 253};
    EXPECT_EQ(t::base64_decode_lenient(t::base64_encode(raw)), raw);
    EXPECT_EQ(t::base64_encode(std::vector<std::uint8_t>{'a'}), "YQ==");
}

TEST(Text, Base64ReadStopsAtACompletePadding) {
    using F = t::Base64Fault;
    struct Case {
        std::string in, want;
        F fault;
        std::size_t data_chars;
    } cases[] = {
        {"QUJD", "ABC", F::none, 4},
        {"QQ==QQ==", "A", F::none, 2},        // the padding ends the data
        {"QUJ=D", "AB", F::none, 3},
        {"QQ==x", "A", F::none, 2},
        {"QQ=QQ", "A\x04\x10", F::none, 4},   // one "=" does not complete "QQ": reading goes on
        {"QQ=\nQQ==", "A\x04\x10", F::none, 4},
        {" QU\r\nJD-_ ", "ABC", F::none, 4},  // outside the standard alphabet: skipped
        {"", "", F::none, 0},
        {"QQ", "", F::padding, 2},
        {"QQ=", "", F::padding, 2},
        {"QUI", "", F::padding, 3},
        {"Q", "", F::one_char_over, 1},
        {"QUJDR", "", F::one_char_over, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto r = t::base64_read(c.in);
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.want);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.data_chars, c.data_chars);
    }
}

TEST(Text, FirstCharsCutsBetweenCharacters) {
    EXPECT_EQ(t::first_chars("h\u00e9llo", 2), "h\u00e9");
    EXPECT_EQ(t::first_chars("\u4e2d\u6587\U0001F600x", 3), "\u4e2d\u6587\U0001F600");
    EXPECT_EQ(t::first_chars("abc", 10), "abc");
    EXPECT_EQ(t::first_chars("abc", 0), "");
    // A stray continuation byte stays with the character before it.
    EXPECT_EQ(t::first_chars("a\x80\x80" "b", 1), "a\x80\x80");
}

TEST(JsonWrite, SeparatorsOrderAndEscaping) {
    ordered_json v = ordered_json::parse(R"({"b": 1, "a": [true, null, 2.5], "name": "收银台", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v),
              R"({"b": 1, "a": [true, null, 2.5], "name": "\u6536\u94f6\u53f0", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v, {.ensure_ascii = false}),
              R"({"b": 1, "a": [true, null, 2.5], "name": "收银台", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v, {.sort_keys = true, .spaced = false}),
              R"({"a":[true,null,2.5],"b":1,"name":"\u6536\u94f6\u53f0","q":"a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(ordered_json("😀")), R"("\ud83d\ude00")");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(ordered_json(3.0)), "3.0");
}
