// Notifications: the freedesktop service on a private session bus (a fake
// daemon records what it receives), then notify-send, the Windows toast and
// osascript as recording programs on PATH, and the tray balloon last.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/desktop/osnotice.hpp"
#include "platform/system.hpp"
#include "tests/core/desktop/support.hpp"

namespace osn = tessal::core::osnotice;
using namespace tessal::tests::desktop;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stands in for the tray icon as the last resort. It answers as told and notes each call before it
// may throw, so an attempt that failed is still counted.
class Balloon : public osn::TrayBalloon {
public:
    bool answer = true;
    bool raise = false;
    std::vector<std::pair<std::string, std::string>> calls;
    bool notify_user(const std::string& title, const std::string& message) override {
        calls.emplace_back(title, message);
        if (raise) throw std::runtime_error("boom");
        return answer;
    }
};

// Fixture in which the notification tools are fakes on PATH, temporary files land in a folder of
// its own and the system name is chosen by the test. Linux is the default; the Windows, macOS and
// Android tests switch it first.
class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        bin = std::make_unique<ProgramDir>(scratch.path() / "bin");
        tmp = scratch.path() / "tmp";
        fs::create_directories(tmp);
        // Only the fakes: the machine's own notify-send must not answer.
        vars.emplace_back(std::make_unique<EnvVar>("PATH", bin->dir().string()));
        // Toast files are written under this folder, so a test can list it to see whether one was
        // left behind.
        vars.emplace_back(std::make_unique<EnvVar>("TMPDIR", tmp.string()));
        // Each limit is 1.5 seconds, far below the 30 seconds the hanging fakes sleep, so a test
        // can tell a time-out from a program that ended by itself.
        osn::detail::set_timeouts_override(
            osn::detail::Timeouts{.powershell = 1500ms, .notify_send = 1500ms, .osascript = 1500ms, .bus = 1500ms});
        log = LogCapture::on("core.osnotice");
        tessal::platform::set_system_name_override("Linux");
    }
    void TearDown() override {
        log->detach(log);
        osn::detail::set_timeouts_override(std::nullopt);
        tessal::platform::set_system_name_override(std::nullopt);
    }
    // The fake daemon logs one JSON object per line, so the result follows the order in which
    // notifications arrived.
    std::vector<json> received() const {
        std::vector<json> out;
        for (const auto& l : lines_of(scratch.path() / "daemon.log")) out.push_back(json::parse(l));
        return out;
    }
    // Looks only at files with the toast prefix directly in the folder, not in subfolders.
    std::vector<std::string> toast_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("dazo_toast_")) out.push_back(e.path().string());
        return out;
    }

    ScratchDir scratch;
    std::unique_ptr<ProgramDir> bin;
    fs::path tmp;
    std::vector<std::unique_ptr<EnvVar>> vars;
    std::shared_ptr<LogCapture> log;
    Balloon balloon;
};

}  // namespace

TEST_F(Notices, LinuxShowsThroughTheNotificationService) {
    PrivateBus bus;
    BusPeer daemon(scratch.path() / "daemon.log", {"--notifications"});
    // The tool is available but must stay unused: its empty call list below shows that the service
    // is tried first and was enough.
    bin->add("notify-send");
    // The body is markup to the service: what the page sends shows as text
    // and makes no link, image or style; the summary is plain text.
    struct Case {
        std::string title, message, summary, body;
    } cases[] = {
        {"  Receipt  ", "  printed \"ok\" <b>1</b>  ", "Receipt", "printed \"ok\" &lt;b&gt;1&lt;/b&gt;"},
        {"   ", "   ", "Dazo", ""},
        {"-h", "--help", "-h", "--help"},
        {"<b>Pay</b> & go", "<a href=\"http://evil.example/\">open</a>", "<b>Pay</b> & go",
         "&lt;a href=\"http://evil.example/\"&gt;open&lt;/a&gt;"},
        {"Logo", "<img src=\"file:///etc/passwd\"/> A&amp;B", "Logo",
         "&lt;img src=\"file:///etc/passwd\"/&gt; A&amp;amp;B"},
    };
    // Both texts are trimmed, and a blank title becomes Dazo while a blank message stays empty.
    // Only the body is escaped. An entity already in the message has its ampersand escaped again,
    // so it shows as typed. Texts that look like options pass unchanged.
    for (const auto& c : cases) EXPECT_TRUE(osn::show_system_notification(c.title, c.message, &balloon));
    const auto got = received();
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], (json{{"app", "Dazo"}, {"summary", cases[i].summary}, {"body", cases[i].body}})) << i;
    EXPECT_TRUE(bin->calls("notify-send").empty());
    EXPECT_TRUE(balloon.calls.empty());
    EXPECT_TRUE(log->warnings().empty());
}

