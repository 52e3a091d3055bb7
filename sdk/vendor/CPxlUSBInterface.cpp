/*
 * Drives a VQ camera on USB through the vendor's PxL calls, from listing and opening to streaming,
 * features, formats and register access. An open claims the camera's serial in a process-wide
 * table, reads its info and feature list, and creates the register accessor that the register and
 * device-data methods need. StartCapture then picks one of two paths: a single frame arrives by
 * callback and goes through a ring, while continuous frames are polled when they fall due. Both
 * paths end in DoRecvFrame, which keeps the last frame's descriptor for the metadata written ahead
 * of the pixels. CloseDevice stops the stream, removes the callback and gives the claim back.
 */
#include "CPxlUSBInterface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "ByteOrder.h"
#include "Clock.h"
#include "CStreamBuffer.h"
#include "Log.h"
#include "OSWaitObject.h"
#include "TextConv.h"
#include "VqControllerIds.h"

namespace {

constexpr uint32_t PRODUCT_ID_VQ = 48;
constexpr uint32_t USB_SPEED_HIGH = 2;
// Kept as the signed value the vendor calls return, so it compares directly with a result. It is
// negative, so it also counts as a failure in the tests for results below zero.
constexpr int32_t PXL_NO_FRAME = static_cast<int32_t>(0x80000012u);
// Feature values and descriptions the camera may report, at most.
constexpr uint32_t MAX_FEATURE_VALUES = 64;
// Bounds the allocation in OpenNewDevice, whose size comes from the camera: 1 << 20 is 1048576
// bytes.
constexpr uint32_t MAX_FEATURE_LIST_BYTES = 1u << 20;
// Sent as the first word of the query packet and expected back as the first word of the reply,
// which is how QueryFlatField tells an answer from other data.
constexpr uint32_t FLAT_FIELD_QUERY = 0x8001;
constexpr uint32_t FLAT_FIELD_SET = 0x8002;
constexpr int FLAT_FIELD_ATTEMPTS = 6;
constexpr uint8_t BOOT_LOADER_ACK = 0x79;

// One pixel format: its code on this SDK's side, the vendor's code, and the bits one pixel takes
// in the delivered frame. The bits feed the byte count in FramePixelBytes, so a wrong value here
// makes every frame of that format fail validation.
struct FormatRow {
  uint8_t kvrx;
  uint8_t vendor;
  uint8_t bits;
};

// One table drives both directions of the map.
constexpr std::array<FormatRow, 39> kFormats = {{
    {0, 0, 8},    {1, 3, 8},    {2, 7, 8},    {3, 8, 8},    {4, 9, 8},    {5, 25, 10},  {6, 26, 10},  {7, 27, 10},
    {8, 28, 10},  {9, 29, 10},  {11, 13, 12}, {12, 14, 12}, {13, 15, 12}, {14, 16, 12}, {15, 17, 12}, {16, 20, 12},
    {17, 21, 12}, {18, 22, 12}, {19, 23, 12}, {20, 24, 12}, {22, 1, 16},  {24, 2, 16},  {25, 4, 16},  {26, 10, 16},
    {27, 11, 16}, {28, 12, 16}, {29, 5, 24},  {30, 18, 24}, {31, 34, 24}, {32, 35, 32}, {33, 36, 32}, {34, 31, 48},
    {35, 32, 48}, {36, 6, 48},  {37, 19, 48}, {38, 30, 48}, {39, 33, 48}, {40, 37, 48}, {41, 38, 48},
}};
// One above the table's highest code, 41, so it cannot be mistaken for a listed format.
constexpr uint32_t UNKNOWN_KVRX_FORMAT = 42;
constexpr uint32_t UNKNOWN_FORMAT_BITS = 12;

// The VQ cameras this process has open, by module serial, with the record
// each was opened with. A listing gives an open camera that record instead of
// opening it a second time: its serial store is read through controller
// registers the open camera's own calls use, and an interleaved read would
// break them. The lock is held over a listing's look at one camera and over
// an open's claim, so neither starts on a camera the other is working on.
struct OpenVqCameras {
  std::mutex lock;
  struct Entry {
    // Zero means unclaimed: looking up a serial with operator[] creates an entry in that state,
    // and OpenNewDevice raises it to 1 under the lock. The entry is erased when the count returns
    // to zero.
    uint32_t uiOpens = 0;
    device_info_t record{};
  };
  std::map<uint32_t, Entry> bySerial;
};

// The object is allocated once and not deleted, so a camera closed during static destruction still
// finds a live mutex and map. The language makes the first call's initialization thread safe.
OpenVqCameras& TheOpenVqCameras() {
  static OpenVqCameras* const s_pCameras = new OpenVqCameras();  // kept past static destruction
  return *s_pCameras;
}

// Gives back the claim made in OpenNewDevice. It takes the lock itself, and the mutex is not
// recursive, so a caller must not hold it. A serial with no entry is ignored.
void ReleaseOpenVqCamera(uint32_t uiSerial) {
  OpenVqCameras& open = TheOpenVqCameras();
  std::lock_guard<std::mutex> hold(open.lock);
  const auto it = open.bySerial.find(uiSerial);
  if (it != open.bySerial.end() && --it->second.uiOpens == 0) open.bySerial.erase(it);
}

// Builds the 32 bits from little-endian bytes and copies them into a float, which works at any
// alignment and breaks no aliasing rule. For example, the bytes 00 00 80 3F give 0x3F800000, which
// is 1.0.
float LoadFloat(const uint8_t* p) {
  const uint32_t bits = kvrx::LoadLE32(p);
  float value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

bool SaneFeatureValue(float fValue) {
  return std::isfinite(fValue) && std::fabs(fValue) <= CPxlUSBInterface::MAX_FEATURE_MAGNITUDE;
}

// A text field of a record: up to its size, or its first NUL.
std::string Field(const uint8_t* pRecord, uint32_t uiOffset, uint32_t uiSize) {
  const char* p = reinterpret_cast<const char*>(pRecord + uiOffset);
  return std::string(p, strnlen(p, uiSize));
}

// Writes at most uiChars - 1 characters and then a terminator, so long text is cut. Each byte
// passes through unsigned char, because a signed char would extend its sign: 0xE9 becomes 0x00E9.
// Bytes are widened one by one, not decoded as UTF-8.
void WidenInto(const std::string& text, wchar_t* pDest, size_t uiChars) {
  if (uiChars == 0) {
    return;
  }
  const size_t n = std::min(text.size(), uiChars - 1);
  for (size_t i = 0; i < n; ++i) {
    pDest[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  }
  pDest[n] = L'\0';
}

// Zero stands for an unknown letter; the device-data methods refuse it before they touch the
// accessor.
uint32_t DeviceOfLetter(char cDevice) {
  return cDevice == 'b' ? kvrx::kVqControllerDevice : (cDevice == 'V' ? kvrx::kVqBootLoaderDevice : 0);
}

}  // namespace

// The caller owns the object. A failed allocation gives null instead of an exception, so the
// result needs a test.
ICamDriverInterface* CreatePxlUSBInterface() { return new (std::nothrow) CPxlUSBInterface(); }

CPxlUSBInterface::CPxlUSBInterface() {
  m_pLog = CLog::GetInstance();
  // The callback signals a frame's arrival, but nothing signals a removal or
  // a polled frame: a waiting receive asks in short steps.
  m_bSignalsImageArrival = false;
}

CPxlUSBInterface::~CPxlUSBInterface() {
  // The vendor library may hold this object as the context of its frame callback, so the camera
  // has to be closed before the members are destroyed.
  CloseDevice();
  m_FeatureList.clear();
}

// ---- Host-card slots ----------------------------------------------------------------------

int CPxlUSBInterface::GetHostInterfaceInfo(host_if_info* /*pInfo*/) { return -1; }
uint32_t CPxlUSBInterface::GetHostHardwareVersion(wchar_t* /*pText*/, uint32_t /*uiTextLength*/) { return 0; }
int CPxlUSBInterface::GetHostStatus(uint32_t* /*pStatus0*/, uint32_t* /*pStatus1*/) { return -1; }
bool CPxlUSBInterface::OpenHostInterface() { return false; }

// ---- Enumeration and open ----------------------------------------------------------------

int CPxlUSBInterface::ReadSensorBoardItem(PXL_HANDLE hCamera, IPxlRegsAccessor* pAccessor, uint32_t uiItem,
                                          uint32_t uiBytes, uint8_t* pBuffer, uint32_t* pLength) {
  if (pAccessor == nullptr || pBuffer == nullptr || pLength == nullptr) {
    return -1;
  }
  // The item's code and length go into controller registers first; the exchange below then fetches
  // whatever those registers select. The three steps belong together: another register user
  // between them could change the item being read.
  if (pAccessor->WriteControllerRegister(hCamera, kvrx::kVqRegItemCode, uiItem) != 0 ||
      pAccessor->WriteControllerRegister(hCamera, kvrx::kVqRegItemLength, uiBytes) != 0) {
    return -1;
  }
  *pLength = uiBytes;
  // The request is just the command port's number, four bytes, high byte first.
  uint8_t request[4];
  kvrx::StoreBE32(request, kvrx::kVqCommandPort);
  return pAccessor->ExchangePacket(hCamera, kvrx::kVqControllerDevice, request, sizeof(request), pBuffer, uiBytes);
}

// Builds "board:module". The board part is empty when there is no accessor, the read fails or the
// stored length is 0, but the colon is written regardless, because OpenNewDevice takes the
// module's serial from behind the last one. A result may thus be ":4711".
std::wstring CPxlUSBInterface::DoConstructSerialNumber(PXL_HANDLE hCamera, const uint8_t* pInfo) {
  std::string name = Field(pInfo, PXL_INFO_CAMERA_NAME, PXL_INFO_CAMERA_NAME_SIZE);
  if (name.empty()) {
    name = "Unknown";
  }
  std::string board;
  if (std::unique_ptr<IPxlRegsAccessor> pAccessor = CreatePxlRegsAccessor(name.c_str())) {
    uint8_t lengthBytes[4] = {};
    uint32_t length = 0;
    if (ReadSensorBoardItem(hCamera, pAccessor.get(), kvrx::kVqItemSensorBoardSerialLength, 4, lengthBytes, &length) ==
        0) {
      // The board stores its length high byte first, so 00 00 00 0C means 12 characters.
      const uint32_t n = kvrx::LoadBE32(lengthBytes);
      // This test must come before the next one, since 0xFFFFFFFF is also at least 256 and would
      // get the other marker. Either marker takes the place of the board's serial.
      if (n == 0xFFFFFFFFu) {
        board = "-NA-FFFF-";
      } else if (n >= 256) {
        board = "-NA-****-";
      } else if (n != 0) {
        // At this point n is 1 to 255, so the buffer holds it. The text need not end in a NUL,
        // hence the strnlen limited to n.
        uint8_t text[256] = {};
        if (ReadSensorBoardItem(hCamera, pAccessor.get(), kvrx::kVqItemSensorBoardSerial, n, text, &length) == 0) {
          board.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), n));
        }
      }
    }
  }
  const std::string serial = board + ":" + Field(pInfo, PXL_INFO_SERIAL, PXL_INFO_SERIAL_SIZE);
  CLog::GetInstance()->log(LOG_INFO, "%s: Extracted serial numbers %s\n", "CPxlUSBInterface::DoConstructSerialNumber",
                           serial.c_str());
  std::wstring wide;
  for (char c : serial) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return wide;
}

