/*
 * Keeps a map of control nodes by id in step with JSON messages and tells an optional listener
 * what changed. Data enters through apply(), which turns JSON errors into std::invalid_argument
 * and hands over to apply_checked(), where the message's op picks the work: add, patch, page,
 * remove or invoke. Each link is stored twice, as parent and slot in the child and as an id list
 * in the parent, so code that moves or drops a node has to update both sides. The set_* methods at
 * the end write properties directly and notify nobody.
 */
#include "ui/client_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace tessal::ui {

using nlohmann::json;

bool ClientNode::listens(std::string_view event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Node 0 exists from the start, and destroy() ignores id 0, so page() can dereference node(0)
// without a check. An add that reuses id 0 is refused as a duplicate.
ClientTree::ClientTree() {
    nodes_[0].id = 0;
    nodes_[0].type = "Page";
}

const ClientNode* ClientTree::node(int id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}
// The pointer survives later insertions, since unordered_map does not move its elements, but not
// the removal of that node.
ClientNode* ClientTree::node(int id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

namespace {

// Control ids are whole numbers from 0 up; anything else in an id's place is refused.
int control_id(const json& v) {
    constexpr auto max = std::numeric_limits<int>::max();
    // The JSON parser stores non-negative whole numbers as unsigned, so this is the usual branch;
    // the signed one catches negatives and values built from signed C++ integers. Comparing in 64
    // bits before the cast keeps 2147483648 from wrapping.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) return static_cast<int>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0 && i <= max) return static_cast<int>(i);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // A float counts when it has no fraction: 5.0 gives 5, while 5.5 and -1.0 fall through to
        // the throw. The range test must precede the cast, which is undefined for values an int
        // cannot hold.
        if (std::isfinite(d) && d >= 0 && d <= max && std::trunc(d) == d) return static_cast<int>(d);
    }
    throw std::invalid_argument("UI message has a bad control id " + v.dump());
}

std::vector<int> control_ids(const json& v) {
    if (!v.is_array()) throw std::invalid_argument("UI message has a bad id list " + v.dump());
    std::vector<int> ids;
    ids.reserve(v.size());
    for (const auto& id : v) ids.push_back(control_id(id));
    return ids;
}

// Works on the top level only: {"a":1,"b":2} merged with {"a":null,"c":3} gives {"b":2,"c":3}, and
// a nested object is replaced as a whole. Changes that are not an object are ignored.
void merge(json& target, const json& changes) {
    if (!changes.is_object()) return;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) target.erase(it.key());
        else target[it.key()] = it.value();
    }
}
}  // namespace

// Takes the node out of its old parent's list and records the new place in the node itself. The
// new parent's list is left to the caller: create() and set_slot() write it afterwards.
void ClientTree::place(int id, int parent, const std::string& slot, Listener* l) {
    auto& n = nodes_.at(id);
    if (n.parent == parent && n.slot == slot) return;
    if (n.parent != -1) {
        auto* p = node(n.parent);
        if (p) {
            auto& v = p->slots[n.slot];
            v.erase(std::remove(v.begin(), v.end(), id), v.end());
            std::string old = n.slot;
            if (v.empty()) p->slots.erase(old);
            // The old parent is reported while the new one's list is still unwritten, so a
            // listener sees the moved node in neither list at this moment.
            if (l) l->slot_changed(*p, old);
        }
    }
    n.parent = parent;
    n.slot = slot;
}

