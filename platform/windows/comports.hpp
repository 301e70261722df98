#pragma once
// The COM ports a Windows machine has names for: its DOS devices and the
// serial map of the registry, merged into one list in port-number order.
// The scale's port listing and device discovery both read it from here.
//   auto ports = list_com_ports({.enumerate = dos_com_devices, .registry = system_registry()});
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/registry.hpp"

namespace tessal::platform::windows {

// "COM" in any letter case followed by one digit or more.
bool is_com_name(std::string_view name);

// The COM<n> names among the system's DOS devices, upper case. Built only on
// Windows; throws std::system_error when the system cannot list them.
std::vector<std::string> dos_com_devices();

struct ListComPortsOptions {
    // The names the system's port listing gives; may throw.
    std::function<std::vector<std::string>()> enumerate = {};
    // Adds the COM names under HARDWARE\DEVICEMAP\SERIALCOMM; none: no registry step.
    std::shared_ptr<Registry> registry = nullptr;
    // Called inside the handler of a failed `enumerate` (to log it); the registry's names still come.
    std::function<void()> on_enumerate_error = {};
};
// Empty names dropped, each name once, COM ports by number first, then the
// other names by text.
std::vector<std::string> list_com_ports(const ListComPortsOptions& options);

}  // namespace tessal::platform::windows
