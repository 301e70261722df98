// The Windows web-view control against a fake browser: the boot and its
// failures, the page's web messages (forms, limits, nonce, origin), chunk
// messages as the shell's chunk store puts them together, the stream events
// and the method table.
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/webview2.hpp"
#include "views/shell/bridge.hpp"

namespace tessal::client::webview2 {
namespace {

namespace bridge = views::shell::bridge;

// An event as the control handed it to the host. Rig keeps these in the order they came, so a test
// can compare a whole sequence or pick one name with take(), and an event that should not have
// come shows up too.
struct Fired {
    std::string name;
    json data;
};

// One control with a fake browser, its properties and what it fired.
struct Rig {
    // Shared with the FakeBrowser that the control takes ownership of. Through it a test sets
    // failures and holds, plays the browser's events and reads what was asked, even after the
    // control has been disposed.
    std::shared_ptr<FakeBrowser::State> b = std::make_shared<FakeBrowser::State>();
    json props = json::object();
    std::vector<Fired> fired;
    // Work the control put off until after the frame. Nothing runs it but end_frame(), so a test
    // can look at the state between a build and the boot that build asked for.
    std::vector<std::function<void()>> frame;
    std::vector<std::string> debug;
    int rebuilds = 0;
    std::shared_ptr<WebView2Windows> view;

