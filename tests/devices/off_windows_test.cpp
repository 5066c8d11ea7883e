// What the device layer answers on a system without Windows drives: nothing, never an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "devices/disk_identity.hpp"
#include "devices/drives.hpp"

namespace veldan::devices {
namespace {

using ::testing::IsEmpty;

// A list that would give disk numbers and warnings on Windows.
std::vector<Volume> shared_disk_volumes() {
    return {Volume{"C:\\", "Sistema", "Disco local / SSD USB", 1, 1, 1, 1},
            Volume{"D:\\", "Dados", "Disco local / SSD USB", 1, 1, 1, 2}};
}

TEST(OffWindows, ListsNoVolumes) { EXPECT_THAT(connected_volumes(), IsEmpty()); }

TEST(OffWindows, KnowsNoDiskNumbers) {
    EXPECT_EQ(disk_number("C"), std::nullopt);
    EXPECT_EQ(disk_number("e:"), std::nullopt);
    EXPECT_EQ(disk_for_path("C:\\cartao", shared_disk_volumes()), std::nullopt);
    EXPECT_EQ(disk_for_path("/media/cartao", shared_disk_volumes()), std::nullopt);
}

TEST(OffWindows, GivesNoWarnings) {
    EXPECT_THAT(physical_disk_warnings("C:\\cartao", {"C:\\a", "D:\\b"}, shared_disk_volumes()), IsEmpty());
}

}  // namespace
}  // namespace veldan::devices
