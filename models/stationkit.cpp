/*
 * Keeps the station's local services (printers, scales, scanners, displays) tied to their devices,
 * starts and stops them, and runs print, drawer, weighing and scan requests on them. A request
 * picks a service from the store, resolves its bound device through pick, hands the work to the
 * printing, serial or scan layer, and packs the answer into a JSON result. Device actions go
 * through invoke, which chooses the routine for the type and action; reading the scale uses that
 * same path. The set of running ids is shared between threads under running_mu_, and each change
 * to it moves the version that validates cached print setups. Services marked for automatic start
 * are started during construction or on a thread that the destructor joins.
 */
#include "models/stationkit.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/android_devices.hpp"
#include "core/device_discovery/deviceprofile.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/localtime.hpp"
#include "services/codecast.hpp"
#include "services/device_drivers/registry.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/cashbox.hpp"
#include "services/printing/dotimage.hpp"
#include "services/printing/fiscalslip.hpp"
#include "services/printing/office.hpp"
#include "services/printing/proofsheet.hpp"
#include "services/printing/receipt.hpp"
#include "services/rpc/download.hpp"
#include "services/weighport.hpp"

namespace tessal::models::stationkit {

namespace text = core::text;
using devices::Device;
using json = nlohmann::json;

namespace {

// "2026-12-15 18:40:05" in the station's time zone.
std::string local_time_text() {
    const std::tm tm = platform::local_time(std::time(nullptr));
    char buf[32];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so that
    // case gives an empty string. The format takes 19 characters, well within the 32.
    return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(buf) : std::string();
}

constexpr core::logging::ModuleLogger log{"models.stationkit"};

// The scan-broadcast receiver under the names this module uses.
void clear_scan_codes() { services::codecast::clear_codes(); }
void start_scan_listen(const services::codecast::StartListenOptions& o) { services::codecast::start_listen(o); }
void stop_scan_listen() { services::codecast::stop_listen(); }
std::optional<std::string> wait_scan_code(double timeout) { return services::codecast::wait_code(timeout); }

// A null device counts as not a broadcast device, so a caller may pass the result of a lookup that
// found nothing. Absent attributes are handed on as an empty object.
bool is_broadcast_device(const Device* d) {
    if (!d) return false;
    return core::android_devices::is_pdaservice_broadcast_device(d->identifier,
                                                                 d->attributes ? json(*d->attributes) : json::object());
}

// A null service, or one without parameters, sends JSON null to the parser, so the result then
// holds what the parser makes of null. test_scanner relies on this when no active service is bound
// to the device.
json broadcast_cfg(const LocalService* s) {
    json p = s && s->parameter ? json(*s->parameter) : json(nullptr);
    return services::codecast::broadcast_cfg_from_service_parameter(p).to_json();
}

Error not_found(const std::string& m) { return Error(m, ErrorKind::not_found); }
Error invalid(const std::string& m) { return Error(m, ErrorKind::invalid); }

// The common failure shape of the bridge actions: they catch the exception or missing choice and
// return this instead of throwing.
ServiceActionResult failure(const std::string& message) {
    ServiceActionResult r;
    r["success"] = false;
    r["message"] = message;
    return r;
}

// The serial settings without the keys that only describe them ("_source").
json reader_settings(const Json& cfg) {
    // Starts as an object, since a default json is null and settings without usable keys would
    // otherwise be passed on as null. For example, {"port":"COM3","_source":"x"} becomes
    // {"port":"COM3"}.
    json out = json::object();
    for (auto it = cfg.begin(); it != cfg.end(); ++it)
        if (!it.key().starts_with("_")) out[it.key()] = json(it.value());
    return out;
}

// The key must be tested first, because indexing a const json with a missing key is undefined. A
// port of blanks only counts as absent.
bool has_port(const json& cfg) {
    return cfg.contains("port") && text::is_set(cfg["port"]) && !text::trim(text::text_of(cfg["port"])).empty();
}

}  // namespace

// ---- helpers shared with the tests ----

std::optional<std::int64_t> detail::int_from(const json& value) {
    // JSON booleans are not numbers to is_number, so they need their own branch: true gives 1 and
    // false gives 0. Null, arrays and objects give no value.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number() || value.is_string()) return text::int_of(value);
    return std::nullopt;
}

namespace {

// The drawer output asked for by an open_cashbox payload.
std::int64_t cashbox_pin(const json& payload) {
    // A pin at the top level wins over the one in "config"; the nested one is read only when the
    // first is missing or null. {"pin":1,"config":{"pin":0}} gives 1, and {"config":{"pin":1}}
    // gives 1 as well.
    json pin = payload.is_object() && payload.contains("pin") ? payload["pin"] : json(nullptr);
    if (pin.is_null() && payload.is_object() && payload.contains("config") && payload["config"].is_object())
        pin = payload["config"].value("pin", json(nullptr));
    if (!text::is_set(pin)) return 0;
    auto v = detail::int_from(pin);
    // A value that cannot be read as an integer falls back to output 0 instead of failing the
    // request.
    if (!v) return 0;
    return *v;
}

}  // namespace

// The first key that is neither null nor an empty string gives the title, in the order of the
// list. {"filename":"","display_name":"Bill 7"} gives "Bill 7". A payload that is not an object
// contains no key and ends at the fixed title.
std::string detail::print_file_title(const json& payload) {
    for (const char* key : {"filename", "display_name", "report_name"}) {
        if (!payload.contains(key)) continue;
        const json& v = payload[key];
        if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
        return text::text_of(v);
    }
    return "dazo";
}

// ---- construction and the running set ----

LocalServices::LocalServices(devices::DeviceStore& devices, LocalServiceStore& store, settings::SettingsStore* settings,
                             LocalServicesOptions options)
    : devices_(devices), store_(store), settings_(settings), drivers_(std::move(options.drivers)) {
    // The flag is static, so the registration runs once for the process however many instances are
    // built, and concurrent constructors wait until it is done.
    static std::once_flag fiscal_once;
    std::call_once(fiscal_once, [] { services::printing::fiscalslip::register_with_receipt(); });
    // In this mode the constructor returns after the start attempts, and an exception from listing
    // the services leaves the constructor. The background mode logs it instead.
    if (!options.auto_start_in_background) {
        apply_auto_start();
        return;
    }
    // The thread uses this object's members, so it is launched in the constructor body, when they
    // are all built. The catch-all is needed because an exception that leaves a thread function
    // terminates the process.
    auto_start_thread_ = std::thread([this] {
        try {
            apply_auto_start();
        } catch (...) {
            log().exception("自动启动失败");
        }
    });
}

// The join must come before the members are destroyed, as the thread still works on the stores and
// the running set. Destroying a joinable std::thread would also terminate the process.
LocalServices::~LocalServices() { wait_auto_start(); }

void LocalServices::wait_auto_start() {
    // A thread cannot join itself, so a call made from the automatic start thread returns at once.
    // After a join the thread is no longer joinable, and a later call does nothing.
    if (auto_start_thread_.joinable() && auto_start_thread_.get_id() != std::this_thread::get_id())
        auto_start_thread_.join();
}

bool LocalServices::is_running(std::int64_t id) const {
    std::lock_guard l(running_mu_);
    return running_.count(id) > 0;
}
// Returns a copy, so callers can loop over it while calling the store or methods that take
// running_mu_ themselves.
std::set<std::int64_t> LocalServices::running_snapshot() const {
    std::lock_guard l(running_mu_);
    return running_;
}
// Gives the error text of a failed automatic start. The text stays until the service is marked
// running or stopped.
std::optional<std::string> LocalServices::auto_start_failure(std::int64_t id) const {
    std::lock_guard l(running_mu_);
    auto it = auto_start_failures_.find(id);
    if (it == auto_start_failures_.end()) return std::nullopt;
    return it->second;
}
// The insertion and the removal of an old start failure happen under one lock, so a reader taking
// the lock does not find the id in both. The counter moves even when the id was already present,
// which costs no more than a renewed print setup.
void LocalServices::mark_running(std::int64_t id) {
    std::lock_guard l(running_mu_);
    running_.insert(id);
    auto_start_failures_.erase(id);
    running_changes_.fetch_add(1, std::memory_order_acq_rel);
}
// Leaves a recorded start failure in place; stop erases that separately.
void LocalServices::unmark_running(std::int64_t id) {
    std::lock_guard l(running_mu_);
    running_.erase(id);
    running_changes_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t LocalServices::state_version() const {
    // A sum of counters that only grow: it moves when any of them does.
    std::uint64_t v = running_changes_.load(std::memory_order_acquire) + store_.engine()->writes();
    // A database engine shared by several stores is counted once. With 3 running changes and 10
    // writes on one common engine the version is 13, and a further write makes it 14. The value is
    // meant to be compared for equality, as print_setup does.
    if (devices_.engine() != store_.engine()) v += devices_.engine()->writes();
    if (settings_ && settings_->engine() != store_.engine() && settings_->engine() != devices_.engine())
        v += settings_->engine()->writes();
    return v;
}

// ---- lookups ----

std::vector<LocalService> LocalServices::list_definitions(ListDefinitionsOptions options) {
    return store_.list_services({.active_only = options.active_only});
}

// Keeps the order in which the store lists the devices, which matters because pick falls back to
// the first of them.
std::vector<Device> LocalServices::list_active(std::string_view type_identifier) {
    std::vector<Device> out;
    for (auto& d : devices_.list_devices({.active_only = true}))
        if (d.type_identifier == type_identifier) out.push_back(std::move(d));
    return out;
}

Device LocalServices::pick(std::string_view type_identifier, std::optional<std::int64_t> device_id) {
    // With a device id the choice is strict: the device must be active and of this type, or
    // not_found is thrown without trying another. Without an id, the devices bound to active
    // services of the type come first, then the first active device.
    auto candidates = list_active(type_identifier);
    if (candidates.empty()) throw not_found(text::fmt(_("No available device: %s"), type_identifier));
    if (device_id) {
        for (auto& d : candidates)
            if (d.id == *device_id) return d;
        throw not_found(text::fmt(_("Device unavailable or not of type %s: id=%s"), type_identifier, *device_id));
    }
    std::vector<LocalService> services;
    for (auto& s : store_.list_services({.active_only = true}))
        if (s.identifier == type_identifier) services.push_back(std::move(s));
    // The key puts default services first and then lower ids, as false sorts before true. Service
    // 4, not default, has the key (true, 4) and service 7, default, has (false, 7), so the device
    // of service 7 is tried first.
    std::stable_sort(services.begin(), services.end(), [](const LocalService& a, const LocalService& b) {
        return std::pair(!a.is_default, a.id) < std::pair(!b.is_default, b.id);
    });
    // A service bound to a device that is not a candidate, for instance an inactive one, is passed
    // over so that the next service can supply the device.
    for (auto& s : services) {
        if (!s.default_device_id) continue;
        for (auto& d : candidates)
            if (d.id == *s.default_device_id) return d;
    }
    return candidates.front();
}

// Because it goes through pick, the bound device must be active and its type must equal the
// service's identifier. A missing binding and an unavailable device both give not_found, the kind
// that callers tell apart from other errors.
Device LocalServices::device_for_service(const LocalService& chosen) {
    if (!chosen.default_device_id) throw not_found(text::fmt(_("Service %s has no bound device"), chosen.name));
    return pick(chosen.identifier, chosen.default_device_id);
}

// ---- print settings ----

int LocalServices::cut_feed_lines() {
    // Without a settings store the resolver is given no value and decides by itself; with one, an
    // absent setting counts as 6 before it is resolved.
    if (!settings_) return services::printing::receipt::resolve_cut_feed_lines(std::nullopt);
    auto raw = settings_->get_int("escpos_cut_feed_lines", 6);
    return services::printing::receipt::resolve_cut_feed_lines(static_cast<double>(raw));
}

double LocalServices::taxcore_qr_erode() {
    namespace fs = services::printing::fiscalslip;
    if (!settings_) return fs::resolve_qr_erode(fs::DEFAULT_QR_ERODE);
    // The store deals in text here, so the numeric default is turned into text and takes the same
    // way through the resolver as a stored value.
    return fs::resolve_qr_erode(settings_->get_param("taxcore_qr_erode", text::text_of(json(fs::DEFAULT_QR_ERODE))));
}

std::string LocalServices::escpos_fit_mode() {
    namespace di = services::printing::dotimage;
    if (!settings_) return di::resolve_fit_mode(di::DEFAULT_FIT_MODE);
    return di::resolve_fit_mode(settings_->get_param("escpos_fit_mode", std::string_view(di::DEFAULT_FIT_MODE)));
}

int LocalServices::escpos_density(EscposDensityOptions options) {
    namespace di = services::printing::dotimage;
    if (!settings_) return di::resolve_density(di::DEFAULT_DENSITY);
    // The setting for the kind of print comes first, and a missing or blank one falls through to
    // the common density. A receipt setting of "  " is therefore treated as not set, while other
    // text goes to the resolver as it stands.
    auto value = settings_->get_param(options.invoice ? "escpos_invoice_density" : "escpos_receipt_density");
    if (!value || text::trim(*value).empty()) {
        // The common density; its default goes to the store as text.
        return di::resolve_density(settings_->get_param("escpos_density", std::to_string(di::DEFAULT_DENSITY)));
    }
    return di::resolve_density(*value);
}

// ---- starting and stopping ----

void LocalServices::start(std::int64_t service_id) {
    // The service is marked running at the very end, after its checks have passed. Scales and
    // scanners need a device here; services of other types are marked without looking at one.
    auto service = store_.get_by_id(service_id);
    if (!service) throw invalid(_("Service does not exist"));
    if (!service->active) throw Error(text::fmt(_("Service is disabled: %s"), service->name));
    // Turns not_found into invalid, so to the caller of start a missing device is a bad request
    // like an unknown service. Errors of other kinds pass unchanged.
    auto bound_device = [&]() {
        try {
            return device_for_service(*service);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::not_found) throw;
            throw invalid(e.what());
        }
    };
    if (service->identifier == TYPE_SCALE) {
        // A failed restart must not leave the scale marked running on a port
        // that no longer opens.
        try {
            Device device = bound_device();
            Json cfg = serial_cfg_from_service(&*service, &device);
            if (!has_port(json(cfg))) throw invalid(_("Serial port not configured"));
            std::string opened;
            try {
                // Trying the port now makes a wrong or occupied port fail the start instead of the
                // first weighing. The descriptive underscore keys are removed before the settings
                // go to the serial layer.
                opened = services::weighport::probe_serial_port(reader_settings(cfg));
            } catch (const std::exception& e) {
                throw Error(text::fmt(_("Failed to open scale serial port: %s"), e.what()));
            }
            log().info("电子秤服务已启动 service_id=%s name=%s device_id=%s %s", service->id, service->name, device.id,
                       serial_cfg_log(cfg));
            const std::string configured = text::text_of(json(cfg["port"]));
            // The comparison ignores case, so "com3" and "COM3" agree. A real difference is only
            // logged, and the service still counts as started.
            if (text::upper(opened) != text::upper(configured))
                log().warning("电子秤试开端口与 parameter 不一致 opened=%s cfg=%s", opened, configured);
        } catch (...) {
            // The service may have been running from an earlier start, so its id is taken out
            // before the error goes on to the caller.
            unmark_running(service_id);
            throw;
        }
    } else if (service->identifier == TYPE_SCANNER) {
        // A scanner needs an available bound device even when it is not a broadcast device. The
        // listener is started for broadcast devices only; other scanners are just marked running.
        Device device = bound_device();
        if (is_broadcast_device(&device)) {
            json cfg = broadcast_cfg(&*service);
            start_scan_listen({.parameter = cfg});
            log().info("扫描广播服务已启动 service_id=%s device_id=%s action=%s", service->id, device.id,
                       cfg.value("broadcast_action", ""));
        }
    }
    mark_running(service_id);
}

void LocalServices::stop(std::int64_t service_id) {
    auto service = store_.get_by_id(service_id);
    // The id leaves the running set before the search below, otherwise the service would find
    // itself as a scanner still in use and the receiver would stay on. This also works for a
    // service that is no longer in the store.
    unmark_running(service_id);
    {
        std::lock_guard l(running_mu_);
        auto_start_failures_.erase(service_id);
    }
    if (!service || service->identifier != TYPE_SCANNER) return;
    // The broadcast receiver is shared, so it stays on while another running scanner uses a
    // broadcast device. With services 3 and 5 both running on such devices, stopping 3 returns
    // from this loop and leaves the receiver to 5.
    for (auto id : running_snapshot()) {
        auto other = store_.get_by_id(id);
        if (!other || other->identifier != TYPE_SCANNER) continue;
        std::optional<Device> d;
        try {
            d = device_for_service(*other);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::not_found) throw;
            // A running scanner whose device is gone or inactive cannot use the receiver, so it
            // does not keep it on.
            continue;
        }
        if (is_broadcast_device(&*d)) return;
    }
    try {
        if (!service->default_device_id) return;
        std::optional<Device> bound;
        // Inactive devices are searched too. device_for_service would reject a device that was
        // deactivated while its scanner ran, and the receiver would then not be stopped.
        for (auto& d : devices_.list_devices({.active_only = false}))
            if (d.id == *service->default_device_id) {
                bound = d;
                break;
            }
        if (is_broadcast_device(bound ? &*bound : nullptr)) stop_scan_listen();
    } catch (...) {
        // The service is already out of the running set, so trouble while ending the listener is
        // logged and does not reach the caller.
        log().exception("停止扫描广播监听失败 service_id=%s", service_id);
    }
}

