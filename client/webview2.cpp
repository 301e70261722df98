/*
 * Boots and steers one embedded web view, and decides which of the page's messages become control
 * events. A build with a real size schedules the boot, whose steps run strictly in turn:
 * initialise, arm a capture script, subscribe, set the cookie, load. After that the browser's
 * streams drive everything: a navigation start and a content commit rotate the nonces, and a web
 * message must pass the origin, size and nonce checks before it fires. Callbacks hold weak
 * references and events are gated on `mounted_`, so completions may arrive after disposal or
 * destruction. The fake at the end keeps its state in a shared object, so that tests can hold
 * completions back and drive the streams by hand.
 */
#include "client/webview2.hpp"

#include <stdexcept>
#include <utility>

#include "client/console_capture.hpp"
#include "core/address.hpp"
#include "core/jsonread.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tessal::client::webview2 {

namespace text = core::text;

namespace {

constexpr core::logging::ModuleLogger log{"client.webview2"};

constexpr std::string_view NOT_INITIALISED = "WebView2 is not initialised";

// Page text parsed with the reader's limits; none when it breaks one.
std::optional<ordered_json> parse_limited(std::string_view s) {
    // The length is tested before parsing, so an oversized text costs no parse. The limit is
    // inclusive: 16777216 bytes still pass, one more is refused.
    if (s.size() > MAX_WEB_MESSAGE) return std::nullopt;
    return core::jsonread::parse_ordered(s, MAX_WEB_MESSAGE_DEPTH);
}

// The fallback serves only a missing key. A member that is present but not a string goes through
// `text_of` instead.
std::string member_text(const ordered_json& map, const char* key, std::string fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    return text::text_of(*it);
}

}  // namespace

// The position in the list is the status code, so an entry put in the middle would shift the name
// of every code after it.
const std::array<std::string_view, 19> WEB_ERROR_STATUS_NAMES = {
    "WebErrorStatusUnknown",
    "WebErrorStatusCertificateCommonNameIsIncorrect",
    "WebErrorStatusCertificateExpired",
    "WebErrorStatusClientCertificateContainsErrors",
    "WebErrorStatusCertificateRevoked",
    "WebErrorStatusCertificateIsInvalid",
    "WebErrorStatusServerUnreachable",
    "WebErrorStatusTimeout",
    "WebErrorStatusErrorHTTPInvalidServerResponse",
    "WebErrorStatusConnectionAborted",
    "WebErrorStatusConnectionReset",
    "WebErrorStatusDisconnected",
    "WebErrorStatusCannotConnect",
    "WebErrorStatusHostNameNotResolved",
    "WebErrorStatusOperationCanceled",
    "WebErrorStatusRedirectFailed",
    "WebErrorStatusUnexpectedError",
    "WebErrorStatusValidAuthenticationCredentialsRequired",
    "WebErrorStatusValidProxyAuthenticationRequired",
};

std::string web_error_text(int status) {
    // Starts from the unknown name, which stays for codes out of range. So 13 gives
    // "WebErrorStatus.WebErrorStatusHostNameNotResolved", while -1 and 19 both give
    // "WebErrorStatus.WebErrorStatusUnknown".
    std::string_view name = WEB_ERROR_STATUS_NAMES[0];
    if (status >= 0 && static_cast<std::size_t>(status) < WEB_ERROR_STATUS_NAMES.size())
        name = WEB_ERROR_STATUS_NAMES[status];
    return "WebErrorStatus." + std::string(name);
}

std::string console_capture_script(const std::string& nonce, const std::string& origin) {
    return console_capture::console_capture_script(
        nonce, {.host = console_capture::Host::webview2, .max_chars = CONSOLE_MAX_CHARS, .origin = origin});
}

