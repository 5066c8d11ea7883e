#pragma once
// A list of a stored request that grows with the card (its files, directories and snapshot).
// A list made in this run is held in memory, or read from the scan that made it; one read back
// from the database stays there. Either is read a piece at a time as it is walked. Copies share one list, which is never changed in
// place, only replaced.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "workflow/section_pieces.hpp"

namespace veldan::workflow {

// Items of a list made elsewhere, handed over a piece at a time: a card's scan gives the
// request its files and snapshot without a copy of every name.
template <typename T>
class ListSource {
public:
    virtual ~ListSource() = default;
    virtual std::size_t size() const = 0;
    // The items around `index`, and the index the first of them has.
    virtual std::pair<std::shared_ptr<const std::vector<T>>, std::size_t> piece_at(std::size_t index) const = 0;
};

template <typename T>
class StoredList {
public:
    StoredList() : items_(none()) {}
    StoredList(std::vector<T> items)  // NOLINT(google-explicit-constructor): assigned like a vector
        : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    StoredList(std::initializer_list<T> items) : StoredList(std::vector<T>(items)) {}
    // The list `list` of a stored section.
    StoredList(std::shared_ptr<const SectionPieces> pieces, std::string list)
        : items_(none()), pieces_(std::move(pieces)), list_(std::move(list)) {}
    // The items `source` hands over.
    explicit StoredList(std::shared_ptr<const ListSource<T>> source) : items_(none()), source_(std::move(source)) {}

    std::size_t size() const {
        if (pieces_) return static_cast<std::size_t>(pieces_->rows(SECTION_ITSELF, list_));
        return source_ ? source_->size() : items_->size();
    }
    bool empty() const { return size() == 0; }

    // Walks the list with at most one piece in memory.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        const_iterator(const StoredList* list, std::size_t index) : list_(list), index_(index) {}
        reference operator*() const {
            if (!chunk_ || index_ < start_ || index_ - start_ >= chunk_->size()) {
                chunk_ = list_->chunk_at(index_, start_);
            }
            return (*chunk_)[index_ - start_];
        }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        const StoredList* list_ = nullptr;
        std::size_t index_ = 0;
        mutable std::shared_ptr<const std::vector<T>> chunk_;
        mutable std::size_t start_ = 0;
    };

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    T operator[](std::size_t index) const { return *const_iterator(this, index); }
    T front() const { return (*this)[0]; }
    std::vector<T> vector() const {
        if (!pieces_ && !source_) return *items_;
        return std::vector<T>(begin(), end());
    }

    // Where the list waits in the database, or nothing for a list held in memory.
    const SectionPieces* pieces() const { return pieces_.get(); }
    // The very same list: nothing to write again.
    bool same_as(const StoredList& other) const {
        if (pieces_) return pieces_ == other.pieces_ && list_ == other.list_;
        return source_ ? source_ == other.source_ : items_ == other.items_ && !other.source_ && !other.pieces_;
    }
    bool operator==(const StoredList& other) const {
        return same_as(other) || (size() == other.size() && std::equal(begin(), end(), other.begin()));
    }
    bool operator==(const std::vector<T>& other) const {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

private:
    static const std::shared_ptr<const std::vector<T>>& none() {
        static const auto none = std::make_shared<const std::vector<T>>();
        return none;
    }
    // The items around `index` and the index the first of them has.
    std::shared_ptr<const std::vector<T>> chunk_at(std::size_t index, std::size_t& start) const {
        if (source_) {
            auto [items, first] = source_->piece_at(index);
            start = first;
            return items;
        }
        if (!pieces_) {
            start = 0;
            return items_;
        }
        auto [rows, first] = pieces_->piece_of(SECTION_ITSELF, list_, index);
        start = static_cast<std::size_t>(first);
        return std::make_shared<const std::vector<T>>(rows.template get<std::vector<T>>());
    }

    std::shared_ptr<const std::vector<T>> items_;
    std::shared_ptr<const SectionPieces> pieces_;
    std::string list_;
    std::shared_ptr<const ListSource<T>> source_;
};

template <typename T>
void to_json(core::Json& json, const StoredList<T>& list) {
    json = core::Json::array();
    for (const T& item : list) json.push_back(item);
}

}  // namespace veldan::workflow
