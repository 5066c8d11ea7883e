#include "engine/space.hpp"

#include <algorithm>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace veldan::engine {

std::uint64_t free_space_margin(std::uint64_t total_bytes) {
    return std::min<std::uint64_t>(16777216, std::max<std::uint64_t>(262144, total_bytes / 100));
}

std::string grouped_digits(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

SpaceError::SpaceError(const std::filesystem::path& containing, std::uint64_t free, std::uint64_t needed)
    : core::BackupInputError("Espaço insuficiente em " + core::fs::native(containing) + ": disponível " +
                             grouped_digits(free) + " bytes; necessário ao menos " + grouped_digits(needed) + " bytes."),
      containing_(containing),
      free_(free),
      needed_(needed) {}

void check_free_space(const std::filesystem::path& containing, std::uint64_t total_bytes) {
    const std::uint64_t needed = total_bytes + free_space_margin(total_bytes);
    const std::uint64_t free = core::fs::free_bytes(containing);
    if (free < needed) throw SpaceError(containing, free, needed);
}

void check_writable(const std::filesystem::path& folder) {
    if (const int refusal = core::fs::write_refusal(folder); refusal != 0) {
        throw core::BackupInputError("Não é possível gravar no destino " + core::fs::native(folder) + ": " +
                                     core::io_reason(std::error_code(refusal, std::generic_category())) + ".");
    }
}

}  // namespace veldan::engine
