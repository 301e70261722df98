/*
 * Checks the text helpers and the JSON writer against exact outputs: loose truth and number
 * parsing, printf-like formatting, Base64, UTF-8 and percent decoding. Most tests are tables of
 * input and expected result run through one loop. For Base64 and the UTF-8 length, expected values
 * are also worked out here one character at a time, to compare a faster routine with a plain one.
 * The random texts come from a fixed seed, so a failing one comes back on the next run.
 */
#include <array>
#include <random>

#include <gtest/gtest.h>

#include <limits>

#include "core/jsonwrite.hpp"
#include "core/text.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
namespace t = tessal::core::text;

TEST(Text, IsSetFollowsLooseTruthiness) {
    struct Case {
        json value;
        bool expected;
    };
    // Numbers count by value, texts and containers by whether they are empty: 0 is unset, yet the
    // text "0" is set.
    std::vector<Case> cases = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {0.0, false},
        {3, true},
        {"", false},
        {"0", true},
        {json::array(), false},
        {json::array({1}), true},
        {json::object(), false},
        {json{{"a", 1}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(t::is_set(c.value), c.expected) << c.value.dump();
}

TEST(Text, TextOfValues) {
    EXPECT_EQ(t::text_of(json(nullptr)), "");
    // Booleans are written with a capital, and a whole real keeps its ".0", so 1.0 and 1 give
    // different texts.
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
    // The whole text must be an integer or there is no result: "4.5" is not cut to 4, and a number
    // past 64 bits is refused, not clamped.
    EXPECT_FALSE(t::to_int("4.5"));
    EXPECT_FALSE(t::to_int("99999999999999999999999"));
    EXPECT_FALSE(t::to_int(""));
    EXPECT_EQ(t::to_real("1.25"), 1.25);
    EXPECT_FALSE(t::to_real("nan"));
    EXPECT_FALSE(t::to_real("inf"));
    EXPECT_FALSE(t::to_real("1e999"));
    EXPECT_FALSE(t::to_real("12abc"));
    // A JSON real is treated more loosely than text: 7.9 is cut to 7. Infinity and 1e300 fit no
    // 64-bit integer and give no result.
    EXPECT_FALSE(t::int_of(json(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(t::int_of(json(1e300)));
    EXPECT_EQ(t::int_of(json(7.9)), 7);
    EXPECT_EQ(t::int_of(json("12")), 12);
}

TEST(Text, AsBool) {
    for (const char* yes : {"1", "true", " Yes ", "ON", "True"}) EXPECT_TRUE(t::as_bool(yes)) << yes;
    // The second argument is the fallback. Passing true shows that an unknown word such as "maybe"
    // means false and does not take the fallback, as the empty text and the missing value below
    // do.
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
    // A translated text is checked by no compiler: a directive it lacks an
    // argument for stays.
    EXPECT_EQ(t::format("%s and %s", {"one"}), "one and %s");
    EXPECT_EQ(t::fmt("%5s|", "ab"), "   ab|");
    EXPECT_EQ(t::fmt("%s", 2.0), "2.0");
    // A name the object lacks leaves its directive standing, while "%%" still becomes a single
    // "%".
    EXPECT_EQ(t::fill_named("Hello %(name)s, %(missing)s 100%%", json{{"name", "Ann"}}), "Hello Ann, %(missing)s 100%");
}

TEST(Text, EveryConversionIsFilledAndLiteralsAreChecked) {
    // The alternative octal form differs from C's printf, which would give "010" for 8. With %G,
    // 0.00001234 takes the exponent form because its exponent, -5, is below -4.
    const struct {
        const char* format;
        t::Arg arg;
        const char* expected;
    } cases[] = {
        {"[WinError %u]", 2u, "[WinError 2]"},
        {"%u", 4294967295u, "4294967295"},
        {"%05u", 42, "00042"},
        {"%o", 8, "10"},
        {"%#o", 8, "0o10"},
        {"%#X", 255, "0XFF"},
        {"%i", -7, "-7"},
        {"%F", 1.5, "1.500000"},
        {"%.2E", 1234.5, "1.23E+03"},
        {"%G", 0.00001234, "1.234E-05"},
        {"%+d", 3, "+3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(t::format(c.format, {c.arg}), c.expected);
    }
    // What a literal format may hold is decided where it is written: every
    // directive one the formatter fills, as many as the call has arguments.
    static_assert(t::detail::count_directives("[WinError %u]") == 1u);
    // Three directives take an argument here; "%%" is only a percent sign and is not counted.
    static_assert(t::detail::count_directives("%-8s|%08.3f|%%|%#X") == 3u);
    static_assert(t::detail::count_directives("100%% done") == 0u);
    static_assert(!t::detail::count_directives("%lu"), "length modifiers are not read");
    static_assert(!t::detail::count_directives("%zu"));
    static_assert(!t::detail::count_directives("%c"));
    static_assert(!t::detail::count_directives("%q"));
    static_assert(!t::detail::count_directives("50%"), "a lone % at the end");
    // At run time the same directive stays in the text and uses up no argument, as the test of
    // outsized fields shows.
    static_assert(!t::detail::count_directives("%99999s"), "a width past the bound is left as it stands");
}

TEST(Text, Base64LenientSkipsJunk) {
    // Blanks and the line break are skipped, leaving 15 data characters: three full groups give 9
    // bytes and the last three characters give 2, the 11 of "hello world". The missing "=" is
    // forgiven here, while base64_read reports it as a padding fault.
    auto bytes = t::base64_decode_lenient("aGVs\nbG8g d29y bGQ");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");
    std::vector<std::uint8_t> raw = {0, 1, 2, 250, 251, 252, 253};
    EXPECT_EQ(t::base64_decode_lenient(t::base64_encode(raw)), raw);
    EXPECT_EQ(t::base64_encode(std::vector<std::uint8_t>{'a'}), "YQ==");
}

TEST(Text, Base64ReadStopsAtACompletePadding) {
    using F = t::Base64Fault;
    // data_chars counts the alphabet characters read, also when a fault leaves no bytes: "QQ"
    // gives 2 and an empty result. "QQ=QQ" is read as "QQQQ", four times the value 16, which packs
    // into 0x410410 and so into the bytes 0x41, 0x04 and 0x10.
    struct Case {
        std::string in, want;
        F fault;
        std::size_t data_chars;
    } cases[] = {
        {"QUJD", "ABC", F::none, 4},
        {"QQ==QQ==", "A", F::none, 2},  // the padding ends the data
        {"QUJ=D", "AB", F::none, 3},
        {"QQ==x", "A", F::none, 2},
        {"QQ=QQ", "A\x04\x10", F::none, 4},  // one "=" does not complete "QQ": reading goes on
        {"QQ=\nQQ==", "A\x04\x10", F::none, 4},
        {" QU\r\nJD-_ ", "ABC", F::none, 4},  // outside the standard alphabet: skipped
        {"", "", F::none, 0},
        {"QQ", "", F::padding, 2},
        {"QQ=", "", F::padding, 2},
        {"QUI", "", F::padding, 3},
        {"Q", "", F::one_char_over, 1},
        {"QUJDR", "", F::one_char_over, 5},
        {"QUJDQ\nUJDQUJD", "ABCABCABC", F::none, 12},  // a break inside a quantum
        {"QUJDQUJ=", "ABCAB", F::none, 7},
        {"QUJD-QUJD", "ABCABC", F::none, 8},
    };
    // Every length and every byte value comes back as it was encoded.
    std::vector<std::uint8_t> all;
    // 7 and 256 share no factor, so the first 256 entries are all different and cover each byte
    // value once.
    for (int i = 0; i < 300; ++i) all.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    // Steps of 7 pass through all three remainders by 3, and so through each kind of ending:
    // length 0 needs no padding, 7 needs "==" and 14 needs "=".
    for (std::size_t len = 0; len < all.size(); len += 7) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(t::base64_read(t::base64_encode(part)).bytes, part) << len;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto r = t::base64_read(c.in);
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.want);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.data_chars, c.data_chars);
    }
}

// The decoder as it was before groups were read through shifted tables: the
// faster one must read every text exactly as this one did.
t::Base64Read reference_base64_read(std::string_view text) {
    // Maps a byte to its six-bit value, or to -1 for one to be skipped. The index is an unsigned
    // char because a plain char above 127 may be negative.
    static const auto table = [] {
        std::array<std::int8_t, 256> tb{};
        tb.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) tb[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return tb;
    }();
    t::Base64Read r;
    std::uint32_t acc = 0;
    int quad = 0, pads = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // Padding counts only after two data characters of a group, and ends the reading once
            // data and signs make four: "QQ==" is 2 + 2, "QUJ=" is 3 + 1. With fewer than two, the
            // short circuit leaves pads alone and the sign is skipped like junk.
            if (quad >= 2 && quad + ++pads >= 4) return r;
            continue;
        }
        const int v = table[c];
        if (v < 0) continue;
        // Signs before a data character no longer count. In "QQ=QQQQ=" the last sign is therefore
        // the first of its group, not the second, and the text ends with a padding fault.
        pads = 0;
        ++r.data_chars;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        // Each character but the first of a group completes a byte, with shifts of 4, 2 and 0. For
        // "QU" the values 16 and 20 make 0x414, and shifting by 4 gives 0x41, "A". acc is never
        // cleared: the mask drops the older bits.
        if (quad > 0) r.bytes.push_back(static_cast<std::uint8_t>((acc >> (6 - 2 * quad)) & 0xFF));
        quad = (quad + 1) % 4;
    }
    // One character left over holds six bits, too few for a byte, so no padding could mend it. Two
    // or three characters lack only their signs.
    if (quad == 1) r.fault = t::Base64Fault::one_char_over;
    else if (quad != 0) r.fault = t::Base64Fault::padding;
    // A faulty text gives no bytes at all, not the part that was readable; data_chars keeps its
    // count.
    if (r.fault != t::Base64Fault::none) r.bytes.clear();
    return r;
}

TEST(Text, Base64ReadAgreesWithTheCharacterByCharacterDecoder) {
    // Long runs of data with padding, blanks, line ends, data-URL and URL-safe
    // characters, stray "=" and bytes beyond ASCII cut in at random places.
    std::mt19937 rng(45);
    // The zero byte is built by length, since a literal "\0" would convert to an empty string.
    // "=QQ", "A" and "AB" add data characters, which shift the grouping of everything after them.
    const std::vector<std::string> junk = {
        "=", "==", "\n", "\r\n", " ", "\t", "-", "_", ",", ":", "\xc3\xa9", std::string(1, '\0'), "=QQ", "A", "AB"};
    std::vector<std::string> texts = {
        "", "====", "QQ==", "QUI=", "QUJDRA==", "QUJDRA=", "QUJDR", "data:image/png;base64,QUJD"};
    for (int n = 0; n < 400; ++n) {
        std::vector<std::uint8_t> raw(rng() % 200);
        for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
        std::string s = t::base64_encode(raw);
        const int cuts = static_cast<int>(rng() % 4);
        // Up to three pieces go in, and the + 1 lets one land at the very end, behind the padding.
        for (int c = 0; c < cuts && !s.empty(); ++c) {
            s.insert(rng() % (s.size() + 1), junk[rng() % junk.size()]);
        }
        // About one text in five is cut short, which leaves groups unfinished and so brings up
        // both faults.
        if (rng() % 5 == 0 && !s.empty()) s.resize(rng() % s.size());
        texts.push_back(std::move(s));
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto want = reference_base64_read(text);
        const auto got = t::base64_read(text);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.fault, want.fault);
        EXPECT_EQ(got.data_chars, want.data_chars);
    }
}

