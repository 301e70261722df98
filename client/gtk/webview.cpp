#include "client/gtk/webview.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "client/console_capture.hpp"
#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"
#include "client/gtk/web_extension.hpp"
#include "core/address.hpp"
#include "core/jsonread.hpp"
#include "core/logging.hpp"
#include "core/trace.hpp"

namespace tessal::client::gtk {

namespace {

constexpr core::logging::ModuleLogger log{"client.gtk.webview"};

// The engine has no console signal: the capture script wraps console.* in
// top documents of the account's origin and hands each line to the relay in
// the station's own script world, which posts it with the document's nonce to
// the station's web extension, which sends it to the view. The handler lives
// in that world of the main frame only, so no frame's page script reaches
// it; a line without the nonce of the document in the view now is dropped.
// Scripts run through the extension too: the UI process makes no JavaScript
// value (a JavaScriptCore VM here costs megabytes for nothing else).
using console_capture::make_nonce;

// The extension's folder beside the program, given to each context the views
// use before its first view; without it the view still shows pages, but no
// console line arrives and no script runs.
void use_web_extension(WebKitWebContext* ctx) {
    static std::set<WebKitWebContext*> given;
    if (!given.insert(ctx).second) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / web_extension::FOLDER;
    if (ec || !fs::is_regular_file(dir / web_extension::LIBRARY, ec)) {
        log().error("网页扩展缺失 %s：页面控制台消息收不到，页面脚本无法运行", (dir / web_extension::LIBRARY).string());
        return;
    }
    webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
    // Read only, should the engine's sandbox be on.
    webkit_web_context_add_path_to_sandbox(ctx, dir.c_str(), TRUE);
}

// How many recent navigation requests are kept to tell whether the user
// asked for one (the engine says so only when the request is made).
constexpr std::size_t RECENT_NAVIGATIONS = 32;

// The engine keeps the server's pages, cookies and storage inside the
// station's own data and cache folders (0700, see client/host.cpp), never in
// the engine's default ones. None when the host has not named the folders.
WebKitWebContext* station_context() {
    const char* data = std::getenv("VEXL_APP_STORAGE_DATA");
    const char* cache = std::getenv("VEXL_APP_STORAGE_CACHE");
    if (!data || !*data || !cache || !*cache) return nullptr;
    static std::map<std::pair<std::string, std::string>, WebKitWebContext*> made;
    auto& ctx = made[{data, cache}];
    if (!ctx) {
        std::string d = std::string(data) + "/webkit", c = std::string(cache) + "/webkit";
        auto m = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", d.c_str(), "base-cache-directory", c.c_str(), nullptr));
        // The context is kept for the process: views made later share its cookies.
        ctx = webkit_web_context_new_with_website_data_manager(m.get());
    }
    return ctx;
}

// A new view with the station's settings, in the station's context, or
// sharing the web process of `related` (which also gives the context).
WebKitWebView* make_engine_view(WebKitUserContentManager* content, WebKitWebView* related) {
    auto owned_settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    WebKitSettings* settings = owned_settings.get();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    // No page script reads or replaces the clipboard (a frame of another site
    // would see what the cashier copied); the user's own copy and paste work.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // A document from the back-forward cache would come back with the nonce
    // of its first visit: back and forward load it again instead.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Virtual graphics adapters: the start-up workaround asks for no compositing.
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::string(v) != "0")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (related)
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            content, "settings", settings, nullptr));
    WebKitWebContext* ctx = station_context();
    use_web_extension(ctx ? ctx : webkit_web_context_get_default());
    if (ctx)
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                            "settings", settings, nullptr));
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
}

// The warmed view: on a blank page, in no window, it holds a started web
// process until the next view is made beside it.
GRef<GtkWidget>& warm_view() {
    static GRef<GtkWidget> view;
    return view;
}

bool is_web_address(const std::string& url) {
    auto scheme = core::address::split(url).scheme;
    return scheme == "http" || scheme == "https";
}

