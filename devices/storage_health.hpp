#pragma once
// A look at the destination folders the operator chose, before a job is prepared: is each one
// there, how much room does its volume have, is that enough. It only reads.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::devices {

// One row per path, in order: {path, exists, writable (always null), free, latency_ms, status,
// detail}. `required_bytes` 0 leaves space unchecked. A folder whose checks take longer than
// `limit` (a network share that stopped answering) is reported as unreachable instead of
// holding the caller.
std::vector<core::Json> check_destinations(const std::vector<std::string>& paths, std::uint64_t required_bytes,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace veldan::devices