void LocalServices::set_running(std::int64_t service_id, bool running) {
    running ? start(service_id) : stop(service_id);
}

void LocalServices::apply_auto_start() {
    for (auto& s : store_.list_services({.active_only = false})) {
        // A service without a bound device is skipped silently and leaves no failure text.
        if (!s.active || !s.auto_start || !s.default_device_id) continue;
        // The error is caught inside the loop, so one service that cannot start does not keep the
        // following ones from being tried.
        try {
            start(s.id);
        } catch (const std::exception& e) {
            log().warning("自动启动失败 service=%s name=%s: %s", s.id, s.name, e.what());
            // The lock is taken only after start has ended, since start takes the same mutex
            // through mark_running and unmark_running.
            std::lock_guard l(running_mu_);
            auto_start_failures_[s.id] = e.what();
        }
    }
}

std::vector<LocalService> LocalServices::unbind_device(std::int64_t device_id) {
    // Inactive services are included, as one disabled in the meantime may still be in the running
    // set. The returned services are as they were read, with the device id still in them; the
    // stored binding is not written here.
    std::vector<LocalService> kept;
    for (auto& s : store_.list_services({.active_only = false}))
        if (s.default_device_id && *s.default_device_id == device_id) kept.push_back(std::move(s));
    for (auto& s : kept) {
        stop(s.id);
        log().info("设备 id=%s 已从服务解绑 id=%s name=%s", device_id, s.id, s.name);
    }
    return kept;
}

