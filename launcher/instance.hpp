#pragma once
// One station per data folder. The first start holds the single-instance lock
// for the life of its process; a later start on the same folder asks the
// running station to show its window and ends before it touches the folder's
// database. The request is a file in the data folder that the running station
// watches.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "client/host.hpp"
#include "services/webportal.hpp"

namespace tessal::launcher::instance {

inline constexpr const char* SHOW_REQUEST_NAME = "tessal.show";

// Whether these entry-point arguments start the station itself (not the
// developer mode, which runs no logic in this process).
bool starts_station(const client::host::Args& args);

// The data folder the logic will open, resolved before the client host sets
// anything up: the UI storage folder is put into the process environment as
// the host would put it.
std::filesystem::path resolve_data_dir(const client::host::Environment& env);

struct Claim {
    std::filesystem::path data_dir = {};
    // Held until the process ends; null when another station holds it or
    // when it could not be taken (then `error` says why).
    std::unique_ptr<services::webportal::InstanceLock> lock = nullptr;
    std::optional<std::string> error = std::nullopt;
    bool held_elsewhere() const { return !lock && !error; }
};
// Creates the data folder when missing and takes its lock.
Claim claim(const std::filesystem::path& data_dir);

// Leaves a show request for the station running on that folder.
bool request_show(const std::filesystem::path& data_dir);

// The running station's side: calls on_request on the loop for every show
// request. A request left from before the watch began is dropped.
class ShowRequestWatch {
public:
    ShowRequestWatch(asio::io_context& loop, std::filesystem::path data_dir, std::function<void()> on_request);
    ~ShowRequestWatch();
    ShowRequestWatch(const ShowRequestWatch&) = delete;
    ShowRequestWatch& operator=(const ShowRequestWatch&) = delete;
    bool watching() const { return fd_.is_open(); }

private:
    void arm();
    void drain();

    std::filesystem::path dir_;
    std::function<void()> on_request_;
    asio::posix::stream_descriptor fd_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessal::launcher::instance
