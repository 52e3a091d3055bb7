// The FPGA flash entries, the XTB board's flash and registers, and the HEX to
// binary conversion: frames around the flash operations.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "CQORCamDevice.h"
#include "FpgaFlash.h"
#include "HexReader.h"
#include "PathText.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "TextConv.h"
#include "qeltkit.h"

namespace {

using qelt::Fpga;
using qelt::FpgaFlash;
using qelt::QELT_LOG_ERROR;
using qelt::QELT_LOG_TRACE;

// unique_ptr doesn't call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr uint32_t kXtbGainsAddress = 0xE00000;
// The erase works on address >> 16, which is sector 0xE1 here and 0xE0 for the gains. The two
// records must stay in different sectors, or writing one would erase the other.
constexpr uint32_t kXtbSerialAddress = 0xE10000;
// The field counts from the camera flash: with ISP 4 for the XTB and 2 for the camera it holds 2,
// and a field of 0 selects the camera again.
constexpr uint32_t kXtbIspTarget = (qelt::kIspXtbNor - qelt::kIspCameraNor) << qelt::FPGAEEPROM_DEVTYPE_SHIFT;
// Page size in bytes. It is no power of two, so page ends have to be found by remainder and not by
// a bit mask.
constexpr uint32_t kDataFlashPage = 264;

void Entered(const wchar_t* pName) { KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", pName); }
// Hands its result back, so that an entry can trace and return in one expression.
int Leaving(const wchar_t* pName, int iResult) {
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING, iResult= %d", pName, iResult);
  return iResult;
}

// An entry's body between its trace lines; no exception leaves it.
template <typename Fn>
int Entry(const wchar_t* pName, Fn&& fn) {
  Entered(pName);
  return Leaving(pName, qelt::Boundary(std::forward<Fn>(fn)));
}

std::string Utf8Path(const wchar_t* pPath) { return kvrx::WideToUtf8(kvrx::WideField(pPath)); }

// Images are only read: a read-only file programs as well as any.
File OpenImage(const wchar_t* pName, const wchar_t* pPath) {
  File file(kvrx::OpenRegularFile(Utf8Path(pPath), false));
  if (!file) {
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: Unable to open file %s", pName,
                    qelt::PathForDisplay(Utf8Path(pPath)).c_str());
  }
  return file;
}

// Shared by the four file entries, which differ in direction and offset. A negative offset is
// refused first, so the cast to unsigned below can't turn it into a huge address. The file is
// closed when the lambda ends, whatever the result.
int ProgramOrVerify(const wchar_t* pName, int iHandle, const wchar_t* pPath, int iOffset, bool bProgram) {
  if (pPath == nullptr || iOffset < 0) return -1;
  return Entry(pName, [&] {
    File file = OpenImage(pName, pPath);
    if (!file) return -1;
    const auto uiOffset = static_cast<uint32_t>(iOffset);
    return bProgram ? qelt::fpgaProgramFile(iHandle, file.get(), uiOffset)
                    : qelt::fpgaVerifyFile(iHandle, file.get(), uiOffset);
  });
}

// Turns the true or false of the flash methods into the 0 or -1 of the entries.
int Bool(bool b) { return b ? 0 : -1; }

// The device of a handle for one of its methods; -1 without one.
template <typename Fn>
int OnDevice(int iHandle, Fn&& fn) {
  qelt::DeviceGuard device(iHandle);
  if (!device) return -1;
  return fn(*device);
}

// Stores the low 16 bits, high byte first: 0x1234 becomes 12 34, and anything above bit 15 is
// dropped.
void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Erase the sector of uiAddress, then program the bytes there.
bool EraseAndProgram(FpgaFlash& flash, uint32_t uiAddress, const uint8_t* pBytes, uint32_t uiLength,
                     const wchar_t* pEraseFailed) {
  // A failed erase is logged but doesn't stop the programming; the return value comes from the
  // programming alone. Address 0xE10000 gives sector 0xE1.
  if (!flash.EraseSector(uiAddress >> 16)) KVRXDebug_Write(QELT_LOG_ERROR, pEraseFailed);
  // NOR flash drops its write enable once an erase has finished, so the enable has to come after
  // the erase.
  flash.WriteEnable(true);
  // Which command is used depends on the ISP in the shared state, so that must be set before this
  // function is called; XtbFlash does so for its callers.
  const bool bOk = qelt::IsDataFlash(Fpga().uiIsp) ? flash.spiDataFlashPageProgram(uiAddress, pBytes, uiLength)
                                                   : flash.spiPageProgram(uiAddress, pBytes, uiLength);
  flash.WriteEnable(false);
  return bOk;
}

// ISP 4 and the XTB type while fn works; ISP 2 (the type kept) afterwards.
int XtbFlash(int iHandle, const wchar_t* pFailText, const std::function<int(FpgaFlash&)>& fn) {
  qelt::FpgaState& s = Fpga();
  // The state is shared by the flash entries and is set before fn runs, because EraseAndProgram
  // reads the ISP from it. The register write below points the hardware at the same flash.
  s.uiIsp = qelt::kIspXtbNor;
  s.uiDeviceType = qelt::kDeviceTypeXtb;
  int iResult =
      KVRXCmd_WriteReg(iHandle, qelt::KVRX_FPGA_CONFIG_REG, kXtbIspTarget, qelt::FPGAEEPROM_DEVTYPE_WRITE_MASK);
  if (iResult < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, pFailText);
  } else {
    FpgaFlash flash(iHandle);
    // This inner boundary turns an exception from fn into a result, so that the steps below still
    // run and the camera flash is selected again.
    iResult = qelt::Boundary([&] { return fn(flash); });
  }
  // Reached after success and failure alike, also when the selection above was refused. The caller
  // gets the result of the work, not that of the write that switches back.
  s.uiIsp = qelt::kIspCameraNor;
  s.uiDeviceType = qelt::kDeviceTypeXtb;
  KVRXCmd_WriteReg(iHandle, qelt::KVRX_FPGA_CONFIG_REG, 0, qelt::FPGAEEPROM_DEVTYPE_WRITE_MASK);
  return iResult;
}

