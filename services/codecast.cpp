/*
 * Turns scanner broadcasts from an Android page into a queue of text codes. start_listen settles
 * the action and the extra names, creates the listener if needed and starts it on the UI loop;
 * from then on on_broadcast picks a code out of each event and hands it to push_code, and
 * consumers take it with pop_code or wait_code. bind_page has to come first for a native listener
 * to be made, otherwise start_listen only marks itself as running. The queue and the listener
 * state have separate locks that are not held together, so consumers do not wait on a start or
 * stop.
 */
#include "services/codecast.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/android_devices/handheld_scanner/hikvision.hpp"
#include "core/logging.hpp"
#include "core/jsonread.hpp"
#include "core/text.hpp"

namespace tessal::services::codecast {

namespace text = core::text;
namespace android = platform::android;
namespace hikvision = core::android_devices::handheld_scanner::hikvision;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr core::logging::ModuleLogger log{"services.codecast"};

// ---- the queue: one lock, one condition, the 64 most recent codes ----
std::mutex queue_mu;
std::condition_variable queue_cond;
// Oldest at the front. Entries are trimmed and not blank, which push_code ensures; repeated scans
// are kept as separate entries.
std::deque<std::string> codes;

// ---- the listener state (short holds only; never across a wait) ----
std::mutex state_mu;
std::shared_ptr<android::PageHost> page_;
// Made once by ensure_native and reused across stop and start until detail::reset drops it.
std::shared_ptr<android::BroadcastListener> native_;
// Can be true without a working native listener: start_listen sets it even when no extension or
// page is there, and native_armed_ then stays false.
bool listening_ = false;
std::string listen_action_;
bool native_armed_ = false;
std::string barcode_extra_ = hikvision::DEFAULT_BARCODE_EXTRA;
std::string ocr_extra_ = hikvision::DEFAULT_OCR_EXTRA;
// Lets one caller at a time create the listener, so two starts cannot make two. It is taken before
// state_mu and held across the calls into the page, which state_mu must not be.
std::mutex native_create_mu;

// A one-shot event shared between a caller and what it scheduled on the UI loop.
struct OneShot {
    std::mutex mu;
    std::condition_variable cv;
    bool set_ = false;
    bool ok = false;  // the start's result, read once `set_` is seen
    void set(bool result = false) {
        {
            std::lock_guard lock(mu);
            set_ = true;
            ok = result;
        }
        cv.notify_all();
    }
    // True when set within `seconds`; `ok` is copied out under the lock.
    bool wait_for(double seconds, bool* result = nullptr) {
        std::unique_lock lock(mu);
        // The predicate covers both a set() that came before the wait and a spurious wake-up.
        // After a time-out the copied result is false, as ok starts out false.
        bool done = cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
        if (result) *result = ok;
        return done;
    }
};

// A value worth taking as a code: blank texts are not.
bool usable(const ordered_json& v) {
    if (v.is_string()) return !text::trim(v.get_ref<const std::string&>()).empty();
    return text::is_set(v);
}

// The returned pointer refers into obj and is good only while obj lives unchanged.
const ordered_json* find_key(const ordered_json& obj, const std::string& key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string keys_text(const ordered_json& obj) {
    std::string out = "[";
    bool first = true;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!first) out += ", ";
        out += "'" + it.key() + "'";
        first = false;
    }
    return out + "]";
}

}  // namespace

// ---- queue ----

void push_code(const std::string& code) {
    std::string c = text::trim(code);
    if (c.empty()) return;
    {
        std::lock_guard lock(queue_mu);
        // Append first, then trim from the front: with a limit of 64, the 65th waiting code pushes
        // out the oldest, so a stalled consumer loses old scans and not the newest.
        codes.push_back(c);
        while (codes.size() > detail::MAX_QUEUE) codes.pop_front();
    }
    // Signalled after the lock is released, so a woken waiter does not run straight into it.
    queue_cond.notify_all();
    log().info("扫描入队 len=%s preview=%s", text::utf8_length(c), text::utf8_prefix(c, 32));
}

std::string pop_code() {
    std::lock_guard lock(queue_mu);
    // An empty string can only mean an empty queue, because push_code lets no blank code in.
    if (codes.empty()) return "";
    std::string c = std::move(codes.front());
    codes.pop_front();
    return c;
}

void clear_codes() {
    std::lock_guard lock(queue_mu);
    codes.clear();
}

