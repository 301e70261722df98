/*
 * Boots the client: prepareApp fills in paths, environment and page URL, then BootHost builds the
 * client app for one of two modes. In production LogicStarter first listens on the exit port, then
 * LogicRuntime parses a JSON bootstrap and runs the named module on its own thread. The module's
 * exit code travels as decimal text through the port to the Watch, which ends the process or puts
 * a text on the boot screen. The thread and vexl_exit reach the same Shared state, guarded by its
 * own mutex. prepareApp must come first, since the later steps read what it stored.
 */
#include "client/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/console_tee.hpp"
#include "client/debug_print.hpp"
#include "core/address.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

#if defined(__APPLE__)
#include <TargetConditionals.h>
#endif

#if defined(_WIN32)
#define TESSAL_HOST_PLATFORM "windows"
#elif defined(__ANDROID__)
#define TESSAL_HOST_PLATFORM "android"
#elif defined(__APPLE__) && TARGET_OS_IPHONE
// iOS builds define __APPLE__ too, so this test has to stand before the plain macOS one.
#define TESSAL_HOST_PLATFORM "ios"
#elif defined(__APPLE__)
#define TESSAL_HOST_PLATFORM "macos"
#else
#define TESSAL_HOST_PLATFORM "linux"
#endif

extern char** environ;

