#include "services/weighport.hpp"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <libserialport.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/windows/comports.hpp"
#include "platform/windows/registry.hpp"
#ifdef _WIN32
#include "platform/windows/wide.hpp"
#endif

namespace tessal::services::weighport {

namespace text = core::text;
using nlohmann::json;

namespace {

constexpr core::logging::ModuleLogger log{"services.weighport"};

constexpr std::size_t READ_CHUNK = 64;
constexpr double OPEN_READ_TIMEOUT = 0.2;
// Kept for the record of the port settings; the reader never writes.
[[maybe_unused]] constexpr double WRITE_TIMEOUT = 0.5;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Text of a loose value; absent values (null, false, zero, "") give "".
std::string present_text(const json& raw) { return text::is_set(raw) ? text::text_of(raw) : std::string(); }

std::string com_of_digits(std::string_view digits) {
    auto first = digits.find_first_not_of('0');
    return "COM" + std::string(first == std::string_view::npos ? "0" : digits.substr(first));
}

const json& entry(const json& cfg, const char* key) {
    static const json absent;
    auto it = cfg.find(key);
    return it == cfg.end() ? absent : *it;
}

int int_entry(const json& cfg, const char* key, int fallback) {
    const json& v = entry(cfg, key);
    if (!text::is_set(v)) return fallback;
    std::optional<std::int64_t> n;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A decimal integer only: "9600.0" is refused.
        n = text::to_int(s);
    } else if (v.is_number() || v.is_boolean()) {
        n = text::int_of(v);
    }
    if (!n || *n > std::numeric_limits<int>::max() || *n < std::numeric_limits<int>::min())
        throw ValueError(text::fmt("invalid literal for %s: %r", key, text::text_of(v)));
    return static_cast<int>(*n);
}

double real_entry(const json& cfg, const char* key, double fallback) {
    const json& v = entry(cfg, key);
    if (!text::is_set(v)) return fallback;
    std::optional<double> d;
    if (v.is_string() || v.is_number() || v.is_boolean()) d = text::real_of(v);
    if (!d) throw ValueError(text::fmt("could not convert %s to a number: %r", key, text::text_of(v)));
    return *d;
}

// A flow-control switch: absent values are off, and so is a text that says no.
bool flag_entry(const json& cfg, const char* key) {
    const json& v = entry(cfg, key);
    if (!text::is_set(v)) return false;
    if (v.is_string()) {
        std::string t = text::lower(text::trim(v.get_ref<const std::string&>()));
        if (t.empty() || t == "false" || t == "0" || t == "no" || t == "off") return false;
    }
    return true;
}

Parity parity_entry(const json& cfg) {
    std::string t = text::upper(present_text(entry(cfg, "parity")));
    if (t.empty()) t = DEFAULT_PARITY;
    switch (t[0]) {
        case 'E':
            return Parity::even;
        case 'O':
            return Parity::odd;
        default:
            return Parity::none;
    }
}

#ifdef _WIN32
// The comm API takes the rate itself; the same rates as termios are offered.
using speed_t = DWORD;
#define B(n) n
#else
#define B(n) B##n
#endif

std::optional<speed_t> speed_of(int baud) {
    static const std::map<int, speed_t> speeds = {
        {50, B(50)},       {75, B(75)},         {110, B(110)},       {134, B(134)},       {150, B(150)},
        {200, B(200)},     {300, B(300)},       {600, B(600)},       {1200, B(1200)},     {1800, B(1800)},
        {2400, B(2400)},   {4800, B(4800)},     {9600, B(9600)},     {19200, B(19200)},   {38400, B(38400)},
        {57600, B(57600)}, {115200, B(115200)}, {230400, B(230400)}, {460800, B(460800)}, {921600, B(921600)},
    };
    auto it = speeds.find(baud);
    if (it == speeds.end()) return std::nullopt;
    return it->second;
}
#undef B

#ifdef _WIN32
// The COM devices the system has names for (the registry adds its own).
std::vector<std::string> library_ports() { return platform::windows::dos_com_devices(); }
#else
std::vector<std::string> library_ports() {
    std::vector<std::string> names;
    sp_port** list = nullptr;
    sp_return r = sp_list_ports(&list);
    if (r != SP_OK) {
        char* msg = sp_last_error_message();
        std::string text = msg ? msg : "serial port enumeration failed";
        if (msg) sp_free_error_message(msg);
        throw SerialError(text);
    }
    for (sp_port** p = list; p && *p; ++p) {
        const char* n = sp_get_port_name(*p);
        names.emplace_back(n ? n : "");
    }
    sp_free_port_list(list);
    return names;
}
#endif

using platform::windows::is_com_name;

#ifndef _WIN32
std::string errno_text(int err) { return text::fmt("[Errno %d] %s", err, std::strerror(err)); }
#endif

}  // namespace

