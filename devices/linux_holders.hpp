#pragma once
// Which processes keep a mounted file system busy: the ones a refused unmount must name so
// that the operator knows what to close.
#include <string>
#include <vector>

#include "devices/linux_system.hpp"

namespace veldan::devices {

// Every process with an open file, its working folder or its root folder inside one of
// `mount_points`, as "name (pid)", in pid order. Only the link texts under <proc> are read,
// never the files they point to, so a hung file system elsewhere cannot stall the search.
std::vector<std::string> processes_using(const LinuxSystemPaths& paths, const std::vector<std::string>& mount_points);

}  // namespace veldan::devices
