#include <windows.h>

#include "platform/this_process.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform {

unsigned long process_id() { return GetCurrentProcessId(); }

void name_this_thread(const char* name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Present from Windows 10 1607 on; older systems keep an unnamed thread.
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), windows::widen(name).c_str());
}

}  // namespace tessal::platform
