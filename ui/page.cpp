/*
 * Keeps a tree of controls on the logic side in step with a client that shows it, and carries
 * events, calls and tasks between the two. Code changes the tree under tree_mutex and then asks
 * for an update, where flush compares the controls with a mirror of what the client was last sent
 * and sends the differences. Client messages enter through handle_message, which writes reported
 * values to both tree and mirror, runs handlers and completes calls waiting for a reply. Flushes
 * and coroutines run on the UI loop, and other threads reach it by posting.
 */
#include "ui/page.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/logging.hpp"
#include "ui/controls.hpp"
#include "ui/protocol.hpp"
#include "ui/runtime.hpp"

namespace tessal::ui {

namespace {
constexpr core::logging::ModuleLogger vlog{"vexl"};
constexpr core::logging::ModuleLogger clog{"vexl_controls"};
constexpr core::logging::ModuleLogger transport_log{"vexl_transport"};

// Both lookups below cast between an index here and a PagePlatform, so the order has to follow the
// values of the enum. Index 3, for example, is "android".
constexpr std::string_view kPlatforms[] = {"windows", "linux", "macos", "android", "android_tv", "ios"};

// Applies client-side changes to the logic's state and to what the client is
// known to show, so that they are not sent back.
void apply_both(json& target, json& sent, const json& changes) {
    // A payload that is not an object is ignored. Inside an object, null means that the key is to
    // be removed, the same convention diff_props uses for the other direction.
    if (!changes.is_object()) return;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) {
            target.erase(it.key());
            sent.erase(it.key());
        } else {
            target[it.key()] = it.value();
            sent[it.key()] = it.value();
        }
    }
}

// Gives the changes that turn before into now: new and changed keys with their value, dropped keys
// as null. Going from {a:1, b:2} to {a:1, c:3} yields {b:null, c:3}. Equal objects yield an empty
// object, which sync_locked takes as nothing to send.
json diff_props(const json& now, const json& before) {
    json d = json::object();
    for (auto it = now.begin(); it != now.end(); ++it) {
        auto b = before.find(it.key());
        if (b == before.end() || *b != it.value()) d[it.key()] = it.value();
    }
    for (auto it = before.begin(); it != before.end(); ++it)
        if (!now.contains(it.key())) d[it.key()] = nullptr;
    return d;
}
}  // namespace

std::string_view platform_value(PagePlatform p) { return kPlatforms[static_cast<int>(p)]; }

std::optional<PagePlatform> platform_from_value(std::string_view v) {
    // The bound is the length of kPlatforms and has to change with it. Names are compared exactly,
    // so a different case is not found.
    for (int i = 0; i < 6; ++i)
        if (kPlatforms[i] == v) return static_cast<PagePlatform>(i);
    return std::nullopt;
}

void to_json(json& j, const Theme& t) {
    j = json::object();
    if (t.color_scheme_seed) j["color_scheme_seed"] = *t.color_scheme_seed;
    if (t.primary) j["primary"] = *t.primary;
    if (t.secondary) j["secondary"] = *t.secondary;
    if (t.font_family) j["font_family"] = *t.font_family;
}

// A key that is missing or holds something other than a string resets its field to nullopt, so
// nothing of the old t survives a partial object.
void from_json(const json& j, Theme& t) {
    auto opt = [&](const char* k) -> std::optional<std::string> {
        if (j.contains(k) && j[k].is_string()) return j[k].get<std::string>();
        return std::nullopt;
    };
    t.color_scheme_seed = opt("color_scheme_seed");
    t.primary = opt("primary");
    t.secondary = opt("secondary");
    t.font_family = opt("font_family");
}

// ---------------------------------------------------------------------------
// Tasks

struct Task::State {
    asio::io_context* loop = nullptr;
    // Guards the flags, the error and the callback list, which the loop shares with threads that
    // wait on, query or cancel the task.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool done = false, cancelled = false, cancel_requested = false, started = false;
    std::exception_ptr error;
    // Bound and emitted on the loop only, because an asio cancellation signal is not meant for
    // concurrent use.
    asio::cancellation_signal signal;
    std::vector<std::function<void()>> on_done;
};

