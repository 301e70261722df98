/*
 * Answers discovery calls without touching any hardware: list_categories returns a copy of the
 * list given at construction, and both device queries come back empty whatever category or type
 * they are asked for.
 */
#pragma once
// The backend of platforms without discovery of their own: fixed categories,
// never a device.
#include <string>
#include <vector>

#include "core/device_discovery/backend.hpp"

namespace tessal::core::device_discovery::stub {

class StubBackend : public PlatformBackend {
public:
    explicit StubBackend(std::string platform, std::vector<types::DeviceCategory> sample_categories = {})
        : platform(std::move(platform)), sample_(std::move(sample_categories)) {}

    std::vector<types::DeviceCategory> list_categories() override { return sample_; }
    std::vector<types::DiscoveredDevice> list_devices(const std::optional<std::string>& = std::nullopt) override {
        return {};
    }
    std::vector<types::DiscoveredDevice> devices_for_app_type(const std::string&) override { return {}; }

    const std::string platform;

private:
    // Const, so the categories cannot change during the backend's life.
    const std::vector<types::DeviceCategory> sample_;
};

}  // namespace tessal::core::device_discovery::stub
