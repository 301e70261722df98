// The Windows road of system notifications under wine, with a stand-in
// powershell.exe on PATH: the toast's title and body reach it only as data
// (an XML file), never in the script text; the file's path survives quotes;
// a failed or missing PowerShell falls back to the tray's balloon.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/desktop/osnotice.hpp"

namespace osn = tessal::core::osnotice;
namespace fs = std::filesystem;

namespace {

// The fake-powershell folder is looked for beside the running test program, so the tests do not
// depend on the current directory.
fs::path here() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

// An unset variable reads as empty. On Windows _putenv_s with an empty value removes the variable,
// so TearDown puts an unset one back as unset.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Keeps what it was last given and reports success, so a title still empty tells that no balloon
// was asked for.
struct Balloon : osn::TrayBalloon {
    std::string title, message;
    bool notify_user(const std::string& t, const std::string& m) override {
        title = t;
        message = m;
        return true;
    }
};

struct Toast : ::testing::Test {
    // The process id keeps parallel runs apart. The path is worked out once, before a test moves
    // TMP, and log is built from it, so scratch must stay declared first.
    fs::path scratch = fs::temp_directory_path() / ("osn-" + std::to_string(GetCurrentProcessId()));
    fs::path log = scratch / "ps.log";
    std::string old_path = env("PATH"), old_tmp = env("TMP"), old_temp = env("TEMP");

    void SetUp() override {
        fs::create_directories(scratch);
        // The fake's folder goes in front of the old PATH, so it is found before a real
        // PowerShell.
        _putenv_s("PATH", ((here() / "fake-powershell").string() + ";" + old_path).c_str());
        _putenv_s("FAKE_PS_LOG", log.string().c_str());
        _putenv_s("FAKE_PS_EXIT", "0");
    }
    void TearDown() override {
        _putenv_s("PATH", old_path.c_str());
        _putenv_s("TMP", old_tmp.c_str());
        _putenv_s("TEMP", old_temp.c_str());
        _putenv_s("FAKE_PS_LOG", "");
        _putenv_s("FAKE_PS_EXIT", "");
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    // The arguments before the script, the script, and the toast file's text.
    std::vector<std::string> received() {
        std::ifstream in(log, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> parts;
        // Only the first two line ends split the log; the rest stays whole, so XML with line
        // breaks survives: "a\nb\nc\nd" gives "a", "b" and "c\nd".
        for (int i = 0; i < 2; ++i) {
            auto nl = all.find('\n');
            parts.push_back(all.substr(0, nl));
            all = nl == std::string::npos ? "" : all.substr(nl + 1);
        }
        parts.push_back(all);
        return parts;
    }
};

}  // namespace

TEST_F(Toast, TitleAndBodyTravelAsDataOnly) {
    const std::string title = "Tom's <b>\"Sale\"</b> & more";
    const std::string body = "'); Remove-Item -Recurse C:\\; $x = $(calc) ; ('";
    Balloon tray;
    // The title goes in with spaces around it, while the XML below is built from the bare one, so
    // this also checks the trimming.
    EXPECT_TRUE(osn::show_system_notification("  " + title + " ", body, &tray));
    EXPECT_EQ(tray.title, "") << "the toast was taken: no balloon";
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "-NoProfile -NonInteractive -WindowStyle Hidden -Command ");
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(got[1].rfind("[Windows.UI.Notifications.ToastNotificationManager", 0), 0u) << got[1];
    EXPECT_EQ(got[1].find("Remove-Item"), std::string::npos);
    EXPECT_EQ(got[1].find("Tom"), std::string::npos);
    EXPECT_EQ(got[2], osn::detail::toast_xml(title, body));
    // Spelled out by hand, because comparing with toast_xml alone would pass even if the escaping
    // were lost.
    EXPECT_NE(got[2].find("Tom's &lt;b&gt;&quot;Sale&quot;&lt;/b&gt; &amp; more"), std::string::npos);
}

TEST_F(Toast, AToastFileUnderAQuotedFolderIsRead) {
    const fs::path tmp = scratch / "it's temp";
    fs::create_directories(tmp);
    // Windows looks at TMP before TEMP; setting both leaves no way back to the real temp folder.
    _putenv_s("TMP", tmp.string().c_str());
    _putenv_s("TEMP", tmp.string().c_str());
    EXPECT_TRUE(osn::show_system_notification("Receipt print", "OK"));
    auto got = received();
    // Inside a single-quoted PowerShell string, two quotes stand for one.
    EXPECT_NE(got[1].find("it''s temp"), std::string::npos) << got[1];
    EXPECT_EQ(got[2], osn::detail::toast_xml("Receipt print", "OK"));
    // The file goes once the toast is handed over.
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Toast, AFailedOrMissingPowerShellFallsBackToTheTray) {
    _putenv_s("FAKE_PS_EXIT", "1");
    Balloon tray;
    EXPECT_TRUE(osn::show_system_notification("Drawer", "opened", &tray));
    EXPECT_EQ(tray.title, "Drawer");
    EXPECT_EQ(tray.message, "opened");
    // With the toast failed and no tray to fall back on, the call has to report false.
    EXPECT_FALSE(osn::show_system_notification("Drawer", "opened", nullptr));

    _putenv_s("PATH", scratch.string().c_str());  // no PowerShell anywhere on it
    Balloon again;
    EXPECT_TRUE(osn::show_system_notification("", "body", &again));
    EXPECT_EQ(again.title, "Dazo");
}
