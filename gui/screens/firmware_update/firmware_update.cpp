#include "gui/screens/firmware_update/firmware_update.h"

#include "common/format.h"
#include "gui/glimra/element.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace text = widgets::text;

namespace {

constexpr char kTitle[] = "Обновление ПО";
constexpr char kChooseWay[] = "Выберите способ обновления";
constexpr char kChooseVersion[] = "Выберите версию";
constexpr char kChecking[] = "Проверка доступных версий…";
constexpr char kDownloading[] = "Скачивание версии. Пожалуйста, подождите";
constexpr char kDownloadFailed[] = "Не удалось загрузить прошивку";
constexpr char kDownloaded[] = "Прошивка загружена";
constexpr char kCheckConnection[] = "Проверьте подключение к интернету и повторите попытку.";
constexpr char kCheckFailed[] = "Ошибка проверки обновлений";
constexpr char kClose[] = "Закрыть";

}  // namespace

FirmwareUpdateScreen::~FirmwareUpdateScreen() {
  if (ctx) ctx->Fire();
}

firmwareTask FirmwareUpdateScreen::task(std::uint64_t stamp, std::chrono::nanoseconds limit) const {
  return firmwareTask{updates, stamp, ctx, limit};
}

g::ElementPtr FirmwareUpdateScreen::Create(Point2D, const Theme& th, ScreenIndex, ScreenIndex, const std::any&) {
  OnScreenExit();
  theme = th;
  ctx = widgets::tasks::NewStop();

  view = kFirmwareOptionsView;
  generation = 0;
  busy = false;
  canceling = false;
  cancelStart = {};
  pollErrors = 0;
  versions.clear();
  overlays.clear();
  lastVersion = {};
  updates = std::make_shared<common::Channel<firmwareUpdateContent>>(1);

  SM.SetDashboardActive(true);
  scroll = NewList();
  content = g::NewGridLayout({scroll}, {-1}, {-1});
  retry = widgets::buttons::CreateOptionButton("Повторить", theme, [this](g::Button&) { retryFailure(); });
  auto back = BackButton(theme, [this] { goBack(); });
  auto frame = widgets::windows::CreateWhiteWithAntiscroll(kTitle, kChooseWay, theme, {back, retry}, {content});
  hint = std::dynamic_pointer_cast<g::Text>(g::PickElementByID({frame}, "hint"));
  headingRow = pickHeadingRow(frame);
  setRetryVisible(false);

  showOptions();
  scanOverlays();
  return frame;
}

void FirmwareUpdateScreen::OnScreenExit() {
  if (!ctx) return;
  ctx->Fire();
  ctx.reset();
  const bool scrollShown = content && !content->Elements.empty() && content->Elements.front() == scroll;
  // The frame frees what its content cell holds; a list kept aside is freed here.
  if (scroll && !scrollShown) scroll->Free();
  scroll.reset();
  content.reset();
  hint.reset();
  retry.reset();
  headingRow.reset();
  downloadRoot.reset();
  progress.reset();
  percent.reset();
  install.reset();
  installLabel.reset();
  updates.reset();
}

void FirmwareUpdateScreen::Update(double, Point2D, const g::ElementList&) {
  if (!updates) return;
  if (canceling && g::ToolkitClock().Now() - cancelStart > timings.cancelLimit) cancelFailed();
  if (auto c = updates->TryRecv()) applyUpdate(*c);
}

// ---- Views ----

void FirmwareUpdateScreen::setHint(const std::string& value) {
  if (hint) hint->SetText(value);
}

void FirmwareUpdateScreen::setRetryVisible(bool visible) { setHeadingOptionVisible(headingRow, retry, visible); }

void FirmwareUpdateScreen::setContent(const g::ElementPtr& element) {
  if (!content) return;
  if (!content->Elements.empty() && content->Elements.front() == element) return;
  g::ElementPtr old;
  if (content->Elements.empty()) {
    content->Elements.push_back(element);
  } else {
    old = content->Elements.front();
    content->Elements.front() = element;
  }
  content->RequestLayoutUpdate();
  // The list stays for the next options or versions view.
  if (old && old != scroll) old->Free();
  if (element != downloadRoot) {
    downloadRoot.reset();
    progress.reset();
    percent.reset();
    install.reset();
    installLabel.reset();
  }
}

void FirmwareUpdateScreen::appendListRow(g::ElementList& rows, const std::string& label, std::function<void()> tap) {
  auto row = widgets::buttons::CreateDefaultInput(label, "", "btn", theme, [tap = std::move(tap)](g::Button&) { tap(); });
  row->SetSize({100, 72});
  rows.push_back(row);
  rows.push_back(g::NewSeparator({}, {1, 1}));
  rows.push_back(g::NewSimpleRect({}, {0, 1}, theme.Basic));
  rows.push_back(g::NewSeparator({}, {1, 1}));
}

