#pragma once
// Files picked one by one become what a job request understands: a root folder and the
// files' paths relative to it.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::desktop {

inline constexpr const char* NO_COMMON_FOLDER_MESSAGE = "Os arquivos escolhidos não estão em uma mesma unidade.";

// {root, selected}: `root` the deepest folder holding every chosen file, `selected` each file
// relative to it with "/" separators, in the order given. Every path is resolved first, links
// followed; one that does not exist fails the whole selection. Nothing chosen gives
// {root: "", selected: []}.
core::Json file_selection(const std::vector<std::string>& chosen);

}  // namespace veldan::desktop
