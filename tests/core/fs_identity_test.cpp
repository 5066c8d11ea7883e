#include "core/fs_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::core::fs {
namespace {

namespace support = veldan::testing;
namespace stdfs = std::filesystem;

TEST(FsIdentity, OneFolderWhateverThePathThatLeadsToIt) {
    support::TempDir temp;
    stdfs::create_directories(temp / "card/DCIM");
    stdfs::create_directories(temp / "card/dcim");
    stdfs::create_directory_symlink(temp / "card", temp / "link");
    support::write_file(temp / "file", "x");

    const auto card = identity(temp / "card");
    ASSERT_TRUE(card);
    EXPECT_EQ(identity(temp / "link"), card);
    EXPECT_EQ(identity(temp / "card/DCIM/.."), card);
    EXPECT_NE(identity(temp / "card/DCIM"), identity(temp / "card/dcim"));
    EXPECT_FALSE(identity(temp / "missing"));
    EXPECT_FALSE(identity(temp / "file/below"));

    support::BindMount second(temp / "card");
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();
    EXPECT_EQ(identity(second.path()), card);
    EXPECT_EQ(identity(second.path() / "DCIM"), identity(temp / "card/DCIM"));
}

TEST(FsReplaceRegularFile, WritesANewFileOrReplacesARegularOneAndLeavesNothingElse) {
    support::TempDir temp;
    support::write_file(temp / "old.txt", std::string(5000, 'o'));
    for (const char* name : {"new.txt", "old.txt"}) {
        EXPECT_EQ(replace_regular_file(temp / name, "conteúdo"), Replaced::written) << name;
        EXPECT_EQ(support::read_file(temp / name), "conteúdo") << name;
    }
    EXPECT_EQ(support::list_tree(temp.path()), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST(FsReplaceRegularFile, AnythingButARegularFileIsLeftAsItWas) {
    support::TempDir temp;
    support::write_file(temp / "kept.txt", "kept");
    stdfs::create_symlink(temp / "kept.txt", temp / "link");
    stdfs::create_symlink(temp / "nowhere", temp / "dangling");
    stdfs::create_directory_symlink(temp / "folder", temp / "folder-link");
    stdfs::create_directory(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

    const std::vector<std::pair<std::string, Replaced>> cases = {
        {"link", Replaced::link},          {"dangling", Replaced::link},    {"folder-link", Replaced::link},
        {"folder", Replaced::not_regular}, {"fifo", Replaced::not_regular}, {"folder/", Replaced::not_regular},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(replace_regular_file(temp.path() / name, "x"), expected) << name;
    }
    EXPECT_EQ(support::read_file(temp / "kept.txt"), "kept");
    EXPECT_FALSE(stdfs::exists(temp / "nowhere"));
    EXPECT_TRUE(stdfs::is_symlink(temp / "link"));
    EXPECT_TRUE(stdfs::is_symlink(temp / "dangling"));
    EXPECT_EQ(stdfs::status(temp / "fifo").type(), stdfs::file_type::fifo);
    EXPECT_EQ(support::list_tree(temp.path()),
              (std::vector<std::string>{"dangling", "fifo", "folder", "folder-link", "kept.txt", "link"}));
}

TEST(FsReplaceRegularFile, TheFolderMustExistAndIsNeverCreated) {
    support::TempDir temp;
    support::write_file(temp / "file", "x");
    for (const auto& [target, code] : std::vector<std::pair<stdfs::path, int>>{
             {temp / "missing/out.json", ENOENT}, {temp / "file/out.json", ENOTDIR}}) {
        try {
            replace_regular_file(target, "x");
            ADD_FAILURE() << target;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), code) << target;
        }
    }
    EXPECT_EQ(support::list_tree(temp.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace veldan::core::fs
