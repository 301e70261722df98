/*
 * Reads and writes PO catalogues and finds the messages they must cover. init_lingokit settles the
 * language, finds and parses its .po file and publishes the result for `_`. Exports and imports
 * build a sorted map of message to text and hand it to format_po; their message list comes from
 * given folders, the English catalogue, the template or a scan of the sources. The root folder and
 * language share one mutex, while the language table sits behind an atomic pointer. Root and table
 * fill at first use; get_lang gives the default until init_lingokit has run.
 */
#include "core/translation/lingokit.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/csv.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/translation/active_catalog.hpp"
#include "platform/fileops.hpp"

namespace fs = std::filesystem;
namespace files = tessal::platform::files;

namespace tessal::core::translation::lingokit {

namespace {

constexpr std::string_view DEFAULT_LANG = "zh_CN";
// The UI layer's own build folder: sources below it are copies, never scanned.
constexpr std::string_view UI_BUILD_DIR = ".vexl";

constexpr logging::ModuleLogger log{"core.translation.lingokit"};

// The mutex guards both fields. root stays empty until SRC_ROOT() first needs it; lang holds the
// normalised code, which may differ from the stem of the file that was loaded.
struct State {
    std::mutex mu;
    std::optional<fs::path> root;
    std::string lang{DEFAULT_LANG};
};

State& state() {
    static State s;
    return s;
}

using CodeToIso = std::map<std::string, std::string>;

// A null pointer here means that the table is not built yet; load_code_to_iso() fills it and
// reset_for_tests() clears it again.
std::atomic<std::shared_ptr<const CodeToIso>>& code_to_iso_slot() {
    static std::atomic<std::shared_ptr<const CodeToIso>> slot;
    return slot;
}

// Built from data/languages.csv at first use and kept (never null).
std::shared_ptr<const CodeToIso> load_code_to_iso();

// ---- UTF-8 ---------------------------------------------------------------

using core::text::is_unicode_space;
using core::text::next_code_point;
using core::text::valid_utf8;

std::string_view strip(std::string_view s) { return core::text::strip_unicode_space_view(s); }

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 sequences pass through
// unharmed.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `digits` hexadecimal digits at s[i].
std::optional<char32_t> read_hex(std::string_view s, std::size_t i, int digits) {
    if (i + digits > s.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
        int h = hex_value(s[i + k]);
        if (h < 0) return std::nullopt;
        // Callers ask for at most eight digits, so the value fits in 32 bits. "00e9" runs 0, 0, 14
        // and then 14 * 16 + 9 = 233.
        v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
}

// Catalogue lines end at the ASCII line breaks. The Unicode breaks (U+0085,
// U+2028, U+2029) stay inside their line, as other PO tools read them: the
// writer cannot escape them in a form those tools accept.
std::vector<std::string_view> catalogue_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
            lines.push_back(text.substr(start, i - start));
            // A "\r\n" pair is one break: "a\r\nb" gives two lines, with no empty one between
            // them.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break is a line as well, but a final break adds none: "a\n" gives just
    // "a".
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// ---- C++ sources ------------------------------------------------------------

struct Token {
    // Character literals, numbers and literals with a foreign suffix become `other`. They hold
    // their place in the stream, so that a message is not joined across them, but their value is
    // not used.
    enum Kind { ident, text, punct, other } kind = other;
    std::string value;
    bool narrow = true;  // a text literal of char or char8_t
};

// Bytes from 0x80 up count as well, so a name with UTF-8 letters stays one token instead of
// falling apart into single bytes.
bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Reads the body of an ordinary literal after its opening quote, resolving
// escapes; i ends after the closing quote. nullopt when it is unterminated.
std::optional<std::string> cpp_literal_body(std::string_view s, std::size_t& i, char quote) {
    std::string out;
    while (true) {
        if (i >= s.size() || s[i] == '\n') return std::nullopt;
        const char c = s[i];
        if (c == quote) {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char d = s[i + 1];
        i += 2;
        switch (d) {
            case '\n':
                break;  // line splice
            case '\r':
                if (i < s.size() && s[i] == '\n') ++i;
                break;
            case '\'':
            case '"':
            case '?':
            case '\\':
                out += d;
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x': {
                // The escape takes all the hexadecimal digits that follow, with no fixed count, as
                // C++ does: "\x41g" gives 'A' and then 'g'.
                unsigned v = 0;
                int n = 0;
                while (i < s.size() && hex_value(s[i]) >= 0) {
                    v = v * 16 + static_cast<unsigned>(hex_value(s[i]));
                    ++i;
                    ++n;
                }
                if (n == 0) return std::nullopt;
                out += static_cast<char>(v & 0xFF);
                break;
            }
            case 'u':
            case 'U': {
                auto cp = read_hex(s, i, d == 'u' ? 4 : 8);
                // Surrogates and values above 0x10FFFF have no valid UTF-8 form. Refusing the
                // literal makes tokenize_cpp give up on the whole source.
                if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
                i += d == 'u' ? 4 : 8;
                core::text::append_utf8(out, *cp);
                break;
            }
            default:
                if (d >= '0' && d <= '7') {
                    // An octal escape ends after three digits at most: "\1012" takes 1, 0 and 1,
                    // which is 65 or 'A', and leaves the 2 as ordinary text.
                    unsigned v = static_cast<unsigned>(d - '0');
                    for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i)
                        v = v * 8 + static_cast<unsigned>(s[i] - '0');
                    out += static_cast<char>(v & 0xFF);
                } else {
                    out += d;  // unknown escape: the character, as the compiler reads it
                }
        }
    }
}

// A text literal's token; the literal ends at i, where a suffix may follow.
void push_text(std::string_view s, std::size_t& i, std::vector<Token>& toks, std::string value, bool narrow) {
    // A user-defined suffix makes it an expression of another kind, except the
    // standard string and string_view suffixes.
    std::size_t j = i;
    while (j < s.size() && ident_char(s[j])) ++j;
    const auto suffix = s.substr(i, j - i);
    i = j;
    const bool plain = suffix.empty() || suffix == "s" || suffix == "sv";
    toks.push_back({plain ? Token::text : Token::other, std::move(value), narrow});
}

// An identifier at i, or the prefix of a literal with that literal; false for
// a literal that never ends.
bool read_word(std::string_view s, std::size_t& i, std::vector<Token>& toks) {
    std::size_t j = i;
    while (j < s.size() && ident_char(s[j])) ++j;
    const auto word = s.substr(i, j - i);
    const char next = j < s.size() ? s[j] : '\0';
    const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
    if (raw && next == '"') {
        const auto open = s.find('(', j + 1);
        // A raw string's delimiter has at most 16 characters in C++, so a bracket further away
        // cannot be the one that opens its body.
        if (open == std::string_view::npos || open - (j + 1) > 16) return false;
        // For R"x(a)b)x" the end mark is )x" and the bracket after a stays in the text. Escapes
        // are not resolved in a raw literal, so the body is copied as it stands.
        const std::string delim = ")" + std::string(s.substr(j + 1, open - (j + 1))) + "\"";
        const auto close = s.find(delim, open + 1);
        if (close == std::string_view::npos) return false;
        std::string value(s.substr(open + 1, close - (open + 1)));
        i = close + delim.size();
        push_text(s, i, toks, std::move(value), word == "R" || word == "u8R");
        return true;
    }
    if (prefix && (next == '"' || next == '\'')) {
        i = j + 1;
        auto body = cpp_literal_body(s, i, next);
        if (!body) return false;
        if (next == '"') push_text(s, i, toks, std::move(*body), word == "u8");
        else toks.push_back({Token::other, {}, false});
        return true;
    }
    // A prefix word with no quote right after it ends up here as a plain name, such as a variable
    // called u.
    toks.push_back({Token::ident, std::string(word), true});
    i = j;
    return true;
}

// Where the number that starts at i ends: digits, letters, dots, digit
// separators and the signs of exponents.
std::size_t number_end(std::string_view s, std::size_t i) {
    // In 1'000 the quote has to go with the digit after it, or the tokenizer would take it for the
    // start of a character literal. In 1e+5 the sign belongs to the number because an e stands
    // before it.
    std::size_t j = i + 1;
    while (j < s.size()) {
        const char d = s[j];
        if (ident_char(d) || d == '.') {
            ++j;
        } else if (d == '\'' && j + 1 < s.size() && ident_char(s[j + 1])) {
            j += 2;  // digit separator
        } else if ((d == '+' || d == '-') &&
                   (s[j - 1] == 'e' || s[j - 1] == 'E' || s[j - 1] == 'p' || s[j - 1] == 'P')) {
            ++j;
        } else {
            break;
        }
    }
    return j;
}

// Steps over blanks and comments at i; false for a comment that never ends.
bool skip_blanks(std::string_view s, std::size_t& i) {
    const auto n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') {
                // A backslash right before the newline carries the comment on to the next line, so
                // both are stepped over and the loop does not stop there.
                if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') ++i;
                ++i;
            }
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const auto close = s.find("*/", i + 2);
            if (close == std::string_view::npos) return false;
            i = close + 2;
        } else {
            break;
        }
    }
    return true;
}

