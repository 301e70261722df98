// core/process on Windows: CreateProcessW with pipes; a job object holds the
// child and whatever it starts, so a time-out ends them all.
#include "core/process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/windows/cmdline.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::core::process {

namespace {

using platform::windows::append_batch_quoted;
using platform::windows::append_quoted;
using platform::windows::error_text;
using platform::windows::narrow;
using platform::windows::widen;

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// Names are compared without case, as Windows does; the key is the upper-case name.
using EnvMap = std::map<std::wstring, std::pair<std::wstring, std::wstring>>;

EnvMap build_env(const std::map<std::string, std::optional<std::string>>& extra, bool clear) {
    EnvMap env;
    if (!clear) {
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
            std::wstring kv(e);
            // Entries such as "=C:=C:\x" start with the separator: keep them whole.
            auto eq = kv.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            std::wstring k = kv.substr(0, eq);
            env[upper(k)] = {k, kv.substr(eq + 1)};
        }
        if (block) FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : extra) {
        std::wstring wk = widen(k);
        if (v) env[upper(wk)] = {wk, widen(*v)};
        else env.erase(upper(wk));
    }
    return env;
}

std::wstring env_block(const EnvMap& env) {
    std::wstring out;
    for (const auto& [key, kv] : env) {
        out += kv.first;
        out += L'=';
        out += kv.second;
        out += L'\0';
    }
    if (out.empty()) out += L'\0';
    out += L'\0';
    return out;
}

std::wstring env_value(const EnvMap& env, const wchar_t* name) {
    auto it = env.find(name);
    return it == env.end() ? std::wstring() : it->second.second;
}

bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// A program named with a folder is taken as given (with the PATHEXT endings
// tried when it has none); a bare name is looked up on PATH.
std::optional<std::wstring> resolve(const std::string& program, const EnvMap& env) {
    std::wstring prog = widen(program);
    std::wstring exts = env_value(env, L"PATHEXT");
    if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> endings{L""};
    if (std::filesystem::path(prog).extension().empty()) {
        std::size_t start = 0;
        while (start <= exts.size()) {
            auto end = exts.find(L';', start);
            auto e = exts.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            if (!e.empty()) endings.push_back(e);
            if (end == std::wstring::npos) break;
            start = end + 1;
        }
    }
    auto try_in = [&](const std::filesystem::path& base) -> std::optional<std::wstring> {
        for (const auto& e : endings) {
            std::filesystem::path p = base;
            p += e;
            if (is_file(p)) return p.wstring();
        }
        return std::nullopt;
    };
    if (prog.find_first_of(L"/\\:") != std::wstring::npos) return try_in(prog);
    std::wstring path = env_value(env, L"PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(L';', start);
        std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!dir.empty())
            if (auto hit = try_in(std::filesystem::path(dir) / prog)) return hit;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::wstring command_line(const std::wstring& exe, const std::vector<std::string>& argv) {
    std::wstring cmd;
    append_quoted(cmd, exe);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        cmd += L' ';
        append_quoted(cmd, widen(argv[i]));
    }
    return cmd;
}

// Batch files run through cmd.exe, as CreateProcess would do for them.
bool is_batch(const std::wstring& exe) {
    auto e = upper(std::filesystem::path(exe).extension().wstring());
    return e == L".BAT" || e == L".CMD";
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() {
        HANDLE v = h;
        h = nullptr;
        return v;
    }
};

