/* kavrixcore: the camera SDK's C API (KVRX).
 *
 * Every entry returns an int: 0 or more is success (some return a count or a
 * byte size), -1 a failure at the API frame or a generic failure below it, -2 a
 * read-modify-write whose read failed; other negative codes come unchanged from
 * lower layers. Out-parameters are pointers; a null pointer fails with -1. */
#ifndef KAVRIXCORE_H
#define KAVRIXCORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "kavrixtypes.h"

#if defined(KVRX_BUILDING_LIBRARY)
#define KVRX_API __attribute__((visibility("default")))
#else
#define KVRX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared types ------------------------------------------------------ */

/* Device handle: bits 0..7 the device-list slot, the bits above a per-open
 * counter. Negative names no device. */
typedef int kvrx_handle_t;

typedef enum KVRXCONNECTION { KVRX_CONNECTION_USB = 0, KVRX_CONNECTION_FIBRE = 1 } KVRXCONNECTION;

typedef enum ECONNECTION_SUBTYPE {
  CONNECTION_SUBTYPE_STANDARD = 0,
  CONNECTION_SUBTYPE_FIBRE = 1,
  CONNECTION_SUBTYPE_PXL = 2
} ECONNECTION_SUBTYPE;

typedef enum KVRXDEVICETYPE {
  KVRX_CAM_DEVICE_TYPE_UNSUPPORTED = 0,
  KVRX_CAM_DEVICE_TYPE_GSENSE400 = 0x01000400,
  KVRX_CAM_DEVICE_TYPE_GSENSE2020 = 0x01002020,
  KVRX_CAM_DEVICE_TYPE_GSENSE4040 = 0x01004040,
  KVRX_CAM_DEVICE_TYPE_GSENSE6060 = 0x01006060,
  KVRX_CAM_DEVICE_TYPE_CCD4320 = 0x03004320,
  KVRX_CAM_DEVICE_TYPE_CCD230_42 = 0x03023042,
  KVRX_CAM_DEVICE_TYPE_CCD230_84 = 0x03023084,
  KVRX_CAM_DEVICE_TYPE_IMX183 = 0x04000183,
  KVRX_CAM_DEVICE_TYPE_XTB = 0x04000F1F,
  KVRX_CAM_DEVICE_TYPE_VQCMOS = (int)0x850F0000u,
  KVRX_CAM_DEVICE_TYPE_GENERIC = (int)0xFF000001u
} KVRXDEVICETYPE;

/* Levels of KVRXDebug_EnableLevel and KVRXDebug_Write. */
enum {
  KVRXDEBUG_ERROR = 1,
  KVRXDEBUG_WARNING = 2,
  KVRXDEBUG_INFO = 4,
  KVRXDEBUG_REGRW = 8,
  KVRXDEBUG_DEBUG = 16,
  KVRXDEBUG_TRACE = 32
};

/* One detected camera; filled by enumeration, passed to open. */
typedef struct device_info_t {
  wchar_t cFriendlyName[256];
  wchar_t cSerialNo[256];
  wchar_t cDevicePath[1024]; /* the key that identifies a device */
  uint32_t eConnType;        /* KVRXCONNECTION */
  uint32_t uiVendorId;
  uint32_t uiProdId; /* 15 Umbral, 48 VQ line, else the base camera */
  uint32_t uiReserved;
  uint32_t uiSpeed; /* USB speed 0..2, or the fibre channel status */
  uint64_t uiHostVersion __attribute__((aligned(8)));
} device_info_t;

typedef struct device_version_info_t {
  wchar_t cFirmware[32];
  wchar_t cHardware[32];
  wchar_t cController[32];
  wchar_t cHostHardware[32];
} device_version_info_t;

typedef struct host_if_info {
  uint32_t uiDriverVersion;
  uint64_t uiHardwareVersion __attribute__((aligned(8)));
  wchar_t cFibreFlashText[256];
  wchar_t cPCIeFlashText[256];
} host_if_info;

/* The host card driver's information block, all 40 bytes as the driver
   returns them (32-bit little-endian words; word 1 is the driver version). */
typedef struct DRV_INFO {
  uint8_t bytes[40];
} DRV_INFO;

/* Layouts of the Linux build (wchar_t is 4 bytes here). */
#ifdef __cplusplus
#define KVRX_STATIC_ASSERT static_assert
#else
#define KVRX_STATIC_ASSERT _Static_assert
#endif
KVRX_STATIC_ASSERT(sizeof(wchar_t) == 4, "wchar_t is 4 bytes on this platform");
KVRX_STATIC_ASSERT(offsetof(device_info_t, cSerialNo) == 256 * sizeof(wchar_t), "device_info_t layout");
KVRX_STATIC_ASSERT(offsetof(device_info_t, cDevicePath) == 512 * sizeof(wchar_t), "device_info_t layout");
KVRX_STATIC_ASSERT(offsetof(device_info_t, eConnType) == 1536 * sizeof(wchar_t), "device_info_t layout");
KVRX_STATIC_ASSERT(offsetof(device_info_t, uiSpeed) == 1536 * sizeof(wchar_t) + 16, "device_info_t layout");
KVRX_STATIC_ASSERT(offsetof(device_info_t, uiHostVersion) == 1536 * sizeof(wchar_t) + 24, "device_info_t layout");
KVRX_STATIC_ASSERT(sizeof(device_info_t) == 1536 * sizeof(wchar_t) + 32, "device_info_t size");
KVRX_STATIC_ASSERT(sizeof(device_version_info_t) == 128 * sizeof(wchar_t), "device_version_info_t size");
KVRX_STATIC_ASSERT(offsetof(host_if_info, uiHardwareVersion) == 8, "host_if_info layout");
KVRX_STATIC_ASSERT(offsetof(host_if_info, cFibreFlashText) == 16, "host_if_info layout");
KVRX_STATIC_ASSERT(sizeof(host_if_info) == 16 + 512 * sizeof(wchar_t), "host_if_info size");
KVRX_STATIC_ASSERT(sizeof(DRV_INFO) == 40, "DRV_INFO size");

