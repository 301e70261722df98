#include "views/controls/account/avatar_common.hpp"

#include <glib.h>

#include "core/text.hpp"
#include "services/rpc/avatar.hpp"

namespace tessal::views::controls::account::avatar_common {

std::string display_name(const models::users::DazoUser& u) { return !u.name.empty() ? u.name : u.username; }

std::string initial_of(const models::users::DazoUser& u) {
    const std::string& from = !u.name.empty() ? u.name : u.username;
    if (from.empty() || !g_utf8_validate(from.data(), static_cast<gssize>(from.size()), nullptr)) {
        if (!from.empty() && static_cast<unsigned char>(from[0]) < 0x80) return core::text::upper(from.substr(0, 1));
        return "?";
    }
    const gchar* next = g_utf8_next_char(from.data());
    gchar* up = g_utf8_strup(from.data(), next - from.data());
    std::string out = up ? up : "?";
    g_free(up);
    return out;
}

std::optional<std::string> picture_b64(const models::users::DazoUser& u) {
    auto bytes = services::rpc::avatar::avatar_to_bytes(u.avatar);
    if (!bytes || bytes->empty()) return std::nullopt;
    return core::text::base64_encode(*bytes);
}

}  // namespace tessal::views::controls::account::avatar_common