// Gives the whole stream or nullopt: an unfinished literal or comment, or an escape with no valid
// value, makes the rest unreliable, as quotes could then pair up wrongly. `_("a" "b")` becomes the
// name _, the bracket, the texts a and b and the closing bracket. Directives get no special
// treatment and are split like other code.
std::optional<std::vector<Token>> tokenize_cpp(std::string_view s) {
    std::vector<Token> toks;
    std::size_t i = 0;
    const auto n = s.size();
    while (skip_blanks(s, i) && i < n) {
        const char c = s[i];
        // Digits are identifier characters too, so they are ruled out here to reach the number
        // branch below.
        if (ident_char(c) && !(c >= '0' && c <= '9')) {
            if (!read_word(s, i, toks)) return std::nullopt;
        } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            const std::size_t j = number_end(s, i);
            toks.push_back({Token::other, std::string(s.substr(i, j - i)), true});
            i = j;
        } else if (c == '"' || c == '\'') {
            ++i;
            auto body = cpp_literal_body(s, i, c);
            if (!body) return std::nullopt;
            if (c == '"') push_text(s, i, toks, std::move(*body), true);
            else toks.push_back({Token::other, {}, true});
        } else if (i + 1 < n && ((c == ':' && s[i + 1] == ':') || (c == '-' && s[i + 1] == '>'))) {
            toks.push_back({Token::punct, std::string(s.substr(i, 2)), true});
            i += 2;
        } else {
            toks.push_back({Token::punct, std::string(1, c), true});
            ++i;
        }
    }
    if (i < n) return std::nullopt;  // a comment that never ends
    return toks;
}