/* ---- Camera family ----------------------------------------------------- */
KVRX_API int KVRXCam_GetAPIVersion(wchar_t* pBuffer, uint32_t uiLength);
KVRX_API int KVRXCam_GetCameraList(device_info_t* pDeviceInfo, uint32_t* pNumDevices);
KVRX_API int KVRXCam_Open(device_info_t* pDevInfo, kvrx_handle_t* pHandle);
KVRX_API int KVRXCam_Close(kvrx_handle_t iHandle);
KVRX_API int KVRXCam_GetDeviceInfo(kvrx_handle_t iHandle, device_info_t* pDeviceInfo);
KVRX_API int KVRXCam_GetDeviceVersion(kvrx_handle_t iHandle, device_version_info_t* pVersion);
KVRX_API int KVRXCam_GetHostInterfaceInfo(host_if_info* pInfo, uint32_t* pNum);

/* ---- Command family ---------------------------------------------------- */
KVRX_API int KVRXCmd_SendRaw(kvrx_handle_t iHandle, uint8_t* pTxData, uint32_t uiTxLength);
KVRX_API int KVRXCmd_RecvRaw(kvrx_handle_t iHandle, uint8_t* pRxData, uint32_t* pRxLength);
KVRX_API int KVRXCmd_SendRecvRaw(kvrx_handle_t iHandle, uint8_t* pTxData, uint32_t uiTxLength, uint8_t* pRxData,
                                 uint32_t* pRxLength);
KVRX_API int KVRXCmd_ReadReg(kvrx_handle_t iHandle, uint32_t uiReg, uint32_t* pValue);
KVRX_API int KVRXCmd_WriteReg(kvrx_handle_t iHandle, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask);
KVRX_API int KVRXCmd_ReadDeviceReg(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint32_t* pValue);
KVRX_API int KVRXCmd_ReadDeviceRegEx(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint8_t* pData,
                                     uint32_t* pLength);
KVRX_API int KVRXCmd_WriteDeviceReg(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint32_t uiValue,
                                    uint32_t uiMask);
KVRX_API int KVRXCmd_PCIEReadReg(kvrx_handle_t iHandle, uint32_t uiAddress, uint32_t* pValue);
KVRX_API int KVRXCmd_PCIEWriteReg(kvrx_handle_t iHandle, uint32_t uiAddress, uint32_t uiValue);

/* ---- Debug family ------------------------------------------------------ */
KVRX_API int KVRXDebug_EnableLevel(bool bEnable, uint32_t uiLevel);
KVRX_API int KVRXDebug_SetLogPath(const wchar_t* pPath);
/* The format follows the library's wide convention: %s takes a wide string. */
KVRX_API void KVRXDebug_Write(uint32_t uiLevel, const wchar_t* pFormat, ...);

/* ---- Control family: temperatures, cooling, fan, heater, shutter, LED,
 * illumination and GPS. Temperatures are in degrees Celsius, percentages
 * 0..100; a set point the controller cannot hold as a number is refused. */
KVRX_API int KVRXCtrl_GetTemperatures(kvrx_handle_t iHandle, double* pOtherTemp, double* pBaseTemp,
                                      double* pCoolerTemp);
