/*
 * Turns logged events into text in the chosen language and into notifications. LocalizeEvent sends
 * Zeltor events down their own path, where arguments are decoded from raw JSON, formatted one by
 * one and put into the templates for that error number; other events fill theirs from the fields
 * of the additional data. On both paths describeErrorCause joins the cause to the description, and
 * the returned LogBase has an empty middle field. A Zeltor template that can't be filled falls
 * back to a general error text. CreateEventNotification adds the light effect and the buttons.
 */
#include "server/modules/logger/event_localization/event_localization.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/requests/request_error.h"

namespace varnod::modules::logger {

namespace {

using common::RawJson;
using localization::LogBase;

// The cast matters: isspace is undefined for negative values, and the bytes of Cyrillic UTF-8 text
// are negative where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks becomes one space, and runs at either end vanish: "  a \n b " gives "a b". The
// space is written only if text came before it and more follows.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (IsSpace(s[i])) {
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (!out.empty() && i < s.size()) out.push_back(' ');
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

RawJson Text(std::string s) {
  RawJson v;
  v.type = RawJson::Type::kString;
  v.text = std::move(s);
  return v;
}

// A decoded JSON value as RawJson, its numbers as the plain text of a double.
RawJson FromDecoded(const common::Json& j) {
  RawJson v;
  if (j.is_null()) {
    v.type = RawJson::Type::kNull;
  } else if (j.is_boolean()) {
    v.type = RawJson::Type::kBool;
    v.boolean = j.get<bool>();
  } else if (j.is_number()) {
    v.type = RawJson::Type::kNumber;
    v.text = common::Sprintf("%v", j.get<double>());
  } else if (j.is_string()) {
    v = Text(j.get<std::string>());
  } else if (j.is_array()) {
    v.type = RawJson::Type::kArray;
    for (const auto& item : j) v.items.push_back(FromDecoded(item));
  } else {
    v.type = RawJson::Type::kObject;
    for (const auto& [k, item] : j.items()) v.members.emplace_back(k, FromDecoded(item));
  }
  return v;
}

// The length of the first JSON value of `text` (after leading blanks), or 0.
std::size_t FirstValueEnd(std::string_view text) {
  // Finds only where the value ends; whether it is valid is left to the parser. For "[1,2] x" the
  // result is 5, and for "12, 5" it is 2.
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return 0;
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the escaped character, so \" inside a string doesn't end it. Brackets inside
        // strings are not counted either.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    // The text ran out before the value was closed, so there is no complete value to cut off.
    return 0;
  }
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
  return i;
}

// Tries the whole text first and cuts off the first value only if that fails, so extra text after
// a good value doesn't lose it.
std::optional<RawJson> ParseFirstValue(std::string_view text) {
  if (auto whole = common::ParseRawJson(text)) return *whole;
  const std::size_t end = FirstValueEnd(text);
  if (end == 0) return std::nullopt;
  auto first = common::ParseRawJson(text.substr(0, end));
  if (!first) return std::nullopt;
  return *first;
}

common::FmtArg ToFmtArg(const RawJson& v) {
  switch (v.type) {
    case RawJson::Type::kNull: return common::FmtArg();
    case RawJson::Type::kBool: return common::FmtArg(v.boolean);
    // The number stays in its written form, so a long integer or a trailing zero inside a list or
    // map isn't changed by a trip through double.
    case RawJson::Type::kNumber: return common::FmtArg::Stringer("json.Number", v.text);
    case RawJson::Type::kString: return common::FmtArg(v.text);
    case RawJson::Type::kArray: {
      std::vector<common::FmtArg> items;
      for (const auto& item : v.items) items.push_back(ToFmtArg(item));
      return common::FmtArg::List(std::move(items));
    }
    case RawJson::Type::kObject: {
      std::vector<std::pair<common::FmtArg, common::FmtArg>> entries;
      for (const auto& [k, item] : v.members) entries.emplace_back(common::FmtArg(k), ToFmtArg(item));
      return common::FmtArg::Map(std::move(entries));
    }
  }
  return common::FmtArg();
}

// A decimal integer in the signed 32-bit range, with an optional sign.
std::optional<long long> PlaceholderIndex(std::string_view inner) {
  std::string_view digits = inner;
  // from_chars doesn't accept a plus sign, so the sign is removed here and a minus is applied
  // after parsing.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits that overflow long long end here. The caller then treats the placeholder as a name, as
  // it does for a value outside 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (inner[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod reports a range error only through errno and never clears it, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const double d = std::strtod(begin, &end);
  // Refuses text with no number, text with anything left after the number, and values out of
  // double's range.
  if (end == begin || *end != '\0' || errno == ERANGE) return std::nullopt;
  return d;
}

led_manager::Color Rgb(double r, double g, double b) { return {r, g, b}; }

const LogBase& UnknownErrorFallback() {
  static const LogBase kFallback{"Неизвестная ошибка", "",
                                 "Проверьте состояние принтера и журнал событий. Передайте код ошибки и журнал событий в "
                                 "техническую поддержку."};
  return kFallback;
}

// Text for an error with no usable entry of its own. It prefers entry 0, then the general error
// entry, and takes the built-in fallback if the chosen one lacks a title or a description.
LogBase unknownZeltorEvent(const std::string& message, const localization::Localization& locale) {
  const auto& logger = locale.Logger;
  const LogBase* entry = &logger.EErr;
  if (auto it = logger.Zeltor.find(0); it != logger.Zeltor.end()) entry = &it->second;
  if (entry->Title.empty() || entry->Description.empty()) entry = &UnknownErrorFallback();
  std::string description = entry->Description;
  if (!message.empty()) {
    std::string text = message;
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    // Only the first line goes into the cause template, as argument {0}: "A\r\nB" gives "A".
    // Without a line break find returns npos, and substr keeps the whole text.
    const std::string first_line = text.substr(0, text.find('\n'));
    auto [cause, ok] = formatZeltorTemplate(entry->Cause, {Text(first_line)}, {}, {});
    if (ok) description = describeErrorCause(cause, entry->Description);
  }
  return LogBase{entry->Title, "", description};
}

LogBase localizeZeltorEvent(const std::string& additional_data, const EventCode& code,
                            const localization::Localization& locale) {
  std::string message, arguments;
  std::string available;
  bool read = false;
  common::Json data = common::JsonParseOrDiscarded(additional_data);
  if (data.is_object()) {
    // Stays true only while each field that is present is a string or null. One field of another
    // type makes the whole payload count as unreadable.
    read = true;
    auto text = [&](const char* key, std::string& out) {
      auto it = data.find(key);
      if (it == data.end() || it->is_null()) return;
      if (!it->is_string()) {
        read = false;
        return;
      }
      out = it->get<std::string>();
    };
    text("message", message);
    std::string state;
    text("state", state);
    text("AvailableErrDescription", available);
    // Parsed a second time as RawJson because that form keeps numbers as text, while the decoded
    // form would turn fractions into doubles.
    if (auto raw = common::ParseRawJson(additional_data)) {
      if (const RawJson* a = raw->Find("arguments")) arguments = common::RawJsonText(*a);
    }
  }
  if (!read) {
    // Unreadable data is shown as it came, and its arguments are dropped so that none are taken
    // from a payload that was rejected.
    message = additional_data;
    arguments.clear();
  }
  if (message.empty()) message = available;

  const int id = static_cast<int>(code.number) - kZeltorEventBase;
  const auto& logger = locale.Logger;
  auto entry = logger.Zeltor.find(static_cast<std::uint16_t>(id));
  // Entry 0 is the general one, so id 0 skips this block and is handled by unknownZeltorEvent.
  if (id != 0 && entry != logger.Zeltor.end()) {
    ZeltorArguments args;
    // Arguments that can't be decoded leave both sets empty. Templates without placeholders still
    // work, and the others report failure below.
    if (auto decoded = decodeZeltorArguments(arguments)) args = std::move(*decoded);
    std::vector<std::string> formats;
    if (auto f = logger.ZeltorArgumentFormats.find(static_cast<std::uint16_t>(id)); f != logger.ZeltorArgumentFormats.end()) {
      formats = f->second;
    }
    auto [title, title_ok] = formatZeltorTemplate(entry->second.Title, args.positional, args.named, formats);
    auto [description, description_ok] =
        formatZeltorTemplate(entry->second.Description, args.positional, args.named, formats);
    // Title and description must both be filled completely, or the general text is used. An
    // incomplete cause is merely left out, since the description stands without it.
    if (title_ok && description_ok) {
      auto [cause, cause_ok] = formatZeltorTemplate(entry->second.Cause, args.positional, args.named, formats);
      if (!cause_ok) cause.clear();
      return LogBase{title, "", describeErrorCause(cause, description)};
    }
  }
  return unknownZeltorEvent(message, locale);
}

}  // namespace

