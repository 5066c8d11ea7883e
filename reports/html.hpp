#pragma once
// The offline HTML page of a backup report: one summary card and one row per file and backup
// folder, with no script and nothing external, so it opens anywhere.
#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace veldan::reports {

std::string html_escape(const std::string& text);
std::string render_html(const core::Json& report);
// Writes through a synced ".tmp" sibling that then replaces `path`.
void write_html(const std::filesystem::path& path, const core::Json& report);

}  // namespace veldan::reports
