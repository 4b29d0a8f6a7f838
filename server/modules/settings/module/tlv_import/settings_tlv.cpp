/*
 * Turns the bytes of a settings file into a SettingsTlvResult in two stages.
 * ParseSettingsTlvContent checks the header, finds or builds the container frame, and hands its
 * contents to parseSettingsContainer, which sends each top-level record to the parser for its tag.
 * Scan does the walking for nearly all of them, and the values are views into the input until they
 * are decoded. Diameters and the Z offset go straight into the result, so a later record replaces
 * an earlier one. Alignment records are first gathered per nozzle and settled by takeAlignments
 * once the whole container has been read.
 */
#include "server/modules/settings/module/tlv_import/settings_tlv.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "server/core/modframe/log.h"
#include "server/core/tlv/tlv.h"

namespace varnod::modules::settings::tlv_import {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kTagContainer = 11;
constexpr std::uint16_t kTagNozzle0Config = 1012;
constexpr std::uint16_t kTagNozzle1Config = 1013;
// Found inside the records 1012, 1013 and 1138. In the first two the outer tag tells the nozzle,
// in the last a heater id beside it does.
constexpr std::uint16_t kTagNozzleDiameter = 1015;
constexpr std::uint16_t kTagDistanceOX = 1088;
constexpr std::uint16_t kTagDistanceOY = 1089;
constexpr std::uint16_t kTagDistanceOZ = 1090;
constexpr std::uint16_t kTagCleanerDeltaOX = 1092;
constexpr std::uint16_t kTagCleanerDeltaOY = 1093;
constexpr std::uint16_t kTagZOffset = 1135;
constexpr std::uint16_t kTagNozzleParamConfig = 1138;
constexpr std::uint16_t kTagLightingChannel = 1139;
constexpr std::uint16_t kTagHeaterId = 1143;
// Used on two levels: for the array in the container and for each wrapped record inside that
// array.
constexpr std::uint16_t kTagAlignmentArray = 1151;

// Little-endian: the bytes F4 03 give 0x03F4, which is 1012. There is no bounds check, so the
// caller must know that at + 1 lies inside b.
std::uint16_t U16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
// Each byte is widened before the shift. As a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
std::uint32_t U32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Only a view of b's memory, for the %X log arguments; the cast does not copy the bytes.
common::FmtArg Raw(Bytes b) {
  return common::FmtArg::Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The default argument is evaluated at the call, so a line logged without a second argument
// carries the caller's position and not this function's.
void Log(std::string text, std::source_location where = std::source_location::current()) {
  modframe::LogLine(text, where);
}

// One record as Scan hands it out. The value points into the scanned buffer and must not be kept
// longer than that buffer.
struct Record {
  std::uint16_t tag;
  std::uint16_t length;
  Bytes value;
  std::size_t offset;  // of the record's head within the scanned bytes
};

// Walks a sequence of records. `on_record` returns false to stop; a record whose
// declared length runs past the end goes to `on_truncated` (tag, length, bytes left
// after its head) and ends the walk, as do fewer than four bytes.
void Scan(Bytes data, const std::function<bool(const Record&)>& on_record,
          const std::function<void(std::uint16_t, std::uint16_t, std::size_t)>& on_truncated = nullptr) {
  std::size_t off = 0;
  // The unsigned subtraction cannot wrap: off grows only by a head and a length already checked
  // against the bytes left, so it never passes data.size(). Empty data ends the walk at once.
  while (data.size() - off >= 4) {
    const std::uint16_t tag = U16(data, off);
    const std::uint16_t length = U16(data, off + 2);
    const std::size_t left = data.size() - off - 4;
    if (length > left) {
      if (on_truncated) on_truncated(tag, length, left);
      return;
    }
    if (!on_record({tag, length, data.subspan(off + 4, length), off})) return;
    // Even a record of length 0 moves on by its four-byte head, so the loop ends. A float record
    // of length 4 moves it by 8.
    off += 4 + static_cast<std::size_t>(length);
  }
}

// A failed parse goes back to the caller as the error. Widening keeps the float's exact value, so
// 0.4f does not equal the double 0.4.
common::Result<double> DecodeFloat(Bytes value) {
  auto v = TRY(tlv::ParseTlvValue(value, tlv::TypeFloat));
  return static_cast<double>(std::get<float>(v));
}

// Gives a number from 0 to 65535, which the callers use as the map key unchanged.
common::Result<int> DecodeHeaterId(Bytes value) {
  auto v = TRY(tlv::ParseTlvValue(value, tlv::TypeUint16));
  return static_cast<int>(std::get<std::uint16_t>(v));
}

// Writes the nested records to the log and nothing else; no value from them reaches the result.
void logTlvFields(Bytes value, const std::string& label) {
  Log(common::Sprintf("%s: nested bytes=%d", label, value.size()));
  Scan(
      value,
      [&](const Record& r) {
        Log(common::Sprintf("%s: field: tag=%d length=%d raw=%X", label, r.tag, r.length, Raw(r.value)));
        return true;
      },
      [&](std::uint16_t tag, std::uint16_t length, std::size_t left) {
        Log(common::Sprintf("%s: truncated field: tag=%d length=%d remaining=%d", label, tag, length, left));
      });
}

// Reads the configuration of a nozzle that the outer tag has already named. If several diameters
// decode, the last one stays.
void parseNozzleConfig(Bytes value, int nozzle, SettingsTlvResult& result) {
  Log(common::Sprintf("[SettingsTLV] nozzle config: nozzle=%d bytes=%d", nozzle, value.size()));
  Scan(
      value,
      [&](const Record& r) {
        if (r.tag != kTagNozzleDiameter) {
          Log(common::Sprintf("[SettingsTLV] nozzle config field: nozzle=%d tag=%d length=%d ignored", nozzle, r.tag,
                              r.length));
          return true;
        }
        auto d = DecodeFloat(r.value);
        if (!d) {
          Log(common::Sprintf("[SettingsTLV] nozzle diameter parse failed: nozzle=%d tag=%d length=%d error=%s",
                              nozzle, r.tag, r.length, d.error().Message()));
          // Stops the walk, so a readable diameter after a damaged one is not taken. One stored
          // before it remains.
          return false;
        }
        result.NozzleDiameters[nozzle] = *d;
        Log(common::Sprintf("[SettingsTLV] parsed nozzle diameter: nozzle=%d diameter=%.6f", nozzle, *d));
        return true;
      },
      [&](std::uint16_t tag, std::uint16_t length, std::size_t left) {
        Log(common::Sprintf("[SettingsTLV] nozzle config truncated: nozzle=%d tag=%d length=%d remaining=%d", nozzle,
                            tag, length, left));
      });
}

// Walks the same bytes more than once, because the heater id may come after the diameter it
// belongs to. With 1015 = 0.8 followed by 1143 = 1, the first walk finds nozzle 1 and the last one
// stores 0.8 under it.
void parseNozzleParamConfig(Bytes value, SettingsTlvResult& result) {
  Log(common::Sprintf("[SettingsTLV] nozzle param config (tag 1138): bytes=%d raw=%X", value.size(), Raw(value)));
  int nozzle = 0;
  bool resolved = false;
  Scan(value, [&](const Record& r) {
    if (r.tag == kTagHeaterId) {
      // An id that does not decode changes nothing here, so one readable id is enough. Of several
      // readable ones the last counts.
      if (auto id = DecodeHeaterId(r.value)) {
        nozzle = *id;
        resolved = true;
      }
    }
    return true;
  });
  Log(common::Sprintf("[SettingsTLV] nozzle param config: resolved nozzle=%d", nozzle));
  if (!resolved) {
    // Whose diameter it is cannot be told.
    bool has_diameter = false;
    Scan(value, [&](const Record& r) {
      has_diameter = has_diameter || r.tag == kTagNozzleDiameter;
      return true;
    });
    Log("[SettingsTLV] nozzle param config without a readable heater id, skipped");
    // Named for the caller only when a diameter was really present; a record without one loses no
    // calibration value.
    if (has_diameter) result.Skipped.push_back("a nozzle diameter without a readable heater id");
    return;
  }
  Scan(
      value,
      [&](const Record& r) {
        if (r.tag == kTagNozzleDiameter) {
          auto d = DecodeFloat(r.value);
          if (!d) {
            Log(common::Sprintf("[SettingsTLV] nozzle diameter parse failed: nozzle=%d tag=%d length=%d error=%s",
                                nozzle, r.tag, r.length, d.error().Message()));
            // Goes on to the next field, unlike parseNozzleConfig, so a later readable diameter in
            // this record is still stored.
            return true;
          }
          // Replaces a diameter already stored for this nozzle by an earlier record. If 1013 gave
          // nozzle 1 the value 0.6 and this record says 0.8, 0.8 remains.
          result.NozzleDiameters[nozzle] = *d;
          Log(common::Sprintf("[SettingsTLV] parsed nozzle diameter (diagnostic): nozzle=%d diameter=%.6f", nozzle,
                              *d));
        } else if (r.tag == kTagHeaterId) {
          Log(common::Sprintf("[SettingsTLV] nozzle param field: nozzle=%d tag=%d (heater id) length=%d value=%d",
                              nozzle, r.tag, r.length, nozzle));
        } else {
          Log(common::Sprintf("[SettingsTLV] nozzle param field: nozzle=%d tag=%d length=%d raw=%X ignored", nozzle,
                              r.tag, r.length, Raw(r.value)));
        }
        return true;
      },
      [&](std::uint16_t tag, std::uint16_t length, std::size_t left) {
        Log(common::Sprintf("[SettingsTLV] nozzle param config truncated: nozzle=%d tag=%d length=%d remaining=%d",
                            nozzle, tag, length, left));
      });
}

// One alignment record as read, before the records of the file are set against each
// other.
struct Alignment {
  // The flags tell a value of 0 that was read from a field that was absent, since both leave 0 in
  // the numbers.
  bool has_xy = false, has_z = false, has_cleaner = false;
  double ox = 0, oy = 0, oz = 0, cx = 0, cy = 0;
  // The same fields with the same bits (a value that is not a number equals itself).
  bool Same(const Alignment& o) const {
    // Comparing bits also means that 0.0 and -0.0 count as different, though == would call them
    // equal.
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    return has_xy == o.has_xy && has_z == o.has_z && has_cleaner == o.has_cleaner && bits(ox) == bits(o.ox) &&
           bits(oy) == bits(o.oy) && bits(oz) == bits(o.oz) && bits(cx) == bits(o.cx) && bits(cy) == bits(o.cy);
  }
};
using Alignments = std::map<int, std::vector<Alignment>>;

// Reads one record into locals and appends it to the alignments under its heater id. The result
// gets only a Skipped entry from here, because whether the values may be used depends on the other
// records for that nozzle.
void parseNozzleAlignmentRecord(Bytes value, SettingsTlvResult& result, Alignments& alignments) {
  Log(common::Sprintf("[SettingsTLV] alignment record: bytes=%d raw=%X", value.size(), Raw(value)));
  int key = 0;
  bool id_present = false, id_damaged = false, has_xy = false, has_z = false, has_cleaner = false;
  double ox = 0, oy = 0, oz = 0, cx = 0, cy = 0;
  Scan(
      value,
      [&](const Record& r) {
        // Stays null for tags that hold no coordinate, which sends them on to the heater id and
        // ignored branches below.
        double* target = nullptr;
        const char* label = nullptr;
        switch (r.tag) {
          case kTagDistanceOX: target = &ox, label = "(distance OX)"; break;
          case kTagDistanceOY: target = &oy, label = "(distance OY)"; break;
          case kTagDistanceOZ: target = &oz, label = "(distance OZ)"; break;
          case kTagCleanerDeltaOX: target = &cx, label = "(cleaner delta OX)"; break;
          case kTagCleanerDeltaOY: target = &cy, label = "(cleaner delta OY)"; break;
          default: break;
        }
        if (target != nullptr) {
          auto v = DecodeFloat(r.value);
          // The flag is set only after a successful decode, so a damaged field counts as absent
          // and the remaining fields are still read.
          if (!v) return true;
          *target = *v;
          if (r.tag == kTagDistanceOX || r.tag == kTagDistanceOY) has_xy = true;
          if (r.tag == kTagDistanceOZ) has_z = true;
          if (r.tag == kTagCleanerDeltaOX || r.tag == kTagCleanerDeltaOY) has_cleaner = true;
          Log(common::Sprintf("[SettingsTLV] alignment field: tag=%d %s length=%d value=%.6f", r.tag, label, r.length,
                              *v));
        } else if (r.tag == kTagHeaterId) {
          if (auto id = DecodeHeaterId(r.value)) {
            key = *id;
            id_present = true;
          } else {
            // Never cleared again: one damaged id rejects the record even if another id in it can
            // be read.
            id_damaged = true;
          }
          Log(common::Sprintf("[SettingsTLV] alignment field: tag=%d (heater id) length=%d value=%d", r.tag, r.length,
                              key));
        } else {
          Log(common::Sprintf("[SettingsTLV] alignment field: tag=%d length=%d raw=%X ignored", r.tag, r.length,
                              Raw(r.value)));
        }
        return true;
      },
      [&](std::uint16_t tag, std::uint16_t length, std::size_t left) {
        Log(common::Sprintf("[SettingsTLV] alignment record truncated: tag=%d length=%d remaining=%d", tag, length,
                            left));
      });
  // Logged before the checks below, so these lines also show records that are then left out, and a
  // 0 in them may stand for a field that was not there.
  Log(common::Sprintf(
      "[SettingsTLV] alignment record summary: nozzle=%d id_present=%t ox=%.6f oy=%.6f has_xy=%t tool_z=%.6f "
      "cleaner_xy=(%.6f, %.6f)",
      key, id_present, ox, oy, has_xy, oz, cx, cy));
  Log(common::Sprintf("[SettingsTLV] parsed nozzle alignment: nozzle=%d xy=(%.6f, %.6f)", key, ox, oy));
  Log(common::Sprintf("[SettingsTLV] parsed nozzle z offset: nozzle=%d value=%.6f", key, oz));
  Log(common::Sprintf("[SettingsTLV] parsed cleaner alignment: cleaner=%d xy=(%.6f, %.6f)", key, cx, cy));
  // Comes before the id check, so a record with no values is dropped without an entry in Skipped,
  // whatever its id.
  if (!has_xy && !has_z && !has_cleaner) return;
  if (!id_present || id_damaged) {
    // Taken as nozzle 0's, it would overwrite that nozzle's calibration with another's.
    const std::string what = id_damaged ? "a damaged heater id" : "no heater id";
    Log(common::Sprintf("[SettingsTLV] alignment record with %s, skipped", what));
    result.Skipped.push_back(common::Sprintf("an alignment record with %s (X %.6f, Y %.6f, Z %.6f)", what, ox, oy, oz));
    return;
  }
  // The values are matched by position and must follow the order in which Alignment declares its
  // members.
  alignments[key].push_back({has_xy, has_z, has_cleaner, ox, oy, oz, cx, cy});
}

// Each nozzle's alignment, when the file gives it once (or the same more than once). Two
// that differ leave the nozzle's stored alignment as it is: the file does not say which
// is right.
void takeAlignments(const Alignments& alignments, SettingsTlvResult& result) {
  for (const auto& [key, records] : alignments) {
    // A key exists only because a record was pushed under it, so the vector is never empty and
    // front() is valid.
    const Alignment& a = records.front();
    // Comparing with the first record is enough, since records that all equal it also equal each
    // other. One that differs rejects the nozzle's whole set, including the first; other nozzles
    // are not affected.
    if (std::any_of(records.begin() + 1, records.end(), [&](const Alignment& other) { return !a.Same(other); })) {
      Log(common::Sprintf("[SettingsTLV] %d differing alignment records for nozzle=%d, skipped", records.size(), key));
      result.Skipped.push_back(common::Sprintf("%d differing alignment records for tool %d", records.size(), key));
      continue;
    }
    // A record with only some of the fields must not zero the others' stored values.
    if (a.has_xy) result.XYOffsets[key] = {a.ox, a.oy};
    if (a.has_z) result.ToolZOffsets[key] = a.oz;
    if (a.has_cleaner) result.CleanerXYOffsets[key] = {a.cx, a.cy};
  }
}

// Accepts both layouts of the array: records each wrapped in a 1151 head, or the fields placed
// directly in it.
void parseNozzlesCoordCorrectArray(Bytes value, SettingsTlvResult& result, Alignments& alignments) {
  Log(common::Sprintf("[SettingsTLV] parsing nozzle/cleaner alignment record: bytes=%d raw=%X", value.size(),
                      Raw(value)));
  std::size_t off = 0;
  while (value.size() - off >= 4) {
    const std::uint16_t tag = U16(value, off);
    const std::uint16_t length = U16(value, off + 2);
    // Tested at each position, so bare fields may also follow wrapped records. All bytes from
    // there to the end are then read as one record.
    if (tag != kTagAlignmentArray) {
      // The alignment fields themselves, not wrapped in records of their own.
      parseNozzleAlignmentRecord(value.subspan(off), result, alignments);
      return;
    }
    if (length > value.size() - off - 4) return;
    parseNozzleAlignmentRecord(value.subspan(off + 4, length), result, alignments);
    off += 4 + static_cast<std::size_t>(length);
  }
}

// Goes through the container once, in file order. The alignments live outside the walk because
// records for one nozzle may sit in separate 1151 arrays.
SettingsTlvResult parseSettingsContainer(Bytes value) {
  Log(common::Sprintf("[SettingsTLV] settings container parse start: bytes=%d", value.size()));
  SettingsTlvResult result;
  Alignments alignments;
  Scan(value, [&](const Record& r) {
    Log(common::Sprintf("[SettingsTLV] top-level field: tag=%d length=%d raw=%X", r.tag, r.length, Raw(r.value)));
    switch (r.tag) {
      case kTagNozzle0Config:
        parseNozzleConfig(r.value, 0, result);
        break;
      case kTagNozzle1Config:
        parseNozzleConfig(r.value, 1, result);
        break;
      case kTagZOffset:
        if (auto z = DecodeFloat(r.value)) {
          result.ZOffset = *z;
          // Set only when the value decodes, so the caller can tell a real offset of 0 from a
          // missing one.
          result.HasZOffset = true;
          Log(common::Sprintf("[SettingsTLV] parsed z offset: %.6f", *z));
        } else {
          Log(common::Sprintf("[SettingsTLV] z offset parse failed: tag=%d length=%d error=%s", r.tag, r.length,
                              z.error().Message()));
        }
        break;
      case kTagNozzleParamConfig:
        parseNozzleParamConfig(r.value, result);
        break;
      case kTagLightingChannel:
        logTlvFields(r.value, "[SettingsTLV] lighting channel");
        break;
      case kTagAlignmentArray:
        parseNozzlesCoordCorrectArray(r.value, result, alignments);
        break;
      default:
        Log(common::Sprintf("[SettingsTLV] ignored top-level tag: tag=%d length=%d", r.tag, r.length));
        break;
    }
    return true;
  });
  // Must wait until the walk is over: only then is it known whether a nozzle's records agree. The
  // counts logged below depend on it too.
  takeAlignments(alignments, result);
  Log(common::Sprintf(
      "[SettingsTLV] parse result: nozzle_diameters=%d xy_offsets=%d tool_z_offsets=%d cleaner_xy_offsets=%d",
      result.NozzleDiameters.size(), result.XYOffsets.size(), result.ToolZOffsets.size(),
      result.CleanerXYOffsets.size()));
  return result;
}

}  // namespace

// Record fields in this order make %v print the point {1, 2} as {1 2}.
common::FmtArg ToFmtArg(const Point2D& p) {
  return common::FmtArg::Record("tlv_import.Point2D", {{"X", p.X}, {"Y", p.Y}});
}

// Checks from the outside in, each step making the reads of the next one valid: header size,
// signature, first tag, container head, container length. Past these the parse succeeds, even if
// no known value is found.
common::Result<SettingsTlvResult> ParseSettingsTlvContent(std::span<const std::uint8_t> content) {
  Log(common::Sprintf("[SettingsTLV] parse start: raw_bytes=%d header_bytes=%d", content.size(),
                      kSettingsTlvHeaderSize));
  // Covers the fixed-offset reads below. The furthest, two bytes at 86, ends exactly at byte 88.
  if (content.size() < kSettingsTlvHeaderSize) {
    return common::Fail(common::Errorf(
        kSettingsTlvError, "TLV config data is too short to contain a valid header (got %d bytes, need at least %d)",
        content.size(), kSettingsTlvHeaderSize));
  }
  const std::uint32_t signature = U32(content, 0);
  Log(common::Sprintf("[SettingsTLV] header: signature=0x%08X version=%d flags=%d payload_size_field=%d crc16=0x%04X",
                      signature, U16(content, 4), U16(content, 6), U32(content, 82), U16(content, 86)));
  if (signature != kSettingsTlvSignature) {
    return common::Fail(common::Errorf(kSettingsTlvError, "invalid TLV config signature: got 0x%08X, expected 0x%08X",
                                       signature, kSettingsTlvSignature));
  }

  const Bytes payload = content.subspan(kSettingsTlvHeaderSize);
  if (payload.size() < 2) return common::Fail(kSettingsTlvError, "TLV data after header is too short to read first tag");
  const std::uint16_t payload_first_tag = U16(payload, 0);
  Bytes container;
  // Declared out here because container may become a view of it, and must still be valid when the
  // records are parsed.
  std::vector<std::uint8_t> framed;
  std::uint16_t first_tag = kTagContainer;
  if (payload_first_tag == kTagContainer) {
    container = payload;
  } else if (payload.size() >= 6 && U16(payload, 4) == kTagContainer) {
    container = payload.subspan(4);
  } else {
    // Bare records: frame them as the container. A 16-bit length holds at most 65535
    // bytes; what lies beyond is not read, as after any container.
    const std::size_t length = std::min<std::size_t>(payload.size(), 0xFFFF);
    // Builds a little-endian head: 300 bytes of records give 0B 00 2C 01. The container tag fits
    // in one byte, so the second is 0.
    framed = {static_cast<std::uint8_t>(kTagContainer), 0, static_cast<std::uint8_t>(length & 0xFF),
              static_cast<std::uint8_t>(length >> 8)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    container = framed;
    // Serves the log line only, which then shows the file's own first tag and not that of the
    // frame built here.
    first_tag = payload_first_tag;
  }
  // Reached with two or three bytes, for example 0B 00 01, where the tag is there but the length
  // is not complete.
  if (container.size() < 4) return common::Fail(kSettingsTlvError, "TLV data too short to read container tag and length");
  const std::uint16_t tag = U16(container, 0);
  const std::uint16_t declared = U16(container, 2);
  // The subtraction is valid because at least four bytes were just confirmed. A declared 200 with
  // 100 bytes present fails here, while a shorter declaration passes.
  if (declared > container.size() - 4) {
    return common::Fail(kSettingsTlvError, "TLV container length exceeds available data");
  }
  Log(common::Sprintf("[SettingsTLV] container: tag=%d declared_bytes=%d actual_bytes=%d first_tag=%d", tag, declared,
                      declared, first_tag));
  // Bytes past the declared length are cut off, so a second Z offset after the container is not
  // seen. The result owns its numbers and strings, so it outlives the framed buffer.
  return parseSettingsContainer(container.subspan(4, declared));
}

}  // namespace varnod::modules::settings::tlv_import
