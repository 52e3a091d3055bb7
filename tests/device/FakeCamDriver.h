// A scripted transport for the camera object's tests. It answers like a
// camera: FPGA register reads from a register file, command-processor
// queries from a table, and nothing for writes and actions. Every exchange
// is recorded, so tests compare the packets the camera object sent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "InertCamDriver.h"

using Bytes = std::vector<uint8_t>;

// Orders packets by length, then bytes: the standard ordering of byte vectors
// draws a false -Wstringop-overread from GCC 12 at -O3.
struct PacketLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }
};

struct FakeEvent {
  enum Kind { Send, SendRecv, Recv, ResetPath, Open, Close, Granularity, PipeTimeout } kind;
  Bytes bytes;       // packet sent (Send, SendRecv)
  uint32_t uiValue;  // granularity, timeout or offered reply length
  bool operator==(const FakeEvent&) const = default;
};

class FakeCamDriver : public InertCamDriver {
 public:
  FakeCamDriver();
  ~FakeCamDriver() override;

  // Lifetime lines ("close <id>", "delete <id>") shared by every fake of a
  // test, so tests see the order of teardown across objects.
  static std::vector<std::string>& Journal();
  int iId = 0;

  // ---- Script
  uint32_t regs[256] = {};                      // FPGA register file
  std::map<uint32_t, Bytes> regReply;           // register -> exact reply bytes (overrides the file)
  std::map<uint32_t, bool> regSilent;           // register -> never answers
  std::map<Bytes, Bytes, PacketLess> queries;   // command packet -> reply bytes
  std::map<Bytes, int, PacketLess> queryFails;  // command packet -> result code
  std::map<Bytes, int, PacketLess> sendFails;   // packet sent with SendCommand -> result code
  bool bOpenResult = true;
  bool bHostOpenResult = false;
  int iConnectionType = KVRX_CONNECTION_USB;
  uint32_t uiHostHardwareVersion = 0;
  int iRecvResult = 0;          // forced RecvResponse result when negative
  int iAvailabilityResult = 0;  // forced IsCommandDataAvailable result when negative

  // ---- Record
  std::vector<FakeEvent> events;
  uint32_t uiGranularity = 0;
  uint32_t uiPipeTimeoutSet = 0xFFFFFFFF;
  int iCloseCount = 0;

  // Packets sent with SendCommand or SendRecvCommand, in order.
  std::vector<Bytes> Packets() const;
  size_t CountWrites() const;

  // ---- ICamDriverInterface
  int GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) override;
  int GetConnectionType() override { return iConnectionType; }
  bool OpenNewDevice(device_info_t* pInfo) override;
  void CloseDevice() override;
  int ResetImageDataPath() override;
  void FlushResponseData() override { m_Replies.clear(); }
  int IsCommandDataAvailable(bool* pAvailable) override;
  int IsImageDataAvailable(bool* pAvailable) override;
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override;
  int SendCommand(uint8_t* pData, uint32_t uiLength) override;
  int SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) override;
  void SetImageReadGranularity(uint32_t uiBytes) override;
  void SetImagePipeTransferTimeout(uint32_t uiMs) override;

  // ---- IQORHostInterface
  uint32_t GetHostHardwareVersion(wchar_t*, uint32_t) override { return uiHostHardwareVersion; }
  bool OpenHostInterface() override { return bHostOpenResult; }

 private:
  std::deque<Bytes> m_Replies;
};

// Reply bytes of a big-endian word.
Bytes BE32(uint32_t uiValue);

// A capability record as the camera sends it (big-endian fields; flags as bytes).
struct CapRecord {
  uint32_t uiVersion = 1;
  uint32_t uiDeviceType = 0x01004040;
  uint32_t uiWidth = 4096;
  uint32_t uiHeight = 4096;
  uint32_t uiDepths = 0x8800;
  uint32_t uiBinningSize = 0;
  uint32_t uiBlackLevelMax = 0x3FFF;
  uint32_t uiBlackSunMax = 0x3F;
  uint32_t uiLowGainSize = 8;
  uint32_t uiHighGainSize = 5;
  uint32_t uiRowScanTime = 10000;
  uint32_t uiDummyPixels = 0x00100020;
  uint8_t uiHInvert = 1;
  uint8_t uiVInvert = 0;
  uint32_t uiExtension = 0x55;
  uint32_t uiFirstCount = 3;
  uint32_t uiSecondCount = 7;
  uint32_t uiMetaSize = 512;
  // 0: the natural length of the version (58 or 74).
  uint32_t uiTotalLength = 0;

  Bytes Encode() const;
};
