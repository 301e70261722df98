// Opening the point of sale: from a real X click on the account's card on the
// station's home screen to the page's load event and two animation frames
// after it, next to a bare GTK + WebKitGTK window (bench/bare_window.cpp,
// WebKit's defaults) making a new view and loading the same address from the
// same server. Both sides in turns on one Xvfb, each in a fresh process that
// has been idle on its first screen for the same time before the trigger.
//
// The page tells the wall-clock times of its navigation start, its response,
// its load event and the second frame; the fake server stamps each request it
// reads. The breakdown puts them after the trigger, per side, as medians.
//
// usage: shell_open_bench [runs, default 3] [seconds idle before the trigger, default 3]
//        TESSAL_OPEN_SHOTS=DIR shell_open_bench   (a screenshot of each side once drawn)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/station_desk.hpp"
#include "core/desktop/gtkpane.hpp"
#include "tests/e2e/desktop.hpp"
#include "tests/fixtures/fake_dazo.hpp"

namespace fs = std::filesystem;
namespace e2e = tessal::tests::e2e;
namespace gtkpane = tessal::core::gtkpane;
using tessal::bench::read_file;
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

namespace {

constexpr double TARGET = 1.2;  // the station's time over the bare window's, at most

// Milliseconds after the trigger of each step one opening reached.
struct Opening {
    std::map<std::string, double> at;
};

double ms_between(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double epoch_ms(WallClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The drawn report received after `since`, if any.
std::optional<tessal::tests::FakeRequest> drawn_after(const tessal::tests::FakeDazo& dazo,
                                                      WallClock::time_point since) {
    for (const auto& r : dazo.requests_to("/done"))
        if (r.received >= since && r.query.count("kind") && r.query.at("kind") == "drawn") return r;
    return std::nullopt;
}

// The steps of one opening: the server's stamps of the requests after the
// trigger, then the page's own times.
Opening read_opening(const tessal::tests::FakeDazo& dazo, WallClock::time_point trigger,
                     const tessal::tests::FakeRequest& drawn) {
    Opening o;
    const double t0 = epoch_ms(trigger);
    for (const auto& r : dazo.requests()) {
        if (r.received < trigger || r.received > drawn.received) continue;
        // The station's session check and add-on probe come before the page.
        if (o.at.count("page requested")) break;
        const std::string name = r.path == "/web" ? "page requested" : "first request to the server";
        if (!o.at.count(name)) o.at[name] = ms_between(trigger, r.received);
    }
    auto page_time = [&](const char* key, const char* name) {
        if (drawn.query.count(key)) o.at[name] = std::atof(drawn.query.at(key).c_str()) - t0;
    };
    page_time("start", "navigation start");
    page_time("response", "response start");
    page_time("load", "load event");
    page_time("drawn", "two frames drawn");
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One side's median of a step, or none when no run reached it.
std::optional<double> step_median(const std::vector<Opening>& runs, const std::string& step) {
    std::vector<double> v;
    for (const Opening& o : runs)
        if (auto it = o.at.find(step); it != o.at.end()) v.push_back(it->second);
    if (v.empty()) return std::nullopt;
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 3;
    const auto idle = std::chrono::duration<double>(argc > 2 && std::atof(argv[2]) > 0 ? std::atof(argv[2]) : 3.0);
    const tessal::bench::Scratch scratch_dir("tessal-open-");
    const fs::path& scratch = scratch_dir.path;
    const fs::path failed_shot = fs::current_path() / "shell_open_bench-failed.png";
    const char* shots = std::getenv("TESSAL_OPEN_SHOTS");

    // What the station decides for itself from this machine's adapter, the bare window is given.
    gtkpane::apply_webkit_dmabuf_workaround();
    tessal::tests::FakeDazo dazo;
    dazo.set_reply("/web", tessal::tests::FakeReply::html(tessal::bench::POS_PAGE));
    e2e::Desktop desk(1600, 900, scratch / "desktop");
    std::vector<std::string> prefix;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) prefix = {"dbus-run-session", "--"};

    std::vector<Opening> station_side, bare_side;
    int missed_clicks = 0;
    for (int run = 1; run <= runs; ++run) {
        // The station on its home screen, with an account a cashier has logged in before.
        const fs::path home = scratch / ("station-" + std::to_string(run));
        auto env = tessal::bench::desk_env(desk, home);
        tessal::bench::seed_account(home, dazo);
        std::vector<std::string> station_argv = prefix;
        station_argv.push_back(TESSAL_EXE);
        {
            e2e::Child station(station_argv, env, home / "station.out", home / "station.log");
            if (!tessal::bench::wait_home(home / "station.log", 90s)) {
                std::fprintf(stderr, "the station did not show its home screen\n%s\n",
                             read_file(home / "station.log").c_str());
                return 1;
            }
            std::this_thread::sleep_for(idle);
            // The pointer is on the card before the clock starts: the click is the trigger.
            desk.xdotool(
                {"mousemove", "--sync", std::to_string(tessal::bench::CARD_X), std::to_string(tessal::bench::CARD_Y)});
            WallClock::time_point trigger{};
            bool answered = false;
            for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
                trigger = WallClock::now();
                desk.xdotool({"click", "1"});
                // A click the card took reaches the server with the session check at once.
                answered = e2e::wait_for(
                    [&] {
                        for (const auto& r : dazo.requests())
                            if (r.received >= trigger) return true;
                        return false;
                    },
                    5s, 5ms);
                if (!answered) ++missed_clicks;
            }
            std::optional<tessal::tests::FakeRequest> drawn;
            if (answered) e2e::wait_for([&] { return bool(drawn = drawn_after(dazo, trigger)); }, 90s, 5ms);
            if (!drawn) {
                desk.screenshot(failed_shot);
                std::fprintf(stderr, "the point of sale did not open (the screen: %s)\n", failed_shot.c_str());
                return 1;
            }
            station_side.push_back(read_opening(dazo, trigger, *drawn));
            if (shots) desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-station.png"));
            station.stop();
        }

        // The bare window, empty and idle for as long, then a new view loading the page.
        const fs::path bare_home = scratch / ("bare-" + std::to_string(run));
        auto bare_env = tessal::bench::desk_env(desk, bare_home);
        tessal::bench::pass_rendering_env(bare_env);
        std::vector<std::string> bare_argv = prefix;
        bare_argv.insert(bare_argv.end(), {TESSAL_BARE_WINDOW, "--on-signal", dazo.base_url() + "/web"});
        {
            e2e::Child bare(bare_argv, bare_env, bare_home / "out", bare_home / "err");
            if (!e2e::wait_for([&] { return read_file(bare_home / "out").find("ready") != std::string::npos; }, 60s,
                               20ms)) {
                std::fprintf(stderr, "the bare window did not map\n%s\n", read_file(bare_home / "err").c_str());
                return 1;
            }
            std::this_thread::sleep_for(idle);
            const pid_t bare_ui = tessal::bench::pid_named_below(bare.pid(), "bare_window");
            const WallClock::time_point trigger = WallClock::now();
            ::kill(bare_ui, SIGUSR1);
            std::optional<tessal::tests::FakeRequest> drawn;
            if (!e2e::wait_for([&] { return bool(drawn = drawn_after(dazo, trigger)); }, 90s, 5ms)) {
                desk.screenshot(failed_shot);
                std::fprintf(stderr, "the bare window did not draw the page (the screen: %s)\n%s\n",
                             failed_shot.c_str(), read_file(bare_home / "err").c_str());
                return 1;
            }
            bare_side.push_back(read_opening(dazo, trigger, *drawn));
            if (shots) desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-bare.png"));
            bare.stop();
        }
        std::printf("run %d: station %.0f ms, bare %.0f ms\n", run, station_side.back().at["two frames drawn"],
                    bare_side.back().at["two frames drawn"]);
        std::fflush(stdout);
    }

    std::printf(
        "\nmedian of %d, ms after the trigger (the station: a click on the account's card; the bare\n"
        "window: a new view told to load the same address)\n",
        runs);
    std::printf("%-30s %9s %9s\n", "", "station", "bare");
    std::vector<std::pair<double, std::string>> steps;
    {
        std::set<std::string> names;
        for (const auto* side : {&station_side, &bare_side})
            for (const Opening& o : *side)
                for (const auto& [name, ms] : o.at) names.insert(name);
        for (const std::string& n : names)
            steps.push_back({step_median(station_side, n).value_or(step_median(bare_side, n).value_or(0)), n});
        std::sort(steps.begin(), steps.end());
    }
    for (const auto& [order, step] : steps) {
        auto cell = [&](const std::vector<Opening>& side) {
            char buf[32];
            if (auto m = step_median(side, step)) std::snprintf(buf, sizeof buf, "%9.0f", *m);
            else std::snprintf(buf, sizeof buf, "%9s", "-");
            return std::string(buf);
        };
        std::printf("%-30s %s %s\n", step.c_str(), cell(station_side).c_str(), cell(bare_side).c_str());
    }
    if (missed_clicks) std::printf("(%d click(s) the card did not take, each clicked again)\n", missed_clicks);
    const double station_ms = step_median(station_side, "two frames drawn").value_or(0);
    const double bare_ms = step_median(bare_side, "two frames drawn").value_or(0);
    const double ratio = bare_ms > 0 ? station_ms / bare_ms : 0;
    std::printf("card click to the point of sale drawn: %.2fx the bare window (target <= %.1fx: %s)\n", ratio, TARGET,
                ratio > 0 && ratio <= TARGET ? "met" : "NOT met");
    return 0;
}
