#pragma once
// A print queue registered in the wine prefix whose port is a Linux file:
// what the spooler sends to the printer ends up in that file byte for byte.
// winspool.h needs the GDI part of windows.h (DEVMODE).
#undef NOGDI
#include <windows.h>
#include <winspool.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessal::testing {

// The Linux path of a Windows path, through wine's own kernel32 export.
inline std::string unix_path_of(const std::wstring& path) {
    using Fn = char*(CDECL*)(LPCWSTR);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) throw std::runtime_error("not running under wine");
    char* p = fn(path.c_str());
    if (!p) throw std::runtime_error("no Linux path");
    std::string out(p);
    HeapFree(GetProcessHeap(), 0, p);
    return out;
}

struct WinePrinterOptions {
    // The queue's port name; empty: a file in the temp folder (what is sent can be read back).
    std::wstring port = L"";
    // The queue's default settings; none: the driver's own.
    const DEVMODEW* devmode = nullptr;
};

class WinePrinter {
public:
    explicit WinePrinter(std::wstring name, WinePrinterOptions options = {}) : name_(std::move(name)) {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        file_ = std::wstring(tmp) + name_ + L".prn";
        DeleteFileW(file_.c_str());
        port_ = options.port.empty() ? unix_path_of(file_) : std::string(options.port.begin(), options.port.end());
        DRIVER_INFO_3W driver{};
        driver.cVersion = 3;
        driver.pName = const_cast<wchar_t*>(L"Wine PostScript Driver");
        driver.pEnvironment = const_cast<wchar_t*>(L"Windows x64");
        driver.pDriverPath = const_cast<wchar_t*>(L"wineps.drv");
        driver.pDataFile = const_cast<wchar_t*>(L"wineps.drv");
        driver.pConfigFile = const_cast<wchar_t*>(L"wineps.drv");
        AddPrinterDriverExW(nullptr, 3, reinterpret_cast<BYTE*>(&driver), APD_COPY_NEW_FILES | APD_COPY_FROM_DIRECTORY);
        std::wstring wport(port_.begin(), port_.end());
        PRINTER_INFO_2W info{};
        info.pPrinterName = name_.data();
        info.pPortName = wport.data();
        info.pDriverName = driver.pName;
        info.pPrintProcessor = const_cast<wchar_t*>(L"WinPrint");
        info.pDatatype = const_cast<wchar_t*>(L"RAW");
        info.pDevMode = const_cast<DEVMODEW*>(options.devmode);
        HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
        if (!h && GetLastError() != ERROR_PRINTER_ALREADY_EXISTS)
            throw std::runtime_error("AddPrinterW failed: " + std::to_string(GetLastError()));
        if (h) ClosePrinter(h);
    }
    ~WinePrinter() {
        HANDLE h = nullptr;
        PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
        if (OpenPrinterW(name_.data(), &h, &all)) {
            DeletePrinter(h);
            ClosePrinter(h);
        }
        DeleteFileW(file_.c_str());
    }
    WinePrinter(const WinePrinter&) = delete;
    WinePrinter& operator=(const WinePrinter&) = delete;

    std::string name() const { return std::string(name_.begin(), name_.end()); }
    const std::string& port() const { return port_; }
    // Removes what arrived so far: a later job shows as a new file.
    void forget() const { DeleteFileW(file_.c_str()); }
    bool anything_received() const { return GetFileAttributesW(file_.c_str()) != INVALID_FILE_ATTRIBUTES; }
    std::vector<std::uint8_t> received() const {
        std::ifstream in(file_.c_str(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::wstring name_;
    std::wstring file_;
    std::string port_;
};

}  // namespace tessal::testing