bool is_source_file(const fs::path& p) {
    const auto ext = p.extension();
    return ext == ".cpp" || ext == ".hpp";
}

// Compares whole path components: a/.vexl/b.cpp is below the folder, a/.vexl2/b.cpp is not.
bool under_ui_build_dir(const fs::path& p) {
    for (const auto& part : p)
        if (part == UI_BUILD_DIR) return true;
    return false;
}

// Prefers the code when the language table lists it. An fr_FR that the table knows neither as code
// nor as iso_code has the stem fr, and its header then says fr.
std::string po_header_lang(const std::string& code, const std::string& stem) {
    const auto map = load_code_to_iso();
    return map->count(code) ? code : stem;
}

// Drops nothing, because parse_po gives each message once; what changes is the order, from that of
// the file to sorted by message.
std::map<std::string, std::string> to_map(const detail::PoEntries& entries) { return {entries.begin(), entries.end()}; }

std::vector<std::string> msgids_of(const detail::PoEntries& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [id, str] : entries) out.push_back(id);
    return out;
}

}  // namespace

// ---- the PO format ------------------------------------------------------------

namespace {

// Threads that find the slot empty at the same time may each build a table; they work from the
// same file and the last store stays. A missing file gives an empty table that is kept too, so a
// file added later goes unnoticed until the slot is cleared. A read error throws before the store,
// and the next call tries again.
std::shared_ptr<const CodeToIso> load_code_to_iso() {
    if (auto map = code_to_iso_slot().load()) return map;
    auto map = std::make_shared<CodeToIso>();
    const fs::path csv = SRC_ROOT() / "data" / "languages.csv";
    if (fs::exists(csv)) {
        std::string text = detail::read_utf8_file(csv);
        // The seed files may start with a byte-order mark; it is not part of the first column's name.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        const auto rows = core::csv::read_records(text);
        if (!rows.empty()) {
            const auto& header = rows.front();
            // Columns are found by name, so their order in the file is free. The name must match
            // exactly, as header cells are not stripped.
            auto column = [&](std::string_view name) -> std::optional<std::size_t> {
                for (std::size_t k = 0; k < header.size(); ++k)
                    if (header[k] == name) return k;
                return std::nullopt;
            };
            const auto code_col = column("code");
            const auto iso_col = column("iso_code");
            // A column that the header lacks and a row too short to reach it both read as empty.
            // Without a code the row is skipped; without an iso_code one is derived from the code.
            auto cell = [](const std::vector<std::string>& row, std::optional<std::size_t> col) {
                return col && *col < row.size() ? std::string(strip(row[*col])) : std::string();
            };
            // Row 0 is the header. When two rows carry the same code, the later one replaces the
            // earlier.
            for (std::size_t r = 1; r < rows.size(); ++r) {
                const std::string code = cell(rows[r], code_col);
                if (code.empty()) continue;
                std::string iso = cell(rows[r], iso_col);
                if (iso.empty()) iso = get_iso_codes(code);
                (*map)[code] = std::move(iso);
            }
        }
    }
    std::shared_ptr<const CodeToIso> built = std::move(map);
    code_to_iso_slot().store(built);
    return built;
}

fs::path LINGOKIT_DIR() { return SRC_ROOT() / "lingokit"; }

}  // namespace