// ---- bridge actions ----

LocalServices::Choice LocalServices::choose_printer(std::string_view subtype, const std::string& missing_msg) {
    // The default service wins, then the first running one, then the first in the list. With
    // service 2 running and service 5 default, 5 is chosen. The result has a device only on
    // success; otherwise its message gives the reason, so callers test the device before using the
    // service.
    Choice c;
    std::vector<LocalService> kept;
    for (auto& s : store_.list_services({.active_only = true}))
        if (s.identifier == TYPE_PRINTER && s.subtype == subtype) kept.push_back(std::move(s));
    if (kept.empty()) {
        c.message = missing_msg;
        return c;
    }
    const LocalService* chosen = nullptr;
    for (auto& s : kept)
        if (s.is_default) {
            chosen = &s;
            break;
        }
    if (!chosen)
        for (auto& s : kept)
            if (is_running(s.id)) {
                chosen = &s;
                break;
            }
    if (!chosen) chosen = &kept.front();
    c.service = *chosen;
    try {
        c.device = device_for_service(*chosen);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::not_found) throw;
        // The service stays set while the device is empty. Only a missing device becomes a
        // message; other errors go to the caller.
        c.message = e.what();
    }
    return c;
}

ServiceActionResult LocalServices::print_receipt(const json& payload) {
    return print_by_subtype(payload,
                            {.subtype = SUBTYPE_RECEIPT,
                             .label = "小票",
                             .missing_msg = _("Receipt print service not configured (printer + printer_receipt)")});
}