TEST(Text, PlainJsonRunStopsAtTheFirstByteThatNeedsALook) {
    // Every byte value at every offset of the eight-byte steps and the tail.
    for (int b = 0; b < 256; ++b) {
        // These are the bytes a JSON string must escape or that belong to a longer UTF-8 sequence.
        // 0x7F is neither and passes as plain.
        const bool stops = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s(20, 'Q');
            s[at] = static_cast<char>(b);
            // The result is a position in the text, not a count from the start. Twenty bytes are
            // two steps of eight and a tail of four.
            EXPECT_EQ(t::plain_json_run(s, 0), stops ? at : s.size()) << b << " at " << at;
            // Starting behind the odd byte must reach the end. With at = 19 the start equals the
            // size, and nothing is left to read.
            EXPECT_EQ(t::plain_json_run(s, at + 1), s.size());
        }
    }
    EXPECT_EQ(t::plain_json_run("", 0), 0u);
}

TEST(Text, Utf8LengthCountsTheBytesThatStartACharacter) {
    // Every byte value at every offset of the eight-byte steps and the tail,
    // beside letters of each length.
    const std::string filler = "a\u00e9\u4e2d\U0001F600";
    // The filler is ten bytes and four characters long, so the byte under test never falls on the
    // offsets it would have in a text of its own.
    for (int b = 0; b < 256; ++b)
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s = filler + std::string(20, 'Q') + filler;
            s[filler.size() + at] = static_cast<char>(b);
            std::size_t want = 0;
            // A byte counts unless its top two bits are 10, the range 0x80 to 0xBF. Invalid bytes
            // such as 0xFF count as well, so the length is defined for broken text too.
            for (unsigned char c : s) want += (c & 0xC0) != 0x80;
            EXPECT_EQ(t::utf8_length(s), want) << b << " at " << at;
        }
    EXPECT_EQ(t::utf8_length(""), 0u);
    EXPECT_EQ(t::utf8_length("\u4e2d\u6587\U0001F600x"), 4u);
    EXPECT_EQ(t::utf8_length(std::string(17, '\x80')), 0u);
    // Long enough for the counts to be summed several times on the way.
    std::string many;
    for (int i = 0; i < 700; ++i) many += filler;
    EXPECT_EQ(t::utf8_length(many), 4u * 700);
    EXPECT_EQ(t::utf8_length(std::string(5000, '\xbf')), 0u);
    // 5001 is 625 steps of eight and one byte more, so the tail must be added to a long sum.
    EXPECT_EQ(t::utf8_length(std::string(5001, 'x')), 5001u);
}