namespace {
// Stores the outcome, wakes the waiters and then runs the callbacks, so both find done already
// set. A task that was asked to cancel counts as cancelled if it ended with operation_aborted or
// without an exception; if it failed in another way, that exception is kept as its error instead.
void finish_task(const std::shared_ptr<Task::State>& st, std::exception_ptr e) {
    std::vector<std::function<void()>> callbacks;
    bool aborted = false;
    {
        std::lock_guard lk(st->mu);
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const asio::system_error& se) {
                aborted = se.code() == asio::error::operation_aborted;
            } catch (...) {}
        }
        if (st->cancel_requested && (aborted || !e)) {
            st->cancelled = true;
        } else if (e) {
            st->error = e;
        }
        st->done = true;
        // Swapped out under the lock and run after it, so a callback may query the task or
        // register another callback without deadlock.
        callbacks.swap(st->on_done);
    }
    st->cv.notify_all();
    // An abort is not logged, although without a cancel request it is still kept as the error.
    // Rethrowing makes e the current exception while the log call runs.
    if (e && !aborted) {
        try {
            std::rethrow_exception(e);
        } catch (...) {
            vlog().exception("task failed");
        }
    }
    // Each callback has its own try block, so one that throws does not keep the rest from running.
    for (auto& f : callbacks) {
        try {
            f();
        } catch (...) {
            vlog().exception("task completion callback failed");
        }
    }
}

// Taking fn by value puts it in this coroutine's frame. If fn is a lambda, the coroutine it
// returns reads its captures through the closure object, so the closure has to live until that
// coroutine ends.
asio::awaitable<void> own_and_run(std::function<asio::awaitable<void>()> fn) { co_await fn(); }
}  // namespace

// A Task with no state behind it reports false here, and its other methods likewise return at once
// with an empty result.
bool Task::done() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->done;
}
bool Task::cancelled() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->cancelled;
}
std::exception_ptr Task::error() const {
    if (!s_) return nullptr;
    std::lock_guard lk(s_->mu);
    return s_->error;
}
// Only requests cancellation; repeated calls and calls after the end do nothing. done turns true
// later, when finish_task has run.
void Task::cancel() {
    if (!s_) return;
    {
        std::lock_guard lk(s_->mu);
        if (s_->done || s_->cancel_requested) return;
        s_->cancel_requested = true;
    }
    auto st = s_;
    // The signal has to be emitted on the loop, where the coroutine runs. If the task has not
    // begun there is nothing to emit to: the begin step in launch_task sees cancel_requested and
    // finishes it without running it. The lock is dropped before the emit, so whatever the signal
    // sets off can take it.
    asio::post(*st->loop, [st] {
        bool emit;
        {
            std::lock_guard lk(st->mu);
            emit = st->started && !st->done;
        }
        if (emit) st->signal.emit(asio::cancellation_type::terminal);
    });
}
// Blocks the calling thread. Called on the loop's thread, it would hold up the very coroutine it
// waits for until the timeout. True means the task ended, whatever the outcome.
bool Task::wait_for(std::chrono::milliseconds timeout) const {
    if (!s_) return false;
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}
void Task::on_done(std::function<void()> fn) {
    if (!s_ || !fn) return;
    {
        std::lock_guard lk(s_->mu);
        // This check shares its lock with finish_task, so fn is either in the list finish_task
        // takes or posted to the loop below, and is neither lost nor run twice.
        if (!s_->done) {
            s_->on_done.push_back(std::move(fn));
            return;
        }
    }
    asio::post(*s_->loop, std::move(fn));
}

// ---------------------------------------------------------------------------
// Mirror of what the client shows

