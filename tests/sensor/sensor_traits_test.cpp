/*
 * Checks the lookups that turn a device type or model text into sensor traits. One list of types
 * is compared with the traits table in both directions, and types outside it must fall back to
 * shared defaults. The remaining cases probe revision gates, the edges of the camera-line ranges
 * and the matching of model texts.
 */
#include <gtest/gtest.h>

#include <string>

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
  // The loop finds types missing from the table; equal sizes also expose a table entry that the
  // list lacks.
  EXPECT_EQ(kvrx::KnownSensorTraits().size(), std::size(kKnownTypes));
}

TEST(SensorTraitsTest, AnUnknownTypeGetsTheGenericDefaults) {
  for (uint32_t uiType : {0u, static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GENERIC), 0x12345678u}) {
    const kvrx::SensorTraits& traits = kvrx::TraitsOf(uiType);
    // A zero type in the result tells a caller that the defaults were returned, even for
    // 0x12345678.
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
  // Revision 0 is below 13, yet the gate stays shut because the first argument says the revisions
  // were not read.
  EXPECT_FALSE(kBelow.Applies(false, 0));
  constexpr kvrx::RevisionGate kFrom{kvrx::RevisionRule::kFromFpga, 13};
  EXPECT_TRUE(kFrom.Applies(true, 13));
  EXPECT_FALSE(kFrom.Applies(false, 13));
  constexpr kvrx::RevisionGate kSensor{kvrx::RevisionRule::kBelowSensorFpga, 5};
  // This rule compares the third argument: 4 is below 5, so the 100 in second place has no effect.
  EXPECT_TRUE(kSensor.Applies(true, 100, 4));
  EXPECT_FALSE(kSensor.Applies(true, 0, 5));
  EXPECT_TRUE(kvrx::RevisionGate{kvrx::RevisionRule::kAlways}.Applies(false, 0));
  EXPECT_FALSE(kvrx::RevisionGate{}.Applies(true, 0));
}

// The lines are named by a device type's top byte (Medvale) or its range (VQ),
// whatever sign the type has as an int.
TEST(SensorTraitsTest, CameraLinesByDeviceType) {
  struct Case {
    uint32_t uiType;
    bool bMedvale;
    bool bVQ;
  };
  // Values sit on both sides of each boundary. 0x85000000 differs from 0x05000000 only in the top
  // bit, so masking that bit off would wrongly make it Medvale.
  const Case cases[] = {
      {0x04FFFFFFu, false, false}, {0x05000000u, true, false}, {0x05FFFFFFu, true, false}, {0x06000000u, false, false},
      {0x850EFFFFu, false, false}, {0x850F0000u, false, true}, {0xFF000001u, false, true}, {0x85000000u, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvrx::IsMedvaleLine(c.uiType), c.bMedvale) << std::hex << c.uiType;
    EXPECT_EQ(kvrx::IsVQLine(c.uiType), c.bVQ) << std::hex << c.uiType;
  }
}

// A model text names the first sensor of the table whose name it holds.
TEST(SensorTraitsTest, EveryModelTextNamesItsOwnType) {
  for (const kvrx::SensorTraits& traits : kvrx::KnownSensorTraits()) {
    // Appending a null pointer to a std::string is undefined, so entries without a model text are
    // skipped.
    if (traits.pModelText == nullptr) continue;
    std::string model = "CAMERA ";
    if (traits.eModelTextRule == kvrx::ModelTextRule::kUmbral) model += "Umbral ";
    model += traits.pModelText;
    // Since the first match wins, a name contained in a later entry's name would take that entry's
    // text and fail here.
    EXPECT_EQ(kvrx::DeviceTypeOfModelText(model.c_str()), traits.uiDeviceType) << model;
  }
  EXPECT_EQ(kvrx::DeviceTypeOfModelText(nullptr), std::nullopt);
}

}  // namespace
