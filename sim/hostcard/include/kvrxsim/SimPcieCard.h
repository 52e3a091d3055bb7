// The simulated PCIe host card behind the driver requests of SimHostCard: its
// identity and versions, the card registers, the command mailbox to the camera
// on the active fibre channel, one DMA stream per channel, the traffic
// generator, the reference-frame FIFO, the two ISP engines with their SPI NOR
// flashes, and the card's own faults. Up to two SimFibreCameras sit on it
// (TOP and BOTTOM); the card reaches each through its link.
//
// Choices where the card's inner working is open:
// - Register reads of addresses the card does not model give what was last
//   written there (0 at power-up). Multi-word requests cover consecutive
//   registers.
// - Register 0x70 keeps the lane bits (0-5 BOTTOM, 8-13 TOP, bits 0 and 8 a
//   camera present) as the channels have them, whatever is written; bit 15
//   selects TOP; the other bits keep what was written (the line length).
// - A write to register 0x20 with any of the reset bits 4 to 6 clears the
//   ready bits 16-18, which come back a QSFP ready time later; an image-path
//   reset (bit 5) also drops the rest of a frame the active channel's DMA had
//   begun, so that the next DMA read starts on a frame.
// - A mailbox reply is the camera's reply bytes in memory order, padded to a
//   word; register 0x40 shows bit 0x100 and the word count in bits 16-27
//   while one waits for the active channel. A message whose length word
//   claims more bytes than it carries is dropped.
// - Each camera frame leaves the DMA padded with zeros to a multiple of 16
//   bytes; a DMA read fills its buffer across frames.
// - Register 0x1038 asks for frames the card processes (merged, corrected or
//   widened to 16 bits, with or without a TIFF header area): ProcessFrame
//   says how it makes them from the camera's frame, the thresholds of 0x1070
//   and the reference words of the FIFO.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/SimHostCard.h"

namespace kvrxsim {

class SimDevice;
class IspEngine;

enum class FibreChannel : uint8_t { Top = 0, Bottom = 1 };

// Card registers and values the simulated card models.
namespace card {
inline constexpr uint32_t kDriverId = 0x514F5231;
inline constexpr uint32_t kDriverVersion = 0x2000302;
inline constexpr uint32_t kFpgaId = 0x514F5202;
inline constexpr uint32_t kFpgaVersion = 0x2040107;         // two channels
inline constexpr uint32_t kSecondVersionWord = 0x20231107;  // register 0x1004
inline constexpr uint32_t kFirstTwoChannelVersion = 0x2030000;
inline constexpr uint32_t kDriverInfoBytes = 40;
inline constexpr uint32_t kDmaStatusBytes = 48;
inline constexpr uint32_t kMaxMessageWords = 2048;
inline constexpr uint32_t kMaxRegisterWords = 64;
inline constexpr uint32_t kMaxDmaBytes = 0x20000000;

inline constexpr uint32_t kRegQsfp = 0x20;
inline constexpr uint32_t kRegMailbox = 0x40;
inline constexpr uint32_t kRegPixelLine = 0x60;
inline constexpr uint32_t kRegPixelFrame = 0x64;
inline constexpr uint32_t kRegChannel = 0x70;
inline constexpr uint32_t kRegWaterMarks = 0xA0;
inline constexpr uint32_t kRegTrafficOptions = 0xA4;
inline constexpr uint32_t kRegFrameSize = 0xA8;
inline constexpr uint32_t kRegTrafficControl = 0xB0;
inline constexpr uint32_t kRegTrafficCount = 0xB4;
inline constexpr uint32_t kRegTrafficStart = 0xB8;
inline constexpr uint32_t kRegTrafficDelay = 0xBC;
inline constexpr uint32_t kRegTemperature = 0xC0;
inline constexpr uint32_t kRegSecondVersion = 0x1004;
inline constexpr uint32_t kRegMergeControl = 0x1038;
inline constexpr uint32_t kRegFifoStart = 0x1040;
inline constexpr uint32_t kRegFifoBytes = 0x1044;
inline constexpr uint32_t kRegFifoLoad = 0x1048;
inline constexpr uint32_t kRegFifoStatus = 0x104C;
inline constexpr uint32_t kRegFifoPort = 0x1050;
inline constexpr uint32_t kRegMergeThresholds = 0x1070;
inline constexpr uint32_t kRegReferenceOffset = 0x1074;
inline constexpr uint32_t kRegTemperature2 = 0x10C0;

inline constexpr uint32_t kQsfpReady = 0x70000;   // 0x20 bits 16-18
inline constexpr uint32_t kQsfpLanes = 0xF80000;  // 0x20 bits 19-23
inline constexpr uint32_t kMailboxBusy = 0x400;
inline constexpr uint32_t kMailboxResponse = 0x100;
inline constexpr uint32_t kChannelTopActive = 0x8000;
inline constexpr uint32_t kTopLanes = 0x3F00;
inline constexpr uint32_t kBottomLanes = 0x3F;
inline constexpr uint32_t kMergeControlPowerUp = 0x01;
// 0x1070 at power-up: largest difference 128 << 16, high-gain threshold 3700.
inline constexpr uint32_t kMergeThresholdsPowerUp = 128u << 16 | 3700u;
}  // namespace card

class SimPcieCard final : public SimHostCard, public std::enable_shared_from_this<SimPcieCard> {
 public:
  // stateFolder empty: the flashes live in memory only.
  SimPcieCard(uint32_t index, const std::filesystem::path& stateFolder);
  ~SimPcieCard() override;

