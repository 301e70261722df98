#pragma once
// Unique names for new files and folders: Windows has no mkstemps or mkdtemp.
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>

namespace tessal::platform::windows {

// Six letters or digits, as mkdtemp and mkstemps put in place of XXXXXX.
inline std::string random_tag() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}() ^
                                     (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                                     static_cast<std::uint64_t>(GetTickCount64())};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string tag(6, 'x');
    for (auto& c : tag) c = alphabet[pick(gen)];
    return tag;
}

}  // namespace tessal::platform::windows