// On entry *pInOutCount is the room in pList, on return the records filled, which is also the
// result. Null pointers, no attached camera or a failing vendor call give 0. A camera that cannot
// be opened or read is skipped without leaving a gap in the list.
int CPxlUSBInterface::GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) {
  static const char* const kName = "CPxlUSBInterface::GetAvailableDeviceList";
  if (pList == nullptr || pInOutCount == nullptr) {
    return 0;
  }
  const uint32_t uiCapacity = *pInOutCount;
  *pInOutCount = 0;
  m_pLog->log(LOG_TRACE, "%s: ENTERED (VQ)\n", kName);
  uint32_t uiAttached = 0;
  if (PxLGetNumberCamerasEx(&uiAttached) < 0 || uiAttached == 0) {
    m_pLog->log(LOG_TRACE, "%s: No Cameras detected\n", kName);
    return 0;
  }
  // Sized from the first call's count, but not above 256 whatever the driver reports. The second
  // call receives this size as its limit.
  std::vector<uint32_t> serials(std::min<uint32_t>(uiAttached, 256));
  uint32_t uiSerials = static_cast<uint32_t>(serials.size());
  if (PxLGetNumberCameras(serials.data(), &uiSerials) < 0) {
    return 0;
  }
  // The count may have changed between the two vendor calls, so it is clamped to the vector as
  // well as to the caller's room. With 3 cameras attached and room for 2, only the first 2 are
  // looked at, even if one of them then fails.
  uiSerials = std::min({uiSerials, uiCapacity, static_cast<uint32_t>(serials.size())});
  uint32_t uiFilled = 0;
  OpenVqCameras& open = TheOpenVqCameras();
  for (uint32_t i = 0; i < uiSerials; ++i) {
    // Taken anew for each camera instead of around the loop, so an open on another thread can get
    // in between two cameras.
    std::lock_guard<std::mutex> hold(open.lock);
    const auto opened = open.bySerial.find(serials[i]);
    if (opened != open.bySerial.end()) {
      pList[uiFilled++] = opened->second.record;
      continue;
    }
    PXL_HANDLE hCamera = PXL_INVALID_HANDLE;
    if (PxLInitialize(serials[i], &hCamera) < 0) {
      m_pLog->log(LOG_ERROR, "%s: Camera Initialization failed\n", kName);
      continue;
    }
    uint8_t info[PXL_CAMERA_INFO_SIZE] = {};
    if (PxLGetCameraInfo(hCamera, info) < 0) {
      m_pLog->log(LOG_ERROR, "%s: Unable to get camera info\n", kName);
      PxLUninitialize(hCamera);
      continue;
    }
    m_pLog->log(LOG_TRACE, "%s: Camera %d of %d (serialNumber %d) :\n", kName, static_cast<int>(i + 1),
                static_cast<int>(uiSerials), static_cast<int>(serials[i]));
    // The slot is filled in place but counted only at the end of the pass, so a skipped camera
    // does not use one up.
    device_info_t& record = pList[uiFilled];
    record = device_info_t{};
    WidenInto(Field(info, PXL_INFO_CAMERA_NAME, PXL_INFO_CAMERA_NAME_SIZE), record.cFriendlyName, 256);
    // Reads the sensor board through the open handle, so it has to run before PxLUninitialize
    // below.
    const std::wstring serial = DoConstructSerialNumber(hCamera, info);
    kvrx::CopyWide(record.cSerialNo, 256, serial);
    record.eConnType = KVRX_CONNECTION_USB;
    record.uiSpeed = USB_SPEED_HIGH;
    record.uiProdId = PRODUCT_ID_VQ;
    record.uiVendorId = KVRX_USB_VENDOR_ID;
    PxLUninitialize(hCamera);
    ++uiFilled;
  }
  *pInOutCount = uiFilled;
  m_pLog->log(LOG_TRACE, "%s: LEAVING (VQ) uiNumCameras= %d\n", kName, static_cast<int>(uiFilled));
  return static_cast<int>(uiFilled);
}

int CPxlUSBInterface::GetConnectionType() { return KVRX_CONNECTION_USB; }

