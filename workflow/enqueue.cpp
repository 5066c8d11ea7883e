// Queueing a job: the preview is taken again under the manager lock, the operator's choice
// for an occupied target is carried out, the event folders are created and the record goes to
// the card queue.
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "reports/wording.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

using core::BackupInputError;
using core::Json;
using Path = std::filesystem::path;

namespace {

// The policy decides what happens to an occupied target: "ask" hands the choice back, "sequence"
// moves to the suggested folder, "merge" copies into what is there. Any other text is refused
// before the preview is taken.
constexpr std::string_view POLICY_ASK = "ask";
constexpr std::string_view POLICY_SEQUENCE = "sequence";
constexpr std::string_view POLICY_MERGE = "merge";

constexpr std::string_view NO_EVENT_FOLDER = "(direto no destino, sem pasta de evento)";

// The answer given instead of a job. It only copies from the preview, and enqueue returns it
// before creating folders or saving a record, so the caller can call again with another policy.
Json needs_choice(const PreflightResult& preview) {
    Json out = Json::object();
    out["needs_choice"] = true;
    // Must agree with the check in enqueue that refuses "sequence" when the request has no folder
    // name.
    out["can_sequence"] = !preview.request.folder.empty();
    out["existing_folders"] = preview.existing_folders;
    out["collision_count"] = preview.collision_count;
    out["collision_files"] = preview.collision_files;
    out["collision_identical"] = preview.collision_identical;
    out["collision_different"] = preview.collision_different;
    out["collisions"] = preview.collisions;
    out["suggested_folder"] = preview.suggested_folder;
    out["total_files"] = preview.total_files;
    out["total_bytes"] = preview.total_bytes;
    out["warnings"] = preview.warnings;
    out["targets"] = preview.targets;
    return out;
}

// Folders made before a failure stay: nothing here removes what may already hold files.
void create_event_folders(const std::vector<Path>& roots, bool named, bool merge) {
    for (const auto& root : roots) {
        // Tested before `named`, so a link is also refused when files go straight to the
        // destination and no folder is made.
        if (core::fs::is_link(root)) throw BackupInputError("Link/junção proibido: " + core::fs::native(root));
        if (!named) continue;
        if (merge) {
            // Merging accepts a folder that is already there; enqueue skips its own existence
            // check for the same reason.
            core::fs::make_directory(root);
        } else if (!std::filesystem::create_directory(root)) {
            // `create_directory` returns false, without throwing, when the directory already
            // exists. A folder that appears after enqueue's check therefore stops the job instead
            // of being merged into silently.
            core::throw_io(EEXIST, core::fs::native(root));
        }
    }
}

// Takes the preview's lists: a large card's are hundreds of megabytes, never held twice.
StoredRequest stored_request(PreflightResult& preview, bool merge) {
    const JobRequest& request = preview.request;
    StoredRequest stored;
    // Assigns only the JobRequest base; the fields StoredRequest adds are filled in below.
    static_cast<JobRequest&>(stored) = request;
    stored.source = preview.source;
    // The parents begin with the primary in mode "master".
    const std::size_t first = request.mode == MODE_MASTER ? 1 : 0;
    // With parents [P, A, B], mode "master" stores [A, B] and any other mode stores all three.
    // Mode "master" relies on at least one parent being present.
    stored.destinations.assign(preview.parents.begin() + static_cast<std::ptrdiff_t>(first), preview.parents.end());
    stored.primary =
        request.primary.empty() ? std::string() : core::fs::native(core::fs::resolve_loose(request.primary));
    // The lists moved here and below must not be read from the preview afterwards. Later code in
    // enqueue uses only its counts and its request, which are copied.
    stored.files = std::move(preview.files);
    stored.directories = std::move(preview.directories);
    stored.total_files = preview.total_files;
    stored.total_bytes = preview.total_bytes;
    // Only a merge can meet files that are already in the target: "ask" has returned by then and
    // "sequence" writes to another folder.
    stored.rename_conflicts = merge;
    stored.source_snapshot = std::move(preview.source_snapshot);
    stored.source_volume = preview.source_volume;
    return stored;
}

// Builds the whole record in memory and uses up the preview's lists on the way. State, stage and
// detail come from the `queued` row, which must name a target state or `value()` throws.
std::unique_ptr<JobRecord> queued_record(PreflightResult& preview, const std::string& folder, bool merge) {
    auto job = std::make_unique<JobRecord>();
    job->id = core::new_id();
    job->created = stamp();
    job->updated = job->created;
    const Transition& row = transition(Row::queued);
    job->state = row.to.value();
    job->stage = row.stage;
    job->detail = row.detail;
    job->request = stored_request(preview, merge);
    job->folder = folder;
    job->progress.bytes_total = preview.total_bytes;
    return job;
}

}  // namespace

