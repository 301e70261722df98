/*
 * Converts in two passes, asking Windows for the length and then filling a string of that size;
 * error_text passes system messages through narrow so that callers get UTF-8.
 */
#pragma once
// UTF-8 <-> UTF-16 for the W calls of the Windows roads.
#include <windows.h>

#include <string>
#include <string_view>

namespace tessal::platform::windows {

inline std::wstring widen(std::string_view s) {
    // The API treats a source length of 0 as an error, so empty text is answered here. As the
    // length is explicit, n counts no terminator.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The text of a Win32 error code, without the trailing line end.
inline std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the call stores the address of its own buffer in buf, hence the odd
    // cast and the LocalFree. A code without a system message becomes "error " and its number.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    return narrow(w);
}

}  // namespace tessal::platform::windows
