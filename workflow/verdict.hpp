#pragma once
// What a job means for its card, said the same way in the window, on the terminal and in the
// notices: one line that answers apart, and never against itself, whether the card may come
// out now (nothing will read it again unless a copy must be redone) and whether it may be
// reused (every copy the job asked for is verified, has its manifest and was not found
// changed since); then how many copies are verified and where. And for a job that stopped on
// a failure, what went wrong, where, and what to do.
#include <string>

#include "core/json.hpp"
#include "workflow/job_record.hpp"

namespace veldan::workflow {

// The verdict's tones: may come out and be reused; may come out, not be reused yet; must stay
// in for now; must stay in after a failure.
inline constexpr std::string_view TONE_OK = "ok";
inline constexpr std::string_view TONE_PARTIAL = "partial";
inline constexpr std::string_view TONE_WAIT = "warn";
inline constexpr std::string_view TONE_BAD = "bad";

// {card, tone, format_wait, copies, copies_tone} of `job`, whose destination status is
// `status` and whose card may be ejected and reused as `may_eject` and `may_format` say.
// `format_wait` is what stands between a card that may come out and its reuse ("formate só
// depois da checagem: 1 de 2 cópias ainda sem checagem"), empty when nothing does;
// `copies_tone` is ok when every copy is verified, bad when a copy was found changed.
core::Json verdict(const JobRecord& job, const core::Json& status, bool may_eject, bool may_format);

// The cause of a job stopped on a failure, in the operator's words, from the failures its
// reports hold: what failed, the drive or folder, and what to do ("Cartão desconectado durante
// a leitura de DCIM/A.MOV — reconecte e tente de novo com Retomar falha."). Empty when the
// reports tell none, and for a job that did not fail.
std::string stop_cause(const JobRecord& job);

// The backup folders whose manifest the job's latest reports could not write.
std::vector<std::string> unsaved_manifests(const JobRecord& job);

}  // namespace veldan::workflow
