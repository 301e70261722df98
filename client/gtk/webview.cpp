#include "client/gtk/webview.hpp"

#include <cstdlib>
#include <deque>
#include <stdexcept>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "client/console_capture.hpp"
#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"
#include "core/logging.hpp"

namespace tessal::client::gtk {

namespace {

auto& log() { return core::logging::get_logger("client.gtk.webview"); }

constexpr const char* CONSOLE_HANDLER = "tessalConsole";

// The engine has no console signal: the capture script wraps console.* in
// every top-level document and posts each line with the view's nonce; a line
// without it (posted by an iframe, or anything else that calls the handler
// directly) is dropped.
using console_capture::make_nonce;
using console_capture::same_secret;

std::string host_of(const std::string& url, std::string* scheme) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (scheme) *scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    g_uri_unref(uri);
    return host;
}

}  // namespace

std::optional<SessionCookie> session_cookie_for(const std::string& session_id, const std::string& cookie_url) {
    if (session_id.empty() || cookie_url.empty()) return std::nullopt;
    std::string scheme;
    // Host names compare without case; the cookie store keeps them lower case.
    std::string host = host_of(cookie_url, &scheme);
    if (host.empty()) return std::nullopt;
    for (auto& ch : host) ch = static_cast<char>(g_ascii_tolower(ch));
    return SessionCookie{"session_id", session_id, host, "/", true, g_ascii_strcasecmp(scheme.c_str(), "https") == 0};
}

std::string webkit_engine_version() {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

struct LinuxWebView::State : std::enable_shared_from_this<State> {
    WebViewEvents events;
    GRef<GtkWidget> holder;
    WebKitWebView* view = nullptr;  // inside holder
    GRef<WebKitUserContentManager> content;
    std::string boot_js;
    std::string nonce = make_nonce();
    bool committed = false;  // a document has been committed since creation
    std::deque<std::pair<std::string, ScriptDone>> queued;
    int last_progress = -1;
    bool visible = true;

    void install_scripts() {
        webkit_user_content_manager_remove_all_scripts(content.get());
        auto add = [&](const std::string& src) {
            WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content.get(), s);
            webkit_user_script_unref(s);
        };
        add(console_capture::console_capture_script(nonce));
        if (!boot_js.empty()) add(boot_js);
    }

    void evaluate(const std::string& js, ScriptDone done) {
        struct Req {
            std::weak_ptr<State> self;
            ScriptDone done;
        };
        webkit_web_view_evaluate_javascript(
            view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<Req> r(static_cast<Req*>(d));
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!r->done || !r->self.lock()) {
                    if (v) g_object_unref(v);
                    if (err) g_error_free(err);
                    return;
                }
                if (!v) {
                    std::string m = err ? err->message : "script failed";
                    if (err) g_error_free(err);
                    r->done(nullptr, m);
                    return;
                }
                nlohmann::json value;
                if (!jsc_value_is_undefined(v) && !jsc_value_is_function(v)) {
                    char* text = jsc_value_to_json(v, 0);
                    if (text) {
                        value = nlohmann::json::parse(text, nullptr, false);
                        if (value.is_discarded()) value = nullptr;
                        g_free(text);
                    }
                }
                g_object_unref(v);
                r->done(std::move(value), std::nullopt);
            },
            new Req{weak_from_this(), std::move(done)});
    }

    void on_load_changed(WebKitLoadEvent ev) {
        const char* uri = webkit_web_view_get_uri(view);
        std::string url = uri ? uri : "";
        if (ev == WEBKIT_LOAD_COMMITTED) {
            committed = true;
            if (events.page_started) events.page_started(url);
            while (!queued.empty()) {
                auto [js, done] = std::move(queued.front());
                queued.pop_front();
                evaluate(js, std::move(done));
            }
        } else if (ev == WEBKIT_LOAD_FINISHED) {
            if (events.page_ended) events.page_ended(url);
        }
    }

    void on_load_failed(const char* failing, GError* err) {
        if (g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(err, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(err, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
            return;
        std::string text = std::string(err ? err->message : "load failed") + " (" + (failing ? failing : "") + ")";
        if (events.resource_error) events.resource_error(text);
    }

    void on_console(WebKitJavascriptResult* result) {
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        if (!v || !jsc_value_is_string(v)) return;
        char* raw = jsc_value_to_string(v);
        std::string text = raw ? raw : "";
        g_free(raw);
        auto msg = nlohmann::json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) return;
        const auto n = msg.find("n");
        if (n == msg.end() || !n->is_string() || !same_secret(n->get<std::string>(), nonce)) {
            log().warning("丢弃未带本视图标记的控制台消息");
            return;
        }
        std::string message = msg.value("message", "");
        std::string level = msg.value("level", "log");
        if (events.console) events.console(message, level.empty() ? "log" : level);
    }

    void add_cookie(const SessionCookie& c, std::function<void()> then) {
        SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
        soup_cookie_set_http_only(cookie, c.http_only);
        soup_cookie_set_secure(cookie, c.secure);
        WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
        struct Req {
            std::weak_ptr<State> self;
            std::function<void()> then;
        };
        webkit_cookie_manager_add_cookie(
            cm, cookie, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<Req> r(static_cast<Req*>(d));
                GError* err = nullptr;
                if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &err)) {
                    log().warning("会话 Cookie 设置失败 %s", err ? err->message : "");
                    if (err) g_error_free(err);
                }
                if (r->self.lock() && r->then) r->then();
            },
            new Req{weak_from_this(), std::move(then)});
        soup_cookie_free(cookie);
    }
};

