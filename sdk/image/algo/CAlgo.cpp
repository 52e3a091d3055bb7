/*
 * Turns raw camera frames, given as memory blocks or as files, into unpacked and merged pixel
 * buffers, image files or meta-data text. An image call takes m_WorkLock, parses the source into
 * m_MetaData and brings m_RefFrames in line with that record, because the frame object is
 * initialized with both. InitFrame then parses once more, reuses or replaces the one frame object
 * kept between calls and attaches the source bytes, after which the frame unpacks and merges.
 * Guard objects undo what a call leaves behind: they detach the source from the kept frame and, on
 * failure, release buffers allocated into the caller's record. File bytes are read into a buffer
 * that is parked process-wide between calls.
 */
#include "CAlgo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "DeviceGainTables.h"
#include "FitsInterface.h"
#include "Frame.h"
#include "Log.h"
#include "OSHelpers.h"
#include "TextConv.h"
#include "TiffMaker.h"
#include "UnpackedBuffers.h"

namespace {

// Image objects log above every level the API enables.
constexpr int kImageLogLevel = 8;

// Lets a FilePtr close its stream on every return path.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Makes the record describe the rows of both images of a pair stored one
// after the other (a VQ HDR frame's merged image); false when it cannot.
bool DescribePairRows(CMetaData& record) {
  uint32_t width = 0;
  uint32_t imageRows = 0;
  uint32_t frameRows = 0;
  if (record.GetImageSizeBinned(&width, &imageRows) != 0 || record.GetFrameSizeBinned(&width, &frameRows) != 0) {
    return false;
  }
  // A binning of 0 counts as 1, so the row span below does not collapse to nothing.
  const uint64_t binning = std::max<uint32_t>(record.VerticalBinning, 1);
  // The stop row is inclusive, hence the -1: start row 10, 100 + 100 binned rows and a binning of
  // 2 give 10 + 400 - 1 = 409. The sum is formed in 64 bits so that the next check sees an
  // overflow instead of a wrapped value.
  const uint64_t stop = uint64_t{record.ImageStartRow} + (uint64_t{imageRows} + frameRows) * binning - 1;
  if (stop > std::numeric_limits<uint32_t>::max()) return false;
  record.ImageStopRow = static_cast<uint32_t>(stop);
  uint32_t rows = 0;
  // Reads the size back from the changed record, since the record's own rules decide how many rows
  // a stop row yields. The record already holds the new stop row when this is false, so it must
  // not be used for writing then.
  return record.GetFrameSizeBinned(&width, &rows) == 0 && rows == 2 * uint64_t{frameRows};
}

// A frame file opened for reading: a regular file (a FIFO would block the
// call for ever) that starts with a meta-data block's magic, as reference
// files must; anything else is no frame file.
FilePtr OpenInput(const wchar_t* pPath) {
  // Spelled as four characters rather than a string literal, so that sizeof gives 4 with no
  // terminator to compare.
  static constexpr char kMagic[4] = {'M', 'e', 't', 'a'};
  FilePtr file(OpenInputFileWide(pPath));
  char magic[sizeof(kMagic)] = {};
  // A file shorter than the magic fails the read count. The seek back to the start lets the caller
  // parse from the first byte. A path that could not be opened skips this block and is returned as
  // null without this log entry.
  if (file && (std::fread(magic, 1, sizeof(magic), file.get()) != sizeof(magic) ||
               std::memcmp(magic, kMagic, sizeof(kMagic)) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)) {
    CLog::GetInstance()->log(kImageLogLevel, "%s: %s is not a frame file\n", "CAlgo::OpenInput",
                             kvrx::WideToUtf8(pPath).c_str());
    file.reset();
  }
  return file;
}

// Clamps a 64-bit size for the 32-bit parser argument. A plain cast would wrap: 5 GiB would become
// 1 GiB, while this gives 4294967295.
uint32_t ParseSize(uint64_t ulSize) {
  return static_cast<uint32_t>(std::min<uint64_t>(ulSize, std::numeric_limits<uint32_t>::max()));
}

// A null record requests nothing, so the frame is then told to skip statistics.
bool AnyStatistics(const unpacked_stats_t* pStats) {
  return pStats != nullptr &&
         (pStats->LowImageStats.bRequest || pStats->HighImageStats.bRequest || pStats->MergedImageStats.bRequest);
}

// The most bytes a frame of the record can take: its block and payload, then
// two gains of 16-bit words over the whole unbinned frame; the area of a CCD
// read through all four amplifiers is one quadrant's line, with its own
// leading dummy pixels, so those frames count it four times. Every layout
// reads less; 0 when the record's geometry is unusable.
uint64_t FrameFileBound(const CMetaData& record) {
  uint32_t w = 0;
  uint32_t h = 0;
  if (record.GetFrameSize(&w, &h) != 0) return 0;
  const bool quadrants = record.SensorReadQuadrantUL && record.SensorReadQuadrantUR && record.SensorReadQuadrantLL &&
                         record.SensorReadQuadrantLR;
  // With w = 1000, 10 leading dummy pixels, h = 500 and all four quadrants read, this is 4 * 1010
  // * 500 = 2020000 pixels. The factor 4 in the return is two gains of two bytes each, so the
  // bound becomes 8080000 bytes plus the record's total length.
  const uint64_t pixels = (quadrants ? 4 : 1) * (uint64_t{w} + record.PreRowRefPixels) * h;
  if (pixels == 0 || pixels > kvrx::kMaxFramePixels) return 0;
  return uint64_t{record.GetTotalLength()} + 4 * pixels;
}

// The images a call allocates into the caller's record: released again when
// the call fails, so that a failure hands the caller nothing to free. Buffers
// the caller gave stay where they are.
class UnpackedOnFailure {
 public:
  // Copies the caller's pointers and sizes as they are now, so it must be constructed before the
  // unpacking call fills the record. The record itself must not be null and must outlive the
  // guard.
  explicit UnpackedOnFailure(unpacked_images_t* pImages) : m_pImages(pImages), m_Given(*pImages) {}
  ~UnpackedOnFailure() {
    if (m_bKeep) return;
    // A pointer that differs from the saved one was allocated during the call and is freed; an
    // equal one belongs to the caller. Pointer and size go back together so that the record never
    // pairs an old buffer with a new size. The lambda is generic because the buffers differ in
    // element type.
    auto release = [](auto*& now, auto* given, auto& size, auto givenSize) {
      if (now != given) kvrx::FreeUnpackedBuffer(now);
      now = given;
      size = givenSize;
    };
    release(m_pImages->pMetaData, m_Given.pMetaData, m_pImages->uiMetaDataSize, m_Given.uiMetaDataSize);
    release(m_pImages->pLowImage, m_Given.pLowImage, m_pImages->ulLowBufferSize, m_Given.ulLowBufferSize);
    release(m_pImages->pHighImage, m_Given.pHighImage, m_pImages->ulHighBufferSize, m_Given.ulHighBufferSize);
    release(m_pImages->pMergedImage, m_Given.pMergedImage, m_pImages->ulMergedBufferSize, m_Given.ulMergedBufferSize);
  }
  UnpackedOnFailure(const UnpackedOnFailure&) = delete;
  UnpackedOnFailure& operator=(const UnpackedOnFailure&) = delete;
  // Zero and positive results keep the buffers, negative ones release them. Leaving the scope
  // without passing through here counts as failure.
  int Result(int iResult) {
    m_bKeep = iResult >= 0;
    return iResult;
  }

