#pragma once
// The in-page toast: a self-contained page script that shows a short message
// at the bottom of the web page, above everything, as plain text, and removes
// it again. The controller's snack runs it while the Linux web view covers
// the window.
#include <cstdint>
#include <string>

namespace tessal::core::flashnote {

extern const std::string STYLE;
inline constexpr const char* TOAST_ELEMENT_ID = "vexl-bridge-toast";

struct ToastJsOptions {
    std::int64_t duration_ms = 3500;  // at least 500 is used
};

// One statement that replaces any earlier toast with `message` (set as text,
// never markup) and removes it after the duration. Pure; any thread.
std::string toast_js(const std::string& message, const ToastJsOptions& options = {});

// The text as a pure-ASCII JSON string literal (\uXXXX beyond ASCII).
std::string json_ascii_literal(const std::string& text);

}  // namespace tessal::core::flashnote
