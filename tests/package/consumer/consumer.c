/* Uses the installed SDK as an application does: the API version and the
 * list of (simulated) cameras. */
#include <stdio.h>

#include "kavrixcore.h"

int main(void) {
  wchar_t version[64];
  if (KVRXCam_GetAPIVersion(version, 64) < 0) return 1;
  device_info_t list[4];
  uint32_t count = 4;
  if (KVRXCam_GetCameraList(list, &count) < 0) return 2;
  printf("kavrixcore %ls, %u camera(s)\n", version, count);
  return 0;
}
