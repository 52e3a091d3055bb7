// The cooler, PID and fan entries on both sides of the device-type split:
// VQ-line cameras through the controller's register file (device 98) with its
// scaling, base cameras through the camera object's controller, which these
// stand-ins lack, so every base-path call must fail without touching a register.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "Clock.h"
#include "Factories.h"
#include "kvrxsim/VqController.h"
#include "qeltkit.h"

namespace {

constexpr uint32_t kVqType = 0x850F0000u;
constexpr uint32_t kGSenseType = 0x01004040u;

// A camera object whose controller device answers from the simulator's VQ
// register file; every other device access fails.
class RegisterFileCamera : public CQORCamDevice {
 public:
  // Only the first capability word is set, to the device type; the rest of the array is
  // zero-initialised. The base class's capability store then answers both GetDeviceCapabilities
  // and whatever asks for the type.
  RegisterFileCamera(uint32_t uiType, kvrxsim::VqController& regs) : m_Regs(regs) {
    uint32_t words[KVRXCAP_NUM] = {uiType};
    m_caps.SetCaps(words, KVRXCAP_NUM);
  }
  bool OpenNewDevice(device_info_t*, uint32_t uiHandle) override {
    SetHandle(static_cast<int>(uiHandle));
    return true;
  }
  bool OpenNewDeviceENG(device_info_t* pInfo, uint32_t uiHandle) override { return OpenNewDevice(pInfo, uiHandle); }
  int GetDeviceCapabilities(uint32_t* pCaps, uint32_t* pCount) override { return m_caps.CopyTo(pCaps, pCount); }
  // The access is counted before any check, so refused calls count too, and a count of zero proves
  // that none was tried. On failure *pValue is left as it was.
  int ReadDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue) override {
    ++accesses;
    if (uiDeviceId != 98) return -1;
    const auto value = m_Regs.Read(uiReg);
    if (!value || failReadOf == static_cast<int>(uiReg)) return -1;
    *pValue = *value;
    return 0;
  }
  // An injected failure returns before the register file is reached, so the file's own write
  // counter does not move for it.
  int WriteDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue) override {
    ++accesses;
    if (uiDeviceId != 98 || failWriteOf == static_cast<int>(uiReg)) return -1;
    return m_Regs.Write(uiReg, uiValue) ? 0 : -1;
  }
  int WriteDeviceReg(uint32_t uiId) override {
    idOnly.push_back(uiId);
    return 7;  // what the transport answered
  }

  int accesses = 0;
  // Number of the one register whose access is to fail; -1 matches none of the registers used
  // here.
  int failReadOf = -1;
  int failWriteOf = -1;
  std::vector<uint32_t> idOnly;

 private:
  kvrxsim::VqController& m_Regs;
};

class VqControlsTest : public ::testing::Test {
 protected:
  // The factory runs when a camera is opened and reads m_uiNextType at that moment, so Open must
  // set the type first. It captures this fixture, so TearDown has to take it out again.
  void SetUp() override {
    m_pClock = std::make_unique<kvrx::ScopedClock>(m_Clock);
    kvrx::SetCamDeviceFactory([this](uint32_t) {
      auto* pCamera = new RegisterFileCamera(m_uiNextType, m_Regs);
      // Kept only to inject failures and read the counters. The fixture never deletes the camera,
      // and the pointer must not be used once TearDown has closed the handles.
      m_pLast = pCamera;
      return pCamera;
    });
  }
  void TearDown() override {
    // Cameras are closed first, while the register file they refer to and the virtual clock are
    // still in place.
    for (int h : m_Handles) KVRXCam_Close(h);
    kvrx::SetCamDeviceFactory({});
    m_pClock.reset();
  }

  // A camera of this type, opened by the application or the engineering entry.
  int Open(uint32_t uiType, bool bEngineering) {
    m_uiNextType = uiType;
    device_info_t info{};
    info.uiProdId = 48;
    std::wcscpy(info.cDevicePath, bEngineering ? L"stand-in:eng" : L"stand-in:app");
    int h = -1;
    const int iResult = bEngineering ? QELTCam_Open(&info, &h) : KVRXCam_Open(&info, &h);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns int. After a failed open the test therefore goes
    // on.
    EXPECT_GE(iResult, 0);
    m_Handles.push_back(h);
    return h;
  }

  // The reservation was returned: another thread takes the device at once.
  static bool FreeForOtherThread(int h) {
    bool bFree = false;
    std::thread other([&] {
      CCamDeviceList* pList = CCamDeviceList::GetInstance();
      CQORCamDevice* pDevice = pList->GetDevice(h);
      pList->Release();
      bFree = pDevice != nullptr;
      // The probe gives the device back, otherwise its own reservation would stay behind after the
      // thread ends.
      if (pDevice != nullptr) pDevice->DeviceRelease();
    });
    // bFree is written by the other thread and may be read only after the join.
    other.join();
    return bFree;
  }