namespace detail {

std::string escape_po(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    // Works on bytes: those from 0x80 up fall through to the default branch and are copied, which
    // leaves UTF-8 sequences whole.
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            // Control characters that would break the line or be stripped are
            // escaped too, so that every written text reads back unchanged.
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            default:
                if (u < 0x20) {
                    // Three digits are written even for small values, so that a digit following in
                    // the text cannot join the escape. Byte 0x1f before a "7" gives \0377, which
                    // unescape reads as \037, or 31, and then the 7.
                    out += '\\';
                    out += static_cast<char>('0' + ((u >> 6) & 7));
                    out += static_cast<char>('0' + ((u >> 3) & 7));
                    out += static_cast<char>('0' + (u & 7));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// All or nothing for broken escapes: a lone backslash at the end, too few hexadecimal digits or an
// unknown character name returns the input as it came, including escapes that were already
// resolved. An unknown letter is milder: \q keeps its backslash and the rest is still resolved.
// Text with a NUL byte is returned untouched.
std::string unescape(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::string(s);
        const char d = s[i + 1];
        i += 2;
        switch (d) {
            case '\\':
            case '"':
            case '\'':
                out += d;
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
            case 'u':
            case 'U': {
                // Unlike in cpp_literal_body, \x takes exactly two digits here and names a code
                // point, not a byte: \xe9 becomes U+00E9, which is two bytes in UTF-8.
                const int digits = d == 'x' ? 2 : d == 'u' ? 4 : 8;
                auto cp = read_hex(s, i, digits);
                if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::string(s);
                core::text::append_utf8(out, *cp);
                i += digits;
                break;
            }
            case 'N': {
                if (i >= s.size() || s[i] != '{') return std::string(s);
                const auto close = s.find('}', i + 1);
                if (close == std::string_view::npos || close == i + 1) return std::string(s);
                const std::string name(s.substr(i + 1, close - i - 1));
                UErrorCode err = U_ZERO_ERROR;
                UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
                if (U_FAILURE(err)) {
                    // The name may be a formal alias rather than the main one, so a second lookup
                    // follows. The error must be cleared first, because ICU functions return at
                    // once when they are given a failed status.
                    err = U_ZERO_ERROR;
                    cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
                }
                if (U_FAILURE(err) || cp < 0) return std::string(s);
                core::text::append_utf8(out, static_cast<char32_t>(cp));
                i = close + 1;
                break;
            }
            default:
                if (d >= '0' && d <= '7') {
                    // Reads up to three octal digits as a code point. The largest, \777, is 7 * 64
                    // + 7 * 8 + 7 = 511, so the range check of the hexadecimal escapes is not
                    // needed.
                    char32_t v = static_cast<char32_t>(d - '0');
                    for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i)
                        v = v * 8 + static_cast<char32_t>(s[i] - '0');
                    core::text::append_utf8(out, v);
                } else {
                    out += '\\';
                    out += d;
                }
        }
    }
    return out;
}

// Returns the text between the first quote and the one that closes it, ignoring the keyword before
// and whatever follows. A backslash is skipped together with the next character, so msgid "a\"b"
// gives a"b instead of stopping early. nullopt means that no closing quote was found; parse_po
// takes that as empty text.
std::optional<std::string> parse_quoted_line(std::string_view line) {
    for (std::size_t start = line.find('"'); start != std::string_view::npos; start = line.find('"', start + 1)) {
        std::size_t i = start + 1;
        while (i < line.size()) {
            if (line[i] == '"') return unescape(line.substr(start + 1, i - start - 1));
            if (line[i] == '\\') {
                if (i + 1 >= line.size()) break;
                i += 2;
            } else {
                ++i;
            }
        }
    }
    return std::nullopt;
}

// Goes line by line and lets commit() close an entry when the next msgid starts, and once more at
// the end, without which the last entry would be lost. A message without msgstr gets an empty
// text. A repeated message keeps its first place but takes the last text: a=1, b=2, a=3 gives a=3,
// b=2.
PoEntries parse_po(std::string_view text) {
    PoEntries result;
    std::unordered_map<std::string, std::size_t> position;
    std::optional<std::string> msgid;
    std::optional<std::string> msgstr;
    // Points at whichever of the two strings a wrapped line continues. It must be cleared whenever
    // they are reset, or the next quoted line would be added to a string that no longer exists.
    std::string* reading = nullptr;

    auto commit = [&] {
        // Emptiness is judged here, once the entry is complete: the header has an empty msgid, but
        // a wrapped message also begins as msgid "" and gets its text from the lines below.
        if (msgid && !msgid->empty()) {
            std::string value = msgstr.value_or("");
            if (auto it = position.find(*msgid); it != position.end()) {
                result[it->second].second = std::move(value);
            } else {
                // Copies the message into the index before the line below moves it away. The index
                // stores a position, not a pointer, so growth of the vector does not disturb it.
                position.emplace(*msgid, result.size());
                result.emplace_back(std::move(*msgid), std::move(value));
            }
        }
        msgid.reset();
        msgstr.reset();
        reading = nullptr;
    };

    for (const auto raw : catalogue_lines(text)) {
        const auto line = strip(raw);
        // Obsolete entries, marked #~, start with the same character and are passed over with the
        // comments.
        if (line.empty() || line.front() == '#') continue;
        // The blank after the keyword matters: it keeps msgid_plural from being read as a new
        // message.
        if (line.starts_with("msgid ")) {
            commit();
            msgid = parse_quoted_line(line).value_or("");
            reading = &*msgid;
        } else if (line.starts_with("msgstr ")) {
            msgstr = parse_quoted_line(line).value_or("");
            reading = &*msgstr;
        } else if (line.front() == '"') {
            if (reading) *reading += parse_quoted_line(line).value_or("");
        } else {
            // msgctxt, msgid_plural, msgstr[n]: their wrapped lines go with them,
            // never onto the string read before.
            reading = nullptr;
        }
    }
    commit();
    return result;
}

// Writes the header as the entry with the empty msgid and then the messages in map order, so the
// same entries give the same bytes. A template leaves both the language and the translations
// empty, even if the options or the map hold some.
std::string format_po(const std::map<std::string, std::string>& entries, const FormatPoOptions& options) {
    const std::string lang = options.is_template ? std::string() : options.lang.value_or("");
    std::string out;
    out += "# Translation of tessal.\n";
    out += "msgid \"\"\n";
    out += "msgstr \"\"\n";
    // Two line ends meet here: the escaped one is part of the header's text, the real one ends the
    // line in the file.
    out += "\"Project-Id-Version: tessal\\n\"\n";
    // The code is escaped like any text so that no code can add lines of its own.
    out += "\"Language: " + escape_po(lang) + "\\n\"\n";
    out += "\"MIME-Version: 1.0\\n\"\n";
    out += "\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    out += "\"Content-Transfer-Encoding: 8bit\\n\"\n";
    for (const auto& [id, str] : entries) {
        // The empty msgid is the header's; a second one would make the file invalid.
        if (id.empty()) continue;
        out += "\nmsgid \"" + escape_po(id) + "\"\n";
        out += "msgstr \"" + (options.is_template ? std::string() : escape_po(str)) + "\"\n";
    }
    return out;
}

// ---- files --------------------------------------------------------------------

std::string read_utf8_file(const fs::path& path) {
    std::error_code ec;
    // On some systems a directory opens like a file and fails at the first read, so it is turned
    // away beforehand with its own error kind.
    if (fs::is_directory(path, ec)) throw Error(path.string() + ": " + std::strerror(EISDIR), ErrorKind::invalid);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message may itself change errno before the kind is
        // chosen from it.
        const int err = errno;
        throw Error(path.string() + ": " + std::strerror(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::other);
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    // The insertion above marks `buf` as failed when the file is empty, so the input stream is
    // asked instead, and an empty file gives an empty text.
    if (in.bad()) throw Error(path.string() + ": " + std::strerror(errno));
    std::string text = std::move(buf).str();
    if (!valid_utf8(text)) throw Error(path.string() + ": not valid UTF-8 text", ErrorKind::invalid);
    return text;
}

// Writes a temporary file next to the target and renames it over the target, so a failed write
// leaves the old file in place. It has to be the same folder, since a rename cannot move between
// file systems. The random number tells processes apart and the counter tells calls within one
// process apart.
void write_text_file(const fs::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const fs::path tmp =
        path.parent_path() / files::utf8_path("." + files::utf8(path.filename()) + ".tmp-" + std::to_string(rd()) +
                                              "-" + std::to_string(counter.fetch_add(1)));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw Error(tmp.string() + ": " + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes what is still buffered, so a full disk may show up here first; the check
        // has to come after it.
        out.close();
        if (!out) {
            const int err = errno;
            std::error_code ec;
            fs::remove(tmp, ec);
            throw Error(tmp.string() + ": " + std::strerror(err));
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw Error(path.string() + ": " + ec.message());
    }
}

// ---- languages and files ------------------------------------------------------

std::string normalize_lang(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return std::string(DEFAULT_LANG);
    // Cuts the encoding off: "en_GB.UTF-8" becomes en_GB, and "C.UTF-8" becomes C, which names no
    // language and gives the default. "de-DE" ends up as de_DE. Without a dot, find gives npos and
    // the whole text is kept. Letter case is kept too; the lower-case copy serves just the
    // comparison.
    auto part = raw->substr(0, raw->find('.'));
    std::string code(strip(part));
    std::replace(code.begin(), code.end(), '-', '_');
    const auto low = ascii_lower(code);
    if (code.empty() || low == "c" || low == "posix") return std::string(DEFAULT_LANG);
    return code;
}

// Tries the stem, then en_US.po if the stem is en, then the code itself. For a de_DE missing from
// the language table that means de.po and then de_DE.po. nullopt means that none of them exists.
std::optional<fs::path> resolve_po_file(std::string_view lang_or_iso) {
    const std::string stem = resolve_po_stem(lang_or_iso);
    const fs::path dir = LINGOKIT_DIR();
    if (fs::exists(dir / files::utf8_path(stem + ".po"))) return dir / files::utf8_path(stem + ".po");
    if (stem == "en" && fs::exists(dir / "en_US.po")) return dir / "en_US.po";
    const std::string code = normalize_lang(lang_or_iso);
    if (code != stem && fs::exists(dir / files::utf8_path(code + ".po"))) return dir / files::utf8_path(code + ".po");
    return std::nullopt;
}

// Searches the raw text, before escapes are resolved, so in "Language: de_DE\n" the backslash ends
// the value. An empty field, as a template has, is no answer: the search moves on to the next
// "Language:".
std::optional<std::string> header_language(std::string_view text) {
    constexpr std::string_view key = "Language:";
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < text.size()) {
            std::size_t j = i;
            auto cp = next_code_point(text, j);
            if (!cp || !is_unicode_space(*cp)) break;
            i = j;
        }
        std::size_t j = i;
        while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_') &&
               static_cast<unsigned char>(text[j]) < 0x80)
            ++j;
        if (j > i) return std::string(text.substr(i, j - i));
    }
    return std::nullopt;
}

