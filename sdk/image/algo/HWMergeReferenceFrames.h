// The merge the PCIe host card performs, in software: each pixel of the low-
// and high-gain images is corrected with an additive (DSNU) and a
// multiplicative (PRNU) reference frame of its gain, then the corrected
// high-gain value is chosen below a threshold, else the corrected low-gain one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "CustomMergeAlgo.h"
#include "FitsInterface.h"
#include "StatisticsPipeline.h"
#include "TiffMaker.h"
#include "kavrixcore.h"

class CHWMergeReferenceFrames : public CCustomMergeAlgo {
 public:
  // The largest frame the reference frames may cover (8192 x 8192 pixels):
  // four planes of doubles take 32 bytes a pixel.
  static constexpr uint64_t MAX_REFERENCE_PIXELS = uint64_t{8192} * 8192;
  // Frames of one value per plane hold no planes; they are bounded as frames are.
  static constexpr uint64_t MAX_UNIFORM_PIXELS = uint64_t{1} << 28;
  static constexpr uint32_t MAX_ADD_FRAC_BITS = 15;
  static constexpr uint32_t MAX_MUL_FRAC_BITS = 16;

  CHWMergeReferenceFrames();
  ~CHWMergeReferenceFrames() override;

  // Values start at the given ones and grow by the step per pixel. With out,
  // the raw 16-bit planes are handed to the caller (FreeRefFrames frees them).
  int CreateReferenceFramesFromValues(uint32_t uiWidth, uint32_t uiHeight, double dAddLow, double dAddHigh,
                                      double dMulLow, double dMulHigh, uint32_t uiAddFracBits, uint32_t uiMulFracBits,
                                      double dAddStep, double dMulStep, ref_frames_t* pOut);
  int CreateReferenceFramesFromGain(uint32_t uiWidth, uint32_t uiHeight, double dMulLow, double dMulHigh,
                                    ref_frames_t* pOut);
  int CreateDefaultReferenceFrames(uint32_t uiWidth, uint32_t uiHeight, ref_frames_t* pOut);
  // Either path may be null; a missing file leaves additive 0 or the given
  // multiplicative values.
  int CreateReferenceFrames(const wchar_t* pDsnuPath, const wchar_t* pPrnuPath, double dMulLow, double dMulHigh,
                            ref_frames_t* pOut);
  int CheckReferenceMetaData(std::FILE* pDsnu, std::FILE* pPrnu, uint32_t* pWidth, uint32_t* pHeight);

  int SetAdditiveLowFromBuffer(const uint16_t* pValues, uint32_t uiCount);
  int SetAdditiveHighFromBuffer(const uint16_t* pValues, uint32_t uiCount);
  int SetMultiplicativeLowFromBuffer(const uint16_t* pValues, uint32_t uiCount);
  int SetMultiplicativeHighFromBuffer(const uint16_t* pValues, uint32_t uiCount);

  int MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) override;
  void SetMergeStartRowOffset(uint32_t rows) override { m_uiMergeStartRowOffset = rows; }
  bool MergesInPieces() const override { return true; }
  int64_t BeginPieces(uint64_t pixelCount) override;
  void MergePiece(const uint16_t* low, const uint16_t* high, uint8_t* pixels, uint64_t first,
                  uint64_t count) const override;
  void EndPieces(uint8_t* out, uint64_t pixelCount) override;

  // A new size drops every plane, so that none is shorter than the frame.
  void SetSize(uint32_t uiWidth, uint32_t uiHeight);

  static double GetAdditiveLimit(uint32_t uiBits);
  void FreeFrames();
  // Frees the raw planes handed to a caller and clears the record.
  static void FreeRefFrames(ref_frames_t* pFrames);

  // Fixed point <-> double; values beyond the 16-bit range saturate, and
  // *pSaturated is set when one did.
  static uint16_t ToRaw(double dValue, uint32_t uiFracBits, bool bSigned, bool* pSaturated);
  static double FromRaw(uint16_t usRaw, uint32_t uiFracBits, bool bSigned);

  void SetThresholds(uint16_t usHighGainThreshold, uint16_t usMaxDifference) {
    m_usHighGainThreshold = usHighGainThreshold;
    m_usMaxDifference = usMaxDifference;
  }
  uint16_t GetHighGainThreshold() const { return m_usHighGainThreshold; }
  uint16_t GetMaxDifference() const { return m_usMaxDifference; }
  uint32_t GetWidth() const { return m_uiWidth; }
  uint32_t GetHeight() const { return m_uiHeight; }
  uint32_t GetMergeStartRowOffset() const { return m_uiMergeStartRowOffset; }
  bool IsIdentity() const { return m_bIdentity; }
  // True while the frames are the uniform ones CreateReferenceFramesFromGain
  // made: no caller's correction is lost when they are made again.
  bool IsFromGain() const { return m_bFromGain; }
  bool HasFrames() const { return m_bUniform || (m_pAddLow && m_pAddHigh && m_pMulLow && m_pMulHigh); }
  void SetBigEndian(bool bBigEndian) { m_bBigEndian = bBigEndian; }

 private:
  int SetFrameFromBuffer(std::unique_ptr<double[]>& frame, const uint16_t* pValues, uint32_t uiCount, bool bSigned,
                         uint32_t uiFracBits);
  int ReadPlanePair(std::FILE* pFile, uint64_t uiCount, uint16_t* pLow, uint16_t* pHigh);
  // Planes of the uniform values, for a caller that changes one plane.
  int MaterializeUniform();
  void DoMergeWithStats(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount, uint64_t k0);
  void DoMerge(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount, uint64_t k0) const;
  // Pixels [start, start + count) of a merge, on the calling thread.
  void MergeRange(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t start, uint64_t count,
                  uint64_t k0) const;

  uint32_t m_uiWidth = 4096;
  uint32_t m_uiHeight = 4096;
  uint32_t m_uiAddFracBits = 3;
  uint32_t m_uiMulFracBits = 10;
  uint16_t m_usHighGainThreshold = 3700;
  uint16_t m_usMaxDifference = 128;
  std::unique_ptr<double[]> m_pAddLow;
  std::unique_ptr<double[]> m_pAddHigh;
  std::unique_ptr<double[]> m_pMulLow;
  std::unique_ptr<double[]> m_pMulHigh;
  uint32_t m_uiMergeStartRowOffset = 0;
  uint64_t m_uiPiecesK0 = 0;  // the reference frames' pixel of the merge's first
  int m_iPiecesHeaderBytes = 0;
  CTiffMaker m_TiffMaker;
  CFitsInterface m_FitsInterface;
  bool m_bIdentity = true;
  bool m_bFromGain = false;
  // Frames of one value per plane are kept as the four values alone: no
  // planes to fill, and a merge that reads only the images.
  bool m_bUniform = false;
  double m_dUniform[4] = {};  // additive low, high, multiplicative low, high
  kvrx::BandedStatistics m_StatisticsBands;
};
