/*
 * Watches and tidies Windows print queues through the Winspool interface: it reads printer and job
 * state, removes stuck jobs and follows a submitted job to its end. Before a job is sent,
 * ensure_win_printer_ready cleans the queue and throws if the printer is offline or blocked by its
 * media; afterwards wait_win_print_job polls the job by id. Both rely on cancel_win_print_job,
 * which falls back to purge_win_printer when a job will not go. Each operation binds its own
 * Winspool and opens its own handle, so the binder is the only changeable state shared between
 * calls.
 */
#include "services/printing/spoolerwatch.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::services::printing::spoolerwatch {

using namespace detail;
namespace text = tessal::core::text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.spoolerwatch"};

std::mutex binder_mu;
// Guarded by binder_mu. When empty, bind() uses bind_winspool instead.
std::function<std::unique_ptr<Winspool>()> binder;

std::unique_ptr<Winspool> bind() {
    {
        // The lock is held while the binder runs, so a binder must not call set_winspool_binder:
        // the mutex is not recursive. It is released before bind_winspool is reached.
        std::lock_guard lock(binder_mu);
        if (binder) return binder();
    }
    return bind_winspool();
}

// Calls ClosePrinter on every way out once a handle was opened.
class CloseGuard {
public:
    // Holds the api by reference, so declare the guard after the Winspool it uses. Destruction
    // runs in reverse order, which closes the handle while the api still exists.
    CloseGuard(Winspool& api, void* handle) : api_(api), handle_(handle) {}
    ~CloseGuard() { api_.ClosePrinter(handle_); }
    // A copy would close the same handle a second time.
    CloseGuard(const CloseGuard&) = delete;
    CloseGuard& operator=(const CloseGuard&) = delete;

private:
    Winspool& api_;
    void* handle_;
};

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Deadlines use the steady clock, so a change of the system time neither cuts a wait short nor
// stretches it.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct JobEntry {
    std::uint32_t id = 0;
    std::uint32_t status = 0;
};

// Opens the queue and reads up to 255 level-1 job records; none wherever the
// enumeration stops early. The handle is closed before returning.
std::optional<std::vector<JobEntry>> enumerate_jobs(Winspool& api, const std::u16string& name) {
    void* handle = nullptr;
    if (!api.OpenPrinterW(name.c_str(), &handle, nullptr)) return std::nullopt;
    CloseGuard guard(api, handle);
    std::uint32_t needed = 0, returned = 0;
    // The first call passes no buffer and only learns the size; its failure is expected and its
    // result ignored. An empty queue needs no bytes, so it leaves at the next check with nullopt.
    api.EnumJobsW(handle, 0, 255, 1, nullptr, 0, &needed, &returned);
    if (needed < sizeof(JOB_INFO_1W)) return std::nullopt;
    // JOB_INFO_1W-aligned storage of exactly `needed` bytes, zero-filled.
    std::vector<JOB_INFO_1W> storage((needed + sizeof(JOB_INFO_1W) - 1) / sizeof(JOB_INFO_1W), JOB_INFO_1W{});
    returned = 0;
    if (!api.EnumJobsW(handle, 0, 255, 1, storage.data(), needed, &needed, &returned)) return std::nullopt;
    // The size also covers the strings that the records point to, so it is only an upper bound on
    // the record count. If a record took 64 bytes and 200 were needed, storage would hold 4 and
    // fits would be 3; returned then limits the loop to the records really filled in.
    std::size_t fits = needed / sizeof(JOB_INFO_1W);
    std::vector<JobEntry> jobs;
    for (std::size_t i = 0; i < returned && i < fits && i < storage.size(); ++i)
        jobs.push_back({storage[i].JobId, storage[i].Status});
    return jobs;
}

// Gives the number and the bit names together; a status with no bits set reads "0x0 (0)".
std::string hex_detail(std::uint32_t status) { return text::fmt("0x%X (%s)", status, describe_job_status(status)); }

}  // namespace

