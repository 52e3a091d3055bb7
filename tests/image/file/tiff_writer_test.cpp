// TIFF files: the header area byte for byte in both orders, the directory's
// order and values, the meta-data block, and what libtiff and tifffile say of
// files written from each sensor's frames.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "TestFiles.h"
#include "TiffMaker.h"
#include "file_support.h"

namespace {

using namespace filetest;
using kvrx::test::ReadFile;
using kvrx::test::TempDir;

struct Entry {
  // In the file these fields are 2, 2, 4 and 4 bytes, 12 per entry.
  uint16_t tag, type;
  uint32_t count;
  uint32_t value;  // the four value bytes read as the type's first value
};

// The directory at 14 as a reader takes it, in the header's byte order.
std::vector<Entry> Directory(const uint8_t* h, uint32_t* next) {
  // 0x4D is the letter M of the big-endian mark MM; any other first byte is read as little-endian.
  const bool big = h[0] == 0x4D;
  auto u16 = [&](const uint8_t* p) { return big ? kvrx::LoadBE16(p) : kvrx::LoadLE16(p); };
  auto u32 = [&](const uint8_t* p) { return big ? kvrx::LoadBE32(p) : kvrx::LoadLE32(p); };
  EXPECT_EQ(u32(h + 4), 14u);
  std::vector<Entry> out;
  // The entry count takes two bytes at 14, the entries start at 16, and the offset of the next
  // directory follows the last one.
  const uint16_t n = u16(h + 14);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* e = h + 16 + 12 * i;
    Entry x{u16(e), u16(e + 2), u32(e + 4), 0};
    // A SHORT sits in the first two of the four value bytes. Read as 32 bits in big-endian order,
    // 16 would come out as 16 << 16.
    x.value = x.type == 3 ? u16(e + 8) : u32(e + 8);
    out.push_back(x);
  }
  *next = u32(h + 16 + 12 * n);
  return out;
}

CMetaData Record(uint32_t w, uint32_t h) {
  CMetaData r;
  r.SetDefaults(true);
  r.SetImageArea(0, 0, static_cast<int>(w), static_cast<int>(h));
  // The two pixel sizes differ so that swapped X and Y resolutions would be noticed.
  r.HorizontalPixelSize = 90;
  r.VerticalPixelSize = 55;
  r.FrameNumber = 17;
  r.PixelOrderedImage = true;
  return r;
}

TEST(TiffHeader, DirectoryInBothByteOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    CTiffMaker tiff;
    CMetaData r = Record(4096, 4096);
    // The reference pixels and rows count towards the image: 4096 + 8 gives a width of 4104 and
    // 4096 + 2 a height of 4098.
    r.PostRowRefPixels = 8;
    r.PreReferenceRows = 2;
    // 656 bytes of TIFF header area plus a 384-byte meta-data block make 1,040. The 0xEE fill
    // exposes bytes that BuildHeader leaves unwritten.
    std::vector<uint8_t> h(656 + 384, 0xEE);
    ASSERT_EQ(tiff.BuildHeader(h.data(), static_cast<uint32_t>(h.size()), r, big), 1040);
    const std::vector<uint8_t> mark =
        big ? std::vector<uint8_t>{0x4D, 0x4D, 0x00, 0x2A} : std::vector<uint8_t>{0x49, 0x49, 0x2A, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 4), mark);
    uint32_t next = 1;
    const std::vector<Entry> dir = Directory(h.data(), &next);
    EXPECT_EQ(next, 0u);
    // One row per entry as tag, type, count and value, in ascending tag order. The strip starts at
    // 1040, right behind the header. The two resolutions (282, 283) are RATIONALs too big for the
    // value field, so their values are the offsets 400 and 416.
    const std::vector<Entry> want = {
        {254, 4, 1, 0},   {256, 3, 1, 4104}, {257, 3, 1, 4098}, {258, 3, 1, 16},   {259, 3, 1, 1},
        {262, 3, 1, 1},   {273, 4, 1, 1040}, {277, 3, 1, 1},    {278, 3, 1, 4098}, {279, 4, 1, 4104u * 4098 * 2},
        {282, 5, 1, 400}, {283, 5, 1, 416},  {296, 3, 1, 3},    {297, 3, 2, 17},
    };
    ASSERT_EQ(dir.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(dir[i].tag, want[i].tag) << i;
      EXPECT_EQ(dir[i].type, want[i].type) << i;
      EXPECT_EQ(dir[i].count, want[i].count) << i;
      EXPECT_EQ(dir[i].value, want[i].value) << i;
    }
    // PageNumber's second SHORT (the page count) is 0.
    const uint8_t* page = h.data() + 16 + 12 * 13 + 10;
    EXPECT_EQ(page[0] | page[1], 0);
    auto u32 = [&](size_t at) { return big ? kvrx::LoadBE32(&h[at]) : kvrx::LoadLE32(&h[at]); };
    // Resolution is in pixels per centimetre (unit 3). Pixel sizes are in tenths of a micrometre,
    // of which a centimetre has 100,000, so a size of 90 gives 100000/90, about 1,111.
    EXPECT_EQ(u32(400), 100000u);
    EXPECT_EQ(u32(404), 90u);
    EXPECT_EQ(u32(416), 100000u);
    EXPECT_EQ(u32(420), 55u);
    // Everything else up to 656 is zero, and the block that follows reads back.
    for (size_t i = 16 + 12 * 14 + 4; i < 656; ++i) {
      // Skips the two 8-byte RATIONALs; the gap between them, 408 to 415, must be zero too.
      if ((i < 400 || i >= 408) && (i < 416 || i >= 424)) {
        ASSERT_EQ(h[i], 0) << i;
      }
    }
    CMetaData back;
    // The same call reads the block in both passes: its byte order does not follow the TIFF
    // header's.
    ASSERT_EQ(back.ParseBuffer(h.data() + 656, 384), 0);
    EXPECT_EQ(back.MetadataVersion, 4u);
    EXPECT_EQ(back.FrameNumber, 17u);
  }
}