LinuxWebView::LinuxWebView(WebViewEvents events) : s_(std::make_shared<State>()) {
    auto& s = *s_;
    s.events = std::move(events);
    s.content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Connect before registering, or the first messages are lost.
    g_signal_connect(s.content.get(), (std::string("script-message-received::") + CONSOLE_HANDLER).c_str(),
                     callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                         static_cast<State*>(d)->on_console(r);
                     }),
                     s_.get());
    webkit_user_content_manager_register_script_message_handler(s.content.get(), CONSOLE_HANDLER);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Virtual graphics adapters: the start-up workaround asks for no compositing.
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::string(v) != "0")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", s.content.get(), "settings", settings, nullptr));
    g_object_unref(settings);
    s.holder = GRef<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_widget_set_hexpand(GTK_WIDGET(s.view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(s.view), TRUE);
    gtk_box_pack_start(GTK_BOX(s.holder.get()), GTK_WIDGET(s.view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(s.view));
    gtk_widget_show(s.holder.get());
    s.install_scripts();
    g_signal_connect(s.view, "load-changed", callback(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         static_cast<State*>(d)->on_load_changed(e);
                     }),
                     s_.get());
    g_signal_connect(s.view, "load-failed", callback(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer d) -> gboolean {
                         static_cast<State*>(d)->on_load_failed(uri, e);
                         return FALSE;
                     }),
                     s_.get());
    g_signal_connect(s.view, "load-failed-with-tls-errors",
                     callback(+[](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer d) -> gboolean {
                         auto* st = static_cast<State*>(d);
                         if (st->events.resource_error)
                             st->events.resource_error(std::string("TLS certificate not trusted (") + (uri ? uri : "") + ")");
                         return FALSE;
                     }),
                     s_.get());
    g_signal_connect(s.view, "notify::estimated-load-progress", callback(+[](GObject* o, GParamSpec*, gpointer d) {
                         auto* st = static_cast<State*>(d);
                         int p = static_cast<int>(webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(o)) * 100 + 0.5);
                         if (p == st->last_progress) return;
                         st->last_progress = p;
                         if (st->events.progress) st->events.progress(p);
                     }),
                     s_.get());
    g_signal_connect(s.view, "notify::uri", callback(+[](GObject* o, GParamSpec*, gpointer d) {
                         auto* st = static_cast<State*>(d);
                         const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(o));
                         if (st->events.url_change) st->events.url_change(uri ? uri : "");
                     }),
                     s_.get());
}

LinuxWebView::~LinuxWebView() {
    g_signal_handlers_disconnect_by_data(s_->view, s_.get());
    g_signal_handlers_disconnect_by_data(s_->content.get(), s_.get());
    webkit_user_content_manager_unregister_script_message_handler(s_->content.get(), CONSOLE_HANDLER);
    for (auto& [js, done] : s_->queued)
        if (done) done(nullptr, "the web view is gone");
    s_->queued.clear();
    detach(s_->holder.get());
    gtk_widget_destroy(s_->holder.get());
}

