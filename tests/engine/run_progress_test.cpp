#include "engine/run_progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace veldan::engine {
namespace {

using core::Json;

// Two copies of a 300-byte file over a run of 1000 bytes per folder: "a" read back as it is
// written, "b" left for the final check.
struct Announced {
    std::vector<Json> events;
    RunProgress progress{{"a", "b"}, {true, false}, true, 1000, [this](const Json& values) { events.push_back(values); }};
    std::uint64_t done() const { return events.back()["done"].get<std::uint64_t>(); }
    std::uint64_t of(const std::string& folder) const {
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if ((*e)["destination"] == folder) return (*e)["destination_done"].get<std::uint64_t>();
        }
        return 0;
    }
};

TEST(RunProgress, EachCopyStandsAsFarAsItsPassesOverTheFile) {
    struct Case {
        const char* name;
        std::function<void(RunProgress&)> steps;
        std::uint64_t a, b, done;
    };
    const std::vector<Case> cases = {
        // Three passes for "a", two for "b": the hash read moves both.
        {"half hashed", [](RunProgress& p) { p.hashed(150); }, 50, 75, 125},
        {"hashed, a half written", [](RunProgress& p) { p.hashed(300); p.passed(0, 150); }, 150, 150, 300},
        {"a written and read back", [](RunProgress& p) { p.hashed(300); p.passed(0, 600); }, 300, 150, 450},
        {"a retried past the file", [](RunProgress& p) { p.hashed(300); p.passed(0, 2000); }, 300, 150, 450},
        {"a over, b written", [](RunProgress& p) { p.hashed(300); p.copy_over(0); p.passed(1, 300); }, 300, 300, 600},
        {"the file failed after a was over", [](RunProgress& p) { p.hashed(10); p.copy_over(0); p.file_over(); }, 300, 300, 600},
        {"a second file begun", [](RunProgress& p) { p.file_over(); p.begin_file(100); p.hashed(30); }, 310, 315, 625},
    };
    for (const auto& c : cases) {
        Announced seen;
        seen.progress.begin_file(300);
        c.steps(seen.progress);
        EXPECT_EQ(seen.of("a"), c.a) << c.name;
        EXPECT_EQ(seen.of("b"), c.b) << c.name;
        EXPECT_EQ(seen.done(), c.done) << c.name;
        EXPECT_EQ(seen.events.back()["total"], 2000) << c.name;
    }
}

// A copy over counts once, however often its end is told.
TEST(RunProgress, ACopyOverIsCountedOnce) {
    Announced seen;
    seen.progress.begin_file(300);
    seen.progress.copy_over(0);
    seen.progress.copy_over(0);
    seen.progress.file_over();
    EXPECT_EQ(seen.of("a"), 300u);
    EXPECT_EQ(seen.done(), 600u);
}

}  // namespace
}  // namespace veldan::engine
