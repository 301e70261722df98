// The RAW document through winspool.drv, bound for the one call.
#include "services/printing/spoolerdirect.hpp"

#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "services/printing/spoolerwatch.hpp"

#include <windows.h>

namespace tessal::services::printing::spoolerdirect {

namespace text = tessal::core::text;
namespace sw = tessal::services::printing::spoolerwatch;

namespace {

// UTF-16 units fit one to one into wchar_t, which is 16 bits on Windows.
std::wstring wide(const std::string& s) {
    auto u = sw::utf16_of(s);
    return std::wstring(u.begin(), u.end());
}

// Passed to StartDocPrinterW as a level 1 structure, so the order and types of the fields must
// stay as they are.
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
        // Searches only the system directory, so a file of the same name beside the program is not
        // loaded.
        lib = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) throw Error("winspool.drv cannot be loaded");
        auto get = [&](const char* name) {
            auto p = GetProcAddress(lib, name);
            if (!p) {
                // A constructor that throws does not run its destructor, so the library is
                // released here.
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

}  // namespace

namespace detail {

std::uint32_t write_raw_doc(const std::string& printer, std::span<const std::uint8_t> data,
                            const WriteRawOptions& options) {
    // Declared before the closer below and so destroyed after it: the library must still be loaded
    // when the printer handle is closed.
    DocBinding api;
    std::wstring name = wide(printer);
    std::wstring title = wide(options.doc_name.empty() ? std::string("dazo_escpos") : options.doc_name);
    std::wstring raw = L"RAW";
    sw::PRINTER_DEFAULTS defaults{reinterpret_cast<char16_t*>(raw.data()), nullptr, sw::PRINTER_ACCESS_USE};
    HANDLE handle = nullptr;
    // The first try asks for RAW and use access; if that fails, the queue is opened with its own
    // defaults. The document names RAW again, so the data type holds either way.
    if (!api.open(name.data(), &handle, &defaults) && !api.open(name.data(), &handle, nullptr))
        throw Error("OpenPrinter failed: " + printer);
    // Closes the printer on every way out from here on, the throws included.
    struct Closer {
        DocBinding& api;
        HANDLE h;
        ~Closer() { api.close(h); }
    } closer{api, handle};
    DocInfo1 doc{title.data(), nullptr, raw.data()};
    // The 1 is the level that matches DocInfo1. The result is the job id, and 0 means no document
    // was started, so there is nothing to end.
    DWORD job = api.start_doc(handle, 1, &doc);
    if (job == 0) throw Error(text::fmt("StartDocPrinter failed: %s (err=%s)", printer, GetLastError()));
    bool page_open = false;
    // From here a failure is kept as text instead of thrown, so that the open page and document
    // are ended first.
    std::string failure;
    if (options.paged) {
        if (api.start_page(handle)) page_open = true;
        else failure = text::fmt("StartPagePrinter failed: %s (err=%s)", printer, GetLastError());
    }
    // Skipped when a requested page could not be started; without paging the bytes go straight
    // into the document.
    if (failure.empty()) {
        // WritePrinter takes a pointer to non-const data, so it gets a copy.
        std::vector<std::uint8_t> buffer(data.begin(), data.end());
        DWORD written = 0;
        if (!api.write(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &written))
            failure = "WritePrinter failed: " + printer;
    }
    // The page is ended before the document, and only if it was started.
    if (page_open) api.end_page(handle);
    api.end_doc(handle);
    // Thrown only now, after the document was ended; the closer and then the library binding are
    // undone as the error leaves.
    if (!failure.empty()) throw Error(failure);
    return job;
}

}  // namespace detail

}  // namespace tessal::services::printing::spoolerdirect