  kvrx::VirtualClock m_Clock;
  std::unique_ptr<kvrx::ScopedClock> m_pClock;
  // One register file serves every camera of a test, so values written through one handle are
  // still there for the next.
  kvrxsim::VqController m_Regs;
  uint32_t m_uiNextType = kVqType;
  RegisterFileCamera* m_pLast = nullptr;
  std::vector<int> m_Handles;
};

TEST_F(VqControlsTest, FanAndDutyAreScaledByTenInTheControllerRegisters) {
  // The second round finds the registers as the first left them, so each value is written before
  // it is checked.
  for (bool bEngineering : {false, true}) {
    const int h = Open(kVqType, bEngineering);
    ASSERT_EQ(QELT_SetFanSpeed(h, 50), 0);
    EXPECT_EQ(m_Regs.Read(13), 500u);
    uint32_t uiSpeed = 0;
    ASSERT_EQ(QELT_GetFanSpeed(h, &uiSpeed), 0);
    EXPECT_EQ(uiSpeed, 50u);
    // A value that is no multiple of ten, written past the library: 505 / 10 gives 50, the
    // remainder being dropped.
    m_Regs.Write(13, 505);
    ASSERT_EQ(QELT_GetFanSpeed(h, &uiSpeed), 0);
    EXPECT_EQ(uiSpeed, 50u);

    // Register 5 holds the switch and register 6 the duty in tenths, so 37 becomes 370.
    ASSERT_EQ(QELT8051_SetCoolerDutyOverride(h, true, 37), 0);
    EXPECT_EQ(m_Regs.Read(5), 1u);
    EXPECT_EQ(m_Regs.Read(6), 370u);
    bool bOn = false;
    uint32_t uiDuty = 0;
    // 259 tells cutting from rounding: cut it reads 25, rounded it would be 26.
    m_Regs.Write(6, 259);
    ASSERT_EQ(QELT8051_GetCoolerDutyOverride(h, &bOn, &uiDuty), 0);
    EXPECT_TRUE(bOn);
    EXPECT_EQ(uiDuty, 25u);
    ASSERT_EQ(QELT8051_SetCoolerDutyOverride(h, false, 0), 0);
    ASSERT_EQ(QELT8051_GetCoolerDutyOverride(h, &bOn, &uiDuty), 0);
    EXPECT_FALSE(bOn);
    EXPECT_TRUE(FreeForOtherThread(h));
  }
}

TEST_F(VqControlsTest, PidParametersEnableAndResetUseTheirOwnRegisters) {
  const int h = Open(kVqType, true);
  // Each parameter is a pair of values in two consecutive registers, the first at uiFirstReg. The
  // setters take unsigned values and the getters return signed ones.
  struct Pair {
    int (*get)(int, int32_t*, int32_t*);
    int (*set)(int, uint32_t, uint32_t);
    uint32_t uiFirstReg;
  };
  const Pair pairs[] = {
      {QELTController_GetCoolerPIDParameter_KP, QELTController_SetCoolerPIDParameter_KP, 7},
      {QELTController_GetCoolerPIDParameter_KI, QELTController_SetCoolerPIDParameter_KI, 9},
      {QELTController_GetCoolerPIDParameter_KD, QELTController_SetCoolerPIDParameter_KD, 11},
  };
  for (const Pair& p : pairs) {
    int32_t a = 0, b = 0;
    ASSERT_EQ(p.get(h, &a, &b), 0);
    // kPidDefaults starts at register 7, so the index is the register less 7. For KI, registers 9
    // and 10 are entries 2 and 3.
    EXPECT_EQ(static_cast<uint32_t>(a), kvrxsim::VqController::kPidDefaults[p.uiFirstReg - 7]);
    EXPECT_EQ(static_cast<uint32_t>(b), kvrxsim::VqController::kPidDefaults[p.uiFirstReg - 6]);
    // The first value differs per pair (1007, 1009, 1011), so an entry using another pair's
    // registers shows up. 0xFFFFFFFE must come back as -2, the same 32 bits read as signed.
    ASSERT_EQ(p.set(h, 1000 + p.uiFirstReg, 0xFFFFFFFEu), 0);
    ASSERT_EQ(p.get(h, &a, &b), 0);
    EXPECT_EQ(a, static_cast<int32_t>(1000 + p.uiFirstReg));
    EXPECT_EQ(b, -2);
  }
  // By now all six registers hold other values than the defaults, so the loop below can pass only
  // if the reset restored each.
  ASSERT_EQ(QELTController_ResetCoolerPIDParameters(h), 0);
  for (uint32_t r = 7; r <= 12; ++r) EXPECT_EQ(m_Regs.Read(r), kvrxsim::VqController::kPidDefaults[r - 7]) << r;

  bool bEnable = false;
  ASSERT_EQ(QELTController_GetCoolerPIDEnable(h, &bEnable), 0);
  EXPECT_TRUE(bEnable);
  ASSERT_EQ(QELTController_SetCoolerPIDEnable(h, false), 0);
  EXPECT_EQ(m_Regs.Read(16), 0u);
  ASSERT_EQ(QELTController_GetCoolerPIDEnable(h, &bEnable), 0);
  EXPECT_FALSE(bEnable);
  EXPECT_TRUE(FreeForOtherThread(h));
}

