// Every entry of both libraries called as a hostile or careless caller would:
// bad handles (negative, the extremes, a closed one whose slot holds another
// camera now, slots never used), null pointers, zero and maximum sizes, and
// outputs left unwritten (filled with bytes that are no valid bool or
// enumerator, so UBSan stops a call that loads them). A bad handle fails
// every handle-taking entry with -1 before any device access (the
// configuration writers and the image-pipe read answer 0 for a handle
// without a device); an open handle with nulls or zero sizes and the entries
// without a handle must simply return. The sanitizers judge the rest.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "qeltkit.h"

namespace {

// Pushes a table of library calls through a grid of bad inputs. The fixture's Make turns a handle,
// a Fill and a zeros-or-maxima flag into an Args; Call hands that to a table row, whose lambda
// draws its pointers from the Args while the call's arguments are evaluated, and then releases
// what a successful call allocated. The buffers belong to the fixture and are shared by all calls
// of a test, so an Args serves one call and is rebuilt for the next. Bad-handle results are
// compared with ExpectedForABadHandle; elsewhere returning is enough, except that opens without a
// handle must fail.
enum class Fill { Null, Unwritten, Zero };
// Each pointer of a call gets a slot of its own; a count or size passed
// through a pointer is honest (8, which every slot holds of any record).
constexpr size_t kSlots = 8;
// Room for kHonestCount records of up to 8192 bytes (65536 / 8). A record type that grows past
// that would make the count of 8 a lie, and the sanitizers would then blame the library for an
// overrun caused by the test.
constexpr size_t kSlotBytes = 64 * 1024;
// Written by P into the first element of an unwritten integer buffer. Without it a count would
// read 0x40404040, over a billion elements, and a callee that believed it would rightly run off
// the slot.
constexpr uint32_t kHonestCount = 8;

// What one call passes: a handle, one value for every scalar (all zero or
// all at their maximum) and pointers into buffers filled as the case says.
struct Args {
  // A bad handle until Make sets one, so an Args that was never filled in cannot reach a device.
  kvrx_handle_t h = -1;
  // Serves as size, index, register address and value alike, often several times within one row,
  // so a row cannot vary one of them while holding the others at rest.
  uint32_t u32 = 0;
  int i32 = 0;
  uint64_t u64 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  double dbl = 0;
  bool b = false;
  // Cast to whichever enum type a row needs, so it has to hold a number that is sensible for all
  // of them; Make uses just 0 and 1.
  int e = 0;
  // Read when a row takes a pointer, not when the Args is built. It governs P, Z, W and C
  // together, so a row's pointers are either all null or all real.
  Fill fill = Fill::Null;
  // Start of the fixture's block of kSlots * kSlotBytes bytes. Borrowed, like the two text buffers
  // below: an Args may be copied or dropped freely, but must not outlive the fixture.
  uint8_t* slots = nullptr;
  wchar_t* wide = nullptr;
  char* narrow = nullptr;
  // Counts the slots taken so far. It is mutable because the rows receive a const Args. C++ leaves
  // the order in which arguments are evaluated open, so which parameter gets which slot is not
  // fixed; rows may rely on the slots being distinct, not on their positions.
  mutable size_t next = 0;

  // Takes the next slot and refills it, which wipes what an earlier call left there. Suits outputs
  // and plain data; a record whose inner pointers the callee may follow goes through Z, since the
  // 0x40 bytes would become wild pointers.
  template <class T>
  T* P() const {
    // Returns before next is advanced, so a null case takes no slot and touches no memory.
    if (fill == Fill::Null) return nullptr;
    // Wraps after eight pointers. QELTPCIE_GetHostDriverInfo takes exactly eight; a row with a
    // ninth would get the first slot again, refilled and shared by two parameters, so kSlots has
    // to grow before such a row is added.
    uint8_t* p = slots + kSlotBytes * (next++ % kSlots);
    // The whole slot is filled, not just one T, because the callee may treat the pointer as an
    // array. A bool made of 0x40 is neither 0 nor 1, which is what lets UBSan catch a load of it
    // before it was written.
    std::memset(p, fill == Fill::Unwritten ? 0x40 : 0, kSlotBytes);
    // bool counts as an integral type and is excluded on purpose: 8 converted to bool is true, a
    // valid value, and an early read of the output would no longer be noticed. Enum types are not
    // integral, so their 0x40 bytes stay as well.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Only the first element changes. A uint32_t buffer starts with 8 and goes on with
      // 0x40404040; a byte buffer starts with 8 and goes on with 0x40. Under Fill::Zero the count
      // stays 0, which is how a zero size is passed through a pointer.
      if (fill == Fill::Unwritten) *reinterpret_cast<T*>(p) = static_cast<T>(kHonestCount);
    }
    return reinterpret_cast<T*>(p);
  }
  // Records a caller fills in before the call (pointers and flags inside):
  // zeroed, so they are no caller's garbage. What a successful call placed
  // in them is given back as a caller would.
  template <class T>
  T* Z() const {
    // Nothing is queued for release either, so the cleanup after a null case never sees a null
    // record.
    if (fill == Fill::Null) return nullptr;
    // Shares the counter with P, so records and plain buffers of one call never overlap as long as
    // the row takes at most eight pointers.
    uint8_t* p = slots + kSlotBytes * (next++ % kSlots);
    // Zeroed for Fill::Unwritten too: inner pointers read as null and flags as false. Pointer
    // outputs such as those of KVRXAlgo_StackFinish therefore start out null.
    std::memset(p, 0, kSlotBytes);
    T* pRecord = reinterpret_cast<T*>(p);
    // Chosen at compile time by record type. A type without a branch here gets no cleanup, so a
    // record that a call fills with allocated memory needs a branch of its own, or LeakSanitizer
    // may report the leak against the test.
    if constexpr (std::is_same_v<T, config_simple_t>) {
      // The pointer is captured by value because Z has returned by the time the release runs. The
      // slot it points to stays valid, as the fixture owns it.
      releases.push_back([pRecord] { QELTCam_FreeConfigSimple(pRecord); });
    } else if constexpr (std::is_same_v<T, config_mode_t>) {
      // Takes the register array as memory from the C allocator and frees that alone. For a record
      // that was left zeroed this is free(nullptr), which does nothing.
      releases.push_back([pRecord] { std::free(pRecord->pRegisters); });
    } else if constexpr (std::is_same_v<T, unpacked_images_t>) {
      // Matters for the unpack calls, which receive a zeroed record and may succeed; the same
      // library that allocates the planes gives them back.
      releases.push_back([pRecord] { KVRXFrame_FreeUnpackedBuffers(pRecord); });
    }
    return pRecord;
  }
  // Filled by Z while the arguments are evaluated and run by Call afterwards. Mutable for the same
  // reason as next. The list is not emptied after use, so a second Call with the same Args would
  // release the same records again.
  mutable std::vector<std::function<void()>> releases;
  // Unlike P, it hands out the same buffer each time. A row with two W() arguments passes one
  // address twice: KVRXFrame_MetaDataToString gets its source path and its output text in the same
  // memory, and a file conversion gets equal input and output names.
  wchar_t* W() const { return fill == Fill::Null ? nullptr : wide; }
  // One shared buffer as with W, in narrow characters, for the entries that take char strings.
  char* C() const { return fill == Fill::Null ? nullptr : narrow; }
};

// One row of the table. takesHandle decides which tests run the row, so a wrong flag moves an
// entry out of the bad-handle sweep without any failure of its own. The call is a plain function
// pointer, hence the lambdas capture nothing and get all they need from the Args.
struct Entry {
  const char* name;
  bool takesHandle;
  int (*call)(const Args&);
};

// Runs one row and cleans up after it. The releases have to wait until the call is over, because
// the records are zeroed before it and filled during it.
int Call(const Entry& entry, const Args& a) {
  // The row's lambda takes its pointers here, so the slots are filled and the releases queued as
  // part of this statement.
  const int iResult = entry.call(a);
  // Zero and positive results both count as success, since some entries return a count or a
  // handle-like number. After a negative result the records are left alone: a failed call is
  // expected to have kept nothing allocated in them.
  if (iResult >= 0) {
    for (const auto& release : a.releases) release();
  }
  return iResult;
}

