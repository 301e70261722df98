// The Windows queue road of send_escpos_raw: one delivery with its readiness
// check, job wait, unpaged retry and direct port write, in this process or
// through the spool worker. Built on every system: only write_raw, the
// spooler queries and the port write reach Windows itself.
#include "services/printing/bytecourier.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/fileops.hpp"
#include "platform/host.hpp"
#include "platform/system.hpp"
#include "services/printing/spoolerdirect.hpp"
#include "services/printing/spoolerwatch.hpp"
#include "services/printing/spoolworker.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
namespace sw = tessal::services::printing::spoolerwatch;
namespace worker = tessal::services::printing::spoolworker;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

// Guards worker_folder_override, which set_worker_folder may change while another thread is
// starting a delivery.
std::mutex worker_folder_mu;
std::optional<std::filesystem::path> worker_folder_override;

// For messages: a string appears without quotes, anything else as its JSON text with non-ASCII
// characters left readable.
std::string text_of(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : core::jsonwrite::dumps(v, {.ensure_ascii = false});
}

// The reply's job id: 0 for none, the number, or a text of digits.
std::uint32_t job_id_of(const nlohmann::json& reply) {
    if (!reply.contains("job_id")) return 0;
    const auto& v = reply["job_id"];
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return 0;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // A zero stored as a signed number misses the unsigned test above. Negative numbers and those
    // beyond 32 bits pass on to the throw.
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
    if (v.is_string()) {
        std::string t = text::trim(v.get<std::string>());
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole text has to be used up and fit 32 bits: " 42 " gives 42, while "42a" and
        // "4294967296" end in the throw.
        if (!t.empty() && ec == std::errc() && p == t.data() + t.size() && n <= 0xFFFFFFFFu)
            return static_cast<std::uint32_t>(n);
    }
    throw Error("Windows RAW worker replied with a job id that is no number: " + text_of(v), ErrorKind::invalid);
}

}  // namespace

namespace detail {

// Decides whether send_win_raw moves on to its next road or gives up. It goes by the message
// because a worker's failure arrives only as text. "timed out" is matched in any case, the other
// marks exactly as written; the untranslated time-out message of submit_by_worker matches too.
bool is_spool_reject(const std::string& message) {
    return message.find("0x2012") != std::string::npos || message.find("ERROR|PRINTING") != std::string::npos ||
           text::lower(message).find("timed out") != std::string::npos || message.find("超时") != std::string::npos;
}

// Seconds to wait for a job, reckoned at 8000 bytes a second and kept between 8 and 45: 100000
// bytes give 12.5, anything up to 64000 gives 8, and from 360000 on it stays at 45.
double job_wait_timeout(std::size_t bytes) {
    return std::min(std::max(static_cast<double>(bytes) / 8000.0, 8.0), 45.0);
}

// Turns a port name into a path CreateFileW can open: " LPT1: " becomes \\.\LPT1, and a name
// already starting with two backslashes is only trimmed and freed of trailing colons. A blank name
// or one of colons alone gives an empty string, which send_win_port rejects as invalid.
std::string port_device_path(const std::string& port) {
    std::string p = text::trim(port);
    while (!p.empty() && p.back() == ':') p.pop_back();
    if (p.empty()) return {};
    if (p.rfind("\\\\", 0) == 0) return p;
    return "\\\\.\\" + p;
}

std::optional<std::filesystem::path> find_win_spool_worker_in(const std::filesystem::path& folder,
                                                              const char* switch_value) {
    if (!worker::switch_on(switch_value) || folder.empty()) return std::nullopt;
    auto exe = folder / platform::program_file("tessal");
    // With an error_code the check does not throw on a file system error; such a folder simply
    // counts as having no worker, and the delivery runs in this process.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
    return exe;
}

// Passing nullopt brings back the default, the folder of the running program.
void set_worker_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(worker_folder_mu);
    worker_folder_override = std::move(folder);
}

// The override and the environment switch are read anew on each call, so a change takes effect
// with the next delivery. The folder is copied under the lock and the disk is looked at after its
// release.
std::optional<std::filesystem::path> find_win_spool_worker() {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(worker_folder_mu);
        folder = worker_folder_override;
    }
    return find_win_spool_worker_in(folder ? *folder : platform::files::executable_path().parent_path(),
                                    std::getenv(worker::SWITCH_VARIABLE));
}

