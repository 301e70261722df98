#include "services/printing/spoolerdirect.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <cctype>
#include <vector>

#include "core/error.hpp"
#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/spoolerwatch.hpp"
#include "services/printing/spoolworker.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tessal::services::printing::spoolerdirect {

namespace text = tessal::core::text;
namespace sw = tessal::services::printing::spoolerwatch;

namespace {

core::logging::Logger& logger() { return core::logging::get_logger("services.printing.bytecourier"); }

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

#if defined(_WIN32)
std::wstring wide(const std::string& s) {
    auto u = sw::utf16_of(s);
    return std::wstring(u.begin(), u.end());
}

struct DocInfo1 {
    wchar_t* pDocName;
    wchar_t* pOutputFile;
    wchar_t* pDatatype;
};

using OpenPrinterW_t = BOOL(WINAPI*)(LPWSTR, HANDLE*, void*);
using StartDocPrinterW_t = DWORD(WINAPI*)(HANDLE, DWORD, void*);
using HandleCall_t = BOOL(WINAPI*)(HANDLE);
using WritePrinter_t = BOOL(WINAPI*)(HANDLE, void*, DWORD, DWORD*);

// The document entry points of winspool.drv, bound for one call.
struct DocBinding {
    HMODULE lib = nullptr;
    OpenPrinterW_t open = nullptr;
    StartDocPrinterW_t start_doc = nullptr;
    HandleCall_t start_page = nullptr, end_page = nullptr, end_doc = nullptr, close = nullptr;
    WritePrinter_t write = nullptr;

    DocBinding() {
        lib = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) throw Error("winspool.drv cannot be loaded");
        auto get = [&](const char* name) {
            auto p = GetProcAddress(lib, name);
            if (!p) {
                FreeLibrary(lib);
                throw Error(std::string("winspool.drv has no ") + name);
            }
            return reinterpret_cast<void*>(p);
        };
        open = reinterpret_cast<OpenPrinterW_t>(get("OpenPrinterW"));
        start_doc = reinterpret_cast<StartDocPrinterW_t>(get("StartDocPrinterW"));
        start_page = reinterpret_cast<HandleCall_t>(get("StartPagePrinter"));
        write = reinterpret_cast<WritePrinter_t>(get("WritePrinter"));
        end_page = reinterpret_cast<HandleCall_t>(get("EndPagePrinter"));
        end_doc = reinterpret_cast<HandleCall_t>(get("EndDocPrinter"));
        close = reinterpret_cast<HandleCall_t>(get("ClosePrinter"));
    }
    ~DocBinding() { FreeLibrary(lib); }
    DocBinding(const DocBinding&) = delete;
    DocBinding& operator=(const DocBinding&) = delete;
};
#endif

}  // namespace

bool is_spool_reject(const std::string& message) {
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return message.find("0x2012") != std::string::npos || message.find("ERROR|PRINTING") != std::string::npos ||
           lower.find("timed out") != std::string::npos || message.find("超时") != std::string::npos;
}

double job_wait_timeout(std::size_t bytes) {
    return std::min(std::max(static_cast<double>(bytes) / 8000.0, 8.0), 45.0);
}

std::string port_device_path(const std::string& port) {
    std::string p = trimmed(port);
    while (!p.empty() && p.back() == ':') p.pop_back();
    if (p.empty()) return {};
    if (p.rfind("\\\\", 0) == 0) return p;
    return "\\\\.\\" + p;
}

