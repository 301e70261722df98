// The toast script in a real page: WebKitGTK on Xvfb shows the message as
// text, replaces an older toast, removes itself after its time and works on a
// page without a body.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/desktop/flashnote.hpp"
#include "tests/fixtures/gui_env.hpp"

namespace flashnote = tessal::core::flashnote;
namespace gt = tessal::tests::gtk;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every wait here is for the page's own answer; the limit only stops a hang.
constexpr auto HANG = 90s;

class Page : public ::testing::Test {
protected:
    void SetUp() override {
        gt::gui_env();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        load("<html><head><title>t</title></head><body><p id='content'>page</p></body></html>");
    }
    void TearDown() override { gtk_widget_destroy(window); }

    void load(const std::string& html) {
        bool done = false;
        const gulong id =
            g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                                 if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                             }),
                             &done);
        webkit_web_view_load_html(view, html.c_str(), "http://127.0.0.1/");
        ASSERT_TRUE(gt::pump_until([&] { return done; }, HANG));
        g_signal_handler_disconnect(view, id);
    }

    // Runs a script and returns its value as JSON text (null for undefined).
    std::string run(const std::string& js) {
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
                    if (jsc_value_is_undefined(v)) {
                        o->value = "null";
                    } else {
                        char* s = jsc_value_to_json(v, 0);
                        o->value = s ? s : "null";
                        g_free(s);
                    }
                    g_object_unref(v);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(gt::pump_until([&] { return out.done; }, HANG));
        EXPECT_EQ(out.error, "") << js.substr(0, 200);
        return out.value;
    }

    // The toasts on the page, read in the same run as the script `before`: a
    // toast that script shows cannot have timed out yet, however slow the
    // machine.
    json toasts(const std::string& before = "") {
        return json::parse(
            json::parse(run(before + R"(;JSON.stringify(Array.from(document.querySelectorAll('#vexl-bridge-toast')).map(
            e => ({text: e.textContent, children: e.childElementCount, style: e.getAttribute('style'),
                   parent: e.parentNode === document.body ? 'body' : e.parentNode.nodeName}))))"))
                .get<std::string>());
    }

    // Waits for the toast's own timer to take it away.
    bool toast_gone() {
        return gt::pump_until([&] { return toasts().empty(); }, HANG);
    }

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

}  // namespace

TEST_F(Page, MessageShowsAsPlainText) {
    const std::string messages[] = {
        "Receipt printed",
        "<img src=x onerror=\"window.pwned=1\"><b>bold</b>",
        "quote \" backslash \\ line\nnext\ttab caf\xC3\xA9 \xF0\x9F\x98\x80 </script>",
        "",
    };
    for (const auto& m : messages) {
        // Shown for longer than the reads take on any machine; the next replaces it.
        EXPECT_EQ(run(flashnote::toast_js(m, {.duration_ms = 600000})), "null");  // the statement yields nothing
        const json t = toasts();
        ASSERT_EQ(t.size(), 1u) << m;
        EXPECT_EQ(t[0]["text"], m);
        EXPECT_EQ(t[0]["children"], 0);
        EXPECT_EQ(t[0]["style"], flashnote::STYLE);
        EXPECT_EQ(t[0]["parent"], "body");
    }
    gt::pump_for(200ms);
    EXPECT_EQ(run("typeof window.pwned"), "\"undefined\"");
    // Nothing leaks into the page's globals.
    EXPECT_EQ(run("typeof window.el + ',' + typeof window.old"), "\"undefined,undefined\"");
}

TEST_F(Page, NewerToastReplacesTheOlderAndKeepsItsOwnTime) {
    // Each timer notes, as it fires, which toast is shown then: the page's
    // own record of the order, which no late poll of a loaded machine skews.
    run(R"((function () {
  var set = window.setTimeout;
  window.fired = [];
  window.setTimeout = function (f, ms) {
    return set(function () {
      f();
      var e = document.getElementById('vexl-bridge-toast');
      window.fired.push([ms, e ? e.textContent : null]);
    }, ms);
  };
})())");
    json t = toasts(flashnote::toast_js("first", {.duration_ms = 600}) +
                    flashnote::toast_js("second", {.duration_ms = 900}));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["text"], "second");
    // The first toast's timer leaves the second alone; the second goes at its own.
    ASSERT_TRUE(gt::pump_until([&] { return run("window.fired.length") == "2"; }, HANG));
    EXPECT_EQ(json::parse(run("window.fired")), json::parse(R"([[600, "second"], [900, null]])"));
    EXPECT_EQ(run("document.getElementById('content').textContent"), "\"page\"");
}

TEST_F(Page, PageWithoutBodyGetsTheToastOnTheDocumentElement) {
    run("document.body.remove()");
    const json t = toasts(flashnote::toast_js("no body", {.duration_ms = 500}));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["parent"], "HTML");
    EXPECT_TRUE(toast_gone());
}