std::string normalize_com_port(const json& raw) {
    std::string s = text::upper(text::trim(present_text(raw)));
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    std::string_view v(s);
    if (v.size() >= 3 && v.substr(0, 3) == "COM") v.remove_prefix(3);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }))
        return {};
    return com_of_digits(v);
}

std::string extract_com_port(const json& raw) {
    std::string s = present_text(raw);
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (!text::iequals(std::string_view(s).substr(i, 3), "COM")) continue;
        std::size_t j = i + 3;
        while (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i + 3) return com_of_digits(std::string_view(s).substr(i + 3, j - i - 3));
    }
    return {};
}

std::string device_com_port(const std::string& identifier, const std::string& name) {
    std::string port = extract_com_port(identifier);
    return port.empty() ? extract_com_port(name) : port;
}

std::optional<double> parse_weight_line(std::span<const std::uint8_t> line) {
    auto ws = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t b = 0, e = line.size();
    while (b < e && ws(line[b])) ++b;
    while (e > b && ws(line[e - 1])) --e;
    auto s = line.subspan(b, e - b);

    // The last number of the line: digits, optionally a point (or a decimal
    // comma) and more digits, followed only by bytes that are no digit, CR or LF.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_digit(s[i])) continue;
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        std::size_t int_end = j;
        if (j + 1 < s.size() && (s[j] == '.' || s[j] == ',') && is_digit(s[j + 1])) {
            ++j;
            while (j < s.size() && is_digit(s[j])) ++j;
        }
        bool tail_ok = std::none_of(s.begin() + static_cast<std::ptrdiff_t>(j), s.end(),
                                    [](std::uint8_t c) { return is_digit(c) || c == '\r' || c == '\n'; });
        if (!tail_ok) continue;
        std::string number(reinterpret_cast<const char*>(s.data() + i), j - i);
        if (int_end < j) number[int_end - i] = '.';
        double value = std::strtod(number.c_str(), nullptr);
        if (!std::isfinite(value)) return std::nullopt;  // hundreds of digits: no reading
        // A minus in front (blanks between allowed) is the scale's sign, unless
        // it joins two numbers.
        std::size_t k = i;
        while (k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
        if (k > 0 && s[k - 1] == '-' && !(k > 1 && is_digit(s[k - 2])) && value != 0.0) value = -value;
        return value;
    }
    return std::nullopt;
}

std::vector<std::string> list_serial_ports(const ListSerialPortsOptions& options) {
    auto registry = options.registry;
    if (!registry && options.use_system_registry) registry = platform::windows::system_registry();
    return platform::windows::list_com_ports({
        .enumerate = options.enumerate ? options.enumerate : library_ports,
        .registry = registry,
        .on_enumerate_error = [] { log().exception("comports 枚举失败"); },
    });
}

SerialPort::SerialPort(std::string name, int fd, std::chrono::milliseconds read_timeout)
    : name_(std::move(name)), fd_(fd), read_timeout_(read_timeout) {}

SerialPort::~SerialPort() { close(); }

namespace {
// What a read of a line that went away says (the port is closed by then).
SerialError disconnected_error(const std::string& name) {
    return SerialError(text::fmt("device disconnected: %s", name), ErrorKind::other);
}
}  // namespace

#ifdef _WIN32
// On Windows the port's handle is held as a C runtime descriptor, so that
// the class keeps one form on both systems.
namespace {
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
std::string win_error_text(DWORD code) { return text::fmt("[WinError %u]", static_cast<unsigned>(code)); }
}  // namespace

void SerialPort::close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

void SerialPort::reset_input_buffer() {
    if (fd_ < 0) throw SerialError("port not open");
    if (!PurgeComm(handle_of(fd_), PURGE_RXCLEAR | PURGE_RXABORT))
        throw SerialError("could not discard input of " + name_ + ": " + win_error_text(GetLastError()));
}