// Builds the JSON text stored with an event. If it can't be produced with the given arguments, a
// second try uses an empty RawJson in their place, which keeps the message and state; "{}" is the
// last resort.
std::string ZeltorAdditionalData(std::int64_t classified_error, const common::RawJson& arguments,
                                 const std::string& message, const std::string& state) {
  requests::ZeltorError z{classified_error, arguments, message, state};
  if (auto text = z.JsonText()) return *text;
  z.Arguments = RawJson{};
  return z.JsonText().value_or("{}");
}

std::string GenericText(const RawJson& v) {
  switch (v.type) {
    case RawJson::Type::kNull: return "<nil>";
    case RawJson::Type::kBool: return v.boolean ? "true" : "false";
    case RawJson::Type::kNumber:
    case RawJson::Type::kString: return v.text;
    default: return common::Sprintf("%v", ToFmtArg(v));
  }
}

// Formats one argument by a printf-style format, with the value's JSON type deciding which formats
// apply. Where the two don't fit, the value's own text is used: "1.5" under "%d" stays "1.5",
// while "1.239" under "%.2f" becomes "1.24".
std::string formatZeltorArgument(const RawJson& value, std::string_view format_in) {
  std::string format(format_in.empty() ? "%v" : format_in);
  // %i, %u and %r are rewritten to the forms used with Sprintf here. The last character then picks
  // the branch, so width and precision may stand before it.
  if (format == "%i" || format == "%u") format = "%d";
  if (format == "%r") format = "%#v";
  const char letter = format.back();
  if (letter == 's') return GenericText(value);
  if (letter == 'c' && value.type == RawJson::Type::kString) return value.text;
  // JSON true and false under an integer format are shown as 1 and 0.
  if (value.type == RawJson::Type::kBool && (letter == 'd' || letter == 'i' || letter == 'u')) {
    return value.boolean ? "1" : "0";
  }
  if (value.type == RawJson::Type::kNumber) {
    if (std::string_view("efgEFG").find(letter) != std::string_view::npos) {
      if (auto d = ParseDouble(value.text)) return common::Sprintf(format, *d);
      return value.text;
    }
    if (std::string_view("doxXc").find(letter) != std::string_view::npos) {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), i);
      if (ec == std::errc() && end == value.text.data() + value.text.size()) return common::Sprintf(format, i);
      // Second try for integers above the signed 64-bit maximum, such as 18446744073709551615. The
      // %c format is left out, so such a value is shown as text.
      std::uint64_t u = 0;
      auto [uend, uec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), u);
      if (uec == std::errc() && uend == value.text.data() + value.text.size() && letter != 'c') {
        return common::Sprintf(format, u);
      }
      // Not an integer, or one wider than 64 bits: shown as the motion host wrote it.
      return value.text;
    }
    return value.text;
  }
  if (format != "%v") {
    std::string out = common::Sprintf(format, ToFmtArg(value));
    // Output that begins with "%!" is taken as a failed format and replaced by the generic text.
    if (out.rfind("%!", 0) != 0) return out;
  }
  return GenericText(value);
}

