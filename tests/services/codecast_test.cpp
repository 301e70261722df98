/*
 * Drives the scanner code queue and the broadcast listener that feeds it through fake Android
 * services, checking both results and exact log lines. The fixture resets the module before and
 * after each test, because the free functions under test share one queue, one page and one
 * listener. Codes enter by push_code or by a broadcast and leave through pop_code or wait_code.
 * Listening and armed are separate states: a start may mark the first without the second, and a
 * later start arms once a page is bound.
 */
#include "services/codecast.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/logging.hpp"

namespace cc = tessal::services::codecast;
namespace android = tessal::platform::android;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Keeps log messages for comparison. The mutex is needed because codes are pushed and awaited on
// different threads, so a record may arrive while the test thread reads the list.
struct CodecastCapture : tessal::core::logging::Handler {
    std::mutex mu;
    std::vector<std::string> lines;
    void emit(const tessal::core::logging::Record& r) override {
        std::lock_guard lock(mu);
        lines.push_back(r.message);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        // Hands out the lines and leaves the list empty, so each call returns what was logged
        // since the previous one. Tests also call it just to discard earlier lines.
        return std::exchange(lines, {});
    }
};

class Codecast : public ::testing::Test {
protected:
    void SetUp() override {
        cc::detail::reset();
        fake = std::make_shared<android::FakeAndroidServices>();
        android::set_services(fake);
        logger.set_level(tessal::core::logging::INFO);
        logger.add_handler(cap);
    }
    void TearDown() override {
        // The handler comes off before the reset, so nothing logged during clean-up is captured,
        // and the named logger does not go on feeding this capture in later tests.
        logger.remove_handler(cap);
        cc::detail::reset();
        android::set_services(nullptr);
    }
    std::vector<std::string> drain_codes() {
        std::vector<std::string> out;
        // pop_code reports an empty queue as an empty string. That can end the loop because blank
        // codes are refused on entry.
        for (auto c = cc::pop_code(); !c.empty(); c = cc::pop_code()) out.push_back(c);
        return out;
    }
    std::shared_ptr<android::FakeAndroidServices> fake;
    std::shared_ptr<CodecastCapture> cap = std::make_shared<CodecastCapture>();
    tessal::core::logging::Logger& logger = tessal::core::logging::get_logger("services.codecast");
};

}  // namespace

TEST_F(Codecast, QueueKeepsTheMostRecentCodesInOrder) {
    // The queue holds 64 codes: the 65th push drops C1, so C2 comes out first and C3 to C65, 63
    // codes, remain.
    for (int i = 1; i <= 65; ++i) cc::push_code("C" + std::to_string(i));
    EXPECT_EQ(cc::pop_code(), "C2");
    auto rest = drain_codes();
    ASSERT_EQ(rest.size(), 63u);
    EXPECT_EQ(rest.back(), "C65");
    EXPECT_EQ(cc::pop_code(), "");

    cap->take();
    // Empty and whitespace-only codes are neither queued nor logged. Others are trimmed, and a
    // repeated code is kept as a second entry.
    cc::push_code("");
    cc::push_code(" \t ");
    cc::push_code("  abc \n");
    cc::push_code("abc");
    // Length and preview count characters, not bytes. Putting two Chinese characters and an A in
    // place of three x's leaves 40 characters in 44 bytes; the preview stops after 32, the three
    // new ones and 29 x's.
    std::string forty(40, 'x');
    forty.replace(0, 3, "条码A");
    cc::push_code(forty);
    EXPECT_EQ(drain_codes(), (std::vector<std::string>{"abc", "abc", forty}));
    auto lines = cap->take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "扫描入队 len=3 preview=abc");
    EXPECT_EQ(lines[2], "扫描入队 len=40 preview=条码A" + std::string(29, 'x'));

    cc::push_code("old");
    cc::clear_codes();
    EXPECT_FALSE(cc::wait_code(0).has_value());
}

