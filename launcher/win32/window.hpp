#pragma once
// The launcher's main window on Windows: a top-level window placed and sized
// in 96-DPI units scaled by the monitor's DPI, with a title bar that follows
// the user's light/dark app mode, one child content window filling its client
// area, and the quit message posted when it is destroyed if asked to.
#include <windows.h>

#include <string>
#include <vector>

namespace tessal::launcher::win32 {

inline constexpr const wchar_t* WINDOW_CLASS = L"ZENDRA_RUNNER_WIN32_WINDOW";

struct Point {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};

// Pixels of `logical` 96-DPI units at `dpi`, truncated toward zero.
int scaled(int logical, unsigned dpi);
// The DPI of the monitor nearest to a point (96 where it cannot be read).
unsigned monitor_dpi(POINT point);
// Dark title bar when the user chose the dark app mode; nothing when the
// choice cannot be read.
void apply_title_bar_theme(HWND window);

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    bool OpenWindow(const std::wstring& title, Point origin, Size size);
    void Release();
    void AttachContent(HWND content);
    RECT ClientArea() const;
    bool ShowNormal();
    void SetQuitWhenClosed(bool quit) { quit_when_closed_ = quit; }
    HWND handle() const { return window_; }

protected:
    virtual LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnCreate() { return true; }
    virtual void OnTeardown() {}
    HWND content() const { return content_; }

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    bool quit_when_closed_ = false;
    HWND window_ = nullptr;
    HWND content_ = nullptr;
};

// The host window of the station. This build has no UI engine to embed: its
// content is a plain view in the theme's surface colour, and the "first
// frame" is the first turn of the message loop after that view is in place.
class ZendraWindow : public Win32Window {
public:
    explicit ZendraWindow(std::vector<std::string> entry_arguments);
    ~ZendraWindow() override;

    const std::vector<std::string>& entry_arguments() const { return entry_arguments_; }

protected:
    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool OnCreate() override;
    void OnTeardown() override;

private:
    void on_first_frame();

    std::vector<std::string> entry_arguments_;
    HWND view_ = nullptr;
    bool hide_on_start_ = false;
};

// Live Win32Window objects of this process.
int live_window_count();

}  // namespace tessal::launcher::win32
