// The camera FPGA's SPI bridge (bus device 0x32): a control register (0x10),
// a transmit FIFO (0x12) and a receive FIFO (0x13), routed by bits 15-16 of
// FPGA register 10 to one of four flashes (ISP 2 to 5).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/SpiFlash.h"

namespace kvrxsim {

class SpiBridge final : public ViolationSink {
 public:
  static constexpr uint8_t kRegControl = 0x10;
  static constexpr uint8_t kRegTxFifo = 0x12;
  static constexpr uint8_t kRegRxFifo = 0x13;
  static constexpr uint32_t kTargetShift = 15;
  static constexpr uint32_t kTargetMask = 0x18000;
  static constexpr size_t kTxFifoSize = 1024;
  static constexpr size_t kRxFifoSize = 1024;
  static constexpr uint32_t kMaxFifoRead = 260;

  // Options read: flashpage=US, flasherase=MS, flashfault=busy|noprogram|emptyfifo.
  SpiBridge(const DeviceConfig& config, std::filesystem::path stateFolder);
  ~SpiBridge() override;

  // Where the transaction goes and how the FPGA clocks reads in.
  struct Route {
    uint32_t configRegister = 0;  // FPGA register 10
    bool shiftedReads = false;    // 0x03 reads come in one byte early (ISP 2 only)
    bool isp4Muxed = true;        // false: ISP 4 reaches nothing (an XTB board with its mux away)
  };
  // A packet of device 0x32; reads have a reply. false in handled: not a bridge packet form.
  std::optional<std::vector<uint8_t>> Packet(bool read, const uint8_t* data, size_t length, const Route& route,
                                             bool& handled);

  SpiFlash& Flash(uint8_t isp);  // 2 to 5
  std::vector<FlashViolation> Violations() const;
  void ClearViolations();
  void SetFaults(const FlashFaults& faults, bool emptyFifo);
  void Report(const FlashViolation& violation) override;

 private:
  void Run(uint32_t n, const Route& route);

  std::filesystem::path m_stateFolder;
  FlashTiming m_timing;
  FlashFaults m_faults;
  bool m_emptyFifo = false;
  uint32_t m_control = 0;
  std::vector<uint8_t> m_tx;
  std::vector<uint8_t> m_rx;
  size_t m_rxRead = 0;
  std::array<std::unique_ptr<SpiFlash>, 4> m_flashes;
  std::vector<uint8_t> m_clockIn;
  std::vector<FlashViolation> m_violations;
};

}  // namespace kvrxsim
