// A USB camera for the real libusb: umockdev puts a device with a simulated
// camera's descriptors into its emulated sysfs and /dev, and an ioctl handler
// on the device node serves the usbfs requests libusb makes (claim and release,
// URBs submitted, reaped and discarded, clear halt, reset) from the simulated
// camera's USB front end. The program must run under umockdev-wrapper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvrxsim/SimUsbDevice.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace kvrxtest {

class UsbfsTestbed {
 public:
  // bus and device numbers give the node /dev/bus/usb/BBB/DDD.
  UsbfsTestbed(std::shared_ptr<kvrxsim::SimUsbDevice> pDevice, int iBus = 1, int iDevice = 2);
  ~UsbfsTestbed();
  UsbfsTestbed(const UsbfsTestbed&) = delete;
  UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

  bool Ready() const { return !m_SysPath.empty(); }
  const std::string& DevNode() const { return m_DevNode; }
  kvrxsim::SimUsbDevice& Device() { return *m_pDevice; }

  // The device goes away: URBs end with "no device" and can still be reaped,
  // later requests fail with ENODEV, as usbfs answers for a node whose device
  // went away. (No POLLERR reaches the client through umockdev's socket.)
  void Remove();

  // The device leaves sysfs and /dev with a "remove" uevent, as an unplugged
  // device does (only while no handle is open on it); Plug() puts it back
  // and announces it with "add". Listeners see the uevents through
  // umockdev's emulated netlink socket.
  void Unplug();
  bool Plug();

  // usbfs requests served so far, by name ("SUBMITURB", "CLAIMINTERFACE", ...).
  int Count(const std::string& request) const;
  // EPIPE answered on a bulk endpoint so far.
  int PipeErrors(uint8_t uiEndpoint) const;

 private:
  struct Urb;
  struct Endpoint;

  static int HandleIoctlThunk(UMockdevIoctlBase* pHandler, UMockdevIoctlClient* pClient, void* pSelf);
  bool HandleIoctl(UMockdevIoctlClient* pClient);
  void Submit(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg);
  void Reap(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg);
  void Discard(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg);
  void RunEndpoint(Endpoint& ep);
  void Transfer(Urb& urb);
  Endpoint& EndpointFor(uint8_t uiAddress);
  void Note(const char* pRequest);
  bool AddToSysfs();

  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  UMockdevTestbed* m_pTestbed = nullptr;
  UMockdevIoctlBase* m_pHandler = nullptr;
  std::string m_SysPath;
  std::string m_DevNode;
  int m_iBus = 1;
  int m_iDevice = 2;

  mutable std::mutex m_Mutex;
  bool m_bRemoved = false;
  bool m_bStopping = false;
  std::map<uint8_t, std::unique_ptr<Endpoint>> m_Endpoints;
  std::deque<std::shared_ptr<Urb>> m_Done;                   // completed, waiting to be reaped
  std::map<unsigned long, std::shared_ptr<Urb>> m_InFlight;  // by the client's URB address
  std::map<std::string, int> m_Counts;
  std::map<uint8_t, int> m_PipeErrors;
};

}  // namespace kvrxtest