struct Page::Mirror {
    // Weak, so the mirror does not keep a dropped control alive. Its entry stays until a flush
    // unmounts the id.
    std::weak_ptr<Control> control;
    json props = json::object();
    std::vector<std::string> events;
    std::map<std::string, std::vector<int>> slots;
    int parent = -1;  // -1: not placed in any slot
    std::string slot;
};
struct Page::Mirrors {
    std::unordered_map<int, Mirror> m;
};
// What one flush collects under the tree lock. candidates are ids that left a slot and may have to
// be removed, resync holds controls that a description named by id alone, and described holds the
// ids sent whole in this flush, which need no patch.
struct Page::Batch {
    std::vector<json> adds, patches;
    std::vector<int> candidates;
    std::vector<ControlPtr> resync;
    std::set<int> described;
};
struct Page::PendingCall {
    // The timer is set so far ahead that it serves purely as a wake-up: cancelling it ends the
    // wait in call. done then tells a completed call from a wait that was cut short.
    explicit PendingCall(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
    json value;
    std::optional<std::string> error;
};

// The root gets its fixed id and a mirror with empty props right away. The client is therefore
// never sent an add for it, and the first flush sends all its props as differences.
Page::Page(Runtime& rt) : rt_(rt), root_(std::make_shared<Control>("Page")), window_(*this), mirrors_(new Mirrors) {
    root_->id_ = protocol::PAGE_ID;
    root_->page_ = this;
    mirrors_->m[protocol::PAGE_ID].control = root_;
}

Page::~Page() {
    std::lock_guard lk(tree_mutex());
    // Controls can outlive the page when others hold them, so their back pointers are cleared here
    // rather than left dangling.
    for (auto& [id, m] : mirrors_->m)
        if (auto c = m.control.lock()) c->page_ = nullptr;
}

asio::io_context& Page::loop() { return rt_.loop(); }
bool Page::on_loop() { return rt_.on_loop(); }

// Falls back to LINUX both when no platform has been reported and when the reported name is
// unknown.
PagePlatform Page::platform() const {
    auto v = root_->get_as<std::string>("platform");
    return v ? platform_from_value(*v).value_or(PagePlatform::LINUX) : PagePlatform::LINUX;
}
bool Page::web() const { return root_->get_or("web", false); }
double Page::width() const { return root_->get_or("width", 0.0); }
double Page::height() const { return root_->get_or("height", 0.0); }
std::string Page::engine_version() const { return root_->get_or<std::string>("engine_version", ""); }
std::string Page::route() const { return root_->get_or<std::string>("route", "/"); }

json Page::get(std::string_view name) const { return root_->get(name); }
void Page::set(std::string_view name, json value) { root_->set(name, std::move(value)); }
std::optional<std::string> Page::title() const { return root_->get_as<std::string>("title"); }
std::optional<Theme> Page::theme() const { return root_->get_as<Theme>("theme"); }
std::optional<Theme> Page::dark_theme() const { return root_->get_as<Theme>("dark_theme"); }
std::string Page::theme_mode() const { return root_->get_or<std::string>("theme_mode", theme_mode::SYSTEM); }
std::map<std::string, std::string> Page::fonts() const {
    return root_->get_or("fonts", std::map<std::string, std::string>{});
}

std::vector<ControlPtr> Page::views() const { return root_->slot("views"); }
void Page::set_views(std::vector<ControlPtr> v) { root_->set_slot("views", std::move(v)); }
void Page::add_view(ControlPtr v) { root_->append("views", std::move(v)); }
// Holds the lock from reading the list to removing its last entry, so that the view returned is
// the one removed. Returns null when there are no views, and sends nothing until the next update.
ControlPtr Page::pop_view() {
    std::lock_guard lk(tree_mutex());
    auto v = root_->slot("views");
    if (v.empty()) return nullptr;
    root_->remove_child(v.back());
    return v.back();
}
ControlPtr Page::top_view() const {
    auto v = root_->slot("views");
    return v.empty() ? nullptr : v.back();
}
void Page::clear_views() { root_->set_slot("views", {}); }
void Page::add(ControlPtr c) {
    std::lock_guard lk(tree_mutex());
    auto v = root_->slot("views");
    // Controls go into the first view, which is made here with route "/" if there is none. The
    // lock spans check and append, so two threads cannot both create one.
    if (v.empty()) {
        auto view = View::make({.route = "/"});
        root_->append("views", view);
        v.push_back(view);
    }
    v.front()->append("controls", std::move(c));
}

std::vector<ControlPtr> Page::overlay() const { return root_->slot("overlay"); }
void Page::set_overlay(std::vector<ControlPtr> v) { root_->set_slot("overlay", std::move(v)); }
void Page::add_overlay(ControlPtr c) { root_->append("overlay", std::move(c)); }
bool Page::remove_overlay(const ControlPtr& c) {
    std::lock_guard lk(tree_mutex());
    // The slot check keeps this from removing a child of another root slot, such as a dialog.
    return c && c->parent_slot() == "overlay" && root_->remove_child(c);
}
std::vector<ControlPtr> Page::services() const { return root_->slot("services"); }
void Page::add_service(ControlPtr c) { root_->append("services", std::move(c)); }
bool Page::remove_service(const ControlPtr& c) {
    std::lock_guard lk(tree_mutex());
    return c && c->parent_slot() == "services" && root_->remove_child(c);
}

void Page::show_dialog(ControlPtr dialog) {
    if (!dialog) return;
    {
        std::lock_guard lk(tree_mutex());
        dialog->set("open", true);
        root_->append("dialogs", dialog);  // already shown: moves to the top
    }
    update();
}

ControlPtr Page::pop_dialog() {
    ControlPtr d;
    {
        std::lock_guard lk(tree_mutex());
        auto v = root_->slot("dialogs");
        if (v.empty()) return nullptr;
        d = v.back();
        // The control leaves the tree in the same locked step, so the flush no longer visits it
        // and sends the removal rather than a patch for open. The flag still matters to code that
        // holds the dialog.
        d->set("open", false);
        root_->remove_child(d);
    }
    update();
    return d;
}

std::vector<ControlPtr> Page::dialogs() const { return root_->slot("dialogs"); }

void Page::show_snack_bar(ControlPtr s) {
    if (!s) return;
    {
        std::lock_guard lk(tree_mutex());
        // The slot holds one snack bar. The old one is marked closed before it is replaced, except
        // when the same control is shown again.
        if (auto old = root_->child("snack_bar"); old && old != s) old->set("open", false);
        s->set("open", true);
        root_->set_child("snack_bar", s);
    }
    update();
}

ControlPtr Page::snack_bar() const { return root_->child("snack_bar"); }

void Page::open(ControlPtr c) {
    if (!c) return;
    if (c->type() == "SnackBar") show_snack_bar(std::move(c));
    else show_dialog(std::move(c));
}

void Page::close(const ControlPtr& c) {
    if (!c) return;
    {
        std::lock_guard lk(tree_mutex());
        // Acts only on a control sitting directly in the root's dialogs or snack_bar slot. Others,
        // including one that is already closed and removed, are left untouched and cause no
        // update.
        if (c->parent().get() != root_.get()) return;
        auto slot = c->parent_slot();
        if (slot != "dialogs" && slot != "snack_bar") return;
        c->set("open", false);
        root_->remove_child(c);
    }
    update();
}

// ---------------------------------------------------------------------------
// Updates

void Page::update() { update_control(root_); }

// On the loop the flush is done before this returns; from another thread it is posted, and the
// client gets the tree as it stands when the flush runs. The lambda holds c, so the control lives
// until then.
void Page::update_control(const ControlPtr& c) {
    if (rt_.on_loop()) {
        flush(c);
    } else {
        asio::post(loop(), [this, c] { flush(c); });
    }
}

// Follows the parent links upwards. A null control, or a chain that ends before the root, counts
// as detached. The caller holds tree_mutex.
bool Page::attached_locked(const ControlPtr& c) const {
    for (ControlPtr p = c; p; p = p->parent_.lock())
        if (p == root_) return true;
    return false;
}

// Records a new place for a control that is already mirrored. Its id is also taken out of the old
// parent's mirrored slot, so a later sync of that parent finds no leftover there. The id must have
// a mirror, as at throws otherwise.
void Page::place_locked(int id, int parent, const std::string& slot) {
    auto& m = mirrors_->m.at(id);
    if (m.parent != -1 && (m.parent != parent || m.slot != slot)) {
        auto p = mirrors_->m.find(m.parent);
        if (p != mirrors_->m.end()) {
            auto& v = p->second.slots[m.slot];
            v.erase(std::remove(v.begin(), v.end(), id), v.end());
            if (v.empty()) p->second.slots.erase(m.slot);
        }
    }
    m.parent = parent;
    m.slot = slot;
}

// Builds the full description of a control the client does not have yet, children included, and
// fills the mirrors on the way so that the next diff starts from what is sent here. It also sets
// page_, which unmount_locked clears again.
json Page::describe_locked(const ControlPtr& c, int parent, const std::string& slot, Batch& b) {
    c->page_ = this;
    b.described.insert(c->id_);
    auto& m = mirrors_->m[c->id_];
    m.control = c;
    m.props = c->props_;
    m.events = c->event_names();
    m.parent = parent;
    m.slot = slot;
    m.slots.clear();
    json d = {{"id", c->id_}, {"type", c->type_}, {"props", c->props_}};
    if (!m.events.empty()) d["events"] = m.events;
    json slots = json::object();
    for (auto& [name, children] : c->slots_) {
        json arr = json::array();
        std::vector<int> ids;
        for (auto& ch : children) {
            // A child the client already has moved here from elsewhere. It is named by id instead
            // of described again, and since its own props may have changed too, it is queued for a
            // sync of its own.
            if (mirrors_->m.count(ch->id_)) {
                place_locked(ch->id_, c->id_, name);
                arr.push_back(ch->id_);
                b.resync.push_back(ch);
            } else {
                arr.push_back(describe_locked(ch, c->id_, name, b));
            }
            ids.push_back(ch->id_);
        }
        mirrors_->m[c->id_].slots[name] = std::move(ids);
        slots[name] = std::move(arr);
    }
    if (!slots.empty()) d["slots"] = std::move(slots);
    return d;
}

// Compares one control and its subtree with the mirrors, adds the differences to the batch and
// brings the mirrors up to date. A second visit in the same flush therefore finds nothing more to
// send. The caller holds tree_mutex and must send the batch, as the mirrors already count it as
// delivered.
void Page::sync_locked(const ControlPtr& c, Batch& b) {
    auto found = mirrors_->m.find(c->id_);
    if (found == mirrors_->m.end()) return;
    Mirror& m = found->second;  // references survive inserts into the map
    json patch = json::object();
    json props = diff_props(c->props_, m.props);
    m.props = c->props_;
    if (!props.empty()) patch["props"] = std::move(props);
    auto events = c->event_names();
    // Event names are not sent for the root, whose patch goes out under a different op.
    if (events != m.events && c != root_) {
        m.events = events;
        patch["events"] = events;
    }
    // Names from both sides are needed: a slot that exists only in the mirror has lost its
    // children since the last sync and must be reported as empty.
    std::set<std::string> names;
    for (auto& [k, v] : c->slots_) names.insert(k);
    for (auto& [k, v] : m.slots) names.insert(k);
    json slots = json::object();
    for (auto& name : names) {
        auto it = c->slots_.find(name);
        std::vector<ControlPtr> children = it == c->slots_.end() ? std::vector<ControlPtr>{} : it->second;
        std::vector<int> ids;
        for (auto& ch : children) ids.push_back(ch->id_);
        auto old = m.slots.count(name) ? m.slots[name] : std::vector<int>{};
        // Compares ids in order, so a mere reordering is sent as well. If the client has [4,5] and
        // the slot now holds [5,6], control 6 is described in an add, 4 becomes a candidate for
        // removal and the patch carries [5,6].
        if (ids == old) continue;
        for (auto& ch : children) {
            if (!mirrors_->m.count(ch->id_))
                b.adds.push_back({{"op", protocol::op::ADD}, {"control", describe_locked(ch, c->id_, name, b)}});
            else place_locked(ch->id_, c->id_, name);
        }
        for (int o : old) {
            if (std::find(ids.begin(), ids.end(), o) != ids.end()) continue;
            // The child is marked as unplaced only if its mirror still points to this slot. If it
            // was already placed elsewhere in this flush, that newer place must stand.
            auto om = mirrors_->m.find(o);
            if (om != mirrors_->m.end() && om->second.parent == c->id_ && om->second.slot == name)
                om->second.parent = -1;
            b.candidates.push_back(o);
        }
        // An empty slot is dropped from the mirror but still sent as an empty list, so that the
        // client clears it.
        if (ids.empty()) m.slots.erase(name);
        else m.slots[name] = ids;
        slots[name] = ids;
    }
    if (!slots.empty()) patch["slots"] = std::move(slots);
    // Children described in this flush were sent whole and are skipped. The patches of the others
    // enter the batch before this control's own.
    for (auto& [name, children] : c->slots_)
        for (auto& ch : children)
            if (!b.described.count(ch->id_)) sync_locked(ch, b);
    // Window properties travel with the page patch, so a change to them goes out when the root is
    // synced, not when some other control is updated.
    if (c == root_) {
        json w = diff_props(window_.props_, window_.sent_);
        window_.sent_ = window_.props_;
        if (!w.empty()) patch["window"] = std::move(w);
        if (!patch.empty()) {
            patch["op"] = protocol::op::PAGE;
            b.patches.push_back(std::move(patch));
        }
    } else if (!patch.empty()) {
        patch["op"] = protocol::op::PATCH;
        patch["id"] = c->id_;
        b.patches.push_back(std::move(patch));
    }
}

// Forgets a control and its mirrored descendants. The entry is moved out and erased first, so the
// recursion works on a local copy of the child lists.
void Page::unmount_locked(int id, Batch& b) {
    auto it = mirrors_->m.find(id);
    if (it == mirrors_->m.end()) return;
    Mirror m = std::move(it->second);
    mirrors_->m.erase(it);
    if (auto c = m.control.lock()) c->page_ = nullptr;
    for (auto& [name, ids] : m.slots)
        for (int ch : ids) {
            // A child that has been placed under another parent in the meantime keeps its mirror.
            auto cm = mirrors_->m.find(ch);
            if (cm != mirrors_->m.end() && cm->second.parent == id) unmount_locked(ch, b);
        }
}

// Turns the changes below one control into messages. A control without a mirror is ignored, so a
// new one has to be brought in by updating an ancestor the client already has.
void Page::flush(const ControlPtr& from) {
    std::vector<json> out;
    {
        std::lock_guard lk(tree_mutex());
        if (client_gone_ || !mirrors_->m.count(from->id_)) return;
        Batch b;
        sync_locked(from, b);
        // Syncing a moved control may describe further new ones and queue more moved ones, so this
        // runs until the list is empty.
        while (!b.resync.empty()) {
            auto c = b.resync.back();
            b.resync.pop_back();
            sync_locked(c, b);
        }
        std::vector<int> removed;
        // Decided only after all syncs, because a control that left one slot may have been placed
        // in another later in the same flush and then has a parent again. An id listed twice is
        // skipped the second time, as its mirror is gone.
        for (int id : b.candidates) {
            auto it = mirrors_->m.find(id);
            if (it == mirrors_->m.end() || it->second.parent != -1) continue;
            auto c = it->second.control.lock();
            if (c && attached_locked(c)) continue;  // lives on elsewhere; its new parent places it
            unmount_locked(id, b);
            // Just the top id of a removed subtree is listed; its descendants go with it.
            removed.push_back(id);
        }
        // Adds come first, so that the patches can refer to new controls by id. Removals come
        // last, when the patches have already taken the ids out of their slots.
        for (auto& m : b.adds) out.push_back(std::move(m));
        for (auto& m : b.patches) out.push_back(std::move(m));
        if (!removed.empty()) out.push_back({{"op", protocol::op::REMOVE}, {"ids", removed}});
    }
    // Sending happens after the tree lock is released, so threads that change the tree do not wait
    // for it.
    for (auto& m : out) send(m);
}

void Page::send(const json& msg) { rt_.send(msg); }

// ---------------------------------------------------------------------------
// Routes and scheduling

void Page::go(std::string route) {
    if (!rt_.on_loop()) {
        asio::post(loop(), [this, route = std::move(route)]() mutable { go(std::move(route)); });
        return;
    }
    root_->set("route", route);
    // The handler runs before the update, so the views it builds for the new route leave in the
    // same flush as the route itself.
    if (on_route_change) {
        RouteChangeEvent e{route, this};
        on_route_change(e);
    }
    update();
}

Task Page::run_task(std::function<asio::awaitable<void>()> fn) { return launch_task(std::move(fn), false); }

Task Page::start_task(std::function<asio::awaitable<void>()> fn) { return launch_task(std::move(fn), true); }

// With at_once on the loop, fn runs up to its first suspension before this returns. Otherwise the
// start is posted, so start_task from another thread acts just like run_task.
Task Page::launch_task(std::function<asio::awaitable<void>()> fn, bool at_once) {
    auto st = std::make_shared<Task::State>();
    st->loop = &loop();
    auto begin = [this, st, fn = std::move(fn)]() mutable {
        {
            std::lock_guard lk(st->mu);
            // Last point where a cancel can stop the task before any of its code runs. The task
            // then ends as cancelled, through the same finish_task as the others. After this point
            // cancel works through the signal.
            if (st->cancel_requested) {
                st->started = false;
            } else {
                st->started = true;
            }
        }
        if (!st->started) {
            finish_task(st, nullptr);
            return;
        }
        // The completion handler holds st, which keeps the signal alive for as long as its slot is
        // bound, even if the caller drops the Task.
        asio::co_spawn(
            loop(), own_and_run(std::move(fn)),
            asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) { finish_task(st, e); }));
    };
    // co_spawn from the loop's own thread enters the coroutine before it returns.
    if (at_once && rt_.on_loop()) begin();
    else asio::post(loop(), std::move(begin));
    return Task(st);
}

