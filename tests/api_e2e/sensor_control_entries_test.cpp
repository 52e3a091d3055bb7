// The sensor, control, auxiliary-IO, frame-acknowledge and non-volatile
// storage entries, one table: for each entry its trace lines on a handle that
// names no device, its pointer and range checks (and whether they stand
// before or after the ENTERED line), and that a real handle reaches the
// camera and gives the reservation back.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LogWatch.h"
#include "SimulatedUsb.h"
#include "kavrixcore.h"

namespace {

constexpr kvrx_handle_t kNoDevice = 0x7E;

std::string F(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}
// A pointer as the trace texts print it: one "0x" and hex digits.
std::string P(const void* p) { return F("0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p))); }

enum class Check { None, BeforeEntered, AfterEntered };

// Outputs, preset to values a trace line shows when no camera answered.
struct Outputs {
  uint32_t u1 = 0x11, u2 = 0x22;
  uint32_t caps[32] = {};
  uint32_t capCount = 17;
  uint64_t q1 = 0x33, q2 = 0x44;
  bool b1 = false, b2 = false, b3 = false;
  int32_t i1 = 0x55;
  double d1 = 0, d2 = 0, d3 = 0;
  gain_value_t gains[4] = {};
  uint32_t gainCount = 4;
  KVRXHDR hdr = KVRX_HDR_ON;
  KVRXSENSREADCFG readCfg = static_cast<KVRXSENSREADCFG>(3);
  KVRXCMS cms = KVRX_CMS_1;
  KVRXGPSSTATE gps = KVRX_GPSSTATE_0;
  KVRXAUXIO_DIR dir = static_cast<KVRXAUXIO_DIR>(0);
  KVRXAUXIO_STATE state = static_cast<KVRXAUXIO_STATE>(0);
  KVRXAUXIO_EXPACTIVETYPE type = static_cast<KVRXAUXIO_EXPACTIVETYPE>(0);
  ext_trigger_info_t trigger{1, true, true};
  sensor_mode_t mode{};
  uint8_t nv[16] = {};
};

struct Entry {
  const char* name;
  std::function<int(kvrx_handle_t, Outputs&)> call;
  // The two lines on kNoDevice (result -1), from the outputs as left.
  std::function<std::string(Outputs&)> entered;
  std::function<std::string(Outputs&)> leaving;
  Check check = Check::None;
  std::function<int(kvrx_handle_t, Outputs&)> refused = nullptr;
};

std::string Standard(const char* name) { return F("%s: ENTERED: iHandle= 0x%x\n", name, kNoDevice); }
std::string Leaving(const char* name) { return F("%s: LEAVING: iResult= -1\n", name); }
std::string LeavingH(const char* name) { return F("%s: LEAVING: iHandle= 0x%x, iResult= -1\n", name, kNoDevice); }

#define N(x) #x, [](kvrx_handle_t h, [[maybe_unused]] Outputs & o) { return x
std::vector<Entry> Entries() {
  using O = Outputs;
  return {// ---- Sensor
          {N(KVRXSensor_GetCapabilityList)(h, o.caps, &o.capCount);
}
, [](O&) { return Standard("KVRXSensor_GetCapabilityList"); },
    [](O& o) {
      return F("KVRXSensor_GetCapabilityList: LEAVING: iHandle= 0x%x, pCap= %s, *pCapLength= 0x%x, iResult= -1\n",
               kNoDevice, P(o.caps).c_str(), o.capCount);
    },
    Check::BeforeEntered, [](kvrx_handle_t h, O& o) { return KVRXSensor_GetCapabilityList(h, o.caps, nullptr); }
}
, { N(KVRXSensor_GetModeCount)(h, &o.u1, &o.u2); }
, [](O&) { return Standard("KVRXSensor_GetModeCount"); },
    [](O&) { return F("KVRXSensor_GetModeCount: LEAVING: *pCount= 0x11, *pCurrentMode=0x22, iResult= -1 \n"); },
    Check::BeforeEntered, [](kvrx_handle_t h, O& o) { return KVRXSensor_GetModeCount(h, nullptr, &o.u2); }
}
, { N(KVRXSensor_GetMode)(h, 2, &o.mode); }
,
    [](O& o) {
      return F("KVRXSensor_GetMode: ENTERED: iHandle= 0x%x, uiModeIndex= 0x2, pMode= %s\n", kNoDevice,
               P(&o.mode).c_str());
    },
    [](O&) { return Leaving("KVRXSensor_GetMode"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O& o) { return KVRXSensor_GetMode(h, 0xFFFFFFFF, &o.mode); }
}
, { N(KVRXSensor_SetMode)(h, 3); }
, [](O&) { return F("KVRXSensor_SetMode: ENTERED: iHandle= 0x%x, uiModeIndex= 0x3\n", kNoDevice); },
    [](O&) { return Leaving("KVRXSensor_SetMode"); }
}
, { N(KVRXSensor_GetBinning)(h, &o.u1, &o.u2); }
, [](O&) { return Standard("KVRXSensor_GetBinning"); },
    [](O&) { return F("KVRXSensor_GetBinning: LEAVING: *pXBin= 0x11,*pXBin= 0x11, iResult= -1\n"); },
    Check::BeforeEntered, [](kvrx_handle_t h, O& o) { return KVRXSensor_GetBinning(h, &o.u1, nullptr); }
}
, { N(KVRXSensor_SetBinning)(h, 2, 4); }
, [](O&) { return F("KVRXSensor_SetBinning: ENTERED: iHandle= 0x%x, uiXBin= 0x2,uiYBin= 0x4\n", kNoDevice); },
    [](O&) { return Leaving("KVRXSensor_SetBinning"); }
}
, { N(KVRXSensor_GetBinningTable)(h, o.caps, &o.u1); }
,
    [](O& o) {
      return F("KVRXSensor_GetBinningTable: ENTERED: iHandle= 0x%x, pBinTable= %s, *pTableSizeBytes= 0x11\n", kNoDevice,
               P(o.caps).c_str());
    },
    [](O& o) {
      return F("KVRXSensor_GetBinningTable: LEAVING: pBinTable= %s,*pTableSizeBytes= 0x11, iResult= -1\n",
               P(o.caps).c_str());
    },
    Check::AfterEntered, [](kvrx_handle_t h, O& o) { return KVRXSensor_GetBinningTable(h, o.caps, nullptr); }
}
, { N(KVRXSensor_GetScanDirection)(h, &o.b1, &o.b2); }
, [](O&) { return Standard("KVRXSensor_GetScanDirection"); },
    [](O&) { return F("KVRXSensor_GetScanDirection: LEAVING: *pHInverted= 0x0, *pVInverted=0x0, iResult= -1 \n"); },
    Check::BeforeEntered, [](kvrx_handle_t h, O& o) { return KVRXSensor_GetScanDirection(h, nullptr, &o.b2); }
}
, { N(KVRXSensor_SetScanDirection)(h, true, false); }
,
    [](O&) {
      return F("KVRXSensor_SetScanDirection: ENTERED: iHandle= 0x%x, bHInverted= TRUE, bVInverted= FALSE\n", kNoDevice);
    },
    [](O&) { return Leaving("KVRXSensor_SetScanDirection"); }
}
, { N(KVRXSensor_GetGainIndex)(h, KVRX_GAINTABLE_HIGH, &o.u1); }
, [](O&) { return F("KVRXSensor_GetGainIndex: ENTERED: iHandle= 0x%x, eTable= 0x1\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_GetGainIndex: LEAVING: *pGainIndex= 0x11, iResult= -1\n"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O& o) { return KVRXSensor_GetGainIndex(h, static_cast<KVRXGAINTABLE>(2), &o.u1); }
}
, { N(KVRXSensor_SetGainIndex)(h, KVRX_GAINTABLE_LOW, 7); }
, [](O&) { return F("KVRXSensor_SetGainIndex: ENTERED: iHandle= 0x%x, eTable= 0x0, uiGainIndex= 0x7\n", kNoDevice); },
    [](O&) { return Leaving("KVRXSensor_SetGainIndex"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXSensor_SetGainIndex(h, static_cast<KVRXGAINTABLE>(2), 7); }
}
, { N(KVRXSensor_GetGainTable)(h, KVRX_GAINTABLE_LOW, o.gains, &o.gainCount); }
,
    [](O& o) {
      return F("KVRXSensor_GetGainTable: ENTERED: iHandle= 0x%x, eTable= 0x0, pGainValues= %s, *pNumEntries= 0x4\n",
               kNoDevice, P(o.gains).c_str());
    },
    [](O&) { return F("KVRXSensor_GetGainTable: LEAVING: iResult= -1 \n"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O& o) { return KVRXSensor_GetGainTable(h, KVRX_GAINTABLE_LOW, nullptr, &o.gainCount); }
}
, { N(KVRXSensor_SetAnalogGain)(h, 9); }
, [](O&) { return F("KVRXSensor_SetAnalogGain: ENTERED: iHandle= 0x%x, iGainValue= 0x9\n", kNoDevice); },
    [](O&) { return Leaving("KVRXSensor_SetAnalogGain"); }
}
, { N(KVRXSensor_GetHDREnable)(h, &o.hdr); }
,
    [](O& o) {
      return F("KVRXSensor_GetHDREnable: ENTERED: iHandle= 0x%x, pEnable= %s\n", kNoDevice, P(&o.hdr).c_str());
    },
    [](O&) { return F("KVRXSensor_GetHDREnable: LEAVING, *pEnable= 0, iResult= -1\n"); },  // cleared first
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXSensor_GetHDREnable(h, nullptr); }
}
, { N(KVRXSensor_SetHDREnable)(h, KVRX_HDR_ON); }
, [](O&) { return F("KVRXSensor_SetHDREnable: ENTERED: iHandle= 0x%x, eHDREnable= 2\n", kNoDevice); },
    [](O&) { return Leaving("KVRXSensor_SetHDREnable"); }
}
, { N(KVRXSensor_GetHighGainOnlyEnable)(h, &o.b1); }
,
    [](O& o) {
      return F("KVRXSensor_GetHighGainOnlyEnable: ENTERED: iHandle= 0x%x, pHighGainOnly= %s\n", kNoDevice,
               P(&o.b1).c_str());
    },
    [](O&) { return F("KVRXSensor_GetHighGainOnlyEnable: LEAVING, iResult= -1\n"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXSensor_GetHighGainOnlyEnable(h, nullptr); }
}
, { N(KVRXSensor_SetHighGainOnlyEnable)(h, true); }
, [](O&) { return F("KVRXSensor_SetHighGainOnlyEnable: ENTERED: iHandle= 0x%x, pHighGainOnly= TRUE\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_SetHighGainOnlyEnable: LEAVING, iResult= -1\n"); }
}
, { N(KVRXSensor_GetBlackLevelAdjust)(h, KVRX_BLACKADJUST_CHAN_HIGH, &o.u1); }
, [](O&) { return F("KVRXSensor_GetBlackLevelAdjust: ENTERED: iHandle= 0x%x, eChan= 1\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_GetBlackLevelAdjust: LEAVING: *pAdjustValue= 0x11, iResult= -1\n"); },
    Check::BeforeEntered,
    [](kvrx_handle_t h, O&) { return KVRXSensor_GetBlackLevelAdjust(h, KVRX_BLACKADJUST_CHAN_HIGH, nullptr); }
}
, { N(KVRXSensor_SetBlackLevelAdjust)(h, KVRX_BLACKADJUST_CHAN_LOW, 0x123); }
,
    [](O&) {
      return F("KVRXSensor_SetBlackLevelAdjust: ENTERED: iHandle= 0x%x, eChan= 0, uiAdjustValue= 0x123\n", kNoDevice);
    },
    [](O&) { return Leaving("KVRXSensor_SetBlackLevelAdjust"); }
}
, { N(KVRXSensor_GetBlackSunAdjust)(h, KVRX_BLACKADJUST_CHAN_LOW, &o.u2); }
, [](O&) { return F("KVRXSensor_GetBlackSunAdjust: ENTERED: iHandle= 0x%x, eChan= 0\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_GetBlackSunAdjust: LEAVING: *pAdjustValue= 0x22, iResult= -1\n"); },
    Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXSensor_GetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, nullptr); }
}
, { N(KVRXSensor_SetBlackSunAdjust)(h, KVRX_BLACKADJUST_CHAN_HIGH, 0x45); }
,
    [](O&) {
      return F("KVRXSensor_SetBlackSunAdjust: ENTERED: iHandle= 0x%x, eChan= 1, uiAdjustValue= 0x45\n", kNoDevice);
    },
    [](O&) { return Leaving("KVRXSensor_SetBlackSunAdjust"); }
}
, { N(KVRXSensor_GetReadoutConfiguration)(h, &o.readCfg); }
, [](O&) { return Standard("KVRXSensor_GetReadoutConfiguration"); },
    [](O&) { return F("KVRXSensor_GetReadoutConfiguration: LEAVING: *pReadCfg=0x0, iResult= -1 \n"); },
    Check::BeforeEntered, [](kvrx_handle_t h, O&) { return KVRXSensor_GetReadoutConfiguration(h, nullptr); }
}
, { N(KVRXSensor_SetReadoutConfiguration)(h, static_cast<KVRXSENSREADCFG>(2)); }
, [](O&) { return F("KVRXSensor_SetReadoutConfiguration: ENTERED: iHandle= 0x%x eReadCfg= 0x2\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_SetReadoutConfiguration: LEAVING: iResult= -1 \n"); }
}
, { N(KVRXSensor_GetSamplesPerPixel)(h, &o.cms); }
, [](O&) { return Standard("KVRXSensor_GetSamplesPerPixel"); },
    [](O&) { return F("KVRXSensor_GetSamplesPerPixel: LEAVING: *pSamplesPerPixel=0x1, iResult= -1 \n"); },
    Check::BeforeEntered, [](kvrx_handle_t h, O&) { return KVRXSensor_GetSamplesPerPixel(h, nullptr); }
}
, { N(KVRXSensor_SetSamplesPerPixel)(h, KVRX_CMS_2); }
, [](O&) { return F("KVRXSensor_SetSamplesPerPixel: ENTERED: iHandle= 0x%x eSamplesPerPixel= 0x2\n", kNoDevice); },
    [](O&) { return F("KVRXSensor_SetSamplesPerPixel: LEAVING: iResult= -1 \n"); }
}
, { N(KVRXSensor_GetTrainingEnable)(h, &o.b1); }
, [](O&) { return Standard("KVRXSensor_GetTrainingEnable"); },
    [](O&) {
      return F("KVRXSensor_GetTrainingEnable: LEAVING: iHandle= 0x%x, *pEnable= false, iResult= -1\n", kNoDevice);
    },
    Check::BeforeEntered, [](kvrx_handle_t h, O&) { return KVRXSensor_GetTrainingEnable(h, nullptr); }
}
, { N(KVRXSensor_SetTrainingEnable)(h, true); }
, [](O&) { return F("KVRXSensor_SetTrainingEnable: ENTERED: bOn= true\n"); },
    [](O&) { return LeavingH("KVRXSensor_SetTrainingEnable"); }
}
,

