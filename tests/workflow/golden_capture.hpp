#pragma once
// What a finished job left behind, as text that reads the same from one run to the next: every
// file it wrote (reports, manifests, lists, pages, histories; the client PDF as its text), the
// rows the database holds for it, and the views the page reads. The temporary folder, the ids a
// run draws, the clock's times and the durations are replaced by placeholders in one place, the
// normaliser, so that what stays is what the program decided.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "workflow/manager.hpp"

namespace veldan::workflow::testing {

class GoldenNormaliser {
public:
    explicit GoldenNormaliser(std::filesystem::path root);
    // `id` is shown as `name` wherever it stands.
    void name(const std::string& id, const std::string& name);
    std::string text(std::string text) const;
    // Pretty JSON, with the members that measure time set to zero before the text is normalised.
    std::string json(core::Json value) const;

private:
    std::string root_;
    std::vector<std::pair<std::string, std::string>> names_;
};

// One named text per artefact, in a stable order.
using GoldenTexts = std::map<std::string, std::string>;

// Everything below `root` but the card and the copied card files themselves (those are shown by
// name and size), the database's rows for `job_id`, and the manager's views of the job.
GoldenTexts capture_job(WorkflowManager& manager, const std::string& job_id, const std::filesystem::path& root,
                        const std::filesystem::path& card);

// Compares with the files under `folder`, or writes them there when VELDAN_UPDATE_GOLDEN is set.
void expect_golden(const GoldenTexts& texts, const std::filesystem::path& folder);

}  // namespace veldan::workflow::testing