// ---- message extraction -------------------------------------------------------

std::optional<std::vector<std::string>> msgids_of_source(std::string_view source) {
    auto toks = tokenize_cpp(source);
    if (!toks) return std::nullopt;
    std::vector<std::string> found;
    const auto& t = *toks;
    // Looks for the name _, an opening bracket and one or more narrow text literals. Neighbouring
    // literals are joined as the compiler joins them, so `_("Save " "all")` gives "Save all". A
    // call such as `_(name)` has no literal and gives nothing.
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        if (t[k].kind != Token::ident || t[k].value != "_") continue;
        if (t[k + 1].kind != Token::punct || t[k + 1].value != "(") continue;
        std::size_t j = k + 2;
        std::string message;
        bool any = false;
        for (; j < t.size() && t[j].kind == Token::text && t[j].narrow; ++j) {
            message += t[j].value;
            any = true;
        }
        // The token after the literals must end the argument. Otherwise `_("a" + b)` would yield
        // the message "a", which is not what the program looks up.
        if (any && j < t.size() && t[j].kind == Token::punct && (t[j].value == "," || t[j].value == ")"))
            found.push_back(std::move(message));
    }
    return found;
}

// The folders need not exist: scan_sources passes over those that are missing.
Roots source_folders(const fs::path& root) {
    Roots out;
    for (const char* name :
         {"core", "models", "services", "controllers", "views", "ui", "client", "launcher", "platform"})
        out.push_back(root / name);
    return out;
}

