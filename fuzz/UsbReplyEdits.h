// A USB bus for the fuzz targets that drive whole camera sessions: it passes
// every request to the simulated bus and lets the fuzz input edit what comes
// back. Each reply (string and device descriptors, control transfers that
// read, command replies on the response endpoint) takes the next edit of the
// input; once the input is used up the simulated camera answers unchanged, so
// a short input already reaches the parsers behind a complete open and the
// fuzzer spends its time on the replies it can break.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "usb/IUsbBus.h"
#include "usb/UsbIds.h"

namespace kvrxfuzz {

class ReplyEdits {
 public:
  void Reset(const uint8_t* pData, size_t uiSize) {
    m_pData = pData;
    m_uiSize = uiSize;
    m_uiPos = 0;
  }
  bool Empty() const { return m_uiPos >= m_uiSize; }
  uint8_t Byte() { return m_uiPos < m_uiSize ? m_pData[m_uiPos++] : 0; }

  // Edits a reply of *pLength bytes in a buffer of uiCapacity; returns the
  // result the device should give instead of iResult. With bWidePositions a
  // position in the reply takes two bytes, for records longer than 256.
  int Apply(uint8_t* pBuffer, uint32_t uiCapacity, uint32_t* pLength, int iResult, bool bWidePositions = false) {
    if (Empty()) return iResult;
    const uint8_t op = Byte();
    uint32_t uiLength = std::min(*pLength, uiCapacity);
    auto position = [&](uint32_t uiRange) {
      uint32_t uiAt = Byte();
      if (bWidePositions) uiAt = uiAt << 8 | Byte();
      return uiAt % uiRange;
    };
    if (op < 0x40) return iResult;  // unchanged
    if (op < 0x80) {                // one byte changed
      if (uiLength > 0) pBuffer[position(uiLength)] ^= Byte();
    } else if (op < 0xA0) {  // a big-endian word replaced (lengths, counts, types)
      if (uiLength >= 4) {
        const uint32_t uiAt = position(uiLength - 3);
        for (uint32_t i = 0; i < 4; ++i) pBuffer[uiAt + i] = Byte();
      }
    } else if (op < 0xC0) {  // cut short
      uiLength = std::min<uint32_t>(uiLength, Byte());
    } else if (op < 0xF0) {  // the whole reply from the input
      uiLength = std::min<uint32_t>(uiCapacity, Byte() | (static_cast<uint32_t>(op & 0x0F) << 8));
      for (uint32_t i = 0; i < uiLength; ++i) pBuffer[i] = Byte();
    } else if (op < 0xF8) {  // longer than sent, up to the buffer
      const uint32_t uiMore = std::min<uint32_t>(uiCapacity - uiLength, Byte());
      for (uint32_t i = 0; i < uiMore; ++i) pBuffer[uiLength + i] = Byte();
      uiLength += uiMore;
    } else {
      static constexpr int kFailures[] = {
          kvrx::usb::kUsbErrIo,       kvrx::usb::kUsbErrTimeout, kvrx::usb::kUsbErrPipe,    kvrx::usb::kUsbErrNoDevice,
          kvrx::usb::kUsbErrOverflow, kvrx::usb::kUsbErrOther,   kvrx::usb::kUsbErrAborted, kvrx::usb::kUsbErrBusy};
      return kFailures[op & 7];
    }
    *pLength = uiLength;
    return iResult < 0 ? iResult : static_cast<int>(uiLength);
  }

 private:
  const uint8_t* m_pData = nullptr;
  size_t m_uiSize = 0;
  size_t m_uiPos = 0;
};

class EditingUsbDevice : public kvrx::usb::IUsbDevice {
 public:
  EditingUsbDevice(std::unique_ptr<kvrx::usb::IUsbDevice> pInner, ReplyEdits& edits)
      : m_pInner(std::move(pInner)), m_Edits(edits) {}