std::string host_of(const std::string& url, std::string* scheme) {
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (scheme) *scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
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

void warm_web_engine() {
    auto& warm = warm_view();
    if (warm) return;
    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    warm = GRef<GtkWidget>::take(GTK_WIDGET(make_engine_view(content.get(), nullptr)));
    auto* view = WEBKIT_WEB_VIEW(warm.get());
    // The blank page starts the web process (and with it the extension); a
    // question to the cookie store starts the network process.
    webkit_web_view_load_uri(view, "about:blank");
    webkit_cookie_manager_get_accept_policy(
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view)), nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer) {
            g_autoptr(GError) err = nullptr;
            webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(src), res, &err);
        },
        nullptr);
    log().info("网页引擎已预热");
}

bool web_engine_warm() { return bool(warm_view()); }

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
    // The account's origin: only its top documents get the console capture,
    // and the main frame goes to no other unless the station asks for it.
    std::string origin;
    std::string next_nonce = make_nonce();  // in the scripts for the next document
    std::string nonce;                      // of the document in the view ("" when not the account's)
    std::string committed_url;
    std::string station_url;                          // the address the station itself loads
    std::deque<std::pair<std::string, bool>> recent;  // navigation requests: address, user gesture
    bool committed = false;                           // a document has been committed since creation
    std::deque<std::pair<std::string, ScriptDone>> queued;
    int last_progress = -1;
    bool visible = true;
    GRef<GtkWidget> donor;  // the warmed view whose web process this one shares, until its first commit

    void install_scripts() {
        webkit_user_content_manager_remove_all_scripts(content.get());
        auto add = [&](const std::string& src, const char* world) {
            const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
            const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
            WebKitUserScript* s =
                world ? webkit_user_script_new_for_world(src.c_str(), frames, when, world, nullptr, nullptr)
                      : webkit_user_script_new(src.c_str(), frames, when, nullptr, nullptr);
            webkit_user_content_manager_add_script(content.get(), s);
            webkit_user_script_unref(s);
        };
        if (!origin.empty()) {
            add(console_capture::console_relay_script(next_nonce, origin), console_capture::WEBKIT_WORLD);
            add(console_capture::console_capture_script(next_nonce, {.origin = origin}), nullptr);
        }
        if (!boot_js.empty()) add(boot_js, nullptr);
    }

    void drop_donor() {
        if (!donor) return;
        gtk_widget_destroy(donor.get());
        donor = {};
    }

    bool ours(const std::string& url) const {
        return !origin.empty() && core::address::serialized_origin(url) == origin;
    }

    // Whether the main frame may go to url. Another origin only when the
    // station asked for that very address; one the user asked for opens in
    // the system browser instead.
    bool main_frame_may_go(const std::string& url) {
        if (origin.empty() || ours(url) || (!station_url.empty() && url == station_url)) return true;
        bool gesture = false;
        for (auto it = recent.rbegin(); it != recent.rend(); ++it)
            if (it->first == url) {
                gesture = it->second;
                break;
            }
        recent.clear();
        if (gesture && is_web_address(url)) {
            log().info("另一来源的地址在系统浏览器中打开 %s", url);
            open_in_browser(url);
        } else {
            log().warning("拒绝主框架无用户操作地前往另一来源 %s", url);
        }
        return false;
    }

    void open_in_browser(const std::string& url) {
        GtkWidget* top = gtk_widget_get_toplevel(holder.get());
        g_autoptr(GError) err = nullptr;
        if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, url.c_str(), GDK_CURRENT_TIME,
                                    &err))
            log().warning("无法在系统浏览器中打开 %s: %s", url, err ? err->message : "");
    }

    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // The engine does not say here which frame navigates: the main
            // frame is judged by its response, with what is remembered here.
            WebKitNavigationAction* a =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* req = webkit_navigation_action_get_request(a);
            const char* raw = webkit_uri_request_get_uri(req);
            std::string uri = raw ? raw : "";
            const bool gesture = webkit_navigation_action_is_user_gesture(a);
            // What a document of another origin asks for without the user, for
            // an address of another origin, is refused here already: moving
            // the top window would otherwise stop the account's page loading.
            // The engine names the asking document only in the Referer, which
            // a page can hide but not forge. The account's own frames, and
            // frames it asks for, come with the account's origin.
            if (!origin.empty() && !gesture && !webkit_navigation_action_is_redirect(a) && is_web_address(uri) &&
                !ours(uri) && uri != station_url) {
                SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(req);
                const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
                if (!referer || !ours(referer)) {
                    log().warning("拒绝另一来源的文档无用户操作地前往另一来源 %s", uri);
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
            recent.emplace_back(uri, gesture);
            while (recent.size() > RECENT_NAVIGATIONS) recent.pop_front();
            return FALSE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
            if (main_frame_may_go(uri ? uri : "")) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // The extension runs the script in the main frame's page world and
    // answers (true, JSON text) or (false, the error's message).
    void evaluate(const std::string& js, ScriptDone done) {
        struct Req {
            std::weak_ptr<State> self;
            ScriptDone done;
        };
        if (js.size() > web_extension::MAX_SCRIPT ||
            !g_utf8_validate(js.data(), static_cast<gssize>(js.size()), nullptr)) {
            if (done) done(nullptr, "the script is too large or not UTF-8");
            return;
        }
        // The engine ran none in a document without scripts; the extension could.
        if (!webkit_settings_get_enable_javascript(webkit_web_view_get_settings(view))) {
            if (done) done(nullptr, "Cannot execute JavaScript in this document");
            return;
        }
        webkit_web_view_send_message_to_page(
            view, webkit_user_message_new(web_extension::EVALUATE, g_variant_new_string(js.c_str())), nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<Req> r(static_cast<Req*>(d));
                g_autoptr(GError) err = nullptr;
                WebKitUserMessage* m = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (m && g_object_is_floating(m)) g_object_ref_sink(m);
                auto reply = GRef<WebKitUserMessage>::adopt(m);
                if (!r->done || !r->self.lock()) return;
                GVariant* out = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
                if (!out || !g_variant_is_of_type(out, G_VARIANT_TYPE("(bs)"))) {
                    if (g_error_matches(err, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE))
                        log().warning("网页扩展未运行，页面脚本无法运行");
                    r->done(nullptr, err ? err->message : "script failed");
                    return;
                }
                gboolean ok = FALSE;
                const char* text = nullptr;
                g_variant_get(out, "(b&s)", &ok, &text);
                const std::string_view body = text ? text : "";
                if (!ok) {
                    r->done(nullptr, std::string(body));
                    return;
                }
                if (body.size() > web_extension::MAX_RESULT) {
                    r->done(nullptr, "the script's result is too large");
                    return;
                }
                nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
                if (value.is_discarded()) value = nullptr;
                r->done(std::move(value), std::nullopt);
            },
            new Req{weak_from_this(), std::move(done)});
    }

    void on_load_changed(WebKitLoadEvent ev) {
        const char* uri = webkit_web_view_get_uri(view);
        std::string url = uri ? uri : "";
        if (ev == WEBKIT_LOAD_COMMITTED) {
            committed = true;
            committed_url = url;
            station_url.clear();
            // The document was made with next_nonce; the next one gets its own.
            nonce = ours(url) ? next_nonce : std::string();
            next_nonce = make_nonce();
            drop_donor();
            install_scripts();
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

    // Whether the failure is handled here: a refused address of another
    // origin that could not even be reached gets no error page either.
    bool on_load_failed(const char* failing, GError* err) {
        std::string url = failing ? failing : "";
        if (!origin.empty() && !ours(url) && url != station_url) {
            // Not refused at its answer (there was none): judge it now.
            if (!g_error_matches(err, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                main_frame_may_go(url);
            return true;
        }
        if (g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(err, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(err, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
            return false;
        std::string text = std::string(err ? err->message : "load failed") + " (" + url + ")";
        if (events.resource_error) events.resource_error(text);
        return false;
    }

    void on_console(GVariant* line) {
        core::trace::mark("webview.message");
        if (!line || !g_variant_is_of_type(line, G_VARIANT_TYPE_STRING)) return;
        gsize size = 0;
        const char* raw = g_variant_get_string(line, &size);
        core::trace::mark("webview.text");
        const std::string_view text(raw, size);
        // The relay's own form crosses as the JSON it is: its strings are
        // neither decoded here nor encoded again for the logic.
        if (events.console_json)
            if (auto tokens = console_capture::relay_tokens(text, nonce)) {
                const bool no_level = tokens->level.empty() || tokens->level == "\"\"";
                events.console_json(tokens->message, no_level ? "\"log\"" : tokens->level);
                core::trace::mark("webview.relayed");
                return;
            }
        const auto reading = console_capture::read_relay_message(text, nonce);
        if (reading.foreign) log().warning("丢弃未带本视图标记的控制台消息");
        if (reading.line && events.console) events.console(reading.line->message, reading.line->level);
        core::trace::mark("webview.relayed");
    }

    void add_cookie(const SessionCookie& c, std::function<void()> then) {
        SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
        soup_cookie_set_http_only(cookie, c.http_only);
        soup_cookie_set_secure(cookie, c.secure);
        WebKitCookieManager* cm =
            webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
        struct Req {
            std::weak_ptr<State> self;
            std::function<void()> then;
        };
        webkit_cookie_manager_add_cookie(
            cm, cookie, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<Req> r(static_cast<Req*>(d));
                g_autoptr(GError) err = nullptr;
                if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &err))
                    log().warning("会话 Cookie 设置失败 %s", err ? err->message : "");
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
    // A warmed view's web process takes this view's pages; the warmed view
    // goes once the first of them has committed.
    s.donor = std::move(warm_view());
    s.view = make_engine_view(s.content.get(), s.donor ? WEBKIT_WEB_VIEW(s.donor.get()) : nullptr);
    // Before the first load, or the first lines are lost.
    g_signal_connect(s.view, "user-message-received",
                     callback(+[](WebKitWebView*, WebKitUserMessage* m, gpointer d) -> gboolean {
                         if (std::strcmp(webkit_user_message_get_name(m), web_extension::CONSOLE_LINE) != 0)
                             return FALSE;
                         static_cast<State*>(d)->on_console(webkit_user_message_get_parameters(m));
                         return TRUE;
                     }),
                     s_.get());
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
    g_signal_connect(s.view, "decide-policy",
                     callback(+[](WebKitWebView*, WebKitPolicyDecision* pd, WebKitPolicyDecisionType t,
                                  gpointer d) -> gboolean { return static_cast<State*>(d)->on_decide_policy(pd, t); }),
                     s_.get());
    g_signal_connect(s.view, "load-failed",
                     callback(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer d) -> gboolean {
                         return static_cast<State*>(d)->on_load_failed(uri, e) ? TRUE : FALSE;
                     }),
                     s_.get());
    g_signal_connect(
        s.view, "load-failed-with-tls-errors",
        callback(+[](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer d) -> gboolean {
            auto* st = static_cast<State*>(d);
            if (st->events.resource_error)
                st->events.resource_error(std::string("TLS certificate not trusted (") + (uri ? uri : "") + ")");
            return FALSE;
        }),
        s_.get());
    g_signal_connect(
        s.view, "notify::estimated-load-progress", callback(+[](GObject* o, GParamSpec*, gpointer d) {
            auto* st = static_cast<State*>(d);
            int p = static_cast<int>(webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(o)) * 100 + 0.5);
            if (p == st->last_progress) return;
            st->last_progress = p;
            if (st->events.progress) st->events.progress(p);
        }),
        s_.get());
    g_signal_connect(
        s.view, "notify::uri", callback(+[](GObject* o, GParamSpec*, gpointer d) {
            auto* st = static_cast<State*>(d);
            const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(o));
            std::string url = uri ? uri : "";
            // A refused address of another origin is never one the view reached.
            if (!st->origin.empty() && !st->ours(url) && url != st->committed_url && url != st->station_url) return;
            if (st->events.url_change) st->events.url_change(url);
        }),
        s_.get());
}

LinuxWebView::~LinuxWebView() {
    g_signal_handlers_disconnect_by_data(s_->view, s_.get());
    for (auto& [js, done] : s_->queued)
        if (done) done(nullptr, "the web view is gone");
    s_->queued.clear();
    s_->drop_donor();
    detach(s_->holder.get());
    gtk_widget_destroy(s_->holder.get());
}

GtkWidget* LinuxWebView::widget() const { return s_->holder.get(); }

void LinuxWebView::open(const std::string& url, const WebViewSession& session) {
    s_->boot_js = session.boot_js;
    // The account is the cookie's address, else the first page's.
    s_->origin = core::address::serialized_origin(session.cookie_url.empty() ? url : session.cookie_url);
    s_->station_url = url;
    s_->install_scripts();
    std::weak_ptr<State> weak = s_;
    auto load = [weak, url] {
        if (auto s = weak.lock(); s && !url.empty()) webkit_web_view_load_uri(s->view, url.c_str());
    };
    if (auto c = session_cookie_for(session.session_id, session.cookie_url)) s_->add_cookie(*c, load);
    else load();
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

void LinuxWebView::load_request(const std::string& url) {
    s_->station_url = url;
    webkit_web_view_load_uri(s_->view, url.c_str());
}
void LinuxWebView::reload() { webkit_web_view_reload(s_->view); }
void LinuxWebView::go_back() { webkit_web_view_go_back(s_->view); }
void LinuxWebView::go_forward() { webkit_web_view_go_forward(s_->view); }
std::string LinuxWebView::console_nonce() const { return s_->nonce; }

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
        mgr, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE), 0,
        nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            std::unique_ptr<Req> r(static_cast<Req*>(d));
            g_autoptr(GError) err = nullptr;
            bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &err);
            std::optional<std::string> e;
            if (!ok) e = err ? err->message : "clearing the cache failed";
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
    g_autoptr(GList) kids = gtk_container_get_children(GTK_CONTAINER(holder));
    return kids ? GTK_WIDGET(kids->data) : holder;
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
    ev.console_json = [host, id](std::string_view message, std::string_view level) {
        auto* n = host->node(id);
        if (!n || !n->listens("console_message")) return;
        std::string data;
        data.reserve(message.size() + level.size() + 32);
        data.append("{\"message\":").append(message).append(",\"console_level\":").append(level).append("}");
        host->emit_json(id, "console_message", data);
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
        h.web_view_added(inner_view(it.widget.get()), true);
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
    if (props::has(ch, "javascript_enabled"))
        w.view->set_javascript_enabled(props::flag(p, "javascript_enabled", true));
}

void invoke_web(Host& h, Item& it, const ui::ClientNode&, const std::string& method, const json& args,
                std::optional<int> call) {
    auto& w = *std::any_cast<std::shared_ptr<WebItem>&>(it.state);
    if (method == "run_javascript") {
        const json& js = args.contains("value") ? args["value"] : args.value("js", json(""));
        w.view->run_javascript(js.is_string() ? js.get<std::string>() : js.dump(),
                               [host = &h, call](json value, std::optional<std::string> error) {
                                   if (error) host->fail(call, *error);
                                   else host->answer(call, std::move(value));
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
            if (e) host->fail(call, *e);
            else host->answer(call, nullptr);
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
    h.web_view_added(inner_view(it.widget.get()), false);
    w.view.reset();
}

}  // namespace

void register_webviews(Registry& r) {
    Family f{create_web, apply_web, nullptr, invoke_web, destroy_web};
    r["WebView"] = r["WebViewLinux"] = r["WebView2"] = f;
}

}  // namespace tessal::client::gtk