    // The default properties lead through the whole boot: session_id and cookie_url together give
    // a cookie, and boot_js gives a second script. Tests that pass their own properties replace
    // the whole set, so a key they leave out is truly absent.
    explicit Rig(json p = {{"url", "https://erp.example.com:8069/web"},
                           {"session_id", "s-1"},
                           {"cookie_url", "https://erp.example.com:8069/"},
                           {"boot_js", "window.booted=1;"}})
        : props(std::move(p)) {
        // The callbacks hold the address of this Rig, so it must stay where it was built and not
        // be copied or moved. props is read anew at each call, which is why a test can change
        // r.props and see the effect at the next build.
        view =
            WebView2Windows::create(std::make_unique<FakeBrowser>(b),
                                    {.props = [this] { return props; },
                                     .fire =
                                         [this](const std::string& n, json d) {
                                             fired.push_back({n, std::move(d)});
                                         },
                                     .rebuild = [this] { ++rebuilds; },
                                     .after_frame = [this](std::function<void()> f) { frame.push_back(std::move(f)); },
                                     .debug = [this](const std::string& l) { debug.push_back(l); }});
    }
    void end_frame() {
        // The queue is taken out before it is walked: a callback may queue more work, and adding
        // to the vector under the loop would invalidate its iterators. Such work waits for the
        // next end_frame().
        auto now = std::move(frame);
        frame.clear();
        for (auto& f : now) f();
    }
    // One frame is enough for the whole boot only while the fake answers at once, so a test that
    // wants hold or fail_all after a good boot sets them after this call. The events of the boot
    // are dropped, and later checks see just what the test itself caused.
    void booted() {
        view->build(800, 600);
        end_frame();
        ASSERT_TRUE(view->ready());
        fired.clear();
    }
    // Calls the subscribed handler directly, so whatever the message causes has been fired by the
    // time this returns. The default source has the origin of the default properties; tests about
    // a message's form therefore need not think about origin.
    void post(const std::string& json_text, const std::string& source = "https://erp.example.com:8069/web#action=1") {
        ASSERT_TRUE(b->web_message) << "not subscribed";
        b->web_message({json_text, source});
    }
    // Copies the matching events and leaves fired as it was. A test that posts several messages
    // has to clear fired between them.
    std::vector<Fired> take(const std::string& name) {
        std::vector<Fired> out;
        for (auto& f : fired)
            if (f.name == name) out.push_back(f);
        return out;
    }
    // Only for methods that answer before invoke_method returns: the callback writes to a local of
    // this function, so an answer still held by the fake would arrive after that local is gone.
    // Tests of delayed answers call invoke_method themselves.
    MethodResult call(const std::string& method, const json& args = json::object()) {
        std::optional<MethodResult> got;
        view->invoke_method(method, args, [&](MethodResult r) { got = std::move(r); });
        EXPECT_TRUE(got) << method << " did not answer";
        return got ? *got : MethodResult{};
    }
    std::string console_line(const std::string& text) { return line_with(view->nonce(), text); }
    // The text goes through dump() and may hold quotes or line breaks, while the nonce is put in
    // as it is and must need no escaping. The result is an object's text; wrapping it in
    // json(...).dump() posts the same line as a JSON string instead.
    static std::string line_with(const std::string& nonce, const std::string& text) {
        return R"({"type":"console","level":"log","message":)" + json(text).dump() + R"(,"n":")" + nonce + "\"}";
    }
    // Whether a console line with this nonce reaches the logic now.
    bool passes(const std::string& nonce) {
        // Not a pure question: earlier events are lost, and a line that is accepted can settle
        // which nonce the control takes from then on. The order of several passes() calls is
        // therefore part of a test.
        fired.clear();
        post(line_with(nonce, "x"));
        return take("console_message").size() == 1;
    }
};

TEST(WebView2Control, BootsOnceAfterARealSizeInTheGivenOrder) {
    Rig r;
    EXPECT_EQ(r.view->build(0, 600).kind, Look::spinner);
    EXPECT_EQ(r.view->build(800, 0).kind, Look::spinner);
    EXPECT_TRUE(r.frame.empty()) << "no size, no browser";
    EXPECT_TRUE(r.b->calls.empty());

    // Two builds within one frame must queue a single boot. Both the exact call list below and the
    // count of "initialise" at the end would show a second one.
    r.view->build(800, 600);
    r.view->build(800, 600);
    EXPECT_TRUE(r.b->calls.empty()) << "the boot waits for the end of the frame";
    r.end_frame();
    // The order matters to the page: scripts for new documents have to be in place before the load
    // creates one, and the cookie has to be set before the load so that the first request already
    // carries the session.
    EXPECT_EQ(r.b->calls, (std::vector<std::string>{"initialise", "script", "script",
                                                    "cookie:session_id=s-1@https://erp.example.com:8069/",
                                                    "load:https://erp.example.com:8069/web"}));
    ASSERT_EQ(r.b->scripts.size(), 2u);
    EXPECT_NE(r.b->scripts[0].find(r.view->nonce()), std::string::npos) << "the capture script comes first";
    EXPECT_EQ(r.b->scripts[1], "window.booted=1;");
    ASSERT_TRUE(r.b->cookie);
    EXPECT_EQ(*r.b->cookie, (Cookie{"session_id", "s-1", "https://erp.example.com:8069/", "/", true}));
    EXPECT_TRUE(r.view->ready());
    // A lower bound, because the test only needs the view to have asked for a redraw after
    // booting; how often it asks is left open.
    EXPECT_GE(r.rebuilds, 1);
    EXPECT_EQ(r.call("get_current_url").value, "https://erp.example.com:8069/web");

    // The colour is applied at the first build that has one, and only then.
    EXPECT_EQ(r.view->build(800, 600).kind, Look::browser);
    r.props["bgcolor"] = "#101820";
    r.view->build(800, 600);
    r.props["bgcolor"] = "#ffffff";
    r.view->build(800, 600);
    EXPECT_TRUE(r.frame.empty());
    std::vector<std::string> colours;
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    for (auto& c : r.b->calls)
        if (c.rfind("background:", 0) == 0) colours.push_back(c);
    EXPECT_EQ(colours, (std::vector<std::string>{"background:#101820"}));
    EXPECT_EQ(std::count(r.b->calls.begin(), r.b->calls.end(), "initialise"), 1);
}

TEST(WebView2Control, BootVariants) {
    struct Case {
        const char* name;
        json props;
        // The capture script is added in each row, so a single "script" means that boot_js was
        // left out, and a missing "cookie:" entry means that one half of the session and
        // cookie_url pair was not enough.
        std::vector<std::string> calls;
    } cases[] = {
        {"session without cookie_url sets no cookie",
         {{"url", "https://erp.example.com/web"}, {"session_id", "s-1"}, {"cookie_url", ""}},
         {"initialise", "script", "load:https://erp.example.com/web"}},
        {"cookie_url without session sets no cookie",
         {{"url", "https://erp.example.com/web"}, {"cookie_url", "https://erp.example.com/"}},
         {"initialise", "script", "load:https://erp.example.com/web"}},
        {"no url loads the default page", json::object(), {"initialise", "script", "load:about:blank"}},
        {"empty boot_js is not added",
         {{"url", "http://10.0.0.5:8069/web"}, {"boot_js", ""}},
         {"initialise", "script", "load:http://10.0.0.5:8069/web"}},
    };
    for (const auto& c : cases) {
        Rig r(c.props);
        r.view->build(10, 10);
        r.end_frame();
        EXPECT_EQ(r.b->calls, c.calls) << c.name;
        EXPECT_TRUE(r.view->ready()) << c.name;
    }
}

TEST(WebView2Control, BootFailureShowsTheErrorOnceAndStops) {
    struct Case {
        const char* name;
        // Chooses the point of failure. fail_initialise stops the very first step, while fail_all
        // lets initialise through and fails the next one, the capture script. In both rows the
        // last entry of calls is the step that failed, which proves that nothing was tried after
        // it.
        bool at_initialise;
        std::vector<std::string> calls;
    } cases[] = {
        {"runtime missing", true, {"initialise"}},
        {"a later step fails", false, {"initialise", "script"}},
    };
    for (const auto& c : cases) {
        Rig r;
        if (c.at_initialise) r.b->fail_initialise = "runtime not found";
        else r.b->fail_all = "runtime not found";
        r.view->build(800, 600);
        r.end_frame();
        EXPECT_EQ(r.b->calls, c.calls) << c.name;
        EXPECT_FALSE(r.view->ready()) << c.name;
        // This extra build also tests the retry: with a real size it would queue a boot if the
        // control were still willing, and the empty frame queue checked at the end shows that it
        // is not.
        Look look = r.view->build(800, 600);
        EXPECT_EQ(look.kind, Look::error) << c.name;
        EXPECT_EQ(look.error_text, "WebView2 初始化失败: runtime not found") << c.name;
        auto errors = r.take("web_resource_error");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        // The event carries the bare reason. The text on the screen and the debug line each put
        // their own prefix before it.
        EXPECT_EQ(errors[0].data, "runtime not found");
        EXPECT_EQ(r.debug, (std::vector<std::string>{"WebView2 init failed: runtime not found"})) << c.name;
        EXPECT_TRUE(r.frame.empty()) << "a failed control never boots again";
    }
}

TEST(WebView2Control, SpinnerUntilTheLoadIsAsked) {
    Rig r;
    // With hold set, the fake keeps its answers in held until release() is called. Answering one
    // step can start the next, which is held in turn, so the test releases until nothing is left
    // rather than a fixed number of times.
    r.b->hold = true;
    r.view->build(800, 600);
    r.end_frame();
    EXPECT_EQ(r.view->build(800, 600).kind, Look::spinner);
    while (!r.b->held.empty()) r.b->release();
    EXPECT_TRUE(r.view->ready());
    EXPECT_EQ(r.view->build(800, 600).kind, Look::browser);
}

TEST(WebView2Control, PageEventsCarryTheCurrentUrl) {
    Rig r;
    r.booted();
    // The loading state gives page_started and progress 0, navigation_completed gives page_ended
    // and progress 100, and the none state between them gives nothing, which is why want has no
    // entry for it.
    r.b->loading(LoadingState::loading);
    r.b->loading(LoadingState::none);
    r.b->loading(LoadingState::navigation_completed);
    // After this the page_started that follows must carry the new address. The control reports the
    // last URL it was told of, not the one it was booted with.
    r.b->url("https://erp.example.com:8069/web#menu_id=4");
    r.b->loading(LoadingState::loading);
    r.b->load_error(13);
    // 13 has a name in the control's table and 99 has none, so the second one must fall back to
    // the Unknown text instead of being dropped.
    r.b->load_error(99);
    std::vector<std::pair<std::string, json>> got;
    // Turned into pairs because a pair can be compared as a whole, which Fired cannot. One
    // comparison then checks names, data, order and the absence of further events.
    for (auto& f : r.fired) got.emplace_back(f.name, f.data);
    std::vector<std::pair<std::string, json>> want = {
        {"page_started", "https://erp.example.com:8069/web"},
        {"progress", 0},
        {"page_ended", "https://erp.example.com:8069/web"},
        {"progress", 100},
        {"url_change", "https://erp.example.com:8069/web#menu_id=4"},
        {"page_started", "https://erp.example.com:8069/web#menu_id=4"},
        {"progress", 0},
        {"web_resource_error", "WebErrorStatus.WebErrorStatusHostNameNotResolved"},
        {"web_resource_error", "WebErrorStatus.WebErrorStatusUnknown"},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.call("get_current_url").value, "https://erp.example.com:8069/web#menu_id=4");
}

TEST(WebView2Control, WebMessagesOfEveryForm) {
    Rig r;
    r.booted();
    // The data holds escaped quotes and brackets inside a string. They are content, not structure,
    // and must come out exactly as they were posted.
    const std::string chunk =
        R"({"type":"dazo_vevivi_chunk","callbackId":7,"method":"posPrintReceipt","i":0,"total":1,"data":"{\"a\":\"[[[[\"}"})";
    // What the logic gets is a mark followed by the message's own JSON text. The comparison is on
    // text, so a control that sorted the keys while parsing and writing would fail here.
    const std::string chunk_line = "DAZO_VEVIVI_CHUNK:" + chunk;
    // Seventy arrays inside one another in a message of well under 200 characters, so depth is the
    // only reason to refuse it.
    std::string deep = R"({"type":"dazo_vevivi_chunk","data":)" + std::string(70, '[') + std::string(70, ']') + "}";
    // The data alone is MAX_WEB_MESSAGE characters long. With the object around it the message is
    // over the limit, though its form is otherwise that of a good chunk.
    std::string big = R"({"type":"dazo_vevivi_chunk","callbackId":1,"method":"m","data":")" +
                      std::string(MAX_WEB_MESSAGE, 'x') + "\"}";
    std::string nonce = r.view->nonce();
    // Each json(...).dump() in the table wraps the message in one more layer of JSON text. Two
    // layers are opened and a third is refused, so the rows with one, two and three mark both
    // sides of that limit.
    struct Case {
        std::string name;
        std::string posted;  // the web message as JSON text
        std::optional<json> want;
    } cases[] = {
        {"chunk object", chunk, json{{"message", chunk_line}, {"console_level", "log"}}},
        {"chunk as JSON text", json(chunk).dump(), json{{"message", chunk_line}, {"console_level", "log"}}},
        {"chunk as JSON text of JSON text", json(json(chunk).dump()).dump(),
         json{{"message", chunk_line}, {"console_level", "log"}}},
        {"three times text is too deep", json(json(json(chunk).dump()).dump()).dump(), std::nullopt},
        {"keys stay in the order posted", R"({"data":"x","type":"dazo_vevivi_chunk","i":0})",
         json{{"message", R"(DAZO_VEVIVI_CHUNK:{"data":"x","type":"dazo_vevivi_chunk","i":0})"},
              {"console_level", "log"}}},
        {"console line", json(r.console_line("hello")).dump(), json{{"message", "hello"}, {"console_level", "log"}}},
        {"console warn", R"({"type":"console","level":"warn","message":"careful","n":")" + nonce + "\"}",
         json{{"message", "careful"}, {"console_level", "warn"}}},
        {"console without level or message", R"({"type":"console","n":")" + nonce + "\"}",
         json{{"message", ""}, {"console_level", "log"}}},
        {"console without nonce", R"({"type":"console","level":"log","message":"DAZO_VEVIVI:{}"})", std::nullopt},
        {"console with another nonce",
         R"({"type":"console","message":"x","n":")" + std::string(nonce.size(), '0') + "\"}", std::nullopt},
        {"console with a numeric nonce", R"({"type":"console","message":"x","n":1})", std::nullopt},
        {"other type", R"({"type":"navigate","url":"https://evil.example.net/"})", std::nullopt},
        {"no type", R"({"message":"x"})", std::nullopt},
        {"type not text", R"({"type":["console"],"n":")" + nonce + "\"}", std::nullopt},
        {"array", R"([{"type":"console"}])", std::nullopt},
        {"number", "5", std::nullopt},
        {"text that is no JSON", json("DAZO_VEVIVI_CHUNK:{").dump(), std::nullopt},
        {"broken JSON", R"({"type":"dazo_vevivi_chunk")", std::nullopt},
        {"empty", "", std::nullopt},
        {"nested too deep", deep, std::nullopt},
        {"oversized", big, std::nullopt},
    };
    for (const auto& c : cases) {
        r.fired.clear();
        r.post(c.posted);
        auto got = r.take("console_message");
        if (!c.want) {
            // Looks at all that was fired, not only at console_message: a refused message must not
            // surface as an event of another name either.
            EXPECT_TRUE(r.fired.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].data, *c.want) << c.name;
    }
}