// Unwraps at most two layers of text. The limits apply afresh at each layer, because to the outer
// parse the inner text is just one string, whatever nesting it holds. Text that still yields a
// string after the second parse is refused, as are arrays, numbers and null.
std::optional<ordered_json> web_message_map(const ordered_json& value) {
    if (value.is_object()) return value;
    if (!value.is_string()) return std::nullopt;
    auto once = parse_limited(value.get_ref<const std::string&>());
    if (!once) return std::nullopt;
    if (once->is_object()) return once;
    if (!once->is_string()) return std::nullopt;
    auto twice = parse_limited(once->get_ref<const std::string&>());
    if (twice && twice->is_object()) return twice;
    return std::nullopt;
}

// Only a console line is measured against the nonce here; a chunk is taken by its type, after
// `on_web_message` has checked the sender's origin.
std::optional<json> console_event_for(const ordered_json& message, std::string_view nonce) {
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return std::nullopt;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "console") {
        auto n = message.find("n");
        // An empty nonce means that the current document has not been matched yet, so no console
        // line can pass, not even one whose "n" is empty too.
        if (nonce.empty() || n == message.end() || !n->is_string() ||
            !console_capture::same_secret(n->get_ref<const std::string&>(), nonce))
            return std::nullopt;
        return json{{"message", member_text(message, "message", "")},
                    {"console_level", member_text(message, "level", "log")}};
    }
    if (t == CHUNK_MESSAGE_TYPE) {
        std::string line(CHUNK_MARK);
        // Compact output keeps the whole message on one line after the mark, and the ordered type
        // keeps the page's key order. With the `replace` handler, invalid UTF-8 becomes the
        // replacement character; the default handler would throw.
        line += message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        return json{{"message", std::move(line)}, {"console_level", "log"}};
    }
    return std::nullopt;
}

std::string account_origin(const std::string& cookie_url, const std::string& url) {
    // Trimming serves the blank test only. A `cookie_url` with any other content decides alone:
    // `url` is not consulted even if no origin can be made of it.
    if (!text::trim(cookie_url).empty()) return core::address::serialized_origin(cookie_url);
    return core::address::serialized_origin(url);
}

std::optional<Cookie> session_cookie(const std::string& session_id, const std::string& cookie_url) {
    // Neither value is trimmed, so blanks count as content. The last field sets `http_only`, which
    // keeps the cookie out of reach of page scripts.
    if (session_id.empty() || cookie_url.empty()) return std::nullopt;
    return Cookie{"session_id", session_id, cookie_url, "/", true};
}

std::string load_request_url(const json& args) {
    // `contains` has to come first: on a const json object, `[]` with a missing key is undefined
    // behaviour.
    const json* raw = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
    if (!raw || !raw->is_string()) throw std::invalid_argument("load_request needs a URL");
    std::string url = text::trim(raw->get_ref<const std::string&>());
    auto parts = core::address::split(url);
    if ((parts.scheme != "http" && parts.scheme != "https") || core::address::serialized_origin(url).empty())
        throw std::invalid_argument("load_request needs an http or https address: " + url);
    return url;
}

// ---------------------------------------------------------------------------
// The control's state

std::shared_ptr<WebView2Windows> WebView2Windows::create(std::unique_ptr<Browser> browser, ControlHooks hooks) {
    // The private constructor is out of reach of `make_shared`. The object must be owned by a
    // `shared_ptr`, or `weak_from_this` would yield expired references and every callback would be
    // dropped.
    return std::shared_ptr<WebView2Windows>(new WebView2Windows(std::move(browser), std::move(hooks)));
}

WebView2Windows::WebView2Windows(std::unique_ptr<Browser> browser, ControlHooks hooks)
    : browser_(std::move(browser)), hooks_(std::move(hooks)), candidates_{console_capture::make_nonce()} {}

// Returns a reference, so the empty case needs a string that outlives the call.
const std::string& WebView2Windows::nonce() const {
    static const std::string none;
    if (!nonce_.empty()) return nonce_;
    return candidates_.empty() ? none : candidates_.front();
}

WebView2Windows::~WebView2Windows() {
    if (mounted_) dispose();
}

