// The Win32 layers against what wine provides: the registry and top-level windows.
#include "platform/display_host.hpp"
#include "platform/system.hpp"
#include "platform/windows/registry.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>

namespace win = tessal::platform::windows;
namespace host = tessal::platform::display_host;

// Checks the registry reader and the window layer against live Win32 state. The registry test
// walks the values of a machine key by index until none is left, then opens a key that does not
// exist. The window test makes its own hidden window, finds it in the list by handle, has it
// covered, and reads the result back through plain Win32 calls.
TEST(PlatformWine, RegistryReadsStringValuesOfAMachineKey) {
    auto registry = win::system_registry();
    ASSERT_TRUE(registry);
    auto key = registry->open_local_machine("Software\\Microsoft\\Windows NT\\CurrentVersion");
    bool found = false;
    // An empty result marks the end of the values; the bound of 1000 keeps a reader that never
    // reports the end from looping for good.
    for (unsigned i = 0; i < 1000; ++i) {
        auto v = key->value_at(i);
        if (!v) break;
        if (v->name == "CurrentBuildNumber") {
            found = true;
            ASSERT_TRUE(v->text);
            EXPECT_FALSE(v->text->empty());
            EXPECT_EQ(v->text->find('\0'), std::string::npos) << "terminating zeros are not part of the text";
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NO_THROW(key->close());
    EXPECT_THROW(registry->open_local_machine("Software\\Tessal\\No Such Key"), std::runtime_error);
    EXPECT_EQ(tessal::platform::system_name(), "Windows");
}

TEST(PlatformWine, WindowIsListedAndCoversTheRectangle) {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"Tessal display test", WS_OVERLAPPEDWINDOW, 50, 60, 300, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(host::system_windows());
    auto& windows = *host::system_windows();
    bool listed = false;
    for (const auto& w : windows.top_windows())
        if (w.handle == reinterpret_cast<std::intptr_t>(hwnd)) {
            listed = true;
            EXPECT_EQ(w.title, "Tessal display test");
            // The window was created without WS_VISIBLE, so the list has to include hidden windows
            // too.
            EXPECT_FALSE(w.visible);
        }
    EXPECT_TRUE(listed);
    windows.cover(reinterpret_cast<std::intptr_t>(hwnd), 100, 120, 640, 480);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 120);
    // The right and bottom edges lie just outside the window, so 740 - 100 gives the width of 640.
    EXPECT_EQ(r.right - r.left, 640);
    EXPECT_EQ(r.bottom - r.top, 480);
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, 0);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
}
