#include "server/modules/services/module/procedures/leds/leds.h"

#include <array>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::leds {
namespace {

constexpr char kSetupTitle[] = "Настройка подсветки";
constexpr char kTestTitle[] = "Проверка подсветки";
constexpr char kNotificationManager[] = "notification-manager";
constexpr led_manager::Color kWhite{1, 1, 1};

led_manager::LedManagerApiClient Leds() {
  return led_manager::LedManagerApiClient{modframe::ResolveModule(led_manager::kLedManagerModuleName)};
}

// The colour on the light; what the light answered.
common::Status Show(const led_manager::LedManagerApiClient& leds, const led_manager::Color& color) {
  led_manager::SetEffectRequest fx;
  fx.FX = led_manager::kEffectSolid;
  fx.FXData.SolidColor = color;
  fx.FXTransitionDuration = 100;
  fx.FXStartPos = 0;
  return leds.SetEffect(fx);
}

// A colour or a channel order the light refused during the setup: answers given for a
// colour it never showed would decide a wrong order, and the order stored from them
// would turn every status colour. The run says so and ends; the stored order goes back
// (StoredOrderBack). True when it ends.
bool RefusedByTheLight(ServiceUiTracker& tracker, const common::Status& shown, const std::string& what) {
  if (shown) return false;
  SERVER_LOGF("LED setup: the light refused %s: %v", what, shown.error());
  tracker.SetReportForm(
      fixed_layouts::Make(LayoutTemperature, "Настройка подсветки", "Подсветка не отвечает",
                          "Подсветка не выполнила команду, и порядок цветов не определён. Сохранённая настройка "
                          "оставлена без изменений. Запустите процедуру снова."),
      {{"Отменить", true, "cancel"}, {"Завершить", false, "finish"}});
  (void)tracker.WaitUserPressButton();
  return true;
}

// The light as the rest of the printer wants it once a procedure is done: the effect of
// the notification on display (an error stays red), or white with none.
void ShowFrontNotification(const led_manager::LedManagerApiClient& leds) {
  const notification_manager::NotificationManagerApiClient notifications{
      modframe::ResolveModule(kNotificationManager)};
  auto list = notifications.GetNotifyList();
  if (list && !list->empty()) {
    (void)leds.SetEffect(list->front().LedFX);
    return;
  }
  (void)Show(leds, kWhite);
}

// The night mode darkens every effect the LED manager sends, these procedures' colours
// included: the user would judge a dark light. The run says so and ends instead.
bool RefusedInTheDark(Library* lib, ServiceUiTracker& tracker, const char* title) {
  if (!lib->Lib()->Storage->IsNightModeLightOff()) return false;
  tracker.SetReportForm(
      fixed_layouts::Make(LayoutTemperature, title, "Подсветка выключена ночным режимом",
                          "В ночном режиме подсветка не горит, и цвета проверить нельзя. Выключите ночной режим "
                          "или включите в нем подсветку и запустите процедуру снова."),
      {{"Отменить", true, "cancel"}, {"Завершить", false, "finish"}});
  tracker.WaitUserPressButton();
  return true;
}

// Puts the stored channel order back in the LED manager on every way out of the setup
// that has not decided one, so the status colours stay right after a cancel.
class StoredOrderBack {
 public:
  StoredOrderBack(const led_manager::LedManagerApiClient& leds, Library* lib) : leds_(leds), lib_(lib) {}
  StoredOrderBack(const StoredOrderBack&) = delete;
  StoredOrderBack& operator=(const StoredOrderBack&) = delete;
  ~StoredOrderBack() {
    if (decided_) return;
    try {
      const auto stored = lib_->Lib()->Storage->GetRGBMapping();
      (void)leds_.SetMap(stored ? *stored : std::string("RGB"));
    } catch (...) {
      // The order goes back at the LED manager's next start.
    }
  }
  void Decided() { decided_ = true; }

 private:
  const led_manager::LedManagerApiClient& leds_;
  Library* lib_;
  bool decided_ = false;
};

}  // namespace

// ---- LEDTest ------------------------------------------------------------------------------

