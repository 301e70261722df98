/*
 * Builds account avatars and refreshes them in place once a picture has been stored.
 * avatar_control puts the initial inside the circle, lays the picture over it and tags the control
 * with the account's key. show_stored_picture later finds the avatars on the page by that tag, so
 * the tag must stay a std::string equal to DazoUser::key().
 */
#include "views/controls/account/avatar_common.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <glib.h>

#include "core/text.hpp"
#include "services/rpc/avatar.hpp"
#include "ui/page.hpp"

namespace tessal::views::controls::account::avatar_common {

std::string initial_of(const models::users::DazoUser& u) {
    const std::string& from = !u.name.empty() ? u.name : u.username;
    if (from.empty() || !g_utf8_validate(from.data(), static_cast<gssize>(from.size()), nullptr)) {
        // The GLib calls below need valid UTF-8. In invalid text a leading ASCII byte is still a
        // whole character and can be used; anything else gives "?".
        if (!from.empty() && static_cast<unsigned char>(from[0]) < 0x80) return core::text::upper(from.substr(0, 1));
        return "?";
    }
    const gchar* next = g_utf8_next_char(from.data());
    // The length is in bytes and covers just the first character. The result is a new allocation,
    // hence the g_free after it is copied.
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
    // Known by its account, for a picture that arrives after the screen was built.
    a->data = u.key();
    a->on("image_error", [](ui::Event&) {});
    if (auto b64 = picture_b64(u)) a->set("foreground_image_src_base64", *b64);
    return a;
}

namespace {
void collect(const ui::ControlPtr& c, const std::string& key, std::vector<ui::ControlPtr>& out, int depth) {
    if (!c || depth > 256) return;
    if (c->type() == "CircleAvatar") {
        // The pointer form of any_cast gives null for a control whose data holds another type,
        // where the reference form would throw.
        auto* k = std::any_cast<std::string>(&c->data);
        if (k && *k == key) out.push_back(c);
    }
    for (const auto& slot : c->slot_names())
        for (const auto& child : c->slot(slot)) collect(child, key, out, depth + 1);
}
}  // namespace

void show_stored_picture(ui::Page& page, const models::users::DazoUser& u) {
    auto b64 = picture_b64(u);
    std::vector<ui::ControlPtr> avatars;
    {
        // The lock covers just the walk over the tree; the matches are changed after it is
        // released.
        std::lock_guard lock(ui::tree_mutex());
        for (const auto& v : page.views()) collect(v, u.key(), avatars, 0);
    }
    for (const auto& a : avatars) {
        // An avatar that already shows this picture needs no update. Without a stored picture the
        // property is removed, which uncovers the initial.
        if (b64 && a->get("foreground_image_src_base64") == *b64) continue;
        if (b64) a->set("foreground_image_src_base64", *b64);
        else a->unset("foreground_image_src_base64");
        if (a->page()) a->update();
    }
}

}  // namespace tessal::views::controls::account::avatar_common