// ---- Control
{
  N(KVRXCtrl_GetExposure)(h, &o.q1, &o.q2, &o.b1);
}
,
    [](O& o) {
      return F("KVRXCtrl_GetExposure: ENTERED: iHandle= 0x%x, pExposureTime= %s, pFrameDelay= %s, pImmediate= %s\n",
               kNoDevice, P(&o.q1).c_str(), P(&o.q2).c_str(), P(&o.b1).c_str());
    },
    [](O&) {
      return F("KVRXCtrl_GetExposure: LEAVING: iHandle= 0x%x, *pExposureTime= 0x33, iResult= -1\n", kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O& o) { return KVRXCtrl_GetExposure(h, &o.q1, &o.q2, nullptr); }
}
, { N(KVRXCtrl_SetExposure)(h, 0x1000, 0x20, true); }
,
    [](O&) {
      return F(
          "KVRXCtrl_SetExposure: ENTERED: iHandle= 0x%x, uiExposureTime= 0x1000, uiFrameDelay= 0x20, bImmediate= "
          "TRUE\n",
          kNoDevice);
    },
    [](O&) { return LeavingH("KVRXCtrl_SetExposure"); }
}
, { N(KVRXCtrl_SetExposureEx)(h, 0x1000, 0x20, false, &o.q1, nullptr); }
,
    [](O&) {
      return F(
          "KVRXCtrl_SetExposureEx: ENTERED: iHandle= 0x%x, uiExposureTime= 0x1000, uiFrameDelay= 0x20, bImmediate= "
          "FALSE\n",
          kNoDevice);
    },
    [](O&) { return LeavingH("KVRXCtrl_SetExposureEx"); }
}
, { N(KVRXCtrl_GetExternalTriggerEnable)(h, &o.trigger); }
, [](O&) { return Standard("KVRXCtrl_GetExternalTriggerEnable"); },
    [](O&) {  // preset before the camera is asked
      return F(
          "KVRXCtrl_GetExternalTriggerEnable: LEAVING: iHandle= 0x%x, bEnable= false, "
          "bSingleFramePerTrigger= false, eTriggerType= 2, iResult= -1\n",
          kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetExternalTriggerEnable(h, nullptr); }
}
, { N(KVRXCtrl_SetExternalTriggerEnable)(h, 5, &o.trigger); }
,
    [](O&) {
      return F(
          "KVRXCtrl_SetExternalTriggerEnable: ENTERED: iHandle= 0x%x,  eTriggerType= 1, bEnable= true, "
          "bSingleFramePerTrigger= true\n",
          kNoDevice);
    },
    [](O&) { return LeavingH("KVRXCtrl_SetExternalTriggerEnable"); }, Check::BeforeEntered,
    [](kvrx_handle_t h, O&) { return KVRXCtrl_SetExternalTriggerEnable(h, 5, nullptr); }
}
, { N(KVRXCtrl_GetBurstModeEnable)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetBurstModeEnable"); },
    [](O&) { return F("KVRXCtrl_GetBurstModeEnable: LEAVING: iResult= -1, pEnable= true\n"); },  // preset
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetBurstModeEnable(h, nullptr); }
}
, { N(KVRXCtrl_SetBurstModeEnable)(h, false); }
, [](O&) { return Standard("KVRXCtrl_SetBurstModeEnable"); },
    [](O&) { return F("KVRXCtrl_SetBurstModeEnable: LEAVING: iResult= -1, bEnable= false\n"); }
}
, { N(KVRXCtrl_GetCameraBufferBypass)(h, &o.b1, &o.b2); }
,
    [](O& o) {
      return F(
          "KVRXCtrl_GetCameraBufferBypass: ENTERED: iHandle= 0x%x, pCameraBypassEnable= %s, "
          "pHostBypassEnable= %s\n",
          kNoDevice, P(&o.b1).c_str(), P(&o.b2).c_str());
    },
    [](O&) {
      return F(
          "KVRXCtrl_GetCameraBufferBypass: LEAVING: iHandle= 0x%x, *pCameraBypassEnable= false, "
          "*pHostBypassEnable= false, iResult= -1\n",
          kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O& o) { return KVRXCtrl_GetCameraBufferBypass(h, &o.b1, nullptr); }
}
, { N(KVRXCtrl_SetCameraBufferBypass)(h, true, false); }
,
    [](O&) {
      return F(
          "KVRXCtrl_SetCameraBufferBypass: ENTERED: iHandle= 0x%x, bCameraBypassEnable= true, "
          "bHostBypassEnable= false\n",
          kNoDevice);
    },
    [](O&) { return LeavingH("KVRXCtrl_SetCameraBufferBypass"); }
}
, { N(KVRXCtrl_GetElectricallyBlackPixelEnable)(h, &o.b1); }
,
    [](O& o) {
      return F("KVRXCtrl_GetElectricallyBlackPixelEnable: ENTERED: iHandle= 0x%x, pEnable= %s\n", kNoDevice,
               P(&o.b1).c_str());
    },
    [](O&) {
      return F("KVRXCtrl_GetElectricallyBlackPixelEnable: LEAVING: iHandle= 0x%x, *pEnable= false, iResult= -1\n",
               kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetElectricallyBlackPixelEnable(h, nullptr); }
}
, { N(KVRXCtrl_SetElectricallyBlackPixelEnable)(h, true); }
, [](O&) { return F("KVRXCtrl_SetElectricallyBlackPixelEnable: ENTERED: iHandle= 0x%x, bEnable= true\n", kNoDevice); },
    [](O&) { return LeavingH("KVRXCtrl_SetElectricallyBlackPixelEnable"); }
}
, { N(KVRXCtrl_GetTemperatures)(h, &o.d1, nullptr, &o.d3); }
, [](O&) { return Standard("KVRXCtrl_GetTemperatures"); }, [](O&) {
  return F(
      "KVRXCtrl_GetTemperatures: LEAVING: iHandle= 0x%x, *pOtherTemp= 0.000000, *pBaseTemp= 0.000000, "
      "*pCoolerTemp= 0.000000, iResult= -1\n",
      kNoDevice);
}
}
, { N(KVRXCtrl_GetSensorTemperature)(h, &o.i1); }
, [](O&) { return Standard("KVRXCtrl_GetSensorTemperature"); },
    [](O&) {
      return F("KVRXCtrl_GetSensorTemperature: LEAVING: iHandle= 0x%x, *pTemp= 0x55, iResult= -1\n", kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetSensorTemperature(h, nullptr); }
}
, { N(KVRXCtrl_GetSensorTemperatureReadEnable)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetSensorTemperatureReadEnable"); },
    [](O&) {
      return F("KVRXCtrl_GetSensorTemperatureReadEnable: LEAVING: iHandle= 0x%x, *pEnable= false, iResult= -1\n",
               kNoDevice);
    },
    Check::BeforeEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetSensorTemperatureReadEnable(h, nullptr); }
}
, { N(KVRXCtrl_SetSensorTemperatureReadEnable)(h, true); }
, [](O&) { return F("KVRXCtrl_SetSensorTemperatureReadEnable: ENTERED: bEnable= true\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetSensorTemperatureReadEnable"); }
}
, { N(KVRXCtrl_GetTemperatureSetPoint)(h, &o.d1); }
, [](O&) { return Standard("KVRXCtrl_GetTemperatureSetPoint"); },
    [](O&) {
      return F("KVRXCtrl_GetTemperatureSetPoint: LEAVING: iHandle= 0x%x, *pSetPoint= 0.000000, iResult= -1\n",
               kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetTemperatureSetPoint(h, nullptr); }
}
, { N(KVRXCtrl_SetTemperatureSetPoint)(h, -12.5); }
, [](O&) { return F("KVRXCtrl_SetTemperatureSetPoint: ENTERED: dblSetPoint= -12.500000\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetTemperatureSetPoint"); }
}
, { N(KVRXCtrl_GetCoolerDutyCycle)(h, &o.u1); }
, [](O&) { return Standard("KVRXCtrl_GetCoolerDutyCycle"); },
    [](O&) { return F("KVRXCtrl_GetCoolerDutyCycle: LEAVING: iHandle= 0x%x, pDutyCycle= 0x11\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetCoolerDutyCycle(h, nullptr); }
}
,
// No trace lines at all.
{
  N(KVRXCtrl_GetPCIETemperatures)(h, &o.d1, &o.d2);
}
, [](O&) { return std::string(); }, [](O&) { return std::string(); }
}
, { N(KVRXCtrl_GetFanEnable)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetFanEnable"); },
    [](O&) { return F("KVRXCtrl_GetFanEnable: LEAVING: iHandle= 0x%x, *pOn= false, iResult= -1\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetFanEnable(h, nullptr); }
}
, { N(KVRXCtrl_SetFanEnable)(h, true); }
, [](O&) { return F("KVRXCtrl_SetFanEnable: ENTERED: iHandle= 0x%x, bOn= true\n", kNoDevice); },
    [](O&) { return LeavingH("KVRXCtrl_SetFanEnable"); }
}
, { N(KVRXCtrl_GetHeaterPower)(h, &o.u1); }
, [](O&) { return Standard("KVRXCtrl_GetHeaterPower"); },
    [](O&) {
      return F("KVRXCtrl_GetHeaterPower: LEAVING: iHandle= 0x%x, *pPwrPercentage= 0x11, iResult= -1\n", kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetHeaterPower(h, nullptr); }
}
, { N(KVRXCtrl_SetHeaterPower)(h, 40); }
, [](O&) { return F("KVRXCtrl_SetHeaterPower: ENTERED: iHandle= 0x%x, uiPwrPercentage= 0x28\n", kNoDevice); },
    [](O&) { return LeavingH("KVRXCtrl_SetHeaterPower"); }
}
, { N(KVRXCtrl_GetShutterOpen)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetShutterOpen"); },
    [](O&) { return F("KVRXCtrl_GetShutterOpen: LEAVING: iHandle= 0x%x, *pOpen= false, iResult= -1\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetShutterOpen(h, nullptr); }
}
, { N(KVRXCtrl_SetShutterOpen)(h, true); }
, [](O&) { return F("KVRXCtrl_SetShutterOpen: ENTERED: bOpen=true\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetShutterOpen"); }
}
, { N(KVRXCtrl_GetShutterOverride)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetShutterOverride"); },
    [](O&) {
      return F("KVRXCtrl_GetShutterOverride: LEAVING: iHandle= 0x%x, *pOverride= false, iResult= -1\n", kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetShutterOverride(h, nullptr); }
}
, { N(KVRXCtrl_SetShutterOverride)(h, false); }
, [](O&) { return F("KVRXCtrl_SetShutterOverride: ENTERED: bOpen=false\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetShutterOverride"); }
}
, { N(KVRXCtrl_GetLED)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetLED"); },
    [](O&) { return F("KVRXCtrl_GetLED: LEAVING: iHandle= 0x%x, *pOn= false, iResult= -1\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetLED(h, nullptr); }
}
, { N(KVRXCtrl_SetLED)(h, true); }
, [](O&) { return F("KVRXCtrl_SetLED: ENTERED: bOn= true\n"); }, [](O&) { return LeavingH("KVRXCtrl_SetLED"); }
}
, { N(KVRXCtrl_GetLEDDuration)(h, &o.u1); }
, [](O&) { return Standard("KVRXCtrl_GetLEDDuration"); },
    [](O&) {
      return F("KVRXCtrl_GetLEDDuration: LEAVING: iHandle= 0x%x,*pDurationUsec= 0x0, iResult= -1\n", kNoDevice);
    },
    Check::BeforeEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetLEDDuration(h, nullptr); }
}
, { N(KVRXCtrl_SetLEDDuration)(h, 0x64); }
, [](O&) { return F("KVRXCtrl_SetLEDDuration: ENTERED: uiDuration= 0x64\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetLEDDuration"); }
}
, { N(KVRXCtrl_GetIlluminationOn)(h, &o.b1); }
, [](O&) { return Standard("KVRXCtrl_GetIlluminationOn"); },
    [](O&) { return F("KVRXCtrl_GetIlluminationOn: LEAVING: iHandle= 0x%x, *pOn= false, iResult= -1\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O&) { return KVRXCtrl_GetIlluminationOn(h, nullptr); }
}
, { N(KVRXCtrl_SetIlluminationOn)(h, false); }
, [](O&) { return F("KVRXCtrl_SetIlluminationOn: ENTERED: bOn= false\n"); },
    [](O&) { return LeavingH("KVRXCtrl_SetIlluminationOn"); }
}
, { N(KVRXCtrl_GetIlluminationDelay)(h, &o.u1, &o.u2); }
, [](O&) { return Standard("KVRXCtrl_GetIlluminationDelay"); },
    [](O&) {
      return F(
          "KVRXCtrl_GetIlluminationDelay: LEAVING: iHandle= 0x%x, *pOnDelay= 0x11,, *pOffDelay= 0x22, "
          "iResult= -1\n",
          kNoDevice);
    },
    Check::AfterEntered, [](kvrx_handle_t h, O& o) { return KVRXCtrl_GetIlluminationDelay(h, nullptr, &o.u2); }
}
, { N(KVRXCtrl_SetIlluminationDelay)(h, 0x12345, 0x1FFFF); }
,  // only the low 16 bits pass
    [](O&) {
      return F("KVRXCtrl_SetIlluminationDelay: ENTERED: iHandle= 0x%x, uiOnDelay= 0x2345, uiOffDelay= 0xffff\n",
               kNoDevice);
    },
    [](O&) { return LeavingH("KVRXCtrl_SetIlluminationDelay"); }
}
, { N(KVRXCtrl_GetGPSState)(h, &o.gps, nullptr); }
, [](O&) { return Standard("KVRXCtrl_GetGPSState"); },
    [](O&) { return F("KVRXCtrl_GetGPSState: LEAVING: iHandle= 0x%x, *pState= 0x0, iResult= -1\n", kNoDevice); },
    Check::AfterEntered, [](kvrx_handle_t h, O& o) { return KVRXCtrl_GetGPSState(h, nullptr, &o.u1); }
}
, { N(KVRXCtrl_SetGPSOptions)(h, 3); }
, [](O&) { return F("KVRXCtrl_SetGPSOptions: ENTERED: iHandle= 0x%x, uiOptions= 0x3\n", kNoDevice); },
    [](O&) { return LeavingH("KVRXCtrl_SetGPSOptions"); }
}
,

