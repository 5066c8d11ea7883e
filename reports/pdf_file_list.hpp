#pragma once
// The files a client PDF lists, in display order, a few dozen bytes each: the list of a card of
// a million files fills thousands of pages and is laid out twice (once to count them). Keys
// share their beginnings with the key before them; a hash in its usual form (64 lowercase
// hexadecimal digits) is kept as the 32 bytes it spells.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/list_iterator.hpp"
#include "core/sha256.hpp"
#include "core/text_list.hpp"

namespace veldan::reports {

// One listed file: the copies of every report that belong to it, counted together.
struct ListedFile {
    std::string key;
    std::uint64_t size = 0;
    std::string sha256;
    std::int64_t ok = 0;
    std::int64_t total = 0;
    // Outcomes the reports hold for the file, whatever their result: 0 when it was never copied.
    std::int64_t copies = 0;
};

class FileList {
public:
    using Iterator = core::ListIterator<FileList, ListedFile>;

    void push_back(const ListedFile& entry);
    std::size_t size() const { return sizes_.size(); }
    bool empty() const { return sizes_.empty(); }
    ListedFile operator[](std::size_t index) const;
    ListedFile front() const { return (*this)[0]; }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }
    // Every entry counts at least `copies` copies: those the job meant to make.
    void count_at_least(std::int64_t copies);

private:
    // A file has as many copies as the job has backup folders: a few.
    struct Counts {
        std::uint32_t ok = 0;
        std::uint32_t total = 0;
        std::uint32_t copies = 0;
    };

    core::TextList keys_;
    std::vector<std::uint64_t> sizes_;
    std::vector<Counts> counts_;
    // An entry whose hash is not in the usual form has its text in `unusual_`.
    std::vector<core::Sha256Bytes> hashes_;
    std::map<std::size_t, std::string> unusual_;
};

}  // namespace veldan::reports
