#include "devices/probing_suspension.hpp"

#include <mutex>
#include <set>
#include <string>

#include "core/text.hpp"
#include "devices/mount_paths.hpp"

namespace veldan::devices {
namespace {

// The lock is held only to add, remove or test one letter, never while a drive is probed,
// so an ejection can begin while a discovery is half-way through its letters.
std::mutex suspended_mutex;
std::set<std::string> suspended_letters;  // letters and mount points

bool is_mount_point(std::string_view key) { return key.starts_with('/'); }

// A mount point as written; otherwise the first character, not the first byte: the text may
// begin with a non-ASCII letter.
std::string key_of(std::string_view letter) {
    if (letter.empty()) return {};
    if (is_mount_point(letter)) return std::string(letter);
    const std::u32string points = core::to_code_points(letter);
    return core::upper(core::from_code_points(std::u32string_view(points).substr(0, 1)));
}

}  // namespace

ProbingSuspension::ProbingSuspension(std::string_view letter) : key_(key_of(letter)) {
    if (key_.empty()) return;
    std::lock_guard lock(suspended_mutex);
    suspended_letters.insert(key_);
}

ProbingSuspension::~ProbingSuspension() {
    if (key_.empty()) return;
    std::lock_guard lock(suspended_mutex);
    suspended_letters.erase(key_);
}

ProbingSuspension suspend_probing(std::string_view letter) { return ProbingSuspension(letter); }

bool is_suspended(std::string_view letter) {
    if (is_mount_point(letter)) {
        std::lock_guard lock(suspended_mutex);
        for (const std::string& key : suspended_letters) {
            if (is_mount_point(key) && lies_within(letter, key)) return true;
        }
        return false;
    }
    const std::string key = key_of(letter);
    if (key.empty()) return false;
    std::lock_guard lock(suspended_mutex);
    return suspended_letters.contains(key);
}

}  // namespace veldan::devices