TEST(WebView2Control, OnlyTheAccountsOriginReachesTheBridge) {
    const std::string chunk = R"({"type":"dazo_vevivi_chunk","callbackId":1,"method":"m","data":"{}"})";
    struct Case {
        const char* name;
        // The account's origin comes from cookie_url in the rows that have one, and from url in
        // the row without a session. An origin is scheme, host and port: port 443 written out
        // equals none for https, while 8070 against 8069 is another origin. In the last row the
        // source equals the default page, yet with no account origin nothing may match.
        json props;
        const char* source;
        bool passes;
    } cases[] = {
        {"same origin, any path and query",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "https://erp.example.com:8069/web/login?login=anna@example.org",
         true},
        {"host in capitals",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "https://ERP.Example.com:8069/web",
         true},
        {"default port written out",
         {{"cookie_url", "https://erp.example.com/"}, {"session_id", "s"}},
         "https://erp.example.com:443/web",
         true},
        {"origin from url without a session",
         {{"url", "http://10.0.0.5:8069/web"}},
         "http://10.0.0.5:8069/web#home",
         true},
        {"other port",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "https://erp.example.com:8070/web",
         false},
        {"other scheme",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "http://erp.example.com:8069/web",
         false},
        {"other host",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "https://ads.example.net/frame.html",
         false},
        {"look-alike host",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "https://erp.example.com.evil.net:8069/web",
         false},
        {"opaque origin", {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}}, "null", false},
        {"about:blank", {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}}, "about:blank", false},
        {"data document",
         {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}},
         "data:text/html,<script>x</script>",
         false},
        {"no source", {{"cookie_url", "https://erp.example.com:8069/"}, {"session_id", "s"}}, "", false},
        {"no account origin at all", json::object(), "about:blank", false},
    };
    for (const auto& c : cases) {
        Rig r(c.props);
        r.booted();
        // A chunk rather than a console line, because chunks are accepted without a nonce; the
        // source is then the only thing that can decide.
        r.post(chunk, c.source);
        EXPECT_EQ(r.take("console_message").size(), c.passes ? 1u : 0u) << c.name;
    }
}

