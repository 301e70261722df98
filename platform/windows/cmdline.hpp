#pragma once
// Command lines for CreateProcessW: each argument quoted so that the C
// runtime's parser gives it back unchanged, and for batch files, which
// cmd.exe reads first, so that cmd.exe acts on none of it.
#include <string>
#include <string_view>

namespace tessal::platform::windows {

inline void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t slashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++slashes;
        }
        if (it == arg.end()) {
            // Doubled, so that the closing quote stays a quote.
            cmd.append(slashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
        } else {
            cmd.append(slashes, L'\\');
        }
        cmd += *it;
    }
    cmd += L'"';
}

// One argument of a batch file's command line ("cmd.exe /d /v:off /s /c"):
// quoted unless it holds only letters, digits and #$*+-./:?@\_ (so that
// & | < > ^ ( ) ! and blanks stay text), " doubled. cmd.exe expands %NAME%
// even inside quotes and ends its line at a line break, and no quoting stops
// either: an argument with %, a line break or NUL cannot be passed (false).
inline bool append_batch_quoted(std::wstring& cmd, const std::wstring& arg, bool quote = false) {
    if (arg.find_first_of(std::wstring(L"%\r\n\0", 4)) != std::wstring::npos) return false;
    // A trailing \ would escape the closing quote of a "%~1" in the batch.
    quote = quote || arg.empty() || arg.back() == L'\\';
    for (wchar_t c : arg) {
        const bool plain = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos || c >= 0xA0;
        if (!plain) quote = true;
    }
    if (quote) cmd += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
        } else {
            if (c == L'"') cmd.append(slashes, L'\\') += L'"';  // 2n slashes then "" before a quote
            slashes = 0;
        }
        cmd += c;
    }
    if (quote) cmd.append(slashes, L'\\') += L'"';
    return true;
}

}  // namespace tessal::platform::windows
