// What the page waits for on a large job: the splash's check of the database, the bridge calls
// that draw the job list, the job's detail, its events and the first and last pages of its
// report, timed in the process that answers them, after the data directory is loaded as the
// desktop loads it at start-up. Beside each, the process's peak RSS.
//
//     LOCALAPPDATA=DIR veldan_page_calls_bench [RUNS]
//
// DIR is the LOCALAPPDATA a `veldan-cli backup` of a large card used. The newest job is the one
// asked about.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/memory.hpp"
#include "desktop/desktop_api.hpp"
#include "engine/storage.hpp"
#include "workflow/manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using veldan::core::Json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The median time of `runs` calls, failing loudly when the call does.
double median_call(veldan::desktop::DesktopAPI& api, const std::string& name, const Json& args, int runs) {
    std::vector<double> times;
    for (int n = 0; n < runs; ++n) {
        const auto start = Clock::now();
        const Json answer = api.call(name, args);
        times.push_back(seconds_since(start));
        if (!answer.value("ok", false)) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), veldan::core::json_compact(answer).c_str());
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    veldan::core::keep_memory_flat();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto start = Clock::now();
    veldan::workflow::WorkflowManager manager(veldan::engine::data_dir(), false);
    veldan::desktop::DesktopAPI api(manager);
    const double load = seconds_since(start);
    const std::vector<Json> jobs = manager.list_jobs();
    if (jobs.empty()) {
        std::fprintf(stderr, "no job in the data directory\n");
        return 1;
    }
    const std::string id = jobs.front().value("id", "");
    std::printf("%-22s %10s %10s\n", "call", "median s", "peak MiB");
    std::printf("%-22s %10.3f %10.1f\n", "load (start-up)", load, peak_mib());
    // The splash's database phase checks the whole file: its cost grows with the history.
    std::printf("%-22s %10.3f %10.1f\n", "boot banco", median_call(api, "boot", Json::array({"banco"}), 1), peak_mib());
    std::printf("%-22s %10.3f %10.1f\n", "jobs", median_call(api, "jobs", Json::array(), runs), peak_mib());
    std::printf("%-22s %10.3f %10.1f\n", "job", median_call(api, "job", Json::array({id}), runs), peak_mib());
    std::printf("%-22s %10.3f %10.1f\n", "events (200)", median_call(api, "events", Json::array({id, "todos", 200}), runs),
                peak_mib());
    std::printf("%-22s %10.3f %10.1f\n", "report (200 rows)", median_call(api, "report", Json::array({id, 0, 200}), runs),
                peak_mib());
    // The last page: a reader that walks the rows up to it would show here.
    const auto last = std::max<std::int64_t>(0, jobs.front().value("total_files", std::int64_t{0}) - 200);
    std::printf("%-22s %10.3f %10.1f\n", "report (last 200)", median_call(api, "report", Json::array({id, last, 200}), runs),
                peak_mib());
    manager.shutdown();
    return 0;
}
