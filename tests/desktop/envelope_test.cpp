// The envelope every call answers with, and the working-directory guard around dialogs.
#include "desktop/envelope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

TEST(Envelope, WrapsAResultOrTheMessageOfWhateverWasThrown) {
    EXPECT_EQ(_safe([] { return Json(nullptr); }), Json::parse(R"({"ok": true, "data": null})"));
    EXPECT_EQ(_safe([] {
                  return Json{{"error", "recusado"}};
              }),
              Json::parse(R"({"ok": true, "data": {"error": "recusado"}})"));
    EXPECT_EQ(_safe([]() -> Json { throw core::BackupInputError("Destinos duplicados."); }),
              Json::parse(R"({"ok": false, "error": "Destinos duplicados."})"));
    EXPECT_EQ(_safe([]() -> Json { throw std::runtime_error(""); }), Json::parse(R"({"ok": false, "error": ""})"));
    EXPECT_EQ(_safe([]() -> Json { throw 42; }), Json::parse(R"({"ok": false, "error": ""})"));
    // Member order is part of the form the page reads.
    EXPECT_EQ(success_envelope(1).begin().key(), "ok");
    EXPECT_EQ(failure_envelope("x").begin().key(), "ok");
}

class WorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override { start_ = fs::current_path(); }
    void TearDown() override { fs::current_path(start_); }
    fs::path start_;
    testing::TempDir dir_;
};

TEST_F(WorkingDirectory, IsRestoredAfterTheOperationReturnsOrFails) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "card/DCIM");
    fs::current_path(dir_ / "home");
    EXPECT_EQ(_keep_cwd([&] {
                  fs::current_path(dir_ / "card/DCIM");
                  return 7;
              }),
              7);
    EXPECT_EQ(fs::current_path(), dir_ / "home");
    EXPECT_THROW(_keep_cwd([&]() -> int {
                     fs::current_path(dir_ / "card/DCIM");
                     throw std::runtime_error("dialog failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(fs::current_path(), dir_ / "home");
}

TEST_F(WorkingDirectory, ThatCannotBeReadIsLeftAlone) {
    fs::create_directories(dir_ / "gone");
    fs::create_directories(dir_ / "elsewhere");
    fs::current_path(dir_ / "gone");
    fs::remove(dir_ / "gone");
    _keep_cwd([&] {
        fs::current_path(dir_ / "elsewhere");
        return 0;
    });
    EXPECT_EQ(fs::current_path(), dir_ / "elsewhere");
}

TEST_F(WorkingDirectory, ThatCannotBeReturnedToIsIgnored) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "card");
    fs::current_path(dir_ / "home");
    EXPECT_EQ(_keep_cwd([&] {
                  fs::current_path(dir_ / "card");
                  fs::remove(dir_ / "home");
                  return 1;
              }),
              1);
    EXPECT_EQ(fs::current_path(), dir_ / "card");
}

}  // namespace
}  // namespace veldan::desktop
