// The camera's merge controls on the fibre link: a camera object over a
// stand-in fibre transport whose camera side is the simulated camera core and
// whose host card records what the merge operations hand it. The facade is
// checked beside the card, since it gets every setting whatever the card does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CAlgo.h"
#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "Clock.h"
#include "Factories.h"
#include "FibreCoreTransport.h"
#include "LogWatch.h"
#include "MetaData.h"
#include "TestFiles.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/Models.h"

namespace {

using Plane = std::vector<uint16_t>;

// What the host card was given and what it answers.
struct MergeCard {
  // One above 0x01FFFFFF, the version with which the older-card test sees the merge reads and the
  // threshold write fail and nothing reach the card.
  uint32_t uiVersion = 0x2000000;
  int iResult = 0;             // result of every merge operation
  bool bCameraSilent = false;  // camera commands fail (register reads too)
  std::vector<bool> singles;   // the single flag of each enables write
  std::vector<hw_merge_enables_t> enables;
  uint32_t uiMergeControl = 0x21;  // register 0x1038, which an enables write replaces
  std::vector<std::pair<uint16_t, uint16_t>> thresholds;
  hw_merge_enables_t stored{true, 2, 1};
  // Unlike the 3000 and 64 that the tests set, so a read shows whether the card or the facade
  // answered.
  uint16_t usFirst = 1111, usSecond = 22;
  // Each reference load: size, the plane pointers and copies of the planes.
  struct Load {
    uint32_t w, h;
    // Kept for comparing addresses only. The contents are copied during the call, so a test never
    // has to read through a pointer whose plane may be gone by then.
    const uint16_t* pointers[4];
    Plane planes[4];
  };
  std::vector<Load> loads;
};

// Merge operations end in the MergeCard record, while camera commands go on to the base class
// unless the card record silences them. The record is held by reference, so a test can change the
// answers between two calls and read afterwards what arrived.
class MergeFibreTransport final : public FibreCoreTransport {
 public:
  MergeFibreTransport(kvrxsim::CameraCore& core, MergeCard& card)
      : FibreCoreTransport(core, card.uiVersion), m_Card(card) {}

  int SendCommand(uint8_t* pData, uint32_t uiLength) override {
    if (m_Card.bCameraSilent) return -1;
    return FibreCoreTransport::SendCommand(pData, uiLength);
  }

  int PCIEGetHardwareMergeEnables(hw_merge_enables_t* pEnables) override {
    *pEnables = m_Card.stored;
    return m_Card.iResult;
  }
  int PCIESetHardwareMergeEnables(hw_merge_enables_t* pEnables, bool bSingle) override {
    // Both lists grow on every write, refused ones included, so entry i of one belongs to entry i
    // of the other.
    m_Card.enables.push_back(*pEnables);
    m_Card.singles.push_back(bSingle);
    // An accepted write replaces the whole register, and neither 0x08 nor 0x10 contains bit 0x20.
    // If that bit is set afterwards, it was put there by a separate register write. A refused
    // write leaves the register alone.
    if (m_Card.iResult == 0) m_Card.uiMergeControl = bSingle ? 0x08 : 0x10;
    return m_Card.iResult;
  }
  int PCIEReadRegister(uint32_t uiAddress, uint32_t* pValue) override {
    // Only register 0x1038 is modelled. Any other address fails and leaves the output untouched.
    if (uiAddress != 0x1038) return -1;
    *pValue = m_Card.uiMergeControl;
    return m_Card.iResult;
  }
  int PCIEWriteRegister(uint32_t uiAddress, uint32_t uiValue) override {
    if (uiAddress != 0x1038) return -1;
    m_Card.uiMergeControl = uiValue;
    return m_Card.iResult;
  }
  int PCIEGetHardwareMergeThresholds(uint16_t* pFirst, uint16_t* pSecond) override {
    *pFirst = m_Card.usFirst;
    *pSecond = m_Card.usSecond;
    return m_Card.iResult;
  }
  int PCIESetHardwareMergeThresholds(uint16_t usFirst, uint16_t usSecond) override {
    m_Card.thresholds.emplace_back(usFirst, usSecond);
    return m_Card.iResult;
  }
  int PCIESetHardwareReferenceFrames(ref_frames_t* pFrames) override {
    MergeCard::Load load{pFrames->uiWidth, pFrames->uiHeight, {}, {}};
    const uint16_t* planes[4] = {pFrames->pAdditiveLowGain, pFrames->pAdditiveHighGain, pFrames->pMultiplicativeLowGain,
                                 pFrames->pMultiplicativeHighGain};
    // Widening before the multiplication keeps the product from wrapping at 32 bits.
    const size_t n = size_t{pFrames->uiWidth} * pFrames->uiHeight;
    for (int i = 0; i < 4; ++i) {
      load.pointers[i] = planes[i];
      // A null plane leaves its copy empty, so a plane that was not filled in shows as missing
      // rather than as zeros.
      if (planes[i] != nullptr) load.planes[i].assign(planes[i], planes[i] + n);
    }
    // The load is recorded before the result is returned, so a load the card refuses is counted as
    // well.
    m_Card.loads.push_back(std::move(load));
    return m_Card.iResult;
  }

