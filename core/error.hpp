#pragma once
// The one error type of the station: what() is the already-translated text a
// user may see. The kind lets callers tell failures apart without reading it.
#include <exception>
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

// The text of a failure for a user's eyes: what() of an exception, else `unknown`.
inline std::string what_of(const std::exception_ptr& e, const std::string& unknown) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {}
    return unknown;
}

}  // namespace tessal
