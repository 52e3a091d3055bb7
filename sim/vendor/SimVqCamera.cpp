/*
 * Simulates a camera that a host drives through calls instead of USB transfers: features are read
 * and set, packets written and their replies read back, frames produced on request. The
 * constructor fills a feature table, controller registers, a serial store and a boot loader from
 * the model and the entry's options. Frame shape, pixels and frame descriptor are derived from the
 * feature table, so a successful set shows in the next frame. m_mutex guards the camera state,
 * m_traceMutex the trace and m_listenerMutex the listener. Methods ending in Locked, DoWrite and
 * the controller and sensor window helpers expect m_mutex to be held.
 */
#include "kvrxsim/SimVqCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "PersistentStore.h"
#include "Wire.h"
#include "kvrxsim/Clock.h"
#include "kvrxsim/ConfigStore.h"
#include "kvrxsim/PixelPacker.h"

namespace kvrxsim {
namespace {

// Sizes and temperatures differ per model, so a host that reads one model's
// facts for another shows.
constexpr std::array<VqModel, 3> kVqModels = {{
    {"imx183", "ZUTE VQ 183", "IMX183", 5472, 3648, 0, true, 31.5f, "2.1.0.7", "1.0.4.2", 0x00020005},
    {"imx420", "ZUTE VQ 420", "IMX420", 3208, 2200, 7, false, 28.25f, "2.3.1.4", "1.1.0.3", 0x00020007},
    {"imx428", "ZUTE VQ 428", "IMX428", 3216, 2208, 7, false, 26.75f, "2.3.2.9", "1.1.2.0", 0x00030001},
}};

// Feature ids and flags of the vendor's interface.
constexpr uint32_t kExposure = 7, kGain = 8, kTemperature = 11, kTrigger = 12, kGpio = 17, kFrameRate = 18, kRoi = 19,
                   kFlip = 20, kAddressing = 21, kPixelFormat = 22, kActualFrameRate = 35, kHdr = 38;
constexpr uint32_t kAllFeatures = 0xFFFFFFFFu;
// Ids below this get a record from FeatureBlock even when the camera lacks the feature; ids from
// here on get an empty block.
constexpr uint32_t kFeatureIdLimit = 64;
constexpr uint32_t kFlagPresence = 0x01, kFlagManual = 0x02, kFlagOff = 0x10, kFlagReadOnly = 0x40;

// Descriptor offsets.
constexpr uint32_t kDescSize = 0, kDescSerial = 4, kDescExposure = 8, kDescGain = 12, kDescRate = 16,
                   kDescTemperature = 20, kDescTrigger = 24, kDescFlipH = 28, kDescFlipV = 32, kDescLeft = 420,
                   kDescTop = 424, kDescWidth = 428, kDescHeight = 432, kDescBinX = 436, kDescBinY = 440,
                   kDescMode = 444, kDescFormat = 448, kDescHdr = 452, kDescBytes = 456, kDescFrameNumber = 544,
                   kDescTime = 548;

// Info record offsets.
constexpr uint32_t kInfoVendor = 0, kInfoModel = 33, kInfoDescription = 66, kInfoSerial = 322, kInfoFirmware = 355,
                   kInfoFpga = 367, kInfoName = 379;

// Raw packet commands.
constexpr uint32_t kSendRecv = 0x8005, kWrite = 0x8006, kBlockBytes = 0x7006, kBlockWords16 = 0x7007,
                   kBlockWords32 = 0x7008, kBlockRead = 0x7003, kFfcQuery = 0x8001, kFfcSet = 0x8002;
constexpr uint32_t kMaxChunk = 356;
constexpr uint32_t kTargetController = 98 * 2, kTargetBootLoader = 86 * 2;
// The sensor window of the FPGA.
constexpr uint32_t kWindowControl = 0xD0000240, kWindowAddress = 0xD0000242, kWindowData = 0xD0000244,
                   kWindowResult16 = 0xD0000246;
// The controller's boot loader: its version byte and product id.
constexpr uint8_t kBootLoaderVersion = 0x31;
constexpr uint16_t kBootLoaderProductId = 0x0440;
constexpr uint32_t kVqDeviceType = 0x850F0000u;
// Controller register 23: bit 0x10000 while a flash write of the serial store runs.
constexpr uint32_t kRegFlashStatus = 23, kFlashBusy = 0x10000u, kFlashBusyReads = 3;
constexpr uint32_t kStartupRegisters = 17;

constexpr uint32_t kPrivateRead = 43, kPrivateWrite = 44;

// Bits per pixel of a format code. The 0 for an unknown code is what makes SetFeature refuse it,
// so a format listed here is at once accepted and has to be one that PackedPhaseLocked can pack.
uint32_t BitsOf(uint32_t format) {
  switch (format) {
    case 0:
    case 3:
      return 8;
    case 1:
      return 16;
    case 20:
      return 12;
    case 25:
      return 10;
    default:
      return 0;
  }
}

// Copies the bit pattern through memcpy, which avoids an aliasing violation, and writes it
// little-endian: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
void PutF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  wire::PutLE32(p, u);
}

uint32_t LoadLE32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Copies at most size - 1 bytes and does not write an ending zero itself. It relies on a record
// that was zeroed beforehand, so a 33-byte field takes 32 characters and stays terminated.
void PutText(uint8_t* record, uint32_t offset, uint32_t size, std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(record + offset, text.data(), n);
}

// Takes 64 bits so that a header plus two lengths from a packet cannot wrap before the rounding:
// 21 gives 24, and 24 stays 24.
uint32_t Round4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

// A module serial fixed by the entry's serial, 1,000,000 to 9,999,999.
uint32_t DefaultModuleSerial(const std::string& serial) {
  // An FNV-1a hash, whose 32-bit wrap-around is intended. The same serial thus gives the same
  // number in every run, and the remainder is at most 8,999,999, which keeps the result at seven
  // digits.
  uint32_t h = 2166136261u;
  for (char c : serial) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return 1000000u + h % 9000000u;
}

}  // namespace

// Matches the name exactly, case included. The result points into a constant table, so it stays
// valid for the whole run and nobody frees it.
const VqModel* FindVqModel(std::string_view model) {
  for (const auto& m : kVqModels) {
    if (m.model == model) return &m;
  }
  return nullptr;
}

// One entry of the feature table. limits has one inclusive minimum and maximum per parameter, and
// its size is also the largest number of values a set may pass.
struct SimVqCamera::Feature {
  uint32_t id = 0;
  uint32_t supportedFlags = 0;  // presence and the flags a set may use
  std::vector<std::pair<float, float>> limits;
  uint32_t flags = kFlagManual;
  std::vector<float> values;
};

// The packed pixels of each pattern phase for one frame shape, made when first
// needed and kept until the settings change.
struct SimVqCamera::PackedFrames {
  // Holds the settings that the packed bytes depend on. A new setting that changes pixels must
  // join this key, or frames would be served from bytes packed under the old value.
  std::vector<uint32_t> key;
  std::array<std::vector<uint8_t>, kPatternPhases> phases;
  std::array<bool, kPatternPhases> made{};
};

// Goes by its own model table, not by args.model. The core is built as an imx183 for each VQ
// model, while sensor size, temperature and versions come from the VQ entry.
std::shared_ptr<SimDevice> MakeVqFrontEnd(const FrontEndArgs& args, std::string* reason) {
  const VqModel* vq = FindVqModel(args.config.model);
  const ModelInfo* core = FindModel("imx183");
  if (vq == nullptr || core == nullptr) {
    if (reason != nullptr) *reason = "no VQ model \"" + args.config.model + "\" (imx183, imx420 or imx428)";
    return nullptr;
  }
  return std::make_shared<SimVqCamera>(args.id, args.config, *core, args.stateFolder, *vq);
}

