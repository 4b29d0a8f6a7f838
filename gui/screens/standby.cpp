#include "gui/screens/standby.h"

#include <optional>

#include "gui/glimra/layout.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/platform_logo/platform_logo.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/power_restore/api_client/power_restore_client.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

constexpr int kClickableView = 1;
constexpr char kNotice[] = "Уведомление";
constexpr char kContinue[] = "Продолжить";
constexpr char kFromPlatform[] = "От платформы";
constexpr char kFromModel[] = "От модели";
// What a failed restore says when the module gave no reason of its own.
constexpr char kRestoreFailedText[] = "Повторите попытку или запустите печать заново.";

// Asks and waits for the press. A question another notice took away is asked again once
// the notice is gone; none when the visit ended before the user answered (the card is
// taken down then).
std::optional<int> Ask(ScreenManager& sm, const widgets::tasks::Stop& visit, const std::string& title,
                       const std::string& subtitle, const std::string& text, std::vector<std::string> buttons) {
  return notifications::AskUntilPressed(sm.notify, {title, subtitle, text, std::move(buttons), nullptr}, visit).Pressed();
}

// The printer's type, read until a read succeeds or the visit ends (each failure is
// logged, and the next read comes 100 ms later).
void ReadPrinterType(const widgets::tasks::Stop& visit, const widgets::tasks::Queue<std::uint32_t>& out) {
  while (!visit->Fired()) {
    modules::hw_interaction::HwInteractionApiClient client;
    client.Resolve();
    auto printer = client.GetPrinter();
    if (printer) {
      (void)out->TrySend(static_cast<std::uint32_t>(printer->Type));
      return;
    }
    GUI_LOGF("Unable to get printer data, %v", printer.error());
    if (visit->WaitFor(100ms)) return;
  }
}

}  // namespace

StandbyScreen::~StandbyScreen() {
  if (visit_) visit_->Fire();
}

g::ElementPtr StandbyScreen::Create(Point2D size, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  SM.setScreensaverData({});
  if (visit_) visit_->Fire();
  visit_ = widgets::tasks::NewStop();
  offerPowerRestore();
  if (!tMonitor_) tMonitor_ = std::make_shared<widgets::temperature::TemperatureMonitor>();
  tMonitor_->SetViewType(kClickableView);
  homeAnswers_ = widgets::tasks::NewQueue<ScreenIndex>();
  homeAsked_ = false;
  // Until the printer is known the page shows the logo of an unknown type; the read runs
  // on a task and the logo and label are put in when it succeeds.
  replaceImages();
  if (!hasPrinter_) {
    printerTypes_ = widgets::tasks::NewQueue<std::uint32_t>();
    widgets::tasks::Start("standby printer", [visit = visit_, out = printerTypes_] { ReadPrinterType(visit, out); });
  }
  nextCheck_ = std::chrono::steady_clock::now() + CheckPeriod;

  tMonitor_->Create(size);
  auto temps = g::NewGridLayout({g::NewGridLayout({}, {-1}, {-1}), tMonitor_}, {-1}, {-92, -172});
  auto print = widgets::buttons::CreatePrimaryButton("Печать", theme, [this](g::Button&) { onPrint(); });
  auto gap = [] { return g::ElementPtr(g::NewGridLayout({}, {-1}, {-1})); };
  g::ElementList cells = {g::NewMarginLayout({platformLogo_}, {0}), gap(), temps, gap(), gap(), gap(),
                          g::NewMarginLayout({printerLabel_}, {6}), gap(), print};
  g::ElementPtr grid = g::NewGridLayout(std::move(cells), {-1, 36, -1}, {-256, 36, -72});
  auto page = g::NewMarginLayout({grid}, {24, 24, 36, 24});
  page->Background = theme.Darkness;
  return page;
}

void StandbyScreen::replaceImages() {
  auto logo = widgets::platform_logo::CreatePlatformLogo(lastPrinter_);
  auto label = widgets::platform_logo::CreatePritnerLabel(lastPrinter_);
  if (SM.Glimra && platformLogo_ && logo) SM.Glimra->ReplaceElement(platformLogo_, logo);
  if (SM.Glimra && printerLabel_ && label) SM.Glimra->ReplaceElement(printerLabel_, label);
  platformLogo_ = logo;
  printerLabel_ = label;
}

void StandbyScreen::onPrint() {
  widgets::tasks::Start("standby print", [sm = &SM] {
    const modules::usb_mounter::UsbMounterApiClient usb{modframe::ResolveModule("usb-mounter")};
    auto root = usb.GetCurrentRoot();
    sm->RequestScreen(root && !root->current_dir.empty() ? si::kTaskSelectorUSB : si::kTaskSelectorPrintlists, {});
  });
}

void StandbyScreen::takeAnswers() {
  if (printerTypes_) {
    if (auto type = printerTypes_->TryRecv()) {
      lastPrinter_ = *type;
      hasPrinter_ = true;
      SM.setScreensaverPrinterType(lastPrinter_);
      replaceImages();
    }
  }
  if (auto home = homeAnswers_ ? homeAnswers_->TryRecv() : std::nullopt) {
    homeAsked_ = false;
    if (*home != si::kStandby && !visit_->Fired()) SM.RequestScreen(*home, {});
  }
}

