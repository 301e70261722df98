#pragma once
// The client side of the "WebView2" control: the shell's web view on Windows.
// It boots the browser once the control has a real size (console capture and
// boot_js at every document, the session cookie, the first load), gives every
// committed document a capture script with a nonce of its own, relays the
// page's life cycle, load errors and console lines as control events, turns
// the page's chunk web messages into console lines for the shell's bridge,
// and answers the control's method calls. The browser itself sits behind
// `Browser` (the COM binding on Windows, a fake in tests); all of this is
// plain C++ that builds and is tested everywhere.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::client::webview2 {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view CONTROL_TYPE = "WebView2";
inline constexpr std::string_view DEFAULT_PAGE = "about:blank";
inline constexpr std::string_view INIT_ERROR_PREFIX = "WebView2 初始化失败: ";
inline constexpr std::string_view UNKNOWN_METHOD = "Unknown WebView2 method: ";
inline constexpr std::string_view CHUNK_MESSAGE_TYPE = "dazo_vevivi_chunk";
inline constexpr std::string_view CHUNK_MARK = "DAZO_VEVIVI_CHUNK:";
// Console lines longer than this are cut (bridge lines stay whole).
inline constexpr std::size_t CONSOLE_MAX_CHARS = 4000;
// A web message longer or deeper than this is dropped unread: the shell's
// bridge takes no larger line and no call nests nearly this deep.
inline constexpr std::size_t MAX_WEB_MESSAGE = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_WEB_MESSAGE_DEPTH = 64;

// The browser's error statuses 0 to 18, in code order.
extern const std::array<std::string_view, 19> WEB_ERROR_STATUS_NAMES;
// "WebErrorStatus." and the status's name; codes outside the list count as unknown.
std::string web_error_text(int status);

// The console-capture script for the documents of one nonce: it reports only
// in a top document of origin (none when origin is empty).
std::string console_capture_script(const std::string& nonce, const std::string& origin);

// The map a web message stands for: the page may post an object, its JSON
// text, or the JSON text of that text. None for anything else.
std::optional<ordered_json> web_message_map(const ordered_json& value);

// What the control fires for one web message map: console_message data
// {"message", "console_level"}, or none when the message is to be dropped
// (another type, or a console line without this view's nonce).
std::optional<json> console_event_for(const ordered_json& message, std::string_view nonce);

// The origin whose documents may reach the bridge: the account's server, from
// cookie_url, else from url; empty (nothing admitted) when neither has one.
std::string account_origin(const std::string& cookie_url, const std::string& url);

struct Cookie {
    std::string name, value, url, path;
    bool http_only = false;
    bool operator==(const Cookie&) const = default;
};
// The session cookie, when session_id and cookie_url are both non-empty.
std::optional<Cookie> session_cookie(const std::string& session_id, const std::string& cookie_url);

// The address of a load_request call ({"url": text}): trimmed, absolute http
// or https with a host; throws std::invalid_argument for anything else.
std::string load_request_url(const json& args);

enum class LoadingState { none, loading, navigation_completed };

// The browser as the control uses it. Every operation reports completion
// through `Done` (an error text, or none on success); streams deliver on the
// UI thread until their cancel function is called.
class Browser {
public:
    using Done = std::function<void(std::optional<std::string> error)>;
    // A script added to run at document creation: an error, or its id.
    using ScriptDone = std::function<void(std::optional<std::string> error, const std::string& id)>;
    using Cancel = std::function<void()>;
    struct WebMessage {
        std::string json_text;  // the posted value as JSON text
        std::string source;     // address of the document that posted it
    };
    virtual ~Browser() = default;

    virtual void initialise(Done done) = 0;
    virtual bool initialised() const = 0;
    // Scripts run in the order they were added, in every document created
    // once the addition has completed; a removal holds for documents created
    // after it.
    virtual void add_script_on_document_created(const std::string& js, ScriptDone done) = 0;
    virtual void remove_script_on_document_created(const std::string& id) = 0;
    virtual void set_cookie(const Cookie& cookie, Done done) = 0;
    virtual void load_url(const std::string& url, Done done) = 0;
    virtual void set_background_colour(const std::string& colour) = 0;
    virtual void reload(Done done) = 0;
    virtual void run_script(const std::string& js, Done done) = 0;
    virtual void go_back(Done done) = 0;
    virtual void go_forward(Done done) = 0;
    virtual void clear_cache(Done done) = 0;
    virtual void open_devtools(Done done) = 0;
    virtual void dispose() = 0;

    virtual Cancel on_loading_state(std::function<void(LoadingState)> f) = 0;
    virtual Cancel on_url(std::function<void(const std::string&)> f) = 0;
    virtual Cancel on_load_error(std::function<void(int status)> f) = 0;
    virtual Cancel on_web_message(std::function<void(const WebMessage&)> f) = 0;
    // The top frame starts a navigation (WebView2's NavigationStarting, also
    // for each redirect): scripts added or removed before now hold for the
    // document it makes.
    virtual Cancel on_navigation_starting(std::function<void(const std::string& url)> f) = 0;
    // The top frame committed a new document (WebView2's ContentLoading):
    // its document-creation scripts have run or are about to, before any of its own.
    virtual Cancel on_content_loading(std::function<void()> f) = 0;
};

// What the control needs of the UI framework's control it stands for.
struct ControlHooks {
    std::function<json()> props = nullptr;                                   // the control's properties now
    std::function<void(const std::string& name, json data)> fire = nullptr;  // a control event to the logic
    std::function<void()> rebuild = nullptr;                                 // the look changed
    std::function<void(std::function<void()>)> after_frame = nullptr;        // run once after this frame
    std::function<void(const std::string& line)> debug = nullptr;            // a debug line
};

