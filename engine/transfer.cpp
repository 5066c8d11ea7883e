#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/buffers.hpp"
#include "engine/engine.hpp"
#include "engine/writer_pool.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::fs::Kind;

std::string partial_name(const Path& target, const std::string& job_id) {
    return target.filename().string() + ".veldan-partial-" + job_id;
}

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
    core::fs::File file = core::fs::File::open_read(path);
    if (from_device) file.evict_cache();
    core::Sha256 hash;
    char* buffer = hashing_buffer();
    for (;;) {
        checkpoint();
        const std::size_t n = file.read(buffer, BLOCK_SIZE);
        if (n == 0) break;
        file.read_ahead(BLOCK_SIZE);
        hash.update(buffer, n);
        if (progress) progress(n);
    }
    return hash.hex_digest();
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

PreparedTarget BackupEngine::_prepare_target(const Path& root, const Path& target, const std::string& expected_hash,
                                             const SourceFile& item, const Progress& progress,
                                             bool rename_conflicts) {
    checkpoint();
    Path final_target = target;
    const Path folder = target.parent_path();
    if (folder != root) _ensure_safe_directory(root, folder.lexically_relative(root).generic_string());
    const auto own = core::fs::status(target, false);
    if (own.kind == Kind::symlink) {
        throw BackupInputError("Destino é link/junção, recusado: " + core::fs::native(target));
    }
    if (own.kind != Kind::missing) {
        if (own.kind != Kind::regular) {
            throw BackupInputError("Há uma pasta no caminho do arquivo: " + core::fs::native(target));
        }
        if (own.size == item.size && _hash_file(target) == expected_hash) {
            if (progress) progress(item.size);
            return {std::string(STATUS_ALREADY_THERE), target};
        }
        if (!rename_conflicts) {
            throw BackupInputError("CONFLITO: o destino já contém um arquivo diferente: " + core::fs::native(target));
        }
        auto [alternative, identical] = _resolve_conflict(target, expected_hash, item);
        if (identical) {
            if (progress) progress(item.size);
            return {std::string(STATUS_ALREADY_THERE_ALTERNATIVE), alternative};
        }
        final_target = alternative;
    }
    if (core::fs::status(folder).kind != Kind::directory) {
        throw BackupInputError("Pasta de destino indisponível: " + core::fs::native(folder));
    }
    return {std::nullopt, final_target};
}

std::string BackupEngine::_finalize_part(const Path& source, const Path& part, const Path& target,
                                         const std::string& expected_hash, const SourceFile& item, bool readback) {
    if (core::fs::existing_status(part).size != item.size) {
        throw BackupInputError("Tamanho incorreto na cópia: " + core::fs::native(target));
    }
    if (readback && _hash_file(part, {}, true) != expected_hash) {
        throw BackupInputError("SHA-256 divergente na transferência: " + core::fs::native(target));
    }
    const auto keep_metadata = [&](const Path& copy) {
        try {
            core::fs::set_times_and_mode(copy, core::fs::existing_status(source));
            return true;
        } catch (const std::exception& error) {
            emit("warning",
                 {{"text", "Metadados não preservados em " + target.filename().string() + ": " + error.what()}});
            return false;
        }
    };
    const bool metadata_kept = keep_metadata(part);
    if (core::fs::exists_no_follow(target)) {
        throw BackupInputError("Outro arquivo apareceu no destino: " + core::fs::native(target));
    }
    switch (core::fs::publish_no_replace(part, target)) {
        case core::fs::Published::target_exists:
            throw BackupInputError("CONFLITO: arquivo surgiu no destino: " + core::fs::native(target));
        case core::fs::Published::copied:
            try {
                if (_hash_file(target, {}, true) != expected_hash) {
                    throw BackupInputError("SHA-256 divergente na publicação: " + core::fs::native(target));
                }
            } catch (...) {
                core::fs::remove_quietly(target);
                throw;
            }
            // The fallback made a new file with times of its own; a link or a rename would have
            // kept the partial file's. Set after the read-back, which would move the access time.
            if (metadata_kept) keep_metadata(target);
            break;
        case core::fs::Published::linked:
            break;
    }
    remember_published(target.parent_path());
    return std::string(readback ? STATUS_COPIED_VERIFIED : STATUS_COPIED_PENDING);
}