std::vector<std::string> scan_sources(const Roots& roots) {
    // One set for all the folders: a message used in several places appears once, and the result
    // comes out sorted.
    std::set<std::string> messages;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        // An error while stepping ends the walk of this folder without throwing; messages found so
        // far are kept and the next folder follows.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto& entry = *it;
            std::error_code fec;
            if (!entry.is_regular_file(fec) || !is_source_file(entry.path())) continue;
            if (under_ui_build_dir(entry.path())) continue;
            if (entry.path().filename().string().starts_with("test_")) continue;
            // A file that cannot be read or is not valid UTF-8 throws and ends the whole scan,
            // while one that cannot be split into tokens is logged and skipped.
            const std::string text = read_utf8_file(entry.path());
            auto found = msgids_of_source(text);
            if (!found) {
                log().warning("跳过无法解析的源文件 path=%s", entry.path().string());
                continue;
            }
            messages.insert(found->begin(), found->end());
        }
    }
    return {messages.begin(), messages.end()};
}

// The language table has to go along with the root, because its contents come from a file below
// that root.
void reset_for_tests() {
    {
        std::lock_guard lock(state().mu);
        state().root.reset();
        state().lang = std::string(DEFAULT_LANG);
    }
    code_to_iso_slot().store(nullptr);
    publish_catalog(nullptr);
}

}  // namespace detail

