// The frame entries that work on files and blocks without a camera: the
// conversion to FITS and TIFF and its file names, the unpack and merge of
// frame files with and without reference-frame files, the meta-data text of
// every version, and the refusal of inputs that are no usable frame file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../image/frame/MetaDataGolden.h"
#include "AlgoFrames.h"
#include "FileSizeLimit.h"
#include "ByteOrder.h"
#include "LogWatch.h"
#include "MetaData.h"
#include "TestFiles.h"
#include "kavrixcore.h"

namespace {

namespace fs = std::filesystem;
using kvrx::test::TempDir;

void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  kvrx::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::wstring W(const fs::path& path) { return path.wstring(); }

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The 16-bit values of a FITS file's data unit (stored as value - 32768).
std::vector<uint16_t> FitsPixels(const fs::path& path, uint64_t count) {
  const std::string bytes = kvrx::test::ReadFile(path);
  std::vector<uint16_t> out;
  for (uint64_t i = 0; i < count && 5760 + 2 * i + 1 < bytes.size(); ++i) {
    out.push_back(
        static_cast<uint16_t>(kvrx::LoadBE16(reinterpret_cast<const uint8_t*>(bytes.data()) + 5760 + 2 * i) ^ 0x8000));
  }
  return out;
}

struct Unpacked {
  int result = -1;
  unpacked_images_t images{};
  Unpacked() { images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true; }
  ~Unpacked() { KVRXFrame_FreeUnpackedBuffers(&images); }
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
  std::vector<uint16_t> Merged() const {
    return {images.pMergedImage, images.pMergedImage + images.ulMergedImagePixels};
  }
};

TEST(FrameConvertFile, OneFilePerImageNamedAfterTheOutputPath) {
  TempDir dir;
  fs::create_directory(dir / "run.1");
  const algotest::Frame hdr = algotest::Make4040(64, 8, 7, true);
  const algotest::Frame plain = algotest::Make4040(64, 8, 7, false);
  Write(dir / "hdr.raw", hdr.bytes);
  Write(dir / "plain.raw", plain.bytes);
  const conversion_request_t fits{2, nullptr, nullptr};
  const conversion_request_t tiff{1, nullptr, nullptr};
  // The folder's dot is no extension; the files go beside the output path.
  EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "hdr.raw").c_str(), &fits, W(dir / "run.1" / "frame.raw").c_str()), 0);
  EXPECT_GE(KVRXFrame_ConvertFile(W(dir / "hdr.raw").c_str(), &tiff, W(dir / "run.1" / "frame").c_str()), 0);
  EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "plain.raw").c_str(), &fits, W(dir / "run.1" / "plain").c_str()), 0);
  EXPECT_EQ(Listing(dir / "run.1"),
            (std::vector<std::string>{"frame_HIGH.fit", "frame_HIGH.tiff", "frame_LOW.fit", "frame_LOW.tiff",
                                      "frame_MERGED.fit", "frame_MERGED.tiff", "plain.fit"}));
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"hdr.raw", "plain.raw", "run.1"}));

  // The merged file of a region below row 0 holds the merge, not zeros.
  Unpacked u;
  ASSERT_EQ(KVRXFrame_UnpackFile(W(dir / "hdr.raw").c_str(), &u.images, nullptr), 0);
  algotest::Correction c;
  c.mulLow = algotest::Multiplicative(algotest::kRatio25To62);
  const std::vector<uint16_t> want = algotest::Merge(u.images.pLowImage, u.images.pHighImage, 64 * 8, c);
  EXPECT_EQ(u.Merged(), want);
  EXPECT_EQ(FitsPixels(dir / "run.1" / "frame_MERGED.fit", 64 * 8), want);
  EXPECT_GT(std::count_if(want.begin(), want.end(), [](uint16_t v) { return v != 0; }), 64 * 8 / 2);

  // Any other type copies the file byte for byte.
  const conversion_request_t copy{0, nullptr, nullptr};
  EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "hdr.raw").c_str(), &copy, W(dir / "copy.raw").c_str()), 0);
  EXPECT_EQ(kvrx::test::ReadFile(dir / "copy.raw"), kvrx::test::ReadFile(dir / "hdr.raw"));
}

