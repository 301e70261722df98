// The loopback bridge's request handling, fed through a socket pair (no TCP
// connection per input, which would run the machine out of ports): a body
// with the token is answered 200 exactly when it is a JSON object (and the
// handler gets an object of args), 400 when it is not JSON; raw request bytes
// only ever get an HTTP answer of the bridge's own statuses, and the process
// stays up. The bridge's one-pass body reading agrees with the full parser.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

#include "core/jsonread.hpp"
#include "services/webportal.hpp"
#include "services/webportal/internal.hpp"
#include "tests/fuzz/check.hpp"

namespace wp = tessal::services::webportal;
using nlohmann::json;

namespace {

std::atomic<int> calls{0};
std::atomic<bool> args_were_objects{true};

// Listens on a port only so that Host headers can name it; inputs never connect.
wp::VeviviHttpServer& server() {
    static auto* srv = new wp::VeviviHttpServer(
        [](const std::string&, const json& args, const std::optional<json>&) {
            ++calls;
            if (!args.is_object()) args_were_objects = false;
        },
        {.port = 0, .allowed_origin = "http://127.0.0.1:8069", .read_timeout = std::chrono::milliseconds(200)});
    return *srv;
}

// Writes the bytes into one end of a socket pair, lets the bridge serve the
// other end as an accepted connection, and reads its answer.
std::string exchange(const std::string& request) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // Inputs are at most a few KiB: the pair's buffer takes them whole.
    int size = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fds[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(sent == request.size());
    ::shutdown(fds[0], SHUT_WR);
    server().serve_connection(fds[1]);
    std::string answer;
    while (true) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;  // the bridge has finished: all of its answer is buffered
        char buf[4096];
        ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return answer;
}

int status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(tessal::fuzz::as_text(data + 1, size - 1));
    static const std::set<int> statuses = {200, 204, 400, 403, 404, 405, 408, 411, 413, 414, 431, 501, 503};

    if (data[0] & 1) {
        // Raw bytes as the whole request; a closed connection without an answer is allowed.
        std::string answer = exchange(body);
        if (!answer.empty()) FUZZ_CHECK(statuses.count(status_of(answer)));
        return 0;
    }
    const std::string request = "POST /dazo_vevivi?t=" + wp::vevivi_token() +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) +
                                "\r\nOrigin: http://127.0.0.1:8069\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const int before = calls.load();
    const int status = status_of(exchange(request));
    FUZZ_CHECK(statuses.count(status));
    if (!body.empty()) {
        const bool shallow_object = [&] {
            auto v = tessal::core::jsonread::parse(body, 64);
            return v && v->is_object();
        }();
        if (shallow_object && tessal::fuzz::valid_utf8(body)) {
            FUZZ_CHECK(status == 200);
            FUZZ_CHECK(calls.load() == before + 1);
        }
        if (!json::accept(body)) FUZZ_CHECK(status == 400 && calls.load() == before);
        // The one-pass reading takes only what the full parser takes, as that parser reads it.
        if (tessal::fuzz::valid_utf8(body) && wp::internal::json_depth(body, 512) <= 512)
            if (auto plain = wp::internal::read_plain_json(body))
                FUZZ_CHECK(json::accept(body) && *plain == json::parse(body));
    }
    FUZZ_CHECK(args_were_objects.load());
    return 0;
}
