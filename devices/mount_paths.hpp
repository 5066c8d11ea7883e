#pragma once
// Path rules for drives rooted at a mount point ("/media/card") rather than a letter.
#include <string>
#include <string_view>

namespace veldan::devices {

// Whether `path` is `mount_point` or lies below it, comparing whole path components as
// written (case matters): /media/card holds /media/card/DCIM but not /media/card2.
bool lies_within(std::string_view path, std::string_view mount_point);

// `path` made absolute against the current folder and lexically normal ("." and ".."
// resolved, no trailing slash), without following links; the path as given when the
// current folder cannot be read.
std::string absolute_normal(const std::string& path);

}  // namespace veldan::devices