// Packs two decimal digits into one byte. Each argument is cut to its last digit, so callers can
// pass n / 10 and n without reducing them first: Bcd(123, 1234) is 0x34.
uint8_t Bcd(uint32_t uiHigh, uint32_t uiLow) { return static_cast<uint8_t>((uiHigh % 10) << 4 | (uiLow % 10)); }

}  // namespace

QELT_API int QELT_MCSToBin(wchar_t* pInPath, wchar_t* pOutPath) {
  static const wchar_t* const kName = L"QELT_MCSToBin";
  if (pInPath == nullptr || pOutPath == nullptr) return -1;
  return qelt::Boundary([&] {
    File input(kvrx::OpenRegularFile(Utf8Path(pInPath), false));
    if (!input) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error opening input file %s", kName,
                      qelt::PathForDisplay(Utf8Path(pInPath)).c_str());
      return -1;
    }
    // Opened after the input, so a missing input file ends the call before the output path is
    // touched.
    File output(kvrx::OpenRegularFile(Utf8Path(pOutPath), true));
    if (!output) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error opening output file %s", kName,
                      qelt::PathForDisplay(Utf8Path(pOutPath)).c_str());
      return -1;
    }
    const bool bOk = qelt::mcsToBin(input.get(), output.get());
    // Buffered data can fail to reach the disk as late as the close, so its result counts too.
    // release() hands the file over and prevents a second close by the unique_ptr. fclose stands
    // first in the condition so that it runs even when the conversion failed.
    return std::fclose(output.release()) == 0 && bOk ? 0 : -1;
  });
}

QELT_API int QELTFPGA_Initialize(progress_callback_t pCallback) {
  return Entry(L"QELTFPGA_Initialize", [&] {
    qelt::FpgaState& s = Fpga();
    // Resets everything, including the chosen ISP, the device type and the last mismatch. It must
    // come before the callback is stored, and a caller has to select the device type after this
    // entry, not before.
    s = qelt::FpgaState();
    s.pCallback = pCallback;
    return 0;
  });
}

