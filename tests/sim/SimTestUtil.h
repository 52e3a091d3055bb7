// Helpers of the simulator suite: a virtual clock and a host-side driver that
// speaks to a simulated USB camera through its own interface only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "kvrxsim/kvrxsim.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline Bytes BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline uint32_t LoadBE32(const Bytes& b, size_t at = 0) {
  return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) | (uint32_t{b.at(at + 2)} << 8) |
         uint32_t{b.at(at + 3)};
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Clock milliseconds that pass only when a wait times out or a test advances
// them, so long time-outs cost no real time.
class VirtualClock {
 public:
  VirtualClock() {
    kvrxsim::SetClockHooks({[this] { return m_now.load(); },
                            [this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                                   const std::function<bool()>& pred) {
                              if (pred()) return true;
                              // Give another thread a moment of real time, then let the clock jump.
                              if (cv.wait_for(lock, std::chrono::milliseconds(1), pred)) return true;
                              m_now += ms;
                              return pred();
                            }});
  }
  ~VirtualClock() { kvrxsim::ResetClockHooks(); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint64_t Now() const { return m_now; }
  void Advance(uint64_t ms) { m_now += ms; }

 private:
  std::atomic<uint64_t> m_now{100000};
};

// A clock that moves only when the test moves it; timed waits give the
// waiter a moment of real time and never move the clock themselves.
class SteppedClock {
 public:
  SteppedClock() {
    kvrxsim::SetClockHooks(
        {[this] { return m_now.load(); },
         [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t,
            const std::function<bool()>& pred) { return cv.wait_for(lock, std::chrono::milliseconds(1), pred); }});
  }
  ~SteppedClock() { kvrxsim::ResetClockHooks(); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;
  uint64_t Now() const { return m_now; }
  void Advance(uint64_t ms) { m_now += ms; }

 private:
  std::atomic<uint64_t> m_now{500000};
};

// What a host does with the endpoints and requests, reduced to the minimum.
class Host {
 public:
  explicit Host(std::shared_ptr<kvrxsim::SimUsbDevice> device) : m_device(std::move(device)) {}

  kvrxsim::SimUsbDevice& Device() { return *m_device; }

  uint32_t Vendor(uint8_t request, uint16_t index, int* result = nullptr) {
    uint8_t data[4] = {};
    const int r = m_device->ControlTransfer(kvrxsim::kVendorRequestType, request, 1, index, data, 4, 1000);
    if (result != nullptr) *result = r;
    return uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
  }
  bool ReplyWaiting() { return Vendor(kvrxsim::kRequestDataWaiting, kvrxsim::kEndpointReply) != 0; }
  bool ImageWaiting() { return Vendor(kvrxsim::kRequestDataWaiting, kvrxsim::kEndpointImage) != 0; }
  bool Busy() { return Vendor(kvrxsim::kRequestBusy, kvrxsim::kEndpointReply) != 0; }

  int Send(const Bytes& packet) {
    return m_device->BulkWrite(kvrxsim::kEndpointCommand, packet.data(), static_cast<uint32_t>(packet.size()), 1000);
  }
  // Reads one reply of at most maxLength bytes; nullopt on failure.
  std::optional<Bytes> Read(uint32_t maxLength, uint32_t timeoutMs = 1000, int* result = nullptr) {
    Bytes buffer(maxLength);
    const int r = m_device->BulkRead(kvrxsim::kEndpointReply, buffer.data(), maxLength, timeoutMs);
    if (result != nullptr) *result = r;
    if (r < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(r));
    return buffer;
  }
  // Command, then the reply as a host would wait for it; nullopt when the
  // camera flagged no reply.
  std::optional<Bytes> Exchange(const Bytes& packet, uint32_t maxLength = 0x10000) {
    if (Send(packet) != static_cast<int>(packet.size())) return std::nullopt;
    if (!ReplyWaiting()) return std::nullopt;
    return Read(maxLength);
  }
  std::optional<uint32_t> ReadFpga(uint8_t reg) {
    const auto reply = Exchange({0x63, reg}, 4);
    if (!reply || reply->size() != 4) return std::nullopt;
    return LoadBE32(*reply);
  }
  void WriteFpga(uint8_t reg, uint32_t value) { Send(Cat({{0x62, reg}, BE32(value)})); }

  std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
    std::vector<uint8_t> data(length);
    const int r =
        m_device->ControlTransfer(0x80, 6, static_cast<uint16_t>(type << 8 | index), lang, data.data(), length, 1000);
    data.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return data;
  }

 private:
  std::shared_ptr<kvrxsim::SimUsbDevice> m_device;
};

// A bus of its own with one open device.
class SimDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<kvrxsim::SimUsbDevice> PlugOpen(const std::string& list) {
    const auto configs = kvrxsim::ParseSimulationList(list, [this](const std::string& l) { m_log.push_back(l); });
    EXPECT_EQ(configs.size(), 1u) << list;
    if (configs.empty()) return nullptr;
    const uint32_t id = m_bus.Plug(configs.front());
    EXPECT_TRUE(m_log.empty()) << m_log.front();
    auto device = m_bus.FindUsbDevice(id);
    EXPECT_NE(device, nullptr);
    if (device) {
      EXPECT_EQ(device->Open(), kvrxsim::kSimUsbOk);
    }
    return device;
  }

  void SetUp() override {
    m_bus.SetLogHook([this](const std::string& line) { m_log.push_back(line); });
  }

  std::vector<std::string> m_log;
  kvrxsim::SimBus m_bus;
};

}  // namespace simtest
