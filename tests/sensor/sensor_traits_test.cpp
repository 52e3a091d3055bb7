#include <gtest/gtest.h>

#include "SensorTraits.h"

namespace {

// Every device type of the public header; a new one must be added here and to the table.
constexpr KVRXDEVICETYPE kKnownTypes[] = {
    KVRX_CAM_DEVICE_TYPE_GSENSE400,  KVRX_CAM_DEVICE_TYPE_GSENSE2020, KVRX_CAM_DEVICE_TYPE_GSENSE4040,
    KVRX_CAM_DEVICE_TYPE_GSENSE6060, KVRX_CAM_DEVICE_TYPE_CCD4320,    KVRX_CAM_DEVICE_TYPE_CCD230_42,
    KVRX_CAM_DEVICE_TYPE_CCD230_84,  KVRX_CAM_DEVICE_TYPE_IMX183,     KVRX_CAM_DEVICE_TYPE_XTB,
    KVRX_CAM_DEVICE_TYPE_VQCMOS,
};

TEST(SensorTraitsTest, EveryDeviceTypeHasItsOwnEntry) {
  for (KVRXDEVICETYPE eType : kKnownTypes) {
    const uint32_t uiType = static_cast<uint32_t>(eType);
    EXPECT_EQ(kvrx::TraitsOf(uiType).uiDeviceType, uiType) << std::hex << uiType;
  }
  EXPECT_EQ(kvrx::KnownSensorTraits().size(), std::size(kKnownTypes));
}

TEST(SensorTraitsTest, AnUnknownTypeGetsTheGenericDefaults) {
  for (uint32_t uiType : {0u, static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GENERIC), 0x12345678u}) {
    const kvrx::SensorTraits& traits = kvrx::TraitsOf(uiType);
    EXPECT_EQ(traits.uiDeviceType, 0u);
    EXPECT_EQ(traits.eFrameClass, kvrx::FrameClass::kGeneric);
    EXPECT_EQ(traits.uiROICapability, 0u);
    EXPECT_FALSE(traits.bHDRModes);
    EXPECT_TRUE(traits.bThermalController);
    EXPECT_FALSE(traits.preRowRefPixels.has_value());
  }
}

TEST(SensorTraitsTest, RevisionGatesNeedTheRevisionsRead) {
  constexpr kvrx::RevisionGate kBelow{kvrx::RevisionRule::kBelowFpga, 13};
  EXPECT_TRUE(kBelow.Applies(true, 12));
  EXPECT_FALSE(kBelow.Applies(true, 13));
  EXPECT_FALSE(kBelow.Applies(false, 0));
  constexpr kvrx::RevisionGate kFrom{kvrx::RevisionRule::kFromFpga, 13};
  EXPECT_TRUE(kFrom.Applies(true, 13));
  EXPECT_FALSE(kFrom.Applies(false, 13));
  constexpr kvrx::RevisionGate kSensor{kvrx::RevisionRule::kBelowSensorFpga, 5};
  EXPECT_TRUE(kSensor.Applies(true, 100, 4));
  EXPECT_FALSE(kSensor.Applies(true, 0, 5));
  EXPECT_TRUE(kvrx::RevisionGate{kvrx::RevisionRule::kAlways}.Applies(false, 0));
  EXPECT_FALSE(kvrx::RevisionGate{}.Applies(true, 0));
}

}  // namespace
