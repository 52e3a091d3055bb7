// FITS files: the header's cards (columns, order, END), the data unit and its
// padding, hostile record texts, and what the standard's checker and astropy
// say of files written from each sensor's frames.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FitsInterface.h"
#include "TestFiles.h"
#include "file_support.h"

namespace {

using namespace filetest;
using kvrx::test::ReadFile;
using kvrx::test::TempDir;

// One 80-column card taken apart the way a FITS reader does.
struct Card {
  // For a string, value keeps its enclosing quotes and any doubled quotes inside, so the tests
  // compare the text exactly as the card holds it.
  std::string raw, keyword, value, comment;
  bool hasValue = false;
};

// Strips spaces and nothing else: a tab or NUL stays and shows up in a comparison. A text of
// spaces alone gives an empty string.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Expects a full card: the fixed positions 8 and 10 are read without a length check, which
// ParseHeader meets by cutting pieces of exactly 80 bytes.
Card ParseCard(const std::string& raw) {
  Card c;
  c.raw = raw;
  c.keyword = Trim(raw.substr(0, 8));
  // Columns 9 and 10 must hold "= " for the card to have a value. COMMENT and END cards lack it
  // and return with just raw and keyword filled in.
  c.hasValue = raw.compare(8, 2, "= ") == 0;
  if (!c.hasValue) return c;
  const std::string rest = raw.substr(10);
  size_t end = 0;
  if (Trim(rest).rfind('\'', 0) == 0) {
    // A string ends at a quote that is not doubled.
    size_t i = rest.find('\'') + 1;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '\'') {
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          // Steps over the second quote of a pair, and the loop's own increment over the first. In
          // 'A''B' the scan therefore passes the middle pair and stops at the quote after B.
          ++i;
          continue;
        }
        break;
      }
    }
    // One past the closing quote. If there is none, i has run to the end of rest, the whole text
    // becomes the value and the slash search below finds nothing.
    end = i + 1;
  } else {
    // A number or logical value runs to the slash that opens the comment, or to the end of the
    // card when it has no comment.
    end = rest.find('/');
    if (end == std::string::npos) end = rest.size();
  }
  c.value = Trim(rest.substr(0, end));
  // The search starts behind the value, so a slash inside a quoted string is not taken for the
  // start of the comment.
  const size_t slash = rest.find('/', end);
  if (slash != std::string::npos) c.comment = Trim(rest.substr(slash + 1));
  return c;
}

// The cards up to and including END; the rest of the header must be spaces.
std::vector<Card> ParseHeader(const std::string& header, size_t* endIndex) {
  std::vector<Card> cards;
  *endIndex = std::string::npos;
  // Walks whole cards; a tail shorter than 80 bytes is not looked at. If no END card turns up,
  // endIndex stays npos, which callers can test for.
  for (size_t at = 0; at + 80 <= header.size(); at += 80) {
    cards.push_back(ParseCard(header.substr(at, 80)));
    if (cards.back().keyword == "END") {
      *endIndex = cards.size() - 1;
      // Position at + 3 is just behind the letters END, so the rest of that card is checked along
      // with all that follows it.
      EXPECT_EQ(header.find_first_not_of(' ', at + 3), std::string::npos) << "bytes after END";
      break;
    }
  }
  return cards;
}

// The full list for a version 4 record with a valid capture time. COMMENT stands twice because two
// such cards are expected in a row, and END is last, so its index is the list's size less one.
const std::vector<std::string> kKeywords = {
    "SIMPLE",   "BITPIX",   "NAXIS",    "NAXIS1",   "NAXIS2",   "EXTEND",   "COMMENT",  "COMMENT",  "BSCALE",
    "BZERO",    "INSTRUME", "SERIAL",   "FIRMVER",  "APIVER",   "METAVER",  "DATE-OBS", "DATE",     "CCD-TEMP",
    "FPGATEMP", "BASETEMP", "SENSTEMP", "BKSDILL",  "XBINNING", "YBINNING", "BLKLVLAD", "BLKLVLSN", "DEADPXCR",
    "EXPTIME",  "FRAMENUM", "ISHIFRM",  "ISMRGFRM", "GAIN",     "LOWDARK",  "LOWNOISE", "GPS_LOCK", "GEO_LAT",
    "GEO_LONG", "HDR-MODE", "HRZDIRIN", "VRTDIRIN", "ILLSTRDL", "ILLSTPDL", "STRTCOL",  "STRTEXRW", "IMGSTPCL",
    "IMGSTPRW", "NONRWALL", "NUMDTCH",  "PXLORDIM", "PREREFRW", "PSTREFRW", "PRFPXPRW", "RFPXLPRW", "SNRPXLDP",
    "SHUTOPDL", "SHUTCLDL", "TRKFRMPR", "TRKSTRCL", "TRKSTRRW", "TRKSTPCL", "TRKSTPRW", "END"};

