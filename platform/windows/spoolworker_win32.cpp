// The spool worker started as a child process of its own, its standard
// handles the only ones it inherits.
#include "services/printing/spoolworker.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "services/printing/spoolerwatch.hpp"

#include <windows.h>

namespace tessal::services::printing::spoolworker {

namespace {

// Copies unit by unit, which keeps surrogate pairs intact because wchar_t is 16 bits wide on
// Windows.
std::wstring wide(const std::string& s) {
    auto u = spoolerwatch::utf16_of(s);
    return std::wstring(u.begin(), u.end());
}

std::string os_error_text(DWORD code) {
    return std::system_category().message(static_cast<int>(code)) + " (err=" + std::to_string(code) + ")";
}

// Sole owner of a Win32 handle. Both null and INVALID_HANDLE_VALUE count as nothing to close,
// since CreateFileW reports failure with the latter; reset() may be called early and again by the
// destructor.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(Handle& parent, Handle& child, bool child_reads, DWORD size) {
    // CreatePipe applies these attributes to both ends, so the parent's end has its inherit flag
    // cleared afterwards. A copy of it in some child would hold the pipe open and hide its end
    // from the other side.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, size)) throw Error(os_error_text(GetLastError()));
    parent.h = child_reads ? w : r;
    child.h = child_reads ? r : w;
    SetHandleInformation(parent.h, HANDLE_FLAG_INHERIT, 0);
}

constexpr std::size_t MAX_CAPTURE = 1024 * 1024;

// Reads until the pipe ends, even once the cap is reached: stopping early would fill the pipe and
// block the child. With 1,048,000 bytes kept, a further 4096 adds only 576, and later data is
// dropped.
void drain(HANDLE h, std::string* into) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        if (into->size() < MAX_CAPTURE) into->append(buffer, std::min<std::size_t>(n, MAX_CAPTURE - into->size()));
}

// Empty data succeeds without a write. On false the thread's error code is still that of
// WriteFile, and the callers read it at once.
bool write_all(HANDLE h, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return false;
        done += n;
    }
    return true;
}

// The child gets exactly its three standard handles, no window, a process
// group of its own and no place in our job.
PROCESS_INFORMATION create_child(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
    std::wstring cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd += L' ';
        cmd += detail::quote_argument(wide(a));
    }
    // Throws std::out_of_range for an empty argv. Passed as the application name, it makes
    // CreateProcessW start this path without searching for the program; the quoted command line
    // still carries it as the first argument.
    std::wstring app = wide(argv.at(0));
    HANDLE inherit[3] = {in, out, err};
    SIZE_T size = 0;
    // This first call is meant to fail: it only reports the storage the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) throw Error(os_error_text(GetLastError()));
    // Declared after storage, so the list is deleted before the bytes it lives in are released.
    struct Cleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Cleanup() { DeleteProcThreadAttributeList(a); }
    } cleanup{attrs};
    // The handle list must not name a handle twice. start() passes NUL for both output and error,
    // and then only the first two entries count.
    const DWORD unique = out == err ? 2 : 3;
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, unique * sizeof(HANDLE),
                                   nullptr, nullptr))
        throw Error(os_error_text(GetLastError()));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
    // Inheritance must be TRUE for the handle list to work; the list then narrows it to the named
    // handles. The command line is passed as writable memory because CreateProcessW may modify it.
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi))
        throw Error(os_error_text(GetLastError()));
    return pi;
}

class Win32WorkerLauncher : public WorkerLauncher {
public:
    WorkerRun run(const std::vector<std::string>& argv, const std::string& input,
                  std::chrono::milliseconds timeout) override {
        Handle in_parent, in_child, out_parent, out_child, err_parent, err_child;
        make_pipe(in_parent, in_child, true, static_cast<DWORD>(std::min<std::size_t>(input.size() + 4096, 1 << 24)));
        make_pipe(out_parent, out_child, false, 0);
        make_pipe(err_parent, err_child, false, 0);
        PROCESS_INFORMATION pi = create_child(argv, in_child.h, out_child.h, err_child.h);
        Handle process(pi.hProcess), thread(pi.hThread);
        // The parent must drop its copies of the child's ends. Holding the output ends would keep
        // the readers from seeing the end of the pipe, and holding the input end would keep a
        // write from failing once the child is gone.
        in_child.reset();
        out_child.reset();
        err_child.reset();
        WorkerRun r;
        std::thread out_reader(drain, out_parent.h, &r.out);
        std::thread err_reader(drain, err_parent.h, &r.err);
        // Written from a thread of its own: a child that never reads is still
        // bounded by the time-out (its end breaks the pipe).
        bool written = true;
        DWORD write_error = 0;
        std::thread writer([&] {
            written = write_all(in_parent.h, input);
            // The error code belongs to this thread, and the close that follows may change it, so
            // it is saved here. That close is also what tells the child its input is complete.
            if (!written) write_error = GetLastError();
            in_parent.reset();
        });
        if (WaitForSingleObject(process.h, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
            TerminateProcess(process.h, 1);
            // Termination is only requested by the call above; the exit code is final once the
            // process handle is signalled.
            WaitForSingleObject(process.h, INFINITE);
            r.timed_out = true;
        }
        // The threads work on in_parent, r.out, r.err and the two write variables by address, so
        // they have to end before those are read or go out of scope.
        writer.join();
        out_reader.join();
        err_reader.join();
        DWORD code = 0;
        GetExitCodeProcess(process.h, &code);
        // A child stopped by the time-out reports 1, the code given to TerminateProcess, so
        // timed_out is what tells it from a child that ended with 1 itself.
        r.exit_code = static_cast<int>(code);
        // A child that ended before reading everything is judged by its own answer.
        if (!written && !r.timed_out && r.out.empty() && r.exit_code == 0) throw Error(os_error_text(write_error));
        return r;
    }

    std::uint32_t start(const std::vector<std::string>& argv, const std::string& input) override {
        Handle in_parent, in_child;
        // Room for the whole request, so that the write never waits on the child.
        make_pipe(in_parent, in_child, true, static_cast<DWORD>(std::min<std::size_t>(input.size() + 4096, 1 << 24)));
        // NUL swallows the child's output. Its handle must be inheritable, or it could not stand
        // in the child's handle list.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        Handle null(
            CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
        if (null.h == INVALID_HANDLE_VALUE) throw Error(os_error_text(GetLastError()));
        PROCESS_INFORMATION pi = create_child(argv, in_child.h, null.h, null.h);
        // Closing these handles on return does not end the child; it runs on and the caller keeps
        // just its process id.
        Handle process(pi.hProcess), thread(pi.hThread);
        in_child.reset();
        if (!write_all(in_parent.h, input)) throw Error(os_error_text(GetLastError()));
        return pi.dwProcessId;
    }
};

}  // namespace

std::shared_ptr<WorkerLauncher> detail::new_system_launcher() { return std::make_shared<Win32WorkerLauncher>(); }

}  // namespace tessal::services::printing::spoolworker
