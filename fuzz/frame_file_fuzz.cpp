// Drives whole raw frame files through the file entries: KVRXFrame_UnpackFile
// and KVRXFrame_UnpackFileEx (file read, meta-data, unpack, merge with and
// without reference-frame files, statistics) and KVRXFrame_ConvertFile to
// TIFF and FITS. The first input byte chooses the requests and the
// conversion; the rest is the file. Every entry must fail or hand back
// exactly the pixel counts its buffers hold.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "MetaData.h"
#include "ScratchFiles.h"
#include "kavrixcore.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::filesystem::path g_Folder;
std::string g_InPath;
std::string g_RefPath;
std::wstring g_InFile;
std::wstring g_RefFile;
std::wstring g_OutFile;

// Keeps single runs quick: a frame file of a 6060's full HDR frame unpacks
// the same way as a small one (the frame targets bound their frames alike).
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

bool SmallFrame(const uint8_t* data, size_t size) {
  CMetaData record;
  if (record.ParseBuffer(data, static_cast<uint32_t>(size)) < 0) return true;
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  if (record.GetFrameSize(&uiWidth, &uiHeight) < 0) return true;
  return uint64_t{uiWidth} * uiHeight <= kMaxFuzzPixels;
}

void CheckImages(const unpacked_images_t& images) {
  if (images.pLowImage) Check(images.ulLowImagePixels * 2 <= images.ulLowBufferSize);
  if (images.pHighImage) Check(images.ulHighImagePixels * 2 <= images.ulHighBufferSize);
  if (images.pMergedImage) Check(images.ulMergedImagePixels * 2 <= images.ulMergedBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder, since a conversion writes files named after the output path.
  g_Folder = kvrxfuzz::ScratchPath("frame_fuzz");
  std::error_code ec;
  std::filesystem::create_directories(g_Folder, ec);
  g_InPath = (g_Folder / "in.raw").string();
  g_RefPath = (g_Folder / "ref.raw").string();
  g_InFile = kvrxfuzz::Wide(g_InPath);
  g_RefFile = kvrxfuzz::Wide(g_RefPath);
  g_OutFile = kvrxfuzz::Wide((g_Folder / "out.raw").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 22)) return 0;
  const uint8_t flags = data[0];
  if (!SmallFrame(data + 1, size - 1)) return 0;
  if (!kvrxfuzz::WriteFile(g_InPath, data + 1, size - 1)) return 0;

  unpacked_images_t images{};
  images.bMetaDataRequest = (flags & 0x01) != 0;
  images.bLowImageRequest = (flags & 0x02) != 0;
  images.bHighImageRequest = (flags & 0x04) != 0;
  images.bMergedImageRequest = (flags & 0x08) != 0;
  unpacked_stats_t stats{};
  stats.LowImageStats.bRequest = (flags & 0x10) != 0;
  stats.MergedImageStats.bRequest = (flags & 0x10) != 0;
  int rc;
  if (flags & 0x20) {
    // The file serves as its own reference frames: any bytes may come there.
    kvrxfuzz::WriteFile(g_RefPath, data + 1, size - 1);
    rc = KVRXFrame_UnpackFileEx(g_InFile.c_str(), &images, &stats, g_RefFile.c_str(), g_RefFile.c_str());
  } else {
    rc = KVRXFrame_UnpackFile(g_InFile.c_str(), &images, &stats);
  }
  if (rc >= 0) CheckImages(images);
  KVRXFrame_FreeUnpackedBuffers(&images);
  KVRXFrame_FreeUnpackedStatistics(&stats);

  if (flags & 0xC0) {
    conversion_request_t request{};
    request.uiConversionType = (flags >> 6) == 1 ? 1 : ((flags >> 6) == 2 ? 2 : 3);
    if (flags & 0x20) request.pDSNUFile = g_RefFile.c_str();
    KVRXFrame_ConvertFile(g_InFile.c_str(), &request, g_OutFile.c_str());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_Folder, ec)) {
      if (entry.path().filename() != "in.raw" && entry.path().filename() != "ref.raw") {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
  return 0;
}