void LEDTest::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto leds = Leds();
  if (RefusedInTheDark(lib, *tracker, kTestTitle)) return;
  (void)Show(leds, kWhite);
  const auto loc = run_.Locale();

  tracker->SetStagesAmount(1);
  tracker->SetStage(0);
  led_manager::Color color = kWhite;
  constexpr std::array<const char*, 3> kChannels = {"R", "G", "B"};
  const std::vector<Button> buttons = {{loc->Services.Common.CancelButtonLabel, false, "cancel"},
                                       {"Красный", false, "R"},
                                       {"Зеленый", false, "G"},
                                       {"Синий", false, "B"}};
  for (;;) {
    (void)Show(leds, color);
    std::vector<std::string> selected;
    for (std::size_t i = 0; i < kChannels.size(); ++i) {
      if (color[i] == 1) selected.emplace_back(kChannels[i]);
    }
    Layout layout = fixed_layouts::Make(LayoutList, "Выберите цвет для проверки", "-", "-");
    layout.widget_data = common::Json{
        {"fields", common::Json::array({Field{"Текущий цвет", common::Sprintf("R:%.1f G:%.1f B: %.1f", color[0],
                                                                              color[1], color[2])}})},
        {"selected", selected}};
    tracker->SetFullForm(std::move(layout), buttons);
    const Button pressed = tracker->WaitUserPressButton();
    if (pressed.id == "cancel") break;
    for (std::size_t i = 0; i < kChannels.size(); ++i) {
      if (pressed.id == kChannels[i]) color[i] = color[i] == 1 ? 0 : 1;
    }
  }
  ShowFrontNotification(leds);
}

// ---- LEDSetup -----------------------------------------------------------------------------

std::optional<std::string> LEDSetup::decideMapping(const std::string& answers) {
  if (answers == "11") return "RGB";
  if (answers == "10") return "RBG";
  if (answers == "000") return "BGR";
  if (answers == "001") return "BRG";
  if (answers == "010") return "GRB";
  if (answers == "011") return "GBR";
  return std::nullopt;
}

void LEDSetup::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto leds = Leds();
  if (RefusedInTheDark(lib, *tracker, kSetupTitle)) return;
  (void)Show(leds, kWhite);

  tracker->SetStagesAmount(1);
  tracker->SetStage(0);
  tracker->SetFullForm(
      fixed_layouts::Make(LayoutTemperature, kSetupTitle, "Начало",
                          "Для настройки подсветки основные цвета (красный, зеленый и синий) будут включены "
                          "поочередно."),
      {{"Отменить", false, "cancel"}, {"Начать", false, "continue"}});
  if (tracker->WaitUserPressButton().id == "cancel") {
    ShowFrontNotification(leds);
    return;
  }

  // The questions need the order in which the colours are asked for.
  StoredOrderBack orderBack(leds, lib);
  if (RefusedByTheLight(*tracker, leds.SetMap("RGB"), "the channel order RGB")) {
    ShowFrontNotification(leds);
    return;
  }
  struct Colour {
    const char* name;
    led_manager::Color color;
  };
  constexpr std::array<Colour, 3> kColours = {
      {{"красная", {1, 0, 0}}, {"зеленая", {0, 1, 0}}, {"синяя", {0, 0, 1}}}};
  std::string answers;
  std::optional<std::string> mapping;
  // Every sequence of answers decides within three questions.
  while (!mapping) {
    const Colour& c = kColours[answers.size()];
    if (RefusedByTheLight(*tracker, Show(leds, c.color), common::Sprintf("the colour %s", c.name))) {
      ShowFrontNotification(leds);
      return;
    }
    tracker->SetFullForm(
        fixed_layouts::Make(LayoutTemperature, kSetupTitle, common::Sprintf("Подсветка %s?", c.name),
                            "Для корректной работы подсветки основные цвета включаются поочередно, чтобы можно было "
                            "установить соответствие."),
        {{"Нет", false, "0"}, {"Да", false, "1"}});
    const Button pressed = tracker->WaitUserPressButton();
    answers += pressed.id == "1" ? '1' : '0';
    mapping = decideMapping(answers);
  }
  // A night mode turned on while the questions were asked darkened some of them: their
  // answers decide nothing.
  if (lib->Lib()->Storage->IsNightModeLightOff()) {
    (void)RefusedInTheDark(lib, *tracker, kSetupTitle);
    ShowFrontNotification(leds);
    return;
  }
  if (RefusedByTheLight(*tracker, leds.SetMap(*mapping), "the channel order " + *mapping)) {
    ShowFrontNotification(leds);
    return;
  }
  orderBack.Decided();
  (void)Show(leds, kWhite);
  // The LED manager already has it; a store that fails only costs the order at the
  // next start.
  (void)lib->Lib()->Storage->SetRGBMapping(*mapping);
  // The order is set and stored: the page only tells so.
  tracker->SetReportForm(
      fixed_layouts::Make(LayoutTemperature, kSetupTitle, "Настройка завершена",
                          "Теперь состояние принтера можно определить издалека. По окончанию печати включится "
                          "зеленая подсветка, при паузе — желтая, а если что-то пойдет не так — красная."),
      {{"Отменить", true, "cancel"}, {"Завершить", false, "finish"}});
  tracker->WaitUserPressButton();
  ShowFrontNotification(leds);
}

}  // namespace varnod::modules::services::leds
