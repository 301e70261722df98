/*
 * Converts a whole UTF-8 string through one iconv descriptor opened for the call, and returns the
 * bytes only when every step succeeded.
 */
#include <iconv.h>

#include <cerrno>

#include "platform/codepage.hpp"

namespace tessal::platform {

std::optional<std::vector<std::uint8_t>> encode_strict(const std::string& in, const char* to) {
    iconv_t cd = ::iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Three input bytes start with room for 28; the loop below doubles the buffer when that is too
    // little.
    std::vector<std::uint8_t> out(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        if (::iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                // iconv has already moved src and dst past what it converted, so the loop resumes
                // there. Resizing may move the buffer, hence dst is rebuilt from its offset.
                const std::size_t used = out.size() - dst_left;
                out.resize(out.size() * 2);
                dst = reinterpret_cast<char*>(out.data()) + used;
                dst_left = out.size() - used;
                continue;
            }
            ok = false;
            break;
        }
    }
    // A call without input writes the closing shift sequence that stateful character sets need.
    if (ok && ::iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) ok = false;
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace tessal::platform