// Works on a copy, so kKeywords stays whole for the other rows. Every name in drop must be in the
// list, since erasing the end iterator is undefined; of a repeated name just the first is removed.
std::vector<std::string> Without(std::vector<std::string> list, const std::vector<std::string>& drop) {
  for (const std::string& d : drop) list.erase(std::find(list.begin(), list.end(), d));
  return list;
}

// A 4 x 2 image, small enough to count bytes by hand: 8 pixels of 2 bytes are 16 bytes. The
// defaults go in first because the later lines override some of them.
CMetaData Record(uint32_t version) {
  CMetaData r;
  r.SetDefaults(true);
  r.MetadataVersion = version;
  r.SetImageArea(0, 0, 4, 2);
  r.CaptureTimeValid = true;
  r.CaptureYear = 2026;
  r.CaptureMonth = 12;
  r.CaptureDay = 16;
  r.CaptureHour = 1;
  r.CaptureMinute = 2;
  r.CaptureSecond = 3;
  r.CaptureFractionIsNanoseconds = true;
  r.CaptureFraction = 5000000;
  return r;
}

// The buffer starts as NUL bytes, not spaces, so a stretch that BuildHeader leaves unwritten fails
// the checks for spaces and printable characters.
std::string Header(const CMetaData& r, CFitsInterface& fits) {
  std::string h(kvrx::kFitsHeaderSize, '\0');
  EXPECT_EQ(fits.BuildHeader(h.data(), kvrx::kFitsHeaderSize, r), 0);
  return h;
}

// Returns the first match, so the second COMMENT card can't be reached this way. The pointer leads
// into the caller's vector, which must outlive it.
const Card* Find(const std::vector<Card>& cards, const std::string& keyword) {
  for (const Card& c : cards)
    if (c.keyword == keyword) return &c;
  return nullptr;
}

