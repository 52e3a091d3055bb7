// The device list through the C API, with a camera stand-in and a transport
// stand-in installed through the factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "ApiFrame.h"
#include "ByteOrder.h"
#include "Clock.h"
#include "Factories.h"
#include "ICamDriverInterface.h"

// Sets the handle counter, so the wrap is reached without millions of opens.
struct CCamDeviceListTestPeer {
  static void SetCounter(CCamDeviceList& list, int value) { list.m_iHandleCounter = value; }
  // Reads the queue length under the list's own mutex, since other threads join and leave the
  // queue meanwhile. The low byte of the handle picks the queue, so handle 0x0201 looks at slot 1,
  // whatever its counter part says.
  static size_t Waiting(CCamDeviceList& list, int handle) {
    list.m_ListMutex.lock();
    const size_t n = list.m_Waiters[static_cast<uint32_t>(handle) & 0xFF].size();
    list.m_ListMutex.unlock();
    return n;
  }
};

namespace {

// Records what the tests need to see of each stand-in camera.
struct CameraLog {
  std::mutex mutex;
  int opens = 0;
  int destroyed = 0;
  // One shot: the open that fails because of it also clears it.
  bool failNextOpen = false;
};

class StandInCamera : public CQORCamDevice {
 public:
  explicit StandInCamera(CameraLog& log) : m_Log(log) {}
  // The count of destructor runs is how the tests tell a deleted device from one that merely
  // stopped answering.
  ~StandInCamera() override {
    std::lock_guard<std::mutex> lock(m_Log.mutex);
    ++m_Log.destroyed;
  }
  // Counts successful opens only. A null record fails as well, and uses up an armed failure.
  bool OpenNewDevice(device_info_t* pInfo, uint32_t uiHandle) override {
    std::lock_guard<std::mutex> lock(m_Log.mutex);
    if (pInfo == nullptr || m_Log.failNextOpen) {
      m_Log.failNextOpen = false;
      return false;
    }
    ++m_Log.opens;
    SetHandle(static_cast<int>(uiHandle));
    return true;
  }
  bool OpenNewDeviceENG(device_info_t* pInfo, uint32_t uiHandle) override { return OpenNewDevice(pInfo, uiHandle); }
  // A register read that fails loudly if two calls are ever inside at once.
  int ReadDeviceReg(uint32_t, uint32_t uiReg, uint32_t* pValue) override {
    // A call path that closes its own device while it holds the reservation.
    if (uiReg == kCloseSelfReg) {
      *pValue = 0;
      // Runs on the thread that already holds the reservation and hands the result of the close
      // back as the result of the read. It returns before the overlap check, so this path counts
      // neither as a call nor as an overlap.
      return KVRXCam_Close(m_iCloseOnRead.load());
    }
    // exchange returns the earlier value, so true here means another thread is between this line
    // and the store below.
    if (m_Inside.exchange(true)) m_Overlaps.fetch_add(1);
    // Giving up the processor while marked as inside widens the window in which a second caller
    // would be caught.
    std::this_thread::yield();
    *pValue = uiReg + 1;
    m_Calls.fetch_add(1);
    m_Inside.store(false);
    return 0;
  }
  static constexpr uint32_t kCloseSelfReg = 0xC1;
  // Handle that a read of kCloseSelfReg closes; -1 names no device.
  std::atomic<int> m_iCloseOnRead{-1};
  std::atomic<bool> m_Inside{false};
  std::atomic<int> m_Overlaps{0};
  std::atomic<int> m_Calls{0};

 private:
  CameraLog& m_Log;
};

// A transport whose device set and identity replies the test decides.
class StandInDriver : public ICamDriverInterface {
 public:
  std::vector<device_info_t> devices;  // what enumeration reports
  int reported = -1;                   // result of enumeration; -1 = number filled
  bool leaveHalfFilledRecord = false;  // the card's habit behind the last filled record
  // Reply bytes by 16-bit command code. A code without an entry makes SendRecvCommand fail.
  std::map<uint16_t, std::vector<uint8_t>> replies;
  // Counter owned by the test, so the number of opens can still be read when the driver is gone.
  // Null counts nothing.
  int* openedCount = nullptr;