TEST_F(Notices, LinuxFallsBackToNotifySendThenTheTray) {
    PrivateBus bus;  // no notification service on it
    struct Case {
        std::optional<FakeBehaviour> tool;  // none: not on PATH
        bool balloon_answer;
        bool result;
        bool tool_called;
        std::vector<std::string> warnings;
    };
    // Exit 0 ends the search. After exit 2 or 1 the balloon's answer becomes the result, with a
    // warning. A tool that is not on PATH is skipped without a warning.
    const Case cases[] = {
        {FakeBehaviour{}, false, true, true, {}},
        {FakeBehaviour{.exit_code = 2}, true, true, true, {"notify-send 退出 2"}},
        {FakeBehaviour{.exit_code = 1}, false, false, true, {"notify-send 退出 1"}},
        {std::nullopt, true, true, false, {}},
    };
    for (const auto& c : cases) {
        // Clears the previous fake before the next case. The folder returns under the same path,
        // so PATH still points at it.
        fs::remove_all(bin->dir());
        bin = std::make_unique<ProgramDir>(scratch.path() / "bin");
        if (c.tool) bin->add("notify-send", *c.tool);
        balloon = Balloon{};
        balloon.answer = c.balloon_answer;
        log->detach(log);
        log = LogCapture::on("core.osnotice");
        EXPECT_EQ(osn::show_system_notification("-Title", "Body <i>&", &balloon), c.result);
        const auto calls = bin->calls("notify-send");
        if (c.tool_called) {
            ASSERT_EQ(calls.size(), 1u);
            // The double dash ends the options, so a title that begins with a dash is taken as the
            // title. The body arrives escaped and the title as it was.
            EXPECT_EQ(calls[0], (std::vector<std::string>{"-a", "Dazo", "--", "-Title", "Body &lt;i&gt;&amp;"}));
        } else {
            EXPECT_TRUE(calls.empty());
        }
        const bool tool_ok = c.tool && c.tool->exit_code == 0;
        EXPECT_EQ(balloon.calls.size(), tool_ok ? 0u : 1u);
        EXPECT_EQ(log->warnings(), c.warnings);
    }
}

TEST_F(Notices, HangingPeersRunOutOfTime) {
    PrivateBus bus;
    // This daemon records the request but holds back its reply, so the sender cannot know it was
    // received and goes on to the next way.
    BusPeer daemon(scratch.path() / "daemon.log", {"--notifications", "--hang"});
    bin->add("notify-send", {.sleep_seconds = 30});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(osn::show_system_notification("T", "M", &balloon));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The bus and the tool each use up 1.5 seconds, about 3 in all; waiting for the tool's own end
    // would take 30.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(received().size(), 1u);                 // the daemon got it but never answered
    EXPECT_EQ(bin->calls("notify-send").size(), 1u);  // then the tool, killed at its time-out
    EXPECT_EQ(balloon.calls.size(), 1u);
    // Only the tool's time-out is a warning; the silent bus adds none.
    ASSERT_EQ(log->warnings().size(), 1u);
    EXPECT_TRUE(log->warnings()[0].starts_with("notify-send 失败: ")) << log->warnings()[0];
}

TEST_F(Notices, TrayBalloonAnswers) {
    // A system with no notification route of its own goes straight to the balloon, and without one
    // the answer is false.
    tessal::platform::set_system_name_override("Android");
    EXPECT_FALSE(osn::show_system_notification("T", "M", nullptr));
    balloon.answer = true;
    EXPECT_TRUE(osn::show_system_notification("", "M", &balloon));
    EXPECT_EQ(balloon.calls.back(), (std::pair<std::string, std::string>{"Dazo", "M"}));
    balloon.answer = false;
    EXPECT_FALSE(osn::show_system_notification("T", "M", &balloon));
    EXPECT_TRUE(log->warnings().empty());
    // An exception from the tray is caught and logged, and the caller sees only false.
    balloon.raise = true;
    EXPECT_FALSE(osn::show_system_notification("T", "M", &balloon));
    EXPECT_EQ(log->warnings(), std::vector<std::string>{"托盘通知失败: boom"});
}