 private:
  unpacked_images_t* m_pImages;
  unpacked_images_t m_Given;
  bool m_bKeep = false;
};

// The kept frame object lets go of the source once a call is done with it:
// the caller's buffer, or the file's bytes, is gone by the next call.
class SourceRelease {
 public:
  // A null frame is accepted, because InitFrame leaves its output null when no frame object could
  // be made.
  explicit SourceRelease(IFrame* pFrame) : m_pFrame(pFrame) {}
  ~SourceRelease() {
    if (m_pFrame != nullptr) m_pFrame->SetSourceImage(nullptr, 0);
  }
  SourceRelease(const SourceRelease&) = delete;
  SourceRelease& operator=(const SourceRelease&) = delete;

 private:
  IFrame* m_pFrame;
};

}  // namespace

// The thresholds must reach m_RefFrames before the first call builds reference frames from it.
CAlgo::CAlgo() : m_pLog(CLog::GetInstance()) { m_RefFrames.SetThresholds(m_usHighGainThreshold, m_usMaxDifference); }

CAlgo::~CAlgo() = default;

// The settings stored here supply the gain ratio used by MergeImage. The file calls initialize the
// same settings object again from their own file's record.
int CAlgo::Initialize(const gain_tables_key_t& key, const CCameraNVMergeSettings* pSettings) {
  static const wchar_t* const kName = L"CAlgo::Initialize";
  m_pLog->log(8, L"%s: ENTERED pNVMergeSettings= %p\n", kName, static_cast<const void*>(pSettings));
  const int iResult = m_LegacySettings.Initialize(key, pSettings);
  m_pLog->log(8, L"%s: LEAVING\n", kName);
  return iResult;
}

