#pragma once
// The files a scan found, in the order the run copies them. A card of a million files is read
// through this list for the whole run: the names are kept as a core::TextList (each sharing its
// beginning with the one before) beside their sizes and times, a few dozen bytes a file.
// Reads like a list of SourceFile, each handed out by value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "core/text_list.hpp"

namespace veldan::engine {

struct SourceFile {
    std::string relative;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

class SourceFiles {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = SourceFile;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SourceFile;

        Iterator() = default;
        Iterator(const SourceFiles* files, std::size_t index)
            : files_(files), index_(index), name_(&files->names_, index) {}
        SourceFile operator*() const {
            return SourceFile{std::string(*name_), files_->sizes_[index_], files_->modified_[index_]};
        }
        Iterator& operator++() {
            ++index_;
            ++name_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const SourceFiles* files_ = nullptr;
        std::size_t index_ = 0;
        core::TextList::Iterator name_;
    };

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
