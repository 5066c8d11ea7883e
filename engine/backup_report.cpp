#include "engine/backup_report.hpp"

namespace veldan::engine {

core::Json BackupReport::whole() const {
    core::Json report = head;
    for (const auto& [key, list] : {std::pair{"files", files.get()}, std::pair{"inventory", inventory.get()}}) {
        const auto member = report.find(key);
        if (member == report.end() || !member->is_array()) continue;
        member->get_ref<core::Json::array_t&>().reserve(list->size());
        list->for_each([&](const core::Json& row) { member->push_back(row); });
    }
    return report;
}

}  // namespace veldan::engine
