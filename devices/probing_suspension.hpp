#pragma once
// Drives the application must leave alone for a while. While a card is being ejected, any
// handle our own drive polling opens on it makes the system refuse the ejection, so the
// polling skips the drives held here: drive letters on Windows, mount points on Linux.
//
// The set is process-wide and holds drives, not counts: of two suspensions of one drive,
// the first to end clears it. Ejections run one at a time under the manager's lock, so two
// suspensions of one letter never overlap in practice.
#include <string>
#include <string_view>

namespace veldan::devices {

// Suspends a drive for the life of the object: a text that starts with "/" is a mount point,
// kept exactly as written; anything else stands for its first character, upper-cased. An
// empty `letter` suspends nothing. Whatever the scope ends with, the drive is released.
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

// For a text that starts with "/": whether it is a suspended mount point or lies below one
// (whole path components). Otherwise whether the first character of `letter` (a letter or
// any path that starts with one), upper-cased, is suspended. An empty `letter` is never
// suspended.
bool is_suspended(std::string_view letter);

}  // namespace veldan::devices