// Fills {0} from the positional list and {name} from the map, and returns false if a placeholder
// had no value. Inserted values are not scanned again, so braces inside an argument stay as they
// are.
std::pair<std::string, bool> formatZeltorTemplate(std::string_view tmpl, const std::vector<RawJson>& positional,
                                                  const std::map<std::string, RawJson>& named,
                                                  const std::vector<std::string>& formats) {
  std::string out;
  bool ok = true;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      out.push_back(tmpl[i++]);
      continue;
    }
    const std::size_t close = tmpl.find_first_of("{}", i + 1);
    // A brace that doesn't open a simple placeholder is copied as text, and the scan moves on by
    // one. With "a" as argument 0, "{{0}}" therefore gives "{a}", and "{}" stays "{}".
    if (close == std::string_view::npos || tmpl[close] != '}' || close == i + 1) {
      out.push_back(tmpl[i++]);
      continue;
    }
    const std::string_view inner = tmpl.substr(i + 1, close - i - 1);
    const std::string_view whole = tmpl.substr(i, close - i + 1);
    if (auto index = PlaceholderIndex(inner)) {
      if (*index >= 0 && static_cast<std::size_t>(*index) < positional.size()) {
        const auto k = static_cast<std::size_t>(*index);
        // The format list may be shorter than the arguments; those beyond it use %v.
        out += formatZeltorArgument(positional[k], k < formats.size() ? std::string_view(formats[k]) : "%v");
      } else {
        // The placeholder stays visible in the output and the loop goes on. The caller decides
        // whether to use the partly filled text.
        out += whole;
        ok = false;
      }
    } else if (auto it = named.find(std::string(inner)); it != named.end()) {
      out += formatZeltorArgument(it->second, "%v");
    } else {
      out += whole;
      ok = false;
    }
    i = close + 1;
  }
  return {out, ok};
}

