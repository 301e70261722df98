#include "services/printing/spoolerdirect.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/spoolerwatch.hpp"

#if defined(_WIN32)
#include <windows.h>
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
    auto u = sw::detail::utf16_of(s);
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
    sw::detail::PRINTER_DEFAULTS defaults{reinterpret_cast<char16_t*>(raw.data()), nullptr, sw::detail::PRINTER_ACCESS_USE};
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

std::string send_win_raw_waiting(const std::string& printer, std::span<const std::uint8_t> data, const std::string& doc_name) {
    if (printer.empty()) throw Error(_("Windows RAW requires a printer queue name"), ErrorKind::invalid);
    sw::ensure_win_printer_ready(printer);
    logger().info("Windows RAW 启动 printer=%s bytes=%s doc=%s wait=%s mode=%s worker=%s", printer, data.size(), doc_name, true,
                  "inplace", "-");
    const std::string title = doc_name.empty() ? std::string("dazo_escpos") : doc_name;
    auto run_once = [&](bool paged) {
        auto job = write_raw(printer, data, {.doc_name = title, .paged = paged});
        logger().info("ESC/POS 已投递(进程内) → winraw:%s (%s bytes, doc=%s, job=%s, paged=%s)", printer, data.size(), doc_name,
                      job ? std::to_string(job) : std::string("-"), paged);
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