KVRX_API int KVRXCtrl_GetSensorTemperature(kvrx_handle_t iHandle, int32_t* pTemp);
KVRX_API int KVRXCtrl_GetSensorTemperatureReadEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXCtrl_SetSensorTemperatureReadEnable(kvrx_handle_t iHandle, bool bEnable);
KVRX_API int KVRXCtrl_GetTemperatureSetPoint(kvrx_handle_t iHandle, double* pSetPoint);
KVRX_API int KVRXCtrl_SetTemperatureSetPoint(kvrx_handle_t iHandle, double dblSetPoint);
KVRX_API int KVRXCtrl_GetCoolerDutyCycle(kvrx_handle_t iHandle, uint32_t* pDutyCycle);
/* The PCIe host card's two temperatures; a negative handle reads the card alone. */
KVRX_API int KVRXCtrl_GetPCIETemperatures(kvrx_handle_t iHandle, double* pTemp1, double* pTemp2);
KVRX_API int KVRXCtrl_GetFanEnable(kvrx_handle_t iHandle, bool* pOn);
KVRX_API int KVRXCtrl_SetFanEnable(kvrx_handle_t iHandle, bool bOn);
KVRX_API int KVRXCtrl_GetHeaterPower(kvrx_handle_t iHandle, uint32_t* pPwrPercentage);
KVRX_API int KVRXCtrl_SetHeaterPower(kvrx_handle_t iHandle, uint32_t uiPwrPercentage);
KVRX_API int KVRXCtrl_GetShutterOpen(kvrx_handle_t iHandle, bool* pOpen);
/* Opening again within 2,000 ms of the last attempt is refused (-1). */
KVRX_API int KVRXCtrl_SetShutterOpen(kvrx_handle_t iHandle, bool bOpen);
KVRX_API int KVRXCtrl_GetShutterOverride(kvrx_handle_t iHandle, bool* pOverride);
KVRX_API int KVRXCtrl_SetShutterOverride(kvrx_handle_t iHandle, bool bOverride);
KVRX_API int KVRXCtrl_GetLED(kvrx_handle_t iHandle, bool* pOn);
KVRX_API int KVRXCtrl_SetLED(kvrx_handle_t iHandle, bool bOn);
KVRX_API int KVRXCtrl_GetLEDDuration(kvrx_handle_t iHandle, uint32_t* pDurationUsec);
KVRX_API int KVRXCtrl_SetLEDDuration(kvrx_handle_t iHandle, uint32_t uiDuration);
KVRX_API int KVRXCtrl_GetIlluminationOn(kvrx_handle_t iHandle, bool* pOn);
KVRX_API int KVRXCtrl_SetIlluminationOn(kvrx_handle_t iHandle, bool bOn);
KVRX_API int KVRXCtrl_GetIlluminationDelay(kvrx_handle_t iHandle, uint32_t* pOnDelay, uint32_t* pOffDelay);
/* Both delays are cut to their low 16 bits. */
KVRX_API int KVRXCtrl_SetIlluminationDelay(kvrx_handle_t iHandle, uint32_t uiOnDelay, uint32_t uiOffDelay);
/* pOptions (optional): bit 0 WAAS/EGNOS, bit 1 GLONASS. */
KVRX_API int KVRXCtrl_GetGPSState(kvrx_handle_t iHandle, KVRXGPSSTATE* pState, uint32_t* pOptions);
KVRX_API int KVRXCtrl_SetGPSOptions(kvrx_handle_t iHandle, uint32_t uiOptions);

/* ---- Auxiliary IO family: pins 1, 2, 4 and 8 and the exposure-active output */
KVRX_API int KVRXAuxIO_GetPin(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection,
                              KVRXAUXIO_STATE* pState);
KVRX_API int KVRXAuxIO_SetPin(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection,
                              KVRXAUXIO_STATE eState);
KVRX_API int KVRXAuxIO_GetExposureActiveType(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE* pType,
                                             bool* pPolarity);
KVRX_API int KVRXAuxIO_SetExposureActiveType(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE eType,
                                             bool bPolarity);
/* ---- Frame geometry, exposure and readout modes ------------------------- */
/* Readout modes: the count and the current index; one mode by index
 * (0xFFFFFFFF names none); choosing one. */
KVRX_API int KVRXSensor_GetModeCount(kvrx_handle_t iHandle, uint32_t* pCount, uint32_t* pCurrentMode);
KVRX_API int KVRXSensor_GetMode(kvrx_handle_t iHandle, uint32_t uiModeIndex, sensor_mode_t* pMode);
KVRX_API int KVRXSensor_SetMode(kvrx_handle_t iHandle, uint32_t uiModeIndex);
/* Binning factors; the table lists the pairs the camera offers as
 * x << 16 | y (*pTableSizeBytes: in the room, out the table's bytes). On
 * Umbral cameras GetBinning reads the base binning fields, not the factors
 * SetBinning set. */
KVRX_API int KVRXSensor_GetBinning(kvrx_handle_t iHandle, uint32_t* pXBin, uint32_t* pYBin);
KVRX_API int KVRXSensor_SetBinning(kvrx_handle_t iHandle, uint32_t uiXBin, uint32_t uiYBin);
KVRX_API int KVRXSensor_GetBinningTable(kvrx_handle_t iHandle, uint32_t* pBinTable, uint32_t* pTableSizeBytes);
/* Exposure and the delay between frames in nanoseconds. SetExposureEx reads
 * back the values the camera runs with (each output optional). */
KVRX_API int KVRXCtrl_GetExposure(kvrx_handle_t iHandle, uint64_t* pExposureTime, uint64_t* pFrameDelay,
                                  bool* pImmediate);
KVRX_API int KVRXCtrl_SetExposure(kvrx_handle_t iHandle, uint64_t uiExposureTime, uint64_t uiFrameDelay,
                                  bool bImmediate);
KVRX_API int KVRXCtrl_SetExposureEx(kvrx_handle_t iHandle, uint64_t uiExposureTime, uint64_t uiFrameDelay,
                                    bool bImmediate, uint64_t* pActualExposure, uint64_t* pActualFrameDelay);
/* The bytes of one frame (meta-data block included), and its pixels with
 * the unbinned width and height (each output optional). On Umbral cameras the
 * width and height are the binned fields of register 0xAC: with all four
 * quadrants read, one quadrant image's, the pixels being four times their
 * product. */