  int GetHostInterfaceInfo(host_if_info*) override { return 0; }
  uint32_t GetHostHardwareVersion(wchar_t*, uint32_t) override { return 0; }
  int GetHostStatus(uint32_t* a, uint32_t* b) override {
    *a = 0;
    *b = 0;
    return 0;
  }
  bool OpenHostInterface() override { return false; }
  int GetAvailableDeviceList(device_info_t* pList, uint32_t* pCount) override {
    // Fills no more than the caller's capacity, which arrives in pCount and leaves as the number
    // filled.
    const uint32_t n = std::min<uint32_t>(*pCount, static_cast<uint32_t>(devices.size()));
    for (uint32_t i = 0; i < n; ++i) pList[i] = devices[i];
    // Needs a free record behind the filled ones. With one device and room for six, record 1 gets
    // a path and a speed, yet the count reported is still 1, so a caller that trusts record
    // contents instead of the count sees a device too many.
    if (leaveHalfFilledRecord && n < *pCount) {
      std::wcscpy(pList[n].cDevicePath, L"phantom");
      pList[n].uiSpeed = 0x70;
    }
    *pCount = n;
    return reported >= 0 ? reported : static_cast<int>(n);
  }
  int GetConnectionType() override { return 0; }
  bool OpenNewDevice(device_info_t*) override {
    if (openedCount) ++*openedCount;
    return true;
  }
  void CloseDevice() override {}
  int PrepareImageCapture() override { return 0; }
  int ResetImageDataPath() override { return 0; }
  void FlushResponseData() override {}
  int IsCommandDataAvailable(bool*) override { return 0; }
  int IsImageDataAvailable(bool*) override { return 0; }
  int RecvImageData(uint8_t*, uint32_t*) override { return -1; }
  int RecvResponse(uint8_t*, uint32_t*) override { return -1; }
  int SendCommand(uint8_t*, uint32_t) override { return -1; }
  // Answers two-byte commands only, their code stored low byte first. A refused command leaves the
  // caller's buffer and length as they were.
  int SendRecvCommand(uint8_t* pTx, uint32_t uiTx, uint8_t* pRx, uint32_t* pRxLength) override {
    if (uiTx != 2) return -1;
    auto it = replies.find(kvrx::LoadLE16(pTx));
    if (it == replies.end()) return -1;
    // A reply longer than the caller's room is cut to fit, and the length returned is what was
    // copied.
    const uint32_t n = std::min<uint32_t>(*pRxLength, static_cast<uint32_t>(it->second.size()));
    std::memcpy(pRx, it->second.data(), n);
    *pRxLength = n;
    return 0;
  }
  void SetImageReadGranularity(uint32_t) override {}
  void SetImagePipeTransferTimeout(uint32_t) override {}
  int ReservedOperation1() override { return 0; }
  int ReservedOperation2() override { return 0; }
  int StreamerRecvImageData(CStreamBuffer*, uint32_t*) override { return -1; }
  int StreamerReadControlRegister(uint32_t, uint32_t*) override { return -1; }
  int StreamerWriteControlRegister(uint32_t, uint32_t) override { return -1; }
};

device_info_t Record(const wchar_t* path, uint32_t pid = 0x1234) {
  device_info_t info{};
  // wcsncpy writes no terminator when it stops at its limit; the zeroed record supplies it.
  std::wcsncpy(info.cDevicePath, path, 1023);
  info.uiProdId = pid;
  return info;
}

// Builds the reply that announces a text's size in bytes, high byte first: 8 becomes 00 00 00 08.
std::vector<uint8_t> LengthReply(uint32_t n) {
  std::vector<uint8_t> r(4);
  kvrx::StoreBE32(r.data(), n);
  return r;
}

// Puts each character down as two bytes, low byte first and without a terminator: L"F01" gives 46
// 00 30 00 31 00, six bytes. Only the low 16 bits of a character survive, so the test texts must
// stay within that range.
std::vector<uint8_t> Utf16(const std::wstring& s) {
  std::vector<uint8_t> r;
  for (wchar_t c : s) {
    r.push_back(static_cast<uint8_t>(c));
    r.push_back(static_cast<uint8_t>(c >> 8));
  }
  return r;
}

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each camera keeps a reference to m_Cameras, so the fixture has to outlive every camera;
    // TearDown closes the handles while the log still exists.
    kvrx::SetCamDeviceFactory([this](uint32_t) -> CQORCamDevice* { return new StandInCamera(m_Cameras); });
    kvrx::SetCamDriverFactory([this](KVRXCONNECTION c, ECONNECTION_SUBTYPE s) -> ICamDriverInterface* {
      // A test that sets no m_MakeDriver runs with no transport at all.
      if (!m_MakeDriver) return nullptr;
      return m_MakeDriver(c, s);
    });
    m_pList = CCamDeviceList::GetInstance();
    ASSERT_NE(m_pList, nullptr);
  }
  void TearDown() override {
    // Handles a test has already closed may still be listed here, because closing a stale handle
    // does nothing and returns 0.
    for (int h : m_Handles) KVRXCam_Close(h);
    kvrx::SetCamDeviceFactory(nullptr);
    kvrx::SetCamDriverFactory(nullptr);
    // Pairs with the GetInstance in SetUp, and comes last because the closes above still need the
    // list.
    m_pList->Release();
  }
  int Open(const wchar_t* path = L"usb:1") {
    device_info_t info = Record(path);
    // A start value that no open returns, so the comparison below also proves that the handle is
    // written when the open fails: both must then be -1.
    int handle = -7;
    const int result = KVRXCam_Open(&info, &handle);
    EXPECT_EQ(result, handle);
    if (result >= 0) m_Handles.push_back(result);
    return result;
  }
  // Waits until n calls are queued for the handle. The bound is only a safety
  // net in real time, far above any scheduling delay, so a broken queue fails
  // the test instead of hanging it.
  bool WaitForWaiters(int handle, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CCamDeviceListTestPeer::Waiting(*m_pList, handle) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Reserves the device only long enough to learn its address. The pointer returned is not
  // reserved and holds good only until the handle is closed. The cast relies on the factory in
  // SetUp making nothing but StandInCamera.
  StandInCamera* Camera(int handle) {
    CQORCamDevice* p = m_pList->GetDevice(handle);
    if (p) p->DeviceRelease();
    return static_cast<StandInCamera*>(p);
  }

  CameraLog m_Cameras;
  std::function<ICamDriverInterface*(KVRXCONNECTION, ECONNECTION_SUBTYPE)> m_MakeDriver;
  CCamDeviceList* m_pList = nullptr;
  std::vector<int> m_Handles;
};