namespace kvrx {
namespace {

// At most one source buffer is parked here, shared by all users in the process, which is why it
// carries its own lock instead of relying on a CAlgo object's. A null data pointer goes with a
// capacity of 0.
struct KeptSource {
  std::mutex lock;
  std::unique_ptr<uint8_t[]> data;
  uint64_t capacity = 0;
};

// The local static is constructed on first use, and the language makes that safe when several
// threads arrive together.
KeptSource& Kept() {
  static KeptSource kept;
  return kept;
}

}  // namespace

// Tries the buffer already held, then the parked one, then a fresh allocation. Old contents are
// not carried over, and a pointer from an earlier call is dead once a larger size is asked for.
// Returns null when memory runs out, with the capacity back at 0.
uint8_t* FileSourceBuffer::Reserve(uint64_t bytes) {
  if (m_uiCapacity >= bytes && m_pData) return m_pData.get();
  {
    KeptSource& kept = Kept();
    const std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.data && kept.capacity >= bytes) {
      // Moving the buffer out empties the parking place, so two readers can never share the same
      // bytes. The capacity taken may exceed the request, and it is kept in full so that the whole
      // buffer can be parked again later.
      m_pData = std::move(kept.data);
      m_uiCapacity = kept.capacity;
      kept.capacity = 0;
      return m_pData.get();
    }
  }
  // The bytes are left uninitialized; InitFrame overwrites the part it uses and fails on a short
  // read.
  m_pData.reset(new (std::nothrow) uint8_t[bytes]);
  m_uiCapacity = m_pData ? bytes : 0;
  return m_pData.get();
}

FileSourceBuffer::~FileSourceBuffer() {
  // Buffers above kKeptBytes are simply freed with the member, which limits the memory held
  // between calls.
  if (!m_pData || m_uiCapacity > kKeptBytes) return;
  KeptSource& kept = Kept();
  const std::lock_guard<std::mutex> guard(kept.lock);
  // The larger of the two serves more files.
  if (!kept.data || kept.capacity < m_uiCapacity) {
    kept.data = std::move(m_pData);
    kept.capacity = m_uiCapacity;
  }
}

}  // namespace kvrx

