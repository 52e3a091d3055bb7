// The frame meta-data record: the big-endian block that starts every frame a
// camera delivers, in the one in-memory form the image path works with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace kvrx {

class TextFormatter;

inline constexpr uint32_t kMetaDataPaddingSize = 1024;

// The record's fields; CMetaData resets them by assigning a fresh instance.
struct MetaDataFields {
  uint8_t MagicNumber[4]{};
  uint32_t MetadataLength{};
  uint32_t MetadataVersion{};
  char CameraModel[41]{};
  char CameraSerialNumber[25]{};
  char CaptureTimeText[31]{};
  bool CaptureTimeValid{};
  // True when CaptureFraction holds nanoseconds (the 9-digit time text); false
  // when it holds milliseconds.
  bool CaptureFractionIsNanoseconds{};
  int32_t CaptureYear{};
  int32_t CaptureMonth{};
  int32_t CaptureDay{};
  uint32_t CaptureHour{};
  uint32_t CaptureMinute{};
  uint32_t CaptureSecond{};
  uint32_t CaptureFraction{};
  uint64_t CaptureTime{};
  uint32_t SensorPixelBitDepth{};
  int32_t DataPixelBitDepth{};
  uint8_t DataZeroPoint{};
  int32_t HorizontalPixels{};
  int32_t VerticalPixels{};
  uint32_t ExposureTime{};
  int32_t SensorColdTemp{};
  int32_t SensorTemp{};
  uint32_t GlobalGain{};
  uint32_t LDRGain{};
  uint32_t HDRGain{};
  uint32_t PostRowRefPixels{};
  uint32_t PreRowRefPixels{};
  uint32_t ControlBlock{};
  bool DeadPixelCorrection{};
  bool PixelOrderedImage{};
  bool HDRMode{};
  bool LowNoise{};
  bool LowDarkCurrent{};
  bool HorzScanDirInvert{};
  bool VertScanDirInvert{};
  bool NonRowAllignedImage{};
  uint32_t HorizontalBinning{};
  uint32_t VerticalBinning{};
  uint32_t BlackLevelAdjust{};
  uint32_t BlackLevelSun{};
  int32_t ShutterOpenDelay{};
  int32_t ShutterCloseDelay{};
  int32_t IlluminStartDelay{};
  int32_t IlluminStopDelay{};
  uint32_t TrackingStartRow{};
  uint32_t TrackingStartColumn{};
  uint32_t TrackingStopRow{};
  uint32_t TrackingStopColumn{};
  uint32_t ImageStartRow{};
  uint32_t ImageStartColumn{};
  uint32_t ImageStopRow{};
  uint32_t ImageStopColumn{};
  uint32_t TrackingFramesPerImageFrame{};
  uint32_t FrameNumber{};
  uint32_t StartingExposureRow{};
  uint32_t PreReferenceRows{};
  uint32_t PostReferenceRows{};
  uint32_t NumberOfDataChannels{};
  uint8_t ReservedV1[12]{};
  uint32_t FirmwareVersion{};
  int32_t TemperatureSetPoint{};
  uint32_t CoolerDutyCycle{};
  uint32_t ControlBlock2{};
  bool BackSideIlluminated{};
  bool CorrelatedMultipleSample{};
  bool GPSLocked{};
  bool GPSError{};
  bool GlobalReset{};
  bool SensorReadQuadrantUL{};
  bool SensorReadQuadrantUR{};
  bool SensorReadQuadrantLL{};
  bool SensorReadQuadrantLR{};
  int32_t BaseTemperature{};
  int32_t FPGATemperature{};
  uint8_t ReservedWord[2]{};
  uint32_t ControlBlockTest{};
  bool TestUseShiftedAveraging{};
  bool TestIsStackedFrame{};
  bool TestIsHighFrame{};
  bool TestIsMergedFrame{};
  uint32_t TestLowGainAbsolute{};
  uint32_t TestHighGainAbsolute{};
  bool LatitudeNorth{};
  int32_t LatitudeDegrees{};
  double LatitudeMinutes{};
  bool LongitudeEast{};
  int32_t LongitudeDegrees{};
  double LongitudeMinutes{};
  uint32_t GPSLatitude{};
  uint32_t GPSLongitude{};
  char AppInfoString[13]{};
  char LibInfoString[13]{};
  uint32_t HorizontalPixelSize{};
  uint32_t VerticalPixelSize{};
  int32_t BlackLevelAdjustHigh{};
  int32_t BlackLevelSunHigh{};
  uint8_t Padding[kMetaDataPaddingSize]{};
  uint32_t V4ImageOffset{};
  uint8_t V4MetaInfo{};
  uint8_t V4PixelFormat{};
  uint8_t V4Reserved{};
  uint8_t V4OtherType{};
  uint32_t V4OtherTypeLength{};
  uint32_t V4OtherTypeOffset{};
};

}  // namespace kvrx

// The auxiliary payload that may follow a version-4 block (the vendor frame
// descriptor on the VQ path). Owned and deep-copied by the record.
class CMetaDataExtra {
 public:
  CMetaDataExtra() = default;
  CMetaDataExtra(const CMetaDataExtra& other);
  CMetaDataExtra& operator=(const CMetaDataExtra& other);
  ~CMetaDataExtra() = default;

  // All zero; the data is released (it is owned, so nothing can leak).
  void Clear();
  // Releases the data; the length becomes 0.
  void Free();
  // Replaces the data with a copy of source; a null source leaves it unchanged.
  // When the copy cannot be allocated the length becomes 0.
  void Set(const uint8_t* source, uint32_t length, uint8_t type);

  uint8_t type = 0;
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> data;
};