Json WorkflowManager::enqueue(const Json& raw, std::string_view policy) {
    // Held from the preview to the queueing, so two calls cannot both find the same target free
    // and claim it.
    std::lock_guard guard(lock);
    if (policy != POLICY_ASK && policy != POLICY_SEQUENCE && policy != POLICY_MERGE) {
        throw BackupInputError("Política de conflito inválida.");
    }
    PreflightResult preview = prepare(raw);
    const JobRequest& request = preview.request;
    // Either sign is enough: no existing folder but 3 colliding files still counts as occupied.
    const bool occupied = !preview.existing_folders.empty() || preview.collision_count > 0;
    if (policy == POLICY_ASK && occupied) return needs_choice(preview);
    // Refused even when the target is free, because a sequence needs a name to build on.
    if (policy == POLICY_SEQUENCE && request.folder.empty()) {
        throw BackupInputError(
            "Sem nome de pasta/evento não é possível criar pasta sequencial. Informe um nome ou adicione à pasta "
            "existente.");
    }
    const bool merge = policy == POLICY_MERGE;
    // "sequence" on a free target keeps the requested name; only an occupied one switches to the
    // suggested name. "ask" gets this far only when the target is free.
    const std::string folder = policy == POLICY_SEQUENCE && occupied ? preview.suggested_folder : request.folder;

    std::vector<Path> parents(preview.parents.begin(), preview.parents.end());
    // Worked out from the final name, which under "sequence" may not be the one requested.
    const std::vector<Path> roots = _target_roots(parents, folder);
    // Catches folders made since the preview the operator answered.
    if (!merge && !folder.empty()) {
        // All roots are checked before the first is created, so a conflict on the second leaves no
        // new folder under the first.
        for (const auto& root : roots) {
            if (core::fs::exists_no_follow(root)) {
                throw core::ConflictError("Pasta já utilizada. Revise a seleção e tente novamente.", Json::object());
            }
        }
    }
    create_event_folders(roots, !folder.empty(), merge);

    std::unique_ptr<JobRecord> job = queued_record(preview, folder, merge);
    // Copied because `job` is moved into the list below, while the events and the queue still need
    // the id.
    const std::string id = job->id;
    // Saved before it joins the map: a record the database refused must not linger in memory
    // as a queued job that no worker will ever take.
    db.save(*job);
    jobs.push_back(std::move(job));

    const std::string where = folder.empty() ? std::string(NO_EVENT_FOLDER) : folder;
    db.event(id, LEVEL_INFO,
             "Fila criada. Pasta: " + where + "; arquivos: " + std::to_string(preview.total_files) +
                 "; modo: " + request.mode + "; checagem final: " + (request.final_check ? "sim" : "adiada") + ".");
    // Collisions with identical content give no warning.
    if (merge && preview.collision_different > 0) {
        db.event(id, LEVEL_WARNING,
                 reports::counted(preview.collision_different, "arquivo", "arquivos") +
                     " com mesmo nome e conteúdo diferente: a cópia nova será gravada com sufixo "
                     "_VELDAN_N; o existente não é alterado.");
    }
    // Comes last, so that a worker taking the id finds the record saved and listed.
    put_on(transition(Row::queued).queue, id);

    Json out = Json::object();
    // The same key as in needs_choice, so a caller can tell the two answers apart by it alone.
    out["needs_choice"] = false;
    out["job_id"] = id;
    out["folder"] = folder;
    out["total_files"] = preview.total_files;
    out["total_bytes"] = preview.total_bytes;
    return out;
}

}  // namespace veldan::workflow
