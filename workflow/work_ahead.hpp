#pragma once
// How much of a job lies beyond the phase it is in, for a time left that covers the whole job
// and not only the phase. A phase's progress counts the bytes of its copies; a byte costs each
// phase a different number of passes over the disks (the card's copy hashes, writes and reads
// back; a distribution reads and writes once; a check reads once). The work ahead is given in
// the running phase's own units, so that its rate over its rest and this work together gives
// the time the whole job still takes.
#include <cstdint>

#include "workflow/job_record.hpp"

namespace veldan::workflow {

// The work of the phases after the current one, in the current phase's progress units; 0 when
// nothing follows, or when the job is in no phase now (queued, stopped or finished).
std::uint64_t work_after_phase(const JobRecord& job);

}  // namespace veldan::workflow
