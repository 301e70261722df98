// The single-instance lock on Windows: a byte-range lock on a file in the data
// folder, and while it is held a named event that tells other processes this
// one is a live copy (Windows shows no process's locks to another).
#include <windows.h>
#include <io.h>

#include <map>
#include <mutex>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/windows/wide.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
namespace win = tessal::platform::windows;

namespace {

std::mutex lock_mu;
std::map<int, HANDLE> live_events;  // by the lock's descriptor

}  // namespace

std::string internal::instance_event_name(int pid) { return "Local\\tessal-instance-" + std::to_string(pid); }

InstanceLock::~InstanceLock() {
    {
        std::lock_guard lock(lock_mu);
        if (auto it = live_events.find(fd_); it != live_events.end()) {
            ::CloseHandle(it->second);
            live_events.erase(it);
        }
    }
    ::_close(fd_);  // closes the file, which drops its lock
}

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& data_dir) {
    std::string path = data_dir + "/" + INSTANCE_LOCK_NAME;
    const std::wstring wpath = win::widen(path);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // A lock needs no write access: a folder made read-only keeps its lock file usable.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = ::CreateFileW(wpath.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw Error(text::fmt(_("Cannot open the lock file %s: %s"), path, win::error_text(::GetLastError())),
                    ErrorKind::other);
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return nullptr;
        throw Error(text::fmt(_("Cannot lock the file %s: %s"), path, win::error_text(err)), ErrorKind::other);
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        ::CloseHandle(h);
        throw Error(text::fmt(_("Cannot lock the file %s: %s"), path, "no descriptor"), ErrorKind::other);
    }
    HANDLE live =
        ::CreateEventW(nullptr, TRUE, FALSE,
                       win::widen(internal::instance_event_name(static_cast<int>(::GetCurrentProcessId()))).c_str());
    {
        std::lock_guard lock(lock_mu);
        if (live) live_events[fd] = live;
    }
    return std::make_unique<InstanceLock>(fd, path);
}

}  // namespace tessal::services::webportal
