// Binding of winspool.drv at run time.
#include "services/printing/spoolerwatch.hpp"

#include "core/error.hpp"

#include <windows.h>

namespace tessal::services::printing::spoolerwatch::detail {

namespace {

// The entry points with the Windows prototypes (BOOL results, DWORD counts).
using OpenPrinterW_t = BOOL(WINAPI*)(LPWSTR, HANDLE*, void*);
using ClosePrinter_t = BOOL(WINAPI*)(HANDLE);
using GetPrinterW_t = BOOL(WINAPI*)(HANDLE, DWORD, LPBYTE, DWORD, LPDWORD);
using GetJobW_t = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD);
using EnumJobsW_t = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
using SetJobW_t = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPBYTE, DWORD);
using SetPrinterW_t = BOOL(WINAPI*)(HANDLE, DWORD, LPBYTE, DWORD);

// The wrappers below reinterpret char16_t text as wchar_t and std::uint32_t counters as DWORD in
// place, without copying. That holds only while the sizes match, so a mismatch has to stop the
// build.
static_assert(sizeof(char16_t) == sizeof(wchar_t));
static_assert(sizeof(std::uint32_t) == sizeof(DWORD));

// Resolves one export and casts it to the prototype F. Nothing checks F against the name: a wrong
// alias still compiles and goes wrong at the call.
template <class F>
F entry(HMODULE lib, const char* name) {
    auto p = GetProcAddress(lib, name);
    if (!p) {
        // Win32Winspool's constructor is still running when this throws, so its destructor will
        // not run. The module is released here instead, and so is freed once on either path.
        FreeLibrary(lib);
        throw Error(std::string("winspool.drv has no ") + name);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

class Win32Winspool : public Winspool {
public:
    Win32Winspool() {
        // Only from the system folder: a winspool.drv beside the program is never loaded.
        lib_ = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib_) throw Error("winspool.drv cannot be loaded");
        // A missing export throws, so a constructed object has all seven pointers set and the
        // methods call them without null checks.
        open_ = entry<OpenPrinterW_t>(lib_, "OpenPrinterW");
        close_ = entry<ClosePrinter_t>(lib_, "ClosePrinter");
        get_printer_ = entry<GetPrinterW_t>(lib_, "GetPrinterW");
        get_job_ = entry<GetJobW_t>(lib_, "GetJobW");
        enum_jobs_ = entry<EnumJobsW_t>(lib_, "EnumJobsW");
        set_job_ = entry<SetJobW_t>(lib_, "SetJobW");
        set_printer_ = entry<SetPrinterW_t>(lib_, "SetPrinterW");
    }
    ~Win32Winspool() override { FreeLibrary(lib_); }
    Win32Winspool(const Win32Winspool&) = delete;
    Win32Winspool& operator=(const Win32Winspool&) = delete;

    // The Windows prototype takes a non-const name, hence the const_cast. The opened handle is
    // written straight into the caller's variable, and the caller closes it through ClosePrinter.
    bool OpenPrinterW(const char16_t* name, void** handle, PRINTER_DEFAULTS* defaults) override {
        return keep(
            open_(reinterpret_cast<LPWSTR>(const_cast<char16_t*>(name)), reinterpret_cast<HANDLE*>(handle), defaults));
    }
    bool ClosePrinter(void* handle) override { return keep(close_(handle)); }
    // With too small a buffer the call fails, needed receives the byte count and last_error()
    // gives ERROR_INSUFFICIENT_BUFFER, so a caller can size the buffer and ask again. GetJobW and
    // EnumJobsW work the same way.
    bool GetPrinterW(void* h, std::uint32_t level, void* buf, std::uint32_t size, std::uint32_t* needed) override {
        return keep(get_printer_(h, level, static_cast<LPBYTE>(buf), size, reinterpret_cast<LPDWORD>(needed)));
    }
    bool GetJobW(void* h, std::uint32_t job, std::uint32_t level, void* buf, std::uint32_t size,
                 std::uint32_t* needed) override {
        return keep(get_job_(h, job, level, static_cast<LPBYTE>(buf), size, reinterpret_cast<LPDWORD>(needed)));
    }
    bool EnumJobsW(void* h, std::uint32_t first, std::uint32_t count, std::uint32_t level, void* buf,
                   std::uint32_t size, std::uint32_t* needed, std::uint32_t* returned) override {
        return keep(enum_jobs_(h, first, count, level, static_cast<LPBYTE>(buf), size,
                               reinterpret_cast<LPDWORD>(needed), reinterpret_cast<LPDWORD>(returned)));
    }
    bool SetJobW(void* h, std::uint32_t job, std::uint32_t level, void* buf, std::uint32_t command) override {
        return keep(set_job_(h, job, level, static_cast<LPBYTE>(buf), command));
    }
    bool SetPrinterW(void* h, std::uint32_t level, void* buf, std::uint32_t command) override {
        return keep(set_printer_(h, level, static_cast<LPBYTE>(buf), command));
    }
    std::uint32_t last_error() override { return error_; }

private:
    // The thread's error code is taken right after each call.
    bool keep(BOOL ok) {
        // The Windows call is keep()'s argument and has just returned, so no other call can change
        // the thread's code in between. Success stores 0, which means a failed GetJobW followed by
        // a good ClosePrinter leaves last_error() at 0: read it before the next call.
        error_ = ok ? 0 : GetLastError();
        return ok != 0;
    }
    HMODULE lib_ = nullptr;
    OpenPrinterW_t open_ = nullptr;
    ClosePrinter_t close_ = nullptr;
    GetPrinterW_t get_printer_ = nullptr;
    GetJobW_t get_job_ = nullptr;
    EnumJobsW_t enum_jobs_ = nullptr;
    SetJobW_t set_job_ = nullptr;
    SetPrinterW_t set_printer_ = nullptr;
    std::uint32_t error_ = 0;
};

}  // namespace

std::unique_ptr<Winspool> bind_winspool() { return std::make_unique<Win32Winspool>(); }

}  // namespace tessal::services::printing::spoolerwatch::detail