  int GetDeviceDescriptor(kvrx::usb::UsbDeviceDescriptor* pOut) override {
    const int rc = m_pInner->GetDeviceDescriptor(pOut);
    if (rc < 0 || m_Edits.Empty()) return rc;
    const uint8_t op = m_Edits.Byte();
    if (op >= 0xF8) return kvrx::usb::kUsbErrIo;
    if (op >= 0x80) {
      pOut->bcdUSB = static_cast<uint16_t>(m_Edits.Byte() << 8 | m_Edits.Byte());
      pOut->iProduct = m_Edits.Byte();
      pOut->iSerialNumber = m_Edits.Byte();
    }
    return rc;
  }
  int GetStringDescriptor(uint8_t uiIndex, uint16_t uiLanguage, uint8_t* pBuffer, uint32_t uiLength) override {
    const int rc = m_pInner->GetStringDescriptor(uiIndex, uiLanguage, pBuffer, uiLength);
    uint32_t uiGot = rc > 0 ? static_cast<uint32_t>(rc) : 0;
    return m_Edits.Apply(pBuffer, uiLength, &uiGot, rc);
  }
  int ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* pData,
                      uint16_t wLength, uint32_t uiTimeoutMs) override {
    const int rc = m_pInner->ControlTransfer(bmRequestType, bRequest, wValue, wIndex, pData, wLength, uiTimeoutMs);
    if ((bmRequestType & 0x80) == 0 || pData == nullptr) return rc;
    uint32_t uiGot = rc > 0 ? static_cast<uint32_t>(rc) : 0;
    return m_Edits.Apply(pData, wLength, &uiGot, rc);
  }
  int BulkWrite(uint8_t uiEndpoint, const uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override {
    return m_pInner->BulkWrite(uiEndpoint, pData, uiLength, pTransferred);
  }
  int BulkRead(uint8_t uiEndpoint, uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override {
    const int rc = m_pInner->BulkRead(uiEndpoint, pData, uiLength, pTransferred);
    // Image data is the frame targets' business; the replies are this one's.
    if (uiEndpoint != kvrx::usb::kEndpointReply) return rc;
    return m_Edits.Apply(pData, uiLength, pTransferred, rc);
  }
  int SetPipePolicy(uint8_t uiEndpoint, kvrx::usb::PipePolicy ePolicy, uint32_t uiValue) override {
    return m_pInner->SetPipePolicy(uiEndpoint, ePolicy, uiValue);
  }
  int AbortPipe(uint8_t uiEndpoint) override { return m_pInner->AbortPipe(uiEndpoint); }
  int FlushPipe(uint8_t uiEndpoint) override { return m_pInner->FlushPipe(uiEndpoint); }
  int ResetPipe(uint8_t uiEndpoint) override { return m_pInner->ResetPipe(uiEndpoint); }
  int ClearHalt(uint8_t uiEndpoint) override { return m_pInner->ClearHalt(uiEndpoint); }
  int SetDataArrivalCallback(uint8_t uiEndpoint, std::function<void()> callback) override {
    return m_pInner->SetDataArrivalCallback(uiEndpoint, std::move(callback));
  }

 private:
  std::unique_ptr<kvrx::usb::IUsbDevice> m_pInner;
  ReplyEdits& m_Edits;
};

class EditingUsbBus : public kvrx::usb::IUsbBus {
 public:
  EditingUsbBus(kvrx::usb::IUsbBus& inner, ReplyEdits& edits) : m_Inner(inner), m_Edits(edits) {}

  int Enumerate(std::vector<kvrx::usb::UsbDeviceEntry>* pEntries) override { return m_Inner.Enumerate(pEntries); }
  int Open(std::wstring_view devicePath, std::unique_ptr<kvrx::usb::IUsbDevice>* pDevice,
           kvrx::usb::OpenStage* pFailedStage) override {
    std::unique_ptr<kvrx::usb::IUsbDevice> pInner;
    const int rc = m_Inner.Open(devicePath, &pInner, pFailedStage);
    if (rc >= 0 && pInner) *pDevice = std::make_unique<EditingUsbDevice>(std::move(pInner), m_Edits);
    return rc;
  }
  int RegisterNotification(kvrx::usb::UsbNotification callback) override {
    return m_Inner.RegisterNotification(std::move(callback));
  }
  void UnregisterNotification(int iId) override { m_Inner.UnregisterNotification(iId); }

 private:
  kvrx::usb::IUsbBus& m_Inner;
  ReplyEdits& m_Edits;
};

}  // namespace kvrxfuzz
