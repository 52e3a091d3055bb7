// The camera FPGA's register map (device 0x31, 256 32-bit registers): the
// register numbers, their fields as mask and shift (value = (reg & mask) >>
// shift), the command words of the XTB and IMX183 ports, and the FPGA
// revisions from which camera features change. Several registers carry more
// than one name: their meaning depends on the sensor.
#pragma once

#include <cstdint>

#include "KvrxExport.h"

// Holds no data, only constants and static conversions, so callers use it by class name without an
// instance. Two kinds of mask occur. Where the mask lies at its register position, mask first and
// then shift. Where a low mask such as 0xFFFF comes with a shift of 16, shift first and then mask,
// because masking first would leave 0.
class KVRX_EXPORT CFPGADevice {
 public:
  // There are no data members, so constructing or copying an instance transfers no register state.
  CFPGADevice() = default;
  ~CFPGADevice() = default;
  CFPGADevice(const CFPGADevice&) = default;
  CFPGADevice& operator=(const CFPGADevice&) = default;

  // ---- Black-level value (14 bits) <-> register contents, by sensor. The
  // arithmetic is unsigned 32-bit: a value below the fine field's base wraps,
  // and the read-back undoes the wrap modulo 0x4000.
  // GSENSE400: low 8 bits in bits 24-31 of one register, high 6 in another.
  static void BlackLevelValueToRegister400(uint32_t uiValue, uint32_t& uiLow, uint32_t& uiHigh);
  static void BlackLevelRegisterToValue400(uint32_t uiLow, uint32_t uiHigh, uint32_t& uiValue);
  // GSENSE4040 and GSENSE2020 front-side illuminated: a 6-bit fine field.
  static uint32_t BlackLevelValueToRegister4040(uint32_t uiValue);
  static uint32_t BlackLevelRegisterToValue4040(uint32_t uiRegister);
  // Shares the GSENSE4040 encoding in both directions, so a change to that pair changes this
  // sensor's black level as well.
  static uint32_t BlackLevelValueToRegister2020FSI(uint32_t uiValue) { return BlackLevelValueToRegister4040(uiValue); }
  static uint32_t BlackLevelRegisterToValue2020FSI(uint32_t uiRegister) {
    return BlackLevelRegisterToValue4040(uiRegister);
  }
  // GSENSE2020 back-side illuminated: a 5-bit fine field.
  static uint32_t BlackLevelValueToRegister2020BSI(uint32_t uiValue);
  // The fine field is one bit narrower than in the front-side variant, so a register word must be
  // decoded by the function of the same illumination type that encoded it.
  static uint32_t BlackLevelRegisterToValue2020BSI(uint32_t uiRegister);
  // GSENSE6060: the value itself, both ways.
  static uint32_t BlackLevelValueToRegister6060(uint32_t uiValue);
  static uint32_t BlackLevelRegisterToValue6060(uint32_t uiRegister) {
    // Reuses the forward conversion as its own inverse. This holds only as long as that function
    // maps a value to itself; any scaling or offset added there would need a separate inverse
    // here.
    return BlackLevelValueToRegister6060(uiRegister);
  }

  // ---- 0x00: FPGA revision (bit 31 is not part of the revision number)
  static constexpr uint32_t KVRX_FPGA_FIRMWARE_REV_REG = 0x00;
  // Must be applied before a revision is compared: 0x80000100 becomes 0x100, revision 256, while
  // the raw word would count as more than two billion. ImageReadGranularity masks this way before
  // it asks the sensor traits.
  static constexpr uint32_t KVRX_FPGA_FIRMWARE_REV_MASK = 0x7FFFFFFF;

  // ---- 0x01-0x08: the sensor's own registers, mirrored by the FPGA
  static constexpr uint32_t KVRX_FPGA_SENSOR_1_REG = 0x01;
  static constexpr uint32_t KVRX_FPGA_SENSOR_2_REG = 0x02;
  static constexpr uint32_t KVRX_FPGA_SENSOR_3_REG = 0x03;
  static constexpr uint32_t KVRX_FPGA_SENSOR_4_REG = 0x04;
  static constexpr uint32_t KVRX_FPGA_SENSOR_5_REG = 0x05;
  static constexpr uint32_t KVRX_FPGA_SENSOR_6_REG = 0x06;
  static constexpr uint32_t KVRX_FPGA_SENSOR_7_REG = 0x07;
  static constexpr uint32_t KVRX_FPGA_SENSOR_8_REG = 0x08;
  // One bit each, bit 12 here and bit 2 below, so the shifted result is 0 or 1.
  static constexpr uint32_t KVRX_FPGA_SENSOR7_HSCAN_MASK = 0x1000;
  static constexpr uint32_t KVRX_FPGA_SENSOR7_HSCAN_SHIFT = 12;
  static constexpr uint32_t KVRX_FPGA_SENSOR7_VSCAN_MASK = 0x4;
  static constexpr uint32_t KVRX_FPGA_SENSOR7_VSCAN_SHIFT = 2;