// Takes either a memory block (pSource, ulSize) or a file with pOwned to hold its bytes; the
// arguments of the other kind are ignored. A non-null *ppFrame does not mean success: it is set
// before the source is read, so the caller must check the result as well and detach the source in
// both cases. pOwned must outlive the frame's use of the source.
int CAlgo::InitFrame(const uint8_t* pSource, uint64_t ulSize, std::FILE* pFile, IFrame** ppFrame,
                     kvrx::FileSourceBuffer* pOwned) {
  static constexpr const char* kName = "CAlgo::InitFrame";
  *ppFrame = nullptr;
  m_MetaData.SetDefaults(false);
  const int iParse =
      pFile != nullptr ? m_MetaData.ParseFile(pFile) : m_MetaData.ParseBuffer(pSource, ParseSize(ulSize));
  if (iParse != 0) return iParse;
  // The kept frame is reused when it suits the new record. Otherwise it is destroyed before its
  // successor is created, so that the two never occupy memory together.
  if (!m_pFrame || !m_pFrame->IsMadeFor(m_MetaData)) {
    m_pFrame.reset();
    m_pFrame.reset(IFrame::CreateFromMetaData(m_MetaData));
  }
  if (!m_pFrame) return -1;
  *ppFrame = m_pFrame.get();
  if (pFile != nullptr) {
    m_pLog->log(kImageLogLevel, "%s: (file)\n", kName);
    // The file is read whole, but never more than its own record allows.
    const uint64_t bound = FrameFileBound(m_MetaData);
    struct stat info {};
    if (bound == 0 || fstat(fileno(pFile), &info) != 0 || info.st_size <= 0) return -1;
    // Data after the frame is left unread: a 20 MB file whose record allows 8 MB is read for 8 MB.
    // A file shorter than the bound is read to its end, and judging whether that suffices is left
    // to the frame's Initialize.
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(info.st_size), bound);
    uint8_t* pBuffer = pOwned->Reserve(size);
    // Parsing has moved the file position, so the read must start again at the first byte to
    // include the meta-data block.
    if (pBuffer == nullptr || std::fseek(pFile, 0, SEEK_SET) != 0 || std::fread(pBuffer, 1, size, pFile) != size) {
      return -1;
    }
    pSource = pBuffer;
    ulSize = size;
  } else {
    m_pLog->log(kImageLogLevel, "%s: uiSourceSize= %d\n", kName, static_cast<int>(ParseSize(ulSize)));
  }
  // The reference frames get the record first, because Initialize receives them together with it.
  m_RefFrames.MetaData() = m_MetaData;
  return m_pFrame->Initialize(m_MetaData, pSource, ulSize, &m_RefFrames);
}

// Builds uniform reference frames from the gain ratio when the current ones are identity or no
// longer fit. Frames that are neither identity nor made from a gain are left alone. Needs a parsed
// m_MetaData.
int CAlgo::UpdateGainReferenceFrames(double dRatio) {
  uint32_t w = 0;
  uint32_t h = 0;
  if (m_MetaData.GetFrameSize(&w, &h) != 0) return -1;
  // The merger starts at the frame's first row within the sensor, so
  // uniform frames reach down to the region's last row.
  const uint64_t rows = uint64_t{h} + m_MetaData.ImageStartRow;
  if (rows > std::numeric_limits<uint32_t>::max()) return -1;
  // The height is compared with rows, not h, because the start row is included: h = 100 at start
  // row 50 needs 150 rows. The ratio is compared exactly, so any change of gain rebuilds the
  // frames.
  const bool bStale = m_RefFrames.IsFromGain() && (m_RefFrames.GetWidth() != w || m_RefFrames.GetHeight() != rows ||
                                                   m_dGainFramesRatio != dRatio || !m_RefFrames.HasFrames());
  if (!m_RefFrames.IsIdentity() && !bStale) return 0;
  const int iResult = m_RefFrames.CreateReferenceFramesFromGain(w, static_cast<uint32_t>(rows), dRatio, 1.0, nullptr);
  // The ratio is recorded only on success; after a failure the 0.0 keeps a later nonzero ratio
  // from matching an incomplete set.
  m_dGainFramesRatio = iResult == 0 ? dRatio : 0.0;
  return iResult;
}

