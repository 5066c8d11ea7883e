// Removing a program's leftovers by name: only regular files of the named folder go, and a
// link anywhere on the way to that folder removes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_sweep.hpp"
#include "support/temp_dir.hpp"

namespace veldan::core::fs {
namespace {

namespace stdfs = std::filesystem;
using veldan::testing::list_tree;
using veldan::testing::read_file;
using veldan::testing::write_file;

// Judges by the name alone, so a folder or a link with this ending is wanted too. Sparing those is
// left to remove_files_beneath.
bool leftover(std::string_view name) { return name.ends_with(".sobra"); }

TEST(RemoveFilesBeneath, RemovesOnlyTheRegularFilesOfTheFolderThatAreWanted) {
    veldan::testing::TempDir tree;
    write_file(tree / "root/a/b/x.sobra", "1");
    write_file(tree / "root/a/b/y.txt", "2");
    write_file(tree / "root/a/b/fundo/z.sobra", "3");
    write_file(tree / "root/a/acima.sobra", "4");
    // This folder and the link planted below both have a wanted name but the wrong type. The files
    // in "a" and in "fundo" have the right type but lie above and below the named folder.
    stdfs::create_directories(tree / "root/a/b/pasta.sobra");
    write_file(tree / "alvo.txt", "fora");
    stdfs::create_symlink(tree / "alvo.txt", tree / "root/a/b/link.sobra");

    // Only x.sobra goes, and the result counts the files removed.
    EXPECT_EQ(remove_files_beneath(tree / "root", "a/b", leftover), 1u);
    EXPECT_EQ(list_tree(tree / "root"),
              (std::vector<std::string>{"a", "a/acima.sobra", "a/b", "a/b/fundo", "a/b/fundo/z.sobra",
                                        "a/b/link.sobra", "a/b/pasta.sobra", "a/b/y.txt"}));
    EXPECT_EQ(read_file(tree / "alvo.txt"), "fora");
}

TEST(RemoveFilesBeneath, ALinkOnTheWayOrAFolderThatIsGoneRemovesNothing) {
    veldan::testing::TempDir tree;
    write_file(tree / "fora/b/x.sobra", "fora");
    write_file(tree / "fora/x.sobra", "fora");
    stdfs::create_directories(tree / "root");
    stdfs::create_symlink(tree / "fora", tree / "root/a");
    stdfs::create_symlink(tree / "fora", tree / "raiz-link");

    // The link is tried as a parent, as the last name and as the root itself. Then come a missing
    // folder, a climb with "..", an absolute path and a missing root. Each of them gives 0 and no
    // exception, although leftovers do wait in "fora".
    const std::vector<std::pair<stdfs::path, stdfs::path>> cases = {
        {tree / "root", "a/b"}, {tree / "root", "a"}, {tree / "raiz-link", ""}, {tree / "raiz-link", "b"},
        {tree / "root", "sumiu"}, {tree / "root", "../fora"}, {tree / "root", "/fora"}, {tree / "nada", ""}};
    for (const auto& [root, relative] : cases) {
        EXPECT_EQ(remove_files_beneath(root, relative, leftover), 0u) << root << " " << relative;
    }
    EXPECT_EQ(read_file(tree / "fora/b/x.sobra"), "fora");
    EXPECT_EQ(read_file(tree / "fora/x.sobra"), "fora");
}

}  // namespace
}  // namespace veldan::core::fs
