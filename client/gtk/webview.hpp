#pragma once
// The Linux web view: WebKitGTK with what the station's web client needs of
// it. Before the first load it sets the "session_id" cookie for cookie_url
// (path "/", HTTP-only, Secure on https) and registers boot_js to run at the
// start of every document; it forwards the console lines of the account's
// own top documents exactly as written, runs scripts with their results, and
// reports page starts (commit), page ends (finish), progress, address changes
// and failed page loads. The account is the origin of cookie_url (else of the
// first address): the main frame goes to another origin only when the
// station loads that address itself; one the user clicks opens in the system
// browser, any other is refused.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace tessal::client::gtk {

struct WebViewEvents {
    std::function<void(const std::string& url)> page_started;
    std::function<void(const std::string& url)> page_ended;
    std::function<void(const std::string& url)> url_change;
    std::function<void(int percent)> progress;
    // Only failures of the page itself that are not cancellations: a failed
    // image or an interrupted navigation leaves a working page alone.
    std::function<void(const std::string& description)> resource_error;
    std::function<void(const std::string& message, const std::string& level)> console;
    // The same line as the JSON strings of its message and level (quotes
    // kept), when the relay's text gives them as they are; console otherwise.
    std::function<void(std::string_view message_json, std::string_view level_json)> console_json;
};

struct WebViewSession {
    std::string session_id;
    std::string cookie_url;
    std::string boot_js;
};

class LinuxWebView {
public:
    explicit LinuxWebView(WebViewEvents events);
    ~LinuxWebView();
    LinuxWebView(const LinuxWebView&) = delete;
    LinuxWebView& operator=(const LinuxWebView&) = delete;

    // A box holding the web view; it keeps its place while the view is hidden.
    GtkWidget* widget() const;

    // The first load: sets the cookie (and waits for it), registers the
    // start-up script, then loads url.
    void open(const std::string& url, const WebViewSession& session);
    // Replaces the start-up script for the documents loaded from now on.
    void set_boot_js(const std::string& js);
    // Sets the session cookie again (a new session of the same account).
    void set_session(const std::string& session_id, const std::string& cookie_url);

    // done(value, error): the script's value as JSON (null for undefined), or
    // the error text. Scripts asked for before the first commit wait for it.
    using ScriptDone = std::function<void(nlohmann::json value, std::optional<std::string> error)>;
    void run_javascript(const std::string& js, ScriptDone done);
    void load_request(const std::string& url);
    void reload();
    void go_back();
    void go_forward();
    std::string current_url() const;
    // The nonce console lines of the document in the view must carry; empty
    // when that document is not of the account's origin.
    std::string console_nonce() const;
    // Clears the memory and disk caches (the session cookie stays).
    void clear_cache(std::function<void(std::optional<std::string> error)> done);
    void open_devtools();
    void set_overlay_visible(bool visible);
    bool overlay_visible() const;
    void set_background(const std::string& css_color);
    void set_javascript_enabled(bool on);

    struct State;

private:
    std::shared_ptr<State> s_;
};

// Starts the engine's web and network processes ahead of the next view, with
// a blank page in a view of its own: the next LinuxWebView made shares that
// web process, so its first page waits for none to start. Once until a view
// has taken it.
void warm_web_engine();
// Whether a warmed web process waits for the next view.
bool web_engine_warm();

// The WebKitGTK version this program runs with, "2.50.6".
std::string webkit_engine_version();

// The cookie the web view sets for a session (exposed for tests): domain from
// the address's host, path "/", HTTP-only, Secure when the scheme is https.
struct SessionCookie {
    std::string name, value, domain, path;
    bool http_only = false, secure = false;
    bool operator==(const SessionCookie&) const = default;
};
std::optional<SessionCookie> session_cookie_for(const std::string& session_id, const std::string& cookie_url);

}  // namespace tessal::client::gtk