  // 0x03: low gain of GSENSE2020, 4040, 6060
  static constexpr uint32_t KVRX_FPGA_G2020_LOWGAIN_REG = 0x03;
  static constexpr uint32_t KVRX_FPGA_G4040_LOWGAIN_REG = 0x03;
  static constexpr uint32_t KVRX_FPGA_G6060_LOWGAIN_REG = 0x03;
  // Bits 14 to 19, six bits: 0xFC000 >> 14 is 0x3F, so the field holds 0 to 63. The three sensors
  // named above share this layout.
  static constexpr uint32_t KVRX_FPGA_GSENSE_LOWGAIN_MASK = 0xFC000;
  static constexpr uint32_t KVRX_FPGA_GSENSE_LOWGAIN_SHIFT = 14;

  // 0x04: LDR black sun of GSENSE4040, 6060
  static constexpr uint32_t KVRX_FPGA_G4040_BLACKSUN_LDR_REG = 0x04;
  static constexpr uint32_t KVRX_FPGA_G6060_BLACKSUN_LDR_REG = 0x04;
  // Bits 7 to 12, again six bits with a range of 0 to 63.
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKSUN_MASK = 0x1F80;
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKSUN_SHIFT = 7;

  // 0x05: GSENSE400 black level (low part) and black sun; LDR black level
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_LOW_REG = 0x05;
  static constexpr uint32_t KVRX_FPGA_G400_BLACKSUN_REG = 0x05;
  static constexpr uint32_t KVRX_FPGA_G4040_BLACKLEVEL_LDR_REG = 0x05;
  static constexpr uint32_t KVRX_FPGA_G6060_BLACKLEVEL_LDR_REG = 0x05;
  // The low part's place in the register. Together with the black sun field in bits 0 to 5 it
  // shares register 0x05, so writing one of them has to preserve the bits of the other.
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_LMASK = 0xFF000000;
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_LSHIFT = 24;
  // The same eight bits on the value side, before the shift: for a black level of 0x1234, 0x1234 &
  // 0xFF is 0x34, and 0x34 << 24 gives 0x34000000.
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_LLMASK = 0xFF;
  static constexpr uint32_t KVRX_FPGA_G400_BLACKSUN_MASK = 0x3F;
  static constexpr uint32_t KVRX_FPGA_G400_BLACKSUN_SHIFT = 0;
  // Bits 5 to 20, sixteen bits wide: 0x1FFFE0 >> 5 is 0xFFFF. The HDR field in register 0x06 has
  // the same width but starts at bit 3, so the two shifts are not interchangeable.
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKLEVEL_LDR_MASK = 0x1FFFE0;
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKLEVEL_LDR_SHIFT = 5;

  // 0x06: GSENSE400 black level (high part); HDR black level
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_HIGH_REG = 0x06;
  static constexpr uint32_t KVRX_FPGA_G4040_BLACKLEVEL_HDR_REG = 0x06;
  static constexpr uint32_t KVRX_FPGA_G6060_BLACKLEVEL_HDR_REG = 0x06;
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_HMASK = 0x3F;
  // Not the field's position in the register but the high part's place in the value. The six bits
  // sit at the bottom of register 0x06: 0x12 there and 0x34 as the low part make (0x12 << 8) |
  // 0x34 = 0x1234.
  static constexpr uint32_t KVRX_FPGA_G400_BLACKLEVEL_HSHIFT = 8;
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKLEVEL_HDR_MASK = 0x7FFF8;
  static constexpr uint32_t KVRX_FPGA_GSENSE_BLACKLEVEL_HDR_SHIFT = 3;

  // 0x07: gains of GSENSE400 and of the generic sensor
  static constexpr uint32_t KVRX_FPGA_G400_LOWGAIN_REG = 0x07;
  static constexpr uint32_t KVRX_FPGA_G400_HIGHGAIN_REG = 0x07;
  static constexpr uint32_t KVRX_FPGA_GENERIC_LOWGAIN_REG = 0x07;
  static constexpr uint32_t KVRX_FPGA_GENERIC_HIGHGAIN_REG = 0x07;
  // Two adjacent three-bit fields, low gain in bits 18 to 20 and high gain in bits 15 to 17, each
  // 0 to 7. A high gain of 8 would carry into the low gain: 8 << 15 is 0x40000, the lowest bit of
  // this mask.
  static constexpr uint32_t KVRX_FPGA_GENERIC_LOWGAIN_MASK = 0x1C0000;
  static constexpr uint32_t KVRX_FPGA_GENERIC_LOWGAIN_SHIFT = 18;
  static constexpr uint32_t KVRX_FPGA_GENERIC_HIGHGAIN_MASK = 0x38000;
  static constexpr uint32_t KVRX_FPGA_GENERIC_HIGHGAIN_SHIFT = 15;

