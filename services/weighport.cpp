/*
 * Turns loosely typed settings into a checked port configuration, opens the serial line with it
 * and reduces the bytes a scale sends to one number. Probing and reading take the same path:
 * resolve_serial settles the port name, port_lock gives the mutex for that name, and open_resolved
 * opens and configures the line. The lock guard is declared before the port object, so the port is
 * closed before the next caller can get in. A read then drops stale input, cuts the stream at line
 * feeds and gives each line to parse_weight_line. open_serial takes no lock, because the
 * connection outlives the call.
 */
#include "services/weighport.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/serial_line.hpp"
#include "platform/windows/comports.hpp"
#include "platform/windows/registry.hpp"

namespace tessal::services::weighport {

namespace text = core::text;
using nlohmann::json;

namespace {

constexpr core::logging::ModuleLogger log{"services.weighport"};

// Serves both as the size of the stack buffer in SerialPort::read and as the amount
// read_latest_weight asks for at a time.
constexpr std::size_t READ_CHUNK = 64;
// Also the length of silence after which read_latest_weight accepts the weight it has, so raising
// it delays each such result.
constexpr double OPEN_READ_TIMEOUT = 0.2;
// Kept for the record of the port settings; the reader never writes.
[[maybe_unused]] constexpr double WRITE_TIMEOUT = 0.5;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Text of a loose value; absent values (null, false, zero, "") give "".
std::string present_text(const json& raw) { return text::is_set(raw) ? text::text_of(raw) : std::string(); }

// Dropping leading zeros gives "COM03" and "COM3" one spelling, and so one lock in port_lock. All
// zeros become "COM0". The digits stay text, so a long run can't overflow.
std::string com_of_digits(std::string_view digits) {
    auto first = digits.find_first_not_of('0');
    return "COM" + std::string(first == std::string_view::npos ? "0" : digits.substr(first));
}

const json& entry(const json& cfg, const char* key) {
    // A static null lets a missing key be returned by reference and read like an explicit null. A
    // found entry refers into cfg and is valid only as long as cfg is.
    static const json absent;
    auto it = cfg.find(key);
    return it == cfg.end() ? absent : *it;
}

int int_entry(const json& cfg, const char* key, int fallback) {
    const json& v = entry(cfg, key);
    // Zero counts as unset here, so a baudrate of 0 gives the fallback and not an error.
    if (!text::is_set(v)) return fallback;
    std::optional<std::int64_t> n;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A decimal integer only: "9600.0" is refused.
        n = text::to_int(s);
    } else if (v.is_number() || v.is_boolean()) {
        n = text::int_of(v);
    }
    // The range is tested before narrowing: 4294976896 would otherwise wrap to a plausible 9600 on
    // the usual 32-bit int. An array or object that is set leaves n empty and is refused here too.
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
    // Whatever is set and isn't one of those words switches the flag on: true, 1 or "yes", but
    // also a text such as "none".
    return true;
}

Parity parity_entry(const json& cfg) {
    std::string t = text::upper(present_text(entry(cfg, "parity")));
    if (t.empty()) t = DEFAULT_PARITY;
    // Only the first letter counts, so "even" and "E" are the same and an unknown word means no
    // parity. The default filled in above keeps t[0] from reading an empty text.
    switch (t[0]) {
        case 'E':
            return Parity::even;
        case 'O':
            return Parity::odd;
        default:
            return Parity::none;
    }
}

// The serial library's names (on Windows the COM devices the system has
// names for; the registry adds its own).
std::vector<std::string> library_ports() {
    try {
        return platform::serial::system_ports();
    } catch (const std::runtime_error& e) {
        throw SerialError(e.what());
    }
}

ErrorKind kind_of(platform::serial::Fault f) {
    switch (f) {
        case platform::serial::Fault::not_found:
            return ErrorKind::not_found;
        case platform::serial::Fault::refused:
            return ErrorKind::refused;
        default:
            return ErrorKind::other;
    }
}

}  // namespace

