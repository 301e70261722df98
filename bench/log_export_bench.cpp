// A log file's export from the logs panel, as a cashier does it: the panel
// drawn by the GTK renderer (the logic on its own thread), a click on the
// row's Export, the save dialog answered, until the panel says the file was
// exported. For logs of 1, 10 and 100 MB it prints the process's peak memory
// above what it held before the click, against the file's size plus a few
// MB, and the GTK thread's longest stall meanwhile (a 1 ms tick's longest
// gap), which must not grow with the file.
//
// usage: xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- log_export_bench [runs per size, default 3]
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/gtk/renderer.hpp"
#include "client/heap_trim.hpp"
#include "core/journalkit.hpp"
#include "models/storefile.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/models/support.hpp"
#include "ui/runtime.hpp"
#include "views/settings/journalsheet.hpp"

namespace fs = std::filesystem;
namespace tessal_tests = tessal::tests;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the bench allows above the memory held before the click.
constexpr double FEW_MB = 8;

// Kibibytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The peak so far becomes what the process holds now.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The logs folder's file of about `mb` MB, written as daily log lines.
fs::path write_log(const fs::path& logs, const std::string& name, int mb) {
    const fs::path p = logs / name;
    std::ofstream out(p, std::ios::binary);
    const std::string line =
        "2024-05-01 13:45:07,123 - INFO - views.shell.page - 桥调用 method=posPrintReceipt callbackId=b-12\n";
    const std::size_t want = static_cast<std::size_t>(mb) << 20;
    for (std::size_t n = 0; n < want; n += line.size()) out << line;
    return p;
}

// The id of the Export button in the row of `name`, from what the renderer drew.
int export_button(const tessal::ui::ClientTree& tree, const std::string& name) {
    int found = 0;
    std::function<void(int)> walk = [&](int id) {
        const auto* n = tree.node(id);
        if (!n || found) return;
        if (n->type == "DataRow2") {
            auto cells = n->slots.find("cells");
            if (cells == n->slots.end() || cells->second.size() < 4) return;
            auto content = [&](int cell) {
                const auto* c = tree.node(cell);
                if (!c) return 0;
                auto it = c->slots.find("content");
                return it != c->slots.end() && !it->second.empty() ? it->second[0] : 0;
            };
            const auto* text = tree.node(content(cells->second[0]));
            if (text && text->props.value("value", "") == name) found = content(cells->second[3]);
            return;
        }
        for (const auto& [slot, ids] : n->slots)
            for (int c : ids) walk(c);
    };
    walk(0);
    return found;
}

