#pragma once
// A UI client without a display: it runs a page entry over an in-process
// channel, keeps the rendered tree from the protocol messages, and lets a test
// look at it and act on it as a user would. The UI loop runs on the test's
// thread, inside the run_* calls and the actions (which end with
// run_until_idle()).
//
//   ui::testing::TestClient client([](ui::Page& page) { build(page); });
//   client.type(client.find_type("TextField"), "abc");
//   client.click(client.find_text("Log in"));
//   EXPECT_EQ(client.snack_text(), "Saved");
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/client_tree.hpp"
#include "ui/page.hpp"
#include "ui/runtime.hpp"

namespace tessal::ui::testing {

using nlohmann::json;
class TestClient;

struct TestClientOptions {
    std::string platform = "linux";
    bool web = false;
    double width = 1280;
    double height = 720;
    std::string route = "/";
    std::size_t workers = 4;
    // run_until_idle gives up (and throws) when workers are still busy then.
    std::chrono::milliseconds idle_timeout{10000};
};

// One control as the client holds it. Cheap to copy; reads the live tree.
class Element {
public:
    Element(const TestClient* client, int id) : c_(client), id_(id) {}
    int id() const { return id_; }
    bool exists() const;
    std::string type() const;
    json prop(std::string_view name) const;  // null when unset
    const json& props() const;
    std::string str(std::string_view name) const;  // text prop or ""
    bool flag(std::string_view name) const;        // bool prop, false when unset
    // The text a user reads on it: "value" of a Text, else "text", "label".
    std::string text() const;
    std::vector<Element> children(std::string_view slot = "controls") const;
    std::optional<Element> child(std::string_view slot) const;
    std::optional<Element> parent() const;
    bool listens(std::string_view event) const;
    bool operator==(const Element& o) const { return id_ == o.id_; }

private:
    const ClientNode& node() const;
    const TestClient* c_;
    int id_;
};

struct Invocation {
    int id;            // control id, 0 for page and window methods
    std::string type;  // control type, "Page" for id 0
    std::string method;
    json args;
};

class TestClient {
public:
    explicit TestClient(std::function<void(Page&)> main, TestClientOptions options = {});
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The logic side.
    Page& page() { return rt_->page(); }
    Runtime& runtime() { return *rt_; }

    // Running the UI loop.
    void run_until_idle();
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void run_for(std::chrono::milliseconds d);

    // What the user sees.
    std::string route() const;
    json page_prop(std::string_view name) const;
    json window_prop(std::string_view name) const;
    std::vector<Element> views() const;
    std::optional<Element> top_view() const;
    std::vector<Element> overlay() const;
    std::vector<Element> dialogs() const;      // open dialogs, bottom first
    std::optional<Element> dialog() const;     // the top open dialog
    std::optional<Element> snack_bar() const;  // the open snack bar
    std::string snack_text() const;            // its content's text, "" when none
    const ClientTree& tree() const { return tree_; }

    // Finding among what is visible (top view, overlay, open dialogs, open
    // snack bar, open menus); throws with a dump of the screen when missing.
    Element find_text(std::string_view text) const;
    std::optional<Element> maybe_text(std::string_view text) const;
    std::vector<Element> find_all_text(std::string_view text) const;
    Element find_text_containing(std::string_view part) const;
    Element find_type(std::string_view type, std::size_t index = 0) const;
    std::vector<Element> find_all_type(std::string_view type) const;
    Element find_key(std::string_view key) const;
    std::optional<Element> maybe_key(std::string_view key) const;
    Element find_route(std::string_view route) const;  // a view of the stack
    // The client's element of a logic control (throws when not rendered).
    Element element(const ControlPtr& c) const;
    Element element(int id) const;
    bool visible(const Element& e) const;
    std::string dump() const;

    // Acting as the user. Each refuses controls the user could not reach
    // (hidden, disabled, under an open dialog) and ends with run_until_idle().
    void click(const Element& e);  // the element or its nearest ancestor that handles clicks
    void type(const Element& field, std::string_view text);
    void submit(const Element& field);
    void focus(const Element& field);
    void blur(const Element& field);
    void select(const Element& dropdown, std::string_view key);
    void check(const Element& box, bool value);
    void slide(const Element& slider, double value);
    void select_tab(const Element& tabs, int index);
    void select_destination(const Element& bar, int index);
    void toggle_expansion(const Element& tile);
    void open_menu(const Element& menu);
    void cancel_menu(const Element& menu);
    void sort(const Element& column, bool ascending);
    void reorder(const Element& list, int old_index, int new_index);
    void dismiss(const Element& dialog_or_snack_bar);  // a modal dialog refuses
    void snack_action(const Element& snack_bar);
    void fire(const Element& e, std::string_view name, json data = nullptr, json props = nullptr);
    void pop_view();
    void navigate(std::string_view route);
    void resize(double width, double height);
    void window_event(std::string_view type, json window_props = json::object());
    void disconnect();

    // Methods the logic calls on the client. Unanswered methods give null.
    using Answer = std::function<json(const Invocation&)>;
    void answer(std::string method, Answer fn);
    void answer_value(std::string method, json value);
    void answer_error(std::string method, std::string error);
    std::vector<Invocation> invocations(std::string_view method = {}) const;
    std::vector<std::string> launched_urls() const;
    std::optional<std::string> clipboard() const { return clipboard_; }
    bool window_destroyed() const { return window_destroyed_; }
    // Every logic → client message received, in order.
    const std::vector<json>& messages() const { return received_; }

private:
    friend class Element;
    bool pump();  // one pass: loop handlers and client messages; true if anything ran
    void handle(const json& msg);
    void send(const json& msg);
    void require_reachable(const Element& e, std::string_view action) const;
    void collect_visible(int id, std::vector<int>& out) const;
    std::vector<int> visible_ids() const;
    std::vector<int> screen_roots() const;

    TestClientOptions options_;
    std::shared_ptr<transport::Endpoint> client_end_;
    std::unique_ptr<Runtime> rt_;
    ClientTree tree_;
    std::vector<json> received_;
    std::vector<Invocation> invocations_;
    std::map<std::string, Answer> answers_;
    std::vector<int> open_menus_;
    std::map<int, bool> expanded_;
    std::optional<std::string> clipboard_;
    bool window_destroyed_ = false;
};

}  // namespace tessal::ui::testing
