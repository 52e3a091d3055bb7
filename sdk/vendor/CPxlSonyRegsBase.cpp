/*
 * Reads and writes the registers of a camera's controller, sensor and FPGA through the PxL
 * library. Controller registers and device commands travel in packets; sensor registers are
 * reached by block transfers to a few 16-bit camera addresses that hold address, data and control;
 * FPGA registers use private commands. ReadRegister and WriteRegister choose the route by device
 * number, and the RMW methods merge bits on top of them. No lock is taken here, and a sensor
 * access takes several transfers, so accesses to one camera must not interleave.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "ByteOrder.h"
#include "Clock.h"
#include "IPxlRegsAccessor.h"
#include "Log.h"

namespace {
constexpr uint32_t CMD_SEND_RECEIVE = 0x8005;
constexpr uint32_t CMD_WRITE = 0x8006;
constexpr uint32_t CMD_BLOCK_WRITE_BYTES = 0x7006;
constexpr uint32_t CMD_BLOCK_WRITE_16 = 0x7007;
constexpr uint32_t CMD_BLOCK_WRITE_32 = 0x7008;
constexpr uint32_t CMD_BLOCK_READ = 0x7003;
constexpr uint32_t PACKET_HEADER = 16;
constexpr uint32_t BLOCK_HEADER = 24;
constexpr uint32_t BLOCK_READ_REQUEST = 28;
constexpr uint32_t BLOCK_STATUS_PENDING = 0xFFFFFFFFu;

// Gives the next multiple of four: 21 becomes 24, and 24 stays.
constexpr uint32_t RoundUp4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

// Only the low eight bits of the device number count, and they are doubled: 0x50 becomes 0xA0.
constexpr uint32_t Target(uint32_t uiDevice) { return (uiDevice & 0xFF) * 2; }

void Pause(uint32_t ms) { kvrx::Clock().SleepMs(ms); }

// Only negative results are errors; a positive code from the library passes as success.
bool Failed(int32_t result) { return result < 0; }

// Takes the masked bits from the new value and the others from the old one: old 0x1234, value 0xFF
// and mask 0x0F give 0x123F.
uint32_t Merge(uint32_t uiOld, uint32_t uiValue, uint32_t uiMask) { return (uiValue & uiMask) | (uiOld & ~uiMask); }
}  // namespace

CPxlSonyRegsBase::CPxlSonyRegsBase(uint32_t uiSensorDevice) : m_uiSensorDevice(uiSensorDevice) {}

// ---- Packets ----------------------------------------------------------------------------

int CPxlSonyRegsBase::ExchangePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pSend, uint32_t uiSendLength,
                                     uint8_t* pReceive, uint32_t uiReceiveLength) {
  if ((uiSendLength != 0 && pSend == nullptr) || (uiReceiveLength != 0 && pReceive == nullptr)) {
    return -1;
  }
  // Request and reply share one buffer: header, sent bytes, then room for the received ones.
  // Sending 4 and receiving 4 takes 16 + 4 + 4 = 24 bytes. The sum is made in 64 bits so that
  // large lengths cannot wrap past the limit check.
  const uint64_t size = RoundUp4(uint64_t{PACKET_HEADER} + uiSendLength + uiReceiveLength);
  if (size > PXL_MAX_PACKET_SIZE) {
    return -1;
  }
  std::vector<uint8_t> packet(size, 0);
  kvrx::StoreLE32(&packet[0], CMD_SEND_RECEIVE);
  kvrx::StoreLE32(&packet[4], Target(uiDevice));
  kvrx::StoreLE32(&packet[8], uiSendLength);
  kvrx::StoreLE32(&packet[12], uiReceiveLength);
  if (uiSendLength != 0) {
    std::memcpy(&packet[PACKET_HEADER], pSend, uiSendLength);
  }
  if (Failed(PxLCameraWrite(h, static_cast<uint32_t>(size), packet.data()))) {
    return -1;
  }
  // Gives the camera time to act on the request before the reply is fetched.
  Pause(PACKET_PAUSE_MS);
  if (Failed(PxLCameraRead(h, static_cast<uint32_t>(size), packet.data()))) {
    return -1;
  }
  // The reply's receive-length word says how many bytes the camera put in
  // the room; fewer than asked is no answer.
  if (kvrx::LoadLE32(&packet[12]) < uiReceiveLength) {
    return -1;
  }
  if (uiReceiveLength != 0) {
    // The reply keeps the layout of the request, so the received data begins after the sent bytes,
    // at offset 20 when 4 were sent.
    std::memcpy(pReceive, &packet[PACKET_HEADER + uiSendLength], uiReceiveLength);
  }
  return 0;
}

// Sends without fetching a reply, so 0 means only that the library accepted the packet, not that
// the device acted on it.
int CPxlSonyRegsBase::WritePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pData, uint32_t uiLength) {
  if (uiLength != 0 && pData == nullptr) {
    return -1;
  }
  const uint64_t size = RoundUp4(uint64_t{PACKET_HEADER} + uiLength);
  if (size > PXL_MAX_PACKET_SIZE) {
    return -1;
  }
  std::vector<uint8_t> packet(size, 0);
  kvrx::StoreLE32(&packet[0], CMD_WRITE);
  kvrx::StoreLE32(&packet[4], Target(uiDevice));
  kvrx::StoreLE32(&packet[8], uiLength);
  if (uiLength != 0) {
    std::memcpy(&packet[PACKET_HEADER], pData, uiLength);
  }
  const int32_t result = PxLCameraWrite(h, static_cast<uint32_t>(size), packet.data());
  // The pause comes before the result is looked at, so a following packet keeps its distance after
  // a failed write too.
  Pause(PACKET_PAUSE_MS);
  return Failed(result) ? -1 : 0;
}

int CPxlSonyRegsBase::BlockWrite(PXL_HANDLE h, uint32_t uiAddress, const uint8_t* pData, uint32_t uiSize) {
  if (pData == nullptr && uiSize != 0) {
    return -1;
  }
  // The command follows from the whole size, not from the chunk: 4 bytes go as one 32-bit write, 2
  // as one 16-bit write, and any other size as bytes.
  const uint32_t command =
      uiSize == 4 ? CMD_BLOCK_WRITE_32 : (uiSize == 2 ? CMD_BLOCK_WRITE_16 : CMD_BLOCK_WRITE_BYTES);
  // The 4 spare bytes leave room for rounding the transfer up to a multiple of four.
  uint8_t packet[BLOCK_HEADER + BLOCK_CHUNK_MAX + 4];
  uint8_t reply[BLOCK_REPLY_SIZE];
  uint32_t sent = 0;
  while (sent < uiSize) {
    const uint32_t chunk = std::min(uiSize - sent, BLOCK_CHUNK_MAX);
    std::memset(packet, 0, sizeof(packet));
    kvrx::StoreLE32(&packet[0], command);
    // This word holds the exact length while the transfer itself is rounded up: a chunk of 2 is
    // announced as 26 bytes and sent as 28, the last two being zero.
    kvrx::StoreLE32(&packet[4], BLOCK_HEADER + chunk);
    kvrx::StoreLE32(&packet[8], 1);
    // Goes out as pending. In the reply the same word must be 0, or the chunk counts as not done.
    kvrx::StoreLE32(&packet[12], BLOCK_STATUS_PENDING);
    kvrx::StoreLE32(&packet[16], uiAddress + sent);
    kvrx::StoreLE32(&packet[20], chunk);
    std::memcpy(&packet[BLOCK_HEADER], pData + sent, chunk);
    if (Failed(PxLCameraWrite(h, RoundUp4(BLOCK_HEADER + chunk), packet)) ||
        Failed(PxLCameraRead(h, BLOCK_REPLY_SIZE, reply))) {
      // Chunks sent before the failure stay written; nothing is rolled back.
      return -1;
    }
    // A chunk the camera did not finish leaves the rest unwritten.
    if (kvrx::LoadLE32(&reply[12]) != 0) {
      return -1;
    }
    sent += chunk;
  }
  return 0;
}

int CPxlSonyRegsBase::BlockRead(PXL_HANDLE h, uint32_t uiAddress, uint8_t* pData, uint32_t uiSize) {
  if (pData == nullptr && uiSize != 0) {
    return -1;
  }
  uint8_t packet[BLOCK_READ_REQUEST];
  uint8_t reply[BLOCK_REPLY_SIZE];
  uint32_t received = 0;
  // Each round asks for one chunk and waits for its reply. A size of 0 sends nothing and succeeds,
  // and after a failure pData may already hold the earlier chunks.
  while (received < uiSize) {
    const uint32_t chunk = std::min(uiSize - received, BLOCK_CHUNK_MAX);
    std::memset(packet, 0, sizeof(packet));
    kvrx::StoreLE32(&packet[0], CMD_BLOCK_READ);
    kvrx::StoreLE32(&packet[4], BLOCK_READ_REQUEST);
    kvrx::StoreLE32(&packet[8], 1);
    kvrx::StoreLE32(&packet[12], BLOCK_STATUS_PENDING);
    kvrx::StoreLE32(&packet[16], uiAddress + received);
    kvrx::StoreLE32(&packet[20], chunk);
    if (Failed(PxLCameraWrite(h, BLOCK_READ_REQUEST, packet)) || Failed(PxLCameraRead(h, BLOCK_REPLY_SIZE, reply))) {
      return -1;
    }
    if (kvrx::LoadLE32(&reply[12]) != 0) {
      return -1;
    }
    // The data follows a header of the same 24 bytes as in a write, so BLOCK_REPLY_SIZE must cover
    // that header plus the largest chunk.
    std::memcpy(pData + received, &reply[BLOCK_HEADER], chunk);
    received += chunk;
  }
  return 0;
}

// Keeps only the low 16 bits of the value and sends them low byte first: 0x12345 is written as 45
// 23.
int CPxlSonyRegsBase::Write16(PXL_HANDLE h, uint32_t uiAddress, uint32_t uiValue) {
  uint8_t data[2];
  kvrx::StoreLE16(data, static_cast<uint16_t>(uiValue));
  return BlockWrite(h, uiAddress, data, sizeof(data));
}

// pValue must not be null here; SensorRead passes a local variable. It is left untouched on
// failure.
int CPxlSonyRegsBase::Read16(PXL_HANDLE h, uint32_t uiAddress, uint32_t* pValue) {
  uint8_t data[2] = {};
  if (BlockRead(h, uiAddress, data, sizeof(data)) != 0) {
    return -1;
  }
  *pValue = kvrx::LoadLE16(data);
  return 0;
}

// ---- Sensor -----------------------------------------------------------------------------

int CPxlSonyRegsBase::SensorRead(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) {
    return -1;
  }
  // Device 0 has 16-bit register numbers; every other device has 8-bit ones and carries its own
  // number in the control word.
  const bool b8BitAddress = uiDevice != 0;
  // The 8-bit address field would cut a larger register to another one.
  if ((b8BitAddress && uiReg > 0xFF) || uiReg > 0xFFFF) {
    return -1;
  }
  // SensorWrite returns without waiting after its last transfer, so each access starts with a
  // pause that lets the previous one settle.
  Pause(SENSOR_PAUSE_MS);
  uint32_t value = 0;
  if (b8BitAddress) {
    // The register number sits in the upper byte of the address word, so register 0x12 is written
    // as 0x1200. The control word must come second, when the address is already in place.
    if (Write16(h, SENSOR_ADDRESS, uiReg << 8) != 0 || Write16(h, SENSOR_CONTROL, uiDevice | 0x2080) != 0) {
      return -1;
    }
    Pause(SENSOR_PAUSE_MS);
    if (Read16(h, SENSOR_DATA, &value) != 0) {
      return -1;
    }
    // Only the lower byte is the register's value for these devices.
    value &= 0xFF;
  } else {
    if (Write16(h, SENSOR_ADDRESS, uiReg) != 0 || Write16(h, SENSOR_CONTROL, 0x0280) != 0) {
      return -1;
    }
    Pause(SENSOR_PAUSE_MS);
    // The 16-bit path finds its result at another address than the 8-bit path, so the two reads
    // cannot share one constant.
    if (Read16(h, SENSOR_RESULT16, &value) != 0) {
      return -1;
    }
  }
  *pValue = value;
  return 0;
}

int CPxlSonyRegsBase::SensorWrite(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) {
  const bool b8BitAddress = uiDevice != 0;
  if ((b8BitAddress && uiReg > 0xFF) || uiReg > 0xFFFF) {
    return -1;
  }
  Pause(SENSOR_PAUSE_MS);
  if (b8BitAddress) {
    // Register and value share one word: register 0x12 with value 0x34 gives 0x1234. Value bits
    // above the eighth are cut off.
    if (Write16(h, SENSOR_ADDRESS, ((uiReg << 8) | (uiValue & 0xFF)) & 0xFFFF) != 0 ||
        Write16(h, SENSOR_CONTROL, uiDevice | 0x1000) != 0) {
      return -1;
    }
    return 0;
  }
  // Address and data must both be in place before the control word is written. Nothing is read
  // back, so 0 means that the transfers succeeded.
  if (Write16(h, SENSOR_ADDRESS, uiReg) != 0 || Write16(h, SENSOR_DATA, uiValue) != 0 ||
      Write16(h, SENSOR_CONTROL, 0x0181) != 0) {
    return -1;
  }
  return 0;
}

// Joins two neighbouring 8-bit registers, the lower one holding the low byte: 0x34 and 0x12 give
// 0x1234. The two reads are separate, so a value that changes in between can come out mixed.
int CPxlSonyRegsBase::ReadSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (pValue == nullptr || SensorRead(h, uiDevice, uiReg, &low) != 0 ||
      SensorRead(h, uiDevice, uiReg + 1, &high) != 0) {
    return -1;
  }
  *pValue = (low & 0xFF) | ((high & 0xFF) << 8);
  return 0;
}

// The low byte goes first. If the second write fails, the sensor is left with the new low byte and
// the old high one.
int CPxlSonyRegsBase::WriteSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) {
  if (SensorWrite(h, uiDevice, uiReg, uiValue & 0xFF) != 0 ||
      SensorWrite(h, uiDevice, uiReg + 1, (uiValue >> 8) & 0xFF) != 0) {
    return -1;
  }
  return 0;
}

// Writes the whole register without reading it first, so any other bits in it are replaced.
int CPxlSonyRegsBase::SetLongExposureMode(PXL_HANDLE h, bool bEnable) {
  return SensorWrite(h, m_uiSensorDevice, SENSOR_LONG_EXPOSURE_REG, bEnable ? 2 : 4);
}

// ---- Registers by device ----------------------------------------------------------------

int CPxlSonyRegsBase::ReadRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) {
  if (uiDevice == DEVICE_CONTROLLER || uiDevice == DEVICE_BOOTLOADER) {
    return ReadControllerRegister(h, uiReg, pValue);
  }
  return SensorRead(h, uiDevice, uiReg, pValue);
}

int CPxlSonyRegsBase::WriteRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) {
  if (uiDevice == DEVICE_CONTROLLER) {
    return WriteControllerRegister(h, uiReg, uiValue);
  }
  return SensorWrite(h, uiDevice, uiReg, uiValue);
}

// Returns -2 when the old value cannot be read, in which case nothing was written, and -1 when the
// write itself fails.
int CPxlSonyRegsBase::RMWRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  if (uiMask == 0xFFFFFFFFu || uiMask == 0xFFFFu) {
    return WriteRegister(h, uiDevice, uiReg, uiValue);
  }
  uint32_t old = 0;
  if (ReadRegister(h, uiDevice, uiReg, &old) != 0) {
    return -2;
  }
  const uint32_t merged = Merge(old, uiValue, uiMask);
  // An unchanged value is not written again, which saves the transfer and its pauses.
  return merged == old ? 0 : WriteRegister(h, uiDevice, uiReg, merged);
}

// Every device other than the bootloader succeeds without any traffic.
int CPxlSonyRegsBase::SendDeviceControl(PXL_HANDLE h, uint32_t uiDevice, uint32_t /*uiIgnored*/) {
  return uiDevice == DEVICE_BOOTLOADER ? SendDeviceCommand(h, DEVICE_BOOTLOADER) : 0;
}

