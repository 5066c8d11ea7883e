// A job's report section as the record holds it: the rows wait out of memory and come back
// whole, byte for byte, for whoever needs them.
#include "workflow/stored_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "engine/engine.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow {
namespace {

using core::Json;

// A report of `count` files copied to one folder; large enough to wait on disk from a few
// hundred files on.
Json report(std::size_t count, const std::string& root = "/mnt/a/Evento") {
    Json files = Json::array();
    Json inventory = Json::array();
    for (std::size_t n = 0; n < count; ++n) {
        const std::string name = "DCIM/ação_" + std::to_string(n) + ".JPG";
        files.push_back(Json{{"relative", name},
                             {"size", n},
                             {"modified_ns", 1'700'000'000'123'456'789LL},
                             {"sha256", std::string(64, 'a')},
                             {"destinations", Json{{root, Json{{"status", "copiado / SHA-256 conferido"},
                                                               {"error", ""},
                                                               {"elapsed_ms", 1},
                                                               {"verified_sha256", std::string(64, 'a')},
                                                               {"pending_check", false}}}}}});
        inventory.push_back(Json{{"relative", name}, {"size", n}, {"modified_ns", 1}});
    }
    return Json{{"format_version", 1},
                {"state", "CONCLUÍDO E VERIFICADO"},
                {"prepared_destinations", Json::array({root})},
                {"files", files},
                {"inventory", inventory},
                {"total_files", count}};
}

TEST(StoredReport, HoldsTheSectionWithoutItsRowsAndGivesItBackWhole) {
    const struct {
        const char* name;
        Json section;
    } cases[] = {
        {"small report", report(3)},
        {"large report", report(3000)},
        {"set of reports", Json{{"state", "x"}, {"reports", Json::array({report(2000, "/b"), report(1, "/c")})}}},
        {"no report yet", Json::object()},
        {"two folders, a pending and a renamed copy, a folder not prepared",
         Json{{"prepared_destinations", Json::array({"/e", "/f", "/g"})},
              {"files", Json::array({Json{{"destinations", Json{{"/e", Json{{"pending_check", true}}},
                                                                 {"/f", Json{{"target", "a (1).JPG"},
                                                                             {"verified_sha256", "ab"}}},
                                                                 {"/h", Json{{"verified_sha256", "ab"}}}}}},
                                     Json{{"destinations", "nenhum"}}})},
              {"inventory", Json::array()},
              {"total_files", 2}}},
        {"a set with a null report and a failed row",
         Json{{"state", "x"},
              {"reports", Json::array({nullptr, Json{{"prepared_destinations", Json::array({"/d"})},
                                                     {"files", Json::array({Json{{"destinations",
                                                                                  Json{{"/d", Json{{"status", "ERRO"},
                                                                                                   {"error", "e"}}}}}}})},
                                                     {"inventory", Json::array({1, 2})},
                                                     {"total_files", 1}}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredReport stored(c.section);
        EXPECT_EQ(stored.whole(), c.section);
        EXPECT_EQ(stored.text(), core::json_compact(c.section));
        for (const Json* one : reports_of(*stored)) {
            EXPECT_EQ(one->at("files"), Json::array());
            EXPECT_EQ(one->at("inventory"), Json::array());
            EXPECT_TRUE(one->contains("total_files")) << "every other member stays";
        }
        EXPECT_EQ(reports_of(*stored).size(), reports_of(c.section).size());
        // Each report's rows come back one at a time, in order, whether the section waits on
        // disk or in memory.
        const auto rows_of = [&](std::optional<std::size_t> place, const std::string& list) {
            Json read = Json::array();
            stored.rows(place, list)([&](const Json& row) { read.push_back(row); });
            return read;
        };
        const bool one_report = reports_of(c.section).size() == 1 && reports_of(c.section).front() == &c.section;
        for (const std::string list : {"files", "inventory"}) {
            EXPECT_EQ(rows_of(std::nullopt, list), one_report ? c.section[list] : Json::array()) << list;
            const Json& set = c.section.contains("reports") ? c.section["reports"] : Json::array();
            for (std::size_t place = 0; place < set.size(); ++place) {
                const bool has = set[place].is_object() && set[place].contains(list);
                EXPECT_EQ(rows_of(place, list), has ? set[place][list] : Json::array()) << list << " " << place;
            }
        }
        const StoredReport copy = stored;
        EXPECT_TRUE(copy.same_as(stored));
        // Read from its text, as the database keeps it, one row at a time: whole, or handed
        // over in pieces that cut through names and numbers.
        const std::string text = core::json_compact(c.section);
        const StoredReport from_pieces = StoredReport::from_pieces(text.size(), [&](const auto& sink) {
            for (std::size_t at = 0; at < text.size(); at += 1000) sink(std::string_view(text).substr(at, 1000));
        });
        for (const StoredReport& loaded : {StoredReport::from_text(text), from_pieces}) {
            EXPECT_EQ(*loaded, *stored);
            EXPECT_EQ(loaded.text(), stored.text());
            ASSERT_EQ(loaded.counts().size(), stored.counts().size());
            for (std::size_t n = 0; n < loaded.counts().size(); ++n) {
                EXPECT_TRUE(loaded.counts()[n] == stored.counts()[n]) << loaded.counts()[n].root;
            }
        }
        EXPECT_EQ(StoredReport(c.section), stored) << "an equal section made anew";
    }
    // A direct copy's set made of the reports of its engines is the set made whole, whether
    // its parts wait on disk or in memory.
    const std::vector<std::vector<Json>> sets = {
        {report(2000, "/b"), report(1, "/c")}, {report(1, "/b"), report(2, "/c")}, {report(1500, "/b")}, {}};
    for (const auto& parts : sets) {
        SCOPED_TRACE(parts.size());
        const Json whole_set = Json{{"state", "CONCLUÍDO E VERIFICADO"}, {"reports", parts}};
        std::vector<StoredReport> stored_parts(parts.begin(), parts.end());
        const StoredReport made = StoredReport::set(engine::ReportState::verified, stored_parts);
        EXPECT_EQ(made.text(), core::json_compact(whole_set));
        EXPECT_EQ(made.whole(), whole_set);
        EXPECT_EQ(*made, *StoredReport(whole_set));
        ASSERT_EQ(made.counts().size(), parts.size());
        if (!parts.empty()) {
            EXPECT_EQ(made.counts().back().root, parts.size() == 1 ? "/b" : "/c");
        }
    }

    const StoredReport large(report(3000));
    ASSERT_EQ(large.counts().size(), 1U);
    EXPECT_EQ(large.counts()[0].root, "/mnt/a/Evento");
    EXPECT_EQ(large.counts()[0].verified, 3000U);
    EXPECT_NE(StoredReport(report(2999)), large);
    EXPECT_EQ(StoredReport(Json(nullptr)).whole(), Json::object());
}

// An engine run's report is taken from the rows the run left on disk, never built whole, and
// is held exactly as the whole report would be, whether it is small enough to keep in memory or
// written out as it is made.
TEST(StoredReport, AnEngineRunsReportIsHeldAsItsWholeReport) {
    for (const int count : {2, 400}) {
        SCOPED_TRACE(count);
        veldan::testing::TempDir tree;
        const veldan::testing::EnvVar data("LOCALAPPDATA", (tree / "appdata").string());
        for (int n = 0; n < count; ++n) {
            veldan::testing::write_file(tree / "card" / ("IMG_" + std::to_string(n) + ".JPG"), "x");
        }
        std::filesystem::create_directories(tree / "a");
        std::filesystem::create_directories(tree / "b");
        engine::BackupConfig cfg;
        cfg.source = (tree / "card").string();
        cfg.destinations = {(tree / "a").string(), (tree / "b").string()};
        cfg.folder_name = "Evento";
        cfg.deferred_check = {(tree / "b").string()};
        engine::BackupEngine engine;
        const engine::BackupReport run = engine.run_report(cfg);
        const Json whole = run.whole();
        const StoredReport stored(run);
        const StoredReport expected(whole);
        EXPECT_EQ(stored.text(), core::json_compact(whole));
        EXPECT_EQ(stored.whole(), whole);
        EXPECT_EQ(*stored, *expected);
        ASSERT_EQ(stored.counts().size(), 2U);
        for (std::size_t n = 0; n < 2; ++n) {
            EXPECT_EQ(stored.counts()[n].root, expected.counts()[n].root);
            EXPECT_EQ(stored.counts()[n].verified, expected.counts()[n].verified);
            EXPECT_EQ(stored.counts()[n].pending, expected.counts()[n].pending);
        }
        EXPECT_EQ(stored.counts()[0].verified, static_cast<std::uint64_t>(count));
        EXPECT_EQ(stored.counts()[1].pending, static_cast<std::uint64_t>(count));
    }
}

}  // namespace
}  // namespace veldan::workflow