// Derives the high-to-low gain ratio from the parsed file record instead of the caller's settings.
// The key starts as the generic device and takes the record's type only when that can be read.
// With bGainTables the device table's ratio replaces the settings' one, but if no table exists the
// settings' ratio stands.
double CAlgo::FileGainRatio(bool bGainTables) {
  gain_tables_key_t key{static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GENERIC), m_MetaData.BackSideIlluminated};
  uint32_t type = 0;
  if (m_MetaData.GetDeviceType(&type) == 0) key.uiDeviceType = type;
  m_LegacySettings.Initialize(key, nullptr);
  double dRatio = m_LegacySettings.GetGainRatio(m_MetaData.LDRGain, m_MetaData.HDRGain);
  if (bGainTables) {
    std::unique_ptr<IDeviceGainTables> tables(IDeviceGainTables::Create(key, nullptr));
    if (tables) dRatio = tables->GetGainRatio(m_MetaData.LDRGain, m_MetaData.HDRGain);
  }
  return dRatio;
}

// A null pImages asks for nothing and succeeds, even when pFrame is null too. The block is read in
// place, so it must stay valid until the call returns.
int CAlgo::MergeImage(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pImages, unpacked_stats_t* pStats) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  if (pImages == nullptr) return 0;
  if (pFrame == nullptr) return -1;
  m_MetaData.SetDefaults(false);
  // This parse comes before InitFrame's own because the reference frames are chosen from the
  // record's gains and size.
  const int iParse = m_MetaData.ParseBuffer(pFrame, ParseSize(ulSize));
  if (iParse != 0) return iParse;
  // Only an HDR pair is merged; other frames leave the merger as it is.
  if (m_MetaData.HDRMode) {
    const int iFrames =
        UpdateGainReferenceFrames(m_LegacySettings.GetGainRatio(m_MetaData.LDRGain, m_MetaData.HDRGain));
    if (iFrames < 0) return iFrames;
  }
  IFrame* frame = nullptr;
  const int iInit = InitFrame(pFrame, ulSize, nullptr, &frame, nullptr);
  // Constructed before the result checks, so that a frame whose Initialize failed is detached too.
  const SourceRelease release(frame);
  if (!frame) return iInit < 0 ? iInit : -1;
  if (iInit != 0) return iInit;
  // Set on every call because the frame object, and with it the last setting, survives from one
  // call to the next.
  frame->SetStatisticsEnable(AnyStatistics(pStats));
  UnpackedOnFailure guard(pImages);
  int iResult = frame->UnpackAndMerge(pImages);
  if (iResult == 0 && pImages->bMetaDataRequest) {
    iResult = frame->BuildOutputMetaData(pImages->pMetaData, pImages->uiMetaDataSize);
  }
  if (iResult == 0) CopyStatistics(*frame, pStats);
  return guard.Result(iResult);
}

