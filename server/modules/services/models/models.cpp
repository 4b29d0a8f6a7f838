/*
 * Converts a procedure's forms, layouts and parameters between C++ records, JSON text and Json
 * trees, reads request bodies, and holds the ready-made layouts. Writing has two paths: the
 * Marshal functions append text piece by piece, so a parameter's number keeps its kind, while the
 * to_json functions build trees. Reading has one path: from_json on a layout or parameter calls
 * ReadLayout or ReadParamField and raises their error, because Json conversions cannot return a
 * Result. A type-6 layout keeps its "fields" in param_fields between reading and writing, and both
 * writing paths put them back under widget_data. Request bodies go through ReadRecord, which
 * yields a complete record or none.
 */
#include "server/modules/services/models/models.h"

#include <cmath>
#include <limits>

#include "common/format.h"

namespace varnod::modules::services {

namespace {

common::Error FormError(std::string message) { return common::Error(kFormError, std::move(message)); }

// The cases follow the order of the alternatives in ParamValue, so a change to that variant must
// be repeated here. MarshalParamValue handles int, double and string before it asks for a name, so
// its message can only show "<nil>" or "bool".
const char* TypeName(const ParamValue& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "int";
    case 2: return "float64";
    case 3: return "string";
    default: return "bool";
  }
}

// The reading of a JSON value of any kind, as its text for the error messages.
std::string RawText(const common::Json& j) {
  // The fallback to dump() gives an error message its text even when the marshaller refuses the
  // value.
  auto text = common::JsonMarshal(j);
  return text ? *text : j.dump();
}

// Works on a copy, so the layout itself stays as it is. For type 6 the typed parameters replace
// whatever "fields" the copy held, and an empty param_fields still gives an empty list. Widget
// data that is not an object is written as an empty one.
common::Json WidgetDataWithFields(const Layout& layout) {
  common::Json data = layout.widget_data.is_object() ? layout.widget_data : common::Json::object();
  if (layout.type == LayoutParamSelector) {
    common::Json fields = common::Json::array();
    for (const ParamField& f : layout.param_fields) fields.push_back(ParamFieldToJson(f));
    data["fields"] = std::move(fields);
  }
  return data;
}

}  // namespace

// ---- ParamField ----------------------------------------------------------------------------

common::Result<std::string> MarshalParamValue(const ParamValue& value) {
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    // JSON has no spelling for NaN or infinity, so the value is refused before it can reach the
    // text.
    if (!std::isfinite(*d)) return common::Fail(FormError(common::Sprintf("unsupported ParamField value %v", *d)));
    // %v of a float64 is the shortest text that reads back, in exponent form when the
    // decimal exponent is below -4 or at least 6.
    std::string text = common::Sprintf("%v", *d);
    // Keeps a whole double apart from an integer: 3.0 prints as "3" and becomes "3.0", which
    // ReadParamField takes as a double again. 0.5 has its point and 1e+06 its "e", so both stay
    // unchanged.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
  }
  // The marshaller adds the quotes and escapes, so a text with quotes or line breaks cannot end
  // the JSON string early.
  if (const auto* s = std::get_if<std::string>(&value)) return common::JsonMarshal(common::Json(*s));
  return common::Fail(FormError(common::Sprintf("unsupported ParamField value type %s", TypeName(value))));
}

// Built as text and not through a Json tree, so that the output of MarshalParamValue lands in it
// unchanged. The first member that cannot be written ends the whole call with its error, and no
// partial text gets out.
common::Result<std::string> MarshalParamField(const ParamField& f) {
  std::string out = "{\"id\":";
  out += TRY(common::JsonMarshal(common::Json(f.id)));
  out += ",\"title\":";
  out += TRY(common::JsonMarshal(common::Json(f.title)));
  out += ",\"value\":";
  out += TRY(MarshalParamValue(f.value));
  out += ",\"unit\":";
  out += TRY(common::JsonMarshal(common::Json(f.unit)));
  if (f.min) out += ",\"min\":" + std::to_string(*f.min);
  if (f.max) out += ",\"max\":" + std::to_string(*f.max);
  if (f.step != 0) out += ",\"step\":" + std::to_string(f.step);
  out += "}";
  return out;
}