TEST_F(DeviceListTest, HandlesCarrySlotAndCounterAndStaleHandlesAreRefused) {
  const int first = Open();
  ASSERT_GE(first, 0);
  // The handle is the counter shifted left by 8 with the slot in the low byte.
  const int counter = first >> 8;
  EXPECT_EQ(first & 0xFF, 0);

  // A failed open still advances the counter.
  m_Cameras.failNextOpen = true;
  EXPECT_EQ(Open(L"usb:2"), -1);
  const int second = Open(L"usb:2");
  // Slot 1, and two counter steps on from the first handle because the failed open took the one
  // between. If the first handle was 0x0500, this one is 0x0701.
  EXPECT_EQ(second, 1 | ((counter + 2) << 8));

  // Close the first and reopen into its slot: the old handle names nothing.
  KVRXCam_Close(first);
  const int third = Open(L"usb:3");
  EXPECT_EQ(third & 0xFF, 0);
  EXPECT_NE(third, first);
  uint32_t value = 0;
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(first, 0x31, 4, &value), -1);
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(third, 0x31, 4, &value), 0);
  EXPECT_EQ(value, 5u);

  // A stale handle closes nothing: the device now in its slot stays open.
  const int destroyedBefore = m_Cameras.destroyed;
  EXPECT_EQ(KVRXCam_Close(first), 0);
  EXPECT_EQ(m_Cameras.destroyed, destroyedBefore);
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(third, 0x31, 4, &value), 0);

  // Negative handles name no device, -1 (slot 255) included.
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(-1, 0x31, 4, &value), -1);
  // The low byte of -256 is 0, the slot of a device that is open, so it is the sign that must
  // refuse this handle and not an empty slot.
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(-256, 0x31, 4, &value), -1);
  EXPECT_EQ(KVRXCam_Close(-1), 0);
  EXPECT_EQ(m_Cameras.destroyed, destroyedBefore);
}

