// Simulated host cards with their fibre cameras on a bus of their own, reached
// through the host-card layer's simulated backend on a virtual clock. Every
// device request the host makes is recorded on its way to the card.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CWinFibreInterface.h"
#include "Clock.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"

// One request as the host issued it, copied before the card handles it. For codes other than the
// two writes, written stays empty.
struct CardRequest {
  uint32_t uiCode;
  std::vector<uint8_t> in;
  std::vector<uint8_t> written;  // the words of a register or FIFO write
  uint32_t uiOutLength;
};

// Passes each request on and keeps a copy of it.
class RecordingBus final : public kvrx::hostcard::IHostCardBus {
 public:
  // Only a reference is kept, so inner must outlive this bus.
  explicit RecordingBus(kvrx::hostcard::IHostCardBus& inner) : m_Inner(inner) {}

  int Enumerate(std::vector<std::wstring>* pPaths) override { return m_Inner.Enumerate(pPaths); }
  int Open(std::wstring_view path, std::unique_ptr<kvrx::hostcard::IHostCardDevice>* pDevice) override {
    std::unique_ptr<kvrx::hostcard::IHostCardDevice> inner;
    const int rc = m_Inner.Open(path, &inner);
    // The caller gets a wrapper around the inner device, which is how later requests come to be
    // recorded. On failure *pDevice is left alone and the code is passed back.
    if (rc == 0) *pDevice = std::make_unique<Device>(*this, std::move(inner));
    return rc;
  }

  // Moving the list out leaves it empty, so each call returns only what was recorded since the one
  // before.
  std::vector<CardRequest> Take() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return std::move(m_Requests);
  }
  void Clear() { Take(); }
  // The values written to one register, in order.
  std::vector<uint32_t> WritesTo(const std::vector<CardRequest>& requests, uint32_t uiAddress) const {
    std::vector<uint32_t> values;
    for (const CardRequest& r : requests) {
      // The register address is the first word of the input buffer, so shorter inputs are passed
      // over.
      if (r.uiCode != kvrx::hostcard::kRequestWriteRegister || r.in.size() < 4 || Word(r.in.data()) != uiAddress) {
        continue;
      }
      // One request can carry several words. Bytes short of a full word are dropped: with 10
      // bytes, i takes 0 and 4, giving two values.
      for (size_t i = 0; i + 4 <= r.written.size(); i += 4) values.push_back(Word(r.written.data() + i));
    }
    return values;
  }
  static uint32_t Word(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  }

 private:
  class Device final : public kvrx::hostcard::IHostCardDevice {
   public:
    Device(RecordingBus& bus, std::unique_ptr<kvrx::hostcard::IHostCardDevice> inner)
        : m_Bus(bus), m_pInner(std::move(inner)) {}
    int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
                uint32_t* pReturned, uint32_t uiTimeoutMs) override {
      CardRequest r{uiCode, {}, {}, uiOutLength};
      if (pIn != nullptr) r.in.assign(static_cast<const uint8_t*>(pIn), static_cast<const uint8_t*>(pIn) + uiInLength);
      const bool bWrite =
          uiCode == kvrx::hostcard::kRequestWriteRegister || uiCode == kvrx::hostcard::kRequestWriteReferenceFifo;
      // The two write codes carry their data in the output buffer, so it is copied from pOut
      // before the call. For other codes only the buffer's length is kept.
      if (bWrite && pOut != nullptr) {
        r.written.assign(static_cast<const uint8_t*>(pOut), static_cast<const uint8_t*>(pOut) + uiOutLength);
      }
      {
        // The lock covers just the append and is released before the request goes on, so a slow
        // request does not hold up Take or other devices. A request that then fails has still been
        // recorded.
        std::lock_guard<std::mutex> lock(m_Bus.m_Lock);
        m_Bus.m_Requests.push_back(std::move(r));
      }
      return m_pInner->Request(uiCode, pIn, uiInLength, pOut, uiOutLength, pReturned, uiTimeoutMs);
    }
    void CancelRequests() override { m_pInner->CancelRequests(); }

   private:
    // Devices write into the bus's list, so the bus must outlive them.
    RecordingBus& m_Bus;
    std::unique_ptr<kvrx::hostcard::IHostCardDevice> m_pInner;
  };

  kvrx::hostcard::IHostCardBus& m_Inner;
  std::mutex m_Lock;
  std::vector<CardRequest> m_Requests;
};

class FibreFixture : public ::testing::Test {
 protected:
  size_t Load(const std::string& list) { return sim.LoadFromList(list, {}); }
  std::shared_ptr<kvrxsim::SimPcieCard> CardAt(size_t i) {
    const auto cards = sim.HostCards();
    // Null for an index past the end and also for a card of another type, where the cast fails.
    return i < cards.size() ? std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(cards[i]) : nullptr;
  }
  std::vector<device_info_t> List(uint32_t uiCapacity = 8) {
    CWinFibreInterface lister;
    std::vector<device_info_t> records(uiCapacity);
    uint32_t count = uiCapacity;
    const int n = lister.GetAvailableDeviceList(records.data(), &count);
    // An error or an empty listing gives an empty vector; otherwise the unused records are cut
    // off.
    records.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return records;
  }
  // Opens the camera of the n-th record on t.
  void Open(CFibreInterfaceBase& t, size_t n) {
    const std::vector<device_info_t> records = List();
    // A failed ASSERT leaves only this function, so the calling test runs on unless it checks for
    // a fatal failure.
    ASSERT_LT(n, records.size());
    device_info_t record = records[n];
    ASSERT_TRUE(t.OpenNewDevice(&record));
  }
  // A command and its reply through the transport.
  static std::vector<uint8_t> Exchange(CFibreInterfaceBase& t, std::vector<uint8_t> command, int* pResult = nullptr) {
    std::vector<uint8_t> reply(512);
    // Goes in as the room in reply and is then used as the length received; on failure the result
    // is empty.
    uint32_t uiLength = static_cast<uint32_t>(reply.size());
    const int rc = t.SendRecvCommand(command.data(), static_cast<uint32_t>(command.size()), reply.data(), &uiLength);
    if (pResult != nullptr) *pResult = rc;
    reply.resize(rc == 0 ? uiLength : 0);
    return reply;
  }
  // The camera's serial, asked over the transport.
  static std::string SerialOf(CFibreInterfaceBase& t) {
    const std::vector<uint8_t> text = Exchange(t, {0x02, 0x18});
    std::string serial;
    // Characters take two bytes each, of which the first is kept, up to a zero: 41 00 42 00 00 00
    // gives "AB".
    for (size_t i = 0; i + 1 < text.size() && text[i] != 0; i += 2) serial += static_cast<char>(text[i]);
    return serial;
  }

  // The order matters: members are destroyed from the last up, so scopedBus ends before the bus it
  // points to, and bus before simBus and sim.
  kvrx::VirtualClock clock;
  kvrx::ScopedClock scopedClock{clock};
  kvrxsim::SimBus sim;
  kvrx::hostcard::SimHostCardBus simBus{sim};
  RecordingBus bus{simBus};
  kvrx::hostcard::ScopedHostCardBus scopedBus{&bus};
};
