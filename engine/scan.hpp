#pragma once
// The card's files as a run copies them: the selection listed top-down without following
// links, each folder's entries in the order a run copies them. Needs no engine: `checkpoint`
// runs before every folder, where a run notices its pause and cancel.
#include <filesystem>
#include <functional>

#include "core/text_list.hpp"
#include "engine/config.hpp"

namespace veldan::engine {

ScanResult scan_source(const std::filesystem::path& source, const core::TextList& selected = {},
                       const std::function<void()>& checkpoint = {});

}  // namespace veldan::engine