TEST_F(DeviceListTest, CounterWrapsFromLastValueToZero) {
  // An open advances the counter before using it, so starting one below the last value makes the
  // next handle carry the last value itself. Shifted by 8, 0x7FFFFE becomes 0x7FFFFE00, which is
  // still a positive int.
  CCamDeviceListTestPeer::SetCounter(*m_pList, CCamDeviceList::HANDLE_COUNTER_LAST - 1);
  EXPECT_EQ(Open(L"usb:a"), 0 | (CCamDeviceList::HANDLE_COUNTER_LAST << 8));
  EXPECT_EQ(Open(L"usb:b"), 1) << "counter 0 after 0x7FFFFE";
  // The slot goes on rising while the counter restarts: slot 2 with counter 1 is 0x0102.
  EXPECT_EQ(Open(L"usb:c"), 2 | (1 << 8));
}

TEST_F(DeviceListTest, OpenedCountNeverGoesBelowZero) {
  device_info_t info = Record(L"usb:eng");
  // Opened past the Open helper, so it is not in m_Handles and the test has to remove it itself.
  const int eng = m_pList->AddDeviceENG(&info);
  ASSERT_GE(eng, 0);
  const int normal = Open();
  ASSERT_GE(normal, 0);
  EXPECT_EQ(m_pList->NumOpened(), 1u);
  // Closing the engineering connection leaves the counted device counted.
  m_pList->RemoveDevice(eng);
  EXPECT_EQ(m_pList->NumOpened(), 1u);
  m_pList->RemoveDevice(normal);
  EXPECT_EQ(m_pList->NumOpened(), 0u);
  // The second removal of the same handle must not count down again: NumOpened is unsigned, and
  // one step below 0 would read as a huge number.
  m_pList->RemoveDevice(normal);
  EXPECT_EQ(m_pList->NumOpened(), 0u);
  m_Handles.clear();
}

TEST_F(DeviceListTest, ReferenceCountSaturatesInsteadOfWrapping) {
  // Kept so that the Release in TearDown meets the count that SetUp left. The calls below are not
  // balanced.
  const uint32_t saved = CCamDeviceList::m_uiRefCount;
  // One below the ceiling: the first GetInstance reaches it and the second must stay there.
  CCamDeviceList::m_uiRefCount = 0xFFFFFFFEu;
  CCamDeviceList* p = CCamDeviceList::GetInstance();
  EXPECT_EQ(CCamDeviceList::m_uiRefCount, 0xFFFFFFFFu);
  EXPECT_EQ(CCamDeviceList::GetInstance(), p);
  EXPECT_EQ(CCamDeviceList::m_uiRefCount, 0xFFFFFFFFu) << "must not wrap to 0";
  p->Release();  // a saturated count is never counted down to destruction
  EXPECT_EQ(CCamDeviceList::m_pInstance, p);
  CCamDeviceList::m_uiRefCount = saved;
}