ServiceActionResult LocalServices::print_invoice(const json& payload) {
    return print_by_subtype(payload,
                            {.subtype = SUBTYPE_INVOICE,
                             .label = "发票",
                             .missing_msg = _("Invoice print service not configured (printer + printer_invoice)")});
}

LocalServices::PrintSetup LocalServices::print_setup(const PrintBySubtypeOptions& o, bool with_settings) {
    // Taken before the lookups: a change that lands meanwhile moves it, and
    // the next print looks again.
    const std::uint64_t version = state_version();
    // A setup is cached under one of two keys: the bare subtype for the printer choice alone, and
    // the longer one when the print settings are loaded too. An entry is used only if its version
    // equals the current one.
    const std::string plain = o.subtype, full = o.subtype + "+settings";
    std::optional<Choice> chosen;
    {
        std::lock_guard l(setup_mu_);
        // The pointer leads into the map and holds only while setup_mu_ is locked, so the results
        // are copied out before the block ends.
        auto current = [&](const std::string& k) {
            auto it = setups_.find(k);
            return it != setups_.end() && it->second.first == version ? &it->second.second : nullptr;
        };
        // The entry with the settings has the choice too.
        if (const PrintSetup* f = current(full)) return *f;
        if (const PrintSetup* p = current(plain)) {
            if (!with_settings) return *p;
            // Reusing the choice from the smaller entry saves a second printer search when only
            // the settings are still needed.
            chosen = p->choice;
        }
    }
    const std::string& key = with_settings ? full : plain;
    PrintSetup setup;
    // The lookups run without the lock, so a slow store does not hold up other prints. Two threads
    // may do the same work, and the later one replaces the entry. An exception here leaves the
    // cache as it was.
    setup.choice = chosen ? std::move(*chosen) : choose_printer(o.subtype, o.missing_msg);
    if (with_settings) {
        setup.cut_feed_lines = cut_feed_lines();
        setup.qr_erode = taxcore_qr_erode();
        setup.fit_mode = escpos_fit_mode();
        setup.density = escpos_density({.invoice = o.subtype == SUBTYPE_INVOICE});
    }
    std::lock_guard l(setup_mu_);
    // A choice without a device is cached too, so a missing printer is reported again without a
    // search until the version moves.
    setups_.insert_or_assign(key, std::pair{version, setup});
    return setup;
}

