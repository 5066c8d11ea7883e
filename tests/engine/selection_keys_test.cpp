#include "engine/selection_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/text_list.hpp"

namespace veldan::engine {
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

struct KeyCase {
    std::string key;
    bool selected;     // names a selected item
    bool leads_below;  // a selected item lies below it
};

// Items spelled as operators type them: any letter case, "\" for "/", stray "." and "/".
TEST(SelectionKeys, MatchWholeNamesWhateverTheSpelling) {
    const SelectionKeys keys(TextList{"DCIM\\100CANON\\IMG_0001.JPG", "./Misc//Notes/", "Straße", "a b", "DCIM/100",
                                      "dcim/100"});
    for (const KeyCase& c : std::vector<KeyCase>{
             {"dcim/100canon/img_0001.jpg", true, false},
             {"misc/notes", true, false},
             {"strasse", true, false},
             {"a b", true, false},
             {"dcim/100", true, false},
             {"dcim", false, true},
             {"dcim/100canon", false, true},
             {"misc", false, true},
             // Prefixes of a name are not its folder.
             {"dcim/100c", false, false},
             {"a", false, false},
             {"DCIM", false, false},
             {"", false, false},
         }) {
        EXPECT_EQ(keys.contains(c.key), c.selected) << c.key;
        EXPECT_EQ(keys.leads_below(c.key), c.leads_below) << c.key;
    }
}

// A selection taken from a report comes in order: every file of it and its folders are found.
TEST(SelectionKeys, ASortedSelectionOfManyFilesMatchesEachOfThem) {
    TextList selected;
    std::vector<std::string> keys;
    for (int n = 100; n < 200; ++n) {
        selected.push_back("Clips/A001_C001." + std::to_string(n) + ".DPX");
        keys.push_back("clips/a001_c001." + std::to_string(n) + ".dpx");
    }
    const SelectionKeys chosen(selected);
    for (const auto& key : keys) EXPECT_TRUE(chosen.contains(key)) << key;
    EXPECT_FALSE(chosen.contains("clips/a001_c001.99.dpx"));
    EXPECT_TRUE(chosen.leads_below("clips"));
    EXPECT_FALSE(chosen.leads_below("clip"));
}

TEST(SelectionKeys, AnItemWithoutNamesIsTheSourceItself) {
    EXPECT_TRUE(SelectionKeys(TextList{"./"}).contains(""));
    EXPECT_TRUE(SelectionKeys(TextList{}).empty());
    EXPECT_FALSE(SelectionKeys(TextList{"DCIM"}).contains(""));
}

}  // namespace
}  // namespace veldan::engine