  // ---- 0x09: CONTROL
  static constexpr uint32_t KVRX_FPGA_CONTROL_REG = 0x09;
  // The flags share the register with the eight-bit field in bits 23 to 30, so changing one flag
  // means a masked write; replacing the whole word would clear the others.
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_ENABLECAPTURE = 0x1;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE = 0x2;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_DIRECTION = 0x4;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_ABORTCAPTURE = 0x8;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_TRAINING_ENABLE = 0x10;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_WRITE_SENSOR = 0x20;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_READ_SENSOR = 0x40;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_LEDON = 0x80;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_SHUTTEROVERRIDE = 0x100;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_SHUTTEROPEN = 0x200;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_ILLUMINATIONON = 0x400;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_ENDCAPTURE = 0x800;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_BURST_MODE_DISABLE = 0x2000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE = 0x4000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_EXPOSURE_ACTIVE_POLARITY = 0x8000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_DDR_BYPASS = 0x10000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_CMS_MODE = 0x20000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_EXPOSE_IMMEDIATE = 0x200000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_SENSORTEMP_EXP_ENABLE = 0x400000;
  // Eight bits, 0 to 255, ending just below the flag in bit 31: 256 << 23 would set that flag.
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_SHUTTER_FPT_MASK = 0x7F800000;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_SHUTTER_FPT_SHIFT = 23;
  static constexpr uint32_t KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_SINGLE_FRAME_PER_TRIGGER = 0x80000000;

  // ---- 0x0A: CONFIG
  static constexpr uint32_t KVRX_FPGA_CONFIG_REG = 0x0A;
  // Four bits, 0 to 15. A plain 16 does not fit: 16 & 0xF is 0.
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_PIXELDEPTH_MASK = 0xF;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_PIXELDEPTH_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_BITS_PER_PIXEL = 0xF;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_PIXELLSB_MASK = 0xF0;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_PIXELLSB_SHIFT = 4;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_DUMMYPIXEL_ENABLE = 0x100;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_IMAGEDATA_ENABLE = 0x200;
  // Four bits directly below the four of the Y field, each 0 to 15. X 2 and Y 4 give (2 << 19) |
  // (4 << 23) = 0x2100000. An X of 16 would spill, since 16 << 19 is 0x800000, the lowest Y bit.
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_XBIN_MASK = 0x780000;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_XBIN_SHIFT = 19;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_YBIN_MASK = 0x7800000;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_YBIN_SHIFT = 23;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE = 0x8000000;
  static constexpr uint32_t KVRX_FPGA_CONFIGREG_BACKSIDE_ILLUMINATION = 0x20000000;

  // ---- 0x0B: reset and write protect (GSENSE6060: also the HDR black sun)
  static constexpr uint32_t KVRX_FPGA_RESETWP_REG = 0x0B;
  // The same register number as the reset and write-protect flags, so a black sun write that is
  // not limited to its own bits also rewrites those flags.
  static constexpr uint32_t KVRX_FPGA_G6060_BLACKSUN_HDR_REG = 0x0B;
  static constexpr uint32_t KVRX_FPGA_RESETREG_CYPRESS_PROM_WP = 0x1;
  static constexpr uint32_t KVRX_FPGA_RESETREG_FPGA_PROM_WP = 0x2;
  static constexpr uint32_t KVRX_FPGA_RESETREG_CYPRESS_RESET = 0x4;
  static constexpr uint32_t KVRX_FPGA_RESETREG_SENSOR_RESET = 0x8;
  static constexpr uint32_t KVRX_FPGA_RESETREG_FPGA_FULL_RESET = 0x10;
  static constexpr uint32_t KVRX_FPGA_RESETREG_FPGA_WARM_RESET = 0x40;

