/*
 * Looks a folder's seal up in a report by walking nested JSON members, and words a seal as one
 * line for people.
 */
#include "reports/mhl_seal.hpp"

namespace veldan::reports {
namespace {

// Null for a missing key or a non-object, so lookups chain without throwing; the pointer is into
// `object` and must not outlive it.
const core::Json* member(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<Seal> seal_of(const core::Json& report, const std::string& root) {
    const core::Json* history = member(report, HISTORY_MEMBER);
    const core::Json* generations = history ? member(*history, "generations") : nullptr;
    const core::Json* written = generations ? member(*generations, root) : nullptr;
    const core::Json* number = written ? member(*written, "generation") : nullptr;
    const auto format = history ? format_named(core::string_member(*history, "format")) : std::nullopt;
    // A non-null `number` implies that `history` and `written` were found too, which makes the
    // dereferences below valid.
    if (!number || !number->is_number_integer() || !format) return std::nullopt;
    return Seal{number->get<int>(), *format, core::string_member(*written, "root_content"),
                core::string_member(*written, "root_structure")};
}

std::string seal_text(const Seal& seal) {
    return "Histórico ASC MHL selado: geração " + std::to_string(seal.generation) + ", " + format_label(seal.format);
}

}  // namespace veldan::reports