// Returns true only when the camera is claimed, initialized, stopped and its info and features are
// read. A failure after the claim gives back whatever was taken by then. With a non-null pInfo the
// object's previous camera is closed first, so it is gone even when this open fails.
bool CPxlUSBInterface::OpenNewDevice(device_info_t* pInfo) {
  static const char* const kName = "CPxlUSBInterface::OpenNewDevice";
  if (pInfo == nullptr) {
    return false;
  }
  const std::wstring serialText(kvrx::WideField(pInfo->cSerialNo, 256));
  m_pLog->log(LOG_TRACE, "%s: Entered: %s\n", kName, kvrx::WideToUtf8(serialText).c_str());
  CloseDevice();
  // The module's serial follows the last ':', so a sensor-board serial that
  // holds one does not take its place.
  uint32_t uiSerial = 0;
  const size_t colon = serialText.rfind(L':');
  if (colon != std::wstring::npos) {
    // "AB:12:4711" gives 4711. Text without a colon leaves the serial 0, and the claim is then
    // made under 0.
    uiSerial = static_cast<uint32_t>(std::wcstoul(serialText.c_str() + colon + 1, nullptr, 10));
  }
  {
    // Claimed before the camera is reached, so no listing reads it from here on.
    // A camera is opened once, as on the other lines: an open one is not
    // touched (a stop here would end its stream).
    OpenVqCameras& open = TheOpenVqCameras();
    std::lock_guard<std::mutex> hold(open.lock);
    // Creates the entry if there is none, with a count of 0, so a serial not yet claimed and a new
    // entry take the same way. The claim covers all interfaces in the process, not just this one.
    OpenVqCameras::Entry& entry = open.bySerial[uiSerial];
    if (entry.uiOpens != 0) {
      m_pLog->log(LOG_ERROR, "%s: Camera serialNumber %d is already open\n", kName, static_cast<int>(uiSerial));
      return false;
    }
    entry.uiOpens = 1;
    entry.record = *pInfo;
  }
  PXL_HANDLE hCamera = PXL_INVALID_HANDLE;
  // The lock is no longer held during the slow vendor calls; the table entry alone keeps listings
  // and other opens away. Each failure from here on must release it, or the serial would count as
  // open for the life of the process.
  if (PxLInitialize(uiSerial, &hCamera) < 0) {
    ReleaseOpenVqCamera(uiSerial);
    return false;
  }
  PxLSetStreamState(hCamera, STREAM_STOP);
  if (PxLGetCameraInfo(hCamera, m_CameraInfo) < 0) {
    PxLUninitialize(hCamera);
    std::memset(m_CameraInfo, 0, sizeof(m_CameraInfo));
    ReleaseOpenVqCamera(uiSerial);
    return false;
  }
  const std::string moduleSerial = Field(m_CameraInfo, PXL_INFO_SERIAL, PXL_INFO_SERIAL_SIZE);
  m_pLog->log(LOG_TRACE, "%s: Opened Camera serialNumber %s (%d)\n", kName, moduleSerial.c_str(),
              static_cast<int>(uiSerial));
  // Two passes: a call without a buffer asks for the size, the next one fills it. A size under 4
  // could not even hold the list's leading count, and one over the limit is refused before
  // anything is allocated.
  uint32_t uiSize = 0;
  bool bFeatures = PxLGetCameraFeatures(hCamera, FEATURE_ALL, nullptr, &uiSize) >= 0 && uiSize >= 4 &&
                   uiSize <= MAX_FEATURE_LIST_BYTES;
  if (bFeatures) {
    m_FeatureList.assign(uiSize, 0);
    bFeatures = PxLGetCameraFeatures(hCamera, FEATURE_ALL, m_FeatureList.data(), &uiSize) >= 0;
    // Only ever shrinks the list: a second size larger than the buffer must not add bytes the
    // vendor did not write.
    m_FeatureList.resize(std::min<size_t>(uiSize, m_FeatureList.size()));
  }
  if (!bFeatures) {
    m_pLog->log(LOG_ERROR, "%s: Failure getting features from camera serialNumber %s (%d)\n", kName,
                moduleSerial.c_str(), static_cast<int>(uiSerial));
    m_FeatureList.clear();
    PxLUninitialize(hCamera);
    std::memset(m_CameraInfo, 0, sizeof(m_CameraInfo));
    ReleaseOpenVqCamera(uiSerial);
    return false;
  }
  // The key of the claim, which CloseDevice releases. It comes from the record's text, whereas
  // m_uiModuleSerial below is read from the camera's own info and is what IsCameraAttached looks
  // for.
  m_uiOpenSerial = uiSerial;
  m_DeviceRecord = *pInfo;
  const std::string name = GetCameraName();
  std::snprintf(m_CameraName, sizeof(m_CameraName), "%s", name.c_str());
  // Chosen by name, so m_CameraName has to be filled first. The result may be null; the register
  // and device-data methods test for that and return -1.
  m_pAccessor = CreatePxlRegsAccessor(m_CameraName);
  m_bImageDeviceGone = false;
  m_uiModuleSerial = static_cast<uint32_t>(std::strtoul(moduleSerial.c_str(), nullptr, 10));
  // Zero means never asked, so the first presence check goes to the driver at once.
  m_ullLastPresenceCheckMs = 0;
  // Stored last, when the features, name and accessor are in place. From here on CloseDevice has a
  // camera to shut down.
  m_hCamera = hCamera;
  m_pLog->log(LOG_TRACE, "%s: Leaving", kName);
  return true;
}

// May be called with nothing open and more than once. The exchange hands the handle to a single
// caller, so two closes cannot both give the camera back. The members below are reset in either
// case.
void CPxlUSBInterface::CloseDevice() {
  const PXL_HANDLE hCamera = m_hCamera.exchange(PXL_INVALID_HANDLE);
  if (hCamera != PXL_INVALID_HANDLE) {
    PxLSetStreamState(hCamera, STREAM_STOP);
    // No frame may reach the ring once the camera is given back.
    PxLSetCallback(hCamera, CALLBACK_FRAME, nullptr, nullptr);
    PxLUninitialize(hCamera);
    // Released only after the handle is given back: once the entry is gone, a listing may open the
    // camera itself.
    ReleaseOpenVqCamera(m_uiOpenSerial);
  }
  m_bStreaming = false;
  m_bImageCallbackEnabled = false;
  m_pAccessor.reset();
  std::memset(m_CameraInfo, 0, sizeof(m_CameraInfo));
  m_DeviceRecord = device_info_t{};
  m_CameraName[0] = '\0';
}

// ---- Stream -------------------------------------------------------------------------------

int CPxlUSBInterface::StreamState(uint32_t uiState) {
  const int32_t result = PxLSetStreamState(m_hCamera, uiState);
  // The flag stays set until the next successful open. While it is set, IsImageDataAvailable and
  // IsCameraAttached report the loss without asking the driver.
  if (result == PXL_ERR_CAMERA_GONE) {
    m_bImageDeviceGone = true;
  }
  // Done even if the vendor call failed, so a receive does not stay blocked on a camera that no
  // longer answers.
  if (uiState == STREAM_STOP) {
    m_bStreaming = false;
    // A receive waiting on the ring ends now, not at its time-out.
    m_FrameCallback.Interrupt();
  }
  return result < 0 ? -1 : 0;
}

// Asks for one frame, which selects StartCapture's callback path.
int CPxlUSBInterface::PrepareImageCapture() { return StartCapture(1); }

int CPxlUSBInterface::ResetImageDataPath() { return StreamState(STREAM_STOP); }

// Changes only the first two trigger values and the mode flags. The others, such as polarity, are
// read first and written back as they were. Type 0 also sets the off flag, so the trigger is
// disabled and not just retyped.
int CPxlUSBInterface::SetTriggerMode(uint32_t uiType) {
  uint32_t uiFlags = 0;
  std::vector<float> values;
  if (GetFeatureValues(FEATURE_TRIGGER, &uiFlags, values) != 0 || values.size() < 2) {
    return -1;
  }
  values[0] = 0.0f;
  values[1] = static_cast<float>(uiType);
  uiFlags = (uiFlags & ~FEATURE_FLAG_MODE_BITS) | FEATURE_FLAG_MANUAL;
  if (uiType == 0) {
    uiFlags |= FEATURE_FLAG_OFF;
  }
  return SetFeature(FEATURE_TRIGGER, uiFlags, values.data(), static_cast<uint32_t>(values.size()));
}

// Writes all five trigger values, the last two as 0, and starts the stream at once. The off flag
// is not set, so StartCapture later recognizes a hardware type as in force and leaves it alone.
int CPxlUSBInterface::SetExternalTrigger(float fMode, float fType, float fPolarity) {
  const float values[5] = {fMode, fType, fPolarity, 0.0f, 0.0f};
  if (SetFeature(FEATURE_TRIGGER, FEATURE_FLAG_MANUAL, values, 5) != 0) {
    return -1;
  }
  return StreamState(STREAM_START);
}