// ---- Auxiliary IO
{
  N(KVRXAuxIO_GetPin)(h, static_cast<KVRXAUXIO>(2), &o.dir, &o.state);
}
,
    [](O& o) {
      return F("KVRXAuxIO_GetPin: ENTERED: iHandle= 0x%x, eAuxIO= 2, pDirection= %s, pState= %s\n", kNoDevice,
               P(&o.dir).c_str(), P(&o.state).c_str());
    },
    [](O&) { return Leaving("KVRXAuxIO_GetPin"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O& o) { return KVRXAuxIO_GetPin(h, static_cast<KVRXAUXIO>(2), nullptr, &o.state); }
}
, { N(KVRXAuxIO_SetPin)(h, static_cast<KVRXAUXIO>(4), static_cast<KVRXAUXIO_DIR>(1), static_cast<KVRXAUXIO_STATE>(1)); }
, [](O&) { return F("KVRXAuxIO_SetPin: ENTERED: iHandle= 0x%x, eAuxIO= 4, eDirection= 1, eState= 1\n", kNoDevice); },
    [](O&) { return Leaving("KVRXAuxIO_SetPin"); }
}
, { N(KVRXAuxIO_GetExposureActiveType)(h, static_cast<KVRXAUXIO>(1), &o.type, &o.b1); }
,
    [](O& o) {
      return F("KVRXAuxIO_GetExposureActiveType: ENTERED: iHandle= 0x%x, pType= %s\n", kNoDevice, P(&o.type).c_str());
    },
    [](O&) { return Leaving("KVRXAuxIO_GetExposureActiveType"); }
}
, { N(KVRXAuxIO_SetExposureActiveType)(h, static_cast<KVRXAUXIO>(1), static_cast<KVRXAUXIO_EXPACTIVETYPE>(2), true); }
, [](O&) { return F("KVRXAuxIO_SetExposureActiveType: ENTERED: iHandle= 0x%x, eType= 2\n", kNoDevice); },
    [](O&) { return Leaving("KVRXAuxIO_SetExposureActiveType"); }
}
,