  // ---- 0x0C: TEST
  static constexpr uint32_t KVRX_FPGA_TEST_REG = 0x0C;
  static constexpr uint32_t KVRX_FPGA_TESTREG_THUMBNAIL_CAPTURE = 0x1;
  static constexpr uint32_t KVRX_FPGA_TESTREG_ENABLETESTPATTERN = 0x2;
  static constexpr uint32_t KVRX_FPGA_TESTREG_FORMAT_ROWTYPE = 0x4;
  static constexpr uint32_t KVRX_FPGA_TESTREG_EXTTRIG_EXPOSE_CTRL = 0x40;
  static constexpr uint32_t KVRX_FPGA_TESTREG_LDCMODE_ENABLE = 0x80;
  // Bits 9 and 10, giving 0 to 3.
  static constexpr uint32_t KVRX_FPGA_TESTREG_EXPTYPE_MASK = 0x600;
  static constexpr uint32_t KVRX_FPGA_TESTREG_EXPTYPE_SHIFT = 9;
  static constexpr uint32_t KVRX_FPGA_TESTREG_ACKNAK_ENABLE = 0x800;
  static constexpr uint32_t KVRX_FPGA_TESTREG_THUMBNAIL_GET = 0x8000000;
  // The top three bits, 0 to 7. The unsigned type matters for such fields: 0xE0000000 >> 29 is 7
  // because zeros are shifted in.
  static constexpr uint32_t KVRX_FPGA_TESTREG_FRAME_TYPE_MASK = 0xE0000000;
  static constexpr uint32_t KVRX_FPGA_TESTREG_FRAME_TYPE_SHIFT = 29;

  // ---- 0x0D-0x11: frame timing, clock, command port
  static constexpr uint32_t KVRX_FPGA_FRAMEINTERVAL_REG = 0x0D;
  static constexpr uint32_t KVRX_FPGA_FRAMEINTERVAL_FRAMEINTERVAL_MASK = 0x7FFFFFFF;
  static constexpr uint32_t KVRX_FPGA_FRAMEINTERVAL_FRAMEINTERVAL_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_FRAME_COUNT_REG = 0x0E;
  static constexpr uint32_t KVRX_FPGA_EXPOSURE_ROWS_REG = 0x0F;
  static constexpr uint32_t KVRX_FPGA_TPC_SELECT_REG = 0x10;
  // Bits 29 and 30, giving 0 to 3; bit 31 lies outside the field.
  static constexpr uint32_t KVRX_FPGA_CLOCK_FREQ_MUX_MASK = 0x60000000;
  static constexpr uint32_t KVRX_FPGA_CLOCK_FREQ_MUX_SHIFT = 29;
  // The same number as the XTB command port further down, so the word written there has to follow
  // the format of the hardware that is attached.
  static constexpr uint32_t KVRX_FPGA_IMX183_SENSOR_REGISTER = 0x11;

  // ---- 0x12-0x2F: sensor timing
  static constexpr uint32_t KVRX_FPGA_TS_TRTS_REG = 0x12;
  static constexpr uint32_t KVRX_FPGA_TAZ_VTZ_REG = 0x13;
  static constexpr uint32_t KVRX_FPGA_TAB_CINITB_REG = 0x14;
  static constexpr uint32_t KVRX_FPGA_TADR_CINITT_REG = 0x15;
  static constexpr uint32_t KVRX_FPGA_TADS_REG = 0x16;
  static constexpr uint32_t KVRX_FPGA_TWS_REG = 0x17;
  static constexpr uint32_t KVRX_FPGA_SYNC_SYNC_REG = 0x18;
  static constexpr uint32_t KVRX_FPGA_RS1_BLS1_REG = 0x19;
  static constexpr uint32_t KVRX_FPGA_RS2_BLS2_REG = 0x1A;
  static constexpr uint32_t KVRX_FPGA_RST1_RESET_REG = 0x1B;
  static constexpr uint32_t KVRX_FPGA_RST2_REG = 0x1C;
  static constexpr uint32_t KVRX_FPGA_TINITO1_SAMB1_REG = 0x1D;
  static constexpr uint32_t KVRX_FPGA_TINITO2_SAMB2_REG = 0x1E;
  static constexpr uint32_t KVRX_FPGA_TINITE1_SAMT1_REG = 0x1F;
  static constexpr uint32_t KVRX_FPGA_TINITE2_SAMT2_REG = 0x20;
  static constexpr uint32_t KVRX_FPGA_TSO1_READ1_REG = 0x21;
  static constexpr uint32_t KVRX_FPGA_TSO2_READ2_REG = 0x22;
  static constexpr uint32_t KVRX_FPGA_TSE1_CPC1_REG = 0x23;
  static constexpr uint32_t KVRX_FPGA_TSE2_CPC2_REG = 0x24;
  static constexpr uint32_t KVRX_FPGA_TAC1_TAC1_REG = 0x25;
  static constexpr uint32_t KVRX_FPGA_TAC2_TAC2_REG = 0x26;
  static constexpr uint32_t KVRX_FPGA_TRD1_REG = 0x27;
  static constexpr uint32_t KVRX_FPGA_TRD2_REG = 0x28;
  static constexpr uint32_t KVRX_FPGA_HDR1_HDR1_REG = 0x29;
  static constexpr uint32_t KVRX_FPGA_HDR2_REG = 0x2A;
  static constexpr uint32_t KVRX_FPGA_HDR3_REG = 0x2B;
  static constexpr uint32_t KVRX_FPGA_TX1_TX1_REG = 0x2C;
  static constexpr uint32_t KVRX_FPGA_TX2_TX2_REG = 0x2D;
  static constexpr uint32_t KVRX_FPGA_TX3_TX3_REG = 0x2E;
  static constexpr uint32_t KVRX_FPGA_ROW_FOT_REG = 0x2F;
  static constexpr uint32_t KVRX_FPGA_TDELAY_VTOH_MASK = 0xFF0000;
  static constexpr uint32_t KVRX_FPGA_TDELAY_VTOH_SHIFT = 20;
  static constexpr uint32_t KVRX_FPGA_HSTATES_NUM_MASK = 0xFF;
  static constexpr uint32_t KVRX_FPGA_HSTATES_NUM_SHIFT = 0;

