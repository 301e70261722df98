#include "ui/client_tree.hpp"

#include <algorithm>
#include <stdexcept>

namespace tessal::ui {

using nlohmann::json;

bool ClientNode::listens(std::string_view event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

ClientTree::ClientTree() {
    nodes_[0].id = 0;
    nodes_[0].type = "Page";
}

const ClientNode* ClientTree::node(int id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}
ClientNode* ClientTree::node(int id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

namespace {
void merge(json& target, const json& changes) {
    if (!changes.is_object()) return;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null())
            target.erase(it.key());
        else
            target[it.key()] = it.value();
    }
}
}  // namespace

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
            if (l) l->slot_changed(*p, old);
        }
    }
    n.parent = parent;
    n.slot = slot;
}

int ClientTree::create(const json& desc, int parent, const std::string& slot, Listener* l) {
    if (desc.is_number_integer()) {
        int id = desc.get<int>();
        if (!node(id)) throw std::invalid_argument("UI message moves unknown control " + std::to_string(id));
        place(id, parent, slot, l);
        return id;
    }
    int id = desc.at("id").get<int>();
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
    if (l) l->created(nodes_.at(id));
    return id;
}

void ClientTree::set_slot(int parent, const std::string& slot, const std::vector<int>& ids, Listener* l) {
    auto* p = node(parent);
    if (!p) throw std::invalid_argument("UI message patches unknown control " + std::to_string(parent));
    for (int id : ids)
        if (!node(id)) throw std::invalid_argument("UI message places unknown control " + std::to_string(id));
    auto old = p->slots.count(slot) ? p->slots[slot] : std::vector<int>{};
    for (int o : old) {
        if (std::find(ids.begin(), ids.end(), o) != ids.end()) continue;
        auto* n = node(o);
        if (n && n->parent == parent && n->slot == slot) n->parent = -1, n->slot.clear();
    }
    for (int id : ids) place(id, parent, slot, l);
    p = node(parent);
    if (ids.empty())
        p->slots.erase(slot);
    else
        p->slots[slot] = ids;
    if (l) l->slot_changed(*p, slot);
}

void ClientTree::destroy(int id, Listener* l) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || id == 0) return;
    ClientNode n = std::move(it->second);
    nodes_.erase(it);
    if (n.parent != -1) {
        if (auto* p = node(n.parent)) {
            auto& v = p->slots[n.slot];
            v.erase(std::remove(v.begin(), v.end(), id), v.end());
            if (v.empty()) p->slots.erase(n.slot);
        }
    }
    for (auto& [name, ids] : n.slots)
        for (int ch : ids)
            if (auto* c = node(ch); c && c->parent == id) {
                c->parent = -1;
                destroy(ch, l);
            }
    if (l) l->removed(n);
}

void ClientTree::apply(const json& msg, Listener* l) {
    const std::string op = msg.value("op", "");
    if (op == "add") {
        create(msg.at("control"), -1, "", l);
    } else if (op == "patch" || op == "page") {
        int id = op == "page" ? 0 : msg.at("id").get<int>();
        auto* n = node(id);
        if (!n) throw std::invalid_argument("UI message patches unknown control " + std::to_string(id));
        json props = msg.value("props", json::object());
        merge(n->props, props);
        if (msg.contains("events")) n->events = msg["events"].get<std::vector<std::string>>();
        if (op == "page") merge(window_, msg.value("window", json::object()));
        if (auto s = msg.find("slots"); s != msg.end())
            for (auto it = s->begin(); it != s->end(); ++it)
                set_slot(id, it.key(), it.value().get<std::vector<int>>(), l);
        if (l) {
            if (op == "page")
                l->page_changed(props, msg.value("window", json::object()));
            else if (!props.empty() || msg.contains("events"))
                l->patched(*node(id), props);
        }
    } else if (op == "remove") {
        for (auto& id : msg.at("ids")) destroy(id.get<int>(), l);
    } else if (op == "invoke") {
        if (l) l->invoked(msg);
    } else {
        throw std::invalid_argument("unknown UI message op " + op);
    }
}

void ClientTree::set_prop(int id, const std::string& name, json value) {
    auto* n = node(id);
    if (!n) return;
    if (value.is_null())
        n->props.erase(name);
    else
        n->props[name] = std::move(value);
}
void ClientTree::set_page_prop(const std::string& name, json value) { set_prop(0, name, std::move(value)); }
void ClientTree::set_window_prop(const std::string& name, json value) {
    if (value.is_null())
        window_.erase(name);
    else
        window_[name] = std::move(value);
}

}  // namespace tessal::ui