TEST(FitsHeader, CardsInOrderWithTheirColumns) {
  struct Row {
    uint32_t version;
    bool timeValid;
    std::vector<std::string> keywords;
  };
  const Row rows[] = {
      {4, true, kKeywords},
      {1, true, Without(kKeywords, {"GPS_LOCK", "GEO_LAT", "GEO_LONG"})},
      // No valid capture time: no date to give, so no DATE-OBS card.
      {3, false, Without(kKeywords, {"DATE-OBS"})},
  };
  CFitsInterface fits;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    CMetaData r = Record(row.version);
    r.CaptureTimeValid = row.timeValid;
    size_t end;
    const std::vector<Card> cards = ParseHeader(Header(r, fits), &end);
    std::vector<std::string> keywords;
    for (const Card& c : cards) keywords.push_back(c.keyword);
    // Comparing the whole lists checks order, repeats and absent cards at once.
    EXPECT_EQ(keywords, row.keywords);
    EXPECT_EQ(end, row.keywords.size() - 1);

    // Mandatory cards in fixed format: the value ends in column 30.
    for (const char* k : {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2"}) {
      const Card* c = Find(cards, k);
      ASSERT_NE(c, nullptr);
      EXPECT_NE(c->raw[29], ' ') << k;
      // Characters 10 to 29 are columns 11 to 30. For NAXIS1 with the value 4 that is 19 spaces
      // and then the digit.
      EXPECT_EQ(c->raw.substr(10, 20), std::string(20 - c->value.size(), ' ') + c->value) << c->raw;
    }
    EXPECT_EQ(Find(cards, "SIMPLE")->raw.substr(0, 47), "SIMPLE  =                    T / file does conf");
    EXPECT_EQ(Find(cards, "NAXIS1")->value, "4");
    EXPECT_EQ(Find(cards, "NAXIS2")->value, "2");
    // Other values from column 11.
    EXPECT_EQ(Find(cards, "BZERO")->raw, std::string("BZERO   = 32768.000000") + std::string(58, ' '));
    EXPECT_EQ(Find(cards, "EXTEND")->raw.substr(8, 3), "= T");
    EXPECT_EQ(Find(cards, "APIVER")->value, "'Created By kavrixcore 2.0.8'");
    // This text takes all 72 columns behind the keyword, so the comparison also shows that the
    // line is cut exactly at the card's end.
    EXPECT_EQ(Find(cards, "COMMENT")->raw.substr(8),
              "  FITS (Flexible Image Transport System) format is defined in 'Astronomy");
    for (const Card& c : cards) {
      EXPECT_EQ(c.raw.size(), 80u);
      if (c.keyword != "COMMENT" && c.keyword != "END") {
        EXPECT_TRUE(c.hasValue) << c.raw;
      }
    }
  }
  const std::vector<Card> v4 = [&] {
    size_t end;
    return ParseHeader(Header(Record(4), fits), &end);
  }();
  // The nanosecond fraction keeps its leading zeros: 5 ms.
  EXPECT_EQ(Find(v4, "DATE-OBS")->value, "'2026-12-16T01:02:03.005'");
}

TEST(FitsHeader, HostileTextsStayInsideTheirQuotes) {
  CFitsInterface fits;
  CMetaData r = Record(4);
  // A card has 80 columns; the keyword and "= " take 10 and the enclosing quotes 2, which leaves
  // 68 for the text.
  const std::string model(40, '\'');
  r.SetCameraModel(model.c_str(), 40);
  // Four bytes here are outside printable ASCII: 0x01, 0x7F and the two bytes of a UTF-8 letter.
  // Each is expected back as a question mark. The first 7 bytes and 17 of the x's make up the 24
  // that are kept; doubling the quote does not count against them.
  const std::string serial = "A'B\x01\x7F\xC3\xA9" + std::string(200, 'x');
  r.SetSerialNumber(serial.c_str(), static_cast<uint32_t>(serial.size()));
  size_t end;
  const std::string header = Header(r, fits);
  // Covers the whole header. A byte above 0x7F fails whether char is signed (it is negative) or
  // unsigned (it is above 0x7E).
  for (char c : header) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
  const std::vector<Card> cards = ParseHeader(header, &end);
  ASSERT_NE(end, std::string::npos);
  // 40 quotes doubled are 80 characters: cut to 68 (34 doubled quotes).
  EXPECT_EQ(Find(cards, "INSTRUME")->value, "'" + std::string(68, '\'') + "'");
  EXPECT_EQ(Find(cards, "INSTRUME")->comment, "");                                    // no room left for it
  EXPECT_EQ(Find(cards, "SERIAL")->value, "'A''B????" + std::string(17, 'x') + "'");  // 24 bytes kept
  EXPECT_EQ(Find(cards, "SERIAL")->comment, "Camera serial number");
}