SimVqCamera::SimVqCamera(uint32_t id, const DeviceConfig& config, const ModelInfo& coreModel,
                         const std::filesystem::path& stateFolder, const VqModel& vq)
    : SimDevice(id, DeviceKind::Vq, config, coreModel, stateFolder, LinkChannels{0x01, 0x81, 0x82}), m_vq(vq) {
  // Gives null for a missing option, so each use below leaves its default in place.
  const auto option = [&](const char* key) -> const std::string* {
    const auto it = config.options.find(key);
    return it == config.options.end() ? nullptr : &it->second;
  };
  m_cameraName = std::string(vq.cameraName);
  // Cut to 255 bytes, which is what the 256-byte name field of the info record can hold besides
  // its ending zero.
  if (const auto* name = option("name")) m_cameraName = name->substr(0, 255);
  m_moduleSerial = DefaultModuleSerial(config.serial);
  if (const auto* module = option("module")) m_moduleSerial = wire::ParseNumber(*module).value_or(m_moduleSerial);
  // The store as the factory left it: the entry's serial, or what the option says.
  std::string text = config.serial;
  uint32_t length = static_cast<uint32_t>(text.size());
  if (const auto* sb = option("sbserial")) {
    // "corrupt" stores 300 asterisks under a length of 300; another value stores no text under a
    // length of 0xFFFFFFFF. SensorBoardSerial takes lengths from 256 up as no serial, so both
    // cases read back as empty there.
    text = *sb == "corrupt" ? std::string(300, '*') : std::string();
    length = *sb == "corrupt" ? 300 : 0xFFFFFFFFu;
  }
  std::vector<uint8_t> factory(4 + text.size(), 0xFF);
  // The length goes in front as four big-endian bytes: the serial AB12 is stored as 00 00 00 04 41
  // 42 31 32.
  wire::PutBE(factory.data(), length, 4);
  std::copy(text.begin(), text.end(), factory.begin() + 4);
  // A store programmed in an earlier run is loaded instead.
  m_serialStore = std::make_unique<PersistentStore>(
      kSerialStoreSize, 0xFF, std::move(factory),
      stateFolder.empty() ? std::filesystem::path() : stateFolder / "vq-serial-store.bin");
  // The controller's flash: page 31 holds the configuration the camera left
  // the factory with, where it fits the page.
  auto image = config::FactoryImage(coreModel, kVqDeviceType, config.serial, 0);
  // An image larger than the page is left out as a whole, not cut, since half a configuration
  // would be of no use to a reader.
  if (image.size() > Stm32BootLoader::kPageSize) image.clear();
  m_bootLoader = std::make_unique<Stm32BootLoader>(
      kBootLoaderVersion, kBootLoaderProductId, std::move(image),
      stateFolder.empty() ? std::filesystem::path() : stateFolder / "stm32-flash.bin");
  // "fixed" gives ability 1, with which the flat-field state can be queried but not set; another
  // value gives 2, which allows both. Without the option the member keeps its initial value.
  if (const auto* ffc = option("ffc")) m_ffcAbility = *ffc == "fixed" ? 1 : 2;
  m_controller.SetReading(0, vq.controllerVersion);
  // Temperatures in thousandths of a degree: the heat sink in register 3, the
  // sensor in 4; fan on (14), cooler duty 42.5 % (15, tenths).
  m_controller.SetReading(3, 21500);
  // Negative readings are stored as two's complement: -5250 becomes 0xFFFFEB7E.
  m_controller.SetReading(4, static_cast<uint32_t>(-5250));
  m_controller.SetReading(14, 1);
  // The start-up set point, -15 degrees (reported in register 18 too).
  m_controller.SetReading(2, static_cast<uint32_t>(-15000));
  m_controller.SetReading(15, 425);
  // The start-up list: register 1 counts the registers from 2 on that the
  // controller restores at power-on (2 to 18, the set point to the start-up
  // value above).
  m_controller.SetReading(1, kStartupRegisters);

  const float w = static_cast<float>(vq.sensorWidth), h = static_cast<float>(vq.sensorHeight);
  // Adds one feature with its presence flag set. The limits and the start values have to be given
  // in the same parameter order, because SetFeature checks value i against limit i.
  auto add = [&](uint32_t fid, uint32_t supported, std::vector<std::pair<float, float>> limits,
                 std::vector<float> values, uint32_t flags = kFlagManual) {
    auto f = std::make_unique<Feature>();
    f->id = fid;
    f->supportedFlags = kFlagPresence | supported;
    f->limits = std::move(limits);
    f->values = std::move(values);
    f->flags = flags;
    m_features[fid] = std::move(f);
  };
  add(kExposure, kFlagManual, {{10e-6f, 60.0f}}, {0.01f});
  add(kGain, kFlagManual, {{0.0f, 24.0f}, {0.0f, 10.0f}, {0.0f, 10.0f}, {0.0f, 10.0f}, {0.0f, 1.0f}},
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  add(kTemperature, kFlagReadOnly, {{-40.0f, 80.0f}}, {vq.temperature});
  // Starts with the off flag, so TriggerType reports 0 until a set without that flag arrives.
  add(kTrigger, kFlagManual | kFlagOff, {{0, 14}, {0, 2}, {0, 1}, {0, 1000}, {0, 1000}}, {0, 0, 0, 0, 0},
      kFlagManual | kFlagOff);
  add(kGpio, kFlagManual, {{1, 4}, {0, 5}, {0, 1}, {0, 1000}, {0, 1000}, {0, 1000}}, {1, 0, 0, 0, 0, 0});
  // The rate starts switched off, so the 1,000 frames per second are not applied: with the
  // exposure of 0.01 s the frame period is 10 ms.
  add(kFrameRate, kFlagManual | kFlagOff, {{1.0f / 60.0f, 3000.0f}}, {1000.0f}, kFlagOff);
  // These limits bound the four values one by one. That left plus width and top plus height stay
  // on the sensor is checked in SetFeature.
  add(kRoi, kFlagManual, {{0, w - 8}, {0, h - 8}, {8, w}, {8, h}}, {0, 0, w, h});
  add(kFlip, kFlagManual, {{0, 1}, {0, 1}}, {0, 0});
  if (vq.symmetricBinning) {
    // With symmetric binning the first value counts for both axes. Other models carry separate
    // horizontal and vertical counts in the third and fourth values, which is where the frame code
    // reads them.
    add(kAddressing, kFlagManual, {{1, 4}, {0, 2}}, {1, 2});
  } else {
    add(kAddressing, kFlagManual, {{1, 4}, {0, 2}, {1, 4}, {1, 4}}, {1, 2, 1, 1});
  }
  add(kPixelFormat, kFlagManual, {{0, 25}}, {0});
  // The 0 is a stand-by value: GetFeature works out the rate whenever it is read.
  add(kActualFrameRate, kFlagReadOnly, {{0, 100000}}, {0});
  add(kHdr, kFlagManual, {{0, 2}}, {0});
  // Pins are numbered from 1 and kept from index 0, and the first value repeats the pin's number,
  // as a read returns it.
  for (uint32_t i = 0; i < m_gpio.size(); ++i) m_gpio[i].values = {static_cast<float>(i + 1), 0, 0, 0, 0, 0};

  // FPGA registers behind the private commands: exposure words and black
  // levels with distinct power-on values.
  const std::array<std::pair<uint32_t, uint32_t>, 8> fpga = {{{0x604AC, 640},
                                                              {0x604B0, 641},
                                                              {0x604B4, 642},
                                                              {0x6048C, 11},
                                                              {0x60490, 12},
                                                              {0x60494, 13},
                                                              {0x60498, 14},
                                                              {0x6049C, 15}}};
  for (const auto& [reg, value] : fpga) m_fpga[reg] = value;
  m_sensor[0x230] = 4;  // long exposure off
}

// Defaulted here and not in the class, because Feature and PackedFrames are complete types in this
// file alone and their owners need that to delete them.
SimVqCamera::~SimVqCamera() = default;

std::array<uint8_t, SimVqCamera::kInfoSize> SimVqCamera::InfoRecord() {
  // Zero-filled at the start, which PutText needs: the bytes it leaves alone are the ending zeros
  // of the texts.
  std::array<uint8_t, kInfoSize> r{};
  PutText(r.data(), kInfoVendor, 33, "ZUTE");
  PutText(r.data(), kInfoModel, 33, m_vq.sensorName);
  PutText(r.data(), kInfoDescription, 256, "Simulated VQ camera module");
  PutText(r.data(), kInfoSerial, 33, std::to_string(m_moduleSerial));
  PutText(r.data(), kInfoFirmware, 12, m_vq.firmware);
  PutText(r.data(), kInfoFpga, 12, m_vq.fpga);
  PutText(r.data(), kInfoName, 256, m_cameraName);
  Trace({VqTraceKind::Info, 0, 0, {}, {}, VqStatus::Ok});
  return r;
}

// ---------------------------------------------------------------------------
// Features

SimVqCamera::Feature* SimVqCamera::FindFeatureLocked(uint32_t featureId) {
  const auto it = m_features.find(featureId);
  return it == m_features.end() ? nullptr : it->second.get();
}

// Builds a little-endian block: a record count, then per feature its record size, id, flags,
// parameter count and the limit pairs as floats. Exposure asked for alone gives the count 1 and a
// record of 16 + 8 = 24 bytes with id 7, flags 3 and one pair, 28 bytes together.
std::vector<uint8_t> SimVqCamera::FeatureBlock(uint32_t featureId) {
  std::vector<uint8_t> block;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns before the trace call, so a request with such an id leaves no entry.
    if (featureId != kAllFeatures && featureId >= kFeatureIdLimit) return block;
    auto append = [&](uint32_t fid, const Feature* f) {
      const uint32_t params = f != nullptr ? static_cast<uint32_t>(f->limits.size()) : 0;
      wire::AppendLE32(block, 16 + 8 * params);
      wire::AppendLE32(block, fid);
      wire::AppendLE32(block, f != nullptr ? f->supportedFlags : 0);
      wire::AppendLE32(block, params);
      for (uint32_t i = 0; i < params; ++i) {
        uint8_t pair[8];
        PutF32(pair, f->limits[i].first);
        PutF32(pair + 4, f->limits[i].second);
        block.insert(block.end(), pair, pair + 8);
      }
    };
    wire::AppendLE32(block, featureId == kAllFeatures ? static_cast<uint32_t>(m_features.size()) : 1);
    if (featureId == kAllFeatures) {
      for (const auto& [fid, f] : m_features) append(fid, f.get());
    } else {
      // A feature the camera lacks still gets a record, 16 bytes with zero flags and no
      // parameters. The missing presence flag is how the host tells.
      append(featureId, FindFeatureLocked(featureId));
    }
  }
  Trace({VqTraceKind::Features, featureId, 0, {}, {}, VqStatus::Ok});
  return block;
}

