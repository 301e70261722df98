#include "client/console_capture.hpp"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fstream>
#endif

namespace tessal::client::console_capture {

namespace {

// How each host's channel is found. The WebKit handler is looked up once (it
// exists from the first script on); the WebView2 host object at every line.
constexpr const char* WEBKIT_POST = R"JS(var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessalConsole;
  if (!handler) return;
  var post = function (text) { handler.postMessage(text); };
  var line = function (level, message) { return {level: level, message: message, n: nonce}; };)JS";

// WebView2 runs document scripts in every frame: only the top one reports.
constexpr const char* WEBVIEW2_POST = R"JS(if (window.top !== window) return;
  var post = function (text) {
    var host = window.chrome && window.chrome.webview;
    if (host && typeof host.postMessage === 'function') host.postMessage(text);
  };
  var line = function (level, message) { return {type: 'console', level: level, message: message, n: nonce}; };)JS";

// Objects go as their JSON text (posted objects would lose their key order).
// A cut never parts a surrogate pair, or the line would not be valid text.
constexpr const char* SCRIPT = R"JS((function () {
  if (window.__tessalConsoleHooked) return;
  var nonce = '@NONCE@';
  var max = @MAX@;
  @POST@
  window.__tessalConsoleHooked = true;
  var text = function (a) {
    if (typeof a === 'string') return a;
    if (a !== null && typeof a === 'object') { try { return JSON.stringify(a); } catch (e) {} }
    return String(a);
  };
  var whole = function (m) { return m.lastIndexOf('DAZO_VEVIVI_CHUNK:', 0) === 0 || m.lastIndexOf('DAZO_VEVIVI:', 0) === 0; };
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(text(arguments[i]));
        var message = parts.join(' ');
        if (max > 0 && message.length > max && !whole(message)) {
          var end = max;
          var c = message.charCodeAt(end - 1);
          if (c >= 0xd800 && c <= 0xdbff) end -= 1;
          message = message.slice(0, end) + '...[truncated ' + message.length + ']';
        }
        post(JSON.stringify(line(level, message)));
      } catch (e) {}
      if (original) return original.apply(console, arguments);
    };
  });
})();)JS";

void put(std::string& s, std::string_view mark, const std::string& value) {
    auto at = s.find(mark);
    if (at != std::string::npos) s.replace(at, mark.size(), value);
}

}  // namespace

std::string console_capture_script(const std::string& nonce, const ConsoleCaptureScriptOptions& options) {
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw std::invalid_argument("nonce is not hex");
    std::string s = SCRIPT;
    put(s, "@NONCE@", nonce);
    put(s, "@MAX@", std::to_string(options.max_chars));
    put(s, "@POST@", options.host == Host::webview2 ? WEBVIEW2_POST : WEBKIT_POST);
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

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace tessal::client::console_capture