  // ---- 0x30-0x3D
  static constexpr uint32_t KVRX_FPGA_READ_RESETCLOCKCOUNTS_REG = 0x30;
  static constexpr uint32_t KVRX_FPGA_BINNING_REG = 0x31;
  // One mask for both halves, applied after the shift. In 0x00020004 the horizontal part is
  // 0x00020004 & 0xFFFF = 4 and the vertical part (0x00020004 >> 16) & 0xFFFF = 2.
  static constexpr uint32_t KVRX_BINNING_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_BINNING_HORIZONTAL_SHIFT = 0;
  static constexpr uint32_t KVRX_BINNING_VERTICAL_SHIFT = 16;
  static constexpr uint32_t KVRX_BINNING_BINNED_HORIZONTAL_PIXELS_SHIFT = 0;
  static constexpr uint32_t KVRX_BINNING_BINNED_VERTICAL_PIXELS_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_FOCUS_FRAME_START_OFFSET_REG = 0x32;
  static constexpr uint32_t KVRX_FPGA_FOCUS_FRAME_STOP_OFFSET_REG = 0x33;
  // Column in bits 0 to 13 and row in bits 14 to 27, each up to 16383. Row 100 and column 200 pack
  // to (100 << 14) | 200 = 0x1900C8; a column above 16383 would change the row.
  static constexpr uint32_t KVRX_FPGA_FOCUS_COL_MASK = 0x3FFF;
  static constexpr uint32_t KVRX_FPGA_FOCUS_COL_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_FOCUS_ROW_MASK = 0xFFFC000;
  static constexpr uint32_t KVRX_FPGA_FOCUS_ROW_SHIFT = 14;
  // The start and stop pair receives the camera area of CROIProcessor, not the requested area.
  // With a software region of interest the two differ, and the cut is made after the frame has
  // arrived.
  static constexpr uint32_t KVRX_FPGA_IMAGE_START_OFFSET_REG = 0x34;
  static constexpr uint32_t KVRX_FPGA_IMAGE_STOP_OFFSET_REG = 0x35;
  static constexpr uint32_t KVRX_FPGA_FLUSH_BLANKTIME_REG = 0x36;
  static constexpr uint32_t KVRX_FPGA_ILLUMINATION_DELAY_REG = 0x37;
  // On-delay in the low half and off-delay in the high half, so each is limited to 65535 and both
  // travel in a single write. The shutter register is split the same way.
  static constexpr uint32_t KVRX_FPGA_ILLUMINATION_ONDELAY_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_FPGA_ILLUMINATION_ONDELAY_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_ILLUMINATION_OFFDELAY_MASK = 0xFFFF0000;
  static constexpr uint32_t KVRX_FPGA_ILLUMINATION_OFFDELAY_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_SHUTTER_DELAY_REG = 0x38;
  static constexpr uint32_t KVRX_FPGA_SHUTTER_OPENDELAY_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_FPGA_SHUTTER_OPENDELAY_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_SHUTTER_CLOSEDELAY_MASK = 0xFFFF0000;
  static constexpr uint32_t KVRX_FPGA_SHUTTER_CLOSEDELAY_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_FOCUS_FRAME_NUM_REG = 0x39;
  static constexpr uint32_t KVRX_FPGA_AUXIO_REG = 0x3A;
  static constexpr uint32_t KVRX_FPGA_AUXIO_STATE1_MASK = 0x1;
  static constexpr uint32_t KVRX_FPGA_AUXIO_STATE2_MASK = 0x2;
  static constexpr uint32_t KVRX_FPGA_AUXIO_STATE3_MASK = 0x4;
  static constexpr uint32_t KVRX_FPGA_AUXIO_STATE4_MASK = 0x8;
  static constexpr uint32_t KVRX_FPGA_AUXIO_STATE_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_AUXIO_DIR1_MASK = 0x10;
  static constexpr uint32_t KVRX_FPGA_AUXIO_DIR2_MASK = 0x20;
  static constexpr uint32_t KVRX_FPGA_AUXIO_DIR3_MASK = 0x40;
  static constexpr uint32_t KVRX_FPGA_AUXIO_DIR4_MASK = 0x80;
  static constexpr uint32_t KVRX_FPGA_AUXIO_DIR_SHIFT = 4;
  static constexpr uint32_t KVRX_FPGA_AUXIO_SERIAL_INVERT_MASK = 0x100;
  static constexpr uint32_t KVRX_FPGA_AUXIO_SERIAL_INVERT_SHIFT = 8;
  static constexpr uint32_t KVRX_FPGA_LED_DURATION_REG = 0x3C;
  static constexpr uint32_t KVRX_FPGA_CMS_SAMPLES_PER_PIXEL_REG = 0x3D;
  // Two bits, 0 to 3.
  static constexpr uint32_t KVRX_FPGA_CMS_MASK = 0x3;
  static constexpr uint32_t KVRX_FPGA_CMS_SHIFT = 0;