TEST(FrameConvertFile, FirstFailedFileIsTheResult) {
  TempDir dir;
  Write(dir / "hdr.raw", algotest::Make4040(64, 8, 0, true).bytes);
  // The high-gain file cannot be written: a folder has its name.
  fs::create_directory(dir / "out_HIGH.fit");
  const conversion_request_t fits{2, nullptr, nullptr};
  EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "hdr.raw").c_str(), &fits, W(dir / "out").c_str()), -1);
  // The others are still written.
  EXPECT_TRUE(fs::is_regular_file(dir / "out_LOW.fit"));
  EXPECT_TRUE(fs::is_regular_file(dir / "out_MERGED.fit"));
}

// An output that exists as a FIFO nobody reads is refused at once (an open
// for writing would wait for a reader for ever); one that exists as a longer
// regular file is replaced whole.
TEST(FrameConvertFile, OutputsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  TempDir dir;
  const algotest::Frame plain = algotest::Make4040(64, 8, 7, false);
  Write(dir / "plain.raw", plain.bytes);
  struct Case {
    uint32_t uiType;
    const char* file;  // what the conversion writes for the output path "out"
  };
  for (const Case c : {Case{0, "out"}, Case{1, "out.tiff"}, Case{2, "out.fit"}}) {
    SCOPED_TRACE(c.file);
    const conversion_request_t request{c.uiType, nullptr, nullptr};
    const fs::path target = dir / c.file;
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "plain.raw").c_str(), &request, W(dir / "out").c_str()), -1);
    EXPECT_TRUE(fs::is_fifo(target));
    fs::remove(target);
    kvrx::test::WriteFile(target, std::string(plain.bytes.size() * 3, 'x'));
    EXPECT_GE(KVRXFrame_ConvertFile(W(dir / "plain.raw").c_str(), &request, W(dir / "out").c_str()), 0);
    fs::create_directory(dir / "fresh");
    EXPECT_GE(KVRXFrame_ConvertFile(W(dir / "plain.raw").c_str(), &request, W(dir / "fresh" / "out").c_str()), 0);
    // Replaced whole: the size of a new file (a FITS header holds the time it was written).
    const std::string written = kvrx::test::ReadFile(target);
    const std::string fresh = kvrx::test::ReadFile(dir / "fresh" / c.file);
    EXPECT_EQ(written.size(), fresh.size());
    EXPECT_EQ(written.substr(0, 80), fresh.substr(0, 80));
    fs::remove(target);
    fs::remove_all(dir / "fresh");
  }
}

// A disk that fills while the files are written: -1, and no file is left
// cut short, for every kind of output.
TEST(FrameConvertFile, FullDiskLeavesNoPartialFile) {
  TempDir dir;
  Write(dir / "hdr.raw", algotest::Make4040(256, 16, 0, true).bytes);
  constexpr rlim_t kRoom = 2048;  // less than any of the files
  ASSERT_GT(fs::file_size(dir / "hdr.raw"), kRoom);
  for (const uint32_t type : {1u, 2u, 0u}) {
    SCOPED_TRACE(type);
    const conversion_request_t request{type, nullptr, nullptr};
    int iResult = 0;
    {
      const kvrx::test::FileSizeLimit limit(kRoom);
      ASSERT_TRUE(limit.Active());
      iResult = KVRXFrame_ConvertFile(W(dir / "hdr.raw").c_str(), &request, W(dir / "out.raw").c_str());
    }
    EXPECT_EQ(iResult, -1);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"hdr.raw"});
  }
}