TEST_F(DeviceListTest, ReservationGivesUpAfterTenSecondsOfTheClock) {
  const int handle = Open();
  ASSERT_GE(handle, 0);
  kvrx::VirtualClock clock;
  // Declared after the clock it points to, so it is taken out of use before that clock is
  // destroyed.
  kvrx::ScopedClock use(clock);
  CQORCamDevice* held = m_pList->GetDevice(handle);  // this thread holds it
  ASSERT_NE(held, nullptr);

  int result = 0;
  uint64_t elapsed = 0;
  // The read runs on another thread so that it meets a reservation it does not hold itself. The
  // join is what makes the plain result and elapsed variables readable here.
  std::thread other([&] {
    const uint64_t start = kvrx::Clock().NowMs();
    uint32_t value = 0;
    result = KVRXCmd_ReadDeviceReg(handle, 0x31, 1, &value);
    elapsed = kvrx::Clock().NowMs() - start;
  });
  other.join();
  EXPECT_EQ(result, -1);
  EXPECT_GE(elapsed, 10000u);
  // The upper bound leaves 100 ms for the step in which the waiter notices that its time is up.
  EXPECT_LT(elapsed, 10100u);

  // Close gives up after 20,000 ms and leaves the device in place.
  std::thread closer([&] {
    const uint64_t start = kvrx::Clock().NowMs();
    KVRXCam_Close(handle);
    elapsed = kvrx::Clock().NowMs() - start;
  });
  closer.join();
  EXPECT_GE(elapsed, 20000u);
  EXPECT_LT(elapsed, 20100u);
  // The read after this release succeeds only if the close that timed out left the device open and
  // in its slot.
  held->DeviceRelease();
  uint32_t value = 0;
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(handle, 0x31, 1, &value), 0);
}

TEST_F(DeviceListTest, ConcurrentCallsAreEachReservedAndNoneIsLost) {
  std::vector<int> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(Open(i == 0 ? L"a" : i == 1 ? L"b" : i == 2 ? L"c" : L"d"));
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        uint32_t value = 0;
        // Moves each thread on by one handle per call. Threads 0 and 4 compute the same handle for
        // the same i, as do 1 and 5, so every device has at least two rivals while the others run
        // in parallel.
        const int h = handles[static_cast<size_t>((t + i) % 4)];
        if (KVRXCmd_ReadDeviceReg(h, 0x31, 7, &value) != 0 || value != 8) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int calls = 0;
  for (int h : handles) {
    StandInCamera* cam = Camera(h);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->m_Overlaps.load(), 0);
    calls += cam->m_Calls.load();
  }
  // 8 threads with 300 calls give 2400 reads in the cameras. Fewer would mean a call reported
  // success without reaching its device.
  EXPECT_EQ(calls, kThreads * kCalls);
}

// CPU time the calling thread has used, in milliseconds.
double ThreadCpuMs() {
  // This clock covers the calling thread alone, so both readings of a difference must be taken on
  // the same thread.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Measured with the steady clock, independent of any clock installed through kvrx::ScopedClock.
double RealMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(DeviceListTest, CloseFromTheHoldersOwnCallPathDeletesNothingUnderIt) {
  const int handle = Open();
  ASSERT_GE(handle, 0);
  // The address is kept across the steps below, which is valid because the device is expected to
  // survive until the last close.
  StandInCamera* cam = Camera(handle);
  ASSERT_NE(cam, nullptr);
  const int destroyed = m_Cameras.destroyed;

  // Inside a reserved call: the device stays and the call returns through it.
  cam->m_iCloseOnRead = handle;
  uint32_t value = 7;
  // The 0 is the result of the nested close, passed out through the read that was still running on
  // the device.
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(handle, 0x31, StandInCamera::kCloseSelfReg, &value), 0);
  EXPECT_EQ(m_Cameras.destroyed, destroyed);

  // Held by this thread through the list (as the engineering library does).
  CQORCamDevice* held = m_pList->GetDevice(handle);
  ASSERT_EQ(held, cam);
  KVRXCam_Close(handle);
  EXPECT_EQ(m_Cameras.destroyed, destroyed);
  // True shows that the reservation was still this thread's to give back after the close.
  EXPECT_TRUE(held->DeviceRelease());
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(handle, 0x31, 0x31, &value), 0);
  EXPECT_EQ(value, 0x32u);

  // Nobody holds it now: the close deletes it.
  KVRXCam_Close(handle);
  EXPECT_EQ(m_Cameras.destroyed, destroyed + 1);
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(handle, 0x31, 0x31, &value), -1);
  m_Handles.clear();
}