  // ---- 0x4F-0x7F
  static constexpr uint32_t KVRX_FPGA_OTHER_CTRL_REG = 0x4F;
  static constexpr uint32_t KVRX_FPGA_OTHERCTRLREG_ELECTRICALLY_BLACK_PIX_ENABLE = 0x80000000;
  static constexpr uint32_t KVRX_FPGA_FRAMEACK_REG = 0x6C;
  // A second name for register 0x6C. The frame acknowledge bits 0 to 2 and the GPS options in bits
  // 6 and 7 do not overlap, but a plain write for one purpose also sets the bits of the other.
  static constexpr uint32_t KVRX_FPGA_GPSOPT_REG = 0x6C;
  static constexpr uint32_t KVRX_FPGA_FRAMEACK_ACK = 0x1;
  static constexpr uint32_t KVRX_FPGA_FRAMEACK_RESEND = 0x2;
  static constexpr uint32_t KVRX_FPGA_FRAMEACK_FLUSH = 0x4;
  static constexpr uint32_t KVRX_FPGA_GPSOPT_WAAS_EGNOS_ENABLE = 0x40;
  static constexpr uint32_t KVRX_FPGA_GPSOPT_GLONAS_ENABLE = 0x80;
  static constexpr uint32_t KVRX_FPGA_EXPOSURE_ACTUAL_NEW_REG = 0x71;
  static constexpr uint32_t KVRX_FPGA_FRAMEINTERVAL_ACTUAL_REG = 0x72;
  static constexpr uint32_t KVRX_FPGA_SENSOR_FPGA_VERSION = 0x73;
  static constexpr uint32_t KVRX_FPGA_FPGA_TEMP_REGISTER = 0x75;
  // The read registers run in the same order as 0x01 to 0x08, at a distance of 0x75: number 3 is
  // 0x03 there and 0x78 here.
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ1_REG = 0x76;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ2_REG = 0x77;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ3_REG = 0x78;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ4_REG = 0x79;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ5_REG = 0x7A;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ6_REG = 0x7B;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ7_REG = 0x7C;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READ8_REG = 0x7D;
  static constexpr uint32_t KVRX_FPGA_SYSTEM_STATUS2_REG = 0x7E;
  static constexpr uint32_t KVRX_FPGA_SYSTEM_STATUS1_REG = 0x7F;
  // Two 16-bit readings share the word, the sensor's in the low half and the base's in the high
  // half, so a single register read delivers both from the same moment.
  static constexpr uint32_t KVRX_FPGA_STATUS1_SENSORTEMP_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_FPGA_STATUS1_SENSORTEMP_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_STATUS1_BASETEMP_MASK = 0xFFFF0000;
  static constexpr uint32_t KVRX_FPGA_STATUS1_BASETEMP_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_STATUS1_AUXIN_STATE_SHIFT = 28;

