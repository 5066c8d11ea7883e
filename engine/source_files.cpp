/*
 * Holds the files as three parallel columns filled together, so one index names the same file in
 * each.
 */
#include "engine/source_files.hpp"

namespace veldan::engine {

void SourceFiles::push_back(const SourceFile& file) {
    names_.push_back(file.relative);
    sizes_.push_back(file.size);
    modified_.push_back(file.modified_ns);
}

SourceFile SourceFiles::operator[](std::size_t index) const {
    return SourceFile{names_[index], sizes_.at(index), modified_.at(index)};
}

// Works on a second list that replaces this one only at the end: if `drop` throws, nothing here
// has changed.
std::uint64_t SourceFiles::remove_if(const std::function<bool(const SourceFile&)>& drop) {
    SourceFiles kept;
    std::uint64_t dropped = 0;
    for (const SourceFile& file : *this) {
        if (drop(file)) {
            dropped += file.size;
        } else {
            kept.push_back(file);
        }
    }
    *this = std::move(kept);
    return dropped;
}

}  // namespace veldan::engine
