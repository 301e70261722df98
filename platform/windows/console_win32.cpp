/*
 * Sends UTF-8 text to a console as UTF-16, and leaves the stream untouched when it leads
 * elsewhere.
 */
#include "platform/windows/console.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>

#include "platform/windows/wide.hpp"

namespace tessal::platform::windows {

bool write_console_utf8(std::FILE* stream, std::string_view text) {
    const int fd = _fileno(stream);
    if (fd < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    // GetConsoleMode fails for files and pipes, which makes it the console test.
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    std::fflush(stream);  // what the C runtime still holds goes first
    const std::wstring wide = widen(text);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        // A call may take less than the chunk, so done advances by written. A failure still
        // returns true, or the caller would write the text twice.
        if (!WriteConsoleW(h, wide.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
    return true;
}

}  // namespace tessal::platform::windows