// Asks the hook anew at each call, so the result reflects the properties at that moment. A missing
// hook, a missing key and a value that is not text all read as empty.
std::string WebView2Windows::prop_text(const char* name) const {
    if (!hooks_.props) return {};
    json p = hooks_.props();
    auto it = p.is_object() ? p.find(name) : p.end();
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// After `dispose` nothing is fired, whichever completion or stream still arrives.
void WebView2Windows::fire(const std::string& name, json data) {
    if (mounted_ && hooks_.fire) hooks_.fire(name, std::move(data));
}

Look WebView2Windows::build(double max_width, double max_height) {
    // An init error wins over everything below. `boot_started_` stays set after a failure, so this
    // look is final for the control.
    if (init_error_) return {Look::error, std::string(INIT_ERROR_PREFIX) + *init_error_};
    if (max_width > 0 && max_height > 0 && !boot_started_ && hooks_.after_frame) {
        std::weak_ptr<WebView2Windows> weak = weak_from_this();
        // Several builds may queue this before the first frame ends, so the flags are tested again
        // when it runs.
        hooks_.after_frame([weak] {
            if (auto self = weak.lock(); self && self->mounted_ && !self->boot_started_) self->boot();
        });
    }
    if (!ready_ || !browser_->initialised()) return {Look::spinner, {}};
    // An empty colour leaves the flag clear, so a later build can still apply one. Once a colour
    // has been applied, later changes of the property are not passed on.
    if (!background_applied_) {
        std::string colour = prop_text("bgcolor");
        if (!colour.empty()) {
            background_applied_ = true;
            browser_->set_background_colour(colour);
        }
    }
    return {Look::browser, {}};
}

void WebView2Windows::boot() {
    if (boot_started_) return;
    // Set before the first step, because a completion may come synchronously and cause another
    // build while the boot is still on the stack.
    boot_started_ = true;
    boot_step(0);
}

// The boot's steps in order; each asynchronous one goes on from its completion.
void WebView2Windows::boot_step(std::size_t step) {
    std::weak_ptr<WebView2Windows> weak = weak_from_this();
    // Continues the boot from an asynchronous completion. If the control is gone by then, the
    // chain simply ends.
    auto next = [weak, step](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) self->boot_failed(*error);
        else self->boot_step(step + 1);
    };
    try {
        // A case that hands `next` to the browser must return; one that finishes at once breaks
        // and reaches the call at the bottom. Doing both would run the remaining steps twice.
        switch (step) {
            case 0:
                browser_->initialise(next);
                return;
            case 1:
                // The first document's nonce, for the account's origin only.
                origin_ = account_origin(prop_text("cookie_url"), prop_text("url"));
                boot_js_ = prop_text("boot_js");
                // `arm` builds its script from `origin_` and adds `boot_js_`, so both must be set
                // before this call.
                arm(candidates_.front(), next);
                return;
            case 2:
                break;
            case 3:
                // Subscribed before the first load, so that its events are not missed. The
                // callbacks hold weak references because this object owns the browser, and strong
                // ones would form a cycle that keeps both alive.
                subscriptions_.push_back(browser_->on_loading_state([weak](LoadingState s) {
                    if (auto self = weak.lock()) self->on_loading_state(s);
                }));
                subscriptions_.push_back(browser_->on_url([weak](const std::string& u) {
                    if (auto self = weak.lock()) self->on_url(u);
                }));
                subscriptions_.push_back(browser_->on_load_error([weak](int status) {
                    if (auto self = weak.lock()) self->fire("web_resource_error", web_error_text(status));
                }));
                subscriptions_.push_back(browser_->on_web_message([weak](const Browser::WebMessage& m) {
                    if (auto self = weak.lock()) self->on_web_message(m);
                }));
                subscriptions_.push_back(browser_->on_navigation_starting([weak](const std::string&) {
                    if (auto self = weak.lock()) self->on_navigation_starting();
                }));
                subscriptions_.push_back(browser_->on_content_loading([weak] {
                    if (auto self = weak.lock()) self->on_content_loading();
                }));
                break;
            case 4: {
                boot_url_ = prop_text("url");
                if (boot_url_.empty()) boot_url_ = DEFAULT_PAGE;
                // Set ahead of the load, so that the first "page_started" carries an address even
                // if no URL change has been reported yet.
                current_url_ = boot_url_;
                if (auto c = session_cookie(prop_text("session_id"), prop_text("cookie_url"))) {
                    // The load waits for this completion, so the first request can already carry
                    // the cookie.
                    browser_->set_cookie(*c, next);
                    return;
                }
                break;
            }
            case 5:
                browser_->load_url(boot_url_, next);
                return;
            default:
                // A control disposed during its boot must not become ready or ask for a rebuild.
                if (mounted_) {
                    ready_ = true;
                    if (hooks_.rebuild) hooks_.rebuild();
                }
                return;
        }
    } catch (const std::exception& e) {
        boot_failed(e.what());
        return;
    }
    boot_step(step + 1);
}

