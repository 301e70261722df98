/*
 * Gives each translation test its own application folder and a clean module state for as long as a
 * LingokitRoot lives. The constructor saves and clears the language variables, redirects the root,
 * resets the module and hooks a LogCapture into its logger; the destructor unhooks it, puts the
 * variables back and resets again. In between, a test writes languages.csv and catalogues below
 * root(), calls the module and reads log(). The free functions build catalogue text and have
 * msgfmt judge a file.
 */
#pragma once
// A scratch application root for the translation tests: PELMAR_APP_ROOT points
// at it, the language variables are cleared and the module starts afresh.
#include <memory>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/core/scratch_env.hpp"

namespace tessal::testing {

struct LogCapture : core::logging::Handler {
    std::vector<std::string> messages;
    void emit(const core::logging::Record& r) override { messages.push_back(r.message); }
    // The whole message must match, path and count included; a part of it is not enough.
    bool has(const std::string& text) const {
        for (const auto& m : messages)
            if (m == text) return true;
        return false;
    }
};

class LingokitRoot {
public:
    LingokitRoot() {
        for (const char* name : {"PELMAR_LANG", "LANG"}) {
            // The value is copied before unsetenv, which may invalidate the pointer getenv
            // returned. An unset variable is kept as nullopt, distinct from one set to an empty
            // string.
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ScratchEnv::set("PELMAR_APP_ROOT", root().string());
        std::filesystem::create_directories(root() / "data");
        core::translation::lingokit::detail::reset_for_tests();
        log_ = std::make_shared<LogCapture>();
        auto& logger = core::logging::get_logger("core.translation.lingokit");
        // At DEBUG level, messages of low severity reach the capture as well.
        logger.set_level(core::logging::DEBUG);
        logger.add_handler(log_);
    }
    ~LingokitRoot() {
        // The logger shares ownership of the handler, so without this it would go on collecting
        // messages after the test.
        core::logging::get_logger("core.translation.lingokit").remove_handler(log_);
        for (const auto& [name, value] : saved_) ScratchEnv::set(name.c_str(), value);
        core::translation::lingokit::detail::reset_for_tests();
    }

    std::filesystem::path root() const { return env_.dir() / "app"; }
    std::filesystem::path lingokit() const { return root() / "lingokit"; }
    void languages_csv(const std::string& text) const { write_file(root() / "data" / "languages.csv", text); }
    void po(const std::string& name, const std::string& text) const { write_file(lingokit() / name, text); }
    const LogCapture& log() const { return *log_; }

private:
    // Declared first, so the folder exists before the constructor body uses root() and goes last.
    ScratchEnv env_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::shared_ptr<LogCapture> log_;
};

// A catalogue text with the given entries, in the form the writer produces.
inline std::string catalogue(const std::map<std::string, std::string>& entries, const std::string& lang = "") {
    return core::translation::lingokit::detail::format_po(entries, {.lang = lang});
}

// GNU gettext's verdict on a catalogue file: empty when it passes.
inline std::string msgfmt_check(const std::filesystem::path& file) {
    auto r = core::process::run({"msgfmt", "--check", "-o", "/dev/null", file.string()});
    // A msgfmt that cannot start also gives a non-empty text, so a machine without it fails the
    // test.
    if (!r.started) return "msgfmt did not start: " + r.start_error;
    return r.exit_code == 0 ? std::string() : r.err + r.out;
}

}  // namespace tessal::testing
