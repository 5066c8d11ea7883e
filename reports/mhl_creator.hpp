#pragma once
// A generation as this program begins one: made now on this host by this program at its
// version, with the ignore patterns of the files the program rewrites in a backup folder after
// a generation is written (its reports, manifests, PDFs) and of what a stopped copy leaves for
// a while, so that the next stop never finds them changed or new.
#include <cstdint>
#include <string>
#include <string_view>

#include "reports/mhl_xml.hpp"

namespace veldan::reports {

GenerationHeader new_generation(std::string_view tool, std::string_view process, const std::string& author,
                          const std::string& location);

// xs:dateTime of a modification time in nanoseconds since the epoch.
std::string modified_text(std::int64_t modified_ns);

}  // namespace veldan::reports
