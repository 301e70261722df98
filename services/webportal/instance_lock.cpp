// The single-instance lock: an flock on a file in the data folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;

namespace {

// The (device, inode) of instance locks this process holds.
std::mutex lock_mu;
std::set<std::pair<std::uint64_t, std::uint64_t>> own_locks;

}  // namespace

bool internal::is_own_lock(std::uint64_t dev, std::uint64_t ino) {
    std::lock_guard lock(lock_mu);
    return own_locks.count({dev, ino}) > 0;
}

InstanceLock::~InstanceLock() {
    struct stat sb {};
    if (::fstat(fd_, &sb) == 0) {
        std::lock_guard lock(lock_mu);
        own_locks.erase({sb.st_dev, sb.st_ino});
    }
    ::close(fd_);
}

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& data_dir) {
    std::string path = data_dir + "/" + INSTANCE_LOCK_NAME;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock needs no write access: a folder made read-only keeps its lock file usable.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Error(text::fmt(_("Cannot open the lock file %s: %s"), path, std::strerror(errno)), ErrorKind::other);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw Error(text::fmt(_("Cannot lock the file %s: %s"), path, std::strerror(err)), ErrorKind::other);
    }
    struct stat sb {};
    if (::fstat(fd, &sb) == 0) {
        std::lock_guard lock(lock_mu);
        own_locks.insert({sb.st_dev, sb.st_ino});
    }
    return std::make_unique<InstanceLock>(fd, path);
}

}  // namespace tessal::services::webportal