GtkWidget* LinuxWebView::widget() const { return s_->holder.get(); }

void LinuxWebView::open(const std::string& url, const WebViewSession& session) {
    s_->boot_js = session.boot_js;
    s_->install_scripts();
    std::weak_ptr<State> weak = s_;
    auto load = [weak, url] {
        if (auto s = weak.lock(); s && !url.empty()) webkit_web_view_load_uri(s->view, url.c_str());
    };
    if (auto c = session_cookie_for(session.session_id, session.cookie_url))
        s_->add_cookie(*c, load);
    else
        load();
}

void LinuxWebView::set_boot_js(const std::string& js) {
    s_->boot_js = js;
    s_->install_scripts();
}

void LinuxWebView::set_session(const std::string& session_id, const std::string& cookie_url) {
    if (auto c = session_cookie_for(session_id, cookie_url)) s_->add_cookie(*c, nullptr);
}

void LinuxWebView::run_javascript(const std::string& js, ScriptDone done) {
    if (!s_->committed) {
        s_->queued.emplace_back(js, std::move(done));
        return;
    }
    s_->evaluate(js, std::move(done));
}

void LinuxWebView::load_request(const std::string& url) { webkit_web_view_load_uri(s_->view, url.c_str()); }
void LinuxWebView::reload() { webkit_web_view_reload(s_->view); }
void LinuxWebView::go_back() { webkit_web_view_go_back(s_->view); }
void LinuxWebView::go_forward() { webkit_web_view_go_forward(s_->view); }
std::string LinuxWebView::current_url() const {
    const char* u = webkit_web_view_get_uri(s_->view);
    return u ? u : "";
}

void LinuxWebView::clear_cache(std::function<void(std::optional<std::string>)> done) {
    struct Req {
        std::weak_ptr<State> self;
        std::function<void(std::optional<std::string>)> done;
    };
    auto* mgr = webkit_web_view_get_website_data_manager(s_->view);
    webkit_website_data_manager_clear(
        mgr, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE), 0, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            std::unique_ptr<Req> r(static_cast<Req*>(d));
            GError* err = nullptr;
            bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &err);
            std::optional<std::string> e;
            if (!ok) e = err ? err->message : "clearing the cache failed";
            if (err) g_error_free(err);
            if (r->done && r->self.lock()) r->done(e);
        },
        new Req{s_, std::move(done)});
}

void LinuxWebView::open_devtools() { webkit_web_inspector_show(webkit_web_view_get_inspector(s_->view)); }

void LinuxWebView::set_overlay_visible(bool visible) {
    s_->visible = visible;
    gtk_widget_set_visible(GTK_WIDGET(s_->view), visible);
}
bool LinuxWebView::overlay_visible() const { return s_->visible; }

void LinuxWebView::set_background(const std::string& css_color) {
    GdkRGBA c;
    if (!css_color.empty() && gdk_rgba_parse(&c, css_color.c_str())) webkit_web_view_set_background_color(s_->view, &c);
}

void LinuxWebView::set_javascript_enabled(bool on) {
    webkit_settings_set_enable_javascript(webkit_web_view_get_settings(s_->view), on);
}

// ---------------------------------------------------------------------------
// The web-view controls of the protocol: "WebView", "WebViewLinux" (and
// "WebView2" should a tree made for Windows arrive here).

namespace {

GtkWidget* inner_view(GtkWidget* holder) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(holder));
    GtkWidget* v = kids ? GTK_WIDGET(kids->data) : holder;
    g_list_free(kids);
    return v;
}

struct WebItem {
    std::unique_ptr<LinuxWebView> view;
    bool opened = false;
    // What the view was last given. A restyle applies every property again;
    // only a new address loads the page again.
    std::string url, session_id, cookie_url, boot_js;
};

