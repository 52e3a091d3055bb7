/* kavrixcore: enumerations and records that the camera operations take or
 * fill. Plain C, so the C API and C programs share them with the camera
 * object. Values the camera defines itself are passed through unchanged, so
 * every enumeration reaches 32 bits. */
#ifndef KAVRIXTYPES_H
#define KAVRIXTYPES_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the capability words (KVRXSensor_GetCapabilityList). */
typedef enum KVRXCAPS {
  KVRXCAP_DEVICE_TYPE = 0,
  KVRXCAP_META_DATA_SIZE = 1,
  KVRXCAP_MAX_PIXEL_WIDTH = 2,
  KVRXCAP_MAX_PIXEL_HEIGHT = 3,
  KVRXCAP_PIXEL_BIT_DEPTHS = 4,
  KVRXCAP_BINNING_TABLE_SIZE = 5,
  KVRXCAP_BLACK_LEVEL_MAX = 6,
  KVRXCAP_BLACK_SUN_MAX = 7,
  KVRXCAP_LOW_GAIN_TABLE_SIZE = 8,
  KVRXCAP_HIGH_GAIN_TABLE_SIZE = 9,
  KVRXCAP_ROW_SCAN_TIME = 10,
  KVRXCAP_ROW_DUMMY_PIXELS = 11,
  KVRXCAP_PAIRED_COUNTS = 12,
  KVRXCAP_IMAGE_INVERTABLE = 13,
  KVRXCAP_EXTENSION_WORD = 14,
  KVRXCAP_NATIVE_CAMERA = 15,
  KVRXCAP_ROI_SUPPORT = 16,
  KVRXCAP_NUM = 17
} KVRXCAPS;

/* Gain table and black-level channel: 0 low gain (LDR), 1 high gain (HDR). */
typedef enum KVRXGAINTABLE {
  KVRX_GAINTABLE_LOW = 0,
  KVRX_GAINTABLE_HIGH = 1,
  KVRX_GAINTABLE_FORCE32 = 0x7FFFFFFF
} KVRXGAINTABLE;

typedef enum KVRXBLACKADJUSTCHAN {
  KVRX_BLACKADJUST_CHAN_LOW = 0,
  KVRX_BLACKADJUST_CHAN_HIGH = 1,
  KVRX_BLACKADJUST_CHAN_FORCE32 = 0x7FFFFFFF
} KVRXBLACKADJUSTCHAN;

/* HDR: 0 off; any other value asks for HDR, which is reported as 2. */
typedef enum KVRXHDR { KVRX_HDR_OFF = 0, KVRX_HDR_ON = 2, KVRX_HDR_FORCE32 = 0x7FFFFFFF } KVRXHDR;

/* Correlated samples per pixel: 0, 1 or 2, written unchanged. */
typedef enum KVRXCMS { KVRX_CMS_0 = 0, KVRX_CMS_1 = 1, KVRX_CMS_2 = 2, KVRX_CMS_FORCE32 = 0x7FFFFFFF } KVRXCMS;

/* Readout quadrant mask of the CCD models: one amplifier or all four. */
typedef enum KVRXSENSREADCFG {
  KVRX_SENSREADCFG_QUADRANT_1 = 1,
  KVRX_SENSREADCFG_QUADRANT_2 = 2,
  KVRX_SENSREADCFG_QUADRANT_3 = 4,
  KVRX_SENSREADCFG_QUADRANT_4 = 8,
  KVRX_SENSREADCFG_ALL_QUADRANTS = 15,
  KVRX_SENSREADCFG_FORCE32 = 0x7FFFFFFF
} KVRXSENSREADCFG;

/* Pixel formats: 11 and 16 are 12-bit pixels, 22 and 23 16-bit pixels. */
typedef enum KVRX_PIXEL_FORMAT {
  KVRX_PIXEL_FORMAT_12BIT = 11,
  KVRX_PIXEL_FORMAT_12BIT_PACKED = 16,
  KVRX_PIXEL_FORMAT_16BIT = 22,
  KVRX_PIXEL_FORMAT_16BIT_ALT = 23,
  KVRX_PIXEL_FORMAT_FORCE32 = 0x7FFFFFFF
} KVRX_PIXEL_FORMAT;

