#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "devices/volume.hpp"

namespace veldan::devices {
namespace {

TEST(VolumeObject, CarriesEveryFieldUnderThePageKeysInOrder) {
    // Sizes past 2^53 must reach the page exactly.
    const Volume volume{"E:\\", "FÉRIAS", "Removível / SD / USB", 9007199254740993, 18446744073709551615u, 2,
                        4294967295u};
    EXPECT_EQ(core::json_compact(volume_object(volume)),
              "{\"root\": \"E:\\\\\", \"label\": \"FÉRIAS\", \"kind\": \"Removível / SD / USB\", "
              "\"total\": 9007199254740993, \"capacity\": 9007199254740993, \"free\": 18446744073709551615, "
              "\"disk\": 2, \"serial\": 4294967295}");
}

TEST(VolumeObject, KeepsUnknownNumbersNullAndZeroAsZero) {
    EXPECT_EQ(core::json_compact(volume_object(
                  Volume{"Z:\\", "Sem rótulo", "Rede", std::nullopt, std::nullopt, std::nullopt, std::nullopt})),
              "{\"root\": \"Z:\\\\\", \"label\": \"Sem rótulo\", \"kind\": \"Rede\", \"total\": null, "
              "\"capacity\": null, \"free\": null, \"disk\": null, \"serial\": null}");
    EXPECT_EQ(core::json_compact(volume_object(Volume{"C:\\", "DADOS", "Disco local / SSD USB", 0, 0, 0, 0})),
              "{\"root\": \"C:\\\\\", \"label\": \"DADOS\", \"kind\": \"Disco local / SSD USB\", \"total\": 0, "
              "\"capacity\": 0, \"free\": 0, \"disk\": 0, \"serial\": 0}");
}

}  // namespace
}  // namespace veldan::devices
