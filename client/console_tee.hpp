#pragma once
// Copies everything the process writes to its standard output and standard
// error into a file, byte for byte and in the order written, while the same
// text still reaches the process's own standard error (the native log), line
// by line, empty lines skipped.
#include <filesystem>
#include <memory>

namespace tessal::client {

class ConsoleTee {
public:
    // Creates (truncates) the file and redirects descriptors 1 and 2 through
    // the tee. Throws tessal::Error when the file cannot be opened.
    explicit ConsoleTee(const std::filesystem::path& file);
    // Puts the streams back and writes what is still pending.
    ~ConsoleTee();
    ConsoleTee(const ConsoleTee&) = delete;
    ConsoleTee& operator=(const ConsoleTee&) = delete;

    // Returns once everything written so far is in the file.
    void sync();
    // No more writes to the file; the native log keeps getting the text.
    void close_file();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessal::client
