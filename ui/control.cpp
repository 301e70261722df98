/*
 * Holds the logic side's control tree: properties, child slots and event handlers, all read and
 * written under the one recursive tree mutex. Parents own their children through shared pointers
 * in the slots, while a child points back weakly, so the two do not keep each other alive. Slot
 * changes go through adopt_locked() and detach_from_parent_locked(), which keep the child's back
 * link and the parent's list in agreement. Nothing here talks to the client itself: update() and
 * invoke() pass on to the page the control is mounted on.
 */
#include "ui/control.hpp"

#include <algorithm>
#include <stdexcept>

#include "ui/page.hpp"

namespace tessal::ui {

namespace {
// Atomic, because controls may be constructed on several threads and the constructor does not take
// the tree mutex.
std::atomic<int> next_id{1};  // 0 is the page itself
}

std::recursive_mutex& tree_mutex() {
    // Created on first use, so it is ready even for controls built during static initialisation.
    static std::recursive_mutex mu;
    return mu;
}

std::string Event::text() const {
    if (data.is_null()) return {};
    if (data.is_string()) return data.get<std::string>();
    return data.dump();
}

Control::Control(std::string type) : id_(next_id.fetch_add(1)), type_(std::move(type)) {}

Control::~Control() = default;

// Returns a copy, which stays valid after the lock is released. Null means absent, as set() erases
// a property rather than store null.
json Control::get(std::string_view name) const {
    std::lock_guard lk(tree_mutex());
    auto it = props_.find(name);
    return it == props_.end() ? json() : *it;
}

bool Control::has(std::string_view name) const {
    std::lock_guard lk(tree_mutex());
    return props_.contains(name);
}

void Control::set(std::string_view name, json value) {
    std::lock_guard lk(tree_mutex());
    if (value.is_null()) props_.erase(std::string(name));
    else props_[std::string(name)] = std::move(value);
}

void Control::set_props(const json& object) {
    if (!object.is_object()) throw std::invalid_argument("set_props needs a JSON object");
    // Held over the whole loop, so other threads see all the members set or none; set() locks
    // again, which the recursive mutex allows.
    std::lock_guard lk(tree_mutex());
    for (auto it = object.begin(); it != object.end(); ++it) set(it.key(), it.value());
}

json Control::props() const {
    std::lock_guard lk(tree_mutex());
    return props_;
}

std::vector<ControlPtr> Control::slot(std::string_view name) const {
    std::lock_guard lk(tree_mutex());
    auto it = slots_.find(name);
    return it == slots_.end() ? std::vector<ControlPtr>{} : it->second;
}

// The caller must hold the tree mutex and its own pointer to this control: erasing the list entry
// may drop the parent's last reference, and members are still touched afterwards.
void Control::detach_from_parent_locked() {
    auto p = parent_.lock();
    parent_.reset();
    if (!p) return;
    auto it = p->slots_.find(parent_slot_);
    if (it != p->slots_.end()) {
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [this](const ControlPtr& c) { return c.get() == this; }), v.end());
        if (v.empty()) p->slots_.erase(it);
    }
    parent_slot_.clear();
}

void Control::adopt_locked(const ControlPtr& c, std::string_view slot) {
    if (!c) throw std::invalid_argument("a slot cannot hold a null control");
    // The walk starts at this control and goes up. With A holding B and B holding C, adding A to C
    // visits C, B, A and throws. It runs before the detach, so a refused control keeps its place.
    // shared_from_this() requires this control to be owned by a shared_ptr already.
    for (ControlPtr a = shared_from_this(); a; a = a->parent_.lock())
        if (a == c) throw std::invalid_argument("a control cannot hold itself or an ancestor");
    c->detach_from_parent_locked();
    c->parent_ = weak_from_this();
    c->parent_slot_ = std::string(slot);
}