void WebView2Windows::boot_failed(const std::string& message) {
    // The debug line goes out even after disposal; the rest is for a mounted control only.
    if (hooks_.debug) hooks_.debug("WebView2 init failed: " + message);
    if (!mounted_) return;
    // Stored before the rebuild, since `build` reads it to choose the error look.
    init_error_ = message;
    if (hooks_.rebuild) hooks_.rebuild();
    fire("web_resource_error", message);
}

void WebView2Windows::on_loading_state(LoadingState state) {
    // Before any address is known, the property stands in for it.
    std::string url = current_url_ ? *current_url_ : prop_text("url");
    if (state == LoadingState::loading) {
        fire("page_started", url);
        // Progress has just two values, 0 at the start and 100 at completion; nothing is reported
        // in between.
        fire("progress", 0);
    } else if (state == LoadingState::navigation_completed) {
        fire("page_ended", url);
        fire("progress", 100);
    }
}

void WebView2Windows::on_url(const std::string& url) {
    current_url_ = url;
    fire("url_change", url);
}

void WebView2Windows::on_web_message(const Browser::WebMessage& m) {
    // Only the account's own documents speak to the station.
    if (!core::address::is_of_origin(m.source, origin_)) {
        // Logs the sender's origin only, not the path or query of its address.
        log().warning("丢弃来源不符的网页消息 origin=%s", core::address::serialized_origin(m.source));
        return;
    }
    auto value = parse_limited(m.json_text);
    if (!value) return;
    auto map = web_message_map(*value);
    if (!map) return;
    auto type = map->find("type");
    if (type != map->end() && *type == "console") {
        auto n = map->find("n");
        // `accepts` must run before `console_event_for`: it fills `nonce_`, against which the line
        // is compared next. In the other order the first line of each document would be dropped.
        if (n == map->end() || !n->is_string() || !accepts(n->get<std::string>())) {
            log().warning("丢弃未带本文档标记的控制台消息");
            return;
        }
    }
    auto event = console_event_for(*map, nonce_);
    if (!event) return;
    fire("console_message", std::move(*event));
}

// The first line of a document settles which of its possible nonces it
// holds; from then on only that one is its.
bool WebView2Windows::accepts(const std::string& n) {
    if (!nonce_.empty()) return console_capture::same_secret(n, nonce_);
    // With candidates A and B, a first line carrying B sets `nonce_` to B, and a later line with A
    // is refused. A line that matches neither settles nothing, so the next one may still do so.
    for (const auto& c : candidates_)
        if (console_capture::same_secret(n, c)) {
            nonce_ = c;
            return true;
        }
    return false;
}

// What holds when a navigation starts holds for its document: scripts
// removed before no longer run, those added (or on their way) may.
void WebView2Windows::on_navigation_starting() {
    if (!mounted_) return;
    // Starts a new list each time, so after a redirect only the scripts in force at the latest
    // start count.
    starting_.emplace();
    for (const auto& a : armed_)
        if (!a.removed) starting_->push_back(a.nonce);
}