// The whole text has to be a port name, unlike in extract_com_port, which searches inside a longer
// one. " com 07 " and "7" both give "COM7"; "COM" alone or "/dev/ttyUSB0" gives "".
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
    // The bound leaves room for at least one digit after the three letters. A match without digits
    // doesn't end the search: in "Com device (COM12)" the first "Com" is passed over and COM12 is
    // found.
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
    // Trimming is needed for more than looks: a line cut at its line feed still ends in CR, and
    // the tail test below refuses a CR after the number.
    std::size_t b = 0, e = line.size();
    while (b < e && ws(line[b])) ++b;
    while (e > b && ws(line[e - 1])) --e;
    auto s = line.subspan(b, e - b);

    // The last number of the line: digits, optionally a point (or a decimal
    // comma) and more digits, followed only by bytes that are no digit, CR or LF.
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Tries each digit as the start and takes the first whose tail holds no further digit. In
        // "1 2.5kg" the start at 1 fails because 2.5 follows; the start at 2 takes "2.5" and
        // leaves "kg", giving 2.5.
        if (!is_digit(s[i])) continue;
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        std::size_t int_end = j;
        // The separator belongs to the number only when a digit follows it, so "12." reads as 12
        // with the point left in the tail.
        if (j + 1 < s.size() && (s[j] == '.' || s[j] == ',') && is_digit(s[j + 1])) {
            ++j;
            while (j < s.size() && is_digit(s[j])) ++j;
        }
        bool tail_ok = std::none_of(s.begin() + static_cast<std::ptrdiff_t>(j), s.end(),
                                    [](std::uint8_t c) { return is_digit(c) || c == '\r' || c == '\n'; });
        if (!tail_ok) continue;
        // The copy gives strtod the terminating NUL that the span doesn't have.
        std::string number(reinterpret_cast<const char*>(s.data() + i), j - i);
        // int_end is behind j only when a fraction was taken. For "12,50" index 2 is overwritten,
        // giving "12.50"; with the comma left in, strtod in the C locale would stop at 12.
        if (int_end < j) number[int_end - i] = '.';
        double value = std::strtod(number.c_str(), nullptr);
        if (!std::isfinite(value)) return std::nullopt;  // hundreds of digits: no reading
        // A minus in front (blanks between allowed) is the scale's sign, unless
        // it joins two numbers.
        std::size_t k = i;
        while (k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
        // "- 5.2" gives -5.2, while in "10-20" the minus has a digit right before it and the
        // result is 20. Zero is left alone so that "-0.0" doesn't become a negative zero.
        if (k > 0 && s[k - 1] == '-' && !(k > 1 && is_digit(s[k - 2])) && value != 0.0) value = -value;
        return value;
    }
    return std::nullopt;
}

std::vector<std::string> list_serial_ports(const ListSerialPortsOptions& options) {
    auto registry = options.registry;
    // A registry passed in takes precedence. With none passed and use_system_registry off, the
    // pointer stays null and the registry step is left out.
    if (!registry && options.use_system_registry) registry = platform::windows::system_registry();
    return platform::windows::list_com_ports({
        .enumerate = options.enumerate ? options.enumerate : library_ports,
        .registry = registry,
        .on_enumerate_error = [] { log().exception("comports 枚举失败"); },
    });
}

// The object owns fd from here on and closes it in its destructor; copying is deleted so that no
// second object can close it.
SerialPort::SerialPort(std::string name, int fd, std::chrono::milliseconds read_timeout)
    : name_(std::move(name)), fd_(fd), read_timeout_(read_timeout) {}

SerialPort::~SerialPort() { close(); }

namespace {
// What a read of a line that went away says (the port is closed by then).
SerialError disconnected_error(const std::string& name) {
    return SerialError(text::fmt("device disconnected: %s", name), ErrorKind::other);
}
}  // namespace

void SerialPort::close() {
    if (fd_ >= 0) platform::serial::close_line(fd_);
    // The -1 makes a second close, or the destructor after an explicit one, do nothing, rather
    // than close a number the system may have given out again.
    fd_ = -1;
}

void SerialPort::reset_input_buffer() {
    if (fd_ < 0) throw SerialError("port not open");
    if (auto failure = platform::serial::discard_input(fd_))
        throw SerialError("could not discard input of " + name_ + ": " + *failure);
}

std::vector<std::uint8_t> SerialPort::read(std::size_t size) {
    // Tested before fd_, because a hang-up also closes the port and the caller would otherwise be
    // told only "port not open".
    if (hung_up_) throw disconnected_error(name_);
    if (fd_ < 0) throw SerialError("port not open");
    std::vector<std::uint8_t> out;
    // One deadline covers the whole call, so bytes that trickle in can't extend it.
    auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero milliseconds left still allows a call, so a read time-out of 0 makes an attempt
        // before giving up.
        if (left.count() < 0) break;
        std::uint8_t buf[READ_CHUNK];
        const auto chunk =
            platform::serial::read_chunk(fd_, std::span(buf, std::min(size - out.size(), sizeof buf)), left);
        using State = platform::serial::Chunk::State;
        if (chunk.state == State::quiet) break;
        // Nothing was gained, so the loop goes round with the remaining time worked out afresh.
        if (chunk.state == State::again) continue;
        if (chunk.state == State::failed) throw SerialError("read failed on " + name_ + ": " + chunk.error);
        if (chunk.state == State::hung_up) {
            // The port is closed and says so from now on.
            hung_up_ = true;
            close();
            if (out.empty()) throw disconnected_error(name_);
            return out;
        }
        out.insert(out.end(), buf, buf + chunk.size);
    }
    return out;
}