// Accepts several shapes: an object with "args" and perhaps "kwargs", an object whose members are
// all named arguments, an array of positional ones, or a single value that becomes argument 0.
// Empty text and "null" give no result.
std::optional<ZeltorArguments> decodeZeltorArguments(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::nullopt;
  auto value = ParseFirstValue(raw);
  if (!value) return std::nullopt;
  ZeltorArguments out;
  switch (value->type) {
    case RawJson::Type::kObject: {
      if (const RawJson* args = value->Find("args")) {
        // An "args" member that isn't an array rejects the whole value, whereas a "kwargs" member
        // that isn't an object is ignored.
        if (args->type != RawJson::Type::kArray) return std::nullopt;
        out.positional = args->items;
        if (const RawJson* kwargs = value->Find("kwargs"); kwargs && kwargs->type == RawJson::Type::kObject) {
          for (const auto& [k, v] : kwargs->members) out.named.emplace(k, v);
        }
      } else {
        // emplace keeps the first value if a key is repeated.
        for (const auto& [k, v] : value->members) out.named.emplace(k, v);
      }
      break;
    }
    case RawJson::Type::kArray:
      out.positional = value->items;
      break;
    default:
      out.positional = {*value};
      break;
  }
  return out;
}

// Makes the cause one sentence in front of the description. "Nozzle at 3.5 mm. Stop!" becomes
// "Nozzle at 3.5 mm, Stop", followed by ". " and the description.
std::string describeErrorCause(std::string_view cause_in, std::string_view description) {
  const std::string cause = CollapseSpaces(cause_in);
  std::string joined;
  for (std::size_t i = 0; i < cause.size();) {
    if (cause[i] == '.' || cause[i] == '!' || cause[i] == '?') {
      std::size_t j = i;
      while (j < cause.size() && (cause[j] == '.' || cause[j] == '!' || cause[j] == '?')) ++j;
      std::size_t k = j;
      while (k < cause.size() && IsSpace(cause[k])) ++k;
      // End marks turn into a comma only before a blank or at the end of the text, which leaves
      // the point in 3.5 alone.
      if (k > j || j == cause.size()) {
        joined += ", ";
        i = k;
        continue;
      }
      joined.append(cause, i, j - i);
      i = j;
      continue;
    }
    joined.push_back(cause[i++]);
  }
  // Removes the commas that the loop leaves at the ends, along with stray marks. Only ASCII
  // characters are compared, so a multi-byte letter can't be cut.
  auto strip = [](char c) { return c == ' ' || c == ',' || c == ';' || c == '.' || c == '!' || c == '?'; };
  std::string_view left = joined;
  while (!left.empty() && strip(left.front())) left.remove_prefix(1);
  while (!left.empty() && strip(left.back())) left.remove_suffix(1);
  // A cause made up only of blanks and marks adds nothing, and the description is returned as
  // given.
  if (left.empty()) return std::string(description);
  return std::string(left) + ". " + std::string(TrimSpace(description));
}