void Page::run_thread(std::function<void()> fn) {
    rt_.post_to_pool([fn = std::move(fn)] {
        // Nobody waits for fn, so an exception can only be logged here; there is no Task to carry
        // it.
        try {
            fn();
        } catch (...) {
            vlog().exception("worker thread failed");
        }
    });
}

asio::awaitable<void> Page::launch_url(std::string url, LaunchUrlOptions options) {
    json args = {{"url", url}};
    if (options.web_window_name) args["web_window_name"] = *options.web_window_name;
    co_await call(protocol::PAGE_ID, "launch_url", args);
}

asio::awaitable<void> Page::set_clipboard(std::string text) {
    json args = {{"value", text}};
    co_await call(protocol::PAGE_ID, "set_clipboard", args);
}

asio::awaitable<std::optional<std::string>> Page::get_clipboard() {
    json v = co_await call(protocol::PAGE_ID, "get_clipboard", json::object());
    // A reply that is not a string, such as null, is reported as no text.
    if (v.is_string()) co_return v.get<std::string>();
    co_return std::nullopt;
}

// Sends an invoke with a fresh call number and suspends until handle_message finds that number in
// a result. Throws MethodError if the client reports an error or is gone, and operation_aborted if
// the wait is cancelled first.
asio::awaitable<json> Page::call(int id, std::string method, json args) {
    auto pc = std::make_shared<PendingCall>(loop());
    int c;
    {
        std::lock_guard lk(calls_mu_);
        // Checked under the lock client_gone uses, so a call either sees the flag or is in the
        // list that client_gone wakes.
        if (client_gone_) throw MethodError("UI client disconnected");
        c = ++next_call_;
        calls_[c] = pc;
    }
    send({{"op", protocol::op::INVOKE}, {"id", id}, {"method", method}, {"args", std::move(args)}, {"call", c}});
    asio::error_code ec;
    // Cancelling the timer ends only a wait that has already begun, so there must be no suspension
    // point between the send and this line. The error code is ignored, as a result and a cancelled
    // coroutine look the same here.
    co_await pc->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lk(calls_mu_);
        calls_.erase(c);
    }
    // Woken without a result, so the coroutine itself was cancelled. A late result then finds no
    // entry in calls_ and is only logged.
    if (!pc->done) throw asio::system_error(asio::error::operation_aborted);
    if (pc->error) throw MethodError(*pc->error);
    co_return pc->value;
}

