#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/buffers.hpp"
#include "engine/copy_cause.hpp"
#include "engine/engine.hpp"
#include "engine/staging.hpp"
#include "engine/writer_pool.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::fs::Kind;

Path alternative_name(const Path& target, int n) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : "";
    return target.parent_path() / (stem + "_VELDAN_" + std::to_string(n) + extension);
}

}  // namespace

std::string BackupEngine::_hash_file(const Path& path, const Progress& progress, bool from_device) {
    return hash_with(path, hashing_buffer(), from_device ? copy_buffer() : nullptr, progress, from_device,
                     [this] { checkpoint(); });
}

std::string BackupEngine::hash_file_for_history(const Path& path, ContentTexts& second, const Progress& progress) {
    return hash_with(path, hashing_buffer(), copy_buffer(), progress, true, [this] { checkpoint(); }, &second);
}

std::string BackupEngine::hash_open_for_history(core::fs::File file, ContentTexts& second, const Progress& progress,
                                                const WaitPoint& wait) {
    return hash_open(std::move(file), hashing_buffer(), copy_buffer(), progress, true, wait, &second);
}

std::string BackupEngine::hash_with(const Path& path, char* buffer, char* spare, const Progress& progress,
                                    bool from_device, const WaitPoint& wait, ContentTexts* second) {
    return hash_open(from_device ? core::fs::File::open_read_from_device(path) : core::fs::File::open_read(path), buffer,
                     spare, progress, from_device, wait, second);
}

std::string BackupEngine::hash_open(core::fs::File file, char* buffer, char* spare, const Progress& progress,
                                    bool from_device, const WaitPoint& wait, ContentTexts* second) {
    core::Sha256 hash;
    reports::ContentHashes others(second ? history_formats_ : std::vector<reports::HashFormat>{});
    const auto take = [&](const char* data, std::size_t n) {
        hash.update(data, n);
        others.update(data, n);
        if (progress) progress(n);
    };
    const auto finish = [&] {
        if (second) *second = others.texts();
        return hash.hex_digest();
    };
    // Read around the cache, each request waits for the device and the system reads nothing
    // ahead: with a spare block, a helper thread fetches the next block while this one is hashed.
    // A second helper feeds the history's hashes the block in hand while this thread computes
    // its SHA-256, so that they add no time of their own to a read that hashing holds back.
    if (spare && from_device && file.size() > BLOCK_SIZE) {
        char* blocks[2] = {buffer, spare};
        std::size_t current = 0;
        wait();
        std::size_t n = file.read(blocks[current], BLOCK_SIZE);
        std::size_t fetched = 0;
        const std::function<void(std::size_t)> help = [&](std::size_t helper) {
            if (helper == 0) {
                fetched = file.read(blocks[1 - current], BLOCK_SIZE);
            } else {
                others.update(blocks[current], n);
            }
        };
        WriterPool helpers(others.empty() ? 1 : 2, "VELDAN-Leitura");
        while (n > 0) {
            wait();
            helpers.start(help);
            hash.update(blocks[current], n);
            for (const auto& error : helpers.wait()) {
                if (error) std::rethrow_exception(error);
            }
            if (progress) progress(n);
            n = fetched;
            current = 1 - current;
        }
        return finish();
    }
    for (;;) {
        wait();
        const std::size_t n = file.read(buffer, BLOCK_SIZE);
        if (n == 0) break;
        file.read_ahead(READ_AHEAD);
        take(buffer, n);
    }
    return finish();
}

bool BackupEngine::_stat_matches(const Path& path, const SourceFile& item) {
    const auto status = core::fs::existing_status(path);
    return status.size == item.size && status.modified_ns == item.modified_ns;
}

void BackupEngine::_ensure_safe_directory(const Path& root, const std::string& relative) {
    Path current = root;
    for (const auto& segment : split_relative(relative)) {
        current /= segment;
        // One status read per level: every file of a card passes here for folders that
        // almost always exist already.
        const auto kind = core::fs::status(current, false).kind;
        if (kind == Kind::symlink) {
            throw BackupInputError("Link/junção no caminho do destino: " + core::fs::native(current));
        }
        if (kind != Kind::directory) core::fs::make_directory(current);
    }
}

