// A transport whose device 0x62 is a simulated controller board: the host's
// controller classes talk to the board the simulator would use, and every
// packet is recorded. Faults: a failing send, replies that never come, cut
// replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "FakeCamDriver.h"
#include "Clock.h"
#include "kvrxsim/ControllerBoard.h"

class BoardTransport : public FakeCamDriver {
 public:
  enum class Variant { Talvik, Medvale };

  explicit BoardTransport(Variant eVariant) {
    auto now = [] { return kvrx::Clock().NowMs(); };
    board = eVariant == Variant::Medvale ? kvrxsim::MakeMedvaleBoard(0x00020003, now)
                                         : kvrxsim::MakeTalvikBoard(0x0104, now);
  }

  std::unique_ptr<kvrxsim::ControllerBoard> board;
  std::vector<Bytes> sent;     // every packet given to SendCommand
  int iFailSend = -1;          // index into sent of the send that fails
  bool bSilent = false;        // no reply ever arrives
  size_t uiReplyCut = 0xFFFF;  // replies are cut to this many bytes

  int SendCommand(uint8_t* pData, uint32_t uiLength) override {
    sent.emplace_back(pData, pData + uiLength);
    if (static_cast<int>(sent.size()) - 1 == iFailSend) return -1;
    bool bRecognised = false;
    auto reply = board->ProcessPacket(pData, uiLength, bRecognised);
    if (reply && !bSilent) {
      if (reply->size() > uiReplyCut) reply->resize(uiReplyCut);
      m_Replies.push_back(*reply);
    }
    return 0;
  }
  int IsCommandDataAvailable(bool* pAvailable) override {
    *pAvailable = !m_Replies.empty();
    return 0;
  }
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override {
    if (m_Replies.empty()) {
      *pLength = 0;
      return -1;
    }
    const Bytes reply = m_Replies.front();
    m_Replies.pop_front();
    const size_t uiCopy = reply.size() < *pLength ? reply.size() : *pLength;
    std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(uiCopy), pBuffer);
    *pLength = static_cast<uint32_t>(uiCopy);
    return 0;
  }

 private:
  std::deque<Bytes> m_Replies;
};
