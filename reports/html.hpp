#pragma once
// The offline HTML page of a backup report: one summary card and one row per file and backup
// folder, with no script and nothing external, so it opens anywhere.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veldan::reports {

using HtmlSink = std::function<void(std::string_view)>;

std::string html_escape(const std::string& text);
// The page, handed to `sink` piece by piece.
void write_html_page(const core::Json& report, const HtmlSink& sink);
// The same for a report whose rows of `files` are kept elsewhere.
void write_html_page(const core::Json& report, const core::Rows& files, const HtmlSink& sink);
std::string render_html(const core::Json& report);
// Writes through a synced ".tmp" sibling that then replaces `path`.
void write_html(const std::filesystem::path& path, const core::Json& report);
void write_html(const std::filesystem::path& path, const core::Json& report, const core::Rows& files);

}  // namespace veldan::reports
