// The shell page's end of the web bridge: calls coming in on the console and
// the loopback bridge, the method table, the device and display calls, and
// the replies.
#include <stdexcept>

#include "controllers/app.hpp"
#include "core/address.hpp"
#include "core/desktop/noticedock.hpp"
#include "core/desktop/osnotice.hpp"
#include "core/desktop/peoplesave.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "models/storefile.hpp"
#include "models/store.hpp"
#include "services/codecast.hpp"
#include "services/patronscreen.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/webportal.hpp"
#include "ui/page.hpp"
#include "views/shell/page.hpp"
#include "views/shell/page_support.hpp"

namespace tessal::views::shell::page {

namespace text = core::text;
namespace ps = services::patronscreen;

namespace {

using support::log;

using support::raw_text;

// The keys of a map as a log line lists them: ['a', 'b'].
std::string keys_text(const json& m) {
    // Keys alone go to the log, not the values, which may hold whole receipts. A value that is no
    // map gives [].
    std::string out = "[";
    if (m.is_object()) {
        bool first = true;
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += "'" + it.key() + "'";
        }
    }
    return out + "]";
}

// Returns a reference into m, or to one shared null when the key is missing or m is no map. The
// result must not be used after m has gone, so m should not be a temporary whose member is kept.
const json& member(const json& m, const char* k) {
    static const json none;
    if (!m.is_object()) return none;
    auto it = m.find(k);
    return it == m.end() ? none : *it;
}

// The text of K: its text form when set, else "".
std::string text_of_key(const json& m, const char* k) { return bridge::name_text(member(m, k)); }

// Unlike text_of_key, this keeps "not given" apart from "given empty": a missing or null member is
// none, while "" comes back as an empty text.
std::optional<std::string> optional_text(const json& m, const char* k) {
    const json& v = member(m, k);
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : text::text_of(v);
}

ordered_json plain_success() {
    ordered_json r;
    r["success"] = true;
    return r;
}

ordered_json error_reply(const std::string& message) {
    ordered_json r;
    r["success"] = false;
    r["message"] = message;
    return r;
}

// A call the station did not take: sent again, it cannot print twice.
ordered_json busy_reply() {
    // The message is translated and so differs between stations; the "code" added to it stays the
    // same in every language, so a page can test for it.
    ordered_json r = error_reply(
        _("The station is busy and did not take this call: nothing was printed. Send it again in a moment."));
    r["code"] = "station_busy";
    return r;
}

// A reply without "success", or one that is no map, counts as failed.
bool succeeded(const ordered_json& r) { return r.is_object() && r.contains("success") && text::is_set(r["success"]); }

// Tells a task that was called off from one that failed. The tasks below throw this one on instead
// of answering the page with it.
bool cancelled(const std::exception& e) {
    auto* se = dynamic_cast<const asio::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inbound

bool ShellPage::document_is_ours() const { return core::address::is_of_origin(document_url, server_origin); }

void ShellPage::on_vevivi_console(const ui::Event& e) { on_console_line(bridge::console_text(e.data)); }

// Sorts a line into one of three: a chunk, a whole call, or plain console text. Plain text may go
// to the log whatever document is shown, but a call goes on only when the document belongs to the
// account's server.
void ShellPage::on_console_line(const std::string& line) {
    if (line.empty()) return;
    // The chunk mark must open the line, while the plain mark may stand further in, behind a
    // prefix. The two cannot be confused: after DAZO_VEVIVI comes "_" in one and ":" in the other.
    bool chunk = line.compare(0, bridge::VEVIVI_CHUNK_MARK.size(), bridge::VEVIVI_CHUNK_MARK) == 0;
    auto mark = chunk ? std::string::npos : line.find(bridge::VEVIVI_MARK);
    if (!chunk && mark == std::string::npos) {
        if (bridge::is_logged_console_line(line)) log().info("webview: %s", text::utf8_prefix(line, 800));
        return;
    }
    // Another site in the view, or a document not yet known, gets nothing.
    if (!document_is_ours()) {
        // Logs the origin alone, since the full address may carry more than the log should hold.
        log().warning("桥调用来源不符，已忽略 origin=%s", services::webportal::serialized_origin(document_url));
        return;
    }
    core::trace::mark(chunk ? "bridge.chunk" : "bridge.console");
    if (chunk) {
        ingest_vevivi_chunk(std::string_view(line).substr(bridge::VEVIVI_CHUNK_MARK.size()));
        return;
    }
    const std::string_view call = std::string_view(line).substr(mark + bridge::VEVIVI_MARK.size());
    auto parsed = bridge::parse_page_json(call);
    if (!parsed) {
        // A number out of range or half a character pair spoils the whole text:
        // the page hears why when its callback id can still be read.
        const auto cb = bridge::callback_id_of(call);
        // The size is logged in place of the text, which may be long and is known to be broken.
        log().warning("桥调用无法解析 callbackId=%s bytes=%s", cb ? raw_text(*cb) : std::string("None"),
                      static_cast<unsigned long long>(call.size()));
        if (cb)
            notify_vevivi(wv, *cb,
                          error_reply(_("The station cannot read this call: it holds a number out of "
                                        "range or a broken character")));
        return;
    }
    // Valid JSON that is no map carries no callback id, so there is nobody to answer.
    if (!parsed->is_object()) return;
    // req and args refer into parsed, which therefore has to stay in place until the dispatch
    // below has returned.
    const json& req = *parsed;
    const json& args = member(req, "args");
    // A message with missing or null "args" is a note for the log: it is neither dispatched nor
    // answered. An empty map is a real call without arguments and goes on.
    if (args.is_null()) {
        std::string method = raw_text(member(req, "method"));
        // getReaderData is kept out of the log here, as it is in on_http_vevivi and
        // dispatch_vevivi.
        if (method != "getReaderData") {
            const json& via = member(req, "via");
            log().info("桥面包屑 method=%s callbackId=%s argsBytes=%s via=%s", method,
                       raw_text(member(req, "callbackId")), raw_text(member(req, "argsBytes")),
                       raw_text(text::is_set(via) ? via : member(req, "chunks")));
        }
        return;
    }
    // The arguments may arrive as a map or as a text holding one; both reach the dispatcher as a
    // map, and anything else as an empty one.
    dispatch_vevivi(bridge::name_text(member(req, "method")), bridge::parse_vevivi_args(args),
                    member(req, "callbackId"));
}

void ShellPage::ingest_vevivi_chunk(std::string_view raw_json) {
    // Empty for a piece that was dropped as well as for one that others still have to join, so the
    // page hears nothing about single pieces.
    auto done = vevivi_chunks.ingest(raw_json);
    if (!done) return;
    core::trace::mark("bridge.reassembled");
    json args = bridge::parse_vevivi_args_text(done->args_text);
    log().info("桥分块收齐 method=%s callbackId=%s bytes=%s chunks=%s", done->method, done->key,
               static_cast<unsigned long long>(text::utf8_length(done->args_text)),
               static_cast<long long>(done->total));
    // The store keeps the callback id in text form. The reply to a chunked call therefore carries
    // a string, even if the page gave the id as a number.
    dispatch_vevivi(done->method, std::move(args), json(done->key));
}

// Hands a call from the loopback bridge over to the UI loop and returns without its result, which
// reaches the page later through its callback. Method, arguments and callback id are carried into
// the task by value, as the request may be over by then.
void ShellPage::on_http_vevivi(const std::string& method, json args, const std::optional<json>& cb) {
    json callback = cb ? *cb : json();
    // Tested before the arguments are measured, logged or queued, with a walk that does not
    // recurse.
    if (!bridge::within_depth(args)) {
        log().warning("桥 HTTP 参数嵌套过深，已丢弃 method=%s", method);
        return;
    }
    json payload = args.is_object() ? std::move(args) : json::object();
    // The room is taken before the call is queued, so the backlog also counts calls the loop has
    // not looked at yet.
    auto place = http_backlog.admit(bridge::approx_bytes(payload));
    // refuse_http_call ends by throwing, so below this line place is set.
    if (!place) refuse_http_call(method, callback);
    // Held across the log line and the queueing, so that requests on several threads enter the
    // loop one after the other and the log shows them in the order they are queued.
    std::lock_guard arrival(http_arrival_mu);
    if (method != "getReaderData")
        log().info("桥 HTTP 收到 method=%s callbackId=%s keys=%s", method, raw_text(callback), keys_text(payload));
    try {
        // The task holds the shell, which may be closed before the loop gets to the call.
        auto self = shared_from_this();
        page.run_task([self, method, payload = std::move(payload), callback, place]() mutable -> asio::awaitable<void> {
            // Its room is given back once the call is on its way, not when the task ends.
            auto held = std::move(place);
            self->dispatch_vevivi(method, std::move(payload), callback);
            // Dispatching starts the work but does not wait for it, so a slow printer does not use
            // up the room for waiting calls. If the dispatch throws, held gives the room back on
            // its way out.
            held.reset();
            co_return;
        });
    } catch (const std::exception&) {
        log().exception("桥 HTTP 无法调度到 UI 线程 method=%s", method);
    }
}

// Answers a refused call in up to two ways: through the page's callback and through the response
// to the POST. It does not return normally, and on_http_vevivi relies on that.
void ShellPage::refuse_http_call(const std::string& method, const json& callback) {
    log().warning("桥 HTTP 排队已满，已拒绝 method=%s callbackId=%s waiting=%s bytes=%s", method, raw_text(callback),
                  static_cast<unsigned long long>(http_backlog.calls()),
                  static_cast<unsigned long long>(http_backlog.bytes()));
    ordered_json reply = busy_reply();
    // The page's callback hears it too once the loop runs again, unless a page
    // retrying without pause has filled that queue as well: then the answer
    // to the POST is all it gets.
    if (auto place = refusal_backlog.admit(0); place && !callback.is_null()) {
        try {
            auto self = shared_from_this();
            page.run_task([self, callback, reply, place]() -> asio::awaitable<void> {
                // The view is read inside the task, on the loop, and not on the thread that
                // brought the request.
                self->notify_vevivi(self->wv, callback, reply);
                co_return;
            });
        } catch (const std::exception& e) {
            log().warning("桥回调调度失败: %s", e.what());
        }
    }
    // The body is the busy reply with "ok" in front: "ok" false, "success" false, then "message"
    // and "code".
    ordered_json ack;
    ack["ok"] = false;
    for (auto it = reply.begin(); it != reply.end(); ++it) ack[it.key()] = it.value();
    // The exception carries the status and the body to the loopback bridge, 503 being the HTTP
    // status for a service that is unavailable for now.
    throw services::webportal::CallRefused(503, ack.dump());
}

// ---------------------------------------------------------------------------
// Replies

void ShellPage::notify_vevivi(const ui::WebViewPtr& target, const json& cb, const ordered_json& result) {
    // A call without a callback id expects no answer. Testing it here lets the callers report a
    // result without asking first.
    if (!target || cb.is_null()) return;
    try {
        // The script is finished text before the task is queued, so the task needs neither the
        // reply nor the callback id of the caller.
        std::string js = bridge::reply_script(cb, result);
        auto self = shared_from_this();
        page.run_task([self, target, js]() { return self->run_webview_js(target, js); });
    } catch (const std::exception& e) {
        // Logged and not thrown on: this function is also called from catch blocks, where the
        // failure being reported would be replaced by this one.
        log().warning("桥回调调度失败: %s", e.what());
    }
}

// View and script are taken by value because the coroutine goes on after its caller has returned
// and could not rely on references.
asio::awaitable<void> ShellPage::run_webview_js(ui::WebViewPtr target, std::string js) {
    // A coroutine does not keep its object alive by itself. This copy holds the shell until the
    // script has run.
    auto keep = shared_from_this();
    // Tested when the task runs, since the view may have been taken off the page after the reply
    // was queued.
    if (!webview_attached(target)) {
        log().warning("跳过 run_javascript：WebView 未挂载到 page");
        co_return;
    }
    std::optional<std::string> failure;
    try {
        co_await target->run_javascript(std::move(js));
    } catch (const ui::MethodError& e) {
        // Just the control's own error ends here. Others, such as a cancelled wait, leave the
        // coroutine.
        failure = e.what();
    }
    if (failure) log().warning("run_javascript 失败: %s", *failure);
}

// An error while showing the snack stops here. The tasks call this before notify_vevivi, so
// otherwise a failed snack would cost the page its reply.
void ShellPage::snack_vevivi_result(const std::string& kind, const ordered_json& result) {
    try {
        app.snack(bridge::vevivi_result_text(kind, result));
    } catch (const std::exception& e) {
        log().debug("snack 失败: %s", e.what());
    }
}

// ---------------------------------------------------------------------------
// Device and contact calls

struct ShellPage::DeviceTask {
    // The name the page calls it by, which also heads the log lines about its end.
    const char* method;
    const char* start;  // start log line
    // Arguments whose values fill the placeholders of start, in this order, so the two lists must
    // agree in number.
    std::vector<const char*> start_keys;
    // Called on a worker thread, so it may block while the device works.
    ordered_json (BridgeServices::*action)(const json&);
    const char* end;        // end log line
    bool weight;            // the scale's end line and its snack rule
    std::string (*kind)();  // the snack's kind, translated
};

namespace {

const ShellPage::DeviceTask* device_task_of(const std::string& method);

}  // namespace

// Runs a device call on a worker and reports back on the loop: log, snack, then the reply. The row
// t may be a reference across the waits because DEVICE_TASKS lives as long as the program.
asio::awaitable<void> ShellPage::device_task(const DeviceTask& t, json args, json cb, ui::WebViewPtr target) {
    core::trace::mark("device.task");
    auto keep = shared_from_this();
    std::vector<text::Arg> start_args;
    for (const char* k : t.start_keys) start_args.emplace_back(raw_text(member(args, k)));
    log().info("%s", text::format(t.start, start_args));
    ordered_json result;
    try {
        // The worker gets its own hold on the services, so they stay alive even if the shell goes
        // while the device is busy.
        auto svc = services;
        auto action = t.action;
        // Taken here, on the loop, in the order the calls arrived: the printer
        // gets the jobs in that order, however the workers run.
        std::shared_ptr<services::printing::bytecourier::JobTicket> ticket;
        // A scale reading prints nothing and takes no ticket, so it has no place in the order of
        // the print jobs.
        if (!t.weight) ticket = std::make_shared<services::printing::bytecourier::JobTicket>();
        auto work = [svc, action, args = std::move(args), ticket] {
            core::trace::mark("device.worker");
            std::optional<services::printing::bytecourier::JobTicket::Use> use;
            // Lives until the action has returned and so spans the whole device call. It is made
            // on the worker from the ticket that was taken on the loop.
            if (ticket) use.emplace(*ticket);
            return ((*svc).*action)(args);
        };
        result = co_await ui::to_thread(std::move(work));
    } catch (const std::exception& e) {
        // A cancelled task ends without snack or reply. Any other error becomes a failed reply
        // with the exception's text, so the page is not left waiting.
        if (cancelled(e)) throw;
        log().exception("%s 异常", t.method);
        result = error_reply(e.what());
    }
    // From here on the result is a map, which the lookups below need.
    if (!result.is_object()) result = error_reply(_("Invalid return"));
    auto get = [&](const char* k) { return result.contains(k) ? json(result[k]) : json(); };
    if (t.weight) {
        log().info("%s 结束 success=%s weight=%s message=%s", t.method, raw_text(get("success")),
                   raw_text(get("weight")), raw_text(get("message")));
    } else {
        json msg = get("message");
        // When the message is unset, the log line names the printer in its place.
        log().info("%s 结束 success=%s message=%s", t.method, raw_text(get("success")),
                   raw_text(text::is_set(msg) ? msg : get("printer")));
    }
    // A weight that was read goes to the page without a snack, while a failed reading does show
    // one. Printing and the cashbox show a snack either way.
    if (!t.weight || !succeeded(result)) snack_vevivi_result(t.kind(), result);
    notify_vevivi(target, cb, result);
}

asio::awaitable<void> ShellPage::print_file_task(json args, json cb, ui::WebViewPtr target) {
    auto keep = shared_from_this();
    // The document address may carry tokens in its query: the log keeps the path.
    log().info("printFile 开始 source=%s mime=%s url=%s", raw_text(member(args, "source")),
               raw_text(member(args, "mime")),
               member(args, "url").is_string() ? detail::url_for_log(member(args, "url").get<std::string>())
                                               : raw_text(member(args, "url")));
    // Address, session and login are copied here on the loop, so the worker does not read the user
    // object while the loop may change it.
    models::stationkit::PrintFileOptions options{.base_url = user->host,
                                                 .session_id = user->session_id,
                                                 .http_user = user->http_user,
                                                 .http_password = user->http_password,
                                                 .insecure_ssl = user->trust_self_signed};
    ordered_json result;
    try {
        auto svc = services;
        // args and options are captured by copy, since the worker runs while this coroutine is
        // suspended.
        auto work = [svc, args, options] { return svc->print_file(args, options); };
        result = co_await ui::to_thread(std::move(work));
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        log().exception("printFile 异常");
        result = error_reply(e.what());
    }
    if (!result.is_object()) result = error_reply(_("Invalid return"));
    json msg = result.contains("message") ? json(result["message"]) : json();
    log().info("printFile 结束 success=%s message=%s",
               raw_text(result.contains("success") ? json(result["success"]) : json()),
               raw_text(text::is_set(msg) ? msg : (result.contains("printer") ? json(result["printer"]) : json())));
    // Shown for success and failure alike, in contrast to the display calls, which speak up on
    // failure alone.
    snack_vevivi_result(_("Report print"), result);
    notify_vevivi(target, cb, result);
}

asio::awaitable<void> ShellPage::peoplesave_task(json args, json cb, ui::WebViewPtr target) {
    auto keep = shared_from_this();
    ordered_json result;
    try {
        auto svc = services;
        auto work = [svc, args] { return svc->peoplesave(args); };
        // The service returns the path of what it wrote and reports failure by throwing. The path
        // goes to the log; the page learns just that it worked.
        std::string path = co_await ui::to_thread(std::move(work));
        log().info("peopleSave 结束 path=%s", path);
        result = plain_success();
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        log().warning("peopleSave 失败: %s", e.what());
        result = error_reply(e.what());
    }
    notify_vevivi(target, cb, result);
}

// Tries the system's notification first and falls back to a snack in the app. The page gets
// success if either was shown.
asio::awaitable<void> ShellPage::notification_task(std::string title, std::string message, json cb,
                                                   ui::WebViewPtr target) {
    auto keep = shared_from_this();
    bool ok = false;
    try {
        // The notifier waits for its tool: never on the UI loop.
        auto svc = services;
        auto work = [svc, title, message] { return svc->show_system_notification(title, message); };
        ok = co_await ui::to_thread(std::move(work));
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        // ok is still false here, so an exception leads to the snack in the same way as a plain
        // refusal.
        log().warning("showNotification 系统通知失败: %s", e.what());
    }
    if (!ok) {
        std::string t = text::trim(title), m = text::trim(message);
        // Title "A" and message "B" give two lines, "A" above "B". If one of them is blank, the
        // other stands alone without an empty line.
        std::string line = !t.empty() && !m.empty() ? t + "\n" + m : (!t.empty() ? t : m);
        // The snack's own result decides the reply from here on.
        ok = app.snack(line);
    }
    if (ok) {
        notify_vevivi(target, cb, plain_success());
        co_return;
    }
    log().warning("showNotification 系统通知不可用");
    notify_vevivi(target, cb, error_reply(_("System notification is unavailable")));
}

// ---------------------------------------------------------------------------
// Customer display calls

void ShellPage::get_displays(json args, json cb, ui::WebViewPtr target) {
    const json& only = member(args, "onlyPresentation");
    // A missing "onlyPresentation" means true, but one that is present and null, 0 or false means
    // false. Testing the value alone would merge the two cases.
    bool only_presentation = args.contains("onlyPresentation") ? text::is_set(only) : true;
    ordered_json result;
    try {
        // Runs on a thread of its own, as start_bridge_task calls it, so a slow query of the
        // displays does not hold up the loop. notify_vevivi brings the reply back to the loop.
        result = bridge::ordered(services->list_displays(only_presentation));
    } catch (const std::exception& e) {
        log().exception("getDisplays 异常");
        result = error_reply(e.what());
    }
    notify_vevivi(target, cb, result);
}

// Opens the customer display in one of two ways: as a pop-up of the web view, with the address
// reserved first and confirmed or given back afterwards, or through the services on a worker when
// pop-ups are not preferred or the view is not on the page.
asio::awaitable<void> ShellPage::show_display_task(json args, json cb, ui::WebViewPtr target) {
    auto keep = shared_from_this();
    std::string url = text_of_key(args, "url");
    json display_id = member(args, "displayId");
    ordered_json result;
    // Set while an address is reserved and its window not yet confirmed, so that the catch block
    // knows what to give back.
    std::optional<ps::ShowPlan> reserved;
    try {
        if (services->prefer_webview_popup() && webview_attached(target)) {
            auto [plan, planned] = services->plan_show_display(url, display_id);
            result = bridge::ordered(planned);
            // Without a plan, or with one marked as skipped, there is no window to open, and the
            // planned result is already the answer. A snack appears just for a missing plan with a
            // failed result.
            if (!plan || plan->skipped) {
                if (!plan && !succeeded(result)) snack_vevivi_result(_("Customer display"), result);
                notify_vevivi(target, cb, result);
                co_return;
            }
            // Noted before the wait that follows, since running the script may throw.
            reserved = plan;
            std::string script = ps::window_open_js(plan->url, plan->monitor);
            json opened = co_await target->run_javascript(std::move(script));
            // The script has to return exactly true; null or another value is taken as a window
            // that did not open.
            if (opened != true) {
                // A blocked pop-up opened nothing: give the address back and say so.
                services->release_display_reservation(*plan);
                // Cleared once the address has been given back, so an error further on cannot
                // release it a second time.
                reserved.reset();
                log().warning("客显 WebView popup 未打开 url=%s", detail::url_for_log(plan->url));
                result = error_reply(_("The customer display window did not open"));
            } else {
                services->mark_display_opened(*plan);
                // Cleared after the display has been marked as open: if marking throws, the
                // reservation is still noted and the catch block releases it.
                reserved.reset();
                log().info("客显 WebView popup（有地址栏模式）");
            }
        } else {
            auto svc = services;
            auto work = [svc, url, display_id] { return svc->show_display_and_go_to_url(url, display_id); };
            ordered_json shown = co_await ui::to_thread(std::move(work));
            result = bridge::ordered(shown);
        }
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        log().exception("showDisplayAndGoToUrl 异常");
        if (reserved) services->release_display_reservation(*reserved);
        result = error_reply(e.what());
    }
    // A display that opened can be seen, so a snack is shown for failure alone.
    if (!succeeded(result)) snack_vevivi_result(_("Customer display"), result);
    notify_vevivi(target, cb, result);
}

// ---------------------------------------------------------------------------
// The method table

void ShellPage::show_snack_bar_call(const json& args, const json& cb, const ui::WebViewPtr& target) {
    std::string message = text_of_key(args, "message");
    std::string button = text::trim(text_of_key(args, "btn_text"));
    // Each way out answers with "success" true; "clicked" tells whether the button was pressed,
    // for example "data" holding "clicked" false after a dismissal.
    auto outcome = [](bool clicked) {
        ordered_json r;
        r["success"] = true;
        r["data"] = {{"clicked", clicked}};
        return r;
    };
    // While the web view covers the controls, the message goes through the app's own snack, which
    // has no button here. The page is told at once that nothing was clicked.
    if (app.webview_covers_controls()) {
        app.snack(message);
        notify_vevivi(target, cb, outcome(false));
        return;
    }
    // Shared by both handlers below: the bar may report a press and then its dismissal, and the
    // page must get one answer. Whichever comes first wins.
    auto settled = std::make_shared<bool>(false);
    // The handlers hold the shell weakly, so a bar still on the screen does not keep a closed
    // shell alive. If the shell has gone, the answer is dropped.
    std::weak_ptr<ShellPage> weak = shared_from_this();
    auto finish = [weak, settled, target, cb, outcome](bool clicked) {
        if (*settled) return;
        *settled = true;
        if (auto self = weak.lock()) self->notify_vevivi(target, cb, outcome(clicked));
    };
    auto bar = ui::SnackBar::make({.content = ui::Text::make({.value = message})});
    if (!button.empty()) bar->set_action(button);
    bar->set_on_action([finish](ui::Event&) { finish(true); });
    bar->set_on_dismiss([finish](ui::Event&) { finish(false); });
    try {
        page.show_snack_bar(bar);
    } catch (const std::exception& e) {
        log().warning("showSnackBar 失败: %s", e.what());
        // A bar that could not be shown is answered like one nobody clicked, so the page can go
        // on.
        notify_vevivi(target, cb, outcome(false));
    }
}

namespace {

// A row here is what routes a method to device_task. The kind is a function and not a text,
// because the table is built at program start while the translation has to follow the language in
// use when the snack is shown.
const ShellPage::DeviceTask DEVICE_TASKS[] = {
    {"posPrintReceipt",
     "posPrintReceipt 开始 format=%s",
     {"format"},
     &BridgeServices::print_receipt,
     "posPrintReceipt 结束",
     false,
     [] { return _("Receipt print"); }},
    {"posPrintInvoice",
     "posPrintInvoice 开始 format=%s",
     {"format"},
     &BridgeServices::print_invoice,
     "posPrintInvoice 结束",
     false,
     [] { return _("Invoice print"); }},
    {"posOpenCashbox",
     "posOpenCashbox 开始 source=%s",
     {"source"},
     &BridgeServices::open_cashbox,
     "posOpenCashbox 结束",
     false,
     [] { return _("Cashbox"); }},
    {"posScaleRead",
     "posScaleRead 开始",
     {},
     &BridgeServices::read_scale,
     "posScaleRead 结束",
     true,
     [] { return _("Scale"); }},
};

// Matches the whole name, upper and lower case included. Null means the method is no device call,
// and start_bridge_task goes on to the others.
const ShellPage::DeviceTask* device_task_of(const std::string& method) {
    for (const auto& t : DEVICE_TASKS)
        if (method == t.method) return &t;
    return nullptr;
}

// getFCMKey: the station's push token when it has one.
ordered_json fcm_key_reply(const DazoUser& user) {
    std::string token = text::trim(user.fcm_token);
    ordered_json r;
    // A token of blanks counts as none, because it was trimmed above. That reply holds "success"
    // false and no message.
    if (token.empty()) {
        log().info("getFCMKey 无本机 token，回失败");
        r["success"] = false;
        return r;
    }
    r["success"] = true;
    ordered_json data;
    data["subscription_id"] = token;
    data["device_name"] = detail::fcm_device_name();
    data["fcm_token_old"] = "";
    r["data"] = data;
    return r;
}

// enableReader: the page asks on every start, also where no scanner exists:
// a scanner that cannot be armed is the station's own business, logged here.
void arm_reader(BridgeServices& services) {
    // Stays empty when the scanner was armed. The caller answers the page with success whatever is
    // found here.
    std::string why;
    try {
        ordered_json result = services.enable_reader();
        if (!result.is_object()) why = "invalid return";
        else if (!succeeded(result)) why = raw_text(json(result.value("message", "")));
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) log().warning("enableReader 启动扫描监听失败: %s", why);
}

}  // namespace

// The common end of whole console calls, reassembled chunks and loopback calls. Work that takes
// time is started as a task and answers later; short calls are answered on the spot; switching
// accounts and the snack bar handle their own reply. A name none of them knows gets an error.
void ShellPage::dispatch_vevivi(const std::string& method, json args, const json& cb) {
    core::trace::mark("bridge.dispatched");
    // Fixed at the start, so a late answer goes to the view that was current when the call was
    // dispatched, even if the shell has another one by then.
    ui::WebViewPtr target = wv;
    if (method != "getReaderData")
        log().info("桥调用 method=%s callbackId=%s keys=%s", method, raw_text(cb), keys_text(args));
    // args is passed by reference and may be moved out when this returns true, which is why
    // nothing below uses it in that case.
    if (start_bridge_task(method, args, cb, target)) return;
    if (auto reply = answer_bridge_call(method, args)) {
        notify_vevivi(target, cb, *reply);
        return;
    }
    if (method == "base.switchAccount") {
        // Answered before the shell goes with the account list.
        notify_vevivi(target, cb, plain_success());
        app.clear_shell_url();
        app.show_accounts();
    } else if (method == "showSnackBar") {
        show_snack_bar_call(args, cb, target);
    } else {
        log().warning("未知桥方法 method=%s", method);
        // An unknown method is answered too, so a page newer than the station learns that the call
        // is not supported.
        notify_vevivi(target, cb, error_reply(text::fmt(_("Unknown bridge method: %s"), method)));
    }
}

bool ShellPage::start_bridge_task(const std::string& method, json& args, const json& cb, const ui::WebViewPtr& target) {
    auto self = shared_from_this();
    // Returns true even when the task could not be started: the page has then been given the
    // error, and the call counts as dealt with.
    auto schedule = [&](const char* warning, std::function<asio::awaitable<void>()> fn, bool at_once = false) {
        try {
            if (at_once) page.start_task(std::move(fn));
            else page.run_task(std::move(fn));
        } catch (const std::exception& e) {
            // A null warning, as peopleSave passes, leaves out the log line but not the reply.
            if (warning) log().warning(std::string_view(warning), e.what());
            notify_vevivi(target, cb, error_reply(e.what()));
        }
        return true;
    };
    // Started at once: its ticket is taken and its worker on its way before
    // the next call is dispatched, with no turn of the loop in between.
    if (const DeviceTask* t = device_task_of(method))
        return schedule((std::string("无法调度 ") + t->method + ": %s").c_str(),
                        [self, t, args = std::move(args), cb, target]() mutable {
                            // The arguments are moved out of the closure, so it can run once.
                            return self->device_task(*t, std::move(args), cb, target);
                        },
                        true);
    if (method == "getDisplays") {
        try {
            // get_displays is a plain function that blocks, not a coroutine, hence a thread. The
            // closure copies the arguments and holds the shell.
            page.run_thread([self, args, cb, target] { self->get_displays(args, cb, target); });
        } catch (const std::exception& e) {
            log().warning("无法调度 getDisplays: %s", e.what());
            notify_vevivi(target, cb, error_reply(e.what()));
        }
        return true;
    }
    if (method == "showDisplayAndGoToUrl")
        return schedule("无法调度 showDisplayAndGoToUrl: %s",
                        [self, args, cb, target]() { return self->show_display_task(args, cb, target); });
    if (method == "printFile")
        return schedule("无法调度 printFile: %s",
                        [self, args, cb, target]() { return self->print_file_task(args, cb, target); });
    if (method == "showNotification") {
        // The two texts are read out here, so the task carries them and not the whole argument
        // map.
        std::string title = text_of_key(args, "title");
        std::string message = text_of_key(args, "message");
        return schedule("无法调度 showNotification: %s", [self, title, message, cb, target]() {
            return self->notification_task(title, message, cb, target);
        });
    }
    if (method == "peopleSave")
        return schedule(nullptr, [self, args, cb, target]() { return self->peoplesave_task(args, cb, target); });
    // args has not been touched on this path; the caller still needs it.
    return false;
}

// Answers the short calls right away on the caller's thread. No value means the method is not one
// of these, which is different from a failed reply.
std::optional<ordered_json> ShellPage::answer_bridge_call(const std::string& method, const json& args) {
    if (method == "base.updateAccount") {
        // Name and picture only: the user name is part of the account's
        // identity, and a member the page left out keeps its stored value.
        app.store.update_details(user->key(),
                                 {.name = optional_text(args, "name"), .avatar = optional_text(args, "avatar")});
        return plain_success();
    }
    if (method == "getFCMKey") return fcm_key_reply(*user);
    if (method == "setOCNToken") {
        std::string token = text_of_key(args, "ocn_token");
        app.store.update_tokens(user->key(), {.ocn_token = token});
        // The copy in memory follows the store, so it keeps its old value if the store throws. The
        // log line below names the account and not the token.
        user->ocn_token = token;
        log().info("setOCNToken 已写入 key=%s", user->key());
        return plain_success();
    }
    if (method == "hashChange") {
        log().info("hashChange keys=%s", keys_text(args));
        return plain_success();
    }
    if (method == "enableReader") {
        log().info("enableReader");
        arm_reader(*services);
        return plain_success();
    }
    if (method == "getReaderData") {
        auto code = services->pop_scan_code();
        ordered_json r;
        r["success"] = true;
        // No scanned code is no error: "success" stays true and "data" is null, so the page can
        // simply ask again.
        r["data"] = code ? ordered_json(*code) : ordered_json();
        return r;
    }
    if (method == "showToast") {
        app.snack(text_of_key(args, "message"));
        return plain_success();
    }
    if (method == "vibrate") {
        // Noted in the log and acknowledged, in the same way as hashChange.
        log().info("vibrate duration=%s", raw_text(member(args, "duration")));
        return plain_success();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The station's services

namespace {

// The services of the running station behind the interface the shell uses. Most calls pass
// straight on to the local services, the display functions or the desktop helpers. The tasks call
// it from worker threads as well as from the loop.
class StationServices : public BridgeServices {
public:
    // Keeps a reference: the host has to outlive this object, and a worker that is still busy may
    // hold the object longer than the shell does.
    explicit StationServices(ShellHost& app) : app_(app) {}

    ordered_json print_receipt(const json& p) override { return kit().print_receipt(p); }
    ordered_json print_invoice(const json& p) override { return kit().print_invoice(p); }
    ordered_json open_cashbox(const json& p) override { return kit().open_cashbox(p); }
    ordered_json read_scale(const json& p) override { return kit().read_scale(p); }
    ordered_json print_file(const json& p, const models::stationkit::PrintFileOptions& o) override {
        return kit().print_file(p, o);
    }
    std::string peoplesave(const json& p) override { return core::peoplesave::peoplesave(p); }
    bool show_system_notification(const std::string& title, const std::string& message) override {
        return core::osnotice::show_system_notification(title, message, app_.tray.get());
    }
    ordered_json list_displays(bool only_presentation) override {
        return ps::list_displays(kit().display_facade(), {.only_presentation = only_presentation});
    }
    ordered_json show_display_and_go_to_url(const std::string& url, const json& display_id) override {
        return ps::show_display_and_go_to_url(kit().display_facade(), {.url = url, .display_id = display_id});
    }
    ordered_json enable_reader() override { return kit().enable_reader(); }
    std::optional<std::string> pop_scan_code() override {
        std::string code = services::codecast::pop_code();
        // The scanner side marks "nothing there" with an empty text, which becomes no value here.
        if (code.empty()) return std::nullopt;
        return code;
    }
    bool prefer_webview_popup() override { return ps::prefer_webview_popup(); }
    std::pair<std::optional<ps::ShowPlan>, ordered_json> plan_show_display(const std::string& url,
                                                                           const json& display_id) override {
        return ps::plan_show_display(kit().display_facade(), {.url = url, .display_id = display_id});
    }
    void mark_display_opened(const ps::ShowPlan& plan) override { ps::mark_display_opened(plan.url, plan.display_id); }
    void release_display_reservation(const ps::ShowPlan& plan) override { ps::release_display_reservation(plan); }

private:
    // Looked up at each call, so local services that start or stop later are noticed. When there
    // are none it throws, and the device, print and display calls turn that into an error reply
    // with this text.
    models::stationkit::LocalServices& kit() {
        if (!app_.db.stationkit) throw std::runtime_error("local services are not running");
        return *app_.db.stationkit;
    }
    ShellHost& app_;
};

}  // namespace

std::shared_ptr<BridgeServices> station_services(ShellHost& app) { return std::make_shared<StationServices>(app); }

}  // namespace tessal::views::shell::page