// Callers and a closer wait for the thread that holds the device, in real
// time, and sleep while they wait.
TEST_F(DeviceListTest, WaitersForAHeldDeviceSleepUntilItIsFreed) {
  constexpr int kHoldMs = 300;
  const int handle = Open();
  ASSERT_GE(handle, 0);
  const int destroyed = m_Cameras.destroyed;
  struct Waited {
    // Neither success nor the -1 of a refused call, so a call that never ran shows up.
    int result = -2;
    double wallMs = 0;
    double cpuMs = 0;
  };
  // Has to run on the waiting thread itself, because the processor time is that of whoever calls
  // it.
  auto timed = [](Waited& w, const std::function<int()>& call) {
    const double cpu = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    w.result = call();
    w.wallMs = RealMsSince(start);
    w.cpuMs = ThreadCpuMs() - cpu;
  };

  // The reads go first because they leave the device in place; the close deletes it, so nothing
  // could follow.
  for (const bool bClose : {false, true}) {
    SCOPED_TRACE(bClose ? "close" : "reads");
    CQORCamDevice* held = m_pList->GetDevice(handle);
    ASSERT_NE(held, nullptr);
    // Sized before the threads start: they hold references to the elements, which must not move.
    std::vector<Waited> waited(bClose ? 1 : 4);
    std::vector<std::thread> threads;
    for (Waited& w : waited) {
      threads.emplace_back([&, bClose] {
        timed(w, [&] {
          if (bClose) return KVRXCam_Close(handle);
          uint32_t value = 0;
          return KVRXCmd_ReadDeviceReg(handle, 0x31, 1, &value);
        });
      });
    }
    // The hold counts from the moment every waiter is in line: a thread that
    // starts late on a loaded machine must not shorten its own wait.
    const bool bQueued = WaitForWaiters(handle, waited.size());
    if (bQueued) std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
    EXPECT_EQ(m_Cameras.destroyed, destroyed);
    held->DeviceRelease();
    for (auto& t : threads) t.join();
    // Comes after the joins on purpose. A failed ASSERT returns from the test, and destroying
    // threads that are not joined would end the whole program.
    ASSERT_TRUE(bQueued) << "the waiters never queued for the held device";
    for (const Waited& w : waited) {
      EXPECT_EQ(w.result, 0);
      EXPECT_GE(w.wallMs, kHoldMs);
      // For a wait of 300 ms this allows less than 30 ms of processor time.
      EXPECT_LT(w.cpuMs, w.wallMs * 0.1) << "a waiting thread must not spin";
    }
  }
  EXPECT_EQ(m_Cameras.destroyed, destroyed + 1);
  m_Handles.clear();
}

// A close waits in line like any call: the read queued before it still gets
// the device, the read queued after it finds the device closed.
TEST_F(DeviceListTest, CloseTakesItsTurnAmongTheWaiters) {
  const int handle = Open();
  ASSERT_GE(handle, 0);
  CQORCamDevice* held = m_pList->GetDevice(handle);
  ASSERT_NE(held, nullptr);
  auto waitFor = [&](size_t n) { EXPECT_TRUE(WaitForWaiters(handle, n)) << n << " waiters"; };
  int before = -9;
  int close = -9;
  int after = -9;
  auto read = [handle](int& result) {
    uint32_t value = 0;
    result = KVRXCmd_ReadDeviceReg(handle, 0x31, 1, &value);
  };
  std::thread first(read, std::ref(before));
  // Starting the threads in order does not make them queue in order. Each one must be seen in the
  // queue before the next starts, otherwise the scheduler would decide who is served first.
  waitFor(1);
  std::thread closer([&] { close = KVRXCam_Close(handle); });
  waitFor(2);
  std::thread last(read, std::ref(after));
  waitFor(3);
  // Lets the queue run: the first read gets the device, then the close deletes it, then the last
  // read finds nothing under its handle.
  held->DeviceRelease();
  first.join();
  closer.join();
  last.join();
  EXPECT_EQ(before, 0);
  EXPECT_EQ(close, 0);
  EXPECT_EQ(after, -1);
  // A waiter whose device vanished has to leave the queue too, or it would linger in a slot that
  // later opens reuse.
  EXPECT_EQ(CCamDeviceListTestPeer::Waiting(*m_pList, handle), 0u);
  m_Handles.clear();
}

