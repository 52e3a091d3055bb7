// Averages a series of frames pixel by pixel: each frame is added into the
// sums of its low and high image, and Finish hands out the truncated averages
// as 16-bit images with a meta-data block describing the stacked image.
// Every operation returns 0 on success and -1 on failure.
//
// The sums are kept in 32 bits, which holds 65,536 frames of full-scale 16-bit
// pixels and moves half the bytes of a double per pixel added (adding is bound
// by memory bandwidth). A longer series folds them into double totals, made
// when first needed, every 65,536 frames; the averages are the same exact
// sums divided and truncated either way. Sums that hold no frame are not
// cleared: the first frame of a series (or after a fold) is stored in them.
#pragma once

#include <cstdint>
#include <memory>

#include "MetaData.h"

class CLog;

class CStacker {
 public:
  // Larger series are refused: no sensor comes near it, and the 20 bytes of
  // buffers per pixel stay far from overflow.
  static constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
  // Frames of 16-bit pixels that a 32-bit sum holds without overflow.
  static constexpr uint32_t kFramesPerFold = 65536;

  CStacker();
  CStacker(const CStacker&) = delete;
  CStacker& operator=(const CStacker&) = delete;
  virtual ~CStacker();

  int Initialize(uint64_t uiPixels);
  int StackNextFrame(const uint8_t* pFrame, uint64_t uiPixels);
  // The high image is optional: without it only the low sum grows.
  int StackNextFrame(const uint16_t* pLow, const uint16_t* pHigh, uint64_t uiPixels);
  int StackNextFrame(const uint16_t* pFrame, uint64_t uiPixels);
  // The images stay owned by the stacker until the next Finish, Initialize,
  // Deinitialize or its destruction; a new series of the same size begins.
  int Finish(uint16_t** ppLow, uint16_t** ppHigh, uint32_t* pPixels);
  // The base block rewritten for the stacked image (16-bit, no HDR,
  // pixel-ordered); the block stays owned by the stacker, like the images.
  int GetStackedMetaData(const uint8_t* pBase, uint32_t uiSize, uint8_t** ppOut, uint32_t* pOutSize);
  void Deinitialize();

  uint32_t GetFrameCount() const { return m_uiFrameCount; }

 private:
  void ReleaseAll();
  bool CheckPixels(const wchar_t* pFormat, uint64_t uiPixels) const;
  // Makes room in the 32-bit sums for one more frame; false when the totals
  // cannot be made.
  bool RoomForFrame();
  void ClearSums();

  uint64_t m_uiNumPixels = 0;
  CMetaData m_MetaData;
  std::unique_ptr<uint8_t[]> m_pMetaBuffer;
  uint32_t m_uiMetaBufferSize = 0;
  std::unique_ptr<uint32_t[]> m_pLowSum;
  std::unique_ptr<uint32_t[]> m_pHighSum;
  uint32_t m_uiFrameCount = 0;
  // Frames added to the 32-bit sums since they were last folded; while 0 the
  // sums' contents mean nothing.
  uint32_t m_uiFramesInSums = 0;
  std::unique_ptr<double[]> m_pLowTotal;
  std::unique_ptr<double[]> m_pHighTotal;
  std::unique_ptr<uint16_t[]> m_pLowImage;
  std::unique_ptr<uint16_t[]> m_pHighImage;
  CLog* m_pLog;
};
