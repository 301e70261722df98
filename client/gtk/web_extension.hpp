#pragma once
// What the Linux web view and its web-process extension (web_extension.cpp)
// say to each other, so that the UI process never makes a JavaScript value:
// console lines come up as CONSOLE_LINE messages (one string, the relay's
// text), scripts go down as EVALUATE messages (one string) and come back as
// (ok, text): the result's JSON text, or the error's message.
#include <cstddef>

namespace tessal::client::gtk::web_extension {

// The folder beside the program that holds the extension.
inline constexpr const char* FOLDER = "web-extensions";
inline constexpr const char* LIBRARY = "libtessal-web-extension.so";

inline constexpr const char* CONSOLE_LINE = "tessal.console-line";
inline constexpr const char* EVALUATE = "tessal.evaluate";
// The console relay's world of the main frame gets the function
// console_capture::WEBKIT_HANDLER: it sends the relay's text up as a
// CONSOLE_LINE.

// The shell's bridge takes no text over 16 MiB; a result or script larger
// than this is refused, not carried.
inline constexpr std::size_t MAX_SCRIPT = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_RESULT = 64 * 1024 * 1024;
// What the engine itself answered for a result it cannot carry.
inline constexpr const char* UNSUPPORTED_RESULT = "Unsupported result type";

}  // namespace tessal::client::gtk::web_extension
