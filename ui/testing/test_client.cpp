/*
 * Drives a page as a user would, with an in-process channel in place of a real client. Messages
 * from the logic build up a ClientTree, which the find functions search and the actions check and
 * update. An action usually sends an event and then runs the loop on the calling thread until it
 * is idle, so a test can look at the outcome on its next line. Method calls from the logic are
 * recorded and answered in handle().
 */
#include "ui/testing/test_client.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "ui/protocol.hpp"
#include "ui/savefile.hpp"

namespace tessal::ui::testing {

namespace {
std::logic_error fail(const std::string& what) { return std::logic_error("TestClient: " + what); }

}  // namespace

// ---------------------------------------------------------------------------
// Element

const ClientNode& Element::node() const {
    // Looked up afresh on each call, because an Element refers to its control by id. One that has
    // been removed gives an exception here; exists() asks without throwing.
    auto* n = c_->tree_.node(id_);
    if (!n) throw fail("control " + std::to_string(id_) + " is no longer on the screen");
    return *n;
}
bool Element::exists() const { return c_->tree_.node(id_) != nullptr; }
std::string Element::type() const { return node().type; }
json Element::prop(std::string_view name) const {
    auto& p = node().props;
    auto it = p.find(name);
    // A missing property and one set to null look the same to the caller.
    return it == p.end() ? json() : *it;
}
const json& Element::props() const { return node().props; }
std::string Element::str(std::string_view name) const {
    json v = prop(name);
    // Any other kind of value, a number for example, reads as empty text.
    return v.is_string() ? v.get<std::string>() : std::string();
}
bool Element::flag(std::string_view name) const {
    json v = prop(name);
    return v.is_boolean() && v.get<bool>();
}
std::string Element::text() const {
    auto& n = node();
    // A Text keeps its words in "value". Other types are asked for "text" first and "label"
    // second, so a control with both reports its "text". A field's typed value is not looked at.
    if (n.type == "Text") return str("value");
    for (auto k : {"text", "label"})
        if (n.props.contains(k) && n.props[k].is_string()) return n.props[k].get<std::string>();
    return {};
}
std::vector<Element> Element::children(std::string_view slot) const {
    std::vector<Element> out;
    auto& s = node().slots;
    auto it = s.find(std::string(slot));
    if (it != s.end())
        for (int id : it->second) out.emplace_back(c_, id);
    return out;
}
std::optional<Element> Element::child(std::string_view slot) const {
    auto v = children(slot);
    if (v.empty()) return std::nullopt;
    return v.front();
}
std::optional<Element> Element::parent() const {
    int p = node().parent;
    // Control ids start at 1 and id 0 is the page, so a walk up through the parents ends below the
    // page.
    if (p <= 0) return std::nullopt;
    return Element(c_, p);
}
bool Element::listens(std::string_view event) const { return node().listens(event); }

// ---------------------------------------------------------------------------
// Running

TestClient::TestClient(std::function<void(Page&)> main, TestClientOptions options) : options_(std::move(options)) {
    auto [logic_end, client_end] = transport::make_channel();
    client_end_ = client_end;
    rt_ = std::make_unique<Runtime>(logic_end, RuntimeOptions{.workers = options_.workers});
    // The wake is installed before the ready message goes out, and the page entry runs inside
    // run_until_idle() below. When the constructor returns, the first screen is already in the
    // tree.
    rt_->start(std::move(main));
    send(protocol::ready({{"platform", options_.platform},
                          {"web", options_.web},
                          {"width", options_.width},
                          {"height", options_.height},
                          {"route", options_.route},
                          {"window", {{"width", options_.width}, {"height", options_.height}}}}));
    run_until_idle();
}

TestClient::~TestClient() {
    client_end_->close();
    // The Runtime goes while the other members still exist, since its destructor waits for jobs
    // that are running on workers.
    rt_.reset();
}

void TestClient::send(const json& msg) { client_end_->send(protocol::encode(msg)); }

bool TestClient::pump() {
    bool any = false;
    auto& loop = rt_->loop();
    // After a poll that ran out of work, or after a stop, the loop would run nothing more without
    // this.
    loop.restart();
    if (loop.poll() > 0) any = true;
    // Read after the loop has run, so messages its handlers have just sent are taken in the same
    // round. An answer sent from handle() needs the loop again; returning true tells the caller to
    // pump once more.
    while (auto text = client_end_->receive()) {
        handle(protocol::decode(*text));
        any = true;
    }
    return any;
}

// Idle means that pump() found nothing to do and no worker is busy. A timer set for later does not
// count, so a test that waits for one needs run_for() or run_until().
void TestClient::run_until_idle() {
    auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
    for (;;) {
        if (pump()) continue;
        if (rt_->busy_workers() == 0) {
            // A worker may have posted its result just as it finished.
            if (!pump()) return;
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) throw fail("workers still busy after the idle time-out");
        rt_->loop().restart();
        // Sleeps until a handler is ready, for 2 ms at most, so waiting for a worker does not spin
        // and its result is picked up quickly.
        rt_->loop().run_one_for(std::chrono::milliseconds(2));
    }
}

bool TestClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (pump()) {}
        // Asked before the deadline is looked at, so even a timeout of 0 gets one full pump and
        // one check.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        rt_->loop().restart();
        rt_->loop().run_one_for(std::chrono::milliseconds(2));
    }
}