// With [A, B] in the slot and [B, C, C] given, A loses its parent, B stays as it is, C is adopted
// once, and [B, C] is stored.
void Control::set_slot(std::string_view name, std::vector<ControlPtr> children) {
    std::lock_guard lk(tree_mutex());
    std::string key(name);
    auto old = slots_.find(key) != slots_.end() ? slots_[key] : std::vector<ControlPtr>{};
    for (auto& c : old) {
        if (std::find(children.begin(), children.end(), c) == children.end() && c->parent_.lock().get() == this) {
            c->parent_.reset();
            c->parent_slot_.clear();
        }
    }
    slots_.erase(key);
    for (auto& c : children) {
        if (c && c->parent_.lock().get() == this && c->parent_slot_ == key) continue;
        adopt_locked(c, key);
    }
    // A child listed twice keeps one place.
    std::vector<ControlPtr> unique;
    for (auto& c : children)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
    // An empty slot gets no map entry, so slot_names() does not list it.
    if (!unique.empty()) slots_[key] = std::move(unique);
}

ControlPtr Control::child(std::string_view name) const {
    std::lock_guard lk(tree_mutex());
    auto it = slots_.find(name);
    return it == slots_.end() || it->second.empty() ? nullptr : it->second.front();
}

void Control::set_child(std::string_view name, ControlPtr c) {
    if (c) set_slot(name, {std::move(c)});
    else set_slot(name, {});
}

void Control::append(std::string_view name, ControlPtr c) {
    std::lock_guard lk(tree_mutex());
    // The size is taken before the control leaves its old place. Appending A to [A, B, C] asks for
    // index 3, the detach leaves two entries, and insert() clamps to 2, giving [B, C, A].
    insert(name, slot(name).size(), std::move(c));
}

void Control::insert(std::string_view name, std::size_t index, ControlPtr c) {
    std::lock_guard lk(tree_mutex());
    adopt_locked(c, name);
    // Looked up only after adopt_locked(), whose detach may erase this very slot's entry when the
    // control was alone in it.
    auto& v = slots_[std::string(name)];
    index = std::min(index, v.size());
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(index), std::move(c));
}

bool Control::remove_child(const ControlPtr& c) {
    std::lock_guard lk(tree_mutex());
    if (!c || c->parent_.lock().get() != this) return false;
    c->detach_from_parent_locked();
    return true;
}

std::vector<std::string> Control::slot_names() const {
    std::lock_guard lk(tree_mutex());
    std::vector<std::string> out;
    for (auto& [k, v] : slots_) out.push_back(k);
    return out;
}

ControlPtr Control::parent() const {
    std::lock_guard lk(tree_mutex());
    return parent_.lock();
}

std::string Control::parent_slot() const {
    std::lock_guard lk(tree_mutex());
    // When the parent has been destroyed, parent_slot_ still holds the old name, so the weak
    // pointer decides.
    return parent_.expired() ? std::string() : parent_slot_;
}

// One handler per event: a second call replaces the first, and an empty handler removes it.
void Control::on(std::string_view event, Handler h) {
    std::lock_guard lk(tree_mutex());
    if (h) handlers_[std::string(event)] = std::move(h);
    else handlers_.erase(std::string(event));
}

// Hands out a copy, so the caller can run it without the lock, and it stays intact if on()
// replaces the stored one meanwhile.
Handler Control::handler(std::string_view event) const {
    std::lock_guard lk(tree_mutex());
    auto it = handlers_.find(event);
    return it == handlers_.end() ? Handler() : it->second;
}

std::vector<std::string> Control::event_names() const {
    std::lock_guard lk(tree_mutex());
    std::vector<std::string> out;
    for (auto& [k, v] : handlers_) out.push_back(k);
    return out;
}

Page* Control::page() const {
    std::lock_guard lk(tree_mutex());
    return page_;
}

void Control::update() {
    // page() releases the lock on return, so the page is called without this method holding it.
    Page* p = page();
    if (!p) throw std::logic_error("Control must be added to the page first");
    p->update_control(shared_from_this());
}

// An asio coroutine starts suspended, so the logic_error appears when the result is awaited, not
// at the call. Method and arguments are taken by value to live in the coroutine; the control
// itself is not, and the caller must keep it alive.
asio::awaitable<json> Control::invoke(std::string method, json args) {
    Page* p = page();
    if (!p) throw std::logic_error("Control must be added to the page first");
    co_return co_await p->call(id_, std::move(method), std::move(args));
}

}  // namespace tessal::ui
