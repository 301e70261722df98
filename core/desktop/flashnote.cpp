/*
 * Builds a JavaScript statement by joining fixed script pieces with the message, the style and the
 * duration. Message and style pass through the same literal encoder, which turns arbitrary bytes
 * into quoted ASCII, so neither can break out of its string in the script.
 */
#include "core/desktop/flashnote.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"

namespace tessal::core::flashnote {

const std::string STYLE =
    "position:fixed;z-index:2147483647;left:50%;bottom:24px;transform:translateX(-50%);background:#323232;"
    "color:#fff;padding:12px 20px;border-radius:4px;font:14px/1.4 sans-serif;max-width:90%;"
    "box-shadow:0 2px 8px rgba(0,0,0,.35);word-break:break-word;";

namespace {

// The id here must stay equal to TOAST_ELEMENT_ID. The function wrapper keeps its variables out of
// the page's global scope.
constexpr const char* SCRIPT_HEAD =
    "(function(){var old=document.getElementById('vexl-bridge-toast');if(old) old.remove();var "
    "el=document.createElement('div');el.id='vexl-bridge-toast';el.textContent=";
constexpr const char* SCRIPT_STYLE = ";el.setAttribute('style',";
// The body may not exist yet, hence the fallback to the root element. The parentNode test lets the
// timer of an already replaced toast do nothing.
constexpr const char* SCRIPT_TIMER =
    ");(document.body||document.documentElement).appendChild(el);setTimeout(function(){if(el.parentNode)el."
    "parentNode.removeChild(el);},";
constexpr const char* SCRIPT_TAIL = ");})();";

void put_unit(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte stands for U+FFFD so
// that the literal stays valid whatever the page sent.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    // Only the lead byte is consumed when the sequence is cut off, so the bytes after it are
    // decoded on their own.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b >> 6) != 2) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by length. C0 80 decodes to 0,
    // below 0x80, and so gives U+FFFD as an overlong form.
    static constexpr char32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    i += static_cast<std::size_t>(len);
    if (cp < min_of[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

}  // namespace

std::string json_ascii_literal(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (core::text::append_json_short_escape(out, c)) continue;
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            put_unit(out, 0xD800 + static_cast<unsigned>(v >> 10));
            put_unit(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            put_unit(out, static_cast<unsigned>(c));
        }
    }
    out += '"';
    return out;
}

std::string toast_js(const std::string& message, const ToastJsOptions& options) {
    // Shorter, zero and negative durations are raised to 500 ms.
    const std::int64_t ms = std::max<std::int64_t>(options.duration_ms, 500);
    std::string out = SCRIPT_HEAD;
    out += json_ascii_literal(message);
    out += SCRIPT_STYLE;
    out += json_ascii_literal(STYLE);
    out += SCRIPT_TIMER;
    out += std::to_string(ms);
    out += SCRIPT_TAIL;
    return out;
}

}  // namespace tessal::core::flashnote