QELT_API int QELTFPGA_SetDeviceType(int iHandle, int iDeviceType, uint32_t uiIsp) {
  return Entry(L"QELTFPGA_SetDeviceType", [&] {
    // An ISP that names no flash is refused before it reaches the state.
    if (iDeviceType < 0 || uiIsp > qelt::kIspLast) return -1;
    qelt::FpgaState& s = Fpga();
    // The choice is stored before the hardware is told, and it stays stored if that call fails.
    // Later entries take their route from this state.
    s.uiIsp = uiIsp;
    s.uiDeviceType = static_cast<uint32_t>(iDeviceType);
    // Host cards are selected through their own PCIe entry; the others through a field of the FPGA
    // configuration register.
    if (qelt::IsHostCard(uiIsp)) return QELTPCIE_SetISPFpga(iHandle, uiIsp);
    return KVRXCmd_WriteReg(iHandle, qelt::KVRX_FPGA_CONFIG_REG,
                            (uiIsp - qelt::kIspCameraNor) << qelt::FPGAEEPROM_DEVTYPE_SHIFT,
                            qelt::FPGAEEPROM_DEVTYPE_WRITE_MASK);
  });
}

// *pLength goes in as the size of the buffer, at least 3, and the whole of it is zeroed first. On
// success it comes back as 3, except for host cards, where it keeps the size passed in.
QELT_API int QELTFPGA_GetDeviceID(int iHandle, uint8_t* pId, uint32_t* pLength) {
  if (iHandle < 0 || pId == nullptr || pLength == nullptr || *pLength < 3) return -1;
  return Entry(L"QELTFPGA_GetDeviceID", [&] {
    std::fill_n(pId, *pLength, uint8_t{0});
    FpgaFlash flash(iHandle);
    if (!flash.ReadDeviceId(pId, *pLength)) return -1;
    if (!qelt::IsHostCard(Fpga().uiIsp)) *pLength = 3;
    return 0;
  });
}

QELT_API int QELTFPGA_GetISPControl(int iHandle, uint32_t* pValue) {
  if (pValue == nullptr) return -1;
  return Entry(L"QELTFPGA_GetISPControl", [&] {
    // Host cards answer through their own entry. For the others a six-byte request brings back
    // four bytes, most significant first: 00 00 01 02 is 0x102.
    if (qelt::IsHostCard(Fpga().uiIsp)) return QELTPCIE_GetISPControl(iHandle, pValue);
    uint8_t request[6] = {0x65, 0x10, 0, 0, 0, 0};
    uint8_t reply[4] = {};
    uint32_t uiLength = sizeof reply;
    // Fewer than four bytes count as a failure, and *pValue is then left unchanged.
    if (KVRXCmd_SendRecvRaw(iHandle, request, sizeof request, reply, &uiLength) < 0 || uiLength < 4) return -1;
    *pValue = uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 | uint32_t{reply[2]} << 8 | reply[3];
    return 0;
  });
}

// One status byte is read. *pLength must allow for at least one byte and is set to 1 on success.
QELT_API int QELTFPGA_GetStatus(int iHandle, uint8_t* pStatus, uint32_t* pLength) {
  if (pStatus == nullptr || pLength == nullptr || *pLength == 0) return -1;
  return Entry(L"QELTFPGA_GetStatus", [&] {
    FpgaFlash flash(iHandle);
    if (!flash.ReadStatus(pStatus)) return -1;
    *pLength = 1;
    return 0;
  });
}

QELT_API int QELTFPGA_ClearFlagStatus(int iHandle) {
  return Entry(L"QELTFPGA_ClearFlagStatus", [&] { return Bool(FpgaFlash(iHandle).ClearFlagStatus()); });
}

QELT_API int QELTFPGA_GetFlagStatus(int iHandle, uint8_t* pFlags, uint32_t* pLength) {
  if (pFlags == nullptr || pLength == nullptr || *pLength == 0) return -1;
  return Entry(L"QELTFPGA_GetFlagStatus", [&] {
    FpgaFlash flash(iHandle);
    if (!flash.ReadFlagStatus(pFlags)) return -1;
    *pLength = 1;
    return 0;
  });
}

QELT_API int QELTFPGA_WriteEnableSet(int iHandle, bool bEnable) {
  return Entry(L"QELTFPGA_WriteEnableSet", [&] { return Bool(FpgaFlash(iHandle).WriteEnable(bEnable)); });
}