// A count of 1 takes the callback path; any other count streams continuously by polling. Returns 0
// once the stream runs, and for a single software-triggered frame once the trigger has been sent.
// The ring is reset before anything can deliver into it.
int CPxlUSBInterface::StartCapture(uint32_t uiFrames) {
  m_FrameCallback.Reset();
  // A hardware trigger set by the caller stays in force: the frames then come
  // with the trigger's edges instead of a software trigger or free running.
  std::vector<float> trigger;
  uint32_t uiTriggerFlags = 0;
  if (GetFeatureValues(FEATURE_TRIGGER, &uiTriggerFlags, trigger) != 0 || trigger.size() < 2) {
    return -1;
  }
  // The type alone is not enough: a hardware type may still be stored while the trigger is
  // switched off.
  const bool bHardwareTrigger =
      PxlCode(trigger[1]) == TRIGGER_TYPE_HARDWARE && (uiTriggerFlags & FEATURE_FLAG_OFF) == 0;
  // What feature 38 says at the start holds for the capture's frames: their
  // byte count and the block's HDR flag.
  m_uiCaptureImages = GetHDRMode() == 2 ? 2 : 1;
  if (uiFrames == 1) {
    m_bImageCallbackEnabled = true;
    if (!bHardwareTrigger) {
      const int iTrigger = SetTriggerMode(TRIGGER_TYPE_SOFTWARE);
      if (iTrigger != 0) {
        return iTrigger;
      }
    }
    // Registered before the stream starts and the trigger fires, so the frame cannot arrive with
    // nobody to take it.
    if (PxLSetCallback(m_hCamera, CALLBACK_FRAME, this, &CPxlUSBInterface::PxlFrameCallbackProc) < 0) {
      return -1;
    }
    if (StreamState(STREAM_START) != 0) {
      return -1;
    }
    if (!bHardwareTrigger) {
      uint8_t descriptor[DESCRIPTOR_SIZE] = {};
      kvrx::StoreLE32(descriptor, DESCRIPTOR_SIZE);
      // With the software trigger set, this call asks for the frame. No buffer is passed, as the
      // pixels are taken from the callback; the descriptor must carry its own size beforehand.
      if (PxLGetNextFrame(m_hCamera, m_FrameCallback.GetFrameSize(), nullptr, descriptor) < 0) {
        return -1;
      }
    }
    return 0;
  }
  m_bImageCallbackEnabled = false;
  // Removes a callback left by an earlier single capture, whose frames would otherwise go into the
  // ring while this mode polls.
  PxLSetCallback(m_hCamera, CALLBACK_FRAME, nullptr, nullptr);
  if (!bHardwareTrigger && SetTriggerMode(TRIGGER_TYPE_FREE_RUNNING) != 0) {
    return -1;
  }
  if (StreamState(STREAM_START) != 0) {
    return -1;
  }
  // Free running, the frames come at the camera's actual rate: the first one
  // is due a period after the start. A hardware trigger's are due at once
  // (the read waits for the edge).
  m_dFramePeriodMs = 0;
  float fRate = 0;
  // A rate of 25 gives a period of 40 ms. If the rate cannot be read or is not positive, the
  // period stays 0 and each frame counts as due at once.
  if (!bHardwareTrigger && GetFeatureValue(FEATURE_ACTUAL_FRAME_RATE, &fRate) == 0 && fRate > 0) {
    m_dFramePeriodMs = 1000.0 / static_cast<double>(fRate);
  }
  m_dNextFrameDueMs = static_cast<double>(kvrx::Clock().NowMs()) + m_dFramePeriodMs;
  // Set after the due time, because IsImageDataAvailable relies on that time as soon as it sees
  // this flag.
  m_bStreaming = true;
  return 0;
}

// Decides whether a frame may be used. Its size word, geometry and format must make sense, and its
// stated pixel bytes must equal what that geometry, format and the capture's image count give. The
// callback and the polled read both reject a frame that fails.
bool CPxlUSBInterface::FrameDescriptorValid(const uint8_t* pDescriptor) const {
  // Accepts whole numbers from fLow to 65535: 640.0 passes, 640.5 does not. A NaN fails each
  // comparison and is refused too.
  auto whole = [pDescriptor](uint32_t uiOffset, float fLow) {
    const float f = LoadFloat(pDescriptor + uiOffset);
    return f >= fLow && f <= 65535.0f && f == std::floor(f);
  };
  // Compared as a float, so that an odd value is never converted to an integer before it is known
  // to be a listed code.
  const float fFormat = LoadFloat(pDescriptor + PXL_DESC_PIXEL_FORMAT);
  const bool bKnownFormat = std::any_of(std::begin(kFormats), std::end(kFormats), [fFormat](const FormatRow& row) {
    return static_cast<float>(row.vendor) == fFormat;
  });
  return kvrx::LoadLE32(pDescriptor + PXL_DESC_SIZE) == DESCRIPTOR_SIZE && whole(PXL_DESC_WIDTH, 1.0f) &&
         whole(PXL_DESC_HEIGHT, 1.0f) && whole(PXL_DESC_START_COLUMN, 0.0f) && whole(PXL_DESC_START_ROW, 0.0f) &&
         bKnownFormat && kvrx::LoadLE32(pDescriptor + PXL_DESC_PIXEL_BYTES) == FramePixelBytes(pDescriptor);
}

// Bytes the pixels take, rounded up to a whole byte. 1920 x 1080 at 10 bits is 20736000 bits, or
// 2592000 bytes, and twice that when the capture delivers two images. A 3 x 1 frame at 10 bits has
// 30 bits and needs (30 + 7) / 8 = 4 bytes. The 64-bit arithmetic keeps the largest geometry from
// overflowing; geometry out of range, or a result beyond 32 bits, gives 0.
uint32_t CPxlUSBInterface::FramePixelBytes(const uint8_t* pDescriptor) const {
  const float fWidth = LoadFloat(pDescriptor + PXL_DESC_WIDTH);
  const float fHeight = LoadFloat(pDescriptor + PXL_DESC_HEIGHT);
  // Written as a negated range so that a NaN ends up here too, before the casts below.
  if (!(fWidth >= 0.0f && fWidth <= 65535.0f && fHeight >= 0.0f && fHeight <= 65535.0f)) {
    return 0;
  }
  const uint64_t pixels = uint64_t{static_cast<uint32_t>(fWidth)} * static_cast<uint32_t>(fHeight) * m_uiCaptureImages;
  const float fFormat = LoadFloat(pDescriptor + PXL_DESC_PIXEL_FORMAT);
  // 0xFF is not in the table, so a code out of range is treated as an unknown format.
  const uint32_t uiFormat = fFormat >= 0.0f && fFormat <= 255.0f ? static_cast<uint32_t>(fFormat) : 0xFFu;
  const uint64_t bits = MapVendorPixelFormat(uiFormat).uiBits;
  const uint64_t bytes = (pixels * bits + 7) / 8;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

// Looks for the module's serial in the driver's list, at most once per PRESENCE_CHECK_MS; in
// between it answers true, so a removal is noticed with that delay. A driver call that fails is
// not taken as a removal. Once the camera is missing the answer stays false until the next open.
bool CPxlUSBInterface::IsCameraAttached() {
  if (m_bImageDeviceGone) {
    return false;
  }
  const uint64_t now = kvrx::Clock().NowMs();
  if (m_ullLastPresenceCheckMs != 0 && now - m_ullLastPresenceCheckMs < PRESENCE_CHECK_MS) {
    return true;
  }
  m_ullLastPresenceCheckMs = now;
  const uint32_t uiSerial = m_uiModuleSerial;
  std::vector<uint32_t> serials(MAX_LISTED_SERIALS);
  auto uiCount = static_cast<uint32_t>(serials.size());
  if (PxLGetNumberCameras(serials.data(), &uiCount) < 0) {
    return true;  // not known to be gone
  }
  // The driver's count is limited to the list's size, because it is used as the end of the search.
  uiCount = std::min(uiCount, static_cast<uint32_t>(serials.size()));
  if (std::find(serials.begin(), serials.begin() + uiCount, uiSerial) != serials.begin() + uiCount) {
    return true;
  }
  m_bImageDeviceGone = true;
  return false;
}

// Called by the vendor library with a frame; pContext is the interface that registered it. A valid
// frame goes into the ring, and the wait object is signalled only if the ring took it. A dropped
// frame also returns 0, so the library sees no error.
uint32_t CPxlUSBInterface::PxlFrameCallbackProc(PXL_HANDLE /*hCamera*/, const void* pFrame, uint32_t uiDataFormat,
                                                const uint8_t* pDescriptor, void* pContext) {
  if (pContext == nullptr || pDescriptor == nullptr) {
    return 0;
  }
  auto* self = static_cast<CPxlUSBInterface*>(pContext);
  // The frame holds the descriptor's pixel bytes and no more: a descriptor
  // whose geometry claims others is a broken frame.
  if (!self->FrameDescriptorValid(pDescriptor)) {
    self->m_pLog->log(LOG_ERROR, "%s: Frame dropped, its descriptor is not valid\n",
                      "CPxlUSBInterface::PxlFrameCallbackProc");
    return 0;
  }
  const uint32_t uiBytes = kvrx::LoadLE32(pDescriptor + PXL_DESC_PIXEL_BYTES);
  if (self->m_FrameCallback.EnqueFrame(pFrame, uiBytes, uiDataFormat, pDescriptor) == 0 && self->m_pWaitObject) {
    self->m_pWaitObject->Signal(0);
  }
  return 0;
}

int CPxlUSBInterface::IsImageDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) {
    return -1;
  }
  if (m_bImageDeviceGone) {
    *pAvailable = false;
    return -1;
  }
  *pAvailable = false;
  if (!IsCameraOpen()) {
    return 0;
  }
  // The ring comes before the presence check, so a frame already queued is reported without a call
  // to the driver.
  if (m_bImageCallbackEnabled && m_FrameCallback.HasFrame()) {
    *pAvailable = true;
    return 0;
  }
  // Nothing tells of a removal: the receive finds it out while it waits.
  if (!IsCameraAttached()) {
    return -1;
  }
  if (!m_bImageCallbackEnabled && m_bStreaming) {
    // Polling mode waits out here until the frame is due, where an abort
    // reaches it and the caller's time-out bounds it; then the read takes it.
    *pAvailable = static_cast<double>(kvrx::Clock().NowMs()) >= m_dNextFrameDueMs.load();
  }
  return 0;
}

