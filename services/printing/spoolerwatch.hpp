#pragma once
// The station's window onto the Windows print spooler: queue state and port,
// readiness before a RAW job, the job wait, cancels and purges. The spooler
// (winspool.drv) is bound when an operation runs, so the module loads on every
// system; where there is no spooler the operations fail or answer neutrally.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessal::services::printing::spoolerwatch {

// What a queue is opened for (PRINTER_ACCESS_*), and the defaults record
// OpenPrinterW takes, field for field as the platform lays it out.
inline constexpr std::uint32_t PRINTER_ACCESS_ADMINISTER = 0x4;
inline constexpr std::uint32_t PRINTER_ACCESS_USE = 0x8;
struct PRINTER_DEFAULTS {
    char16_t* pDatatype;
    void* pDevMode;
    std::uint32_t DesiredAccess;
};

namespace detail {

// Printer status bits (PRINTER_STATUS_*), the attribute bit and their masks.
inline constexpr std::uint32_t STATUS_ERROR = 0x2;
inline constexpr std::uint32_t STATUS_PAPER_JAM = 0x8;
inline constexpr std::uint32_t STATUS_PAPER_OUT = 0x10;
inline constexpr std::uint32_t STATUS_PAPER_PROBLEM = 0x40;
inline constexpr std::uint32_t STATUS_OFFLINE = 0x80;
inline constexpr std::uint32_t STATUS_NOT_AVAILABLE = 0x1000;
inline constexpr std::uint32_t STATUS_USER_INTERVENTION = 0x100000;
inline constexpr std::uint32_t STATUS_DOOR_OPEN = 0x400000;
inline constexpr std::uint32_t ATTR_WORK_OFFLINE = 0x400;
inline constexpr std::uint32_t BLOCKING_HARD = STATUS_OFFLINE | STATUS_NOT_AVAILABLE;
inline constexpr std::uint32_t BLOCKING_MEDIA =
    STATUS_PAPER_JAM | STATUS_PAPER_OUT | STATUS_PAPER_PROBLEM | STATUS_DOOR_OPEN;

// Job status bits (JOB_STATUS_*) and their masks.
inline constexpr std::uint32_t JOB_ERROR = 0x2;
inline constexpr std::uint32_t JOB_DELETING = 0x4;
inline constexpr std::uint32_t JOB_SPOOLING = 0x8;
inline constexpr std::uint32_t JOB_PRINTING = 0x10;
inline constexpr std::uint32_t JOB_OFFLINE = 0x20;
inline constexpr std::uint32_t JOB_PAPEROUT = 0x40;
inline constexpr std::uint32_t JOB_PRINTED = 0x80;
inline constexpr std::uint32_t JOB_DELETED = 0x100;
inline constexpr std::uint32_t JOB_BLOCKED = 0x200;
inline constexpr std::uint32_t JOB_USER_INTERVENTION = 0x400;
inline constexpr std::uint32_t JOB_COMPLETE = 0x1000;
inline constexpr std::uint32_t JOB_RETAINED = 0x2000;
inline constexpr std::uint32_t JOB_FAIL =
    JOB_ERROR | JOB_OFFLINE | JOB_PAPEROUT | JOB_DELETED | JOB_BLOCKED | JOB_USER_INTERVENTION;
inline constexpr std::uint32_t JOB_OK = JOB_PRINTED | JOB_COMPLETE;

inline constexpr std::uint32_t JOB_CONTROL_CANCEL = 3;
inline constexpr std::uint32_t JOB_CONTROL_DELETE = 5;
inline constexpr std::uint32_t PRINTER_CONTROL_PURGE = 3;

// The spooler records, field for field in the platform's order and alignment.
// Texts are UTF-16 and live in the buffer the record was read into.
struct PRINTER_INFO_2W {
    char16_t* pServerName;
    char16_t* pPrinterName;
    char16_t* pShareName;
    char16_t* pPortName;
    char16_t* pDriverName;
    char16_t* pComment;
    char16_t* pLocation;
    void* pDevMode;
    char16_t* pSepFile;
    char16_t* pPrintProcessor;
    char16_t* pDatatype;
    char16_t* pParameters;
    void* pSecurityDescriptor;
    std::uint32_t Attributes;
    std::uint32_t Priority;
    std::uint32_t DefaultPriority;
    std::uint32_t StartTime;
    std::uint32_t UntilTime;
    std::uint32_t Status;
    std::uint32_t cJobs;
    std::uint32_t AveragePPM;
};

struct SYSTEMTIME {
    std::uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

struct JOB_INFO_1W {
    std::uint32_t JobId;
    char16_t* pPrinterName;
    char16_t* pMachineName;
    char16_t* pUserName;
    char16_t* pDocument;
    char16_t* pDatatype;
    char16_t* pStatus;
    std::uint32_t Status;
    std::uint32_t Priority;
    std::uint32_t Position;
    std::uint32_t TotalPages;
    std::uint32_t PagesPrinted;
    SYSTEMTIME Submitted;
};

// One binding of the spooler's entry points (the Windows prototypes; false is
// the BOOL zero). last_error is the thread's error code right after a call.
class Winspool {
public:
    virtual ~Winspool() = default;
    virtual bool OpenPrinterW(const char16_t* name, void** handle, PRINTER_DEFAULTS* defaults) = 0;
    virtual bool ClosePrinter(void* handle) = 0;
    virtual bool GetPrinterW(void* handle, std::uint32_t level, void* buffer, std::uint32_t size,
                             std::uint32_t* needed) = 0;
    virtual bool GetJobW(void* handle, std::uint32_t job_id, std::uint32_t level, void* buffer, std::uint32_t size,
                         std::uint32_t* needed) = 0;
    virtual bool EnumJobsW(void* handle, std::uint32_t first, std::uint32_t count, std::uint32_t level, void* buffer,
                           std::uint32_t size, std::uint32_t* needed, std::uint32_t* returned) = 0;
    virtual bool SetJobW(void* handle, std::uint32_t job_id, std::uint32_t level, void* buffer,
                         std::uint32_t command) = 0;
    virtual bool SetPrinterW(void* handle, std::uint32_t level, void* buffer, std::uint32_t command) = 0;
    virtual std::uint32_t last_error() = 0;
};

// Loads winspool.drv and binds its entry points; throws tessal::Error where
// the library or an entry point is missing (every system but Windows).
std::unique_ptr<Winspool> bind_winspool();
// Tests only: bind through `binder` instead, until reset with an empty one.
void set_winspool_binder(std::function<std::unique_ptr<Winspool>()> binder);

struct PrinterRecord {
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
    std::string port;
    std::string driver;
};
// Status, attributes, port and driver of a queue. Throws tessal::Error:
// ErrorKind::invalid for an empty name, ErrorKind::other when the queue
// cannot be opened or read (and whatever binding the spooler throws).
PrinterRecord read_printer_info(const std::string& printer);

struct JobRecord {
    std::uint32_t status = 0;
};
// The job's status, or none when it is not (or no longer) in the queue or
// anything fails. Never throws.
std::optional<JobRecord> get_job(const std::string& printer, std::uint32_t job_id);

}  // namespace detail

// The spooler's UTF-16 texts and ours.
std::string utf8_of(const char16_t* text);
std::u16string utf16_of(const std::string& text);

// The names of the set job status bits joined by "|", or "0".
std::string describe_job_status(std::uint32_t status);

int count_win_jobs(const std::string& printer);
int clear_win_error_jobs(const std::string& printer);
bool purge_win_printer(const std::string& printer);

struct PrinterStatusInfo {
    std::string name;
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
    bool offline = false;
    bool ready = false;
    std::string message;
    std::string port;
    std::string driver;
};

// The state of a queue read from its record; throws as read_printer_info.
PrinterStatusInfo describe_win_printer(const std::string& printer);
// The same, from words already read.
PrinterStatusInfo describe_printer_words(const std::string& printer, const detail::PrinterRecord& record);
// The queue's port name, or "" on any failure.
std::string get_win_printer_port(const std::string& printer);
// Clears failed jobs, empties the queue, logs its state and refuses an
// offline printer or one with paper or cover trouble (tessal::Error).
void ensure_win_printer_ready(const std::string& printer);

struct WaitOptions {
    double timeout_s = 3.0;
    double poll_s = 0.25;
};
// Returns once the job left the queue or printed; throws tessal::Error when
// the spooler rejected it or it did not finish in time (cancelled first).
void wait_win_print_job(const std::string& printer, std::uint32_t job_id, const WaitOptions& options = {});
// Cancels and deletes the job; purges the queue when it stays. Never throws.
void cancel_win_print_job(const std::string& printer, std::uint32_t job_id);

}  // namespace tessal::services::printing::spoolerwatch
