#pragma once
// What a job's engine runs record in the ASC MHL history of every backup folder: the format the
// job was stored with, its operator as the author, and its client and event folder as where the
// copy was made.
#include "engine/config.hpp"
#include "workflow/job_record.hpp"

namespace veldan::workflow {

// Throws core::BackupInputError for a stored format the engine does not offer.
engine::HistoryOptions history_options(const JobRecord& job);

}  // namespace veldan::workflow