std::pair<std::string, Path> BackupEngine::_copy_file(const Path& source, const Path& root, const Path& target,
                                                      const std::string& expected_hash, const SourceFile& item,
                                                      const std::string& job_id, const Progress& progress,
                                                      bool readback, bool rename_conflicts) {
    const PreparedTarget prepared = _prepare_target(root, target, expected_hash, item, progress, rename_conflicts);
    if (prepared.status) return {*prepared.status, prepared.target};
    const Path& final_target = prepared.target;
    const Path part = final_target.parent_path() / partial_name(final_target, job_id);

    std::optional<Path> created;
    try {
        core::fs::File in = core::fs::File::open_read(source);
        core::fs::File out = core::fs::File::create_exclusive_direct(part);
        created = part;
        core::Sha256 hash;
        char* buffer = copy_buffer();
        std::size_t n = 0;
        // A file of several blocks is written on a second thread while this one hashes the
        // same block: the copy then costs the slower of the two, not their sum.
        const std::function<void(std::size_t)> write_block = [&](std::size_t) { out.write_all(buffer, n); };
        std::optional<WriterPool> writer;
        if (item.size > BLOCK_SIZE) writer.emplace(1, "VELDAN-Copia");
        for (;;) {
            checkpoint();
            n = in.read(buffer, BLOCK_SIZE);
            if (n == 0) break;
            in.read_ahead(BLOCK_SIZE);
            if (writer) {
                writer->start(write_block);
                hash.update(buffer, n);
                for (const auto& error : writer->wait()) {
                    if (error) std::rethrow_exception(error);
                }
            } else {
                out.write_all(buffer, n);
                hash.update(buffer, n);
            }
            if (progress) progress(n);
        }
        writer.reset();
        out.sync();
        out.evict_cache();
        out.close();
        in.close();
        if (!_stat_matches(source, item)) {
            throw BackupInputError("A origem foi alterada durante a cópia: " + core::fs::native(source));
        }
        if (hash.hex_digest() != expected_hash) {
            throw BackupInputError("A origem mudou ou houve erro na leitura: " + core::fs::native(source));
        }
        std::string status = _finalize_part(source, part, final_target, expected_hash, item, readback);
        core::fs::remove_quietly(part);
        return {std::move(status), final_target};
    } catch (...) {
        if (created) core::fs::remove_quietly(*created);
        throw;
    }
}

CopyResult BackupEngine::_copy_with_retries(const Path& source, const Path& root, const Path& target,
                                            const std::string& expected, const SourceFile& item,
                                            const std::string& job_id, int retries, const Progress& progress,
                                            bool readback, bool rename_conflicts) {
    std::string errors;
    const int attempts = retries + 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        checkpoint();
        emit("attempt", {{"file", item.relative}, {"destination", core::fs::native(root)}, {"attempt", attempt}});
        std::string message;
        try {
            auto [status, final_target] =
                _copy_file(source, root, target, expected, item, job_id, progress, readback, rename_conflicts);
            return {std::move(status), "", std::move(final_target)};
        } catch (const BackupInputError& error) {
            message = error.what();
        } catch (const std::system_error& error) {
            message = error.what();
        }
        errors += (errors.empty() ? "" : " | ") + message;
        if (has_no_retry_marker(message)) break;
        if (attempt < attempts) {
            emit("warning", {{"text", "Tentativa " + std::to_string(attempt) + " falhou: " + message +
                                          ". Tentando novamente."}});
        }
    }
    return {std::string(STATUS_ERROR), errors, target};
}

}  // namespace veldan::engine
