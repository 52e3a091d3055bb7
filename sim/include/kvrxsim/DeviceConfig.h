// What one simulated device is: its kind, model, serial and options, and the
// parser of the KVRX_SIMULATION text that lists them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvrxsim {

enum class DeviceKind { Usb, Fibre, Vq };

struct DeviceConfig {
  DeviceKind kind = DeviceKind::Usb;
  std::string model;   // a model name of Models.h (for vq: the VQ model name)
  std::string serial;  // empty: the bus picks the model's next default serial
  // ",key=value" options by key. Known keys (all optional):
  //   fw=a.b.c.d        firmware version bytes of query [0x02,0x0A]
  //   fpga=N            FPGA revision, register 0x00
  //   sfpga=N           sensor FPGA revision, register 0x73
  //   ctrl=N            controller version (Talvik: 16 bits, Medvale: 32 bits)
  //   vid=N, pid=N      USB vendor and product id
  //   bcd=N             bcdUSB of the device descriptor
  //   name=TEXT         product string and friendly name
  //   type=N            device type in the capability record
  //   record=1|2        capability record version
  //   meta=N            meta-data size of a version-2 record
  //   rowscan=N         row scan time in ns of the capability record
  //   nvsize=N          non-volatile storage size reported by [0x02,0x10]
  //   nvblock=0|1       1 (default): NV storage starts with the model's merge
  //                     calibration block; 0: erased
  //   bsi=0|1           back-side illuminated (CONFIG bit 0x20000000)
  //   config=erased     the EEPROM's configuration area erased (no stored image)
  //   configtotal=N     N written as the stored configuration image's total size
  //   eewp=locked       FX3 EEPROM write protect (register 0x0B bit 0) cannot be cleared
  //   xcount=stuck      the transaction counter [0x02,0x1C] never moves
  //   eeshort=N         an FX3 EEPROM read that covers address N ends before it
  //   fwquery=fail      the firmware version query [0x02,0x0A] is not answered
  //   modes=binning     the factory configuration image holds binning modes whose
  //                     register 0x0A entries are wrong, missing or already right
  //   capread=short     the capability record arrives as its length word only
  //   flashpage=US      a page program of the SPI configuration flashes takes US microseconds
  //   flasherase=MS     a 64 KiB sector erase of those flashes takes MS milliseconds
  //                     (both also for the card's flashes of a fibre entry)
  //   flashfault=busy|noprogram|emptyfifo
  //                     the flashes stay busy once they start, or take no program or
  //                     erase; or the bridge's receive FIFO answers 0 bytes
  //   usbserial=TEXT    the USB serial-number descriptor's text (any characters)
  //   predummy=N        Umbral models: N (0-255) row dummy pixels before each line
  //   postdummy=N       Umbral models: N (0-255) row dummy pixels after each line
  //   module=N          vq: the camera module's serial number (default fixed by the serial)
  //   sbserial=empty|erased|corrupt
  //                     vq: the controller's sensor-board serial store is erased
  //                     (its length reads 0xFFFFFFFF; both words alike), or holds
  //                     a length of 300
  //   ffc=fixed|settable vq: whether flat-field correction can be switched (default settable)
  // Fibre entries (the camera's place and its host card; card options may
  // stand on any one entry of that card):
  //   card=N            host card 0 to 15 (default 0)
  //   channel=top|bottom  the card's channel (default its free one, TOP first)
  //   lanes=down        the camera is present but its lanes are down
  //   camera=none       the card without a camera on this entry
  //   hostfpga=N, hostver2=N  FPGA version and the second version word (0x1004)
  //   drvid=N, drvver=N, fpgaid=N  the driver information block's identity
  //   cardopen=busy     the card's open is refused as held elsewhere
  //   qsfp=stuck        the QSFP ready bits never come back after a reset
  //   lanesdown=stuck   the data-channel reset cannot bring the lanes down
  //   lanesup=N         ms until the lanes are back after the data-channel reset
  //   isp=stuck         the ISP engines never complete a transaction
  //   flash=busy        the SPI flashes stay busy
  //   flashbusy=N       ms a flash stays busy after a program or an erase
  //   flashwrite=lost   programs and erases are accepted and change nothing
  // Numbers are decimal or 0x-hexadecimal.
  std::map<std::string, std::string> options;
};

std::string_view KindName(DeviceKind kind);

// Parses "kind:model[:serial][,key=value...]" entries separated by ';'.
// Empty entries are skipped. A malformed entry is reported through report
// (one line naming the entry and the reason) and left out; the others stand.
// fibre and vq entries are parsed and returned; the bus decides what to do
// with them.
std::vector<DeviceConfig> ParseSimulationList(std::string_view list,
                                              const std::function<void(const std::string&)>& report);

// Checks one config (model known for its kind, serial form, option keys and
// values); returns an empty string when valid, else the reason.
std::string ValidateConfig(const DeviceConfig& config);

// A serial is 1 to 24 characters of [A-Za-z0-9._-], not starting with '.':
// it names the device's state folder, so nothing else may reach a path.
bool IsValidSerial(std::string_view serial);

}  // namespace kvrxsim
