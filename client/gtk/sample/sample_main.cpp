// gtk_sample: shows every control of the UI layer drawn by the GTK renderer.
//   gtk_sample [--screen inputs|display|data|web] [--overlay dialog|snack|menu]
//              [--screenshot out.png] [--settle least-ms] [--size WxH]
// The screenshot is taken once the window has settled (settled_shot.hpp).
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "client/gtk/gobject.hpp"
#include "client/gtk/renderer.hpp"
#include "client/gtk/sample/sample_tree.hpp"
#include "client/gtk/sample/settled_shot.hpp"
#include "core/text.hpp"
#include "ui/runtime.hpp"

namespace {

using namespace tessal;

// Defaults cover a run with no arguments: the window opens at 1280 by 900, and an empty screenshot
// path means no picture is saved.
struct Args {
    client::gtk::sample::SampleOptions sample;
    std::string screenshot;
    int settle_ms = 0;  // least wait after the first frame; the shot waits until the window settles
    int width = 1280, height = 900;
};

// A small picture for the image samples, made here so the program needs no files.
std::string sample_png() {
    auto owned = client::gtk::GRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 160, 100));
    GdkPixbuf* pb = owned.get();
    // Rows may be padded, so the address of a row comes from the stride GdkPixbuf reports and not
    // from 160 * 3 = 480 bytes.
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 160; ++x) {
            guchar* p = px + y * stride + x * 3;
            // The sun is a disc of radius 15 around (120, 30), since 225 is 15 squared. Elsewhere
            // rows 0 to 59 are sky and the rest is ground; green peaks at 170 + 59 = 229, so the
            // casts never wrap.
            bool sun = (x - 120) * (x - 120) + (y - 30) * (y - 30) < 225;
            p[0] = sun ? 250 : static_cast<guchar>(y < 60 ? 120 + y : 60);
            p[1] = sun ? 200 : static_cast<guchar>(y < 60 ? 170 + y : 140 - (y - 60));
            p[2] = sun ? 60 : static_cast<guchar>(y < 60 ? 230 : 70);
        }
    g_autofree gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    std::vector<std::uint8_t> bytes(buf, buf + len);
    return core::text::base64_encode(bytes);
}

// Searches depth first from id and returns the first node whose key matches, or -1. A node without
// a key compares as JSON null, which equals no string.
int find_key(const ui::ClientTree& tree, const std::string& key, int id = 0) {
    auto* n = tree.node(id);
    if (!n) return -1;
    if (n->props.value("key", nlohmann::json()) == key) return id;
    for (auto& [slot, ids] : n->slots)
        for (int c : ids)
            if (int f = find_key(tree, key, c); f >= 0) return f;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Args a;
    // Options are read in pairs, so a last flag without a value is ignored and an unknown flag is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--screen") a.sample.screen = v;
        else if (k == "--overlay") a.sample.overlay = v;
        else if (k == "--screenshot") a.screenshot = v;
        else if (k == "--settle") a.settle_ms = std::stoi(v);
        else if (k == "--url") a.sample.web_url = v;
        else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height);
    }
    a.sample.image_base64 = sample_png();

    auto [logic_end, client_end] = ui::transport::make_channel();
    ui::Runtime rt(logic_end);
    auto sample = a.sample;
    rt.start([sample](ui::Page& page) { client::gtk::sample::build(page, sample); });
    // The logic needs its own thread because gtk_main occupies this one. It uses rt by reference,
    // so it must be joined before rt goes out of scope.
    std::thread logic([&rt] { rt.run(); });

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), a.width, a.height);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    client::gtk::RendererOptions ro;
    ro.window = GTK_WINDOW(win);
    client::gtk::Renderer renderer(client_end, ro);
    gtk_container_add(GTK_CONTAINER(win), renderer.root());
    gtk_widget_show(win);
    renderer.start();

    // State shared by the callbacks below. It lives on main's stack, which is enough because main
    // stays in gtk_main while they run.
    struct Shot {
        Args* args;
        client::gtk::Renderer* renderer;
        GtkWidget* win;
        int rc = 0;
    } shot{&a, &renderer, win};
    renderer.on_first_frame([&shot] {
        // build() does not open the menu; it is opened here by clicking its button, which exists
        // only once the tree has been drawn.
        if (shot.args->sample.overlay == "menu") {
            int id = find_key(shot.renderer->tree(), "sample-menu");
            if (GtkWidget* b = id >= 0 ? shot.renderer->widget_of(id) : nullptr) gtk_button_clicked(GTK_BUTTON(b));
        }
        if (shot.args->screenshot.empty()) return;
        client::gtk::sample::save_when_settled(
            shot.win, *shot.renderer,
            {.path = shot.args->screenshot, .at_least = std::chrono::milliseconds(shot.args->settle_ms)},
            [&shot](bool ok) {
                // Destroying the window fires the handler that quits gtk_main, so rc has to be set
                // for main to return it.
                shot.rc = ok ? 0 : 1;
                gtk_widget_destroy(shot.win);
            });
    });
    gtk_main();
    // Stop comes before join, otherwise join would wait for a run() that nobody told to end.
    rt.stop();
    logic.join();
    return shot.rc;
}