void ClientTree::check_descriptor(const json& root) const {
    // The walk create() makes, in its order, without changing anything: a
    // message is refused whole rather than left half applied.
    std::unordered_set<int> fresh;
    std::vector<const json*> todo{&root};
    while (!todo.empty()) {
        const json& d = *todo.back();
        todo.pop_back();
        if (d.is_number()) {
            int id = control_id(d);
            if (!node(id) && !fresh.count(id))
                throw std::invalid_argument("UI message moves unknown control " + std::to_string(id));
            continue;
        }
        if (!d.is_object()) throw std::invalid_argument("UI message has a bad control descriptor");
        int id = control_id(d.at("id"));
        // An id counts as known from the moment its descriptor is visited, as in create(), which
        // stores a node before its children. A number further on may therefore refer to a control
        // this same message adds.
        if (node(id) || !fresh.insert(id).second)
            throw std::invalid_argument("UI message adds control " + std::to_string(id) + " twice");
        // create() converts these members after it has put the node in the map, so a wrong type
        // has to be caught here, before anything is stored.
        if (auto t = d.find("type"); t != d.end() && !t->is_string())
            throw std::invalid_argument("UI message gives control " + std::to_string(id) + " a bad type");
        if (auto p = d.find("props"); p != d.end() && !p->is_object())
            throw std::invalid_argument("UI message gives control " + std::to_string(id) + " bad props");
        if (auto e = d.find("events"); e != d.end())
            if (!e->is_array() || !std::all_of(e->begin(), e->end(), [](const json& x) { return x.is_string(); }))
                throw std::invalid_argument("UI message gives control " + std::to_string(id) + " bad events");
        auto s = d.find("slots");
        if (s == d.end()) continue;
        if (!s->is_object())
            throw std::invalid_argument("UI message gives control " + std::to_string(id) + " bad slots");
        std::vector<const json*> children;
        for (const auto& list : *s) {
            if (!list.is_array())
                throw std::invalid_argument("UI message gives control " + std::to_string(id) + " a bad slot");
            for (const auto& ch : list) children.push_back(&ch);
        }
        todo.insert(todo.end(), children.rbegin(), children.rend());  // first child visited first
    }
}

// A number moves an existing control, an object builds a new one with its subtree. Either way the
// id is returned for the caller to put in the parent's list.
int ClientTree::create(const json& desc, int parent, const std::string& slot, Listener* l) {
    if (desc.is_number()) {
        int id = control_id(desc);
        if (!node(id)) throw std::invalid_argument("UI message moves unknown control " + std::to_string(id));
        place(id, parent, slot, l);
        return id;
    }
    int id = control_id(desc.at("id"));
    if (node(id)) throw std::invalid_argument("UI message adds control " + std::to_string(id) + " twice");
    auto& n = nodes_[id];
    n.id = id;
    n.type = desc.value("type", "");
    n.props = desc.value("props", json::object());
    n.events = desc.value("events", std::vector<std::string>{});
    n.parent = parent;
    n.slot = slot;
    if (auto s = desc.find("slots"); s != desc.end()) {
        for (auto it = s->begin(); it != s->end(); ++it) {
            std::vector<int> ids;
            for (auto& ch : it.value()) ids.push_back(create(ch, id, it.key(), l));
            nodes_[id].slots[it.key()] = ids;
        }
    }
    // Children are finished first: for 5 holding 6, created() reports 6 and then 5, whose slots
    // are complete by then. The list of the parent above does not contain the node yet.
    if (l) l->created(nodes_.at(id));
    return id;
}

void ClientTree::set_slot(int parent, const std::string& slot, const std::vector<int>& ids, Listener* l) {
    auto* p = node(parent);
    if (!p) throw std::invalid_argument("UI message patches unknown control " + std::to_string(parent));
    // Every id is looked up before the first change, so an unknown one leaves this slot and its
    // children untouched.
    for (int id : ids)
        if (!node(id)) throw std::invalid_argument("UI message places unknown control " + std::to_string(id));
    // A copy, because the loops below compare against the list as it was before the change.
    auto old = p->slots.count(slot) ? p->slots[slot] : std::vector<int>{};
    for (int o : old) {
        if (std::find(ids.begin(), ids.end(), o) != ids.end()) continue;
        auto* n = node(o);
        // A child left out of the new list is only unplaced. It stays in the map and can be placed
        // again by a later message, until a remove names it.
        if (n && n->parent == parent && n->slot == slot) n->parent = -1, n->slot.clear();
    }
    for (int id : ids) place(id, parent, slot, l);
    p = node(parent);
    if (ids.empty()) p->slots.erase(slot);
    else p->slots[slot] = ids;
    if (l) l->slot_changed(*p, slot);
}

