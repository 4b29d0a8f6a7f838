// The motion host's error texts in both languages, built from its own catalogue so the
// ids can never drift apart from the messages they describe: the cause is the
// catalogue's message as a template (in Russian, its translation from zeltor_ru.cpp),
// the title the kind of failure, the description what the user can do about it. A few
// messages read better reworded; they are listed by id below.
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"
#include "server/modules/localization/localizations/localizations.h"

namespace varnod::modules::localization {

namespace {

// A printf conversion of the catalogue: '%', digits, an optional '.' with digits, one
// of the letters the catalogue uses. A '%' followed by anything else (a blank in
// "1% different") is running text.
std::size_t ConversionLength(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && std::string_view("sdixcf").find(s[i]) != std::string_view::npos) return i + 1 - at;
  return 0;
}

std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

enum class Kind {
  kConfiguration,
  kGcode,
  kMechanics,
  kMesh,
  kCommunication,
  kProbe,
  kLoadCell,
  kTemperature,
  kCalibration,
  kData,
  kAccelerometer,
  kMovement,
  kPowerLoss,
  kRestart,
  kBedLevel,
};

struct KindTexts {
  const char* en_title;
  const char* en_advice;
  const char* ru_title;
  const char* ru_advice;
};

const KindTexts& TextsOf(Kind k) {
  static const std::array<KindTexts, 15> kTexts = {{
      {"Configuration error", "Send the error code and event log to technical support.", "Ошибка конфигурации",
       "Передайте код ошибки и журнал событий в техническую поддержку."},
      {"G-code command error", "Check the print file or the command and try again.", "Ошибка команды G-code",
       "Проверьте файл печати или команду и повторите попытку."},
      {"Mechanics module error", "Restart the printer. If the error repeats, send the error code and event log to technical support.",
       "Ошибка модуля механики",
       "Перезапустите принтер. Если ошибка повторится, передайте код ошибки и журнал событий в техническую поддержку."},
      {"Bed mesh error", "Clean the print bed and run the bed mesh calibration again.", "Ошибка карты стола",
       "Очистите стол и повторите построение карты стола."},
      {"Device communication error", "Restart the printer and check the cable connections of the print head and the boards.",
       "Ошибка связи с устройством", "Перезапустите принтер и проверьте подключение кабелей печатающей головы и плат."},
      {"Bed probe error", "Clean the nozzle and the print bed, then repeat the operation.", "Ошибка датчика стола",
       "Очистите сопло и стол, затем повторите операцию."},
      {"Load cell error", "Make sure nothing touches the print head and repeat the operation.", "Ошибка тензодатчика",
       "Убедитесь, что печатающая голова ничего не касается, и повторите операцию."},
      {"Temperature sensor error", "Let the printer cool down, check the sensor cables and restart the printer.",
       "Ошибка датчика температуры", "Дайте принтеру остыть, проверьте кабели датчиков и перезапустите принтер."},
      {"Calibration error", "Repeat the calibration. If it fails again, contact technical support.", "Ошибка калибровки",
       "Повторите калибровку. Если она снова не удастся, обратитесь в техническую поддержку."},
      {"Data error", "Repeat the operation. If the error repeats, send the event log to technical support.", "Ошибка данных",
       "Повторите операцию. Если ошибка повторится, передайте журнал событий в техническую поддержку."},
      {"Accelerometer error", "Check the accelerometer cable and repeat the measurement.", "Ошибка акселерометра",
       "Проверьте кабель акселерометра и повторите измерение."},
      {"Movement error", "Home the printer and check the print file.", "Ошибка перемещения",
       "Выполните парковку осей и проверьте файл печати."},
      {"Power loss", "Check the power supply. The print can be continued from the restore screen.", "Потеря питания",
       "Проверьте электропитание. Печать можно продолжить с экрана восстановления."},
      {"Controller restarted unexpectedly", "Restart the printer. If the error repeats, contact technical support.",
       "Контроллер неожиданно перезапустился",
       "Перезапустите принтер. Если ошибка повторится, обратитесь в техническую поддержку."},
      {"Bed level exceeded its limit", "Adjust the bed screws and start the print again.", "Перекос стола превышает предел",
       "Отрегулируйте винты стола и запустите печать заново."},
  }};
  return kTexts[static_cast<std::size_t>(k)];
}

bool Has(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Kind Classify(std::size_t id, std::string_view format) {
  if (id == 718) return Kind::kPowerLoss;
  if (id == 307) return Kind::kRestart;
  if (id == 629) return Kind::kBedLevel;
  // A bed out of tilt beyond what z_tilt may correct is fixed at the bed, as the screws
  // tilt limit is.
  if (id == 853) return Kind::kBedLevel;
  // Templates and arcs that the G-code asks for but cannot have.
  if (id >= 857 && id <= 860) return Kind::kGcode;
  const std::string t = Lower(format);
  if (Has(t, {"accelerometer", "adxl", "lis2dw", "lis3dh", "mpu9250", "mpu6050", "bmi160", "icm20948", "angle sensor"}))
    return Kind::kAccelerometer;
  if (Has(t, {"load cell", "load_cell", "loadcell", "tare", "hx71", "ads1220"})) return Kind::kLoadCell;
  if (Has(t, {"mesh"})) return Kind::kMesh;
  if (Has(t, {"probe", "bltouch", "endstop", "eddy", "ldc1612"})) return Kind::kProbe;
  if (Has(t, {"calibrat"})) return Kind::kCalibration;
  if (Has(t, {"config", "section", "option", "must be", "must have", "must contain", "must provide", "must specify",
              "not a valid", "invalid", "unknown", "duplicate", "pin ", " pin", "pins", "requires", "not supported",
              "only one", "cannot be used", "is not", "expected", "too large", "too small", "range"}))
    return Kind::kConfiguration;
  if (Has(t, {"thermistor", "temperature", "heater", "adc", "thermocouple", "max31", "pt100"})) return Kind::kTemperature;
  if (Has(t, {"mcu", "serial", "communication", "timeout", "timed out", "i2c", "spi", "can bus", "canbus", "uart",
              "connect", "lost"}))
    return Kind::kCommunication;
  if (Has(t, {"move", "position", "homing", "home ", "extrude"})) return Kind::kMovement;
  if (Has(t, {"gcode", "g-code", "command", "parameter", "macro", "script"})) return Kind::kGcode;
  if (Has(t, {"data", "parse", "decode", "format", "bytes", "json"})) return Kind::kData;
  return Kind::kMechanics;
}

struct Reworded {
  std::uint16_t id;
  const char* en_title;
  const char* en_cause;
  const char* ru_title;
  const char* ru_cause;
};

// Messages whose catalogue wording is too terse or too technical to show as it is.
// Titles left empty take the kind's title.
constexpr Reworded kReworded[] = {
    {0, "Mechanics module error", "The mechanics module reported an error: {0}", "Ошибка модуля механики",
     "Модуль механики сообщил об ошибке: {0}"},
    {1, "Configuration error",
     "Mechanics module configuration: frequency {3} in section [{2}] does not divide the MCU clock without a remainder: "
     "{0} != {1}",
     "Ошибка конфигурации",
     "В конфигурации модуля механики: частота {3} в разделе [{2}] не делит тактовую частоту MCU без остатка: {0} != {1}"},
    {4, "Mechanics module error", "The mechanics module reported an error: {0}", "Ошибка модуля механики",
     "Модуль механики сообщил об ошибке: {0}"},
    {17, "Movement error", "Movement rejected ({0}): X={1}, Y={2}, Z={3}, E={4}", "Ошибка перемещения",
     "Перемещение отклонено, причина: {0}, координаты: X={1}, Y={2}, Z={3}, E={4}"},
    {250, "Accelerometer error", "Invalid bmi160 id (got 0x{0} vs 0x{1})", "Ошибка акселерометра",
     "Неверный идентификатор bmi160 (получен 0x{0} вместо 0x{1})"},
    {629, "Bed level exceeded its limit", "The bed tilt exceeds the limit of {0} mm", "Перекос стола превышает предел",
     "Перекос стола превышает предел {0} мм"},
    {718, "Power loss", "The printer detected a drop in the supply voltage to a critical minimum", "Потеря питания",
     "Принтер обнаружил падение напряжения питания до критического минимума"},
    {834, "Bed mesh error", "Probe point ({0}, {1}) is outside the axis limits X {2} to {3} and Y {4} to {5}",
     "Ошибка карты стола", "Точка измерения ({0}, {1}) лежит за пределами осей: X от {2} до {3}, Y от {4} до {5}"},
    {836, "Load cell error", "LoadCellSampleCollector collected more than {0} s of samples without being stopped",
     "Ошибка тензодатчика", "LoadCellSampleCollector собрал более {0} с отсчётов и не был остановлен"},
    {843, "Configuration error", "The deferred retract move list is too long", "Ошибка конфигурации",
     "Список отложенных перемещений ретракта слишком длинный"},
};

const Reworded* FindReworded(std::size_t id) {
  for (const auto& r : kReworded) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

std::string CatalogueTemplate(std::string_view format) {
  std::string out;
  int next = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format.compare(i, 2, "%%") == 0) {
      out.push_back('%');
      i += 2;
    } else if (format[i] == '%' && ConversionLength(format, i) != 0) {
      out += "{" + std::to_string(next++) + "}";
      i += ConversionLength(format, i);
    } else if (format.compare(i, 2, "{}") == 0) {
      out += "{" + std::to_string(next++) + "}";
      i += 2;
    } else {
      out.push_back(format[i++]);
    }
  }
  return CollapseBlanks(out);
}

std::vector<std::string> PrintfConversions(std::string_view format) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < format.size();) {
    if (format.compare(i, 2, "%%") == 0) {
      i += 2;
    } else if (std::size_t n = format[i] == '%' ? ConversionLength(format, i) : 0; n != 0) {
      list.emplace_back(format.substr(i, n));
      i += n;
    } else {
      ++i;
    }
  }
  return list;
}

