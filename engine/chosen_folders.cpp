/*
 * Resolves the source and destination through one shared helper; the two public functions differ
 * only in the Portuguese role words placed in the error message.
 */
#include "engine/chosen_folders.hpp"

#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace veldan::engine {
namespace {

std::filesystem::path resolve(const std::string& text, const std::string& role) {
    try {
        return core::fs::resolve_existing(text);
    } catch (const std::system_error& error) {
        // Keeps the original error code, and names the folder through resolve_loose because
        // resolve_existing has just thrown.
        throw core::IoError(error.code(), "Não foi possível acessar " + role + " " +
                                              core::fs::native(core::fs::resolve_loose(text)) + ": " +
                                              core::io_reason(error.code()) + ".");
    }
}

}  // namespace

std::filesystem::path resolve_source(const std::string& text) { return resolve(text, "a origem"); }

std::filesystem::path resolve_destination(const std::string& text) { return resolve(text, "o destino"); }

}  // namespace veldan::engine
