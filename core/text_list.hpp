#pragma once
// A list of texts kept in one block, each as the length of the beginning it shares with the text
// before it and the rest, with a whole text every RESTART texts to start reading from: the
// selection of a distribution names every file of the primary folder, and sorted names of a card
// share almost all of their letters with their neighbours, so a name costs a few bytes.
// Reads like a list of strings; takes one wherever the caller has a std::vector of them.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::core {

class TextList {
public:
    static constexpr std::size_t RESTART = 16;

    // Reads the texts in order; what it points at holds until it moves on.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() = default;
        Iterator(const TextList* list, std::size_t index);
        std::string_view operator*() const { return text_; }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const TextList* list_ = nullptr;
        std::size_t index_ = 0;
        std::size_t next_ = 0;  // where the text after this one is kept
        std::string text_;
    };

    TextList() = default;
    TextList(std::initializer_list<std::string_view> texts);
    TextList(const std::vector<std::string>& texts);

    void push_back(std::string_view text);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string operator[](std::size_t index) const;
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size_); }
    // In a list kept sorted: the place of the first text not ordered before `text`.
    std::size_t lower_bound(std::string_view text) const;

private:
    // Reads the text kept at `at` after `previous`, which becomes it; returns where the next one is.
    std::size_t read_at(std::size_t at, std::string& previous) const;

    std::string data_;
    // Where every RESTART-th text is kept, whole.
    std::vector<std::size_t> restarts_;
    std::size_t size_ = 0;
    std::string last_;
};

}  // namespace veldan::core
