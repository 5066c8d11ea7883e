#include "engine/config.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace veldan::engine {

std::vector<std::string> split_relative(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::string forward_slashes(std::string_view item) {
    std::string slashed(item);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return slashed;
}

std::filesystem::path backup_folder(const std::filesystem::path& destination, const std::string& folder) {
    return folder.empty() ? destination : destination / folder;
}

std::string validate_folder_name(const std::optional<std::string>& value, bool allow_empty) {
    const std::string name = value ? core::trim(*value) : std::string();
    if (name.empty() && allow_empty) return name;
    if (name.empty() || name == "." || name == ".." || core::code_point_count(name) > 150) {
        throw core::BackupInputError("Use um nome de pasta com 1 a 150 caracteres.");
    }
    bool invalid = name.back() == '.' || name.back() == ' ';
    for (unsigned char c : name) {
        if (c < 0x20 || std::string_view("<>:/\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos) {
            invalid = true;
        }
    }
    if (invalid) {
        throw core::BackupInputError("Nome inválido: não use / \\ : * ? \" < > | nem ponto/espaço no final.");
    }
    const std::string base = core::upper(name.substr(0, name.find('.')));
    const bool numbered_device = base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                                 base[3] >= '1' && base[3] <= '9';
    if (base == "AUX" || base == "CON" || base == "NUL" || base == "PRN" || numbered_device) {
        throw core::BackupInputError("Esse nome de pasta é reservado pelo Windows.");
    }
    return name;
}

std::optional<reports::HashFormat> history_format_choice(std::string_view text) {
    if (core::lower(text) == HISTORY_OFF) return std::nullopt;
    const auto format = reports::format_named(text);
    const bool offered = format == reports::HashFormat::xxh128 || format == reports::HashFormat::xxh64 ||
                         format == reports::HashFormat::md5 || format == reports::HashFormat::sha1;
    if (!offered) {
        throw core::BackupInputError("Formato de histórico ASC MHL inválido: " + std::string(text) +
                                     " (use xxh128, xxh64, md5, sha1 ou off).");
    }
    return format;
}

}  // namespace veldan::engine
