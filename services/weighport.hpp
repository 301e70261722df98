#pragma once
// The serial scale: port names, port listing, opening with the stored
// settings, and the current weight read from the lines the scale sends.
// Every operation blocks its caller; nothing here writes to the port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessal::platform::windows {
class Registry;
}

namespace tessal::services::weighport {

inline constexpr int DEFAULT_BAUDRATE = 9600;
inline constexpr int DEFAULT_BYTESIZE = 8;
inline constexpr const char* DEFAULT_PARITY = "N";
inline constexpr int DEFAULT_STOPBITS = 1;

// "a type error", "a value error": failures of the caller's input.
class TypeError : public Error {
public:
    explicit TypeError(const std::string& m) : Error(m, ErrorKind::invalid) {}
};
class ValueError : public Error {
public:
    explicit ValueError(const std::string& m) : Error(m, ErrorKind::invalid) {}
};
// A port that is missing, busy or refuses a setting, or a failed read.
class SerialError : public Error {
public:
    using Error::Error;
};

enum class Parity { none, even, odd };

// A "serial" parameter entry (SerialSettings, a JSON object) as it is opened.
struct SerialConfig {
    std::string port;
    int baudrate = DEFAULT_BAUDRATE;
    int bytesize = DEFAULT_BYTESIZE;
    Parity parity = Parity::none;
    double stopbits = DEFAULT_STOPBITS;
    bool rtscts = false;
    bool xonxoff = false;
    bool operator==(const SerialConfig&) const = default;
};

std::string normalize_com_port(const nlohmann::json& raw);
std::string extract_com_port(const nlohmann::json& raw);

// The COM name in a device's identifier, else in its name, else "".
std::string device_com_port(const std::string& identifier, const std::string& name);
template <class DeviceT>
std::string device_com_port(const DeviceT* device) {
    if (!device) return {};
    return device_com_port(device->identifier, device->name);
}

std::optional<double> parse_weight_line(std::span<const std::uint8_t> line);
inline std::optional<double> parse_weight_line(std::string_view line) {
    return parse_weight_line(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

struct ListSerialPortsOptions {
    // The serial-port library's names; throws when the enumeration fails.
    std::function<std::vector<std::string>()> enumerate = {};  // empty: the library's
    // The registry to walk (none: no registry step). Defaults to the machine's.
    std::shared_ptr<platform::windows::Registry> registry = nullptr;
    bool use_system_registry = true;
};
std::vector<std::string> list_serial_ports(const ListSerialPortsOptions& options = {});

// An open serial connection; closed on destruction.
class SerialPort {
public:
    SerialPort(std::string name, int fd, std::chrono::milliseconds read_timeout);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Discards what has been received and not yet read.
    void reset_input_buffer();
    // Up to `size` bytes: returns once that many arrived or the read time-out passed.
    // When the device hangs up the port is closed: what came before is returned,
    // and this read (when it has nothing) and every later one throw "device disconnected: <port>".
    std::vector<std::uint8_t> read(std::size_t size);
    bool hung_up() const { return hung_up_; }
    void close();

private:
    std::string name_;
    int fd_;
    std::chrono::milliseconds read_timeout_;
    bool hung_up_ = false;
};

// Opens the port of `cfg` (read time-out 0.2 s unless given).
std::unique_ptr<SerialPort> open_serial(const nlohmann::json& cfg, double timeout = 0.2);

// Opens and closes the port; returns the opened port's name.
std::string probe_serial_port(const nlohmann::json& cfg);

// The weight of the last complete line with a number within `timeout` seconds.
double read_latest_weight(const nlohmann::json& cfg, double timeout = 1.5);

namespace detail {
// `cfg` read by the rules of the settings record; throws TypeError/ValueError.
SerialConfig resolve_serial(const nlohmann::json& cfg);
// The lock that keeps two reads of one port apart (by the opened name).
std::mutex& port_lock(const std::string& port);
}  // namespace detail

}  // namespace tessal::services::weighport
