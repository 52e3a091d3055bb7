// Checks shared by the controller-flash tests that drive the STM32 boot loader
// through the QELT entries.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HexText.h"
#include "qeltkit.h"

namespace qelttest {

inline std::wstring WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.wstring();
}

// With the boot loader entered: reads the image back from flash offset 0 and
// leaves the loader; then verifies a HEX copy of the image (at 0x08000000)
// with byte `at` flipped by `flip` and checks the mismatch record the verify
// leaves behind.
inline void ExpectReadBackAndOneByteMismatch(int h, const std::filesystem::path& dir, const std::vector<uint8_t>& image,
                                             size_t at, uint8_t flip) {
  std::vector<uint8_t> back(image.size());
  int length = static_cast<int>(image.size());
  EXPECT_GE(QELTStm32BL_ReadFlash(h, 0, back.data(), &length), 0);
  EXPECT_GE(QELTStm32BL_ExitBootLoader(h), 0);
  EXPECT_EQ(image, back);

  std::vector<uint8_t> changed = image;
  changed[at] ^= flip;
  std::wstring other = WriteTextFile(dir / "changed.hex", HexText({{0x08000000, changed}}));
  EXPECT_EQ(-1, QELTVQKelp_VerifyFile(h, other.data()));
  uint8_t fileByte = 0, deviceByte = 0;
  uint32_t address = 0;
  EXPECT_EQ(0, QELTVQKelp_GetErrorInfo(0, &fileByte, &deviceByte, &address));
  EXPECT_EQ(0x08000000u + at, address);
  EXPECT_EQ(changed[at], fileByte);
  EXPECT_EQ(image[at], deviceByte);
}

}  // namespace qelttest
