// The tessal executable on Windows: a worker child runs headless and returns
// its code; a second start on a data folder in use ends at once; otherwise the
// back end starts (store, local services, bridge), the main window opens and
// the process ends when it is closed. This build carries no UI engine or web
// view, so the window hosts no screens.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "core/logging.hpp"
#include "launcher/win32/backend.hpp"
#include "launcher/win32/entry.hpp"
#include "launcher/win32/window.hpp"
#include "launcher/workers.hpp"

namespace {

namespace win32 = tessal::launcher::win32;
namespace logging = tessal::core::logging;

void flush_everything() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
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
        flush_everything();
        return 0;
    }
    if (started.error) log().error("the back end did not start: %s", *started.error);
    auto window = std::make_unique<win32::ZendraWindow>(win32::EntryArgumentsUtf8());
    if (!window->OpenWindow(L"Tessal", {10, 10}, {1280, 720})) {
        log().error("the main window cannot be opened");
        window.reset();
        flush_everything();
        return 1;
    }
    window->SetQuitWhenClosed(true);
    log().info("main window open, %s arguments", window->entry_arguments().size());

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