/* Test image: 0 row pattern, other values column pattern; IMX183 2..7. */
typedef enum KVRXTESTIMAGETYPE {
  KVRX_TESTIMAGE_ROW = 0,
  KVRX_TESTIMAGE_COLUMN = 1,
  KVRX_TESTIMAGE_VERTICAL = 2,
  KVRX_TESTIMAGE_HORIZONTAL = 3,
  KVRX_TESTIMAGE_ALL_LOW = 4,
  KVRX_TESTIMAGE_ALL_HIGH = 5,
  KVRX_TESTIMAGE_REPEAT_L_H = 6,
  KVRX_TESTIMAGE_REPEAT_H_L = 7,
  KVRX_TESTIMAGE_FORCE32 = 0x7FFFFFFF
} KVRXTESTIMAGETYPE;

/* Frame type: the 3-bit field of the TEST register. */
typedef enum KVRX_FRAME_TYPE {
  KVRX_FRAME_TYPE_0 = 0,
  KVRX_FRAME_TYPE_MAX = 7,
  KVRX_FRAME_TYPE_FORCE32 = 0x7FFFFFFF
} KVRX_FRAME_TYPE;

/* GPS state: the value the camera reports. */
typedef enum KVRXGPSSTATE { KVRX_GPSSTATE_0 = 0, KVRX_GPSSTATE_FORCE32 = 0x7FFFFFFF } KVRXGPSSTATE;

/* Auxiliary IO pins and their settings. */
typedef enum KVRXAUXIO {
  KVRX_AUXIO_1 = 1,
  KVRX_AUXIO_2 = 2,
  KVRX_AUXIO_3 = 4,
  KVRX_AUXIO_4 = 8,
  KVRX_AUXIO_FORCE32 = 0x7FFFFFFF
} KVRXAUXIO;

typedef enum KVRXAUXIO_DIR {
  KVRX_AUXIO_DIR_INPUT = 0,
  KVRX_AUXIO_DIR_OUTPUT = 1,
  KVRX_AUXIO_DIR_FORCE32 = 0x7FFFFFFF
} KVRXAUXIO_DIR;

typedef enum KVRXAUXIO_STATE {
  KVRX_AUXIO_STATE_CLEAR = 0,
  KVRX_AUXIO_STATE_SET = 1,
  KVRX_AUXIO_STATE_FORCE32 = 0x7FFFFFFF
} KVRXAUXIO_STATE;

typedef enum KVRXAUXIO_EXPACTIVETYPE {
  KVRX_AUXIO_EXPACTIVETYPE_0 = 0,
  KVRX_AUXIO_EXPACTIVETYPE_1 = 1,
  KVRX_AUXIO_EXPACTIVETYPE_2 = 2,
  KVRX_AUXIO_EXPACTIVETYPE_3 = 3,
  KVRX_AUXIO_EXPACTIVETYPE_FORCE32 = 0x7FFFFFFF
} KVRXAUXIO_EXPACTIVETYPE;

/* External trigger settings. */
typedef struct ext_trigger_info_t {
  uint32_t eTriggerType; /* 0..3 */
  bool bSingleFramePerTrigger;
  bool bEnable;
} ext_trigger_info_t;

/* One readout mode as the camera reports it; index 0xFFFFFFFF names none. */
typedef struct sensor_mode_t {
  uint32_t uiModeIndex;
  wchar_t cModeName[32];
} sensor_mode_t;

/* One gain table entry: the gain times 1000 and the register value for it. */
typedef struct gain_value_t {
  uint32_t uiGainValue;
  uint32_t uiDeviceIndex;
} gain_value_t;

#ifdef __cplusplus
}
#endif

#endif /* KAVRIXTYPES_H */