// Leaves out the call number, so there is no entry that a reply could complete and errors on the
// client do not come back here.
void Page::notify(int id, std::string method, json args) {
    send({{"op", protocol::op::INVOKE}, {"id", id}, {"method", method}, {"args", std::move(args)}});
}

// ---------------------------------------------------------------------------
// Messages from the client

void Page::handle_message(const json& msg) {
    const std::string op = msg.value("op", "");
    if (op == protocol::op::READY) {
        std::lock_guard lk(tree_mutex());
        json facts = msg.value("page", json::object());
        // Window facts arrive nested in the page facts but are tracked in window_, so they are
        // split off before the rest is applied to the root.
        json window = facts.contains("window") ? facts["window"] : json::object();
        facts.erase("window");
        apply_both(root_->props_, mirrors_->m[protocol::PAGE_ID].props, facts);
        apply_both(window_.props_, window_.sent_, window);
    } else if (op == protocol::op::EVENT) {
        dispatch_event(msg);
    } else if (op == protocol::op::PAGE_EVENT) {
        dispatch_page_event(msg);
    } else if (op == protocol::op::RESULT) {
        std::shared_ptr<PendingCall> pc;
        {
            std::lock_guard lk(calls_mu_);
            auto it = calls_.find(msg.value("call", -1));
            if (it != calls_.end()) pc = it->second;
        }
        if (!pc) {
            transport_log().warning("result for an unknown call %s", msg.value("call", json()).dump());
            return;
        }
        // The outcome has to be stored before the timer is cancelled, since call reads it as soon
        // as it resumes. An error that is not a string is passed on as its JSON text.
        pc->done = true;
        if (msg.contains("error") && !msg["error"].is_null())
            pc->error = msg["error"].is_string() ? msg["error"].get<std::string>() : msg["error"].dump();
        else pc->value = msg.value("value", json());
        pc->timer.cancel();
    } else {
        transport_log().warning("unknown message op %s", op);
    }
}

