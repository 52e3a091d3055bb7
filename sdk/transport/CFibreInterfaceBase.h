// The transport for a camera on a fibre link behind the PCIe host card:
// commands and replies through the card's message mailbox, image data by DMA,
// and the card's own operations (versions, hardware merge, traffic generator,
// its SPI flashes, raw registers). Every transport of the process reaches the
// card through the one shared host bridge.
//
// Two cameras may sit on one card (TOP and BOTTOM channel) and share its
// active-channel bit: each transport selects its own channel before every
// mailbox exchange and every DMA piece, under one card lock held across the
// selection and the exchange or piece, so that neither gets the other's
// replies or frames.
#pragma once

#include <cstdint>

#include "ICamDriverInterface.h"

namespace CHOSTBRIDGE {
class Chostbridge;
}

class CFibreInterfaceBase : public ICamDriverInterface {
 public:
  static constexpr uint32_t TX_MESSAGE_BYTES = 2048;
  static constexpr uint32_t RX_RESPONSE_WORDS = 512;
  static constexpr uint32_t SERIAL_BUFFER_BYTES = 2048;
  // The length word goes first: the longest command that fits behind it.
  static constexpr uint32_t MAX_COMMAND_BYTES = TX_MESSAGE_BYTES - 4;
  static constexpr uint32_t TRANSFER_WAIT_MS = 1000;
  static constexpr uint32_t RESPONSE_POLL_TIMEOUT_MS = 10000;
  // The longest a DMA piece may wait for data, and so the longest the card
  // lock is held for one piece. The card's driver allows 2,000 ms; a waiting
  // receive uses shorter pieces, so that the other camera's exchanges wait
  // behind it at most this long.
  static constexpr uint32_t DMA_PIECE_TIMEOUT_MS = 2000;
  static constexpr uint32_t DMA_WAIT_PIECE_MS = 50;
  static constexpr uint32_t STREAMER_FRAME_TIMEOUT_MS = 2000;
  static constexpr uint32_t DATA_CHANNEL_DOWN_MS = 100;
  static constexpr uint32_t DATA_CHANNEL_UP_MS = 15000;
  static constexpr uint32_t REFERENCE_FIFO_DRAIN_MS = 1000;

  // Host FPGA versions that change what the card offers.
  static constexpr uint32_t HOST_VERSION_SECOND_WORD = 0x1FFFFFF;  // above: register 0x1004, PCIe flash text
  static constexpr uint32_t HOST_VERSION_DATA_RESET = 0x2000000;   // from: data-channel reset at open
  static constexpr uint32_t HOST_VERSION_TWO_CHANNELS = 0x2030000;

  // Card registers.
  static constexpr uint32_t REG_QSFP = 0x20;
  static constexpr uint32_t REG_MAILBOX = 0x40;
  static constexpr uint32_t REG_PIXGEN_LINE = 0x60;
  static constexpr uint32_t REG_PIXGEN_FRAME = 0x64;
  static constexpr uint32_t REG_PIXGEN_MODE_A = 0x68;
  static constexpr uint32_t REG_PIXGEN_MODE_B = 0x6C;
  static constexpr uint32_t REG_CHANNEL = 0x70;
  static constexpr uint32_t REG_TRAFFIC_GEN = 0xB0;
  static constexpr uint32_t REG_SECOND_VERSION = 0x1004;
  static constexpr uint32_t REG_MERGE_CONTROL = 0x1038;
  static constexpr uint32_t REG_REF_OFFSET = 0x1040;
  static constexpr uint32_t REG_REF_BYTES = 0x1044;
  static constexpr uint32_t REG_REF_LOAD = 0x1048;
  static constexpr uint32_t REG_REF_STATUS = 0x104C;
  static constexpr uint32_t REG_REF_PORT = 0x1050;
  static constexpr uint32_t REG_MERGE_THRESHOLDS = 0x1070;
  static constexpr uint32_t REG_REF_SIZE = 0x1074;

  static constexpr uint32_t MAILBOX_BUSY = 0x400;
  static constexpr uint32_t MAILBOX_RESPONSE = 0x100;
  static constexpr uint32_t MAILBOX_WORD_COUNT = 0xFFF0000;
  static constexpr uint32_t CHANNEL_TOP_PRESENT = 0x100;
  static constexpr uint32_t CHANNEL_BOTTOM_PRESENT = 0x1;
  static constexpr uint32_t CHANNEL_TOP_STATUS = 0x7F00;
  static constexpr uint32_t CHANNEL_BOTTOM_STATUS = 0x7F;

  CFibreInterfaceBase();
  ~CFibreInterfaceBase() override;