KVRX_API int KVRXFrame_ComputeFrameSize(kvrx_handle_t iHandle);
KVRX_API int KVRXFrame_ComputeFrameSizePixels(kvrx_handle_t iHandle, uint32_t* pWidth, uint32_t* pHeight);
KVRX_API int KVRXFrame_GetDummyPixelEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXFrame_SetDummyPixelEnable(kvrx_handle_t iHandle, bool bEnable);
/* Reference rows before and after the image: each even and at most 4094. */
KVRX_API int KVRXFrame_GetFrameReferenceRows(kvrx_handle_t iHandle, uint32_t* pPreRows, uint32_t* pPostRows);
KVRX_API int KVRXFrame_SetFrameReferenceRows(kvrx_handle_t iHandle, uint32_t uiPreRows, uint32_t uiPostRows);
KVRX_API int KVRXFrame_GetFrameType(kvrx_handle_t iHandle, KVRX_FRAME_TYPE* pType);
KVRX_API int KVRXFrame_SetFrameType(kvrx_handle_t iHandle, KVRX_FRAME_TYPE eType);
/* The image area: width and height non-zero and inside the sensor. */
KVRX_API int KVRXFrame_GetImageArea(kvrx_handle_t iHandle, uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth,
                                    uint32_t* pHeight);
KVRX_API int KVRXFrame_SetImageArea(kvrx_handle_t iHandle, uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth,
                                    uint32_t uiHeight);
/* Pixel format: 11 or 16 select 12-bit pixels, 22 or 23 16-bit ones; read
 * back as 16 or 22. uiPixelLSB: bit position of the pixel's lowest bit. The
 * supported list (*pCount: in the room, out the entries) has one entry.
 * VQ-line cameras offer the formats their module takes (the list has one
 * entry per format), and their format is not read back (-1). */
KVRX_API int KVRXFrame_GetPixelFormat(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* pPixelLSB);
KVRX_API int KVRXFrame_GetSupportedPixelFormats(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT* pPixelDepth,
                                                uint32_t* pCount);
KVRX_API int KVRXFrame_SetPixelFormat(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT pixFormat, uint32_t uiPixelLSB);
/* The test image that replaces the sensor data (IMX183: types 2 to 7, not
 * read back). */
KVRX_API int KVRXFrame_GetTestImageEnable(kvrx_handle_t iHandle, bool* pEnable, KVRXTESTIMAGETYPE* pFormat);
KVRX_API int KVRXFrame_SetTestImageEnable(kvrx_handle_t iHandle, bool bEnable, KVRXTESTIMAGETYPE eFormat);
/* Rows of the tracking frames and how many of them follow. */
KVRX_API int KVRXFrame_SetTrackingArea(kvrx_handle_t iHandle, uint32_t uiStartRow, uint32_t uiEndRow);
KVRX_API int KVRXFrame_SetTrackingAreaEnable(kvrx_handle_t iHandle, uint32_t uiNumTrackingFrames);
/* ---- Frames: unpacked images and their statistics ---------------------- */

/* The request and result of an unpack. For each block whose request flag is
 * set, the caller passes a buffer (pointer and size in bytes) or a null pointer
 * to let the library allocate one; library buffers are released with
 * KVRXFrame_FreeUnpackedBuffers. The pixel counts are set by the library. */
typedef struct unpacked_images_t {
  uint8_t* pMetaData;      /* output meta-data block */
  uint32_t uiMetaDataSize; /* its size in bytes */
  bool bMetaDataRequest;
  uint16_t* pLowImage; /* low-gain image */
  uint64_t ulLowImagePixels;
  uint64_t ulLowBufferSize; /* bytes */
  bool bLowImageRequest;
  uint16_t* pHighImage; /* high-gain image */
  uint64_t ulHighImagePixels;
  uint64_t ulHighBufferSize;
  bool bHighImageRequest;
  uint16_t* pMergedImage; /* merged image; its buffer also holds the file
                                 header and padding of the merge output format */
  uint64_t ulMergedImagePixels;
  uint64_t ulMergedBufferSize;
  bool bMergedImageRequest;
  uint32_t uiVendorFormat; /* outside-vendor path only; carried unchanged */
} unpacked_images_t;

/* Statistics of one image. pHistogram holds uiHistogramCount entries (entry v
 * counts the pixels of value v); the library allocates 65535 entries when the
 * pointer is null and releases them with KVRXFrame_FreeUnpackedStatistics. */
typedef struct image_stats_t {
  uint32_t uiLowCut;  /* lower display limit (5 % point) */
  uint32_t uiHighCut; /* upper display limit (0.1 % point from the top) */
  uint32_t uiHistogramCount;
  double* pHistogram;
  double dblMean;
  double dblMidRange; /* min + ((max - min + 1) >> 1) */
  double dblMode;     /* the most frequent value */
  double dblStdDev;
  uint32_t uiMaxX, uiMaxY; /* place of the first maximum */
  uint32_t uiMaxValue;
  uint32_t uiMinX, uiMinY; /* place of the first minimum */
  uint32_t uiMinValue;
  bool bRequest; /* this block is wanted */
} image_stats_t;

typedef struct unpacked_stats_t {
  image_stats_t LowImageStats;
  image_stats_t HighImageStats;
  image_stats_t MergedImageStats;
} unpacked_stats_t;