// The exposure sets the shortest period and an active rate limit can just lengthen it. With 10 ms
// of exposure, a limit of 1,000 per second leaves 10 ms, while a limit of 50 gives 20 ms.
double SimVqCamera::FramePeriodMsLocked() const {
  const double exposure = m_features.at(kExposure)->values[0] * 1000.0;
  const Feature& rate = *m_features.at(kFrameRate);
  if ((rate.flags & kFlagOff) != 0 || rate.values[0] <= 0) return exposure;
  return std::max(exposure, 1000.0 / rate.values[0]);
}

// values is read as well as written: for the GPIO feature its first element picks the pin. On
// failure values stays untouched, but flags is still set, to 0.
VqStatus SimVqCamera::GetFeature(uint32_t featureId, uint32_t* flags, std::vector<float>* values) {
  VqStatus status = VqStatus::Ok;
  uint32_t outFlags = 0;
  std::vector<float> out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Feature* f = FindFeatureLocked(featureId);
    if (f == nullptr) {
      status = VqStatus::NotSupported;
    } else if (featureId == kGpio) {
      // The pin asked for selects the values read; an input reads its level.
      const float pin = values != nullptr && !values->empty() ? (*values)[0] : 1.0f;
      // A NaN passes the two range tests, as comparisons with it are false, but fails the
      // comparison with its own floor. The index below is therefore a whole number in range.
      if (pin < 1 || pin > static_cast<float>(m_gpio.size()) || pin != std::floor(pin)) {
        status = VqStatus::Refused;
      } else {
        const auto& p = m_gpio[static_cast<size_t>(pin) - 1];
        out.assign(p.values.begin(), p.values.end());
        outFlags = f->flags;
      }
    } else {
      // Worked out on each read, because exposure and rate limit may have changed since. The
      // exposure limit of 10 microseconds keeps the period above zero and the rate at about
      // 100,000 at most, the feature's upper limit.
      if (featureId == kActualFrameRate) f->values[0] = static_cast<float>(1000.0 / FramePeriodMsLocked());
      out = f->values;
      outFlags = f->flags;
    }
  }
  if (flags != nullptr) *flags = outFlags;
  if (values != nullptr && status == VqStatus::Ok) *values = out;
  Trace({VqTraceKind::GetFeature, featureId, outFlags, out, {}, status});
  return status;
}

