#pragma once
// The UI client host: chooses between production and developer mode, prepares
// folders and environment, starts the logic in this process on its own thread
// under a bootstrap that copies its output into console.log and reports its
// exit code over the exit bridge port, watches that port, and drives the boot
// status until the client app takes over.
//
// Modes: no arguments, or only "--debug", is production; any other arguments
// are developer mode: page URL, then a PID file, then an assets folder, and no
// logic is started here.
//
// Exit codes: 100 keeps the window and shows console.log on the boot screen;
// any other number ends the process with it; an exit message that is not a
// number, or an exit port that ends without one, ends it with 1.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/boot_status.hpp"
#include "client/native_runtime.hpp"
#include "client/scheduler.hpp"
#include "ui/transport.hpp"

namespace tessal::client {
class ConsoleTee;
}

namespace tessal::client::host {

using Environment = native_runtime::Environment;
using Args = std::vector<std::string>;

// "windows", "linux", "macos", "android" or "ios": the platform of this build.
std::string current_platform();

// The path provider: per-user application-support and cache folders and the
// system temporary folder.
struct HostFolders {
    std::filesystem::path application_support;
    std::filesystem::path cache;
    std::filesystem::path temp;
};
// XDG_DATA_HOME / XDG_CACHE_HOME (else under HOME) with "tessal", and TMPDIR
// (else /tmp).
HostFolders default_folders(const Environment& env);

// Makes the folder (and its parents) and leaves it to its owner alone: made
// 0700, or tightened to that when found wider.
void private_folder(const std::filesystem::path& dir);

Environment process_environment();

inline constexpr const char* MAIN_MODULE_NAME = "main";
inline constexpr int EXIT_CODE_SHOW_CONSOLE = 100;

struct HostOptions {
    Args args;                                          // the entry-point arguments as received
    Environment environment;                            // a copy of the process environment
    std::optional<HostFolders> folders = std::nullopt;  // none: default_folders(environment)
    // The embedded runtime's prepare-app step: the folder of the logic
    // program (none: the application root).
    std::function<std::filesystem::path()> prepare_app_dir = {};
    int pid = 0;                   // 0: this process
    bool change_directory = true;  // make the data folder the working directory
};

// Module state of the client's main module, filled by prepareApp.
class ClientHost {
public:
    ClientHost(HostOptions options, native_runtime::NativeRuntime& bridge);

    // Throws the first error met (folder creation, the PID file, …).
    void prepareApp();

    bool developer_mode() const { return !args_.empty(); }
    const Args& entry_args() const { return options_.args; }
    const Args& args() const { return args_; }  // without "--debug"
    bool debug() const { return debug_; }
    const std::string& page_url() const { return page_url_; }
    const std::string& assets_dir() const { return assets_dir_; }
    const std::filesystem::path& app_dir() const { return app_dir_; }
    const std::filesystem::path& console_log() const { return console_log_; }
    Environment& environmentVariables() { return env_; }
    const Environment& environmentVariables() const { return env_; }
    native_runtime::NativeRuntime& bridge() const { return bridge_; }

private:
    HostOptions options_;
    native_runtime::NativeRuntime& bridge_;
    Args args_;
    bool debug_ = false;
    std::string page_url_;
    std::string assets_dir_;
    std::filesystem::path app_dir_;
    std::filesystem::path console_log_;
    Environment env_;
};

// ---- the logic runtime -------------------------------------------------------

// A logic module the runtime can run as the program's main module: given the
// program's argument list, returns its exit code. A failure that escapes
// counts as code 100.
using LogicModule = std::function<int(const Args& argv)>;
using ModuleTable = std::map<std::string, LogicModule>;

// Values the bootstrap reads; the template holds a placeholder for each.
struct BootstrapValues {
    std::string out_log_filename;
    std::string module_name = MAIN_MODULE_NAME;
    Args argv;
    std::string host_executable;
};
// The bootstrap template: a JSON object with the four placeholders.
extern const char* const BOOTSTRAP_TEMPLATE;
// Replaces every placeholder by the JSON encoding of its value, in one pass,
// so that a value holding a placeholder's text stays as it is.
std::string fill_bootstrap(const std::string& templ, const BootstrapValues& values);
BootstrapValues read_bootstrap(const std::string& text);

// The resolved path of the running executable.
std::string resolve_host_executable();
// The executable the logic's worker processes re-run (set by the bootstrap).
std::string logic_executable();

// Runs the logic on a thread of its own in this process.
class LogicRuntime {
public:
    LogicRuntime(native_runtime::BridgeLibrary& lib, ModuleTable modules);
    // Joins the logic thread when it was not detached.
    ~LogicRuntime();
    LogicRuntime(const LogicRuntime&) = delete;
    LogicRuntime& operator=(const LogicRuntime&) = delete;

