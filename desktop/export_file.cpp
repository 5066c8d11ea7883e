#include "desktop/export_file.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/errors.hpp"
#include "core/fs_identity.hpp"
#include "engine/paths.hpp"
#include "engine/source_footprint.hpp"

namespace veldan::desktop {
namespace {

using Path = std::filesystem::path;

constexpr std::string_view INSIDE_A_SOURCE = "Não é permitido salvar na origem de um trabalho: ";
constexpr std::string_view A_LINK = "O local escolhido é um link simbólico; escolha outro nome: ";
constexpr std::string_view NOT_A_FILE = "O local escolhido não é um arquivo comum; escolha outro nome: ";

// Every job the manager holds, finished ones included: a card that was copied last week may be
// in the reader again.
std::vector<Path> job_sources(const workflow::WorkflowManager& manager) {
    const std::vector<std::string> named = manager.job_sources();
    return std::vector<Path>(named.begin(), named.end());
}

// By name, as given and as the disk spells it, and by the identity of the folder on disk, which
// also catches the card reached through another mount or a link.
bool inside_a_source(const workflow::WorkflowManager& manager, const Path& target) {
    const Path given = std::filesystem::absolute(target).lexically_normal();
    const Path folder = core::fs::resolve_loose(given.parent_path().string());
    for (const Path& source : job_sources(manager)) {
        if (engine::is_within(given, source) || engine::is_within(folder, source) ||
            engine::is_within(engine::spelled_on_disk(folder), engine::spelled_on_disk(source)) ||
            engine::SourceFootprint(source, {}).holds(folder)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void write_export(const workflow::WorkflowManager& manager, const std::string& path, std::string_view content) {
    if (inside_a_source(manager, path)) throw core::BackupInputError(std::string(INSIDE_A_SOURCE) + path);
    switch (core::fs::replace_regular_file(path, content)) {
        case core::fs::Replaced::written:
            return;
        case core::fs::Replaced::link:
            throw core::BackupInputError(std::string(A_LINK) + path);
        case core::fs::Replaced::not_regular:
            throw core::BackupInputError(std::string(NOT_A_FILE) + path);
    }
}

}  // namespace veldan::desktop
