// The system's COM device names (built only on Windows).
#include "platform/windows/comports.hpp"

#include <windows.h>

#include <system_error>

namespace tessal::platform::windows {

std::vector<std::string> dos_com_devices() {
    // QueryDosDevice has no size query: the buffer grows until the list fits, up to a cap.
    constexpr DWORD FIRST = 1u << 16, CAP = 1u << 22;  // UTF-16 units
    std::wstring buf;
    DWORD n = 0;
    for (DWORD size = FIRST;; size *= 2) {
        buf.assign(size, L'\0');
        n = QueryDosDeviceW(nullptr, buf.data(), size);
        if (n) break;
        DWORD err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER || size >= CAP)
            throw std::system_error(static_cast<int>(err), std::system_category(), "serial port enumeration failed");
    }
    buf.resize(std::min<std::size_t>(n, buf.size()));
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < buf.size();) {
        std::size_t end = buf.find(L'\0', pos);
        if (end == std::wstring::npos) end = buf.size();
        if (end == pos) break;  // the empty entry that ends the list
        std::string name;
        for (std::size_t i = pos; i < end; ++i) name += static_cast<char>(buf[i] < 0x80 ? buf[i] : L'?');
        if (is_com_name(name)) {
            for (auto& c : name)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            names.push_back(std::move(name));
        }
        pos = end + 1;
    }
    return names;
}

}  // namespace tessal::platform::windows