KVRX_STATIC_ASSERT(offsetof(unpacked_images_t, pLowImage) == 16, "unpacked_images_t layout");
KVRX_STATIC_ASSERT(offsetof(unpacked_images_t, pHighImage) == 48, "unpacked_images_t layout");
KVRX_STATIC_ASSERT(offsetof(unpacked_images_t, pMergedImage) == 80, "unpacked_images_t layout");
KVRX_STATIC_ASSERT(offsetof(unpacked_images_t, uiVendorFormat) == 108, "unpacked_images_t layout");
KVRX_STATIC_ASSERT(sizeof(unpacked_images_t) == 112, "unpacked_images_t size");
KVRX_STATIC_ASSERT(offsetof(image_stats_t, pHistogram) == 16, "image_stats_t layout");
KVRX_STATIC_ASSERT(offsetof(image_stats_t, uiMaxX) == 56, "image_stats_t layout");
KVRX_STATIC_ASSERT(offsetof(image_stats_t, bRequest) == 80, "image_stats_t layout");
KVRX_STATIC_ASSERT(sizeof(image_stats_t) == 88, "image_stats_t size");
KVRX_STATIC_ASSERT(sizeof(unpacked_stats_t) == 3 * sizeof(image_stats_t), "unpacked_stats_t size");

/* The merge settings of the host card and the software merge: bMergeEnable,
 * eMergeFormat (1 a TIFF file image, 2 a FITS file image, any other value raw
 * pixels), eMergeFrames (1 the corrected low-gain image, 2 the corrected
 * high-gain image, any other value the merged image). */
typedef struct hw_merge_enables_t {
  bool bMergeEnable;
  uint32_t eMergeFormat;
  uint32_t eMergeFrames;
} hw_merge_enables_t;

/* The reference frames of the hardware merge, uiWidth x uiHeight 16-bit values
 * each: additive ones signed with 3 fraction bits, multiplicative ones unsigned
 * with 10 (1.0 is 1024). Any plane may be null. */
typedef struct ref_frames_t {
  uint32_t uiWidth;
  uint32_t uiHeight;
  uint16_t* pAdditiveLowGain;
  uint16_t* pAdditiveHighGain;
  uint16_t* pMultiplicativeLowGain;
  uint16_t* pMultiplicativeHighGain;
} ref_frames_t;
KVRX_STATIC_ASSERT(sizeof(hw_merge_enables_t) == 12, "hw_merge_enables_t size");
KVRX_STATIC_ASSERT(offsetof(ref_frames_t, pAdditiveLowGain) == 8, "ref_frames_t layout");
KVRX_STATIC_ASSERT(sizeof(ref_frames_t) == 40, "ref_frames_t size");

/* What KVRXFrame_ConvertFile makes of a raw frame file: uiConversionType 1 a
 * TIFF file, 2 a FITS file, any other value a plain copy; pDSNUFile and
 * pPRNUFile name the additive and multiplicative reference-frame files (either
 * may be null). */
typedef struct conversion_request_t {
  uint32_t uiConversionType;
  const wchar_t* pDSNUFile;
  const wchar_t* pPRNUFile;
} conversion_request_t;

/* ---- Frames and algorithms: raw frame files (no camera needed) ---------
 * A raw frame file holds one frame as received: its meta-data block followed
 * by the packed pixels. An HDR frame converts to <base>_LOW, <base>_HIGH and
 * <base>_MERGED (.fit or .tiff), any other to <base>.fit or .tiff, where
 * <base> is pOutFile cut before its last '.' after the last path separator. */
KVRX_API int KVRXFrame_ConvertFile(const wchar_t* pInRcdFile, const conversion_request_t* pRequest,
                                   const wchar_t* pOutFile);
KVRX_API int KVRXFrame_UnpackFile(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats);
/* As KVRXFrame_UnpackFile, merging with the reference frames of the files
 * named (either may be null). */
KVRX_API int KVRXFrame_UnpackFileEx(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats,
                                    const wchar_t* pDSNUFile, const wchar_t* pPRNUFile);
/* The meta-data block of a raw frame file, or of a block in memory, as text
 * (at most uiTextCount characters with the terminating zero). */
KVRX_API int KVRXFrame_MetaDataToString(const wchar_t* pFileName, wchar_t* pText, uint32_t uiTextCount);
KVRX_API int KVRXFrame_MetaDataToStringBin(const uint8_t* pMetaData, uint32_t uiSize, wchar_t* pText,
                                           uint32_t uiTextCount);

/* ---- Algorithms: the hardware merge ------------------------------------
 * The settings go to the camera's software merge and, on a fibre camera whose
 * host card can merge, to the host card. The thresholds are the high-gain
 * threshold (usLow) and the largest low-minus-high difference (usHigh). */
KVRX_API int KVRXAlgo_GetHardwareMergeEnables(kvrx_handle_t iHandle, hw_merge_enables_t* pEnables);
KVRX_API int KVRXAlgo_SetHardwareMergeEnables(kvrx_handle_t iHandle, hw_merge_enables_t enables);
KVRX_API int KVRXAlgo_GetHardwareMergeThresholds(kvrx_handle_t iHandle, uint16_t* pLow, uint16_t* pHigh);
KVRX_API int KVRXAlgo_SetHardwareMergeThresholds(kvrx_handle_t iHandle, uint16_t usLow, uint16_t usHigh);
/* Missing planes are identity planes (additive 0, multiplicative 1.0). */
KVRX_API int KVRXAlgo_SetHardwareMergeReferenceFrames(kvrx_handle_t iHandle, ref_frames_t* pFrames);
/* At least one name is needed; a missing one gives identity planes. */
KVRX_API int KVRXAlgo_SetHardwareMergeReferenceFiles(kvrx_handle_t iHandle, const wchar_t* pDSNUFile,
                                                     const wchar_t* pPRNUFile);

