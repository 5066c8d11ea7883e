/*
 * Does the groundwork of an audit: confines a stored name to its backup folder, opens and streams
 * the copy, gathers the outcomes and writes the result files. A caller passes the name through
 * relative_below, hands the path it returns to open_copy and the opened file to read_through. Each
 * of these steps can answer with an Outcome instead, which ends the work on that copy without an
 * exception. Outcomes go into AuditEntries, whose report is the input of save_results. System
 * errors met while opening or reading are turned into status words in one place, system_outcome.
 */
#include "reports/audit_files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/ids.hpp"

namespace veldan::reports::audit_files {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* KIND = "AUDITORIA_INDEPENDENTE";
constexpr const char* STATE_OK = "AUDITORIA OK";
constexpr const char* STATE_DIVERGENT = "AUDITORIA COM DIVERGÊNCIAS";

constexpr const char* UNSAFE_NAME = "Caminho inseguro no manifesto";
constexpr const char* LEAVES_FOLDER = "Arquivo sai da pasta de destino";
constexpr const char* MISSING_TEXT = "Arquivo não encontrado no destino";

constexpr std::size_t CHUNK = 4194304;
// Applied after safe_id has reduced the text to single-byte characters, so the cut cannot split
// one.
constexpr std::size_t ID_CHARACTERS = 80;

// A stored name the audit refuses to look for, with the entry's text.
struct Refused {
    // Thrown by components_of and caught in relative_below, so it does not leave this file.
    std::string text;
};

// The components of a stored name below its backup folder; a name that is empty, absolute,
// written with backslashes or climbing out with ".." is refused before anything is opened.
std::vector<std::string> components_of(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') throw Refused{UNSAFE_NAME};
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes size() because the last part ends there and moves start one past it. For
    // "DCIM//./a.jpg" the parts are "DCIM", "", "." and "a.jpg"; the empty one and the dot are
    // dropped, and start becomes 14, past the length of 13.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        // Refused even where it would stay inside, as in "a/../b", so the result holds plain names
        // only.
        if (part == "..") throw Refused{UNSAFE_NAME};
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Whether `inside` is `folder` or lies below it, whole component by whole component and with
// case: on a case-sensitive system /srv/backup/x is not inside /srv/Backup.
bool within(const fs::path& folder, const fs::path& inside) {
    auto a = folder.begin();
    auto b = inside.begin();
    for (; a != folder.end(); ++a, ++b) {
        // Comparing components keeps /srv/backup2 out of /srv/backup, which a comparison of text
        // prefixes would let in. Both paths must already be resolved, since links and dots are not
        // interpreted here.
        if (b == inside.end() || *a != *b) return false;
    }
    return true;
}

Outcome system_outcome(const std::system_error& error) {
    const int code = error.code().value();
    // A path whose parent is not a folder counts as absent too, not as a system failure.
    if (code == ENOENT || code == ENOTDIR) return {MISSING, MISSING_TEXT};
    if (code == EXDEV || code == ELOOP) return {ERROR, LEAVES_FOLDER};
    return {ERROR, error.code().message()};
}

// Makes an id usable as part of a file name: slashes and dots become underscores too, so it cannot
// point to another folder. "Câmera 1" gives "C_mera_1", and an empty id gives "desconhecido".
std::string safe_id(const std::string& id) {
    std::string out;
    for (const char c : id.empty() ? std::string("desconhecido") : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        // A character beyond ASCII is several bytes and becomes one underscore.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        out += plain ? c : '_';
    }
    return out.substr(0, ID_CHARACTERS);
}

std::string local_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so both parts describe one moment; the
    // remainder leaves the microseconds within the second, padded to six digits below.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    char micro_text[8];
    std::snprintf(micro_text, sizeof micro_text, "%06lld", static_cast<long long>(micros));
    return std::string(text) + "_" + micro_text;
}

// Quotes a field only when it holds the separator, a quote or a line break, and doubles the quotes
// inside: a;"b" becomes "a;""b""". A comma needs no quoting, because fields are separated by
// semicolons.
std::string csv_field(const std::string& value) {
    if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_of(const Json& entries) {
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding. The literal is split because the "a" of "arquivo" is a hex digit and would
    // otherwise be read as part of the last escape.
    std::string csv = "\xEF\xBB\xBF" "arquivo;destino;resultado;erro\r\n";
    for (const auto& entry : entries) {
        csv += csv_field(entry["file"]) + ";" + csv_field(entry["destination"]) + ";" + csv_field(entry["status"]) +
               ";" + csv_field(entry["error"]) + "\r\n";
    }
    return csv;
}

void write_new(const fs::path& path, const std::string& content) {
    core::fs::File file = core::fs::File::create_exclusive(path);
    file.write_all(content.data(), content.size());
    file.sync();
    file.close();
}

}  // namespace

void AuditEntries::add(const std::string& file, const std::string& destination, const Outcome& outcome) {
    // The string_view makes this compare characters; two const char pointers would be compared by
    // address.
    if (std::string_view(outcome.status) == AUDIT_OK) ++ok_;
    entries_.push_back(
        Json{{"file", file}, {"destination", destination}, {"status", outcome.status}, {"error", outcome.error}});
}

Json AuditEntries::report(Json job_id, const std::string& audited_at, const std::string& manifest) const {
    Json report = Json::object();
    report["kind"] = KIND;
    report["job_id"] = std::move(job_id);
    report["audited_at"] = audited_at;
    report["manifest"] = manifest;
    report["checked"] = entries_.size();
    report["ok"] = ok_;
    report["failed"] = entries_.size() - ok_;
    report["entries"] = entries_;
    // An audit that found nothing to check proves nothing.
    report["state"] = !entries_.empty() && ok_ == entries_.size() ? STATE_OK : STATE_DIVERGENT;
    return report;
}

std::variant<fs::path, Outcome> relative_below(const std::string& root, const std::string& name) {
    // A NUL ends the path early at the system call, which would then look at another file.
    if (root.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
        return Outcome{ERROR, UNSAFE_NAME};
    }
    fs::path relative;
    try {
        for (const auto& part : components_of(name)) relative /= part;
        // canonical needs an existing path, so an absent backup folder ends as ERRO with the
        // system's message and not as AUSENTE.
        const fs::path real_root = fs::canonical(root);
        // weakly_canonical accepts a tail that does not exist, so an absent copy passes here and
        // is reported by open_copy. Both sides are resolved, so a backup folder that is itself
        // reached through a link still matches.
        const fs::path real_target = fs::weakly_canonical(fs::path(root) / relative);
        if (!within(real_root, real_target)) return Outcome{ERROR, LEAVES_FOLDER};
    } catch (const Refused& refused) {
        return Outcome{ERROR, refused.text};
    } catch (const fs::filesystem_error& error) {
        return Outcome{ERROR, error.code().message()};
    }
    // The unresolved path is returned, because open_copy walks it again from the root.
    return relative;
}

std::variant<core::fs::File, Outcome> open_copy(const std::string& root, const fs::path& relative,
                                                std::optional<std::uint64_t> size) {
    if (relative.empty()) return Outcome{MISSING, MISSING_TEXT};
    try {
        core::fs::File file = core::fs::File::open_read_beneath(root, relative);
        // Asked of the opened file rather than of its path, so type and size belong to the very
        // file that is read afterwards.
        const core::fs::Status status = file.status();
        if (status.kind != core::fs::Kind::regular) return Outcome{MISSING, MISSING_TEXT};
        // Without a given size this comparison is skipped.
        if (size && status.size != *size) return Outcome{SIZE_CHANGED, SIZE_TEXT};
        return file;
    } catch (const std::system_error& error) {
        return system_outcome(error);
    }
}

std::optional<Outcome> read_through(core::fs::File& file,
                                    const std::function<void(const char*, std::size_t)>& consume) {
    try {
        // The one block is reused for each read, so consume must finish with the data before it
        // returns. A system_error thrown by consume itself would also end up as an outcome.
        std::vector<char> block(CHUNK);
        while (const std::size_t got = file.read(block.data(), block.size())) consume(block.data(), got);
    } catch (const std::system_error& error) {
        return system_outcome(error);
    }
    return std::nullopt;
}

void save_results(Json& report, const fs::path& output_dir, const std::string& id) {
    core::fs::make_directories(output_dir);
    // Both files share this base, so they can be matched by name. The random tail keeps two audits
    // apart even if the local clock is set back and repeats a time.
    const std::string base = "auditoria_" + safe_id(id) + "_" + local_stamp() + "_" + core::uuid4_hex().substr(0, 8);
    const fs::path json_path = output_dir / (base + ".json");
    const fs::path csv_path = output_dir / (base + ".csv");
    write_new(json_path, core::json_pretty(report));
    write_new(csv_path, csv_of(report["entries"]));
    // Added only after both writes succeeded, so the returned report names finished files, while
    // the JSON on disk does not contain these two keys.
    report["output_json"] = core::fs::native(json_path);
    report["output_csv"] = core::fs::native(csv_path);
}

}  // namespace veldan::reports::audit_files
