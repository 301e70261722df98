// Boot into the home screen and the check of the bridge's fixed port.
#include "controllers/station.hpp"

#include "controllers/station/internal.hpp"
#include "models/storefile.hpp"
#include "services/webportal.hpp"
#include "views/settings/dialogs.hpp"

namespace tessal::controllers::app {

using namespace internal;

// ---------------------------------------------------------------------------
// Boot and the bridge port

void StationController::boot() {
    log().info("启动进入首页 accounts=%s", store.all().size());
    show_home();
    // show_home returns at once, so this check does not wait for the home screen.
    check_vevivi_port_on_boot();
}

void StationController::check_vevivi_port_on_boot() {
    auto port = settings.get_int("js_vevivi_port", services::webportal::DEFAULT_JS_VEVIVI_PORT);
    // A port outside 1 to 65535, such as 0 or 70000, ends the check without a dialog.
    if (port <= 0 || port > 65535) return;
    if (!services::webportal::local_port_in_use(int(port))) return;
    // Tried only on a busy port; success means the port was held by this application's own
    // leftover, so no dialog is needed.
    if (services::webportal::reclaim_our_vevivi_port(int(port))) {
        log().info("已回收本应用残留的 JS 桥端口 port=%s", port);
        return;
    }
    log().warning("启动时 JS 桥固定端口已被占用 port=%s", port);
    notify_vevivi_port_busy(int(port));
}

void StationController::notify_vevivi_port_busy(int port) {
    // Rejected before the flag is set, so an invalid port does not use up the run's single dialog.
    if (port <= 0) return;
    // exchange reads and sets in one step: of two threads arriving together, only one goes on.
    if (vevivi_port_busy_shown_.exchange(true)) return;
    on_ui([this, port] { views::settings::dialogs::show_js_vevivi_port_busy_dialog(*this, port); });
}

}  // namespace tessal::controllers::app
