#pragma once
// What the windows themselves tell the operator, outside the page: the question before the
// workspace closes and the desktop notice at the end of a job.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "workflow/states.hpp"

namespace veldan::desktop {

struct CloseQuestion {
    std::string question;
    // Shown under the question; empty when there is nothing to warn of.
    std::string detail;
};

// `busy`: a job is running or waiting, so closing interrupts it.
CloseQuestion close_question(bool busy);

struct JobNotice {
    std::string title;
    std::string body;
    // The card must stay in: the notice stays on screen until the operator dismisses it.
    bool urgent = false;
};

// The notice for a job that reached `state`, from its view: its `folder`, whether its card may
// be taken out (`safe_to_eject`) and reused (`safe_to_format`), and whether copies to other
// `destinations` follow. Nothing for
// a state worth no notice.
std::optional<JobNotice> job_notice(workflow::JobState state, const core::Json& view);

// The notice for a change of a job that the database could not store; `failure` names the job,
// the reason and what to do. It stays on screen: the job is not where the window shows it going.
JobNotice unstored_notice(const std::string& failure);

}  // namespace veldan::desktop
