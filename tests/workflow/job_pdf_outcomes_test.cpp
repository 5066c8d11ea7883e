// The client PDF of jobs run by the real workers on real folders, read back as text: what it
// says of a cancelled direct job, of a master job whose distribution failed on one folder, and
// of a verified one.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "manager_fixture.hpp"
#include "reports/pdf_report.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using veldan::testing::write_file;

// The fixture's three files and these make the card.
constexpr int SMALL_PHOTOS = 40;
constexpr std::size_t LARGER_CLIP_BYTES = 2 * 1024 * 1024;
constexpr std::size_t CARD_FILES = 45;
// The file whose start the cancel waits for, in scan order from 1.
constexpr int CANCEL_AT = 10;

bool have_pdftotext() { return std::system("command -v pdftotext >/dev/null 2>&1") == 0; }

// The whole document as text, one line per baseline, blanks squeezed to one.
std::vector<std::string> pdf_lines(const std::string& pdf) {
    std::string text;
    FILE* pipe = ::popen(("pdftotext -layout -enc UTF-8 '" + pdf + "' - 2>&1").c_str(), "r");
    if (!pipe) return {};
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    ::pclose(pipe);
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n' || c == '\f') {
            while (!lines.back().empty() && lines.back().back() == ' ') lines.back().pop_back();
            lines.emplace_back();
        } else if (c != ' ' || (!lines.back().empty() && lines.back().back() != ' ')) {
            lines.back().push_back(c);
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& part) {
    return joined(lines).find(part) != std::string::npos;
}

// The lines that begin with `prefix` and a blank.
std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.rfind(prefix + " ", 0) == 0) out.push_back(line.substr(prefix.size() + 1));
    }
    return out;
}

// Where each backup folder's line is in the destination table, and what it says.
struct DestinationRow {
    std::size_t at;
    std::string counts;
    std::string label;
};

std::map<std::string, DestinationRow> destination_rows(const std::vector<std::string>& lines,
                                                       const std::vector<std::string>& folders) {
    static const std::regex row(R"(^(\d+ / \d+) (.+)$)");
    std::map<std::string, DestinationRow> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const auto& folder : folders) {
            std::smatch m;
            // The folder comes after the label of the drive that holds it, when that has one.
            const auto at = lines[i].find(folder + " ");
            const std::string rest = at != std::string::npos ? lines[i].substr(at + folder.size() + 1) : "";
            if (std::regex_match(rest, m, row)) out[folder] = {i, m[1], m[2]};
        }
    }
    return out;
}

class JobPdfOutcomes : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        for (int i = 0; i < SMALL_PHOTOS; ++i) {
            write_file(card() / ("DCIM/IMG_" + std::to_string(1100 + i) + ".JPG"), "foto " + std::to_string(i));
        }
        write_file(card() / "DCIM/clip_b.MP4", std::string(LARGER_CLIP_BYTES, 'b'));
        write_file(card() / "DCIM/clip_c.MP4", std::string(LARGER_CLIP_BYTES, 'c'));
        manager = std::make_unique<WorkflowManager>(data());
        journal.attach(*manager);
    }
    void TearDown() override { manager->shutdown(); }

    // Named as queueing stores a destination: resolved.
    std::string destination(const std::string& name) const { return fs::canonical(folder(name)).string(); }

    static std::vector<std::string> card_files(const JobRecord& job) { return job.request.files.vector(); }

    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
};