// Lasts the whole of d even when nothing happens, which gives timers the time to fire. The last
// pump takes in what the final handler sent.
void TestClient::run_for(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
        while (pump()) {}
        rt_->loop().restart();
        rt_->loop().run_one_for(std::chrono::milliseconds(2));
    }
    while (pump()) {}
}

void TestClient::handle(const json& msg) {
    received_.push_back(msg);
    // The tree is brought up to date before an invocation is answered, so the control's type can
    // be looked up and an answer function sees the current screen.
    tree_.apply(msg);
    if (msg.value("op", "") != protocol::op::INVOKE) return;
    Invocation inv{msg.value("id", 0), "", msg.value("method", ""), msg.value("args", json::object())};
    if (auto* n = tree_.node(inv.id)) inv.type = n->type;
    invocations_.push_back(inv);
    json value;
    std::optional<std::string> error;
    try {
        // An answer set by the test wins over the built-in clipboard. A method with neither gets
        // null, which for a file picker means cancelled.
        if (auto a = answers_.find(inv.method); a != answers_.end()) {
            value = a->second(inv);
        } else if (inv.method == "get_clipboard") {
            value = clipboard_ ? json(*clipboard_) : json();
        }
        // These effects come after the answer. If the answer function throws, they are skipped: a
        // set_clipboard answered with an error leaves the clipboard as it was.
        if (inv.method == "set_clipboard") clipboard_ = inv.args.value("value", "");
        if (inv.method == "window_destroy") window_destroyed_ = true;
        // The answer stands for the path the user chose. A null answer is a cancelled dialog and
        // writes nothing.
        if (inv.method == "save_file" && value.is_string() && inv.args.contains("src_bytes")) {
            // A real client writes the content where the user chose.
            auto raw = core::text::base64_decode_lenient(inv.args.value("src_bytes", ""));
            std::ofstream(value.get<std::string>(), std::ios::binary)
                .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        }
        if (inv.method == "save_file" && value.is_string() && inv.args.contains("src_log_file")) {
            // Without "src_size" the size stays empty and the whole file is copied.
            std::optional<std::int64_t> size;
            if (inv.args.contains("src_size")) size = inv.args["src_size"].get<std::int64_t>();
            savefile::copy_log_file(inv.args.value("src_log_file", ""), size, value.get<std::string>());
        }
    } catch (const std::exception& e) {
        // A failure goes back to the logic as the call's error instead of ending the test. That
        // covers answer functions that throw and a refused log copy alike.
        error = e.what();
    }
    // A fire-and-forget method has had its effects by now; it gets no result, and an error in it
    // goes no further.
    if (!msg.contains("call")) return;
    int call = msg["call"].get<int>();
    send(error ? protocol::error_result(call, *error) : protocol::result(call, value));
}

// ---------------------------------------------------------------------------
// What is shown