std::vector<std::uint8_t> SerialPort::read(std::size_t size) {
    if (hung_up_) throw disconnected_error(name_);
    if (fd_ < 0) throw SerialError("port not open");
    std::vector<std::uint8_t> out;
    const HANDLE h = handle_of(fd_);
    auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        // A read returns what has come within the time left, at least one byte.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, left.count()));
        SetCommTimeouts(h, &t);
        std::uint8_t buf[READ_CHUNK];
        DWORD n = 0;
        if (!ReadFile(h, buf, static_cast<DWORD>(std::min(size - out.size(), sizeof buf)), &n, nullptr)) {
            const DWORD err = GetLastError();
            if (err == ERROR_OPERATION_ABORTED || err == ERROR_BAD_COMMAND || err == ERROR_DEVICE_REMOVED ||
                err == ERROR_INVALID_HANDLE || err == ERROR_GEN_FAILURE) {
                hung_up_ = true;
                close();
                if (out.empty()) throw disconnected_error(name_);
                return out;
            }
            throw SerialError("read failed on " + name_ + ": " + win_error_text(err));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}
#else
void SerialPort::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SerialPort::reset_input_buffer() {
    if (fd_ < 0) throw SerialError("port not open");
    if (::tcflush(fd_, TCIFLUSH) != 0)
        throw SerialError("could not discard input of " + name_ + ": " + errno_text(errno));
}

std::vector<std::uint8_t> SerialPort::read(std::size_t size) {
    if (hung_up_) throw disconnected_error(name_);
    if (fd_ < 0) throw SerialError("port not open");
    std::vector<std::uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    // A hung-up line polls ready for ever and reads nothing: close it and say so.
    auto hang_up = [&] {
        hung_up_ = true;
        close();
        if (out.empty()) throw disconnected_error(name_);
        return out;
    };
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw SerialError("read failed on " + name_ + ": " + errno_text(errno));
        }
        if (r == 0) break;
        if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return hang_up();
        std::uint8_t buf[READ_CHUNK];
        ssize_t n = ::read(fd_, buf, std::min(size - out.size(), sizeof buf));
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        } else if (n == 0 || errno == EIO) {
            return hang_up();  // end of file; EIO is how a pty or USB adapter reports it
        } else if (errno != EAGAIN && errno != EINTR) {
            throw SerialError("read failed on " + name_ + ": " + errno_text(errno));
        }
    }
    return out;
}
#endif

namespace detail {

SerialConfig resolve_serial(const json& cfg) {
    if (!cfg.is_object()) throw TypeError("serial settings must be a JSON object");
    SerialConfig c;
    const json& port = entry(cfg, "port");
    c.port = normalize_com_port(port);
    if (c.port.empty()) c.port = text::trim(present_text(port));
    if (c.port.empty()) throw ValueError("serial port not configured");
    c.baudrate = int_entry(cfg, "baudrate", DEFAULT_BAUDRATE);
    c.bytesize = int_entry(cfg, "bytesize", DEFAULT_BYTESIZE);
    c.parity = parity_entry(cfg);
    c.stopbits = real_entry(cfg, "stopbits", DEFAULT_STOPBITS);
    c.rtscts = flag_entry(cfg, "rtscts");
    c.xonxoff = flag_entry(cfg, "xonxoff");
    return c;
}

std::mutex& port_lock(const std::string& port) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(mu);
    auto& m = locks[port];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

}  // namespace detail

