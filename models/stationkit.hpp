#pragma once
// The runtime of the local services: which services run (in memory only), the
// device that serves a type or a service, the print settings of a job, and the
// bridge actions behind every device call of the web point of sale (receipts,
// invoices, documents, the cash drawer, the scale) and the device tests.
//
// Bridge actions return ServiceActionResult maps and let no ordinary failure
// escape; the device tests return DeviceTestResult maps and raise when the
// test cannot run at all. Every call may come from a worker thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/devices.hpp"
#include "models/settings.hpp"
#include "models/stationkit_store.hpp"
#include "services/device_drivers/base.hpp"
#include "services/patronscreen.hpp"

namespace tessal::models::stationkit {

// {"success": false, "message"} or the action's success keys, in order.
using ServiceActionResult = nlohmann::ordered_json;
// "ok", "action", "service", "device_id", "driver", one of "printer" / "code" /
// "weight" / "error", then "payload".
using DeviceTestResult = nlohmann::ordered_json;

inline constexpr double SCAN_WAIT_SEC = 15.0;

struct LocalServicesOptions {
    // Run the auto-start on a thread of its own ("stationkit-autostart") so
    // that a slow serial probe or listener start cannot hold up the first
    // window; wait_auto_start() joins it.
    bool auto_start_in_background = false;
    // The driver classes the device tests match against; empty: the registered ones.
    std::vector<const services::device_drivers::base::Driver*> drivers = {};
};
struct ListDefinitionsOptions {
    bool active_only = true;
};
struct EscposDensityOptions {
    bool invoice;
};
struct RunOptions {
    std::optional<std::int64_t> device_id = std::nullopt;
    // A printer test asked from a service: the service's subtype chooses the
    // test page. Empty: the device's own subtype, then its services', decide.
    std::string subtype = "";
};
using PrintJobOptions = RunOptions;
using ScanOptions = RunOptions;
using WeighOptions = RunOptions;
using TestDisplayOptions = RunOptions;
struct PrintFileOptions {
    std::string base_url;
    std::string session_id;
    std::string http_user = "";
    std::string http_password = "";
    bool insecure_ssl = false;  // the server's "trust self-signed certificate" choice
};
struct PrintBySubtypeOptions {
    std::string subtype;
    std::string label;
    std::string missing_msg;
};

class LocalServices {
public:
    // Runs apply_auto_start before returning (or starts it in the background).
    LocalServices(devices::DeviceStore& devices, LocalServiceStore& store, settings::SettingsStore* settings = nullptr,
                  LocalServicesOptions options = {});
    ~LocalServices();
    LocalServices(const LocalServices&) = delete;
    LocalServices& operator=(const LocalServices&) = delete;

    LocalServiceStore& store() { return store_; }
    bool is_running(std::int64_t service_id) const;
    // Why the last automatic start of a service failed; none once it was
    // started or stopped since, or when it never failed.
    std::optional<std::string> auto_start_failure(std::int64_t service_id) const;
    std::vector<LocalService> list_definitions(ListDefinitionsOptions options = {});
    std::vector<devices::Device> list_active(std::string_view type_identifier);
    // Not-found errors: "No available device: %s",
    // "Device unavailable or not of type %s: id=%s".
    devices::Device pick(std::string_view type_identifier, std::optional<std::int64_t> device_id = std::nullopt);
    // Not-found error "Service %s has no bound device", or pick's.
    devices::Device device_for_service(const LocalService& chosen);

    int cut_feed_lines();
    double taxcore_qr_erode();
    std::string escpos_fit_mode();
    int escpos_density(EscposDensityOptions options);

    // Errors: invalid "Service does not exist", other "Service is disabled: %s",
    // invalid device-choice texts, invalid "Serial port not configured",
    // other "Failed to open scale serial port: %s".
    void start(std::int64_t service_id);
    void stop(std::int64_t service_id);
    void set_running(std::int64_t service_id, bool running);
    void apply_auto_start();
    // Returns at once when the auto-start ran inline or has finished.
    void wait_auto_start();
    std::vector<LocalService> unbind_device(std::int64_t device_id);