// ---- Controller -------------------------------------------------------------------------

int CPxlSonyRegsBase::ReadControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) {
    return -1;
  }
  uint8_t request[4];
  uint8_t reply[4] = {};
  // The register number and its value travel high byte first, unlike the little-endian words of
  // the packet header: 0x12345678 is sent as 12 34 56 78.
  kvrx::StoreBE32(request, uiReg);
  if (ExchangePacket(h, DEVICE_CONTROLLER, request, sizeof(request), reply, sizeof(reply)) != 0) {
    return -1;
  }
  *pValue = kvrx::LoadBE32(reply);
  return 0;
}

int CPxlSonyRegsBase::WriteControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) {
  // The register number fills the first four bytes and the value the last four, in one packet of
  // 16 + 8 = 24 bytes.
  uint8_t data[8];
  kvrx::StoreBE32(data, uiReg);
  kvrx::StoreBE32(data + 4, uiValue);
  return WritePacket(h, DEVICE_CONTROLLER, data, sizeof(data));
}

int CPxlSonyRegsBase::RMWControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  // Only a full 32-bit mask skips the read. A mask of 0xFFFF is merged, so the upper half of the
  // register survives.
  if (uiMask == 0xFFFFFFFFu) {
    return WriteControllerRegister(h, uiReg, uiValue);
  }
  uint32_t old = 0;
  if (ReadControllerRegister(h, uiReg, &old) != 0) {
    return -2;
  }
  const uint32_t merged = Merge(old, uiValue, uiMask);
  return merged == old ? 0 : WriteControllerRegister(h, uiReg, merged);
}