TEST_F(VqControlsTest, AFailedRegisterAccessStopsTheEntryWithItsCode) {
  const int h = Open(kVqType, true);
  // Register 8 is the second half of KP: the read of register 7 succeeds and the next one fails.
  m_pLast->failReadOf = 8;
  int32_t a = 0, b = 99;
  EXPECT_EQ(QELTController_GetCoolerPIDParameter_KP(h, &a, &b), -1);
  EXPECT_EQ(static_cast<uint32_t>(a), kvrxsim::VqController::kPidDefaults[0]);  // set so far remains
  EXPECT_EQ(b, 99);

  // Register 5, the switch, is written before the duty in register 6, so its failure must end the
  // call there.
  m_pLast->failWriteOf = 5;
  const uint32_t uiWrites = m_Regs.Writes();
  EXPECT_EQ(QELT8051_SetCoolerDutyOverride(h, true, 10), -1);
  EXPECT_EQ(m_Regs.Writes(), uiWrites);  // the value register is not written
  // Register 9 is the first half of KI. Register 10 must keep its default, entry 3, instead of the
  // 2 passed in.
  m_pLast->failWriteOf = 9;
  EXPECT_EQ(QELTController_SetCoolerPIDParameter_KI(h, 1, 2), -1);
  EXPECT_EQ(m_Regs.Read(10), kvrxsim::VqController::kPidDefaults[3]);
  EXPECT_TRUE(FreeForOtherThread(h));
}

TEST_F(VqControlsTest, BaseCamerasRefuseTheVqOnlyEntriesWithoutAnyAccess) {
  const int h = Open(kGSenseType, false);
  EXPECT_EQ(QELTController_SetCoolerPIDEnable(h, true), -1);
  EXPECT_EQ(QELTController_ResetCoolerPIDParameters(h), -1);
  EXPECT_EQ(QELTController_SetCoolerPIDParameter_KP(h, 1, 2), -1);
  EXPECT_EQ(QELTController_SetCoolerPIDParameter_KI(h, 1, 2), -1);
  EXPECT_EQ(QELTController_SetCoolerPIDParameter_KD(h, 1, 2), -1);
  // The controller path: this stand-in has no controller object.
  uint32_t u = 0;
  EXPECT_EQ(QELT_GetFanSpeed(h, &u), -1);
  EXPECT_EQ(QELT_SetFanSpeed(h, 5), -1);
  // The counter is never reset, so zero covers the opening of the camera as well as the calls
  // above.
  EXPECT_EQ(m_pLast->accesses, 0);
  EXPECT_EQ(m_Regs.Writes(), 0u);
  EXPECT_TRUE(FreeForOtherThread(h));
}

TEST_F(VqControlsTest, IdOnlyWriteGoesToTheCameraObject) {
  const int h = Open(kVqType, true);
  // 7 is neither success nor the usual -1, so it can only be the camera object's own answer passed
  // on unchanged.
  EXPECT_EQ(QELT_WriteRegisterIdOnly(h, 86), 7);
  EXPECT_EQ(m_pLast->idOnly, std::vector<uint32_t>{86});
  uint32_t uiType = 0;
  EXPECT_EQ(QELT_GetDeviceType(h, &uiType), 0);
  EXPECT_EQ(uiType, kVqType);
  EXPECT_EQ(QELT_GetDeviceType(h, nullptr), -1);
  EXPECT_TRUE(FreeForOtherThread(h));
}

TEST_F(VqControlsTest, NullOutputsFailBeforeAnyAccess) {
  const int h = Open(kVqType, true);
  int32_t a = 0;
  bool b = false;
  uint32_t u = 0;
  EXPECT_EQ(QELT_GetFanSpeed(h, nullptr), -1);
  // One missing output is enough to fail, even when the other pointer is valid; the next line
  // swaps the two.
  EXPECT_EQ(QELT8051_GetCoolerDutyOverride(h, &b, nullptr), -1);
  EXPECT_EQ(QELT8051_GetCoolerDutyOverride(h, nullptr, &u), -1);
  EXPECT_EQ(QELTController_GetCoolerPIDEnable(h, nullptr), -1);
  EXPECT_EQ(QELTController_GetCoolerPIDParameter_KD(h, &a, nullptr), -1);
  EXPECT_EQ(QELT8051_GetCoolerDAC(h, nullptr), -1);
  EXPECT_EQ(QELT_GetShutterDelay(h, &u, nullptr), -1);
  EXPECT_EQ(QELT_GetShutterFullPowerTime(h, nullptr), -1);
  EXPECT_EQ(QELT_GetSerialInversionEnable(h, nullptr), -1);
  EXPECT_EQ(QELT_GetDeviceTransactionCount(h, nullptr), -1);
  EXPECT_EQ(QELT_Read8051Register32(h, 0, nullptr), -1);
  EXPECT_EQ(m_pLast->accesses, 0);
}

}  // namespace
