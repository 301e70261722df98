#pragma once
// The console capture of the station's web views: a script, injected at the
// start of every top document of the account's origin, that wraps console.*
// and posts each line to the host as a JSON text carrying a nonce, so a line
// posted by an iframe, or by code that calls the host's channel directly, is
// told apart. On WebKit the page's world only hands lines to a second script
// in the station's own script world, which alone holds the nonce and the
// message handler.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::client::console_capture {

enum class Host {
    // The page's half on WebKit: lines go as WEBKIT_LINE_EVENT to the relay.
    webkit,
    // window.chrome.webview: {"type": "console", "level", "message", "n"}.
    webview2,
};

struct ConsoleCaptureScriptOptions {
    Host host = Host::webkit;
    // Lines longer than this many characters (UTF-16 units) are cut and end in
    // "...[truncated N]"; bridge lines stay whole. 0: never cut.
    std::size_t max_chars = 0;
    // The account's origin (scheme://host[:port]): the script does nothing in
    // a document of any other. Empty: every document.
    std::string origin = "";
};

// WebKit: the handler (a function the station's web extension gives the
// relay's world of the main frame) and the script world of the relay, and the
// event that carries a line from the page's world to it: its name is this and
// the level ("tessal-console-line-warn"), its detail the message.
inline constexpr const char* WEBKIT_HANDLER = "tessalConsole";
inline constexpr const char* WEBKIT_WORLD = "tessal-console";
inline constexpr const char* WEBKIT_LINE_EVENT = "tessal-console-line-";

// The script for the page's world; nonce goes in as it is (make_nonce's hex)
// and only the WebView2 form holds it.
std::string console_capture_script(const std::string& nonce, const ConsoleCaptureScriptOptions& options = {});

// WebKit: the script for WEBKIT_WORLD that hands each line of the page's half
// to WEBKIT_HANDLER as three texts (level, message, nonce), of which the
// extension writes the relay's message {"level", "message", "n"}
// (relay_text::relay_message); nothing outside origin (which must be given).
std::string console_relay_script(const std::string& nonce, const std::string& origin);

// WebKit: one message the relay posted to WEBKIT_HANDLER, read against the
// nonce of the document in the view ("" when that is not the account's). A
// message that is no object of texts, or is longer than MAX_RELAY_MESSAGE or
// nested deeper than the JSON reader's bound, gives no line.
// The shell's bridge takes no line over 16 MiB; such a line stays under this
// with every character escaped.
inline constexpr std::size_t MAX_RELAY_MESSAGE = 6 * 16 * 1024 * 1024 + 1024;
struct RelayLine {
    std::string level{};
    std::string message{};
};
struct RelayReading {
    std::optional<RelayLine> line{};
    bool foreign = false;  // an object without that nonce: worth a warning
};
RelayReading read_relay_message(std::string_view text, std::string_view nonce);

// The relay's own form read without decoding it: an object of exactly the
// texts "level" (may be absent), "message" and "n", with n the view's nonce
// and no \u escape or byte that is not UTF-8 anywhere. The level and message
// come as the JSON strings they are in the text, quotes and escapes kept, to
// be passed on as JSON without decoding and encoding them again; their
// values are what read_relay_message reads. None for any other text, which
// read_relay_message then reads (or refuses).
struct RelayTokens {
    std::string_view level;  // "" when absent
    std::string_view message;
};
std::optional<RelayTokens> relay_tokens(std::string_view text, std::string_view nonce);

// 128 random bits as hex, from the system's generator; throws when it gives none.
std::string make_nonce();

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tessal::client::console_capture
