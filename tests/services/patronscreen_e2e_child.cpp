// Station side of the end-to-end display test: opens the test page on the
// display device through the real browser, reports, waits to be told to quit,
// then returns from main so that the exit hook closes the display.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/logging.hpp"
#include "services/patronscreen.hpp"

namespace ps = tessal::services::patronscreen;

namespace {
struct Facade : ps::DisplayFacade {
    std::vector<ps::DisplayService> list_definitions(bool) override { return {{"display", std::nullopt}}; }
    std::vector<ps::DisplayDevice> list_active(const std::string&) override { return {{3, "Customer display"}}; }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto& log = tessal::core::logging::get_logger("services.patronscreen");
    log.set_level(tessal::core::logging::INFO);
    log.add_handler(std::make_shared<tessal::core::logging::ConsoleHandler>());
    Facade facade;
    nlohmann::json report;
    auto monitors = nlohmann::json::array();
    for (const auto& m : ps::list_monitors())
        monitors.push_back({{"left", m.left},
                            {"top", m.top},
                            {"width", m.width},
                            {"height", m.height},
                            {"primary", m.primary},
                            {"name", m.name}});
    report["monitors"] = monitors;
    report["result"] = ps::test_display(facade, 3);
    std::ofstream(std::string(argv[1]) + ".tmp") << report.dump();
    std::filesystem::rename(std::string(argv[1]) + ".tmp", argv[1]);
    for (int i = 0; i < 600 && !std::filesystem::exists(argv[2]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