namespace tessal::client::host {

namespace fs = std::filesystem;
using nlohmann::json;
namespace text = core::text;

std::string current_platform() { return TESSAL_HOST_PLATFORM; }

namespace {

// An empty variable counts as unset: with XDG_CACHE_HOME="" the caller falls back to HOME.
std::optional<std::string> lookup(const Environment& env, const char* key) {
    auto it = env.find(key);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace

void private_folder(const fs::path& dir) {
    fs::create_directories(dir);
#if !defined(_WIN32)
    // For a folder found at 0755 the mask matches r-x of group and others, and removing it leaves
    // 0700. The owner's bits are not touched, and a folder that is already private gets no
    // permission change.
    constexpr auto wide = fs::perms::group_all | fs::perms::others_all;
    if ((fs::status(dir).permissions() & wide) != fs::perms::none) fs::permissions(dir, wide, fs::perm_options::remove);
#endif
}

HostFolders default_folders(const Environment& env) {
    auto home = lookup(env, "HOME");
    // HOME is needed only when an XDG variable is missing, so the error arises just for a folder
    // that has neither. HOME=/home/u gives /home/u/.local/share/tessal for the data.
    auto under_home = [&](const char* xdg, const char* rest) -> fs::path {
        if (auto v = lookup(env, xdg)) return fs::path(*v);
        if (!home) throw Error(std::string("neither ") + xdg + " nor HOME is set");
        return fs::path(*home) / rest;
    };
    HostFolders f;
    f.application_support = under_home("XDG_DATA_HOME", ".local/share") / "tessal";
    f.cache = under_home("XDG_CACHE_HOME", ".cache") / "tessal";
    f.temp = fs::path(lookup(env, "TMPDIR").value_or("/tmp"));
    return f;
}

Environment process_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        // Splits at the first '=', so a value may hold more of them: "A=b=c" becomes A with "b=c".
        // An entry without '=' is skipped, and emplace keeps the first of two entries with the
        // same name.
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

// ---- start-up ----------------------------------------------------------------

ClientHost::ClientHost(HostOptions options, native_runtime::NativeRuntime& bridge)
    : options_(std::move(options)), bridge_(bridge), env_(options_.environment) {}

void ClientHost::prepareApp() {
    // Nothing the station writes (database, logs, the web view's data and
    // cache, exports) is for other local users.
#if !defined(_WIN32)
    ::umask(077);
#endif
    args_ = options_.args;
    // The flag is erased from the copy alone: entry_args() still passes it on to the logic, while
    // an args_ left empty is what selects production.
    if (auto it = std::find(args_.begin(), args_.end(), "--debug"); it != args_.end()) {
        args_.erase(it);
        debug_ = true;
    } else {
        set_debug_print(nullptr);
    }

    if (!args_.empty()) {
        debug_print("Vexl app is running in Developer mode");
        page_url_ = args_[0];
        if (args_.size() >= 2) {
            debug_print("Args contain a path to PID file: " + args_[1]);
            std::ofstream pid(args_[1], std::ios::binary | std::ios::trunc);
            pid << (options_.pid ? options_.pid : static_cast<int>(::getpid()));
            // Closing before the test matters: the text may sit in the stream's buffer until now,
            // so a full disk shows up only once it is flushed.
            pid.close();
            if (!pid) throw Error("cannot write the PID file " + args_[1]);
        }
        if (args_.size() >= 3) {
            assets_dir_ = args_[2];
            debug_print("Args contain a path assets directory: " + assets_dir_);
        }
    } else {
        app_dir_ = options_.prepare_app_dir ? options_.prepare_app_dir() : core::paths::app_src_root();
        assets_dir_ = (app_dir_ / "assets").string();
        HostFolders folders = options_.folders ? *options_.folders : default_folders(env_);
        fs::path data = folders.application_support / "data";
        private_folder(folders.application_support);
        private_folder(data);
        private_folder(folders.cache);
        if (options_.change_directory) fs::current_path(data);
        // try_emplace keeps a value that the environment already had, so a preset variable wins
        // over the computed folder. The entries up to VEXL_PLATFORM have to be in place before
        // initVevivis, which is handed env_ and returns the page URL.
        env_.try_emplace("VEXL_APP_STORAGE_DATA", data.string());
        env_.try_emplace("VEXL_APP_STORAGE_CACHE", folders.cache.string());
        env_.try_emplace("VEXL_APP_STORAGE_TEMP", folders.temp.string());
        console_log_ = folders.cache / "console.log";
        env_.try_emplace("VEXL_APP_CONSOLE", console_log_.string());
        env_.try_emplace("VEXL_PLATFORM", current_platform());
        page_url_ = bridge_.initVevivis(env_);
    }
    if (!assets_dir_.empty()) env_.try_emplace("VEXL_ASSETS_DIR", assets_dir_);
}

// ---- bootstrap ---------------------------------------------------------------

const char* const BOOTSTRAP_TEMPLATE = R"({"out_log_filename": {outLogFilename}, "module_name": {module_name}, )"
                                       R"("argv": {argv}, "host_executable": {host_executable}})";

std::string fill_bootstrap(const std::string& templ, const BootstrapValues& values) {
    // dump() adds the quotes and escapes, so a path with a quote or backslash still yields valid
    // JSON, and an argument list becomes an array such as ["a","b"]. The template must therefore
    // not quote its placeholders.
    const std::pair<std::string, std::string> subs[] = {
        {"{outLogFilename}", json(values.out_log_filename).dump()},
        {"{module_name}", json(values.module_name).dump()},
        {"{argv}", json(values.argv).dump()},
        {"{host_executable}", json(values.host_executable).dump()},
    };
    std::string out;
    // Walks the template, not the output. A placeholder found at position i is swapped for its
    // value and skipped whole; any other character is copied, so the object's own braces pass
    // through because no key matches there.
    for (std::size_t i = 0; i < templ.size();) {
        bool replaced = false;
        for (const auto& [key, value] : subs) {
            if (templ.compare(i, key.size(), key) == 0) {
                out += value;
                i += key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += templ[i++];
    }
    return out;
}

BootstrapValues read_bootstrap(const std::string& t) {
    json j;
    // Malformed text, a missing key and a value of the wrong type all throw types derived from
    // json::exception, so callers see a single kind of Error.
    try {
        j = json::parse(t);
        BootstrapValues v;
        v.out_log_filename = j.at("out_log_filename").get<std::string>();
        v.module_name = j.at("module_name").get<std::string>();
        v.argv = j.at("argv").get<Args>();
        v.host_executable = j.at("host_executable").get<std::string>();
        return v;
    } catch (const json::exception& e) {
        throw Error(std::string("unreadable bootstrap: ") + e.what(), ErrorKind::invalid);
    }
}

std::string resolve_host_executable() {
    // The error_code overload reports failure as an empty string instead of throwing, for instance
    // where there is no /proc. run() then leaves the stored executable as it was.
    std::error_code ec;
    auto p = fs::canonical("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

namespace {

// The mutex and the value are function-local statics, built on first use, so they work even when
// called during another file's static initialisation. The other shared slots below follow the same
// pattern.
std::mutex& exe_mu() {
    static std::mutex m;
    return m;
}
std::string& exe_value() {
    static std::string v;
    return v;
}

}  // namespace

std::string logic_executable() {
    std::lock_guard lk(exe_mu());
    return exe_value().empty() ? resolve_host_executable() : exe_value();
}

// ---- logic runtime -----------------------------------------------------------

struct LogicRuntime::Shared {
    // Borrowed: the library has to outlive the logic thread, even a detached one, because exit()
    // sends through it.
    native_runtime::BridgeLibrary* lib = nullptr;
    std::unique_ptr<ConsoleTee> tee;
    // Atomic because the session restart handler can replace the port while the logic thread is
    // running.
    std::atomic<std::int64_t> exit_port{0};
    int restart_handler = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    // Serialises exits: vexl_exit may be called from one thread while the logic thread reports its
    // own end.
    std::mutex exit_mu;

    void exit(int code) {
        std::lock_guard lk(exit_mu);
        // The tee is synced before the code is sent, since the receiver may read console.log or
        // end the process as soon as the message arrives. Code 100 goes out as the three
        // characters "100".
        if (tee) tee->sync();
        auto t = std::to_string(code);
        lib->send_bytes(exit_port.load(), native_runtime::Bytes(t.begin(), t.end()));
        if (tee) tee->close_file();
    }
};

namespace {

std::mutex& current_mu() {
    static std::mutex m;
    return m;
}
// Weak, so that vexl_exit can find the running logic without keeping its state alive.
std::weak_ptr<LogicRuntime::Shared>& current() {
    static std::weak_ptr<LogicRuntime::Shared> c;
    return c;
}

std::optional<std::int64_t> to_int64(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "12x", an empty string and a number too large for 64 bits
    // all give none.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

namespace {
std::mutex& boot_failure_mu() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& boot_failure() {
    static std::optional<std::string> v;
    return v;
}
}  // namespace

void report_boot_failure(std::string text) {
    std::lock_guard lk(boot_failure_mu());
    boot_failure() = std::move(text);
}

std::optional<std::string> take_boot_failure() {
    std::lock_guard lk(boot_failure_mu());
    return std::exchange(boot_failure(), std::nullopt);
}

void vexl_exit(int code) {
    std::shared_ptr<LogicRuntime::Shared> s;
    {
        std::lock_guard lk(current_mu());
        // The strong reference keeps the state alive during the exit, which runs after current_mu
        // is released. When no logic has run, the call does nothing.
        s = current().lock();
    }
    if (s) s->exit(code);
}

LogicRuntime::LogicRuntime(native_runtime::BridgeLibrary& lib, ModuleTable modules)
    : lib_(lib), modules_(std::move(modules)) {}

LogicRuntime::~LogicRuntime() {
    join();
    if (shared_) {
        lib_.remove_session_restart_handler(shared_->restart_handler);
        shared_->tee.reset();
    }
}

void LogicRuntime::run(const fs::path& main_module_file, const Environment& env, const std::string& bootstrap) {
    (void)main_module_file;  // the modules are built in; the table stands for the packaged program
    // shared_ is set only after the bootstrap, the port and the console log have been accepted, so
    // a run that failed on one of those can be tried again.
    if (shared_) throw Error("the logic runtime has already run in this process");
    BootstrapValues values = read_bootstrap(bootstrap);
    for (const auto& [k, v] : env)
        if (!std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 0);
    // Read back after the merge above, so a port already in the process environment wins over the
    // one in the map. A missing variable becomes "", which to_int64 refuses.
    const char* port_text = std::getenv("VEXL_OVRIN_VEVIVI_EXIT_PORT");
    auto port = to_int64(port_text ? port_text : "");
    if (!port) throw Error("VEXL_OVRIN_VEVIVI_EXIT_PORT is not a port number", ErrorKind::invalid);

    auto s = std::make_shared<Shared>();
    s->lib = &lib_;
    s->exit_port = *port;
    s->tee = std::make_unique<ConsoleTee>(values.out_log_filename);
    // The handler holds the state weakly: being registered does not prolong its life, and a call
    // after its end changes nothing. A map without "exit" leaves the old port in use.
    std::weak_ptr<Shared> ws = s;
    s->restart_handler = lib_.add_session_restart_handler([ws](const native_runtime::PortMap& map) {
        auto it = map.find("exit");
        if (it == map.end()) return;
        if (auto sp = ws.lock()) sp->exit_port = it->second;
    });
    if (!values.host_executable.empty()) {
        std::lock_guard lk(exe_mu());
        exe_value() = values.host_executable;
    }
    {
        // Published before the thread starts, so the module can call vexl_exit from its first
        // line.
        std::lock_guard lk(current_mu());
        current() = s;
    }
    lib_.mark_initialized();
    shared_ = s;
    // Set before the thread exists; set afterwards, it could overwrite the false stored by a
    // module that returns at once.
    s->running = true;
    LogicModule module;
    // An unknown name is not an error here. The empty module makes the thread throw, so the
    // failure is printed and ends as code 100 like any other failure of the logic.
    if (auto it = modules_.find(values.module_name); it != modules_.end()) module = it->second;
    // Captures copies and the shared state, not this, which lets a detached thread run on after
    // the LogicRuntime is gone.
    s->thread = std::thread([s, module, values] {
        int code = 0;
        try {
            if (!module) throw Error("module '" + values.module_name + "' not found");
            code = module(values.argv);
        } catch (const std::exception& e) {
            // Flushing stdout first keeps the module's earlier output ahead of the failure text.
            std::fflush(stdout);
            std::fprintf(stderr, "Uncaught failure in module '%s':\n%s\n", values.module_name.c_str(), e.what());
            std::fflush(stderr);
            code = EXIT_CODE_SHOW_CONSOLE;
        } catch (...) {
            std::fflush(stdout);
            std::fprintf(stderr, "Uncaught failure in module '%s'\n", values.module_name.c_str());
            std::fflush(stderr);
            code = EXIT_CODE_SHOW_CONSOLE;
        }
        // Also runs when the module has called vexl_exit itself; the Watch acts on the first code
        // and ignores this second one.
        s->exit(code);
        s->running = false;
    });
}

void LogicRuntime::detach() {
    if (shared_ && shared_->thread.joinable()) shared_->thread.detach();
}

bool LogicRuntime::running() const { return shared_ && shared_->running; }

void LogicRuntime::join() {
    // A thread that was detached or already joined is not joinable, so repeated calls, the
    // destructor's among them, return at once.
    if (shared_ && shared_->thread.joinable()) shared_->thread.join();
}

// ---- start and exit watch ----------------------------------------------------

std::optional<int> parse_exit_code(std::string_view t) {
    std::string s = text::trim(t);
    std::string_view v = s;
    // from_chars does not accept a plus sign, so one is removed by hand: "+5" gives 5, while "++5"
    // is refused.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+') return std::nullopt;
    int code = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return code;
}

// State of one watched run. It acts on a single signal, whether that is a message or the end of
// the port.
struct LogicStarter::Watch {
    std::string buffer;
    std::shared_ptr<native_runtime::VeviviPort::Subscription> sub;
    bool handled = false;
    RunHandlers handlers;
    fs::path console_log;
    std::function<void(int)> exit_process;

    void on_exit_signal(bool ended) {
        // Cancelling stops further events, and handled covers one that still gets through, such as
        // the port ending just after the code came.
        if (sub) sub->cancel();
        sub.reset();
        if (handled) return;
        handled = true;
        auto code = parse_exit_code(buffer);
        if (!code) {
            // No usable code is a failure, never a clean end.
            debug_print(ended && buffer.empty() ? std::string("Exit bridge ended before an exit code.")
                                                : "Exit message is not an exit code: " + buffer);
            exit_process(1);
            return;
        }
        if (*code != EXIT_CODE_SHOW_CONSOLE) {
            exit_process(*code);
            return;
        }
        if (auto report = take_boot_failure()) {
            if (handlers.on_result) handlers.on_result(*report);
            return;
        }
        std::string log;
        std::ifstream in(console_log, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            log = ss.str();
        }
        if (handlers.on_result) handlers.on_result(log);
    }
};

namespace {

void hard_exit(int code) {
    // _Exit skips atexit handlers and static destructors, which could otherwise tear down objects
    // the logic thread is still using. It need not flush the C streams, hence the explicit flush.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

LogicStarter::LogicStarter(ClientHost& host, LogicRuntime& runtime, ExitWatchOptions options)
    : host_(host), runtime_(runtime), options_(std::move(options)) {
    // Filled in here so that the Watch can call exit_process without testing it.
    if (!options_.exit_process) options_.exit_process = hard_exit;
}

bool LogicStarter::corvelAlreadyRunning() const { return host_.bridge().library().is_initialized(); }

void LogicStarter::runCorvelApp(const Args& args, RunHandlers handlers) {
    if (corvelAlreadyRunning()) {
        debug_print(
            "The logic runtime is already initialised in this process (process reuse): not starting the program "
            "again.");
        return;
    }
    runCorvel(host_.app_dir(), args, host_.environmentVariables(), host_.console_log(), std::move(handlers));
}

void LogicStarter::runCorvel(const fs::path& app_dir, const Args& args, const Environment& env,
                             const fs::path& console_log, RunHandlers handlers) {
    // Without arguments argv becomes a list of one empty string, so a module started here can read
    // argv[0].
    BootstrapValues values{.out_log_filename = console_log.string(),
                           .module_name = MAIN_MODULE_NAME,
                           .argv = args.empty() ? Args{""} : args,
                           .host_executable = resolve_host_executable()};
    std::string bootstrap = fill_bootstrap(BOOTSTRAP_TEMPLATE, values);

    auto w = std::make_shared<Watch>();
    w->handlers = std::move(handlers);
    w->console_log = console_log;
    w->exit_process = options_.exit_process;
    watch_ = w;
    auto port = host_.bridge().exit_port();
    if (!port) throw Error("the exit bridge port is not open");
    // The Watch owns the subscription, so callbacks that owned the Watch could form a cycle.
    // watch_ keeps it alive once this method returns.
    std::weak_ptr<Watch> ww = w;
    // Listening starts before the logic does, or the code of a module that ends at once could be
    // missed.
    w->sub = port->listen(
        [ww](const native_runtime::Bytes& b) {
            if (auto s = ww.lock()) {
                // The first message is judged as soon as it arrives, so a code has to come in one
                // piece: "100" split into "1" and "00" would end the process with 1.
                for (auto c : b) s->buffer.push_back(static_cast<char>(c));
                s->on_exit_signal(false);
            }
        },
        [ww] {
            if (auto s = ww.lock()) s->on_exit_signal(true);
        });
    try {
        runtime_.run(app_dir / "main.cvc", env, bootstrap);
    } catch (const std::exception& e) {
        // Nothing was started, so the watch is closed and marked handled: a late port event cannot
        // end the process while the error is on display.
        w->sub->cancel();
        w->handled = true;
        if (w->handlers.on_error) w->handlers.on_error(e.what());
    }
}

// ---- boot --------------------------------------------------------------------

std::shared_ptr<ui::transport::Endpoint> connect_page_url(const std::string& url) {
    // A bare "localhost:8550" gets "//" in front, so that it is split as a host and port and
    // "localhost" is not taken for a scheme.
    const auto parts = core::address::split(url.find("://") == std::string::npos ? "//" + url : url);
    const std::string netloc = parts.netloc.value_or("");
    const std::string ps = core::address::port_of(netloc);
    if (ps.empty()) throw Error("no port in the page URL " + url, ErrorKind::invalid);
    std::string host = core::address::host_of(netloc);
    int port = 0;
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // Refuses "80a", 0 and 65536 alike, so the cast to 16 bits below cannot lose anything.
    if (ec != std::errc() || p != ps.data() + ps.size() || port <= 0 || port > 65535 || host.empty())
        throw Error("not a host and port in the page URL " + url, ErrorKind::invalid);
    return ui::transport::connect_socket(host, static_cast<std::uint16_t>(port));
}

BootHost::BootHost(ClientHost& host, LogicStarter& starter, BootStatusNotifier& status, ClientAppBuilder build_app)
    : host_(host), starter_(starter), status_(status), build_app_(std::move(build_app)) {}

void BootHost::boot() {
    try {
        host_.prepareApp();
    } catch (const std::exception& e) {
        status_.set({BootStage::preparing, std::string(e.what()), false});
        return;
    }
    // Set before build_app, because a failed start calls on_error during that call, and its
    // message would be overwritten by a later status.
    status_.set({BootStage::starting_up, std::nullopt, false});
    app_built_ = true;
    build_app();
}

void BootHost::build_app() {
    ClientAppConfig config;
    config.page_url = host_.page_url();
    config.assets_dir = host_.assets_dir();
    config.status = &status_;
    if (host_.developer_mode()) {
        // Copies the URL and connects only when called, so a refused connection shows up in the
        // caller of connect, not during boot.
        config.connect = [url = host_.page_url()] { return connect_page_url(url); };
        if (build_app_) build_app_(config);
        return;
    }
    // The handlers can fire after this object is gone. They test this token first and capture the
    // status pointer instead of this.
    std::weak_ptr<bool> alive = alive_;
    auto* status = &status_;
    starter_.runCorvelApp(
        host_.entry_args(),
        {.on_result =
             [alive, status](std::optional<std::string> text) {
                 if (alive.expired()) return;
                 status->set({BootStage::starting_up, text ? *text : tessal::_("The app exited unexpectedly."), false});
             },
         .on_error =
             [alive, status](const std::string& error) {
                 if (alive.expired()) return;
                 status->set({BootStage::starting_up, error, false});
             }});
    config.in_process = true;
    // Without a channel builder connect stays empty, and calling an empty std::function throws, so
    // the app builder has to test it. The lambda refers to the bridge's scheduler, which must
    // outlive it.
    if (auto builder = host_.bridge().channelBuilder()) {
        auto& sched = host_.bridge().scheduler();
        config.connect = [b = *builder, &sched] { return native_runtime::client_endpoint(b, sched); };
    }
    if (build_app_) build_app_(config);
}

}  // namespace tessal::client::host
