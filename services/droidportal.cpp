/*
 * Finds out the System WebView's major version and turns it into the choice between the system web
 * view and Gecko. ensure_droidportal fills the caller's optional once, and use_gecko_webview later
 * reads that same value. Failures of the information call end as major 0, which is below the gate
 * and so selects Gecko. The information service is kept between calls without a lock, so the code
 * depends on running on the UI loop.
 */
#include "services/droidportal.hpp"

#include <algorithm>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tessal::services::droidportal {

namespace android = platform::android;
using nlohmann::json;

namespace {

constexpr core::logging::ModuleLogger log{"services.droidportal"};

std::shared_ptr<android::WebViewInfoService> info_svc;

// Shared by the waiting coroutine and the service's callback, so an answer that arrives after the
// time-out still finds a live object. Whoever sets `done` first decides the outcome.
struct InfoCall {
    explicit InfoCall(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    json info;
    std::exception_ptr failure;
};

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

bool use_gecko_webview(const android::PageHost& page, const std::optional<int>& android_webview_major) {
    if (!android::is_android(page.platform())) return false;
    // An undetermined major selects Gecko; once known, 109 selects Gecko and 110 the system web
    // view.
    if (!android_webview_major) return true;
    return *android_webview_major < SYSTEM_WEBVIEW_MAJOR_MIN;
}

asio::awaitable<int> ensure_droidportal(android::PageHost& page, std::optional<int>& android_webview_major,
                                        EnsureDroidportalOptions options) {
    if (!android::is_android(page.platform())) {
        android_webview_major = 999;
        co_return 999;
    }
    // A stored value ends the work here, even the 0 left by a failed call, so a failure is not
    // retried while the caller keeps the value.
    if (android_webview_major) co_return *android_webview_major;

    auto svc = android::services();
    if (!svc->has_webview_extension()) {
        log().warning("无 vexl-webview-android-gecko，假定系统 WebView 可用");
        android_webview_major = SYSTEM_WEBVIEW_MAJOR_MIN;
        co_return SYSTEM_WEBVIEW_MAJOR_MIN;
    }
    if (!info_svc) {
        info_svc = svc->make_webview_info();
        if (!info_svc) {
            log().warning("无 vexl-webview-android-gecko，假定系统 WebView 可用");
            android_webview_major = SYSTEM_WEBVIEW_MAJOR_MIN;
            co_return SYSTEM_WEBVIEW_MAJOR_MIN;
        }
        // A mounting failure is only logged: get_info is still tried, and its own failure or
        // time-out then decides.
        try {
            if (page.has_services() && !page.has_service(*info_svc)) {
                page.append_service(info_svc);
                page.update();
            }
        } catch (...) {
            log().exception("挂载 AndroidWebViewInfo 失败");
        }
    }

    // The shell waits for this call, so it gets a time-out of its own.
    auto call = std::make_shared<InfoCall>(co_await asio::this_coro::executor);
    call->timer.expires_after(options.info_timeout);
    auto service = info_svc;
    try {
        service->get_info([call](json info, std::exception_ptr failure) {
            // Posting moves the answer onto the coroutine's executor, so `done` and the results
            // are touched only there, whichever thread calls back. On the UI loop the handler
            // cannot run before the coroutine suspends, so the cancel cannot come ahead of the
            // wait.
            asio::post(call->timer.get_executor(), [call, info = std::move(info), failure]() mutable {
                if (call->done) return;
                call->done = true;
                call->info = std::move(info);
                call->failure = failure;
                call->timer.cancel();
            });
        });
    } catch (...) {
        // An exception thrown by the call itself becomes an ordinary failure and skips the wait,
        // since no answer need follow.
        call->done = true;
        call->failure = std::current_exception();
    }
    if (!call->done) {
        std::error_code ec;
        // Cancelling the timer ends this wait with an error code, which redirect_error stores
        // instead of throwing. `done`, not `ec`, tells an answer from a time-out.
        co_await call->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!call->done) {
        // Setting `done` makes the callback drop an answer that comes too late.
        call->done = true;
        call->failure = std::make_exception_ptr(
            Error(core::text::fmt("no answer within %ss", std::chrono::duration<double>(options.info_timeout).count()),
                  ErrorKind::timeout));
    }
    std::optional<std::int64_t> major;
    if (!call->failure) {
        if (!call->info.is_object()) {
            call->failure = std::make_exception_ptr(Error("web-view information is not a map", ErrorKind::invalid));
        } else {
            auto m = call->info.find("major");
            // A missing or unset major counts as 0 and not as a failure; the gate still selects
            // Gecko.
            if (m == call->info.end() || !core::text::is_set(*m)) {
                major = 0;
            } else if (m->is_number() || m->is_string()) {
                major = core::text::int_of(*m);
            }
            if (!major)
                call->failure = std::make_exception_ptr(Error("web-view major is not a number", ErrorKind::invalid));
        }
    }
    if (call->failure) {
        log().warning("WebView get_info 失败: %s → 走 Gecko", failure_text(call->failure));
        android_webview_major = 0;
        co_return 0;
    }
    // Clamping comes before the narrowing to int: -5 becomes 0 and 5000000000 becomes 1073741824.
    int value = static_cast<int>(std::clamp<std::int64_t>(*major, 0, 1 << 30));
    android_webview_major = value;
    auto entry = [&](const char* key) -> std::optional<std::string> {
        auto it = call->info.find(key);
        if (it == call->info.end()) return std::nullopt;
        return core::text::text_of(*it);
    };
    log().info("System WebView package=%s version=%s major=%s gate=%s", entry("package"), entry("versionName"), value,
               value < SYSTEM_WEBVIEW_MAJOR_MIN ? "gecko" : "system");
    co_return value;
}

namespace detail {
void reset() { info_svc.reset(); }
}  // namespace detail

}  // namespace tessal::services::droidportal