namespace {

// What one delivery call sets up once and its attempts share.
struct Delivery {
    // The first three members borrow the arguments of send_win_raw, so a Delivery must not outlive
    // that call. Whatever runs longer has to take copies, as the thread in hand_off does.
    const std::string& printer;
    std::span<const std::uint8_t> data;
    const std::string& doc_name;  // as the caller gave it: the log lines show it so
    std::optional<std::filesystem::path> worker_exe = {};
    std::shared_ptr<worker::WorkerLauncher> launcher = {};
    worker::SpoolWorkerRequest request = {};  // doc_name: the one used for the job
    std::vector<std::string> argv = {};
};

// The text of the cause goes into the new message, so is_spool_reject can still find its marks
// there; the kind of the cause is not passed on.
Error worker_failed(const std::exception& e) { return Error(text::fmt(_("Windows RAW worker failed: %s"), e.what())); }

// Not waiting: a thread of its own, or a worker process nobody waits for.
std::string hand_off(const Delivery& d) {
    if (!d.worker_exe) {
        // Everything is captured by value, because the detached thread may still be running after
        // send_win_raw has returned and the caller's buffer is gone.
        std::thread([printer = d.printer, bytes = d.request.data, title = d.request.doc_name] {
            platform::host::name_this_thread("win-raw-inplace");
            // An exception leaving the thread's function would end the whole program. The caller
            // has already been told the job was handed off, so the log is the one place left for
            // the failure.
            try {
                spoolerdirect::write_raw(printer, bytes, {.doc_name = title, .paged = true});
            } catch (const std::exception&) {
                log().exception("异步进程内 RAW 失败 printer=%s", printer);
            }
        }).detach();
        log().info("ESC/POS 已异步投递(进程内) → winraw:%s (%s bytes, doc=%s)", d.printer, d.data.size(), d.doc_name);
        return d.printer;
    }
    std::uint32_t pid = 0;
    try {
        // Only a failure to start the worker reaches the caller; what the worker meets afterwards
        // does not.
        pid = d.launcher->start(d.argv, worker::serialize_request(d.request));
    } catch (const Error& e) {
        throw worker_failed(e);
    }
    log().info("ESC/POS 已异步投递 → winraw:%s (%s bytes, doc=%s, pid=%s)", d.printer, d.data.size(), d.doc_name, pid);
    return d.printer;
}

// The worker's submission of one attempt; its job id.
std::uint32_t submit_by_worker(Delivery& d, bool paged) {
    // The one field that differs between attempts; the request is serialized again each time so
    // that the worker sees it.
    d.request.paged = paged;
    worker::WorkerRun r;
    try {
        r = d.launcher->run(d.argv, worker::serialize_request(d.request), worker::WORKER_TIMEOUT);
    } catch (const Error& e) {
        throw worker_failed(e);
    }
    // Tested before the output is read, since a run that was cut short may have left no reply or
    // half of one.
    if (r.timed_out) throw Error(text::fmt(_("Windows RAW timed out: %s"), d.printer), ErrorKind::timeout);
    const std::string out = text::trim(text::repair_utf8(r.out));
    const std::string err = text::trim(text::repair_utf8(r.err));
    auto reply = worker::reply_of(out);
    // The kind invalid makes attempt pass this on at once, even if the quoted reply happens to
    // contain one of the marks is_spool_reject looks for.
    if (!reply.is_object())
        throw Error("Windows RAW worker replied with something other than an object: " + text_of(reply),
                    ErrorKind::invalid);
    // Success needs both an exit code of 0 and a truthy "ok". The reason for a failure is the
    // first non-empty one of the reply's "error", standard error, standard output and the exit
    // code.
    if (r.exit_code != 0 || !reply.contains("ok") || !worker::truthy(reply["ok"])) {
        std::string detail = reply.contains("error") ? text::trim(text_of(reply["error"])) : std::string();
        if (detail.empty()) detail = err;
        if (detail.empty()) detail = out;
        if (detail.empty()) detail = "code=" + std::to_string(r.exit_code);
        throw Error(text::fmt(_("Windows RAW failed: %s"), detail));
    }
    return job_id_of(reply);
}

// One waited attempt: the submission, then the job's wait.
void run_once(Delivery& d, bool paged) {
    const std::uint32_t job =
        d.worker_exe ? submit_by_worker(d, paged)
                     : spoolerdirect::write_raw(d.printer, d.data, {.doc_name = d.request.doc_name, .paged = paged});
    const std::string job_text = job ? std::to_string(job) : std::string("-");
    if (d.worker_exe)
        log().info("ESC/POS 已投递(子进程) → winraw:%s (%s bytes, doc=%s, job=%s, paged=%s)", d.printer, d.data.size(),
                   d.doc_name, job_text, paged);
    else
        log().info("ESC/POS 已投递(进程内) → winraw:%s (%s bytes, doc=%s, job=%s, paged=%s)", d.printer, d.data.size(),
                   d.doc_name, job_text, paged);
    // Without a job id there is nothing to follow, and the attempt counts as delivered. An Error
    // thrown by the wait is judged by attempt just like one from the submission, so it too can
    // lead to the next road.
    if (job != 0)
        sw::wait_win_print_job(d.printer, job, {.timeout_s = job_wait_timeout(d.data.size()), .poll_s = 0.25});
}

}  // namespace