QELT_API int QELTFPGA_EraseSector(int iHandle, int iSector) {
  // A negative number would become a very large sector in the cast below.
  if (iSector < 0) return -1;
  return Entry(L"QELTFPGA_EraseSector",
               [&] { return Bool(FpgaFlash(iHandle).EraseSector(static_cast<uint32_t>(iSector))); });
}

QELT_API int QELTFPGA_ProgramTestBytes(int iHandle, int iAddress, uint8_t* pData, uint32_t uiLength) {
  if (iHandle < 0 || pData == nullptr || iAddress < 0) return -1;
  return Entry(L"QELTFPGA_ProgramTestBytes", [&] {
    const auto uiAddress = static_cast<uint32_t>(iAddress);
    const uint32_t uiIsp = Fpga().uiIsp;
    // The sum is taken in 64 bits, so a large length can't wrap round and slip under the limit.
    if (uiAddress + uint64_t{uiLength} > qelt::FlashLimit(uiIsp)) return -1;
    if (qelt::IsHostCard(uiIsp)) {
      return OnDevice(iHandle,
                      [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMProgramBytes(uiAddress, pData, uiLength); });
    }
    FpgaFlash flash(iHandle);
    // Switched on once before all pieces and off again after them, also when a piece fails,
    // because the loop ends through bOk and not through a return.
    flash.WriteEnable(true);
    bool bOk = true;
    if (qelt::IsDataFlash(uiIsp)) {
      // Pieces end at page ends, so that each lands at its own bytes.
      for (uint32_t i = 0; bOk && i < uiLength;) {
        // The smaller of what is left and what fits in the current page. With address 250 and 300
        // bytes the pieces are 14, 264 and 22 bytes, and the second and third start at page
        // starts.
        const uint32_t k = std::min(uiLength - i, kDataFlashPage - (uiAddress + i) % kDataFlashPage);
        bOk = flash.spiDataFlashPageProgram(uiAddress + i, pData + i, k);
        i += k;
      }
    } else {
      bOk = flash.spiPageProgram(uiAddress, pData, uiLength);
    }
    flash.WriteEnable(false);
    return Bool(bOk);
  });
}

QELT_API int QELTFPGA_ProgramFile(int iHandle, wchar_t* pPath) {
  return ProgramOrVerify(L"QELTFPGA_ProgramFile", iHandle, pPath, 0, true);
}

QELT_API int QELTFPGA_ProgramFileAtOffset(int iHandle, wchar_t* pPath, int iOffset) {
  return ProgramOrVerify(L"QELTFPGA_ProgramFileAtOffset", iHandle, pPath, iOffset, true);
}

// Returns the number of bytes read on success, not 0 as most entries here do; a read of length 0
// therefore gives 0. The range is checked against the flash of the chosen ISP before anything is
// sent.
QELT_API int QELTFPGA_ReadData(int iHandle, int iAddress, uint8_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr || iAddress < 0) return -1;
  return Entry(L"QELTFPGA_ReadData", [&] {
    const auto uiAddress = static_cast<uint32_t>(iAddress);
    // Added in 64 bits for the same reason as in QELTFPGA_ProgramTestBytes.
    if (uiAddress + uint64_t{uiLength} > qelt::FlashLimit(Fpga().uiIsp)) return -1;
    // An empty read sends nothing, so the handle is asked for its device first.
    if (!qelt::DeviceGuard(iHandle)) return -1;
    return FpgaFlash(iHandle).ReadData(uiAddress, pBuffer, uiLength) ? static_cast<int>(uiLength) : -1;
  });
}

QELT_API int QELTFPGA_VerifyFile(int iHandle, wchar_t* pPath) {
  return ProgramOrVerify(L"QELTFPGA_VerifyFile", iHandle, pPath, 0, false);
}

QELT_API int QELTFPGA_VerifyFileAtOffset(int iHandle, wchar_t* pPath, int iOffset) {
  return ProgramOrVerify(L"QELTFPGA_VerifyFileAtOffset", iHandle, pPath, iOffset, false);
}

// Hands out the mismatch kept in the shared state, without asking a device. Null pointers are
// skipped, so a caller can ask for just the parts it wants. QELTFPGA_Initialize resets these
// values.
QELT_API int QELTFPGA_VerifyGetErrorInfo(uint32_t* pOffset, uint8_t* pExpected, uint8_t* pActual) {
  return Entry(L"QELTFPGA_VerifyGetErrorInfo", [&] {
    const qelt::FpgaState& s = Fpga();
    if (pOffset != nullptr) *pOffset = s.uiMismatchOffset;
    if (pExpected != nullptr) *pExpected = s.uiMismatchExpected;
    if (pActual != nullptr) *pActual = s.uiMismatchActual;
    return 0;
  });
}