// Tests run from general to special: known feature, writable with usable flags and value count,
// the rate switched off, values within limits, then the rules of the single feature. A refused set
// changes nothing, since the cases test before they store.
VqStatus SimVqCamera::SetFeature(uint32_t featureId, uint32_t flags, const std::vector<float>& in) {
  VqStatus status = VqStatus::Ok;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Feature* f = FindFeatureLocked(featureId);
    // Uses f, so it may be called just in the branches after the null test. Infinite and NaN
    // values are refused along with those outside the inclusive limits.
    auto within = [&](size_t i, float v) {
      return i < f->limits.size() && std::isfinite(v) && v >= f->limits[i].first && v <= f->limits[i].second;
    };
    auto allWithin = [&](const std::vector<float>& v) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (!within(i, v[i])) return false;
      }
      return true;
    };
    auto integral = [](float v) { return v == std::floor(v); };
    if (f == nullptr) {
      status = VqStatus::NotSupported;
    } else if ((f->supportedFlags & kFlagReadOnly) != 0 || in.empty() || in.size() > f->limits.size() ||
               (flags & ~f->supportedFlags & ~kFlagPresence) != 0 || (flags & (kFlagManual | kFlagOff)) == 0) {
      // Reached for read-only features, for no values or too many, for flags the feature does not
      // support, and when neither manual nor off is given. Exposure supports 0x03, so flags 0x02
      // pass and 0x10 is refused.
      status = VqStatus::Refused;
    } else if (featureId == kFrameRate && (flags & kFlagOff) != 0) {
      // Off: the camera runs as fast as its exposure lets it; the value is kept.
      f->flags = kFlagOff;
      // The limits are not applied here, because the rate is not used while it is off. Switching
      // it on again needs a new value, which then does go through the limit check.
      if (std::isfinite(in[0]) && in[0] > 0) f->values[0] = in[0];
    } else if (!allWithin(in)) {
      status = VqStatus::Refused;
    } else {
      switch (featureId) {
        case kExposure:
        case kFrameRate:
        case kHdr:
          // The three features share the store below, but the HDR mode must be a whole number, as
          // ShapeLocked compares it with exactly 2.
          if (featureId == kHdr && !integral(in[0])) {
            status = VqStatus::Refused;
            break;
          }
          f->values[0] = in[0];
          // For the frame rate this also clears the off flag, so setting a value switches the
          // limit on.
          f->flags = kFlagManual;
          break;
        case kGain: {
          // In steps of 0.1 dB: a value reads back as its nearest step.
          std::vector<float> v = f->values;
          // Fewer than five values may be given; the rest keep what they had. The size check above
          // keeps i inside the list. An input of 12.34 is stored as lround(123.4) / 10 = 12.3.
          for (size_t i = 0; i < in.size(); ++i) v[i] = in[i];
          v[0] = static_cast<float>(std::lround(static_cast<double>(in[0]) * 10.0)) / 10.0f;
          f->values = v;
          break;
        }
        case kTrigger:
          if (in.size() != 5 || !integral(in[0]) || !integral(in[1]) || !integral(in[2])) {
            status = VqStatus::Refused;
            break;
          }
          f->values = in;
          // The caller's flags are kept as given, so a set with the off flag stores the five
          // values and switches the trigger off at the same time.
          f->flags = flags;
          break;
        case kGpio: {
          if (in.size() != 6 || !integral(in[0]) || !integral(in[1])) {
            status = VqStatus::Refused;
            break;
          }
          // The limits hold the first value to 1 to 4 and the test above makes it whole, so the
          // index is 0 to 3. Pin settings live in m_gpio, which is also where GetFeature reads
          // them; the feature's own values stay as built.
          auto& pin = m_gpio[static_cast<size_t>(in[0]) - 1];
          std::copy(in.begin(), in.end(), pin.values.begin());
          pin.input = in[1] == 5;
          // An input reads its level (set from outside); an output pin in mode
          // 1 drives the level its polarity gives and reads it back.
          if (pin.input) {
            // Making a pin an input discards a level the caller passed in. It reads low until
            // SetGpioInput sets it.
            pin.values[3] = 0;
          } else if (in[1] == 1) {
            pin.values[3] = in[2] != 0 ? 1.0f : 0.0f;
          }
          break;
        }
        case kRoi: {
          if (in.size() != 4 || !std::all_of(in.begin(), in.end(), integral) ||
              in[0] + in[2] > static_cast<float>(m_vq.sensorWidth) ||
              in[1] + in[3] > static_cast<float>(m_vq.sensorHeight)) {
            // Each value may be within its own limit and the window still leave the sensor: on a
            // width of 5472, left 5000 goes with width 472 but not with 480.
            status = VqStatus::Refused;
            break;
          }
          f->values = in;
          break;
        }
        case kFlip:
          if (in.size() != 2 || !integral(in[0]) || !integral(in[1])) {
            status = VqStatus::Refused;
            break;
          }
          f->values = in;
          break;
        case kAddressing: {
          // The limits allow modes 0 to 2, and mode 1 is sorted out here.
          const bool modeOk = in.size() >= 2 && (in[1] == 0 || in[1] == 2);
          const bool countOk = m_vq.symmetricBinning ? in.size() == 2 : (in.size() == 2 || in.size() == 4);
          if (!modeOk || !countOk || !std::all_of(in.begin(), in.end(), integral)) {
            status = VqStatus::Refused;
            break;
          }
          if (m_vq.symmetricBinning) {
            f->values = in;
          } else if (in.size() == 2) {
            // The short form bins both axes alike: {2, 0} is stored as {2, 0, 2, 2}, so the frame
            // code finds its counts in the same places for both forms.
            f->values = {in[0], in[1], in[0], in[0]};
          } else {
            f->values = in;
          }
          break;
        }
        case kPixelFormat:
          // The limits have already kept the value within 0 to 25, which makes the cast well
          // defined. The cast drops fractions, so 0.5 would pass as format 0; the whole-number
          // test refuses it.
          if (BitsOf(static_cast<uint32_t>(in[0])) == 0 || !integral(in[0])) {
            status = VqStatus::Refused;
            break;
          }
          f->values[0] = in[0];
          break;
        default:
          // Read-only features were refused further up, so this catches a writable feature that
          // was added to the table without a case here.
          status = VqStatus::Refused;
      }
    }
  }
  Trace({VqTraceKind::SetFeature, featureId, flags, in, {}, status});
  return status;
}

void SimVqCamera::SetGpioInput(uint32_t pin, bool level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Pins count from 1; 0 and numbers past the last pin are ignored. The level goes into the fourth
  // value, where a read of the pin finds it.
  if (pin < 1 || pin > m_gpio.size()) return;
  m_gpio[pin - 1].values[3] = level ? 1.0f : 0.0f;
}

// ---------------------------------------------------------------------------
// Frames

SimVqCamera::FrameShape SimVqCamera::ShapeLocked() const {
  FrameShape s;
  const auto& roi = m_features.at(kRoi)->values;
  const auto& addr = m_features.at(kAddressing)->values;
  // Symmetric models bin both axes by the first value, the others by the third and fourth.
  const uint32_t bx = static_cast<uint32_t>(m_vq.symmetricBinning ? addr[0] : addr[2]);
  const uint32_t by = static_cast<uint32_t>(m_vq.symmetricBinning ? addr[0] : addr[3]);
  s.format = static_cast<uint32_t>(m_features.at(kPixelFormat)->values[0]);
  s.bits = BitsOf(s.format);
  // Rounds up, so an incomplete bin at the edge still gives a pixel: 3208 columns binned by 3 make
  // (3208 + 2) / 3 = 1070.
  s.width = (static_cast<uint32_t>(roi[2]) + bx - 1) / std::max(bx, 1u);
  s.height = (static_cast<uint32_t>(roi[3]) + by - 1) / std::max(by, 1u);
  // HDR mode 2 delivers two images in one frame; modes 0 and 1 deliver one.
  s.images = m_features.at(kHdr)->values[0] == 2 ? 2 : 1;
  // The frame is one bit stream, so it is rounded up to a byte once and not per row: 9 pixels of
  // 12 bits are 108 bits and take 14 bytes. The first factor is 64 bits wide so that the product
  // cannot overflow 32.
  s.bytes = (uint64_t{s.width} * s.height * s.images * s.bits + 7) / 8;
  return s;
}

SimVqCamera::FrameShape SimVqCamera::Shape() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ShapeLocked();
}

double SimVqCamera::FramePeriodMs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return FramePeriodMsLocked();
}

double SimVqCamera::ExposureMs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_features.at(kExposure)->values[0] * 1000.0;
}

uint32_t SimVqCamera::TriggerType() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Feature& t = *m_features.at(kTrigger);
  // Off and type 0 look the same to the caller, which suits one that just asks what to wait for.
  if ((t.flags & kFlagOff) != 0) return 0;
  return static_cast<uint32_t>(t.values[1]);
}

SimVqCamera::Placement SimVqCamera::PlacementLocked() const {
  Placement p;
  const FrameShape s = ShapeLocked();
  const auto& roi = m_features.at(kRoi)->values;
  const auto& flip = m_features.at(kFlip)->values;
  const auto& addr = m_features.at(kAddressing)->values;
  p.width = s.width;
  p.height = s.height;
  p.left = static_cast<uint32_t>(roi[0]);
  p.top = static_cast<uint32_t>(roi[1]);
  p.bx = static_cast<uint32_t>(m_vq.symmetricBinning ? addr[0] : addr[2]);
  p.by = static_cast<uint32_t>(m_vq.symmetricBinning ? addr[0] : addr[3]);
  p.flipH = flip[0] != 0;
  p.flipV = flip[1] != 0;
  // Ones for the pixel's bits: 12 bits give 0x0FFF. The 16-bit case is set apart and gives 0xFFFF.
  p.mask = s.bits >= 16 ? 0xFFFFu : static_cast<uint16_t>((1u << s.bits) - 1);
  return p;
}