TEST(TiffHeader, ShortBlocksZeroPixelSizesAndSmallRoom) {
  CTiffMaker tiff;
  CMetaData r = Record(8, 4);
  // A version-2 length leaves its area zero, and the pixels follow it.
  r.MetadataLength = 246;
  r.HorizontalPixelSize = 0;
  // 656 + 246 = 902, so 901 bytes are one too few and must be refused.
  std::vector<uint8_t> h(902, 0xEE);
  EXPECT_EQ(tiff.BuildHeader(h.data(), 901, r, false), -1);
  ASSERT_EQ(tiff.BuildHeader(h.data(), 902, r, false), 902);
  uint32_t next;
  const std::vector<Entry> dir = Directory(h.data(), &next);
  ASSERT_EQ(dir.size(), 14u);
  EXPECT_EQ(dir[6].value, 902u);  // StripOffsets
  EXPECT_EQ(dir[12].value, 1u);   // ResolutionUnit none: no pixel size to give
  EXPECT_EQ(kvrx::LoadLE32(&h[400]), 1u);
  EXPECT_EQ(kvrx::LoadLE32(&h[404]), 1u);
  // The vertical size is still 55, yet its resolution is 1/1 as well: one zero size is enough to
  // drop both.
  EXPECT_EQ(kvrx::LoadLE32(&h[420]), 1u);
  for (size_t i = 656; i < 902; ++i) ASSERT_EQ(h[i], 0) << i;
  // Without an output only the length is given.
  EXPECT_EQ(tiff.BuildHeader(nullptr, 902, r, false), 902);
}

TEST(TiffDirectory, EntriesStayInTagOrder) {
  CTiffMaker tiff;
  tiff.Clear();
  // Tags arrive out of order and 256 comes twice, so seven calls leave six entries. Tag 1 is lower
  // than 254 but is placed behind it, because sorting applies after the first entry.
  for (uint16_t tag : {254, 297, 256, 282, 258, 256, 1}) {
    ASSERT_EQ(tiff.SetEntry(tag, 3, tag), 0);
  }
  std::vector<uint16_t> tags;
  for (uint32_t i = 0; i < tiff.GetEntryCount(); ++i) tags.push_back(tiff.GetEntry(i).tag);
  // Updating 256 keeps one entry; the first entry stays first.
  EXPECT_EQ(tags, (std::vector<uint16_t>{254, 1, 256, 258, 282, 297}));
  // Types 2 and 5 are refused, while 3 and 4 are accepted elsewhere in this test.
  EXPECT_EQ(tiff.SetEntry(300, 2, 0), -1);
  EXPECT_EQ(tiff.SetEntry(300, 5, 0), -1);
  // Fills the directory from 6 entries to its limit of 31 with tags 400 to 424; one more new tag
  // must then fail.
  for (uint16_t tag = 400; tiff.GetEntryCount() < 31; ++tag) ASSERT_EQ(tiff.SetEntry(tag, 4, 0), 0);
  EXPECT_EQ(tiff.SetEntry(1000, 4, 0), -1);
}

