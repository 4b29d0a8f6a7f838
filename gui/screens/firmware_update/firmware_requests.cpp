#include "gui/screens/firmware_update/firmware_requests.h"

#include <algorithm>

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/screens/screen_manager.h"
#include "server/core/requests/request_error.h"

namespace varnod::gui::screens {

namespace {

using namespace std::chrono_literals;

constexpr char kClose[] = "Закрыть";
constexpr char kCancel[] = "Отменить";
constexpr char kContinue[] = "Продолжить";
constexpr char kError[] = "Ошибка";
constexpr char kFirmwareTitle[] = "Обновление ПО";
constexpr char kOverlayTitle[] = "Наложение оверлея";
constexpr int kContinueIndex = 1;

// How long a task offers its result before it looks at the screen's cancellation again.
constexpr auto kDeliveryStep = 50ms;

// The dialogs' waits: the print check; the USB file, which the module reads and hashes
// whole; an installation's start, which checks the file before it answers.
constexpr auto kCheckLimit = 10s;
constexpr auto kFileLimit = 60s;
constexpr auto kInstallLimit = 2min;

// The answer to a question on the notification layer. A dialog that a later notice
// replaced is never answered: the layer closes its channel then, and the wait ends with
// no answer instead of holding the task for ever.
std::optional<int> waitForAnswer(common::Channel<int>& answer) { return answer.Recv(); }

}  // namespace

std::string firmwareVersionText(const um::HeaderData& header) {
  return common::Sprintf("%d.%d.%d", static_cast<int>((header.SW >> 12) & 0xF), static_cast<int>((header.SW >> 8) & 0xF),
                         static_cast<int>(header.SW & 0xFF));
}

std::string firmwareVersionLabel(const um::RemoteFirmware& firmware) {
  if (firmware.category.empty() || firmware.category == "Stable") return firmware.version;
  return firmware.version + " (" + firmware.category + ")";
}

double firmwareDownloadPercent(const um::DownloadState& state) {
  if (state.total <= 0) return 0;
  const double percent = static_cast<double>(state.downloaded) * 100 / static_cast<double>(state.total);
  return std::clamp(percent, 0.0, 100.0);
}

um::UpdateManagerApiClient UpdateManagerClient() { return um::UpdateManagerApiClient{ModulePort(um::kModuleName)}; }

// ---- Dialogs ----

namespace {

// The print check of a dialog: false when a print runs (the manager has shown its notice)
// or when the print player kept it waiting (then the step's failure says so).
bool Allowed(ScreenManager& sm, const char* failed) {
  auto allowed = MaintenanceAllowedWithin(sm, kCheckLimit);
  if (allowed) return *allowed;
  GUI_LOGF("firmware dialog: %v", allowed.error());
  sm.QueueNotify({kError, failed, allowed.error().Message(), {kClose}, nullptr});
  return false;
}

constexpr char kPrepareFailed[] = "Не удалось подготовить обновление.";
constexpr char kUpdateFailed[] = "Не удалось запустить обновление.";
constexpr char kOverlayFailed[] = "Не удалось запустить наложение оверлея.";

}  // namespace

void requestUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api) {
  if (!Allowed(sm, kPrepareFailed)) return;
  auto firmware = CallWithin<um::Firmware>(kFileLimit, "fw file", [api] { return api.GetFirmware(); });
  if (!firmware) {
    GUI_LOGF("cannot prepare the firmware update: %v", firmware.error());
    // The update manager's reason follows the hint when it gave one.
    const std::string reason = errorNoticeText(firmware.error(), "");
    sm.QueueNotify({kError, kPrepareFailed,
                    std::string("Подключите USB накопитель с файлом kplatform.bin в корневой папке устройства.") +
                        (reason.empty() ? "" : "\n" + reason),
                    {kClose}, nullptr});
    return;
  }
  confirmFirmwareUpdate(sm, api, *firmware);
}

void confirmFirmwareUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api, const um::Firmware& firmware) {
  const std::string version = firmwareVersionText(firmware.header);
  auto answer = std::make_shared<common::Channel<int>>(1);
  sm.QueueNotify({kFirmwareTitle, "Версия " + version, "Вы уверены, что хотите продолжить?", {kCancel, kContinue}, answer});
  const auto pressed = waitForAnswer(*answer);
  if (pressed != kContinueIndex) return;
  if (!Allowed(sm, kUpdateFailed)) return;
  sm.QueueNotify({kFirmwareTitle, "Установка " + version,
                  "Идет установка ПО, пожалуйста, подождите.\nВ среднем, весь процесс занимает от 2 до 5 минут.\nВо "
                  "время установки, принтер перезагрузится автоматически.",
                  {}, answer});
  if (auto started = CallWithin<void>(kInstallLimit, "fw update", [api, firmware] { return api.StartUpdate(firmware); });
      !started) {
    GUI_LOGF("cannot start the firmware update: %v", started.error());
    sm.QueueNotify({kError, kUpdateFailed,
                    requestErrorMessage(started.error(),
                                        "Не удалось запустить обновление. Проверьте файл и повторите попытку."),
                    {kClose}, nullptr});
  }
}

void requestOverlayUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api, const um::Overlay& overlay) {
  if (!Allowed(sm, kOverlayFailed)) return;
  auto answer = std::make_shared<common::Channel<int>>(1);
  sm.QueueNotify({kOverlayTitle, "Оверлей " + overlay.name,
                  "Вы уверены, что хотите продолжить?\nПринтер заменит файлы ПО и перезапустит интерфейс.",
                  {kCancel, kContinue}, answer});
  const auto pressed = waitForAnswer(*answer);
  if (pressed != kContinueIndex) return;
  if (!Allowed(sm, kOverlayFailed)) return;
  sm.QueueNotify({kOverlayTitle, "Установка " + overlay.name,
                  "Идет наложение оверлея, пожалуйста, подождите.\nИнтерфейс перезапустится автоматически.", {}, answer});
  if (auto started = CallWithin<void>(kInstallLimit, "fw overlay", [api, overlay] { return api.StartOverlay(overlay); });
      !started) {
    GUI_LOGF("cannot apply the overlay: %v", started.error());
    sm.QueueNotify({kError, kOverlayFailed,
                    requestErrorMessage(started.error(), "Не удалось наложить оверлей. Проверьте файл и повторите попытку."),
                    {kClose}, nullptr});
  }
}

// ---- Background tasks ----

void deliverFirmwareUpdate(const firmwareTask& task, firmwareUpdateContent content) {
  while (!task.ctx->Fired()) {
    if (task.updates->SendFor(content, kDeliveryStep)) return;
  }
}

void scanOverlaysTask(const firmwareTask& task) {
  firmwareUpdateContent out;
  out.generation = task.generation;
  out.overlayScan = true;
  if (auto overlays = CallWithin<std::vector<um::Overlay>>(task.limit, "fw overlays call",
                                                            [] { return UpdateManagerClient().GetOverlays(); })) {
    out.overlays = std::move(*overlays);
  } else {
    out.err = overlays.error();
  }
  deliverFirmwareUpdate(task, std::move(out));
}

void loadVersionsTask(const firmwareTask& task, bool check_download) {
  firmwareUpdateContent out;
  out.generation = task.generation;
  if (check_download) {
    auto state = CallWithin<um::DownloadState>(task.limit, "fw state call", [] { return UpdateManagerClient().GetDownload(); });
    if (state && state->busy) {
      out.state = std::move(*state);
      deliverFirmwareUpdate(task, std::move(out));
      return;
    }
  }
  if (auto versions = CallWithin<std::vector<um::RemoteFirmware>>(
          task.limit, "fw list call", [] { return UpdateManagerClient().ListOnlineFirmware(); })) {
    out.versions = std::move(*versions);
  } else {
    out.err = versions.error();
  }
  deliverFirmwareUpdate(task, std::move(out));
}

void startDownloadTask(const firmwareTask& task, const um::RemoteFirmware& firmware) {
  firmwareUpdateContent out;
  out.generation = task.generation;
  out.state = um::DownloadState{};
  out.state->busy = true;
  if (auto started = CallWithin<void>(task.limit, "fw start call",
                                      [firmware] { return UpdateManagerClient().DownloadFirmware(firmware); });
      !started) {
    out.err = started.error();
  }
  deliverFirmwareUpdate(task, std::move(out));
}

void cancelDownloadTask(const firmwareTask& task) {
  firmwareUpdateContent out;
  out.generation = task.generation;
  out.canceled = true;
  if (auto canceled = CallWithin<void>(task.limit, "fw cancel call", [] { return UpdateManagerClient().CancelDownload(); });
      !canceled) {
    out.err = canceled.error();
  }
  deliverFirmwareUpdate(task, std::move(out));
}

void pollDownloadTask(const firmwareTask& task, std::chrono::nanoseconds wait) {
  if (task.ctx->WaitFor(wait)) return;
  firmwareUpdateContent out;
  out.generation = task.generation;
  out.poll = true;
  if (auto state = CallWithin<um::DownloadState>(task.limit, "fw poll call", [] { return UpdateManagerClient().GetDownload(); })) {
    out.state = std::move(*state);
  } else {
    out.err = state.error();
  }
  deliverFirmwareUpdate(task, std::move(out));
}

}  // namespace varnod::gui::screens