 private:
  MergeCard& m_Card;
};

// The camera with its facade in view.
struct MergeCamera : CQORCamDevice {
  // Dereferences the pointer unchecked, so the camera must already own its facade. The const
  // reference lets tests look without changing the settings.
  const CAlgo& Algo() const { return *m_pAlgo; }
};

class MergeControlsFibre : public FibreCameraTest<MergeCamera, MergeFibreTransport, MergeCard> {
 protected:
  // Puts the simulated camera into a mode by writing its registers directly, not through the
  // library. Both bits are cleared first and then set as asked, so each call fixes both modes
  // whatever the previous one left, and the other bits of the two registers keep their values.
  void SetModes(bool bHDR, bool bHighGainOnly) {
    using F = CFPGADevice;
    uint32_t config = m_pCore->FpgaRegister(F::KVRX_FPGA_CONFIG_REG) & ~F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE;
    uint32_t control = m_pCore->FpgaRegister(F::KVRX_FPGA_CONTROL_REG) & ~F::KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE;
    if (bHDR) config |= F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE;
    if (bHighGainOnly) control |= F::KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE;
    m_pCore->SetFpgaRegister(F::KVRX_FPGA_CONFIG_REG, config);
    m_pCore->SetFpgaRegister(F::KVRX_FPGA_CONTROL_REG, control);
  }
  // Asks the facade itself and so bypasses the card, whose answer may differ.
  hw_merge_enables_t FacadeEnables() const {
    hw_merge_enables_t e{};
    m_pCamera->Algo().GetHardwareMergeEnables(&e);
    return e;
  }
};

// Compares field by field, because a byte comparison would also take in any padding between the
// fields.
bool Same(const hw_merge_enables_t& a, const hw_merge_enables_t& b) {
  return a.bMergeEnable == b.bMergeEnable && a.eMergeFormat == b.eMergeFormat && a.eMergeFrames == b.eMergeFrames;
}

TEST_F(MergeControlsFibre, OlderHostCardFailsYetTheFacadeHoldsTheValues) {
  // The highest version below 0x2000000, which puts the test right at the boundary.
  m_Card.uiVersion = 0x01FFFFFF;
  EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeThresholds(3000, 64), -1);
  uint16_t first = 0, second = 0;
  // The read reports failure and still fills both outputs, here with the values the facade kept
  // from the refused write.
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeThresholds(&first, &second), -1);
  EXPECT_EQ(first, 3000);
  EXPECT_EQ(second, 64);

  hw_merge_enables_t enables{true, 1, 2};
  // Setting the enables succeeds on an older card, unlike setting the thresholds. Only reading
  // them back gives -1.
  EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeEnables(enables), 0);
  hw_merge_enables_t read{};
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeEnables(&read), -1);
  EXPECT_TRUE(Same(read, enables));

  // With 3 fraction bits 16 stands for +2, so the frames are not the identity and the facade must
  // say so.
  Plane add(4 * 2, 16);
  ref_frames_t frames{4, 2, add.data(), nullptr, nullptr, nullptr};
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(&frames), 0);
  EXPECT_EQ(m_pCamera->Algo().GetReferenceFrames().GetWidth(), 4u);
  EXPECT_FALSE(m_pCamera->Algo().GetReferenceFrames().IsIdentity());

  // The return codes above do not tell whether the card was asked; the empty records do.
  EXPECT_TRUE(m_Card.thresholds.empty());
  EXPECT_TRUE(m_Card.enables.empty());
  EXPECT_TRUE(m_Card.loads.empty());
}

