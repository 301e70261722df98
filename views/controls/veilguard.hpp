#pragma once
// The full-page brand overlay shown while the controller changes views.
#include <optional>
#include <string>

#include "ui/controls.hpp"

namespace tessal::views::controls::veilguard {

struct BuildVeilguardOptions {
    bool visible = true;
    ui::Handler on_manage_accounts{};
    bool show_manage_accounts = true;
    std::optional<std::string> status_text = std::nullopt;
    std::optional<std::string> bgcolor = std::nullopt;  // none or "": the primary role
};
ui::ContainerPtr build_veilguard(BuildVeilguardOptions options = {});

namespace detail {
inline constexpr const char* LOGO_SRC = "/logo_inverse_white_206px.png";
inline constexpr const char* TRACK = "#59FFFFFF";
}  // namespace detail

}  // namespace tessal::views::controls::veilguard
