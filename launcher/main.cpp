// The tessal executable: a worker child runs headless; a second start on a
// data folder in use shows the running station and ends; otherwise the main
// window opens, the client host prepares and starts the logic in-process, and
// the process ends when the window is closed (or when the logic ends first
// with a code other than 100).
#include <gtk/gtk.h>

#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/boot_status.hpp"
#include "client/debug_print.hpp"
#include "client/gtk/renderer.hpp"
#include "client/gtk/tray_backend.hpp"
#include "client/gtk/window.hpp"
#include "client/heap_trim.hpp"
#include "client/host.hpp"
#include "client/native_runtime.hpp"
#include "client/scheduler.hpp"
#include "core/desktop/gtkpane.hpp"
#include "launcher/entry.hpp"
#include "launcher/instance.hpp"
#include "launcher/workers.hpp"
#include "platform/tray.hpp"
#include "services/printing/dotimage.hpp"

int main(int argc, char** argv) {
    namespace client = tessal::client;
    namespace host = tessal::client::host;
    namespace nr = tessal::client::native_runtime;
    namespace workers = tessal::launcher::workers;

    // Before any thread starts; the engine's processes take it from the environment.
    client::limit_heap_arenas();
    const std::vector<std::string> all(argv, argv + argc);
    if (workers::is_worker_child(all)) return workers::run_worker_child(all, std::cin, std::cout, std::cerr);

    // One station per data folder, decided before anything touches the folder.
    namespace instance = tessal::launcher::instance;
    static std::unique_ptr<tessal::services::webportal::InstanceLock> instance_lock;  // until the process ends
    std::optional<std::filesystem::path> data_dir;
    try {
        if (instance::starts_station(host::Args(all.begin() + 1, all.end())))
            data_dir = instance::resolve_data_dir(host::process_environment());
    } catch (const std::exception&) {
        // No folder to lock: the boot screen says why once the window is up.
    }
    if (data_dir) {
        auto claim = instance::claim(*data_dir);
        if (claim.held_elsewhere()) {
            bool asked = instance::request_show(claim.data_dir);
            std::fprintf(stderr, "tessal: Tessal is already running on %s; %s\n", claim.data_dir.c_str(),
                         asked ? "its window is brought to the front." : "it could not be asked to show its window.");
            return 0;
        }
        if (claim.error)
            std::fprintf(stderr, "tessal: the single-instance lock is not held: %s\n", claim.error->c_str());
        instance_lock = std::move(claim.lock);
    }

    client::native_stderr();  // keep the process's own stderr before the logic's tee
    // Before GTK and WebKit start and before any other thread reads the environment.
    tessal::core::gtkpane::apply_webkit_dmabuf_workaround();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tessal: cannot open the main window (no display)\n");
        return 1;
    }
    // The tray icon's back end: its GTK calls run on this thread's main loop.
    tessal::platform::tray::set_backend(client::gtk::make_tray_backend());
    client::BootStatusNotifier status;
    // What the boot screen says reaches the standard error too (a terminal, the journal).
    status.listen([](const client::BootStatus& s) {
        if (!s.message) return;
        // The descriptor the process started with: its stderr may be the logic's console tee by now.
        ::dprintf(client::native_stderr(), "tessal: %s\n%s\n",
                  s.stage == client::BootStage::preparing ? "Error starting app" : "Error running app",
                  s.message->c_str());
    });
    auto window = client::gtk::HostWindow::open(status);
    if (!window) {
        std::fprintf(stderr, "tessal: cannot open the main window\n");
        return 1;
    }
    window->on_destroyed = [] { gtk_main_quit(); };

    client::GlibScheduler loop;
    // What start-up, a screen or a page load freed goes back to the system
    // once the UI is quiet, and so do the buffers a long receipt grew.
    tessal::services::printing::dotimage::keep_large_scratch();
    client::TrimWhenQuiet sched(loop, std::chrono::seconds(2), std::chrono::seconds(30), [] {
        tessal::services::printing::dotimage::release_large_scratch();
        client::release_free_heap();
    });
    nr::NativeRuntime bridge(nr::BridgeLibrary::instance(), sched);
    host::ClientHost client_host(
        {.args = host::Args(all.begin() + 1, all.end()), .environment = host::process_environment()}, bridge);
    host::LogicRuntime runtime(nr::BridgeLibrary::instance(),
                               {{host::MAIN_MODULE_NAME, tessal::launcher::entry::main}});
    host::LogicStarter starter(client_host, runtime);
    std::unique_ptr<client::gtk::Renderer> renderer;
    host::BootHost boot(client_host, starter, status, [&](const host::ClientAppConfig& config) {
        renderer = std::make_unique<client::gtk::Renderer>(
            config.connect(),
            client::gtk::RendererOptions{.assets_dir = config.assets_dir, .window = window->window()});
        window->set_content(renderer->root());
        renderer->on_first_frame([&window] { window->mark_ready(); });
        renderer->start();
    });
    boot.boot();
    runtime.detach();
    // The first receipt as quick as the next: the raster's code and buffers
    // made ready while nothing else wants the processor (a few MB, kept as
    // the first receipt would keep them).
    std::thread([] {
        sched_param idle{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
        tessal::services::printing::dotimage::warm_up();
    }).detach();

    gtk_main();
    // Closing the window ends the process at once, logic and all.
    std::fflush(nullptr);
    std::_Exit(0);
}