TEST_F(MergeControlsFibre, NewHostCardGetsTheSettingsAndAnswersReads) {
  EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeThresholds(3000, 64), 0);
  EXPECT_EQ(m_Card.thresholds, (std::vector<std::pair<uint16_t, uint16_t>>{{3000, 64}}));
  uint16_t first = 0, second = 0;
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeThresholds(&first, &second), 0);
  EXPECT_EQ(first, 1111);  // the card's, not the facade's
  EXPECT_EQ(second, 22);
  m_pCamera->Algo().GetHardwareMergeThresholds(&first, &second);
  EXPECT_EQ(first, 3000);
  EXPECT_EQ(second, 64);

  hw_merge_enables_t read{};
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeEnables(&read), 0);
  EXPECT_TRUE(Same(read, m_Card.stored));
  // Null outputs and a null frames record are refused with -1, even when just one of two pointers
  // is missing.
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeEnables(nullptr), -1);
  EXPECT_EQ(m_pCamera->AlgoGetHardwareMergeThresholds(&first, nullptr), -1);
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(nullptr), -1);
}

TEST_F(MergeControlsFibre, EnablesTellTheCardWhetherOneImageComes) {
  struct Case {
    bool bHDR, bHighGainOnly, bSingle;
  };
  // Two images come only with HDR on and high gain only off, so that is the one case where the
  // single flag is false. High gain only turns the flag back to true although HDR stays on.
  const Case cases[] = {{false, false, true}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "HDR " << c.bHDR << ", high gain only " << c.bHighGainOnly);
    SetModes(c.bHDR, c.bHighGainOnly);
    // The list grows over the cases; emptied here, it must hold exactly one entry after the call.
    m_Card.singles.clear();
    hw_merge_enables_t enables{true, 2, c.bHDR ? 0u : 1u};
    EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeEnables(enables), 0);
    EXPECT_EQ(m_Card.singles, std::vector<bool>{c.bSingle});
    // The card's HDR-frames bit follows the camera's mode, set or cleared.
    EXPECT_EQ((m_Card.uiMergeControl & 0x20) != 0, c.bHDR);
    EXPECT_TRUE(Same(FacadeEnables(), enables));
  }
}

TEST_F(MergeControlsFibre, FailuresReturnTheirCodeAndTheFacadeStillFollows) {
  {  // The card refuses: its code, the error line, the facade updated.
    // A code other than the library's own -1 proves that the card's result is passed through
    // unchanged.
    m_Card.iResult = -7;
    kvrxtest::LogWatch log;
    hw_merge_enables_t enables{true, 1, 1};
    EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeEnables(enables), -7);
    EXPECT_TRUE(log.Has("CQORCamDevice::AlgoSetHardwareMergeEnables: Unable to set HW Merge enables."));
    EXPECT_TRUE(Same(FacadeEnables(), enables));
    EXPECT_EQ(m_pCamera->AlgoSetHardwareMergeThresholds(2500, 99), -7);
    uint16_t first = 0, second = 0;
    m_pCamera->Algo().GetHardwareMergeThresholds(&first, &second);
    EXPECT_EQ(first, 2500);
    EXPECT_EQ(second, 99);
    // The card accepts again, so the failure in the next block can come only from the silent
    // camera.
    m_Card.iResult = 0;
  }
  {  // The HDR mode cannot be read: the card is not told.
    m_Card.bCameraSilent = true;
    m_Card.singles.clear();
    // Every field differs from the values of the block above, so the facade check cannot pass on
    // what was left there.
    hw_merge_enables_t enables{false, 0, 2};
    EXPECT_LT(m_pCamera->AlgoSetHardwareMergeEnables(enables), 0);
    EXPECT_TRUE(m_Card.singles.empty());
    EXPECT_TRUE(Same(FacadeEnables(), enables));
    m_Card.bCameraSilent = false;
  }
}

