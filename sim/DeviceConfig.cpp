#include "kvrxsim/DeviceConfig.h"

#include <array>

#include "Wire.h"
#include "kvrxsim/Models.h"

namespace kvrxsim {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ParseFirmware(std::string_view text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (!wire::ParseNumber(p, 255)) return false;
  }
  return true;
}

// Checks one option value; empty string when valid.
std::string CheckOption(const std::string& key, const std::string& value) {
  struct NumberOption {
    std::string_view key;
    uint32_t min;
    uint32_t max;
  };
  static constexpr NumberOption kNumbers[] = {
      {"fpga", 0, 0xFFFFFFFFu},
      {"sfpga", 0, 0xFFFFFFFFu},
      {"ctrl", 0, 0xFFFFFFFFu},
      {"vid", 0, 0xFFFF},
      {"pid", 0, 0xFFFF},
      {"bcd", 0, 0xFFFF},
      {"type", 0, 0xFFFFFFFFu},
      {"meta", 0, 0xFFFF},
      {"rowscan", 0, 0xFFFFFFFFu},
      // Bounded so that an option cannot ask for an absurd allocation.
      {"nvsize", 0, 0x100000},
      {"eeshort", 0, 0x3FFFF},
      {"configtotal", 0, 0xFFFFFFFFu},
      // A byte each in the meta-data block.
      {"predummy", 0, 255},
      {"postdummy", 0, 255},
      {"flashpage", 0, 1000000},
      {"flasherase", 0, 100000},
      // The host card of fibre entries.
      {"card", 0, 15},
      {"hostfpga", 0, 0xFFFFFFFFu},
      {"hostver2", 0, 0xFFFFFFFFu},
      {"drvid", 0, 0xFFFFFFFFu},
      {"drvver", 0, 0xFFFFFFFFu},
      {"fpgaid", 0, 0xFFFFFFFFu},
      {"lanesup", 0, 60000},
      {"flashbusy", 0, 60000},
  };

  for (const auto& n : kNumbers) {
    if (n.key != key) continue;
    const auto v = wire::ParseNumber(value);
    if (!v || *v < n.min || *v > n.max) return "bad value \"" + value + "\" for " + key;
    return {};
  }
  if (key == "fw") return ParseFirmware(value) ? std::string() : "fw needs four numbers 0-255 as a.b.c.d";
  if (key == "record") return (value == "1" || value == "2") ? std::string() : "record must be 1 or 2";
  if (key == "eewp") return value == "locked" ? std::string() : "eewp must be locked";
  if (key == "xcount") return value == "stuck" ? std::string() : "xcount must be stuck";
  if (key == "fwquery") return value == "fail" ? std::string() : "fwquery must be fail";
  if (key == "nvblock") return (value == "0" || value == "1") ? std::string() : "nvblock must be 0 or 1";
  if (key == "config") return value == "erased" ? std::string() : "config must be erased";
  if (key == "modes") return value == "binning" ? std::string() : "modes must be binning";
  if (key == "flashfault") {
    return (value == "busy" || value == "noprogram" || value == "emptyfifo")
               ? std::string()
               : "flashfault must be busy, noprogram or emptyfifo";
  }
  if (key == "capread") return value == "short" ? std::string() : "capread must be short";
  if (key == "usbserial") {
    const auto text = wire::Utf8ToUtf16(value);
    if (!text || text->empty() || text->size() > 126) return "usbserial must be 1 to 126 characters of UTF-8";
    return {};
  }
  if (key == "sbserial") {
    return (value == "empty" || value == "corrupt" || value == "erased") ? std::string()
                                                                         : "sbserial must be empty, corrupt or erased";
  }
  if (key == "module") {
    const auto v = wire::ParseNumber(value);
    return v && *v != 0 ? std::string() : "module must be a serial number 1 to 4294967295";
  }
  if (key == "ffc") return (value == "fixed" || value == "settable") ? std::string() : "ffc must be fixed or settable";
  if (key == "channel") return (value == "top" || value == "bottom") ? std::string() : "channel must be top or bottom";
  if (key == "lanes") return (value == "up" || value == "down") ? std::string() : "lanes must be up or down";
  if (key == "camera") return value == "none" ? std::string() : "camera must be none";
  if (key == "cardopen") return value == "busy" ? std::string() : "cardopen must be busy";
  if (key == "qsfp") return value == "stuck" ? std::string() : "qsfp must be stuck";
  if (key == "lanesdown") return value == "stuck" ? std::string() : "lanesdown must be stuck";
  if (key == "isp") return value == "stuck" ? std::string() : "isp must be stuck";
  if (key == "flash") return value == "busy" ? std::string() : "flash must be busy";
  if (key == "flashwrite") return value == "lost" ? std::string() : "flashwrite must be lost";
  if (key == "bsi") return (value == "0" || value == "1") ? std::string() : "bsi must be 0 or 1";
  if (key == "still") return (value == "0" || value == "1") ? std::string() : "still must be 0 or 1";
  if (key == "name") {
    const auto text = wire::Utf8ToUtf16(value);
    if (!text || text->empty() || text->size() > 126) return "name must be 1 to 126 characters of UTF-8";
    return {};
  }
  return "unknown option \"" + key + "\"";
}