  // ---- 0x87-0xFF
  static constexpr uint32_t KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_1 = 0x87;
  static constexpr uint32_t KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_2 = 0x88;
  static constexpr uint32_t KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_3 = 0x89;
  static constexpr uint32_t KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_4 = 0x8A;
  static constexpr uint32_t KVRX_FPGA_DUMMY_CONFIG_REG = 0xA2;
  // Two twelve-bit counts side by side, each up to 4095. A leading count of 4096 would become a
  // trailing count of 1, because 4096 is 1 << 12.
  static constexpr uint32_t KVRX_FPGA_DUMMYCONFIG_PREDUMMY_COUNT_MASK = 0xFFF;
  static constexpr uint32_t KVRX_FPGA_DUMMYCONFIG_PREDUMMY_COUNT_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_MASK = 0xFFF000;
  static constexpr uint32_t KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_SHIFT = 12;
  static constexpr uint32_t KVRX_FPGA_G2020_HIGHGAIN_REG = 0xA3;
  static constexpr uint32_t KVRX_FPGA_G4040_HIGHGAIN_REG = 0xA3;
  static constexpr uint32_t KVRX_FPGA_G6060_HIGHGAIN_REG = 0xA3;
  // Bits 19 to 24, six bits like the low gain field, but in another register and at another
  // position: a gain of 5 is 5 << 19 = 0x280000 here and 5 << 14 = 0x14000 for low gain.
  static constexpr uint32_t KVRX_FPGA_GSENSE_HIGHGAIN_MASK = 0x1F80000;
  static constexpr uint32_t KVRX_FPGA_GSENSE_HIGHGAIN_SHIFT = 19;
  // The HDR black sun registers differ by sensor, 0xA5 here and 0x0B for the GSENSE6060, although
  // the LDR ones are both 0x04.
  static constexpr uint32_t KVRX_FPGA_G4040_BLACKSUN_HDR_REG = 0xA5;
  static constexpr uint32_t KVRX_FPGA_FIRST_BINSIZE_REG = 0xAB;
  static constexpr uint32_t KVRX_FPGA_FIRST_BINNED_PIXELS_REG = 0xAC;
  // Applied after the shift, as with KVRX_BINNING_MASK, for both the horizontal and the vertical
  // part.
  static constexpr uint32_t KVRX_FIRST_BIN_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_FIRST_HORIZONTAL_BIN_SHIFT = 0;
  static constexpr uint32_t KVRX_FIRST_VERTICAL_BIN_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_CALCULATED_START_REG = 0xAD;
  static constexpr uint32_t KVRX_FPGA_CALCULATED_STOP_REG = 0xAE;
  // The columns are in the upper half of the start and stop words, so shift first: (0x00400000 >>
  // 16) & 0xFFFF is column 64, while masking first would give 0.
  static constexpr uint32_t KVRX_CALCULATED_START_COL_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_CALCULATED_STOP_COL_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_CALCULATED_START_COL_SHIFT = 16;
  static constexpr uint32_t KVRX_CALCULATED_STOP_COL_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_SENSOR_READOUT_REG = 0xAF;
  static constexpr uint32_t KVRX_FPGA_CB_SENSOR_READOUT_MASK = 0xF;
  static constexpr uint32_t KVRX_FPGA_CB_SENSOR_READOUT_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_BIN6060_REG = 0xF3;
  // Here each half has its own mask at its register position, so mask first: (0x00080004 &
  // 0xFFFF0000) >> 16 is 8 and the low half is 4. Sixteen bits per axis allow far larger factors
  // than the four-bit fields in CONFIG.
  static constexpr uint32_t KVRX_FPGA_BIN6060_XBIN_MASK = 0xFFFF;
  static constexpr uint32_t KVRX_FPGA_BIN6060_XBIN_SHIFT = 0;
  static constexpr uint32_t KVRX_FPGA_BIN6060_YBIN_MASK = 0xFFFF0000;
  static constexpr uint32_t KVRX_FPGA_BIN6060_YBIN_SHIFT = 16;
  static constexpr uint32_t KVRX_FPGA_SPI_MUX_REG = 0xFF;
  // The last valid register number, not a count: 0x00 to 0xFF makes 256 registers, so a loop over
  // the map has to include it and needs a counter wider than eight bits to end.
  static constexpr uint32_t KVRX_FPGA_MAX_REG = 0xFF;

  // ---- A read-modify-write with this mask is a plain write
  static constexpr uint32_t KVRX_FPGA_WRITEALL_BITMASK = 0xFFFFFFFF;