namespace detail {

void set_winspool_binder(std::function<std::unique_ptr<Winspool>()> b) {
    std::lock_guard lock(binder_mu);
    binder = std::move(b);
}

}  // namespace detail

// Stops at the zero unit and returns an empty string for a null pointer, which the spooler may
// leave in optional fields.
std::string utf8_of(const char16_t* units) {
    std::string out;
    if (!units) return out;
    for (std::size_t i = 0; units[i]; ++i) {
        std::uint32_t c = units[i];
        // Looking one unit ahead stays within the string: units[i] is not zero, so the next unit
        // is at worst the terminator, which fails the low-surrogate test. The pair D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        text::append_utf8(out, c);
    }
    return out;
}

std::u16string utf16_of(const std::string& s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // A byte that starts no character becomes U+FFFD on its own.
        const auto decoded = text::next_code_point(s, i);
        // next_code_point moves i itself when it succeeds; on failure the step has to happen here
        // or the loop would never end.
        if (!decoded) ++i;
        const char32_t c = decoded.value_or(0xFFFD);
        if (c >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600,
            // whose upper bits 0x3D give D83D and lower bits 0x200 give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

namespace detail {

// Unlike get_job, this throws on each failure, so callers can tell an unreadable printer from one
// that merely reports problems.
PrinterRecord read_printer_info(const std::string& printer) {
    if (printer.empty()) throw Error(_("Windows printer name is empty"), ErrorKind::invalid);
    auto api = bind();
    auto name = utf16_of(printer);
    void* handle = nullptr;
    if (!api->OpenPrinterW(name.c_str(), &handle, nullptr))
        throw Error(text::fmt(_("OpenPrinter failed: %s"), printer));
    CloseGuard guard(*api, handle);
    std::uint32_t needed = 0;
    // Size query: the call is expected to fail, and only a size still at zero counts as an error.
    api->GetPrinterW(handle, 2, nullptr, 0, &needed);
    if (needed == 0) throw Error(text::fmt(_("GetPrinter size failed: %s"), printer));
    // Pointer-aligned storage of at least `needed` bytes, zero-filled.
    std::vector<PRINTER_INFO_2W> storage((needed + sizeof(PRINTER_INFO_2W) - 1) / sizeof(PRINTER_INFO_2W),
                                         PRINTER_INFO_2W{});
    if (!api->GetPrinterW(handle, 2, storage.data(), needed, &needed))
        throw Error(text::fmt(_("GetPrinter failed: %s"), printer));
    // The port and driver pointers lead into storage, so their text is copied out before this
    // function returns.
    const PRINTER_INFO_2W& info = storage.front();
    return {.status = info.Status,
            .attributes = info.Attributes,
            .port = text::trim(utf8_of(info.pPortName)),
            .driver = text::trim(utf8_of(info.pDriverName))};
}

// Returns nullopt when the queue cannot be opened, the job cannot be read or an exception occurs.
// Both polling loops in this file take that as the job having left the queue.
std::optional<JobRecord> get_job(const std::string& printer, std::uint32_t job_id) {
    try {
        auto api = bind();
        auto name = utf16_of(printer);
        void* handle = nullptr;
        if (!api->OpenPrinterW(name.c_str(), &handle, nullptr)) return std::nullopt;
        CloseGuard guard(*api, handle);
        std::uint32_t needed = 0;
        api->GetJobW(handle, job_id, 1, nullptr, 0, &needed);
        if (needed < sizeof(JOB_INFO_1W)) return std::nullopt;
        std::vector<JOB_INFO_1W> storage((needed + sizeof(JOB_INFO_1W) - 1) / sizeof(JOB_INFO_1W), JOB_INFO_1W{});
        if (!api->GetJobW(handle, job_id, 1, storage.data(), needed, &needed)) return std::nullopt;
        return JobRecord{.status = storage.front().Status};
    } catch (const std::exception& e) {
        log().debug("GetJob 失败 job=%s: %s", job_id, e.what());
        return std::nullopt;
    }
}

}  // namespace detail

std::string describe_job_status(std::uint32_t status) {
    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        {JOB_ERROR, "ERROR"},       {JOB_DELETING, "DELETING"},
        {JOB_SPOOLING, "SPOOLING"}, {JOB_PRINTING, "PRINTING"},
        {JOB_OFFLINE, "OFFLINE"},   {JOB_PAPEROUT, "PAPEROUT"},
        {JOB_PRINTED, "PRINTED"},   {JOB_DELETED, "DELETED"},
        {JOB_BLOCKED, "BLOCKED"},   {JOB_USER_INTERVENTION, "USER"},
        {JOB_COMPLETE, "COMPLETE"}, {JOB_RETAINED, "RETAINED"},
    };
    // Names are joined in table order, not bit order, and bits missing from the table are dropped.
    // A status with no known bit gives "0".
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(status & bit)) continue;
        if (!out.empty()) out += '|';
        out += name;
    }
    return out.empty() ? "0" : out;
}