// What the control shows at a build.
struct Look {
    enum Kind { spinner, error, browser } kind = spinner;
    std::string error_text;  // with kind error: the full text shown
};

struct MethodResult {
    json value;                        // none as null
    std::optional<std::string> error;  // the call failed with this text
};

class WebView2Windows : public std::enable_shared_from_this<WebView2Windows> {
public:
    using Answer = std::function<void(MethodResult)>;

    static std::shared_ptr<WebView2Windows> create(std::unique_ptr<Browser> browser, ControlHooks hooks);
    ~WebView2Windows();
    WebView2Windows(const WebView2Windows&) = delete;
    WebView2Windows& operator=(const WebView2Windows&) = delete;

    // One build with the space offered: a real size schedules the boot after
    // the frame; the background colour is applied once the view is up.
    Look build(double max_width, double max_height);
    // Runs at most once; what build schedules.
    void boot();
    // The method-call listener; answer is called once, maybe later.
    void invoke_method(const std::string& method, const json& args, Answer answer);
    void dispose();

    bool ready() const { return ready_; }
    bool boot_started() const { return boot_started_; }
    const std::optional<std::string>& current_url() const { return current_url_; }
    const std::optional<std::string>& init_error() const { return init_error_; }
    // The nonce the lines of the current document must carry (before its
    // first line, the first of those its capture script may hold).
    const std::string& nonce() const;
    const std::string& origin() const { return origin_; }

private:
    WebView2Windows(std::unique_ptr<Browser> browser, ControlHooks hooks);
    std::string prop_text(const char* name) const;
    void boot_step(std::size_t step);
    void boot_failed(const std::string& message);
    void on_loading_state(LoadingState state);
    void on_url(const std::string& url);
    void on_web_message(const Browser::WebMessage& message);
    void on_navigation_starting();
    void on_content_loading();
    // Adds the capture script of a new nonce, with boot_js after it, for the
    // documents to come; once both are in, the scripts of older nonces go.
    void arm(const std::string& nonce, Browser::Done done);
    bool accepts(const std::string& n);
    void fire(const std::string& name, json data);

    std::unique_ptr<Browser> browser_;
    ControlHooks hooks_;
    std::vector<Browser::Cancel> subscriptions_;
    bool ready_ = false;
    bool boot_started_ = false;
    bool background_applied_ = false;
    bool mounted_ = true;
    std::optional<std::string> current_url_;
    std::optional<std::string> init_error_;
    // Capture scripts that may run in a document created now: the one added
    // last and, while a change is under way, those before it.
    struct Armed {
        std::string nonce;
        std::vector<std::string> ids;  // its capture script, then boot_js
        bool added = false;
        bool removed = false;
    };
    std::vector<Armed> armed_;
    // The current document: the nonces its capture script may hold, and the
    // one its first line carried.
    std::vector<std::string> candidates_;
    std::string nonce_;
    // Since the current navigation started: the nonces its document may get.
    std::optional<std::vector<std::string>> starting_;
    std::string origin_;
    std::string boot_url_;
    std::string boot_js_;
};

// A browser that records what it is asked and lets a test drive its streams.
class FakeBrowser : public Browser {
public:
    struct State {
        std::vector<std::string>
            calls;  // "initialise", "script", "unscript:<id>", "cookie:<name>=<value>@<url>", "load:<url>", ...
        std::vector<std::string> scripts;                       // every script added, in order
        std::vector<std::pair<std::string, std::string>> live;  // id and script, of those not removed
        // Documents created now run these, in order.
        std::vector<std::string> document_scripts() const;
        std::optional<Cookie> cookie;
        bool initialised = false;
        bool disposed = false;
        std::optional<std::string> fail_initialise;  // initialise fails with this
        std::optional<std::string> fail_all;         // every later operation fails with this
        bool hold = false;                           // keep completions until release()
        std::vector<std::function<void()>> held;
        std::function<void(LoadingState)> loading;
        std::function<void(const std::string&)> url;
        std::function<void(int)> load_error;
        std::function<void(const WebMessage&)> web_message;
        std::function<void(const std::string&)> navigation_starting;
        std::function<void()> content_loading;
        std::vector<std::string> cancelled;  // stream names, in cancel order
        void release();
    };
    explicit FakeBrowser(std::shared_ptr<State> state) : s_(std::move(state)) {}

    void initialise(Done done) override;
    bool initialised() const override { return s_->initialised; }
    void add_script_on_document_created(const std::string& js, ScriptDone done) override;
    void remove_script_on_document_created(const std::string& id) override;
    void set_cookie(const Cookie& cookie, Done done) override;
    void load_url(const std::string& url, Done done) override;
    void set_background_colour(const std::string& colour) override;
    void reload(Done done) override;
    void run_script(const std::string& js, Done done) override;
    void go_back(Done done) override;
    void go_forward(Done done) override;
    void clear_cache(Done done) override;
    void open_devtools(Done done) override;
    void dispose() override;
    Cancel on_loading_state(std::function<void(LoadingState)> f) override;
    Cancel on_url(std::function<void(const std::string&)> f) override;
    Cancel on_load_error(std::function<void(int)> f) override;
    Cancel on_web_message(std::function<void(const WebMessage&)> f) override;
    Cancel on_navigation_starting(std::function<void(const std::string&)> f) override;
    Cancel on_content_loading(std::function<void()> f) override;

private:
    void act(std::string call, Done done);
    std::shared_ptr<State> s_;
};

}  // namespace tessal::client::webview2