TEST_F(Codecast, WaitCodeAcrossThreads) {
    cc::push_code("ready");
    EXPECT_EQ(cc::wait_code(0), "ready");

    // A zero or negative time-out still waits at least 100 ms on an empty queue before giving up.
    for (double t : {0.0, -5.0}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(cc::wait_code(t).has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    }

    auto waiter = std::async(std::launch::async, [] { return cc::wait_code(10.0); });
    // The pause gives the waiter time to block on the empty queue. Should it start late, it finds
    // the code already queued and the result is the same.
    std::this_thread::sleep_for(50ms);
    cc::push_code("late");
    EXPECT_EQ(waiter.get(), "late");
    EXPECT_EQ(cc::pop_code(), "");

    // Two waiters, one code: one gets it, the other runs to its own deadline.
    auto a = std::async(std::launch::async, [] { return cc::wait_code(0.5); });
    auto b = std::async(std::launch::async, [] { return cc::wait_code(0.5); });
    std::this_thread::sleep_for(50ms);
    cc::push_code("one");
    auto ra = a.get(), rb = b.get();
    // Inequality of the two flags demands exactly one winner without saying which, as that depends
    // on scheduling.
    EXPECT_NE(ra.has_value(), rb.has_value());
    EXPECT_EQ(ra.value_or(rb.value_or("")), "one");
}

TEST_F(Codecast, SettingsResolution) {
    cc::BroadcastSettings defaults{"com.service.scanner.data", "ScanCode", "ScanOcrPhone"};
    EXPECT_EQ(cc::broadcast_cfg_from_service_parameter(nullptr), defaults);
    EXPECT_EQ(cc::broadcast_cfg_from_service_parameter(json{{"other", 1}}), defaults);
    // Each field is resolved by itself: the action is trimmed to a.b, while the blank
    // barcode_extra and the numeric ocr_extra fall back to their defaults.
    EXPECT_EQ(cc::broadcast_cfg_from_service_parameter(
                  json{{"broadcast", {{"broadcast_action", "  a.b  "}, {"barcode_extra", "  "}, {"ocr_extra", 5}}}}),
              (cc::BroadcastSettings{"a.b", "ScanCode", "ScanOcrPhone"}));
    // A broadcast entry that is not an object is passed over, and the same keys are read from the
    // top level instead.
    json top = {{"broadcast", "text"}, {"broadcast_action", "x"}, {"barcode_extra", "B"}, {"ocr_extra", "O"}};
    auto r = cc::broadcast_cfg_from_service_parameter(top);
    EXPECT_EQ(r, (cc::BroadcastSettings{"x", "B", "O"}));
    // The output of to_json is itself a valid parameter, so settings survive a round trip.
    EXPECT_EQ(cc::broadcast_cfg_from_service_parameter(json(r.to_json())), r);
}

TEST_F(Codecast, BroadcastDecoding) {
    struct Case {
        ordered_json data;
        std::optional<std::string> code;  // none: nothing queued
        std::string warning = "";         // the start of the warning logged, if any
    };
    // Text that does not parse to an object is the code itself, so [1,2] is queued verbatim. In an
    // object a non-blank top code wins, then the barcode extra, then the OCR extra, then the other
    // extras: with action x.y, the values com.other, true and x.y are passed over and tail is
    // taken. The number 1000.0 keeps its decimal.
    const Case cases[] = {
        {"  4006 ", "4006"},
        {"[1,2]", "[1,2]"},
        {"{broken", "{broken"},
        {R"({"code":"TOP","extras":{"ScanCode":"IN"}})", "TOP"},
        {R"({"extras":{"ScanCode":"BAR","ScanOcrPhone":"OCR"}})", "BAR"},
        {R"({"extras":{"ScanCode":"","ScanOcrPhone":"OCR"}})", "OCR"},
        {R"({"code":"   ","extras":{"ScanCode":"BELOW"}})", "BELOW"},  // a blank top code falls through
        {R"({"action":"x.y","extras":{"BROAD_CODE":"B1"}})", "B1"},
        {R"({"action":"x.y","extras":{"weight":4006}})", "4006"},
        {R"({"action":"x.y","extras":{"w":1.5}})", "1.5"},
        {R"({"action":"x.y","extras":{"w":1000.0}})", "1000.0"},
        {R"({"action":"x.y","extras":{"a":"com.other","b":true,"c":"x.y","d":"tail"}})", "tail"},
        {R"({"action":"x.y","extras":{"a":"com.other","b":true,"c":"x.y"}})", std::nullopt, "on_broadcast 无条码"},
        {ordered_json::object({{"ScanCode", "OBJ"}}), "OBJ"},
        {nullptr, std::nullopt, "on_broadcast 未知 data type="},
        {"   ", std::nullopt, "on_broadcast 未知 data type="},
        {42, std::nullopt, "on_broadcast 未知 data type="},
    };
    for (const auto& c : cases) {
        // Lines from the previous row are thrown away, so a warning found below belongs to this
        // row.
        cap->take();
        cc::detail::on_broadcast({.data = c.data});
        auto queued = drain_codes();
        if (c.code) {
            EXPECT_EQ(queued, std::vector<std::string>{*c.code}) << c.data.dump();
        } else {
            EXPECT_TRUE(queued.empty()) << c.data.dump();
        }
        auto lines = cap->take();
        bool warned = false;
        // Searching backwards from position 0 is a prefix test, needed because the rest of the
        // warning varies with the data.
        for (auto& l : lines)
            if (!c.warning.empty() && l.rfind(c.warning, 0) == 0) warned = true;
        EXPECT_EQ(warned, !c.warning.empty()) << c.data.dump();
    }
    // A text nested past any real broadcast is not read as JSON: it is queued as it came.
    const std::string deep = R"({"code":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    cc::detail::on_broadcast({.data = deep});
    EXPECT_EQ(drain_codes(), std::vector<std::string>{deep});

    auto lines = cap->take();
    // A boolean is no code, so this logs one warning, which names the keys at both levels and
    // quotes the text as received.
    cc::detail::on_broadcast({.data = R"({"action":"x","extras":{"k":false}})"});
    lines = cap->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        R"(on_broadcast 无条码 top_keys=['action', 'extras'] extras_keys=['k'] data='{"action":"x","extras":{"k":false}}')");
}