/* Releases the four buffers of a result (each that is not null) and clears
 * their pointers and sizes, so that the record can be used again. The library
 * keeps a few large image buffers released this way (at most six, 512 MiB)
 * for the images of the next frames. */
KVRX_API void KVRXFrame_FreeUnpackedBuffers(unpacked_images_t* pImages);
/* Releases the three histograms and clears their pointers and counts. */
KVRX_API void KVRXFrame_FreeUnpackedStatistics(unpacked_stats_t* pStats);

/* ---- Frames: capture and receive ---------------------------------------
 * A frame is the meta-data block followed by the sensor's packed pixels (on
 * VQ-line cameras a version-4 block, the 624-byte frame descriptor of the
 * camera module, then the pixels at 1,008 bytes); its
 * size in bytes is what KVRXFrame_ComputeFrameSize gives for the present
 * settings, and a receive reads exactly *pSize bytes. */
KVRX_API int KVRXFrame_CaptureStart(kvrx_handle_t iHandle, uint32_t uiFrameCount); /* 0: until stopped */
KVRX_API int KVRXFrame_CaptureAbort(kvrx_handle_t iHandle);
/* The same as the abort: frames not yet received are dropped. */
KVRX_API int KVRXFrame_CaptureStop(kvrx_handle_t iHandle);
KVRX_API int KVRXFrame_CaptureThumbnail(kvrx_handle_t iHandle);
KVRX_API int KVRXFrame_GetImageDataEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXFrame_SetImageDataEnable(kvrx_handle_t iHandle, bool bEnable);
KVRX_API int KVRXFrame_IsAvailable(kvrx_handle_t iHandle, bool* pAvailable);
/* *pSize: in, the buffer's size (at least 0x60000); out, the bytes received. */
KVRX_API int KVRXFrame_GetThumbnailFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize);
/* Receives one frame of *pSize bytes; returns the bytes received or a negative
 * code. A timeout of at least 200 ms and at least half the image pipe's
 * transfer timeout first waits up to uiTimeoutMS - 100 ms with the device free
 * for other calls; an abort from another thread during that wait ends the
 * receive with -1. After a failed receive the image path is reset. */
KVRX_API int KVRXFrame_GetVideoFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize, uint32_t uiTimeoutMS);
/* As KVRXFrame_GetVideoFrame, then unpacks (and merges) the frame received
 * into the blocks pImages requests; returns the unpack's result, or 0 with
 * the byte count in *pSize when no block is requested. */
KVRX_API int KVRXFrame_GetVideoFrameUnpacked(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize,
                                             uint32_t uiTimeoutMS, unpacked_images_t* pImages,
                                             unpacked_stats_t* pStats);
/* Polls until a frame arrives (returns its bytes) or an abort cancels the wait
 * (returns 0); -1 when the device is closed meanwhile. */
KVRX_API int KVRXFrame_GetVideoFrameExt(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize);

/* ---- Streaming to disk --------------------------------------------------
 * KVRXFrame_StreamInitialize makes a new time-stamped folder under the root
 * folder (which must exist) and writes each streamed frame there as one file,
 * "<prefix>_<frame number, 7 digits>.wjd" ("tiff" on a fibre host card that
 * asks for it), holding the frame size rounded up to a multiple of 16 bytes;
 * the bytes past a frame that arrived short are zero. A frame size below the
 * camera's frame for the present settings is refused (-1); a larger one
 * streams the camera's frames, one per file. A window the host cuts from the
 * camera's whole rows is written cut, as a capture gives it (its meta-data
 * block names the window); a start after the image area changed from the one
 * set up fails. Frames are numbered
 * from 0 in each run. KVRXFrame_StreamStop returns the frames still waiting
 * to be written unwritten: a finite run must wait until uiDiskFramesWritten
 * equals uiNumFramesQueued before it stops the stream. A frame the writers
 * cannot take is waited for while any writer runs (the camera is held back
 * by the stream's buffers); a frame no writer can take, or that cannot be
 * written whole, is counted in uiNumFramesDropped and leaves no file.
 * KVRXFrame_StreamStop waits at most 1 s for the writers: a writer still
 * blocked in its file system then is left to end on its own, its frames are
 * counted in uiNumFramesDropped and its file is not kept. It then waits at
 * most 5 s more for the receive: a receive the camera's transport still holds
 * is left to end on its own, the stop returns -1, and the stream starts again
 * once that receive has ended. While the stop waits, the camera answers other
 * calls (the statistics among them); a start or a set-up of the stream
 * meanwhile fails. */
/* iStatus of kvrx_stream_stats_t: 1 while the run goes on or a frame received
 * still waits for a writer, 0 after a run that ended with every frame
 * received written (or stopped with none waiting), or one of these. */
#define KVRX_STREAM_STATUS_RUNNING 1
#define KVRX_STREAM_STATUS_ENDED 0
/* The camera's transport went away during the run. */
#define KVRX_STREAM_STATUS_NO_TRANSPORT (-1)
/* A writer found its disk full: the frames it could not write are counted in
 * uiNumFramesDropped; the run goes on and writes again when room is made. */