ServiceActionResult LocalServices::print_by_subtype(const json& payload, const PrintBySubtypeOptions& o) {
    // A payload of the wrong kind is thrown as a caller's error, whereas trouble with the choice,
    // the settings or the printer comes back as a result with success false.
    if (!payload.is_object()) throw invalid(_("Print payload must be an object"));
    Choice c;
    try {
        // The settings are left out at first, so a missing printer is reported before an unusable
        // setting can get in the way.
        c = print_setup(o, false).choice;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!c.device) return failure(c.message);
    core::trace::mark("printer.chosen");
    const LocalService& s = *c.service;
    const Device& d = *c.device;
    log().info("%s选用服务 service_id=%s name=%s device_id=%s device=%s conn=%s ident=%s format=%s", o.label, s.id,
               s.name, d.id, d.name, d.connection_identifier, d.identifier,
               payload.contains("format") ? payload["format"] : json("None"));
    json result;
    try {
        services::printing::receipt::PrintReceiptPayloadOptions ro{
            .device_identifier = d.identifier,
            .device_name = d.name,
            .device_connection = d.connection_identifier,
            .device_parameter = d.parameter ? json(*d.parameter) : json::object(),
            .device_attributes = d.attributes ? json(*d.attributes) : json::object(),
        };
        // A setting that cannot be used fails this print, as any fault of the job.
        const PrintSetup setup = print_setup(o, true);
        // Only the settings are taken from this second setup. If the services changed since the
        // first call, the job still goes to the device chosen then, which is the one named in the
        // log and the result.
        ro.cut_feed_lines = setup.cut_feed_lines;
        ro.taxcore_qr_erode = setup.qr_erode;
        ro.fit_mode = setup.fit_mode;
        ro.density = setup.density;
        ro.log_where = o.label;
        result = services::printing::receipt::print_receipt_payload(payload, ro);
    } catch (const std::exception& e) {
        log().warning("%s打印失败 service=%s device=%s(%s): %s", o.label, s.id, d.id, d.name, e.what());
        return failure(e.what());
    }
    ServiceActionResult out;
    out["success"] = true;
    // The renderer's own "success" is dropped, since reaching this point without an exception is
    // what counts as success. A result that is not an object adds nothing.
    if (result.is_object())
        for (auto it = result.begin(); it != result.end(); ++it)
            if (it.key() != "success") out[it.key()] = it.value();
    // The renderer's own key order: success, format, printer.
    ServiceActionResult ordered;
    ordered["success"] = true;
    for (const char* k : {"format", "printer"})
        if (out.contains(k)) ordered[k] = out[k];
    for (auto it = out.begin(); it != out.end(); ++it)
        if (!ordered.contains(it.key())) ordered[it.key()] = it.value();
    // These ids are set last and replace values of the same name from the renderer. A renderer
    // result with printer, bytes and format comes out as success, format, printer, bytes,
    // device_id, service_id.
    ordered["device_id"] = d.id;
    ordered["service_id"] = s.id;
    log().info("%s打印成功 format=%s printer=%s service=%s device=%s(%s)", o.label,
               json(ordered.value("format", json())), json(ordered.value("printer", json())), s.id, d.id, d.name);
    return ordered;
}

ServiceActionResult LocalServices::print_file(const json& payload, const PrintFileOptions& o) {
    if (!payload.is_object()) throw invalid(_("Print payload must be an object"));
    Choice c;
    try {
        // The office printer is searched anew for each file, without the cache that receipts and
        // invoices use.
        c = choose_printer(SUBTYPE_OFFICE, _("Office print service not configured (printer + printer_office)"));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!c.device) return failure(c.message);
    const LocalService& s = *c.service;
    const Device& d = *c.device;
    std::string queue;
    try {
        // Fetching the content and printing it share one try block, so a failed download and a
        // failed print both return a failure with their own text.
        auto [content, mime] =
            services::rpc::download::resolve_print_file_bytes(payload, {.base_url = o.base_url,
                                                                        .session_id = o.session_id,
                                                                        .http_user = o.http_user,
                                                                        .http_password = o.http_password,
                                                                        .insecure_ssl = o.insecure_ssl});
        queue = services::printing::office::print_office_file(content, {.mime = mime,
                                                                        .device_identifier = d.identifier,
                                                                        .device_name = d.name,
                                                                        .title = detail::print_file_title(payload)});
    } catch (const std::exception& e) {
        log().warning("printFile 失败 service=%s device=%s: %s", s.id, d.id, e.what());
        return failure(e.what());
    }
    log().info("printFile 成功 printer=%s service=%s device=%s", queue, s.id, d.id);
    ServiceActionResult r;
    r["success"] = true;
    r["printer"] = queue;
    // The job id is the same text as "printer": what the office printing call returned.
    r["data"] = {{"job_id", queue}};
    r["service_id"] = s.id;
    r["device_id"] = d.id;
    return r;
}

ServiceActionResult LocalServices::open_cashbox(const json& payload_in) {
    if (!payload_in.is_null() && !payload_in.is_object()) throw invalid(_("Cashbox payload must be an object"));
    // A null payload is treated as an empty object, so later key tests need no special case and
    // the pin becomes 0.
    const json payload = payload_in.is_null() ? json::object() : payload_in;
    Choice c;
    try {
        // The drawer is opened through the receipt printer, so the same choice rules apply:
        // default, then running, then first.
        c = choose_printer(SUBTYPE_RECEIPT,
                           _("Receipt print service not configured (printer + printer_receipt); cannot open cashbox"));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!c.device) return failure(c.message);
    const LocalService& s = *c.service;
    const Device& d = *c.device;
    const std::int64_t pin = cashbox_pin(payload);
    log().info("开钱箱 service_id=%s device=%s(%s) conn=%s pin=%s source=%s", s.id, d.id, d.name,
               d.connection_identifier, pin,
               payload.contains("source") && !payload["source"].is_null() ? payload["source"] : json("None"));
    json pulse;
    try {
        pulse = services::printing::cashbox::open_cashbox_pulse(
            {.device_identifier = d.identifier,
             .device_name = d.name,
             .device_connection = d.connection_identifier,
             .device_parameter = d.parameter ? json(*d.parameter) : json::object(),
             .pin = static_cast<double>(pin)});
    } catch (const std::exception& e) {
        log().warning("开钱箱失败 service=%s device=%s(%s): %s", s.id, d.id, d.name, e.what());
        return failure(e.what());
    }
    ServiceActionResult r;
    r["success"] = true;
    r["printer"] = pulse.value("printer", json(""));
    // The pin reported by the pulse call takes precedence over the requested one, which fills in
    // when the answer has none.
    r["pin"] = pulse.contains("pin") ? pulse["pin"] : json(pin);
    r["service_id"] = s.id;
    r["device_id"] = d.id;
    return r;
}