// Chunks as the page posts them, through the control, into the shell's store.
TEST(WebView2Control, ChunkMessagesComeTogetherInTheShell) {
    // Uses ordered_json so that the keys leave in the order written here, as a page would post
    // them. The callback id is JSON, not a string, so that a case can send it as a number.
    auto piece = [](int i, int total, const std::string& data, const json& cb = "c-9") {
        nlohmann::ordered_json m;
        m["type"] = "dazo_vevivi_chunk";
        m["callbackId"] = cb;
        m["method"] = "posPrintReceipt";
        m["i"] = i;
        m["total"] = total;
        m["data"] = data;
        return m.dump();
    };
    const std::string args = R"({"data":"收据 \"A&B\" [ok]"})";
    // The cuts count bytes. The first piece is the 7 bytes of {"data" and the second takes 9: the
    // colon, the quote, two Chinese characters of 3 bytes each and a space. No character is split,
    // which matters because dump() throws on a string that is not valid UTF-8.
    const std::vector<std::string> parts = {args.substr(0, 7), args.substr(7, 9), args.substr(16)};
    struct Case {
        const char* name;
        std::vector<std::string> posted;
        // In the duplicate case index 0 comes twice, then 2, then 1. After the third post three
        // pieces have arrived but only two different indexes, so the call is whole at 3, and the
        // comparison of args_text shows that the junk was replaced.
        int completes_at;  // index into posted after which the call is whole, -1 never
    } cases[] = {
        {"in order", {piece(0, 3, parts[0]), piece(1, 3, parts[1]), piece(2, 3, parts[2])}, 2},
        {"out of order", {piece(2, 3, parts[2]), piece(0, 3, parts[0]), piece(1, 3, parts[1])}, 2},
        {"as JSON texts",
         {json(piece(1, 3, parts[1])).dump(), json(piece(2, 3, parts[2])).dump(), json(piece(0, 3, parts[0])).dump()},
         2},
        {"a duplicate replaces and does not complete",
         {piece(0, 3, "junk"), piece(0, 3, parts[0]), piece(2, 3, parts[2]), piece(1, 3, parts[1])},
         3},
        {"numeric callback id joins the text one",
         {piece(0, 3, parts[0], 9), piece(1, 3, parts[1], "9"), piece(2, 3, parts[2], 9)},
         2},
        {"a missing part never completes", {piece(0, 3, parts[0]), piece(2, 3, parts[2])}, -1},
        {"an index outside the call is refused", {piece(0, 3, parts[0]), piece(5, 3, "x"), piece(2, 3, parts[2])}, -1},
    };
    for (const auto& c : cases) {
        Rig r;
        r.booted();
        bridge::ChunkStore store;
        std::vector<std::pair<std::size_t, bridge::CompletedCall>> done;
        for (std::size_t k = 0; k < c.posted.size(); ++k) {
            r.fired.clear();
            r.post(c.posted[k]);
            auto ev = r.take("console_message");
            // Each piece must pass the control, even one with an index of 5 in a call of 3. The
            // control does not judge pieces; refusing them is the store's work.
            ASSERT_EQ(ev.size(), 1u) << c.name;
            std::string line = bridge::console_text(ev[0].data);
            ASSERT_EQ(line.rfind(bridge::VEVIVI_CHUNK_MARK, 0), 0u) << c.name;
            // The store takes the JSON without its mark. The view points into line, which lives
            // until the end of this round, and the check above has made sure that the mark is
            // there to cut off.
            if (auto call = store.ingest(std::string_view(line).substr(bridge::VEVIVI_CHUNK_MARK.size())))
                done.emplace_back(k, *call);
        }
        if (c.completes_at < 0) {
            EXPECT_TRUE(done.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(done.size(), 1u) << c.name;
        EXPECT_EQ(done[0].first, static_cast<std::size_t>(c.completes_at)) << c.name;
        EXPECT_EQ(done[0].second.method, "posPrintReceipt") << c.name;
        EXPECT_EQ(done[0].second.args_text, args) << c.name;
        // A finished call must leave the store, or every print would leave its pieces behind.
        EXPECT_EQ(store.size(), 0u) << c.name;
    }
}

TEST(WebView2Control, MethodTable) {
    Rig r;
    // Without a browser a method still answers, so a caller never waits in vain: reload with an
    // error, get_current_url with null.
    EXPECT_EQ(r.call("reload").error, "WebView2 is not initialised") << "before the boot";
    EXPECT_EQ(r.call("get_current_url").value, json()) << "no URL before the boot";
    r.booted();
    r.b->calls.clear();
    struct Case {
        const char* method;
        json args;
        // A row with neither call nor error is a request that is quietly ignored, such as
        // run_javascript with an empty value, a number or a list for arguments. Bad addresses for
        // load_request are reported instead, and the browser must not have been asked.
        std::optional<std::string> call;  // what the browser was asked, none: nothing
        std::optional<std::string> error;
    } cases[] = {
        {"reload", json::object(), "reload", std::nullopt},
        {"run_javascript", {{"value", "document.title"}}, "run:document.title", std::nullopt},
        {"run_javascript", {{"value", ""}}, std::nullopt, std::nullopt},
        {"run_javascript", json::array({"document.title"}), std::nullopt, std::nullopt},
        {"run_javascript", {{"value", 5}}, std::nullopt, std::nullopt},
        {"go_back", json::object(), "go_back", std::nullopt},
        {"go_forward", json::object(), "go_forward", std::nullopt},
        {"clear_cache", json::object(), "clear_cache", std::nullopt},
        {"open_devtools", json::object(), "open_devtools", std::nullopt},
        {"load_request",
         {{"url", " https://erp.example.com:8069/web?db=pos "}},
         "load:https://erp.example.com:8069/web?db=pos",
         std::nullopt},
        {"load_request",
         {{"url", "javascript:alert(1)"}},
         std::nullopt,
         "load_request needs an http or https address: javascript:alert(1)"},
        {"load_request",
         {{"url", "file:///C:/Windows/win.ini"}},
         std::nullopt,
         "load_request needs an http or https address: file:///C:/Windows/win.ini"},
        {"load_request",
         {{"url", "erp.example.com/web"}},
         std::nullopt,
         "load_request needs an http or https address: erp.example.com/web"},
        {"load_request",
         {{"url", "https:///web"}},
         std::nullopt,
         "load_request needs an http or https address: https:///web"},
        {"load_request", json::object(), std::nullopt, "load_request needs a URL"},
        {"print", json::object(), std::nullopt, "Unknown WebView2 method: print"},
    };
    for (const auto& c : cases) {
        r.b->calls.clear();
        MethodResult res = r.call(c.method, c.args);
        EXPECT_EQ(res.error, c.error) << c.method << " " << c.args.dump();
        // The commands in the table answer null whether they succeed or fail, so a caller has to
        // look at error to tell the two apart.
        EXPECT_EQ(res.value, json()) << c.method;
        EXPECT_EQ(r.b->calls, c.call ? std::vector<std::string>{*c.call} : std::vector<std::string>{})
            << c.method << " " << c.args.dump();
    }
}

TEST(WebView2Control, AnswersWaitForTheBrowser) {
    Rig r;
    r.booted();
    // Set after booted(), which needs immediate answers. The failure is thus that of the
    // navigation: no answer may come while the browser is still busy, and its reason must then
    // reach the caller unchanged.
    r.b->hold = true;
    r.b->fail_all = "navigation refused";
    std::optional<MethodResult> got;
    r.view->invoke_method("load_request", {{"url", "https://erp.example.com:8069/web"}},
                          [&](MethodResult m) { got = m; });
    EXPECT_FALSE(got);
    r.b->release();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error, "navigation refused");
}