GtkWidget* create_web(Host& h, Item& it, const ui::ClientNode&) {
    int id = it.id;
    Host* host = &h;
    auto emit = [host, id](const char* name, nlohmann::json data) {
        auto* n = host->node(id);
        if (n && n->listens(name)) host->emit(id, name, std::move(data));
    };
    WebViewEvents ev;
    ev.page_started = [emit](const std::string& u) { emit("page_started", u); };
    ev.page_ended = [emit](const std::string& u) { emit("page_ended", u); };
    ev.url_change = [emit](const std::string& u) { emit("url_change", u); };
    ev.progress = [emit](int p) { emit("progress", p); };
    ev.resource_error = [emit](const std::string& d) { emit("web_resource_error", d); };
    ev.console = [emit](const std::string& m, const std::string& level) {
        emit("console_message", {{"message", m}, {"console_level", level}});
    };
    auto w = std::make_shared<WebItem>();
    w->view = std::make_unique<LinuxWebView>(std::move(ev));
    it.state = w;
    return w->view->widget();
}

void apply_web(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& w = *std::any_cast<std::shared_ptr<WebItem>&>(it.state);
    const json& p = n.props;
    std::string url = props::str(p, "url"), sid = props::str(p, "session_id"), cookie_url = props::str(p, "cookie_url"),
                boot = props::str(p, "boot_js");
    if (!w.opened) {
        w.opened = true;
        h.web_view_added(inner_view(it.widget), true);
        w.view->open(url, {sid, cookie_url, boot});
        w.url = url, w.session_id = sid, w.cookie_url = cookie_url, w.boot_js = boot;
    } else {
        if (props::has(ch, "boot_js") && boot != w.boot_js) {
            w.boot_js = boot;
            w.view->set_boot_js(boot);
        }
        if ((props::has(ch, "session_id") || props::has(ch, "cookie_url")) &&
            (sid != w.session_id || cookie_url != w.cookie_url)) {
            w.session_id = sid, w.cookie_url = cookie_url;
            w.view->set_session(sid, cookie_url);
        }
        if (props::has(ch, "url") && !url.empty() && url != w.url) {
            w.url = url;
            w.view->load_request(url);
        }
    }
    if (props::has(ch, "overlay_visible") || ch == p) {
        w.view->set_overlay_visible(props::flag(p, "overlay_visible", true));
        h.surfaces_changed();
    }
    if (props::has(ch, "bgcolor")) w.view->set_background(h.palette().css(p.value("bgcolor", json())));
    if (props::has(ch, "javascript_enabled")) w.view->set_javascript_enabled(props::flag(p, "javascript_enabled", true));
}

void invoke_web(Host& h, Item& it, const ui::ClientNode&, const std::string& method, const json& args, std::optional<int> call) {
    auto& w = *std::any_cast<std::shared_ptr<WebItem>&>(it.state);
    if (method == "run_javascript") {
        const json& js = args.contains("value") ? args["value"] : args.value("js", json(""));
        w.view->run_javascript(js.is_string() ? js.get<std::string>() : js.dump(),
                               [host = &h, call](json value, std::optional<std::string> error) {
                                   if (error)
                                       host->fail(call, *error);
                                   else
                                       host->answer(call, std::move(value));
                               });
    } else if (method == "load_request") {
        w.view->load_request(args.value("url", ""));
        h.answer(call, nullptr);
    } else if (method == "reload") {
        w.view->reload();
        h.answer(call, nullptr);
    } else if (method == "go_back") {
        w.view->go_back();
        h.answer(call, nullptr);
    } else if (method == "go_forward") {
        w.view->go_forward();
        h.answer(call, nullptr);
    } else if (method == "get_current_url") {
        std::string u = w.view->current_url();
        h.answer(call, u.empty() ? json() : json(u));
    } else if (method == "clear_cache") {
        w.view->clear_cache([host = &h, call](std::optional<std::string> e) {
            if (e)
                host->fail(call, *e);
            else
                host->answer(call, nullptr);
        });
    } else if (method == "open_devtools") {
        w.view->open_devtools();
        h.answer(call, nullptr);
    } else {
        h.fail(call, "web view has no method " + method);
    }
}

void destroy_web(Host& h, Item& it) {
    auto& w = *std::any_cast<std::shared_ptr<WebItem>&>(it.state);
    h.web_view_added(inner_view(it.widget), false);
    w.view.reset();
}

}  // namespace

void register_webviews(Registry& r) {
    Family f{create_web, apply_web, nullptr, invoke_web, destroy_web};
    r["WebView"] = r["WebViewLinux"] = r["WebView2"] = f;
}

}  // namespace tessal::client::gtk