    // A payload that is not a map (or null for the two optional ones) is
    // refused with an invalid-argument error.
    ServiceActionResult print_receipt(const nlohmann::json& payload);
    ServiceActionResult print_invoice(const nlohmann::json& payload);
    ServiceActionResult print_by_subtype(const nlohmann::json& payload, const PrintBySubtypeOptions& options);
    ServiceActionResult print_file(const nlohmann::json& payload, const PrintFileOptions& options);
    ServiceActionResult open_cashbox(const nlohmann::json& payload = nullptr);
    ServiceActionResult read_scale(const nlohmann::json& payload = nullptr);

    DeviceTestResult run(std::string_view type_identifier, std::string_view action = "test",
                         const nlohmann::json& payload = nullptr, RunOptions options = {});
    DeviceTestResult print_job(const nlohmann::json& payload, PrintJobOptions options = {});
    DeviceTestResult scan(ScanOptions options = {});
    DeviceTestResult weigh(WeighOptions options = {});
    services::patronscreen::DisplayResult test_display(TestDisplayOptions options = {});

    // {"success": true} once a scanner's listener is armed (starting the
    // service when needed); {"success": false, "message"} when no scanner
    // service on a scan-broadcast device can be armed or its start failed.
    ServiceActionResult enable_reader();
    void resume_scan_listeners();

    // What the customer display reads of this runtime.
    services::patronscreen::DisplayFacade& display_facade() { return facade_; }

private:
    class Facade : public services::patronscreen::DisplayFacade {
    public:
        explicit Facade(LocalServices& owner) : owner_(owner) {}
        std::vector<services::patronscreen::DisplayService> list_definitions(bool active_only) override;
        std::vector<services::patronscreen::DisplayDevice> list_active(const std::string& type_identifier) override;

    private:
        LocalServices& owner_;
    };

    struct Choice {
        std::optional<LocalService> service;
        std::optional<devices::Device> device;
        std::string message;  // why there is none
    };
    Choice choose_printer(std::string_view subtype, const std::string& missing_msg);
    // The printer of a subtype and, with_settings, the job settings for it, as
    // print_by_subtype uses them: kept from one print to the next while nothing
    // was written to the stores and no service started or stopped (a lookup
    // costs several queries, longer than a small receipt's raster). What
    // throws is not kept.
    struct PrintSetup {
        Choice choice;
        int cut_feed_lines = 0;
        double qr_erode = 0;
        std::string fit_mode;
        int density = 0;
    };
    PrintSetup print_setup(const PrintBySubtypeOptions& o, bool with_settings);
    // Changes whenever a stored device, service or setting or the running set may have.
    std::uint64_t state_version() const;
    DeviceTestResult invoke(std::string_view type_identifier, std::string_view action, const nlohmann::json& payload,
                            const RunOptions& options);
    // What one device test found: whether it passed, and the key and value it adds to the result.
    struct TestOutcome {
        bool ok = false;
        const char* key = "error";
        Json value = nullptr;
    };
    TestOutcome test_printer(const devices::Device& device, const std::string& driver, const nlohmann::json& payload,
                             const RunOptions& options);
    TestOutcome test_scanner(const devices::Device& device);
    // None when no port is configured for the scale.
    std::optional<TestOutcome> test_scale(const devices::Device& device);
    std::string printer_role(const devices::Device& device, const std::string& asked);
    std::set<std::int64_t> running_snapshot() const;
    void mark_running(std::int64_t id);
    void unmark_running(std::int64_t id);

    devices::DeviceStore& devices_;
    LocalServiceStore& store_;
    settings::SettingsStore* settings_;
    std::vector<const services::device_drivers::base::Driver*> drivers_;
    mutable std::mutex running_mu_;
    std::set<std::int64_t> running_;
    std::atomic<std::uint64_t> running_changes_{0};
    std::mutex setup_mu_;
    std::map<std::string, std::pair<std::uint64_t, PrintSetup>, std::less<>> setups_;
    std::map<std::int64_t, std::string> auto_start_failures_;
    Facade facade_{*this};
    std::thread auto_start_thread_;
};

namespace detail {
// Whole numbers from page values: integers stay, reals are cut toward zero,
// texts holding a whole number (blanks around it) are read.
std::optional<std::int64_t> int_from(const nlohmann::json& value);
// The job title of a printFile payload.
std::string print_file_title(const nlohmann::json& payload);
}  // namespace detail

}  // namespace tessal::models::stationkit
