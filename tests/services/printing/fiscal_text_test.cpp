// The ticket's text in the printers' double-byte code page: iconv on Linux,
// the system's code pages on Windows, with the same bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "services/printing/fiscalslip.hpp"

namespace fd = tessal::services::printing::fiscalslip::detail;

namespace {

std::string hex_bytes(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

}  // namespace

TEST(TextCommands, EncodesInTheDoubleByteCodePage) {
    EXPECT_TRUE(fd::encode_escpos_text("").empty());
    EXPECT_EQ(hex_bytes(fd::encode_escpos_text("A1 ")), "41 31 20");
    EXPECT_EQ(hex_bytes(fd::encode_escpos_text("中")), "D6 D0");
    // Outside GBK, still in GB18030: a four-byte sequence, not a question mark.
    EXPECT_EQ(hex_bytes(fd::encode_escpos_text("\u00e9\U0001F600")), "A8 A6 94 39 FC 36");
    // Bytes that are no text at all cannot be encoded anywhere: they become "?".
    EXPECT_EQ(hex_bytes(fd::encode_escpos_text("a\xff"
                                               "b\xed\xa0\x80")),
              "61 3F 62 3F 3F 3F");
}

TEST(TextCommands, CodePointsWhereTheSystemTablesDifferFromThePrinters) {
    auto utf8 = [](char32_t cp) {
        std::string s;
        tessal::core::text::append_utf8(s, cp);
        return s;
    };
    // One of each kind, with the bytes the printers' code page gives them.
    const std::pair<char32_t, std::string> known[] = {
        {0x1E3F, "81 35 F4 37"}, {0x9FB4, "82 35 90 37"},  {0x9FBB, "82 35 91 34"},  {0xFE10, "84 31 82 36"},
        {0xFE19, "84 31 83 35"}, {0xE78D, "A6 D9"},        {0xE7C7, "A8 BC"},        {0xE816, "FE 51"},
        {0xE864, "FE A0"},       {0x20087, "95 32 90 31"}, {0x241FE, "96 35 B6 30"},
    };
    for (const auto& [cp, want] : known)
        EXPECT_EQ(hex_bytes(fd::encode_escpos_text(utf8(cp))), want) << std::hex << static_cast<unsigned>(cp);
    // All of them, in one line with ordinary text: the line stays in the code page,
    // and no two of them share bytes.
    std::vector<char32_t> points = {0x1E3F,  0xE7C7,  0xE816,  0xE817,  0xE818,  0xE81E, 0xE826, 0xE82B,
                                    0xE82C,  0xE831,  0xE832,  0xE83B,  0xE843,  0xE854, 0xE855, 0xE864,
                                    0x20087, 0x20089, 0x200CC, 0x215D7, 0x2298F, 0x241FE};
    for (char32_t cp = 0x9FB4; cp <= 0x9FBB; ++cp) points.push_back(cp);
    for (char32_t cp = 0xFE10; cp <= 0xFE19; ++cp) points.push_back(cp);
    for (char32_t cp = 0xE78D; cp <= 0xE796; ++cp) points.push_back(cp);
    std::string line = "中";
    std::set<std::string> seen;
    for (char32_t cp : points) {
        line += utf8(cp) + "A";
        const std::string one = hex_bytes(fd::encode_escpos_text(utf8(cp)));
        EXPECT_TRUE(one.size() == 5 || one.size() == 11) << std::hex << static_cast<unsigned>(cp) << ": " << one;
        EXPECT_TRUE(seen.insert(one).second) << std::hex << static_cast<unsigned>(cp) << ": " << one;
    }
    const std::string whole = hex_bytes(fd::encode_escpos_text(line));
    EXPECT_TRUE(whole.starts_with("D6 D0 ")) << whole;
    std::string parts = "D6 D0";
    for (char32_t cp : points) parts += " " + hex_bytes(fd::encode_escpos_text(utf8(cp))) + " 41";
    EXPECT_EQ(whole, parts);
}