std::string TestClient::route() const {
    auto& p = tree_.page_props();
    return p.contains("route") && p["route"].is_string() ? p["route"].get<std::string>() : "/";
}
json TestClient::page_prop(std::string_view name) const {
    auto& p = tree_.page_props();
    auto it = p.find(name);
    return it == p.end() ? json() : *it;
}
json TestClient::window_prop(std::string_view name) const {
    auto& p = tree_.window_props();
    auto it = p.find(name);
    return it == p.end() ? json() : *it;
}

namespace {
// A slot that was not sent counts as empty.
std::vector<int> page_slot(const ClientTree& t, const std::string& s) {
    auto& sl = t.page().slots;
    auto it = sl.find(s);
    return it == sl.end() ? std::vector<int>{} : it->second;
}
// Just a JSON true counts as open; a missing or null "open" is closed.
bool open_flag(const ClientNode& n) { return n.props.contains("open") && n.props["open"] == true; }
}  // namespace

std::vector<Element> TestClient::views() const {
    std::vector<Element> out;
    for (int id : page_slot(tree_, "views")) out.emplace_back(this, id);
    return out;
}
std::optional<Element> TestClient::top_view() const {
    auto v = page_slot(tree_, "views");
    if (v.empty()) return std::nullopt;
    // The last view in the list is the one on top.
    return Element(this, v.back());
}
std::vector<Element> TestClient::overlay() const {
    std::vector<Element> out;
    for (int id : page_slot(tree_, "overlay")) out.emplace_back(this, id);
    return out;
}
std::vector<Element> TestClient::dialogs() const {
    std::vector<Element> out;
    // A closed dialog can stay in its slot, so being listed there is not enough to be on the
    // screen.
    for (int id : page_slot(tree_, "dialogs"))
        if (auto* n = tree_.node(id); n && open_flag(*n)) out.emplace_back(this, id);
    return out;
}
std::optional<Element> TestClient::dialog() const {
    auto d = dialogs();
    if (d.empty()) return std::nullopt;
    // With several open, the last one listed lies above the others.
    return d.back();
}
std::optional<Element> TestClient::snack_bar() const {
    for (int id : page_slot(tree_, "snack_bar"))
        if (auto* n = tree_.node(id); n && open_flag(*n)) return Element(this, id);
    return std::nullopt;
}
std::string TestClient::snack_text() const {
    auto s = snack_bar();
    if (!s) return {};
    std::vector<int> ids;
    // The Text controls are joined with blanks in screen order: "Saved" and "2 files" give "Saved
    // 2 files". A control of another type adds nothing, even if it has a label.
    collect_visible(s->id(), ids);
    std::string out;
    for (int id : ids) {
        Element e(this, id);
        if (e.type() == "Text") out += (out.empty() ? "" : " ") + e.text();
    }
    return out;
}

// Where a walk of the screen starts. Views below the top one are covered and left out. The order
// here decides which match the find functions meet first: the view, then overlays, dialogs and the
// snack bar.
std::vector<int> TestClient::screen_roots() const {
    std::vector<int> roots;
    auto v = page_slot(tree_, "views");
    if (!v.empty()) roots.push_back(v.back());
    for (int id : page_slot(tree_, "overlay")) roots.push_back(id);
    for (auto& d : dialogs()) roots.push_back(d.id());
    if (auto s = snack_bar()) roots.push_back(s->id());
    return roots;
}