TEST(Text, FirstCharsCutsBetweenCharacters) {
    // The limit is in characters: two of them are three bytes here, since the accented letter
    // takes two.
    EXPECT_EQ(t::utf8_prefix("h\u00e9llo", 2), "h\u00e9");
    EXPECT_EQ(t::utf8_prefix("\u4e2d\u6587\U0001F600x", 3), "\u4e2d\u6587\U0001F600");
    EXPECT_EQ(t::utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(t::utf8_prefix("abc", 0), "");
    // A stray continuation byte stays with the character before it.
    EXPECT_EQ(t::utf8_prefix("a\x80\x80"
                             "b",
                             1),
              "a\x80\x80");
}

TEST(JsonWrite, SeparatorsOrderAndEscaping) {
    // ordered_json keeps the keys as written, "b" before "a"; a plain json would sort them while
    // parsing and hide what sort_keys does.
    ordered_json v = ordered_json::parse(R"({"b": 1, "a": [true, null, 2.5], "name": "收银台", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v),
              R"({"b": 1, "a": [true, null, 2.5], "name": "\u6536\u94f6\u53f0", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v, {.ensure_ascii = false}),
              R"({"b": 1, "a": [true, null, 2.5], "name": "收银台", "q": "a\"b\n"})");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(v, {.sort_keys = true, .spaced = false}),
              R"({"a":[true,null,2.5],"b":1,"name":"\u6536\u94f6\u53f0","q":"a\"b\n"})");
    // A character past U+FFFF needs two escapes. 0x1F600 less 0x10000 is 0xF600: its upper ten
    // bits, 0x3D, go onto 0xD800 and its lower ten, 0x200, onto 0xDC00.
    EXPECT_EQ(tessal::core::jsonwrite::dumps(ordered_json("😀")), R"("\ud83d\ude00")");
    EXPECT_EQ(tessal::core::jsonwrite::dumps(ordered_json(3.0)), "3.0");
}