  // SimHostCard.
  uint32_t Index() const override { return m_index; }
  const std::string& Path() const override { return m_path; }
  int Open() override;
  void Close() override;
  int Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned,
              uint32_t timeoutMs) override;
  void CancelRequests() override;
  size_t DmaBytesWaiting(bool top) override;
  void SetDmaArrivalListener(bool top, std::function<void()> listener) override;

  // Card options of a KVRX_SIMULATION entry (hostfpga=, drvid=, ...); the
  // entries of one card may share them out. Unknown keys are left alone.
  void ApplyOptions(const DeviceConfig& config);
  // Options that belong to a card rather than a camera.
  static bool IsCardOption(const std::string& key);

  // The bus side: a camera plugged on a channel, and the channel a new camera
  // without channel= takes (TOP first); false when none is free.
  bool FreeChannel(FibreChannel* channel) const;
  bool Attach(FibreChannel channel, const std::shared_ptr<SimDevice>& camera, bool lanesUp);
  // The camera of a channel while it is plugged, else null.
  std::shared_ptr<SimDevice> Camera(FibreChannel channel) const;

  // Removal: every request from now on fails with kSimErrorNoDevice, waiting
  // ones included, and the card can no longer be opened.
  void Remove();
  bool IsRemoved() const { return m_removed; }

  // Test access, no traffic.
  uint32_t OpenCount() const;
  uint32_t FpgaVersion() const;
  uint32_t PeekRegister(uint32_t address);
  void PokeRegister(uint32_t address, uint32_t value);
  FibreChannel ActiveChannel() const;
  // DMA reads under way on the channel (their channel taken, waiting or copying).
  uint32_t DmaReaders(FibreChannel channel) const;
  void SetLanesUp(FibreChannel channel, bool up);
  // 0xC0 and 0x10C0, in signed tenths of a degree.
  void SetTemperatures(int32_t first, int32_t second);
  // The words the reference FIFO took since its load was last enabled.
  std::vector<uint32_t> ReferenceWords() const;
  uint32_t DroppedMessages() const;
  // Bytes a DMA read of the channel could take now without waiting.
  size_t DmaBytesWaiting(FibreChannel channel);
  IspEngine& Isp(uint32_t device);

  // Card faults. Each call adds to what is armed; ClearFaults disarms all.
  // The next count requests with this code fail with the positive OS error
  // code osError.
  void FailRequests(uint32_t code, int osError, uint32_t count = 1);
  // The card goes away when the n-th next request arrives (n >= 1); that
  // request already fails.
  void RemoveAfterRequests(uint32_t n);
  // Every DMA piece delivers at most maxBytes and ends there, as one whose
  // time ran out (0: no limit).
  void SplitDma(uint32_t maxBytes);
  // Register 0x40 shows a message in transfer (bit 0x400) this long after
  // each message (default 0).
  void SetMailboxTransferMs(uint32_t ms);
  // The reference FIFO's status stays above 0xFFFF.
  void StickFifo(bool stuck);
  // DMA delivers nothing until released: reads wait out their time.
  void StallDma(bool stalled);
  // The card's open is refused as held elsewhere.
  void RefuseOpens(bool busy);
  // Ready bits of 0x20 come back qsfpReadyMs after a reset (default 10;
  // never when stuck); lanes come back lanesUpMs after the data channel's
  // 0x40 <- 0x200 (default 50) and go down at once after 0x2C0 (never when
  // downStuck).
  void SetQsfpTiming(uint32_t qsfpReadyMs, bool qsfpStuck);
  void SetDataChannelTiming(uint32_t lanesUpMs, bool downStuck);
  void ClearFaults();

