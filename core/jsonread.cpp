/*
 * Turns JSON text into nlohmann values without recursion and with a limit on nesting, reporting
 * refusal as an empty optional. A strict single-pass reader handles common input and gives up on
 * whatever it does not cover; the library parser then reads the same text from the start and has
 * the last word. Key-ordered results skip the quick reader, and the repairing entry point cleans
 * the bytes first and rewrites unpaired surrogate escapes only after a refusal. The depth bound
 * counts the same way on both paths, so falling back never admits a deeper text.
 */
#include "core/jsonread.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tessal::core::jsonread {

namespace text = core::text;

namespace {

// Single use: the cursor and the stack of open containers are not reset, and after a failed read
// the stack still points into a destroyed root. A failure means only "not handled here", so the
// text may still be good JSON.
class PlainReader {
public:
    PlainReader(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

    // Each round of the loop either closes the innermost container or reads one member of it.
    // Nesting therefore grows open_ and not the call stack. For [1,[2]] the rounds are: read 1,
    // open the inner array, read 2, close the inner, close the outer.
    std::optional<nlohmann::json> read() {
        nlohmann::json root;
        Got got = value_into(root);
        if (got == Got::fail) return std::nullopt;
        bool fresh = got == Got::opened;  // the innermost open container has no member yet
        while (!open_.empty()) {
            nlohmann::json& top = *open_.back();
            skip();
            if (i_ >= s_.size()) return std::nullopt;
            const bool object = top.is_object();
            // The closing bracket is tested before the comma, which admits [] and [1]. In [1,] the
            // comma is taken first, so the bracket then reaches value_into as a value and fails.
            if (s_[i_] == (object ? '}' : ']')) {
                ++i_;
                open_.pop_back();
                // The container just closed was itself a member of its parent, so the parent now
                // needs a comma or its own end.
                fresh = false;
                continue;
            }
            if (!fresh) {
                if (s_[i_] != ',') return std::nullopt;
                ++i_;
                skip();
            }
            nlohmann::json* slot = nullptr;
            if (object) {
                std::string key;
                if (i_ >= s_.size() || s_[i_] != '"' || !read_string(key)) return std::nullopt;
                skip();
                if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
                ++i_;
                slot = &top[std::move(key)];  // a repeated name: the last value wins, as with the full parser
            } else {
                // The null is a placeholder: the element is built in its final place, so a
                // container opened there can be put on open_ by address.
                top.push_back(nullptr);
                slot = &top.back();
            }
            got = value_into(*slot);
            if (got == Got::fail) return std::nullopt;
            fresh = got == Got::opened;
        }
        // Only whitespace may follow the root value; "1 2" is refused here.
        skip();
        if (i_ != s_.size()) return std::nullopt;
        return root;
    }

private:
    // value is a finished scalar, opened a container just pushed on open_ whose members are still
    // to be read, fail an end to the whole read.
    enum class Got { value, opened, fail };

    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Runs without escapes are appended whole.
    bool read_string(std::string& out) {
        // Expects the cursor on the opening quote and, on success, leaves it just past the closing
        // one.
        ++i_;
        while (true) {
            const std::size_t start = i_;
            while (true) {
                i_ = text::plain_json_run(s_, i_);
                if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x80) break;
                if (!text::next_code_point(s_, i_)) return false;  // the full parser names the bad byte
            }
            out.append(s_.data() + start, i_ - start);
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '"') {
                ++i_;
                return true;
            }
            if (s_[i_] != '\\' || i_ + 1 >= s_.size()) return false;
            switch (s_[i_ + 1]) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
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
                default:
                    return false;
            }
            i_ += 2;
        }
    }

    // Requires at least one digit, which is what refuses "1." and "2e+".
    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    // The full parser's kinds: negative integers signed, others unsigned, the rest double.
    bool read_number(nlohmann::json& out) {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return false;
        // A leading zero stands alone: in "01" the cursor stops at the 1, which the caller then
        // refuses as neither comma, closing bracket nor end of text.
        if (s_[i_] == '0') ++i_;
        else if (!(s_[i_] >= '1' && s_[i_] <= '9') || !digits()) return false;
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + i_;
        if (integral && *b == '-') {
            std::int64_t v = 0;
            const auto r = std::from_chars(b, e, v);
            if (r.ec != std::errc() || r.ptr != e) return false;
            out = v;
        } else if (integral) {
            std::uint64_t v = 0;
            const auto r = std::from_chars(b, e, v);
            // An integer too large for 64 bits, such as 18446744073709551616, fails here, and the
            // full parser then stores it as a double.
            if (r.ec != std::errc() || r.ptr != e) return false;
            out = v;
        } else {
            double v = 0;
            const auto r = std::from_chars(b, e, v);
            if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
            out = v;
        }
        return true;
    }

    Got value_into(nlohmann::json& slot) {
        skip();
        if (i_ >= s_.size()) return Got::fail;
        switch (s_[i_]) {
            case '{':
                // The size is taken before the push: with a bound of 2, [[1]] is read and [[[1]]]
                // fails at the third bracket. A bound of 0 admits scalars only.
                if (open_.size() >= max_depth_) return Got::fail;
                ++i_;
                slot = nlohmann::json::object();
                open_.push_back(&slot);
                return Got::opened;
            case '[':
                if (open_.size() >= max_depth_) return Got::fail;
                ++i_;
                slot = nlohmann::json::array();
                open_.push_back(&slot);
                return Got::opened;
            case '"': {
                std::string text;
                if (!read_string(text)) return Got::fail;
                slot = std::move(text);
                return Got::value;
            }
            case 't':
                if (!word("true")) return Got::fail;
                slot = true;
                return Got::value;
            case 'f':
                if (!word("false")) return Got::fail;
                slot = false;
                return Got::value;
            case 'n':
                if (!word("null")) return Got::fail;
                slot = nullptr;
                return Got::value;
            // Whatever starts no other kind of value, a stray bracket or comma included, is tried
            // as a number and fails there.
            default:
                return read_number(slot) ? Got::value : Got::fail;
        }
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    // Open containers, innermost last: a member is added only to the innermost,
    // so the pointers to the outer ones stay valid.
    std::vector<nlohmann::json*> open_;
};

