#include "engine/selection_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_list.hpp"

namespace veldan::engine {
namespace {

// Both flags may be false: the path is then unrelated to the selection.
struct KeyCase {
    std::string key;
    bool selected;     // names a selected item
    bool leads_below;  // a selected item lies below it
};

// Items spelled as operators type them: any letter case, "\" for "/", stray "." and "/".
TEST(SelectionKeys, MatchWholeNamesWhateverTheSpelling) {
    const SelectionKeys keys(core::TextList{"DCIM\\100CANON\\IMG_0001.JPG", "./Misc//Notes/", "Straße", "a b", "DCIM/100",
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
    core::TextList selected;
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
    EXPECT_TRUE(SelectionKeys(core::TextList{"./"}).contains(""));
    EXPECT_TRUE(SelectionKeys(core::TextList{}).empty());
    EXPECT_FALSE(SelectionKeys(core::TextList{"DCIM"}).contains(""));
}

}  // namespace
}  // namespace veldan::engine