TEST_F(MergeControlsFibre, MissingPlanesBecomeIdentityPlanes) {
  constexpr uint32_t w = 8, h = 4;
  Plane addLow(w * h);
  for (uint32_t i = 0; i < w * h; ++i) addLow[i] = static_cast<uint16_t>(8 * i);  // +i, 3 fraction bits
  // Compared at the end with the plane itself, to show that filling in the missing planes writes
  // nothing into the caller's data.
  const Plane callerCopy = addLow;
  ref_frames_t frames{w, h, addLow.data(), nullptr, nullptr, nullptr};
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(&frames), 0);

  ASSERT_EQ(m_Card.loads.size(), 1u);
  // The reference is good only until the next load, because push_back may move the elements. All
  // checks through it therefore come before the second call.
  const MergeCard::Load& load = m_Card.loads[0];
  EXPECT_EQ(load.w, w);
  EXPECT_EQ(load.h, h);
  EXPECT_EQ(load.pointers[0], addLow.data());  // the caller's plane itself
  EXPECT_EQ(load.planes[0], callerCopy);
  EXPECT_EQ(load.planes[1], Plane(w * h, 0));     // additive 0
  EXPECT_EQ(load.planes[2], Plane(w * h, 1024));  // multiplicative 1.0
  EXPECT_EQ(load.planes[3], Plane(w * h, 1024));
  // The caller's record and plane are left as they were.
  EXPECT_EQ(frames.pAdditiveHighGain, nullptr);
  EXPECT_EQ(addLow, callerCopy);

  const CHWMergeReferenceFrames& facade = m_pCamera->Algo().GetReferenceFrames();
  EXPECT_EQ(facade.GetWidth(), w);
  EXPECT_EQ(facade.GetHeight(), h);
  EXPECT_TRUE(facade.HasFrames());
  // One real plane is enough: three filled-in identity planes do not make the set an identity.
  EXPECT_FALSE(facade.IsIdentity());

  // No plane at all: identity planes, and the facade told so (it derives its
  // frames from the gain ratio later).
  ref_frames_t none{w, h, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(&none), 0);
  ASSERT_EQ(m_Card.loads.size(), 2u);
  EXPECT_EQ(m_Card.loads[1].planes[0], Plane(w * h, 0));
  EXPECT_EQ(m_Card.loads[1].planes[3], Plane(w * h, 1024));
  EXPECT_TRUE(m_pCamera->Algo().GetReferenceFrames().IsIdentity());

  // Frames of no size: the facade keeps what it holds.
  Plane one(1);
  // All four planes are given, so no identity plane has to be made and the call succeeds despite
  // the zero size. The record further down has the same zero width but lacks three planes, and
  // that one fails.
  ref_frames_t zero{0, 0, one.data(), one.data(), one.data(), one.data()};
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(&zero), 0);
  EXPECT_EQ(m_pCamera->Algo().GetReferenceFrames().GetWidth(), w);
  EXPECT_TRUE(m_pCamera->Algo().GetReferenceFrames().HasFrames());
  // Emptied so that the last check sees only what the next call sends.
  m_Card.loads.clear();

  // Identity planes of no size cannot be made: nothing reaches card or facade.
  kvrxtest::LogWatch log;
  ref_frames_t empty{0, h, addLow.data(), nullptr, nullptr, nullptr};
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFrames(&empty), -1);
  EXPECT_TRUE(log.Has("CQORCamDevice::AlgoSetHardwareReferenceFrames: Memory Allocation Failed for reference frames."));
  EXPECT_TRUE(m_Card.loads.empty());
  EXPECT_EQ(m_pCamera->Algo().GetReferenceFrames().GetWidth(), w);
}