// The pixels of delivered row y: each the pattern at the sensor pixel that
// starts its bin.
void SimVqCamera::RowValues(const Placement& p, uint32_t phase, uint32_t image, uint32_t y, uint16_t* out) {
  // A flip mirrors the delivered rows before they are scaled to sensor rows. With top 10, height 4
  // and binning by 2, row 0 lies at sensor row 10, or at 10 + 3 * 2 = 16 when flipped.
  const uint32_t sy = p.top + (p.flipV ? p.height - 1 - y : y) * p.by;
  // The short way works when neighbouring output pixels are neighbours on the sensor, in the same
  // order. Otherwise each pixel is looked up at its own column.
  if (p.bx == 1 && !p.flipH) {
    TestPatternRow(p.left, sy, image, phase, p.width, out);
  } else {
    for (uint32_t x = 0; x < p.width; ++x) {
      out[x] = TestPattern(p.left + (p.flipH ? p.width - 1 - x : x) * p.bx, sy, image, phase);
    }
  }
  // Keeps the low bits of the pattern. The packing loop needs this: a bit above the pixel's width
  // would spill into the pixel before it.
  for (uint32_t x = 0; x < p.width; ++x) out[x] &= p.mask;
}

uint16_t SimVqCamera::PixelValueLocked(uint32_t phase, uint32_t image, uint32_t x, uint32_t y) const {
  const Placement p = PlacementLocked();
  if (x >= p.width || y >= p.height) return 0;
  // Makes the whole row for one pixel, so the answer comes from the same code that fills the
  // frames and cannot drift away from it.
  std::vector<uint16_t> row(p.width);
  RowValues(p, phase, image, y, row.data());
  return row[x];
}

uint16_t SimVqCamera::PixelValue(uint32_t frameNumber, uint32_t image, uint32_t x, uint32_t y) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Maps the frame number to a phase as ProduceFrame does. The pixel is worked out from the
  // current settings, so it matches a delivered frame as long as they have not changed since.
  return PixelValueLocked(frameNumber % kPatternPhases, image, x, y);
}

// Returns a reference into the cache. It holds while m_mutex is held; after that a change of
// settings may lead another call to replace the cache.
const std::vector<uint8_t>& SimVqCamera::PackedPhaseLocked(uint32_t phase) {
  const FrameShape s = ShapeLocked();
  const auto& roi = m_features.at(kRoi)->values;
  const auto& flip = m_features.at(kFlip)->values;
  const auto& addr = m_features.at(kAddressing)->values;
  std::vector<uint32_t> key = {s.format,
                               s.width,
                               s.height,
                               s.images,
                               static_cast<uint32_t>(roi[0]),
                               static_cast<uint32_t>(roi[1]),
                               static_cast<uint32_t>(flip[0]),
                               static_cast<uint32_t>(flip[1])};
  // The output size alone does not tell binnings apart: 8 columns unbinned and 16 columns binned
  // by 2 both give a width of 8, but with different pixels.
  for (float a : addr) key.push_back(static_cast<uint32_t>(a));
  // A changed setting throws away the phases packed so far; they are made again one by one as
  // frames ask for them.
  if (!m_packed || m_packed->key != key) {
    m_packed = std::make_unique<PackedFrames>();
    m_packed->key = key;
  }
  auto& bytes = m_packed->phases[phase];
  if (m_packed->made[phase]) return bytes;
  bytes.assign(s.bytes, 0);
  // A bit stream, most significant bit first, running on from row to row and
  // image to image; 16-bit pixels are little-endian words instead.
  const Placement p = PlacementLocked();
  uint8_t* out = bytes.data();
  uint64_t at = 0;
  uint64_t acc = 0;
  uint32_t held = 0;
  std::vector<uint16_t> row(s.width);
  for (uint32_t image = 0; image < s.images; ++image) {
    for (uint32_t y = 0; y < s.height; ++y) {
      RowValues(p, phase, image, y, row.data());
      if (s.bits == 16) {
        for (uint32_t x = 0; x < s.width; ++x, at += 2) wire::PutLE16(out + at, row[x]);
      } else if (s.bits == 8) {
        for (uint32_t x = 0; x < s.width; ++x) out[at++] = static_cast<uint8_t>(row[x]);
      } else {
        for (uint32_t x = 0; x < s.width; ++x) {
          // Pixels enter from the right and full bytes leave from the top. The 12-bit pixels 0xABC
          // and 0xDEF come out as AB, then CD and EF. Fewer than 8 bits wait between pixels, so
          // the 64-bit word has ample room, and older bits above them are cut off by the cast.
          acc = (acc << s.bits) | row[x];
          held += s.bits;
          while (held >= 8) {
            held -= 8;
            out[at++] = static_cast<uint8_t>(acc >> held);
          }
        }
      }
    }
  }
  // Bits left at the very end go to the top of a last byte, with zeros below. For 9 pixels of 12
  // bits that is 4 bits in byte 14, the one that rounding up in ShapeLocked made room for.
  if (held > 0) out[at] = static_cast<uint8_t>(acc << (8 - held));
  m_packed->made[phase] = true;
  return bytes;
}

// Copies the next frame out and describes it, with shape, number and settings taken under one lock
// so that they belong together. Both out and descriptor may be null; the frame still counts as
// produced.
VqStatus SimVqCamera::ProduceFrame(uint8_t* out, uint64_t room, uint8_t* descriptor) {
  if (!IsPlugged()) return VqStatus::Gone;
  uint32_t number = 0;
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FrameShape s = ShapeLocked();
    // Leaves before a number is used, so a second call with enough room gets the same frame.
    if (room < s.bytes) return VqStatus::TooSmall;
    number = m_frameNumber;
    const auto& packed = PackedPhaseLocked(number % kPatternPhases);
    if (out != nullptr && !packed.empty()) std::memcpy(out, packed.data(), packed.size());
    bytes = s.bytes;
    if (descriptor != nullptr) {
      // Clears the whole record first, so the bytes between the known fields read as zero.
      std::memset(descriptor, 0, kDescriptorSize);
      const auto& roi = m_features.at(kRoi)->values;
      const auto& addr = m_features.at(kAddressing)->values;
      const auto& flip = m_features.at(kFlip)->values;
      wire::PutLE32(descriptor + kDescSize, kDescriptorSize);
      wire::PutLE32(descriptor + kDescSerial, m_moduleSerial);
      PutF32(descriptor + kDescExposure, m_features.at(kExposure)->values[0]);
      PutF32(descriptor + kDescGain, m_features.at(kGain)->values[0]);
      PutF32(descriptor + kDescRate, static_cast<float>(1000.0 / FramePeriodMsLocked()));
      PutF32(descriptor + kDescTemperature, m_features.at(kTemperature)->values[0]);
      const Feature& t = *m_features.at(kTrigger);
      // Like TriggerType, reports 0 while the trigger is off, whatever type is stored.
      PutF32(descriptor + kDescTrigger, (t.flags & kFlagOff) != 0 ? 0.0f : t.values[1]);
      PutF32(descriptor + kDescFlipH, flip[0]);
      PutF32(descriptor + kDescFlipV, flip[1]);
      PutF32(descriptor + kDescLeft, roi[0]);
      PutF32(descriptor + kDescTop, roi[1]);
      PutF32(descriptor + kDescWidth, static_cast<float>(s.width));
      PutF32(descriptor + kDescHeight, static_cast<float>(s.height));
      PutF32(descriptor + kDescBinX, m_vq.symmetricBinning ? addr[0] : addr[2]);
      PutF32(descriptor + kDescBinY, m_vq.symmetricBinning ? addr[0] : addr[3]);
      PutF32(descriptor + kDescMode, addr[1]);
      PutF32(descriptor + kDescFormat, static_cast<float>(s.format));
      PutF32(descriptor + kDescHdr, m_features.at(kHdr)->values[0]);
      // The largest frame here is 5472 * 3648 pixels, 16 bits, two images: 79,847,424 bytes, well
      // within 32 bits.
      wire::PutLE32(descriptor + kDescBytes, static_cast<uint32_t>(s.bytes));
      wire::PutLE32(descriptor + kDescFrameNumber, number);
      // Cut to 32 bits, a millisecond count wraps after about 49.7 days; compare two of these by
      // their difference.
      wire::PutLE32(descriptor + kDescTime, static_cast<uint32_t>(NowMs()));
    }
    // Traced before it counts, so that whoever sees the count finds the entry.
    Trace({VqTraceKind::Frame, number, static_cast<uint32_t>(bytes), {}, {}, VqStatus::Ok});
    // The number goes on to the next frame here and in LoseFrames, while the produced count grows
    // here alone. Lost frames therefore show as a gap in the numbers.
    ++m_frameNumber;
    ++m_framesProduced;
  }
  return VqStatus::Ok;
}

