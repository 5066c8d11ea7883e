#pragma once
// Saving an export where the operator chose it, without breaking what the product promises about
// every other place: the card of a job is never written, a link is never followed, nothing but a
// regular file is replaced, and no folder is created.
#include <string>
#include <string_view>

#include "workflow/manager.hpp"

namespace veldan::desktop {

// Writes `content` as the file `path`; refusals are BackupInputError with their message, other
// failures carry the system's text.
void write_export(const workflow::WorkflowManager& manager, const std::string& path, std::string_view content);

}  // namespace veldan::desktop