void ClientTree::destroy(int root, Listener* l) {
    // A walk of our own rather than recursion: a tree built by many messages can be deep.
    struct Frame {
        ClientNode node;
        std::vector<int> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Moves a node out of the map onto the stack, so lookups no longer find it while its children
    // are processed. Unknown ids and the page are skipped.
    auto take = [&](int id) {
        auto it = nodes_.find(id);
        if (it == nodes_.end() || id == 0) return;
        Frame f{.node = std::move(it->second), .children = {}, .next = 0};
        nodes_.erase(it);
        // Applies to the root of the removal. The loop below sets a child's parent to -1 before
        // taking it, so the list of a parent already on the stack is not searched.
        if (f.node.parent != -1) {
            if (auto* p = node(f.node.parent)) {
                auto& v = p->slots[f.node.slot];
                v.erase(std::remove(v.begin(), v.end(), id), v.end());
                if (v.empty()) p->slots.erase(f.node.slot);
            }
        }
        for (auto& [name, ids] : f.node.slots) f.children.insert(f.children.end(), ids.begin(), ids.end());
        stack.push_back(std::move(f));
    };
    take(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.children.size()) {
            const int parent = f.node.id;
            const int ch = f.children[f.next++];
            // The parent is compared so that only nodes which still name this one as their parent
            // go down with it.
            if (auto* c = node(ch); c && c->parent == parent) {
                c->parent = -1;
                take(ch);  // may move the stack: f is not used after this
            }
            continue;
        }
        // The node leaves the stack before the listener hears of it, children before parents:
        // removing 5 with children 6 and 7 reports 6, 7, 5.
        ClientNode done = std::move(f.node);
        stack.pop_back();
        if (l) l->removed(done);
    }
}

void ClientTree::apply(const json& msg, Listener* l) {
    try {
        apply_checked(msg, l);
    } catch (const json::exception& e) {
        // A member of the wrong type or missing: the message is malformed, like any other bad one.
        throw std::invalid_argument(std::string("malformed UI message: ") + e.what());
    }
}

void ClientTree::apply_checked(const json& msg, Listener* l) {
    if (!msg.is_object()) throw std::invalid_argument("UI message is not an object");
    const std::string op = msg.value("op", "");
    if (op == "add") {
        check_descriptor(msg.at("control"));
        // The root of an added tree starts without a place; a slots member in a patch or page
        // message puts it into one.
        create(msg.at("control"), -1, "", l);
    } else if (op == "patch" || op == "page") {
        // A page message goes to node 0, and an id member in it is not read.
        int id = op == "page" ? 0 : control_id(msg.at("id"));
        auto* n = node(id);
        if (!n) throw std::invalid_argument("UI message patches unknown control " + std::to_string(id));
        json props = msg.value("props", json::object());
        merge(n->props, props);
        if (msg.contains("events")) n->events = msg["events"].get<std::vector<std::string>>();
        if (op == "page") merge(window_, msg.value("window", json::object()));
        if (auto s = msg.find("slots"); s != msg.end())
            for (auto it = s->begin(); it != s->end(); ++it) set_slot(id, it.key(), control_ids(it.value()), l);
        if (l) {
            // The page is reported for each page message, even an empty one. Another control is
            // reported only when properties or events came along, since slot changes have already
            // gone out through slot_changed().
            if (op == "page") l->page_changed(props, msg.value("window", json::object()));
            else if (!props.empty() || msg.contains("events")) l->patched(*node(id), props);
        }
    } else if (op == "remove") {
        // The whole list is converted before the first destroy(), so a bad id removes nothing. An
        // id that has already gone with its parent is skipped.
        for (int id : control_ids(msg.at("ids"))) destroy(id, l);
    } else if (op == "invoke") {
        if (l) l->invoked(msg);
    } else {
        throw std::invalid_argument("unknown UI message op " + op);
    }
}

// An unknown id is ignored rather than refused, unlike in apply(). Null erases the property, the
// same convention as in merge().
void ClientTree::set_prop(int id, const std::string& name, json value) {
    auto* n = node(id);
    if (!n) return;
    if (value.is_null()) n->props.erase(name);
    else n->props[name] = std::move(value);
}
void ClientTree::set_page_prop(const std::string& name, json value) { set_prop(0, name, std::move(value)); }
void ClientTree::set_window_prop(const std::string& name, json value) {
    if (value.is_null()) window_.erase(name);
    else window_[name] = std::move(value);
}

}  // namespace tessal::ui