QELT_API int QELTFPGA_SPIEnable(int iHandle, uint32_t uiValue) {
  return Entry(L"QELTFPGA_SPIEnable", [&] {
    // Host cards are given a fixed 1: uiValue reaches only the other devices.
    if (qelt::IsHostCard(Fpga().uiIsp)) return QELTPCIE_SetISPControl(iHandle, 1);
    // The value follows the two command bytes, most significant byte first: 1 gives 64 10 00 00 00
    // 01.
    uint8_t packet[6] = {0x64,
                         0x10,
                         static_cast<uint8_t>(uiValue >> 24),
                         static_cast<uint8_t>(uiValue >> 16),
                         static_cast<uint8_t>(uiValue >> 8),
                         static_cast<uint8_t>(uiValue)};
    return KVRXCmd_SendRaw(iHandle, packet, sizeof packet) < 0 ? -1 : 0;
  });
}

QELT_API int QELTFPGA_SPIReset(int iHandle) {
  return Entry(L"QELTFPGA_SPIReset", [&] {
    if (qelt::IsHostCard(Fpga().uiIsp)) return QELTPCIE_ISPSPIReset(iHandle);
    return Bool(FpgaFlash(iHandle).spiWrite(0x04, nullptr, 0));
  });
}

// XTB registers go through methods of the device class, so no switch of the ISP is needed as it is
// for the XTB flash.
QELT_API int QELTXTB_WriteRegister(int iHandle, uint32_t uiRegister, uint16_t uiValue) {
  return Entry(L"QELTXTB_WriteRegister", [&] {
    return OnDevice(iHandle, [&](CQORCamDevice& d) { return d.XTBWriteRegister(uiRegister, uiValue); });
  });
}

QELT_API int QELTXTB_ReadRegister(int iHandle, uint32_t uiRegister, uint16_t* pValue) {
  if (pValue == nullptr) return -1;
  return Entry(L"QELTXTB_ReadRegister", [&] {
    return OnDevice(iHandle, [&](CQORCamDevice& d) { return d.XTBReadRegister(uiRegister, pValue); });
  });
}

// Stores four 16-bit numbers in the order G1, G2, O1, O2, high byte first. QELTXTB_ReadGains
// expects exactly this layout, so the two must change together. The sector holding the record is
// erased first.
QELT_API int QELTXTB_CommitGains(int iHandle, xtb_gains_t* pGains) {
  if (pGains == nullptr) return -1;
  return Entry(L"QELTXTB_CommitGains", [&] {
    return XtbFlash(iHandle, L"Unable to set the device type to XTB- Programming FAILED!\n", [&](FpgaFlash& flash) {
      uint8_t bytes[8];
      PutBE16(bytes, pGains->G1);
      PutBE16(bytes + 2, pGains->G2);
      PutBE16(bytes + 4, pGains->O1);
      PutBE16(bytes + 6, pGains->O2);
      if (!EraseAndProgram(flash, kXtbGainsAddress, bytes, sizeof bytes,
                           L"Failed to erase existing gains and offsets!  Attempting programming anyways.\n")) {
        KVRXDebug_Write(QELT_LOG_ERROR, L"ERROR programming XTB Gains: %d bytes at offset 0x%x!\n", 8,
                        kXtbGainsAddress);
        return -1;
      }
      KVRXDebug_Write(QELT_LOG_TRACE, L"Successfully programmed XTB Gains: %d bytes at offset 0x%x!\n", 8,
                      kXtbGainsAddress);
      return 0;
    });
  });
}

