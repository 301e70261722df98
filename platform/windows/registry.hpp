#pragma once
// Read-only access to the Windows registry, as far as the station needs it.
// The real back end exists only on Windows; elsewhere system_registry() is none.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessal::platform::windows {

struct RegistryValue {
    std::string name;
    std::optional<std::string> text;  // set when the data is a string value
};

class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // The value at `index`; none once the enumeration reports an error (the end included).
    virtual std::optional<RegistryValue> value_at(unsigned index) = 0;
    // Throws when the key cannot be closed.
    virtual void close() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens a key under HKEY_LOCAL_MACHINE for reading; throws when it cannot.
    virtual std::unique_ptr<RegistryKey> open_local_machine(const std::string& path) = 0;
};

// The machine's registry: the real one on Windows, none elsewhere.
std::shared_ptr<Registry> system_registry();

// An in-memory registry for tests: keys by path, values in index order.
class FakeRegistry : public Registry {
public:
    std::map<std::string, std::vector<RegistryValue>> keys;
    bool fail_close = false;
    int opened = 0;
    int closed = 0;
    std::unique_ptr<RegistryKey> open_local_machine(const std::string& path) override;
};

}  // namespace tessal::platform::windows
