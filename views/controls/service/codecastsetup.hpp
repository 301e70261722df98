#pragma once
// The broadcast settings of a scanner service: the intent action of the
// handheld's scan service and the two extras that carry a barcode and an OCR
// result; blanks fall back to the defaults.
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "services/codecast.hpp"
#include "ui/controls.hpp"

namespace tessal::views::controls::service::codecastsetup {

inline constexpr double FIELD_W = 220;
inline constexpr double LABEL_W = 96;

struct BuildCodecastFormOptions {
    std::optional<nlohmann::json> service_parameter = std::nullopt;
    double field_width = FIELD_W;
};
std::pair<ui::ControlPtr, std::function<::tessal::services::codecast::BroadcastSettings()>> build_codecast_form(
    BuildCodecastFormOptions options = {});

}  // namespace tessal::views::controls::service::codecastsetup
