// Before windows.h: its GDI part defines ERROR, a name of the log levels.
#include "core/logging.hpp"
// The view paints with a brush: this file needs the GDI part of windows.h.
#undef NOGDI
#include "launcher/win32/window.hpp"

#include <atomic>
#include <mutex>

#include "launcher/win32/entry.hpp"

namespace tessal::launcher::win32 {

namespace {

constexpr core::logging::ModuleLogger log{"launcher"};

constexpr const wchar_t* VIEW_CLASS = L"TESSAL_VIEW";
// Private to this program's windows: the WM_APP range is kept clear of system messages.
constexpr UINT MSG_FIRST_FRAME = WM_APP + 1;
constexpr int ICON_RESOURCE = 101;
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;

// Counts Win32Window objects, not open windows: the constructor raises it and the destructor
// lowers it. Release gives up the window class only at zero.
std::atomic<int> live_windows{0};

// Whether WINDOW_CLASS is registered, shared by all Win32Window objects; read and change the flag
// only while holding mu.
struct ClassRegistry {
    std::mutex mu;
    bool registered = false;
};
ClassRegistry& class_registry() {
    static ClassRegistry r;
    return r;
}

// Looks up a function at run time, so a Windows without it still starts the program. The result is
// null when the library or the name is missing. The caller must free *loaded when it is set, and
// only after the last call through the pointer.
template <class F>
F system_entry(const wchar_t* library, const char* name, HMODULE* loaded) {
    *loaded = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!*loaded) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(*loaded, name)));
}

// 1 light, 0 dark, -1 when the user's choice cannot be read.
int apps_use_light_theme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // A value that is missing or is not a DWORD fails here and gives -1. The callers treat that
    // differently: the view paints light, the title bar is left as it is.
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                              L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (rc != ERROR_SUCCESS) return -1;
    return value == 0 ? 0 : 1;
}

// Windows expects this call while WM_NCCREATE is being handled, which is where WndProc makes it.
// Without the function, nothing happens.
void enable_non_client_dpi_scaling(HWND hwnd) {
    using Fn = BOOL(WINAPI*)(HWND);
    HMODULE lib = nullptr;
    auto fn = system_entry<Fn>(L"User32.dll", "EnableNonClientDpiScaling", &lib);
    if (fn) fn(hwnd);
    if (lib) FreeLibrary(lib);
}

// The content view: the theme's surface colour until screens draw into it.
LRESULT CALLBACK view_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_ERASEBKGND) {
        RECT r{};
        GetClientRect(hwnd, &r);
        HBRUSH brush = CreateSolidBrush(apps_use_light_theme() == 0 ? RGB(0x14, 0x12, 0x18) : RGB(0xFE, 0xF7, 0xFF));
        FillRect(reinterpret_cast<HDC>(wparam), &r, brush);
        DeleteObject(brush);
        // Nonzero tells Windows the background is already erased, so the default erase does not
        // follow.
        return 1;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND create_view(HWND parent, const RECT& area) {
    // The view's class is registered once per process and stays registered, unlike WINDOW_CLASS,
    // which comes and goes with the window objects.
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = view_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = VIEW_CLASS;
        RegisterClassW(&wc);
    });
    return CreateWindowExW(0, VIEW_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0, area.right - area.left,
                           area.bottom - area.top, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

// Converts sizes given for 96 DPI to pixels, dropping the fraction: at 144 DPI a width of 1280
// becomes 1920, and at 120 DPI 15 becomes 18 (from 18.75).
int scaled(int logical, unsigned dpi) { return static_cast<int>(logical * (static_cast<double>(dpi) / 96.0)); }

unsigned monitor_dpi(POINT point) {
    HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    HMODULE lib = nullptr;
    auto fn = system_entry<Fn>(L"Shcore.dll", "GetDpiForMonitor", &lib);
    UINT x = 96, y = 96;
    // 0: the effective DPI, the one the user's scaling setting gives.
    if (!fn || FAILED(fn(monitor, 0, &x, &y)) || x == 0) x = 96;
    if (lib) FreeLibrary(lib);
    return x;
}

void apply_title_bar_theme(HWND window) {
    int light = apps_use_light_theme();
    if (light < 0) return;
    using Fn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    HMODULE lib = nullptr;
    auto fn = system_entry<Fn>(L"dwmapi.dll", "DwmSetWindowAttribute", &lib);
    BOOL dark = light == 0 ? TRUE : FALSE;
    if (fn) fn(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
    if (lib) FreeLibrary(lib);
}

int live_window_count() { return live_windows.load(); }

Win32Window::Win32Window() { ++live_windows; }

Win32Window::~Win32Window() {
    // Lowered before Release, so that the last object sees zero there and can unregister the
    // class.
    --live_windows;
    Release();
}

bool Win32Window::OpenWindow(const std::wstring& title, Point origin, Size size) {
    // Opening again on the same object first tears down the window it had.
    Release();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    {
        auto& registry = class_registry();
        std::lock_guard lock(registry.mu);
        if (!registry.registered) {
            WNDCLASSW wc{};
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = WndProc;
            wc.hInstance = instance;
            wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(ICON_RESOURCE));
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = WINDOW_CLASS;
            RegisterClassW(&wc);
            registry.registered = true;
        }
    }
    const unsigned dpi = monitor_dpi(POINT{origin.x, origin.y});
    // Passing this as the last argument lets WndProc tie the handle to the object during creation.
    // The style lacks WS_VISIBLE, so the window stays hidden until ShowNormal.
    HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW, scaled(origin.x, dpi),
                                scaled(origin.y, dpi), scaled(size.width, dpi), scaled(size.height, dpi), nullptr,
                                nullptr, instance, this);
    if (!hwnd) return false;
    apply_title_bar_theme(hwnd);
    return OnCreate();
}