int CAlgo::MergeFile(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats,
                     const wchar_t* pDsnuFile, const wchar_t* pPrnuFile) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  static constexpr const char* kName = "CAlgo::MergeFile";
  if (pFile == nullptr) return -1;
  if (pImages == nullptr) return 0;
  m_MetaData.SetDefaults(false);
  FilePtr file = OpenInput(pFile);
  if (!file) return -1;
  const int iParse = m_MetaData.ParseFile(file.get());
  if (iParse != 0) return iParse;
  const double dRatio = FileGainRatio(false);
  int iFrames = 0;
  // One of the two files is enough; the other is passed on as null. Naming either one rebuilds the
  // reference frames on every call, without the reuse test applied to uniform frames.
  if (pDsnuFile != nullptr || pPrnuFile != nullptr) {
    iFrames = m_RefFrames.CreateReferenceFrames(pDsnuFile, pPrnuFile, dRatio, 1.0, nullptr);
  } else {
    iFrames = UpdateGainReferenceFrames(dRatio);
  }
  if (iFrames != 0) {
    uint32_t w = 0;
    uint32_t h = 0;
    m_MetaData.GetFrameSize(&w, &h);
    m_pLog->log(LOG_ERROR, "%s: Error allocating reference frames w: %d h: %d\n", kName, w, h);
    return iFrames;
  }
  IFrame* frame = nullptr;
  // Declared before the release guard, so it is destroyed after it: the frame lets go of the bytes
  // before the buffer is parked or freed.
  kvrx::FileSourceBuffer source;
  const int iInit = InitFrame(nullptr, 0, file.get(), &frame, &source);
  const SourceRelease release(frame);
  if (!frame) {
    m_pLog->log(LOG_ERROR, "%s: Error allocating frame object.\n", kName);
    return -1;
  }
  if (iInit != 0) return iInit;
  frame->SetStatisticsEnable(AnyStatistics(pStats));
  UnpackedOnFailure guard(pImages);
  int iResult = frame->UnpackAndMerge(pImages);
  if (iResult == 0 && pImages->pMetaData != nullptr) {
    iResult = frame->BuildOutputMetaData(pImages->pMetaData, pImages->uiMetaDataSize);
  }
  if (iResult == 0) CopyStatistics(*frame, pStats);
  return guard.Result(iResult);
}

// Replaces the extension of the output path by suffix and extension: "/data/shot.raw" with "_LOW"
// and ".tiff" gives "/data/shot_LOW.tiff". For "/data/run.1/shot" the last dot lies before the
// last slash, so the name is kept whole and only appended to.
int CAlgo::MakeOutputFileName(const wchar_t* pOutPath, const char* pSuffix, const char* pExtension,
                              std::string* pName) {
  if (pOutPath == nullptr || pName == nullptr) return -1;
  // A path cut to fit would name another file: it is refused instead.
  std::memset(m_szOutPath, 0, sizeof(m_szOutPath));
  const std::string path = kvrx::FileSystemPath(pOutPath);
  // The >= leaves room for the terminating zero that the memset provides. The limit applies to the
  // path as given; suffix and extension go into the std::string and are not counted.
  if (path.size() >= sizeof(m_szOutPath)) return -1;
  std::memcpy(m_szOutPath, path.data(), path.size());
  // A '.' in a folder name is no extension.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool bHasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  pName->assign(m_szOutPath, bHasExtension ? dot : path.size());
  pName->append(pSuffix).append(pExtension);
  return 0;
}

int CAlgo::ConvertFile(const wchar_t* pInFile, const conversion_request_t* pRequest, const wchar_t* pOutPath) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  if (pInFile == nullptr || pRequest == nullptr || pOutPath == nullptr) {
    m_pLog->logError(L"%s: Invalid (NULL) parameter specified!\n", L"CAlgo::ConvertFile");
    return -1;
  }
  // Type 1 writes .tiff and type 2 .fit images; every other value, 0 included, copies the input
  // file.
  switch (pRequest->uiConversionType) {
    case 1:
      return ConvertToImages(pInFile, *pRequest, pOutPath, false);
    case 2:
      return ConvertToImages(pInFile, *pRequest, pOutPath, true);
    default:
      return CopyFileChunked(pInFile, pOutPath);
  }
}

