#pragma once
// What the station controller's own files share: its logger and small
// readings of the page, its routes and an account. Nothing outside
// controllers/station.cpp and controllers/station/ includes this.
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "controllers/station.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/rpc/session.hpp"
#include "ui/page.hpp"

namespace tessal::models::storefile {
class LocalDb;
}

namespace tessal::controllers::app::internal {

using ui::PagePlatform;
namespace rpc = services::rpc::session;

inline constexpr core::logging::ModuleLogger log{"controllers.app"};

inline bool is_desktop(PagePlatform p) {
    return p == PagePlatform::WINDOWS || p == PagePlatform::LINUX || p == PagePlatform::MACOS;
}

inline std::string route_of(const ui::ControlPtr& view) {
    return view ? view->get_or<std::string>("route", "") : std::string();
}

inline std::string sign_in_status(const DazoUser& user) {
    return core::text::fmt(_("Signing in as %s"), user.display_name());
}

inline rpc::SessionCallOptions session_options(const DazoUser& user) {
    // The server's certificate choice travels with every check of its account.
    return {.session_id = user.session_id,
            .http_user = user.http_user,
            .http_password = user.http_password,
            .insecure_ssl = user.trust_self_signed};
}

inline std::string stack_text(const std::vector<std::string>& stack) {
    std::string out = "[";
    for (std::size_t i = 0; i < stack.size(); ++i) out += (i ? ", '" : "'") + stack[i] + "'";
    return out + "]";
}

inline std::vector<std::string> stack_routes(ui::Page& page) {
    std::vector<std::string> out;
    for (const auto& v : page.views()) out.push_back(route_of(v));
    return out;
}

inline std::string error_text(const std::exception_ptr& e) { return what_of(e, "unknown failure"); }

// Files the Android handheld devices the store does not hold yet (devices.cpp).
void register_android_devices(models::storefile::LocalDb& db);

}  // namespace tessal::controllers::app::internal