// Receives one frame by whichever path StartCapture set up and returns its pixel bytes, or -1. The
// descriptor is stored only for a frame that is delivered, so after a failure CopyLastDescriptor
// still gives the previous one.
int CPxlUSBInterface::DoRecvFrame(uint8_t* pBuffer, uint32_t uiRoom) {
  static const char* const kName = "CPxlUSBInterface::RecvImageData";
  uint8_t descriptor[DESCRIPTOR_SIZE] = {};
  if (m_bImageCallbackEnabled) {
    m_pLog->log(LOG_TRACE, "%s: m_bImageCallbackEnabled  GetNextFrame()\n", kName);
    uint32_t uiLength = uiRoom;
    if (m_bImageDeviceGone) {
      return -1;
    }
    // A removal ends the wait as a stop does.
    const int n = m_FrameCallback.GetNextFrame(pBuffer, &uiLength, descriptor, CALLBACK_TIMEOUT_MS,
                                               [this] { return IsCameraAttached(); });
    if (n < 0) {
      return -1;
    }
    // CopyLastDescriptor takes the same mutex, so a reader never sees half of one descriptor and
    // half of another.
    std::lock_guard<std::mutex> lock(m_DescriptorMutex);
    std::memcpy(m_LastDescriptor, descriptor, DESCRIPTOR_SIZE);
    return n;
  }
  m_pLog->log(LOG_TRACE, "%s: !m_bImageCallbackEnabled method\n", kName);
  m_bLastReadTimedOut = false;
  // A second attempt is made only after a failure that means neither a lost camera nor a missing
  // frame, and only if the camera still answers a feature read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    kvrx::StoreLE32(descriptor, DESCRIPTOR_SIZE);
    // Read before the vendor call, along with the clock, since both are needed afterwards to tell
    // whether the read had to wait.
    const double dDue = m_dNextFrameDueMs.load();
    const uint64_t ullCalled = kvrx::Clock().NowMs();
    const int32_t result = PxLGetNextFrame(m_hCamera, uiRoom, pBuffer, descriptor);
    if (result >= 0) {
      // The next frame is due a period after this one: after its arrival when
      // the read had to wait for it (the camera's own pace), else after the
      // due time of the one it took from the camera's buffer.
      const uint64_t ullNow = kvrx::Clock().NowMs();
      // With a period of 40 and a frame due at 1000, a read called at 1000 that returns at 1012
      // makes the next one due at 1052. A late read called at 1090 that returns within the same
      // millisecond gives 1040, which is already past, so the next poll reads at once and catches
      // up with the camera's buffer.
      const double dFrom = ullNow > ullCalled ? static_cast<double>(ullNow) : dDue;
      m_dNextFrameDueMs = dFrom + m_dFramePeriodMs.load();
      if (!FrameDescriptorValid(descriptor) || kvrx::LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES) > uiRoom) {
        m_pLog->log(LOG_ERROR, "%s: The frame's descriptor is not valid\n", kName);
        return -1;
      }
      const uint32_t n = kvrx::LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES);
      std::lock_guard<std::mutex> lock(m_DescriptorMutex);
      std::memcpy(m_LastDescriptor, descriptor, DESCRIPTOR_SIZE);
      return static_cast<int>(n);
    }
    m_pLog->log(LOG_TRACE, "%s: GetNextFrame() FAILED Calling GetFeature() rcResult= 0x%x\n", kName,
                static_cast<unsigned>(result));
    // A missing frame alone does not prove a removal, so the driver's list is asked as well.
    if (result == PXL_ERR_CAMERA_GONE || (result == PXL_NO_FRAME && !IsCameraAttached())) {
      m_bImageDeviceGone = true;
      break;
    }
    // Lets StreamerRecvImageData report a quiet period as no frame instead of an error.
    m_bLastReadTimedOut = result == PXL_ERR_TIMEOUT;
    // The exposure's value is not used; reading it only shows whether the camera still answers. If
    // it does not, a retry has no point.
    float fExposure = 0;
    if (result == PXL_NO_FRAME || GetFeatureValue(FEATURE_EXPOSURE, &fExposure) != 0) {
      break;
    }
  }
  m_pLog->log(LOG_ERROR, "%s: GetNextFrame reached max retry count\n", kName);
  return -1;
}

// On entry *pLength is the room in pBuffer, on success the bytes received. A failure leaves it
// unchanged.
int CPxlUSBInterface::RecvImageData(uint8_t* pBuffer, uint32_t* pLength) {
  if (pBuffer == nullptr || pLength == nullptr) {
    return -1;
  }
  const int n = DoRecvFrame(pBuffer, *pLength);
  if (n >= 0) {
    *pLength = static_cast<uint32_t>(n);
  }
  return n;
}

// Keeps its own copy of the record. A null record leaves the earlier one in place and changes only
// the flag, where zero means frames are delivered without a header.
void CPxlUSBInterface::SetStreamerMetaData(CMetaData* pMetaData, uint32_t uiFlag) {
  if (pMetaData != nullptr) {
    m_MetaData = *pMetaData;
  }
  m_bStreamerMetaData = uiFlag;
}

int CPxlUSBInterface::StreamerStopReceive() {
  // Set before the stream is stopped, so a receive that the stop wakes finds the flag and returns
  // 0 instead of an error.
  m_bStreamerStop = true;
  return ResetImageDataPath();
}