// Tries up to three roads in order: paged RAW, unpaged RAW, then the printer's port. The next one
// is taken only after a spool rejection. Returns the queue name, or the device path if the port
// write did it. Without wait_job there is a single handoff, with no readiness check and no retry.
std::string send_win_raw(const std::string& printer, std::span<const std::uint8_t> data, const std::string& doc_name,
                         bool wait_job) {
    if (printer.empty()) throw Error(_("Windows RAW requires a printer queue name"), ErrorKind::invalid);
    if (wait_job) sw::ensure_win_printer_ready(printer);
    Delivery d{.printer = printer, .data = data, .doc_name = doc_name, .worker_exe = find_win_spool_worker()};
    d.launcher = d.worker_exe ? worker::system_worker_launcher() : nullptr;
    // A set worker_exe is what hand_off and run_once take as the sign for worker mode, and they
    // then use the launcher unchecked. So both are set or neither is.
    if (!d.launcher) d.worker_exe.reset();
    // The request owns a copy of the bytes and holds the fallback title for an empty doc_name,
    // while the log lines go on showing the name as given.
    d.request = {.printer = printer,
                 .doc_name = doc_name.empty() ? std::string("dazo_escpos") : doc_name,
                 .paged = true,
                 .data = std::vector<std::uint8_t>(data.begin(), data.end())};
    if (d.worker_exe) d.argv = {d.worker_exe->string(), "--worker", worker::WORKER_NAME};
    log().info("Windows RAW 启动 printer=%s bytes=%s doc=%s wait=%s mode=%s worker=%s", printer, data.size(), doc_name,
               wait_job, d.worker_exe ? "subprocess" : "inplace",
               d.worker_exe ? d.worker_exe->filename().string() : "-");
    if (!wait_job) return hand_off(d);

    std::string remembered;
    // Returns true when delivered and false when the spooler rejected the job and another road is
    // worth trying. The reason is left in remembered for the log and the final message; other
    // errors go straight to the caller.
    auto attempt = [&](bool paged) {
        try {
            run_once(d, paged);
            return true;
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::invalid || !is_spool_reject(e.what())) throw;
            remembered = e.what();
            return false;
        }
    };
    if (attempt(true)) return printer;
    sw::purge_win_printer(printer);
    log().warning("RAW+分页被拒，改试 RAW 不分页 %s: %s", printer, remembered);
    if (attempt(false)) return printer;
    sw::purge_win_printer(printer);
    std::string port = sw::get_win_printer_port(printer);
    // With no port known, the final error below is thrown with the reason of the unpaged attempt.
    if (!port.empty()) {
        log().warning("Winspool RAW 均失败，改端口直写 printer=%s port=%s: %s", printer, port, remembered);
        try {
            return send_win_port(port, data);
        } catch (const Error& e) {
            // Reached with a port of colons alone, for example: it is not empty here, but
            // port_device_path makes it so. Other failures replace the remembered reason and end
            // in the refused error.
            if (e.kind() == ErrorKind::invalid) throw;
            remembered = e.what();
        }
    }
    throw Error(
        text::fmt(_("Printer rejected RAW on %s (%s). Winspool and USB port write both failed. Remove the vendor "
                    "queue sharing the same USB port, or use network :9100 / serial."),
                  printer, remembered),
        ErrorKind::refused);
}

}  // namespace detail

}  // namespace tessal::services::printing::bytecourier