uint32_t SimVqCamera::NextFrameNumber() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frameNumber;
}

uint64_t SimVqCamera::FramesProduced() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_framesProduced;
}

// Skips numbers without producing frames: if the next number is 5 and 3 are lost, the next frame
// is number 8. The test pattern's phase follows the number and skips along.
void SimVqCamera::LoseFrames(uint32_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_frameNumber += count;
  m_framesLost += count;
}

uint64_t SimVqCamera::FramesLost() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_framesLost;
}

void SimVqCamera::FireHardwareTrigger() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_hardwareTriggers;
  }
  // Called after the lock is released, so a listener may call straight back, for instance to take
  // the trigger.
  Notify();
}

// Tests and takes under one lock, so two threads cannot both use the same trigger.
bool SimVqCamera::TakeHardwareTrigger() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_hardwareTriggers == 0) return false;
  --m_hardwareTriggers;
  return true;
}

uint32_t SimVqCamera::HardwareTriggersPending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hardwareTriggers;
}

void SimVqCamera::SetEventListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(m_listenerMutex);
  m_listener = std::move(listener);
}

// Copies the listener and calls the copy without a lock, so the listener may itself call
// SetEventListener. In return, one that has just been replaced can still be called once more.
void SimVqCamera::Notify() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    listener = m_listener;
  }
  if (listener) listener();
}

void SimVqCamera::Unplug() {
  // Comes before Notify, so that whoever wakes up finds IsPlugged false already.
  SimDevice::Unplug();
  Notify();
}

// ---------------------------------------------------------------------------
// Packets

VqStatus SimVqCamera::CameraWrite(const uint8_t* packet, uint32_t length) {
  VqStatus status = VqStatus::Refused;
  std::vector<uint8_t> reply;
  bool hasReply = false;
  // Under 4 bytes there is no command word for DoWrite to load. A packet outside these sizes is
  // refused without touching a reply that is waiting.
  if (packet != nullptr && length >= 4 && length <= kMaxPacket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new packet discards the reply of the one before, even if it is then refused, so a read
    // cannot pick up an answer to an older command.
    m_reply.reset();
    status = DoWrite(packet, length, &reply);
    hasReply = status == VqStatus::Ok && !reply.empty();
    if (hasReply) m_reply = reply;
  }
  // Refused packets are traced too, with at most kMaxPacket of their bytes.
  Trace(
      {VqTraceKind::Write,
       0,
       0,
       {},
       packet != nullptr ? std::vector<uint8_t>(packet, packet + std::min(length, kMaxPacket)) : std::vector<uint8_t>(),
       status});
  return status;
}

VqStatus SimVqCamera::CameraRead(uint8_t* buffer, uint32_t length) {
  VqStatus status = VqStatus::Ok;
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (buffer == nullptr || length == 0 || length > kMaxPacket) {
      // A refused read leaves the reply in place for a correct one.
      status = VqStatus::Refused;
    } else if (!m_reply) {
      status = VqStatus::NoReply;
    } else {
      // The caller gets the full length it asked for, with zeros after a shorter reply. A shorter
      // read gets the start, and the rest is gone, as the reply is dropped after one read.
      out.assign(length, 0);
      std::memcpy(out.data(), m_reply->data(), std::min<size_t>(length, m_reply->size()));
      m_reply.reset();
      std::memcpy(buffer, out.data(), length);
    }
  }
  Trace({VqTraceKind::Read, 0, 0, {}, out, status});
  return status;
}

// Runs one packet and fills reply for the commands that have one. Header words are little-endian,
// register numbers and values for the controller big-endian. reply may hold bytes even when the
// result is a refusal, so the caller must look at the status first.
VqStatus SimVqCamera::DoWrite(const uint8_t* p, uint32_t length, std::vector<uint8_t>* reply) {
  const uint32_t command = LoadLE32(p);
  switch (command) {
    case kSendRecv: {
      if (length < 16) return VqStatus::Refused;
      const uint32_t target = LoadLE32(p + 4), s = LoadLE32(p + 8), r = LoadLE32(p + 12);
      // The layout is a 16-byte header, s bytes to send, then room for r bytes, rounded up to 4.
      // With s = 4 and r = 4 the length must be 24. s and r are bounded first, one by one.
      if (s > kMaxPacket || r > kMaxPacket || Round4(uint64_t{16} + s + r) != length) return VqStatus::Refused;
      // The reply is the packet itself with its receive room filled in, so the answer starts at
      // offset 16 + s.
      reply->assign(p, p + length);
      uint8_t* room = reply->data() + 16 + s;
      if (target == kTargetController) {
        if (s == 4) {
          const auto bytes = ControllerRead(wire::LoadBE32(p + 16), r);
          std::memcpy(room, bytes.data(), r);
        } else if (s == 0) {
          std::memset(room, 0, r);  // no controller reply pending
        } else {
          return VqStatus::Refused;
        }
      } else if (target == kTargetBootLoader) {
        m_bootLoaderIn.insert(m_bootLoaderIn.end(), p + 16, p + 16 + s);
        // The frame goes in before Take asks for output, so its answer can travel back in the same
        // packet. With s = 0 the packet just collects what is still waiting.
        if (s != 0) m_bootLoader->Frame(p + 16, s);
        // A short answer leaves the rest of the room zero and says in the
        // receive-length word how many bytes it holds.
        const auto out = m_bootLoader->Take(r);
        std::memset(room, 0, r);
        if (!out.empty()) std::memcpy(room, out.data(), std::min<size_t>(out.size(), r));
        if (out.size() < r) wire::PutLE32(reply->data() + 12, static_cast<uint32_t>(out.size()));
      } else {
        return VqStatus::Refused;
      }
      return VqStatus::Ok;
    }
    case kWrite: {
      if (length < 16) return VqStatus::Refused;
      const uint32_t target = LoadLE32(p + 4), n = LoadLE32(p + 8);
      if (n > kMaxPacket || Round4(uint64_t{16} + n) != length) return VqStatus::Refused;
      if (target == kTargetController) {
        // Eight bytes are a register number and its value; an empty write is accepted and does
        // nothing.
        if (n == 8) {
          ControllerWrite(wire::LoadBE32(p + 16), wire::LoadBE32(p + 20));
        } else if (n != 0) {
          return VqStatus::Refused;
        }
      } else if (target == kTargetBootLoader) {
        m_bootLoaderIn.insert(m_bootLoaderIn.end(), p + 16, p + 16 + n);
        if (n != 0) m_bootLoader->Frame(p + 16, n);
      } else {
        return VqStatus::Refused;
      }
      return VqStatus::Ok;
    }
    case kBlockBytes:
    case kBlockWords16:
    case kBlockWords32:
    case kBlockRead: {
      if (length < 24) return VqStatus::Refused;
      const uint32_t packetLength = LoadLE32(p + 4), address = LoadLE32(p + 16), chunk = LoadLE32(p + 20);
      const bool read = command == kBlockRead;
      // A read packet has a fixed 28 bytes. For a write the length word holds the exact size and
      // the packet is padded to 4: a chunk of 5 has 29 in the word and 32 bytes in all. The chunk
      // is bounded first, so 24 + chunk cannot wrap.
      if (chunk > kMaxChunk || (read ? length != 28 : (packetLength != 24 + chunk || length != Round4(packetLength))))
        return VqStatus::Refused;
      reply->assign(kBlockReplySize, 0);
      // The first 24 bytes echo the request header; read data follows from offset 24, and the word
      // at 12 is replaced by the status.
      std::memcpy(reply->data(), p, 24);
      uint32_t status = 0;
      // Uses up one status set by SetBlockStatus per chunk. The write call itself still succeeds,
      // so a host that ignores the status word in the reply misses the failure.
      if (m_blockStatusCount > 0) {
        --m_blockStatusCount;
        status = m_blockStatus;
      }
      wire::PutLE32(reply->data() + 12, status);
      if (status != 0) return VqStatus::Ok;  // the chunk is not done
      // Eight bytes from 0xD0000240 to 0xD0000247 reach the sensor. Other addresses are plain
      // memory, kept byte by byte, where a byte that was not written reads as zero.
      const bool window = address >= kWindowControl && address < kWindowControl + 8;
      if (read) {
        if (window) {
          SensorWindowRead(address, reply->data() + 24, chunk);
        } else {
          for (uint32_t i = 0; i < chunk; ++i) {
            const auto it = m_memory.find(address + i);
            (*reply)[24 + i] = it == m_memory.end() ? 0 : it->second;
          }
        }
      } else if (window) {
        SensorWindowWrite(address, p + 24, chunk);
      } else {
        for (uint32_t i = 0; i < chunk; ++i) m_memory[address + i] = p[24 + i];
      }
      return VqStatus::Ok;
    }
    case kFfcQuery:
    case kFfcSet: {
      if (length != 12) return VqStatus::Refused;
      if (command == kFfcSet) {
        // With an ability below 2 the state can be queried but not changed.
        if (m_ffcAbility < 2) return VqStatus::Refused;
        m_ffcState = LoadLE32(p + 4) & 0x0F;
      }
      reply->assign(12, 0);
      wire::PutLE32(reply->data(), command);
      // State in the low four bits, ability in the next four: state 1 with ability 2 reads as
      // 0x21.
      wire::PutLE32(reply->data() + 4, (m_ffcState & 0x0F) | ((m_ffcAbility & 0x0F) << 4));
      return VqStatus::Ok;
    }
    default:
      return VqStatus::Refused;
  }
}

