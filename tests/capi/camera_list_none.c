/* Without KVRX_SIMULATION no simulated camera exists; this machine has no real one. */
#include <stdio.h>
#include <stdlib.h>

#include "kavrixcore.h"

int main(void) {
  unsetenv("KVRX_SIMULATION");
  device_info_t list[4];
  uint32_t count = 4;
  const int result = KVRXCam_GetCameraList(list, &count);
  /* A machine with a real camera attached may list it; simulated ones never appear. */
  for (uint32_t i = 0; i < count && result > 0; ++i) {
    if (list[i].cDevicePath[0] == L's' && list[i].cDevicePath[1] == L'i' && list[i].cDevicePath[2] == L'm') {
      fprintf(stderr, "a simulated camera was listed without KVRX_SIMULATION\n");
      return 1;
    }
  }
  return result >= 0 ? 0 : 1;
}
