// Operating-system helpers: bits and byte order, ticks and local time, files
// and folders, error texts and error boxes. Ticks and pauses go through the
// process clock (api/Clock.h); boxes go through the prompt handler.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ByteOrder.h"

// ---- Bits and byte order ---------------------------------------------------

// Index (0..31) of the lowest set bit; -1 for 0.
inline int LowestSetBitIndex(uint32_t uiValue) { return uiValue == 0 ? -1 : std::countr_zero(uiValue); }

// p points to 2 bytes; bLittle false reads big-endian (byte 0 most significant).
inline uint16_t GetUInt16FromBytes(const uint8_t* p, bool bLittle) {
  return bLittle ? kvrx::LoadLE16(p) : kvrx::LoadBE16(p);
}

// p points to 4 bytes; bLittle false reads big-endian (byte 0 most significant).
inline uint32_t GetUInt32FromBytes(const uint8_t* p, bool bLittle) {
  return bLittle ? kvrx::LoadLE32(p) : kvrx::LoadBE32(p);
}

// Writes the low uiLength (1..4) bytes of uiValue, most significant first; any
// other length writes nothing.
inline void PutUIntBigEndian(uint32_t uiValue, uint8_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr || uiLength == 0 || uiLength > 4) {
    return;
  }
  for (uint32_t i = 0; i < uiLength; ++i) {
    pBuffer[i] = static_cast<uint8_t>(uiValue >> (8 * (uiLength - 1 - i)));
  }
}

// ---- Time ------------------------------------------------------------------

// Milliseconds of the process clock; also stored through pTicks when given.
uint64_t GetTicks(uint64_t* pTicks = nullptr);

// Ticks from start to now, also across a wrap of the counter.
inline uint64_t TickDifference(uint64_t uiStart, uint64_t uiNow) {
  // Unsigned arithmetic is modulo 2^64: across a wrap this is
  // (UINT64_MAX - start) + now + 1, the ticks that really passed.
  return uiNow - uiStart;
}

// Suspends the calling thread for ms milliseconds of the process clock.
void SleepMs(uint32_t ms);

// Local wall-clock time; null outputs are skipped.
void GetLocalTimeParts(int* pYear, int* pMonth, int* pDay, int* pHour, int* pMinute, int* pSecond, int* pMillisecond);

// Clears the buffer and writes the local time as "YYYY-MM-DDTHH:MM:SS.mmm",
// cut to fit; nothing for a null buffer.
void FormatIsoTimeText(char* pBuffer, uint32_t uiSize);

// ---- Files and folders -----------------------------------------------------
// Wide paths reach the file system as UTF-8, with backslashes made slashes.

// Opens a file; null when either argument is null or the open fails.
FILE* OpenFileWide(const wchar_t* pPath, const wchar_t* pMode);

// Opens a file to read, only when it is a regular file: a FIFO, a device or a
// folder is refused at once (the open never waits for a writer). Null then,
// with errno set.
FILE* OpenInputFileWide(const wchar_t* pPath);

// Copies a whole file in 8,192-byte chunks. 0 on success; -1 when a path is
// null, a file cannot be opened, both paths name the same file, or a read, a
// write or closing the copy fails. The source must be a regular file.
int CopyFileChunked(const wchar_t* pSource, const wchar_t* pDestination);

// Creates one folder level. A folder that exists already is fine; any other
// failure shows "There was an error creating the Log File Directory: %s."
// in a "Log Error" box. Returns true when the folder exists afterwards.
bool CreateDirectoryReported(const wchar_t* pPath);

// Free bytes available to the caller and total bytes of the volume holding
// pPath (null outputs are skipped); 0, or -errno.
int GetDiskFreeBytes(const wchar_t* pPath, uint64_t* pFreeToCaller, uint64_t* pTotal);

// $XDG_DOCUMENTS_DIR when set and not empty, else $HOME/Documents (empty when
// neither is known), cut to the buffer and terminated. Returns the length;
// 0 for a null buffer or size 0.
uint32_t GetDocumentsFolder(wchar_t* pBuffer, uint32_t uiSize);

// ---- Error texts and boxes -------------------------------------------------

// "Code %d: <system text>" or "Code %d: unknown"; valid in the calling thread
// until its next call.
const wchar_t* FormatWindowsError(int iCode);

// An error box (through the prompt handler) with the caption and the text
// "<text>\n\nFailed with error (<code>): <system text>", or
// "<text>\n\nFailed with error (<code>)" when the system has no text.
// The window argument is kept for callers' sake and not used.
void ShowErrorMessageBox(void* hWnd, int iCode, const wchar_t* pText, const wchar_t* pCaption);

// An error box captioned "Program Exception" with the thread's last error (errno).
void ShowProgramException(const wchar_t* pText);

namespace kvrx {

// The file-system form of a wide path: UTF-8, backslashes made slashes.
std::string FileSystemPath(const wchar_t* pPath);

// Creates a folder and every missing parent (a path of UTF-8 bytes). Returns
// 0, or the errno of the level that could not be made.
int CreateDirectoryTree(const std::string& path);

// The system's text for an error number, or null when it has none.
const char* SystemErrorText(int iCode);

}  // namespace kvrx
