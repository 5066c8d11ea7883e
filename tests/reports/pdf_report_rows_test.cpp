// The client PDF laid out from each report's head and a stream of its rows, the way a stored
// report of a large card hands them out: the very file the whole document gives, with each
// report's rows read a fixed number of times however many backup folders it has, and pages that
// go to the file as they are drawn.
#include "reports/pdf_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job_report_fixture.hpp"
#include "support/temp_dir.hpp"

namespace veldan::reports {
namespace {

using core::Json;
using veldan::testing::TempDir;
using namespace veldan::reports::testing;

constexpr std::array<const char*, 2> SECTIONS = {"primary", "secondary"};

// A document split the way a stored section keeps it: every report's members in memory with its
// `files` emptied, its rows apart and handed out as a stream that counts how often it is read.
class SplitDocument {
public:
    explicit SplitDocument(const Json& doc) : job_(doc.at("job")) {
        for (std::size_t s = 0; s < SECTIONS.size(); ++s) {
            heads_[s] = doc.at(SECTIONS[s]);
            split(heads_[s], {s, std::nullopt});
            if (!heads_[s].contains("reports")) continue;
            for (std::size_t place = 0; place < heads_[s]["reports"].size(); ++place) {
                split(heads_[s]["reports"][place], {s, place});
            }
        }
    }

    const Json& job() const { return job_; }

    std::vector<EngineReport> reports() {
        std::vector<EngineReport> out;
        for (std::size_t s = 0; s < SECTIONS.size(); ++s) {
            const auto rows = [this, s](std::optional<std::size_t> place) -> core::Rows {
                Stream& stream = streams_.at({s, place});
                return [&stream](const core::RowVisitor& visit) {
                    ++stream.reads;
                    for (const Json& row : stream.rows) visit(row);
                };
            };
            for (EngineReport& report : section_reports(heads_[s], rows)) out.push_back(std::move(report));
        }
        return out;
    }

    // How often each report's rows were read, in the order of the reports.
    std::vector<int> reads() const {
        std::vector<int> out;
        for (const auto& [place, stream] : streams_) out.push_back(stream.reads);
        return out;
    }
    void forget_reads() {
        for (auto& [place, stream] : streams_) stream.reads = 0;
    }

private:
    using Place = std::pair<std::size_t, std::optional<std::size_t>>;
    struct Stream {
        Json rows;
        int reads = 0;
    };

    void split(Json& report, const Place& place) {
        if (!report.is_object() || !report.contains("files") || report["files"].is_null()) return;
        streams_[place].rows = std::exchange(report["files"], Json::array());
    }

    Json job_;
    std::array<Json, 2> heads_;
    // Ordered as the reports are: by section, the section itself before its `reports`.
    std::map<Place, Stream> streams_;
};

Json with_target(Json outcome, const std::string& target) {
    outcome["target"] = target;
    return outcome;
}

// A primary copy stored under a conflict name, found again under that name by a distribution
// that failed one copy; a file of the job no report reached.
Json master_document() {
    Json primary_rows = all_verified({"/p/Evento"}, 3);
    primary_rows[1]["destinations"]["/p/Evento"] = with_target(verified_copy(hash_of(1)), "DCIM/IMG_1001_1.JPG");
    Json copies = Json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string relative = i == 1 ? "DCIM/IMG_1001_1.JPG" : "DCIM/IMG_" + std::to_string(1000 + i) + ".JPG";
        copies.push_back(row(relative, 1536, hash_of(i),
                             {{"/b/Evento", verified_copy(hash_of(i))},
                              {"/c/Evento", i == 2 ? failed_copy("disco cheio") : pending_copy()}}));
    }
    return document(job_view("DISTRIBUTION_ERROR", 4, 4 * 1536),
                    engine_report({"/p/Evento"}, primary_rows, "2025-01-05T17:07:00+00:00", "2025-01-05T17:20:00+00:00"),
                    engine_report({"/b/Evento", "/c/Evento"}, copies, "2025-01-05T17:21:00+00:00"));
}

JobPlan master_plan() {
    JobPlan plan;
    plan.backup_folders = {"/p/Evento", "/b/Evento", "/c/Evento"};
    std::vector<JobPlan::File> files;
    for (int i = 0; i < 4; ++i) files.push_back({"DCIM/IMG_" + std::to_string(1000 + i) + ".JPG", 1536});
    plan.list_files(files);
    return plan;
}

// The reports of a direct copy, one per folder, with an empty place between them and an engine
// that never got to prepare anything.
Json direct_document() {
    Json first = all_verified({"/d1/Evento"}, 3);
    first[0]["destinations"]["/d1/Evento"] = with_target(verified_copy(hash_of(0)), "DCIM/IMG_1000_1.JPG");
    Json second = all_verified({"/d2/Evento"}, 3);
    second[2]["destinations"]["/d2/Evento"] = failed_copy("erro de leitura");
    Json set = {{"state", "CONCLUÍDO COM ERROS"},
                {"reports", Json::array({engine_report({"/d1/Evento"}, first, "2025-01-05T17:09:00+00:00"), nullptr,
                                         engine_report({"/d2/Evento"}, second, "2025-01-05T17:08:00+00:00"),
                                         Json{{"state", "CANCELADO"}, {"files", nullptr}}})}};
    Json job = job_view("ERROR", 3, 3 * 1536);
    job["mode"] = "direct";
    return document(job, set);
}

TEST(PdfReportRows, HeadsAndRowStreamsGiveTheFileOfTheWholeDocument) {
    struct Case {
        const char* name;
        Json doc;
        JobPlan plan;
    };
    const std::vector<Case> cases = {
        {"master", master_document(), master_plan()},
        {"master without its plan", master_document(), {}},
        {"direct", direct_document(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitDocument split(c.doc);
        const auto [whole, streamed] = made_together([&] { return job_pdf_bytes(c.doc, "v2.0.0", c.plan); },
                                                     [&] {
                                                         split.forget_reads();
                                                         return job_pdf_bytes(split.job(), split.reports(), "v2.0.0",
                                                                              c.plan);
                                                     });
        EXPECT_EQ(whole, streamed);
        // Counted once for the folders, whatever their number, and once for the file list; the
        // first report once more for the names its copies were stored under.
        EXPECT_EQ(split.reads(), std::vector<int>({3, 2}));
    }
}

TEST(PdfReportRows, PagesWrittenAsTheyAreDrawnMatchTheDocumentLaidOutWhole) {
    const Json doc = document(job_view("VERIFIED", 300, 300 * 1536),
                              engine_report({"/d1", "/d2"}, all_verified({"/d1", "/d2"}, 300)));
    const auto [held, streamed] = made_together(
        [&] {
            PDF pdf;
            lay_out_job_report(pdf, doc, "v1");
            EXPECT_GE(pdf.pages.size(), 6u);
            return pdf.bytes();
        },
        [&] { return job_pdf_bytes(doc, "v1"); });
    EXPECT_EQ(held, streamed);

    TempDir dir;
    const auto [bytes, saved] = made_together([&] { return job_pdf_bytes(doc, "v1"); },
                                              [&] {
                                                  std::ifstream in(build_job_pdf(doc, dir.path() / "r.pdf", "v1"),
                                                                   std::ios::binary);
                                                  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                                              });
    EXPECT_EQ(bytes, saved);
}

}  // namespace
}  // namespace veldan::reports
