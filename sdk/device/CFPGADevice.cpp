#include "CFPGADevice.h"

const CFPGADevice g_FPGADevice;
