// The address reader against WebKit's own reading of the same hostile
// addresses: a real WebKitGTK view on Xvfb runs `new URL(x)` on each. Where we
// take an address, the web view must read the same address and origin; where
// we refuse one, the web view may take it (we are the stricter reader).
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/address.hpp"
#include "tests/core/address_table.hpp"
#include "tests/fixtures/gui_env.hpp"

namespace address = tessal::core::address;
namespace gt = tessal::tests::gtk;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string evaluate(WebKitWebView* view, const std::string& js) {
    struct Out {
        bool done = false;
        std::string value, error;
    } out;
    webkit_web_view_evaluate_javascript(
        view, js.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            auto* o = static_cast<Out*>(d);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (err) {
                o->error = err->message;
                g_error_free(err);
            } else if (v) {
                char* s = jsc_value_to_string(v);
                o->value = s ? s : "";
                g_free(s);
                g_object_unref(v);
            }
            o->done = true;
        },
        &out);
    EXPECT_TRUE(gt::pump_until([&] { return out.done; }, 30s));
    EXPECT_EQ(out.error, "");
    return out.value;
}

TEST(AddressReaderInWebKit, TakesWhatTheWebViewReadsTheSame) {
    gt::gui_env();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                         if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<html><body>addresses</body></html>", "http://127.0.0.1/");
    ASSERT_TRUE(gt::pump_until([&] { return loaded; }, 30s));

    json inputs = json::array();
    for (const auto& c : tessal::tests::hostile_addresses()) inputs.push_back(c.input);
    const std::string js = "JSON.stringify((" + inputs.dump() +
                           ").map(x => { try { const u = new URL(x); return {href: u.href, origin: u.origin}; }"
                           " catch (e) { return null; } }))";
    const json read = json::parse(evaluate(view, js));
    ASSERT_EQ(read.size(), inputs.size());

    std::size_t taken = 0, stricter = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto& c = tessal::tests::hostile_addresses()[i];
        const auto ours = address::parse(c.input);
        const json& theirs = read[i];
        if (!ours) {
            if (!theirs.is_null()) ++stricter;
            continue;
        }
        ++taken;
        ASSERT_FALSE(theirs.is_null()) << "the web view refuses " << inputs[i].dump();
        EXPECT_EQ(theirs["href"], ours->href()) << inputs[i].dump();
        EXPECT_EQ(theirs["origin"], ours->origin()) << inputs[i].dump();
    }
    // The table exercises both sides: addresses both read, and ones only the browser takes.
    EXPECT_GT(taken, 0u);
    EXPECT_GT(stricter, 0u);
    gtk_widget_destroy(window);
}

}  // namespace