// Many threads on shared and separate handles: every call reserved, none
// waits past its window, nothing touches a deleted device (run it under the
// sanitizers too).
TEST_F(DeviceListTest, SixteenThreadsOnSharedAndSeparateHandlesRunClean) {
  constexpr int kCalls = 10000;
  constexpr int kThreads = 16;
  constexpr int kShared = 2;
  std::vector<int> shared;
  for (int i = 0; i < kShared; ++i) shared.push_back(Open(i == 0 ? L"shared:0" : L"shared:1"));
  for (int h : shared) ASSERT_GE(h, 0);

  std::atomic<int> wrong{0};
  std::atomic<int> sharedFailures{0};
  // One element per thread, sized in advance, so each thread writes its own without a lock and the
  // maximum is taken after the joins.
  std::vector<double> longest(kThreads, 0.0);
  std::vector<double> longestClose(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool bOwn = t % 2 == 1;  // odd threads open and close a device of their own
      const std::wstring path = L"own:" + std::to_wstring(t);
      int own = -1;
      uint8_t frame[64];
      for (int i = 0; i < kCalls; ++i) {
        // An odd thread with an open device uses it in two rounds of three and a shared one in the
        // third; the even threads stay on the shared pair. The handle is chosen before the switch,
        // so a device opened in this round is used from the next one on.
        const int h = bOwn && own >= 0 && i % 3 != 0 ? own : shared[static_cast<size_t>(i % kShared)];
        const auto start = std::chrono::steady_clock::now();
        bool bClose = false;
        // A cycle of 16 rounds: an odd thread opens its device at 0 and closes it at 8, which
        // gives 625 opens and closes per thread in 10000 rounds, mixed with listing, frame calls,
        // aborts and reads.
        switch (i % 16) {
          case 0:
            if (bOwn && own < 0) {
              device_info_t info = Record(path.c_str());
              if (KVRXCam_Open(&info, &own) < 0) own = -1;
            }
            break;
          case 8:
            if (bOwn && own >= 0) {
              KVRXCam_Close(own);
              own = -1;
              bClose = true;
            }
            break;
          case 5: {
            device_info_t list[4];
            uint32_t n = 4;
            if (KVRXCam_GetCameraList(list, &n) < 0) wrong.fetch_add(1);
            break;
          }
          case 11: {
            uint32_t size = sizeof(frame);
            // The result is not judged. The call is here to compete for the device, and its
            // duration still counts towards the longest wait.
            KVRXFrame_GetVideoFrame(h, frame, &size, 20);
            break;
          }
          case 13:
            KVRXFrame_CaptureAbort(h);
            break;
          default: {
            uint32_t value = 0;
            const uint32_t reg = static_cast<uint32_t>(i % 64);
            const int r = KVRXCmd_ReadDeviceReg(h, 0x31, reg, &value);
            // The register varies with i, so a value that belongs to another thread's read would
            // usually differ from the one expected.
            if (r == 0 && value != reg + 1) wrong.fetch_add(1);
            if (r != 0 && h != own) sharedFailures.fetch_add(1);
            break;
          }
        }
        const double ms = RealMsSince(start);
        // Closes are timed apart because they are held to the removal timeout and the other calls
        // to the reservation timeout.
        double& slot = bClose ? longestClose[static_cast<size_t>(t)] : longest[static_cast<size_t>(t)];
        slot = std::max(slot, ms);
      }
      // The last of 10000 rounds has i % 16 equal to 15, past the close at 8. This matters when
      // kCalls is changed so that the loop ends with the device open.
      if (own >= 0) KVRXCam_Close(own);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sharedFailures.load(), 0) << "a shared device is never lost while others open and close theirs";
  EXPECT_LT(*std::max_element(longest.begin(), longest.end()),
            static_cast<double>(CCamDeviceList::QOR_DEVICEHANDLE_RESERVE_TIMEOUT_MS));
  EXPECT_LT(*std::max_element(longestClose.begin(), longestClose.end()),
            static_cast<double>(CCamDeviceList::QOR_DEVICEHANDLE_REMOVE_TIMEOUT_MS));
  for (int h : shared) {
    StandInCamera* cam = Camera(h);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->m_Overlaps.load(), 0);
  }
  // Only the two shared devices remain, so the opens and closes of the eight odd threads balanced
  // out.
  EXPECT_EQ(m_pList->NumOpened(), static_cast<uint32_t>(kShared));
}

