// The tessal executable on Windows: a worker child runs headless and returns
// its code; a second start on a data folder in use brings the running
// station's window forward (or says it runs) and ends; otherwise the back end
// starts (store, local services, bridge), the main window opens and the
// process ends when it is closed. A start that cannot go on says why in a
// message box, as does a part that failed while the start went on. This build carries no UI engine or web
// view, so the window hosts no screens.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "launcher/win32/backend.hpp"
#include "launcher/win32/entry.hpp"
#include "launcher/win32/window.hpp"
#include "launcher/workers.hpp"
#include "platform/windows/wide.hpp"
#include "services/webportal.hpp"

namespace {

namespace win32 = tessal::launcher::win32;
namespace logging = tessal::core::logging;

void flush_everything() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// A message box for the cashier. TESSAL_MESSAGE_BOX_FILE (the tests') sends
// the text to the end of that file instead.
void tell(HWND owner, const std::string& text, UINT icon) {
    if (const wchar_t* to = _wgetenv(L"TESSAL_MESSAGE_BOX_FILE"); to && *to) {
        std::ofstream(std::filesystem::path(to), std::ios::binary | std::ios::app) << text << "\n";
        return;
    }
    MessageBoxW(owner, tessal::platform::windows::widen(text).c_str(), L"Tessal", MB_OK | icon);
}

// The window of the station that holds this data folder, shown and brought
// forward; false when none is found (several stations of this user, each on
// its own folder, cannot be told apart: then none is picked).
bool bring_running_station_forward() {
    struct Find {
        std::vector<HWND> found;
    } find;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            wchar_t cls[64] = {};
            GetClassNameW(h, cls, 64);
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            if (std::wstring(cls) == win32::WINDOW_CLASS && pid != GetCurrentProcessId() &&
                tessal::services::webportal::pid_holds_instance_lock(static_cast<int>(pid)))
                reinterpret_cast<Find*>(p)->found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    if (find.found.size() != 1) return false;
    HWND w = find.found.front();
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(w);
    return true;
}

int run_worker(const std::vector<std::string>& argv) {
    // Requests and replies are bytes: no CR/LF translation on the pipes.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    int code = tessal::launcher::workers::run_worker_child(argv, std::cin, std::cout, std::cerr);
    flush_everything();
    return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    win32::restrict_library_search();
    const auto argv = win32::CommandLineUtf8();
    if (tessal::launcher::workers::is_worker_child(argv)) return run_worker(argv);

    win32::attach_console();
    auto console = std::make_shared<logging::ConsoleHandler>();
    console->tessal = true;
    logging::root_logger().add_handler(console);
    logging::root_logger().set_level(logging::INFO);
    constexpr logging::ModuleLogger log{"launcher"};

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) log().warning("COM could not be initialised");
    // Owned until the process ends, as on Linux: nothing is torn down.
    static auto started = win32::start_back_end();
    if (started.held_elsewhere) {
        std::fprintf(stderr, "tessal: Tessal is already running on this data folder.\n");
        if (bring_running_station_forward()) {
            log().info("the running station's window was brought forward");
        } else {
            tell(nullptr, tessal::_("Tessal is already running on this data folder."), MB_ICONINFORMATION);
        }
        flush_everything();
        return 0;
    }
    if (started.error) {
        // A window without its back end would do nothing: the cashier is told why.
        log().error("the back end did not start: %s", *started.error);
        tell(nullptr, tessal::_("Tessal cannot start.") + "\n\n" + *started.error, MB_ICONERROR);
        flush_everything();
        return 1;
    }
    auto window = std::make_unique<win32::ZendraWindow>(win32::EntryArgumentsUtf8());
    if (!window->OpenWindow(L"Tessal", {10, 10}, {1280, 720})) {
        log().error("the main window cannot be opened");
        tell(nullptr, tessal::_("Tessal cannot start: its window cannot be opened."), MB_ICONERROR);
        window.reset();
        flush_everything();
        return 1;
    }
    window->SetQuitWhenClosed(true);
    log().info("main window open, %s arguments", window->entry_arguments().size());
    for (const auto& notice : started.notices) tell(window->handle(), notice, MB_ICONWARNING);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    log().info("main window closed, the process ends");
    flush_everything();
    // No orderly teardown: the process ends here, whatever still runs.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}