// A pipe whose end `ours` stays in this process and is not inherited.
bool make_pipe(Handle& read_end, Handle& write_end, bool ours_is_read) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    read_end.h = r;
    write_end.h = w;
    SetHandleInformation(ours_is_read ? r : w, HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE open_nul(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

struct Started {
    PROCESS_INFORMATION pi{};
    std::string error;
};

// Starts the child suspended with exactly the given handles inherited, puts
// it in the job when one is given, then lets it run.
Started start(const std::wstring& exe, const std::vector<std::string>& argv, const EnvMap& env,
              const std::optional<std::string>& cwd, HANDLE in, HANDLE out, HANDLE err, DWORD flags, HANDLE job) {
    Started s;
    std::wstring app = exe;
    std::wstring cmd = command_line(exe, argv);
    if (is_batch(exe)) {
        wchar_t sys[MAX_PATH];
        UINT n = GetSystemDirectoryW(sys, MAX_PATH);
        app = std::wstring(sys, n) + L"\\cmd.exe";
        // cmd.exe reads the whole line before the batch file does.
        cmd = L"cmd.exe /d /e:on /v:off /s /c \"";
        bool passable = append_batch_quoted(cmd, exe, true);
        for (std::size_t i = 1; i < argv.size() && passable; ++i) {
            cmd += L' ';
            passable = append_batch_quoted(cmd, widen(argv[i]));
        }
        if (!passable) {
            s.error = "a batch file cannot be given a % sign, a line break or NUL: cmd.exe would act on it";
            return s;
        }
        cmd += L'"';
    }
    std::wstring block = env_block(env);
    std::wstring dir = cwd ? widen(*cwd) : std::wstring();

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    HANDLE inherit[3];
    DWORD count = 0;
    for (HANDLE h : {in, out, err})
        if (h && std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
    bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                               count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    if (have_list) si.lpAttributeList = attrs;
    flags |= CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
    if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &s.pi);
    if (have_list) DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        s.error = error_text(GetLastError());
        s.pi = {};
        return s;
    }
    if (job) AssignProcessToJobObject(job, s.pi.hProcess);
    ResumeThread(s.pi.hThread);
    CloseHandle(s.pi.hThread);
    s.pi.hThread = nullptr;
    return s;
}

// A thread in blocking pipe I/O that another thread can stop. It publishes
// its own handle (std::thread's native handle is a winpthreads id, which no
// Win32 call takes) and when it is done, both under the lock.
class IoThread {
public:
    template <class Body>
    explicit IoThread(Body body)
        : thread_([this, body = std::move(body)]() mutable {
              HANDLE self = nullptr;
              DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE,
                              FALSE, 0);
              {
                  std::lock_guard lock(mu_);
                  self_ = self;
              }
              body(stop_);
              {
                  std::lock_guard lock(mu_);
                  done_ = true;
              }
              ended_.notify_all();
          }) {}
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread() {
        if (thread_.joinable()) thread_.join();
        if (self_) CloseHandle(self_);
    }
    // Cancels the call it is blocked in until it has ended: a cancel that
    // falls between two of its calls finds nothing to cancel, so it is sent
    // again, and the body sees stop before its next call.
    void stop_and_join() {
        stop_ = true;
        {
            std::unique_lock lock(mu_);
            while (!done_) {
                if (self_) CancelSynchronousIo(self_);
                ended_.wait_for(lock, std::chrono::milliseconds(5));
            }
        }
        thread_.join();
    }
    void join() { thread_.join(); }

private:
    std::mutex mu_;
    std::condition_variable ended_;
    HANDLE self_ = nullptr;
    bool done_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once the rest is there
};

void drain(HANDLE h, std::string& dst, std::size_t limit, const std::atomic<bool>& stop) {
    char buf[65536];
    DWORD n = 0;
    while (!stop && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::size_t room = limit > dst.size() ? limit - dst.size() : 0;
        dst.append(buf, std::min<std::size_t>(room, n));
    }
}

}  // namespace

