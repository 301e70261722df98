// The raw transports on Windows: Winsock for network printers, the comm API
// for COM ports, CreateFile for device paths; CUPS is not there.
#include "services/printing/bytecourier.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

std::chrono::milliseconds wait_of(double timeout) {
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = 15.0;
    return std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

ErrorKind kind_of(DWORD err) {
    switch (err) {
        case WSAETIMEDOUT:
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
            return ErrorKind::timeout;
        case WSAECONNREFUSED:
        case WSAEACCES:
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return ErrorKind::refused;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case WSAHOST_NOT_FOUND:
            return ErrorKind::not_found;
        default:
            return ErrorKind::other;
    }
}

// The error of a failed delivery, with the system error kept as its cause.
// templ: already translated.
[[noreturn]] void fail_with(const std::string& message, DWORD err, const std::string& reason) {
    try {
        throw std::system_error(static_cast<int>(err), std::system_category(), reason);
    } catch (...) {
        std::throw_with_nested(Error(message, kind_of(err)));
    }
}

std::string reason_of(DWORD err) {
    return err == WSAETIMEDOUT ? "Connection timed out" : platform::windows::error_text(err);
}

[[noreturn]] void fail_win(const std::string& templ, const std::string& target, DWORD err) {
    const std::string reason = reason_of(err);
    fail_with(text::fmt(templ, target, reason), err, reason);
}

struct Winsock {
    Winsock() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};

struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// Waits until the socket can be written (or read); 0, or the error.
DWORD wait_socket(SOCKET s, bool write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set err;
    FD_ZERO(&err);
    FD_SET(s, &err);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &err, &tv);
    if (r == SOCKET_ERROR) return static_cast<DWORD>(WSAGetLastError());
    if (r == 0) return WSAETIMEDOUT;
    if (FD_ISSET(s, &err)) {
        int e = 0;
        int len = sizeof e;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len);
        return e ? static_cast<DWORD>(e) : static_cast<DWORD>(WSAECONNRESET);
    }
    return 0;
}

DWORD connect_one(const addrinfo* ai, std::chrono::milliseconds wait, SOCKET* out) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) return static_cast<DWORD>(WSAGetLastError());
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        DWORD e = static_cast<DWORD>(WSAGetLastError());
        if (e != WSAEWOULDBLOCK) {
            closesocket(s);
            return e;
        }
        if (DWORD w = wait_socket(s, true, static_cast<int>(wait.count()))) {
            closesocket(s);
            return w;
        }
    }
    *out = s;
    return 0;
}

}  // namespace

namespace detail {

std::string send_tcp(const std::string& host, int port, std::span<const std::uint8_t> data, double timeout) {
    static Winsock winsock;
    const std::string label = host + ":" + std::to_string(port);
    const auto wait = wait_of(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found))
        fail_win(_("Network RAW failed %s: %s"), label, static_cast<DWORD>(gai));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    Socket sock;
    DWORD last = WSAECONNREFUSED;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next)
        if ((last = connect_one(ai, wait, &sock.s)) == 0) break;
    if (sock.s == INVALID_SOCKET) fail_win(_("Network RAW failed %s: %s"), label, last);
    core::trace::mark("tcp.connected");
    std::size_t done = 0;
    while (done < data.size()) {
        int n = ::send(sock.s, reinterpret_cast<const char*>(data.data() + done),
                       static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        DWORD e = static_cast<DWORD>(WSAGetLastError());
        if (e != WSAEWOULDBLOCK) fail_win(_("Network RAW failed %s: %s"), label, e);
        if (DWORD w = wait_socket(sock.s, true, static_cast<int>(wait.count()))) {
            if (w != WSAETIMEDOUT) fail_win(_("Network RAW failed %s: %s"), label, w);
            // What was handed over stays queued and goes on when the printer
            // reads again; unread bytes from it would make our close a reset.
            char buf[4096];
            while (::recv(sock.s, buf, sizeof buf, 0) > 0) {}
            fail_with(network_failure_text(label, reason_of(w), done, data.size()), w, reason_of(w));
        }
    }
    core::trace::mark("tcp.written");
    // Half-close, then wait for the printer's verdict: an orderly close means
    // it took every byte; a reset means it closed with part of the job unread.
    // Windows tells nothing of what the peer acknowledged, so a printer that
    // keeps the connection open has HOLD_GRACE after the half-close to refuse
    // the job; after that it has it.
    ::shutdown(sock.s, SD_SEND);
    constexpr auto HOLD_GRACE = std::chrono::milliseconds(1000);
    const auto deadline = Clock::now() + wait;
    const auto hold_until = Clock::now() + HOLD_GRACE;
    char buf[4096];
    while (Clock::now() < hold_until) {
        int left = remaining_ms(deadline);
        if (left == 0) break;
        DWORD w = wait_socket(sock.s, false, std::min(left, 50));
        if (w == WSAETIMEDOUT) continue;
        if (w) fail_win(_("Network RAW failed %s: %s"), label, w);
        int n = ::recv(sock.s, buf, sizeof buf, 0);
        if (n == 0) break;  // the printer closed its side: everything arrived
        if (n < 0) fail_win(_("Network RAW failed %s: %s"), label, static_cast<DWORD>(WSAGetLastError()));
    }
    core::trace::mark("tcp.closed");
    log().info("ESC/POS 已投递 → tcp://%s (%s bytes)", label, data.size());
    return label;
}

