/*
 * Checks the list that holds many texts and the lookup built from it to match selected items.
 * Items are normalized when the keys are built, but a looked-up key must already be in that form.
 * contains() then tells whether a path is an item itself, leads_below() whether one lies deeper.
 */
#include "engine/selection_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/text_list.hpp"

namespace veldan::engine {
namespace {

TEST(TextList, KeepsEveryTextInOrder) {
    // Repeats must survive, and the explicit length 3 keeps the zero byte inside the text.
    const std::vector<std::string> texts = {"DCIM/IMG_0001.JPG", "", "DCIM/IMG_0001.JPG", std::string("a\0b", 3),
                                            "ção"};
    TextList list(texts);
    list.push_back("last");
    ASSERT_EQ(list.size(), texts.size() + 1);
    std::vector<std::string> seen;
    for (const auto text : list) seen.emplace_back(text);
    // Leaves out the text appended after construction, which is checked by index below.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 1), texts);
    EXPECT_EQ(list[texts.size()], "last");
    EXPECT_TRUE(TextList().empty());
}

// Both flags may be false: the path is then unrelated to the selection.
struct KeyCase {
    std::string key;
    bool selected;     // names a selected item
    bool leads_below;  // a selected item lies below it
};

// Items spelled as operators type them: any letter case, "\" for "/", stray "." and "/".
TEST(SelectionKeys, MatchWholeNamesWhateverTheSpelling) {
    // The first item yields "dcim/100canon/img_0001.jpg", with "dcim" and "dcim/100canon" leading
    // to it. "Straße" folds to "strasse". The last two items share one key.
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

TEST(SelectionKeys, AnItemWithoutNamesIsTheSourceItself) {
    // Dropping "." and the slash leaves the empty path.
    EXPECT_TRUE(SelectionKeys(TextList{"./"}).contains(""));
    EXPECT_TRUE(SelectionKeys(TextList{}).empty());
    EXPECT_FALSE(SelectionKeys(TextList{"DCIM"}).contains(""));
}

}  // namespace
}  // namespace veldan::engine
