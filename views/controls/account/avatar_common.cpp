#include "views/controls/account/avatar_common.hpp"

#include <algorithm>

#include <glib.h>

#include "core/text.hpp"
#include "services/rpc/avatar.hpp"

namespace tessal::views::controls::account::avatar_common {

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

// The initials always come with the avatar: the client shows them in place
// of a picture it cannot show, so an avatar is never an empty circle.
ui::CircleAvatarPtr avatar_control(const models::users::DazoUser& u, double radius, double text_inset) {
    auto a = ui::CircleAvatar::make({
        .bgcolor = ui::Colors::PRIMARY,
        .radius = radius,
        .content = ui::Text::make({.value = initial_of(u),
                                   .size = std::max(radius - text_inset, 10.0),
                                   .weight = ui::FontWeight::W_600,
                                   .color = ui::Colors::ON_PRIMARY}),
    });
    if (auto b64 = picture_b64(u)) {
        a->set("foreground_image_src_base64", *b64);
        a->on("image_error", [](ui::Event&) {});
    }
    return a;
}

}  // namespace tessal::views::controls::account::avatar_common
