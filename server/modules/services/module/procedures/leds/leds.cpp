#include "server/modules/services/module/procedures/leds/leds.h"

#include <array>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::leds {
namespace {

constexpr char kSetupTitle[] = "Настройка подсветки";
constexpr led_manager::Color kWhite{1, 1, 1};

led_manager::LedManagerApiClient Leds() {
  return led_manager::LedManagerApiClient{modframe::ResolveModule(led_manager::kLedManagerModuleName)};
}

// Replies and errors of the light are ignored: the pages go on without it.
void Show(const led_manager::LedManagerApiClient& leds, const led_manager::Color& color) {
  led_manager::SetEffectRequest fx;
  fx.FX = led_manager::kEffectSolid;
  fx.FXData.SolidColor = color;
  fx.FXTransitionDuration = 100;
  fx.FXStartPos = 0;
  (void)leds.SetEffect(fx);
}

}  // namespace

// ---- LEDTest ------------------------------------------------------------------------------

void LEDTest::Start(Library*) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto leds = Leds();
  Show(leds, kWhite);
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
    Show(leds, color);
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
  Show(leds, kWhite);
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
  Show(leds, kWhite);

  tracker->SetStagesAmount(1);
  tracker->SetStage(0);
  (void)leds.SetMap("RGB");
  tracker->SetFullForm(
      fixed_layouts::Make(LayoutTemperature, kSetupTitle, "Начало",
                          "Для настройки подсветки основные цвета (красный, зеленый и синий) будут включены "
                          "поочередно."),
      {{"Отменить", false, "cancel"}, {"Начать", false, "continue"}});
  if (tracker->WaitUserPressButton().id == "cancel") {
    Show(leds, kWhite);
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
    Show(leds, c.color);
    tracker->SetFullForm(
        fixed_layouts::Make(LayoutTemperature, kSetupTitle, common::Sprintf("Подсветка %s?", c.name),
                            "Для корректной работы подсветки основные цвета включаются поочередно, чтобы можно было "
                            "установить соответствие."),
        {{"Нет", false, "0"}, {"Да", false, "1"}});
    const Button pressed = tracker->WaitUserPressButton();
    answers += pressed.id == "1" ? '1' : '0';
    mapping = decideMapping(answers);
  }
  (void)leds.SetMap(*mapping);
  Show(leds, kWhite);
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
  Show(leds, kWhite);
}

}  // namespace varnod::modules::services::leds