// The client has dismissed the control itself, so it is taken off the page here. The root's mirror
// still lists it until the next flush, which then sends the removal.
void Page::after_dismiss_locked(const ControlPtr& c) {
    if (c->parent().get() == root_.get()) {
        auto slot = c->parent_slot();
        if (slot == "dialogs" || slot == "snack_bar") root_->remove_child(c);
    }
}

void Page::dispatch_event(const json& msg) {
    ControlPtr c;
    const std::string name = msg.value("name", "");
    {
        std::lock_guard lk(tree_mutex());
        auto it = mirrors_->m.find(msg.value("id", -1));
        if (it != mirrors_->m.end()) c = it->second.control.lock();
        if (!c) {
            clog().debug("event %s for a control that is gone", name);
            return;
        }
        // Applied before the handler runs, so it sees the new values, and to the mirror too, so
        // the next flush does not echo them.
        if (msg.contains("props")) apply_both(c->props_, it->second.props, msg["props"]);
        if (name == "dismiss") after_dismiss_locked(c);
    }
    // The handler runs without the tree lock held here. Nothing is flushed afterwards: changes it
    // makes wait for the next update.
    Handler h = c->handler(name);
    if (!h) return;
    Event e{c, name, msg.value("data", json()), this};
    try {
        h(e);
    } catch (...) {
        clog().exception("handler of %s %s failed", c->type(), name);
    }
}

