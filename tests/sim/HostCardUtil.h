// A minimal host of the simulated PCIe host card: the driver's requests, one
// at a time, with the card's word and byte order spelt out here, apart from
// the simulator's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimTestUtil.h"

namespace simtest {

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) { return LoadLE32(p) | (uint64_t{LoadLE32(p + 4)} << 32); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class CardHost {
 public:
  explicit CardHost(std::shared_ptr<kvrxsim::SimHostCard> card) : m_card(std::move(card)) {}
  kvrxsim::SimHostCard& Card() { return *m_card; }

  int Request(uint32_t code, const Bytes& in, Bytes* out, uint32_t* returned = nullptr, uint32_t timeoutMs = 1000) {
    uint32_t n = 0;
    const int r = m_card->Request(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                                  out == nullptr || out->empty() ? nullptr : out->data(),
                                  out == nullptr ? 0 : static_cast<uint32_t>(out->size()), &n, timeoutMs);
    if (returned != nullptr) *returned = n;
    return r;
  }
  static Bytes Word(uint32_t v) {
    Bytes b(4);
    StoreLE32(b.data(), v);
    return b;
  }
  std::optional<uint32_t> Read(uint32_t address) {
    Bytes out(4);
    if (Request(kvrxsim::kHostCardReadRegister, Word(address), &out) != kvrxsim::kSimOk) return std::nullopt;
    return LoadLE32(out.data());
  }
  int Write(uint32_t address, uint32_t value) {
    Bytes words = Word(value);
    return Request(kvrxsim::kHostCardWriteRegister, Word(address), &words);
  }
  // A command packet as one mailbox message: the big-endian length, the
  // bytes, zeros to a whole word.
  int Send(const Bytes& packet) {
    Bytes message = Cat({BE32(static_cast<uint32_t>(packet.size())), packet});
    message.resize((message.size() + 3) / 4 * 4, 0);
    return Request(kvrxsim::kHostCardSendMessage, message, nullptr);
  }
  bool ResponseWaiting() {
    const auto status = Read(0x40);
    return status && (*status & 0x100) != 0 && (*status & 0xFFF0000) != 0;
  }
  std::optional<Bytes> Response(uint32_t maxWords = 512) {
    Bytes out(maxWords * 4);
    uint32_t n = 0;
    if (Request(kvrxsim::kHostCardGetResponse, {}, &out, &n) != kvrxsim::kSimOk) return std::nullopt;
    out.resize(n);
    return out;
  }
  // A command and its raw reply, fetched as soon as the card shows it.
  std::optional<Bytes> Exchange(const Bytes& packet) {
    if (Send(packet) != kvrxsim::kSimOk) return std::nullopt;
    if (!ResponseWaiting()) return std::nullopt;
    return Response();
  }
  std::optional<uint32_t> ReadFpga(uint8_t reg) {
    const auto reply = Exchange({0x63, reg});
    if (!reply || reply->size() < 4) return std::nullopt;
    return LoadBE32(*reply);
  }
  void SelectTop(bool top) {
    const uint32_t v = Read(0x70).value_or(0);
    Write(0x70, top ? (v | 0x8000) : (v & ~0x8000u));
  }

 private:
  std::shared_ptr<kvrxsim::SimHostCard> m_card;
};

// A bus of its own with the entries of a test.
class HostCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus.SetLogHook([this](const std::string& line) { m_log.push_back(line); });
  }
  size_t Load(const std::string& list) {
    const size_t n = m_bus.LoadFromList(list, m_state);
    EXPECT_TRUE(m_log.empty()) << m_log.front();
    return n;
  }
  std::shared_ptr<kvrxsim::SimPcieCard> CardAt(size_t i) {
    const auto cards = m_bus.HostCards();
    return i < cards.size() ? std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(cards[i]) : nullptr;
  }
  // The card's first open, as a host makes it.
  std::unique_ptr<CardHost> OpenCard(size_t i = 0) {
    auto card = CardAt(i);
    EXPECT_NE(card, nullptr);
    if (!card) return nullptr;
    EXPECT_EQ(card->Open(), kvrxsim::kSimOk);
    return std::make_unique<CardHost>(card);
  }

  std::vector<std::string> m_log;
  std::filesystem::path m_state;
  kvrxsim::SimBus m_bus;
};

}  // namespace simtest
