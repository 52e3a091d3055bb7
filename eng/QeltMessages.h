// Captions and texts of the library's message boxes, kept exactly as the
// camera tools have always shown them.
#pragma once

namespace qelt::msg {

// Captions. "Progamming" stands beside "Programming": both are shown.
inline constexpr const wchar_t* kCaptionProgammingError = L"Progamming Error";
inline constexpr const wchar_t* kCaptionProgammingWarning = L"Progamming Warning";
// MessageBoxV hands a caption to the prompt as it is; only the message text is treated as a
// format.
inline constexpr const wchar_t* kCaptionProgrammingError = L"Programming Error";
inline constexpr const wchar_t* kCaptionImageSectionError = L"Image Section Error";
inline constexpr const wchar_t* kCaptionFileError = L"File Error";
inline constexpr const wchar_t* kCaptionVerificationError = L"Verification Error";
inline constexpr const wchar_t* kCaptionInputError = L"Input Error";
inline constexpr const wchar_t* kCaptionDeviceError = L"Device Error";

// "Progamming Error"
inline constexpr const wchar_t* kConfigTooLarge = L"Configuration data size %d too large.\n\nMax size is %d (0x%x)\n";
// Takes no arguments. Passed as a format, a text like this would still need any percent sign
// doubled.
inline constexpr const wchar_t* kErrorEnablingWrites = L"Error Enabling EEPROM Writes- check the device!\n";
// "Progamming Warning" (Yes/No)
inline constexpr const wchar_t* kProgramAnyways =
    L"There was Error Enabling EEPROM Writes on the device!\nDo you want to try and program anyways?\n\nClick Yes "
    L"to try anyways or No to stop.\n";
// "Programming Error"
inline constexpr const wchar_t* kVersionsUnknown =
    L"Unable to retrieve Camera Frimware Versions\n\nClick OK to try and program anyways or click Cancel to abort.";
// The byte count comes first, then the offset, and the two texts below keep that order. The
// arguments travel through a va_list, where nothing converts them: each %d or %x needs a 32-bit
// value, so a size_t must be cast first.
inline constexpr const wchar_t* kErrorProgramming = L"Error programming %d bytes at offset 0x%x\n";
inline constexpr const wchar_t* kErrorProgrammingIncomplete =
    L"Error programming %d bytes at offset 0x%x\n\nCommand Transaction did not complete.";
inline constexpr const wchar_t* kErrorProgrammingNoCount =
    L"Error programming %d bytes at offset 0x%x.\n\nUnable to get Command Transaction Count!";
// "Image Section Error"
inline constexpr const wchar_t* kFailedToData =
    L"ERROR: Failed to data from device.  Unable to read flash (0x%x, 0x%x, 0x%x, 0x%x)\n";
// Takes four values, printed without padding: a byte of 0x0A shows as 0xa.
inline constexpr const wchar_t* kInvalidFileHeader =
    L"ERROR: Invalid File Header (0x%x,0x%x,0x%x,0x%x).  Unable to read flash!\n";
// Unlike the header text above, this one takes no values, as there is no header to show.
inline constexpr const wchar_t* kFailedReadHeader =
    L"ERROR: Failed to read header from device.  Unable to read flash!\n";
// The calculated checksum goes first and the one from the trailer second; swapped arguments would
// still print, but mislead.
inline constexpr const wchar_t* kImageChecksumMismatch =
    L"ERROR: Image checksum 0x%x does not match its trailer 0x%x.  Unable to read flash!\n";
// "File Error"
inline constexpr const wchar_t* kErrorReadingTrailer = L"Error reading Image Trailer from file: %s\n";
// Under the library's convention %s takes a wide string, so a narrow path has to be widened first,
// for example with PathForDisplay.
inline constexpr const wchar_t* kErrorWritingFile = L"Error writing to file: %s\n";
inline constexpr const wchar_t* kErrorReadingFile = L"Error reading from file: %s\n";
// "Verification Error"
inline constexpr const wchar_t* kVerifyFileDevice = L"Verification error at offset 0x%x: file 0x%02x, device 0x%02x\n";
// Offset, wanted byte, then device byte. %02x pads to two digits, so 5 shows as 0x05.
inline constexpr const wchar_t* kVerifyWantedDevice =
    L"Verification error at offset 0x%x: wanted 0x%02x, device 0x%02x\n";
// As in the programming texts, the count comes before the offset.
inline constexpr const wchar_t* kErrorReadingBytes = L"Error Reading %d bytes at offset 0x%x\n";
// The device's size comes first here, whereas the verification text for a file names the file's
// byte first.
inline constexpr const wchar_t* kConfigSizeMismatch = L"Configuration size mismatch: device: %d, file : %d\n";
// "Input Error"
inline constexpr const wchar_t* kErrorOpeningFile = L"Error opening file %s\n%s\n";
// Takes two wide strings: the file's name, then a second text on a line of its own.
inline constexpr const wchar_t* kErrorFileSize = L"Error obtaining file size for file %s\n%s\n";
// "Device Error"
inline constexpr const wchar_t* kUnableEnableSpi = L"Unable to Enable SPI on FPGA!";
// This text and the two after it have no conversions and take no arguments.
inline constexpr const wchar_t* kUnableSendDeviceId = L"Unable to send Device ID Command to EEPROM!";
inline constexpr const wchar_t* kUnableInitiateSpi = L"Unable to initiate SPI transaction on FPGA!";
inline constexpr const wchar_t* kErrorReadingFifo = L"Error Reading command response from FPGA EEPROM FIFO";

}  // namespace qelt::msg
