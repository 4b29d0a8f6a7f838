#include "server/modules/metadata_analyzer/module/header_tags.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::metadata_analyzer {

namespace {

using gcode_handling::CommandToGcode;
using gcode_handling::ExtractCommand;
using gcode_handling::GCode;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A whole decimal integer, optionally signed.
std::optional<std::int64_t> Integer(std::string_view text) {
  auto v = gcode_handling::ParseDecimalInt(text, 64);
  if (!v) return std::nullopt;
  return *v;
}

// A decimal number. The infinities and not-a-number are refused: the record is written
// as JSON, which has no text for them, so one such tag would make every answer and the
// cache of the job fail.
std::optional<double> Number(std::string_view text) {
  auto v = gcode_handling::ParseFiniteFloat(text);
  if (!v) return std::nullopt;
  return *v;
}

constexpr std::array<std::string_view, 10> kPrinterModels = {
    "MERIDAN_K",      "MERIDAN_K_PRO",     "MERIDAN_KM",   "MERIDAN_KM_PRO",   "MERIDAN_KM_PRO_HT",
    "MERIDAN_VELMAR_CL", "MERIDAN_S2_K", "MERIDAN_S2_K_PRO", "MERIDAN_S2_KM", "MERIDAN_S2_KM_PRO"};

constexpr std::string_view kShadowTag = ";FirstLayerShadow";

MeridanMetadata& Part(GCodeMetadata& m) {
  if (!m.Meridan) m.Meridan.emplace();
  return *m.Meridan;
}

template <typename T>
void AddOnce(std::optional<std::vector<T>>& list, const T& value) {
  if (list && std::find(list->begin(), list->end(), value) != list->end()) return;
  if (!list) list.emplace();
  list->push_back(value);
}

template <typename T>
void Append(std::optional<std::vector<T>>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

bool ModelCode(std::string_view line, GCodeMetadata& m) {
  if (line.empty() || line.front() != ';') return false;
  const std::string_view code = line.substr(1);
  if (std::find(kPrinterModels.begin(), kPrinterModels.end(), code) == kPrinterModels.end()) return false;
  const bool known = m.Meridan && m.Meridan->CompatiblePrinters &&
                     std::find(m.Meridan->CompatiblePrinters->begin(), m.Meridan->CompatiblePrinters->end(), code) !=
                         m.Meridan->CompatiblePrinters->end();
  if (!known) AddOnce(Part(m).CompatiblePrinters, MeridanPrinterType(code));
  return true;
}

// The points of a shadow line, or nothing when the words do not form a valid list.
std::optional<std::vector<geometry::Point2D>> ShadowPoints(std::string_view rest) {
  const std::vector<std::string_view> words = Fields(rest);
  if (words.size() < 6 || words.size() % 2 != 0) return std::nullopt;
  std::vector<geometry::Point2D> points;
  points.reserve(words.size() / 2);
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view x = words[i], y = words[i + 1];
    if (x.size() < 2 || (x[0] != 'X' && x[0] != 'x') || y.size() < 2 || (y[0] != 'Y' && y[0] != 'y')) {
      return std::nullopt;
    }
    const auto px = Number(x.substr(1)), py = Number(y.substr(1));
    if (!px || !py) return std::nullopt;
    points.push_back({*px, *py});
  }
  return points;
}

// The parameter `key` of a command line read as an integer or a number.
std::optional<std::int64_t> IntParam(const GCode& g, std::string_view key) {
  const std::string* v = g.Param(key);
  return v ? Integer(*v) : std::nullopt;
}
std::optional<double> NumberParam(const GCode& g, std::string_view key) {
  const std::string* v = g.Param(key);
  return v ? Number(*v) : std::nullopt;
}

void LineSpeed(const GCode& g, GCodeMetadata& m) {
  const auto s = IntParam(g, "S"), p = IntParam(g, "P");
  const auto v = NumberParam(g, "V"), a = NumberParam(g, "A"), j = NumberParam(g, "J");
  if (!s || !p || !v || !a || !j) return;
  Append(Part(m).LineSpeedMap, MeridanLineSpeed{*s, *p, *v, *a, *j});
}

void ToolStatistics(const GCode& g, GCodeMetadata& m) {
  const auto t = IntParam(g, "T"), r = IntParam(g, "R"), z = IntParam(g, "Z"), e = IntParam(g, "E");
  if (!t || !r || !z || !e) return;
  Append(Part(m).ToolStatistics, MeridanToolStatistics{*t, *r, *z, *e});
}

void PresetPrintTime(const GCode& g, GCodeMetadata& m) {
  const auto t = IntParam(g, "T"), s = IntParam(g, "S");
  const auto p = NumberParam(g, "P");
  if (!t || !s || !p) return;
  Append(Part(m).PresetPrintTimes, MeridanPresetPrintTime{*t, *s, *p});
}

// Sets one field of the maker's part. A value equal to what the field holds changes
// nothing, so it does not make the part exist either.
template <typename T>
void SetField(GCodeMetadata& m, T MeridanMetadata::*field, const T& value) {
  if (!m.Meridan && value == T{}) return;
  Part(m).*field = value;
}

// A key-value tag: sets its field from the value and reports whether the value parsed.
using TagSetter = std::function<bool(std::string_view value, GCodeMetadata& m)>;

template <typename T>
TagSetter IntTag(T MeridanMetadata::*field) {
  return [field](std::string_view value, GCodeMetadata& m) {
    const auto v = Integer(value);
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v) SetField(m, field, *v);
    } else {
      if (v) SetField(m, field, T{*v});
    }
    return v.has_value();
  };
}
TagSetter NumberTag(double MeridanMetadata::*field) {
  return [field](std::string_view value, GCodeMetadata& m) {
    const auto v = Number(value);
    if (v) SetField(m, field, *v);
    return v.has_value();
  };
}
// An integer tag that is true only for 1.
TagSetter FlagTag(bool MeridanMetadata::*field) {
  return [field](std::string_view value, GCodeMetadata& m) {
    const auto v = Integer(value);
    if (v) SetField(m, field, *v == 1);
    return v.has_value();
  };
}

