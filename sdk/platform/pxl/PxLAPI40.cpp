// The vendor library's calls, backed by the simulated vendor camera.
#include "pxl/PxLAPI40.h"

extern "C" {

int32_t PxLGetNumberCamerasEx(uint32_t* count) {
  if (count == nullptr) return PXL_ERR_INVALID_ARGUMENT;
  *count = 0;
  return PXL_OK;
}
int32_t PxLGetNumberCameras(uint32_t* serials, uint32_t* count) {
  (void)serials;
  if (count == nullptr) return PXL_ERR_INVALID_ARGUMENT;
  *count = 0;
  return PXL_OK;
}
int32_t PxLInitialize(uint32_t, PXL_HANDLE* handle) {
  if (handle != nullptr) *handle = PXL_INVALID_HANDLE;
  return PXL_ERR_NO_CAMERA;
}
int32_t PxLUninitialize(PXL_HANDLE) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLGetCameraInfo(PXL_HANDLE, uint8_t*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLGetCameraFeatures(PXL_HANDLE, uint32_t, uint8_t*, uint32_t*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLGetFeature(PXL_HANDLE, uint32_t, uint32_t*, uint32_t*, float*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLSetFeature(PXL_HANDLE, uint32_t, uint32_t, uint32_t, const float*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLSetStreamState(PXL_HANDLE, uint32_t) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLSetCallback(PXL_HANDLE, uint32_t, void*, PXL_FRAME_CALLBACK) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLGetNextFrame(PXL_HANDLE, uint32_t, void*, uint8_t*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLCameraWrite(PXL_HANDLE, uint32_t, const uint8_t*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLCameraRead(PXL_HANDLE, uint32_t, uint8_t*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLPrivateCmd(PXL_HANDLE, uint32_t, void*) { return PXL_ERR_INVALID_HANDLE; }
int32_t PxLFormatImage(const void*, const uint8_t*, uint32_t, void*, uint32_t*) { return PXL_ERR_BAD_DESCRIPTOR; }

}  // extern "C"