ServiceActionResult LocalServices::read_scale(const json& payload_in) {
    if (!payload_in.is_null() && !payload_in.is_object()) throw invalid(_("Scale payload must be an object"));
    const json payload = payload_in.is_null() ? json::object() : payload_in;
    std::optional<LocalService> chosen;
    Device device{};
    try {
        std::vector<LocalService> scales;
        for (auto& s : store_.list_services({.active_only = true}))
            if (s.identifier == TYPE_SCALE) scales.push_back(std::move(s));
        if (scales.empty())
            return failure(_("Scale service not configured; add an active scale service with a device"));
        // Here a running service comes before the default one, the reverse of the printer choice.
        // With service 3 default but idle and service 8 running, 8 is used. If neither kind
        // exists, the first active scale is taken.
        for (auto& s : scales)
            if (is_running(s.id)) {
                chosen = s;
                break;
            }
        if (!chosen)
            for (auto& s : scales)
                if (s.is_default) {
                    chosen = s;
                    break;
                }
        if (!chosen) chosen = scales.front();
        device = device_for_service(*chosen);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    std::int64_t weigh_id = device.id;
    // A readable device_id in the payload replaces the bound device for the weighing; null or
    // unreadable values leave it. The id is checked later, as weigh goes through pick, which
    // rejects a device that is inactive or not a scale.
    if (payload.contains("device_id") && !payload["device_id"].is_null())
        if (auto v = detail::int_from(payload["device_id"])) weigh_id = *v;
    log().info("读秤 service_id=%s device_id=%s name=%s", chosen->id, weigh_id, device.name);
    DeviceTestResult tested;
    try {
        tested = weigh({.device_id = weigh_id});
    } catch (const std::exception& e) {
        log().warning("读秤失败: %s", e.what());
        return failure(e.what());
    }
    std::optional<double> weight = extract_scale_weight(std::optional<Json>(tested), &device);
    if (!weight) {
        // "error" is preferred over "message". If neither is present the text stays empty and a
        // general message is used further down.
        std::string err = tested.contains("error")     ? text::text_of(tested["error"])
                          : tested.contains("message") ? text::text_of(tested["message"])
                                                       : std::string();
        // This text must match the one invoke sets when no routine handled the action, which for a
        // scale means no port was found. It is replaced by a message the user can act on.
        if (err == "driver_io_not_implemented") {
            // A stub weight must never reach a sale as if it were measured, so
            // the answer never suggests one: the scale needs its serial port.
            Device weighed = device;
            // The device is looked up again because the payload may have named another than the
            // bound one. It serves only the log entry below.
            for (auto& d : list_active(TYPE_SCALE))
                if (d.id == weigh_id) weighed = d;
            if (weighed.parameter && weighed.parameter->is_object() && weighed.parameter->contains("demo_weight"))
                log().warning("读秤 IO 未接，demo_weight 不作读数 device=%s", weighed.id);
            return failure(_("Scale has no serial port; set the port in the scale service's serial settings"));
        }
        return failure(err.empty() ? _("Scale read failed") : err);
    }
    ServiceActionResult r;
    r["success"] = true;
    r["weight"] = static_cast<double>(*weight);
    r["service_id"] = chosen->id;
    // The id actually weighed, which differs from the service's bound device when the payload
    // named another.
    r["device_id"] = weigh_id;
    r["unit"] = "kg";
    return r;
}

// ---- the device action runner ----

DeviceTestResult LocalServices::run(std::string_view type_identifier, std::string_view action, const json& payload,
                                    RunOptions options) {
    return invoke(type_identifier, action, payload, options);
}

DeviceTestResult LocalServices::print_job(const json& payload, PrintJobOptions options) {
    return run(TYPE_PRINTER, "print", payload, options);
}
// Scanning and weighing send no payload, so their results carry null under "payload".
DeviceTestResult LocalServices::scan(ScanOptions options) { return run(TYPE_SCANNER, "scan", nullptr, options); }
DeviceTestResult LocalServices::weigh(WeighOptions options) { return run(TYPE_SCALE, "weigh", nullptr, options); }

std::string LocalServices::printer_role(const Device& device, const std::string& asked) {
    // A role named by the caller comes first, then the device's own subtype, then the services
    // bound to the device, inactive ones included.
    if (!asked.empty()) return asked;
    if (!device.subtype.empty()) return device.subtype;
    std::string role;
    for (auto& s : store_.list_services({.active_only = false})) {
        if (s.identifier != TYPE_PRINTER || s.default_device_id != device.id) continue;
        // Receipt and invoice end the search at once, since they decide how the test page is sent.
        // Otherwise the first non-empty subtype is kept: a device bound to an office service and
        // then to a receipt service gives the receipt role.
        if (s.subtype == SUBTYPE_RECEIPT || s.subtype == SUBTYPE_INVOICE) return s.subtype;
        if (role.empty()) role = s.subtype;
    }
    return role;
}

DeviceTestResult LocalServices::invoke(std::string_view type_identifier, std::string_view action, const json& payload,
                                       const RunOptions& options) {
    Device device = pick(type_identifier, options.device_id);
    {
        // A type is refused only when it has services and all of them are inactive. No service at
        // all lets the action go on, and so does one active service beside an inactive one.
        bool any = false, any_active = false;
        for (auto& s : store_.list_services({.active_only = false}))
            if (s.identifier == type_identifier) {
                any = true;
                any_active = any_active || s.active;
            }
        if (any && !any_active) throw Error(text::fmt(_("Service is disabled: %s"), type_identifier));
    }
    // A driver list given at construction replaces the standard one entirely; the two are not
    // merged.
    const auto* driver = services::device_drivers::registry::match_driver(
        device.to_driver_info(), drivers_.empty() ? services::device_drivers::base::DRIVERS() : drivers_);
    if (!driver) throw Error(text::fmt(_("No matching driver: %s"), device.name));

    DeviceTestResult r;
    r["ok"] = false;
    r["action"] = std::string(action);
    r["service"] = std::string(type_identifier);
    r["device_id"] = device.id;
    r["driver"] = driver->name;
    std::optional<TestOutcome> outcome;
    // An action reaches a device only through these combinations. Others, such as "scan" on a
    // scanner that is not a broadcast device, leave the outcome empty, as does a scale without a
    // port.
    if (type_identifier == TYPE_PRINTER && (action == "print" || action == "test"))
        outcome = test_printer(device, driver->name, payload, options);
    else if (type_identifier == TYPE_SCANNER && (action == "scan" || action == "test") && is_broadcast_device(&device))
        outcome = test_scanner(device);
    else if (type_identifier == TYPE_SCALE && (action == "weigh" || action == "test")) outcome = test_scale(device);
    if (!outcome) {
        log().info("stationkit.%s device=%s driver=%s (IO 未接)", action, device.id, driver->name);
        // read_scale compares against this exact text, so a change here must be made there too.
        outcome = TestOutcome{false, "error", "driver_io_not_implemented"};
    }
    r["ok"] = outcome->ok;
    // The key depends on the outcome: "printer", "code" or "weight" on success, "error" on
    // failure.
    r[outcome->key] = std::move(outcome->value);
    r["payload"] = payload;
    return r;
}

LocalServices::TestOutcome LocalServices::test_printer(const Device& device, const std::string& driver,
                                                       const json& payload, const RunOptions& options) {
    std::string extra;
    // The extra text appears on the system's test page only; the ESC/POS page is built without it.
    if (payload.is_object() && payload.contains("text") && !payload["text"].is_null() && text::is_set(payload["text"]))
        extra = text::text_of(payload["text"]);
    try {
        namespace bc = services::printing::bytecourier;
        const bc::SendEscposRawOptions target{
            .device_identifier = device.identifier,
            .device_name = device.name,
            .device_connection = device.connection_identifier,
            .device_parameter = device.parameter ? json(*device.parameter) : json::object()};
        const std::string role = printer_role(device, options.subtype);
        // Receipt and invoice printers take ESC/POS on every road, a raw queue
        // included, where the system's document test page would come out as
        // its source text. A printer reached only by a raw road can take
        // nothing else either.
        bool escpos = role == SUBTYPE_RECEIPT || role == SUBTYPE_INVOICE;
        // The road is examined only when no role is known. An office printer therefore keeps the
        // system page even if it is reached over a raw road.
        if (!escpos && role.empty()) {
            try {
                auto road = bc::route_for(target).transport;
                escpos = road == bc::Transport::tcp || road == bc::Transport::serial || road == bc::Transport::file;
            } catch (const Error&) {
                // No raw road: the system's test page says what is missing.
            }
        }
        std::string printer;
        if (escpos) {
            namespace dp = core::device_discovery::deviceprofile;
            // A printer that got here by its raw road alone has no role and is titled as a receipt
            // printer. The page uses the same feed before the cut as real receipts, so the test
            // shows that setting too.
            auto page = services::printing::proofsheet::escpos_proofsheet(
                {.role = role == SUBTYPE_INVOICE ? "Invoice printer" : "Receipt printer",
                 .printer = device.name,
                 .address = device.identifier,
                 .printed_at = local_time_text(),
                 .paper_dots = dp::resolve_paper_dots(device.parameter, device.attributes),
                 .feed_lines = cut_feed_lines()});
            printer = bc::send_escpos_raw(page, target);
        } else {
            printer = services::printing::proofsheet::print_proofsheet(device.identifier,
                                                                       {.device_name = device.name, .extra = extra});
        }
        log().info("打印测试页成功 device=%s printer=%s driver=%s", device.id, printer, driver);
        return {true, "printer", printer};
    } catch (const std::exception& e) {
        log().warning("打印测试页失败 device=%s: %s", device.id, e.what());
        // Printing trouble becomes an outcome, so the caller of invoke gets ok false together with
        // the device and driver instead of an exception.
        return {false, "error", e.what()};
    }
}

LocalServices::TestOutcome LocalServices::test_scanner(const Device& device) {
    std::optional<LocalService> service;
    for (auto& s : store_.list_services({.active_only = true}))
        if (s.identifier == TYPE_SCANNER && s.default_device_id && *s.default_device_id == device.id) {
            service = s;
            break;
        }
    json cfg = broadcast_cfg(service ? &*service : nullptr);
    // Codes received earlier are dropped first, otherwise the wait below could return a scan made
    // before the test began.
    clear_scan_codes();
    start_scan_listen({.parameter = cfg, .wait_ready = true});
    // The listener stays on after the test, even after a timeout, so the service is marked
    // running. resume_scan_listeners then includes it, and stop can end it.
    if (service) mark_running(service->id);
    // Blocks the calling thread until a code arrives or the wait of SCAN_WAIT_SEC is over.
    auto code = wait_scan_code(SCAN_WAIT_SEC);
    if (!code) {
        log().warning("测试扫描超时 device=%s action=%s", device.id, cfg.value("broadcast_action", ""));
        return {false, "error", "scan_timeout"};
    }
    // Only the length of the code is logged, while the code itself goes back to the caller.
    log().info("测试扫描成功 device=%s code_len=%s", device.id, static_cast<long long>(code->size()));
    return {true, "code", *code};
}

std::optional<LocalServices::TestOutcome> LocalServices::test_scale(const Device& device) {
    // Only a service bound to this very device may lend its settings: the
    // port of another scale would weigh on the wrong scale.
    std::vector<LocalService> candidates;
    for (auto& s : store_.list_services({.active_only = true}))
        if (s.identifier == TYPE_SCALE && s.default_device_id && *s.default_device_id == device.id)
            candidates.push_back(std::move(s));
    // The set is copied once so that the order stays fixed during the sort; a service starting or
    // stopping in between could otherwise make the comparisons contradict each other.
    auto running = running_snapshot();
    // Running services come first, then default ones, then lower ids. Service 4, default but idle,
    // has the key (true, false, 4) and service 6, running but not default, has (false, true, 6),
    // so 6 lends its settings.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const LocalService& a, const LocalService& b) {
        return std::tuple(!running.count(a.id), !a.is_default, a.id) <
               std::tuple(!running.count(b.id), !b.is_default, b.id);
    });
    const LocalService* service = candidates.empty() ? nullptr : &candidates.front();
    // The service may be null here, in which case the device is the only source given for the
    // serial settings.
    Json cfg = serial_cfg_from_service(service, &device);
    json reader = reader_settings(cfg);
    if (has_port(reader)) {
        const std::optional<std::int64_t> sid = service ? std::optional(service->id) : std::nullopt;
        try {
            double w = services::weighport::read_latest_weight(reader);
            log().info("串口读秤 service=%s device=%s weight=%s %s", sid, device.id, w, serial_cfg_log(cfg));
            return TestOutcome{true, "weight", w};
        } catch (const std::exception& e) {
            log().warning("串口读秤失败 service=%s device=%s %s err=%s", sid, device.id, serial_cfg_log(cfg), e.what());
            // A configured port that fails is reported with its own error. The empty return below
            // is kept for a scale without a port, which invoke turns into a different text.
            return TestOutcome{false, "error", e.what()};
        }
    }
    return std::nullopt;
}