std::optional<std::string> wait_code(double timeout) {
    // The deadline is fixed once on the steady clock, so wake-ups that yield no code do not
    // lengthen the wait. A timeout of 0 or below still waits 0.1 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(std::max(timeout, 0.1)));
    std::unique_lock lock(queue_mu);
    while (codes.empty()) {
        // The queue is looked at again after a time-out, so a code that arrived right at the
        // deadline is still returned. A waiter woken after another consumer took the code goes
        // back to waiting.
        if (queue_cond.wait_until(lock, deadline) == std::cv_status::timeout && codes.empty()) return std::nullopt;
    }
    std::string c = std::move(codes.front());
    codes.pop_front();
    return c;
}

bool is_listening() {
    std::lock_guard lock(state_mu);
    return listening_;
}

// ---- settings ----

BroadcastSettings broadcast_cfg_from_service_parameter(const json& parameter) {
    BroadcastSettings cfg = hikvision::default_broadcast_parameter();
    if (!parameter.is_object()) return cfg;
    auto b = parameter.find("broadcast");
    // The settings may sit under "broadcast" or directly in the parameter. Once a nested object is
    // there it is the only source: outer keys are then ignored, even those it lacks.
    const json& source = (b != parameter.end() && b->is_object()) ? *b : parameter;
    // A missing, non-string or blank value leaves the default in place.
    auto take = [&](const char* key, std::string& into) {
        auto it = source.find(key);
        if (it == source.end() || !it->is_string()) return;
        std::string v = text::trim(it->get_ref<const std::string&>());
        if (!v.empty()) into = v;
    };
    take("broadcast_action", cfg.broadcast_action);
    take("barcode_extra", cfg.barcode_extra);
    take("ocr_extra", cfg.ocr_extra);
    return cfg;
}

// ---- listener ----

void bind_page(std::shared_ptr<android::PageHost> page) {
    std::lock_guard lock(state_mu);
    page_ = std::move(page);
}

namespace {

std::shared_ptr<android::BroadcastListener> ensure_native() {
    std::lock_guard create(native_create_mu);
    std::shared_ptr<android::PageHost> page;
    {
        std::lock_guard lock(state_mu);
        // A caller that waited on native_create_mu finds the finished listener here.
        if (native_) return native_;
        page = page_;
    }
    auto svc = android::services();
    if (!svc->has_broadcast_extension()) {
        log().warning("未安装 vexl-android-broadcast，仅队列 API 可用");
        return nullptr;
    }
    if (!page) return nullptr;
    auto native = svc->make_broadcast_listener([](const android::BroadcastEvent& e) { detail::on_broadcast(e); });
    if (!native) return nullptr;
    {
        std::lock_guard lock(state_mu);
        native_ = native;
    }
    try {
        // A failure to attach is logged and the listener is still returned, as it has already been
        // stored for later calls.
        if (page->has_services() && !page->has_service(*native)) page->append_service(native);
    } catch (...) {
        log().exception("挂载 AndroidBroadcastListen 到 page.services 失败");
    }
    log().info("AndroidBroadcastListen 已创建");
    return native;
}

std::string barcode_extra() {
    std::lock_guard lock(state_mu);
    return barcode_extra_;
}

}  // namespace