TEST(Utf8, OneDecoderForEveryReader) {
    namespace t = tessal::core::text;
    // bad_at is where the bad sequence starts, not the byte that gave it away: 1 for the cut
    // character after "b". A cut but well-begun sequence gets one replacement; where the second
    // byte already rules the first out, each byte gets its own, as the two for the overlong form.
    // The literals are split because a hex escape would swallow a following "b" or "c" as another
    // digit.
    const struct {
        std::string in;
        std::optional<std::size_t> bad_at;
        std::string repaired;
    } cases[] = {
        {"", std::nullopt, ""},
        {"plain \xE6\x97\xA5\xF0\x9F\x98\x80", std::nullopt, "plain \xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         1,
         "a\xEF\xBF\xBD"
         "b"},
        {"b\xE6\x97"
         "c",
         1,
         "b\xEF\xBF\xBD"
         "c"},                                        // cut sequence: one replacement
        {"\xC0\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xE0\x80\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"x\xF0\x9F\x98", 1, "x\xEF\xBF\xBD"},
        {"0123456789abcdef\xFF", 16, "0123456789abcdef\xEF\xBF\xBD"},  // after runs of ASCII
        {"01234567\xE6\x97\xA5"
         "89abcdefgh\xC0",
         21,
         "01234567\xE6\x97\xA5"
         "89abcdefgh\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(t::first_invalid_utf8(c.in), c.bad_at);
        EXPECT_EQ(t::valid_utf8(c.in), !c.bad_at);
        EXPECT_EQ(t::repair_utf8(c.in), c.repaired);
    }
    std::string s = "\xF0\x9F\x98\x80!";
    std::size_t i = 0;
    EXPECT_EQ(t::next_code_point(s, i), U'\U0001F600');
    EXPECT_EQ(i, 4u);
    std::size_t j = 0;
    // On failure the index does not move, so a loop over broken text must step on by itself or it
    // never ends.
    EXPECT_EQ(t::next_code_point("\xE6\x97", j), std::nullopt);
    EXPECT_EQ(j, 0u);
    // The ideographic space in front and the no-break space behind are stripped; the blank between
    // the letters stays.
    EXPECT_EQ(t::strip_unicode_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
}

TEST(PercentDecode, FormAndPathForms) {
    namespace t = tessal::core::text;
    // A "%" without two hex digits after it is kept and reading goes on, so "%41%" gives "A%". The
    // flag decides whether "+" is a blank. The expected text is a std::string because a decoded
    // zero byte would end a C string early.
    const struct {
        const char* in;
        bool plus;
        std::string out;
    } cases[] = {
        {"ab%63d", true, "abcd"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%e6%97%a5", true, "\xE6\x97\xA5"},
        {"100%", true, "100%"},
        {"%4", true, "%4"},
        {"%zz", true, "%zz"},
        {"%41%", true, "A%"},
        {"%00x", true, std::string("\0x", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(t::percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(Text, IntegerConversionsTakeEveryValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Reals are cut toward zero and then written in full: -0.3 gives "0" without a sign, and 1e30
    // shows all digits of the double nearest to it. What is no number stays text and is padded
    // with blanks even under the 0 flag, as " -inf" shows.
    const struct {
        const char* format;
        t::Arg arg;
        std::string expected;
    } cases[] = {
        {"%d", 2.7, "2"},
        {"%d", -2.7, "-2"},
        {"%d", -0.3, "0"},
        {"%d", 1e30, "1000000000000000019884624838656"},
        {"%i", -1e20, "-100000000000000000000"},
        {"%d", nan, "nan"},
        {"%5d|", inf, "  inf|"},
        {"%05d", -inf, " -inf"},
        {"%x", nan, "nan"},
        {"%X", inf, "inf"},
        {"%x", 1e20, "56bc75e2d63100000"},
        {"%o", 1e20, "12657072742654304000000"},
        {"%x", 1180591620717411303424.0, "4" + std::string(17, '0')},  // 2^70
        {"%o", 1180591620717411303424.0, "2" + std::string(23, '0')},
        {"%x", -255.9, "-ff"},
        {"%d", std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
        {"%x", std::numeric_limits<unsigned long long>::max(), "ffffffffffffffff"},
        {"%d", std::numeric_limits<long long>::min(), "-9223372036854775808"},
        {"%x", std::numeric_limits<long long>::min(), "-8000000000000000"},
        {"%X", 48879, "BEEF"},
        {"%#x", 255, "0xff"},
        {"%#o", 8, "0o10"},
        {"%05d", -42, "-0042"},
        {"%+d", 5, "+5"},
        {"% d", 5, " 5"},
        {"%-5d|", 5, "5    |"},
        {"%.3d", 5, "005"},
        {"%d", true, "1"},
        {"%d", "abc", "abc"},
        {"%4x|", "ab", "  ab|"},
    };
    // Negative hex is a sign and a magnitude, "-ff", not two's complement. The smallest long long
    // is the hard case, as its magnitude does not fit the signed type. 2^70 is 4 times 16^17 and 2
    // times 8^23, hence the runs of zeros.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " of " + c.arg.text);
        EXPECT_EQ(t::format(c.format, {c.arg}), c.expected);
    }
}

TEST(Text, RealConversionsAreNotCut) {
    std::string big = t::fmt("%.1f", 1e300);
    // 1e300 has 301 digits before the point, and ".0" makes 303. The digits checked next are those
    // of the stored double, not zeros filled in after the first 17.
    EXPECT_EQ(big.size(), 303u);
    EXPECT_EQ(big.substr(0, 20), "10000000000000000525");
    EXPECT_EQ(big.substr(301), ".0");
    // "0." and 600 decimals make 602.
    EXPECT_EQ(t::fmt("%.600f", 0.5).size(), 602u);
    EXPECT_EQ(t::fmt("%f|%e", std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()),
              "nan|-inf");
}

TEST(Text, TextWidthsCountCharactersAndNeverCutOne) {
    // The accented word has seven bytes but five characters, so a width of 6 adds one blank.
    // Precision cuts before the width pads: "%5.2s" keeps two characters and adds three blanks.
    // With %r the quotes count, so 'x' already fills a width of 3.
    const struct {
        const char* format;
        std::string arg;
        std::string expected;
    } cases[] = {
        {"%6s|",
         "\xC3\xB1"
         "and\xC3\xBA",
         " \xC3\xB1"
         "and\xC3\xBA|"},  // ñandú: five characters
        {"%-4s|", "\xE2\x82\xAC", "\xE2\x82\xAC   |"},
        {"%5.2s|",
         "\xC3\xB1"
         "and\xC3\xBA",
         "   \xC3\xB1"
         "a|"},
        {"%.1s", "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},
        {"%.0s|", "abc", "|"},
        {"%2s", "longer than the width", "longer than the width"},
        {"%3r", "x", "'x'"},
        {"%5r", "x", "  'x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(t::fmt(std::string_view(c.format), c.arg), c.expected);
    }
    // Past the old fixed buffer of 511 bytes: whole, with the last character intact.
    std::string long_text = std::string(700, 'a') + "\xC3\xA9";
    EXPECT_EQ(t::fmt("%10s", long_text), long_text);
    // One character against a width of 600 takes 599 blanks, although the result is 601 bytes
    // long.
    std::string padded = t::fmt("%600s", "\xC3\xA9");
    EXPECT_EQ(padded, std::string(599, ' ') + "\xC3\xA9");
}

TEST(Text, OutsizedFieldsLeaveTheDirective) {
    // The outsized directive uses up no argument, so "a" goes to the %s after it.
    EXPECT_EQ(t::format("%99999s|%s", {"a"}), "%99999s|a");
    EXPECT_EQ(t::format("%.99999999999999999999999f", {1.0}), "%.99999999999999999999999f");
    // A width of 4096 is still honoured, so the bound lies no lower than that.
    EXPECT_EQ(t::fmt("%4096s", "a").size(), 4096u);
}