namespace detail {

SerialConfig resolve_serial(const json& cfg) {
    // find on a JSON value that isn't an object returns end, so without this test a wrong type
    // would be reported as a missing port.
    if (!cfg.is_object()) throw TypeError("serial settings must be a JSON object");
    SerialConfig c;
    const json& port = entry(cfg, "port");
    c.port = normalize_com_port(port);
    // A name that is no COM number, such as "/dev/ttyUSB0", is kept as written apart from the
    // trimming.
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

// mu guards only the map and is released on return; the caller locks the mutex it gets. Entries
// are never erased, so the reference stays valid for later callers.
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
    // These checks come before open_line, so a bad setting fails without touching the device. The
    // stop bits can be compared exactly because 1, 1.5 and 2 have exact binary forms.
    if (!platform::serial::known_speed(c.baudrate))
        throw SerialError(text::fmt("Invalid baud rate: %d", c.baudrate), ErrorKind::invalid);
    if (c.bytesize < 5 || c.bytesize > 8)
        throw SerialError(text::fmt("Invalid byte size: %d", c.bytesize), ErrorKind::invalid);
    if (c.stopbits != 1.0 && c.stopbits != 1.5 && c.stopbits != 2.0)
        throw SerialError(text::fmt("Invalid stop bits: %s", c.stopbits), ErrorKind::invalid);

    platform::serial::Failure failure;
    const int fd = platform::serial::open_line(c.port, failure);
    if (fd < 0) {
        if (failure.text.empty()) throw SerialError(text::fmt("could not open port %s", c.port));
        throw SerialError(text::fmt("could not open port %s: %s", c.port, failure.text), kind_of(failure.kind));
    }
    // Ownership of fd passes to the object before configure_line, so a refused setting closes the
    // line during unwinding. A time-out of 0.2 becomes 200 ms and a negative one 0.
    auto port = std::make_unique<SerialPort>(
        c.port, fd, std::chrono::milliseconds(static_cast<long long>(std::llround(std::max(0.0, timeout) * 1000))));
    const platform::serial::LineSettings settings{
        .baud = c.baudrate,
        .bytesize = c.bytesize,
        .parity = c.parity == Parity::even  ? platform::serial::Parity::even
                  : c.parity == Parity::odd ? platform::serial::Parity::odd
                                            : platform::serial::Parity::none,
        .stopbits = c.stopbits,
        .rtscts = c.rtscts,
        .xonxoff = c.xonxoff,
    };
    if (auto bad = platform::serial::configure_line(fd, settings))
        throw SerialError(text::fmt("could not configure port %s: %s", c.port, bad->text), kind_of(bad->kind));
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
    // Lines received before this call are dropped, so an old weight can't be returned as the
    // current one.
    port->reset_input_buffer();

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeout));
    std::vector<std::uint8_t> buffer;
    std::optional<double> weight;
    // Ends early at the first pause after a weight; a scale that sends without pausing is read
    // until the deadline. The clock is checked only between reads, so the call can run over by
    // about one read time-out.
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> chunk;
        // Only a hang-up is forgiven, and only with a weight in hand; another read failure is
        // passed on even then.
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
        // With "12.5\r\n13." in the buffer, the line feed at index 5 ends a line worth 12.5, start
        // becomes 6 and "13." waits for the next chunk. An unfinished line is never parsed, as
        // "13." could still become 13.2.
        for (std::size_t lf = start; lf < buffer.size(); ++lf) {
            if (buffer[lf] != '\n') continue;
            auto w = parse_weight_line(std::span<const std::uint8_t>(buffer.data() + start, lf - start));
            // A line without a number leaves the earlier weight standing.
            if (w) weight = w;
            start = lf + 1;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    }
    if (weight) return *weight;
    throw SerialError(text::fmt("no weight frame from %s within %ss", port->name(), timeout), ErrorKind::timeout);
}

}  // namespace tessal::services::weighport
