#pragma once
// The Android facilities the station uses, behind a layer of our own: the UI
// page as the Android services see it, the broadcast listener and the web-view
// information service of the UI framework's Android extensions, and where the
// system properties are read from. Elsewhere the extensions are simply absent.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::platform::android {

enum class PagePlatform { other, android, android_tv };

inline bool is_android(PagePlatform p) { return p == PagePlatform::android || p == PagePlatform::android_tv; }

// A non-visual service that lives in the page's list of services.
class NativeService {
public:
    virtual ~NativeService() = default;
};

// Completion of an asynchronous operation: null on success, else the failure.
using Done = std::function<void(std::exception_ptr)>;

// The UI page, as far as the Android services use it.
class PageHost {
public:
    virtual ~PageHost() = default;
    virtual PagePlatform platform() const = 0;
    // Whether the page has a list of services at all.
    virtual bool has_services() const = 0;
    virtual bool has_service(const NativeService& service) const = 0;
    virtual void append_service(std::shared_ptr<NativeService> service) = 0;
    // Sends the pending changes to the UI client; mounts services appended since.
    virtual void update() = 0;
    // Schedules `task` on the UI loop; callable from any thread.
    virtual void run_task(std::function<void()> task) = 0;
};

// One received broadcast: `data` is null when the event carries none.
struct BroadcastEvent {
    nlohmann::ordered_json data;
};

class BroadcastListener : public NativeService {
public:
    // Both run on the UI loop and call `done` when finished (possibly later).
    virtual void start(const std::string& action, Done done) = 0;
    virtual void stop(Done done) = 0;
};

class WebViewInfoService : public NativeService {
public:
    // Calls `done` once with the information map, or with a failure.
    virtual void get_info(std::function<void(nlohmann::json info, std::exception_ptr failure)> done) = 0;
};

class AndroidServices {
public:
    virtual ~AndroidServices() = default;
    // None when the broadcast extension is not installed; throws when construction fails.
    virtual std::shared_ptr<BroadcastListener> make_broadcast_listener(
        std::function<void(const BroadcastEvent&)> on_broadcast) = 0;
    virtual bool has_broadcast_extension() const = 0;
    // None when the web-view extension is not installed.
    virtual std::shared_ptr<WebViewInfoService> make_webview_info() = 0;
    virtual bool has_webview_extension() const = 0;
    // The folder that holds system/build.prop ("/" on a device).
    virtual std::filesystem::path system_root() const = 0;
    // The property tool, looked up on PATH when it has no "/".
    virtual std::string getprop_program() const = 0;
};

// The process's Android services: the device's on Android, on other systems
// one without extensions that reads "/" and runs "getprop".
std::shared_ptr<AndroidServices> services();
// Replaces them (tests; the Android client host). None restores the default.
void set_services(std::shared_ptr<AndroidServices> replacement);

// ---- fakes for tests ----

class FakeBroadcastListener : public BroadcastListener {
public:
    std::function<void(const BroadcastEvent&)> on_broadcast;
    // How start and stop answer: by default at once and successfully.
    std::function<void(const std::string& action, Done done)> start_behaviour;
    std::function<void(Done done)> stop_behaviour;

    void start(const std::string& action, Done done) override;
    void stop(Done done) override;
    std::vector<std::string> started() const;
    int stops() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> started_;
    int stops_ = 0;
};

class FakeWebViewInfo : public WebViewInfoService {
public:
    // How get_info answers: by default with `info` at once.
    nlohmann::json info = nlohmann::json::object();
    std::function<void(std::function<void(nlohmann::json, std::exception_ptr)>)> behaviour;
    int calls = 0;
    void get_info(std::function<void(nlohmann::json, std::exception_ptr)> done) override;
};

class FakeAndroidServices : public AndroidServices {
public:
    bool broadcast_extension = true;
    bool webview_extension = true;
    bool fail_listener_construction = false;
    std::filesystem::path root = "/nonexistent";
    std::string getprop = "getprop";
    std::shared_ptr<FakeBroadcastListener> listener = std::make_shared<FakeBroadcastListener>();
    std::shared_ptr<FakeWebViewInfo> webview = std::make_shared<FakeWebViewInfo>();
    int listeners_made = 0;
    int webviews_made = 0;

    std::shared_ptr<BroadcastListener> make_broadcast_listener(
        std::function<void(const BroadcastEvent&)> on_broadcast) override;
    bool has_broadcast_extension() const override { return broadcast_extension; }
    std::shared_ptr<WebViewInfoService> make_webview_info() override;
    bool has_webview_extension() const override { return webview_extension; }
    std::filesystem::path system_root() const override { return root; }
    std::string getprop_program() const override { return getprop; }
};

// A page whose UI loop is a thread of its own, so that callers may block on it.
class FakePage : public PageHost {
public:
    explicit FakePage(PagePlatform platform = PagePlatform::android, bool with_services = true);
    ~FakePage() override;
    PagePlatform platform() const override { return platform_; }
    bool has_services() const override { return with_services_; }
    bool has_service(const NativeService& service) const override;
    void append_service(std::shared_ptr<NativeService> service) override;
    void update() override;
    void run_task(std::function<void()> task) override;

    bool fail_append = false;
    bool fail_update = false;
    int updates() const;
    std::size_t service_count() const;
    // Waits until every task scheduled so far has run.
    void drain();

private:
    void loop();
    PagePlatform platform_;
    bool with_services_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<NativeService>> services_;
    int updates_ = 0;
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace tessal::platform::android