// Lays out the buffer as an optional header, made of the metadata and the raw descriptor, followed
// by the pixels. *pLength becomes the total while the result counts pixels only: a 300-byte header
// and 1000 pixel bytes give a length of 1300 and a result of 1000. A result of 0 with length 0
// means no frame this time.
int CPxlUSBInterface::StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) {
  if (pBuffer == nullptr || pLength == nullptr || pBuffer->m_pData == nullptr) {
    return -1;
  }
  // Stopped: no frame, not an error. A polled read waits in the vendor's call,
  // which the stop's stream state ends.
  if (m_bStreamerStop.load()) {
    *pLength = 0;
    return 0;
  }
  // The caller's length and the buffer's capacity both limit the write, so the smaller one counts.
  const uint32_t uiRoom = static_cast<uint32_t>(std::min<size_t>(*pLength, pBuffer->m_uiCapacity));
  const uint32_t uiHeader = m_bStreamerMetaData == 0 ? 0 : m_MetaData.GetMetaDataLength() + DESCRIPTOR_SIZE;
  // Equal sizes are refused too, as they would leave no room for a single pixel byte.
  if (uiHeader != 0 && uiRoom <= uiHeader) {
    m_pLog->log(LOG_ERROR, "%s: Invalid image length %d, smaller than meta data %d.\n",
                "CPxlUSBInterface::StreamerRecvImageData", static_cast<int>(uiRoom), static_cast<int>(uiHeader));
    return -1;
  }
  // The pixels go straight to their final place behind the header, which is written afterwards
  // because its content depends on this frame.
  const int n = DoRecvFrame(pBuffer->m_pData + uiHeader, uiRoom - uiHeader);
  if (n < 0) {
    *pLength = 0;
    // A receive the stream's stop ended, or one that met no frame within the
    // vendor's time-out, is no receive error; a removed camera is lost.
    if (m_bStreamerStop.load()) {
      return 0;
    }
    // Tested after the stop, so a stream being ended on purpose does not report a lost camera.
    if (m_bImageDeviceGone) {
      return KVRX_STREAM_STATUS_CAMERA_LOST;
    }
    return m_bLastReadTimedOut ? 0 : n;
  }
  if (uiHeader != 0) {
    uint8_t descriptor[DESCRIPTOR_SIZE];
    CopyLastDescriptor(descriptor);
    FillFrameMetaData(m_MetaData);
    // Only the header: the encoder clears the room it is given.
    m_MetaData.EncodeWithExtra(pBuffer->m_pData, uiHeader, descriptor, DESCRIPTOR_SIZE);
  }
  *pLength = uiHeader + static_cast<uint32_t>(n);
  return n;
}

// pDest must have room for DESCRIPTOR_SIZE bytes.
void CPxlUSBInterface::CopyLastDescriptor(uint8_t* pDest) {
  std::lock_guard<std::mutex> lock(m_DescriptorMutex);
  std::memcpy(pDest, m_LastDescriptor, DESCRIPTOR_SIZE);
}

// Translates the last delivered frame's descriptor into the SDK's metadata record. It must follow
// a receive, since it works from what DoRecvFrame stored. Descriptors were checked before being
// stored there, so the geometry values are whole numbers that fit an int.
int CPxlUSBInterface::FillFrameMetaData(CMetaData& record) {
  uint8_t descriptor[DESCRIPTOR_SIZE];
  CopyLastDescriptor(descriptor);
  const auto width = static_cast<int>(LoadFloat(descriptor + PXL_DESC_WIDTH));
  const auto height = static_cast<int>(LoadFloat(descriptor + PXL_DESC_HEIGHT));
  const auto column = static_cast<int>(LoadFloat(descriptor + PXL_DESC_START_COLUMN));
  const auto row = static_cast<int>(LoadFloat(descriptor + PXL_DESC_START_ROW));
  record.SetImageSize(width, height);
  // The window's start and stop both, so that the pixel count stays the
  // delivered one.
  record.SetImageArea(column, row, width, height);
  record.FrameNumber = kvrx::LoadLE32(descriptor + PXL_DESC_FRAME_NUMBER);
  // Uses the mode noted when the capture started, not the camera's present setting, which may have
  // been changed since.
  record.SetHDRMode(m_uiCaptureImages == 2);
  const VendorFormat format = MapVendorPixelFormat(PxlCode(LoadFloat(descriptor + PXL_DESC_PIXEL_FORMAT)));
  record.SetPixelBitDepth(static_cast<int>(format.uiBits));
  record.SetPixelOrderedImage(format.bPixelOrdered);
  record.V4PixelFormat = static_cast<uint8_t>(format.uiKvrxCode);
  return 0;
}

// ---- Slots a VQ camera does not use -------------------------------------------------------

void CPxlUSBInterface::FlushResponseData() {}
// Reports success with nothing available, so a caller that polls this slot gets no error.
int CPxlUSBInterface::IsCommandDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) {
    return -1;
  }
  *pAvailable = false;
  return 0;
}
int CPxlUSBInterface::RecvResponse(uint8_t* /*pBuffer*/, uint32_t* /*pLength*/) { return -1; }
int CPxlUSBInterface::SendCommand(uint8_t* /*pData*/, uint32_t /*uiLength*/) { return -1; }
int CPxlUSBInterface::SendRecvCommand(uint8_t* /*pTx*/, uint32_t /*uiTxLength*/, uint8_t* /*pRx*/,
                                      uint32_t* /*pRxLength*/) {
  return -1;
}
void CPxlUSBInterface::SetImageReadGranularity(uint32_t /*uiBytes*/) {}
// The value is only stored here; no vendor call is made for it.
void CPxlUSBInterface::SetImagePipeTransferTimeout(uint32_t uiMs) { m_uiImagePipeTimeout = uiMs; }
int CPxlUSBInterface::ReservedOperation1() { return 0; }
int CPxlUSBInterface::ReservedOperation2() { return 0; }
int CPxlUSBInterface::ReservedOperation3() { return 0; }
// Registers read as 0 and writes are accepted without effect, so code written for other interfaces
// can call this pair and get success.
int CPxlUSBInterface::StreamerReadControlRegister(uint32_t /*uiReg*/, uint32_t* pValue) {
  if (pValue != nullptr) {
    *pValue = 0;
  }
  return 0;
}
int CPxlUSBInterface::StreamerWriteControlRegister(uint32_t /*uiReg*/, uint32_t /*uiValue*/) { return 0; }

// ---- Features -----------------------------------------------------------------------------

int CPxlUSBInterface::GetFeatureValues(uint32_t uiFeature, uint32_t* pFlags, std::vector<float>& values) {
  // Two calls: the first, without a buffer, learns how many values the feature has, and the second
  // reads them. Values the caller put in are kept up to that count and new places are 0.
  uint32_t uiFlags = 0;
  uint32_t uiCount = 0;
  if (PxLGetFeature(m_hCamera, uiFeature, &uiFlags, &uiCount, nullptr) < 0 || uiCount > MAX_FEATURE_VALUES) {
    return -1;
  }
  // Values passed in select what is read (the pin of the GPIO feature).
  values.resize(std::max<uint32_t>(uiCount, 1), 0.0f);
  // At least 1, even for a feature that reports no values, so the second call always gets a real
  // buffer.
  uiCount = static_cast<uint32_t>(values.size());
  if (PxLGetFeature(m_hCamera, uiFeature, &uiFlags, &uiCount, values.data()) < 0 || uiCount > values.size()) {
    return -1;
  }
  // Cut to what the vendor filled in, so a caller's size test sees the true count.
  values.resize(uiCount);
  // One NaN, infinity or oversized value rejects the whole set. The caller's vector has been
  // changed by then, while pFlags is written only on success.
  if (!std::all_of(values.begin(), values.end(), SaneFeatureValue)) {
    return -1;
  }
  if (pFlags != nullptr) {
    *pFlags = uiFlags;
  }
  return 0;
}

int CPxlUSBInterface::GetFeatureParams(uint32_t uiFeature, std::vector<float>& values) {
  return GetFeatureValues(uiFeature, nullptr, values);
}

// Returns the first value. The vector starts empty, so the selectors sent with the read are zeros;
// use GetFeatureParams to select something else.
int CPxlUSBInterface::GetFeatureValue(uint32_t uiFeature, float* pValue) {
  std::vector<float> values;
  if (pValue == nullptr || GetFeatureValues(uiFeature, nullptr, values) != 0 || values.empty()) {
    return -1;
  }
  *pValue = values[0];
  return 0;
}

// Fails instead of cutting the set when the feature has more values than uiCount. With fewer, the
// remaining places of pValues keep their content.
int CPxlUSBInterface::GetFeatureArray(uint32_t uiFeature, float* pValues, uint32_t uiCount) {
  std::vector<float> values;
  if (pValues == nullptr || GetFeatureValues(uiFeature, nullptr, values) != 0 || values.size() > uiCount) {
    return -1;
  }
  std::copy(values.begin(), values.end(), pValues);
  return 0;
}

