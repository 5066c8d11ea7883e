// The list of texts that keeps each as what it shares with the one before: every text back as
// it went in, and found by its order in a sorted list.
#include "core/text_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldan::core {
namespace {

TEST(TextList, KeepsEveryTextInOrder) {
    const std::vector<std::string> texts = {"DCIM/IMG_0001.JPG", "", "DCIM/IMG_0001.JPG", std::string("a\0b", 3),
                                            "ção"};
    TextList list(texts);
    list.push_back("last");
    ASSERT_EQ(list.size(), texts.size() + 1);
    std::vector<std::string> seen;
    for (const auto text : list) seen.emplace_back(text);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 1), texts);
    EXPECT_EQ(list[texts.size()], "last");
    EXPECT_TRUE(TextList().empty());
}

// Sorted names of a card, as a report lists them: each read back where it lies, across the
// places where a whole name is kept again, and found by its order.
TEST(TextList, SortedNamesAreFoundByTheirOrder) {
    std::vector<std::string> names;
    for (int clip = 1; clip <= 3; ++clip) {
        for (int frame = 1; frame <= 40; ++frame) {
            names.push_back("A00" + std::to_string(clip) + "_C001/A00" + std::to_string(clip) + "_C001." +
                            std::to_string(1000 + frame) + ".dpx");
        }
    }
    const TextList list(names);
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t n = 0; n < names.size(); ++n) {
        EXPECT_EQ(list[n], names[n]) << n;
        EXPECT_EQ(list.lower_bound(names[n]), n) << n;
        // Just after a name and before the next one.
        EXPECT_EQ(list.lower_bound(names[n] + "0"), n + 1) << n;
    }
    EXPECT_EQ(list.lower_bound(""), 0U);
    EXPECT_EQ(list.lower_bound("B"), names.size());
    EXPECT_EQ(TextList().lower_bound("A"), 0U);
    // A text shorter than the one before it, and one equal to it.
    const TextList shrinking{"DCIM/100CANON/IMG_0001.JPG", "DCIM", "DCIM", ""};
    EXPECT_EQ(std::vector<std::string>(shrinking.begin(), shrinking.end()),
              (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM", "DCIM", ""}));
}

}  // namespace
}  // namespace veldan::core