void FirmwareUpdateScreen::showOptions() {
  view = kFirmwareOptionsView;
  setHint(kChooseWay);
  setContent(scroll);
  setRetryVisible(false);
  g::ElementList rows{g::NewSimpleRect({}, {0, 1}, theme.Basic)};
  for (const auto& overlay : overlays) {
    appendListRow(rows, common::Sprintf("Наложить оверлей «%s»", overlay.name), [this, overlay] {
      if (busy) return;
      widgets::tasks::Start("fw overlay", [&sm = SM, overlay] { requestOverlayUpdate(sm, UpdateManagerClient(), overlay); });
    });
  }
  appendListRow(rows, "Скачать через интернет", [this] { requestVersions(); });
  appendListRow(rows, "Использовать файл на USB-накопителе", [this] {
    if (busy) return;
    widgets::tasks::Start("fw usb", [&sm = SM] { requestUpdate(sm, UpdateManagerClient()); });
  });
  if (scroll) ReplaceRows(*scroll, std::move(rows));
}

void FirmwareUpdateScreen::scanOverlays() {
  widgets::tasks::Start("fw overlays", [t = task(generation, timings.answerLimit)] { scanOverlaysTask(t); });
}

void FirmwareUpdateScreen::startVersionLoad(bool check_download) {
  view = kFirmwareVersionsView;
  setHint(kChooseVersion);
  showVersionsMessage(kChecking);
  ++generation;
  widgets::tasks::Start("fw versions", [t = task(generation, timings.listLimit), check_download] {
    loadVersionsTask(t, check_download);
  });
}

// While a cancel is outstanding the download may still be running; the list is loaded
// without looking for it, so the screen does not jump back into the download it left.
void FirmwareUpdateScreen::requestVersions() { startVersionLoad(!canceling); }

void FirmwareUpdateScreen::reloadVersions() { startVersionLoad(false); }

void FirmwareUpdateScreen::showVersions() {
  view = kFirmwareVersionsView;
  setHint(kChooseVersion);
  if (versions.empty()) {
    reloadVersions();
    return;
  }
  showVersionsList();
}

void FirmwareUpdateScreen::showMessage(const std::string& value, bool with_retry) {
  setContent(scroll);
  setRetryVisible(with_retry);
  if (scroll) ReplaceRows(*scroll, {EmptyListText(value, theme.Basic, 110)});
}

void FirmwareUpdateScreen::showVersionsMessage(const std::string& value) { showMessage(value, false); }

void FirmwareUpdateScreen::showFailure(const std::string& value) { showMessage(value, true); }

void FirmwareUpdateScreen::showVersionsList() {
  setContent(scroll);
  setRetryVisible(false);
  g::ElementList rows{g::NewSimpleRect({}, {0, 1}, theme.Basic)};
  for (const auto& version : versions) {
    appendListRow(rows, firmwareVersionLabel(version), [this, version] { startDownload(version); });
  }
  if (scroll) ReplaceRows(*scroll, std::move(rows));
}

// ---- The download ----

void FirmwareUpdateScreen::startDownload(const um::RemoteFirmware& firmware) {
  if (busy || canceling) return;
  // The manager keeps its print check current while this screen is shown (and leaves
  // the screen when a print starts), so a tap starts nothing only while that check says
  // a print runs; the manager's own check, which shows why, then runs on a task. The
  // server refuses a download during a print anyway.
  if (SM.maintenanceDisabled) {
    widgets::tasks::Start("fw check", [&sm = SM] { (void)sm.allowMaintenance(); });
    return;
  }
  busy = true;
  pollErrors = 0;
  lastVersion = firmware;
  ++generation;
  showDownload();
  widgets::tasks::Start("fw download", [t = task(generation, timings.answerLimit), firmware] {
    startDownloadTask(t, firmware);
  });
}

