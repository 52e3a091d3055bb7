/*
 * Plays the camera's side of the transport from tables that a test fills in. SendCommand queues a
 * reply to a register read, which RecvResponse later takes from the front of the queue, while
 * SendRecvCommand returns its reply at once and leaves the queue alone. Both share the register
 * file, so a value written with SendCommand is read back by either path. Calls that matter to
 * tests are appended to events before their outcome is decided, so failed exchanges are recorded
 * too.
 */
#include "FakeCamDriver.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"

Bytes BE32(uint32_t uiValue) {
  Bytes b(4);
  kvrx::StoreBE32(b.data(), uiValue);
  return b;
}

Bytes CapRecord::Encode() const {
  Bytes b;
  auto word = [&b](uint32_t v) {
    const Bytes w = BE32(v);
    b.insert(b.end(), w.begin(), w.end());
  };
  // 14 words and two flag bytes make 14 * 4 + 2 = 58; the four tail words add 16, giving 74.
  const uint32_t uiNatural = uiVersion >= 2 ? 74 : 58;
  // A forced total changes this word alone; the bytes that follow stay the same, so a test can
  // make the two disagree.
  word(uiTotalLength != 0 ? uiTotalLength : uiNatural);
  word(uiVersion);
  word(uiDeviceType);
  word(uiWidth);
  word(uiHeight);
  word(uiDepths);
  word(uiBinningSize);
  word(uiBlackLevelMax);
  word(uiBlackSunMax);
  word(uiLowGainSize);
  word(uiHighGainSize);
  word(0);  // reserved
  word(uiRowScanTime);
  word(uiDummyPixels);
  b.push_back(uiHInvert);
  b.push_back(uiVInvert);
  if (uiVersion >= 2) {
    word(uiExtension);
    word(uiFirstCount);
    word(uiSecondCount);
    word(uiMetaSize);
  }
  return b;
}

FakeCamDriver::FakeCamDriver() = default;

FakeCamDriver::~FakeCamDriver() { Journal().push_back("delete " + std::to_string(iId)); }

std::vector<std::string>& FakeCamDriver::Journal() {
  static std::vector<std::string> journal;
  return journal;
}

std::vector<Bytes> FakeCamDriver::Packets() const {
  std::vector<Bytes> out;
  for (const FakeEvent& e : events) {
    if (e.kind == FakeEvent::Send || e.kind == FakeEvent::SendRecv) out.push_back(e.bytes);
  }
  return out;
}

size_t FakeCamDriver::CountWrites() const {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const FakeEvent& e) {
    // A register write is 0x62, the register and four value bytes. The even first byte sets it
    // apart from 0x63, which reads.
    return e.kind == FakeEvent::Send && e.bytes.size() == 6 && (e.bytes[0] & 1) == 0;
  }));
}

int FakeCamDriver::GetAvailableDeviceList(device_info_t*, uint32_t* pInOutCount) {
  if (pInOutCount != nullptr) *pInOutCount = 0;
  return 0;
}

bool FakeCamDriver::OpenNewDevice(device_info_t*) {
  events.push_back({FakeEvent::Open, {}, 0});
  return bOpenResult;
}

void FakeCamDriver::CloseDevice() {
  ++iCloseCount;
  Journal().push_back("close " + std::to_string(iId));
  events.push_back({FakeEvent::Close, {}, 0});
}

int FakeCamDriver::ResetImageDataPath() {
  events.push_back({FakeEvent::ResetPath, {}, 0});
  return 0;
}

int FakeCamDriver::IsCommandDataAvailable(bool* pAvailable) {
  if (iAvailabilityResult < 0) return iAvailabilityResult;
  *pAvailable = !m_Replies.empty();
  return 0;
}

int FakeCamDriver::IsImageDataAvailable(bool* pAvailable) {
  *pAvailable = false;
  return 0;
}

int FakeCamDriver::RecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  events.push_back({FakeEvent::Recv, {}, *pLength});
  // A forced failure leaves the queue as it is, so the pending reply can still be fetched later.
  if (iRecvResult < 0) return iRecvResult;
  if (m_Replies.empty()) {
    *pLength = 0;
    return -1;
  }
  // The reply leaves the queue whole: bytes beyond the caller's room are lost, not kept for the
  // next call.
  const Bytes reply = m_Replies.front();
  m_Replies.pop_front();
  const uint32_t uiCopy = std::min<uint32_t>(*pLength, static_cast<uint32_t>(reply.size()));
  std::copy(reply.begin(), reply.begin() + uiCopy, pBuffer);
  *pLength = uiCopy;
  return 0;
}

int FakeCamDriver::SendCommand(uint8_t* pData, uint32_t uiLength) {
  Bytes packet(pData, pData + uiLength);
  events.push_back({FakeEvent::Send, packet, 0});
  // A scripted failure returns before the register file changes or a reply is queued.
  if (auto f = sendFails.find(packet); f != sendFails.end()) return f->second;
  if (uiLength == 2 && pData[0] == 0x63) {
    const uint32_t uiReg = pData[1];
    if (regSilent.count(uiReg) != 0) return 0;
    auto it = regReply.find(uiReg);
    m_Replies.push_back(it != regReply.end() ? it->second : BE32(regs[uiReg]));
  } else if (uiLength == 6 && pData[0] == 0x62) {
    // The value is big-endian: 62 0A 00 00 00 05 stores 5 in register 0x0A.
    regs[pData[1]] = kvrx::LoadBE32(pData + 2);
  }
  return 0;
}

int FakeCamDriver::SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) {
  Bytes packet(pTx, pTx + uiTxLength);
  events.push_back({FakeEvent::SendRecv, packet, *pRxLength});
  if (auto f = queryFails.find(packet); f != queryFails.end()) return f->second;
  Bytes reply;
  // Register reads are answered from the file before the query table is searched; regReply and
  // regSilent have no effect on this path.
  if (uiTxLength == 2 && pTx[0] == 0x63) {
    reply = BE32(regs[pTx[1]]);
  } else if (auto it = queries.find(packet); it != queries.end()) {
    reply = it->second;
  } else {
    *pRxLength = 0;
    return -1;
  }
  const uint32_t uiCopy = std::min<uint32_t>(*pRxLength, static_cast<uint32_t>(reply.size()));
  std::copy(reply.begin(), reply.begin() + uiCopy, pRx);
  *pRxLength = uiCopy;
  return 0;
}

void FakeCamDriver::SetImageReadGranularity(uint32_t uiBytes) {
  uiGranularity = uiBytes;
  events.push_back({FakeEvent::Granularity, {}, uiBytes});
}

void FakeCamDriver::SetImagePipeTransferTimeout(uint32_t uiMs) {
  uiPipeTimeoutSet = uiMs;
  // Zero selects the default timeout, while uiPipeTimeoutSet and the event keep the 0 that was
  // passed.
  m_uiImagePipeTimeout = uiMs == 0 ? DEFAULT_IMAGE_PIPE_TIMEOUT_MS : uiMs;
  events.push_back({FakeEvent::PipeTimeout, {}, uiMs});
}