void Win32Window::Release() {
    OnTeardown();
    if (window_) {
        HWND h = window_;
        // DestroyWindow sends WM_DESTROY before it returns, and that handler calls Release again.
        // With window_ already null, the inner call does not destroy the window a second time. The
        // registry lock is taken only after this block, so the nested call cannot block on it.
        window_ = nullptr;
        DestroyWindow(h);
    }
    if (live_windows.load() == 0) {
        auto& registry = class_registry();
        std::lock_guard lock(registry.mu);
        // Fails while a window of the class still exists (Release runs again
        // inside that window's destruction); the flag follows the outcome.
        if (registry.registered && UnregisterClassW(WINDOW_CLASS, GetModuleHandleW(nullptr)))
            registry.registered = false;
    }
}

void Win32Window::AttachContent(HWND content) {
    // Kept so that later WM_SIZE and WM_ACTIVATE messages can resize the content and give it the
    // focus.
    content_ = content;
    SetParent(content, window_);
    RECT r = ClientArea();
    MoveWindow(content, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    SetFocus(content);
}

RECT Win32Window::ClientArea() const {
    RECT r{};
    GetClientRect(window_, &r);
    return r;
}

// The result is ShowWindow's: whether the window was visible before, not whether the call worked.
// The first showing of a hidden window therefore returns false.
bool Win32Window::ShowNormal() { return ShowWindow(window_, SW_SHOWNORMAL) != 0; }

LRESULT CALLBACK Win32Window::WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enable_non_client_dpi_scaling(hwnd);
        // Set here because OpenWindow does not store the handle itself, and messages arrive before
        // CreateWindowExW returns.
        self->window_ = hwnd;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    // Messages sent ahead of WM_NCCREATE find no object stored yet and take the default handling.
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
        return self->HandleMessage(hwnd, message, wparam, lparam);
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            // The window is already being destroyed, so the handle is dropped first and Release
            // skips DestroyWindow. PostQuitMessage then ends the message loop in main.cpp, if
            // quitting on close was asked for.
            window_ = nullptr;
            Release();
            if (quit_when_closed_) PostQuitMessage(0);
            return 0;
        case WM_DPICHANGED: {
            // Windows suggests a rectangle already sized for the new DPI, so it is applied without
            // going through scaled.
            auto* r = reinterpret_cast<RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (content_) {
                RECT r = ClientArea();
                MoveWindow(content_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
            }
            return 0;
        case WM_ACTIVATE:
            if (content_) SetFocus(content_);
            return 0;
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            // Reads the theme setting again, so an open window's title bar can follow a changed
            // choice.
            apply_title_bar_theme(hwnd);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

ZendraWindow::ZendraWindow(std::vector<std::string> entry_arguments) : entry_arguments_(std::move(entry_arguments)) {}

// Torn down here because the base destructor runs after this class's part is gone and can no
// longer reach its OnTeardown.
ZendraWindow::~ZendraWindow() { OnTeardown(); }

bool ZendraWindow::OnCreate() {
    if (!Win32Window::OnCreate()) return false;
    // Needs the top-level handle, which WndProc stored during creation. Returning false makes
    // OpenWindow fail, and main.cpp then destroys the object and ends with code 1.
    view_ = create_view(handle(), ClientArea());
    if (!view_) return false;
    AttachContent(view_);
    hide_on_start_ = EnvironmentVariableExists(L"VEXL_HIDE_WINDOW_ON_START");
    // Handled once the loop runs, after the view has been laid out.
    PostMessageW(handle(), MSG_FIRST_FRAME, 0, 0);
    InvalidateRect(view_, nullptr, TRUE);
    return true;
}

void ZendraWindow::on_first_frame() {
    // A hidden window still exists and the loop keeps running. A second start on the same data
    // folder can find it by class and show it.
    if (hide_on_start_) {
        log().info("first frame; the window stays hidden (VEXL_HIDE_WINDOW_ON_START)");
        return;
    }
    ShowNormal();
    log().info("first frame; the window is shown");
}

LRESULT ZendraWindow::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == MSG_FIRST_FRAME) {
        on_first_frame();
        return 0;
    }
    // Repaints the view, then still passes the message on to the base handler.
    if (message == WM_FONTCHANGE && view_) InvalidateRect(view_, nullptr, TRUE);
    return Win32Window::HandleMessage(hwnd, message, wparam, lparam);
}

// Can run several times for one window, from Release, from the Release nested in WM_DESTROY and
// from the destructor, so whatever is added here must tolerate repetition.
void ZendraWindow::OnTeardown() {
    // The view is a child window: it goes with the top-level window.
    view_ = nullptr;
    Win32Window::OnTeardown();
}

}  // namespace tessal::launcher::win32
