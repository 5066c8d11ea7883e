/*
 * Fills the header of a new generation from the clock, the host and the release file, with fixed
 * texts standing in when the host name or version cannot be read.
 */
#include "reports/mhl_creator.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <vector>

#include "core/release.hpp"
#include "core/time.hpp"

namespace veldan::reports {
namespace {

// audit_history joins the patterns of all readable generation headers, so one removed here still
// applies where an older generation lists it.
const std::vector<std::string> IGNORED = {
    ".DS_Store", "ascmhl", "ascmhl/", "VELDAN_REPORT*.json", "VELDAN_RELATORIO_*.pdf",
    "*.veldan-partial-*", "*.veldan-divergente-*", "*.tmp-*",
};

std::string host_name() {
    char name[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (gethostname(name, sizeof name - 1) != 0) return "desconhecido";
    return name;
}

std::string tool_version() {
    try {
        return core::read_release(core::resource(core::RELEASE_FILE)).version;
    } catch (const std::exception&) {
        return "desenvolvimento";
    }
}

}  // namespace

GenerationHeader new_generation(std::string_view tool, std::string_view process, const std::string& author,
                          const std::string& location) {
    GenerationHeader g;
    g.created = core::timestamp();
    g.hostname = host_name();
    g.tool = std::string(tool);
    g.tool_version = tool_version();
    g.author = author;
    g.location = location;
    g.process = std::string(process);
    g.ignore = IGNORED;
    return g;
}

std::string modified_text(std::int64_t modified_ns) {
    using namespace std::chrono;
    // The clock's tick may be coarser than a nanosecond; the cast drops the excess toward zero.
    const auto since_epoch = duration_cast<system_clock::duration>(nanoseconds(modified_ns));
    return core::format_timestamp(system_clock::time_point(since_epoch));
}

}  // namespace veldan::reports