namespace {

std::unique_ptr<SerialPort> open_resolved(const SerialConfig& c, double timeout) {
    auto speed = speed_of(c.baudrate);
    if (!speed) throw SerialError(text::fmt("Invalid baud rate: %d", c.baudrate), ErrorKind::invalid);
    if (c.bytesize < 5 || c.bytesize > 8)
        throw SerialError(text::fmt("Invalid byte size: %d", c.bytesize), ErrorKind::invalid);
    if (c.stopbits != 1.0 && c.stopbits != 1.5 && c.stopbits != 2.0)
        throw SerialError(text::fmt("Invalid stop bits: %s", c.stopbits), ErrorKind::invalid);

#ifdef _WIN32
    // COM10 and above open only through the device namespace.
    std::string device = is_com_name(c.port) ? "\\\\.\\" + c.port : c.port;
    const std::wstring wide = platform::windows::widen(device);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        auto kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)     ? ErrorKind::not_found
                    : (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) ? ErrorKind::refused
                                                                                     : ErrorKind::other;
        throw SerialError(text::fmt("could not open port %s: %s", c.port, win_error_text(err)), kind);
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        throw SerialError(text::fmt("could not open port %s", c.port));
    }
    auto port = std::make_unique<SerialPort>(
        c.port, fd, std::chrono::milliseconds(static_cast<long long>(std::llround(std::max(0.0, timeout) * 1000))));
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d))
        throw SerialError(text::fmt("could not configure port %s: %s", c.port, win_error_text(GetLastError())));
    d.BaudRate = *speed;
    d.fBinary = TRUE;
    d.ByteSize = static_cast<BYTE>(c.bytesize);
    d.fParity = c.parity != Parity::none;
    d.Parity = c.parity == Parity::even ? EVENPARITY : c.parity == Parity::odd ? ODDPARITY : NOPARITY;
    d.StopBits = c.stopbits == 1.0 ? ONESTOPBIT : c.stopbits == 1.5 ? ONE5STOPBITS : TWOSTOPBITS;
    d.fOutxCtsFlow = c.rtscts;
    d.fRtsControl = c.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutX = d.fInX = c.xonxoff;
    if (!SetCommState(h, &d))
        throw SerialError(text::fmt("could not configure port %s: %s", c.port, win_error_text(GetLastError())),
                          ErrorKind::refused);
#else
    int fd = ::open(c.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        auto kind = err == ENOENT                     ? ErrorKind::not_found
                    : (err == EBUSY || err == EACCES) ? ErrorKind::refused
                                                      : ErrorKind::other;
        throw SerialError(text::fmt("could not open port %s: %s", c.port, errno_text(err)), kind);
    }
    auto port = std::make_unique<SerialPort>(
        c.port, fd, std::chrono::milliseconds(static_cast<long long>(std::llround(std::max(0.0, timeout) * 1000))));

    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        throw SerialError(text::fmt("could not configure port %s: %s", c.port, errno_text(errno)));
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[c.bytesize - 5];
    if (c.parity == Parity::even) t.c_cflag |= PARENB;
    if (c.parity == Parity::odd) t.c_cflag |= PARENB | PARODD;
    // termios has no 1.5 stop bits; the line uses the long stop for both.
    if (c.stopbits != 1.0) t.c_cflag |= CSTOPB;
    if (c.rtscts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (c.xonxoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        throw SerialError(text::fmt("could not configure port %s: %s", c.port, errno_text(errno)), ErrorKind::refused);
#endif
    return port;
}

}  // namespace

std::unique_ptr<SerialPort> open_serial(const json& cfg, double timeout) {
    return open_resolved(detail::resolve_serial(cfg), timeout);
}

std::string probe_serial_port(const json& cfg) {
    auto c = detail::resolve_serial(cfg);
    std::lock_guard lock(detail::port_lock(c.port));
    auto port = open_resolved(c, OPEN_READ_TIMEOUT);
    std::string name = port->name();
    port->close();
    return name;
}

double read_latest_weight(const json& cfg, double timeout) {
    auto c = detail::resolve_serial(cfg);
    // Two readers of one port would each get part of the stream.
    std::lock_guard lock(detail::port_lock(c.port));
    auto port = open_resolved(c, OPEN_READ_TIMEOUT);
    port->reset_input_buffer();

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeout));
    std::vector<std::uint8_t> buffer;
    std::optional<double> weight;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> chunk;
        try {
            chunk = port->read(READ_CHUNK);
        } catch (const SerialError&) {
            // A scale unplugged after its reading ends the read as a pause would.
            if (weight && port->hung_up()) return *weight;
            throw;
        }
        if (chunk.empty()) {
            if (weight) return *weight;
            continue;
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        std::size_t start = 0;
        for (std::size_t lf = start; lf < buffer.size(); ++lf) {
            if (buffer[lf] != '\n') continue;
            auto w = parse_weight_line(std::span<const std::uint8_t>(buffer.data() + start, lf - start));
            if (w) weight = w;
            start = lf + 1;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    }
    if (weight) return *weight;
    throw SerialError(text::fmt("no weight frame from %s within %ss", port->name(), timeout), ErrorKind::timeout);
}

}  // namespace tessal::services::weighport