GtkWidget* button_in(GtkWidget* w) {
    if (GTK_IS_BUTTON(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GtkWidget* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = button_in(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

// The GTK thread's longest gap between two ticks of 1 ms while it runs.
class StallWatch {
public:
    StallWatch() { id_ = g_timeout_add(1, tick, this); }
    ~StallWatch() { g_source_remove(id_); }
    double longest_ms() const { return longest_; }

private:
    static gboolean tick(gpointer d) {
        auto* s = static_cast<StallWatch*>(d);
        const auto now = Clock::now();
        s->longest_ = std::max(s->longest_, std::chrono::duration<double, std::milli>(now - s->last_).count());
        s->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    Clock::time_point last_ = Clock::now();
    double longest_ = 0;
};

struct Run {
    double rise_mb = 0;
    double stall_ms = 0;
    bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 3;
    tessal::client::limit_heap_arenas();  // as the station's main does
    tessal_tests::gtk::gui_env();
    tessal::models::testing::Scratch scratch;
    fs::create_directories(scratch.db);
    ::setenv("PELMAR_DB_DIR", scratch.db.c_str(), 1);
    const fs::path logs = tessal::core::journalkit::logs_dir();
    fs::create_directories(logs);
    const fs::path out_dir = scratch.root / "exports";
    fs::create_directories(out_dir);
    const std::vector<int> sizes = {1, 10, 100};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        names.push_back(write_log(logs, "2024-05-0" + std::to_string(i + 1) + ".log", sizes[i]).filename().string());

    tessal::models::storefile::LocalDb db(scratch.db);
    db.settings->set_param("enable_logging", std::string("True"));
    std::unique_ptr<tessal::testing::FakeApp> app;
    auto [logic_end, client_end] = tessal::ui::transport::make_channel();
    tessal::ui::Runtime runtime(logic_end);
    std::atomic<bool> built{false};
    runtime.start([&](tessal::ui::Page& p) {
        app = std::make_unique<tessal::testing::FakeApp>(p, db);
        p.add(tessal::ui::View::make(
            {.route = "/settings", .controls = {tessal::views::settings::journalsheet::build_journalsheet(*app)}}));
        p.update();
        built = true;
    });
    std::thread logic([&] { runtime.run(); });
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    tessal::client::gtk::RendererOptions ro;
    ro.window = GTK_WINDOW(window);
    auto renderer = std::make_unique<tessal::client::gtk::Renderer>(client_end, ro);
    gtk_container_add(GTK_CONTAINER(window), renderer->root());
    gtk_widget_show(window);
    renderer->start();
    auto& pump = tessal_tests::gtk::pump_until;
    int failures = 0;
    if (!pump([&] { return built.load() && export_button(renderer->tree(), names.back()) != 0; }, 120s)) {
        std::fprintf(stderr, "the logs panel was not drawn\n");
        return 1;
    }

    // One export of a file: click, pick the target in the dialog, wait for the panel's message.
    int exported = 0;
    auto export_once = [&](const std::string& name) {
        Run r;
        const std::size_t before = app->snacks().size();
        const fs::path target = out_dir / ("copy-" + std::to_string(++exported) + ".log");
        GtkWidget* button = button_in(renderer->widget_of(export_button(renderer->tree(), name)));
        if (!button) return r;
        const long rss_before = status_kib("VmRSS:");
        reset_peak();
        {
            StallWatch watch;
            gtk_button_clicked(GTK_BUTTON(button));
            if (!tessal_tests::gtk::answer_save_dialog(out_dir.string(), target.filename().string(), 60s)) return r;
            if (!pump([&] { return app->snacks().size() > before; }, 300s)) return r;
            r.stall_ms = watch.longest_ms();
        }
        const long peak = status_kib("VmHWM:");
        const std::string said = app->snacks().back();
        r.ok = said.rfind("Log file exported", 0) == 0 && fs::file_size(target) == fs::file_size(logs / name);
        if (!r.ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), said.c_str());
        r.rise_mb = static_cast<double>(peak - rss_before) / 1024.0;
        fs::remove(target);
        return r;
    };

    // The first dialog loads its icons and folder views: not the export's cost.
    export_once(names.front());
    std::printf("log export through the save dialog, %d runs per size, median\n", runs);
    std::printf("%-8s %16s %16s %10s %18s\n", "log", "peak rise MB", "target MB", "", "GTK stall ms");
    bool met = true;
    std::vector<double> stalls;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<double> rise, stall;
        for (int k = 0; k < runs; ++k) {
            Run r = export_once(names[i]);
            if (!r.ok) {
                ++failures;
                continue;
            }
            rise.push_back(r.rise_mb);
            stall.push_back(r.stall_ms);
        }
        const double size_mb = static_cast<double>(fs::file_size(logs / names[i])) / (1 << 20);
        const double target = size_mb + FEW_MB;
        const bool ok = !rise.empty() && median(rise) <= target;
        met = met && ok;
        stalls.push_back(median(stall));
        std::printf("%-8s %16.1f %16.1f %10s %18.1f\n", (std::to_string(sizes[i]) + " MB").c_str(), median(rise),
                    target, ok ? "met" : "NOT met", median(stall));
    }
    const bool flat = stalls.back() <= stalls.front() + 50;
    std::printf(
        "(peak rise: the process's peak resident memory above what it held before the click; target: the file's\n"
        " size + %.0f MB)\nGTK stall with 100 MB against 1 MB: %.1f ms against %.1f ms (target: not growing with the "
        "file, within 1 MB's + 50 ms: %s)\n",
        FEW_MB, stalls.back(), stalls.front(), flat ? "met" : "NOT met");
    std::printf("%s\n", met && flat ? "all targets met" : "some targets NOT met");

    runtime.stop();
    logic.join();
    renderer.reset();
    gtk_widget_destroy(window);
    app.reset();
    db.close();
    return failures == 0 ? 0 : 1;
}