TEST_F(JobPdfOutcomes, ACancelledDirectJobListsEveryDestinationAndEveryFile) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    struct Case {
        std::string strategy;
        // Engines copying at once: the cancel comes once each has started the same file.
        std::size_t engines;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {std::string(STRATEGY_QUEUE), 1, {"Incompleto", "Incompleto", "Incompleto"}},
        // Two folders at a time: the third one's run starts after the cancel and prepares nothing.
        {std::string(STRATEGY_PARALLEL), 2, {"Incompleto", "Incompleto", "Não alcançado"}},
    };
    // Set once: a worker may still be announcing the previous job's end while the next begins.
    std::mutex mutex;
    std::condition_variable all_there;
    std::size_t arrived = 0;
    std::size_t engines = 0;
    journal.on_event = [&](const std::string& id, const Json& event) {
        if (event["kind"] != "file" || event["index"] != CANCEL_AT) return;
        std::unique_lock guard(mutex);
        if (++arrived == engines) {
            EXPECT_EQ(manager->cancel(id)["ok"], true);
            all_there.notify_all();
            return;
        }
        // Held here, so no engine copies past this file before the cancel reaches it.
        if (!all_there.wait_for(guard, std::chrono::seconds(60), [&] { return arrived >= engines; })) {
            ADD_FAILURE() << "the other engine never reached file " << CANCEL_AT;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        const std::vector<std::string> roots = {destination(c.strategy + "_1"), destination(c.strategy + "_2"),
                                                destination(c.strategy + "_3")};
        {
            std::lock_guard guard(mutex);
            arrived = 0;
            engines = c.engines;
        }
        const JobRecord queued = job_for({.mode = std::string(MODE_DIRECT),
                                          .destinations = roots,
                                          .strategy = c.strategy,
                                          .final_check = false});
        ASSERT_EQ(queued.request.files.size(), CARD_FILES);
        const auto id = queue(*manager, queued);
        const JobRecord job = wait_finished(*manager, id);
        ASSERT_EQ(job.state, CANCELLED);

        const std::vector<std::string> written = manager->write_pdf_reports(id);
        ASSERT_FALSE(written.empty());
        const std::vector<std::string> lines = pdf_lines(written.front());
        EXPECT_TRUE(has(lines, "TRABALHO CANCELADO · BACKUP NÃO CONCLUÍDO")) << joined(lines);
        EXPECT_TRUE(has(lines, "45 arquivos · ")) << joined(lines);
        EXPECT_TRUE(has(lines, " · 3 destinos · estado: Cancelado")) << joined(lines);
        EXPECT_TRUE(has(lines, "ARQUIVOS (45)")) << joined(lines);
        EXPECT_FALSE(has(lines, "VERIFICADAS POR SHA-256"));
        EXPECT_FALSE(has(lines, "CÓPIAS GRAVADAS"));

        std::vector<std::string> folders;
        for (const auto& root : roots) folders.push_back((fs::path(root) / "Evento").string());
        const auto rows = destination_rows(lines, folders);
        ASSERT_EQ(rows.size(), folders.size()) << joined(lines);
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const DestinationRow& row = rows.at(folders[i]);
            EXPECT_EQ(row.label, c.labels[i]) << folders[i];
            EXPECT_TRUE(row.counts.ends_with(" / 45")) << row.counts;
            EXPECT_NE(row.counts, "45 / 45");
            if (i > 0) {
                EXPECT_GT(row.at, rows.at(folders[i - 1]).at) << "the order the folders were chosen in";
            }
        }

        // Every file once, under its card path; the ones after the cancel were never copied.
        std::size_t never_copied = 0;
        for (const auto& relative : card_files(job)) {
            const auto found = starting(lines, relative);
            ASSERT_EQ(found.size(), 1u) << relative << "\n" << joined(lines);
            if (found[0].ends_with(" não copiado 0/3")) ++never_copied;
        }
        EXPECT_GE(never_copied, CARD_FILES - CANCEL_AT) << joined(lines);
        EXPECT_TRUE(starting(lines, card_files(job).back())[0].ends_with(" não copiado 0/3")) << joined(lines);
    }
    // The callback above uses this test's locals: no worker may call it once they are gone.
    manager->shutdown();
}