TEST(FitsHeader, RoomForFewCardsAndBadArguments) {
  CFitsInterface fits;
  const CMetaData r = Record(4);
  // Room for exactly two cards: the call succeeds with the cards that fit, while 79 bytes, less
  // than one card, is refused.
  std::string small(160, '\0');
  EXPECT_EQ(fits.BuildHeader(small.data(), 160, r), 0);
  EXPECT_EQ(small.substr(0, 6), "SIMPLE");
  EXPECT_EQ(small.substr(80, 6), "BITPIX");
  EXPECT_EQ(fits.BuildHeader(small.data(), 79, r), -1);
  EXPECT_EQ(fits.BuildHeader(nullptr, 5760, r), -1);
  std::vector<uint8_t> buffer(5760 + 4);
  EXPECT_EQ(fits.FillImageBuffer(buffer.data(), 5759, 2, r, false), -1);
  EXPECT_EQ(fits.FillImageBuffer(nullptr, 5760, 2, r, false), -1);
  const uint16_t px[2] = {0x1234, 0};
  // The pixels must be in place behind the header before the call, because FillImageBuffer
  // converts them where they lie.
  std::memcpy(buffer.data() + 5760, px, 4);
  ASSERT_EQ(fits.FillImageBuffer(buffer.data(), 5760, 2, r, false), 0);
  // Pixels are stored as signed big-endian values with 32768 taken off, which flips the top bit:
  // 0x1234 becomes 0x9234 and 0 becomes 0x8000.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 5760, buffer.end()), (std::vector<uint8_t>{0x92, 0x34, 0x80, 0x00}));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "SIMPLE");
}

TEST(FitsFile, DataUnitPaddingAndOverwrite) {
  TempDir dir;
  CFitsInterface fits;
  const std::string path = (dir / "small.fits").string();

  // A larger file goes to the same path first, so that the small one written next must replace it
  // entirely. Its 64 x 64 pixels are 8,192 bytes, which fill up to three blocks of 2,880.
  CMetaData big = Record(4);
  big.SetImageArea(0, 0, 64, 64);
  const std::vector<uint16_t> bigPixels(64 * 64, 7);
  ASSERT_EQ(fits.CreateImageFile(path, bigPixels.data(), big), 0);
  EXPECT_EQ(ReadFile(path).size(), 5760u + 2880u * 3);

  const CMetaData r = Record(4);
  const uint16_t pixels[8] = {0, 65535, 32768, 1, 0x1234, 2, 3, 4};
  ASSERT_EQ(fits.CreateImageFile(path, pixels, r), 0);
  const std::string file = ReadFile(path);
  ASSERT_EQ(file.size(), 8640u);  // 5,760 + 16 + 2,864: nothing of the larger file left
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(file[i]); };
  // The first five pixels after the offset: 0 becomes 0x8000, 65535 becomes 0x7FFF, 32768 becomes
  // 0, 1 becomes 0x8001 and 0x1234 becomes 0x9234.
  const std::vector<uint8_t> want = {0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x80, 0x01, 0x92, 0x34};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(byte(5760 + i), want[i]) << i;
  // The 16 pixel bytes end at 5,776; from there to the end of the file the padding must be zero
  // bytes, not the spaces used in the header.
  EXPECT_EQ(file.find_first_not_of('\0', 5776), std::string::npos);

  EXPECT_EQ(fits.CreateImageFile((dir / "no/such/folder.fits").string(), pixels, r), -1);
  EXPECT_EQ(fits.CreateImageFile(path, nullptr, r), -1);

  int header = 0, padding = 0;
  // 8 pixels of 16 bits are 16 bytes, and 2,880 - 16 leaves 2,864.
  EXPECT_EQ(GetFitsOverhead(8, 16, &header, &padding), 1u);
  EXPECT_EQ(header, 5760);
  EXPECT_EQ(padding, 2864);
  // 1,440 pixels fill a block exactly, so the padding is 0 and not another whole block. The 1,000
  // pixels below take 2,000 bytes and need 880; that call also shows that a null header pointer is
  // accepted.
  EXPECT_EQ(GetFitsOverhead(1440, 16, &header, &padding), 1u);
  EXPECT_EQ(padding, 0);
  EXPECT_EQ(GetFitsOverhead(1000, 16, nullptr, &padding), 1u);
  EXPECT_EQ(padding, 880);
}