TEST_F(Codecast, ListeningWithoutExtensionOrPage) {
    // Without the extension a start still counts as listening, and the armed flag tells that no
    // native receiver stands behind it.
    fake->broadcast_extension = false;
    cc::start_listen({.action = "act.one"});
    EXPECT_TRUE(cc::is_listening());
    EXPECT_FALSE(cc::detail::native_armed());
    auto lines = cap->take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "未安装 vexl-android-broadcast，仅队列 API 可用");
    EXPECT_EQ(lines[1], "无原生广播监听，start_listen 仅标记运行（action=act.one）");
    EXPECT_EQ(lines[2], "扫描广播监听已开 action=act.one barcode_extra=ScanCode native_armed=False wait_ready=False");
    cc::stop_listen();
    // A second stop changes nothing in the state but logs its line again.
    cc::stop_listen();
    EXPECT_FALSE(cc::is_listening());
    EXPECT_EQ(cc::detail::listen_action(), "");
    EXPECT_EQ(cap->take(), (std::vector<std::string>{"扫描广播监听已停", "扫描广播监听已停"}));
}

TEST_F(Codecast, ArmsOnThePageAndDecodesWithTheNewExtras) {
    // Started before the page is bound (auto-start), then armed by the resume.
    cc::start_listen({.parameter = json{{"broadcast", {{"broadcast_action", "com.service.scanner.data"}}}}});
    EXPECT_TRUE(cc::is_listening());
    EXPECT_FALSE(cc::detail::native_armed());
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    // The action now comes from the top level of the parameter, not from a broadcast object, yet
    // resolves to the same name. With a page bound, this repeated start mounts the service and
    // arms.
    cc::start_listen({.parameter = json{{"broadcast_action", "com.service.scanner.data"}}});
    EXPECT_TRUE(cc::detail::native_armed());
    EXPECT_EQ(page->service_count(), 1u);
    EXPECT_GE(page->updates(), 1);
    EXPECT_EQ(fake->listener->started(), std::vector<std::string>{"com.service.scanner.data"});

    cap->take();
    // With the same action and a new extra the native listener is not restarted and nothing is
    // logged. The new settings must still apply to the next broadcast, so MyExtra wins over
    // ScanCode.
    cc::start_listen({.barcode_extra = "MyExtra", .parameter = json{{"broadcast_action", "com.service.scanner.data"}}});
    EXPECT_TRUE(cap->take().empty());
    EXPECT_EQ(fake->listener->started().size(), 1u);
    ASSERT_TRUE(fake->listener->on_broadcast);
    fake->listener->on_broadcast({.data = R"({"extras":{"MyExtra":"NEW","ScanCode":"OLD"}})"});
    EXPECT_EQ(cc::pop_code(), "NEW");
    cap->take();

    // Another action: stop first, then the new start.
    cc::start_listen({.action = "other.action"});
    auto lines = cap->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "扫描广播监听已停");
    page->drain();
    EXPECT_EQ(fake->listener->stops(), 1);
    EXPECT_EQ(cc::detail::listen_action(), "other.action");
    // One listener object serves both actions: a change of action restarts it and does not build
    // another.
    EXPECT_EQ(fake->listeners_made, 1);
}