// Adds a control before its children, so a match on a container comes before one inside it. A
// hidden control takes its whole subtree with it, whatever the children's own "visible" says.
void TestClient::collect_visible(int id, std::vector<int>& out) const {
    auto* n = tree_.node(id);
    if (!n) return;
    if (n->props.contains("visible") && n->props["visible"] == false) return;
    out.push_back(id);
    for (auto& [slot, ids] : n->slots) {
        // The logic sends the entries along with the button, but the user sees them just while the
        // menu is open. That state lives in this client, in open_menus_.
        if (n->type == "PopupMenuButton" && slot == "items" &&
            std::find(open_menus_.begin(), open_menus_.end(), id) == open_menus_.end())
            continue;
        if ((n->type == "DataTable" || n->type == "DataTable2") && slot == "empty" && n->slots.count("rows")) continue;
        if (n->type == "ExpansionTile" && slot == "controls") {
            auto it = expanded_.find(id);
            // What the user last did to the tile wins; "initially_expanded" matters until the
            // first toggle.
            bool open = it != expanded_.end() ? it->second : n->props.value("initially_expanded", false);
            if (!open) continue;
        }
        if (n->type == "Tabs" && slot == "tabs") {
            int sel = n->props.value("selected_index", 0);
            // The tab itself is listed whether selected or not, but its content is walked just for
            // the selected one. With three tabs and selected_index 1, three tab ids are added and
            // the content of the second. Hidden tabs still take up an index, because i counts
            // through the whole list.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                auto* tab = tree_.node(ids[i]);
                if (!tab) continue;
                if (tab->props.contains("visible") && tab->props["visible"] == false) continue;
                out.push_back(ids[i]);
                for (auto& [ts, tids] : tab->slots) {
                    if (ts == "content" && static_cast<int>(i) != sel) continue;
                    for (int t : tids) collect_visible(t, out);
                }
            }
            continue;
        }
        for (int ch : ids) {
            auto* cn = tree_.node(ch);
            // Dialogs and snack bars may also sit in an ordinary slot, where a closed one is in
            // the tree but not on the screen.
            if (cn && (cn->type == "AlertDialog" || cn->type == "SnackBar") && !open_flag(*cn)) continue;
            collect_visible(ch, out);
        }
    }
}

std::vector<int> TestClient::visible_ids() const {
    std::vector<int> out;
    for (int r : screen_roots()) collect_visible(r, out);
    return out;
}

bool TestClient::visible(const Element& e) const {
    // Walks the screen anew on each call, so the answer fits the tree as it is now. A control that
    // is merely in the tree, on a covered view for example, is not visible.
    auto ids = visible_ids();
    return std::find(ids.begin(), ids.end(), e.id()) != ids.end();
}

std::string TestClient::dump() const {
    std::ostringstream os;
    // Goes into hidden controls, closed menus and unselected tabs too, and marks what is hidden or
    // disabled. Unlike collect_visible() it can therefore show why a search failed.
    std::function<void(int, int)> walk = [&](int id, int depth) {
        auto* n = tree_.node(id);
        if (!n) return;
        os << std::string(static_cast<std::size_t>(depth) * 2, ' ') << n->type << "#" << id;
        Element e(this, id);
        if (auto t = e.text(); !t.empty()) os << " \"" << t << "\"";
        if (n->props.contains("key")) os << " key=" << n->props["key"].dump();
        if (n->props.contains("visible") && n->props["visible"] == false) os << " (hidden)";
        if (n->props.contains("disabled") && n->props["disabled"] == true) os << " (disabled)";
        os << "\n";
        for (auto& [slot, ids] : n->slots) {
            os << std::string(static_cast<std::size_t>(depth) * 2 + 1, ' ') << slot << ":\n";
            for (int ch : ids) walk(ch, depth + 1);
        }
    };
    os << "route " << route() << "\n";
    for (int r : screen_roots()) walk(r, 0);
    return os.str();
}