namespace {

std::string send_handle(const std::string& templ, const std::string& target, const std::string& device,
                        std::span<const std::uint8_t> data, int baudrate, double timeout, bool serial) {
    // Never OPEN_ALWAYS: a missing port must fail, not become a regular file.
    HANDLE h =
        CreateFileW(platform::windows::widen(device).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_win(templ, target, GetLastError());
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    const auto wait = wait_of(timeout);
    if (serial) {
        // The line keeps the format and flow control it was given elsewhere;
        // only a speed configured for this device is applied.
        DCB d{};
        d.DCBlength = sizeof d;
        if (GetCommState(h, &d) && baudrate > 0) {
            d.BaudRate = static_cast<DWORD>(baudrate);
            if (!SetCommState(h, &d)) fail_win(templ, target, GetLastError());
        }
        COMMTIMEOUTS t{};
        t.WriteTotalTimeoutConstant = static_cast<DWORD>(wait.count());
        SetCommTimeouts(h, &t);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) fail_win(templ, target, GetLastError());
        if (n == 0) fail_win(templ, target, ERROR_TIMEOUT);
        done += n;
    }
    if (serial && !FlushFileBuffers(h)) fail_win(templ, target, GetLastError());
    return target;
}

bool is_com(const std::string& s) {
    if (s.size() < 4 || !text::starts_with_ci(s, "COM")) return false;
    return std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string send_serial(const std::string& port, std::span<const std::uint8_t> data, int baudrate, double timeout) {
    // COM10 and above open only through the device namespace.
    const std::string device = is_com(port) ? "\\\\.\\" + port : port;
    send_handle(_("Serial RAW failed %s: %s"), port, device, data, baudrate, timeout, true);
    log().info("ESC/POS 已投递 → serial:%s (%s bytes)", port, data.size());
    return port;
}

std::string send_file(const std::string& path, std::span<const std::uint8_t> data, double timeout) {
    send_handle(_("Device file RAW failed %s: %s"), path, path, data, 0, timeout, false);
    log().info("ESC/POS 已投递 → %s (%s bytes)", path, data.size());
    return path;
}

std::string send_win_port(const std::string& port, std::span<const std::uint8_t> data) {
    const std::string device = port_device_path(port);
    if (device.empty()) throw Error(_("Windows printer port is empty"), ErrorKind::invalid);
    HANDLE h =
        CreateFileW(platform::windows::widen(device).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        throw Error(text::fmt(_("Open port failed %s (err=%s)"), device, GetLastError()));
    std::vector<std::uint8_t> buffer(data.begin(), data.end());
    DWORD written = 0;
    BOOL ok = WriteFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) throw Error(text::fmt(_("Write port failed %s (err=%s)"), device, err));
    if (written != buffer.size())
        throw Error(text::fmt(_("Write port short %s: %s/%s"), device, written, buffer.size()));
    log().info("ESC/POS 已直写端口 → %s (%s bytes)", device, data.size());
    return device;
}

std::string send_cups_raw(const std::string& printer, std::span<const std::uint8_t>) {
    if (printer.empty()) throw Error(_("CUPS RAW requires a printer queue name"), ErrorKind::invalid);
    throw Error(text::fmt(_("CUPS print failed: %s"), "no CUPS on Windows"), ErrorKind::not_found);
}

std::vector<std::string>& libcups_names() {
    static std::vector<std::string> names;
    return names;
}

bool libcups_loaded() { return false; }

}  // namespace detail

int cups_submit_file(const std::string&, const std::string&, const std::string&, const CupsSubmitFileOptions&) {
    throw Error(text::fmt(_("CUPS print failed: %s"), "no CUPS on Windows"), ErrorKind::not_found);
}

}  // namespace tessal::services::printing::bytecourier