TEST(TiffFile, PixelsFollowTheHeaderInTheFilesOrder) {
  TempDir dir;
  CTiffMaker tiff;
  const uint16_t pixels[8] = {0x1234, 0, 65535, 1, 2, 3, 4, 0xABCD};
  for (bool ordered : {true, false}) {
    CMetaData r = Record(4, 2);
    r.PixelOrderedImage = ordered;
    const std::string path = (dir / "f.tif").string();
    // The return value is the length of the header, not of the file, which has 16 more bytes of
    // pixels.
    ASSERT_EQ(tiff.WriteFile(path, pixels, r), 1040);
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.size(), 1040u + 16);
    EXPECT_EQ(static_cast<uint8_t>(file[0]), ordered ? 0x49 : 0x4D);
    const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + 1040;
    EXPECT_EQ(ordered ? kvrx::LoadLE16(p) : kvrx::LoadBE16(p), 0x1234);
    // Byte 14 is where the eighth and last pixel starts, so both ends of the strip are checked.
    EXPECT_EQ(ordered ? kvrx::LoadLE16(p + 14) : kvrx::LoadBE16(p + 14), 0xABCD);
  }
  CMetaData r = Record(4, 2);
  EXPECT_EQ(tiff.WriteFile((dir / "no/such/f.tif").string(), pixels, r), -1);
  EXPECT_EQ(tiff.WriteFile((dir / "g.tif").string(), nullptr, r), -1);
}

TEST(TiffReaders, LibtiffAndTifffileReadTheSamePixels) {
  if (!HaveProgram("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  if (!HavePythonModule("tifffile")) GTEST_SKIP() << "tifffile is not installed";
  TempDir dir;
  std::vector<FileCase> cases = MakeCases();
  {
    FileCase hostile = cases.front();
    hostile.name = "hostile";
    const std::string serial = "O'Brien\t\x1b[31m" + std::string(200, 'S');
    hostile.record.SetSerialNumber(serial.c_str(), static_cast<uint32_t>(serial.size()));
    // A zero pixel size sends this case through the path without a resolution unit, which the
    // outside readers must accept too.
    hostile.record.HorizontalPixelSize = 0;
    cases.push_back(hostile);
  }
  CTiffMaker tiff;
  std::ofstream manifest(dir / "manifest.txt");
  for (const FileCase& c : cases) {
    WritePixels(dir / (c.name + ".u16"), c.pixels);
    uint32_t w = 0, h = 0;
    c.record.GetFrameSizeBinned(&w, &h);
    for (bool ordered : {true, false}) {
      // PixelOrderedImage selects the byte order of the file, so the const case is copied to write
      // the same pixels once as II and once as MM.
      CMetaData r = c.record;
      r.PixelOrderedImage = ordered;
      const auto path = dir / (c.name + (ordered ? "_ii.tif" : "_mm.tif"));
      ASSERT_GE(tiff.WriteFile(path.string(), c.pixels.data(), r), 0) << c.name;
      const ToolResult info = RunTool("tiffinfo '" + path.string() + "'");
      EXPECT_EQ(info.status, 0) << info.output;
      // The first letter is left off here and in the next check so that both Warning and warning,
      // Error and error, are found.
      EXPECT_EQ(info.output.find("arning"), std::string::npos) << path << ": " << info.output;
      EXPECT_EQ(info.output.find("rror"), std::string::npos) << path << ": " << info.output;
      EXPECT_NE(info.output.find("Image Width: " + std::to_string(w) + " Image Length: " + std::to_string(h)),
                std::string::npos)
          << info.output;
      // Both files of a case point to the same raw pixels, so the two byte orders must decode to
      // identical images.
      manifest << path.string() << ' ' << (dir / (c.name + ".u16")).string() << ' ' << w << ' ' << h << ' '
               << c.record.FrameNumber << '\n';
    }
  }
  manifest.close();
  // Warnings count as errors here. PageNumber is expected to be the frame number followed by 0,
  // the same pair the header test checks byte by byte.
  const std::string script = R"(
import sys, warnings, numpy as np
warnings.simplefilter('error')
import tifffile
bad = 0
lines = list(filter(None, open(sys.argv[1]).read().split('\n')))
for line in lines:
    path, raw, w, h, frame = line.split(' ')
    with tifffile.TiffFile(path) as t:
        page = t.pages[0]
        data = page.asarray()
        want = np.fromfile(raw, dtype='<u2').reshape(int(h), int(w))
        checks = [len(t.pages) == 1, data.dtype == np.uint16, np.array_equal(data, want),
                  tuple(page.tags['PageNumber'].value) == (int(frame), 0)]
        if not all(checks):
            bad += 1
            print('MISMATCH', path, checks)
print('CHECKED', len(lines), 'BAD', bad)
)";
  { std::ofstream(dir / "check.py") << script; }
  const ToolResult r = RunTool(std::string(kPython) + " '" + (dir / "check.py").string() + "' '" +
                               (dir / "manifest.txt").string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // Each case was written in two byte orders, so the script must report twice as many files as
  // there are cases.
  EXPECT_NE(r.output.find("CHECKED " + std::to_string(2 * cases.size()) + " BAD 0"), std::string::npos) << r.output;
}

}  // namespace