  // ---- Host card ----
  int GetHostDriverInfo(DRV_INFO* pInfo) override;
  int GetHostDriverVersion(uint32_t* pVersion) override;
  int GetHostInterfaceInfo(host_if_info* pInfo) override;
  uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) override;
  int GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) override;
  int PCIEGetHardwareMergeEnables(hw_merge_enables_t* pEnables) override;
  int PCIESetHardwareMergeEnables(hw_merge_enables_t* pEnables, bool bSingle) override;
  int PCIESetReferenceFrameSize(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiMaxWidth,
                                uint32_t uiMaxHeight) override;
  int PCIEGetHardwareMergeThresholds(uint16_t* pLow, uint16_t* pHigh) override;
  int PCIESetHardwareMergeThresholds(uint16_t uiLow, uint16_t uiHigh) override;
  int PCIEEnablePixelGeneratorFibre(bool bEnable, uint32_t uiFrameCount, bool bFlag) override;
  int PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t* pConfig) override;
  int PCIEGetFpgaEEPROMDeviceID(uint8_t* pId, uint32_t* pLength) override;
  int PCIEGetFpgaEEPROMStatus(uint8_t* pStatus, uint32_t* pLength) override;
  int PCIEFpgaEEPROMClearFlagStatus() override;
  int PCIEFpgaEEPROMGetFlagStatus(uint8_t* pFlags, uint32_t* pLength) override;
  int PCIESetFpgaEEPROMWriteEnable(bool bEnable) override;
  int PCIEISPSPIReset() override;
  int PCIEFpgaEEPROMEraseSector(uint32_t uiSector) override;
  int PCIEFpgaEEPROMProgramBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) override;
  int PCIEFpgaEEPROMReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) override;
  int PCIEFpgaReadISPControl(uint32_t* pValue) override;
  int PCIEFpgaWriteISPControl(uint32_t uiValue) override;
  int PCIESetISPDevice(uint32_t uiDevice) override;
  int PCIEReadRegister(uint32_t uiAddress, uint32_t* pValue) override;
  int PCIEWriteRegister(uint32_t uiAddress, uint32_t uiValue) override;
  int PCIESetHardwareReferenceFrames(ref_frames_t* pFrames) override;
  int PCIESetHostSerialNumbers(wchar_t** pTexts, uint32_t uiCount) override;

  // ---- Camera ----
  int GetConnectionType() override;
  int GetCamFriendlyName(device_info_t* pInfo) override;
  int GetCamSerialNumber(device_info_t* pInfo) override;
  bool OpenNewDevice(device_info_t* pInfo) override;
  void CloseDevice() override;
  int PrepareImageCapture() override;
  int ResetImageDataPath() override;
  void FlushResponseData() override;
  int IsCommandDataAvailable(bool* pAvailable) override;
  int IsImageDataAvailable(bool* pAvailable) override;
  int RecvImageData(uint8_t* pBuffer, uint32_t* pLength) override;
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override;
  int SendCommand(uint8_t* pData, uint32_t uiLength) override;
  int SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) override;
  void SetImageReadGranularity(uint32_t uiBytes) override;
  void SetImagePipeTransferTimeout(uint32_t uiMs) override;
  int ReservedOperation1() override;
  int ReservedOperation2() override;
  int StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) override;
  int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) override;
  int StreamerWriteControlRegister(uint32_t uiReg, uint32_t uiValue) override;

  bool IsCardOpen() const { return m_bCardOpen; }

 protected:
  // Opens the card at the record's path, with or without the lanes check.
  bool DoOpenDevice(const device_info_t& info, bool bLanesCheck);
  // One bridge close for the one successful open, and the open list left.
  void DoCloseCard();
  // Moves to the bridge of the card at this path; the card must be closed.
  bool DoUseCard(const wchar_t* pDevicePath);
  bool DoGetLanesUp(uint32_t uiChannelStatus, uint32_t* pRegister);
  bool DoResetDataChannel();
  bool IsTwoChannelCard() const { return m_uiFpgaVersion >= HOST_VERSION_TWO_CHANNELS; }
  // Selects this camera's channel; the caller holds the card lock.
  void DoSelectChannel();

  CHOSTBRIDGE::Chostbridge* m_pHostBridge = nullptr;
  bool m_bCardOpen = false;
  // Opened for the card's own requests (OpenHostInterface): no camera is
  // behind this open, so nothing goes into the mailbox.
  bool m_bCardAlone = false;
  bool m_bInOpenList = false;
  device_info_t m_DeviceInfo{};
  bool m_bTopChannel = true;
  uint32_t m_uiFpgaVersion = 0;

 private:
  int DoSendCommand(const uint8_t* pData, uint32_t uiLength, const wchar_t* pName);
  bool DoWaitForTransfer(uint32_t uiMs);
  void DoFlushResponseData();
  int DoIsCommandDataAvailable(bool* pAvailable);
  int DoRecvResponse(uint8_t* pBuffer, uint32_t* pLength);
  // One DMA piece under the card lock with this camera's channel selected.
  int DoDmaPiece(uint8_t* pDest, uint32_t uiBytes, uint32_t* pGot, uint32_t uiTimeoutMs);
  // The identity exchange on the record's channel, the card's channel restored after.
  int DoIdentity(device_info_t* pInfo, bool bSerial);
  // Reads the identification text of the selected ISP device's flash.
  int DoReadFlashText(wchar_t* pText, uint32_t uiChars);
  bool IsAborted() const;

  uint8_t m_TxMessage[TX_MESSAGE_BYTES] = {};
  uint32_t m_RxResponse[RX_RESPONSE_WORDS] = {};
  uint8_t m_SerialBuffer[SERIAL_BUFFER_BYTES] = {};
  // The one reused DMA buffer: the tail of a read that is not a whole
  // 16-byte piece (at most two pieces of it remain after a partial read).
  uint8_t m_DmaTail[32] = {};
};
