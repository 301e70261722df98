/*
 * Finds which processes listen on a TCP port, reads a process's executable path, and holds an open
 * handle on one process to end it or wait for it. The listener search walks the IPv4 table and
 * then the IPv6 table into one list of ids. Both ways of asking for a path, by id or through the
 * held handle, end in the same query. The functions share no state; a PinnedProcess owns its
 * handle until it is destroyed.
 */
#include "platform/windows/processes.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>

#include "platform/windows/wide.hpp"

namespace tessal::platform::windows {

namespace {

// One table of listeners with their owners; the size is asked first and asked
// again when the table grew in between.
template <class Table>
std::vector<char> listener_table(ULONG family) {
    std::vector<char> buf(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        // The table has no size limit of its own; a page of a million rows is
        // more than any machine has.
        if (size > (64u << 20)) return {};
        // The extra 4096 bytes leave room for rows added before the next try: a reported size of
        // 20000 gives a buffer of 24096.
        buf.resize(size + 4096);
    }
    return {};
}

std::optional<std::string> image_of(HANDLE h) {
    std::wstring path(32768, L'\0');
    // On input n is the buffer's size in characters, on success the length of the path without its
    // terminator, so the resize cuts off the unused rest.
    DWORD n = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(h, 0, path.data(), &n)) return std::nullopt;
    path.resize(n);
    return narrow(path);
}

}  // namespace

std::vector<int> tcp_listener_pids(int port) {
    std::vector<int> out;
    auto add = [&](DWORD pid) {
        // 0 is no process: the owner is unknown (so under wine, always).
        if (pid == 0) return;
        int p = static_cast<int>(pid);
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    // The tables keep the port in network byte order in the low 16 bits, so the wanted port is
    // swapped once here and the rows are cut to u_short: 8080 (0x1F90) is compared as 0x901F on a
    // little-endian machine.
    const auto want = htons(static_cast<u_short>(port));
    if (auto buf = listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET); !buf.empty()) {
        auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i)
            if (static_cast<u_short>(t->table[i].dwLocalPort) == want) add(t->table[i].dwOwningPid);
    }
    if (auto buf = listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6); !buf.empty()) {
        auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i)
            if (static_cast<u_short>(t->table[i].dwLocalPort) == want) add(t->table[i].dwOwningPid);
    }
    return out;
}

std::optional<std::string> process_image(int pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return std::nullopt;
    auto image = image_of(h);
    ::CloseHandle(h);
    return image;
}

std::unique_ptr<PinnedProcess> PinnedProcess::open(int pid) {
    // SYNCHRONIZE is what lets wait_ended wait on the handle; without it the wait fails.
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                             static_cast<DWORD>(pid));
    if (!h) return nullptr;
    return std::unique_ptr<PinnedProcess>(new PinnedProcess(h, pid));
}

PinnedProcess::~PinnedProcess() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

std::optional<std::string> PinnedProcess::image() const { return image_of(static_cast<HANDLE>(handle_)); }

bool PinnedProcess::terminate(unsigned exit_code) {
    if (::TerminateProcess(static_cast<HANDLE>(handle_), exit_code)) return true;
    // TerminateProcess fails on a process that has already ended; a wait of zero tells that case
    // from a real refusal.
    return wait_ended(0);
}

bool PinnedProcess::wait_ended(unsigned milliseconds) {
    return ::WaitForSingleObject(static_cast<HANDLE>(handle_), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace tessal::platform::windows
