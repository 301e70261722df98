/*
 * Runs a worker in a child process: the name in argv[2] picks a function from a fixed table, which
 * gets the remaining arguments and the streams, and its result is returned to the caller.
 * worker_command writes the same layout that is_worker_child and run_worker_child read by
 * position, so the three must change together.
 */
#include "launcher/workers.hpp"

#include <map>
#include <ostream>

#include "services/printing/spoolworker.hpp"

namespace tessal::launcher::workers {

namespace {

using Worker = int (*)(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);

int win_spool_subprocess(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
    // The request comes on standard input only: extra arguments are refused.
    if (!args.empty()) {
        err << "tessal: " << WIN_SPOOL_SUBPROCESS << " takes no arguments\n";
        return EXIT_UNKNOWN_WORKER;
    }
    return services::printing::spoolworker::run_win_spool_subprocess(in, out, err);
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
    // Program, switch and name fill argv[0] to argv[2]. The size check above keeps begin() + 3 in
    // range; with exactly three entries the worker gets an empty Args.
    return it->second(Args(argv.begin() + 3, argv.end()), in, out, err);
}

}  // namespace tessal::launcher::workers
