/*
 * Runs the logic of one page on an asio loop, fed by a transport endpoint. The endpoint's wake
 * posts drain() to the loop, and drain() decodes the waiting messages and hands them to the page.
 * start() installs that wake, so it comes before run().
 */
#include "ui/runtime.hpp"

#include "core/logging.hpp"
#include "ui/protocol.hpp"

namespace tessal::ui {

namespace {
constexpr core::logging::ModuleLogger vexl_log{"vexl"};
constexpr core::logging::ModuleLogger tlog{"vexl_transport"};
}  // namespace

Runtime::Runtime(std::shared_ptr<transport::Endpoint> endpoint, RuntimeOptions options)
    : guard_(asio::make_work_guard(loop_)),
      pool_(options.workers ? options.workers : 1),
      endpoint_(std::move(endpoint)) {
    asio::use_service<detail::LoopService>(loop_).runtime = this;
    page_.reset(new Page(*this));
}

Runtime::~Runtime() {
    // The wake captures this, so it is taken away before anything is torn down.
    endpoint_->set_wake(nullptr);
    endpoint_->close();
    stop_workers();
    {
        std::lock_guard lk(page_->calls_mu_);
        page_->calls_.clear();
    }
    asio::use_service<detail::LoopService>(loop_).runtime = nullptr;
}

void Runtime::start(std::function<void(Page&)> main) {
    main_ = std::move(main);
    endpoint_->set_wake([this] {
        // A burst of wakes posts one drain.
        if (!drain_posted_.exchange(true)) asio::post(loop_, [this] { drain(); });
    });
}

void Runtime::drain() {
    // Cleared before reading: a message that comes in after the last receive() then posts a new
    // drain instead of being left waiting.
    drain_posted_ = false;
    while (auto text = endpoint_->receive()) {
        json m;
        try {
            m = protocol::decode(*text);
        } catch (const std::exception& e) {
            tlog().warning("dropped a UI message: %s", e.what());
            continue;
        }
        page_->handle_message(m);
        // The page sees the ready message before its entry runs, and a second ready does not run
        // the entry again.
        if (m["op"] == protocol::op::READY && !started_) {
            started_ = true;
            try {
                if (main_) main_(*page_);
            } catch (...) {
                vexl_log().exception("page entry failed");
                // A page that could not be set up is not served half built.
                fail(std::current_exception());
                return;
            }
            page_->update();
        }
    }
    // More than one drain may find the endpoint closed; the exchange lets one of them report it.
    if (endpoint_->closed() && !gone_.exchange(true)) {
        tlog().info("UI client gone");
        page_->client_gone();
        guard_.reset();
        loop_.stop();
    }
}

void Runtime::run() {
    // A stopped io_context returns from run() at once until it is restarted.
    loop_.restart();
    loop_.run();
}

void Runtime::stop() { loop_.stop(); }

void Runtime::stop_workers() {
    pool_.stop();
    pool_.join();
}

void Runtime::fail(std::exception_ptr failure) {
    {
        std::lock_guard lk(failure_mu_);
        if (!failure_) failure_ = std::move(failure);
    }
    loop_.stop();
}

std::exception_ptr Runtime::failure() const {
    std::lock_guard lk(failure_mu_);
    return failure_;
}

void Runtime::send(const json& msg) {
    if (!endpoint_->send(protocol::encode(msg))) tlog().debug("UI message not sent: connection closed");
}

void Runtime::post_to_pool(std::function<void()> fn) {
    // Counted before posting, so busy_workers() cannot read 0 while the job waits for a thread.
    ++busy_;
    asio::post(pool_, [this, fn = std::move(fn)] {
        // The destructor lowers the count even when the job throws.
        struct Done {
            std::atomic<std::size_t>& n;
            ~Done() { --n; }
        } done{busy_};
        fn();
    });
}

int serve_socket(std::function<void(Page&)> main, std::uint16_t port, AppOptions options) {
    transport::SocketServer server(port);
    auto ep = server.accept();
    if (!ep) return 1;
    Runtime rt(ep, {.workers = options.workers});
    rt.start(std::move(main));
    rt.run();
    return rt.failure() ? 1 : 0;
}

}  // namespace tessal::ui
