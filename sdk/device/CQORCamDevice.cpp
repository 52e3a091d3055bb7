// Camera object: construction, destruction, the open sequences, reservation.
#include "CQORCamDevice.h"

#include <cstring>
#include <new>

#include "CAlgo.h"
#include "CFPGADevice.h"
#include "CStacker.h"
#include "UnpackedBuffers.h"
#include "TransportFactory.h"
#include "Log.h"
#include "CROIProcessor.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"

// Allocates the helpers without throwing, so a shortage of memory leaves null members rather than
// a failed construction, and code using them must allow for that. No transport exists yet; one of
// the opens or the other constructor creates it.
CQORCamDevice::CQORCamDevice() : m_pLog(CLog::GetInstance()) {
  m_pResponseBuffer.reset(new (std::nothrow) uint8_t[KVRX_CMD_RESPONSE_BUFFER_SIZE_DEFAULT]());
  // Kept in step with the pointer: a failed allocation gives size 0, so the size alone tells
  // whether there is a buffer.
  m_uiResponseBufferSize = m_pResponseBuffer ? KVRX_CMD_RESPONSE_BUFFER_SIZE_DEFAULT : 0;
  std::memset(&m_DeviceInfo, 0, sizeof(m_DeviceInfo));
  m_pAlgo = kvrx::MakeOwned<CAlgo>(new (std::nothrow) CAlgo());
  m_pStacker = kvrx::MakeOwned<CStacker>(new (std::nothrow) CStacker());
  // The work record's images are the library's own buffers.
  m_StackImages = kvrx::OwnedPtr<unpacked_images_t>(new (std::nothrow) unpacked_images_t(), [](unpacked_images_t* p) {
    if (p != nullptr) kvrx::FreeUnpackedImages(p);
    delete p;
  });
  m_pROIProcessor = kvrx::MakeOwned<CROIProcessor>(new (std::nothrow) CROIProcessor());
}

// Builds on the default constructor and then opens just the host side of the connection.
// m_bHostOnly marks this state, and DoOpenTransport clears it when a device open begins.
CQORCamDevice::CQORCamDevice(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType) : CQORCamDevice() {
  m_pCamDriver.reset(CreateCamDriverInterface(eConnType, eSubType));
  if (m_pCamDriver) m_bIsOpen = m_pCamDriver->OpenHostInterface();
  std::memset(&m_DeviceInfo, 0, sizeof(m_DeviceInfo));
  m_DeviceInfo.eConnType = static_cast<uint32_t>(eConnType);
  m_bHostOnly = m_bIsOpen;
}

CQORCamDevice::~CQORCamDevice() {
  static const wchar_t* const kName = L"CQORCamDevice::~CQORCamDevice";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  // The streamer's threads read through the transport: stop and free it
  // first, and before the image lock, which those threads may wait for.
  m_pDiskStreamer.reset();
  {
    kvrx::MutexHold imageLock(m_ImageMutex);
    // The transport goes first, while the buffers and helpers released below still exist.
    DoCloseTransport();
    m_pGainTables.reset();
    m_StackImages.reset();
    m_pAlgo.reset();
    m_pStacker.reset();
    m_pController.reset();
    m_pROIProcessor.reset();
    m_pResponseBuffer.reset();
    m_uiResponseBufferSize = 0;
    m_pMetaFlushBuffer.reset();
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING\n", kName);
}

// Does nothing without a transport, so it can be called repeatedly. Both callers hold the image
// lock.
void CQORCamDevice::DoCloseTransport() {
  if (m_pCamDriver) {
    m_pCamDriver->CloseDevice();
    m_pCamDriver.reset();
  }
}

// Steps shared by both opens: tear down the earlier transport and controller
// and make the new transport. Called with the command lock held.
bool CQORCamDevice::DoOpenTransport(device_info_t* pDevInfo) {
  // The image lock is taken inside the command lock; keep that order elsewhere, since the reverse
  // could deadlock.
  kvrx::MutexHold imageLock(m_ImageMutex);
  DoCloseTransport();
  m_pController.reset();
  // Both flags drop before the new transport is made, so an attempt that fails leaves the object
  // closed.
  m_bIsOpen = false;
  m_bHostOnly = false;
  const auto eConnType = static_cast<KVRXCONNECTION>(pDevInfo->eConnType);
  // Connection type 0 gets the standard subtype and every other type gets fibre.
  const auto eSubType = pDevInfo->eConnType != 0 ? CONNECTION_SUBTYPE_FIBRE : CONNECTION_SUBTYPE_STANDARD;
  m_pCamDriver.reset(CreateCamDriverInterface(eConnType, eSubType));
  std::memset(&m_DeviceInfo, 0, sizeof(m_DeviceInfo));
  return m_pCamDriver != nullptr;
}

// Holds the command lock throughout and returns true only when the transport opened and the
// capabilities could be read. Any earlier connection is torn down first, so a failed call does not
// leave the previous camera open.
bool CQORCamDevice::OpenNewDevice(device_info_t* pDevInfo, uint32_t uiHandle) {
  static const wchar_t* const kName = L"CQORCamDevice::OpenNewDevice";
  if (pDevInfo == nullptr) return false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);

  if (DoOpenTransport(pDevInfo)) {
    m_bIsOpen = m_pCamDriver->OpenNewDevice(pDevInfo);
    if (!m_bIsOpen) {
      // A transport that did not open is dropped, so later calls find a null pointer instead of an
      // unusable object.
      m_pCamDriver.reset();
    } else {
      m_DeviceInfo = *pDevInfo;
      m_bEngineeringConnection = false;
      m_iHandle = static_cast<int>(uiHandle);
      if (GetCameraCapabilities(m_pCamDriver.get()) < 0) {
        m_pLog->log(LOG_TRACE,
                    L"%s: Failed to get Camera Capabilities. Make sure Camera Firmware and API revisions are "
                    L"compatible.\n",
                    kName);
        m_pCamDriver->CloseDevice();
        m_bIsOpen = false;
      } else {
        ICamDriverInterface* pDriver = m_pCamDriver.get();
        // Device type and metadata size come from m_caps, so this setup has to wait until the
        // capability read has succeeded.
        pDriver->SetImageReadGranularity(kvrx::ImageReadGranularity(m_caps.CapGetDeviceType(), m_uiFPGARevision));
        // None of these can fail the open: the camera is usable without them.
        DoSetMetaDataFlushBuffer(m_caps.CapGetMetaDataSize());
        DoResetImageDataPath(pDriver, true);
        ValidateDDRBypass();
        UpdateImagePipeTransferTimeout();
        // Cameras start in burst mode.
        DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, 0,
                       CFPGADevice::KVRX_FPGA_CONTROLREG_BURST_MODE_DISABLE);
        DoInitializeROIProcessor();
      }
    }
  }

  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: m_bIsOpen= %d\n", kName, m_bIsOpen ? 1 : 0);
  return m_bIsOpen;
}

