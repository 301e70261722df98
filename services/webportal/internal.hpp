#pragma once
// Pieces the bridge's source files share: the wire layer's request and
// connection, the server's state, the logger and the lock registry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonread.hpp"
#include "core/logging.hpp"
#include "platform/net.hpp"
#include "services/webportal.hpp"

namespace tessal::services::webportal::internal {

using Clock = std::chrono::steady_clock;

inline constexpr int PORT_MAX = 65535;
// Nesting a page's call never needs; deeper bodies are refused while read.
inline constexpr int MAX_JSON_DEPTH = 512;

// One logger for the bridge's sources, named once here.
inline constexpr core::logging::ModuleLogger log{"services.webportal"};

// ---- HTTP wire -------------------------------------------------------------

struct Request {
    std::string line;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string rest;                                          // bytes read past the head
    bool fully_read = false;                                   // nothing of the request is left unread

    bool announces_body() const { return header("content-length") || header("transfer-encoding"); }
    std::optional<std::string> header(std::string_view name) const;
};

class Connection {
public:
    Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    using Read = platform::net::Read;
    // Appends what arrives before the deadline.
    Read read_some(std::string& into, std::size_t max);
    bool write_all(std::string_view data);
    // Ends our side, then reads and drops what the client still sends.
    void linger();

private:
    void shut_send();

    int fd_;
    Clock::time_point deadline_;
};

enum class HeadResult { ok, closed, timeout, too_large, malformed };
HeadResult read_head(Connection& conn, Request& req);

// An answer of the handler: CORS headers, then the body (if any) ending at close.
void answer(Connection& conn, const Request& req, int code, std::string_view body = {}, bool content_headers = false);
// An answer of the protocol layer itself (bad request line, other methods, overload).
void layer_error(Connection& conn, int code, const std::string& message);
// The same, written at once on a socket that no request thread serves.
void refuse_busy(int fd);
void bad_body(Connection& conn, const Request& req, const std::string& error);

// The request line as logged: the token's value masked.
std::string loggable_line(std::string_view line);
// Whether the Host header names this loopback server: 127.0.0.1, localhost or
// [::1] with the server's port (a rebound DNS name never does).
bool host_is_ours(const std::optional<std::string>& host, int port);
// How deep the JSON text nests, counted without parsing (strings skipped);
// stops counting past `limit`.
int json_depth(std::string_view text, int limit);
// A body read in one pass (core::jsonread::read_plain); the caller has bounded its nesting.
inline std::optional<nlohmann::json> read_plain_json(std::string_view text) {
    return core::jsonread::read_plain(text, std::numeric_limits<std::size_t>::max());
}

// ---- the server's state ----------------------------------------------------

}  // namespace tessal::services::webportal::internal

namespace tessal::services::webportal {

// What a request reads of the server's settings: replaced whole by a setter.
struct VeviviConfig {
    OnVevivi on_vevivi;
    std::string allowed_origin;
};

// One thread that accepts connections and serves each on itself. Its hazard
// names the settings it reads at this moment, so that a setter frees old
// settings (and the page its callback holds) on the setter's own thread,
// never while a request uses them.
struct alignas(64) Acceptor {
    platform::net::AcceptWait work;
    std::atomic<const VeviviConfig*> hazard{nullptr};
    bool permanent = false;
    Acceptor() = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
};

struct VeviviHttpServer::State {
    platform::net::Socket listener;
    std::optional<platform::net::Wake> wake;
    int port = 0;
    std::size_t max_body = VEVIVI_MAX_BODY;
    std::chrono::milliseconds read_timeout = VEVIVI_READ_TIMEOUT;
    std::size_t max_connections = VEVIVI_MAX_CONNECTIONS;
    std::size_t max_bytes_in_flight = VEVIVI_MAX_BYTES_IN_FLIGHT;

    // Read lock-free by requests through their acceptor's hazard; setters
    // take cfg_mu among themselves.
    std::atomic<const VeviviConfig*> config{nullptr};
    std::mutex cfg_mu;
    std::vector<const VeviviConfig*> retired;  // still read by the thread that replaced them

    std::mutex mu;
    std::condition_variable cv;
    bool serving = false;
    bool stop_requested = false;
    bool closed = false;

    // Acceptors: a connection is served on the thread that accepted it; when
    // the last waiting acceptor takes one, it starts another first, so a slow
    // client or callback never holds up the next connection. Acceptors idle
    // for a while end, down to one.
    std::atomic<bool> stopping{false};
    std::atomic<int> waiting{0};    // acceptors ready to accept
    std::atomic<int> in_accept{0};  // acceptors inside accept(): the socket must stay open
    std::mutex reg_mu;              // start and end of acceptors, scans of their hazards
    std::condition_variable reg_cv;
    std::vector<std::shared_ptr<Acceptor>> acceptors;

    // Load caps: connections being served and announced body bytes being read.
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> bytes_in_flight{0};

    // Connections still waiting for their request head, oldest first. When a
    // new one finds every slot taken, the oldest of these makes room: idle
    // connections of another program never lock the page's calls out.
    struct HeadWait {
        int fd;
        bool evicted = false;
    };
    std::mutex heads_mu;
    std::list<HeadWait> heads;

    ~State();
};

}  // namespace tessal::services::webportal

namespace tessal::services::webportal::internal {

using State = VeviviHttpServer::State;

// ---- instance locks and own executables --------------------------------------

// Each system marks a lock's holder its own way; each is defined on its system only.
// Windows: the named event a process holds while it holds an instance lock.
std::string instance_event_name(int pid);
// POSIX: whether this process holds the instance lock on that file (device, inode) itself.
bool is_own_lock(std::uint64_t dev, std::uint64_t ino);
// The executable of a process; a binary replaced on disk since it started
// still names its old path.
std::optional<std::string> exe_of(const std::string& pid_dir);
// The executables that count as the station's own (default: this process's).
std::vector<std::string> own_executables();

// ---- the port's holders ------------------------------------------------------

int own_pid();
// "[1, 2]", as the reclaim logs name processes.
std::string pid_list(const std::vector<int>& pids);
// Ends the stale copies judged so, each pinned and judged again first (the
// platform's part of the reclaim); whether the port is free afterwards.
bool end_stale_copies(int port, const std::vector<int>& ours);
// Whether the port is free by then, looked at every 50 ms.
bool port_freed_within(int port, std::chrono::milliseconds within);
// Logs what holds the port, for a start that found it taken.
void log_port_holders(int port);

}  // namespace tessal::services::webportal::internal
