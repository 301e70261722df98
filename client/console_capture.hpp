#pragma once
// The console capture of the station's web views: one script, injected at the
// start of every document, that wraps console.* and posts each line to the
// host as a JSON text, and the per-view nonce those lines carry. Only the
// top-frame script knows the nonce, so a line posted by an iframe, or by page
// code that calls the host's message channel directly, is told apart.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessal::client::console_capture {

enum class Host {
    // A WebKit script-message handler "tessalConsole": {"level", "message", "n"}.
    webkit,
    // window.chrome.webview: {"type": "console", "level", "message", "n"}.
    webview2,
};

struct ConsoleCaptureScriptOptions {
    Host host = Host::webkit;
    // Lines longer than this many characters (UTF-16 units) are cut and end in
    // "...[truncated N]"; bridge lines stay whole. 0: never cut.
    std::size_t max_chars = 0;
};

// The script for one view; nonce goes in as it is (make_nonce's hex).
std::string console_capture_script(const std::string& nonce, const ConsoleCaptureScriptOptions& options = {});

// 128 random bits as hex, from the system's generator; throws when it gives none.
std::string make_nonce();

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tessal::client::console_capture