// State is brought up to date under the lock first and the handlers are called after it, so
// width(), height() and route() already return the reported values.
void Page::dispatch_page_event(const json& msg) {
    const std::string name = msg.value("name", "");
    json data = msg.value("data", json::object());
    ControlPtr popped;
    {
        std::lock_guard lk(tree_mutex());
        auto& sent = mirrors_->m[protocol::PAGE_ID].props;
        if (msg.contains("props")) apply_both(root_->props_, sent, msg["props"]);
        if (msg.contains("window")) apply_both(window_.props_, window_.sent_, msg["window"]);
        if (name == "resized" && data.is_object()) {
            json wh = json::object();
            if (data.contains("width")) wh["width"] = data["width"];
            if (data.contains("height")) wh["height"] = data["height"];
            apply_both(root_->props_, sent, wh);
        } else if (name == "route_change" && data.is_object() && data.contains("route")) {
            // Written to the mirror as well, unlike in go, because the client already shows this
            // route.
            apply_both(root_->props_, sent, {{"route", data["route"]}});
        } else if (name == "view_pop" && data.is_object()) {
            // The view is only looked up, not removed; that is left to on_view_pop, which gets a
            // null view if the id is unknown.
            auto it = mirrors_->m.find(data.value("id", -1));
            if (it != mirrors_->m.end()) popped = it->second.control.lock();
        }
    }
    try {
        if (name == "resized" && on_resized) {
            ResizeEvent e{width(), height(), this};
            on_resized(e);
        } else if (name == "route_change" && on_route_change) {
            RouteChangeEvent e{route(), this};
            on_route_change(e);
        } else if (name == "view_pop" && on_view_pop) {
            ViewPopEvent e{popped, this};
            on_view_pop(e);
        } else if (name == "window_event" && window_.on_event) {
            WindowEvent e{data.is_object() ? data.value("type", "") : std::string(), this};
            window_.on_event(e);
        }
    } catch (...) {
        vlog().exception("page event %s failed", name);
    }
}

