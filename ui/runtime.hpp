#pragma once
// The logic runtime: the UI loop (an io_context run by one thread), the worker
// pool, the connection to the client and the one page of that connection.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "ui/page.hpp"
#include "ui/transport.hpp"

namespace tessal::ui {

namespace detail {

// Worker threads started as work comes: a job goes to an idle worker, and a
// new one starts only when none is idle and fewer than `max` run. A station
// that never has more than two jobs at once keeps two threads, and two malloc
// arenas, instead of a full pool's.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);
    // Jobs not started are dropped, and no more are taken.
    void stop();
    // Waits for the running jobs; call after stop().
    void join();
    std::size_t threads() const;
    std::size_t idle() const;

private:
    void work();

    const std::size_t max_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace detail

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
    // The page cannot be served: keeps the first failure and stops the loop.
    // The page entry's own failure ends up here too.
    void fail(std::exception_ptr failure);
    std::exception_ptr failure() const;

    asio::io_context& loop() { return loop_; }
    Page& page() { return *page_; }
    // Worker jobs handed out and not yet finished (run_thread and to_thread).
    std::size_t busy_workers() const { return busy_.load(); }
    // Worker threads started so far.
    std::size_t worker_threads() const { return pool_.threads(); }
    bool client_gone() const { return gone_.load(); }
    bool on_loop() { return loop_.get_executor().running_in_this_thread(); }

    void send(const json& msg);
    void post_to_pool(std::function<void()> fn);

private:
    void drain();

    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    detail::WorkerPool pool_;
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