void WebView2Windows::on_content_loading() {
    if (!mounted_) return;
    // The old document's nonce ends here; the new document has to prove its own with its first
    // line.
    nonce_.clear();
    // The list taken at the start counts, not the present one. Say A was in force at the start,
    // and B's addition then completed and removed A: the document may still hold A, yet `armed_`
    // would offer only B and its lines would be lost.
    if (starting_) {
        candidates_ = std::move(*starting_);
    } else {
        candidates_.clear();
        for (const auto& a : armed_)
            if (!a.removed) candidates_.push_back(a.nonce);
    }
    // Must precede the `arm` below, which would otherwise add the next document's nonce to a
    // navigation that has already committed.
    starting_.reset();
    std::erase_if(armed_, [](const Armed& a) { return a.removed; });
    // The next document gets a nonce of its own.
    arm(console_capture::make_nonce(), [](std::optional<std::string> error) {
        if (error) log().warning("下一文档的控制台脚本未能加入 err=%s", *error);
    });
}

void WebView2Windows::arm(const std::string& nonce, Browser::Done done) {
    // Recorded before the browser is asked, because the completion may come synchronously and
    // looks the entry up.
    armed_.push_back({nonce, {}, false, false});
    // Added while a navigation runs: its document may run it.
    if (starting_) starting_->push_back(nonce);
    std::weak_ptr<WebView2Windows> weak = weak_from_this();
    // Looks the entry up by nonce each time. A kept pointer could dangle, as `armed_` may grow or
    // shrink between two completions.
    auto find = [nonce](WebView2Windows& self) -> Armed* {
        for (auto& a : self.armed_)
            if (a.nonce == nonce) return &a;
        return nullptr;
    };
    // What got in of a failed one goes again, and it is forgotten.
    auto fail = [find, nonce](WebView2Windows& self, const std::string& error, const Browser::Done& done) {
        // If the capture script got in but boot_js failed, its id is already listed here and is
        // withdrawn, so no half of the pair remains.
        if (Armed* a = find(self))
            for (const auto& id : a->ids) self.browser_->remove_script_on_document_created(id);
        std::erase_if(self.armed_, [&](const Armed& a) { return a.nonce == nonce; });
        if (done) done(error);
    };
    // In: every older one goes.
    auto in = [find, nonce](WebView2Windows& self, const Browser::Done& done) {
        // Runs from the oldest entry and stops at its own, leaving newer ones alone: with A, B and
        // C armed, B's completion removes A and does not touch C. Removing only now means that
        // documents created during the change still find a capture script.
        for (auto& a : self.armed_) {
            if (a.nonce == nonce) {
                a.added = true;
                break;
            }
            // Already withdrawn by an earlier completion; asking again would only repeat the call.
            if (a.removed) continue;
            for (const auto& id : a.ids) self.browser_->remove_script_on_document_created(id);
            a.removed = true;
        }
        if (done) done(std::nullopt);
    };
    // The capture script goes first and boot_js is added from its completion. Scripts run in the
    // order added, so console output of boot_js already meets the capture.
    browser_->add_script_on_document_created(
        console_capture_script(nonce, origin_),
        [weak, find, fail, in, done](std::optional<std::string> error, const std::string& id) {
            auto self = weak.lock();
            if (!self) return;
            if (error) return fail(*self, *error, done);
            if (Armed* a = find(*self)) a->ids.push_back(id);
            // Without boot_js the capture script alone completes the pair.
            if (self->boot_js_.empty()) return in(*self, done);
            self->browser_->add_script_on_document_created(
                self->boot_js_, [weak, find, fail, in, done](std::optional<std::string> error, const std::string& id) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (error) return fail(*self, *error, done);
                    if (Armed* a = find(*self)) a->ids.push_back(id);
                    in(*self, done);
                });
        });
}

