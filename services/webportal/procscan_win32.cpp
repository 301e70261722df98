// The Windows road of the port's listener lookup and its reclaim: the IP
// Helper's TCP tables name each listener's process, its executable tells an
// own copy, a named event marks a live one, and a stale copy is ended through
// a handle that pins it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "platform/windows/processes.hpp"
#include "platform/windows/wide.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
namespace win = tessal::platform::windows;
using namespace internal;

namespace {

std::mutex own_mu;
std::vector<std::string> own_paths;                               // empty: this process's executable
std::function<std::optional<unsigned long>(int)> session_lookup;  // empty: the system's

std::optional<unsigned long> session_of(int pid) {
    {
        std::lock_guard lock(own_mu);
        if (session_lookup) return session_lookup(pid);
    }
    DWORD session = 0;
    if (!::ProcessIdToSessionId(static_cast<DWORD>(pid), &session)) return std::nullopt;
    return session;
}

// Windows paths compare without regard to case.
bool same_path(const std::string& a, const std::string& b) {
    return ::CompareStringOrdinal(win::widen(a).c_str(), -1, win::widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::string full_path(const std::string& p) {
    std::wstring w = win::widen(p), out(32768, L'\0');
    DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0 || n >= out.size()) return p;
    out.resize(n);
    return win::narrow(out);
}

bool image_is_ours(const std::optional<std::string>& image) {
    if (!image) return false;
    for (const auto& own : own_executables())
        if (same_path(*image, own)) return true;
    return false;
}

}  // namespace

std::vector<int> pids_listening_on_port(int port) {
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return {};
    return win::tcp_listener_pids(*p);
}

std::string proc_text(int pid, const std::string& name) {
    // Of a process's /proc entries Windows shows its executable only.
    if (name != "comm" && name != "exe" && name != "cmdline") return "";
    auto image = win::process_image(pid);
    if (!image) return "";
    if (name == "comm") return image->substr(image->find_last_of("\\/") + 1);
    return text::trim(text::repair_utf8(*image));
}

bool pid_is_ours(int pid) { return image_is_ours(win::process_image(pid)); }

bool pid_holds_instance_lock(int pid) {
    // The mark is an event in the holder's session: another user's station
    // (fast user switching, a terminal server) shows none here, so a process
    // of another session is taken for a live copy and left alone. One whose
    // session cannot be read is one this process may not end either.
    const auto theirs = session_of(pid);
    const auto mine = session_of(static_cast<int>(::GetCurrentProcessId()));
    if (theirs && mine && *theirs != *mine) return true;
    HANDLE h = ::OpenEventW(SYNCHRONIZE, FALSE, win::widen(internal::instance_event_name(pid)).c_str());
    if (!h) return false;
    ::CloseHandle(h);
    return true;
}

bool internal::end_stale_copies(int port, const std::vector<int>& ours) {
    // Each process is pinned by a handle and judged again through it, so a
    // reused id is never hit. Windows has no polite ending for a process
    // without a window: it is terminated at once.
    for (int pid : ours) {
        auto pin = win::PinnedProcess::open(pid);
        if (!pin) {
            log().warning("无权限结束 PID %s", pid);
            continue;
        }
        if (!image_is_ours(pin->image()) || pid_holds_instance_lock(pid)) continue;
        if (!pin->terminate(1)) log().warning("无权限结束 PID %s", pid);
        pin->wait_ended(1000);
    }
    return port_freed_within(port, std::chrono::milliseconds(1000));
}

namespace detail {

void set_session_lookup(std::function<std::optional<unsigned long>(int pid)> lookup) {
    std::lock_guard lock(own_mu);
    session_lookup = std::move(lookup);
}

void set_own_executables(std::vector<std::string> paths) {
    std::lock_guard lock(own_mu);
    own_paths.clear();
    for (auto& p : paths) own_paths.push_back(full_path(p));
}

}  // namespace detail

std::vector<std::string> internal::own_executables() {
    {
        std::lock_guard lock(own_mu);
        if (!own_paths.empty()) return own_paths;
    }
    std::wstring self(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return {};
    self.resize(n);
    return {win::narrow(self)};
}

int internal::own_pid() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace tessal::services::webportal