std::vector<Element> TestClient::find_all_text(std::string_view text) const {
    std::vector<Element> out;
    for (int id : visible_ids()) {
        Element e(this, id);
        // The whole text has to match, case included; find_text_containing() takes a part.
        if (e.text() == text) out.push_back(e);
    }
    return out;
}
std::optional<Element> TestClient::maybe_text(std::string_view text) const {
    auto v = find_all_text(text);
    if (v.empty()) return std::nullopt;
    return v.front();
}
Element TestClient::find_text(std::string_view text) const {
    // With several matches the first in screen order is taken, without complaint.
    if (auto e = maybe_text(text)) return *e;
    throw fail("no visible text \"" + std::string(text) + "\" on\n" + dump());
}
Element TestClient::find_text_containing(std::string_view part) const {
    for (int id : visible_ids()) {
        Element e(this, id);
        if (e.text().find(part) != std::string::npos) return e;
    }
    throw fail("no visible text containing \"" + std::string(part) + "\" on\n" + dump());
}
std::vector<Element> TestClient::find_all_type(std::string_view type) const {
    std::vector<Element> out;
    for (int id : visible_ids())
        if (tree_.node(id)->type == type) out.emplace_back(this, id);
    return out;
}
Element TestClient::find_type(std::string_view type, std::size_t index) const {
    auto v = find_all_type(type);
    // The index counts from 0, so index 1 is the second visible control of that type.
    if (index < v.size()) return v[index];
    throw fail("no visible " + std::string(type) + " #" + std::to_string(index) + " on\n" + dump());
}
std::optional<Element> TestClient::maybe_key(std::string_view key) const {
    for (int id : visible_ids()) {
        auto& p = tree_.node(id)->props;
        // A key that is not text is passed over, so the number 5 does not match "5".
        if (p.contains("key") && p["key"].is_string() && p["key"].get<std::string>() == key) return Element(this, id);
    }
    return std::nullopt;
}
Element TestClient::find_key(std::string_view key) const {
    if (auto e = maybe_key(key)) return *e;
    throw fail("no visible control with key \"" + std::string(key) + "\" on\n" + dump());
}
Element TestClient::find_route(std::string_view route) const {
    // Searches the whole stack of views, so a covered view is found as well, unlike with the other
    // find functions.
    for (int id : page_slot(tree_, "views"))
        if (tree_.node(id)->props.value("route", "") == route) return Element(this, id);
    throw fail("no view with route " + std::string(route));
}
Element TestClient::element(int id) const {
    if (!tree_.node(id)) throw fail("control " + std::to_string(id) + " is not rendered");
    return Element(this, id);
}
// A null pointer turns into id -1, which no control has, and ends in the "not rendered" error.
Element TestClient::element(const ControlPtr& c) const { return element(c ? c->id() : -1); }

// ---------------------------------------------------------------------------
// Acting

void TestClient::require_reachable(const Element& e, std::string_view action) const {
    if (!e.exists()) throw fail("cannot " + std::string(action) + ": the control is gone");
    if (!visible(e)) throw fail("cannot " + std::string(action) + " " + e.type() + " that is not visible\n" + dump());
    // Disabling a container disables what is in it, so the walk starts at the control and goes up
    // through its parents.
    for (std::optional<Element> p = e; p; p = p->parent())
        if (p->flag("disabled")) throw fail("cannot " + std::string(action) + " disabled " + e.type());
    if (auto d = dialog()) {
        bool inside = false;
        // The topmost open dialog blocks whatever is not inside it, dialogs below it included. The
        // walk starts at e itself, so the dialog counts as inside.
        for (std::optional<Element> p = e; p; p = p->parent())
            if (p->id() == d->id()) inside = true;
        if (!inside) throw fail("cannot " + std::string(action) + " " + e.type() + ": a dialog is open above it");
    }
}

void TestClient::fire(const Element& e, std::string_view name, json data, json props) {
    // The logic takes these props as already shown and does not send them back, so the tree would
    // keep the old value without this. It also has to happen before the send, which moves props
    // away.
    if (props.is_object())
        for (auto it = props.begin(); it != props.end(); ++it) tree_.set_prop(e.id(), it.key(), it.value());
    send(protocol::event(e.id(), name, std::move(data), std::move(props)));
    run_until_idle();
}

void TestClient::click(const Element& e) {
    require_reachable(e, "click");
    // A menu entry: the menu reports the choice, then the entry its click.
    for (std::optional<Element> p = e; p; p = p->parent()) {
        if (p->type() == "PopupMenuItem") {
            auto menu = p->parent();
            if (menu) {
                // Choosing an entry closes the menu before the logic hears of it. "select" is sent
                // without running the loop, so it is queued ahead of the entry's "click" and
                // handled first.
                open_menus_.erase(std::remove(open_menus_.begin(), open_menus_.end(), menu->id()), open_menus_.end());
                send(protocol::event(menu->id(), "select", p->id()));
            }
            fire(*p, "click");
            return;
        }
        if (p->type() == "PopupMenuButton") {
            open_menu(*p);
            return;
        }
        // The logic names the events it handles; a control without "click" passes it on to its
        // parent.
        if (p->listens("click")) {
            fire(*p, "click");
            return;
        }
    }
    throw fail("nothing handles a click on " + e.type() + " \"" + e.text() + "\"");
}