TEST_F(JobPdfOutcomes, AMasterJobWhoseDistributionFailedShowsEachFolder) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const auto primary = destination("principal");
    const auto b = destination("b");
    const auto c = destination("c");
    // A different file already at one name in the last folder: that copy fails, nothing is
    // overwritten, and the distribution ends with a failure.
    write_file(fs::path(c) / "Evento/DCIM/IMG_0001.JPG", "outra foto");
    const auto id = queue(*manager, job_for({.destinations = {b, c}, .primary = primary}));
    const JobRecord job = wait_finished(*manager, id);
    ASSERT_EQ(job.state, DISTRIBUTION_ERROR);

    const std::vector<std::string> written = manager->write_pdf_reports(id);
    ASSERT_FALSE(written.empty());
    const std::vector<std::string> lines = pdf_lines(written.front());
    EXPECT_TRUE(has(lines, "FALHA NA DISTRIBUIÇÃO · BACKUP NÃO CONCLUÍDO")) << joined(lines);
    EXPECT_TRUE(has(lines, " · 3 destinos · estado: Falha na distribuição")) << joined(lines);
    EXPECT_TRUE(has(lines, "ARQUIVOS (45)")) << joined(lines);

    const std::vector<std::string> folders = {primary + "/Evento", b + "/Evento", c + "/Evento"};
    const auto rows = destination_rows(lines, folders);
    ASSERT_EQ(rows.size(), 3u) << joined(lines);
    EXPECT_EQ(rows.at(folders[0]).counts, "45 / 45");
    EXPECT_EQ(rows.at(folders[0]).label, "Verificado");
    EXPECT_EQ(rows.at(folders[1]).label, "Checagem pendente");
    EXPECT_EQ(rows.at(folders[2]).label, "Com falha");
    EXPECT_LT(rows.at(folders[0]).at, rows.at(folders[1]).at);
    EXPECT_LT(rows.at(folders[1]).at, rows.at(folders[2]).at);

    // The client is told why, under the headline: the copy that met a different file.
    EXPECT_TRUE(has(lines, "POR QUE FALHOU")) << joined(lines);
    EXPECT_TRUE(has(lines, "CONFLITO: o destino já contém um arquivo diferente")) << joined(lines);

    // Only the primary copies were read back; every file counts the three copies it should have.
    const auto list = std::find(lines.begin(), lines.end(), "ARQUIVOS (45)");
    const std::vector<std::string> listed(list, lines.end());
    for (const auto& relative : card_files(job)) {
        const auto found = starting(listed, relative);
        ASSERT_EQ(found.size(), 1u) << relative;
        EXPECT_TRUE(found[0].ends_with(" 1/3")) << found[0];
    }
}

TEST_F(JobPdfOutcomes, AVerifiedMasterJobStaysGreen) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    // With an event folder, and straight into the chosen folders.
    for (const std::string event_folder : {"Evento", ""}) {
        SCOPED_TRACE(event_folder);
        const auto primary = destination("principal" + event_folder);
        const auto b = destination("b" + event_folder);
        const auto id = queue(*manager, job_for({.destinations = {b}, .primary = primary, .folder = event_folder}));
        const JobRecord job = wait_finished(*manager, id);
        ASSERT_EQ(job.state, VERIFIED);

        // Written by the change to VERIFIED itself.
        const fs::path local = data() / "relatorios_pdf" / reports::pdf_name(id);
        ASSERT_TRUE(fs::exists(local));
        const std::vector<std::string> lines = pdf_lines(local.string());
        EXPECT_TRUE(has(lines, "TODAS AS CÓPIAS VERIFICADAS POR SHA-256")) << joined(lines);
        EXPECT_TRUE(has(lines, " · 2 destinos · estado: Verificado")) << joined(lines);
        EXPECT_TRUE(has(lines, "ARQUIVOS (45)")) << joined(lines);
        EXPECT_FALSE(has(lines, "não copiado"));
        EXPECT_FALSE(has(lines, "Não alcançado"));
        const std::vector<std::string> folders =
            event_folder.empty() ? std::vector<std::string>{primary, b}
                                 : std::vector<std::string>{primary + "/" + event_folder, b + "/" + event_folder};
        const auto rows = destination_rows(lines, folders);
        ASSERT_EQ(rows.size(), 2u) << joined(lines);
        for (const auto& folder : folders) {
            EXPECT_EQ(rows.at(folder).counts, "45 / 45");
            EXPECT_EQ(rows.at(folder).label, "Verificado");
        }
        for (const auto& relative : card_files(job)) {
            const auto found = starting(lines, relative);
            ASSERT_EQ(found.size(), 1u) << relative;
            EXPECT_TRUE(found[0].ends_with(" 2/2")) << found[0];
        }
    }
}

}  // namespace
}  // namespace veldan::workflow::testing