 private:
  struct Channel;
  int AdmitRequest(uint32_t code, bool paramsValid, bool* pFault);
  int DoRegisterRead(uint32_t address, uint8_t* out, uint32_t outLength, uint32_t* returned);
  int DoRegisterWrite(uint32_t address, const uint8_t* words, uint32_t length);
  int DoFifoWrite(uint32_t port, const uint8_t* words, uint32_t length);
  int DoSendMessage(const uint8_t* words, uint32_t length);
  int DoGetResponse(uint8_t* out, uint32_t outLength, uint32_t* returned);
  int DoDmaRead(uint8_t* out, uint32_t length, uint32_t* returned, uint32_t timeoutMs);
  int DoDmaStatus(uint8_t* out, uint32_t outLength, uint32_t* returned);
  uint32_t ReadLocked(uint32_t address);
  void WriteLocked(uint32_t address, uint32_t value);
  uint32_t ChannelStatusLocked() const;
  uint32_t QsfpStatusLocked() const;
  bool LanesUpLocked(const Channel& channel) const;
  bool TwoChannels() const { return m_fpgaVersion >= card::kFirstTwoChannelVersion; }
  Channel& ActiveLocked();
  // Pulls a due reply of the channel's camera into its mailbox.
  void PollResponseLocked(Channel& channel);
  void StartTrafficLocked(uint32_t control);
  // Puts the next frame the card makes itself for this channel into its
  // stage; false when there is none.
  bool StageNextFrame(Channel& channel);
  // An image-path reset: the rest of a frame begun is dropped.
  void DropPartialFrame(Channel& channel);
  // Register 0x1038 asks for frames the card processes (merged or widened).
  bool HostProcessingLocked() const;
  void ProcessFrame(Channel& channel, SimDevice& camera);
  void WakeDma();
  void NotifyArrival(Channel& channel);

  const uint32_t m_index;
  const std::string m_path;

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;  // DMA waits for a stall's end, a cancel or a removal
  std::atomic<bool> m_removed{false};
  std::atomic<uint64_t> m_cancelGeneration{0};
  uint32_t m_openCount = 0;

  uint32_t m_driverId = card::kDriverId;
  uint32_t m_driverVersion = card::kDriverVersion;
  uint32_t m_fpgaId = card::kFpgaId;
  uint32_t m_fpgaVersion = card::kFpgaVersion;
  uint32_t m_secondVersion = card::kSecondVersionWord;

  std::vector<std::pair<uint32_t, uint32_t>> m_plainRegisters;  // address, value
  uint32_t m_qsfpControl = 0;
  uint64_t m_qsfpReadyAtMs = 0;
  uint32_t m_qsfpReadyMs = 10;
  bool m_qsfpStuck = false;
  bool m_dataChannelDown = false;
  uint64_t m_lanesBackAtMs = 0;
  uint32_t m_lanesUpMs = 50;
  bool m_lanesDownStuck = false;
  uint32_t m_mailboxControl = 0;
  uint64_t m_mailboxBusyUntilMs = 0;
  uint32_t m_mailboxTransferMs = 0;
  uint32_t m_channelWritten = card::kChannelTopActive;
  uint32_t m_mergeControl = card::kMergeControlPowerUp;
  uint32_t m_mergeThresholds = card::kMergeThresholdsPowerUp;
  int32_t m_temperature = 452;
  int32_t m_temperature2 = 387;
  uint32_t m_droppedMessages = 0;

  std::vector<uint32_t> m_fifoWords;
  uint32_t m_fifoBytes = 0;
  bool m_fifoLoad = false;
  bool m_fifoStuck = false;

  bool m_trafficRunning = false;
  uint32_t m_trafficLeft = 0;
  uint32_t m_trafficBytes = 0;
  uint32_t m_trafficStart = 0;
  uint32_t m_trafficFrame = 0;

  std::unique_ptr<Channel> m_channels[2];
  std::unique_ptr<IspEngine> m_isp[2];

  // DMA status of the last DMA read.
  uint64_t m_dmaBytes = 0;
  uint64_t m_dmaMicros = 0;
  uint32_t m_dmaStatus = 0;
  uint32_t m_dmaDescriptors = 0;

  struct RequestFault {
    uint32_t code;
    int osError;
    uint32_t count;
  };
  std::vector<RequestFault> m_requestFaults;
  uint32_t m_removeCountdown = 0;
  uint32_t m_dmaSplit = 0;
  bool m_dmaStalled = false;
  bool m_refuseOpens = false;
};

}  // namespace kvrxsim
