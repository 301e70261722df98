#include "platform/windows/spooler.hpp"

namespace tessal::platform::windows {

namespace {
std::mutex spooler_mu;
std::shared_ptr<RawSpooler> installed;
}  // namespace

std::shared_ptr<RawSpooler> system_raw_spooler() {
    std::lock_guard lock(spooler_mu);
    // The caller shares ownership, so the spooler stays alive even if another is installed during
    // a job.
    return installed;
}

void set_raw_spooler(std::shared_ptr<RawSpooler> spooler) {
    std::lock_guard lock(spooler_mu);
    installed = std::move(spooler);
}

std::string FakeRawSpooler::send_win_raw(const std::string& queue, std::span<const std::uint8_t> data,
                                         const std::string& doc_name, bool wait_job) {
    std::lock_guard lock(mu_);
    // The bytes are copied because the span only borrows them.
    jobs_.push_back({queue, std::vector<std::uint8_t>(data.begin(), data.end()), doc_name, wait_job});
    return queue;
}

std::vector<FakeRawSpooler::Job> FakeRawSpooler::jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
}

}  // namespace tessal::platform::windows
