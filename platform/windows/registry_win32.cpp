// The registry back end on Windows (built only there).
#include "platform/windows/registry.hpp"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/windows/wide.hpp"

namespace tessal::platform::windows {

namespace {

// Owns one open HKEY. Whichever comes first, close() or the destructor, closes it; only close()
// reports a failure.
class Win32Key : public RegistryKey {
public:
    explicit Win32Key(HKEY key) : key_(key) {}
    ~Win32Key() override {
        if (key_) RegCloseKey(key_);
    }
    std::optional<RegistryValue> value_at(unsigned index) override {
        // Value names are at most 16383 characters; the data buffer grows to
        // what the value needs, up to MAX_DATA. A larger value is listed
        // without its text.
        constexpr DWORD MAX_DATA = 1 << 20;
        // One more than the longest name, for the terminator.
        std::vector<wchar_t> name(16384);
        std::vector<BYTE> data(4096);
        DWORD name_len = 0, data_len = 0, type = 0;
        LSTATUS rc = ERROR_MORE_DATA;
        while (rc == ERROR_MORE_DATA) {
            // Both lengths are overwritten by the call, so they are set back to the full buffer
            // sizes before each try.
            name_len = static_cast<DWORD>(name.size());
            data_len = static_cast<DWORD>(data.size());
            rc = RegEnumValueW(key_, index, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
            if (rc != ERROR_MORE_DATA) break;
            // On ERROR_MORE_DATA data_len holds the size needed. A value of 6000 bytes fails
            // against the first 4096, then fits after the resize. When the reported size already
            // fits, growing would change nothing and the loop would not end.
            if (data_len <= data.size() || data_len > MAX_DATA) {
                // Too large to read, or it grows with every try: its name alone.
                name_len = static_cast<DWORD>(name.size());
                rc = RegEnumValueW(key_, index, name.data(), &name_len, nullptr, &type, nullptr, nullptr);
                if (rc != ERROR_SUCCESS) return std::nullopt;
                return RegistryValue{.name = narrow({name.data(), name_len}), .text = std::nullopt};
            }
            data.resize(data_len);
        }
        if (rc != ERROR_SUCCESS) return std::nullopt;
        RegistryValue v{.name = narrow({name.data(), name_len}), .text = std::nullopt};
        // Other types, numbers and multi-strings among them, are listed with their name but no
        // text.
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            auto* w = reinterpret_cast<const wchar_t*>(data.data());
            // data_len counts bytes and may or may not include a terminator. "COM3" stored with
            // one is 10 bytes, 5 characters, and 4 after the trimming.
            std::size_t len = data_len / sizeof(wchar_t);
            while (len > 0 && w[len - 1] == L'\0') --len;
            v.text = narrow({w, len});
        }
        return v;
    }
    void close() override {
        HKEY k = key_;
        // Cleared before the call, so a failed close is not tried again by the destructor and a
        // second close() does nothing.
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
    // Created on the first call and shared by all callers afterwards.
    static auto registry = std::make_shared<Win32Registry>();
    return registry;
}

}  // namespace tessal::platform::windows