LogBase LocalizeEvent(const std::string& additional_data, const EventCode& code,
                      const localization::Localization& locale) {
  if (isZeltorEvent(code)) return localizeZeltorEvent(additional_data, code, locale);
  const auto& logger = locale.Logger;
  const LogBase* entry = logger.Fixed(CodeToLocalizationMatchingString(code));
  // Without a fixed entry for this code, the general text for its level is used.
  if (entry == nullptr) {
    switch (code.level) {
      case LogLevel::kMessage: entry = &logger.MErr; break;
      case LogLevel::kWarning: entry = &logger.WErr; break;
      case LogLevel::kError: entry = &logger.EErr; break;
      case LogLevel::kFatalError: entry = &logger.FEErr; break;
    }
  }
  const std::string component = ComponentUsableInLocalization(code);
  std::map<std::string, RawJson> named;
  common::Json data = common::JsonParseOrDiscarded(additional_data);
  if (data.is_object()) {
    for (const auto& [k, v] : data.items()) named[k] = FromDecoded(v);
  }
  // Set after the payload's fields so that these two names win over fields of the same name in the
  // data.
  named["unparsed"] = Text(additional_data);
  named["Component"] = Text(component);
  auto [cause, cause_ok] = formatZeltorTemplate(entry->Cause, {}, named, {});
  // An unfilled placeholder in the cause drops the cause, so raw braces from it don't reach the
  // user.
  if (!cause_ok) cause.clear();
  const std::vector<std::string> extra = {"{Component}", component};
  const std::string title = fileutil::FormatDictOrUnparsedPaste(entry->Title, additional_data, extra);
  const std::string description = fileutil::FormatDictOrUnparsedPaste(entry->Description, additional_data, extra);
  return LogBase{title, "", describeErrorCause(cause, description)};
}

// The transition settings are the same for each level. Errors breathe between two colours, fatal
// errors are solid red, and the remaining levels are solid white.
led_manager::SetEffectRequest logLevelEffect(LogLevel level) {
  led_manager::SetEffectRequest e;
  e.FXTransitionDuration = 300;
  e.FXStartPos = 0;
  switch (level) {
    case LogLevel::kError:
      e.FX = led_manager::kEffectBreathing;
      // Channels are fractions of 1. The .0 forces floating-point division, as 123 / 255 in
      // integers would be 0 and not about 0.48.
      e.FXData.BreatheStart = Rgb(1, 123.0 / 255, 0);
      e.FXData.BreatheEnd = Rgb(75.0 / 255, 36.0 / 255, 0);
      e.FXData.BreatheTime = 3000;
      break;
    case LogLevel::kFatalError:
      e.FX = led_manager::kEffectSolid;
      e.FXData.SolidColor = Rgb(1, 0, 0);
      break;
    default:
      e.FX = led_manager::kEffectSolid;
      e.FXData.SolidColor = Rgb(1, 1, 1);
      break;
  }
  return e;
}

// Parses the code once and uses it for the text, the light and the buttons. Each call draws a new
// id, so the same event passed twice gives two separate notifications.
notification_manager::Notify CreateEventNotification(const LoggerEvent& event, const localization::Localization& locale) {
  const EventCode code = ParseEventCode(event.code);
  const LogBase texts = LocalizeEvent(event.additional_data, code, locale);
  std::vector<notification_manager::ResolveOption> options;
  // The level is checked with the number, so a warning numbered 20 gets only the dismiss button.
  // Each option pairs the text shown with the action string it stands for.
  if (code.level == LogLevel::kError && code.number == 20) {
    options = {{"Закрыть", "dismiss"}, {"Загрузить материал", "services:load_material"}};
  } else if (code.level == LogLevel::kError && code.number == 30) {
    options = {{"Отменить печать", "file_lost:cancel"}, {"Выбрать файл", "file_lost:select"}};
  } else {
    options = {{"Закрыть", "dismiss"}};
  }
  notification_manager::Notify n;
  n.Id = led_manager::NewUuid();
  n.Title = CodeToString(code);
  // The title goes on a single line here, so line breaks and repeated blanks from the template or
  // its arguments become single spaces.
  n.SubTitle = CollapseSpaces(TrimSpace(texts.Title));
  n.Description = texts.Description;
  n.LedFX = logLevelEffect(code.level);
  n.ResolveOptions = std::move(options);
  return n;
}

}  // namespace varnod::modules::logger
