#pragma once
// Walks a list that hands out its items by value at a place (`list[index]`), such as the
// compact lists of a card's files, in order.
#include <cstddef>
#include <iterator>

namespace veldan::core {

template <typename List, typename Value>
class ListIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    ListIterator() = default;
    ListIterator(const List* list, std::size_t index) : list_(list), index_(index) {}
    Value operator*() const { return (*list_)[index_]; }
    ListIterator& operator++() {
        ++index_;
        return *this;
    }
    ListIterator operator++(int) {
        ListIterator before = *this;
        ++index_;
        return before;
    }
    bool operator==(const ListIterator& other) const { return index_ == other.index_; }

private:
    const List* list_ = nullptr;
    std::size_t index_ = 0;
};

}  // namespace veldan::core
