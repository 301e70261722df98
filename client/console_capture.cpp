#include "client/console_capture.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/jsonread.hpp"
#include "core/jsonstring.hpp"
#include "core/text.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fstream>
#endif

namespace tessal::client::console_capture {

namespace {

// How each host's channel is reached. WebKit: the page's world only hands
// each line, as an event on its document, to the station's own script world
// (console_relay_script), which alone sees the handler and the nonce; a frame
// of another origin cannot reach that document.
constexpr const char* WEBKIT_POST = R"JS(var doc = w.document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Line = CustomEvent;
  var post = function (level, message) {
    var init = create(null);
    init.detail = message;
    apply(dispatch, doc, [new Line(@EVENT@ + level, init)]);
  };)JS";

// WebView2 has no script world of the station's own: the nonce stays in this
// closure, only the account's top document runs it, and the host object and
// its postMessage are taken now, so a page script that replaces them later
// never sees a line.
constexpr const char* WEBVIEW2_POST = R"JS(if (!origin || w.top !== w) return;
  var nonce = '@NONCE@';
  var host = w.chrome && w.chrome.webview;
  var send = host && host.postMessage;
  if (typeof send !== 'function') return;
  var post = function (level, message) {
    var line = create(null);
    line.type = 'console';
    line.level = level;
    line.message = message;
    line.n = nonce;
    apply(send, host, [apply(stringify, JSON, [line])]);
  };)JS";

// Everything the wrapper calls is taken when the document starts, before any
// page script can replace it. Objects go as their JSON text (posted objects
// would lose their key order). A cut never parts a surrogate pair, or the
// line would not be valid text.
constexpr const char* SCRIPT = R"JS((function () {
  var w = window;
  if (w.__tessalConsoleHooked) return;
  var origin = @ORIGIN@;
  if (origin && (!w.location || w.location.origin !== origin)) return;
  var max = @MAX@;
  var apply = Reflect.apply;
  var create = Object.create;
  var stringify = JSON.stringify;
  var Str = String;
  var charCodeAt = Str.prototype.charCodeAt;
  var slice = Str.prototype.slice;
  var lastIndexOf = Str.prototype.lastIndexOf;
  @POST@
  Object.defineProperty(w, '__tessalConsoleHooked', {value: true});
  var text = function (a) {
    if (typeof a === 'string') return a;
    if (a !== null && typeof a === 'object') { try { return apply(stringify, JSON, [a]); } catch (e) {} }
    return Str(a);
  };
  var whole = function (m) {
    return apply(lastIndexOf, m, ['DAZO_VEVIVI_CHUNK:', 0]) === 0 || apply(lastIndexOf, m, ['DAZO_VEVIVI:', 0]) === 0;
  };
  var wrap = function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        var message = '';
        for (var i = 0; i < arguments.length; i++) message += (i ? ' ' : '') + text(arguments[i]);
        if (max > 0 && message.length > max && !whole(message)) {
          var end = max;
          var c = apply(charCodeAt, message, [end - 1]);
          if (c >= 0xd800 && c <= 0xdbff) end -= 1;
          message = apply(slice, message, [0, end]) + '...[truncated ' + message.length + ']';
        }
        post(level, message);
      } catch (e) {}
      if (typeof original === 'function') return apply(original, console, arguments);
    };
  };
  var levels = @LEVELS@;
  for (var i = 0; i < levels.length; i++) wrap(levels[i]);
})();)JS";

// The station's half in its own script world, where the station's web
// extension puts the handler: the page's world can neither read the nonce nor
// reach the handler from here.
constexpr const char* RELAY = R"JS((function () {
  var w = window;
  if (w.__tessalRelay) return;
  w.__tessalRelay = true;
  var origin = @ORIGIN@;
  if (!origin || !w.location || w.location.origin !== origin) return;
  var handler = w.@HANDLER@;
  if (typeof handler !== 'function') return;
  var nonce = '@NONCE@';
  // The text goes to the handler as it is: the extension writes the message
  // (a bridge line may be megabytes, and is copied nowhere here). A lone
  // surrogate, which has no UTF-8, becomes U+FFFD.
  @LEVELS@.forEach(function (level) {
    w.document.addEventListener(@EVENT@ + level, function (e) {
      e.stopImmediatePropagation();
      var d = e.detail;
      // Longer than the UI takes even as plain ASCII: not made into UTF-8 at all.
      if (typeof d !== 'string' || d.length > @MAX@) return;
      if (typeof d.isWellFormed === 'function' && !d.isWellFormed()) d = d.toWellFormed();
      handler(level, d, nonce);
    }, true);
  });
})();)JS";

// The console's functions the page's half wraps and the relay listens for.
constexpr const char* LEVELS = "['log', 'info', 'warn', 'error', 'debug']";

void put(std::string& s, std::string_view mark, const std::string& value) {
    auto at = s.find(mark);
    if (at != std::string::npos) s.replace(at, mark.size(), value);
}

