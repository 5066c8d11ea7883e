#pragma once
// The files a scan found, in the order the run copies them. A card of a million files is read
// through this list for the whole run: the names are kept as a core::TextList (each sharing its
// beginning with the one before) beside their sizes and times, a few dozen bytes a file.
// Reads like a list of SourceFile, each handed out by value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/list_iterator.hpp"
#include "core/text_list.hpp"

namespace veldan::engine {

struct SourceFile {
    std::string relative;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

class SourceFiles {
public:
    using Iterator = core::ListIterator<SourceFiles, SourceFile>;

    SourceFiles() = default;
    SourceFiles(std::initializer_list<SourceFile> files) {
        for (const auto& file : files) push_back(file);
    }

    void push_back(const SourceFile& file);
    std::size_t size() const { return sizes_.size(); }
    bool empty() const { return sizes_.empty(); }
    SourceFile operator[](std::size_t index) const;
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }
    // Leaves out the files `drop` picks, keeping the others in order; returns their bytes.
    std::uint64_t remove_if(const std::function<bool(const SourceFile&)>& drop);

private:
    core::TextList names_;
    std::vector<std::uint64_t> sizes_;
    std::vector<std::int64_t> modified_;
};

}  // namespace veldan::engine
