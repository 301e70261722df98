/*
 * Serves registry keys from an in-memory map, counting opens and closes, and gives no system
 * registry outside Windows.
 */
#include "platform/windows/registry.hpp"

#include <stdexcept>

namespace tessal::platform::windows {

namespace {

class FakeKey : public RegistryKey {
public:
    // The key refers back to its registry to count the close, so the registry must outlive it.
    FakeKey(FakeRegistry& owner, std::vector<RegistryValue> values) : owner_(owner), values_(std::move(values)) {}
    std::optional<RegistryValue> value_at(unsigned index) override {
        if (index >= values_.size()) return std::nullopt;
        return values_[index];
    }
    void close() override {
        // Counted before the throw, so a failing close shows up too.
        ++owner_.closed;
        if (owner_.fail_close) throw std::runtime_error("registry key close failed");
    }

private:
    FakeRegistry& owner_;
    std::vector<RegistryValue> values_;
};

}  // namespace

std::unique_ptr<RegistryKey> FakeRegistry::open_local_machine(const std::string& path) {
    auto it = keys.find(path);
    if (it == keys.end()) throw std::runtime_error("registry key not found: " + path);
    ++opened;
    // The key gets its own copy of the values; later changes to the map do not reach it.
    return std::make_unique<FakeKey>(*this, it->second);
}

#ifndef _WIN32
std::shared_ptr<Registry> system_registry() { return nullptr; }
#endif

}  // namespace tessal::platform::windows
