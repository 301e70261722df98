#pragma once
// The one error type of the station: what() is the already-translated text a
// user may see. The kind lets callers tell failures apart without reading it.
#include <stdexcept>
#include <string>

namespace tessal {

enum class ErrorKind {
    other,
    timeout,    // a wait ran out
    refused,    // the peer said no (connection refused, HTTP error, access denied)
    not_found,  // a file, device, printer or record is missing
    invalid,    // input that cannot be used as given
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::other)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }
    bool is_timeout() const noexcept { return kind_ == ErrorKind::timeout; }

private:
    ErrorKind kind_;
};

}  // namespace tessal
