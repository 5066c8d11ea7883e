// The single-instance mark and bringing the running workspace forward, across two processes.
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "desktop/single_instance.hpp"
#include "devices/windows_command_line.hpp"
#include "windows_fixture.hpp"

namespace veldan::windows_tests {
namespace {

using desktop::acquire_single_instance;
using desktop::focus_existing_window;

// The name must not depend on how this build hashes or lower-cases: every copy of the
// program, of any version, has to find the same mutex.
TEST(SingleInstanceName, IsTheHashOfTheLowerCasedDataDirectory) {
    struct Case {
        std::wstring folder;
        std::string name;
    };
    for (const Case& c : {Case{L"C:\\Dados", "Local\\VELDAN_Pro_Suite_068a460d47035d06353f"},
                          Case{L"c:\\DADOS", "Local\\VELDAN_Pro_Suite_068a460d47035d06353f"},
                          Case{L"C:\\Users\\JOÃO\\AppData\\Local\\VELDAN", "Local\\VELDAN_Pro_Suite_9baaf97b25bb9b1aef97"}}) {
        EXPECT_EQ(desktop::single_instance_name(c.folder), c.name) << core::narrow(c.folder);
    }
}

// The stand-in holding a data directory, with a minimised window of its own, until the end of
// the scope.
class Holder {
public:
    Holder(const std::string& data_dir, const std::string& title) {
        NamedEvent ready("ready");
        std::wstring line = core::widen(
            devices::windows_command_line(stand_in(), {"hold", data_dir, title, ready.name(), quit_.name()}));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(core::widen(stand_in()).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &process)) {
            CloseHandle(process.hThread);
            process_ = core::OwnedHandle(process.hProcess);
            started_ = ready.wait(30000);
        }
    }
    ~Holder() { end(); }

    bool started() const { return started_; }
    void end() {
        quit_.set();
        if (process_.valid()) WaitForSingleObject(process_.get(), 30000);
        process_.reset();
    }

private:
    NamedEvent quit_{"quit"};
    core::OwnedHandle process_;
    bool started_ = false;
};

TEST(SingleInstance, ASecondProcessOnTheSameDataDirectoryIsRefusedInAnyLetterCase) {
    const std::string data_dir = "C:\\" + unique_name("Dados");
    Holder holder(data_dir, unique_name("janela"));
    ASSERT_TRUE(holder.started());
    EXPECT_FALSE(acquire_single_instance(core::widen(data_dir)));
    EXPECT_FALSE(acquire_single_instance(core::widen(core::lower(data_dir))));
    EXPECT_TRUE(acquire_single_instance(core::widen(data_dir + "-outro")));

    // The system lets the mark go with the process, however it ends.
    holder.end();
    EXPECT_TRUE(acquire_single_instance(core::widen(data_dir)));
    EXPECT_FALSE(acquire_single_instance(core::widen(data_dir))) << "held by this process from now on";
}

TEST(SingleInstance, TheRunningWindowIsFoundByItsTitleRestoredAndBroughtForward) {
    const std::string title = unique_name("VELDAN Zud Iriza — Cópia • Backup • Verificação");
    Holder holder("C:\\" + unique_name("Dados"), title);
    ASSERT_TRUE(holder.started());
    HWND window = FindWindowW(nullptr, core::widen(title).c_str());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(IsIconic(window));

    EXPECT_TRUE(focus_existing_window(title));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_FALSE(focus_existing_window(title + " (outro)"));
}

}  // namespace
}  // namespace veldan::windows_tests
