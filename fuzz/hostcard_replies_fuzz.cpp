// Drives whole sessions with fibre cameras behind a simulated PCIe host card
// whose answers the input edits: every request of the card's driver that
// hands data back (the driver information block, register reads, mailbox
// replies, the DMA status and the image data) takes the next edit, the way
// UsbReplyEdits.h edits USB replies. The listing and open come first, then
// what the first two input bytes choose: versions and the host interface,
// controller and card temperatures, a capture of a small window, the card
// alone through the engineering library (driver block, flash identification
// and reads through its ISP engine) and the camera's own SPI flash through
// the mailbox. Every call must end with a result; the sanitizers check that
// no answer reaches past its buffer.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "KvrxPrompt.h"
#include "SessionSupport.h"
#include "UsbReplyEdits.h"
#include "hostcard/IHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "qeltkit.h"

namespace {

// Two cards: one with a camera on each channel, one with no camera at all.
constexpr const char* kCameras = "fibre:gsense400:H400;fibre:gsense4040:H4040;fibre:gsense400,card=1,camera=none";
constexpr uint32_t kMaxCameras = 4;

enum Group : uint8_t {
  kList = 0x01,
  kVersions = 0x02,
  kTemperatures = 0x04,
  kCapture = 0x08,
  kCardAlone = 0x10,
  kCameraFlash = 0x20,
};

kvrxfuzz::ReplyEdits g_Edits;
// Requests may come from the card's own threads too (DMA arrival).
std::mutex g_EditsLock;
device_info_t g_Cameras[kMaxCameras] = {};
uint32_t g_uiCameraCount = 0;

bool HandsDataBack(uint32_t uiCode) {
  using namespace kvrx::hostcard;
  return uiCode == kRequestGetDriverInfo || uiCode == kRequestReadRegister || uiCode == kRequestGetResponse ||
         uiCode == kRequestDmaRead || uiCode == kRequestGetDmaStatus;
}

class EditingCardDevice final : public kvrx::hostcard::IHostCardDevice {
 public:
  explicit EditingCardDevice(std::unique_ptr<kvrx::hostcard::IHostCardDevice> pInner) : m_pInner(std::move(pInner)) {}

  int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
              uint32_t* pReturned, uint32_t uiTimeoutMs) override {
    const int rc = m_pInner->Request(uiCode, pIn, uiInLength, pOut, uiOutLength, pReturned, uiTimeoutMs);
    if (!HandsDataBack(uiCode) || pOut == nullptr || pReturned == nullptr) return rc;
    std::lock_guard<std::mutex> hold(g_EditsLock);
    if (g_Edits.Empty()) return rc;
    uint32_t uiGot = (rc == kvrx::hostcard::kHostCardOk || rc == kvrx::hostcard::kHostCardErrDmaTimeout)
                         ? std::min(*pReturned, uiOutLength)
                         : 0;
    const int iEdited = g_Edits.Apply(static_cast<uint8_t*>(pOut), uiOutLength, &uiGot, rc == 0 ? 0 : -1);
    *pReturned = uiGot;
    if (rc != kvrx::hostcard::kHostCardOk || iEdited >= 0) return rc;
    // A failure the edit asked for: one of the driver's and the layer's own.
    static constexpr int kFailures[] = {kvrx::hostcard::kHostCardErrIncomplete, kvrx::hostcard::kHostCardErrNoDevice,
                                        5 /* EIO */, kvrx::hostcard::kHostCardErrDmaTimeout};
    return kFailures[static_cast<uint32_t>(-iEdited) % 4];
  }
  void CancelRequests() override { m_pInner->CancelRequests(); }
  size_t DmaBytesWaiting(bool bTop) override { return m_pInner->DmaBytesWaiting(bTop); }
  void SetDmaArrivalListener(bool bTop, std::function<void()> listener) override {
    m_pInner->SetDmaArrivalListener(bTop, std::move(listener));
  }

 private:
  std::unique_ptr<kvrx::hostcard::IHostCardDevice> m_pInner;
};

class EditingCardBus final : public kvrx::hostcard::IHostCardBus {
 public:
  explicit EditingCardBus(kvrx::hostcard::IHostCardBus& inner) : m_Inner(inner) {}
  int Enumerate(std::vector<std::wstring>* pPaths) override { return m_Inner.Enumerate(pPaths); }
  int Open(std::wstring_view devicePath, std::unique_ptr<kvrx::hostcard::IHostCardDevice>* pDevice) override {
    std::unique_ptr<kvrx::hostcard::IHostCardDevice> pInner;
    const int rc = m_Inner.Open(devicePath, &pInner);
    if (rc == kvrx::hostcard::kHostCardOk && pInner) *pDevice = std::make_unique<EditingCardDevice>(std::move(pInner));
    return rc;
  }

 private:
  kvrx::hostcard::IHostCardBus& m_Inner;
};

void RunVersions(kvrx_handle_t h) {
  device_version_info_t version{};
  KVRXCam_GetDeviceVersion(h, &version);
  device_info_t info{};
  KVRXCam_GetDeviceInfo(h, &info);
  host_if_info hostInfo[4] = {};
  uint32_t uiCards = 4;
  KVRXCam_GetHostInterfaceInfo(hostInfo, &uiCards);
}

