#pragma once
// The console copy of the log. Bytes written to a Windows console are read
// in its output code page (437, 936, ... on a real machine, seldom UTF-8), so
// UTF-8 text goes to a console as UTF-16 instead.
#include <cstdio>
#include <string_view>

namespace tessal::platform::windows {

// Writes UTF-8 text to `stream` through WriteConsoleW when the stream leads
// to a console. False when it does not (a file or a pipe takes the bytes as
// they are): the caller writes them. Always false elsewhere, where a
// terminal takes UTF-8 as it is.
bool write_console_utf8(std::FILE* stream, std::string_view text);

}  // namespace tessal::platform::windows