int CPxlSonyRegsBase::SendDeviceCommand(PXL_HANDLE h, uint32_t uiDevice) {
  // A packet without data is the header alone, so the target word is what tells the device it is
  // meant.
  return WritePacket(h, uiDevice, nullptr, 0);
}

// ---- FPGA -------------------------------------------------------------------------------

int CPxlSonyRegsBase::ReadFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) {
    return -1;
  }
  // The same record carries the request out and the answer back: command at offset 0, register at
  // 4 and value at 8, all little-endian.
  uint8_t record[PXL_PRIVATE_CMD_SIZE] = {};
  kvrx::StoreLE32(&record[0], PXL_PRIVATE_READ_FPGA);
  kvrx::StoreLE32(&record[4], uiReg);
  if (Failed(PxLPrivateCmd(h, PXL_PRIVATE_CMD_SIZE, record))) {
    return -1;
  }
  *pValue = kvrx::LoadLE32(&record[8]);
  return 0;
}

int CPxlSonyRegsBase::WriteFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) {
  uint8_t record[PXL_PRIVATE_CMD_SIZE] = {};
  kvrx::StoreLE32(&record[0], PXL_PRIVATE_WRITE_FPGA);
  kvrx::StoreLE32(&record[4], uiReg);
  kvrx::StoreLE32(&record[8], uiValue);
  if (Failed(PxLPrivateCmd(h, PXL_PRIVATE_CMD_SIZE, record))) {
    uint32_t readBack = 0;
    ReadFpgaRegister(h, uiReg, &readBack);
    return -1;
  }
  return 0;
}

