/*
 * Picks the concrete frame object for a camera and attaches a metadata record to it. A record is
 * first reduced to a device type, which the traits lookup turns into a frame class, and that class
 * decides what is constructed. The class is also stored in the frame, so a later record can be
 * compared with it.
 */
#include <new>

#include "FrameGSense2020.h"
#include "FrameGSense400.h"
#include "FrameGSense4040.h"
#include "FrameGSense6060.h"
#include "FrameGeneric.h"
#include "FrameIMX183.h"
#include "FrameUmbral23084.h"
#include "FrameVQGEN.h"
#include "SensorTraits.h"

namespace {

IFrame* NewFrame(uint32_t uiDeviceType) {
  using kvrx::FrameClass;
  switch (kvrx::TraitsOf(uiDeviceType).eFrameClass) {
    case FrameClass::kGSense400:
      return new (std::nothrow) CFrameGSense400;
    case FrameClass::kGSense2020:
      return new (std::nothrow) CFrameGSense2020;
    case FrameClass::kGSense4040:
      return new (std::nothrow) CFrameGSense4040;
    case FrameClass::kGSense6060:
      return new (std::nothrow) CFrameGSense6060;
    case FrameClass::kIMX183:
      return new (std::nothrow) CFrameIMX183;
    case FrameClass::kVQGen:
      return new (std::nothrow) CFrameVQGEN;
    case FrameClass::kUmbral:
      return new (std::nothrow) CFrameUmbral23084;
    case FrameClass::kGeneric:
      break;
  }
  // The generic class and any value without a case end here, so null from this function means that
  // the allocation failed.
  return new (std::nothrow) CFrameGeneric;
}

uint32_t DeviceTypeOf(const CMetaData& record) {
  constexpr auto kGeneric = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GENERIC);
  uint32_t type = kGeneric;
  if (record.GetDeviceType(&type) != 0) {
    // The VQ cameras' model texts name no sensor; their frames are known by
    // the vendor's descriptor in front of the pixels.
    type = record.HasVendorDescriptor() ? static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS) : kGeneric;
  }
  return type;
}

}  // namespace

IFrame* IFrame::CreateByDeviceType(uint32_t uiDeviceType) {
  // The statistics accumulators allocate as they are built.
  try {
    // The nothrow new covers only the object's own storage; a bad_alloc thrown inside a
    // constructor still comes out of it and is turned into null below.
    IFrame* frame = NewFrame(uiDeviceType);
    if (frame != nullptr) frame->m_iFrameClass = static_cast<int>(kvrx::TraitsOf(uiDeviceType).eFrameClass);
    return frame;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

IFrame* IFrame::CreateFromMetaData(const CMetaData& record) {
  IFrame* frame = CreateByDeviceType(DeviceTypeOf(record));
  if (frame != nullptr) frame->SetRecord(record, nullptr);
  return frame;
}

bool IFrame::IsMadeFor(const CMetaData& record) const {
  // Compares frame classes, not device types: two device types that share a class both match.
  return m_iFrameClass == static_cast<int>(kvrx::TraitsOf(DeviceTypeOf(record)).eFrameClass);
}