std::vector<uint8_t> SimVqCamera::ControllerRead(uint32_t reg, uint32_t length) {
  std::vector<uint8_t> out(length, 0);
  if (reg == kVqCommandPort) {
    // The item registers 24 and 25 select, from the serial store.
    size_t from = 0, count = 0;
    if (m_item == kVqItemSensorBoardSerialLength) count = 4;
    if (m_item == kVqItemSensorBoardSerial) {
      from = 4;
      count = kSerialStoreSize - 4;
    }
    // The smallest of three bounds wins: what the item holds, what the packet asks for and the
    // length in register 25. The rest of the answer stays zero, as does the whole of it when no
    // known item is selected.
    count = std::min<size_t>({count, length, m_itemLength});
    const auto bytes = m_serialStore->Read(from, count);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  auto value = m_controller.Read(reg);
  // Each read of the status register uses up one busy answer, so a host that polls sees the flag
  // three times after a flash write and then sees it clear.
  if (reg == kRegFlashStatus && m_flashBusyReads > 0) {
    --m_flashBusyReads;
    value = value.value_or(0) | kFlashBusy;
  }
  // A register without a value reads as 0xFFFFFFFF. The value goes out big-endian, so a read of
  // under 4 bytes gets its high bytes, and a longer one is filled up with zeros.
  const auto be = wire::BE32(value.value_or(0xFFFFFFFFu));
  std::memcpy(out.data(), be.data(), std::min<size_t>(4, length));
  return out;
}

void SimVqCamera::ControllerWrite(uint32_t reg, uint32_t value) {
  if (reg == kVqCommandPort) {
    if (value == protocol::kCommandEnterBootLoader) {
      ++m_bootLoaderRequests;
      m_bootLoader->Enter();
    }
    // Programming the store is a sequence: 0x80000002 opens it, 0x80000004 writes eight bytes,
    // repeated as needed, and 0x80000003 closes it. A write command outside an open sequence is
    // ignored.
    if (value == 0x80000002u) m_serialProgramming = true;
    if (value == 0x80000003u) m_serialProgramming = false;
    if (value == 0x80000004u && m_serialProgramming) {
      // The store's flash write keeps the status busy for a few reads.
      m_flashBusyReads = kFlashBusyReads;
      const uint32_t offset = m_controller.Read(22).value_or(0xFFFFFFFFu);
      // All eight bytes must fit behind the offset. A register 22 that has no value counts as
      // 0xFFFFFFFF and fails this test too, so nothing is written.
      if (offset <= kSerialStoreSize - 8) {
        uint8_t words[8];
        // The two words land little-endian while the length at the start of the store is read
        // big-endian. To store a length of 4 the host must therefore put 0x04000000 in register
        // 20, which gives the bytes 00 00 00 04.
        wire::PutLE32(words, m_controller.Read(20).value_or(0));
        wire::PutLE32(words + 4, m_controller.Read(21).value_or(0));
        m_serialStore->Write(offset, words, sizeof words);
      }
    }
    // Commands are not kept as a register value; a read of this port returns the selected item
    // instead.
    return;
  }
  // Kept aside for the item read in ControllerRead, and also written below so that the registers
  // read back as usual.
  if (reg == 24) m_item = value;
  if (reg == 25) m_itemLength = value;
  m_controller.Write(reg, value);
}

uint16_t SimVqCamera::SensorRegisterLocked(uint32_t reg) const {
  const auto it = m_sensor.find(reg);
  if (it != m_sensor.end()) return it->second;
  // Power-on values that differ from register to register.
  const uint32_t v = reg * 0x9E37u + 0x1234u;
  return m_vq.sensorDevice != 0 ? static_cast<uint16_t>(v & 0xFF) : static_cast<uint16_t>(v);
}

void SimVqCamera::SensorWindowWrite(uint32_t address, const uint8_t* data, uint32_t length) {
  // Writes of another size have no effect, though DoWrite still reports them as done.
  if (length != 2) return;
  const uint16_t v = static_cast<uint16_t>(data[0] | (data[1] << 8));
  if (address == kWindowAddress) {
    m_windowAddress = v;
  } else if (address == kWindowData) {
    m_windowData = v;
  } else if (address == kWindowControl) {
    const uint32_t d = m_vq.sensorDevice;
    // The address and data words just wait until a control word starts the access, so they must be
    // written first. With a device number the address word holds both parts: 0x3042 means register
    // 0x30 and value 0x42, and for device 7 the control words are 0x2087 to read and 0x1007 to
    // write. Without one the register takes the full address word and its value comes from the
    // data word.
    if (d != 0) {
      const uint32_t reg = m_windowAddress >> 8;
      if (v == (d | 0x2080)) m_windowResult8 = SensorRegisterLocked(reg) & 0xFF;
      if (v == (d | 0x1000)) m_sensor[reg] = m_windowAddress & 0xFF;
    } else {
      if (v == 0x0280) m_windowResult16 = SensorRegisterLocked(m_windowAddress);
      if (v == 0x0181) m_sensor[m_windowAddress] = m_windowData;
    }
  }
}

void SimVqCamera::SensorWindowRead(uint32_t address, uint8_t* data, uint32_t length) const {
  uint16_t v = 0;
  // Reading the data address gives the result of the last 8-bit register read, not the data word
  // written before.
  if (address == kWindowData) v = m_windowResult8;
  if (address == kWindowResult16) v = m_windowResult16;
  if (address == kWindowAddress) v = m_windowAddress;
  // Low byte first. Bytes past the second are left as the caller prepared them, which is zero in a
  // block reply.
  if (length >= 1) data[0] = static_cast<uint8_t>(v);
  if (length >= 2) data[1] = static_cast<uint8_t>(v >> 8);
}

VqStatus SimVqCamera::PrivateCommand(uint32_t operation, uint32_t reg, uint32_t* value) {
  VqStatus status = VqStatus::Ok;
  // Read before the null test because the trace entry below uses it in either case.
  uint32_t v = value != nullptr ? *value : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (value == nullptr) {
      status = VqStatus::Refused;
    } else if (operation == kPrivateRead) {
      const auto it = m_fpga.find(reg);
      v = it == m_fpga.end() ? 0 : it->second;
      *value = v;
    } else if (operation == kPrivateWrite) {
      m_fpga[reg] = v;
    } else {
      status = VqStatus::Refused;
    }
  }
  // The trace keeps numbers as floats, which are exact up to 16,777,216; larger values may appear
  // rounded.
  Trace({VqTraceKind::Private, operation, 0, {static_cast<float>(reg), static_cast<float>(v)}, {}, status});
  return status;
}

