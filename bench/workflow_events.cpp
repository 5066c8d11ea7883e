// What storing operation events costs: N events appended the way an engine's receiver appends
// them while a card is copied, timed on the appending thread (what the engine waits for) and
// until the last one is on disk (what the writer's thread spends). Beside it, the least a
// verified copy of a small file costs on the same disk (write, fsync of the file and of its
// folder), so that the two can be compared: a card of many small files must not spend longer in
// the database than in copying.
//
//     veldan_workflow_bench [DIR] [COUNT]
//
// DIR (default: the system's temporary folder) should lie on the disk the data directory uses.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "workflow/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0 || ::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    ::close(fd);
}

double copy_floor(const fs::path& folder, int count) {
    const std::string block(32 * 1024, 'x');
    const auto start = Clock::now();
    for (int n = 0; n < count; ++n) {
        const fs::path file = folder / ("F" + std::to_string(n) + ".XML");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), file.string());
        }
        ::close(fd);
        sync_path(folder, O_RDONLY | O_DIRECTORY);
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int count = argc > 2 ? std::stoi(argv[2]) : 10000;
    const fs::path work = base / ("veldan-bench-" + veldan::core::new_id());
    fs::create_directories(work / "copies");

    double append_seconds = 0;
    double events_seconds = 0;
    {
        const veldan::workflow::WorkflowDB db(work / "data");
        const std::string job = veldan::core::new_id();
        const auto start = Clock::now();
        for (int n = 0; n < count; ++n) {
            const std::string file = "AVCHD/" + std::to_string(n / 1000) + "/F" + std::to_string(n) + ".XML";
            const veldan::core::Json payload = {{"sha256", std::string(64, 'a')}, {"size", 40960}, {"elapsed_ms", 3}};
            db.event(job, "HASH", "copiado / SHA-256 conferido", file, "/srv/backup/Casamento", payload);
        }
        append_seconds = seconds_since(start);
        db.flush();
        events_seconds = seconds_since(start);
        if (db.events(job, 5000).size() != 5000 && count >= 5000) return 1;
    }
    const double copy_seconds = copy_floor(work / "copies", count);
    fs::remove_all(work);

    std::printf("events: %d in %.3f s, %.1f us each on disk; %.1f us each on the appending thread\n", count,
                events_seconds, events_seconds * 1e6 / count, append_seconds * 1e6 / count);
    std::printf("copy floor (32 KiB, fsync file and folder): %d in %.3f s, %.1f us each\n", count, copy_seconds,
                copy_seconds * 1e6 / count);
    std::printf("events / copy floor: %.2f\n", events_seconds / copy_seconds);
    return 0;
}