// Walks the list read at open. Each description starts with four little-endian words: its length,
// the feature, its flags and its parameter count. The result points into m_FeatureList, so it is
// good only until that list changes, and *pLength is set only when a description is found.
const uint8_t* CPxlUSBInterface::FindDescription(uint32_t uiFeature, uint32_t* pLength) const {
  const size_t size = m_FeatureList.size();
  if (size < PXL_FEATURE_BLOCK_HEADER) {
    return nullptr;
  }
  const uint32_t uiCount = kvrx::LoadLE32(m_FeatureList.data());
  size_t at = PXL_FEATURE_BLOCK_HEADER;
  // size - at cannot wrap below zero, because each step is checked to fit in what remains.
  for (uint32_t i = 0; i < uiCount && size - at >= PXL_FEATURE_DESC_HEADER; ++i) {
    const uint8_t* p = m_FeatureList.data() + at;
    const uint32_t uiLength = kvrx::LoadLE32(p);
    // A length shorter than its own header would stall or misplace the walk, and one past the end
    // would leave the list. Either ends the search, since later descriptions can no longer be
    // located.
    if (uiLength < PXL_FEATURE_DESC_HEADER || uiLength > size - at) {
      return nullptr;
    }
    const uint32_t uiParams = kvrx::LoadLE32(p + 12);
    if (kvrx::LoadLE32(p + 4) == uiFeature) {
      // The parameters must fit inside this description's own length; the product is taken in 64
      // bits so it cannot wrap. A feature whose presence flag is missing is treated as if it were
      // not listed.
      if (uiParams > PXL_MAX_FEATURE_PARAMS ||
          PXL_FEATURE_DESC_HEADER + uint64_t{uiParams} * PXL_FEATURE_PARAM_SIZE > uiLength ||
          (kvrx::LoadLE32(p + 8) & FEATURE_FLAG_PRESENCE) == 0) {
        return nullptr;
      }
      *pLength = uiLength;
      return p;
    }
    at += uiLength;
  }
  return nullptr;
}

// Gives each parameter's minimum and maximum, stored as two floats at the start of its entry. They
// come from the list read at open, not from a new request to the camera. On a bad value the
// vectors may be partly filled.
int CPxlUSBInterface::GetFeatureParamLimits(uint32_t uiFeature, std::vector<float>& minima,
                                            std::vector<float>& maxima) {
  uint32_t uiLength = 0;
  const uint8_t* p = FindDescription(uiFeature, &uiLength);
  if (p == nullptr) {
    return -1;
  }
  const uint32_t uiParams = kvrx::LoadLE32(p + 12);
  minima.assign(uiParams, 0.0f);
  maxima.assign(uiParams, 0.0f);
  for (uint32_t i = 0; i < uiParams; ++i) {
    minima[i] = LoadFloat(p + PXL_FEATURE_DESC_HEADER + i * PXL_FEATURE_PARAM_SIZE);
    maxima[i] = LoadFloat(p + PXL_FEATURE_DESC_HEADER + i * PXL_FEATURE_PARAM_SIZE + 4);
    if (!SaneFeatureValue(minima[i]) || !SaneFeatureValue(maxima[i])) {
      return -1;
    }
  }
  return 0;
}

// Limits of the first parameter only; a feature without parameters gives -1.
int CPxlUSBInterface::GetFeatureLimits(uint32_t uiFeature, float* pMin, float* pMax) {
  std::vector<float> minima;
  std::vector<float> maxima;
  if (pMin == nullptr || pMax == nullptr || GetFeatureParamLimits(uiFeature, minima, maxima) != 0 || minima.empty()) {
    return -1;
  }
  *pMin = minima[0];
  *pMax = maxima[0];
  return 0;
}

// Hands out a copy, so the caller's bytes stay valid after the camera is closed or reopened.
int CPxlUSBInterface::GetFeatureDescription(uint32_t uiFeature, std::vector<uint8_t>& description) {
  uint32_t uiLength = 0;
  const uint8_t* p = FindDescription(uiFeature, &uiLength);
  if (p == nullptr) {
    return -1;
  }
  description.assign(p, p + uiLength);
  return 0;
}

// Flags of 0 are replaced by the manual flag, so a caller with no special mode may pass 0. A null
// pValues is accepted only with a count of 0.
int CPxlUSBInterface::SetFeature(uint32_t uiFeature, uint32_t uiFlags, const float* pValues, uint32_t uiCount) {
  if (pValues == nullptr && uiCount != 0) {
    return -1;
  }
  return PxLSetFeature(m_hCamera, uiFeature, uiFlags == 0 ? FEATURE_FLAG_MANUAL : uiFlags, uiCount, pValues) < 0 ? -1
                                                                                                                 : 0;
}

int CPxlUSBInterface::SetFeatureValue(uint32_t uiFeature, float fValue) {
  return SetFeature(uiFeature, FEATURE_FLAG_MANUAL, &fValue, 1);
}

int CPxlUSBInterface::SetFeatureParams(uint32_t uiFeature, uint32_t uiFlags, const std::vector<float>& values) {
  // Nothing to set counts as success, and the camera is not called.
  if (values.empty()) {
    return 0;
  }
  return SetFeature(uiFeature, uiFlags, values.data(), static_cast<uint32_t>(values.size()));
}

// Answers 1 or 2 as the camera reports them and 0 for everything else, a failed read included.
// StartCapture relies on 2 meaning that a frame holds two images.
int CPxlUSBInterface::GetHDRMode() {
  float fMode = 0;
  if (GetFeatureValue(FEATURE_HDR_MODE, &fMode) != 0) {
    return 0;
  }
  const int iMode = static_cast<int>(fMode);
  return iMode == 1 || iMode == 2 ? iMode : 0;
}

// ---- Pixel formats ------------------------------------------------------------------------

int CPxlUSBInterface::MapPixelFormatToVendor(uint32_t uiKvrxCode, uint32_t* pVendorCode) {
  // Code 5 gives vendor code 25. Codes without a row, such as 10, 21 and 23, give -1. A null
  // pVendorCode just asks whether the format is supported.
  for (const FormatRow& row : kFormats) {
    if (row.kvrx == uiKvrxCode) {
      if (pVendorCode != nullptr) {
        *pVendorCode = row.vendor;
      }
      return 0;
    }
  }
  return -1;
}

// The reverse lookup, with the layout added: vendor codes 25 to 29, the 10-bit rows, are the ones
// marked as not pixel ordered. Code 26 gives 10 bits, SDK code 6 and false. A code without a row
// gives 12 bits, 42 and true, so callers that must refuse unknown formats have to check for
// themselves, as FrameDescriptorValid does.
CPxlUSBInterface::VendorFormat CPxlUSBInterface::MapVendorPixelFormat(uint32_t uiVendorCode) {
  for (const FormatRow& row : kFormats) {
    if (row.vendor == uiVendorCode) {
      return {row.bits, row.kvrx, !(row.vendor >= 25 && row.vendor <= 29)};
    }
  }
  return {UNKNOWN_FORMAT_BITS, UNKNOWN_KVRX_FORMAT, true};
}

int CPxlUSBInterface::GetSensorBitDepth(uint32_t uiVendorCode, int* pDepth) {
  if (!m_pAccessor || pDepth == nullptr) {
    return -1;
  }
  *pDepth = m_pAccessor->GetSensorBitDepth(static_cast<int>(MapVendorPixelFormat(uiVendorCode).uiBits));
  return 0;
}

int CPxlUSBInterface::GetSupportedDepthMask(uint32_t* pMask) {
  if (!m_pAccessor || pMask == nullptr) {
    return -1;
  }
  *pMask = m_pAccessor->GetSupportedDepthMask();
  return 0;
}

// ---- Identity -----------------------------------------------------------------------------

int CPxlUSBInterface::GetFirmwareVersionText(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr || uiLength == 0) {
    return -1;
  }
  // The text comes from the info block read at open. CloseDevice zeroes that block, so without a
  // camera the text is empty and the result still 0.
  WidenInto(Field(m_CameraInfo, PXL_INFO_FIRMWARE, PXL_INFO_FIRMWARE_SIZE), pText, uiLength);
  return 0;
}

int CPxlUSBInterface::GetFPGAVersionText(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr || uiLength == 0) {
    return -1;
  }
  WidenInto(Field(m_CameraInfo, PXL_INFO_FPGA, PXL_INFO_FPGA_SIZE), pText, uiLength);
  return 0;
}