std::pair<Path, bool> BackupEngine::_resolve_conflict(const Path& target, const std::string& expected_hash,
                                                      const SourceFile& item) {
    for (int n = 2; n <= 999; ++n) {
        const Path candidate = alternative_name(target, n);
        const auto status = core::fs::status(candidate, false);
        if (status.kind == Kind::symlink) continue;
        if (status.kind == Kind::missing) return {candidate, false};
        if (status.kind == Kind::regular && status.size == item.size && _hash_file(candidate) == expected_hash) {
            return {candidate, true};
        }
    }
    throw BackupInputError("Muitos arquivos com o mesmo nome em " + core::fs::native(target.parent_path()));
}

core::fs::Status BackupEngine::target_status(const Path& root, const Path& target) {
    const Path folder = target.parent_path();
    if (folder != root) _ensure_safe_directory(root, folder.lexically_relative(root).generic_string());
    const auto own = core::fs::status(target, false);
    if (own.kind == Kind::symlink) {
        throw FinalCopyFailure("Destino é link/junção, recusado: " + core::fs::native(target));
    }
    return own;
}

void BackupEngine::check_target_folder(const Path& folder) {
    if (core::fs::status(folder).kind != Kind::directory) {
        throw BackupInputError("Pasta de destino indisponível: " + core::fs::native(folder));
    }
}

PreparedTarget BackupEngine::_prepare_target(const Path& root, const Path& target, const std::string& expected_hash,
                                             const SourceFile& item, const Progress& progress,
                                             bool rename_conflicts) {
    checkpoint();
    Path final_target = target;
    const auto own = target_status(root, target);
    if (own.kind != Kind::missing) {
        if (own.kind != Kind::regular) {
            throw BackupInputError("Há uma pasta no caminho do arquivo: " + core::fs::native(target));
        }
        if (own.size == item.size && _hash_file(target) == expected_hash) {
            if (progress) progress(item.size);
            return {std::string(STATUS_ALREADY_THERE), target};
        }
        if (!rename_conflicts) {
            throw FinalCopyFailure("CONFLITO: o destino já contém um arquivo diferente: " + core::fs::native(target));
        }
        auto [alternative, identical] = _resolve_conflict(target, expected_hash, item);
        if (identical) {
            if (progress) progress(item.size);
            return {std::string(STATUS_ALREADY_THERE_ALTERNATIVE), alternative};
        }
        final_target = alternative;
    }
    check_target_folder(target.parent_path());
    return {std::nullopt, final_target};
}

namespace {

BackupInputError wrong_size(const Path& target) {
    return BackupInputError("Tamanho incorreto na cópia: " + core::fs::native(target));
}

BackupInputError wrong_readback(const Path& target) {
    return BackupInputError("SHA-256 divergente na transferência: " + core::fs::native(target));
}

}  // namespace

std::string BackupEngine::_finalize_part(const Path& source, const Path& part, const Path& target,
                                         const std::string& expected_hash, const SourceFile& item, bool readback) {
    // What staging finds out about a partial file, found out here; then the same settling.
    PartialFile partial;
    partial.target = target;
    partial.part = part;
    partial.read_now = readback;
    partial.size = core::fs::existing_status(part).size;
    if (*partial.size != item.size) throw wrong_size(target);
    if (readback) partial.readback = _hash_file(part, {}, true);
    partial.metadata_warning = copy_metadata(source, part, target);
    return settle_partial(partial, expected_hash, item);
}

std::string BackupEngine::settle_partial(const PartialFile& partial, const std::string& expected_hash,
                                         const SourceFile& item) {
    const std::uint64_t size = partial.size ? *partial.size : core::fs::existing_status(partial.part).size;
    if (size != item.size) throw wrong_size(partial.target);
    if (partial.read_now) {
        if (partial.readback_failure) std::rethrow_exception(partial.readback_failure);
        if (partial.readback != expected_hash) throw wrong_readback(partial.target);
    }
    if (!partial.metadata_warning.empty()) emit("warning", {{"text", partial.metadata_warning}});
    return publish_partial(partial.part, partial.target, partial.read_now);
}

