#include <windows.h>

#include <string_view>

#include "platform/codepage.hpp"

namespace tessal::platform {

// The system's code pages stand in for iconv: 54936 is GB18030, 936 GBK.
// Strict as iconv is: text that does not map gives none, never '?'.
std::optional<std::vector<std::uint8_t>> encode_strict(const std::string& in, const char* to) {
    const std::string_view name(to);
    if (in.empty()) return std::vector<std::uint8_t>{};
    const int wn =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (wn <= 0) return std::nullopt;
    if (name == "UTF-8") return std::vector<std::uint8_t>(in.begin(), in.end());
    std::wstring wide(static_cast<std::size_t>(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), wide.data(), wn);
    const UINT cp = name == "GB18030" ? 54936 : name == "GBK" ? 936 : 0;
    if (!cp) return std::nullopt;
    if (cp == 54936) {
        // GB18030 maps every code point (the text is valid UTF-16 here), so no
        // error flag is needed. Planes 1-16 map to four bytes by the
        // standard's linear rule (from 90 30 81 30 on); some systems' tables
        // stop at the BMP.
        std::vector<std::uint8_t> out;
        std::size_t run = 0;
        auto flush = [&](std::size_t end) {
            if (end == run) return true;
            const int n = WideCharToMultiByte(54936, 0, wide.data() + run, static_cast<int>(end - run), nullptr, 0,
                                              nullptr, nullptr);
            if (n <= 0) return false;
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            WideCharToMultiByte(54936, 0, wide.data() + run, static_cast<int>(end - run),
                                reinterpret_cast<char*>(out.data() + at), n, nullptr, nullptr);
            return true;
        };
        for (std::size_t i = 0; i < wide.size(); ++i) {
            const auto hi = static_cast<char32_t>(wide[i]);
            if (hi < 0xD800 || hi > 0xDBFF || i + 1 >= wide.size()) continue;
            const auto lo = static_cast<char32_t>(wide[i + 1]);
            if (!flush(i)) return std::nullopt;
            char32_t off = ((hi - 0xD800) << 10 | (lo - 0xDC00));
            std::uint8_t b[4];
            b[3] = static_cast<std::uint8_t>(0x30 + off % 10);
            off /= 10;
            b[2] = static_cast<std::uint8_t>(0x81 + off % 126);
            off /= 126;
            b[1] = static_cast<std::uint8_t>(0x30 + off % 10);
            b[0] = static_cast<std::uint8_t>(0x90 + off / 10);
            out.insert(out.end(), b, b + 4);
            run = i + 2;
            ++i;
        }
        if (!flush(wide.size())) return std::nullopt;
        return out;
    }
    // GB18030 maps every code point; GBK reports the ones it replaced.
    BOOL used_default = FALSE;
    const DWORD flags = cp == 54936 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL* used = cp == 54936 ? nullptr : &used_default;
    const int n = WideCharToMultiByte(cp, flags, wide.data(), wn, nullptr, 0, nullptr, used);
    if (n <= 0 || used_default) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    WideCharToMultiByte(cp, flags, wide.data(), wn, reinterpret_cast<char*>(out.data()), n, nullptr, used);
    if (used_default) return std::nullopt;
    return out;
}

}  // namespace tessal::platform