#define KVRX_STREAM_STATUS_DISK_FULL (-2)
/* The camera was lost (unplugged or gone from the bus): the run ended. */
#define KVRX_STREAM_STATUS_CAMERA_LOST (-3)
/* A receive failed (other than a frame that arrived short, which is written
 * with its missing bytes zero and the run goes on): the run ended. */
#define KVRX_STREAM_STATUS_RECEIVE_ERROR (-4)
/* The run ended with frames received but not written (uiNumFramesDropped):
 * refused because no writer ran, a file that could not be written, or frames
 * still waiting for a writer at KVRXFrame_StreamStop. */
#define KVRX_STREAM_STATUS_FRAMES_DROPPED (-5)

typedef struct kvrx_stream_stats_t {
  uint32_t uiNumFramesQueued;   /* frames accepted by the writers in this run */
  uint32_t uiNumFramesDropped;  /* frames received in this run and not written */
  uint64_t uiTotalBytesQueued;  /* their buffer sizes added up */
  uint64_t uiDiskFramesWritten; /* files written */
  double dblDiskPeakMBPerSec;   /* each writer's best single-file rate, added up (1 MB = 2^20 bytes) */
  double dblDiskAvgMBPerSec;    /* each writer's average rate, added up */
  double dblFramesPerSec;       /* frames received per second since the start */
  double dblMBPerSec;           /* MB received per second since the start */
  int iStatus;                  /* KVRX_STREAM_STATUS_*: 1 running, 0 ended, -2 a disk full, -3 camera lost, ... */
  uint32_t uiStreamControlReg;  /* the transport's stream control register 32 */
} kvrx_stream_stats_t;

typedef struct kvrx_stream_preview_info_t {
  uint32_t uiFrameNumber;
  kvrx_stream_stats_t streamStats;
} kvrx_stream_preview_info_t;

KVRX_STATIC_ASSERT(sizeof(kvrx_stream_stats_t) == 64, "kvrx_stream_stats_t layout");
KVRX_STATIC_ASSERT(offsetof(kvrx_stream_stats_t, uiNumFramesDropped) == 4, "kvrx_stream_stats_t layout");
KVRX_STATIC_ASSERT(offsetof(kvrx_stream_stats_t, uiTotalBytesQueued) == 8, "kvrx_stream_stats_t layout");
KVRX_STATIC_ASSERT(offsetof(kvrx_stream_stats_t, iStatus) == 56, "kvrx_stream_stats_t layout");
KVRX_STATIC_ASSERT(sizeof(kvrx_stream_preview_info_t) == 72, "kvrx_stream_preview_info_t layout");
KVRX_STATIC_ASSERT(offsetof(kvrx_stream_preview_info_t, streamStats) == 8, "kvrx_stream_preview_info_t layout");

/* uiFrameSizeBytes: the frame size (KVRXFrame_ComputeFrameSize). */
KVRX_API int KVRXFrame_StreamInitialize(kvrx_handle_t iHandle, uint32_t uiFrameSizeBytes, const wchar_t* pRootFolder,
                                        const wchar_t* pFilePrefix);
KVRX_API int KVRXFrame_StreamDeinitialize(kvrx_handle_t iHandle);
/* uiNumFrames 0: until stopped. ullIntervalMs above 1000 paces the receive. */
KVRX_API int KVRXFrame_StreamStart(kvrx_handle_t iHandle, uint32_t uiNumFrames, uint64_t ullIntervalMs);
KVRX_API int KVRXFrame_StreamStop(kvrx_handle_t iHandle);
KVRX_API int KVRXFrame_StreamGetStatistics(kvrx_handle_t iHandle, kvrx_stream_stats_t* pStats);
/* A copy of the last frame handled by the writers; *pLength in: room, out: bytes. */
KVRX_API int KVRXFrame_StreamGetPreviewImage(kvrx_handle_t iHandle, uint8_t* pImage, uint32_t* pLength,
                                             uint32_t uiTimeoutMS);
KVRX_API int KVRXFrame_StreamGetPreviewImageEx(kvrx_handle_t iHandle, uint8_t* pImage, uint32_t* pLength,
                                               kvrx_stream_preview_info_t* pInfo, uint32_t uiTimeoutMS);

/* ---- Capture controls: external trigger, burst mode, frame-buffer bypass,
 * sensor training and frame acknowledgement. A trigger type other than 1, 2
 * or 3 works as type 0; with the trigger on, a receive gives up after 1 s. The
 * frame-buffer bypass exists on the fibre link only (-1 elsewhere). */
KVRX_API int KVRXCtrl_GetExternalTriggerEnable(kvrx_handle_t iHandle, ext_trigger_info_t* pInfo);
KVRX_API int KVRXCtrl_SetExternalTriggerEnable(kvrx_handle_t iHandle, uint32_t uiFrameCount, ext_trigger_info_t* pInfo);
KVRX_API int KVRXCtrl_GetBurstModeEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXCtrl_SetBurstModeEnable(kvrx_handle_t iHandle, bool bEnable);
KVRX_API int KVRXCtrl_GetCameraBufferBypass(kvrx_handle_t iHandle, bool* pCameraBypassEnable, bool* pHostBypassEnable);
KVRX_API int KVRXCtrl_SetCameraBufferBypass(kvrx_handle_t iHandle, bool bCameraBypassEnable, bool bHostBypassEnable);
KVRX_API int KVRXSensor_GetTrainingEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXSensor_SetTrainingEnable(kvrx_handle_t iHandle, bool bOn);
KVRX_API int KVRXFAck_GetEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXFAck_SetEnable(kvrx_handle_t iHandle, bool bEnable);
KVRX_API int KVRXFAck_FrameAcknowledge(kvrx_handle_t iHandle);
KVRX_API int KVRXFAck_FrameResend(kvrx_handle_t iHandle);
KVRX_API int KVRXFAck_FlushImageQueue(kvrx_handle_t iHandle);