// Accepts every state of the value, unlike MarshalParamField: an empty one becomes null and a bool
// stays a bool. ReadParamField refuses both, so such a tree does not read back.
common::Json ParamFieldToJson(const ParamField& f) {
  common::Json j = common::Json::object();
  j["id"] = f.id;
  j["title"] = f.title;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // std::monostate has no JSON counterpart and needs its own branch. It must be `if
        // constexpr`, since the assignment in the other branch would not compile for it.
        if constexpr (std::is_same_v<T, std::monostate>) {
          j["value"] = nullptr;
        } else {
          j["value"] = v;
        }
      },
      f.value);
  j["unit"] = f.unit;
  if (f.min) j["min"] = *f.min;
  if (f.max) j["max"] = *f.max;
  if (f.step != 0) j["step"] = f.step;
  return j;
}

common::Result<ParamField> ReadParamField(const common::Json& j) {
  if (!j.is_object()) return common::Fail(FormError("ParamField must be an object, not " + RawText(j)));
  ParamField f;
  try {
    common::json_detail::ReadMember(j, "id", f.id);
    common::json_detail::ReadMember(j, "title", f.title);
    common::json_detail::ReadMember(j, "unit", f.unit);
    // For both limits null means the same as a missing key: the optional stays empty. A limit of 0
    // is a real limit and is kept.
    if (auto it = j.find("min"); it != j.end() && !it->is_null()) f.min = it->get<std::int32_t>();
    if (auto it = j.find("max"); it != j.end() && !it->is_null()) f.max = it->get<std::int32_t>();
    common::json_detail::ReadMember(j, "step", f.step);
  } catch (const std::exception& e) {
    return common::Fail(FormError(std::string("invalid ParamField: ") + e.what()));
  }
  // The value is looked at last, so an error in another member is reported before a missing value.
  auto it = j.find("value");
  if (it == j.end()) return common::Fail(FormError("ParamField value is required"));
  const common::Json& v = *it;
  const std::string raw = RawText(v);
  // The JSON kind alone decides which alternative is stored, and the content is not interpreted:
  // "3" in quotes stays a text, 3.0 becomes a double and 3 an integer.
  if (v.is_string()) {
    f.value = v.get<std::string>();
  } else if (v.is_number_float()) {
    f.value = v.get<double>();
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // A number without ".", "e" or "E" is an integer, and must fit one.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                               : (v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                  v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())) {
      return common::Fail(FormError(common::Sprintf("invalid ParamField integer %q: value out of range", raw)));
    }
    // The range check above has already run, so the narrowing loses nothing: 2147483647 and
    // -2147483648 pass, 2147483648 was refused. Unsigned numbers are compared there as 64-bit
    // unsigned, because a very large one could turn negative as a signed value and slip under the
    // upper limit.
    f.value = static_cast<std::int32_t>(v.get<std::int64_t>());
  } else {
    // true, false, null, lists and objects hold none of ".", "e", "E" in their text,
    // so they are read as integers and fail as such.
    return common::Fail(FormError(common::Sprintf("invalid ParamField integer %q: invalid syntax", raw)));
  }
  return f;
}

void to_json(common::Json& j, const ParamField& field) { j = ParamFieldToJson(field); }
void from_json(const common::Json& j, ParamField& field) {
  auto f = ReadParamField(j);
  // The target is assigned only after a successful reading, so a failure leaves it as it was.
  if (!f) common::Raise(f.error());
  field = std::move(*f);
}

// ---- Layout --------------------------------------------------------------------------------