TEST_F(Codecast, AFailedStartIsNotListening) {
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    // The error is delivered inside the listener's own start call, so the answer is there before
    // that call returns.
    fake->listener->start_behaviour = [](const std::string&, android::Done done) {
        done(std::make_exception_ptr(std::runtime_error("no receiver")));
    };
    cc::start_listen({.action = "a"});
    EXPECT_FALSE(cc::is_listening());
    EXPECT_FALSE(cc::detail::native_armed());
    auto lines = cap->take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "原生广播 start 失败 action=a");
    EXPECT_EQ(lines.back(), "原生广播未就绪 action=a（Zendra 扩展可能未打进 APK）");

    // A start that never answers within the wait: also not listening.
    android::Done pending;
    // Keeping the callback instead of calling it leaves the start unanswered and lets the test
    // answer later.
    fake->listener->start_behaviour = [&](const std::string&, android::Done done) { pending = std::move(done); };
    auto t0 = std::chrono::steady_clock::now();
    cc::start_listen({.action = "a", .ready_timeout = 0.1});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);  // the 0.5 s floor
    EXPECT_FALSE(cc::is_listening());
    lines = cap->take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "原生广播 start 等待超时 action=a wait_s=0.5");
    page->drain();
    if (pending) pending(nullptr);  // a late answer arms nothing

    // The next start tries again and succeeds.
    fake->listener->start_behaviour = nullptr;
    cc::start_listen({.action = "a", .wait_ready = true});
    EXPECT_TRUE(cc::is_listening());
    EXPECT_TRUE(cc::detail::native_armed());
    EXPECT_EQ(cap->take().back(), "扫描广播监听已开 action=a barcode_extra=ScanCode native_armed=True wait_ready=True");

    // A listener that cannot be made at all.
    cc::detail::reset();
    cc::bind_page(page);
    fake->fail_listener_construction = true;
    // A failed start is logged and start_listen returns normally, whereas a construction error
    // reaches the caller.
    EXPECT_THROW(cc::start_listen({.action = "b"}), std::runtime_error);
    EXPECT_FALSE(cc::is_listening());
}