// ---- Frame acknowledge
{
  N(KVRXFAck_GetEnable)(h, &o.b1);
}
, [](O& o) { return F("KVRXFAck_GetEnable: ENTERED: iHandle= 0x%x, pEnable= %s\n", kNoDevice, P(&o.b1).c_str()); },
    [](O&) { return Leaving("KVRXFAck_GetEnable"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXFAck_GetEnable(h, nullptr); }
}
, { N(KVRXFAck_SetEnable)(h, true); }
, [](O&) { return F("KVRXFAck_SetEnable: ENTERED: iHandle= 0x%x, bEnable= TRUE\n", kNoDevice); },
    [](O&) { return Leaving("KVRXFAck_SetEnable"); }
}
, { N(KVRXFAck_FrameAcknowledge)(h); }
, [](O&) { return Standard("KVRXFAck_FrameAcknowledge"); }, [](O&) { return Leaving("KVRXFAck_FrameAcknowledge"); }
}
, { N(KVRXFAck_FrameResend)(h); }
, [](O&) { return Standard("KVRXFAck_FrameResend"); }, [](O&) { return Leaving("KVRXFAck_FrameResend"); }
}
, { N(KVRXFAck_FlushImageQueue)(h); }
, [](O&) { return Standard("KVRXFAck_FlushImageQueue"); }, [](O&) { return Leaving("KVRXFAck_FlushImageQueue"); }
}
,