namespace detail {

void on_broadcast(const android::BroadcastEvent& event) {
    // A private copy, because JSON text is replaced by its parsed object below.
    ordered_json data = event.data;
    if (data.is_string()) {
        std::string s = text::trim(data.get_ref<const std::string&>());
        if (!s.empty()) {
            // Text that does not open with a brace is the code itself, such as "6901234567890".
            // Text that does but fails to parse is also queued whole, so an odd barcode is not
            // lost.
            if (s.front() != '{') return push_code(s);
            // Bounded: the value is printed and searched afterwards.
            auto parsed = core::jsonread::parse_ordered(s);
            if (!parsed) return push_code(s);
            data = std::move(*parsed);
        }
    }
    if (!data.is_object()) {
        log().warning("on_broadcast 未知 data type=%r", std::string(data.type_name()));
        return;
    }
    const ordered_json& top = data;
    // Stands in for missing extras, so the lookups need no null checks; static, so the reference
    // stays valid.
    static const ordered_json empty = ordered_json::object();
    const ordered_json* ex = find_key(top, "extras");
    const ordered_json& extras = (ex && ex->is_object()) ? *ex : empty;

    std::string barcode, ocr;
    {
        // The names are copied so that the search and push_code run without the lock, while
        // start_listen may change them.
        std::lock_guard lock(state_mu);
        barcode = barcode_extra_;
        ocr = ocr_extra_;
    }
    const ordered_json* code = nullptr;
    // Order decides: top-level keys first, then the configured extras, then the fixed names. For
    // {"code":" ","extras":{"barcode":"A1"}} the blank "code" is passed over and "A1" is found at
    // the last entry.
    const std::pair<const ordered_json*, std::string> candidates[] = {
        {&top, "code"},        {&top, "ScanCode"}, {&extras, barcode},      {&extras, ocr},
        {&extras, "ScanCode"}, {&extras, "code"},  {&extras, "BROAD_CODE"}, {&extras, "SCAN_RESULT_CODE"},
        {&extras, "barcode"},
    };
    // A blank value does not end the search: the scan may sit under a later key.
    for (const auto& [obj, key] : candidates) {
        const ordered_json* v = find_key(*obj, key);
        if (v && usable(*v)) {
            code = v;
            break;
        }
    }
    if (!code) {
        const ordered_json* action = find_key(top, "action");
        // Last resort when no known key holds a code: any number, or text that is neither the
        // event's own action nor starts with "com.". In
        // {"action":"scan.DONE","extras":{"value":"A1"}} the action is skipped, the nested object
        // is no text, and "A1" is taken.
        auto acceptable = [&](const ordered_json& v) {
            if (v.is_number()) return true;
            if (!v.is_string()) return false;
            const auto& s = v.get_ref<const std::string&>();
            if (text::trim(s).empty()) return false;
            if (action && action->is_string() && action->get_ref<const std::string&>() == s) return false;
            return s.rfind("com.", 0) != 0;
        };
        // Top level before extras, each in the order its keys were written, so the first
        // acceptable value wins.
        for (const ordered_json* obj : {&top, &extras}) {
            for (auto it = obj->begin(); it != obj->end() && !code; ++it)
                if (acceptable(*it)) code = &*it;
            if (code) break;
        }
    }
    if (!code) {
        log().warning("on_broadcast 无条码 top_keys=%s extras_keys=%s data=%r", keys_text(top), keys_text(extras),
                      top.dump());
        return;
    }
    push_code(text::text_of(*code));
}

std::string listen_action() {
    std::lock_guard lock(state_mu);
    return listen_action_;
}

bool native_armed() {
    std::lock_guard lock(state_mu);
    return native_armed_;
}

void reset() {
    {
        std::lock_guard lock(state_mu);
        // Drops the references without asking the listener to stop; a caller that wants it stopped
        // calls stop_listen first.
        page_.reset();
        native_.reset();
        listening_ = false;
        listen_action_.clear();
        native_armed_ = false;
        barcode_extra_ = hikvision::DEFAULT_BARCODE_EXTRA;
        ocr_extra_ = hikvision::DEFAULT_OCR_EXTRA;
    }
    // Called once state_mu is released, so the two locks are not nested.
    clear_codes();
}

}  // namespace detail

namespace {

// Mounts the listener on the page and starts it for the action; whether it
// answered ready within wait_s seconds.
bool arm_native(std::shared_ptr<android::PageHost> page, std::shared_ptr<android::BroadcastListener> native,
                const std::string& act, double wait_s) {
    // Shared with the UI task, which may run after the wait below has given up and must still find
    // a live object.
    auto mount = std::make_shared<OneShot>();
    page->run_task([page, mount] {
        try {
            page->update();
        } catch (...) {
            log().exception("page.update 挂载 AndroidBroadcastListen 失败");
        }
        // Set after a failed update too, so the waiter is not held for the full three seconds.
        mount->set();
    });
    // The answer is not looked at: after at most three seconds the start is tried anyway.
    mount->wait_for(3.0);

    auto ready = std::make_shared<OneShot>();
    {
        std::lock_guard lock(state_mu);
        // Cleared before the start, so that a start_listen running alongside does not take its
        // early return on a stale true.
        native_armed_ = false;
    }
    page->run_task([native, act, ready] {
        // Both ways of failing end here: an error passed to the callback and an exception thrown
        // by start itself. Either one wakes the waiter with false.
        auto finished = [act, ready](std::exception_ptr failure) {
            if (!failure) return ready->set(true);
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                log().exception("原生广播 start 失败 action=%s", act);
            }
            ready->set(false);
        };
        try {
            native->start(act, finished);
        } catch (...) {
            finished(std::current_exception());
        }
    });
    bool armed = false;
    // An answer that comes after the time-out only reaches the shared OneShot; the call has
    // already reported the listener as not armed.
    if (!ready->wait_for(wait_s, &armed)) {
        log().warning("原生广播 start 等待超时 action=%s wait_s=%s", act, wait_s);
        armed = false;
    }
    return armed;
}

}  // namespace

