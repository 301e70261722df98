#pragma once
// The update server of the update-check tests: a loopback HTTPS server that
// answers every check as told and records what it was asked.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "services/upgradecheck.hpp"
#include "tests/fixtures/wine_tls.hpp"

namespace tessal::testing::update {

namespace uc = tessal::services::upgradecheck;
namespace fs = std::filesystem;
using nlohmann::json;

// The name the servers are asked by: Schannel matches no IP address against
// a certificate, so the Windows build asks for localhost.
inline std::string loopback_host() {
#ifdef _WIN32
    return "localhost";
#else
    return "127.0.0.1";
#endif
}

#ifdef _WIN32
// Under wine the TLS end is socat on the Linux side (tests/fixtures/wine_tls.hpp).
struct Cert {
    fs::path crt = tessal::tests::wine_tls::certificate();
};
#else
// A self-signed certificate for 127.0.0.1, made once per test program.
struct Cert {
    fs::path dir, crt, key;
    Cert() {
        dir = fs::temp_directory_path() / ("tessal-upgrade-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        crt = dir / "cert.pem";
        key = dir / "key.pem";
        auto r = tessal::core::process::run(
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", crt.string()},
            {.timeout = std::chrono::seconds(60)});
        if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
    }
    ~Cert() { fs::remove_all(dir); }
};
#endif

inline const Cert& cert() {
    static Cert c;
    return c;
}

// The update server: answers every check with `reply` (status, body) and
// records the query strings it was asked.
class UpdateServer {
public:
#ifdef _WIN32
    UpdateServer() {
#else
    UpdateServer() : srv_(cert().crt.c_str(), cert().key.c_str()) {
#endif
        srv_.Get("/zorv/app/release/check", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                queries_.push_back(req);
            }
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            std::lock_guard lock(mu_);
            if (!location_.empty()) {
                res.status = 302;
                res.set_header("Location", location_);
                return;
            }
            res.status = status_;
            res.set_content(body_, "application/json");
        });
#ifdef _WIN32
        port_ = tessal::tests::wine_tls::bind(srv_);
#else
        port_ = srv_.bind_to_any_port("127.0.0.1");
#endif
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        // A stop before the loop runs would be lost, and the join would wait for ever.
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UpdateServer() {
        srv_.stop();
        thread_.join();
#ifdef _WIN32
        tessal::tests::wine_tls::give_back(port_);
#endif
    }
    void reply(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    // Every check is answered 302 to location ("" answers again).
    void redirect(std::string location) {
        std::lock_guard lock(mu_);
        location_ = std::move(location);
    }
    std::string base() const { return "https://" + loopback_host() + ":" + std::to_string(port_); }
    int port() const { return port_; }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return queries_.size();
    }
    httplib::Request last() const {
        std::lock_guard lock(mu_);
        return queries_.back();
    }
    std::atomic<int> delay_ms{0};

private:
#ifdef _WIN32
    httplib::Server srv_;
#else
    httplib::SSLServer srv_;
#endif
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<httplib::Request> queries_;
    int status_ = 200;
    std::string body_ = "{}";
    std::string location_{};
};

inline std::string newer_reply(std::string url = "https://dl.example.com/tessal-2.0.0.exe") {
    return json{{"update_available", true},
                {"latest",
                 {{"version", "2.0.0"},
                  {"build_number", 7},
                  {"download_url", url},
                  {"release_notes", "<p>Faster&nbsp;printing</p>"}}}}
        .dump();
}

inline uc::UpdateCheckResult check(const UpdateServer& s, double timeout = 8.0) {
    return uc::check_for_update({.base_url = s.base(),
                                 .platform = "linux",
                                 .current_version = "1.0.0",
                                 .timeout = timeout,
                                 .ca_file = cert().crt.string()});
}

}  // namespace tessal::testing::update
