#pragma once
// Command lines for CreateProcessW: each argument quoted so that the C
// runtime's parser gives it back unchanged.
#include <string>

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

}  // namespace tessal::platform::windows