// ---- public operations ----------------------------------------------------------

fs::path SRC_ROOT() {
    // The path is looked up once and then kept. It is returned as a copy made under the lock.
    // app_src_root() runs with the mutex held, so it must not call back into functions that lock
    // the state.
    std::lock_guard lock(state().mu);
    if (!state().root) state().root = paths::app_src_root();
    return *state().root;
}

// Drops the region when it just repeats the language: de_DE gives de, while pt_BR stays as it is.
// A name without an underscore is returned unchanged.
std::string get_iso_codes(std::string_view lang) {
    const auto pos = lang.find('_');
    if (pos == std::string_view::npos) return std::string(lang);
    const auto language = lang.substr(0, pos);
    if (language == ascii_lower(lang.substr(pos + 1))) return std::string(language);
    return std::string(lang);
}

// A listed code gives its iso_code. A name that is itself a listed iso_code is kept as it is,
// which lets export_po and import_po pass a stem back to resolve_po_file. Anything else is
// shortened by get_iso_codes.
std::string resolve_po_stem(std::string_view lang) {
    const std::string code = detail::normalize_lang(lang);
    const auto map = load_code_to_iso();
    if (auto it = map->find(code); it != map->end()) return it->second;
    for (const auto& [key, iso] : *map)
        if (iso == code) return code;
    return get_iso_codes(code);
}

// The argument goes first, then PELMAR_LANG, then LANG, then the default; an empty argument or
// PELMAR_LANG counts as not set. The code is returned and remembered even when no catalogue is
// found for it.
std::string init_lingokit(std::optional<std::string> lang) {
    std::optional<std::string> requested;
    if (lang && !lang->empty()) {
        requested = std::move(lang);
    } else if (const char* env = std::getenv("PELMAR_LANG"); env && *env) {
        requested = env;
    } else if (const char* env_lang = std::getenv("LANG")) {
        requested = env_lang;
    }
    const std::string code = detail::normalize_lang(requested);
    {
        // The lock must end with this block: resolve_po_stem may reach SRC_ROOT(), which takes the
        // same mutex, and a second lock by this thread would hang.
        std::lock_guard lock(state().mu);
        state().lang = code;
    }
    const std::string iso = resolve_po_stem(code);
    // Clears the old catalogue before the search, so if no file is found or reading it throws, `_`
    // returns the messages themselves and not texts in the previous language.
    publish_catalog(nullptr);
    const auto path = detail::resolve_po_file(code);
    if (!path) {
        log().warning("未找到 .po，界面回落为英文 msgid lingokit=%s lang=%s iso=%s", LINGOKIT_DIR().string(), code,
                      iso);
        return code;
    }
    auto catalog = std::make_shared<Catalog>();
    for (auto& [id, str] : detail::parse_po(detail::read_utf8_file(*path))) {
        if (id.empty()) continue;
        // An untranslated message is stored as its own text, otherwise `_` would return an empty
        // string for it. The id is copied here because the next line moves it.
        std::string value = str.empty() ? id : std::move(str);
        (*catalog)[std::move(id)] = std::move(value);
    }
    // Counted now, because the pointer is null after the move.
    const auto entries = catalog->size();
    publish_catalog(std::move(catalog));
    log().info("已加载翻译 lang=%s iso=%s entries=%s path=%s", code, iso, std::to_string(entries), path->string());
    return code;
}

std::string get_lang() {
    std::lock_guard lock(state().mu);
    return state().lang;
}

// Names the file that import_po writes, whether or not it exists; resolve_po_file may settle on
// another name when reading.
fs::path po_path(std::string_view lang) { return LINGOKIT_DIR() / files::utf8_path(resolve_po_stem(lang) + ".po"); }

fs::path pot_path() { return LINGOKIT_DIR() / (std::string(DOMAIN) + ".pot"); }

// Offers the file name first and the Language header second, both normalised and without repeats:
// de_DE.po with the header de_DE gives one token. A file named after DOMAIN tells nothing about
// its language, so the header alone counts there. The list can be empty.
std::vector<std::string> detect_po_lang_tokens(const fs::path& src) {
    std::vector<std::string> tokens;
    const std::string name(strip(src.stem().string()));
    if (!name.empty() && ascii_lower(name) != ascii_lower(DOMAIN)) tokens.push_back(detail::normalize_lang(name));
    if (auto run = detail::header_language(detail::read_utf8_file(src))) {
        std::string token = detail::normalize_lang(*run);
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
    }
    return tokens;
}

