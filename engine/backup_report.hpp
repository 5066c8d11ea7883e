#pragma once
// A run's report as the run holds it: its long lists on disk, everything else in memory.
#include <memory>

#include "core/json.hpp"
#include "engine/json_stream.hpp"
#include "engine/row_file.hpp"

namespace veldan::engine {

struct BackupReport {
    // Every member in its place, `files` and `inventory` as empty lists.
    core::Json head;
    std::shared_ptr<RowFile> files = std::make_shared<RowFile>();
    std::shared_ptr<RowFile> inventory = std::make_shared<RowFile>();

    ReportRows rows() const { return {files->rows(), inventory->rows()}; }
    // The whole document, rows included: as large as the card is long.
    core::Json whole() const;
};

}  // namespace veldan::engine
