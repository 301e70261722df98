// The registry back end on Windows (built only there).
#include "platform/windows/registry.hpp"

#include <windows.h>

#include <stdexcept>

#include "platform/windows/wide.hpp"

namespace tessal::platform::windows {

namespace {

class Win32Key : public RegistryKey {
public:
    explicit Win32Key(HKEY key) : key_(key) {}
    ~Win32Key() override {
        if (key_) RegCloseKey(key_);
    }
    std::optional<RegistryValue> value_at(unsigned index) override {
        wchar_t name[16384];
        DWORD name_len = 16384;
        BYTE data[4096];
        DWORD data_len = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key_, index, name, &name_len, nullptr, &type, data, &data_len) != ERROR_SUCCESS)
            return std::nullopt;
        RegistryValue v{.name = narrow({name, name_len}), .text = std::nullopt};
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            auto* w = reinterpret_cast<const wchar_t*>(data);
            int len = static_cast<int>(data_len / sizeof(wchar_t));
            while (len > 0 && w[len - 1] == L'\0') --len;
            v.text = narrow({w, static_cast<std::size_t>(len)});
        }
        return v;
    }
    void close() override {
        HKEY k = key_;
        key_ = nullptr;
        if (k && RegCloseKey(k) != ERROR_SUCCESS) throw std::runtime_error("RegCloseKey failed");
    }

private:
    HKEY key_;
};

class Win32Registry : public Registry {
public:
    std::unique_ptr<RegistryKey> open_local_machine(const std::string& path) override {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            throw std::runtime_error("RegOpenKeyEx failed: " + path);
        return std::make_unique<Win32Key>(key);
    }
};

}  // namespace

std::shared_ptr<Registry> system_registry() {
    static auto registry = std::make_shared<Win32Registry>();
    return registry;
}

}  // namespace tessal::platform::windows