ExportedPo export_po(std::string_view lang) {
    const std::string code = detail::normalize_lang(lang);
    const std::string stem = resolve_po_stem(code);
    // Compared by stem, so any code that resolves to the template language is refused as well.
    if (stem == TEMPLATE_LANG)
        throw Error("template language " + std::string(TEMPLATE_LANG) + " is not exported", ErrorKind::invalid);

    // The English catalogue decides which messages are exported; extract_msgids steps in when
    // there is none.
    std::vector<std::string> base;
    if (auto english = detail::resolve_po_file(TEMPLATE_LANG))
        base = msgids_of(detail::parse_po(detail::read_utf8_file(*english)));
    else base = extract_msgids();

    std::map<std::string, std::string> existing;
    if (auto current = detail::resolve_po_file(stem))
        existing = to_map(detail::parse_po(detail::read_utf8_file(*current)));

    std::map<std::string, std::string> merged;
    // Follows the base list alone: a translation whose message has left it is dropped, and a
    // message without a translation goes out empty, ready to be filled in.
    for (const auto& id : base) {
        auto it = existing.find(id);
        merged[id] = it != existing.end() ? it->second : std::string();
    }
    const std::string text = detail::format_po(merged, {.lang = po_header_lang(code, stem)});
    return {stem + ".po", std::vector<std::uint8_t>(text.begin(), text.end())};
}

fs::path import_po(std::string_view lang, const fs::path& src, ImportPoOptions options) {
    const std::string code = detail::normalize_lang(lang);
    const std::string stem = resolve_po_stem(code);
    std::error_code ec;
    if (!fs::exists(src, ec)) throw Error(src.string(), ErrorKind::not_found);

    // Parsed before any folder is made, so a source that cannot be read leaves everything as it
    // was.
    const auto incoming = detail::parse_po(detail::read_utf8_file(src));
    const fs::path target = LINGOKIT_DIR() / files::utf8_path(stem + ".po");
    fs::create_directories(target.parent_path());

    // Three layers, in this order: the current file if merging, an empty slot for messages not yet
    // there, then the incoming texts, which win. With a=x now, a=y incoming and the messages a and
    // b known, the result is a=y and b empty. Without merging, current texts that the incoming
    // file lacks are lost.
    std::map<std::string, std::string> merged;
    if (options.merge) {
        if (auto current = detail::resolve_po_file(stem))
            merged = to_map(detail::parse_po(detail::read_utf8_file(*current)));
    }
    for (const auto& id : extract_msgids()) merged.try_emplace(id, std::string());
    for (const auto& [id, str] : incoming) {
        // Also an empty one: that is how a translator clears a wrong translation.
        merged.insert_or_assign(id, str);
    }
    // A source scan can yield an empty message from `_("")`. format_po would skip it, but the
    // count logged below would include it.
    merged.erase(std::string());

    // Changes the file alone: `_` goes on with the published catalogue until init_lingokit loads
    // the new one.
    detail::write_text_file(target, detail::format_po(merged, {.lang = po_header_lang(code, stem)}));
    log().info("已导入语言包 lang=%s iso=%s entries=%s path=%s", code, stem, std::to_string(merged.size()),
               target.string());
    return target;
}

std::vector<std::string> extract_msgids(const std::optional<Roots>& roots) {
    // An empty list counts as none given and leads on to the template.
    if (roots && !roots->empty()) return detail::scan_sources(*roots);
    // An installed station has no sources: the template built from them at
    // build time is the message list.
    const fs::path pot = pot_path();
    if (fs::exists(pot)) {
        auto ids = msgids_of(detail::parse_po(detail::read_utf8_file(pot)));
        // Brings the list into the order scan_sources gives, so callers see the same order from
        // either source.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    return detail::scan_sources(detail::source_folders(SRC_ROOT()));
}

fs::path export_template(const std::optional<fs::path>& dest, const ExportTemplateOptions& options) {
    const fs::path target = dest ? *dest : pot_path();
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // Without roots in the options, an existing template is itself the source of the list. To pick
    // up messages newly added to the code, the caller has to pass the folders.
    const auto ids = extract_msgids(options.source_roots);
    std::map<std::string, std::string> entries;
    for (const auto& id : ids) entries.emplace(id, std::string());
    detail::write_text_file(target, detail::format_po(entries, {.is_template = true}));
    log().info("已导出翻译模板 count=%s path=%s", std::to_string(ids.size()), target.string());
    return target;
}

}  // namespace tessal::core::translation::lingokit