// Counts at most 255 jobs, the limit of one enumeration. An unreadable queue also gives 0, the
// same answer as an empty one.
int count_win_jobs(const std::string& printer) {
    if (printer.empty()) return 0;
    try {
        auto api = bind();
        auto jobs = enumerate_jobs(*api, utf16_of(printer));
        return jobs ? static_cast<int>(jobs->size()) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Returns how many failed jobs were passed to cancel_win_print_job, not how many are confirmed
// gone, since that function reports no result.
int clear_win_error_jobs(const std::string& printer) {
    if (printer.empty()) return 0;
    constexpr std::uint32_t failed_mask = JOB_ERROR | JOB_DELETING | JOB_RETAINED;
    int handed = 0;
    try {
        std::vector<std::uint32_t> failed;
        {
            auto api = bind();
            auto jobs = enumerate_jobs(*api, utf16_of(printer));
            if (!jobs || jobs->empty()) return 0;
            // Id 0 is skipped because cancel_win_print_job ignores it, and it would otherwise
            // inflate the count.
            for (const auto& j : *jobs)
                if (j.id != 0 && (j.status & failed_mask)) failed.push_back(j.id);
        }
        // Runs after the enumeration's handle and api are released; each cancel binds and opens
        // its own, and may end up purging the whole queue.
        for (auto id : failed) {
            cancel_win_print_job(printer, id);
            ++handed;
        }
    } catch (const std::exception& e) {
        log().debug("clear_win_error_jobs 异常: %s", e.what());
    }
    return handed;
}

// Removes every job in the queue, whoever sent it, and returns true only once the count reads
// zero.
bool purge_win_printer(const std::string& printer) {
    if (printer.empty()) return false;
    try {
        auto api = bind();
        auto name = utf16_of(printer);
        PRINTER_DEFAULTS defaults{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE};
        void* handle = nullptr;
        // Asks for administer rights first, then retries with default access, so an account
        // without those rights still gets an attempt at the purge.
        if (!api->OpenPrinterW(name.c_str(), &handle, &defaults) && !api->OpenPrinterW(name.c_str(), &handle, nullptr))
            return false;
        bool ok = false;
        std::uint32_t err = 0;
        {
            CloseGuard guard(*api, handle);
            ok = api->SetPrinterW(handle, 0, nullptr, PRINTER_CONTROL_PURGE);
            // The error code is read before the guard closes the handle, as ClosePrinter may
            // overwrite it.
            if (!ok) err = api->last_error();
        }
        if (!ok) {
            log().debug("SetPrinter PURGE 失败 printer=%s err=%s", printer, err);
            return false;
        }
        // A purge that was accepted can take a moment to empty the queue, so the count is polled
        // for up to two seconds and checked once more after the warning.
        auto deadline = after(2.0);
        while (Clock::now() < deadline) {
            if (count_win_jobs(printer) == 0) return true;
            sleep_s(0.15);
        }
        log().warning("PURGE 后仍有作业 printer=%s count=%s（可重启 Print Spooler）", printer, count_win_jobs(printer));
        return count_win_jobs(printer) == 0;
    } catch (const std::exception& e) {
        log().debug("purge_win_printer 异常: %s", e.what());
        return false;
    }
}

PrinterStatusInfo describe_printer_words(const std::string& printer, const PrinterRecord& r) {
    PrinterStatusInfo info{.name = printer,
                           .status = r.status,
                           .attributes = r.attributes,
                           .offline = false,
                           .ready = false,
                           .message = {},
                           .port = r.port,
                           .driver = r.driver};
    // Either source is enough: the attribute comes from the queue's "Use Printer Offline" setting,
    // the status bit from the reported printer state.
    info.offline = (r.attributes & ATTR_WORK_OFFLINE) || (r.status & STATUS_OFFLINE);
    std::vector<std::string> problems;
    if (info.offline) problems.push_back(_("offline"));
    if (r.status & STATUS_PAPER_JAM) problems.push_back(_("paper jam"));
    if (r.status & STATUS_PAPER_OUT) problems.push_back(_("paper out"));
    if (r.status & STATUS_DOOR_OPEN) problems.push_back(_("cover open"));
    if (r.status & STATUS_ERROR) problems.push_back(_("error"));
    if (r.status & STATUS_NOT_AVAILABLE) problems.push_back(_("not available"));
    if (r.status & STATUS_USER_INTERVENTION) problems.push_back(_("needs attention"));
    // Readiness depends on the blocking masks and the offline flag, not on the problems list. A
    // printer can therefore be ready although a problem was collected, and its message then leaves
    // that problem out.
    info.ready = !info.offline && !(r.status & (BLOCKING_HARD | BLOCKING_MEDIA));
    if (info.ready) {
        info.message = (r.status & STATUS_ERROR) ? _("ready (stale error bit)") : _("ready");
    } else if (!problems.empty()) {
        // Joins the problems with commas, for example "offline, paper out".
        for (std::size_t i = 0; i < problems.size(); ++i) info.message += (i ? ", " : "") + problems[i];
    } else {
        // Reached when a blocking bit has no wording above; the raw status keeps it traceable.
        info.message = text::fmt(_("not ready (status=0x%X)"), r.status);
    }
    return info;
}

PrinterStatusInfo describe_win_printer(const std::string& printer) {
    return describe_printer_words(printer, read_printer_info(printer));
}

// Any failure to read the printer, an empty name included, gives an empty port instead of an
// exception.
std::string get_win_printer_port(const std::string& printer) {
    try {
        return text::trim(describe_win_printer(printer).port);
    } catch (const std::exception&) {
        return {};
    }
}

// Order matters: failed jobs are cancelled one by one, whatever still waits is purged, and only
// then is the state read, so it reflects the cleaned queue. Calling this discards every job
// pending on the printer, so it belongs before a submission, not after.
void ensure_win_printer_ready(const std::string& printer) {
    int cleared = clear_win_error_jobs(printer);
    if (cleared > 0) log().warning("已清除队列中错误作业 count=%s printer=%s", cleared, printer);
    if (count_win_jobs(printer) > 0 && purge_win_printer(printer)) log().warning("已清空打印队列 printer=%s", printer);
    auto info = describe_win_printer(printer);
    log().info("Windows 打印机状态 name=%s ready=%s offline=%s status=0x%X attrs=0x%X port=%s driver=%s msg=%s",
               info.name, info.ready, info.offline, info.status, info.attributes, info.port.empty() ? "-" : info.port,
               info.driver.empty() ? "-" : info.driver, info.message);
    // Offline is tested before media because it needs its own advice to the user; both are thrown
    // as refused.
    if (info.offline)
        throw Error(
            text::fmt(_("Printer is offline: %s. Open the Windows print queue and uncheck 'Use Printer Offline', "
                        "then clear stuck jobs."),
                      printer),
            ErrorKind::refused);
    if (info.status & BLOCKING_MEDIA)
        throw Error(text::fmt(_("Printer not ready: %s (%s)"), printer, info.message), ErrorKind::refused);
    if (info.status & STATUS_ERROR)
        log().warning("打印机带粘滞 ERROR 位，仍尝试投递 name=%s status=0x%X", printer, info.status);
}

void wait_win_print_job(const std::string& printer, std::uint32_t job_id, const WaitOptions& options) {
    // Id 0 means there is no job to follow, so the wait ends at once.
    if (job_id == 0) return;
    // Timeouts under half a second are raised to 0.5, leaving time for at least a brief look at
    // the job.
    auto deadline = after(std::max(options.timeout_s, 0.5));
    std::uint32_t last_status = 0;
    // Cancels before throwing, so the rejected job does not stay behind and block the next one.
    auto fail = [&](std::uint32_t status) {
        cancel_win_print_job(printer, job_id);
        throw Error(text::fmt(_("Printer rejected job on %s: %s"), printer, hex_detail(status)), ErrorKind::refused);
    };
    try {
        while (Clock::now() < deadline) {
            auto job = get_job(printer, job_id);
            if (!job) {
                log().info("Windows 打印作业已结束(队列中无此作业) printer=%s job=%s last=0x%X (%s)", printer, job_id,
                           last_status, describe_job_status(last_status));
                return;
            }
            last_status = job->status;
            log().info("Windows 打印作业 status printer=%s job=%s status=0x%X (%s)", printer, job_id, last_status,
                       describe_job_status(last_status));
            // Failure bits are tested first: a job showing both a failure and a success bit counts
            // as rejected.
            if (last_status & JOB_FAIL) fail(last_status);
            // A success bit is accepted only once the job is no longer spooling, printing or being
            // deleted; until then polling goes on.
            if ((last_status & JOB_OK) && !(last_status & (JOB_SPOOLING | JOB_PRINTING | JOB_DELETING))) return;
            sleep_s(options.poll_s);
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        log().exception("轮询打印作业异常，忽略并视为已投递: %s", e.what());
        return;
    }
    log().warning("打印作业超时 printer=%s job=%s status=0x%X (%s)", printer, job_id, last_status,
                  describe_job_status(last_status));
    // Removes the job before reporting the timeout, so it cannot print later, after the caller has
    // been told it failed.
    cancel_win_print_job(printer, job_id);
    throw Error(text::fmt(_("Print job timed out on %s: %s"), printer, hex_detail(last_status)), ErrorKind::timeout);
}

// Best effort: failures are logged or ignored and nothing is reported back. It can take several
// seconds, as the 1.5 second wait may be followed by a purge with its own.
void cancel_win_print_job(const std::string& printer, std::uint32_t job_id) {
    if (printer.empty() || job_id == 0) return;
    try {
        {
            auto api = bind();
            auto name = utf16_of(printer);
            void* handle = nullptr;
            if (!api->OpenPrinterW(name.c_str(), &handle, nullptr)) return;
            CloseGuard guard(*api, handle);
            // The cancel result is ignored; the delete that follows decides what is logged.
            api->SetJobW(handle, job_id, 0, nullptr, JOB_CONTROL_CANCEL);
            if (api->SetJobW(handle, job_id, 0, nullptr, JOB_CONTROL_DELETE)) {
                log().info("已删除打印作业 printer=%s job=%s", printer, job_id);
            } else {
                auto err = api->last_error();
                log().debug("删除打印作业失败 printer=%s job=%s err=%s", printer, job_id, err);
            }
        }
        // Deletion may finish after SetJob returns, so the job is polled until it disappears, even
        // when the delete call failed.
        auto deadline = after(1.5);
        while (Clock::now() < deadline) {
            if (!get_job(printer, job_id)) return;
            sleep_s(0.15);
        }
        log().warning("作业删除未完成，改整队清空 printer=%s job=%s", printer, job_id);
        // Last resort, which also drops the other jobs waiting in this queue.
        purge_win_printer(printer);
    } catch (const std::exception& e) {
        log().debug("cancel_win_print_job 异常: %s", e.what());
    }
}

}  // namespace tessal::services::printing::spoolerwatch