// ---- scanner listeners and shortcuts ----

services::patronscreen::DisplayResult LocalServices::test_display(TestDisplayOptions options) {
    if (!options.device_id) throw not_found(_("Service has no bound device"));
    return services::patronscreen::test_display(facade_, static_cast<long long>(*options.device_id));
}

ServiceActionResult LocalServices::enable_reader() {
    std::vector<LocalService> candidates;
    for (auto& s : store_.list_services({.active_only = true}))
        if (s.identifier == TYPE_SCANNER && s.default_device_id) candidates.push_back(std::move(s));
    // Default scanners come first, then lower ids, so the choice does not depend on the order of
    // the store's list.
    std::stable_sort(candidates.begin(), candidates.end(), [](const LocalService& a, const LocalService& b) {
        return std::pair(!a.is_default, a.id) < std::pair(!b.is_default, b.id);
    });
    for (auto& s : candidates) {
        std::optional<Device> d;
        try {
            d = device_for_service(s);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::not_found) throw;
            // A candidate whose device is unavailable is passed over, and so is one on a device
            // that does not broadcast.
            continue;
        }
        if (!is_broadcast_device(&*d)) continue;
        try {
            // For a service already marked running only the listener is started again, with its
            // current settings. Otherwise start does the full check and marks it.
            if (!is_running(s.id)) start(s.id);
            else start_scan_listen({.parameter = broadcast_cfg(&s)});
        } catch (const std::exception& e) {
            // The first scanner on a broadcast device decides the result: if it fails, later
            // candidates are not tried.
            return failure(e.what());
        }
        ServiceActionResult ok;
        ok["success"] = true;
        return ok;
    }
    return failure(_("No scanner service on a scan-broadcast device is configured"));
}