void check_nonce(const std::string& nonce) {
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw std::invalid_argument("nonce is not hex");
}

// A JavaScript string literal of ASCII only (an origin is ASCII; any other
// byte becomes a character that matches no origin).
std::string js_text(std::string_view s) {
    std::string out = "'";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'' && c != '"') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "'";
}

}  // namespace

std::string console_capture_script(const std::string& nonce, const ConsoleCaptureScriptOptions& options) {
    check_nonce(nonce);
    std::string s = SCRIPT;
    put(s, "@POST@", options.host == Host::webview2 ? WEBVIEW2_POST : WEBKIT_POST);
    put(s, "@NONCE@", nonce);
    put(s, "@EVENT@", js_text(WEBKIT_LINE_EVENT));
    put(s, "@ORIGIN@", js_text(options.origin));
    put(s, "@MAX@", std::to_string(options.max_chars));
    put(s, "@LEVELS@", LEVELS);
    return s;
}

std::string console_relay_script(const std::string& nonce, const std::string& origin) {
    check_nonce(nonce);
    std::string s = RELAY;
    put(s, "@ORIGIN@", js_text(origin));
    put(s, "@HANDLER@", WEBKIT_HANDLER);
    put(s, "@NONCE@", nonce);
    put(s, "@EVENT@", js_text(WEBKIT_LINE_EVENT));
    put(s, "@MAX@", std::to_string(MAX_RELAY_MESSAGE));
    put(s, "@LEVELS@", LEVELS);
    return s;
}

std::string make_nonce() {
    unsigned char bytes[16] = {};
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random bytes for the console nonce");
#else
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (!urandom) throw std::runtime_error("no random bytes for the console nonce");
#endif
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += {HEX[b >> 4], HEX[b & 15]};
    return out;
}

RelayReading read_relay_message(std::string_view text, std::string_view nonce) {
    if (text.size() > MAX_RELAY_MESSAGE) return {};
    const auto msg = core::jsonread::parse(text);
    if (!msg || !msg->is_object()) return {};
    const auto n = msg->find("n");
    if (nonce.empty() || n == msg->end() || !n->is_string() || !same_secret(n->get_ref<const std::string&>(), nonce))
        return {.foreign = true};
    // The relay posts texts only; anything else is no line of its.
    auto member = [&](const char* key, const char* absent) -> std::optional<std::string> {
        const auto it = msg->find(key);
        if (it == msg->end()) return absent;
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto level = member("level", "log");
    auto message = member("message", "");
    if (!level || !message) return {};
    return {.line = RelayLine{.level = level->empty() ? "log" : *level, .message = std::move(*message)}};
}

namespace {

// The end of the JSON string that starts at s[at] (its opening quote), past
// its closing quote; none for a control byte, a \u escape, any escape JSON
// does not have, or no end.
std::optional<std::size_t> string_end(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    while (true) {
        i = core::text::utf8_json_run(s, i);
        if (i >= s.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c < 0x20 || i + 1 >= s.size()) return std::nullopt;
        // A backslash: only the escapes of two characters.
        switch (s[i + 1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                i += 2;
                continue;
            default:
                return std::nullopt;
        }
    }
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

}  // namespace

std::optional<RelayTokens> relay_tokens(std::string_view text, std::string_view nonce) {
    if (nonce.empty() || text.size() > MAX_RELAY_MESSAGE) return std::nullopt;
    std::size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    std::optional<std::string_view> level, message, n;
    i = skip_space(text, i + 1);
    while (true) {
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const auto key_end = string_end(text, i);
        if (!key_end) return std::nullopt;
        const std::string_view key = text.substr(i + 1, *key_end - i - 2);
        i = skip_space(text, *key_end);
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        i = skip_space(text, i + 1);
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const auto value_end = string_end(text, i);
        if (!value_end) return std::nullopt;
        const std::string_view value = text.substr(i, *value_end - i);
        std::optional<std::string_view>* slot = key == "level"     ? &level
                                                : key == "message" ? &message
                                                : key == "n"       ? &n
                                                                   : nullptr;
        // Another member, or one given twice: the full reader decides.
        if (!slot || *slot) return std::nullopt;
        *slot = value;
        i = skip_space(text, *value_end);
        if (i < text.size() && text[i] == ',') {
            i = skip_space(text, i + 1);
            continue;
        }
        if (i >= text.size() || text[i] != '}') return std::nullopt;
        if (skip_space(text, i + 1) != text.size()) return std::nullopt;
        break;
    }
    if (!message || !n || !same_secret(n->substr(1, n->size() - 2), nonce)) return std::nullopt;
    if (!core::text::valid_utf8(*message) || (level && !core::text::valid_utf8(*level))) return std::nullopt;
    return RelayTokens{.level = level ? *level : std::string_view(), .message = *message};
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace tessal::client::console_capture
