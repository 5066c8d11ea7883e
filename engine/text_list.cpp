#include "engine/text_list.hpp"

namespace veldan::engine {

TextList::TextList(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) push_back(text);
}

TextList::TextList(const std::vector<std::string>& texts) {
    for (const auto& text : texts) push_back(text);
}

void TextList::push_back(std::string_view text) {
    text_.append(text);
    ends_.push_back(text_.size());
}

std::string_view TextList::operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
}

}  // namespace veldan::engine