// clang-format off
const Entry kEntries[] = {
    {"KVRXCam_GetAPIVersion", false, [](const Args& a) { return KVRXCam_GetAPIVersion(a.W(), a.u32); }},
    {"KVRXCam_GetCameraList", false, [](const Args& a) { return KVRXCam_GetCameraList(a.P<device_info_t>(), a.P<uint32_t>()); }},
    {"KVRXCam_Open", false, [](const Args& a) { return KVRXCam_Open(a.P<device_info_t>(), a.P<kvrx_handle_t>()); }},
    {"KVRXCam_Close", true, [](const Args& a) { return KVRXCam_Close(a.h); }},
    {"KVRXCam_GetDeviceInfo", true, [](const Args& a) { return KVRXCam_GetDeviceInfo(a.h, a.P<device_info_t>()); }},
    {"KVRXCam_GetDeviceVersion", true, [](const Args& a) { return KVRXCam_GetDeviceVersion(a.h, a.P<device_version_info_t>()); }},
    {"KVRXCam_GetHostInterfaceInfo", false, [](const Args& a) { return KVRXCam_GetHostInterfaceInfo(a.P<host_if_info>(), a.P<uint32_t>()); }},
    {"KVRXCmd_SendRaw", true, [](const Args& a) { return KVRXCmd_SendRaw(a.h, a.P<uint8_t>(), a.u32); }},
    {"KVRXCmd_RecvRaw", true, [](const Args& a) { return KVRXCmd_RecvRaw(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"KVRXCmd_SendRecvRaw", true, [](const Args& a) { return KVRXCmd_SendRecvRaw(a.h, a.P<uint8_t>(), a.u32, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"KVRXCmd_ReadReg", true, [](const Args& a) { return KVRXCmd_ReadReg(a.h, a.u32, a.P<uint32_t>()); }},
    {"KVRXCmd_WriteReg", true, [](const Args& a) { return KVRXCmd_WriteReg(a.h, a.u32, a.u32, a.u32); }},
    {"KVRXCmd_ReadDeviceReg", true, [](const Args& a) { return KVRXCmd_ReadDeviceReg(a.h, a.u32, a.u32, a.P<uint32_t>()); }},
    {"KVRXCmd_ReadDeviceRegEx", true, [](const Args& a) { return KVRXCmd_ReadDeviceRegEx(a.h, a.u32, a.u32, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"KVRXCmd_WriteDeviceReg", true, [](const Args& a) { return KVRXCmd_WriteDeviceReg(a.h, a.u32, a.u32, a.u32, a.u32); }},
    {"KVRXCmd_PCIEReadReg", true, [](const Args& a) { return KVRXCmd_PCIEReadReg(a.h, a.u32, a.P<uint32_t>()); }},
    {"KVRXCmd_PCIEWriteReg", true, [](const Args& a) { return KVRXCmd_PCIEWriteReg(a.h, a.u32, a.u32); }},
    {"KVRXDebug_EnableLevel", false, [](const Args& a) { return KVRXDebug_EnableLevel(a.b, a.u32); }},
    {"KVRXDebug_SetLogPath", false, [](const Args& a) { return KVRXDebug_SetLogPath(a.W()); }},
    {"KVRXCtrl_GetTemperatures", true, [](const Args& a) { return KVRXCtrl_GetTemperatures(a.h, a.P<double>(), a.P<double>(), a.P<double>()); }},
    {"KVRXCtrl_GetSensorTemperature", true, [](const Args& a) { return KVRXCtrl_GetSensorTemperature(a.h, a.P<int32_t>()); }},
    {"KVRXCtrl_GetSensorTemperatureReadEnable", true, [](const Args& a) { return KVRXCtrl_GetSensorTemperatureReadEnable(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetSensorTemperatureReadEnable", true, [](const Args& a) { return KVRXCtrl_SetSensorTemperatureReadEnable(a.h, a.b); }},
    {"KVRXCtrl_GetTemperatureSetPoint", true, [](const Args& a) { return KVRXCtrl_GetTemperatureSetPoint(a.h, a.P<double>()); }},
    {"KVRXCtrl_SetTemperatureSetPoint", true, [](const Args& a) { return KVRXCtrl_SetTemperatureSetPoint(a.h, a.dbl); }},
    {"KVRXCtrl_GetCoolerDutyCycle", true, [](const Args& a) { return KVRXCtrl_GetCoolerDutyCycle(a.h, a.P<uint32_t>()); }},
    {"KVRXCtrl_GetPCIETemperatures", true, [](const Args& a) { return KVRXCtrl_GetPCIETemperatures(a.h, a.P<double>(), a.P<double>()); }},
    {"KVRXCtrl_GetFanEnable", true, [](const Args& a) { return KVRXCtrl_GetFanEnable(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetFanEnable", true, [](const Args& a) { return KVRXCtrl_SetFanEnable(a.h, a.b); }},
    {"KVRXCtrl_GetHeaterPower", true, [](const Args& a) { return KVRXCtrl_GetHeaterPower(a.h, a.P<uint32_t>()); }},
    {"KVRXCtrl_SetHeaterPower", true, [](const Args& a) { return KVRXCtrl_SetHeaterPower(a.h, a.u32); }},
    {"KVRXCtrl_GetShutterOpen", true, [](const Args& a) { return KVRXCtrl_GetShutterOpen(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetShutterOpen", true, [](const Args& a) { return KVRXCtrl_SetShutterOpen(a.h, a.b); }},
    {"KVRXCtrl_GetShutterOverride", true, [](const Args& a) { return KVRXCtrl_GetShutterOverride(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetShutterOverride", true, [](const Args& a) { return KVRXCtrl_SetShutterOverride(a.h, a.b); }},
    {"KVRXCtrl_GetLED", true, [](const Args& a) { return KVRXCtrl_GetLED(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetLED", true, [](const Args& a) { return KVRXCtrl_SetLED(a.h, a.b); }},
    {"KVRXCtrl_GetLEDDuration", true, [](const Args& a) { return KVRXCtrl_GetLEDDuration(a.h, a.P<uint32_t>()); }},
    {"KVRXCtrl_SetLEDDuration", true, [](const Args& a) { return KVRXCtrl_SetLEDDuration(a.h, a.u32); }},
    {"KVRXCtrl_GetIlluminationOn", true, [](const Args& a) { return KVRXCtrl_GetIlluminationOn(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetIlluminationOn", true, [](const Args& a) { return KVRXCtrl_SetIlluminationOn(a.h, a.b); }},
    {"KVRXCtrl_GetIlluminationDelay", true, [](const Args& a) { return KVRXCtrl_GetIlluminationDelay(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXCtrl_SetIlluminationDelay", true, [](const Args& a) { return KVRXCtrl_SetIlluminationDelay(a.h, a.u32, a.u32); }},
    {"KVRXCtrl_GetGPSState", true, [](const Args& a) { return KVRXCtrl_GetGPSState(a.h, a.P<KVRXGPSSTATE>(), a.P<uint32_t>()); }},
    {"KVRXCtrl_SetGPSOptions", true, [](const Args& a) { return KVRXCtrl_SetGPSOptions(a.h, a.u32); }},
    {"KVRXAuxIO_GetPin", true, [](const Args& a) { return KVRXAuxIO_GetPin(a.h, static_cast<KVRXAUXIO>(a.e), a.P<KVRXAUXIO_DIR>(), a.P<KVRXAUXIO_STATE>()); }},
    {"KVRXAuxIO_SetPin", true, [](const Args& a) { return KVRXAuxIO_SetPin(a.h, static_cast<KVRXAUXIO>(a.e), static_cast<KVRXAUXIO_DIR>(a.e), static_cast<KVRXAUXIO_STATE>(a.e)); }},
    {"KVRXAuxIO_GetExposureActiveType", true, [](const Args& a) { return KVRXAuxIO_GetExposureActiveType(a.h, static_cast<KVRXAUXIO>(a.e), a.P<KVRXAUXIO_EXPACTIVETYPE>(), a.P<bool>()); }},
    {"KVRXAuxIO_SetExposureActiveType", true, [](const Args& a) { return KVRXAuxIO_SetExposureActiveType(a.h, static_cast<KVRXAUXIO>(a.e), static_cast<KVRXAUXIO_EXPACTIVETYPE>(a.e), a.b); }},
    {"KVRXSensor_GetModeCount", true, [](const Args& a) { return KVRXSensor_GetModeCount(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXSensor_GetMode", true, [](const Args& a) { return KVRXSensor_GetMode(a.h, a.u32, a.P<sensor_mode_t>()); }},
    {"KVRXSensor_SetMode", true, [](const Args& a) { return KVRXSensor_SetMode(a.h, a.u32); }},
    {"KVRXSensor_GetBinning", true, [](const Args& a) { return KVRXSensor_GetBinning(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXSensor_SetBinning", true, [](const Args& a) { return KVRXSensor_SetBinning(a.h, a.u32, a.u32); }},
    {"KVRXSensor_GetBinningTable", true, [](const Args& a) { return KVRXSensor_GetBinningTable(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXCtrl_GetExposure", true, [](const Args& a) { return KVRXCtrl_GetExposure(a.h, a.P<uint64_t>(), a.P<uint64_t>(), a.P<bool>()); }},
    {"KVRXCtrl_SetExposure", true, [](const Args& a) { return KVRXCtrl_SetExposure(a.h, a.u64, a.u64, a.b); }},
    {"KVRXCtrl_SetExposureEx", true, [](const Args& a) { return KVRXCtrl_SetExposureEx(a.h, a.u64, a.u64, a.b, a.P<uint64_t>(), a.P<uint64_t>()); }},
    {"KVRXFrame_ComputeFrameSize", true, [](const Args& a) { return KVRXFrame_ComputeFrameSize(a.h); }},
    {"KVRXFrame_ComputeFrameSizePixels", true, [](const Args& a) { return KVRXFrame_ComputeFrameSizePixels(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXFrame_GetDummyPixelEnable", true, [](const Args& a) { return KVRXFrame_GetDummyPixelEnable(a.h, a.P<bool>()); }},
    {"KVRXFrame_SetDummyPixelEnable", true, [](const Args& a) { return KVRXFrame_SetDummyPixelEnable(a.h, a.b); }},
    {"KVRXFrame_GetFrameReferenceRows", true, [](const Args& a) { return KVRXFrame_GetFrameReferenceRows(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXFrame_SetFrameReferenceRows", true, [](const Args& a) { return KVRXFrame_SetFrameReferenceRows(a.h, a.u32, a.u32); }},
    {"KVRXFrame_GetFrameType", true, [](const Args& a) { return KVRXFrame_GetFrameType(a.h, a.P<KVRX_FRAME_TYPE>()); }},
    {"KVRXFrame_SetFrameType", true, [](const Args& a) { return KVRXFrame_SetFrameType(a.h, static_cast<KVRX_FRAME_TYPE>(a.e)); }},
    {"KVRXFrame_GetImageArea", true, [](const Args& a) { return KVRXFrame_GetImageArea(a.h, a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXFrame_SetImageArea", true, [](const Args& a) { return KVRXFrame_SetImageArea(a.h, a.u32, a.u32, a.u32, a.u32); }},
    {"KVRXFrame_GetPixelFormat", true, [](const Args& a) { return KVRXFrame_GetPixelFormat(a.h, a.P<KVRX_PIXEL_FORMAT>(), a.P<uint32_t>()); }},
    {"KVRXFrame_GetSupportedPixelFormats", true, [](const Args& a) { return KVRXFrame_GetSupportedPixelFormats(a.h, a.P<KVRX_PIXEL_FORMAT>(), a.P<uint32_t>()); }},
    {"KVRXFrame_SetPixelFormat", true, [](const Args& a) { return KVRXFrame_SetPixelFormat(a.h, static_cast<KVRX_PIXEL_FORMAT>(a.e), a.u32); }},
    {"KVRXFrame_GetTestImageEnable", true, [](const Args& a) { return KVRXFrame_GetTestImageEnable(a.h, a.P<bool>(), a.P<KVRXTESTIMAGETYPE>()); }},
    {"KVRXFrame_SetTestImageEnable", true, [](const Args& a) { return KVRXFrame_SetTestImageEnable(a.h, a.b, static_cast<KVRXTESTIMAGETYPE>(a.e)); }},
    {"KVRXFrame_SetTrackingArea", true, [](const Args& a) { return KVRXFrame_SetTrackingArea(a.h, a.u32, a.u32); }},
    {"KVRXFrame_SetTrackingAreaEnable", true, [](const Args& a) { return KVRXFrame_SetTrackingAreaEnable(a.h, a.u32); }},
    {"KVRXFrame_ConvertFile", false, [](const Args& a) { return KVRXFrame_ConvertFile(a.W(), a.Z<conversion_request_t>(), a.W()); }},
    {"KVRXFrame_UnpackFile", false, [](const Args& a) { return KVRXFrame_UnpackFile(a.W(), a.Z<unpacked_images_t>(), a.P<unpacked_stats_t>()); }},
    {"KVRXFrame_UnpackFileEx", false, [](const Args& a) { return KVRXFrame_UnpackFileEx(a.W(), a.Z<unpacked_images_t>(), a.P<unpacked_stats_t>(), a.W(), a.W()); }},
    {"KVRXFrame_MetaDataToString", false, [](const Args& a) { return KVRXFrame_MetaDataToString(a.W(), a.W(), a.u32); }},
    {"KVRXFrame_MetaDataToStringBin", false, [](const Args& a) { return KVRXFrame_MetaDataToStringBin(a.P<uint8_t>(), a.u32, a.W(), a.u32); }},
    {"KVRXAlgo_GetHardwareMergeEnables", true, [](const Args& a) { return KVRXAlgo_GetHardwareMergeEnables(a.h, a.Z<hw_merge_enables_t>()); }},
    {"KVRXAlgo_SetHardwareMergeEnables", true, [](const Args& a) { return KVRXAlgo_SetHardwareMergeEnables(a.h, hw_merge_enables_t{}); }},
    {"KVRXAlgo_GetHardwareMergeThresholds", true, [](const Args& a) { return KVRXAlgo_GetHardwareMergeThresholds(a.h, a.P<uint16_t>(), a.P<uint16_t>()); }},
    {"KVRXAlgo_SetHardwareMergeThresholds", true, [](const Args& a) { return KVRXAlgo_SetHardwareMergeThresholds(a.h, a.u16, a.u16); }},
    {"KVRXAlgo_SetHardwareMergeReferenceFrames", true, [](const Args& a) { return KVRXAlgo_SetHardwareMergeReferenceFrames(a.h, a.Z<ref_frames_t>()); }},
    {"KVRXAlgo_SetHardwareMergeReferenceFiles", true, [](const Args& a) { return KVRXAlgo_SetHardwareMergeReferenceFiles(a.h, a.W(), a.W()); }},
    {"KVRXFrame_FreeUnpackedBuffers", false, [](const Args& a) { KVRXFrame_FreeUnpackedBuffers(a.Z<unpacked_images_t>());
       // The library function returns nothing, so the row reports success. Call then runs the
       // release that Z queued for the same record, which frees it a second time; the function
       // must therefore leave a record that it can be given again. A null case queues nothing and
       // frees once.
       return 0;
     }},
    {"KVRXFrame_FreeUnpackedStatistics", false, [](const Args& a) { KVRXFrame_FreeUnpackedStatistics(a.Z<unpacked_stats_t>());
       // Z has no release for the statistics record, so this one is freed once. The 0 again stands
       // in for the missing return value.
       return 0;
     }},
    {"KVRXFrame_CaptureStart", true, [](const Args& a) { return KVRXFrame_CaptureStart(a.h, a.u32); }},
    {"KVRXFrame_CaptureAbort", true, [](const Args& a) { return KVRXFrame_CaptureAbort(a.h); }},
    {"KVRXFrame_CaptureStop", true, [](const Args& a) { return KVRXFrame_CaptureStop(a.h); }},
    {"KVRXFrame_CaptureThumbnail", true, [](const Args& a) { return KVRXFrame_CaptureThumbnail(a.h); }},
    {"KVRXFrame_GetImageDataEnable", true, [](const Args& a) { return KVRXFrame_GetImageDataEnable(a.h, a.P<bool>()); }},
    {"KVRXFrame_SetImageDataEnable", true, [](const Args& a) { return KVRXFrame_SetImageDataEnable(a.h, a.b); }},
    {"KVRXFrame_IsAvailable", true, [](const Args& a) { return KVRXFrame_IsAvailable(a.h, a.P<bool>()); }},
    {"KVRXFrame_GetThumbnailFrame", true, [](const Args& a) { return KVRXFrame_GetThumbnailFrame(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"KVRXFrame_GetVideoFrame", true, [](const Args& a) { return KVRXFrame_GetVideoFrame(a.h, a.P<uint8_t>(), a.P<uint32_t>(), a.u32); }},
    {"KVRXFrame_GetVideoFrameUnpacked", true, [](const Args& a) { return KVRXFrame_GetVideoFrameUnpacked(a.h, a.P<uint8_t>(), a.P<uint32_t>(), a.u32, a.Z<unpacked_images_t>(), a.P<unpacked_stats_t>()); }},
    {"KVRXFrame_GetVideoFrameExt", true, [](const Args& a) { return KVRXFrame_GetVideoFrameExt(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"KVRXFrame_StreamInitialize", true, [](const Args& a) { return KVRXFrame_StreamInitialize(a.h, a.u32, a.W(), a.W()); }},
    {"KVRXFrame_StreamDeinitialize", true, [](const Args& a) { return KVRXFrame_StreamDeinitialize(a.h); }},
    {"KVRXFrame_StreamStart", true, [](const Args& a) { return KVRXFrame_StreamStart(a.h, a.u32, a.u64); }},
    {"KVRXFrame_StreamStop", true, [](const Args& a) { return KVRXFrame_StreamStop(a.h); }},
    {"KVRXFrame_StreamGetStatistics", true, [](const Args& a) { return KVRXFrame_StreamGetStatistics(a.h, a.Z<kvrx_stream_stats_t>()); }},
    {"KVRXFrame_StreamGetPreviewImage", true, [](const Args& a) { return KVRXFrame_StreamGetPreviewImage(a.h, a.P<uint8_t>(), a.P<uint32_t>(), a.u32); }},
    {"KVRXFrame_StreamGetPreviewImageEx", true, [](const Args& a) { return KVRXFrame_StreamGetPreviewImageEx(a.h, a.P<uint8_t>(), a.P<uint32_t>(), a.Z<kvrx_stream_preview_info_t>(), a.u32); }},
    {"KVRXCtrl_GetExternalTriggerEnable", true, [](const Args& a) { return KVRXCtrl_GetExternalTriggerEnable(a.h, a.Z<ext_trigger_info_t>()); }},
    {"KVRXCtrl_SetExternalTriggerEnable", true, [](const Args& a) { return KVRXCtrl_SetExternalTriggerEnable(a.h, a.u32, a.Z<ext_trigger_info_t>()); }},
    {"KVRXCtrl_GetBurstModeEnable", true, [](const Args& a) { return KVRXCtrl_GetBurstModeEnable(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetBurstModeEnable", true, [](const Args& a) { return KVRXCtrl_SetBurstModeEnable(a.h, a.b); }},
    {"KVRXCtrl_GetCameraBufferBypass", true, [](const Args& a) { return KVRXCtrl_GetCameraBufferBypass(a.h, a.P<bool>(), a.P<bool>()); }},
    {"KVRXCtrl_SetCameraBufferBypass", true, [](const Args& a) { return KVRXCtrl_SetCameraBufferBypass(a.h, a.b, a.b); }},
    {"KVRXSensor_GetTrainingEnable", true, [](const Args& a) { return KVRXSensor_GetTrainingEnable(a.h, a.P<bool>()); }},
    {"KVRXSensor_SetTrainingEnable", true, [](const Args& a) { return KVRXSensor_SetTrainingEnable(a.h, a.b); }},
    {"KVRXFAck_GetEnable", true, [](const Args& a) { return KVRXFAck_GetEnable(a.h, a.P<bool>()); }},
    {"KVRXFAck_SetEnable", true, [](const Args& a) { return KVRXFAck_SetEnable(a.h, a.b); }},
    {"KVRXFAck_FrameAcknowledge", true, [](const Args& a) { return KVRXFAck_FrameAcknowledge(a.h); }},
    {"KVRXFAck_FrameResend", true, [](const Args& a) { return KVRXFAck_FrameResend(a.h); }},
    {"KVRXFAck_FlushImageQueue", true, [](const Args& a) { return KVRXFAck_FlushImageQueue(a.h); }},
    {"KVRXSensor_GetCapabilityList", true, [](const Args& a) { return KVRXSensor_GetCapabilityList(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"KVRXSensor_GetScanDirection", true, [](const Args& a) { return KVRXSensor_GetScanDirection(a.h, a.P<bool>(), a.P<bool>()); }},
    {"KVRXSensor_SetScanDirection", true, [](const Args& a) { return KVRXSensor_SetScanDirection(a.h, a.b, a.b); }},
    {"KVRXSensor_GetGainIndex", true, [](const Args& a) { return KVRXSensor_GetGainIndex(a.h, static_cast<KVRXGAINTABLE>(a.e), a.P<uint32_t>()); }},
    {"KVRXSensor_SetGainIndex", true, [](const Args& a) { return KVRXSensor_SetGainIndex(a.h, static_cast<KVRXGAINTABLE>(a.e), a.u32); }},
    {"KVRXSensor_GetGainTable", true, [](const Args& a) { return KVRXSensor_GetGainTable(a.h, static_cast<KVRXGAINTABLE>(a.e), a.Z<gain_value_t>(), a.P<uint32_t>()); }},
    {"KVRXSensor_SetAnalogGain", true, [](const Args& a) { return KVRXSensor_SetAnalogGain(a.h, a.i32); }},
    {"KVRXSensor_GetHDREnable", true, [](const Args& a) { return KVRXSensor_GetHDREnable(a.h, a.P<KVRXHDR>()); }},
    {"KVRXSensor_SetHDREnable", true, [](const Args& a) { return KVRXSensor_SetHDREnable(a.h, static_cast<KVRXHDR>(a.e)); }},
    {"KVRXSensor_GetHighGainOnlyEnable", true, [](const Args& a) { return KVRXSensor_GetHighGainOnlyEnable(a.h, a.P<bool>()); }},
    {"KVRXSensor_SetHighGainOnlyEnable", true, [](const Args& a) { return KVRXSensor_SetHighGainOnlyEnable(a.h, a.b); }},
    {"KVRXSensor_GetBlackLevelAdjust", true, [](const Args& a) { return KVRXSensor_GetBlackLevelAdjust(a.h, static_cast<KVRXBLACKADJUSTCHAN>(a.e), a.P<uint32_t>()); }},
    {"KVRXSensor_SetBlackLevelAdjust", true, [](const Args& a) { return KVRXSensor_SetBlackLevelAdjust(a.h, static_cast<KVRXBLACKADJUSTCHAN>(a.e), a.u32); }},
    {"KVRXSensor_GetBlackSunAdjust", true, [](const Args& a) { return KVRXSensor_GetBlackSunAdjust(a.h, static_cast<KVRXBLACKADJUSTCHAN>(a.e), a.P<uint32_t>()); }},
    {"KVRXSensor_SetBlackSunAdjust", true, [](const Args& a) { return KVRXSensor_SetBlackSunAdjust(a.h, static_cast<KVRXBLACKADJUSTCHAN>(a.e), a.u32); }},
    {"KVRXSensor_GetReadoutConfiguration", true, [](const Args& a) { return KVRXSensor_GetReadoutConfiguration(a.h, a.P<KVRXSENSREADCFG>()); }},
    {"KVRXSensor_SetReadoutConfiguration", true, [](const Args& a) { return KVRXSensor_SetReadoutConfiguration(a.h, static_cast<KVRXSENSREADCFG>(a.e)); }},
    {"KVRXSensor_GetSamplesPerPixel", true, [](const Args& a) { return KVRXSensor_GetSamplesPerPixel(a.h, a.P<KVRXCMS>()); }},
    {"KVRXSensor_SetSamplesPerPixel", true, [](const Args& a) { return KVRXSensor_SetSamplesPerPixel(a.h, static_cast<KVRXCMS>(a.e)); }},
    {"KVRXCtrl_GetElectricallyBlackPixelEnable", true, [](const Args& a) { return KVRXCtrl_GetElectricallyBlackPixelEnable(a.h, a.P<bool>()); }},
    {"KVRXCtrl_SetElectricallyBlackPixelEnable", true, [](const Args& a) { return KVRXCtrl_SetElectricallyBlackPixelEnable(a.h, a.b); }},
    {"KVRXNV_ReadNVStorage", true, [](const Args& a) { return KVRXNV_ReadNVStorage(a.h, a.u32, a.P<uint8_t>(), a.u32); }},
    {"KVRXNV_WriteNVStorage", true, [](const Args& a) { return KVRXNV_WriteNVStorage(a.h, a.u32, a.P<uint8_t>(), a.u32); }},
    {"KVRXAlgo_StackInitialize", true, [](const Args& a) { return KVRXAlgo_StackInitialize(a.h); }},
    {"KVRXAlgo_StackNextFrame", true, [](const Args& a) { return KVRXAlgo_StackNextFrame(a.h, a.P<uint8_t>(), a.P<uint32_t>(), a.u32); }},
    {"KVRXAlgo_StackFinish", true, [](const Args& a) { return KVRXAlgo_StackFinish(a.h, a.Z<uint16_t*>(), a.Z<uint16_t*>(), a.P<uint32_t>(), a.Z<uint8_t*>(), a.P<uint32_t>()); }},
    {"KVRXAlgo_StackDeinitialize", true, [](const Args& a) { return KVRXAlgo_StackDeinitialize(a.h); }},
    {"QELTCam_Open", false, [](const Args& a) { return QELTCam_Open(a.P<device_info_t>(), a.P<int>()); }},
    {"QELTCam_ImagePipeRead", true, [](const Args& a) { return QELTCam_ImagePipeRead(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTCam_GetConfigError", false, [](const Args& a) { return QELTCam_GetConfigError(a.W(), a.u32); }},
    {"QELTCam_GetConfigSimple", true, [](const Args& a) { return QELTCam_GetConfigSimple(a.h, a.Z<config_simple_t>(), nullptr); }},
    {"QELTCam_GetConfigFromFileSimple", false, [](const Args& a) { return QELTCam_GetConfigFromFileSimple(a.u32, a.W(), a.Z<config_simple_t>()); }},
    {"QELTCam_ConfigAddModeRegister", false, [](const Args& a) { return QELTCam_ConfigAddModeRegister(a.Z<config_mode_t>(), a.u32, a.u32, a.u32, a.u32); }},
    {"QELTCam_FreeConfigSimple", false, [](const Args& a) { return QELTCam_FreeConfigSimple(a.Z<config_simple_t>()); }},
    {"QELTCam_SaveSimpleConfigToBin", false, [](const Args& a) { return QELTCam_SaveSimpleConfigToBin(a.W(), a.Z<config_simple_t>()); }},
    {"QELTCam_SaveSimpleConfigToCSV", false, [](const Args& a) { return QELTCam_SaveSimpleConfigToCSV(a.W(), a.Z<config_simple_t>()); }},
    {"QELTCam_SetConfigSimple", true, [](const Args& a) { return QELTCam_SetConfigSimple(a.h, a.Z<config_simple_t>(), a.i32, nullptr); }},
    {"QELTCam_VerifyConfigFromFile", true, [](const Args& a) { return QELTCam_VerifyConfigFromFile(a.h, a.u32, a.W(), nullptr); }},
    {"QELTCam_VerifyConfigDeviceType", true, [](const Args& a) { return QELTCam_VerifyConfigDeviceType(a.h, a.Z<config_simple_t>(), a.P<uint32_t>(), a.P<bool>()); }},
    {"QELTCam_SetConfigFromFile", false, [](const Args& a) { return QELTCam_SetConfigFromFile(a.i32, a.u32, a.W()); }},
    {"QELTCam_ProgramFW", true, [](const Args& a) { return QELTCam_ProgramFW(a.h, a.W(), nullptr); }},
    {"QELTCam_VerifyFW", true, [](const Args& a) { return QELTCam_VerifyFW(a.h, a.W(), nullptr); }},
    {"QELTCam_UploadFW", true, [](const Args& a) { return QELTCam_UploadFW(a.h, a.W(), nullptr); }},
    {"QELTCam_SetSerialNumber", true, [](const Args& a) { return QELTCam_SetSerialNumber(a.h, a.W(), a.u32); }},
    {"QELTCam_StartEOLConfigW", true, [](const Args& a) { return QELTCam_StartEOLConfigW(a.h, a.W(), a.W()); }},
    {"QELTCam_StartEOLConfig", true, [](const Args& a) { return QELTCam_StartEOLConfig(a.h, a.C(), a.C()); }},
    {"QELTCam_UpdateEOLConfig", true, [](const Args& a) { return QELTCam_UpdateEOLConfig(a.h, a.C(), a.C()); }},
    {"QELTCam_UpdateEOLConfigW", true, [](const Args& a) { return QELTCam_UpdateEOLConfigW(a.h, a.W(), a.W()); }},
    {"QELTCfg_SetDeviceRegs", true, [](const Args& a) { return QELTCfg_SetDeviceRegs(a.h, a.u32, a.Z<config_reg_t>(), a.u32); }},
    {"QELTCfg_SetHSMTimings", true, [](const Args& a) { return QELTCfg_SetHSMTimings(a.h, a.Z<config_reg_t>(), a.u32, a.Z<config_reg_t>(), a.u32); }},
    {"QELTCfg_SetVSMTimings", true, [](const Args& a) { return QELTCfg_SetVSMTimings(a.h, a.Z<config_reg_t>(), a.u32, a.Z<config_reg_t>(), a.u32); }},
    {"QELT_OpenFibreHostDriver", false, [](const Args& a) { return QELT_OpenFibreHostDriver(a.P<int>()); }},
    {"QELT_MCSToBin", false, [](const Args& a) { return QELT_MCSToBin(a.W(), a.W()); }},
    {"QELT_GetDeviceType", true, [](const Args& a) { return QELT_GetDeviceType(a.h, a.P<uint32_t>()); }},
    {"QELT_GetDeviceTransactionCount", true, [](const Args& a) { return QELT_GetDeviceTransactionCount(a.h, a.P<uint32_t>()); }},
    {"QELT_SoftReboot", true, [](const Args& a) { return QELT_SoftReboot(a.h); }},
    {"QELT_GetFanSpeed", true, [](const Args& a) { return QELT_GetFanSpeed(a.h, a.P<uint32_t>()); }},
    {"QELT_SetFanSpeed", true, [](const Args& a) { return QELT_SetFanSpeed(a.h, a.u32); }},
    {"QELT_GetShutterDelay", true, [](const Args& a) { return QELT_GetShutterDelay(a.h, a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"QELT_SetShutterDelay", true, [](const Args& a) { return QELT_SetShutterDelay(a.h, a.u32, a.u32); }},
    {"QELT_GetShutterFullPowerTime", true, [](const Args& a) { return QELT_GetShutterFullPowerTime(a.h, a.P<uint32_t>()); }},
    {"QELT_SetShutterFullPowerTime", true, [](const Args& a) { return QELT_SetShutterFullPowerTime(a.h, a.u32); }},
    {"QELT_GetSerialInversionEnable", true, [](const Args& a) { return QELT_GetSerialInversionEnable(a.h, a.P<bool>()); }},
    {"QELT_SetSerialInversionEnable", true, [](const Args& a) { return QELT_SetSerialInversionEnable(a.h, a.b); }},
    {"QELT_Read8051Register8", true, [](const Args& a) { return QELT_Read8051Register8(a.h, a.u32, a.P<uint32_t>()); }},
    {"QELT_Read8051Register16", true, [](const Args& a) { return QELT_Read8051Register16(a.h, a.u32, a.P<uint32_t>()); }},
    {"QELT_Read8051Register32", true, [](const Args& a) { return QELT_Read8051Register32(a.h, a.u32, a.P<uint32_t>()); }},
    {"QELT_Write8051Register8", true, [](const Args& a) { return QELT_Write8051Register8(a.h, a.u32, a.u32); }},
    {"QELT_Write8051Register16", true, [](const Args& a) { return QELT_Write8051Register16(a.h, a.u32, a.u32); }},
    {"QELT_Write8051Register32", true, [](const Args& a) { return QELT_Write8051Register32(a.h, a.u32, a.u32); }},
    {"QELT_WriteRegisterIdOnly", true, [](const Args& a) { return QELT_WriteRegisterIdOnly(a.h, a.u32); }},
    {"QELTFPGA_Initialize", false, [](const Args&) { return QELTFPGA_Initialize(nullptr); }},
    {"QELTFPGA_SetDeviceType", true, [](const Args& a) { return QELTFPGA_SetDeviceType(a.h, a.i32, a.u32); }},
    {"QELTFPGA_GetDeviceID", true, [](const Args& a) { return QELTFPGA_GetDeviceID(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTFPGA_GetISPControl", true, [](const Args& a) { return QELTFPGA_GetISPControl(a.h, a.P<uint32_t>()); }},
    {"QELTFPGA_GetStatus", true, [](const Args& a) { return QELTFPGA_GetStatus(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTFPGA_ClearFlagStatus", true, [](const Args& a) { return QELTFPGA_ClearFlagStatus(a.h); }},
    {"QELTFPGA_GetFlagStatus", true, [](const Args& a) { return QELTFPGA_GetFlagStatus(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTFPGA_WriteEnableSet", true, [](const Args& a) { return QELTFPGA_WriteEnableSet(a.h, a.b); }},
    {"QELTFPGA_EraseSector", true, [](const Args& a) { return QELTFPGA_EraseSector(a.h, a.i32); }},
    {"QELTFPGA_ProgramTestBytes", true, [](const Args& a) { return QELTFPGA_ProgramTestBytes(a.h, a.i32, a.P<uint8_t>(), a.u32); }},
    {"QELTFPGA_ProgramFile", true, [](const Args& a) { return QELTFPGA_ProgramFile(a.h, a.W()); }},
    {"QELTFPGA_ProgramFileAtOffset", true, [](const Args& a) { return QELTFPGA_ProgramFileAtOffset(a.h, a.W(), a.i32); }},
    {"QELTFPGA_ReadData", true, [](const Args& a) { return QELTFPGA_ReadData(a.h, a.i32, a.P<uint8_t>(), a.u32); }},
    {"QELTFPGA_VerifyFile", true, [](const Args& a) { return QELTFPGA_VerifyFile(a.h, a.W()); }},
    {"QELTFPGA_VerifyFileAtOffset", true, [](const Args& a) { return QELTFPGA_VerifyFileAtOffset(a.h, a.W(), a.i32); }},
    {"QELTFPGA_VerifyGetErrorInfo", false, [](const Args& a) { return QELTFPGA_VerifyGetErrorInfo(a.P<uint32_t>(), a.P<uint8_t>(), a.P<uint8_t>()); }},
    {"QELTFPGA_SPIEnable", true, [](const Args& a) { return QELTFPGA_SPIEnable(a.h, a.u32); }},
    {"QELTFPGA_SPIReset", true, [](const Args& a) { return QELTFPGA_SPIReset(a.h); }},
    {"QELTPCIE_GetFPGAEEPROMDeviceId", true, [](const Args& a) { return QELTPCIE_GetFPGAEEPROMDeviceId(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTPCIE_GetFPGAEEPROMStatus", true, [](const Args& a) { return QELTPCIE_GetFPGAEEPROMStatus(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTPCIE_FPGAEEPROMClearFlagStatus", true, [](const Args& a) { return QELTPCIE_FPGAEEPROMClearFlagStatus(a.h); }},
    {"QELTPCIE_FPGAEEPROMGetFlagStatus", true, [](const Args& a) { return QELTPCIE_FPGAEEPROMGetFlagStatus(a.h, a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELTPCIE_SetFPGAEEPROMWriteEnable", true, [](const Args& a) { return QELTPCIE_SetFPGAEEPROMWriteEnable(a.h, a.b); }},
    {"QELTPCIE_FPGAEEPROMEraseSector", true, [](const Args& a) { return QELTPCIE_FPGAEEPROMEraseSector(a.h, a.u32); }},
    {"QELTPCIE_FPGAEEPROMProgramBytes", true, [](const Args& a) { return QELTPCIE_FPGAEEPROMProgramBytes(a.h, a.u32, a.P<uint8_t>(), a.u32); }},
    {"QELTPCIE_FPGAEEPROMReadData", true, [](const Args& a) { return QELTPCIE_FPGAEEPROMReadData(a.h, a.u32, a.P<uint8_t>(), a.u32); }},
    {"QELTPCIE_GetISPControl", true, [](const Args& a) { return QELTPCIE_GetISPControl(a.h, a.P<uint32_t>()); }},
    {"QELTPCIE_ISPSPIReset", true, [](const Args& a) { return QELTPCIE_ISPSPIReset(a.h); }},
    {"QELTPCIE_SetISPControl", true, [](const Args& a) { return QELTPCIE_SetISPControl(a.h, a.u32); }},
    {"QELTPCIE_SetISPFpga", true, [](const Args& a) { return QELTPCIE_SetISPFpga(a.h, a.u32); }},
    {"QELTPCIE_GetHostDriverVersion", true, [](const Args& a) { return QELTPCIE_GetHostDriverVersion(a.h, a.P<uint32_t>()); }},
    {"QELTPCIE_GetHostDriverInfo", true, [](const Args& a) { return QELTPCIE_GetHostDriverInfo(a.h, a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>(), a.P<uint32_t>()); }},
    {"QELTPCIE_SetHostSerialNumbers", true, [](const Args& a) { return QELTPCIE_SetHostSerialNumbers(a.h, a.W(), a.W()); }},
    {"QELTPCIE_EnablePatternGeneratorPcie", true, [](const Args& a) { return QELTPCIE_EnablePatternGeneratorPcie(a.h, a.b, a.u32, a.u32); }},
    {"QELTPCIE_EnablePixelGeneratorFibre", true, [](const Args& a) { return QELTPCIE_EnablePixelGeneratorFibre(a.h, a.b, a.u32, a.b); }},
    {"QELTPCIE_ConfigPixelGeneratorFibre", true, [](const Args& a) { return QELTPCIE_ConfigPixelGeneratorFibre(a.h, a.Z<pcie_patgen_config_ex_t>()); }},
    {"QELTPCIE_GetPatGenConfig", true, [](const Args& a) { return QELTPCIE_GetPatGenConfig(a.h, a.P<bool>()); }},
    {"QELTPCIE_SetPatGenConfig", true, [](const Args& a) { return QELTPCIE_SetPatGenConfig(a.h, a.P<bool>()); }},
    {"QELTPCIE_CardPresent", false, [](const Args& a) { return QELTPCIE_CardPresent(a.P<bool>(), a.P<uint32_t>()); }},
    {"QELTXTB_WriteRegister", true, [](const Args& a) { return QELTXTB_WriteRegister(a.h, a.u32, a.u16); }},
    {"QELTXTB_ReadRegister", true, [](const Args& a) { return QELTXTB_ReadRegister(a.h, a.u32, a.P<uint16_t>()); }},
    {"QELTXTB_CommitGains", true, [](const Args& a) { return QELTXTB_CommitGains(a.h, a.Z<xtb_gains_t>()); }},
    {"QELTXTB_ReadGains", true, [](const Args& a) { return QELTXTB_ReadGains(a.h, a.Z<xtb_gains_t>()); }},
    {"QELTXTB_ReadSerialNumber", true, [](const Args& a) { return QELTXTB_ReadSerialNumber(a.h, a.P<uint16_t>()); }},
    {"QELTXTB_SetSerialNumber", true, [](const Args& a) { return QELTXTB_SetSerialNumber(a.h, a.u32); }},
    {"QELTStm32BL_EnterBootLoader", true, [](const Args& a) { return QELTStm32BL_EnterBootLoader(a.h, a.P<uint32_t>(), a.P<int>()); }},
    {"QELTStm32BL_ExitBootLoader", true, [](const Args& a) { return QELTStm32BL_ExitBootLoader(a.h); }},
    {"QELTStm32BL_GetChipID", true, [](const Args& a) { return QELTStm32BL_GetChipID(a.h, a.P<int>()); }},
    {"QELTStm32BL_GetVersion", true, [](const Args& a) { return QELTStm32BL_GetVersion(a.h, a.P<uint32_t>()); }},
    {"QELTStm32BL_ErasePage", true, [](const Args& a) { return QELTStm32BL_ErasePage(a.h, a.i32); }},
    {"QELTStm32BL_ReadFlash", true, [](const Args& a) { return QELTStm32BL_ReadFlash(a.h, a.i32, a.P<uint8_t>(), a.P<int>()); }},
    {"QELTStm32BL_WriteFlash", true, [](const Args& a) { return QELTStm32BL_WriteFlash(a.h, a.i32, a.P<uint8_t>(), a.i32); }},
    {"QELTVQKelp_Initialize", false, [](const Args&) { return QELTVQKelp_Initialize(nullptr); }},
    {"QELTVQKelp_ProgramFile", true, [](const Args& a) { return QELTVQKelp_ProgramFile(a.h, a.W()); }},
    {"QELTVQKelp_VerifyFile", true, [](const Args& a) { return QELTVQKelp_VerifyFile(a.h, a.W()); }},
    {"QELTVQKelp_GetErrorInfo", false, [](const Args& a) { return QELTVQKelp_GetErrorInfo(a.i32, a.P<uint8_t>(), a.P<uint8_t>(), a.P<uint32_t>()); }},
    {"QELT8051_GetCoolerDAC", true, [](const Args& a) { return QELT8051_GetCoolerDAC(a.h, a.P<uint32_t>()); }},
    {"QELT8051_SetCoolerDAC", true, [](const Args& a) { return QELT8051_SetCoolerDAC(a.h, a.u32); }},
    {"QELT8051_GetCoolerDutyOverride", true, [](const Args& a) { return QELT8051_GetCoolerDutyOverride(a.h, a.P<bool>(), a.P<uint32_t>()); }},
    {"QELT8051_SetCoolerDutyOverride", true, [](const Args& a) { return QELT8051_SetCoolerDutyOverride(a.h, a.b, a.u32); }},
    {"QELTController_GetCoolerPIDEnable", true, [](const Args& a) { return QELTController_GetCoolerPIDEnable(a.h, a.P<bool>()); }},
    {"QELTController_SetCoolerPIDEnable", true, [](const Args& a) { return QELTController_SetCoolerPIDEnable(a.h, a.b); }},
    {"QELTController_ResetCoolerPIDParameters", true, [](const Args& a) { return QELTController_ResetCoolerPIDParameters(a.h); }},
    {"QELTController_GetCoolerPIDParameter_KP", true, [](const Args& a) { return QELTController_GetCoolerPIDParameter_KP(a.h, a.P<int32_t>(), a.P<int32_t>()); }},
    {"QELTController_GetCoolerPIDParameter_KI", true, [](const Args& a) { return QELTController_GetCoolerPIDParameter_KI(a.h, a.P<int32_t>(), a.P<int32_t>()); }},
    {"QELTController_GetCoolerPIDParameter_KD", true, [](const Args& a) { return QELTController_GetCoolerPIDParameter_KD(a.h, a.P<int32_t>(), a.P<int32_t>()); }},
    {"QELTController_SetCoolerPIDParameter_KP", true, [](const Args& a) { return QELTController_SetCoolerPIDParameter_KP(a.h, a.u32, a.u32); }},
    {"QELTController_SetCoolerPIDParameter_KI", true, [](const Args& a) { return QELTController_SetCoolerPIDParameter_KI(a.h, a.u32, a.u32); }},
    {"QELTController_SetCoolerPIDParameter_KD", true, [](const Args& a) { return QELTController_SetCoolerPIDParameter_KD(a.h, a.u32, a.u32); }},
};
// clang-format on

// What a bad handle gets: -1, except where an entry is defined otherwise.
int ExpectedForABadHandle(const std::string& name, kvrx_handle_t h, Fill fill) {
  // A close, and a stacker teardown, of nothing succeed.
  if (name == "KVRXCam_Close" || name == "KVRXAlgo_StackDeinitialize") return 0;
  // A receive of no bytes ends at once.
  static const std::set<std::string> kReceives = {"KVRXAlgo_StackNextFrame", "KVRXFrame_GetThumbnailFrame",
                                                  "KVRXFrame_GetVideoFrame", "KVRXFrame_GetVideoFrameExt",
                                                  "KVRXFrame_GetVideoFrameUnpacked"};
  // The length is read before the handle here, so even -1 gives 0 when the count behind the
  // pointer is 0. With h = -1, Fill::Zero yields 0, while Fill::Unwritten (a count of 8) and
  // Fill::Null fall through to -1. Whether the scalars are zeros or maxima does not matter.
  if (kReceives.count(name) != 0 && fill == Fill::Zero) return 0;
  // A handle of 0 or more without a device: nothing to do, 0 (the pipe read
  // refuses a null buffer first).
  static const std::set<std::string> kNoDeviceIsZero = {"QELTCam_ImagePipeRead", "QELTCfg_SetDeviceRegs",
                                                        "QELTCfg_SetHSMTimings", "QELTCfg_SetVSMTimings"};
  // The sign splits the outcome: -1 and INT_MIN still give -1, while 0, INT_MAX and the closed
  // handle give 0. For the three configuration writers this holds with null registers and a count
  // of UINT32_MAX too, so they must find out that there is no device before they look at the list.
  if (h >= 0 && kNoDeviceIsZero.count(name) != 0 && !(name == "QELTCam_ImagePipeRead" && fill == Fill::Null)) {
    return 0;
  }
  // Covers what neither list names, so a new handle-taking entry is held to -1 without being
  // registered anywhere but in the table.
  return -1;
}

// Gives each test a simulated bus with one camera, a live handle to it, a handle that was closed
// before, and the memory that all pointers of the test point into. SetUp runs in a fixed order:
// load the device, open and close it for the stale handle, open it again for the live one, then
// size the buffers. Make may be called only after that.
class EntryMisuse : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exactly one device has to load, because both opens below must reach the same camera for the
    // second to take over what the first gave up.
    ASSERT_EQ(m_Usb.bus.LoadFromList("usb:gsense400:MISUSE1", {}), 1u);
    // A handle closed while its slot went to the next open: it must not reach the new camera.
    m_iStale = kvrx::test::OpenOnlyCamera();
    // Checked before the close: a failed open would leave a negative number, and the stale case
    // would merely repeat the -1 case.
    ASSERT_GE(m_iStale, 0);
    // The close has to come before the second open; with both open at once there would be no
    // reused slot to test.
    ASSERT_EQ(KVRXCam_Close(m_iStale), 0);
    m_iLive = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_iLive, 0);
    // The library must not hand out the same number twice in a row. If it did, the stale handle
    // would be the live one, and the bad-handle test would run its calls on an open camera while
    // expecting -1.
    ASSERT_NE(m_iLive, m_iStale);
    // The 8 is the size of a uint64_t and only happens to equal kSlots. The result is 65536
    // elements, or 524288 bytes. The vectors are sized once here and never again, which keeps the
    // pointers given to an Args valid for the rest of the test.
    m_Slots.resize(kSlots * kSlotBytes / 8);
    // Divided by the character size so that the buffer takes 64 KiB whatever the width of wchar_t:
    // 16384 characters of four bytes, or 32768 of two.
    m_Wide.resize(kSlotBytes / sizeof(wchar_t));
    m_Narrow.resize(kSlotBytes);
  }
  void TearDown() override {
    // googletest calls TearDown even when an assertion in SetUp has failed, and m_iLive may then
    // still be -1 or the result of a failed open.
    if (m_iLive >= 0) KVRXCam_Close(m_iLive);
  }

  // The arguments of one case; its pointers' buffers are filled as they are taken.
  Args Make(kvrx_handle_t h, Fill fill, bool bMaxima) {
    // Starts from the defaults, so without bMaxima the scalars are 0 and the flags false.
    Args a;
    a.h = h;
    if (bMaxima) {
      // Picked to break size arithmetic: in 32 bits, UINT32_MAX + 1 wraps to 0 and UINT32_MAX * 2
      // to 4294967294, so a bounds check that adds or multiplies first can pass by mistake.
      a.u32 = UINT32_MAX;
      // Goes in as a signed offset, address or length. Adding even 1 overflows a signed int, which
      // is undefined and which UBSan reports.
      a.i32 = INT_MAX;
      // Used for exposure and interval times; scaling it by any whole factor above 1 wraps.
      a.u64 = UINT64_MAX;
      a.u16 = UINT16_MAX;
      a.u8 = UINT8_MAX;
      // Finite, but near the top of the double range (about 1.8e308). Doubling it gives infinity,
      // and no integer type can hold it, so converting it to a device value without a range check
      // is undefined.
      a.dbl = 1e308;
      a.b = true;
      // Not a maximum: the number is cast to many different enum types, and a huge one could lie
      // outside what a type can represent, making the cast in the row itself undefined before the
      // library is even entered.
      a.e = 1;
    }
    // For Fill::Null the text buffers below are still prepared, but W and C will not hand them
    // out.
    a.fill = fill;
    // Paths name nothing that exists, so nothing is read or written by name;
    // what follows the text is as unwritten as the other outputs.
    const int iByte = fill == Fill::Unwritten ? 0x40 : 0;
    // Done for every Args, since entries also use this buffer for output and an earlier call may
    // have overwritten the path. memset counts bytes, hence the factor; the element count alone
    // would leave most of the buffer as it was.
    std::memset(m_Wide.data(), iByte, m_Wide.size() * sizeof(wchar_t));
    // Elements are single bytes here, so the size needs no factor.
    std::memset(m_Narrow.data(), iByte, m_Narrow.size());
    const std::wstring path = L"/nonexistent/kvrx-misuse/none";
    // wmemcpy counts characters, not bytes. The + 1 copies the terminator; without it an unwritten
    // buffer would go on with 0x40 bytes to its very end, and a string function would read past
    // it.
    std::wmemcpy(m_Wide.data(), path.c_str(), path.size() + 1);
    // 30 is the 29 characters of the path plus its terminator. The number has to follow the text
    // if that changes, and the text should stay equal to the wide path above.
    std::memcpy(m_Narrow.data(), "/nonexistent/kvrx-misuse/none", 30);
    // The block is held as 64-bit words for alignment and handed out as bytes. The slot size is a
    // multiple of 8, so every slot starts as well aligned as the block itself.
    a.slots = reinterpret_cast<uint8_t*>(m_Slots.data());
    a.wide = m_Wide.data();
    a.narrow = m_Narrow.data();
    // The copy starts with next at 0 and no releases, so the slots are dealt out from the first
    // one again for each call.
    return a;
  }

  // Declared first and therefore destroyed last. TearDown closes the live camera before any member
  // goes away, so the bus is still there for the close.
  kvrx::test::SimulatedUsb m_Usb;
  // Stays -1 if SetUp stops early; the test body does not run in that case.
  kvrx_handle_t m_iStale = -1;
  // Open for the whole test and closed by TearDown, which is why the sweep over the open handle
  // must not close it on the way.
  kvrx_handle_t m_iLive = -1;
  std::vector<uint64_t> m_Slots;  // 8-byte aligned for every record
  // Handed out by W as input path and output text alike, so its contents are good for one call.
  std::vector<wchar_t> m_Wide;
  // The counterpart for C, restored together with the wide buffer.
  std::vector<char> m_Narrow;
};

// Crosses each handle-taking row with six handles, three fills and two scalar sets, which makes 36
// calls a row. Real buffers may be paired with maximum sizes here, although the sizes overstate
// them, because the handle has to stop the call before a size is put to use.
TEST_F(EntryMisuse, EveryHandleEntryFailsABadHandle) {
  struct BadHandle {
    const char* what;
    kvrx_handle_t h;
  };
  // Built at run time, since the stale handle is known only after SetUp. It matters most of the
  // six: a lookup that goes by the slot alone would find the live camera behind it and succeed.
  const BadHandle handles[] = {{"-1", -1},
                               {"INT_MIN", INT_MIN},
                               {"INT_MAX", INT_MAX},
                               {"closed, its slot reused", m_iStale},
                               {"slot 0, never opened", 0},
                               {"slot 5, never opened", 5 | 0x100}};
  // Counts rows, not calls, for the check after the loop.
  int iEntries = 0;
  for (const Entry& entry : kEntries) {
    if (!entry.takesHandle) continue;
    ++iEntries;
    // Names the row in any failure below, as all of them share one source line; the trace inside
    // the next loop adds the handle.
    SCOPED_TRACE(entry.name);
    for (const BadHandle& bad : handles) {
      SCOPED_TRACE(bad.what);
      for (Fill fill : {Fill::Null, Fill::Unwritten, Fill::Zero}) {
        for (bool bMaxima : {false, true}) {
          // An expectation rather than an assertion, so one wrong entry does not hide the others.
          // A fresh Args is made for each call, because the previous one has used up its slots and
          // may have written to the buffers.
          EXPECT_EQ(Call(entry, Make(bad.h, fill, bMaxima)), ExpectedForABadHandle(entry.name, bad.h, fill))
              << "fill " << static_cast<int>(fill) << (bMaxima ? ", maxima" : ", zeros");
        }
      }
    }
  }
  // Guards the sweep itself: rows lost from the table, or flagged as taking no handle, would
  // otherwise just be tested less without a failure. It is a lower bound, so adding entries needs
  // no change here.
  EXPECT_GE(iEntries, 230);
}

// An open camera's handle with every pointer null (sizes zero or at their
// maximum), or with zeroed records and zero sizes: each entry returns (the
// sanitizers watch what it touched).
TEST_F(EntryMisuse, AnOpenHandleTakesNullsAndZeroSizes) {
  // Closing would make m_iLive a bad handle, and the rows that follow in the table would be turned
  // away at the handle check without testing anything further.
  const std::set<std::string> kEndsTheHandle = {"KVRXCam_Close"};
  // All rows work on the same open camera in table order, so whatever state one leaves behind (a
  // started capture, a changed mode) is what the next one meets. A failure may depend on the rows
  // before it.
  for (const Entry& entry : kEntries) {
    if (!entry.takesHandle || kEndsTheHandle.count(entry.name) != 0) continue;
    SCOPED_TRACE(entry.name);
    // The result is dropped on purpose: with an open handle a setter given zeros may well succeed,
    // while a getter given null may refuse.
    Call(entry, Make(m_iLive, Fill::Null, false));
    // Maximum sizes go with null pointers only. An entry can refuse a null, but it has no means of
    // telling that a real buffer is smaller than the size it was given.
    Call(entry, Make(m_iLive, Fill::Null, true));
    // Real memory with nothing in it: counts behind pointers are 0 and so are the scalar sizes, so
    // an entry must cope with a length of zero, for instance when it subtracts a header size or
    // looks at a first element.
    Call(entry, Make(m_iLive, Fill::Zero, false));
  }
}

// The entries without a handle: nulls with sizes zero or at their maximum,
// unwritten outputs and zeroed records with zero sizes.
TEST_F(EntryMisuse, EntriesWithoutAHandleTakeNullsZerosAndUnwrittenOutputs) {
  // Pairs are listed instead of crossing all fills with both scalar sets. Real buffers with maxima
  // are left out: no handle check would stop such a call, and UINT32_MAX characters claimed for a
  // buffer of 64 KiB would be the test's own overrun.
  struct Case {
    Fill fill;
    bool bMaxima;
  };
  for (const Entry& entry : kEntries) {
    // The complement of the filter in the two tests above, so each row of the table is run by at
    // least one test.
    if (entry.takesHandle) continue;
    SCOPED_TRACE(entry.name);
    for (const Case c :
         {Case{Fill::Null, false}, Case{Fill::Null, true}, Case{Fill::Unwritten, false}, Case{Fill::Zero, false}}) {
      // The -1 is a filler, as no row without a handle reads h. The result is kept for the opens;
      // for the others it has no fixed value to compare with.
      const int iResult = Call(entry, Make(-1, c.fill, c.bMaxima));
      // An open from a record of garbage or zeros opens nothing.
      if (std::string(entry.name).find("Open") != std::string::npos) {
        // Selected by the name containing "Open", which among these rows means the two camera
        // opens and QELT_OpenFibreHostDriver; the shutter entries that also match take a handle
        // and were skipped. Any negative number will do. A success would also leave a handle that
        // nobody closes.
        EXPECT_LT(iResult, 0);
      }
    }
  }
}

}  // namespace