void start_listen(const StartListenOptions& options) {
    BroadcastSettings cfg = broadcast_cfg_from_service_parameter(options.parameter);
    // An explicit, non-empty option wins and is used as given; only the configured value is
    // trimmed.
    auto pick = [](const std::optional<std::string>& given, const std::string& configured) {
        return (given && !given->empty()) ? *given : text::trim(configured);
    };
    std::string act = pick(options.action, cfg.broadcast_action);
    std::string barcode = pick(options.barcode_extra, cfg.barcode_extra);
    std::string ocr = pick(options.ocr_extra, cfg.ocr_extra);

    bool stop_first = false;
    {
        std::lock_guard lock(state_mu);
        // Stored ahead of the early return, so calling again with the same action can change the
        // extra names while the listener keeps running.
        barcode_extra_ = barcode.empty() ? hikvision::DEFAULT_BARCODE_EXTRA : barcode;
        ocr_extra_ = ocr.empty() ? hikvision::DEFAULT_OCR_EXTRA : ocr;
        // Being marked as listening is not enough: without an armed listener a repeated call goes
        // on and tries to start it again.
        if (listening_ && listen_action_ == act && native_armed_) return;
        stop_first = listening_ && listen_action_ != act;
    }
    // Must happen outside the block above, since stop_listen locks state_mu itself and the mutex
    // is not recursive.
    if (stop_first) stop_listen();

    std::shared_ptr<android::BroadcastListener> native;
    try {
        native = ensure_native();
    } catch (...) {
        // A listener that could not even be made is not listening.
        std::lock_guard lock(state_mu);
        listening_ = false;
        listen_action_.clear();
        native_armed_ = false;
        throw;
    }
    std::shared_ptr<android::PageHost> page;
    {
        std::lock_guard lock(state_mu);
        page = page_;
    }

    bool armed = false;
    if (!native || !page) {
        {
            std::lock_guard lock(state_mu);
            native_armed_ = false;
        }
        log().warning("无原生广播监听，start_listen 仅标记运行（action=%s）", act);
    } else {
        // The larger value wins: with wait_ready set, a ready_timeout of 5 becomes 12 seconds and
        // 20 stays 20; without it the floor is 0.5.
        const double wait_s = std::max(options.ready_timeout, options.wait_ready ? 12.0 : 0.5);
        armed = arm_native(page, native, act, wait_s);
        {
            std::lock_guard lock(state_mu);
            native_armed_ = armed;
        }
        if (!armed) {
            log().warning("原生广播未就绪 action=%s（Zendra 扩展可能未打进 APK）", act);
            // A listener whose start failed or never answered is not listening;
            // the next start_listen tries again.
            std::lock_guard lock(state_mu);
            listening_ = false;
            listen_action_.clear();
            return;
        }
    }

    {
        std::lock_guard lock(state_mu);
        // Reached with an armed listener or with none at all; a failed start has returned above,
        // so the action is not recorded for it.
        listen_action_ = act;
        listening_ = true;
    }
    log().info("扫描广播监听已开 action=%s barcode_extra=%s native_armed=%s wait_ready=%s", act, barcode_extra(), armed,
               options.wait_ready);
}

void stop_listen() {
    std::shared_ptr<android::BroadcastListener> native;
    std::shared_ptr<android::PageHost> page;
    {
        std::lock_guard lock(state_mu);
        // Copied out so that run_task is called without the lock. native_ itself is kept, ready
        // for the next start.
        native = native_;
        page = page_;
    }
    if (native && page) {
        // Only queued, not awaited: the state below is cleared at once, and a failing stop is
        // logged without reaching the caller. The task holds its own reference, so the listener
        // outlives a reset.
        page->run_task([native] {
            auto finished = [](std::exception_ptr failure) {
                if (!failure) return;
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    log().exception("原生广播 stop 失败");
                }
            };
            try {
                native->stop(finished);
            } catch (...) {
                finished(std::current_exception());
            }
        });
    }
    {
        std::lock_guard lock(state_mu);
        listening_ = false;
        listen_action_.clear();
        native_armed_ = false;
    }
    log().info("扫描广播监听已停");
}

}  // namespace tessal::services::codecast