// Runs under the lock ConvertFile holds. That mutex is not recursive, so calling a public method
// that locks it from here would deadlock.
int CAlgo::ConvertToImages(const wchar_t* pInFile, const conversion_request_t& request, const wchar_t* pOutPath,
                           bool bFits) {
  const char* const pExtension = bFits ? ".fit" : ".tiff";
  std::unique_ptr<CMetaData> output(new (std::nothrow) CMetaData);
  std::unique_ptr<CFitsInterface> fits;
  std::unique_ptr<CTiffMaker> tiff;
  if (bFits) {
    fits.reset(new (std::nothrow) CFitsInterface);
  } else {
    tiff.reset(new (std::nothrow) CTiffMaker);
  }
  if (!output || (!fits && !tiff)) return -1;

  // Every name is made before any work, so that a path that does not fit
  // leaves nothing behind.
  static constexpr const char* kSuffixes[] = {"", "_LOW", "_HIGH", "_MERGED"};
  std::string names[4];
  for (int i = 0; i < 4; ++i) {
    if (MakeOutputFileName(pOutPath, kSuffixes[i], pExtension, &names[i]) != 0) {
      m_pLog->log(LOG_ERROR, "%s: Output path does not fit in %d bytes\n", "CAlgo::ConvertFile",
                  static_cast<int>(sizeof(m_szOutPath)));
      return -1;
    }
  }

  m_MetaData.SetDefaults(false);
  FilePtr file = OpenInput(pInFile);
  if (!file) return -1;
  if (m_MetaData.ParseFile(file.get()) != 0) return -1;
  const bool bHdr = m_MetaData.HDRMode;
  unpacked_images_t images{};
  images.bMetaDataRequest = true;
  images.bLowImageRequest = true;
  images.bHighImageRequest = bHdr;
  images.bMergedImageRequest = bHdr;
  // Frees whatever the frame allocated on every return below, including the early failures. All
  // buffers start as null, so none belongs to the caller.
  struct ImagesFree {
    unpacked_images_t* p;
    ~ImagesFree() { kvrx::FreeUnpackedImages(p); }
  } release{&images};

  const double dRatio = FileGainRatio(true);
  int iResult = 0;
  if (request.pDSNUFile == nullptr && request.pPRNUFile == nullptr) {
    iResult = UpdateGainReferenceFrames(dRatio);
  } else {
    iResult = m_RefFrames.CreateReferenceFrames(request.pDSNUFile, request.pPRNUFile, dRatio, 1.0, nullptr);
  }
  // Any nonzero result stops the conversion; a positive one becomes -1 so that the caller cannot
  // take it for success.
  if (iResult != 0) return iResult < 0 ? iResult : -1;
  {
    IFrame* frame = nullptr;
    // The enclosing block ends the life of this buffer before the outputs are written, so the
    // source bytes are not held during that work.
    kvrx::FileSourceBuffer source;
    iResult = InitFrame(nullptr, 0, file.get(), &frame, &source);
    const SourceRelease detach(frame);
    if (!frame) return -1;
    if (iResult != 0) return iResult;
    frame->SetStatisticsEnable(false);
    iResult = frame->UnpackAndMerge(&images);
    if (iResult == 0) iResult = frame->BuildOutputMetaData(images.pMetaData, images.uiMetaDataSize);
  }
  file.reset();
  if (iResult != 0) return iResult;
  // The writers get the record the frame built for its output, not the one parsed from the input
  // file.
  if (output->ParseBuffer(images.pMetaData, images.uiMetaDataSize) != 0) return -1;

  auto write = [&](const std::string& name, const uint16_t* pPixels) {
    return bFits ? fits->CreateImageFile(name, pPixels, *output) : tiff->WriteFile(name, pPixels, *output);
  };
  // The first failure is the result; the other files are still written.
  int iFirstFailure = 0;
  // Keeps the first negative result while iResult follows the latest one: -3, 0, -5 ends with -3
  // returned.
  auto note = [&](int iWritten) {
    if (iWritten < 0 && iFirstFailure == 0) iFirstFailure = iWritten;
    iResult = iWritten;
  };
  // All images share this one record, so the flags must be set for each image before its write.
  output->TestIsMergedFrame = false;
  // A frame without an HDR pair yields one image and takes the plain name; a pair uses the
  // suffixed names.
  note(write(bHdr ? names[1] : names[0], images.pLowImage));
  if (bHdr) {
    output->TestIsHighFrame = true;
    note(write(names[2], images.pHighImage));
    output->TestIsHighFrame = false;
    output->TestIsMergedFrame = true;
    // A merged image of twice the pixels holds the pair itself: it is written
    // as one image of both.
    if (images.ulMergedImagePixels == 2 * images.ulLowImagePixels && !DescribePairRows(*output)) {
      note(-1);
    } else {
      note(write(names[3], images.pMergedImage));
    }
  }
  return iFirstFailure < 0 ? iFirstFailure : iResult;
}