/* ---- Sensor family: capabilities, scan direction, gain, HDR, black level,
 * readout configuration and samples per pixel. Gain tables are 0 (low gain)
 * or 1 (high gain); SetGainIndex takes the device index of an entry of
 * GetGainTable, whose *pNumEntries is in the room and out the entries. */
KVRX_API int KVRXSensor_GetCapabilityList(kvrx_handle_t iHandle, uint32_t* pCap, uint32_t* pCapLength);
KVRX_API int KVRXSensor_GetScanDirection(kvrx_handle_t iHandle, bool* pHInverted, bool* pVInverted);
KVRX_API int KVRXSensor_SetScanDirection(kvrx_handle_t iHandle, bool bHInverted, bool bVInverted);
KVRX_API int KVRXSensor_GetGainIndex(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, uint32_t* pGainIndex);
KVRX_API int KVRXSensor_SetGainIndex(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, uint32_t uiGainIndex);
KVRX_API int KVRXSensor_GetGainTable(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, gain_value_t* pGainValues,
                                     uint32_t* pNumEntries);
KVRX_API int KVRXSensor_SetAnalogGain(kvrx_handle_t iHandle, int iGainValue);
KVRX_API int KVRXSensor_GetHDREnable(kvrx_handle_t iHandle, KVRXHDR* pEnable);
KVRX_API int KVRXSensor_SetHDREnable(kvrx_handle_t iHandle, KVRXHDR eHDREnable);
KVRX_API int KVRXSensor_GetHighGainOnlyEnable(kvrx_handle_t iHandle, bool* pHighGainOnly);
KVRX_API int KVRXSensor_SetHighGainOnlyEnable(kvrx_handle_t iHandle, bool bHighGainOnly);
KVRX_API int KVRXSensor_GetBlackLevelAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue);
KVRX_API int KVRXSensor_SetBlackLevelAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue);
KVRX_API int KVRXSensor_GetBlackSunAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue);
KVRX_API int KVRXSensor_SetBlackSunAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue);
KVRX_API int KVRXSensor_GetReadoutConfiguration(kvrx_handle_t iHandle, KVRXSENSREADCFG* pReadCfg);
KVRX_API int KVRXSensor_SetReadoutConfiguration(kvrx_handle_t iHandle, KVRXSENSREADCFG eReadCfg);
KVRX_API int KVRXSensor_GetSamplesPerPixel(kvrx_handle_t iHandle, KVRXCMS* pSamplesPerPixel);
KVRX_API int KVRXSensor_SetSamplesPerPixel(kvrx_handle_t iHandle, KVRXCMS eSamplesPerPixel);
KVRX_API int KVRXCtrl_GetElectricallyBlackPixelEnable(kvrx_handle_t iHandle, bool* pEnable);
KVRX_API int KVRXCtrl_SetElectricallyBlackPixelEnable(kvrx_handle_t iHandle, bool bEnable);

/* ---- Non-volatile storage family: uiLength bytes at uiOffset of the
 * camera's store; a range past its end is refused. */
KVRX_API int KVRXNV_ReadNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);
KVRX_API int KVRXNV_WriteNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);

/* ---- Frame stacking: the average of a series of raw frames, as one low-gain
 * and one high-gain 16-bit image with a matching meta-data block.
 * KVRXAlgo_StackInitialize sizes the series for the present frame geometry;
 * each KVRXAlgo_StackNextFrame receives one frame (as KVRXFrame_GetVideoFrame,
 * into the caller's buffer) and adds it; a frame of another geometry is
 * refused (-1) and leaves the series as it was. KVRXAlgo_StackFinish hands out
 * the averages (truncated; all zero when no frame was added) and starts a new
 * series: the images and the block
 * belong to the library and stay valid until the next finish, initialise or
 * deinitialise, or until the camera is closed. */
KVRX_API int KVRXAlgo_StackInitialize(kvrx_handle_t iHandle);
/* Returns the stacker's result (0), a negative code, or the bytes received
 * when the device could not be reserved again after the receive. */
KVRX_API int KVRXAlgo_StackNextFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize, uint32_t uiTimeoutMS);
/* ppMetaData may be null (no block); *pImageSize receives the pixels per image. */
KVRX_API int KVRXAlgo_StackFinish(kvrx_handle_t iHandle, uint16_t** ppLowImage, uint16_t** ppHighImage,
                                  uint32_t* pImageSize, uint8_t** ppMetaData, uint32_t* pMetaDataSize);
/* Releases the series' buffers; always 0. */
KVRX_API int KVRXAlgo_StackDeinitialize(kvrx_handle_t iHandle);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIXCORE_H */
