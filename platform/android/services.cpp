#include "platform/android/services.hpp"

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

namespace tessal::platform::android {

namespace {

// Off Android: no extensions; the system properties come from "/" and getprop.
class HostServices : public AndroidServices {
public:
    // Null here agrees with has_broadcast_extension() being false; make_webview_info() pairs with
    // its own flag the same way.
    std::shared_ptr<BroadcastListener> make_broadcast_listener(std::function<void(const BroadcastEvent&)>) override {
        return nullptr;
    }
    bool has_broadcast_extension() const override { return false; }
    std::shared_ptr<WebViewInfoService> make_webview_info() override { return nullptr; }
    bool has_webview_extension() const override { return false; }
    std::filesystem::path system_root() const override { return "/"; }
    std::string getprop_program() const override { return "getprop"; }
};

std::mutex services_mu;
// Callers hold services_mu while they use the returned reference, since set_services() assigns
// through it.
std::shared_ptr<AndroidServices>& current() {
    static std::shared_ptr<AndroidServices> s = std::make_shared<HostServices>();
    return s;
}

}  // namespace

std::shared_ptr<AndroidServices> services() {
    // The pointer is copied under the lock, so a caller keeps its object alive even if
    // set_services() replaces it meanwhile.
    std::lock_guard lock(services_mu);
    return current();
}

void set_services(std::shared_ptr<AndroidServices> replacement) {
    std::lock_guard lock(services_mu);
    // A null replacement brings back a fresh host version, so services() does not return null
    // after a reset.
    current() = replacement ? std::move(replacement) : std::make_shared<HostServices>();
}

// ---- fakes ----

void FakeBroadcastListener::start(const std::string& action, Done done) {
    {
        // Recorded before the outcome is known, so started() also lists attempts that
        // start_behaviour makes fail. The lock ends with this block, which lets the callbacks read
        // started() or stops().
        std::lock_guard lock(mu_);
        started_.push_back(action);
    }
    if (start_behaviour) return start_behaviour(action, std::move(done));
    done(nullptr);
}

void FakeBroadcastListener::stop(Done done) {
    {
        std::lock_guard lock(mu_);
        ++stops_;
    }
    if (stop_behaviour) return stop_behaviour(std::move(done));
    done(nullptr);
}

std::vector<std::string> FakeBroadcastListener::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

int FakeBroadcastListener::stops() const {
    std::lock_guard lock(mu_);
    return stops_;
}

void FakeWebViewInfo::get_info(std::function<void(nlohmann::json, std::exception_ptr)> done) {
    ++calls;
    if (behaviour) return behaviour(std::move(done));
    done(info, nullptr);
}

std::shared_ptr<BroadcastListener> FakeAndroidServices::make_broadcast_listener(
    std::function<void(const BroadcastEvent&)> on_broadcast) {
    if (!broadcast_extension) return nullptr;
    // Thrown before the counter moves: listeners_made counts only listeners handed out.
    if (fail_listener_construction) throw std::runtime_error("listener construction failed");
    ++listeners_made;
    // Every call hands out the same listener object, so a later call replaces the callback given
    // by an earlier one.
    listener->on_broadcast = std::move(on_broadcast);
    return listener;
}

std::shared_ptr<WebViewInfoService> FakeAndroidServices::make_webview_info() {
    if (!webview_extension) return nullptr;
    ++webviews_made;
    return webview;
}

// State shared by the page's thread and its callers; mu guards the queue, both counters and
// stopping.
struct FakePage::Loop {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t scheduled = 0;
    std::size_t finished = 0;
    bool stopping = false;
    std::thread thread;
};

FakePage::FakePage(PagePlatform platform, bool with_services)
    : platform_(platform), with_services_(with_services), loop_(std::make_unique<Loop>()) {
    // Started only after loop_ is set, because loop() locks its mutex straight away.
    loop_->thread = std::thread([this] { loop(); });
}

// Tasks still queued are run before join() returns. The page must not be destroyed from one of its
// own tasks, as the thread would then join itself.
FakePage::~FakePage() {
    {
        std::lock_guard lock(loop_->mu);
        loop_->stopping = true;
    }
    loop_->cv.notify_all();
    loop_->thread.join();
}

void FakePage::loop() {
    std::unique_lock lock(loop_->mu);
    for (;;) {
        loop_->cv.wait(lock, [this] { return loop_->stopping || !loop_->tasks.empty(); });
        // Checks the queue rather than stopping: the thread leaves only once stopping is set and
        // no task remains.
        if (loop_->tasks.empty()) return;
        auto task = std::move(loop_->tasks.front());
        loop_->tasks.pop_front();
        // The task runs unlocked, so it can queue further tasks with run_task().
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure is its own business; the loop goes on.
        }
        lock.lock();
        // Counted after the catch, so a task that threw counts as finished too; otherwise drain()
        // would wait for it forever.
        ++loop_->finished;
        loop_->cv.notify_all();
    }
}

void FakePage::run_task(std::function<void()> task) {
    {
        std::lock_guard lock(loop_->mu);
        loop_->tasks.push_back(std::move(task));
        ++loop_->scheduled;
    }
    loop_->cv.notify_all();
}

void FakePage::drain() {
    std::unique_lock lock(loop_->mu);
    // Fixes the goal at the call: with 5 scheduled and 3 finished it waits for two more, and tasks
    // queued later are not waited for. A task must not call this, since it is itself scheduled but
    // not yet finished.
    auto target = loop_->scheduled;
    loop_->cv.wait(lock, [&] { return loop_->finished >= target; });
}

bool FakePage::has_service(const NativeService& service) const {
    std::lock_guard lock(mu_);
    // Compares addresses, so an equal but separate service object does not count as present.
    for (auto& s : services_)
        if (s.get() == &service) return true;
    return false;
}

void FakePage::append_service(std::shared_ptr<NativeService> service) {
    // Fails before the list is touched, so service_count() stays as it was; update() likewise
    // leaves its count alone when told to fail.
    if (fail_append) throw std::runtime_error("append failed");
    std::lock_guard lock(mu_);
    services_.push_back(std::move(service));
}

void FakePage::update() {
    if (fail_update) throw std::runtime_error("update failed");
    std::lock_guard lock(mu_);
    ++updates_;
}

int FakePage::updates() const {
    std::lock_guard lock(mu_);
    return updates_;
}

std::size_t FakePage::service_count() const {
    std::lock_guard lock(mu_);
    return services_.size();
}

}  // namespace tessal::platform::android
