#pragma once
// The client's copy of the control tree, kept from the logic's messages (see
// ui/protocol.hpp). Renderers and the test client build on it: apply each
// message, and hear what changed through the listener.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::ui {

struct ClientNode {
    int id = 0;
    std::string type;
    nlohmann::json props = nlohmann::json::object();
    std::vector<std::string> events;
    std::map<std::string, std::vector<int>> slots;
    int parent = -1;  // -1: not placed
    std::string slot;

    bool listens(std::string_view event) const;
};

class ClientTree {
public:
    struct Listener {
        virtual ~Listener() = default;
        virtual void created(const ClientNode&) {}
        // changed: the properties of the patch (null = removed).
        virtual void patched(const ClientNode&, const nlohmann::json& /*changed*/) {}
        virtual void slot_changed(const ClientNode& /*parent*/, const std::string& /*slot*/) {}
        virtual void removed(const ClientNode&) {}
        virtual void page_changed(const nlohmann::json& /*props*/, const nlohmann::json& /*window*/) {}
        virtual void invoked(const nlohmann::json& /*msg*/) {}
    };

    ClientTree();
    // Applies one logic → client message; throws std::invalid_argument on a
    // malformed message (a member of the wrong type, an id that is not a whole
    // number from 0 to INT_MAX) or one that names unknown controls.
    void apply(const nlohmann::json& msg, Listener* listener = nullptr);

    const ClientNode* node(int id) const;
    ClientNode* node(int id);
    const ClientNode& page() const { return *node(0); }
    const nlohmann::json& page_props() const { return node(0)->props; }
    const nlohmann::json& window_props() const { return window_; }
    std::size_t size() const { return nodes_.size(); }

    // Records a change the client makes itself (a typed value), before it is
    // reported to the logic.
    void set_prop(int id, const std::string& name, nlohmann::json value);
    void set_page_prop(const std::string& name, nlohmann::json value);
    void set_window_prop(const std::string& name, nlohmann::json value);

private:
    void check_descriptor(const nlohmann::json& desc) const;
    int create(const nlohmann::json& desc, int parent, const std::string& slot, Listener* l);
    void place(int id, int parent, const std::string& slot, Listener* l);
    void set_slot(int parent, const std::string& slot, const std::vector<int>& ids, Listener* l);
    void destroy(int id, Listener* l);
    void apply_checked(const nlohmann::json& msg, Listener* l);

    std::unordered_map<int, ClientNode> nodes_;
    nlohmann::json window_ = nlohmann::json::object();
};

}  // namespace tessal::ui