// Thrown by the depth callback to leave the library parser at once; caught in parse_bounded and
// never seen by callers.
struct TooDeep {};

template <class Json>
std::optional<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
    // The parser itself keeps its own stack; the callback stops it at the first
    // container past the bound, before any deep value exists.
    auto bound = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
        // The depth passed for a start event counts the containers already open, so the outermost
        // has 0. With a bound of 2, depths 0 and 1 pass and 2 throws, the same limit as in
        // value_into.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        // The final false makes syntax errors come back as a discarded value instead of an
        // exception; it does not hold back what the callback throws.
        Json value = Json::parse(text.begin(), text.end(), bound, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<nlohmann::json> read_plain(std::string_view text, std::size_t max_depth) {
    return PlainReader(text, max_depth).read();
}

std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    // A refusal does not tell bad JSON from unsupported or too deep, so each one costs a second
    // pass from the first byte.
    if (auto plain = read_plain(text, max_depth)) return plain;
    return parse_bounded<nlohmann::json>(text, max_depth);
}

// Goes straight to the library parser, since PlainReader builds nlohmann::json, whose objects sort
// their keys instead of keeping the order of the text.
std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth) {
    return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

std::optional<std::string> repair_lone_surrogates(std::string_view s) {
    auto unit_at = [s](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
        unsigned v = 0;
        const auto r = std::from_chars(s.data() + at + 2, s.data() + at + 6, v, 16);
        // All four characters must be hex digits; a malformed escape gives no unit and is left as
        // it stands for the parser to refuse.
        if (r.ec != std::errc() || r.ptr != s.data() + at + 6) return std::nullopt;
        return v;
    };
    std::string out;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Escaped quotes never get here, because the backslash before them makes the loop step
        // over both characters.
        if (s[i] == '"') in_string = !in_string;
        if (!in_string || s[i] != '\\') continue;
        const auto unit = unit_at(i);
        if (!unit) {
            ++i;  // another escape: its second character is no quote or backslash of its own
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = unit_at(i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                // With the loop's own increment this passes 12 characters, two escapes of 6. A
                // high half followed by another high half is replaced alone, and the second is
                // then judged by itself.
                i += 11;  // a whole pair
                continue;
            }
        }
        if (high || low) {
            out.append(s.substr(copied, i - copied));
            out += "\\ufffd";
            copied = i + 6;
        }
        i += 5;
    }
    // A replacement sets copied to at least 6, so 0 means the text is unchanged and parsing it
    // again would be pointless.
    if (copied == 0) return std::nullopt;
    out.append(s.substr(copied));
    return out;
}

std::optional<nlohmann::json> parse_repaired(std::string_view text, std::size_t max_depth) {
    // Kept in a local because the parsing and the surrogate repair below only view its bytes.
    const std::string valid = text::repair_utf8(text);
    if (auto value = parse(valid, max_depth)) return value;
    // Only a text the parser refused can hold a lone surrogate: it refuses them all.
    if (auto repaired = repair_lone_surrogates(valid)) return parse(*repaired, max_depth);
    return std::nullopt;
}

}  // namespace tessal::core::jsonread