// Ends all waiting calls with an error and then tells the application. Once the flag is set, new
// calls throw and flushes send nothing.
void Page::client_gone() {
    std::vector<std::shared_ptr<PendingCall>> pending;
    {
        std::lock_guard lk(calls_mu_);
        client_gone_ = true;
        for (auto& [id, pc] : calls_) pending.push_back(pc);
    }
    // Done on a copy without the lock, because each woken call takes calls_mu_ to erase its own
    // entry.
    for (auto& pc : pending) {
        pc->done = true;
        pc->error = "UI client disconnected";
        pc->timer.cancel();
    }
    if (on_disconnect) {
        try {
            on_disconnect();
        } catch (...) {
            vlog().exception("disconnect handler failed");
        }
    }
}

// ---------------------------------------------------------------------------
// Window

json Window::get(std::string_view name) const {
    std::lock_guard lk(tree_mutex());
    auto it = props_.find(name);
    return it == props_.end() ? json() : *it;
}
// Null removes the property, which the next page update sends as null. Only the local value
// changes here; update has to be called to send it.
Window& Window::set(std::string_view name, json value) {
    std::lock_guard lk(tree_mutex());
    if (value.is_null()) props_.erase(std::string(name));
    else props_[std::string(name)] = std::move(value);
    return *this;
}
// A property that is missing or not a number gives nullopt instead of throwing; flag and str do
// the same for their types.
std::optional<double> Window::num(std::string_view n) const {
    json v = get(n);
    return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
}
std::optional<bool> Window::flag(std::string_view n) const {
    json v = get(n);
    return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
}
std::optional<std::string> Window::str(std::string_view n) const {
    json v = get(n);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}
asio::awaitable<void> Window::center() { co_await page_.call(protocol::PAGE_ID, "window_center", json::object()); }
void Window::to_front() { page_.notify(protocol::PAGE_ID, "window_to_front", json::object()); }
asio::awaitable<void> Window::destroy() { co_await page_.call(protocol::PAGE_ID, "window_destroy", json::object()); }
asio::awaitable<void> Window::wait_until_ready_to_show() {
    co_await page_.call(protocol::PAGE_ID, "window_wait_until_ready_to_show", json::object());
}
// Waits as above but treats a failure, such as a MethodError from the client, as if the wait had
// ended normally.
asio::awaitable<void> Window::settle_until_ready_to_show() {
    try {
        co_await wait_until_ready_to_show();
    } catch (const asio::system_error& e) {
        // Cancellation is the exception to that: swallowing it would let a cancelled coroutine
        // carry on.
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {}
}
void Window::update() { page_.update(); }

// ---------------------------------------------------------------------------
// Waits

asio::execution_context::id detail::LoopService::id;

// Finds the Runtime through a service attached to the loop's context. use_service creates that
// service if the context lacks it, so the null check is what tells a foreign context apart.
Runtime& detail::runtime_of(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    auto* rt = asio::use_service<LoopService>(ctx).runtime;
    if (!rt) throw std::logic_error("ui::to_thread needs to run on a UI loop");
    return *rt;
}

void detail::post_to_pool(Runtime& rt, std::function<void()> fn) { rt.post_to_pool(std::move(fn)); }

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Fractions of a millisecond are cut off: 2.5 gives 2500 ms, while 0.0019 gives 1 ms.
asio::awaitable<void> sleep(double seconds) {
    co_await sleep(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
}

}  // namespace tessal::ui