const std::vector<std::pair<std::string_view, TagSetter>>& Tags() {
  static const auto* tags = new std::vector<std::pair<std::string_view, TagSetter>>{
      {";LINES_COUNT_SERVICE", IntTag(&MeridanMetadata::ServiceLinesCount)},
      {";TASK_TIME_MERIDAN_0", IntTag(&MeridanMetadata::TaskTimeQuality)},
      {";TASK_TIME_MERIDAN_1", IntTag(&MeridanMetadata::TaskTimeStandard)},
      {";TASK_TIME_MERIDAN_2", IntTag(&MeridanMetadata::TaskTimeFast)},
      {";TASK_TIME_MERIDAN_3", IntTag(&MeridanMetadata::TaskTimeDraft)},
      {";MERIDAN_ACTIVE_SOPLO", IntTag(&MeridanMetadata::ActiveNozzles)},
      {";MERIDAN_SOPLO1_TYPE", IntTag(&MeridanMetadata::Nozzle1Type)},
      {";MERIDAN_SOPLO2_TYPE", IntTag(&MeridanMetadata::Nozzle2Type)},
      {";MERIDAN_LAYER_HEIGHT", NumberTag(&MeridanMetadata::LayerHeight)},
      {";MERIDAN_SUPPORT", FlagTag(&MeridanMetadata::UsesSupport)},
      {";MERIDAN_SOLUBLE", FlagTag(&MeridanMetadata::IsSoluble)},
      {";FIL_LENGTH_MERIDAN_0", NumberTag(&MeridanMetadata::FilamentLength1)},
      {";FIL_LENGTH_MERIDAN_1", NumberTag(&MeridanMetadata::FilamentLength2)},
      {";LINES_COUNT_IMAGE", IntTag(&MeridanMetadata::ImageLinesCount)},
      {";PAUSE_MERIDAN_LAYER",
       [](std::string_view value, GCodeMetadata& m) {
         const auto v = Integer(value);
         if (v && !(m.Meridan && m.Meridan->HasPauseAtLayer(*v))) AddOnce(Part(m).PauseLayers, *v);
         return v.has_value();
       }},
  };
  return *tags;
}

void KeyValue(std::string_view line, GCodeMetadata& m) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = line.substr(0, eq);
  for (const auto& [tag, set] : Tags()) {
    if (tag == key) {
      set(TrimSpace(line.substr(eq + 1)), m);
      return;
    }
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<GCodeProvider> detectSlicerProvider(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.starts_with("; generated by PrusaSlicer")) return GCodeProvider(kProviderPrusaSlicer);
  if (trimmed.starts_with("; generated by OrcaSlicer")) return GCodeProvider(kProviderOrcaSlicer);
  return std::nullopt;
}

void parseMeridanMetadataLine(std::string_view raw, GCodeMetadata& m) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty()) return;
  if (ModelCode(line, m)) return;
  if (line == ";MERIDANX2") {
    SetField(m, &MeridanMetadata::IsMeridanX2, true);
    return;
  }
  // Only lines that can be commands are tokenized: a comment line has no command word.
  const std::string command = line.front() == ';' ? std::string() : ExtractCommand(line);
  if (command == "M1108") {
    SetField(m, &MeridanMetadata::VaseMode, true);
    return;
  }
  if (line.starts_with(kShadowTag)) {
    if (auto points = ShadowPoints(line.substr(kShadowTag.size()))) {
      Part(m).FirstLayerShadow = std::move(*points);
      return;
    }
  }
  if (command == "M1109") {
    LineSpeed(CommandToGcode(line), m);
    return;
  }
  if (line.front() == ';') {
    const std::string_view comment = TrimSpace(line.substr(1));
    const std::string comment_command = ExtractCommand(comment);
    if (comment_command == "M1120") {
      ToolStatistics(CommandToGcode(comment), m);
      return;
    }
    if (comment_command == "M1121") {
      PresetPrintTime(CommandToGcode(comment), m);
      return;
    }
  }
  KeyValue(line, m);
}

}  // namespace varnod::modules::metadata_analyzer
