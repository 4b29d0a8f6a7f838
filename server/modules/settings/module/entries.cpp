/*
 * Builds the settings list of one printer and ties its entries to the store. getSettings reads the
 * hardware description, fills an argument struct per entry, mostly through the small helpers
 * before it, and passes it to a create function, adding groups in list order. With reg true the
 * setters are registered and can be looked up by ID afterwards. Side effects of an edit, such as
 * sending the brightness, sit in hooks apart from the setters. FactoryDefaults runs the same build
 * on an empty store and returns what it wrote. Getters, setters and hooks hold the store by
 * reference, so it must outlive them.
 */
#include <cmath>

#include "server/core/modframe/resolver.h"
#include "server/modules/settings/module/settings.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

namespace varnod::modules::settings {

namespace {

using storage::Storage;
namespace req = requirements;

// Null and the empty array of EmptyRange are different values to whoever reads the entry: plain
// switches carry null, while the encoder switches and two of the gatekept ones carry []. Keep the
// choice when moving an entry to another helper.
const common::Json kNoRange;  // null
common::Json Range(double min, double max) { return common::Json::array({min, max}); }
common::Json EmptyRange() { return common::Json::array(); }

// A getter and a setter of a store member pair.
template <typename T>
Getter<T> Get(Storage& store, common::Result<T> (Storage::*get)() const) {
  // The member pointer is copied but the store is captured by reference, so each call reads the
  // current value.
  return [&store, get] { return (store.*get)(); };
}
// T is deduced from the member's parameter and has to come out as a plain value type; a member
// taking a const reference would make T that reference.
template <typename T>
Setter<T> Set(Storage& store, common::Status (Storage::*set)(T)) {
  return [&store, set](const T& v) { return (store.*set)(v); };
}

// An entry without a value of its own, used as the heading of a group or as a filler. Its getter
// succeeds with Empty and its setter accepts and drops what it gets, so it leaves no key in the
// store or in the factory defaults. Requirements still apply to it and can make it read-only.
SettingsEntry Header(const std::string& id, const std::string& title, const std::string& description,
                     Requirements requirements, bool reg) {
  EntryArgs<Empty> a;
  a.ID = id;
  a.Title = title;
  a.Description = description;
  a.requirements = std::move(requirements);
  a.getter = [] { return common::Result<Empty>(Empty{}); };
  a.setter = [](const Empty&) { return common::Ok(); };
  a.reg = reg;
  return createSettingsEntry(a);
}

// The arguments of a value entry: its texts, its store, default, range and unit.
template <typename T>
EntryArgs<T> ValueArgs(const std::string& id, const std::string& title, const std::string& description,
                       Getter<T> get, Setter<T> set, T def, common::Json range, std::string unit, bool reg) {
  EntryArgs<T> a;
  a.ID = id;
  a.Title = title;
  a.Description = description;
  a.getter = std::move(get);
  a.setter = std::move(set);
  a.def = def;
  a.ValidateRange = std::move(range);
  a.Unit = std::move(unit);
  a.reg = reg;
  // Requirements, criterion and hook are left unset. A caller that needs them sets them on the
  // returned struct before creating the entry.
  return a;
}

// Returns the finished entry, so nothing can be added to it afterwards. A switch that needs
// requirements, a criterion or a hook fills EntryArgs<bool> itself, as hotswap does.
SettingsEntry Toggle(const std::string& id, const std::string& title, const std::string& description, Getter<bool> get,
                     Setter<bool> set, bool def, std::string unit, bool reg) {
  return createSettingsEntry(
      ValueArgs<bool>(id, title, description, std::move(get), std::move(set), def, kNoRange, std::move(unit), reg));
}

// Unlike Toggle this returns the arguments, not the entry, so that callers can add a hook or
// requirements, or pass them to createGatekeptSetting.
EntryArgs<double> Number(const std::string& id, const std::string& title, const std::string& description,
                         Getter<double> get, Setter<double> set, double def, common::Json range, std::string unit,
                         bool reg) {
  return ValueArgs<double>(id, title, description, std::move(get), std::move(set), def, std::move(range),
                           std::move(unit), reg);
}

// The lookup returns a pair whose first member is an optional, empty when the tool has no filament
// control.
bool HasFilamentControl(const hwdata::Printer& p, int tool) { return p.GetFilamentControlForTool(tool).first.has_value(); }

// One matching head is enough, whichever tool it is. Missing heads and heads without a homing
// method are skipped, so the casts work on a method that exists.
bool HomesZWithAProbeOrLoadCell(const hwdata::Printer& p) {
  for (const hwdata::ToolheadPtr& head : p.Toolheads) {
    const hwdata::ZHomingMethodPtr method = head ? head->GetZHomingMethod() : nullptr;
    if (method && (dynamic_cast<const hwdata::Probe*>(method.get()) || dynamic_cast<const hwdata::LoadCell*>(method.get()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Runs after an edit and passes the brightness on to the system manager. A value that is not a
// number returns an error before the store or the manager is touched.
EditHook BrightnessHook(Storage& store) {
  return [&store](const common::Json& applied) -> common::Status {
    double brightness = TRY(castSettingValue<double>(applied));
    // When the store cannot give a brightness, 100 is saved and sent in place of the applied
    // value: an edit to 50 then ends with 100 in both places. If even that save fails, nothing is
    // sent.
    if (!store.GetScreenBrightness()) {
      if (auto st = store.SetScreenBrightness(100); !st) {
        return common::Fail(common::Errorf(kSettingsError, "save default screen brightness: %w", st.error()));
      }
      brightness = 100;
    }
    // The manager takes whole numbers, so 64.5 goes out as 65 while the store keeps the fraction.
    const auto whole = static_cast<int>(std::round(brightness));
    RETURN_IF_ERROR(dravik_manager::NewServerClient().SetBrightness(whole));
    return common::Ok();
  };
}

// Acts on the value false alone; other values leave hot swap as it is. Turning the check on again
// therefore does not bring hot swap back. One tool's switch is enough to clear it, even if another
// tool is still watched.
EditHook disableHotswapWhenPresenceIsOff(Storage& store) {
  return [&store](const common::Json& applied) -> common::Status {
    if (applied.is_boolean() && !applied.get<bool>()) return store.SetHotswapState(false);
    return common::Ok();
  };
}

// Besides building the list this can write to the store: a setting whose getter fails is shown
// with its default, and that default is saved. The order of the push_back calls is the order of
// the groups, which the tests pin.
SettingsList getSettings(const env::Environment& env, Storage& store, bool reg) {
  const hwdata::Printer& printer = env.Printer;
  // The per-tool loops below run from 0 to tools - 1 and use that number in IDs, requirements and
  // store lookups.
  const int tools = static_cast<int>(printer.GetAllTools().size());
  // Makes a fresh list at each call, for the entries that must not change while a print is
  // running.
  const auto playback = [] { return Requirements{req::GCodePlayerIsPausedOrNotRunning()}; };

  // The groups every printer has.
  std::vector<SettingsEntry> presence{Header(
      "filament_presence", "Контроль наличия пластика",
      "Система следит за наличием материала в канале подачи и приостанавливает печать в случае отсутствия филамента.", {}, reg)};
  std::vector<SettingsEntry> slip{Header(
      "filament_slip", "Контроль подачи материала",
      "Система следит за равномерностью подачи материала и запускает алгоритмы прочистки при возникновении проблем.", {}, reg)};
  {
    // This entry holds no setting: the getter gives a fixed text and the setter drops its
    // argument, so nothing is stored for it. It is pushed here to stand right after the heading,
    // ahead of the per-tool entries.
    EntryArgs<std::string> a;
    a.ID = "filament_slip_calibrate";
    a.Title = "Запустить калибровку";
    a.Description = "lmao?";
    a.getter = [] { return common::Result<std::string>("calibrate_encoder"); };
    a.setter = [](const std::string&) { return common::Ok(); };
    a.def = "calibrate_encoder";
    a.Unit = "link:service";
    a.reg = reg;
    slip.push_back(createSettingsEntry(a));
  }
  SettingsList list;
  {
    EntryArgs<double> a = Number("screenBrightness", "Яркость экрана", "Уровень яркости экрана.",
                                 Get(store, &Storage::GetScreenBrightness), Set(store, &Storage::SetScreenBrightness), 100,
                                 Range(30, 100), "%", reg);
    // The setter only stores the value; without the hook the screen itself would not follow the
    // edit.
    a.hook = BrightnessHook(store);
    // The two empty groups hold places 0 and 1 for presence and slip, which are moved in once
    // their per-tool entries are complete. Everything appended in between counts on both places
    // being taken.
    list = {{}, {}, {createSettingsEntry(a)}};
  }

  // Surface control on printers that home Z with a probe or a load cell.
  if (HomesZWithAProbeOrLoadCell(printer)) {
    list.push_back({Toggle("model_surface_control", "Контроль поверхности",
                           "Система следит за тем, чтобы каждый слой печати был плоским. При нарушении плоскостности печать будет приостановлена.",
                           Get(store, &Storage::GetModelSurfaceControlState), Set(store, &Storage::SetModelSurfaceControlState),
                           true, "", reg)});
  }

  // What only a printer with several tools offers.
  if (tools > 1) {
    list.push_back({Toggle("fast_switch", "Режим быстрого переключения сопел",
                           "В этом режиме переключение сопел будет выполняться без прочистки, что сократит время печати.",
                           Get(store, &Storage::GetFastSwitchState), Set(store, &Storage::SetFastSwitchState), true, "", reg)});
    list.push_back({Toggle("th0_inverted", "Режим инверсии сопел",
                           "В этом режиме те траектории, которые в файле задания назначены для сопла 1, будут напечатаны соплом 2. И наоборот.",
                           Get(store, &Storage::GetToolhead0InvertedState), Set(store, &Storage::SetToolhead0InvertedState),
                           false, "", reg)});
    EntryArgs<bool> a;
    a.ID = "hotswap";
    a.Title = "Режим горячей замены";
    a.Description = "При засоре или окончании прутка, печать заданий для одного сопла будет продолжена вторым, если там выбран такой же профиль материала.";
    // Both must hold before hot swap can be turned on: the first looks at the printer and its
    // filament checks, the second at the material profiles of all tools.
    a.requirements = {req::DoesHotswapMakeSense(printer), req::MaterialsMatch(static_cast<std::uint8_t>(tools))};
    // With this criterion the requirements block turning hot swap on but not turning it off, so a
    // user can still leave the mode when the materials no longer match.
    a.criterion = req::OnBoolTrue;
    a.getter = Get(store, &Storage::GetHotswapState);
    a.setter = Set(store, &Storage::SetHotswapState);
    a.def = false;
    a.reg = reg;
    list.push_back({createSettingsEntry(a)});
  }

  // The groups every printer has after those: speed mode, night mode, the chamber, the screen saver, remote and camera access, the theme and the rest.
  {
    // Each choice joins an ID, a label and the stored number. The default has to be one of the
    // listed values: {1} is the choice "speed_mode_std".
    ChoiceArgs<storage::SpeedMode> a;
    a.ID = "speedmode";
    a.Title = "Режим работы";
    a.Description =
        "Тихий режим\n- Максимальная скорость 100 мм/сек\n- Снижены значения ускорений\n\nСтандарт\n- Максимальная скорость 500 мм/сек\n- Стандартные значения ускорений\n\nБыстрый\n- Максимальная скорость 500 мм/сек\n- Увеличены значения ускорений\n- Изменен режим работы драйверов";
    a.requirements = playback();
    a.getter = Get(store, &Storage::GetSpeedModeState);
    a.setter = Set(store, &Storage::SetSpeedModeState);
    a.def = storage::SpeedMode{1};
    a.choices = {{"speed_mode_silent", "Тихий", {0}}, {"speed_mode_std", "Стандарт", {1}}, {"speed_mode_fast", "Быстрый", {2}}};
    a.reg = reg;
    list.push_back({createChoiceSettingsEntry(a)});
  }
  // Light and slow-down say what night mode does when it comes on. Neither has a requirement on
  // the main switch, so both can be set while night mode is off.
  list.push_back({
      Toggle("night_mode", "Настройка ночного режима",
             "Ночной режим включается кнопкой в шторке или этим переключателем. Отметьте, что происходит при его включении.",
             Get(store, &Storage::GetNightModeState), Set(store, &Storage::SetNightModeState), false, "", reg),
      Toggle("night_mode_light", "Подсветка", "", Get(store, &Storage::GetNightModeLightState),
             Set(store, &Storage::SetNightModeLightState), false, "she_bool", reg),
      Toggle("night_mode_silent", "Замедление", "", Get(store, &Storage::GetNightModeSilentState),
             Set(store, &Storage::SetNightModeSilentState), true, "it_bool", reg),
  });
  // Recirculation uses the Prc accessors, which work in percent on top of a stored fraction.
  // Default and range are therefore in percent too: the default 40 ends up as 0.4 in the store.
  list.push_back({
      Toggle("chamber_is_used", "Подогрев камеры",
             "При печати камера нагреется по данным профиля, значение циркуляции камеры применится независимо от настроек профиля.",
             Get(store, &Storage::GetChamberIsUsedState), Set(store, &Storage::SetChamberIsUsedState), true, "", reg),
      createSettingsEntry(Number("chamber_recirculation_override", "Циркуляция", "",
                                 Get(store, &Storage::GetChamberRecirculationPrc),
                                 Set(store, &Storage::SetChamberRecirculationPrc), 40, Range(40, 100), "%", reg)),
  });
  {
    EntryArgs<double> timeout = Number("screensaver_timeout_minutes", "До активации", "Время бездействия до запуска экранной заставки.",
                                       Get(store, &Storage::GetScreensaverTimeoutMinutes),
                                       Set(store, &Storage::SetScreensaverTimeoutMinutes), 1, Range(1, 60), "мин.", reg);
    // While the screen saver is off its timeout is shown read-only. Toggle could not carry this,
    // which is why the arguments are built first and the entry is created in the push below.
    timeout.requirements = {req::IsScreensaverEnabled()};
    list.push_back({Toggle("screensaver_enabled", "Экранная заставка", "Показывать экранную заставку в режиме ожидания и во время печати.",
                           Get(store, &Storage::GetScreensaverEnabled), Set(store, &Storage::SetScreensaverEnabled), true, "", reg),
                    createSettingsEntry(timeout)});
  }
  list.push_back({Toggle("merconn_always_ready", "Готовность к печати",
                         "В этом режиме принтер по умолчанию будет находиться в статусе готовности для удаленного запуска печати задания.",
                         Get(store, &Storage::GetMerconnReady), Set(store, &Storage::SetMerconnReady), false, "", reg)});
  {
    std::vector<SettingsEntry> resonance;
    resonance.push_back(Header("resonance_compensation", "Компенсация резонансов",
                               "Выберите тип шейпера и частоты компенсации для осей X и Y.", playback(), reg));
    resonance.push_back(createInputShaperSettingsEntry(store, reg));
    // Has neither text nor value and keeps a place between the type and the two frequencies. It
    // shares their requirement, so it is locked and released together with them.
    resonance.push_back(Header("resonance_compensation_filler", "", "", playback(), reg));
    // The two axes differ in ID, title and store members alone. Both tuples must have the same
    // type for the braced list to compile, so a further row needs members with the same
    // signatures.
    for (const auto& [id, title, get, set] :
         {std::tuple{"resonance_compensation_x", "Частота X", &Storage::GetInputShaperFreqX, &Storage::SetInputShaperFreqX},
          std::tuple{"resonance_compensation_y", "Частота Y", &Storage::GetInputShaperFreqY, &Storage::SetInputShaperFreqY}}) {
      EntryArgs<double> a = Number(id, title, "", Get(store, get), Set(store, set), 50.3, Range(21, 150), "", reg);
      a.requirements = playback();
      resonance.push_back(createSettingsEntry(a));
    }
    list.push_back(std::move(resonance));
  }
  // The gatekept counterpart of Toggle. It takes no default, so the value-initialised one of the
  // arguments applies; the factory defaults show it as false. It captures reg by reference and is
  // meant for use within this call.
  const auto gatekeptToggle = [&](const std::string& id, const std::string& title, const std::string& description,
                                  Getter<bool> get, Setter<bool> set, common::Json range = kNoRange) {
    EntryArgs<bool> a;
    a.ID = id;
    a.Title = title;
    a.Description = description;
    a.getter = std::move(get);
    a.setter = std::move(set);
    a.ValidateRange = std::move(range);
    a.reg = reg;
    return createGatekeptSetting(a);
  };
  list.push_back({gatekeptToggle("usePersistantStorageForLogs", "Хранить логи в SD",
                                 "Использование постоянного хранилища для логов.\n\nИзменения вступят в силу только после перезагрузки.",
                                 Get(store, &Storage::GetDebugLogToPersistantStorage),
                                 Set(store, &Storage::SetDebugLogToPersistantStorage))});
  list.push_back({gatekeptToggle("useFcOnFirstLayer", "КП на первом слое", "Использованиение КП на первом слое",
                                 Get(store, &Storage::GetUseFSSOnFirstLayer), Set(store, &Storage::SetUseFSSOnFirstLayer))});
  {
    EntryArgs<std::int32_t> port;
    port.ID = "_third_party_slicers_support_port";
    port.Title = "Порт (неизменяемый)";
    // The port is resolved anew at each read and is 0 while the resolver does not know the module.
    // The setter drops its argument, so nothing is stored and no default is recorded.
    port.getter = [] { return common::Result<std::int32_t>(modframe::ResolveModule("third_party_slicers_support")); };
    port.setter = [](const std::int32_t&) { return common::Ok(); };
    port.ValidateRange = Range(0, 0);
    port.reg = reg;
    // Uploads from other slicers carry this key; until it is set none is taken.
    EntryArgs<std::string> apiKey;
    apiKey.ID = "third_party_slicers_api_key";
    apiKey.Title = "Ключ API";
    apiKey.Description = "Ключ, который сторонний слайсер передаёт при загрузке файла. Пока ключ не задан, загрузка запрещена.";
    apiKey.getter = [&store] { return store.GetThirdPartySlicersApiKey(); };
    apiKey.setter = [&store](const std::string& v) { return store.SetThirdPartySlicersApiKey(v); };
    apiKey.reg = reg;
    // The switch comes first in its group, followed by the port and the key. Neither of those has
    // a requirement on it, so the key can be entered before the support is turned on.
    list.push_back({gatekeptToggle("third_party_slicers_support", "Сторонние слайсеры",
                                   "Разрешить загрузку файлов из сторонних слайсеров через API OctoPrint.",
                                   Get(store, &Storage::GetThirdPartySlicersSupport),
                                   Set(store, &Storage::SetThirdPartySlicersSupport)),
                    createGatekeptSetting(port), createGatekeptSetting(apiKey)});
  }
  // Number leaves the arguments open, so this one can go through createGatekeptSetting like the
  // switches around it.
  list.push_back({createGatekeptSetting(Number("gui_theme_hue_shift", "Цветовая ", "Сдвиг оттенка цветовой темы интерфейса.",
                                               Get(store, &Storage::GetGUIThemeHueShift),
                                               Set(store, &Storage::SetGUIThemeHueShift), 0, Range(0, 348), "°", reg))});
  list.push_back({gatekeptToggle("usb_cameras", "The Big Brother Is Watching You", "Поддержка стриминга до двух USB камер",
                                 Get(store, &Storage::GetCameraStreamerState), Set(store, &Storage::SetCameraStreamerState),
                                 EmptyRange())});
  list.push_back({gatekeptToggle("advanced_mode", "Продвинутый режим",
                                 "галочкигалочкигалочкигалочкигалочкигалочкигалочкигалочкигалочкигалочки",
                                 Get(store, &Storage::GetAdvancedModeState), Set(store, &Storage::SetAdvancedModeState),
                                 EmptyRange())});
  list.push_back({gatekeptToggle("remote_access", "Удаленный доступ",
                                 "Разрешить доступ к API принтера с других устройств в сети.\nПока переключатель выключен, принтер принимает запросы только с самого принтера.",
                                 Get(store, &Storage::GetRemoteAccess), Set(store, &Storage::SetRemoteAccess))});
  list.push_back({gatekeptToggle("snow_effect", "Снегопад",
                                 "Снег падает поверх интерфейса и копится внизу. На высоте 30 пикселей снег убирает экскаватор. Проведи пальцем по экрану, чтобы стряхнуть снег.",
                                 Get(store, &Storage::GetSnowEffectEnabled), Set(store, &Storage::SetSnowEffectEnabled))});

  // The per-tool entries of the tools that have a filament control.
  for (int i = 0; i < tools; ++i) {
    // A tool without a filament control gets no entry at all, here and in the two loops below. If
    // no tool has one, presence keeps its heading alone and slip its heading and the calibration
    // link.
    if (!HasFilamentControl(printer, i)) continue;
    EntryArgs<bool> a;
    a.ID = common::Sprintf("enc_used_%d_used_in_frs", i);
    a.Title = common::Sprintf("Энкодер %d", i + 1);
    // With the criterion below, presence cannot be turned off while the slip check of the same
    // tool is on; turning it on is not held back. The slip switch has the opposite condition, so
    // the order is presence first then slip when enabling, and slip first then presence when
    // disabling.
    a.requirements = {req::IsFilamentSlipDisabledOnTool(i)};
    a.criterion = req::OnBoolFalse;
    // The store makes these accessors per tool, since Get and Set have no room for a tool number.
    a.getter = store.GetEncoderUsedInFrsStateGetter(i);
    a.setter = store.GetEncoderUsedInFrsStateSetter(i);
    a.def = true;
    a.Unit = "he_bool";
    a.ValidateRange = EmptyRange();
    a.reg = reg;
    // Losing the presence check of a tool also ends hot swap, which relies on the filament being
    // watched.
    a.hook = disableHotswapWhenPresenceIsOff(store);
    presence.push_back(createSettingsEntry(a));
  }
  for (int i = 0; i < tools; ++i) {
    if (!HasFilamentControl(printer, i)) continue;
    EntryArgs<bool> a;
    a.ID = common::Sprintf("enc_used_%d_used_in_fss", i);
    a.Title = common::Sprintf("Энкодер %d", i + 1);
    // Turning the slip check on needs both the presence check and a calibrated encoder on this
    // tool. Turning it off is free, which keeps the way open to turn presence off afterwards.
    a.requirements = {req::IsFilamentPresenceEnabledOnTool(i), req::IsEncoderCalibrated(i)};
    a.criterion = req::OnBoolTrue;
    a.getter = store.GetEncoderUsedInFssStateGetter(i);
    a.setter = store.GetEncoderUsedInFssStateSetter(i);
    a.def = false;
    a.Unit = "he_bool";
    a.ValidateRange = EmptyRange();
    a.reg = reg;
    slip.push_back(createSettingsEntry(a));
  }
  // A loop of its own puts the ranges after all the slip switches: with controls on tools 0 and 1
  // the order is switch 0, switch 1, range 0, range 1.
  for (int i = 0; i < tools; ++i) {
    if (!HasFilamentControl(printer, i)) continue;
    EntryArgs<double> a = Number(common::Sprintf("enc_range_%d", i), "Допуск", "", store.GetEncoderValueRangeGetter(i),
                                 store.GetEncoderValueRangeSetter(i), 30, Range(0, 100), "%", reg);
    // The tolerance matters to the slip check alone, so it can be edited only while that check is
    // on for the tool.
    a.requirements = {req::IsFilamentSlipEnabledOnTool(i)};
    slip.push_back(createSettingsEntry(a));
  }
  // Fills the two places kept at the start. Both vectors are moved from here, so later per-tool
  // entries must be added before this point.
  list[0] = std::move(presence);
  list[1] = std::move(slip);

  // Levelling before a print, on printers with several Z steppers.
  if (printer.ZAxisSteppersAmount > 1) {
    std::vector<SettingsEntry> levelling{
        Toggle("autoleveling_before_print", "Выравнивание перед печатью",
               "Перед каждой печатью будет выполнен алгоритм автоматического выравнивания платформы.",
               Get(store, &Storage::GetAutolevelingBeforePrintState), Set(store, &Storage::SetAutolevelingBeforePrintState),
               true, "", reg)};
    EntryArgs<bool> map;
    map.ID = "create_map_before_print";
    map.Title = "Карта стола";
    map.Description = "Перед каждой печатью будет выполнен алгоритм построения карты высот стола.";
    // The bed map is made only as part of the levelling run.
    map.requirements = {{"autoleveling_before_print", "enabled", 0, [] {
                           auto on = storage::SharedStorage().GetAutolevelingBeforePrintState();
                           return on && *on;
                         }}};
    // No default is set, and a listing writes nothing for the map. It is therefore missing from
    // the factory defaults, unlike the levelling switch above it.
    map.getter = [&store] { return common::Result<bool>(store.GetMapIsUsedState()); };
    map.setter = Set(store, &Storage::SetMapIsUsedState);
    map.Unit = "she_bool";
    map.reg = reg;
    levelling.push_back(createSettingsEntry(map));
    list.push_back(std::move(levelling));
  }

  // Copying a USB file to internal storage before a print.
  list.push_back({Toggle("print_copy_to_storage", "Копировать файл",
                         "Принтер скопирует файл с USB во внутреннюю память перед печатью. Это защитит печать, если флешку отключат.",
                         Get(store, &Storage::GetPrintCopyToStorageState), Set(store, &Storage::SetPrintCopyToStorageState),
                         false, "she_bool", reg)});
  return list;
}

// Building the list on a new store makes every getter without a value fall back, and the fallback
// is saved through the entry's own setter. The dump thus holds storage keys and stored forms, such
// as 0.4 for 40 percent. Adding a stored entry to getSettings adds its default here without
// further work.
storage::Dump FactoryDefaults(const env::Environment& env) {
  Storage defaults;
  (void)getSettings(env, defaults, false);
  return defaults.GetDump();
}

}  // namespace varnod::modules::settings