class CMetaData : public kvrx::MetaDataFields {
 public:
  static constexpr uint32_t V1_LENGTH = 156;
  static constexpr uint32_t V2_LENGTH = 246;
  static constexpr uint32_t V3_LENGTH = 384;
  static constexpr uint32_t ENCODED_LENGTH = 384;
  static constexpr uint32_t MAX_FILE_BLOCK_LENGTH = 1024;
  static constexpr uint32_t TIME_TEXT_LENGTH = 30;
  static constexpr uint32_t PADDING_SIZE = kvrx::kMetaDataPaddingSize;
  // Room ToWideString renders the narrow text into.
  static constexpr uint32_t TEXT_SCRATCH_SIZE = 32768;

  CMetaData();
  CMetaData(const CMetaData& other) = default;
  CMetaData& operator=(const CMetaData& other) = default;
  ~CMetaData() = default;

  void Reset();
  void SetDefaults(bool bFill);

  // 0 on success, -1 on failure. The bytes are only read.
  int ParseBuffer(const uint8_t* pBlock, uint32_t uiSize);
  // Parses the block at the start of an open raw frame file; the position is
  // left after the block.
  int ParseFile(std::FILE* pFile);

  // Writes the record as a 384-byte version-4 block; 384 or -1.
  int Encode(uint8_t* pOut, uint32_t uiSize);
  // As Encode, then the auxiliary payload right after the 384 bytes (the
  // record's own payload when pExtra is null), with V4OtherTypeOffset 0 to say
  // so; 384 or -1.
  int EncodeWithExtra(uint8_t* pOut, uint32_t uiSize, const uint8_t* pExtra, uint32_t uiExtraLength);

  bool IsValidMagic() const;
  uint32_t GetMetaDataLength() const { return MetadataLength; }
  uint32_t GetTotalLength() const { return MetadataLength + m_Extra.length; }
  // Where a raw frame's pixels start: after the block, and after the payload
  // that a version-4 block places before them (the VQ frame descriptor).
  uint64_t GetPixelOffset() const;
  // A version-4 block followed by the VQ line's frame descriptor, then the pixels.
  bool HasVendorDescriptor() const;
  const CMetaDataExtra& GetExtra() const { return m_Extra; }

  int GetModelDeviceType(uint32_t* pType) const;
  int GetDeviceType(uint32_t* pType) const { return GetModelDeviceType(pType); }

  void SetVersion(int iVersion);
  void SetPixelBitDepth(int iDepth);
  void SetImageSize(int iWidth, int iHeight);
  void SetImageArea(int iStartColumn, int iStartRow, int iWidth, int iHeight);
  void SetHDRMode(bool bEnable);
  void SetPixelOrderedImage(bool bEnable);
  void SetCameraModel(const char* pText, uint32_t uiLength);
  void SetSerialNumber(const char* pText, uint32_t uiLength);

  int GetImageSize(uint32_t* pWidth, uint32_t* pHeight) const;
  int GetImageSizeBinned(uint32_t* pWidth, uint32_t* pHeight) const;
  int GetImagePixelCount(uint64_t* pCount) const;
  int GetImagePixelCountBinned(uint64_t* pCount) const;
  int GetFrameSize(uint32_t* pWidth, uint32_t* pHeight) const;
  int GetFrameSizeBinned(uint32_t* pWidth, uint32_t* pHeight) const;
  // Binned frame width times binned frame height.
  int GetFramePixelCount(uint64_t* pCount) const;
  int GetRowReferencePixelsBinned(uint32_t* pPre, uint32_t* pPost) const;
  int GetReferenceRowsBinned(uint32_t* pPre, uint32_t* pPost) const;
  int GetDataPixelBitDepth(int32_t* pDepth) const;
  double GetSensorTemperature() const;
  double GetLatitude() const;
  double GetLongitude() const;
  // ISO form with milliseconds ("2024-02-15T10:20:30.005"); 0, or -1 when the
  // buffer is null or too small (the text is then cut).
  int FormatCaptureTime(char* pText, uint32_t uiSize) const;

  // The text form; the number of characters written, or -1 when it does not fit.
  int ToString(char* pText, uint32_t uiSize) const;
  // The text form widened byte for byte; the length, or -1 when it does not fit
  // in uiCount characters (the buffer then holds the text cut short).
  int ToWideString(wchar_t* pText, uint32_t uiCount) const;

 private:
  void ReadHeader(const uint8_t* pBlock, uint32_t uiSize);
  // Decodes the fields of the block's version from the first uiBlockSize bytes;
  // a version-4 payload is looked for within the first uiBufferSize bytes.
  int DecodeBlock(const uint8_t* pBlock, uint32_t uiBlockSize, uint64_t uiBufferSize);
  void TakePayload(const uint8_t* pBlock, uint64_t uiBufferSize);
  void DeriveV1TimeOfDay();
  void ApplyReferencePixelDefaults();
  void FormatV1TimeText();
  void FormatCaptureTimeText(char* pText, uint32_t uiSize) const;
  void RenderText(kvrx::TextFormatter& out) const;
  // The text form into the buffer, nothing after its terminator touched; the
  // length, or -1 when it does not fit.
  int RenderTo(char* pText, uint32_t uiSize) const;
  void RenderV1(kvrx::TextFormatter& out) const;
  void RenderV2V3(kvrx::TextFormatter& out, bool bV3) const;
  void RenderPadding(kvrx::TextFormatter& out, uint32_t uiCount) const;
  uint32_t FractionMilliseconds() const;
  uint32_t FractionNanoseconds() const;

  CMetaDataExtra m_Extra;
};