// ---- Non-volatile storage
{
  N(KVRXNV_ReadNVStorage)(h, 0x20, o.nv, 16);
}
,
    [](O& o) {
      return F("KVRXNV_ReadNVStorage: ENTERED: iHandle= 0x%x,uiOffset= 32, pData= %s, uiLength= 16\n", kNoDevice,
               P(o.nv).c_str());
    },
    [](O&) { return Leaving("KVRXNV_ReadNVStorage"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXNV_ReadNVStorage(h, 0x20, nullptr, 16); }
}
, { N(KVRXNV_WriteNVStorage)(h, 0x100, o.nv, 8); }
,
    [](O& o) {
      return F("KVRXNV_WriteNVStorage: ENTERED: iHandle= 0x%x,uiOffset= 256, pData= %s, uiLength= 8\n", kNoDevice,
               P(o.nv).c_str());
    },
    [](O&) { return Leaving("KVRXNV_WriteNVStorage"); }, Check::AfterEntered,
    [](kvrx_handle_t h, O&) { return KVRXNV_WriteNVStorage(h, 0x100, nullptr, 8); }
}
,
}
;
}
#undef N

class SensorControlEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    ASSERT_EQ(m_Usb.bus.LoadFromList("usb:gsense400:ENT1", {}), 1u);
    m_iHandle = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_iHandle, 0);
  }
  void TearDown() override { KVRXCam_Close(m_iHandle); }

  kvrx::test::SimulatedUsb m_Usb;
  kvrx_handle_t m_iHandle = -1;
  device_info_t m_Info{};
};

