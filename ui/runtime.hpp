#pragma once
// The logic runtime: the UI loop (an io_context run by one thread), the worker
// pool, the connection to the client and the one page of that connection.
#include <atomic>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>

#include "ui/page.hpp"
#include "ui/transport.hpp"

namespace tessal::ui {

struct RuntimeOptions {
    std::size_t workers = 8;
};

class Runtime {
public:
    explicit Runtime(std::shared_ptr<transport::Endpoint> endpoint, RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The page entry: runs on the UI loop once the client has said it is ready.
    void start(std::function<void(Page&)> main);
    // Runs the UI loop on this thread until stop() or until the client goes.
    void run();
    void stop();
    // Waits for the jobs running on workers and drops those not begun. Whatever
    // a running job reaches through (the application, its screens) must stay
    // until this returns; the destructor does the same.
    void stop_workers();
    // The page cannot be served: keeps the first failure and stops the loop.
    // The page entry's own failure ends up here too.
    void fail(std::exception_ptr failure);
    std::exception_ptr failure() const;

    asio::io_context& loop() { return loop_; }
    Page& page() { return *page_; }
    // Worker jobs handed out and not yet finished (run_thread and to_thread).
    std::size_t busy_workers() const { return busy_.load(); }
    bool client_gone() const { return gone_.load(); }
    bool on_loop() { return loop_.get_executor().running_in_this_thread(); }

    void send(const json& msg);
    void post_to_pool(std::function<void()> fn);

private:
    void drain();

    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool pool_;
    std::shared_ptr<transport::Endpoint> endpoint_;
    std::unique_ptr<Page> page_;
    std::function<void(Page&)> main_;
    std::atomic<std::size_t> busy_{0};
    std::atomic<bool> gone_{false};
    std::atomic<bool> drain_posted_{false};
    bool started_ = false;
    mutable std::mutex failure_mu_;
    std::exception_ptr failure_;
};

struct AppOptions {
    std::size_t workers = 8;
};

// Developer mode: listens on 127.0.0.1:port, waits for a client and runs the
// page entry with it until the client goes. Returns 0, or 1 when the page failed.
int serve_socket(std::function<void(Page&)> main, std::uint16_t port, AppOptions options = {});

}  // namespace tessal::ui
