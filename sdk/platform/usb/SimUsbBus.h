// The simulated backend of the USB layer: the cameras of a kvrxsim::SimBus.
// Constructing one routes the simulator's time through kvrx::Clock(), so a
// virtual test clock drives the simulated camera's waits too.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "usb/IUsbBus.h"
#include "usb/NotificationGate.h"

namespace kvrxsim {
class SimBus;
}

namespace kvrx::usb {

class SimUsbBus final : public IUsbBus {
 public:
  explicit SimUsbBus(kvrxsim::SimBus& bus);
  ~SimUsbBus() override;
  SimUsbBus(const SimUsbBus&) = delete;
  SimUsbBus& operator=(const SimUsbBus&) = delete;

  int Enumerate(std::vector<UsbDeviceEntry>* pEntries) override;
  int Open(std::wstring_view devicePath, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pFailedStage) override;
  int RegisterNotification(UsbNotification callback) override;
  void UnregisterNotification(int iId) override;

 private:
  kvrxsim::SimBus& m_Bus;
  std::mutex m_Mutex;
  struct Registration {
    uint64_t uiToken = 0;
    std::shared_ptr<NotificationGate> pGate;
  };
  std::map<int, Registration> m_Registrations;
  int m_iNextId = 1;
};

// Sends the simulator's clock reads and timed waits through kvrx::Clock().
void InstallSimClockHooks();

}  // namespace kvrx::usb