TEST_F(DeviceListTest, EnumerationListsUsbThenOnlyTheFibreRecordsFilled) {
  int fibreOpens = 0;
  m_MakeDriver = [&](KVRXCONNECTION c, ECONNECTION_SUBTYPE s) -> ICamDriverInterface* {
    auto* d = new StandInDriver();
    if (c == KVRX_CONNECTION_USB && s == CONNECTION_SUBTYPE_STANDARD) {
      d->devices = {Record(L"usb:a"), Record(L"usb:b")};
    } else if (c == KVRX_CONNECTION_FIBRE) {
      device_info_t top = Record(L"pcie:0");
      top.eConnType = KVRX_CONNECTION_FIBRE;
      d->devices = {top};
      // Leaves a record that looks like a second fibre device behind the real one.
      d->leaveHalfFilledRecord = true;
      d->openedCount = &fibreOpens;
      // Lengths are in bytes: four characters make 8 here, and the three of the serial number make
      // 6 below.
      d->replies[0x1502] = LengthReply(8);
      d->replies[0x1602] = Utf16(L"Cam\x00e9");
      d->replies[0x1702] = LengthReply(6);
      d->replies[0x1802] = Utf16(L"F01");
    } else {
      // The driver was allocated before the choice was made, so a connection without one has to
      // free it.
      delete d;
      return nullptr;
    }
    return d;
  };
  std::vector<device_info_t> list(8);
  uint32_t count = 8;
  EXPECT_EQ(KVRXCam_GetCameraList(list.data(), &count), 3);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(list[0].cDevicePath, L"usb:a");
  EXPECT_STREQ(list[1].cDevicePath, L"usb:b");
  EXPECT_STREQ(list[2].cDevicePath, L"pcie:0");
  EXPECT_STREQ(list[2].cFriendlyName, L"Cam\x00e9");
  EXPECT_STREQ(list[2].cSerialNo, L"F01");
  // The half-filled record behind the one filled was never opened.
  EXPECT_EQ(fibreOpens, 1);
  // The leftover path must not reach the caller's list either, not even behind the count.
  EXPECT_EQ(list[3].cDevicePath[0], L'\0');

  // A capacity of one is filled by USB alone.
  count = 1;
  EXPECT_EQ(KVRXCam_GetCameraList(list.data(), &count), 1);
  // Still 1 from the first listing: with no room left after USB, the fibre device is not opened
  // again.
  EXPECT_EQ(fibreOpens, 1);
}

TEST_F(DeviceListTest, IdentityTextLongerThanTheBufferIsRefused) {
  StandInDriver d;
  device_info_t info{};
  // The largest size accepted: 256 bytes are 128 characters of two bytes each.
  d.replies[0x1502] = LengthReply(256);
  d.replies[0x1602] = Utf16(std::wstring(128, L'x'));
  EXPECT_EQ(d.GetCamFriendlyName(&info), 0);
  EXPECT_EQ(std::wcslen(info.cFriendlyName), 128u);
  // The text reply is still the 256-byte one, so the announced length alone causes the refusal.
  d.replies[0x1502] = LengthReply(257);
  EXPECT_EQ(d.GetCamFriendlyName(&info), -1);
  // With no reply for this code SendRecvCommand returns -1, and the serial number call has to pass
  // that failure on.
  d.replies.erase(0x1702);
  EXPECT_EQ(d.GetCamSerialNumber(&info), -1);
}

}  // namespace