// Opens as OpenNewDevice does, but skips the image path setup: no read granularity, metadata
// buffer, burst mode or ROI processor steps are run here.
bool CQORCamDevice::OpenNewDeviceENG(device_info_t* pDevInfo, uint32_t uiHandle) {
  if (pDevInfo == nullptr) return false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!DoOpenTransport(pDevInfo)) return false;
  m_bIsOpen = m_pCamDriver->OpenNewDevice(pDevInfo);
  if (!m_bIsOpen) {
    // Clearing the pointer as well keeps the destructor from freeing it again.
    m_pCamDriver.reset();
    return false;
  }
  // An unreadable capability record still opens: the engineering tools exist
  // to repair such cameras.
  DoGetBaseCapabilities(m_pCamDriver.get());
  m_DeviceInfo = *pDevInfo;
  m_bEngineeringConnection = true;
  m_iHandle = static_cast<int>(uiHandle);
  return m_bIsOpen;
}

bool CQORCamDevice::IsOpen() { return m_bIsOpen; }
bool CQORCamDevice::IsEngineeringConnection() { return m_bEngineeringConnection; }
bool CQORCamDevice::IsHandle(int iHandle) { return iHandle == m_iHandle; }
void CQORCamDevice::SetHandle(int iHandle) { m_iHandle = iHandle; }

// Reservation uses a mutex of its own, apart from the command and image locks, and neither open
// sequence tests it. Callers must look at the result, as a refused reservation is reported only by
// false.
bool CQORCamDevice::DeviceReserve() { return m_ReserveMutex.lockNoWait(); }
bool CQORCamDevice::DeviceRelease() { return m_ReserveMutex.unlock(); }
bool CQORCamDevice::IsReservedByCaller() const { return m_ReserveMutex.IsHeldByCaller(); }

// Null while there is no transport, so test the pointer before waiting on it.
IOSWaitObject* CQORCamDevice::GetWaitObject() { return m_pCamDriver ? m_pCamDriver->GetWaitObject() : nullptr; }

// The shared pointer keeps the wait object alive for its holder even if the transport is closed or
// replaced meanwhile.
std::shared_ptr<IOSWaitObject> CQORCamDevice::ShareWaitObject() {
  return m_pCamDriver ? m_pCamDriver->ShareWaitObject() : nullptr;
}

bool CQORCamDevice::SignalsImageArrival() { return m_pCamDriver && m_pCamDriver->SignalsImageArrival(); }

bool CQORCamDevice::ImageReadWaits() { return m_pCamDriver && m_pCamDriver->ImageReadWaits(); }

// Without a transport this answers false as well, so false does not prove that a camera is
// connected; IsOpen tells that.
bool CQORCamDevice::IsImageDeviceGone() { return m_pCamDriver && m_pCamDriver->IsImageDeviceGone(); }