TEST(WebView2Control, DisposeCancelsInOrderAndSilencesTheView) {
    Rig r;
    r.booted();
    // Copies of the handlers, taken before dispose() can drop them from the state. Calling them
    // later plays an event that was already on its way when the view was disposed.
    auto loading = r.b->loading;
    auto message = r.b->web_message;
    r.view->dispose();
    EXPECT_EQ(r.b->cancelled, (std::vector<std::string>{"loading", "url", "load_error", "web_message",
                                                        "navigation_starting", "content_loading"}));
    EXPECT_TRUE(r.b->disposed);
    // A late delivery from the browser reaches nobody.
    loading(LoadingState::loading);
    message({R"({"type":"dazo_vevivi_chunk","callbackId":1,"method":"m","data":"{}"})",
             "https://erp.example.com:8069/web"});
    EXPECT_TRUE(r.fired.empty());
    // A disposed view answers as one that was never booted, so callers have one case to handle
    // instead of two.
    EXPECT_EQ(r.call("reload").error, "WebView2 is not initialised");
}

TEST(WebView2Control, EachViewHasItsOwnNonce) {
    Rig a, b;
    // The nonce exists before the boot, since the capture script that carries it is the first
    // script added.
    EXPECT_EQ(a.view->nonce().size(), 32u);
    EXPECT_NE(a.view->nonce(), b.view->nonce());
    a.booted();
    b.booted();
    // A line carrying another view's nonce is not this view's.
    a.post(json(b.console_line("x")).dump());
    // Both views have the same account origin and the line is well formed, which leaves the nonce
    // as the only ground for refusing it.
    EXPECT_TRUE(a.fired.empty());
}

