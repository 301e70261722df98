#pragma once
// The loopback HTTP bridge: the page's scripts POST bridge calls to
// http://127.0.0.1:<port>/dazo_vevivi?t=<token> and each accepted call is
// handed to the shell page's callback. Also the port probe, the reclaiming of
// the port from a stale copy of the station, and the single-instance lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::webportal {

inline constexpr int DEFAULT_JS_VEVIVI_PORT = 18069;
inline constexpr const char* VEVIVI_HOST = "127.0.0.1";
inline constexpr const char* VEVIVI_PATH = "/dazo_vevivi";
// Query parameter of the POST URL that carries the per-run token.
inline constexpr const char* VEVIVI_TOKEN_PARAM = "t";
// Largest request body accepted; a bigger announced length gets 413 unread.
inline constexpr std::size_t VEVIVI_MAX_BODY = 16 * 1024 * 1024;
// Time a client has to deliver its whole request.
inline constexpr std::chrono::milliseconds VEVIVI_READ_TIMEOUT{10000};
// Connections served at once, and announced body bytes read at once; past
// either the request gets 503.
inline constexpr std::size_t VEVIVI_MAX_CONNECTIONS = 256;
inline constexpr std::size_t VEVIVI_MAX_BYTES_IN_FLIGHT = 4 * VEVIVI_MAX_BODY;
// Thread names (Linux keeps the first 15 bytes).
inline constexpr const char* SERVE_THREAD_NAME = "dazo-webportal";
inline constexpr const char* REQUEST_THREAD_NAME = "dazo-bridge-http";
// The file in the data folder that a running station keeps locked.
inline constexpr const char* INSTANCE_LOCK_NAME = "tessal.lock";

// (method, args, callbackId): args is always an object; callbackId is none
// when the request has none. Called on the request's own thread; it must only
// hand the work off and return. Throwing makes the answer a 500. The args are
// the callback's own (moved in, never copied: they can be megabytes).
using OnVevivi = std::function<void(const std::string& method, nlohmann::json args,
                                    const std::optional<nlohmann::json>& callback_id)>;
// Thrown by an OnVevivi callback that does not take the call: the POST is
// answered `status` with the JSON text `body`, and nothing of the call stays.
class CallRefused : public std::runtime_error {
public:
    CallRefused(int status, std::string body)
        : std::runtime_error("call refused"), status_(status), body_(std::move(body)) {}
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string body_;
};

struct ParseVeviviPortOptions {
    bool allow_auto = true;  // admit 0: let the system choose
};
// The port of a loose value (integer, digit text with blanks around, none,
// false), or none when it cannot be one.
std::optional<int> parse_vevivi_port(const nlohmann::json& raw, ParseVeviviPortOptions options = {});

// The serialised web origin of a URL or origin text: lower-case scheme and
// host, the port only when it is not the scheme's default, no path. Empty
// when the text has no scheme and host.
std::string serialized_origin(std::string_view url);

// 128 random bits in hex, made once per run. Only the start-up script that
// boot_js_for_port gives knows it; a POST without an Origin header (no
// browser) is refused without it.
const std::string& vevivi_token();

// The page-side script for the bridge on this port: defines
// window.__dazoVeviviHttp = {port, url, post(method, args, callbackId)},
// where post() returns the fetch promise. Safe to run again in a document.
std::string boot_js_for_port(int port);

struct VeviviHttpServerOptions {
    int port = 0;                     // after parse_vevivi_port; none becomes 0
    std::string allowed_origin = {};  // empty: no page may hand calls on
    std::size_t max_body = VEVIVI_MAX_BODY;
    std::chrono::milliseconds read_timeout = VEVIVI_READ_TIMEOUT;
    std::size_t max_connections = VEVIVI_MAX_CONNECTIONS;
    std::size_t max_bytes_in_flight = VEVIVI_MAX_BYTES_IN_FLIGHT;
};

// Bound and listening once constructed (a failed bind throws
// std::system_error); serves once serve_forever() runs on some thread.
class VeviviHttpServer {
public:
    VeviviHttpServer(OnVevivi on_vevivi, VeviviHttpServerOptions options = {});
    ~VeviviHttpServer();
    VeviviHttpServer(const VeviviHttpServer&) = delete;
    VeviviHttpServer& operator=(const VeviviHttpServer&) = delete;

    int port() const { return port_; }

    // Each is one atomic store; a request uses whichever value it read.
    void set_on_vevivi(OnVevivi on_vevivi);
    void set_allowed_origin(std::string origin);
    std::string allowed_origin() const;

    // Accepts connections until shutdown(); every connection gets a thread.
    void serve_forever();
    // Serves one connected stream socket on the calling thread, as a request
    // thread serves an accepted connection, then closes it (one end of a
    // socket pair feeds the request handling without a TCP connection).
    void serve_connection(int fd);
    // Asks the serve loop to end and waits until it has.
    void shutdown();
    // Releases the listening socket.
    void server_close();

    struct State;

private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// True when 127.0.0.1:port cannot be bound; false for a port outside 1..65535.
bool local_port_in_use(int port);

// Processes with a listening socket on the port (from /proc), in process-table
// order, each once; the running process is not left out.
std::vector<int> pids_listening_on_port(int port);

// Whether a process runs one of the station's own executables (by the path of
// /proc/<pid>/exe, never by words in its command line).
bool pid_is_ours(int pid);

// Whether a process holds the single-instance lock, i.e. is a live station.
bool pid_holds_instance_lock(int pid);

// The text of /proc/<pid>/<name> with NULs as blanks, trimmed; empty when unreadable.
std::string proc_text(int pid, const std::string& name);

// Frees the port by ending stale listeners of this application (own
// executable, not holding the instance lock, not this process). Never touches
// a foreign process or a live copy. True when the port is free at the end.
bool reclaim_our_vevivi_port(int port);

// The single-instance lock: an flock on INSTANCE_LOCK_NAME in the data folder,
// held until destruction (or the process ends).
class InstanceLock {
public:
    explicit InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};
// None when another live copy holds it; throws tessal::Error when the file
// cannot be opened.
std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& data_dir);

struct StartWebportalOptions {
    nlohmann::json port = 0;
    std::string allowed_origin = {};
};
// Starts the process-wide bridge or hands the running one the new callback
// and origin. Second member: the asked port when it could not be had and a
// system-assigned one is used instead. Throws std::system_error when no port
// at all could be bound.
std::pair<std::shared_ptr<VeviviHttpServer>, std::optional<int>> start_webportal(OnVevivi on_vevivi,
                                                                                 StartWebportalOptions options = {});
// Stops srv, or the active server when srv is null.
void stop_webportal(std::shared_ptr<VeviviHttpServer> srv = nullptr);

namespace detail {
// The executables that count as the station's own (default: this process's).
void set_own_executables(std::vector<std::string> paths);
// Windows: stands in for the lookup of a process's session (none when it
// cannot be read); empty restores ProcessIdToSessionId.
void set_session_lookup(std::function<std::optional<unsigned long>(int pid)> lookup);
// The running server, or null.
std::shared_ptr<VeviviHttpServer> active_vevivi();
// The request target's path component (no query, fragment or ;params).
std::string target_path(std::string_view target);
// A query parameter of the request target, percent-decoded.
std::optional<std::string> target_query_param(std::string_view target, std::string_view name);
}  // namespace detail

}  // namespace tessal::services::webportal
