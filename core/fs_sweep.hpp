#pragma once
// Removing files a program left behind in a folder it writes to, by their names alone, without
// ever following a link to somewhere else. Kept beside core/fs for the same reason: whether a
// removal can reach outside its folder is a matter of safety.
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/fs.hpp"

namespace veldan::core::fs {

// Removes every regular file of the folder `relative` beneath `root` whose name `wanted` accepts.
// The folder is reached one name at a time and never through a link, `root` included: a link on
// the way, or a folder that is gone or unreadable, removes nothing. Links, folders and other
// kinds of files are left alone whatever their names. Never fails; returns how many files went.
std::size_t remove_files_beneath(const Path& root, const Path& relative,
                                 const std::function<bool(std::string_view name)>& wanted) noexcept;

}  // namespace veldan::core::fs
