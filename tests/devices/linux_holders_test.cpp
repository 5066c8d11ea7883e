// Finding the processes that keep a mount busy, from a fake process table.
#include "devices/linux_holders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_linux_system.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProcessTable : public ::testing::Test {
protected:
    // A process `pid` named `name`, with links as the kernel makes them.
    void add_process(int pid, const std::string& name, const std::string& cwd, const std::string& root,
                     const std::vector<std::string>& files) {
        const std::filesystem::path folder = machine.root() / "proc" / std::to_string(pid);
        testing::write_file(folder / "comm", name + "\n");
        std::filesystem::create_symlink(cwd, folder / "cwd");
        std::filesystem::create_symlink(root, folder / "root");
        std::filesystem::create_directories(folder / "fd");
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::filesystem::create_symlink(files[i], folder / "fd" / std::to_string(i));
        }
    }

    FakeLinuxSystem machine;
};

TEST_F(ProcessTable, NamesEveryProcessWithAFileAFolderOrARootOnTheCardInPidOrder) {
    add_process(900, "eog", "/home/op", "/", {"/dev/null", "/media/card/DCIM/IMG_0001.JPG"});
    add_process(42, "bash", "/media/card/DCIM", "/", {"/dev/pts/0"});
    add_process(7000, "chrooted", "/", "/media/card", {});
    add_process(1234, "editor", "/home/op", "/", {"/media/card/notes.txt (deleted)"});
    add_process(55, "other", "/media/card2", "/", {"/media/card2/x", "socket:[1234]", "pipe:[99]"});
    add_process(66, "daemon", "/", "/", {"/media/CARD/x"});
    testing::write_file(machine.root() / "proc/self/mountinfo", "");
    testing::write_file(machine.root() / "proc/version", "Linux\n");

    EXPECT_THAT(processes_using(machine.paths(), {"/media/card"}),
                ElementsAre("bash (42)", "eog (900)", "editor (1234)", "chrooted (7000)"));
    EXPECT_THAT(processes_using(machine.paths(), {"/media/card", "/media/card2"}),
                ElementsAre("bash (42)", "other (55)", "eog (900)", "editor (1234)", "chrooted (7000)"));
    EXPECT_THAT(processes_using(machine.paths(), {"/mnt/elsewhere"}), IsEmpty());
}

TEST_F(ProcessTable, IsEmptyWithoutAProcessTable) {
    EXPECT_THAT(processes_using(machine.paths(), {"/media/card"}), IsEmpty());
}

}  // namespace
}  // namespace veldan::devices