std::optional<std::string> which(const std::string& program) {
    auto hit = resolve(program, build_env({}, false));
    if (!hit) return std::nullopt;
    return narrow(*hit);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        result.start_error = "empty command";
        return result;
    }
    auto env = build_env(options.env, options.clear_env);
    // The search uses our own PATH when the child's environment has none.
    auto exe = resolve(argv[0], env.count(L"PATH") ? env : build_env({}, false));
    if (!exe) {
        result.start_error = "program not found: " + argv[0];
        return result;
    }
    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w, false) || !make_pipe(out_r, out_w, true) || !make_pipe(err_r, err_w, true)) {
        result.start_error = error_text(GetLastError());
        return result;
    }
    Handle nul_out;
    if (!options.capture_output) {
        nul_out.h = open_nul(true);
        out_w.reset();
        err_w.reset();
    }
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
        li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &li, sizeof li);
    }
    HANDLE o = options.capture_output ? out_w.h : nul_out.h;
    HANDLE e = options.capture_output ? err_w.h : nul_out.h;
    Started s = start(*exe, argv, env, options.cwd, in_r.h, o, e, 0, job.h);
    in_r.reset();
    out_w.reset();
    err_w.reset();
    nul_out.reset();
    if (!s.pi.hProcess) {
        result.start_error = s.error;
        return result;
    }
    result.started = true;
    Handle proc(s.pi.hProcess);

    std::string input = options.input.value_or("");
    // The writer owns the pipe's end from here on and closes it when done.
    IoThread writer([in = HANDLE(in_w.release()), &input](const std::atomic<bool>& stop) {
        Handle own(in);
        std::size_t done = 0;
        while (done < input.size() && !stop) {
            DWORD w = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20));
            if (!WriteFile(own.h, input.data() + done, chunk, &w, nullptr)) break;
            done += w;
        }
    });
    std::optional<IoThread> out_reader, err_reader;
    if (options.capture_output) {
        out_reader.emplace(
            [&](const std::atomic<bool>& stop) { drain(out_r.h, result.out, options.max_output, stop); });
        err_reader.emplace(
            [&](const std::atomic<bool>& stop) { drain(err_r.h, result.err, options.max_output, stop); });
    }

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    auto left_ms = [&]() -> DWORD {
        if (options.timeout.count() <= 0) return INFINITE;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    };
    if (WaitForSingleObject(proc.h, left_ms()) == WAIT_TIMEOUT) result.timed_out = true;
    if (result.timed_out) {
        if (job.h) TerminateJobObject(job.h, 1);
        TerminateProcess(proc.h, 1);
        WaitForSingleObject(proc.h, 5000);
    }
    // Readers end when every writer of the pipe is gone; a grandchild that
    // keeps one open is ended with the job.
    // A process outside the job (one the child handed the pipe to) can keep
    // it open past the deadline: the read is then cancelled.
    auto wait_reader = [&](std::optional<IoThread>& t, Handle& h) {
        if (!t) return;
        while (true) {
            DWORD avail = 0;
            bool open = PeekNamedPipe(h.h, nullptr, 0, nullptr, &avail, nullptr) != 0;
            if (!open) break;
            if (left_ms() == 0) {
                result.timed_out = result.timed_out || options.timeout.count() > 0;
                if (job.h) TerminateJobObject(job.h, 1);
                t->stop_and_join();
                return;
            }
            Sleep(5);
        }
        t->join();
    };
    wait_reader(out_reader, out_r);
    wait_reader(err_reader, err_r);
    // Whatever still holds the child's input is not read from any more.
    writer.stop_and_join();

    DWORD code = 0;
    if (GetExitCodeProcess(proc.h, &code) && code != STILL_ACTIVE) result.exit_code = static_cast<int>(code);
    return result;
}

std::optional<int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return std::nullopt;
    auto env = build_env(options.env, false);
    auto exe = resolve(argv[0], env);
    if (!exe) return std::nullopt;
    Handle in, out;
    if (options.quiet) {
        in.h = open_nul(false);
        out.h = open_nul(true);
    }
    DWORD flags = options.new_session ? (CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB) : 0;
    Started s = start(*exe, argv, env, options.cwd, in.h, out.h, out.h, flags, nullptr);
    if (!s.pi.hProcess && options.new_session) {
        // Breaking away is refused inside a job that forbids it.
        s = start(*exe, argv, env, options.cwd, in.h, out.h, out.h, CREATE_NEW_PROCESS_GROUP, nullptr);
    }
    if (!s.pi.hProcess) return std::nullopt;
    int pid = static_cast<int>(s.pi.dwProcessId);
    CloseHandle(s.pi.hProcess);
    return pid;
}

bool alive(int pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

namespace {

BOOL CALLBACK close_window(HWND hwnd, LPARAM pid) {
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == static_cast<DWORD>(pid)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

// Windows has no SIGTERM: the program's windows are asked to close, and the
// process is ended when the grace period runs out.
void terminate(int pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (!h) return;
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
        EnumWindows(close_window, pid);
        if (WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, grace.count()))) == WAIT_TIMEOUT) {
            TerminateProcess(h, 1);
            WaitForSingleObject(h, 5000);
        }
    }
    CloseHandle(h);
}

}  // namespace tessal::core::process