// The nonce a capture script holds.
std::string nonce_in(const std::string& script) {
    std::smatch m;
    // Tied to the exact wording of the capture script. A script without that line, such as
    // boot_js, gives an empty string, and document() relies on this to pass over it.
    return std::regex_search(script, m, std::regex("var nonce = '([0-9a-f]+)'")) ? m[1].str() : "";
}

// What a document created now runs: the nonce of its capture script (the
// first one wins) and whether boot_js comes after it.
struct DocumentScripts {
    std::string nonce;
    bool boot_js_after = false;
};
// Walks the scripts in the order a new document would run them. boot_js counts only once a nonce
// has been found, so a boot_js placed before the capture script leaves the flag false. The text
// compared is the boot_js of Rig's default properties.
DocumentScripts document(const FakeBrowser::State& b) {
    DocumentScripts d;
    for (const auto& js : b.document_scripts()) {
        if (d.nonce.empty()) d.nonce = nonce_in(js);
        if (!d.nonce.empty() && js == "window.booted=1;") d.boot_js_after = true;
    }
    return d;
}

// Every committed document gets a capture script with a nonce of its own,
// boot_js still after it; the scripts of the document before go. A line
// with an earlier document's nonce, or a later one's, is not the current
// document's.
TEST(WebView2Control, EveryCommittedDocumentHasANonceOfItsOwn) {
    Rig r;
    r.booted();
    const std::string first = r.view->nonce();
    EXPECT_EQ(document(*r.b).nonce, first);
    EXPECT_NE(r.b->scripts[0].find("'https://erp.example.com:8069'"), std::string::npos)
        << "the capture script reports only in the account's origin";

    std::vector<std::string> seen{first};
    for (int commit = 0; commit < 3; ++commit) {
        // Read before the commit is played, because the content_loading handler puts the next
        // document's script in place. Read afterwards, it would be the nonce of the wrong
        // document.
        const std::string current = document(*r.b).nonce;
        ASSERT_TRUE(r.b->content_loading);
        r.b->navigation_starting("https://erp.example.com:8069/web");
        r.b->content_loading();  // a document made from `current` commits
        auto next = document(*r.b);
        EXPECT_TRUE(next.boot_js_after) << "boot_js runs after the capture script";
        // One capture script and one boot_js. If the old ones stayed, the list would grow with
        // every navigation and the oldest nonce would win in each new document.
        EXPECT_EQ(r.b->live.size(), 2u) << "the scripts before are removed";
        EXPECT_EQ(std::find(seen.begin(), seen.end(), next.nonce), seen.end()) << "a nonce came again";
        // The view's nonce is that of the document now shown, not the newest one made. The newest
        // belongs to a document that does not exist yet.
        EXPECT_EQ(r.view->nonce(), current);
        EXPECT_TRUE(r.passes(current)) << commit;
        EXPECT_FALSE(r.passes(next.nonce)) << "the next document's nonce, in this one";
        // seen also holds the current nonce, hence the test for it. The first round has no older
        // nonce to try, the second has one and the third has two, so a nonce is shown to stay
        // refused for more than one document.
        for (const auto& old : seen) {
            if (old != current) {
                EXPECT_FALSE(r.passes(old)) << "an earlier document's nonce";
            }
        }
        seen.push_back(next.nonce);
    }
}

