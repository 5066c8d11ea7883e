#pragma once
// Drive letters the application must leave alone for a while. While a card is being
// ejected, any handle our own drive polling opens on it makes Windows refuse the ejection,
// so the polling skips the letters held here.
//
// The set is process-wide and holds letters, not counts: of two suspensions of one letter,
// the first to end clears it. Ejections run one at a time under the manager's lock, so two
// suspensions of one letter never overlap in practice.
#include <string>
#include <string_view>

namespace veldan::devices {

// Suspends the first character of `letter`, upper-cased, for the life of the object; an
// empty `letter` suspends nothing. Whatever the scope ends with, the letter is released.
class ProbingSuspension {
public:
    explicit ProbingSuspension(std::string_view letter);
    ~ProbingSuspension();
    ProbingSuspension(const ProbingSuspension&) = delete;
    ProbingSuspension& operator=(const ProbingSuspension&) = delete;

private:
    std::string key_;
};

// A suspension that ends when the returned guard goes out of scope; dropping the result
// would end it on the spot.
[[nodiscard]] ProbingSuspension suspend_probing(std::string_view letter);

// Whether the first character of `letter` (a letter or any path that starts with one),
// upper-cased, is suspended. An empty `letter` is never suspended.
bool is_suspended(std::string_view letter);

}  // namespace veldan::devices