// Returns 8, the number of bytes read, on success, while QELTXTB_CommitGains returns 0. *pGains is
// filled only after the read has succeeded.
QELT_API int QELTXTB_ReadGains(int iHandle, xtb_gains_t* pGains) {
  if (pGains == nullptr) return -1;
  return Entry(L"QELTXTB_ReadGains", [&] {
    return XtbFlash(iHandle, L"Unable to set the device type to XTB- Reading FAILED!\n", [&](FpgaFlash& flash) {
      uint8_t bytes[8] = {};
      // spiReadData is called directly, without the range check and route of QELTFPGA_ReadData,
      // but the trace shows that entry's name around it.
      Entered(L"QELTFPGA_ReadData");
      const int iRead = flash.spiReadData(kXtbGainsAddress, bytes, sizeof bytes) ? 8 : -1;
      Leaving(L"QELTFPGA_ReadData", iRead);
      if (iRead < 0) return -1;
      pGains->G1 = uint32_t{bytes[0]} << 8 | bytes[1];
      pGains->G2 = uint32_t{bytes[2]} << 8 | bytes[3];
      pGains->O1 = uint32_t{bytes[4]} << 8 | bytes[5];
      pGains->O2 = uint32_t{bytes[6]} << 8 | bytes[7];
      KVRXDebug_Write(QELT_LOG_TRACE, L"Successfully Read XTB Gains: %d bytes at offset 0x%x!\n", 8, kXtbGainsAddress);
      KVRXDebug_Write(QELT_LOG_TRACE, L"                 G1: 0x%x, O1: 0x%x, G2: 0x%x, O2: 0x%x\n", pGains->G1,
                      pGains->O1, pGains->G2, pGains->O2);
      return iRead;
    });
  });
}

// The serial number is four decimal digits, two to a byte: 0x12 0x34 gives 1 * 1000 + 2 * 100 + 3
// * 10 + 4 = 1234. Digits aren't checked, so an erased flash, which reads as 0xFF, gives 16665.
// The result on success is 4, the bytes read, of which the last two aren't used.
QELT_API int QELTXTB_ReadSerialNumber(int iHandle, uint16_t* pSerial) {
  if (pSerial == nullptr) return -1;
  return Entry(L"QELTXTB_ReadSerialNumber", [&] {
    return XtbFlash(
        iHandle, L"Unable to set the device type to XTB- Reading Serial Number FAILED!\n", [&](FpgaFlash& flash) {
          uint8_t bytes[4] = {};
          if (!flash.spiReadData(kXtbSerialAddress, bytes, sizeof bytes)) return -1;
          *pSerial = static_cast<uint16_t>((bytes[0] >> 4) * 1000 + (bytes[0] & 0xF) * 100 + (bytes[1] >> 4) * 10 +
                                           (bytes[1] & 0xF));
          KVRXDebug_Write(QELT_LOG_TRACE, L"Successfully Read Serial Number 0x%x: %d bytes at offset 0x%x!\n",
                          uint32_t{bytes[0]} << 8 | bytes[1], 4, kXtbSerialAddress);
          return 4;
        });
  });
}

QELT_API int QELTXTB_SetSerialNumber(int iHandle, uint32_t uiNumber) {
  return Entry(L"QELTXTB_SetSerialNumber", [&] {
    return XtbFlash(iHandle, L"Unable to set the device type to XTB- Programming FAILED!\n", [&](FpgaFlash& flash) {
      // Only four digits fit, so higher ones are dropped: 51234 is stored as 1234.
      const uint32_t n = uiNumber % 10000;
      // For 1234 the calls are Bcd(1, 12) = 0x12 and Bcd(123, 1234) = 0x34. The log lines print
      // these bytes in hexadecimal, so they show the decimal digits as 0x1234.
      const uint8_t bytes[4] = {Bcd(n / 1000, n / 100), Bcd(n / 10, n), 0, 0};
      const uint32_t uiBcd = uint32_t{bytes[0]} << 8 | bytes[1];
      if (!EraseAndProgram(flash, kXtbSerialAddress, bytes, sizeof bytes,
                           L"Failed to erase existing serial number!  Attempting programming anyways.\n")) {
        KVRXDebug_Write(QELT_LOG_ERROR, L"ERROR programming Serial Number 0x%x: %d bytes at offset 0x%x!\n", uiBcd, 4,
                        kXtbSerialAddress);
        return -1;
      }
      KVRXDebug_Write(QELT_LOG_TRACE, L"Successfully programmed Serial Number 0x%x: %d bytes at offset 0x%x!\n", uiBcd,
                      4, kXtbSerialAddress);
      return 0;
    });
  });
}