bool IsVqModelName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string_view KindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb:
      return "usb";
    case DeviceKind::Fibre:
      return "fibre";
    case DeviceKind::Vq:
      return "vq";
  }
  return "?";
}

bool IsValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 24 || serial.front() == '.') return false;
  for (char c : serial) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ValidateConfig(const DeviceConfig& config) {
  if (config.kind == DeviceKind::Vq) {
    if (!IsVqModelName(config.model)) return "bad model name \"" + config.model + "\"";
  } else if (FindModel(config.model) == nullptr) {
    return "unknown model \"" + config.model + "\"";
  }
  if (!config.serial.empty() && !IsValidSerial(config.serial)) {
    return "bad serial \"" + config.serial + "\" (1 to 24 of A-Z a-z 0-9 . _ -, not starting with .)";
  }
  for (const auto& [key, value] : config.options) {
    const std::string reason = CheckOption(key, value);
    if (!reason.empty()) return reason;
    // Only the CCDs send their row dummy pixels on every road.
    const ModelInfo* model = FindModel(config.model);
    if ((key == "predummy" || key == "postdummy") && (model == nullptr || model->productId != kUmbralProductId)) {
      return key + " is for the Umbral models only";
    }
  }
  return {};
}

std::vector<DeviceConfig> ParseSimulationList(std::string_view list,
                                              const std::function<void(const std::string&)>& report) {
  std::vector<DeviceConfig> configs;
  for (std::string_view raw : Split(list, ';')) {
    const std::string_view entry = Trim(raw);
    if (entry.empty()) continue;
    auto fail = [&](const std::string& reason) {
      if (report) report("KVRX_SIMULATION entry \"" + std::string(entry) + "\" ignored: " + reason);
    };
    const auto pieces = Split(entry, ',');
    const auto head = Split(Trim(pieces[0]), ':');
    if (head.size() < 2 || head.size() > 3) {
      fail("expected kind:model[:serial]");
      continue;
    }
    DeviceConfig config;
    const std::string_view kind = Trim(head[0]);
    if (kind == "usb") {
      config.kind = DeviceKind::Usb;
    } else if (kind == "fibre") {
      config.kind = DeviceKind::Fibre;
    } else if (kind == "vq") {
      config.kind = DeviceKind::Vq;
    } else {
      fail("unknown kind \"" + std::string(kind) + "\" (usb, fibre or vq)");
      continue;
    }
    config.model = std::string(Trim(head[1]));
    if (head.size() == 3) {
      config.serial = std::string(Trim(head[2]));
      if (config.serial.empty()) {
        fail("empty serial");
        continue;
      }
    }
    std::string reason;
    for (size_t i = 1; i < pieces.size() && reason.empty(); ++i) {
      const std::string_view option = Trim(pieces[i]);
      const size_t eq = option.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        reason = "expected key=value, got \"" + std::string(option) + "\"";
        break;
      }
      const std::string key(Trim(option.substr(0, eq)));
      const std::string value(Trim(option.substr(eq + 1)));
      if (!config.options.emplace(key, value).second) reason = "option \"" + key + "\" given twice";
    }
    if (reason.empty()) reason = ValidateConfig(config);
    if (!reason.empty()) {
      fail(reason);
      continue;
    }
    configs.push_back(std::move(config));
  }
  return configs;
}

}  // namespace kvrxsim