void LocalServices::resume_scan_listeners() {
    // Starts the listeners again for scanners that already count as running. It goes through the
    // running ids in ascending order, leaves the set unchanged, and skips services that were
    // deleted or lost their device.
    for (auto id : running_snapshot()) {
        auto s = store_.get_by_id(id);
        if (!s || s->identifier != TYPE_SCANNER) continue;
        std::optional<Device> d;
        try {
            d = device_for_service(*s);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::not_found) throw;
            continue;
        }
        if (is_broadcast_device(&*d)) start_scan_listen({.parameter = broadcast_cfg(&*s)});
    }
}

// Gives the display code a reduced view of the services in its own types, so it needs no access to
// the stores. An absent device binding stays absent instead of becoming 0.
std::vector<services::patronscreen::DisplayService> LocalServices::Facade::list_definitions(bool active_only) {
    std::vector<services::patronscreen::DisplayService> out;
    for (auto& s : owner_.list_definitions({.active_only = active_only}))
        out.push_back(
            {.identifier = s.identifier,
             .default_device_id = s.default_device_id ? std::optional<long long>(*s.default_device_id) : std::nullopt});
    return out;
}

// Passes on only the id and name of the active devices of the type, in the order of list_active.
std::vector<services::patronscreen::DisplayDevice> LocalServices::Facade::list_active(const std::string& type) {
    std::vector<services::patronscreen::DisplayDevice> out;
    for (auto& d : owner_.list_active(type)) out.push_back({.id = static_cast<long long>(d.id), .name = d.name});
    return out;
}

}  // namespace tessal::models::stationkit