std::string BackupEngine::publish_partial(const Path& part, const Path& target, bool readback) {
    if (core::fs::exists_no_follow(target)) {
        throw BackupInputError("Outro arquivo apareceu no destino: " + core::fs::native(target));
    }
    if (core::fs::publish_no_replace(part, target) == core::fs::Published::target_exists) {
        throw FinalCopyFailure("CONFLITO: arquivo surgiu no destino: " + core::fs::native(target));
    }
    remember_published(target.parent_path());
    return std::string(readback ? STATUS_COPIED_VERIFIED : STATUS_COPIED_PENDING);
}

std::pair<std::string, Path> BackupEngine::settle_copy(const Path& source, StagedCopy& staged,
                                                       const std::string& expected_hash, const SourceFile& item) {
    const PartialFile& partial = staged.partials.front();
    if (partial.write_failure) std::rethrow_exception(partial.write_failure);
    if (!staged.source_unchanged) {
        throw FinalCopyFailure(std::string(SOURCE_CHANGED) + core::fs::native(source));
    }
    if (staged.digest != expected_hash) {
        throw BackupInputError(std::string(SOURCE_MISMATCH) + core::fs::native(source));
    }
    return {settle_partial(partial, expected_hash, item), partial.target};
}

std::pair<std::string, Path> BackupEngine::_copy_file(const Path& source, const Path& root, const Path& target,
                                                      const std::string& expected_hash, const SourceFile& item,
                                                      const std::string& job_id, const Progress& progress,
                                                      bool readback, bool rename_conflicts) {
    const PreparedTarget prepared = _prepare_target(root, target, expected_hash, item, progress, rename_conflicts);
    if (prepared.status) return {*prepared.status, prepared.target};
    StagedCopy staged;
    try {
        core::fs::File in = core::fs::File::open_read_from_device(source);
        add_partial(staged, root, prepared.target, job_id, readback, item.size >= BLOCK_SIZE);
        stage_partials(std::move(in), source, item, staged, "VELDAN-Copia", [this] { checkpoint(); },
                       [&](std::uint64_t n) {
                           const auto& failure = staged.partials.front().write_failure;
                           if (failure) std::rethrow_exception(failure);
                           if (progress) progress(n);
                       },
                       [&](std::size_t, std::uint64_t n) {
                           if (progress) progress(n);
                       });
        auto result = settle_copy(source, staged, expected_hash, item);
        remove_partials(staged);
        return result;
    } catch (...) {
        remove_partials(staged);
        throw;
    }
}

CopyResult BackupEngine::retry_copies(const SourceFile& item, const Path& source, const Path& root, const Path& target,
                                      int retries,
                                      const std::function<std::pair<std::string, Path>(int attempt)>& copy_once) {
    std::string errors;
    CopyResult failed;
    const int attempts = retries + 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        checkpoint();
        emit("attempt", {{"file", item.relative}, {"destination", core::fs::native(root)}, {"attempt", attempt}});
        try {
            auto [status, final_target] = copy_once(attempt);
            return {std::move(status), "", std::move(final_target)};
        } catch (const BackupInputError&) {
            failed = failed_copy(std::current_exception(), source, root, target);
        } catch (const std::system_error&) {
            failed = failed_copy(std::current_exception(), source, root, target);
        }
        errors += (errors.empty() ? "" : " | ") + failed.error;
        if (failed.final) break;
        if (attempt < attempts) {
            emit("warning", {{"text", "Tentativa " + std::to_string(attempt) + " falhou: " + failed.error +
                                          ". Tentando novamente."}});
        }
    }
    failed.error = errors;
    return failed;
}

CopyResult BackupEngine::_copy_with_retries(const Path& source, const Path& root, const Path& target,
                                            const std::string& expected, const SourceFile& item,
                                            const std::string& job_id, int retries, const Progress& progress,
                                            bool readback, bool rename_conflicts) {
    return retry_copies(item, source, root, target, retries, [&](int) {
        return _copy_file(source, root, target, expected, item, job_id, progress, readback, rename_conflicts);
    });
}

}  // namespace veldan::engine