    // Adds the map's variables that the process lacks to its environment, then
    // runs the bootstrap on a new thread. Throws when the program cannot be
    // started (a bootstrap it cannot read, a console log it cannot create).
    void run(const std::filesystem::path& main_module_file, const Environment& env, const std::string& bootstrap);
    // Lets the logic thread run on past this object (the process's own logic).
    void detach();
    bool running() const;
    void join();

    struct Shared;

private:
    native_runtime::BridgeLibrary& lib_;
    ModuleTable modules_;
    std::shared_ptr<Shared> shared_;
};

// The logic's own account of why it could not start: when it then ends with
// EXIT_CODE_SHOW_CONSOLE the boot screen shows this text instead of console.log.
void report_boot_failure(std::string text);
// Takes the account left by report_boot_failure (none when there is none).
std::optional<std::string> take_boot_failure();

// The exit function of the running logic: reports the code to the client over
// the current exit port and closes console.log. It does not stop the logic.
void vexl_exit(int code = 0);

// ---- start and exit watch ----------------------------------------------------

struct RunHandlers {
    // The console.log text after exit code 100 (empty when the file is missing).
    std::function<void(std::optional<std::string>)> on_result;
    // The program could not be started.
    std::function<void(const std::string& error)> on_error;
};

struct ExitWatchOptions {
    // Ends the process (default: flush the streams and end at once).
    std::function<void(int code)> exit_process = {};
};

class LogicStarter {
public:
    LogicStarter(ClientHost& host, LogicRuntime& runtime, ExitWatchOptions options = {});

    bool corvelAlreadyRunning() const;
    // Starts the logic unless this process already runs it; then the handlers
    // are never called.
    void runCorvelApp(const Args& args, RunHandlers handlers);
    void runCorvel(const std::filesystem::path& app_dir, const Args& args, const Environment& env,
                   const std::filesystem::path& console_log, RunHandlers handlers);

    struct Watch;

private:
    ClientHost& host_;
    LogicRuntime& runtime_;
    ExitWatchOptions options_;
    std::shared_ptr<Watch> watch_;
};

// Text of the exit message as a code: none when it is not a decimal integer.
std::optional<int> parse_exit_code(std::string_view text);

// ---- boot --------------------------------------------------------------------

// What the UI framework's client app is built with.
struct ClientAppConfig {
    std::string page_url;
    std::string assets_dir;
    BootStatusNotifier* status = nullptr;
    // The UI-protocol carrier: the bridge channel in production, the loopback
    // socket of the page URL in developer mode.
    std::function<std::shared_ptr<ui::transport::Endpoint>()> connect;
    bool in_process = false;
};
using ClientAppBuilder = std::function<void(const ClientAppConfig&)>;

// Connects to a developer-mode page URL ("scheme://host:port[/…]").
std::shared_ptr<ui::transport::Endpoint> connect_page_url(const std::string& url);

class BootHost {
public:
    BootHost(ClientHost& host, LogicStarter& starter, BootStatusNotifier& status, ClientAppBuilder build_app);
    // _boot: prepare, then build the client app (and start the logic in
    // production). Failures end up in the boot status.
    void boot();
    bool app_built() const { return app_built_; }

private:
    void build_app();

    ClientHost& host_;
    LogicStarter& starter_;
    BootStatusNotifier& status_;
    ClientAppBuilder build_app_;
    bool app_built_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessal::client::host
