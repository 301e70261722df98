#pragma once
// A stand-in for the RAW delivery of ESC/POS bytes to a Windows print queue.
// The real delivery (readiness check, job wait, the retry without page
// brackets, the direct port write) is the printing service's own and runs
// whenever no stand-in is installed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tessal::platform::windows {

class RawSpooler {
public:
    virtual ~RawSpooler() = default;
    // Delivers the job and returns its label: the queue name, or the port's
    // device path after a direct port write. Throws on failure. A back end may
    // retry only when the first attempt certainly did not reach the printer.
    virtual std::string send_win_raw(const std::string& queue, std::span<const std::uint8_t> data,
                                     const std::string& doc_name, bool wait_job) = 0;
};

// The stand-in installed by set_raw_spooler, else none.
std::shared_ptr<RawSpooler> system_raw_spooler();
void set_raw_spooler(std::shared_ptr<RawSpooler> spooler);

// Records every job and answers with the queue name.
class FakeRawSpooler : public RawSpooler {
public:
    struct Job {
        std::string queue;
        std::vector<std::uint8_t> data;
        std::string doc_name;
        bool wait_job = true;
    };
    std::string send_win_raw(const std::string& queue, std::span<const std::uint8_t> data, const std::string& doc_name,
                             bool wait_job) override;
    std::vector<Job> jobs() const;

private:
    mutable std::mutex mu_;
    std::vector<Job> jobs_;
};

}  // namespace tessal::platform::windows
