#pragma once
// The boot status the host, the boot overlay and the renderer share: which
// stage start-up is in, an error text to show, and whether the app is ready.
// Lives on the UI thread; listeners are called there, in the order added.
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tessal::client {

enum class BootStage { preparing, starting_up };

struct BootStatus {
    BootStage stage = BootStage::starting_up;
    std::optional<std::string> message;
    bool ready = false;
    bool operator==(const BootStatus&) const = default;
};

class BootStatusNotifier {
public:
    using Listener = std::function<void(const BootStatus&)>;
    const BootStatus& value() const { return value_; }
    // Tells the listeners only when the value changes.
    void set(BootStatus status);
    int listen(Listener fn);
    void unlisten(int id);

private:
    BootStatus value_;
    std::map<int, Listener> listeners_;
    int next_ = 0;
};

}  // namespace tessal::client