void SimVqCamera::NoteCall(VqTraceKind kind, uint32_t id, VqStatus status) { Trace({kind, id, 0, {}, {}, status}); }

void SimVqCamera::NoteStreamState(uint32_t state, VqStatus status) {
  Trace({VqTraceKind::Stream, state, 0, {}, {}, status});
}

// ---------------------------------------------------------------------------
// Faults, trace, test access

void SimVqCamera::FailCall(VqCall call, uint32_t count, uint32_t skip) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces an earlier setting for that call. With skip 2 and count 1 the first two calls pass,
  // the third fails and the fourth passes again.
  m_callFaults[static_cast<size_t>(call)] = CallFault{skip, count};
}

bool SimVqCamera::TakeCallFailure(VqCall call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& f = m_callFaults[static_cast<size_t>(call)];
  // Tested before skip, so a call with no failures left passes without using anything up.
  if (f.count == 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.count;
  return true;
}

void SimVqCamera::SetBlockStatus(uint32_t status, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_blockStatus = status;
  // A status of 0 means no fault, so it also clears the count and block commands run normally
  // again.
  m_blockStatusCount = status != 0 ? count : 0;
}

void SimVqCamera::ResetFaults() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callFaults = {};
    // The status value may stay behind; without a count DoWrite does not look at it.
    m_blockStatusCount = 0;
  }
  m_framesStopped = false;
}

// Takes m_traceMutex and no other lock, which is why ProduceFrame may call it while holding
// m_mutex. Code that holds m_traceMutex must not go for m_mutex, or the two could block each
// other.
void SimVqCamera::Trace(VqTraceEntry entry) {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  // A full trace keeps its oldest entries and drops new ones until ClearVqTrace makes room.
  if (!m_traceEnabled || m_trace.size() >= PacketTrace::kMaxEntries) return;
  m_trace.push_back(std::move(entry));
}

std::vector<VqTraceEntry> SimVqCamera::VqTrace() const {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  return m_trace;
}

void SimVqCamera::ClearVqTrace() {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  m_trace.clear();
}

void SimVqCamera::SetVqTraceEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  m_traceEnabled = enabled;
}

// Writes one entry as a line: setting the exposure to 0.01 reads "set 7 flags=0x2 0.01". Both name
// tables are indexed by the enum's value, so they must follow the order of VqTraceKind and
// VqStatus, and a new enumerator needs its name at the same place.
std::string SimVqCamera::Format(const VqTraceEntry& e) {
  static constexpr std::array<const char*, 13> kKinds = {"info",     "features", "get",     "set",   "stream",
                                                         "write",    "read",     "private", "frame", "trigger",
                                                         "callback", "open",     "close"};
  static constexpr std::array<const char*, 7> kStatus = {"ok",       "unsupported", "refused", "too-small",
                                                         "no-reply", "failed",      "gone"};
  std::string s = kKinds[static_cast<size_t>(e.kind)];
  char buf[32];
  std::snprintf(buf, sizeof buf, " %u", e.id);
  s += buf;
  // For a frame the flags field carries the byte count, so it prints in hexadecimal: 19,961,856
  // bytes show as 0x1309800.
  if (e.kind == VqTraceKind::GetFeature || e.kind == VqTraceKind::SetFeature || e.kind == VqTraceKind::Frame) {
    std::snprintf(buf, sizeof buf, " flags=0x%x", e.flags);
    s += buf;
  }
  for (float v : e.values) {
    std::snprintf(buf, sizeof buf, " %g", static_cast<double>(v));
    s += buf;
  }
  if (!e.bytes.empty()) {
    s += " [";
    for (size_t i = 0; i < e.bytes.size(); ++i) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", e.bytes[i]);
      s += buf;
    }
    s += "]";
  }
  // Added for failures alone, so a line without a status word at its end is a call that succeeded.
  if (e.status != VqStatus::Ok) s += std::string(" ") + kStatus[static_cast<size_t>(e.status)];
  return s;
}

uint32_t SimVqCamera::FpgaRegister(uint32_t reg) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_fpga.find(reg);
  return it == m_fpga.end() ? 0 : it->second;
}

void SimVqCamera::SetFpgaRegister(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fpga[reg] = value;
}

uint16_t SimVqCamera::SensorRegister(uint32_t reg) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return SensorRegisterLocked(reg);
}

// Stores the value directly, without the window's address and control words; a host reading
// through the window then sees it.
void SimVqCamera::SetSensorRegister(uint32_t reg, uint16_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sensor[reg] = value;
}

std::vector<uint8_t> SimVqCamera::BlockMemory(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Starts as zeros, so bytes that were not written read the same here as through a block read.
  // Writes to the sensor window do not appear, as they are not kept in this memory.
  std::vector<uint8_t> out(length, 0);
  for (uint32_t i = 0; i < length; ++i) {
    const auto it = m_memory.find(address + i);
    if (it != m_memory.end()) out[i] = it->second;
  }
  return out;
}

std::string SimVqCamera::SensorBoardSerial() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto& bytes = m_serialStore->Bytes();
  const uint32_t length = wire::LoadBE32(bytes.data());
  // Treats a length from 256 up as no serial, which covers the erased 0xFFFFFFFF and the 300 of a
  // corrupt store.
  if (length >= 256) return {};
  return std::string(bytes.begin() + 4, bytes.begin() + 4 + length);
}

std::vector<uint8_t> SimVqCamera::SerialStore() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serialStore->Bytes();
}

uint32_t SimVqCamera::BootLoaderRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bootLoaderRequests;
}

uint32_t SimVqCamera::FlatFieldState() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ffcState;
}

std::vector<uint8_t> SimVqCamera::BootLoaderBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy of the bytes sent to the boot loader by both packet commands, joined in order without
  // marks between packets.
  return m_bootLoaderIn;
}

}  // namespace kvrxsim
