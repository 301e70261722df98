// Judging the port's listeners, the same on every platform: which are stale
// copies of the station that may be ended, and which must be left alone.
#include <thread>

#include "core/text.hpp"
#include "platform/net.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using namespace internal;

bool local_port_in_use(int port) {
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    return p && platform::net::loopback_port_taken(*p);
}

std::string internal::pid_list(const std::vector<int>& pids) {
    std::string out = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pids[i]);
    }
    return out + "]";
}

namespace {

// The listeners on the port that are stale copies of the station, logged as
// judged; empty when there are none or when any holder must be left alone (a
// foreign process or a live copy).
std::vector<int> stale_holders(int port) {
    std::vector<int> ours, live;
    bool foreign = false;
    const int me = own_pid();
    for (int pid : pids_listening_on_port(port)) {
        if (pid == 0 || pid == me) continue;
        if (!pid_is_ours(pid)) foreign = true;
        else if (pid_holds_instance_lock(pid)) live.push_back(pid);
        else ours.push_back(pid);
    }
    if (!live.empty()) log().info("JS 桥端口 %s 由运行中的本应用实例占用，不结束 PID %s", port, pid_list(live));
    if (foreign || !live.empty() || ours.empty()) {
        log().info("JS 桥端口 %s 未回收 foreign=%s ours=%s holders=%s", port, foreign, pid_list(ours),
                   pid_list(pids_listening_on_port(port)));
        return {};
    }
    log().info("JS 桥端口 %s 被本应用残留占用，结束 PID %s", port, pid_list(ours));
    return ours;
}

}  // namespace

bool reclaim_our_vevivi_port(int port) {
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return false;
    if (!local_port_in_use(*p)) return true;
    auto ours = stale_holders(*p);
    if (ours.empty()) return false;
    return end_stale_copies(*p, ours);
}

bool internal::port_freed_within(int port, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        if (!local_port_in_use(port)) return true;
        // The ended holder's socket closes some time after it exits.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !local_port_in_use(port);
}

void internal::log_port_holders(int port) {
    auto pids = pids_listening_on_port(port);
    if (pids.empty()) {
        log().warning("JS 桥端口 %s 占用，但 /proc 未解析到监听 PID", port);
        return;
    }
    const int me = own_pid();
    for (int pid : pids) {
        std::string cmdline = proc_text(pid, "cmdline");
        log().warning("JS 桥端口 %s 占用 PID=%s self=%s ours=%s comm=%s cmdline=%s", port, pid, pid == me,
                      pid_is_ours(pid), proc_text(pid, "comm"), text::utf8_prefix(cmdline, 240));
    }
}

}  // namespace tessal::services::webportal
