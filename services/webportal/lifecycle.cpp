// Start, reuse and stop of the process-wide bridge.
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

using namespace internal;

namespace {
// Runs one bridge server at a time for the process, kept in `active`, with lifecycle_mu held
// across each start, stop and lookup. A start reuses the running server when the requested port
// allows it; otherwise it stops that server, binds a new one and serves it on a detached thread. A
// port that cannot be bound goes through holder logging and a reclaim before the start falls back
// to a port the system picks.
std::mutex lifecycle_mu;
std::shared_ptr<VeviviHttpServer> active;

// The thread's own shared_ptr keeps the server alive until serve_forever returns, even once
// `active` has been reset.
void serve(const std::shared_ptr<VeviviHttpServer>& srv) {
    std::thread([srv] {
        platform::host::name_this_thread(SERVE_THREAD_NAME);
        srv->serve_forever();
    }).detach();
}

// Needs lifecycle_mu held by the caller. A null srv means the active server.
void stop_locked(std::shared_ptr<VeviviHttpServer> srv) {
    auto target = srv ? srv : active;
    if (!target) return;
    try {
        target->shutdown();
        target->server_close();
    } catch (const std::exception&) {
        log().exception("关闭 JS 桥 HTTP 失败");
    }
    if (active == target) active.reset();
}
}  // namespace

namespace detail {

std::shared_ptr<VeviviHttpServer> active_vevivi() {
    std::lock_guard lock(lifecycle_mu);
    return active;
}

}  // namespace detail

std::pair<std::shared_ptr<VeviviHttpServer>, std::optional<int>> start_webportal(OnVevivi on_vevivi,
                                                                                 StartWebportalOptions options) {
    std::lock_guard lock(lifecycle_mu);
    int preferred = parse_vevivi_port(options.port).value_or(0);
    if (active) {
        // With the active server on 8080, a request for 0 or 8080 reuses it, while 9000 stops it
        // first.
        if (preferred == 0 || preferred == active->port()) {
            active->set_on_vevivi(std::move(on_vevivi));
            active->set_allowed_origin(options.allowed_origin);
            log().info("JS 桥 HTTP 复用 http://127.0.0.1:%s/dazo_vevivi requested=%s", active->port(), preferred);
            return {active, std::nullopt};
        }
        stop_locked(active);
    }
    std::optional<int> conflicted;
    std::shared_ptr<VeviviHttpServer> srv;
    // Passes on_vevivi without moving it, since up to three attempts may need it.
    auto make = [&](int port) {
        return std::make_shared<VeviviHttpServer>(
            on_vevivi, VeviviHttpServerOptions{.port = port, .allowed_origin = options.allowed_origin});
    };
    try {
        srv = make(preferred);
    } catch (const std::system_error&) {
        if (preferred == 0) throw;
        log_port_holders(preferred);
        if (reclaim_our_vevivi_port(preferred)) {
            try {
                // Another process can take the port after the reclaim; srv then stays null and
                // port 0 is tried.
                srv = make(preferred);
                log().info("JS 桥端口 %s 回收后重新监听", preferred);
            } catch (const std::system_error&) {}
        }
        if (!srv) {
            log().warning("JS 桥端口 %s 不可用，改用系统分配", preferred);
            conflicted = preferred;
            srv = make(0);
        }
    }
    serve(srv);
    active = srv;
    log().info("JS 桥 HTTP 已监听 http://127.0.0.1:%s/dazo_vevivi requested=%s", srv->port(), preferred);
    return {srv, conflicted};
}

void stop_webportal(std::shared_ptr<VeviviHttpServer> srv) {
    std::lock_guard lock(lifecycle_mu);
    stop_locked(std::move(srv));
}

}  // namespace tessal::services::webportal
