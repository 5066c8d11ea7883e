#include "golden_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include "support/temp_dir.hpp"
#include "workflow/sqlite.hpp"

namespace veldan::workflow::testing {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Members whose values are measured by the clock, wherever they stand in a document.
const std::set<std::string>& timed_members() {
    static const std::set<std::string> members = {"elapsed_ms", "duration_ms", "duration_s", "seconds",
                                                  "speed_bps", "average_bps"};
    return members;
}

void zero_timed(Json& value) {
    if (value.is_object()) {
        // A job's progress lists its folders in the order their engines first reported, which
        // engines running side by side do not fix.
        if (value.contains("bytes_total") && value.contains("destinations") && value["destinations"].is_object()) {
            std::map<std::string, Json> by_name;
            for (const auto& [key, member] : value["destinations"].items()) by_name[key] = member;
            Json sorted = Json::object();
            for (auto& [key, member] : by_name) sorted[key] = std::move(member);
            value["destinations"] = std::move(sorted);
        }
        for (auto& [key, member] : value.items()) {
            // An average is null for a run that took less than a second.
            if (timed_members().contains(key) && (member.is_number() || member.is_null())) {
                member = 0;
            } else {
                zero_timed(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& member : value) zero_timed(member);
    }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string pdf_text(const fs::path& pdf) {
    std::string text;
    FILE* pipe = ::popen(("pdftotext -layout -enc UTF-8 '" + pdf.string() + "' - 2>&1").c_str(), "r");
    if (!pipe) return "(pdftotext failed)";
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    ::pclose(pipe);
    return text;
}

// Runs of blanks as one: the layout aligns columns with blanks whose number follows the width
// of an id or a path.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A local report's table and journal time each copy: the CSV's sixth field, the HTML's cell
// before the last, every journal line's members.
std::string untimed_csv(const std::string& text) {
    std::string out;
    for (const auto& line : lines_of(text)) {
        std::size_t start = 0;
        for (int field = 0; field < 5 && start != std::string::npos; ++field) {
            start = line.find(';', start);
            if (start != std::string::npos) ++start;
        }
        const std::size_t end = start == std::string::npos ? start : line.find(';', start);
        const bool timed = end != std::string::npos &&
                           line.find_first_not_of("0123456789", start) == end && end > start;
        out += (timed ? line.substr(0, start) + "0" + line.substr(end) : line) + "\n";
    }
    return out;
}

std::string untimed_html(const std::string& text) {
    static const std::regex cell(R"(<td>\d+</td>(<td>[^<]*</td></tr>))");
    return std::regex_replace(text, cell, "<td>0</td>$1");
}

std::string untimed_journal(const std::string& text) {
    std::string out;
    for (const auto& line : lines_of(text)) {
        Json entry = Json::parse(line, nullptr, false);
        if (entry.is_discarded()) {
            out += line + "\n";
            continue;
        }
        zero_timed(entry);
        out += core::json_compact(entry) + "\n";
    }
    return out;
}

bool is_card_file(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".JPG" || ext == ".MP4";
}

bool is_database_file(const fs::path& path) { return path.filename().string().starts_with(DATABASE_NAME); }

std::string json_or_text(const GoldenNormaliser& normalise, const std::string& text) {
    if (text.empty()) return "\n";
    // Only an object or a list is a document: a job id such as "693430232e76" reads as a number.
    if (text.front() != '{' && text.front() != '[') return normalise.text(text) + "\n";
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return normalise.text(text) + "\n";
    return normalise.json(parsed) + "\n";
}

// The job's rows, table by table, each column on a line of its own.
std::string database_rows(const GoldenNormaliser& normalise, const fs::path& path, const std::string& job_id) {
    Connection db(path);
    std::string out;
    // Each row as a block of lines; `sorted` rows by their text, for a table whose order side by
    // side engines decide.
    const auto table = [&](const std::string& title, const char* sql, const std::vector<std::string>& columns,
                           bool sorted = false) {
        auto statement = db.prepare(sql);
        statement.bind(1, job_id);
        std::vector<std::string> rows;
        while (statement.step()) {
            std::string row = "== " + title + "\n";
            for (std::size_t i = 0; i < columns.size(); ++i) {
                row += "-- " + columns[i] + ": " + json_or_text(normalise, statement.text(static_cast<int>(i)));
            }
            rows.push_back(std::move(row));
        }
        if (sorted) std::sort(rows.begin(), rows.end());
        for (const auto& row : rows) out += row;
    };
    table("operations",
          "SELECT id, created, updated, state, stage, detail, request_json, folder, progress_json, master_report, "
          "distribution_report FROM operations WHERE id = ?1",
          {"id", "created", "updated", "state", "stage", "detail", "request_json", "folder", "progress_json",
           "master_report", "distribution_report"});
    table("operation_sections",
          "SELECT section, generation, lists_json, counts_json FROM operation_sections WHERE operation_id = ?1 "
          "ORDER BY section",
          {"section", "generation", "lists_json", "counts_json"});
    table("operation_lists",
          "SELECT section, generation, report, list, piece, rows_json FROM operation_lists WHERE operation_id = ?1 "
          "ORDER BY section, generation, report, list, piece",
          {"section", "generation", "report", "list", "piece", "rows_json"});
    table("engine_runs", "SELECT run_id, phase FROM engine_runs WHERE operation_id = ?1", {"run_id", "phase"}, true);
    // Engines running side by side interleave their events.
    table("events", "SELECT level, message, file, destination, payload_json FROM events WHERE operation_id = ?1",
          {"level", "message", "file", "destination", "payload_json"}, true);
    table("audits", "SELECT checked, failed FROM audits WHERE operation_id = ?1 ORDER BY id", {"checked", "failed"});
    return out;
}

// The job's engine runs in the order its stored reports name them, which is the order of its
// folders; the runs no report names follow in the order they began.
std::vector<std::string> engine_runs(const fs::path& path, const std::string& job_id) {
    Connection db(path);
    auto reports = db.prepare("SELECT master_report || distribution_report FROM operations WHERE id = ?1");
    reports.bind(1, job_id);
    const std::string named = reports.step() ? reports.text(0) : std::string();
    auto statement = db.prepare("SELECT run_id FROM engine_runs WHERE operation_id = ?1 ORDER BY id");
    statement.bind(1, job_id);
    std::vector<std::string> runs;
    while (statement.step()) runs.push_back(statement.text(0));
    std::stable_sort(runs.begin(), runs.end(), [&](const std::string& a, const std::string& b) {
        return named.find(a) < named.find(b);
    });
    return runs;
}


// The first line that differs, with the lines around it on both sides.
std::string first_difference(const std::string& expected, const std::string& actual, const fs::path& file) {
    const auto want = lines_of(expected);
    const auto got = lines_of(actual);
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    const std::size_t from = at > 8 ? at - 8 : 0;
    std::string out = "differs from " + file.string() + " at line " + std::to_string(at + 1) + "\nexpected:\n";
    for (std::size_t i = from; i < std::min(want.size(), at + 8); ++i) out += "  " + want[i] + "\n";
    out += "actual:\n";
    for (std::size_t i = from; i < std::min(got.size(), at + 8); ++i) out += "  " + got[i] + "\n";
    return out;
}

}  // namespace

GoldenNormaliser::GoldenNormaliser(fs::path root) : root_(root.string()) {}

void GoldenNormaliser::name(const std::string& id, const std::string& name) { names_.emplace_back(id, name); }

std::string GoldenNormaliser::text(std::string text) const {
    text = replace_all(std::move(text), root_, "<tmp>");
    for (const auto& [id, name] : names_) text = replace_all(std::move(text), id, name);
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)");
    static const std::regex shown_date(R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}(:\d{2})?)");
    static const std::regex uuid(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
    // Files named after their time: a local report, a history generation (whose C4 id hashes
    // that time too).
    static const std::regex file_stamp(R"(\d{4}-\d{2}-\d{2}(_\d{6}Z|T\d{2}-\d{2}-\d{2}[+-]\d{2}-\d{2}))");
    static const std::regex c4(R"(c4[1-9A-HJ-NP-Za-km-z]{88})");
    // A manifest snapshot's name ends in a random part.
    static const std::regex snapshot(R"(_(\d{2})_[0-9a-f]{20}\.json)");
    // The PDF's duration and average speed depend on how long the run took.
    static const std::regex duration(R"((<data>\s+<data>\s+)\d+ ?s\b)");
    static const std::regex speed(R"((Pasta principal \+ distribuição|Cópia direta)(\s+)(—|[\d.,]+ ?[KMGT]?B/s))");
    text = std::regex_replace(text, stamp, "<hora>");
    text = std::regex_replace(text, shown_date, "<data>");
    text = std::regex_replace(text, file_stamp, "<hora>");
    text = std::regex_replace(text, c4, "<c4>");
    text = std::regex_replace(text, snapshot, "_$1_<id>.json");
    text = std::regex_replace(text, duration, "$1<duração>");
    text = std::regex_replace(text, speed, "$1$2<velocidade>");
    return std::regex_replace(text, uuid, "<uuid>");
}

std::string GoldenNormaliser::json(Json value) const {
    zero_timed(value);
    return text(core::json_pretty(value));
}

GoldenTexts capture_job(WorkflowManager& manager, const std::string& job_id, const fs::path& root,
                        const fs::path& card) {
    GoldenNormaliser normalise(root);
    normalise.name(job_id, "<trabalho>");
    manager.test_db().flush();
    const auto runs = engine_runs(manager.test_db().path(), job_id);
    for (std::size_t i = 0; i < runs.size(); ++i) normalise.name(runs[i], "<execução " + std::to_string(i + 1) + ">");

    GoldenTexts texts;
    // By normalised name: a random part of a name must not decide the order.
    std::multimap<std::string, std::string> files;
    for (const auto& relative : veldan::testing::list_tree(root)) {
        const fs::path path = root / relative;
        if (path == card || path.string().starts_with(card.string() + "/") || !fs::is_regular_file(path) ||
            is_database_file(path)) {
            continue;
        }
        const std::string name = normalise.text(relative);
        if (is_card_file(path)) {
            files.emplace(name, "== " + name + " (" + std::to_string(fs::file_size(path)) + " bytes)\n");
        } else if (path.extension() == ".pdf") {
            files.emplace(name, "== " + name + " (texto)\n" + normalise.text(squeezed(pdf_text(path))) + "\n");
        } else {
            std::string content = veldan::testing::read_file(path);
            if (path.extension() == ".csv") content = untimed_csv(content);
            if (path.extension() == ".html") content = untimed_html(content);
            if (path.extension() == ".jsonl") content = untimed_journal(content);
            files.emplace(name, "== " + name + "\n" + json_or_text(normalise, content));
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, entry] : files) entries.push_back(entry);
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const auto& entry : entries) listing += entry;
    texts["arquivos.txt"] = listing;
    texts["banco.txt"] = database_rows(normalise, manager.test_db().path(), job_id);
    // The PDF the page exports, for a job whose state writes none into its folders too.
    const fs::path exported = root / "exportado.pdf";
    veldan::testing::write_file(exported, manager.pdf_bytes(job_id, "versão de teste"));
    texts["pdf_exportado.txt"] = normalise.text(squeezed(pdf_text(exported)));
    fs::remove(exported);
    texts["trabalho.json"] = normalise.json(manager.job(job_id)) + "\n";
    texts["relatorio.json"] = normalise.json(manager.report(job_id)) + "\n";
    Json listed = Json::array();
    for (auto& view : manager.list_jobs()) listed.push_back(std::move(view));
    texts["lista.json"] = normalise.json(listed) + "\n";
    return texts;
}

void expect_golden(const GoldenTexts& texts, const fs::path& folder) {
    if (std::getenv("VELDAN_UPDATE_GOLDEN")) {
        fs::remove_all(folder);
        for (const auto& [name, text] : texts) veldan::testing::write_file(folder / name, text);
        return;
    }
    std::set<std::string> expected;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) expected.insert(entry.path().filename().string());
    }
    for (const auto& [name, text] : texts) {
        expected.erase(name);
        if (!fs::exists(folder / name)) {
            ADD_FAILURE() << "no golden file " << (folder / name) << "; what the run wrote:\n" << text;
            continue;
        }
        const std::string expected_text = veldan::testing::read_file(folder / name);
        if (text != expected_text) ADD_FAILURE() << first_difference(expected_text, text, folder / name);
    }
    for (const auto& name : expected) ADD_FAILURE() << "golden file " << (folder / name) << " was not written";
}

}  // namespace veldan::workflow::testing