// Replaces the whole value and reports one change, not one for each key. The text goes through the
// field's filter and then its length limit, as the client's field would apply them.
void TestClient::type(const Element& field, std::string_view text) {
    require_reachable(field, "type into");
    if (field.flag("read_only")) throw fail("cannot type into a read-only field");
    std::string v(text);
    json filter = field.prop("input_filter");
    if (filter.is_object() && filter.contains("regex_string")) {
        std::regex re(filter.value("regex_string", ""));
        if (filter.value("allow", true)) {
            std::string kept;
            // With "allow" the matches are kept and joined: [0-9] turns "a1b2" into "12".
            // Otherwise the matches are replaced: the same pattern with no replacement text gives
            // "ab".
            for (std::sregex_iterator it(v.begin(), v.end(), re), end; it != end; ++it) kept += it->str();
            v = kept;
        } else {
            v = std::regex_replace(v, re, filter.value("replacement_string", ""));
        }
    }
    // Applied after the filter, so characters that were filtered out use up no length: digits only
    // with a limit of 2 turns "a1b23" into "123" and then "12". A limit of 0 or less means none.
    if (json ml = field.prop("max_length");
        ml.is_number_integer() && ml.get<int>() > 0 && v.size() > static_cast<std::size_t>(ml.get<int>()))
        v.resize(static_cast<std::size_t>(ml.get<int>()));
    fire(field, "change", v, {{"value", v}});
}

void TestClient::submit(const Element& field) {
    require_reachable(field, "submit");
    // Sends the value the tree holds, which type() has put there.
    fire(field, "submit", field.prop("value"));
}
void TestClient::focus(const Element& field) {
    require_reachable(field, "focus");
    fire(field, "focus");
}
// Not checked for reach, since a field can lose the focus while a dialog covers it.
void TestClient::blur(const Element& field) { fire(field, "blur"); }

