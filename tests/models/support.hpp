#pragma once
// Scratch folders, seed files and a log capture for the store tests.
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/logging.hpp"
#include "models/base.hpp"
#include "models/tabledata.hpp"

namespace tessal::models::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder with its own data folder (seed files) and data dir; no
// session bus, so credentials use the file key.
struct Scratch {
    fs::path root;
    fs::path data;  // seed files
    fs::path db;    // data folder of mobile.db

    explicit Scratch(bool real_seeds = true) {
        static int n = 0;
        root = fs::temp_directory_path() / ("tessal-models-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(root);
        data = root / "app" / "data";
        db = root / "database";
        fs::create_directories(data);
        if (real_seeds)
            for (const char* f : {"settings.csv", "languages.csv", "device_types.csv", "device_connection_types.csv"})
                fs::copy_file(fs::path(TESSAL_SOURCE_ROOT) / "data" / f, data / f);
        tabledata::detail::set_data_dir(data);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("HOME", root.string().c_str(), 1);
    }
    ~Scratch() {
        tabledata::detail::set_data_dir({});
        fs::remove_all(root);
    }
    void seed(const std::string& name, const std::string& text) const { write_file(data / name, text); }
    std::string db_file() const { return (db / "mobile.db").string(); }
};

// What the sqlite3 program prints for sql: the file as another process sees it.
inline std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    auto r = tessal::core::process::run({"sqlite3", db, sql}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

class CaptureHandler : public core::logging::Handler {
public:
    std::vector<core::logging::Record> records;
    std::vector<std::string> messages(int level = core::logging::INFO) {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (auto& r : records)
            if (r.level == level) out.push_back(r.message);
        return out;
    }

protected:
    void emit(const core::logging::Record& r) override {
        std::lock_guard l(m);
        records.push_back(r);
    }
    std::mutex m;
};

// Captures records of the "models" loggers while alive.
struct LogCapture {
    std::shared_ptr<CaptureHandler> handler = std::make_shared<CaptureHandler>();
    LogCapture() {
        auto& lg = core::logging::get_logger("models");
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(handler);
    }
    ~LogCapture() { core::logging::get_logger("models").remove_handler(handler); }
    std::vector<std::string> info() { return handler->messages(core::logging::INFO); }
    std::vector<std::string> warnings() { return handler->messages(core::logging::WARNING); }
};

// A scratch database on a fresh engine, with raw SQL for checking what was stored.
struct ScratchDb {
    Scratch s;
    std::shared_ptr<base::Engine> engine;
    ScratchDb() {
        fs::create_directories(s.db);
        engine = std::make_shared<base::Engine>(s.db_file());
    }
    void exec(const std::string& sql) {
        engine->write([&](base::Session& ses) { ses.exec(sql); });
    }
    // The first column of every row, joined by "|" (NULL as "NULL").
    std::string text(const std::string& sql) {
        return engine->read([&](base::Session& ses) {
            SQLite::Statement q(ses.db(), sql);
            std::string out;
            while (q.executeStep()) {
                if (!out.empty()) out += "|";
                out += q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
            }
            return out;
        });
    }
};

// The message of the "invalid" error f throws, or "<no error>".
inline std::string invalid_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
        return e.what();
    }
    return "<no error>";
}

}  // namespace tessal::models::testing
