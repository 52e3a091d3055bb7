// Drives the frame meta-data record with arbitrary bytes: parse from memory
// and from a file, render both text forms, re-encode, and check that every
// block the parser takes comes back through its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "MetaData.h"

namespace {

// The trap ends the process at once, so the fuzzer keeps the input as a crash. Unlike assert, it
// stays active when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// Runs on records whose parse failed as well, so rendering must cope with whatever state a refused
// block leaves. The large buffers are static to keep them off the stack; each call overwrites
// them.
void Render(const CMetaData& record) {
  static char text[CMetaData::TEXT_SCRATCH_SIZE];
  static wchar_t wide[CMetaData::TEXT_SCRATCH_SIZE];
  const int length = record.ToString(text, sizeof(text));
  // A negative length means no text was produced, so the buffer is measured only when the length
  // is zero or more.
  Check(length < 0 || std::strlen(text) == static_cast<size_t>(length));
  const int wideLength = record.ToWideString(wide, CMetaData::TEXT_SCRATCH_SIZE);
  Check(wideLength == length);
  char small[64];
  // 64 bytes are too few for any record's text, so the call must refuse with -1 rather than cut
  // the text short.
  Check(record.ToString(small, sizeof(small)) == -1);
  char iso[40];
  record.FormatCaptureTime(iso, sizeof(iso));
}

// The values are discarded: what is tested is that each getter returns for arbitrary field
// contents, without a trap or a sanitizer report.
void Geometry(const CMetaData& record) {
  uint32_t a = 0;
  uint32_t b = 0;
  uint64_t n = 0;
  int32_t depth = 0;
  record.GetImageSize(&a, &b);
  record.GetImageSizeBinned(&a, &b);
  record.GetFrameSize(&a, &b);
  record.GetFrameSizeBinned(&a, &b);
  record.GetImagePixelCount(&n);
  record.GetImagePixelCountBinned(&n);
  record.GetFramePixelCount(&n);
  record.GetRowReferencePixelsBinned(&a, &b);
  record.GetReferenceRowsBinned(&a, &b);
  record.GetDataPixelBitDepth(&depth);
  record.GetModelDeviceType(&a);
  (void)record.GetSensorTemperature();
  (void)record.GetLatitude();
  (void)record.GetLongitude();
}

void RoundTrip(CMetaData& record) {
  // Room for the fixed block plus the record's own extra data. The expected result stays 384
  // however long that data is, so the return value does not count it.
  std::vector<uint8_t> once(CMetaData::ENCODED_LENGTH + record.GetExtra().length);
  Check(record.EncodeWithExtra(once.data(), static_cast<uint32_t>(once.size()), nullptr, 0) == 384);
  CMetaData second;
  Check(second.ParseBuffer(once.data(), static_cast<uint32_t>(once.size())) == 0);
  Check(second.IsValidMagic() == record.IsValidMagic());
  Check(second.GetExtra().length == record.GetExtra().length);
  Check(second.GetExtra().type == record.GetExtra().type);
  // The length is tested first because memcmp must not be given a null pointer, even for zero
  // bytes.
  Check(record.GetExtra().length == 0 ||
        std::memcmp(second.GetExtra().data.get(), record.GetExtra().data.get(), record.GetExtra().length) == 0);
  Render(second);
  // From the second encoding on, the record is a fixed point.
  std::vector<uint8_t> twice(once.size());
  Check(second.EncodeWithExtra(twice.data(), static_cast<uint32_t>(twice.size()), nullptr, 0) == 384);
  CMetaData third;
  Check(third.ParseBuffer(twice.data(), static_cast<uint32_t>(twice.size())) == 0);
  std::vector<uint8_t> thrice(twice.size());
  Check(third.EncodeWithExtra(thrice.data(), static_cast<uint32_t>(thrice.size()), nullptr, 0) == 384);
  // Only the second and third encodings are compared; the first may still differ from the second.
  Check(thrice == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shift binds before the comparison: 65536 bytes are still run, 65537 are not. The bound
  // also keeps the casts to uint32_t lossless.
  if (size > 1 << 16) {
    return 0;
  }
  // An exact-size heap copy, so a read past the input is caught.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) {
    std::memcpy(input.get(), data, size);
  }

  CMetaData record;
  const int parsed = record.ParseBuffer(input.get(), static_cast<uint32_t>(size));
  Render(record);
  Geometry(record);
  // Only an accepted block owes a round trip. After a refused one, the record must still encode to
  // its fixed 384 bytes.
  if (parsed == 0) {
    RoundTrip(record);
  } else {
    std::vector<uint8_t> out(CMetaData::ENCODED_LENGTH);
    Check(record.Encode(out.data(), static_cast<uint32_t>(out.size())) == 384);
  }

  if (size > 0) {
    // The stream reads straight from the heap copy, so that copy must outlive the fclose below. If
    // no stream can be opened, the file pass is skipped.
    if (std::FILE* file = fmemopen(input.get(), size, "rb")) {
      CMetaData fromFile;
      if (fromFile.ParseFile(file) == 0) {
        Render(fromFile);
        RoundTrip(fromFile);
      }
      std::fclose(file);
    }
  }
  return 0;
}
