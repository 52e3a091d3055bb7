// The configuration a simulated camera stores in its EEPROM at 0x38000, and
// the command-processor answers the camera derives from it: the stored size
// and the register lists of each mode and of start-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvrxsim/Models.h"

namespace kvrxsim::config {

using Entry = std::array<uint8_t, 16>;  // device id, register, value, mask (BE32 each)

// The image a camera of this model leaves the factory with: DeviceInfo of the
// model's facts, its readout modes with their register settings, and a
// start-up list of its own. With binningModes the modes are instead a set of
// binning modes whose FPGA register 0x0A entries (bits 19-26 the bin factors)
// are in turn wrong, missing and right, under several spellings of the name.
std::vector<uint8_t> FactoryImage(const ModelInfo& model, uint32_t deviceType, std::string_view serial,
                                  uint32_t rowScanTimeNs, bool binningModes = false);

// Answers from the store's bytes at the configuration offset (which may run
// on past the image). Without a well-formed image: total 0 unless the header
// carries the magic (its total is answered as it stands), and empty lists.
uint32_t StoredTotal(const std::vector<uint8_t>& area);
// The modes of the image's first Modes section in order: none without a
// well-formed image, an empty list when it holds no mode or a record that
// does not fit.
struct StoredModeList {
  std::string name;
  std::vector<Entry> entries;
};
std::optional<std::vector<StoredModeList>> StoredModes(const std::vector<uint8_t>& area);
std::vector<Entry> ModeEntries(const std::vector<uint8_t>& area, uint32_t mode);
std::vector<Entry> StartupEntries(const std::vector<uint8_t>& area);

}  // namespace kvrxsim::config
