/*
 * Produces the calibration block a new camera carries in its non-volatile storage. A device type
 * selects a factory function through the sensor table, that function fills a MergeCalibration, and
 * EncodeMergeBlock writes it out big-endian in the layout its version asks for. Devices without a
 * factory function get version 0, which encodes to no bytes.
 */
#include "kvrxsim/NvContents.h"

#include "Wire.h"
#include "kvrxsim/Models.h"

namespace kvrxsim {
namespace {

using wire::AppendBE16;

// The cast keeps the two's complement bits, so -1000 is written as 0xFC18.
void AppendS16(std::vector<uint8_t>& out, int16_t v) { AppendBE16(out, static_cast<uint16_t>(v)); }

void AppendConversions(std::vector<uint8_t>& out, const std::vector<GainConversion>& list) {
  // Six bytes an entry, with no count of their own: a reader needs the counts in the block header
  // to find where each list ends.
  for (const GainConversion& c : list) {
    AppendBE16(out, c.deviceIndex);
    wire::AppendBE32(out, c.value10000);
  }
}

void AppendTemperatures(std::vector<uint8_t>& out, const MergeRecord& r) {
  // Temperature and threshold alternate, three pairs in 12 bytes.
  for (int i = 0; i < 3; ++i) {
    AppendS16(out, r.temperature100[i]);
    AppendS16(out, r.threshold[i]);
  }
}

// Version 1 records, and version 2 gain-pair records: no ratio, no aux levels.
void AppendShortRecord(std::vector<uint8_t>& out, const MergeRecord& r) {
  // 16 bytes in all: two indices, then the 12 temperature bytes.
  AppendBE16(out, r.hdrIndex);
  AppendBE16(out, r.ldrIndex);
  AppendTemperatures(out, r);
}

void AppendRecord(std::vector<uint8_t>& out, const MergeRecord& r, uint16_t version, bool defaultRecord) {
  switch (version) {
    case 1:
      AppendShortRecord(out, r);
      return;
    case 2:
      // In version 2 the two record kinds differ in size: a gain pair takes 16 bytes, a default
      // record 20 because of its ratio. Both take 16 in version 1.
      if (!defaultRecord) {
        AppendShortRecord(out, r);
        return;
      }
      AppendBE16(out, r.hdrIndex);
      AppendBE16(out, r.ldrIndex);
      wire::AppendBE32(out, r.ratio1000);
      AppendTemperatures(out, r);
      return;
    default:
      // The extra field comes first, so version 4 shifts the whole version 3 record by two bytes,
      // from 24 to 26 in size.
      if (version >= 4) AppendBE16(out, r.highGainLimit);
      AppendBE16(out, r.auxLevel1);
      AppendBE16(out, r.auxLevel2);
      AppendBE16(out, r.hdrIndex);
      AppendBE16(out, r.ldrIndex);
      wire::AppendBE32(out, r.ratio1000);
      AppendTemperatures(out, r);
      return;
  }
}

}  // namespace

// Each model's figures differ from the others' and from the built-in ones a
// host falls back to, so a host that reads the wrong entry shows it. Every
// model uses another block version, so each record layout is on some camera.
MergeCalibration GSense400Calibration() {
  MergeCalibration c{1, 1150, 1200, 38500, 39000, {}, {}, {}, {}};
  c.hdr = {{0, 76500}, {3, 10950}};
  c.ldr = {{0, 481000}, {3, 87000}, {7, 48800}};
  c.pairs = {{0, 0, 0, 0, 0, 0, {-1000, 500, 2000}, {4700, 4900, 5100}},
             {0, 0, 0, 3, 3, 0, {-1500, 0, 2500}, {4650, 4850, 5050}}};
  c.defaults = {{0, 0, 0, 7, 7, 0, {-500, 1000, 2200}, {4750, 4950, 5150}}};
  return c;
}

// Indices below 26 so that the front- and back-side tables both find them.
MergeCalibration GSense2020Calibration() {
  MergeCalibration c{2, 1050, 1080, 41250, 40500, {}, {}, {}, {}};
  c.hdr = {{25, 9125}, {12, 15000}};
  c.ldr = {{25, 205000}, {12, 140000}, {3, 221250}};
  c.pairs = {{0, 0, 0, 25, 25, 0, {-800, 600, 2100}, {4600, 4800, 5000}}};
  // A version-2 default record's last threshold is read unsigned: 64000.
  c.defaults = {{0, 0, 0, 12, 12, 37250, {-1200, 400, 1900}, {4550, 4750, -1536}}};
  return c;
}

MergeCalibration GSense4040Calibration() {
  MergeCalibration c{3, 1120, 1130, 42000, 40750, {}, {}, {}, {}};
  c.hdr = {{62, 8406}, {49, 98750}};
  c.ldr = {{25, 193750}, {49, 105000}, {62, 72500}, {63, 81250}};
  c.pairs = {{0, 15700, 15600, 62, 25, 23050, {-900, 700, 2300}, {4820, 5020, 5220}},
             {0, 15710, 15610, 49, 49, 1063, {-950, 650, 2250}, {4810, 5010, 5210}}};
  c.defaults = {{0, 15720, 15620, 62, 63, 9666, {-1000, 500, 2000}, {4800, 5000, 5200}}};
  return c;
}

MergeCalibration GSense6060Calibration() {
  MergeCalibration c{4, 1250, 1300, 14500, 14320, {}, {}, {}, {}};
  c.hdr = {{3, 127500}, {21, 31000}, {33, 20625}, {37, 25625}};
  c.ldr = {{3, 130000}, {21, 35000}, {33, 22500}, {37, 361250}};
  c.pairs = {{3700, 15740, 15650, 37, 3, 14097, {-1100, 450, 2050}, {4780, 4980, 5180}},
             {3650, 15730, 15640, 33, 21, 1697, {-1050, 550, 2150}, {4790, 4990, 5190}}};
  c.defaults = {{3750, 15760, 15660, 37, 37, 14098, {-1000, 500, 2000}, {4770, 4970, 5170}}};
  return c;
}

MergeCalibration FactoryCalibration(uint32_t deviceType) {
  // The pointer is null for sensors without a calibration, including unknown device types, which
  // get the plain sensor.
  const auto calibration = SensorFor(deviceType).factoryCalibration;
  return calibration != nullptr ? calibration() : MergeCalibration{0, 0, 0, 0, 0, {}, {}, {}, {}};
}

std::vector<uint8_t> EncodeMergeBlock(const MergeCalibration& c) {
  if (c.version == 0) return {};
  std::vector<uint8_t> out;
  wire::AppendBE32(out, kMergeBlockMagic);
  AppendBE16(out, 0);  // length, set below
  AppendBE16(out, c.version);
  wire::AppendBE32(out, c.ratio1_1000);
  wire::AppendBE32(out, c.ratio2_1000);
  wire::AppendBE32(out, c.defaultRatio1000);
  wire::AppendBE32(out, c.fallbackRatio1000);
  // The counts are 16-bit, as is the block length, so the whole block must stay below 65536 bytes.
  AppendBE16(out, static_cast<uint16_t>(c.hdr.size()));
  AppendBE16(out, static_cast<uint16_t>(c.ldr.size()));
  AppendBE16(out, static_cast<uint16_t>(c.pairs.size()));
  AppendBE16(out, static_cast<uint16_t>(c.defaults.size()));
  AppendConversions(out, c.hdr);
  AppendConversions(out, c.ldr);
  for (const MergeRecord& r : c.pairs) AppendRecord(out, r, c.version, false);
  for (const MergeRecord& r : c.defaults) AppendRecord(out, r, c.version, true);
  // The length covers the whole block with its magic, and sits at offset 4 behind that. For the
  // GSENSE400: a 32-byte header, five conversions of 6 bytes and three records of 16 make 110.
  wire::PutBE16(out.data() + 4, static_cast<uint16_t>(out.size()));
  return out;
}

std::vector<uint8_t> FactoryNvContents(uint32_t deviceType) { return EncodeMergeBlock(FactoryCalibration(deviceType)); }

}  // namespace kvrxsim
