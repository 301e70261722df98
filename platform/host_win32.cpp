// The running system's processor, random bytes and thread names on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <system_error>

#include "platform/host.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform::host {

std::optional<std::string> machine() {
    SYSTEM_INFO si{};
    ::GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "aarch64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "i686";
        default:
            return std::nullopt;
    }
}

void fill_random(std::span<unsigned char> out) {
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "BCryptGenRandom");
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

void name_this_thread(const std::string& name) {
    // The system's own name of the thread: pthread's is refused for a detached
    // thread. Present from Windows 10 1607 on; older systems keep it unnamed.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe) describe(::GetCurrentThread(), windows::widen(name.substr(0, 15)).c_str());
}

std::string this_thread_name() {
    using Fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto describe = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!describe || FAILED(describe(::GetCurrentThread(), &wide)) || !wide) return "";
    std::string name = windows::narrow(wide);
    ::LocalFree(wide);
    return name;
}

}  // namespace tessal::platform::host