std::uint32_t write_raw(const std::string& printer, std::span<const std::uint8_t> data, const WriteRawOptions& options) {
    if (printer.empty()) throw Error("Windows RAW requires a printer queue name", ErrorKind::invalid);
    if (data.empty()) throw Error("ESC/POS data is empty", ErrorKind::invalid);
#if defined(_WIN32)
    DocBinding api;
    std::wstring name = wide(printer);
    std::wstring title = wide(options.doc_name.empty() ? std::string("dazo_escpos") : options.doc_name);
    std::wstring raw = L"RAW";
    sw::PRINTER_DEFAULTS defaults{reinterpret_cast<char16_t*>(raw.data()), nullptr, sw::PRINTER_ACCESS_USE};
    HANDLE handle = nullptr;
    if (!api.open(name.data(), &handle, &defaults) && !api.open(name.data(), &handle, nullptr))
        throw Error("OpenPrinter failed: " + printer);
    struct Closer {
        DocBinding& api;
        HANDLE h;
        ~Closer() { api.close(h); }
    } closer{api, handle};
    DocInfo1 doc{title.data(), nullptr, raw.data()};
    DWORD job = api.start_doc(handle, 1, &doc);
    if (job == 0) throw Error(text::fmt("StartDocPrinter failed: %s (err=%s)", printer, GetLastError()));
    bool page_open = false;
    std::string failure;
    if (options.paged) {
        if (api.start_page(handle))
            page_open = true;
        else
            failure = text::fmt("StartPagePrinter failed: %s (err=%s)", printer, GetLastError());
    }
    if (failure.empty()) {
        std::vector<std::uint8_t> buffer(data.begin(), data.end());
        DWORD written = 0;
        if (!api.write(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &written))
            failure = "WritePrinter failed: " + printer;
    }
    if (page_open) api.end_page(handle);
    api.end_doc(handle);
    if (!failure.empty()) throw Error(failure);
    return job;
#else
    (void)options;
    throw Error("winspool.drv cannot be loaded");
#endif
}

std::string send_win_port(const std::string& port, std::span<const std::uint8_t> data) {
    std::string device = port_device_path(port);
    if (device.empty()) throw Error(_("Windows printer port is empty"), ErrorKind::invalid);
#if defined(_WIN32)
    std::wstring wdevice = wide(device);
    HANDLE h = CreateFileW(wdevice.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        throw Error(text::fmt(_("Open port failed %s (err=%s)"), device, GetLastError()));
    std::vector<std::uint8_t> buffer(data.begin(), data.end());
    DWORD written = 0;
    BOOL ok = WriteFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) throw Error(text::fmt(_("Write port failed %s (err=%s)"), device, err));
    if (written != buffer.size()) throw Error(text::fmt(_("Write port short %s: %s/%s"), device, written, buffer.size()));
    logger().info("ESC/POS 已直写端口 → %s (%s bytes)", device, data.size());
    return device;
#else
    (void)data;
    throw Error(text::fmt(_("Open port failed %s (err=%s)"), device, 0));
#endif
}

namespace {

std::string text_of(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : core::jsonwrite::dumps(v, {.ensure_ascii = false});
}

// The reply's job id: 0 for none, the number, or a text of digits.
std::uint32_t job_id_of(const nlohmann::json& reply) {
    if (!reply.contains("job_id")) return 0;
    const auto& v = reply["job_id"];
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return 0;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
    if (v.is_string()) {
        std::string t = trimmed(v.get<std::string>());
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (!t.empty() && ec == std::errc() && p == t.data() + t.size() && n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
    }
    throw Error("Windows RAW worker replied with a job id that is no number: " + text_of(v), ErrorKind::invalid);
}

void name_this_thread() {
#if defined(_WIN32)
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Present from Windows 10 1607 on; older systems keep an unnamed thread.
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), L"win-raw-inplace");
#else
    pthread_setname_np(pthread_self(), "win-raw-inplace");
#endif
}

}  // namespace