TEST_F(MergeControlsFibre, FlatFieldCorrectionIsNotAvailable) {
  EXPECT_EQ(m_pCamera->SetCameraFlatFieldCorrection(true), -1);
  EXPECT_EQ(m_pCamera->SetCameraFlatFieldCorrection(false), 0);
  // Starts as true, so the false checked below must have been written by the call.
  bool bEnabled = true;
  EXPECT_EQ(m_pCamera->GetCameraFlatFieldCorrection(&bEnabled), 0);
  EXPECT_FALSE(bEnabled);
  // A null output is accepted here with 0, unlike in the merge reads.
  EXPECT_EQ(m_pCamera->GetCameraFlatFieldCorrection(nullptr), 0);
}

// A reference file: a meta-data block of the geometry, then the low-gain and
// the high-gain plane, little-endian.
std::string RefFile(uint32_t w, uint32_t h, const Plane& low, const Plane& high) {
  CMetaData meta;
  meta.SetDefaults(true);
  meta.SetImageArea(0, 0, w, h);
  // No reference pixels or rows, so the geometry in the header is exactly w by h.
  meta.PreRowRefPixels = meta.PostRowRefPixels = 0;
  meta.PreReferenceRows = meta.PostReferenceRows = 0;
  std::string bytes(384, '\0');
  // A header that does not encode to exactly 384 bytes gives an empty string, which the caller has
  // to check before using the file.
  if (meta.Encode(reinterpret_cast<uint8_t*>(bytes.data()), 384) != 384) return {};
  for (const Plane* plane : {&low, &high}) {
    for (uint16_t v : *plane) {
      // The low byte goes first: 0xFFF8 is stored as F8 FF. The planes must hold w x h values
      // each, which is not checked here.
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  return bytes;
}

TEST_F(MergeControlsFibre, ReferenceFilesReachCardAndFacade) {
  kvrx::test::TempDir dir;
  const Plane low{8, 16, 24, 32, 40, 48}, high{0xFFF8, 0xFFF0, 0, 8, 16, 24};
  const std::string good = RefFile(3, 2, low, high);
  ASSERT_FALSE(good.empty());
  kvrx::test::WriteFile(dir / "good.dsnu", good);
  // The whole file has 384 + 2 x 6 x 2 = 408 bytes. One byte less leaves the last value of the
  // high-gain plane incomplete.
  kvrx::test::WriteFile(dir / "cut.dsnu", good.substr(0, good.size() - 1));

  // A null path means that no file is given for that pair of planes, which is no error.
  ASSERT_EQ(m_pCamera->AlgoSetHardwareReferenceFiles((dir / "good.dsnu").wstring().c_str(), nullptr), 0);
  ASSERT_EQ(m_Card.loads.size(), 1u);
  const MergeCard::Load& load = m_Card.loads[0];
  EXPECT_EQ(load.w * load.h, 6u);
  EXPECT_EQ(load.planes[0], low);
  EXPECT_EQ(load.planes[1], high);
  EXPECT_EQ(load.planes[2], Plane(6, 1024));  // no PRNU file: 1.0
  EXPECT_FALSE(m_pCamera->Algo().GetReferenceFrames().IsIdentity());
  EXPECT_EQ(m_pCamera->Algo().GetReferenceFrames().GetWidth(), 3u);

  kvrxtest::LogWatch log;
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFiles((dir / "cut.dsnu").wstring().c_str(), nullptr), -1);
  EXPECT_TRUE(log.Has("DSNU File is too short for w: 3, h: 2."));
  // This file was never written, so opening it must fail; the missing DSNU path is not the cause.
  EXPECT_EQ(m_pCamera->AlgoSetHardwareReferenceFiles(nullptr, (dir / "none.prnu").wstring().c_str()), -1);
  EXPECT_TRUE(log.Has("Could not open PRNU File"));
  // Neither failed call reached the card, and the facade keeps the 3-wide frames of the good file.
  EXPECT_EQ(m_Card.loads.size(), 1u);
  EXPECT_EQ(m_pCamera->Algo().GetReferenceFrames().GetWidth(), 3u);
}

}  // namespace
