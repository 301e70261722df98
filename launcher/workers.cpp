#include "launcher/workers.hpp"

#include <istream>
#include <iterator>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "core/jsonwrite.hpp"

namespace tessal::launcher::workers {

namespace {

using nlohmann::ordered_json;
using Worker = int (*)(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);

int reply(std::ostream& out, bool ok, const std::string& error, int code) {
    ordered_json r;
    r["ok"] = ok;
    if (!ok) r["error"] = error;
    out << core::jsonwrite::dumps(r, {.ensure_ascii = false}) << "\n";
    out.flush();
    return code;
}

// Reads and checks the request and answers on the last line of its output.
int win_spool_subprocess(const Args&, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ordered_json req;
    try {
        req = ordered_json::parse(input);
    } catch (const ordered_json::exception& e) {
        err << "win_spool_subprocess: the request is not JSON: " << e.what() << "\n";
        return reply(out, false, "invalid request: not JSON", 1);
    }
    if (!req.is_object() || !req.contains("printer") || !req["printer"].is_string() ||
        !req.contains("data_b64") || !req["data_b64"].is_string())
        return reply(out, false, "invalid request: printer and data_b64 are required", 1);
    if (req.contains("paged") && !req["paged"].is_boolean())
        return reply(out, false, "invalid request: paged must be true or false", 1);
    // The document goes to the Windows spooler; this build has none.
    return reply(out, false, "no Windows print spooler on this system", 1);
}

const std::map<std::string, Worker>& table() {
    static const std::map<std::string, Worker> t = {
        {WIN_SPOOL_SUBPROCESS, win_spool_subprocess},
    };
    return t;
}

}  // namespace

Args worker_command(const std::string& exe, const std::string& name) { return {exe, WORKER_SWITCH, name}; }

bool is_worker_child(const Args& argv) { return argv.size() >= 2 && argv[1] == WORKER_SWITCH; }

int run_worker_child(const Args& argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argv.size() < 3) {
        err << "tessal: " << WORKER_SWITCH << " needs a worker name\n";
        return EXIT_UNKNOWN_WORKER;
    }
    auto it = table().find(argv[2]);
    if (it == table().end()) {
        err << "tessal: unknown worker \"" << argv[2] << "\"\n";
        return EXIT_UNKNOWN_WORKER;
    }
    return it->second(Args(argv.begin() + 3, argv.end()), in, out, err);
}

}  // namespace tessal::launcher::workers