std::string send_win_raw(const std::string& printer, std::span<const std::uint8_t> data, const std::string& doc_name,
                         bool wait_job) {
    namespace worker = tessal::services::printing::spoolworker;
    if (printer.empty()) throw Error(_("Windows RAW requires a printer queue name"), ErrorKind::invalid);
    if (wait_job) sw::ensure_win_printer_ready(printer);
    auto worker_exe = worker::find_win_spool_worker();
    auto launcher = worker_exe ? worker::system_worker_launcher() : nullptr;
    if (!launcher) worker_exe.reset();
    const std::string title = doc_name.empty() ? std::string("dazo_escpos") : doc_name;
    worker::SpoolWorkerRequest request{.printer = printer, .doc_name = title, .paged = true,
                                       .data = std::vector<std::uint8_t>(data.begin(), data.end())};
    std::vector<std::string> argv;
    if (worker_exe) argv = {worker_exe->string(), "--worker", worker::WORKER_NAME};
    logger().info("Windows RAW 启动 printer=%s bytes=%s doc=%s wait=%s mode=%s worker=%s", printer, data.size(), doc_name,
                  wait_job, worker_exe ? "subprocess" : "inplace", worker_exe ? worker_exe->filename().string() : "-");
    auto worker_failed = [](const std::exception& e) {
        return Error(text::fmt(_("Windows RAW worker failed: %s"), e.what()));
    };

    if (!wait_job && !worker_exe) {
        std::thread([printer, bytes = request.data, title] {
            name_this_thread();
            try {
                write_raw(printer, bytes, {.doc_name = title, .paged = true});
            } catch (const std::exception&) {
                logger().exception("异步进程内 RAW 失败 printer=%s", printer);
            }
        }).detach();
        logger().info("ESC/POS 已异步投递(进程内) → winraw:%s (%s bytes, doc=%s)", printer, data.size(), doc_name);
        return printer;
    }
    if (!wait_job) {
        std::uint32_t pid = 0;
        try {
            pid = launcher->start(argv, worker::serialize_request(request));
        } catch (const Error& e) {
            throw worker_failed(e);
        }
        logger().info("ESC/POS 已异步投递 → winraw:%s (%s bytes, doc=%s, pid=%s)", printer, data.size(), doc_name, pid);
        return printer;
    }

    auto run_once = [&](bool paged) {
        std::uint32_t job = 0;
        if (!worker_exe) {
            job = write_raw(printer, data, {.doc_name = title, .paged = paged});
            logger().info("ESC/POS 已投递(进程内) → winraw:%s (%s bytes, doc=%s, job=%s, paged=%s)", printer, data.size(), doc_name,
                          job ? std::to_string(job) : std::string("-"), paged);
        } else {
            request.paged = paged;
            worker::WorkerRun r;
            try {
                r = launcher->run(argv, worker::serialize_request(request), worker::WORKER_TIMEOUT);
            } catch (const Error& e) {
                throw worker_failed(e);
            }
            if (r.timed_out) throw Error(text::fmt(_("Windows RAW timed out: %s"), printer), ErrorKind::timeout);
            const std::string out = trimmed(text::repair_utf8(r.out));
            const std::string err = trimmed(text::repair_utf8(r.err));
            auto reply = worker::reply_of(out);
            if (!reply.is_object())
                throw Error("Windows RAW worker replied with something other than an object: " + text_of(reply),
                            ErrorKind::invalid);
            if (r.exit_code != 0 || !reply.contains("ok") || !worker::truthy(reply["ok"])) {
                std::string detail = reply.contains("error") ? trimmed(text_of(reply["error"])) : std::string();
                if (detail.empty()) detail = err;
                if (detail.empty()) detail = out;
                if (detail.empty()) detail = "code=" + std::to_string(r.exit_code);
                throw Error(text::fmt(_("Windows RAW failed: %s"), detail));
            }
            job = job_id_of(reply);
            logger().info("ESC/POS 已投递(子进程) → winraw:%s (%s bytes, doc=%s, job=%s, paged=%s)", printer, data.size(), doc_name,
                          job ? std::to_string(job) : std::string("-"), paged);
        }
        if (job != 0) sw::wait_win_print_job(printer, job, {.timeout_s = job_wait_timeout(data.size()), .poll_s = 0.25});
    };
    std::string remembered;
    auto attempt = [&](bool paged) {
        try {
            run_once(paged);
            return true;
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::invalid || !is_spool_reject(e.what())) throw;
            remembered = e.what();
            return false;
        }
    };
    if (attempt(true)) return printer;
    sw::purge_win_printer(printer);
    logger().warning("RAW+分页被拒，改试 RAW 不分页 %s: %s", printer, remembered);
    if (attempt(false)) return printer;
    sw::purge_win_printer(printer);
    std::string port = sw::get_win_printer_port(printer);
    if (!port.empty()) {
        logger().warning("Winspool RAW 均失败，改端口直写 printer=%s port=%s: %s", printer, port, remembered);
        try {
            return send_win_port(port, data);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::invalid) throw;
            remembered = e.what();
        }
    }
    throw Error(text::fmt(_("Printer rejected RAW on %s (%s). Winspool and USB port write both failed. Remove the vendor "
                            "queue sharing the same USB port, or use network :9100 / serial."),
                          printer, remembered),
                ErrorKind::refused);
}

}  // namespace tessal::services::printing::spoolerdirect