ZeltorFormats BuildArgumentFormats() {
  ZeltorFormats formats;
  const auto catalogue = zelto::extras::dravik3d::Catalogue();
  for (std::size_t id = 0; id < kZeltorTextCount && id < catalogue.size(); ++id) {
    std::vector<std::string> list = PrintfConversions(catalogue[id]);
    if (!list.empty()) formats[static_cast<std::uint16_t>(id)] = std::move(list);
  }
  return formats;
}

ZeltorTexts BuildZeltorTexts(bool russian) {
  ZeltorTexts texts;
  const auto catalogue = zelto::extras::dravik3d::Catalogue();
  for (std::size_t id = 0; id < kZeltorTextCount && id < catalogue.size(); ++id) {
    const Kind kind = Classify(id, catalogue[id]);
    const KindTexts& k = TextsOf(kind);
    LogBase entry;
    entry.Title = russian ? k.ru_title : k.en_title;
    entry.Description = russian ? k.ru_advice : k.en_advice;
    if (const Reworded* r = FindReworded(id)) {
      entry.Title = russian ? r->ru_title : r->en_title;
      entry.Cause = russian ? r->ru_cause : r->en_cause;
    } else {
      std::string cause = russian ? std::string(RussianCatalogueCause(id)) : CatalogueTemplate(catalogue[id]);
      if (kind == Kind::kConfiguration) {
        cause = (russian ? "В конфигурации модуля механики: " : "Mechanics module configuration: ") + cause;
      }
      entry.Cause = std::move(cause);
    }
    texts[static_cast<std::uint16_t>(id)] = std::move(entry);
  }
  return texts;
}

}  // namespace varnod::modules::localization