void TestClient::select(const Element& dropdown, std::string_view key) {
    require_reachable(dropdown, "select in");
    // A user can pick just what is listed, so an unknown key fails the test here instead of
    // reaching the logic. Without an options list nothing matches.
    bool listed = false;
    for (auto& o : dropdown.prop("options"))
        if (o.value("key", "") == key) listed = true;
    if (!listed) throw fail("dropdown has no option \"" + std::string(key) + "\"");
    fire(dropdown, "change", std::string(key), {{"value", key}});
}
void TestClient::check(const Element& box, bool value) {
    require_reachable(box, "check");
    fire(box, "change", value, {{"value", value}});
}
void TestClient::slide(const Element& slider, double value) {
    require_reachable(slider, "slide");
    fire(slider, "change", value, {{"value", value}});
}
void TestClient::select_tab(const Element& tabs, int index) {
    require_reachable(tabs, "select a tab of");
    fire(tabs, "change", index, {{"selected_index", index}});
}
void TestClient::select_destination(const Element& bar, int index) {
    require_reachable(bar, "select a destination of");
    fire(bar, "change", index, {{"selected_index", index}});
}
void TestClient::toggle_expansion(const Element& tile) {
    require_reachable(tile, "expand");
    auto it = expanded_.find(tile.id());
    // Turns round the state the screen shows now, worked out by the same rule as in
    // collect_visible(). A tile with "initially_expanded" true and no toggle yet is therefore
    // closed by the first call.
    bool now = !(it != expanded_.end() ? it->second : tile.flag("initially_expanded"));
    expanded_[tile.id()] = now;
    fire(tile, "change", now);
}
void TestClient::open_menu(const Element& menu) {
    require_reachable(menu, "open");
    // Recorded before the event goes out, so the entries are visible when the logic's answer comes
    // in. An already open menu is not recorded twice, but "open" is still sent.
    if (std::find(open_menus_.begin(), open_menus_.end(), menu.id()) == open_menus_.end())
        open_menus_.push_back(menu.id());
    fire(menu, "open");
}
void TestClient::cancel_menu(const Element& menu) {
    open_menus_.erase(std::remove(open_menus_.begin(), open_menus_.end(), menu.id()), open_menus_.end());
    fire(menu, "cancel");
}
void TestClient::sort(const Element& column, bool ascending) {
    require_reachable(column, "sort by");
    auto table = column.parent();
    int index = 0;
    if (table) {
        auto cols = table->children("columns");
        // The index is the column's place among its siblings, counted from 0: the third column
        // gives 2. A column without a parent gives 0.
        index = static_cast<int>(std::find(cols.begin(), cols.end(), column) - cols.begin());
    }
    fire(column, "sort", {{"column_index", index}, {"ascending", ascending}});
}
void TestClient::reorder(const Element& list, int old_index, int new_index) {
    require_reachable(list, "reorder");
    fire(list, "reorder", {{"old_index", old_index}, {"new_index", new_index}});
}
void TestClient::dismiss(const Element& e) {
    if (e.type() == "AlertDialog" && e.flag("modal")) throw fail("a modal dialog cannot be dismissed by the user");
    // Closes it in the tree as well, so dialogs() and snack_bar() stop listing it even if the
    // logic sends nothing in reply.
    fire(e, "dismiss", nullptr, {{"open", false}});
}
void TestClient::snack_action(const Element& snack) {
    if (!snack.flag("open")) throw fail("the snack bar is not shown");
    // Queued without running the loop, so the logic handles the action before the dismissal that
    // follows it.
    send(protocol::event(snack.id(), "action"));
    fire(snack, "dismiss", nullptr, {{"open", false}});
}
void TestClient::pop_view() {
    auto v = top_view();
    if (!v) throw fail("no view to pop");
    // The tree is left alone: the logic decides whether the view goes, and the view stays on top
    // until a page message says otherwise.
    send(protocol::page_event("view_pop", {{"id", v->id()}}));
    run_until_idle();
}
void TestClient::navigate(std::string_view route) {
    // Set first, so route() gives the new route even if the logic, which was told of it, does not
    // send it back.
    tree_.set_page_prop("route", std::string(route));
    send(protocol::page_event("route_change", {{"route", route}}));
    run_until_idle();
}
void TestClient::resize(double width, double height) {
    tree_.set_page_prop("width", width);
    tree_.set_page_prop("height", height);
    send(protocol::page_event("resized", {{"width", width}, {"height", height}}));
    run_until_idle();
}
void TestClient::window_event(std::string_view type, json window_props) {
    // The same props go into the tree and into the message's "window" member, which keeps both
    // sides in step. If there are none, page_event() leaves the member out.
    for (auto it = window_props.begin(); it != window_props.end(); ++it) tree_.set_window_prop(it.key(), it.value());
    send(protocol::page_event("window_event", {{"type", type}}, nullptr, window_props));
    run_until_idle();
}
void TestClient::disconnect() {
    client_end_->close();
    // Gives the Runtime's drain() the chance to see the closed endpoint and tell the page that its
    // client is gone.
    run_until_idle();
}

// A second answer for the same method replaces the first, so a test can change it between two
// steps.
void TestClient::answer(std::string method, Answer fn) { answers_[std::move(method)] = std::move(fn); }
void TestClient::answer_value(std::string method, json value) {
    // Holds its own copy of the value and gives it for each call until replaced.
    answers_[std::move(method)] = [value](const Invocation&) { return value; };
}
void TestClient::answer_error(std::string method, std::string error) {
    // The exception is caught in handle() and reaches the logic as the call's error.
    answers_[std::move(method)] = [error](const Invocation&) -> json { throw std::runtime_error(error); };
}
std::vector<Invocation> TestClient::invocations(std::string_view method) const {
    std::vector<Invocation> out;
    // Listed in the order the logic made the calls; an empty method name selects the lot.
    for (auto& i : invocations_)
        if (method.empty() || i.method == method) out.push_back(i);
    return out;
}
std::vector<std::string> TestClient::launched_urls() const {
    std::vector<std::string> out;
    for (auto& i : invocations_)
        if (i.method == "launch_url") out.push_back(i.args.value("url", ""));
    return out;
}

}  // namespace tessal::ui::testing