int CPxlUSBInterface::GetFirmwareVersionNumber(uint32_t* pVersion) {
  if (pVersion == nullptr) {
    return -1;
  }
  const std::string text = Field(m_CameraInfo, PXL_INFO_FIRMWARE, PXL_INFO_FIRMWARE_SIZE);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%x.%x.%x.%x", &a, &b, &c, &d) != 4) {
    *pVersion = 0;
    return -1;
  }
  *pVersion = (a << 24) | ((b & 0xFF) << 16) | ((c & 0xFF) << 8) | (d & 0xFF);
  return 0;
}

// Uses the same fallback as DoConstructSerialNumber, so listing and opening a camera without a
// name ask for the same accessor.
std::string CPxlUSBInterface::GetCameraName() const {
  std::string name = Field(m_CameraInfo, PXL_INFO_CAMERA_NAME, PXL_INFO_CAMERA_NAME_SIZE);
  return name.empty() ? std::string("Unknown") : name;
}

// Returns the full text of the record the camera was opened with, board part included. It is empty
// once the camera is closed.
std::string CPxlUSBInterface::GetSerialNumberString() const {
  return kvrx::WideToUtf8(kvrx::WideField(m_DeviceRecord.cSerialNo, 256));
}

// ---- Flat field ---------------------------------------------------------------------------

int CPxlUSBInterface::QueryFlatField(PXL_HANDLE hCamera, uint8_t* pReply) {
  // Tries again, up to six times, when a transfer fails or the reply does not begin with the
  // query's own word. The reply is cleared before each try, so an echo left from before cannot
  // pass for a new answer. pReply must hold 12 bytes.
  for (int attempt = 0; attempt < FLAT_FIELD_ATTEMPTS; ++attempt) {
    uint8_t packet[12] = {};
    kvrx::StoreLE32(packet, FLAT_FIELD_QUERY);
    std::memset(pReply, 0, 12);
    if (PxLCameraWrite(hCamera, sizeof(packet), packet) >= 0 && PxLCameraRead(hCamera, 12, pReply) >= 0 &&
        kvrx::LoadLE32(pReply) == FLAT_FIELD_QUERY) {
      return 0;
    }
  }
  return -1;
}

// The low four bits of the reply's second word hold the state; any value but 0 counts as enabled.
// For 0x21 the state is 1.
int CPxlUSBInterface::GetFlatFieldCorrectionState(bool* pEnabled) {
  uint8_t reply[12];
  if (pEnabled == nullptr || QueryFlatField(m_hCamera, reply) != 0) {
    return -1;
  }
  *pEnabled = (kvrx::LoadLE32(reply + 4) & 0x0F) != 0;
  return 0;
}

int CPxlUSBInterface::SetFlatFieldCorrectionState(uint32_t uiState) {
  uint8_t reply[12];
  if (QueryFlatField(m_hCamera, reply) != 0) {
    return -1;
  }
  // The next four bits tell what the camera supports, and only 2 and 3 allow a change: 0x31 gives
  // 3 and goes on, 0x11 gives 1 and is refused before anything is written.
  const uint32_t uiSupport = (kvrx::LoadLE32(reply + 4) >> 4) & 0x0F;
  if (uiSupport != 2 && uiSupport != 3) {
    return -1;
  }
  uint8_t packet[12] = {};
  kvrx::StoreLE32(packet, FLAT_FIELD_SET);
  // Only the low byte of uiState is sent. No reply is read, so the result tells whether the packet
  // was written, not whether the camera took the new state.
  kvrx::StoreLE32(packet + 4, uiState & 0xFF);
  return PxLCameraWrite(m_hCamera, sizeof(packet), packet) < 0 ? -1 : 0;
}

int CPxlUSBInterface::AllocateFrameBuffers(uint32_t uiFrameSize) {
  return m_FrameCallback.AllocateBuffers(uiFrameSize);
}

// ---- Registers ----------------------------------------------------------------------------

int CPxlUSBInterface::ReadRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) {
  // The accessor exists only between a successful open and the close, so these register methods
  // return -1 outside that span.
  return m_pAccessor ? m_pAccessor->ReadRegister(m_hCamera, uiDevice, uiReg, pValue) : -1;
}

int CPxlUSBInterface::WriteRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) {
  return m_pAccessor ? m_pAccessor->WriteRegister(m_hCamera, uiDevice, uiReg, uiValue) : -1;
}

int CPxlUSBInterface::RMWRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  return m_pAccessor ? m_pAccessor->RMWRegister(m_hCamera, uiDevice, uiReg, uiValue, uiMask) : -1;
}

int CPxlUSBInterface::ReadFpgaRegister(uint32_t uiReg, uint32_t* pValue) {
  return m_pAccessor ? m_pAccessor->ReadFpgaRegister(m_hCamera, uiReg, pValue) : -1;
}

int CPxlUSBInterface::WriteFpgaRegister(uint32_t uiReg, uint32_t uiValue) {
  return m_pAccessor ? m_pAccessor->WriteFpgaRegister(m_hCamera, uiReg, uiValue) : -1;
}

int CPxlUSBInterface::SendDeviceControl(uint32_t uiDevice, uint32_t uiValue) {
  return m_pAccessor ? m_pAccessor->SendDeviceControl(m_hCamera, uiDevice, uiValue) : -1;
}

// cDevice is 'b' for the controller or 'V' for the boot loader; other letters give -1.
int CPxlUSBInterface::SendDeviceData(char cDevice, const uint8_t* pData, uint32_t uiLength) {
  const uint32_t uiDevice = DeviceOfLetter(cDevice);
  if (!m_pAccessor || uiDevice == 0) {
    return -1;
  }
  return m_pAccessor->WritePacket(m_hCamera, uiDevice, pData, uiLength);
}

int CPxlUSBInterface::RecvDeviceResponse(char cDevice, uint8_t* pBuffer, uint32_t uiLength) {
  const uint32_t uiDevice = DeviceOfLetter(cDevice);
  if (!m_pAccessor || uiDevice == 0 || pBuffer == nullptr) {
    return -1;
  }
  // Sends no request of its own, so it collects the answer to data sent earlier, for instance with
  // SendDeviceData.
  return m_pAccessor->ExchangePacket(m_hCamera, uiDevice, nullptr, 0, pBuffer, uiLength);
}

// Sends a request and reads its reply in one call. The controller does this in a single exchange,
// while the boot loader needs a write followed by separate reads. A reply buffer may be null only
// if no reply is wanted.
int CPxlUSBInterface::ExchangeDeviceData(char cDevice, const uint8_t* pData, uint32_t uiLength, uint8_t* pReply,
                                         uint32_t uiReplyLength) {
  const uint32_t uiDevice = DeviceOfLetter(cDevice);
  if (!m_pAccessor || uiDevice == 0 || (pReply == nullptr && uiReplyLength != 0)) {
    return -1;
  }
  // Cleared first, so a failed or refused request leaves zeros instead of the caller's old bytes.
  if (uiReplyLength != 0) {
    std::memset(pReply, 0, uiReplyLength);
  }
  if (cDevice == 'b') {
    return m_pAccessor->ExchangePacket(m_hCamera, uiDevice, pData, uiLength, pReply, uiReplyLength);
  }
  // The boot loader answers each request with an acknowledge byte, its reply
  // and a closing acknowledge.
  uint8_t ack = 0;
  if (m_pAccessor->WritePacket(m_hCamera, uiDevice, pData, uiLength) != 0 ||
      m_pAccessor->ExchangePacket(m_hCamera, uiDevice, nullptr, 0, &ack, 1) != 0) {
    return -1;
  }
  // The reply is read only after an acknowledge of 0x79; with another byte the buffer keeps its
  // zeros.
  if (ack == BOOT_LOADER_ACK && uiReplyLength != 0 &&
      m_pAccessor->ExchangePacket(m_hCamera, uiDevice, nullptr, 0, pReply, uiReplyLength) != 0) {
    return -1;
  }
  // The closing byte is read in either case, so that it does not turn up as the start of the next
  // answer.
  return m_pAccessor->ExchangePacket(m_hCamera, uiDevice, nullptr, 0, &ack, 1) != 0 ? -1 : 0;
}