// Writes every sensor's frames in every mode, plus records with hostile texts,
// and checks them with fitsverify and astropy.
TEST(FitsReaders, CheckerAndAstropyAgreeWithTheRecords) {
  if (!HaveProgram("fitsverify")) GTEST_SKIP() << "fitsverify is not installed";
  if (!HavePythonModule("astropy")) GTEST_SKIP() << "astropy is not installed";
  TempDir dir;
  std::vector<FileCase> cases = MakeCases();
  {
    // A copy of the first case with quotes, control bytes and an overlong serial. Clearing
    // CaptureTimeValid makes it the one case that takes the script's branch for an absent
    // DATE-OBS.
    FileCase hostile = cases.front();
    hostile.name = "hostile";
    const std::string serial = "O'Brien\t\x1b[31m" + std::string(200, 'S');
    hostile.record.SetSerialNumber(serial.c_str(), static_cast<uint32_t>(serial.size()));
    const char model[] = "ZT400 'quoted' \x01\x02\xff model";
    hostile.record.SetCameraModel(model, sizeof(model) - 1);
    hostile.record.CaptureTimeValid = false;
    cases.push_back(hostile);
  }
  CFitsInterface fits;
  std::ofstream manifest(dir / "manifest.txt");
  for (const FileCase& c : cases) {
    const auto fitsPath = dir / (c.name + ".fits");
    ASSERT_EQ(fits.CreateImageFile(fitsPath.string(), c.pixels.data(), c.record), 0) << c.name;
    // Written in the host's byte order and read by the script as little-endian, so the comparison
    // relies on a little-endian host.
    WritePixels(dir / (c.name + ".u16"), c.pixels);
    const ToolResult verify = RunTool("fitsverify '" + fitsPath.string() + "'");
    EXPECT_EQ(verify.status, 0) << c.name << ": " << verify.output;
    // The summary line is matched as well as the exit status, so that a mere warning also fails
    // the test.
    EXPECT_NE(verify.output.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos)
        << c.name << ": " << verify.output;
    uint32_t w = 0, h = 0;
    c.record.GetFrameSizeBinned(&w, &h);
    char date[64] = "";
    if (c.record.CaptureTimeValid) c.record.FormatCaptureTime(date, sizeof(date));
    // The script splits each line at single spaces into nine fields, so no field may be empty or
    // contain a space; a dash stands for no date. The gain goes through the stream's default six
    // significant digits, hence a tolerance in the script.
    manifest << fitsPath.string() << ' ' << (dir / (c.name + ".u16")).string() << ' ' << w << ' ' << h << ' '
             << c.record.ExposureTime << ' ' << ExpectedGain(c.record, c.mode) << ' ' << c.record.SensorColdTemp << ' '
             << c.record.FrameNumber << ' ' << (date[0] ? date : "-") << '\n';
  }
  // Closing flushes the manifest; without it Python could read a shortened list.
  manifest.close();
  // Python warnings are turned into errors, so one raised while a file is read ends the script
  // with a failing status. Mismatches don't change the status; they are counted in the last line
  // printed.
  const std::string script = R"(
import sys, warnings, numpy as np
warnings.simplefilter('error')
from astropy.io import fits
bad = 0
lines = open(sys.argv[1]).read().split('\n')
for line in filter(None, lines):
    path, raw, w, h, exp, gain, temp, frame, date = line.split(' ')
    with fits.open(path) as hdul:
        hdul.verify('exception')
        data = hdul[0].data
        hd = hdul[0].header
        want = np.fromfile(raw, dtype='<u2').reshape(int(h), int(w))
        checks = [data.dtype == np.uint16, data.shape == want.shape, np.array_equal(data, want),
                  hd['EXPTIME'] == int(exp), abs(hd['GAIN'] - float(gain)) < 1e-5,
                  hd['CCD-TEMP'] == int(temp), hd['FRAMENUM'] == int(frame),
                  (date == '-' and 'DATE-OBS' not in hd) or (date != '-' and hd.get('DATE-OBS') == date)]
        if not all(checks):
            bad += 1
            print('MISMATCH', path, checks)
print('CHECKED', len(list(filter(None, lines))), 'BAD', bad)
)";
  { std::ofstream(dir / "check.py") << script; }
  const ToolResult r = RunTool(std::string(kPython) + " '" + (dir / "check.py").string() + "' '" +
                               (dir / "manifest.txt").string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // The number of cases is part of the expected text, so a script that read too few lines fails
  // even with no mismatch.
  EXPECT_NE(r.output.find("CHECKED " + std::to_string(cases.size()) + " BAD 0"), std::string::npos) << r.output;
}

}  // namespace