// Follows the same rules as RMWControllerRegister, including -2 for a failed read and no write
// when nothing changes.
int CPxlSonyRegsBase::RMWFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  if (uiMask == 0xFFFFFFFFu) {
    return WriteFpgaRegister(h, uiReg, uiValue);
  }
  uint32_t old = 0;
  if (ReadFpgaRegister(h, uiReg, &old) != 0) {
    return -2;
  }
  const uint32_t merged = Merge(old, uiValue, uiMask);
  return merged == old ? 0 : WriteFpgaRegister(h, uiReg, merged);
}

uint32_t CPxlSonyRegsBase::GetSupportedDepthMask() { return 0x0A00; }

// Maps the requested depth to one the sensor delivers: 8 becomes 10 and 16 becomes 12. Any other
// number, such as 14, comes back unchanged, so the result is not proof of a supported depth.
int CPxlSonyRegsBase::GetSensorBitDepth(int iBits) {
  if (iBits == 8 || iBits == 10) {
    return 10;
  }
  if (iBits == 12 || iBits == 16) {
    return 12;
  }
  return iBits;
}

// ---- Factory ----------------------------------------------------------------------------

std::unique_ptr<IPxlRegsAccessor> CreatePxlRegsAccessor(const char* pModel) {
  if (pModel == nullptr) {
    return nullptr;
  }
  // Only the start of the name is compared, with case, so text after the number does not matter.
  // No prefix here begins another, so the order of the tests is free. Null means an unknown model
  // or a failed allocation.
  const std::string_view model(pModel);
  if (model.starts_with("ZUTE VQ 183")) {
    return std::unique_ptr<IPxlRegsAccessor>(new (std::nothrow) CPxlRegsIMX183());
  }
  if (model.starts_with("ZUTE VQ 420")) {
    return std::unique_ptr<IPxlRegsAccessor>(new (std::nothrow) CPxlRegsIMX420());
  }
  if (model.starts_with("ZUTE VQ 428")) {
    return std::unique_ptr<IPxlRegsAccessor>(new (std::nothrow) CPxlRegsIMX428());
  }
  return nullptr;
}
