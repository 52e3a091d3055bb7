/*
 * Gives the optional host-card operations a body that returns -1 and does nothing else, so a
 * transport without a card need not define them. A transport with a card overrides those it
 * supports, and virtual dispatch picks its version over the one here. The pure virtual operations
 * have no default and must come from each concrete transport.
 */
#include "IQORHostInterface.h"

int IQORHostInterface::GetHostDriverInfo(DRV_INFO*) { return -1; }
int IQORHostInterface::GetHostDriverVersion(uint32_t*) { return -1; }
// The record is not touched, so a caller must check the result before reading it; otherwise it
// sees whatever it held beforehand.
int IQORHostInterface::PCIEGetHardwareMergeEnables(hw_merge_enables_t*) { return -1; }
int IQORHostInterface::PCIESetHardwareMergeEnables(hw_merge_enables_t*, bool) { return -1; }
int IQORHostInterface::PCIESetReferenceFrameSize(uint32_t, uint32_t, uint32_t, uint32_t) { return -1; }
int IQORHostInterface::PCIEGetHardwareMergeThresholds(uint16_t*, uint16_t*) { return -1; }
int IQORHostInterface::PCIESetHardwareMergeThresholds(uint16_t, uint16_t) { return -1; }
int IQORHostInterface::PCIEEnablePatternGeneratorPcie(bool, uint32_t, uint32_t) { return -1; }
int IQORHostInterface::PCIEEnablePixelGeneratorFibre(bool, uint32_t, bool) { return -1; }
int IQORHostInterface::PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t*) { return -1; }
int IQORHostInterface::PCIEGetFpgaEEPROMDeviceID(uint8_t*, uint32_t*) { return -1; }
int IQORHostInterface::PCIEGetFpgaEEPROMStatus(uint8_t*, uint32_t*) { return -1; }
int IQORHostInterface::PCIEFpgaEEPROMClearFlagStatus() { return -1; }
int IQORHostInterface::PCIEFpgaEEPROMGetFlagStatus(uint8_t*, uint32_t*) { return -1; }
int IQORHostInterface::PCIESetFpgaEEPROMWriteEnable(bool) { return -1; }
int IQORHostInterface::PCIEISPSPIReset() { return -1; }
// Nothing is erased or programmed by these defaults, so a sequence of them must be stopped at the
// first negative result rather than assumed to have taken effect.
int IQORHostInterface::PCIEFpgaEEPROMEraseSector(uint32_t) { return -1; }
int IQORHostInterface::PCIEFpgaEEPROMProgramBytes(uint32_t, uint8_t*, uint32_t) { return -1; }
int IQORHostInterface::PCIEFpgaEEPROMReadBytes(uint32_t, uint8_t*, uint32_t) { return -1; }
int IQORHostInterface::PCIEFpgaReadISPControl(uint32_t*) { return -1; }
int IQORHostInterface::PCIEFpgaWriteISPControl(uint32_t) { return -1; }
int IQORHostInterface::PCIESetISPDevice(uint32_t) { return -1; }
// As with the other reads here, *pValue keeps its earlier content on -1.
int IQORHostInterface::PCIEReadRegister(uint32_t, uint32_t*) { return -1; }
int IQORHostInterface::PCIEWriteRegister(uint32_t, uint32_t) { return -1; }
int IQORHostInterface::PCIESetHardwareReferenceFrames(ref_frames_t*) { return -1; }
int IQORHostInterface::PCIESetHostSerialNumbers(wchar_t**, uint32_t) { return -1; }
