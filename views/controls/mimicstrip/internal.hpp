#pragma once
// What the emulator toolbar's files share: its logger and small readers of
// the page and the window. Private to views/controls/mimicstrip*.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation/crownrail.hpp"

namespace tessal::views::controls::mimicstrip::internal {

inline constexpr core::logging::ModuleLogger log{"views.controls.mimicstrip"};
std::optional<double> page_num(ui::Page& page, const char* name);
std::string base_name(const char* file);
std::string size_text(int w, int h);
// Chrome of a window around its page, trusted only when small on both axes.
std::pair<double, double> measure_chrome(std::optional<double> ww, std::optional<double> wh, std::optional<double> pw,
                                         std::optional<double> ph);
// Sleeps on the UI loop for seconds × the time scale.
asio::awaitable<void> pause(double seconds);

}  // namespace tessal::views::controls::mimicstrip::internal