// Checks run from the cheapest to those that need the browser: an unknown name, the current
// address and an empty script are answered at once, even before the boot or after disposal.
void WebView2Windows::invoke_method(const std::string& method, const json& args, Answer answer) {
    auto done = [answer](std::optional<std::string> error) {
        if (error) answer({nullptr, std::move(error)});
        else answer({nullptr, std::nullopt});
    };
    // Must agree with the chain of comparisons below: a name listed here but not handled there
    // would get no answer at all.
    static const char* const TABLE[] = {"reload",     "run_javascript", "get_current_url", "go_back",
                                        "go_forward", "clear_cache",    "open_devtools",   "load_request"};
    bool known = false;
    for (const char* m : TABLE) known = known || method == m;
    if (!known) {
        answer({nullptr, std::string(UNKNOWN_METHOD) + method});
        return;
    }
    if (method == "get_current_url") {
        answer({current_url_ ? json(*current_url_) : json(), std::nullopt});
        return;
    }
    std::string script;
    if (method == "run_javascript") {
        auto v = args.is_object() ? args.find("value") : args.end();
        // A missing, empty or non-text script counts as success with nothing to run.
        if (v == args.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) {
            answer({nullptr, std::nullopt});
            return;
        }
        script = v->get<std::string>();
    }
    if (!mounted_ || !browser_->initialised()) {
        answer({nullptr, std::string(NOT_INITIALISED)});
        return;
    }
    // Turns a synchronous exception into an error answer, such as the one `load_request_url`
    // throws for a bad address.
    try {
        if (method == "reload") browser_->reload(done);
        else if (method == "run_javascript") browser_->run_script(script, done);
        else if (method == "go_back") browser_->go_back(done);
        else if (method == "go_forward") browser_->go_forward(done);
        else if (method == "clear_cache") browser_->clear_cache(done);
        else if (method == "open_devtools") browser_->open_devtools(done);
        else if (method == "load_request") browser_->load_url(load_request_url(args), done);
    } catch (const std::exception& e) {
        answer({nullptr, std::string(e.what())});
    }
}

void WebView2Windows::dispose() {
    if (!mounted_) return;
    // Cleared first, so that anything the cancellations or the browser's own disposal set off
    // fires no event. It also makes a second call, including the destructor's, do nothing.
    mounted_ = false;
    for (auto& cancel : subscriptions_)
        if (cancel) cancel();
    subscriptions_.clear();
    browser_->dispose();
}

// ---------------------------------------------------------------------------
// Fake browser

void FakeBrowser::State::release() {
    // Takes the list out before running it, because a completion may start the next operation,
    // which is held again while `hold` is set. A boot with boot_js and a cookie therefore needs
    // five releases: initialise, two scripts, cookie, load.
    auto now = std::move(held);
    held.clear();
    for (auto& f : now) f();
}

void FakeBrowser::act(std::string call, Done done) {
    s_->calls.push_back(std::move(call));
    // The failure is fixed at the time of the call; changing `fail_all` while the completion is
    // held does not alter its outcome.
    std::optional<std::string> error = s_->fail_all;
    auto finish = [done = std::move(done), error] {
        if (done) done(error);
    };
    if (s_->hold) s_->held.push_back(std::move(finish));
    else finish();
}

void FakeBrowser::initialise(Done done) {
    s_->calls.push_back("initialise");
    auto s = s_;
    // Unlike in `act`, the outcome is read when the completion runs, so a test can still set
    // `fail_initialise` while it is held. `fail_all` plays no part here.
    auto finish = [s, done = std::move(done)] {
        if (!s->fail_initialise) s->initialised = true;
        if (done) done(s->fail_initialise);
    };
    if (s_->hold) s_->held.push_back(std::move(finish));
    else finish();
}

void FakeBrowser::add_script_on_document_created(const std::string& js, ScriptDone done) {
    s_->scripts.push_back(js);
    // Numbered by every script ever added, and `scripts` never shrinks, so an id is not reused
    // after a removal. The first is "script-1".
    std::string id = "script-" + std::to_string(s_->scripts.size());
    // Live at once, before the completion: a document created in between may already run it, which
    // is the case `arm` and `starting_` provide for.
    s_->live.emplace_back(id, js);
    act("script", [s = s_, done = std::move(done), id](std::optional<std::string> error) {
        // A refused script is not added.
        if (error) std::erase_if(s->live, [&](const auto& l) { return l.first == id; });
        if (done) done(error, error ? std::string() : id);
    });
}

