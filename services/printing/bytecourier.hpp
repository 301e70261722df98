#pragma once
// Raw ESC/POS delivery: one entry, send_escpos_raw, that picks the transport
// (raw TCP, serial port, Windows queue, device file, CUPS queue) from the
// device target and sends the job while holding that target's lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::printing::bytecourier {

// The device target every print call receives (from a registered device record).
struct PrintTarget {
    std::string device_identifier = {};
    std::string device_name = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;   // map or null
    nlohmann::json device_attributes = nullptr;  // PrinterAttributes map or null
};

struct SendEscposRawOptions {
    std::string device_identifier = {};
    std::string device_name = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;
    // Seconds; bounds every wait of the TCP, serial and device-file transports.
    double timeout = 15.0;
    std::string doc_name = "dazo_escpos";  // Windows queue only
    bool wait_job = true;                  // Windows queue only

    // The four target keywords of a PrintTarget, the rest at their defaults.
    static SendEscposRawOptions of(const PrintTarget& target) {
        return {.device_identifier = target.device_identifier,
                .device_name = target.device_name,
                .device_connection = target.device_connection,
                .device_parameter = target.device_parameter};
    }
};

// Sends the whole job unchanged to exactly one transport and returns where it
// went: "host:port", the serial port name, the Windows queue name (or the
// port's device path), the device path or the CUPS queue name. Throws
// tessal::Error on failure (ErrorKind::invalid for an empty job).
std::string send_escpos_raw(std::span<const std::uint8_t> data, const SendEscposRawOptions& options = {});

// A send made ready before its job is rendered. For a network printer whose
// turn is free at once, it takes that turn and starts the connection, so that
// the handshake runs while the job is made; otherwise it only remembers the
// target. send() then delivers as send_escpos_raw does (the same checks, the
// same failures, raised only there). A turn taken early is the call's send
// for the tickets after it. Dropped unsent, it closes an early connection
// without a byte and gives the turn back.
//
//     EarlySend out(options);      // before the raster
//     auto job = render(payload);  // a failure here leaves the printer as it was
//     return out.send(job);
class EarlySend {
public:
    explicit EarlySend(const SendEscposRawOptions& options);
    ~EarlySend();
    EarlySend(const EarlySend&) = delete;
    EarlySend& operator=(const EarlySend&) = delete;
    // Once only.
    std::string send(std::span<const std::uint8_t> data);
    // Whether the turn was taken and a connection started here.
    bool early() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// An IPv4 address or a dotted host name whose last label is letters, either
// with an optional ":port" of digits: an identifier that names a network printer.
bool ip_like(std::string_view identifier);

struct CupsSubmitFileOptions {
    bool raw = false;  // pass the bytes to the printer unfiltered
};

// Submits a file to a CUPS queue as one job and returns the job number.
// The CUPS client library is loaded on first use.
int cups_submit_file(const std::string& printer, const std::string& filename, const std::string& title,
                     const CupsSubmitFileOptions& options = {});

// Jobs for one printer go out in the order their calls arrived. A call that
// may print takes a ticket where it arrives, in arrival order, and uses it on
// the thread that does its work: each send waits until every earlier ticket
// has reached a send of its own or ended, then behind the earlier jobs for its
// target. A send made without a ticket arrives when it is made.
//
//     auto ticket = std::make_shared<JobTicket>();   // where the call arrives
//     pool.post([ticket] { JobTicket::Use use(*ticket); print(...); });
class JobTicket {
public:
    JobTicket();
    ~JobTicket();  // later jobs stop waiting for this one
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    std::uint64_t number() const { return number_; }

    // The ticket of the sends this thread makes while it lives.
    class Use {
    public:
        explicit Use(JobTicket& ticket);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        JobTicket* outer_;
    };

private:
    std::uint64_t number_;
};

// One target's lock: who holds it and who waits, by ticket.
struct TargetLock;

// The turn of one target (a lock key such as "tcp://10.0.0.7:9100"), held
// while it lives; taken in ticket order, without a time limit.
class TargetTurn {
public:
    explicit TargetTurn(std::string_view target);
    ~TargetTurn();
    TargetTurn(const TargetTurn&) = delete;
    TargetTurn& operator=(const TargetTurn&) = delete;

private:
    TargetLock& lock_;
};

enum class Transport { tcp, serial, winraw, file, cups };

// What the dispatcher decided for a target, before any lock or I/O.
struct Route {
    Transport transport = Transport::cups;
    std::string key = {};   // lock key, e.g. "tcp://10.0.0.7:9101"
    std::string host = {};  // tcp
    int port = 0;           // tcp
    std::string name = {};  // serial port, Windows queue, device path or CUPS queue
    int baudrate = 0;       // serial; 0: none configured, the line keeps its own
    bool operator==(const Route&) const = default;
};

Route route_for(const SendEscposRawOptions& options);

namespace detail {

// The lock of a target, one per key once trimmed and lower-cased.
TargetLock& lock_for(std::string_view target);

// The wait a call's time-out in seconds stands for: 15 s when it is none, not
// positive or not finite.
std::chrono::milliseconds wait_of(double timeout);
// Milliseconds left until the deadline, 0 once it passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

std::string send_tcp(const std::string& host, int port, std::span<const std::uint8_t> data, double timeout);
// "Network RAW failed <label>: <reason>", and when `handed` of the job's
// `total` bytes had left already, that the printer may still print them.
std::string network_failure_text(const std::string& label, const std::string& reason, std::size_t handed,
                                 std::size_t total);
std::string send_serial(const std::string& port, std::span<const std::uint8_t> data, int baudrate, double timeout);
std::string send_file(const std::string& path, std::span<const std::uint8_t> data, double timeout);
std::string send_cups_raw(const std::string& printer, std::span<const std::uint8_t> data);

// The library file names tried in order when libcups is first loaded (tests may change them
// while nothing is loaded yet).
std::vector<std::string>& libcups_names();
bool libcups_loaded();

// ---- the Windows queue road: one delivery, its retries and its fallbacks ----

// One delivery of a job to a queue. Waiting: readiness, the paged attempt
// with its job wait, on a rejection a purge and the unpaged attempt, then the
// direct port write; returns the queue name or the port's device path. Not
// waiting: handed to a thread of its own (or a worker process) and the queue
// name returned at once. Each attempt runs in this process, or in the spool
// worker when PELMAR_WIN_SPOOL_SUBPROCESS turns it on.
std::string send_win_raw(const std::string& printer, std::span<const std::uint8_t> data, const std::string& doc_name,
                         bool wait_job);
// Writes the bytes straight to the port device; returns its device path.
std::string send_win_port(const std::string& port, std::span<const std::uint8_t> data);
// A failure text that means the spooler rejected the job (worth a purge and
// an unpaged retry).
bool is_spool_reject(const std::string& message);
// Seconds to wait for a job of `bytes` bytes: bytes / 8000, within 8 to 45.
double job_wait_timeout(std::size_t bytes);
// "\\.\" + the port without trailing colons, or the port as it is when it
// starts with two backslashes; "" when nothing is left.
std::string port_device_path(const std::string& port);

// The worker executable when the switch is on and the station's executable
// exists beside the running program; none otherwise.
std::optional<std::filesystem::path> find_win_spool_worker();
std::optional<std::filesystem::path> find_win_spool_worker_in(const std::filesystem::path& folder,
                                                              const char* switch_value);
// Tests only: look for the worker in `folder` instead of the running
// program's folder, until reset with none.
void set_worker_folder(std::optional<std::filesystem::path> folder);

}  // namespace detail

}  // namespace tessal::services::printing::bytecourier