TEST(ToastDocument, EscapesTextAndHoldsNothingElse) {
    // The ampersand of an existing entity is escaped like any other, and the apostrophe stays as
    // it is.
    EXPECT_EQ(osn::xml_text(R"(a&b<c>d"e'f &lt;)"), "a&amp;b&lt;c&gt;d&quot;e'f &amp;lt;");
    EXPECT_EQ(osn::detail::toast_xml("T&", "<m>"),
              "<toast><visual><binding template=\"ToastGeneric\"><text>T&amp;</text><text>&lt;m&gt;</text></binding>"
              "</visual></toast>");
    // Inside a single-quoted PowerShell string a quote is written twice, while backslashes stand
    // for themselves.
    EXPECT_EQ(osn::detail::ps_literal("C:\\it's\\x.xml"), "'C:\\it''s\\x.xml'");
    EXPECT_EQ(std::string(osn::WIN_TOAST_APP_ID).size(), 76u);
    // Backslashes and double quotes each get a backslash in front, so one backslash before hi
    // becomes two.
    EXPECT_EQ(osn::detail::applescript_quote(R"(say "\hi")"), R"(say \"\\hi\")");
}

TEST_F(Notices, WindowsToastThroughPowerShell) {
    tessal::platform::set_system_name_override("Windows");
    // A temp folder with a quote in its name must still be named correctly.
    const fs::path quoted = tmp / "it's";
    fs::create_directories(quoted);
    EnvVar tmpdir("TMPDIR", quoted.string());
    const std::string seen = (scratch.path() / "seen.xml").string();
    // The toast file is gone once the call returns, so the fake copies it while it runs. It names
    // cp by full path because PATH holds only the fakes, and the star stays outside the quotes so
    // that the shell expands it.
    bin->add("powershell", {.extra = "/bin/cp \"$TMPDIR\"/dazo_toast_*.xml '" + seen + "'"});
    EXPECT_TRUE(osn::show_system_notification("Pay & go", "a<b> \"q\" 'x' ; $HOME", &balloon));
    const auto calls = bin->calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 6u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
    // The sixth argument is the whole script. It carries only the path of the toast file; the
    // title and message travel in the file, so neither appears here.
    const std::string script = calls[0][5];
    EXPECT_EQ(script.find("Pay"), std::string::npos);
    EXPECT_EQ(script.find("$HOME"), std::string::npos);
    // The quote in the folder's name has to appear doubled, as ps_literal writes it.
    const std::string dir_literal = "'" + (tmp / "it''s").string() + "/dazo_toast_";
    EXPECT_NE(script.find("ReadAllText(" + dir_literal), std::string::npos) << script;
    EXPECT_NE(script.find("CreateToastNotifier('" + std::string(osn::WIN_TOAST_APP_ID) + "')"), std::string::npos);
    EXPECT_EQ(slurp(seen),
              "<toast><visual><binding template=\"ToastGeneric\"><text>Pay &amp; go</text><text>a&lt;b&gt; "
              "&quot;q&quot; 'x' ; $HOME</text></binding></visual></toast>");
    EXPECT_TRUE(balloon.calls.empty());
    // Accepts no file of any name, not just none with the toast prefix.
    for (const auto& e : fs::directory_iterator(quoted)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Notices, WindowsToastFailuresFallBackToTheTrayAndLeaveNoFile) {
    tessal::platform::set_system_name_override("Windows");
    struct Case {
        FakeBehaviour ps;
        std::string warning;
    };
    // The warning's detail comes from the error output first, then the trimmed standard output,
    // then the exit code: denied wins over ignored, and 7 is used when both are empty.
    const Case cases[] = {
        {{.exit_code = 1, .out = "ignored", .err = "denied"}, "Windows Toast 失败: denied"},
        {{.exit_code = 5, .out = "  no toast api  "}, "Windows Toast 失败: no toast api"},
        {{.exit_code = 7}, "Windows Toast 失败: 7"},
    };
    for (const auto& c : cases) {
        bin->add("powershell", c.ps);
        balloon = Balloon{};
        log->detach(log);
        log = LogCapture::on("core.osnotice");
        EXPECT_TRUE(osn::show_system_notification("T", "M", &balloon));
        EXPECT_EQ(balloon.calls.size(), 1u);
        EXPECT_EQ(log->warnings(), std::vector<std::string>{c.warning});
        // The temporary file has to go after a failure too, not only after a toast that was shown.
        EXPECT_TRUE(toast_files().empty());
    }
    // A PowerShell that hangs is killed at the time-out; without a tray the answer is false.
    bin->add("powershell", {.sleep_seconds = 30});
    log->detach(log);
    log = LogCapture::on("core.osnotice");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(osn::show_system_notification("T", "M", nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_EQ(log->warnings().size(), 1u);
    // A time-out is logged with a different message from a bad exit code.
    EXPECT_TRUE(log->warnings()[0].starts_with("Windows Toast 无法启动: ")) << log->warnings()[0];
    EXPECT_TRUE(toast_files().empty());
}

TEST_F(Notices, MacOsUsesOsascriptWithoutFallback) {
    tessal::platform::set_system_name_override("Darwin");
    bin->add("osascript");
    // The title is trimmed and then its backslash is doubled. In the message both quotes get a
    // backslash and the last backslash is doubled.
    EXPECT_TRUE(osn::show_system_notification(" T\\ ", "say \"hi\" \\", &balloon));
    const auto calls = bin->calls("osascript");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-e", "display notification \"say \\\"hi\\\" \\\\\" with title \"T\\\\\""}));
    bin->add("osascript", {.exit_code = 1});
    // The result is false although a willing balloon was passed: on macOS a failed osascript is
    // final and the tray is not tried.
    EXPECT_FALSE(osn::show_system_notification("T", "M", &balloon));
    EXPECT_TRUE(balloon.calls.empty());
    EXPECT_EQ(log->warnings(), std::vector<std::string>{"osascript 退出 1"});
}