void StandbyScreen::Update(double dt, Point2D size, const g::ElementList&) {
  SM.SetDashboardActive(true);
  SM.setScreensaverData({});
  if (tMonitor_) tMonitor_->Update(dt, size);
  takeAnswers();
  const auto now = std::chrono::steady_clock::now();
  if (now < nextCheck_ || homeAsked_) return;
  nextCheck_ = now + CheckPeriod;
  // The home decision waits up to 2 s for the server: made on a task, one at a time.
  homeAsked_ = true;
  widgets::tasks::Start("standby home", [ports = homePorts_, out = homeAnswers_] {
    (void)out->TrySend(DecideHome(*ports));
  });
}

void StandbyScreen::OnScreenExit() {
  if (visit_) visit_->Fire();
}

void StandbyScreen::offerPowerRestore() {
  widgets::tasks::Start("power restore", [sm = &SM, visit = visit_, offer = restoreOffer_, poll = RestorePoll] {
    const modules::power_restore::PowerRestoreApiClient restore{modframe::ResolveModule(modules::power_restore::kModuleName)};
    modules::power_restore::RestoreStatus status;
    for (;;) {
      if (visit->Fired()) return;
      auto got = restore.GetStatus();
      if (got && got->is_ready) {
        status = *got;
        break;
      }
      if (visit->WaitFor(poll)) return;
    }
    // One offer at a time: an earlier visit's offer that the user left unanswered is
    // still being taken down for a moment.
    int before = kNotOffered;
    for (;;) {
      int expected = offer->load();
      if (expected == kOffered) return;
      if (expected != kOffering && offer->compare_exchange_strong(expected, kOffering)) {
        before = expected;
        break;
      }
      if (visit->WaitFor(std::chrono::milliseconds(50))) return;
    }
    struct Settle {
      std::atomic<int>& offer;
      int outcome = kOffered;
      ~Settle() { offer.store(outcome); }
    } settle{*offer};
    // After a restore the user took, every visit asks until there is something to offer:
    // a restored print that failed is offered again.
    if (!status.from_layer && !status.from_model && before == kRestored) settle.outcome = kRestored;
    // Only a press answers a question here: a card another notice took away comes back when
    // the notice is gone, and one the visit left unanswered leaves the offer to the next
    // visit. The restore data goes only when the user declines.
    const auto unanswered = [&] { settle.outcome = kNotOffered; };
    // "Продолжить" goes on; "Отменить" throws the restore data away.
    const auto confirmed = [&](const char* title, const char* text) -> std::optional<bool> {
      const auto answer = Ask(*sm, visit, kNotice, title, text, {"Отменить", kContinue});
      if (!answer) return std::nullopt;
      if (*answer != 1) (void)restore.Discard();
      return *answer == 1;
    };
    // Only the ways the module can run on the bed as it is are offered; one it refuses is
    // said, and the offer is made again with the ways left.
    bool fromLayer = status.from_layer, fromModel = status.from_model;
    while (fromLayer || fromModel) {
      const auto go_on = confirmed("Продолжить печать задания?",
                                   "В процессе печати произошло отключение электропитания. Печать может быть "
                                   "продолжена с места остановки, начиная с той же высоты на модели или от платформы "
                                   "— во втором случае части изделия потребуется склеить.");
      if (!go_on) return unanswered();
      if (!*go_on) return;
      std::vector<std::string> ways;
      if (fromLayer) ways.push_back(kFromPlatform);
      if (fromModel) ways.push_back(kFromModel);
      const auto mode = Ask(*sm, visit, "Сообщение", "Выберите режим продолжения печати",
                            "В отсутствие электропитания нагрев платформы был отключен — это могло привести к "
                            "ослаблению адгезии печатного изделия и преждевременной усадке материала. Рекомендуем "
                            "выбирать продолжение печати от платформы в случае, если питание отключалось более, чем "
                            "на 5 минут.",
                            ways);
      if (!mode) return unanswered();
      const bool model = ways.at(static_cast<std::size_t>(*mode)) == kFromModel;
      common::Status st;
      if (model) {
        st = restore.RestoreFromModel();
      } else {
        // The motors go off and the user takes the part away: nothing is left to go on in.
        (void)restore.RestoreFromModelPrep();
        fromModel = false;
        const auto cleared = confirmed("Освободите печатную область для старта печати",
                                       "Печать задания будет продолжена с места остановки, но начнётся от платформы "
                                       "(положение платформы будет откалибровано заново). Снимите напечатанную часть "
                                       "изделия с платформы и убедитесь в наличии клея на стекле. Нажмите "
                                       "“Продолжить”, чтобы запустить печать.");
        if (!cleared) return unanswered();
        if (!*cleared) return;
        st = restore.RestoreFromLayer();
      }
      if (st) {
        settle.outcome = kRestored;
        sm->RequestHome();
        return;
      }
      GUI_LOGF("power-loss restore failed: %v", st.error());
      (model ? fromModel : fromLayer) = false;
      if (!Ask(*sm, visit, "Ошибка", "Не удалось восстановить печать", errorNoticeText(st.error(), kRestoreFailedText),
               {"Ок"})) {
        return unanswered();
      }
    }
  });
}

}  // namespace varnod::gui::screens
