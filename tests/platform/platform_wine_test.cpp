// The Win32 layers against what wine provides: the registry and top-level windows.
#include "platform/display_host.hpp"
#include "platform/system.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/wide.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace win = tessal::platform::windows;
namespace host = tessal::platform::display_host;

TEST(PlatformWine, RegistryReadsStringValuesOfAMachineKey) {
    auto registry = win::system_registry();
    ASSERT_TRUE(registry);
    auto key = registry->open_local_machine("Software\\Microsoft\\Windows NT\\CurrentVersion");
    bool found = false;
    // value_at signals the end with an empty optional. The bound of 1000 keeps a listing that
    // never ends from hanging the test.
    for (unsigned i = 0; i < 1000; ++i) {
        auto v = key->value_at(i);
        if (!v) break;
        // Registry values come in no promised order, so the wanted one is searched for by name.
        if (v->name == "CurrentBuildNumber") {
            found = true;
            ASSERT_TRUE(v->text);
            EXPECT_FALSE(v->text->empty());
            EXPECT_EQ(v->text->find('\0'), std::string::npos) << "terminating zeros are not part of the text";
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NO_THROW(key->close());
    // A missing key is reported by an exception, not by a null pointer, so callers may use the
    // result of open_local_machine directly.
    EXPECT_THROW(registry->open_local_machine("Software\\Tessal\\No Such Key"), std::runtime_error);
    EXPECT_EQ(tessal::platform::system_name(), "Windows");
}

// The values are written with the raw Win32 calls and read back through the registry layer, so an
// error in the layer can't cancel itself out.
TEST(PlatformWine, RegistryListsValuesLargerThanTheFirstBuffer) {
    const wchar_t* path = L"Software\\Tessal\\RegistryTest";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // RegSetValueExW takes a size in bytes that includes the terminating zero: "short" is (5 + 1)
    // * 2 = 12 bytes.
    auto set = [&](const wchar_t* name, const std::wstring& text) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };
    // Two large values are mixed with two small ones, so a listing that gives up at a large value
    // shows up as a missing entry. The largest takes (600000 + 1) * 2 = 1,200,002 bytes.
    const std::wstring long_text(10000, L'\u00e9');  // 20000 bytes, and 20000 more as UTF-8
    set(L"a_long", long_text);
    set(L"b_after", L"short");
    set(L"c_huge", std::wstring(600000, L'x'));  // past what is read
    set(L"d_last", L"end");
    RegCloseKey(key);

    // An empty optional stands for a value that was listed without its text, which is different
    // from a name that is absent from the map.
    std::map<std::string, std::optional<std::string>> seen;
    auto k = win::system_registry()->open_local_machine("Software\\Tessal\\RegistryTest");
    for (unsigned i = 0; i < 100; ++i) {
        auto v = k->value_at(i);
        if (!v) break;
        seen[v->name] = v->text;
    }
    k->close();
    // The key is removed before the assertions, since a failed ASSERT leaves the function and
    // would leave the key behind.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
    // This has to come before the lookups: operator[] inserts an empty optional for a missing
    // name, and the c_huge check would then pass without the value ever being listed.
    ASSERT_EQ(seen.size(), 4u) << "the listing ended early";
    ASSERT_TRUE(seen["a_long"]);
    EXPECT_EQ(*seen["a_long"], win::narrow(long_text));
    EXPECT_EQ(seen["b_after"], "short");
    EXPECT_EQ(seen["c_huge"], std::nullopt) << "listed, its text not read";
    EXPECT_EQ(seen["d_last"], "end");
}

TEST(PlatformWine, WindowIsListedAndCoversTheRectangle) {
    // STATIC is a class the system registers itself, so none has to be set up. Without WS_VISIBLE
    // the window starts hidden, and the listing must include it all the same.
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"Tessal display test", WS_OVERLAPPEDWINDOW, 50, 60, 300, 200, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(host::system_windows());
    auto& windows = *host::system_windows();
    bool listed = false;
    // Other windows may exist on the desktop, so the test looks for its own handle and ignores the
    // rest.
    for (const auto& w : windows.top_windows())
        if (w.handle == reinterpret_cast<std::intptr_t>(hwnd)) {
            listed = true;
            EXPECT_EQ(w.title, "Tessal display test");
            EXPECT_FALSE(w.visible);
        }
    EXPECT_TRUE(listed);
    // The last two numbers are a size, while GetWindowRect gives edges: 100 + 640 puts the right
    // edge at 740, and 120 + 480 the bottom at 600.
    windows.cover(reinterpret_cast<std::intptr_t>(hwnd), 100, 120, 640, 480);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 120);
    EXPECT_EQ(r.right - r.left, 640);
    EXPECT_EQ(r.bottom - r.top, 480);
    // WS_CAPTION is made of two style bits, border and dialog frame; the result is 0 when both are
    // gone.
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, 0);
    // The window was created hidden, so cover must also have shown it.
    EXPECT_TRUE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
}

TEST(PlatformWine, DisplayWindowIsFoundByItsTitleAndAskedToClose) {
    // A browser's display window: visible, its title carrying the page's route in any case.
    const wchar_t* title = L"\u00C9cran POS_PATRONSCREEN \u2013 \u5BA2\u663E";
    HWND hwnd = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
    auto& windows = *host::system_windows();
    int seen = 0;
    for (const auto& w : windows.top_windows())
        if (w.handle == reinterpret_cast<std::intptr_t>(hwnd)) {
            ++seen;
            EXPECT_TRUE(w.visible);
            // The literal is split after \x89 because a hex escape takes in every hex digit that
            // follows, and the "c" of "cran" is one.
            EXPECT_EQ(w.title,
                      "\xC3\x89"
                      "cran POS_PATRONSCREEN \xE2\x80\x93 \xE5\xAE\xA2\xE6\x98\xBE");
        }
    EXPECT_EQ(seen, 1);
    windows.post_close(reinterpret_cast<std::intptr_t>(hwnd));
    MSG msg;
    // The window belongs to this thread, so a posted close takes effect when this loop dispatches
    // it. A hundred rounds of 10 ms give it about a second before the test fails.
    for (int i = 0; i < 100 && IsWindow(hwnd); ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
    }
    EXPECT_FALSE(IsWindow(hwnd)) << "the close request reached the window";
    auto screens = windows.screens();
    ASSERT_FALSE(screens.empty());
    int primaries = 0;
    for (const auto& s : screens) {
        EXPECT_GT(s.width, 0);
        EXPECT_GT(s.height, 0);
        // A bool adds 0 or 1, so the sum is the number of primary screens, and exactly one is
        // expected.
        primaries += s.primary;
    }
    EXPECT_EQ(primaries, 1);
}