// Every file entry against inputs that are no frame file, and a path too
// long: -1, and no file appears anywhere.
TEST(FrameFileEntries, RefuseWhatIsNoFrameFileAndWriteNothing) {
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "out");
  const algotest::Frame f = algotest::Make4040(64, 8, 7, true);
  Write(dir / "in" / "good.raw", f.bytes);
  Write(dir / "in" / "cut_pixels.raw", {f.bytes.begin(), f.bytes.end() - 1});
  Write(dir / "in" / "cut_block.raw", {f.bytes.begin(), f.bytes.begin() + 200});
  fs::create_directory(dir / "in" / "folder.raw");
  // A FIFO nobody writes: an open that waits for a writer would never return.
  ASSERT_EQ(::mkfifo((dir / "in" / "fifo.raw").c_str(), 0600), 0);
  std::vector<uint8_t> atem = f.bytes;
  std::memcpy(atem.data(), "Atem", 4);
  Write(dir / "in" / "atem.raw", atem);
  const std::wstring tooLong = W(dir / "in") + L"/" + std::wstring(300, L'x') + L".raw";
  const std::wstring outTooLong = W(dir / "out") + L"/" + std::wstring(2048, L'y');
  const std::wstring good = W(dir / "in" / "good.raw");
  const std::wstring out = W(dir / "out" / "frame");

  struct Input {
    const char* what;
    std::wstring path;
    bool renders;  // the meta-data text needs only the block
  };
  const Input inputs[] = {
      {"missing", W(dir / "in" / "none.raw"), false},
      {"folder", W(dir / "in" / "folder.raw"), false},
      {"cut in its pixels", W(dir / "in" / "cut_pixels.raw"), true},
      {"cut in its block", W(dir / "in" / "cut_block.raw"), false},
      {"path too long", tooLong, false},
      {"FIFO", W(dir / "in" / "fifo.raw"), false},
      {"whole frame with a wrong magic", W(dir / "in" / "atem.raw"), false},
  };
  const std::vector<std::string> inFiles = Listing(dir / "in");
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.what);
    for (uint32_t type : {1u, 2u}) {
      const conversion_request_t request{type, nullptr, nullptr};
      EXPECT_EQ(KVRXFrame_ConvertFile(in.path.c_str(), &request, out.c_str()), -1) << type;
    }
    Unpacked u;
    u.images.bMetaDataRequest = true;
    EXPECT_EQ(KVRXFrame_UnpackFile(in.path.c_str(), &u.images, nullptr), -1);
    EXPECT_EQ(KVRXFrame_UnpackFileEx(in.path.c_str(), &u.images, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(u.images.pMetaData == nullptr && u.images.pLowImage == nullptr && u.images.pMergedImage == nullptr);
    std::vector<wchar_t> text(8192, L'?');
    const int rendered = KVRXFrame_MetaDataToString(in.path.c_str(), text.data(), 8192);
    if (in.renders) {
      EXPECT_GT(rendered, 0);
    } else {
      EXPECT_EQ(rendered, -1);
    }
    // A good frame with this input as either reference file is refused too.
    EXPECT_EQ(KVRXFrame_UnpackFileEx(good.c_str(), &u.images, nullptr, in.path.c_str(), nullptr), -1);
    EXPECT_EQ(KVRXFrame_UnpackFileEx(good.c_str(), &u.images, nullptr, nullptr, in.path.c_str()), -1);
    KVRXFrame_FreeUnpackedBuffers(&u.images);
    EXPECT_TRUE(Listing(dir / "out").empty());
    EXPECT_EQ(Listing(dir / "in"), inFiles);
  }
  // A plain copy reads no FIFO either.
  const conversion_request_t copy{0, nullptr, nullptr};
  EXPECT_EQ(KVRXFrame_ConvertFile(W(dir / "in" / "fifo.raw").c_str(), &copy, out.c_str()), -1);
  EXPECT_TRUE(Listing(dir / "out").empty());
  // An output path that does not fit: nothing is converted, nothing written.
  for (uint32_t type : {1u, 2u}) {
    const conversion_request_t request{type, nullptr, nullptr};
    EXPECT_EQ(KVRXFrame_ConvertFile(good.c_str(), &request, outTooLong.c_str()), -1);
  }
  const conversion_request_t fits{2, nullptr, nullptr};
  EXPECT_EQ(KVRXFrame_ConvertFile(nullptr, &fits, out.c_str()), -1);
  EXPECT_EQ(KVRXFrame_ConvertFile(good.c_str(), nullptr, out.c_str()), -1);
  EXPECT_EQ(KVRXFrame_ConvertFile(good.c_str(), &fits, nullptr), -1);
  EXPECT_EQ(KVRXFrame_UnpackFile(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(KVRXFrame_UnpackFile(good.c_str(), nullptr, nullptr), 0);  // nothing asked
  EXPECT_TRUE(Listing(dir / "out").empty());
  // The good file itself goes through.
  EXPECT_EQ(KVRXFrame_ConvertFile(good.c_str(), &fits, out.c_str()), 0);
  EXPECT_EQ(Listing(dir / "out").size(), 3u);
}

TEST(FrameMetaDataText, EveryVersionGivesItsTemplateFromABlockAndFromAFile) {
  TempDir dir;
  struct Case {
    golden::Block block;
    uint32_t version;
    const char* firstLine;  // distinct per template
    const char* line;
  };
  const Case cases[] = {
      {golden::V1(), 1, "MagicNumber         = 0x4d 0x65 0x74 0x61\n", "DummyPixelsPerRow   = "},
      {golden::V2(), 2, "MagicNumber             = 0x4d 0x65 0x74 0x61\n", "  GPS Locked              = "},
      {golden::V3(), 3, "MagicNumber             = 0x4d 0x65 0x74 0x61\n", "Correlated Multiple Sample = "},
      {golden::V4(), 4, "MagicNumber             = 0x4d 0x65 0x74 0x61\n", "V4 Other Type Offset     = 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    CMetaData record;
    record.SetDefaults(false);
    ASSERT_EQ(record.ParseBuffer(c.block.data(), c.block.size()), 0);
    ASSERT_EQ(record.MetadataVersion, c.version);
    std::vector<wchar_t> expected(32768, 0);
    const int length = record.ToWideString(expected.data(), 32768);
    ASSERT_GT(length, 0);

    std::vector<wchar_t> text(32768, L'?');
    EXPECT_EQ(KVRXFrame_MetaDataToStringBin(c.block.data(), c.block.size(), text.data(), 32768), length);
    EXPECT_EQ(std::wstring(text.data()), std::wstring(expected.data()));
    const std::wstring got(text.data());
    EXPECT_EQ(got.rfind(std::wstring(c.firstLine, c.firstLine + std::strlen(c.firstLine)), 0), 0u);
    EXPECT_NE(got.find(std::wstring(c.line, c.line + std::strlen(c.line))), std::wstring::npos);

    // Appended step by step: GCC 12's -Wrestrict misreads "v" + std::string at -O2.
    std::string name = "v";
    name += std::to_string(c.version);
    name += ".raw";
    const fs::path file = dir / name;
    Write(file, c.block.bytes);
    // A file's block is read alone: a payload after it is not looked for.
    CMetaData fromFile;
    fromFile.SetDefaults(false);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(fromFile.ParseFile(in), 0);
    std::fclose(in);
    std::fill(expected.begin(), expected.end(), 0);
    const int fileLength = fromFile.ToWideString(expected.data(), 32768);
    std::fill(text.begin(), text.end(), L'?');
    EXPECT_EQ(KVRXFrame_MetaDataToString(W(file).c_str(), text.data(), 32768), fileLength);
    EXPECT_EQ(std::wstring(text.data()), std::wstring(expected.data()));

    // One character short of the terminator: -1, never a length beyond the text.
    EXPECT_EQ(KVRXFrame_MetaDataToStringBin(c.block.data(), c.block.size(), text.data(), length), -1);
  }
  std::vector<wchar_t> text(64);
  const golden::Block v4 = golden::V4();
  EXPECT_EQ(KVRXFrame_MetaDataToStringBin(nullptr, 384, text.data(), 64), -1);
  EXPECT_EQ(KVRXFrame_MetaDataToStringBin(v4.data(), v4.size(), nullptr, 64), -1);
  EXPECT_EQ(KVRXFrame_MetaDataToStringBin(v4.data(), v4.size(), text.data(), 0), -1);
  EXPECT_EQ(KVRXFrame_MetaDataToStringBin(v4.data(), 100, text.data(), 64), -1);  // shorter than its block
}

// Reference-frame files for an HDR region of 64 x 8 pixels from row 7: they
// must cover 15 rows of the sensor.
TEST(FrameUnpackFileEx, ReferenceFilesUsedOrRefusedWithTheirErrors) {
  TempDir dir;
  const algotest::Frame f = algotest::Make4040(64, 8, 7, true);
  Write(dir / "frame.raw", f.bytes);
  const std::vector<uint8_t> dsnu = algotest::ReferenceFile(64, 15, 32, 0xFFF0);  // +4.0 low, -2.0 high
  const std::vector<uint8_t> prnu = algotest::ReferenceFile(64, 15, 1536, 1024);  // 1.5 low, 1.0 high
  Write(dir / "dsnu.ref", dsnu);
  Write(dir / "prnu.ref", prnu);
  Write(dir / "dsnu_cut.ref", {dsnu.begin(), dsnu.end() - 2});
  Write(dir / "prnu_other.ref", algotest::ReferenceFile(64, 16, 1536, 1024));
  Write(dir / "prnu_small.ref", algotest::ReferenceFile(64, 8, 1536, 1024));
  std::vector<uint8_t> badMeta = prnu;
  badMeta[1] = 'x';  // "Mxta"
  Write(dir / "prnu_badmeta.ref", badMeta);
  std::vector<uint8_t> badLength = dsnu;
  badLength[4] = 0x08;  // a block of 2,048 bytes
  badLength[5] = 0x00;
  Write(dir / "dsnu_badlength.ref", badLength);
  Write(dir / "prnu_readonly.ref", prnu);
  fs::permissions(dir / "prnu_readonly.ref", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  Unpacked plain;
  ASSERT_EQ(KVRXFrame_UnpackFile(W(dir / "frame.raw").c_str(), &plain.images, nullptr), 0);
  const uint16_t* low = plain.images.pLowImage;
  const uint16_t* high = plain.images.pHighImage;
  const std::wstring frame = W(dir / "frame.raw");

  struct Good {
    const char* what;
    const char* dsnu;
    const char* prnu;
    algotest::Correction c;
  };
  const double ratio = algotest::Multiplicative(algotest::kRatio25To62);
  const Good goods[] = {
      {"both", "dsnu.ref", "prnu.ref", {4.0, -2.0, 1.5, 1.0}},
      {"additive alone: the gain ratio", "dsnu.ref", nullptr, {4.0, -2.0, ratio, 1.0}},
      {"multiplicative alone", nullptr, "prnu.ref", {0, 0, 1.5, 1.0}},
      {"read-only", nullptr, "prnu_readonly.ref", {0, 0, 1.5, 1.0}},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.what);
    Unpacked u;
    const std::wstring d = g.dsnu != nullptr ? W(dir / g.dsnu) : L"";
    const std::wstring p = g.prnu != nullptr ? W(dir / g.prnu) : L"";
    ASSERT_EQ(KVRXFrame_UnpackFileEx(frame.c_str(), &u.images, nullptr, g.dsnu ? d.c_str() : nullptr,
                                     g.prnu ? p.c_str() : nullptr),
              0);
    const std::vector<uint16_t> want = algotest::Merge(low, high, 64 * 8, g.c);
    EXPECT_EQ(u.Merged(), want);
    EXPECT_NE(want, plain.Merged());
  }

  // The conversion reads them the same way.
  const std::wstring prnuPath = W(dir / "prnu.ref");
  const conversion_request_t fits{2, nullptr, prnuPath.c_str()};
  ASSERT_EQ(KVRXFrame_ConvertFile(frame.c_str(), &fits, W(dir / "converted").c_str()), 0);
  EXPECT_EQ(FitsPixels(dir / "converted_MERGED.fit", 64 * 8), algotest::Merge(low, high, 64 * 8, {0, 0, 1.5, 1.0}));

  struct Bad {
    const char* what;
    const char* dsnu;
    const char* prnu;
    const char* error;
  };
  const Bad bads[] = {
      {"cut short", "dsnu_cut.ref", "prnu.ref", "DSNU File is too short for w: 64, h: 15."},
      {"sizes differ", "dsnu.ref", "prnu_other.ref",
       "PRNU File size w: 64, h: 16 does not match DSNU size w: 64, h: 15"},
      {"smaller than the region", nullptr, "prnu_small.ref",
       "The reference frames are smaller than then recieved image. Can not merge."},
      {"no meta-data block", "dsnu.ref", "prnu_badmeta.ref", "Error parsing PRNU File Meta Data"},
      {"block longer than a block may be", "dsnu_badlength.ref", nullptr, "Error parsing DSNU File Meta Data"},
      {"missing", "none.ref", nullptr, "Could not open DSNU File"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.what);
    kvrxtest::LogWatch log;
    Unpacked u;
    const std::wstring d = b.dsnu != nullptr ? W(dir / b.dsnu) : L"";
    const std::wstring p = b.prnu != nullptr ? W(dir / b.prnu) : L"";
    EXPECT_EQ(KVRXFrame_UnpackFileEx(frame.c_str(), &u.images, nullptr, b.dsnu ? d.c_str() : nullptr,
                                     b.prnu ? p.c_str() : nullptr),
              -1);
    EXPECT_TRUE(log.Has(b.error));
    EXPECT_EQ(u.images.pMergedImage, nullptr);
  }
}

}  // namespace

// Files are read into a buffer kept from call to call: a file read after
// larger ones of other pixels unpacks to what it gives when read alone, and a
// file cut short gives the same refusal or images after them.
TEST(FrameUnpackFile, AFileReadAfterLargerOnesUnpacksAsItsOwnBytesSay) {
  TempDir dir;
  Write(dir / "large_a.raw", algotest::Make4040(64, 64, 7, true, 25, 62, 2).bytes);
  Write(dir / "large_b.raw", algotest::Make4040(64, 48, 3, true, 25, 62, 3).bytes);
  const std::vector<uint8_t> small = algotest::Make4040(64, 8, 5, true).bytes;
  Write(dir / "small.raw", small);
  Write(dir / "cut.raw", {small.begin(), small.end() - 100});
  struct Result {
    int result;
    std::vector<uint16_t> low, high, merged;
    bool operator==(const Result&) const = default;
  };
  auto unpack = [&](const char* name) {
    Unpacked u;
    u.result = KVRXFrame_UnpackFile(W(dir / name).c_str(), &u.images, nullptr);
    const auto image = [](const uint16_t* p, uint64_t n) {
      return p == nullptr ? std::vector<uint16_t>{} : std::vector<uint16_t>(p, p + n);
    };
    return Result{u.result, image(u.images.pLowImage, u.images.ulLowImagePixels),
                  image(u.images.pHighImage, u.images.ulHighImagePixels), u.Merged()};
  };
  const Result alone = unpack("small.raw");
  const Result cutAlone = unpack("cut.raw");
  ASSERT_EQ(alone.result, 0);
  ASSERT_FALSE(alone.merged.empty());
  for (const char* large : {"large_a.raw", "large_b.raw"}) {
    SCOPED_TRACE(large);
    ASSERT_EQ(unpack(large).result, 0);
    EXPECT_TRUE(unpack("small.raw") == alone);
    ASSERT_EQ(unpack(large).result, 0);
    EXPECT_TRUE(unpack("cut.raw") == cutAlone);
  }
}