std::string Line(const std::string& text) { return ", TRACE, " + text; }

TEST_F(SensorControlEntriesTest, EachEntryTracesChecksAndReachesTheCamera) {
  const std::vector<Entry> entries = Entries();
  EXPECT_EQ(entries.size(), 75u);  // 27 sensor, 37 control, 4 auxiliary IO, 5 frame acknowledge, 2 storage
  const std::string reserved = F("CCamDeviceList::GetDevice: LEAVING: iHandle= %d, bReserved= TRUE", m_iHandle);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    {  // A handle that names no device: -1 between the entry's own two lines.
      Outputs o;
      kvrxtest::LogWatch log;
      EXPECT_EQ(e.call(kNoDevice, o), -1);
      if (e.entered(o).empty()) {
        EXPECT_FALSE(log.Has(e.name));
      } else {
        EXPECT_TRUE(log.Has(Line(e.entered(o)))) << e.entered(o);
        EXPECT_TRUE(log.Has(Line(e.leaving(o)))) << e.leaving(o);
      }
    }
    if (e.refused) {  // A refused argument: -1, the device list untouched, no LEAVING line.
      Outputs o;
      kvrxtest::LogWatch log;
      EXPECT_EQ(e.refused(m_iHandle, o), -1);
      EXPECT_FALSE(log.Has("CCamDeviceList::GetDevice"));
      EXPECT_FALSE(log.Has(std::string(e.name) + ": LEAVING"));
      EXPECT_EQ(log.Has(std::string(e.name) + ": ENTERED"), e.check == Check::AfterEntered);
    }
    {  // A real handle reaches the camera and gives the reservation back.
      Outputs o;
      kvrxtest::LogWatch log;
      e.call(m_iHandle, o);
      EXPECT_TRUE(log.Has(reserved));
      EXPECT_GE(KVRXCam_GetDeviceInfo(m_iHandle, &m_Info), 0);
    }
  }
}

}  // namespace

namespace {

// A binning table without a table pointer reports no size; on a handle that
// names no device the size is left as given.
TEST_F(SensorControlEntriesTest, BinningTableSizeWithoutATableOrADevice) {
  uint32_t table[8] = {};
  uint32_t size = sizeof(table);
  kvrxtest::LogWatch log;
  EXPECT_EQ(KVRXSensor_GetBinningTable(m_iHandle, nullptr, &size), -1);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(log.Has("CCamDeviceList::GetDevice"));
  size = sizeof(table);
  EXPECT_EQ(KVRXSensor_GetBinningTable(kNoDevice, table, &size), -1);
  EXPECT_EQ(size, sizeof(table));
  size = sizeof(table);
  EXPECT_GE(KVRXSensor_GetBinningTable(m_iHandle, table, &size), 0);
  EXPECT_GT(size, 0u);
}

}  // namespace
