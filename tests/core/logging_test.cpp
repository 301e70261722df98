/*
 * Logs through named loggers into a handler that keeps its lines in memory, then compares the
 * text. Loggers are reached by name and shared by the process, so each test that adds a handler
 * takes it off again before asserting. The last test skips the handlers and asks directly for the
 * description of a caught exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include "core/error.hpp"

#include "core/logging.hpp"

namespace lg = tessal::core::logging;

namespace {
struct Capture : lg::Handler {
    std::vector<std::string> lines;
    void emit(const lg::Record& r) override { lines.push_back(lg::format_record(r)); }
};
}  // namespace

TEST(Logging, EffectiveLevelsAndPropagation) {
    auto cap = std::make_shared<Capture>();
    auto& root = lg::root_logger();
    root.add_handler(cap);
    root.set_level(lg::INFO);
    auto& parent = lg::get_logger("tlog.a");
    auto& child = lg::get_logger("tlog.a.b");
    // The child has no level of its own and takes INFO from the root, so this record is dropped.
    // Once the parent is at DEBUG, the nearer level counts.
    child.debug("hidden");
    parent.set_level(lg::DEBUG);
    child.debug("shown %s", 1);
    // A second filter, on the handler: the info record passes the logger at DEBUG but stops here.
    cap->set_level(lg::WARNING);
    child.info("dropped by handler");
    child.error("kept");
    parent.set_level(std::nullopt);
    EXPECT_EQ(child.effective_level(), lg::INFO);
    root.remove_handler(cap);
    ASSERT_EQ(cap->lines.size(), 2u);
    std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} DEBUG tlog\.a\.b: shown 1$)");
    EXPECT_TRUE(std::regex_match(cap->lines[0], line)) << cap->lines[0];
    EXPECT_NE(cap->lines[1].find(" ERROR tlog.a.b: kept"), std::string::npos);
}

TEST(Logging, FailureDescriptionFollowsOnNextLines) {
    auto cap = std::make_shared<Capture>();
    auto& l = lg::get_logger("tlog.fail");
    l.add_handler(cap);
    l.set_level(lg::DEBUG);
    try {
        throw std::runtime_error("disk gone");
    } catch (...) {
        // Must run inside the catch block, since the description is taken from the exception being
        // handled.
        l.exception("写入失败 %s", "x");
    }
    l.remove_handler(cap);
    ASSERT_EQ(cap->lines.size(), 1u);
    auto nl = cap->lines[0].find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(cap->lines[0].substr(0, nl).find("ERROR tlog.fail: 写入失败 x"), std::string::npos);
    EXPECT_NE(cap->lines[0].find("disk gone", nl), std::string::npos);
}

TEST(Logging, FailuresNameTheirTypeAsWritten) {
    struct Case {
        std::function<void()> raise;
        std::string want;
    };
    // The thrown int has no what() text, so it gets the fixed wording.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("disk gone"); }, "Traceback: std::runtime_error: disk gone"},
        {[] { throw tessal::Error("no paper", tessal::ErrorKind::invalid); }, "Traceback: tessal::Error: no paper"},
        {[] { throw std::out_of_range("index"); }, "Traceback: std::out_of_range: index"},
        {[] { throw 42; }, "Traceback: unknown exception"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (...) {
            EXPECT_EQ(lg::Logger::describe_current_exception(), c.want);
        }
    }
}