// uiCount is in characters, not bytes. The whole text buffer is zeroed before parsing, so a block
// that fails to parse leaves an empty string.
int CAlgo::MetaDataToStringBin(const uint8_t* pBlock, uint32_t uiSize, wchar_t* pText, uint32_t uiCount) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  if (pBlock == nullptr || pText == nullptr || uiCount == 0) return -1;
  m_MetaData.SetDefaults(false);
  std::memset(pText, 0, sizeof(wchar_t) * uiCount);
  const int iParse = m_MetaData.ParseBuffer(pBlock, uiSize);
  if (iParse != 0) return iParse;
  return m_MetaData.ToWideString(pText, uiCount);
}

int CAlgo::MetaDataToString(const wchar_t* pFile, wchar_t* pText, uint32_t uiCount) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  if (pFile == nullptr || pText == nullptr || uiCount == 0) return -1;
  m_MetaData.SetDefaults(false);
  // The text is cleared only once the file has opened, so an earlier failure leaves the caller's
  // buffer as it was.
  FilePtr file = OpenInput(pFile);
  if (!file) return -1;
  std::memset(pText, 0, sizeof(wchar_t) * uiCount);
  const int iParse = m_MetaData.ParseFile(file.get());
  if (iParse != 0) return iParse;
  return m_MetaData.ToWideString(pText, uiCount);
}

// This and the two methods below take no lock, as they touch only the caller's buffers and no
// member.
void CAlgo::FreeUnpackedBuffers(uint8_t* pMeta, uint16_t* pLow, uint16_t* pHigh, uint16_t* pMerged) {
  kvrx::FreeUnpackedBuffers(pMeta, pLow, pHigh, pMerged);
}

void CAlgo::FreeUnpackedImages(unpacked_images_t* pImages) {
  if (pImages != nullptr) kvrx::FreeUnpackedImages(pImages);
}

void CAlgo::FreeUnpackedStatistics(unpacked_stats_t* pStats) {
  if (pStats != nullptr) kvrx::FreeUnpackedStatistics(pStats);
}

// Fills the requested statistics blocks only. It must follow a successful merge, and the getters
// read what the frame gathered then.
void CAlgo::CopyStatistics(const IFrame& frame, unpacked_stats_t* pStats) {
  if (pStats == nullptr) return;
  using Getter = int (IFrame::*)(image_stats_t*) const;
  const struct {
    image_stats_t* block;
    Getter get;
  } blocks[] = {
      {&pStats->LowImageStats, &IFrame::GetLowStatistics},
      {&pStats->HighImageStats, &IFrame::GetHighStatistics},
      {&pStats->MergedImageStats, &IFrame::GetMergedStatistics},
  };
  for (const auto& b : blocks) {
    if (!b.block->bRequest) continue;
    // A histogram the caller supplied is used with its own count. Otherwise one is allocated here
    // and left in the caller's record, to be released through FreeUnpackedStatistics; if the
    // allocation fails, the count is 0 to match the null pointer.
    if (b.block->pHistogram == nullptr) {
      b.block->pHistogram = kvrx::AllocateHistogram();
      b.block->uiHistogramCount = b.block->pHistogram != nullptr ? kvrx::kCallerHistogramEntries : 0;
    }
    (frame.*b.get)(b.block);
  }
}
