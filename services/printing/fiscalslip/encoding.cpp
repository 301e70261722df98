// The ticket's text in the printer's code page: GB18030, else GBK, else UTF-8.
#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/codepage.hpp"
#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

using namespace internal;

namespace {

// Code points where glibc's GB18030 follows a later edition of the standard
// than the printers' code page (or has no mapping at all): their bytes are
// put in from this table before iconv sees the rest of the line.
struct Gb18030Point {
    // One fixed mapping. Only the first len entries of bytes are output; two-byte codes leave the
    // rest zero.
    char32_t cp;
    std::uint8_t len;
    std::uint8_t bytes[4];
};
// Must stay sorted by cp, because the lookup is a binary search; an entry added out of order could
// be missed or hide others.
constexpr Gb18030Point GB18030_POINTS[] = {
    {0x1E3F, 4, {0x81, 0x35, 0xF4, 0x37}},
    {0x9FB4, 4, {0x82, 0x35, 0x90, 0x37}},
    {0x9FB5, 4, {0x82, 0x35, 0x90, 0x38}},
    {0x9FB6, 4, {0x82, 0x35, 0x90, 0x39}},
    {0x9FB7, 4, {0x82, 0x35, 0x91, 0x30}},
    {0x9FB8, 4, {0x82, 0x35, 0x91, 0x31}},
    {0x9FB9, 4, {0x82, 0x35, 0x91, 0x32}},
    {0x9FBA, 4, {0x82, 0x35, 0x91, 0x33}},
    {0x9FBB, 4, {0x82, 0x35, 0x91, 0x34}},
    {0xE78D, 2, {0xA6, 0xD9}},
    {0xE78E, 2, {0xA6, 0xDA}},
    {0xE78F, 2, {0xA6, 0xDB}},
    {0xE790, 2, {0xA6, 0xDC}},
    {0xE791, 2, {0xA6, 0xDD}},
    {0xE792, 2, {0xA6, 0xDE}},
    {0xE793, 2, {0xA6, 0xDF}},
    {0xE794, 2, {0xA6, 0xEC}},
    {0xE795, 2, {0xA6, 0xED}},
    {0xE796, 2, {0xA6, 0xF3}},
    {0xE7C7, 2, {0xA8, 0xBC}},
    {0xE816, 2, {0xFE, 0x51}},
    {0xE817, 2, {0xFE, 0x52}},
    {0xE818, 2, {0xFE, 0x53}},
    {0xE81E, 2, {0xFE, 0x59}},
    {0xE826, 2, {0xFE, 0x61}},
    {0xE82B, 2, {0xFE, 0x66}},
    {0xE82C, 2, {0xFE, 0x67}},
    {0xE831, 2, {0xFE, 0x6C}},
    {0xE832, 2, {0xFE, 0x6D}},
    {0xE83B, 2, {0xFE, 0x76}},
    {0xE843, 2, {0xFE, 0x7E}},
    {0xE854, 2, {0xFE, 0x90}},
    {0xE855, 2, {0xFE, 0x91}},
    {0xE864, 2, {0xFE, 0xA0}},
    {0xFE10, 4, {0x84, 0x31, 0x82, 0x36}},
    {0xFE11, 4, {0x84, 0x31, 0x82, 0x37}},
    {0xFE12, 4, {0x84, 0x31, 0x82, 0x38}},
    {0xFE13, 4, {0x84, 0x31, 0x82, 0x39}},
    {0xFE14, 4, {0x84, 0x31, 0x83, 0x30}},
    {0xFE15, 4, {0x84, 0x31, 0x83, 0x31}},
    {0xFE16, 4, {0x84, 0x31, 0x83, 0x32}},
    {0xFE17, 4, {0x84, 0x31, 0x83, 0x33}},
    {0xFE18, 4, {0x84, 0x31, 0x83, 0x34}},
    {0xFE19, 4, {0x84, 0x31, 0x83, 0x35}},
    {0x20087, 4, {0x95, 0x32, 0x90, 0x31}},
    {0x20089, 4, {0x95, 0x32, 0x90, 0x33}},
    {0x200CC, 4, {0x95, 0x32, 0x97, 0x30}},
    {0x215D7, 4, {0x95, 0x36, 0xB9, 0x37}},
    {0x2298F, 4, {0x96, 0x30, 0xBA, 0x35}},
    {0x241FE, 4, {0x96, 0x35, 0xB6, 0x30}},
};

// Encodes the stretches between table characters in one go and puts the table's bytes in between.
// For "A", U+1E3F, "B" it encodes "A", adds 81 35 F4 37, moves run to offset 4 and encodes "B" at
// the end. One failing stretch makes the whole result none, so the caller never gets part of a
// line.
std::optional<Bytes> encode_gb18030(const std::string& s) {
    Bytes out;
    std::size_t run = 0;  // start of the text not yet encoded
    // Encodes from run up to end but does not move run; the caller does that. An empty stretch, as
    // between two neighbouring table characters, succeeds without a call to the encoder.
    auto flush = [&](std::size_t end) {
        if (end == run) return true;
        auto part = platform::encode_strict(s.substr(run, end - run), "GB18030");
        if (!part) return false;
        out.insert(out.end(), part->begin(), part->end());
        return true;
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = next_cp(s, i);
        // Malformed UTF-8 ends the attempt here and leaves the bad bytes to the caller's fallback.
        if (!cp) return std::nullopt;
        const auto* hit = std::lower_bound(std::begin(GB18030_POINTS), std::end(GB18030_POINTS), cp->first,
                                           [](const Gb18030Point& p, char32_t c) { return p.cp < c; });
        // lower_bound returns the first entry not below the character, which may be a larger one,
        // so equality still has to be checked.
        if (hit != std::end(GB18030_POINTS) && hit->cp == cp->first) {
            // The pending text must go out before the table's bytes, or the characters would
            // change places.
            if (!flush(i)) return std::nullopt;
            out.insert(out.end(), hit->bytes, hit->bytes + hit->len);
            // The next stretch begins after this character's UTF-8 bytes, so the converter does
            // not see it.
            run = i + cp->second;
        }
        i += cp->second;
    }
    // Text after the last table character is still pending; for a line without any, this is the
    // whole line.
    if (!flush(s.size())) return std::nullopt;
    return out;
}

}  // namespace

namespace detail {

// Each encoding is tried on the whole string, so one character that fails moves all of the text to
// the next choice rather than mixing code pages within a line.
Bytes encode_escpos_text(const std::string& s) {
    if (auto b = encode_gb18030(s)) return *b;
    for (const char* enc : {"GBK", "UTF-8"})
        if (auto b = platform::encode_strict(s, enc)) return *b;
    // Last resort for malformed input: good characters keep their UTF-8 bytes and each bad byte
    // costs one '?', so 41 FF 42 prints as "A?B".
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (auto cp = next_cp(s, i)) {
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(i + cp->second));
            i += cp->second;
        } else {
            out.push_back('?');
            // Moving on by a single byte means a valid character right after the bad one is not
            // lost.
            ++i;
        }
    }
    return out;
}

}  // namespace detail

namespace internal {

// Never fails: each undecodable byte becomes one U+FFFD, so damaged text still has something to
// measure and draw in its place.
std::u32string utf8_to_u32(const std::string& s) {
    std::u32string out;
    // The byte count is an upper bound, as a code point takes at least one byte in UTF-8.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (auto cp = next_cp(s, i)) {
            out += cp->first;
            i += cp->second;
        } else {
            out += U'\uFFFD';
            ++i;
        }
    }
    return out;
}

}  // namespace internal

}  // namespace tessal::services::printing::fiscalslip