void FakeBrowser::remove_script_on_document_created(const std::string& id) {
    // Recorded even for an id that is not live; the erase below then finds nothing.
    s_->calls.push_back("unscript:" + id);
    std::erase_if(s_->live, [&](const auto& l) { return l.first == id; });
}

std::vector<std::string> FakeBrowser::State::document_scripts() const {
    std::vector<std::string> out;
    for (const auto& [id, js] : live) out.push_back(js);
    return out;
}

void FakeBrowser::set_cookie(const Cookie& c, Done done) {
    // Kept even when the operation is set to fail, so tests can see what was asked for.
    s_->cookie = c;
    act("cookie:" + c.name + "=" + c.value + "@" + c.url, std::move(done));
}

void FakeBrowser::load_url(const std::string& url, Done done) { act("load:" + url, std::move(done)); }
// Has no completion, so neither `hold` nor `fail_all` affects it.
void FakeBrowser::set_background_colour(const std::string& colour) { s_->calls.push_back("background:" + colour); }
void FakeBrowser::reload(Done done) { act("reload", std::move(done)); }
void FakeBrowser::run_script(const std::string& js, Done done) { act("run:" + js, std::move(done)); }
void FakeBrowser::go_back(Done done) { act("go_back", std::move(done)); }
void FakeBrowser::go_forward(Done done) { act("go_forward", std::move(done)); }
void FakeBrowser::clear_cache(Done done) { act("clear_cache", std::move(done)); }
void FakeBrowser::open_devtools(Done done) { act("open_devtools", std::move(done)); }

void FakeBrowser::dispose() {
    s_->calls.push_back("dispose");
    s_->disposed = true;
    s_->initialised = false;
}

Browser::Cancel FakeBrowser::on_loading_state(std::function<void(LoadingState)> f) {
    // One slot per stream: a second subscription replaces the first. The cancel function captures
    // the shared state, not the fake, so it works after the fake is destroyed.
    s_->loading = std::move(f);
    return [s = s_] {
        s->loading = nullptr;
        s->cancelled.push_back("loading");
    };
}

Browser::Cancel FakeBrowser::on_url(std::function<void(const std::string&)> f) {
    s_->url = std::move(f);
    return [s = s_] {
        s->url = nullptr;
        s->cancelled.push_back("url");
    };
}

Browser::Cancel FakeBrowser::on_load_error(std::function<void(int)> f) {
    s_->load_error = std::move(f);
    return [s = s_] {
        s->load_error = nullptr;
        s->cancelled.push_back("load_error");
    };
}

// The slot is for the test to call. Calling it before `content_loading` plays a full navigation;
// leaving it out exercises the path where the control falls back to the scripts now armed.
Browser::Cancel FakeBrowser::on_navigation_starting(std::function<void(const std::string&)> f) {
    s_->navigation_starting = std::move(f);
    return [s = s_] {
        s->navigation_starting = nullptr;
        s->cancelled.push_back("navigation_starting");
    };
}

Browser::Cancel FakeBrowser::on_content_loading(std::function<void()> f) {
    s_->content_loading = std::move(f);
    return [s = s_] {
        s->content_loading = nullptr;
        s->cancelled.push_back("content_loading");
    };
}

Browser::Cancel FakeBrowser::on_web_message(std::function<void(const WebMessage&)> f) {
    s_->web_message = std::move(f);
    return [s = s_] {
        s->web_message = nullptr;
        // The control cancels in the order it subscribed, so after its disposal the list reads
        // loading, url, load_error, web_message, navigation_starting, content_loading.
        s->cancelled.push_back("web_message");
    };
}

}  // namespace tessal::client::webview2