  // ---- XTB board command port (0x11) and read-back (0x73)
  static constexpr uint32_t FPGAEEPROM_XTBCMD_REGISTER = 0x11;
  // Carries the same number as KVRX_FPGA_SENSOR_FPGA_VERSION, so what a read of 0x73 means depends
  // on the hardware in use.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_READBACK_REGISTER = 0x73;
  // A command word joins a command bit, the XTB register number from bit 16 and a 16-bit value.
  // Writing 0x1234 to register 6 is 0x1000000 | (6 << 16) | 0x1234 = 0x1061234; reading register 6
  // is 0x2060000.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_WRITE_CMD = 0x1000000;
  static constexpr uint32_t FPGAEEPROM_XTBCMD_READ_CMD = 0x2000000;
  // The register number has eight bits before it meets the command bits: 0x100 << 16 equals the
  // write command itself.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_REG_SHIFT = 16;
  // Mask the value before joining it, or its upper bits would alter the register number.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_VALUE_MASK = 0xFFFF;
  // Has both the read and the write bit set, so it differs from every word built with just one of
  // the two commands.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_CLEAR_VALUE = 0xFFFFFFFF;
  // A register number inside the XTB command word, not the FPGA's own register 0x06.
  static constexpr uint32_t FPGAEEPROM_XTBCMD_EXPOSURE_REGISTER = 6;
  static constexpr uint32_t FPGAEEPROM_XTBCMD_SPI_CTRL_MASK = 0x18000;
  // Bits 15 and 16: 0x18000 >> 15 is 3, so the field holds 0 to 3.
  static constexpr uint32_t FPGAEEPROM_DEVTYPE_WRITE_MASK = 0x18000;
  static constexpr uint32_t FPGAEEPROM_DEVTYPE_SHIFT = 15;

  // ---- IMX183 sensor words written to register 0x11
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_MASK1 = 0x90081;
  // The names ending in MASK1 and MASK2 are fixed low parts of the word, to be joined by OR, while
  // the VALUE masks select the data bits in the top byte. A 12-bit gain takes two words: for 0x5A7
  // the low eight bits give (0xA7 << 24) | 0x90081 = 0xA7090081.
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_VALUE_MASK1 = 0xFF000000;
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_SHIFT1 = 24;
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_MASK2 = 0xA0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_VALUE_MASK2 = 0xF000000;
  // Shifting by 16 moves gain bits 8 to 11 to bits 24 to 27. For 0x5A7 this gives ((0x5A7 << 16) &
  // 0xF000000) | 0xA0081 = 0x50A0081, the second word of the pair.
  static constexpr uint32_t KVRX_FPGA_IMX183_ANALOG_GAIN_SHIFT2 = 16;
  static constexpr uint32_t KVRX_FPGA_IMX183_DIGITAL_GAIN_MASK = 0x110081;
  // Two data bits, 0 to 3: a setting of 2 makes the word 0x2110081.
  static constexpr uint32_t KVRX_FPGA_IMX183_DIGITAL_GAIN_VALUE_MASK = 0x3000000;
  static constexpr uint32_t KVRX_FPGA_IMX183_DIGITAL_GAIN_SHIFT = 24;
  static constexpr uint32_t KVRX_FPGA_IMX183_BLACK_LEVEL_MASK = 0x450081;
  // Unlike the gain value masks, this one applies before the shift: a level of 50 gives ((50 &
  // 0xFF) << 24) | 0x450081 = 0x32450081. Applied after the shift it would remove the level.
  static constexpr uint32_t KVRX_FPGA_IMX183_BLACK_LEVEL_VALUE_MASK = 0xFF;
  static constexpr uint32_t KVRX_FPGA_IMX183_BLACK_LEVEL_SHIFT = 24;
  static constexpr uint32_t KVRX_FPGA_IMX183_NORMAL_IMAGE_MASK = 0x3B0081;
  // The normal word with 0x11 in the top byte; the lower 24 bits are the same.
  static constexpr uint32_t KVRX_FPGA_IMX183_TEST_IMAGE_MASK = 0x113B0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_NORMAL_IMAGE_MASK2 = 0x3C0081;
  // Equal to the normal-image word above, so this word alone does not tell the two states apart;
  // the 0x3B word does. The other patterns change only the top byte: 1, 2, 3, 0xA and 0xB.
  static constexpr uint32_t KVRX_FPGA_IMX183_ALL_LOW_TEST_PATTERN_MASK2 = 0x3C0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_ALL_HIGH_TEST_PATTERN_MASK2 = 0x13C0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_REPEAT_L_H_TEST_PATTERN_MASK2 = 0x23C0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_REPEAT_H_L_TEST_PATTERN_MASK2 = 0x33C0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_VERTICAL_TEST_PATTERN_MASK2 = 0xA3C0081;
  static constexpr uint32_t KVRX_FPGA_IMX183_HORIZONTAL_TEST_PATTERN_MASK2 = 0xB3C0081;
};

// The one instance of the register map.
extern KVRX_EXPORT const CFPGADevice g_FPGADevice;
