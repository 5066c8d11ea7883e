#pragma once
// One copy of one file in one backup folder, as a report's row records it (the row's
// `destinations` member, by folder): whether it is verified, failed or still waiting for the
// final check is decided here and nowhere else, for the engine, the workflow and the client
// PDF alike. The status texts are the report format's; a copy's state is read from its members,
// never from the wording of its error.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace veldan::reports {

inline constexpr std::string_view STATUS_ALREADY_THERE = "já existia / SHA-256 conferido";
inline constexpr std::string_view STATUS_ALREADY_THERE_ALTERNATIVE = "já existia (nome alternativo) / SHA-256 conferido";
inline constexpr std::string_view STATUS_COPIED_VERIFIED = "copiado / SHA-256 conferido";
inline constexpr std::string_view STATUS_COPIED_PENDING = "copiado / checagem pendente";
inline constexpr std::string_view STATUS_FINAL_CHECKED = "copiado / SHA-256 conferido (checagem final)";
inline constexpr std::string_view STATUS_ERROR = "ERRO";
inline constexpr std::string_view STATUS_NOT_PROCESSED = "NÃO PROCESSADO";

// A copy's status, read once from its text.
enum class CopyStatus {
    already_there,
    already_there_alternative,
    copied_verified,
    copied_pending,
    final_checked,
    error,
    not_processed,
    // A text this program never writes, or none.
    unknown,
};

CopyStatus parse_copy_status(std::string_view text);
// An identical file was found already in the folder, under the card's name or another, and
// checked by its hash instead of being copied.
inline bool found_in_place(CopyStatus status) {
    return status == CopyStatus::already_there || status == CopyStatus::already_there_alternative;
}

class CopyOutcome {
public:
    // `outcome` is the member of a row's `destinations` for one folder; anything but an object
    // is a copy of which nothing is known. The outcome must outlive this view of it.
    explicit CopyOutcome(const core::Json& outcome) : outcome_(outcome) {}
    // The copy `row` records for the folder `root`; nothing known when it records none.
    static CopyOutcome of(const core::Json& row, std::string_view root);

    // Read back from the folder and found equal to the card: a verified hash and no error.
    bool verified() const { return !text("verified_sha256").empty() && !has_error(); }
    // An error, a copy that failed, or one the run never reached.
    bool failed() const { return has_error() || status() == CopyStatus::error || not_processed(); }
    // Written without read-back; the final check reads it again.
    bool pending() const;
    // The run stopped before it came to this copy.
    bool not_processed() const { return status() == CopyStatus::not_processed; }
    bool has_error() const { return !error().empty(); }

    CopyStatus status() const { return parse_copy_status(text("status")); }
    std::string_view error() const { return text("error"); }

private:
    // A member's text; empty when it is missing or no text.
    std::string_view text(std::string_view key) const;

    const core::Json& outcome_;
};

}  // namespace veldan::reports
