// The raw transports on Windows: the comm API for COM ports, CreateFile for
// device paths; CUPS is not there.
#include "services/printing/bytecourier.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
using detail::wait_of;

namespace {

// The shared logger of the three send functions that succeed on Windows; each of them logs only
// once its delivery has gone through, and failures travel as exceptions instead.
constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

// Sorts system error codes into the kinds a caller can act on. Denied access and a sharing
// violation (the device is already open elsewhere) both count as refused, and a code not listed
// becomes other.
ErrorKind kind_of(DWORD err) {
    switch (err) {
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
            return ErrorKind::timeout;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return ErrorKind::refused;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ErrorKind::not_found;
        default:
            return ErrorKind::other;
    }
}

// The error of a failed delivery, with the system error kept as its cause.
// templ: already translated.
[[noreturn]] void fail_with(const std::string& message, DWORD err, const std::string& reason) {
    // Thrown and caught at once because std::throw_with_nested stores the exception being handled
    // at that moment: without the inner throw the Error would carry no std::system_error as its
    // cause.
    try {
        throw std::system_error(static_cast<int>(err), std::system_category(), reason);
    } catch (...) {
        std::throw_with_nested(Error(message, kind_of(err)));
    }
}

// The code comes in by value, read by the caller right after the failed call, so the text lookup
// and formatting here cannot change it. Both the message and the nested cause carry the same
// reason text.
[[noreturn]] void fail_win(const std::string& templ, const std::string& target, DWORD err) {
    const std::string reason = platform::windows::error_text(err);
    fail_with(text::fmt(templ, target, reason), err, reason);
}

}  // namespace

namespace detail {

namespace {

// The common body of send_serial and send_file: open, set up the line if serial, write in chunks,
// flush if serial. device is what gets opened, while target is only the label used in messages and
// returned.
std::string send_handle(const std::string& templ, const std::string& target, const std::string& device,
                        std::span<const std::uint8_t> data, int baudrate, double timeout, bool serial) {
    // Never OPEN_ALWAYS: a missing port must fail, not become a regular file.
    HANDLE h =
        CreateFileW(platform::windows::widen(device).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_win(templ, target, GetLastError());
    // Built only after the handle was found valid, so it has something to close on every way out,
    // including the throws of fail_win below. The error code is read before the unwinding calls
    // CloseHandle.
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
        // The whole state is read first because SetCommState writes all of it back; only the speed
        // differs then. A baudrate of 0 or less skips the change.
        if (GetCommState(h, &d) && baudrate > 0) {
            d.BaudRate = static_cast<DWORD>(baudrate);
            if (!SetCommState(h, &d)) fail_win(templ, target, GetLastError());
        }
        // With the other fields at zero the constant alone limits a write. It holds for each
        // WriteFile call, not for the delivery as a whole, so a long job in several chunks may
        // take several times as long.
        COMMTIMEOUTS t{};
        t.WriteTotalTimeoutConstant = static_cast<DWORD>(wait.count());
        SetCommTimeouts(h, &t);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        // At most 1 MiB at a time, which also keeps the length within a DWORD: 2.5 MiB go out as
        // 1048576, 1048576 and 524288 bytes. A partly accepted chunk is continued from done.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) fail_win(templ, target, GetLastError());
        // A comm port whose write time runs out still reports success, with fewer bytes written.
        // No bytes at all is taken as a time-out; without this test the loop would never end.
        if (n == 0) fail_win(templ, target, ERROR_TIMEOUT);
        done += n;
    }
    // A successful WriteFile may only have filled the driver's buffer, so a serial delivery counts
    // as done once the flush has succeeded too.
    if (serial && !FlushFileBuffers(h)) fail_win(templ, target, GetLastError());
    return target;
}

// True for COM in either case followed by digits alone. The length test ensures at least one
// digit: "com3" passes, "COM" and "COM1:" do not and are opened as given.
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
    // The path is both label and device. The 0 for the speed is never looked at, because serial is
    // false.
    send_handle(_("Device file RAW failed %s: %s"), path, path, data, 0, timeout, false);
    log().info("ESC/POS 已投递 → %s (%s bytes)", path, data.size());
    return path;
}

// The last resort of send_win_raw. It writes everything in one call and treats a short write as a
// failure instead of continuing it. The result is the device path, not the port name passed in.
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
    // Read before CloseHandle, which may overwrite the thread's last error.
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) throw Error(text::fmt(_("Write port failed %s (err=%s)"), device, err));
    if (written != buffer.size())
        throw Error(text::fmt(_("Write port short %s: %s/%s"), device, written, buffer.size()));
    log().info("ESC/POS 已直写端口 → %s (%s bytes)", device, data.size());
    return device;
}

// The empty name is tested first, so a caller's mistake shows up as invalid here as well, and only
// a usable name gets not_found.
std::string send_cups_raw(const std::string& printer, std::span<const std::uint8_t>) {
    if (printer.empty()) throw Error(_("CUPS RAW requires a printer queue name"), ErrorKind::invalid);
    throw Error(text::fmt(_("CUPS print failed: %s"), "no CUPS on Windows"), ErrorKind::not_found);
}

// Built empty on the first call and returned by reference, so a change made by one caller is seen
// by the next.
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