void RunTemperatures(kvrx_handle_t h) {
  double dOther = 0, dBase = 0, dCooler = 0;
  KVRXCtrl_GetTemperatures(h, &dOther, &dBase, &dCooler);
  double dFirst = 0, dSecond = 0;
  KVRXCtrl_GetPCIETemperatures(h, &dFirst, &dSecond);
  int32_t iTemp = 0;
  KVRXCtrl_GetSensorTemperature(h, &iTemp);
  uint32_t uiValue = 0;
  KVRXCmd_ReadReg(h, 0x0F, &uiValue);
}

void RunCapture(kvrx_handle_t h) {
  // A small window: the frame path, not the bulk of a full frame.
  if (KVRXFrame_SetImageArea(h, 0, 0, 256, 4) < 0) return;
  const int iSize = KVRXFrame_ComputeFrameSize(h);
  if (iSize <= 0 || iSize > (1 << 22)) return;
  std::vector<uint8_t> frame(static_cast<size_t>(iSize));
  if (KVRXFrame_CaptureStart(h, 1) >= 0) {
    uint32_t uiSize = static_cast<uint32_t>(frame.size());
    KVRXFrame_GetVideoFrame(h, frame.data(), &uiSize, 200);
  }
  KVRXFrame_CaptureAbort(h);
}

void RunCardAlone() {
  int iCard = -1;
  if (QELT_OpenFibreHostDriver(&iCard) < 0) return;
  uint32_t uiVersion = 0;
  QELTPCIE_GetHostDriverVersion(iCard, &uiVersion);
  uint32_t info[8] = {};
  QELTPCIE_GetHostDriverInfo(iCard, &info[0], &info[1], &info[2], &info[3], &info[4], &info[5], &info[6], &info[7]);
  uint8_t id[32] = {};
  uint32_t uiLength = sizeof(id);
  QELTPCIE_GetFPGAEEPROMDeviceId(iCard, id, &uiLength);
  uint8_t status[8] = {};
  uiLength = sizeof(status);
  QELTPCIE_GetFPGAEEPROMStatus(iCard, status, &uiLength);
  uint8_t data[256];
  QELTPCIE_FPGAEEPROMReadData(iCard, 0xFF0000, data, sizeof(data));
  // The engineering flash entries on the card: its ISP engine.
  QELTFPGA_SetDeviceType(iCard, 0, 1);
  QELTFPGA_ReadData(iCard, 0xFF0000, data, sizeof(data));
  QELTFPGA_SetDeviceType(iCard, 0, 2);
  KVRXCam_Close(iCard);
}

void RunCameraFlash(kvrx_handle_t h) {
  // The flash entries keep their flash choice between calls: the camera's NOR.
  uint32_t uiType = 0;
  QELT_GetDeviceType(h, &uiType);
  QELTFPGA_SetDeviceType(h, static_cast<int>(uiType & 0x7FFFFFFF), 2);
  uint8_t id[32] = {};
  uint32_t uiLength = sizeof(id);
  QELTFPGA_GetDeviceID(h, id, &uiLength);
  uint8_t data[300];
  QELTFPGA_ReadData(h, 0x10000, data, sizeof(data));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KVRX_SIMULATION", kCameras, 1);
  unsetenv("KVRX_SIMULATION_STATE");
  kvrxfuzz::StartQuietSessions();
  static EditingCardBus s_Bus(kvrx::hostcard::GetHostCardBus());
  static kvrx::hostcard::ScopedHostCardBus s_UseBus(&s_Bus);
  g_uiCameraCount = kMaxCameras;
  if (KVRXCam_GetCameraList(g_Cameras, &g_uiCameraCount) < 0 || g_uiCameraCount == 0) std::abort();
  kvrxfuzz::StopPacketTraces();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t uiCamera = data[0] % g_uiCameraCount;
  const uint8_t groups = data[1];
  {
    std::lock_guard<std::mutex> hold(g_EditsLock);
    g_Edits.Reset(data + 2, size - 2);
  }
  if (groups & kList) {
    device_info_t list[kMaxCameras] = {};
    uint32_t uiCount = kMaxCameras;
    KVRXCam_GetCameraList(list, &uiCount);
  }
  if (groups & kCardAlone) RunCardAlone();
  device_info_t info = g_Cameras[uiCamera];
  kvrx_handle_t h = -1;
  if (KVRXCam_Open(&info, &h) >= 0) {
    if (groups & kVersions) RunVersions(h);
    if (groups & kTemperatures) RunTemperatures(h);
    if (groups & kCapture) RunCapture(h);
    if (groups & kCameraFlash) RunCameraFlash(h);
    KVRXCam_Close(h);
  }
  {
    std::lock_guard<std::mutex> hold(g_EditsLock);
    g_Edits.Reset(nullptr, 0);
  }
  kvrxfuzz::PowerOn(g_Cameras[uiCamera]);
  return 0;
}