void FirmwareUpdateScreen::showDownload() {
  view = kFirmwareDownloadView;
  pollErrors = 0;
  setRetryVisible(false);
  setHint(kDownloading);
  progress = widgets::progressbar::NewLinearProgressBar(theme);
  percent = text::NewText("0%", text::List3(), theme.Dark, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  auto progressRow = g::NewGridLayout({nullptr, progress, nullptr, percent, nullptr}, {40, -1, 20, 56, 40}, {-1});
  installLabel = text::NewText("Отменить", text::ButtonText(), theme.White, g::AlignCenter, g::AlignMiddle,
                               g::TextFitEllipsis);
  install = widgets::buttons::createPrimaryButtonWithInner(installLabel, theme, [this](g::Button&) { leaveDownload(); });
  auto buttonRow = g::NewGridLayout({nullptr, install, nullptr}, {-1, 444, -1}, {-1});
  downloadRoot = g::NewGridLayout({nullptr, progressRow, nullptr, buttonRow, nullptr}, {-1}, {85, 16, 106, 72, -1});
  setContent(downloadRoot);
  setProgress(0);
}

void FirmwareUpdateScreen::setProgress(double value) {
  if (progress) progress->SetProgress(value);
  if (percent) percent->SetText(common::Sprintf("%.0f%%", value));
}

void FirmwareUpdateScreen::showReady(const um::Firmware& firmware) {
  setHint(kDownloaded);
  setRetryVisible(false);
  setProgress(100);
  if (installLabel) installLabel->SetText("Установить");
  auto confirm = [&sm = SM, firmware] {
    widgets::tasks::Start("fw install", [&sm, firmware] { confirmFirmwareUpdate(sm, UpdateManagerClient(), firmware); });
  };
  if (install) install->OnClickEvent = [confirm](g::Button&) { confirm(); };
  confirm();
}

void FirmwareUpdateScreen::leaveDownload() {
  ++generation;
  if (busy) {
    busy = false;
    canceling = true;
    cancelStart = g::ToolkitClock().Now();
    widgets::tasks::Start("fw cancel", [t = task(generation, timings.cancelLimit)] { cancelDownloadTask(t); });
  }
  showVersions();
}

void FirmwareUpdateScreen::pollDownload(std::uint64_t stamp) {
  widgets::tasks::Start("fw poll", [t = task(stamp, timings.answerLimit), wait = timings.pollEvery] {
    pollDownloadTask(t, wait);
  });
}

void FirmwareUpdateScreen::cancelFailed() {
  canceling = false;
  SM.QueueNotify({kTitle, "Не удалось отменить загрузку", "Загрузка на принтере продолжается. Повторите попытку.",
                  {kClose}, nullptr});
  if (view == kFirmwareVersionsView) requestVersions();
}

// ---- Results ----

void FirmwareUpdateScreen::applyUpdate(const firmwareUpdateContent& c) {
  if (c.canceled) {
    // A cancel answer belongs to no road: it ends the wait whatever was started since.
    if (!c.err) {
      canceling = false;
    } else if (canceling) {
      GUI_LOGF("cannot cancel the firmware download: %v", *c.err);
      cancelFailed();
    }
    return;
  }
  if (c.generation != generation) return;
  if (c.overlayScan) {
    if (c.err || view != kFirmwareOptionsView) return;
    if (!overlays.empty() || !c.overlays.empty()) {
      overlays = c.overlays;
      showOptions();
    }
    return;
  }
  if (c.err) {
    if (c.poll && view == kFirmwareDownloadView && pollErrors < 2) {
      ++pollErrors;
      pollDownload(c.generation);
      return;
    }
    showUpdateError(*c.err);
    return;
  }
  if (c.state) {
    applyDownloadState(*c.state, c.generation);
    return;
  }
  applyVersions(c.versions);
}

void FirmwareUpdateScreen::applyVersions(const std::vector<um::RemoteFirmware>& list) {
  if (view != kFirmwareVersionsView) return;
  versions = list;
  if (!versions.empty()) {
    showVersionsList();
    return;
  }
  setHint(kChooseVersion);
  showFailure("Нет доступных прошивок 7.x для этого принтера.");
}

void FirmwareUpdateScreen::applyDownloadState(const um::DownloadState& state, std::uint64_t stamp) {
  pollErrors = 0;
  if (state.busy) {
    // A download already running on the printer is followed again from here.
    if (view != kFirmwareDownloadView) {
      busy = true;
      showDownload();
    }
    setProgress(firmwareDownloadPercent(state));
    pollDownload(stamp);
    return;
  }
  if (view != kFirmwareDownloadView) return;
  busy = false;
  if (!state.error.empty()) {
    GUI_LOGF("firmware download failed: %s", state.error);
    setHint(kDownloadFailed);
    showFailure(kCheckConnection);
  } else if (state.firmware) {
    showReady(*state.firmware);
  } else {
    showVersions();
  }
}

void FirmwareUpdateScreen::showUpdateError(const common::Error& err) {
  GUI_LOGF("firmware update request failed: %v", err);
  busy = false;
  const std::string message = requestErrorMessage(err, kCheckConnection);
  std::string subtitle = kCheckFailed;
  if (view == kFirmwareVersionsView) {
    setHint(kChooseVersion);
    showFailure("Не удалось получить обновление.");
  } else if (view == kFirmwareDownloadView) {
    setHint(kDownloadFailed);
    showFailure(kCheckConnection);
    subtitle = "Ошибка загрузки";
  }
  SM.QueueNotify({kTitle, subtitle, message, {kClose}, nullptr});
}

// ---- Header ----

void FirmwareUpdateScreen::retryFailure() {
  if (view != kFirmwareDownloadView) {
    requestVersions();
  } else if (!lastVersion.version.empty()) {
    startDownload(lastVersion);
  } else {
    showVersions();
  }
}

void FirmwareUpdateScreen::goBack() {
  switch (view) {
    case kFirmwareOptionsView:
      SM.RequestScreen(si::kAboutPrinter, {});
      break;
    case kFirmwareVersionsView:
      ++generation;
      showOptions();
      scanOverlays();
      break;
    default:
      leaveDownload();
      break;
  }
}

void AddFirmwareUpdateScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kFirmwareUpdate] = std::make_shared<FirmwareUpdateScreen>(sm);
}

}  // namespace varnod::gui::screens
