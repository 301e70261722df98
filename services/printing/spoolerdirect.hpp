#pragma once
// One RAW document to a Windows print queue through winspool.drv, and the
// rules of the in-process Windows delivery around it (rejection test, job
// wait time, port device path). The spooler calls exist only on Windows.
#include <cstdint>
#include <span>
#include <string>

namespace tessal::services::printing::spoolerdirect {

struct WriteRawOptions {
    std::string doc_name = "dazo_escpos";  // "" means "dazo_escpos"
    bool paged = true;                     // the bytes inside one page
};
// Submits the bytes as one RAW document and returns its job id. Throws
// tessal::Error: ErrorKind::invalid for an empty queue name or empty data,
// ErrorKind::other for spooler failures ("OpenPrinter failed: ", ...).
std::uint32_t write_raw(const std::string& printer, std::span<const std::uint8_t> data, const WriteRawOptions& options = {});

// A failure text that means the spooler rejected the job (worth a purge and
// an unpaged retry).
bool is_spool_reject(const std::string& message);
// Seconds to wait for a job of `bytes` bytes: bytes / 8000, within 8 to 45.
double job_wait_timeout(std::size_t bytes);
// "\\.\" + the port without trailing colons, or the port as it is when it
// starts with two backslashes; "" when nothing is left.
std::string port_device_path(const std::string& port);

// Writes the bytes straight to the port device; returns its device path.
std::string send_win_port(const std::string& port, std::span<const std::uint8_t> data);

// One delivery of a job to a queue. Waiting: readiness, the paged attempt
// with its job wait, on a rejection a purge and the unpaged attempt, then the
// direct port write; returns the queue name or the port's device path. Not
// waiting: handed to a thread of its own (or a worker process) and the queue
// name returned at once. Each attempt runs in this process, or in the spool
// worker when PELMAR_WIN_SPOOL_SUBPROCESS turns it on.
std::string send_win_raw(const std::string& printer, std::span<const std::uint8_t> data, const std::string& doc_name,
                         bool wait_job);

}  // namespace tessal::services::printing::spoolerdirect
