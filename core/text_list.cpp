#include "core/text_list.hpp"

#include <algorithm>
#include <stdexcept>

namespace veldan::core {
namespace {

void put_number(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::size_t take_number(const std::string& data, std::size_t& at) {
    std::size_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(data.at(at++));
        value |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

std::size_t shared_length(std::string_view a, std::string_view b) {
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t n = 0;
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

TextList::Iterator::Iterator(const TextList* list, std::size_t index) : list_(list), index_(index) {
    if (index_ >= list_->size_) return;
    next_ = list_->restarts_[index_ / RESTART];
    for (std::size_t n = index_ - index_ % RESTART; n <= index_; ++n) next_ = list_->read_at(next_, text_);
}

TextList::Iterator& TextList::Iterator::operator++() {
    ++index_;
    if (index_ < list_->size_) next_ = list_->read_at(next_, text_);
    return *this;
}

TextList::TextList(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) push_back(text);
}

TextList::TextList(const std::vector<std::string>& texts) {
    for (const auto& text : texts) push_back(text);
}

void TextList::push_back(std::string_view text) {
    std::size_t shared = 0;
    if (size_ % RESTART == 0) {
        restarts_.push_back(data_.size());
    } else {
        shared = shared_length(last_, text);
    }
    put_number(data_, shared);
    put_number(data_, text.size() - shared);
    data_.append(text.substr(shared));
    last_.assign(text);
    ++size_;
}

std::size_t TextList::read_at(std::size_t at, std::string& previous) const {
    const std::size_t shared = take_number(data_, at);
    const std::size_t rest = take_number(data_, at);
    if (shared > previous.size() || at + rest > data_.size()) throw std::logic_error("lista de textos danificada");
    previous.resize(shared);
    previous.append(data_, at, rest);
    return at + rest;
}

std::string TextList::operator[](std::size_t index) const {
    if (index >= size_) throw std::out_of_range("lista de textos");
    std::string text;
    std::size_t at = restarts_[index / RESTART];
    for (std::size_t n = index - index % RESTART; n <= index; ++n) at = read_at(at, text);
    return text;
}

std::size_t TextList::lower_bound(std::string_view wanted) const {
    // The last restart whose text is ordered before `wanted`, then text by text from there.
    std::size_t first = 0, last = restarts_.size();
    std::string text;
    while (first < last) {
        const std::size_t middle = first + (last - first) / 2;
        text.clear();
        read_at(restarts_[middle], text);
        if (text < wanted) {
            first = middle + 1;
        } else {
            last = middle;
        }
    }
    if (first == 0) return 0;
    std::size_t index = (first - 1) * RESTART;
    std::size_t at = restarts_[first - 1];
    text.clear();
    for (; index < size_ && index < first * RESTART; ++index) {
        at = read_at(at, text);
        if (!(text < wanted)) return index;
    }
    return index;
}

}  // namespace veldan::core