// Documents committed while the next capture script is still being added
// may run the script before or the new one: either is taken, and once a
// line has come, only its nonce. A failed addition leaves the one before.
TEST(WebView2Control, ADocumentCommittedDuringTheChangeKeepsToOneNonce) {
    for (const bool first_line_old : {true, false}) {
        Rig r;
        r.booted();
        const std::string old = document(*r.b).nonce;
        r.b->hold = true;
        r.b->navigation_starting("https://erp.example.com:8069/web");
        r.b->content_loading();  // the next capture script is on its way
        // Two scripts from the boot and the coming capture script. scripts lists what was asked
        // for, even while the answer is held, whereas document() sees only what is in place; that
        // is how the test can know the new nonce early.
        ASSERT_EQ(r.b->scripts.size(), 3u);
        const std::string coming = nonce_in(r.b->scripts[2]);
        r.b->navigation_starting("https://erp.example.com:8069/web#pos");
        r.b->content_loading();  // a quick second document
        EXPECT_EQ(document(*r.b).nonce, old) << "the new script is not in yet";
        r.b->release();
        const std::string used = first_line_old ? old : coming, other = first_line_old ? coming : old;
        // These three lines belong in this order. The first accepted line fixes the nonce, the
        // second shows that the other one is now refused, and the third that the refused line did
        // not change the choice.
        EXPECT_TRUE(r.passes(used));
        EXPECT_FALSE(r.passes(other)) << "a document has one nonce";
        EXPECT_TRUE(r.passes(used));
    }
    Rig r;
    r.booted();
    const std::string kept = document(*r.b).nonce;
    r.b->fail_all = "script refused";
    r.b->content_loading();
    r.b->fail_all.reset();
    EXPECT_EQ(document(*r.b).nonce, kept) << "a failed change leaves the capture of the documents to come";
    // The old scripts may be removed only once the new one is in. Removing them first would, after
    // a failure like this one, leave later documents with no capture script at all.
    EXPECT_TRUE(r.b->live.size() == 2u);
    // This document was made from the script that was kept, so its lines carry the old nonce and
    // must pass although a change had been tried in between.
    r.b->content_loading();
    EXPECT_TRUE(r.passes(kept));
}

}  // namespace
}  // namespace tessal::client::webview2
