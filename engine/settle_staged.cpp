#include <system_error>

#include "core/fs.hpp"
#include "engine/copy_ahead.hpp"
#include "engine/engine.hpp"
#include "engine/staging.hpp"

namespace veldan::engine {
namespace {

// A name found free when the copy was staged may be taken by its turn: an earlier file of this
// run whose name differs only in letter case, on a disk that ignores case. The copy is then
// decided as at any turn, from what the folder holds now.
bool taken_since_staged(const StagedCopy& staged) {
    for (const auto& partial : staged.partials) {
        if (core::fs::exists_no_follow(partial.target)) return true;
    }
    return false;
}

}  // namespace

CopyResult BackupEngine::settle_staged_copy(CopyAhead& ahead, CopyStage& stage, const Path& source, const Path& root,
                                            const Path& target, const std::string& expected, const SourceFile& item,
                                            const std::string& job_id, int retries, const Progress& progress,
                                            bool readback, bool rename_conflicts) {
    return retry_copies(item, source, root, target, retries, [&](int attempt) -> std::pair<std::string, Path> {
        const auto usual = [&] {
            return _copy_file(source, root, target, expected, item, job_id, progress, readback, rename_conflicts);
        };
        if (attempt > 1) return usual();
        // The blocks were read ahead; the run still passes a wait point for each of them.
        ahead.follow(stage, [&](std::size_t, std::uint64_t n) {
            checkpoint();
            if (progress) progress(n);
        });
        try {
            if (stage.failure) std::rethrow_exception(stage.failure);
            if (stage.declined || taken_since_staged(stage.copy)) {
                remove_partials(stage.copy);
                return usual();
            }
            auto result = settle_copy(source, stage.copy, expected, item);
            remove_partials(stage.copy);
            return result;
        } catch (...) {
            remove_partials(stage.copy);
            throw;
        }
    });
}

std::map<std::string, CopyResult> BackupEngine::settle_staged_fanout(
    CopyAhead& ahead, CopyStage& stage, const Path& source, const std::string& expected, const SourceFile& item,
    const std::vector<Progress>& progress, const std::function<std::map<std::string, CopyResult>()>& usual) {
    ahead.follow(stage, [&](std::size_t folder, std::uint64_t n) {
        checkpoint();
        progress[folder](n);
    });
    std::map<std::string, CopyResult> results = stage.refused;
    try {
        if (stage.failure) std::rethrow_exception(stage.failure);
        if (stage.declined || taken_since_staged(stage.copy)) {
            remove_partials(stage.copy);
            return usual();
        }
        settle_fanout(source, stage.copy, expected, item, results);
    } catch (...) {
        remove_partials(stage.copy);
        throw;
    }
    remove_partials(stage.copy);
    return results;
}

}  // namespace veldan::engine
