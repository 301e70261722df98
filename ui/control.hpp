#pragma once
// The base of every control the logic describes to the UI client: an id, a
// type name, a property map, named child slots and event handlers. Changes stay
// on the logic side until `update()` (of the control or of its page) sends the
// difference to the client.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tessal::ui {

using json = nlohmann::json;

class Page;
class Control;
using ControlPtr = std::shared_ptr<Control>;

// What a handler receives. `data` is the event's payload as the client sent it.
struct Event {
    ControlPtr control;  // null for page and window events
    std::string name;    // "click", "change", "page_started", …
    json data;
    Page* page = nullptr;

    // The payload as text: a string as it is, null as "", anything else as JSON.
    std::string text() const;
};
using Handler = std::function<void(Event&)>;

// One lock guards every control and page of the process: workers may set
// properties while the UI loop reads them. It is recursive so that handlers
// and helpers may nest freely.
std::recursive_mutex& tree_mutex();

class Control : public std::enable_shared_from_this<Control> {
public:
    explicit Control(std::string type);
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    int id() const { return id_; }
    const std::string& type() const { return type_; }

    // Properties (sent to the client). Setting null removes the property.
    json get(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, json value);
    void unset(std::string_view name) { set(name, nullptr); }
    // Sets every member of a JSON object, e.g. a shared field style.
    void set_props(const json& object);
    json props() const;

    template <class T>
    std::optional<T> get_as(std::string_view name) const {
        json v = get(name);
        if (v.is_null()) return std::nullopt;
        try {
            return v.get<T>();
        } catch (const json::exception&) {
            return std::nullopt;
        }
    }
    template <class T>
    T get_or(std::string_view name, T fallback) const {
        auto v = get_as<T>(name);
        return v ? std::move(*v) : std::move(fallback);
    }

    // Child slots: "controls", "content", "actions", … A control has one place:
    // putting it into a slot takes it out of the slot it was in before.
    std::vector<ControlPtr> slot(std::string_view name) const;
    void set_slot(std::string_view name, std::vector<ControlPtr> children);
    ControlPtr child(std::string_view name) const;        // first of the slot
    void set_child(std::string_view name, ControlPtr c);  // null empties the slot
    void append(std::string_view name, ControlPtr c);
    void insert(std::string_view name, std::size_t index, ControlPtr c);
    bool remove_child(const ControlPtr& c);
    std::vector<std::string> slot_names() const;
    ControlPtr parent() const;
    std::string parent_slot() const;

    // Event handlers by event name without the "on_" ("click", "change").
    void on(std::string_view event, Handler h);
    Handler handler(std::string_view event) const;
    std::vector<std::string> event_names() const;

    // Free for the logic; never sent.
    std::any data;

    // The page this control is shown on, or null while it is not mounted.
    Page* page() const;
    // Sends this control's changes and those of its subtree. Callable from any
    // thread; off the UI loop it is carried out there. Throws std::logic_error
    // when the control is not mounted.
    void update();
    // Calls a method of the control on the client and waits for its result.
    // Runs on the UI loop; fails with ui::MethodError when the client reports
    // an error, with std::logic_error when the control is not mounted.
    asio::awaitable<json> invoke(std::string method, json args = json::object());

protected:
    // A subclass may present itself under another type name (a web view that
    // the client draws as the generic one).
    void set_type(std::string type) { type_ = std::move(type); }

private:
    friend class Page;
    void detach_from_parent_locked();
    void adopt_locked(const ControlPtr& c, std::string_view slot);

    int id_;
    std::string type_;
    json props_ = json::object();
    std::map<std::string, std::vector<ControlPtr>, std::less<>> slots_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::weak_ptr<Control> parent_;
    std::string parent_slot_;
    Page* page_ = nullptr;  // set while mounted on the client
};

// Holds a control without owning it, so that handlers may name a control that
// (through its children) owns the handler itself without a reference cycle.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(const std::shared_ptr<T>& p) : p_(p) {}  // NOLINT: implicit on purpose
    Ref& operator=(const std::shared_ptr<T>& p) {
        p_ = p;
        return *this;
    }
    std::shared_ptr<T> current() const { return p_.lock(); }
    std::shared_ptr<T> operator->() const {
        auto p = p_.lock();
        if (!p) throw std::logic_error("ui::Ref: the control is gone");
        return p;
    }
    explicit operator bool() const { return !p_.expired(); }

private:
    std::weak_ptr<T> p_;
};

// A method of a control failed on the client (for example a script error).
class MethodError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tessal::ui