common::Result<Layout> ReadLayout(const common::Json& j) {
  if (!j.is_object()) return common::Fail(FormError("layout must be an object, not " + RawText(j)));
  Layout l;
  try {
    // The type has to be known before the widget data is handled, because it decides whether
    // "fields" is parsed into parameters or left as plain JSON.
    common::json_detail::ReadMember(j, "type", l.type);
    common::json_detail::ReadMember(j, "title", l.title);
    common::json_detail::ReadMember(j, "subtitle", l.subtitle);
    common::json_detail::ReadMember(j, "description", l.description);
  } catch (const std::exception& e) {
    return common::Fail(FormError(std::string("invalid layout: ") + e.what()));
  }
  // Set first, so that a missing or null "widget_data" ends up as an empty object and later code
  // can search it without a null check.
  l.widget_data = common::Json::object();
  if (auto it = j.find("widget_data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return common::Fail(FormError("widget_data must be an object, not " + RawText(*it)));
    l.widget_data = *it;
  }
  if (l.type == LayoutParamSelector) {
    if (auto it = l.widget_data.find("fields"); it != l.widget_data.end()) {
      if (!it->is_null()) {
        if (!it->is_array()) return common::Fail(FormError("widget_data fields must be a list, not " + RawText(*it)));
        // One bad parameter fails the whole layout; the entries before it are dropped with it.
        for (const common::Json& item : *it) l.param_fields.push_back(TRY(ReadParamField(item)));
      }
      // Leaves param_fields as the only holder of the parameters, so the two cannot disagree. It
      // must come after the loop, since erasing invalidates `it`. A null "fields" is removed here
      // too and counts as no parameters, which is later written as an empty list.
      l.widget_data.erase("fields");
    }
  }
  return l;
}

common::Json LayoutToJson(const Layout& layout) {
  common::Json j = common::Json::object();
  j["type"] = layout.type;
  j["title"] = layout.title;
  j["subtitle"] = layout.subtitle;
  j["description"] = layout.description;
  j["widget_data"] = WidgetDataWithFields(layout);
  return j;
}

common::Result<std::string> MarshalLayout(const Layout& layout) {
  // The four plain members go through the marshaller as one object, which is then reopened to
  // append the widget data as text. The object is never empty, so the comma after the cut is
  // always right.
  common::Json head = common::Json::object();
  head["type"] = layout.type;
  head["title"] = layout.title;
  head["subtitle"] = layout.subtitle;
  head["description"] = layout.description;
  std::string out = TRY(common::JsonMarshal(head));
  out.pop_back();  // the closing brace; the widget data follows
  out += ",\"widget_data\":";
  if (layout.type != LayoutParamSelector) {
    out += TRY(common::JsonMarshal(layout.widget_data.is_object() ? layout.widget_data : common::Json::object()));
    return out + "}";
  }
  std::string data = "{";
  bool first = true;
  if (layout.widget_data.is_object()) {
    for (const auto& [key, value] : layout.widget_data.items()) {
      // The parameters are appended from param_fields below; a leftover "fields" written here
      // would put the same key into the object twice.
      if (key == "fields") continue;
      if (!first) data += ",";
      first = false;
      data += TRY(common::JsonMarshal(common::Json(key)));
      data += ":";
      data += TRY(common::JsonMarshal(value));
    }
  }
  // `first` is still true when no other key was written. With widget data {"a":1} and no
  // parameters the result is {"a":1,"fields":[]}, and with empty widget data it is {"fields":[]}.
  if (!first) data += ",";
  data += "\"fields\":[";
  for (std::size_t i = 0; i < layout.param_fields.size(); ++i) {
    if (i > 0) data += ",";
    data += TRY(MarshalParamField(layout.param_fields[i]));
  }
  data += "]}";
  // `data` already closes its list and its own object; the last brace closes the layout.
  return out + data + "}";
}

void to_json(common::Json& j, const Layout& layout) { j = LayoutToJson(layout); }
void from_json(const common::Json& j, Layout& layout) {
  auto l = ReadLayout(j);
  if (!l) common::Raise(l.error());
  layout = std::move(*l);
}

// ---- forms ---------------------------------------------------------------------------------

namespace {

// Shared by both form writers. `progress` can be missing in two ways: a null pointer for a
// FullForm, which has no such member, and an empty optional for a form whose procedure reports
// none. Both leave the key out.
common::Result<std::string> MarshalFormParts(const std::vector<Button>& buttons, const Layout& layout,
                                             std::int32_t id, const std::optional<ProgressTracker>* progress) {
  std::string out = "{\"buttons\":";
  out += TRY(common::JsonMarshal(common::Json(buttons)));
  out += ",\"layout\":";
  out += TRY(MarshalLayout(layout));
  out += ",\"id\":" + std::to_string(id);
  if (progress != nullptr && progress->has_value()) {
    out += ",\"progress\":";
    out += TRY(common::JsonMarshal(common::Json(**progress)));
  }
  return out + "}";
}

}  // namespace

common::Result<std::string> MarshalFullForm(const FullForm& form) {
  return MarshalFormParts(form.buttons, form.layout, form.id, nullptr);
}

common::Result<std::string> MarshalFullFormWithProgress(const FullFormWithProgress& form) {
  return MarshalFormParts(form.buttons, form.layout, form.id, &form.progress);
}

// The tree variant: the layout goes through LayoutToJson, so it does not fix the kind of parameter
// numbers as MarshalFullFormWithProgress does.
void to_json(common::Json& j, const FullFormWithProgress& form) {
  j = common::Json::object();
  j["buttons"] = form.buttons;
  j["layout"] = form.layout;
  j["id"] = form.id;
  if (form.progress) j["progress"] = *form.progress;
}

void from_json(const common::Json& j, FullFormWithProgress& form) {
  common::json_detail::ReadMember(j, "buttons", form.buttons);
  common::json_detail::ReadMember(j, "layout", form.layout);
  common::json_detail::ReadMember(j, "id", form.id);
  // A missing or null "progress" leaves the member untouched, which means empty for the fresh
  // record that get<T>() builds.
  if (auto it = j.find("progress"); it != j.end() && !it->is_null()) form.progress = it->get<ProgressTracker>();
}

// ---- requests ---------------------------------------------------------------------------

namespace {

// Turns every decoding failure into an empty optional, so no exception leaves it. The record is
// built inside get<T>(), so a failure halfway through never hands out a partly filled one.
template <typename T>
std::optional<T> ReadRecord(std::string_view text) {
  const common::Json j = common::JsonParseOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return j.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Here and in the next two readers a failed decoding gives the default record as a whole. If
// service_index has the wrong kind, a valid services_group beside it is dropped too.
StartService ReadStartService(std::string_view body) { return ReadRecord<StartService>(body).value_or(StartService{}); }

StartServiceBySpecialID ReadStartServiceBySpecialID(std::string_view body) {
  return ReadRecord<StartServiceBySpecialID>(body).value_or(StartServiceBySpecialID{});
}

SendInteraction ReadSendInteraction(std::string_view body) {
  return ReadRecord<SendInteraction>(body).value_or(SendInteraction{});
}

// Passes the empty optional on, unlike ReadSendInteraction, so the caller can tell an undecodable
// message from an interaction with empty values.
std::optional<SendInteraction> ReadStreamAnswer(std::string_view text) { return ReadRecord<SendInteraction>(text); }

// ---- fixed layouts -------------------------------------------------------------------------

namespace fixed_layouts {

// widget_data is not set and keeps its default, an empty object; a procedure that needs extra data
// adds it to its own copy.
Layout Make(LayoutType type, std::string title, std::string subtitle, std::string description) {
  Layout l;
  l.type = type;
  l.title = std::move(title);
  l.subtitle = std::move(subtitle);
  l.description = std::move(description);
  return l;
}

// Each generated function builds its layout on the first call, which C++ guarantees to happen once
// even with several threads, and then returns the same object. The reference is const because all
// callers share it. The variable arguments let an entry omit the subtitle and description, which
// then take the defaults of Make.
#define FIXED_LAYOUT(Name, ...)                         \
  const Layout& Name() {                                \
    static const Layout layout = Make(__VA_ARGS__);     \
    return layout;                                      \
  }

// A new entry also needs its declaration in the header. Entries with an empty title leave that
// text to the procedure that copies them.
FIXED_LAYOUT(BattleshipEnd, LayoutTemperature, "Морской бой", "Завершение", "Принтер заканчивает движение и остывает.")
FIXED_LAYOUT(BedMove, LayoutList, "Выберите положение платформы", "-", "-")
FIXED_LAYOUT(CalibrateEncoderHeating, LayoutTemperature, "Калибровка контроля подачи", "Подготовка", "Нагрев, поиск нулей...")
FIXED_LAYOUT(CalibrateEncoderHoming, LayoutTemperature, "Калибровка контроля подачи", "Подготовка", "Поиск нулей...")
FIXED_LAYOUT(ChamberDryerHoming, LayoutTemperature, "Сушка материала", "Подготовка", "Поиск нулей...")
FIXED_LAYOUT(ChamberDryerTime, LayoutDistanceEditor, "Сушка материала", "Установка времени",
             "Используйте кнопки пошаговой регулировки, чтобы установить время сушки материала.")
FIXED_LAYOUT(ChamberDryerTemperature, LayoutDistanceEditor, "Сушка материала", "Установка температуры",
             "Используйте кнопки пошаговой регулировки, чтобы установить температуру сушки материала.")
FIXED_LAYOUT(DistanceEditor, LayoutDistanceEditor, "")
FIXED_LAYOUT(DisableMotors, LayoutToggle, "Фиксация моторов", "",
             "Моторы фиксируются при поиске координат. Если снять фиксацию, поиск повторится при сервисной операции или печати.")
FIXED_LAYOUT(FanTester, LayoutList, "Проверка вентиляторов", "-", "-")
FIXED_LAYOUT(LEDSetupStart, LayoutTemperature, "Настройка подсветки", "Начало",
             "Для настройки подсветки основные цвета (красный, зеленый и синий) будут включены поочередно.")
FIXED_LAYOUT(LEDSetupFailed, LayoutTemperature, "Настройка подсветки", "Не удалось завершить настройку подсветки",
             "Что-то пошло не так - логика программы не смогла определить ответы. Отправьте фото этого экрана в техничестую поддержку.")
FIXED_LAYOUT(LEDSetupDone, LayoutTemperature, "Настройка подсветки", "Настройка завершена",
             "Теперь состояние принтера можно определить издалека. По окончанию печати включится зеленая подсветка, при паузе — желтая, а если что-то пойдет не так — красная.")
FIXED_LAYOUT(LEDTest, LayoutList, "Выберите цвет для проверки", "-", "-")
FIXED_LAYOUT(LimitTesterStart, LayoutTemperature, "Проверка лимитов", "Начало",
             "Сервис предназначен для проверки максимальных теоритическо-возможных лимитов осей")
FIXED_LAYOUT(FilamentSelector, LayoutFilamentSelector, "")
FIXED_LAYOUT(NozzleHeatup, LayoutTemperature, "Нагрев сопел")
FIXED_LAYOUT(PATesterStart, LayoutTemperature, "Калибровка ОД", "Начало", "Тестирование алгоритма автоматической подборки ОД")
FIXED_LAYOUT(PATesterHeating, LayoutTemperature, "Калибровка ОД", "Начало", "Нагрев стола и сопла")
FIXED_LAYOUT(PreheatOff, LayoutTemperature, "Преднагрев", "Отключение", "Идет отключение нагревателей...")
FIXED_LAYOUT(PreheatHoming, LayoutTemperature, "Преднагрев", "Подготовка", "Поиск нулей...")
FIXED_LAYOUT(PreheatHeating, LayoutTemperature, "Преднагрев", "Подготовка", "Запуск нагревата...")
FIXED_LAYOUT(CornerChoice, LayoutTemperatureWithImage, "")
FIXED_LAYOUT(InputString, LayoutInputString, "")
FIXED_LAYOUT(ToolheadServicePosition, LayoutToggle, "Сервис ПГ", "",
             "Сервисная позиция ПГ нужна для корректного обслуживания нагревательных блоков")
FIXED_LAYOUT(ToolheadToolswitch, LayoutToggle, "Переключение сопел")
FIXED_LAYOUT(ZOffset, LayoutDistanceEditor, "Настройка прижима сопла", "Отрегулируйте зазор",
             "Используйте кнопки пошаговой регулировки, чтобы установить зазор между платформой и соплом. Увеличение зазора приводит к ослаблению прижима, и наоборот.")

#undef FIXED_LAYOUT

}  // namespace fixed_layouts

}  // namespace varnod::modules::services
