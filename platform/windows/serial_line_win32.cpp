// The comm API takes the rate itself; the same rates as termios are offered.
// The port's handle is held as a C runtime descriptor.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <array>

#include "platform/serial_line.hpp"
#include "platform/windows/comports.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform::serial {

namespace {

// The descriptor keeps owning the handle, so what is returned here must not be closed on its own.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
std::string win_error_text(DWORD code) { return "[WinError " + std::to_string(code) + "]"; }

Chunk chunk(Chunk::State state, std::size_t size = 0, std::string error = {}) {
    return Chunk{state, size, std::move(error)};
}

}  // namespace

bool known_speed(int baud) {
    // Only these rates are accepted, though the DCB could carry others; configure_line does not
    // consult the list itself.
    static constexpr std::array<int, 20> speeds = {50,    75,    110,    134,    150,    200,   300,
                                                   600,   1200,  1800,   2400,   4800,   9600,  19200,
                                                   38400, 57600, 115200, 230400, 460800, 921600};
    return std::find(speeds.begin(), speeds.end(), baud) != speeds.end();
}

int open_line(const std::string& port, Failure& failure) {
    // COM10 and above open only through the device namespace.
    const std::string device = windows::is_com_name(port) ? "\\\\.\\" + port : port;
    const std::wstring wide = windows::widen(device);
    // Share mode 0 makes the port exclusive: a second open fails and is reported as refused.
    // Without the overlapped flag, reads block, which read_chunk relies on when it passes no
    // OVERLAPPED.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken at once, before another call can replace the error code.
        const DWORD err = GetLastError();
        failure.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)     ? Fault::not_found
                       : (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) ? Fault::refused
                                                                                        : Fault::other;
        failure.text = win_error_text(err);
        return -1;
    }
    // On success the descriptor owns the handle and close_line closes both. On failure the handle
    // is still ours and is closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        failure = Failure{};
    }
    return fd;
}

std::optional<Failure> configure_line(int fd, const LineSettings& s) {
    const HANDLE h = handle_of(fd);
    DCB d{};
    // GetCommState needs the length set beforehand. The port's current settings are the starting
    // point, so fields not set below keep their values.
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) return Failure{Fault::other, win_error_text(GetLastError())};
    d.BaudRate = static_cast<DWORD>(s.baud);
    d.fBinary = TRUE;
    d.ByteSize = static_cast<BYTE>(s.bytesize);
    d.fParity = s.parity != Parity::none;
    d.Parity = s.parity == Parity::even ? EVENPARITY : s.parity == Parity::odd ? ODDPARITY : NOPARITY;
    // Any value other than 1.0 and 1.5 gives two stop bits.
    d.StopBits = s.stopbits == 1.0 ? ONESTOPBIT : s.stopbits == 1.5 ? ONE5STOPBITS : TWOSTOPBITS;
    d.fOutxCtsFlow = s.rtscts;
    // With rtscts the driver raises and drops RTS as its input buffer fills; otherwise the line is
    // simply held on.
    d.fRtsControl = s.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutX = d.fInX = s.xonxoff;
    if (!SetCommState(h, &d)) return Failure{Fault::refused, win_error_text(GetLastError())};
    return std::nullopt;
}

void close_line(int fd) { ::_close(fd); }

std::optional<std::string> discard_input(int fd) {
    // Only the receive side is cleared; output still waiting to be sent stays.
    if (!PurgeComm(handle_of(fd), PURGE_RXCLEAR | PURGE_RXABORT)) return win_error_text(GetLastError());
    return std::nullopt;
}

Chunk read_chunk(int fd, std::span<std::uint8_t> buf, std::chrono::milliseconds wait) {
    const HANDLE h = handle_of(fd);
    // A read returns what has come within the wait, at least one byte.
    COMMTIMEOUTS t{};
    // MAXDWORD in both fields with a constant above zero makes a read return at once with the
    // bytes already there, or else wait for the first byte up to the constant. The constant must
    // not be zero for this mode, so a wait of 0 becomes 1 ms.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, wait.count()));
    SetCommTimeouts(h, &t);
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        const DWORD err = GetLastError();
        // These codes are taken as the device being gone, such as an unplugged adapter; other
        // errors are passed on with their code.
        if (err == ERROR_OPERATION_ABORTED || err == ERROR_BAD_COMMAND || err == ERROR_DEVICE_REMOVED ||
            err == ERROR_INVALID_HANDLE || err == ERROR_GEN_FAILURE)
            return chunk(Chunk::State::hung_up);
        return chunk(Chunk::State::failed, 0, win_error_text(err));
    }
    // A successful read of nothing means the wait ran out, not that the line ended.
    if (n == 0) return chunk(Chunk::State::quiet);
    return chunk(Chunk::State::data, n);
}

std::vector<std::string> system_ports() { return windows::dos_com_devices(); }

}  // namespace tessal::platform::serial
