#include "gui/screens/tasks/file_retry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>

#include "gui/log/log.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

namespace varnod::gui::screens {

namespace {

using namespace std::chrono_literals;
using Card = std::shared_ptr<common::Channel<int>>;

std::atomic<std::int64_t> g_retryLimitNs{std::chrono::nanoseconds(kFileRetryLimit).count()};

// How often the waiting task looks at the answer, the stop and the time.
constexpr auto kLook = 50ms;

// The retry under way in the process, and the card that tells of it once it is queued.
struct inFlight {
  std::mutex mu;
  bool running = false;
  Card card;
};

inFlight& InFlight() {
  static inFlight state;
  return state;
}

Card QueueCard(const std::function<void(notifications::Notification)>& queue) {
  auto card = std::make_shared<common::Channel<int>>(1);
  auto notice = FileCheckNotice();
  notice.PressedCallbackChan = card;
  queue(std::move(notice));
  return card;
}

// Ends the process's retry; whether its card is still waiting for the user.
bool Finish() {
  inFlight& f = InFlight();
  std::lock_guard lock(f.mu);
  const bool up = f.card && !notifications::PollAnswer(*f.card);
  f.running = false;
  f.card.reset();
  return up;
}

// "15 мин", "40 с": whole seconds rounded up, in minutes from two minutes on.
std::string Duration(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds >= 120) return common::Sprintf("%d мин", (seconds + 59) / 60);
  return common::Sprintf("%d с", seconds);
}

notifications::Notification AcceptedNotice() {
  return {"Уведомление", "Печать продолжается", "Файл проверен: печать продолжается с места остановки.", {"Понятно"},
          nullptr};
}

notifications::Notification NoAnswerNotice(std::chrono::nanoseconds limit) {
  return {"Уведомление", "Ответа о файле пока нет",
          common::Sprintf("Принтер не ответил за %s. Файл, возможно, ещё проверяется: не отключайте накопитель и "
                          "не отменяйте печать. Если проверка пройдёт, печать продолжится сама.",
                          Duration(limit)),
          {"Понятно"},
          nullptr};
}

FileRetryOutcome NoAnswer(std::chrono::nanoseconds limit,
                          const std::function<void(notifications::Notification)>& queue) {
  Finish();
  GUI_LOGF("file retry: the player did not answer within %s", Duration(limit));
  // Replaces the check's card when it is still up.
  queue(NoAnswerNotice(limit));
  return {FileRetryOutcome::End::kNoAnswer,
          common::Error(requests::kCallDeadline, "the player did not answer the file retry within " + Duration(limit)),
          false};
}

}  // namespace

std::chrono::nanoseconds FileRetryLimit() { return std::chrono::nanoseconds(g_retryLimitNs.load()); }
void SetFileRetryLimitForTesting(std::chrono::nanoseconds limit) { g_retryLimitNs = limit.count(); }

notifications::Notification FileCheckNotice() {
  return {"Уведомление",
          "Файл проверяется",
          "Принтер читает выбранный файл целиком и сверяет его с файлом печати. Большой файл на медленном "
          "накопителе проверяется несколько минут. Не отключайте накопитель: печать продолжится сама, как только "
          "проверка закончится.",
          {"Скрыть"},
          nullptr};
}

std::string FileRetryErrorText(const common::Error& err) {
  return requests::InitialCodeOf(err) == 409 ? "Выбранный файл не совпадает с файлом печати."
                                             : "Не удалось открыть файл. Проверьте накопитель и попробуйте снова.";
}

notifications::Notification FileRetryRefusalNotice(const common::Error& err) {
  return {"Ошибка", "Не удалось продолжить печать", FileRetryErrorText(err), {"Понятно"}, nullptr};
}

FileRetryOutcome RetryLostFile(const FileRetryRequest& request,
                               const std::function<void(notifications::Notification)>& queue,
                               const widgets::tasks::Stop& stop) {
  inFlight& f = InFlight();
  {
    std::lock_guard lock(f.mu);
    if (f.running) {
      f.card = QueueCard(queue);
      return {FileRetryOutcome::End::kBusy, common::Error("another file retry is under way"), false};
    }
    f.running = true;
    f.card.reset();
  }
  const auto limit = FileRetryLimit();
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + limit;
  // A promise rather than a channel: the result is handed over without an optional
  // around it, which GCC 12 takes for uninitialized when it moves a held error.
  auto answer = std::make_shared<std::promise<common::Status>>();
  std::future<common::Status> result = answer->get_future();
  // Only its limit ends the call: the player finishes a retry whose caller has gone, so
  // leaving it earlier would cancel nothing.
  widgets::tasks::Start("file retry", [answer, until, request] {
    const requests::CallDeadline deadline(until);
    answer->set_value(
        modules::gcode_player::CreateGCodePlayerApiClient().RetryFileWithNotify(request.path, request.notify));
  });
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return NoAnswer(limit, queue);
    const auto look = std::min<std::chrono::steady_clock::duration>(until - now, kLook);
    if (result.wait_for(look) == std::future_status::ready) break;
    if (stop && stop->Fired()) {
      Finish();
      return {FileRetryOutcome::End::kStopped, common::Error("the interface ends"), false};
    }
    if (std::chrono::steady_clock::now() - started >= kFileCheckNoticeAfter) {
      std::lock_guard lock(f.mu);
      if (!f.card) f.card = QueueCard(queue);
    }
  }
  const common::Status st = result.get();
  if (!st && st.error().Is(requests::kCallDeadline)) return NoAnswer(limit, queue);
  const bool up = Finish();
  if (!st) return {FileRetryOutcome::End::kRefused, st.error(), up};
  if (up) queue(AcceptedNotice());
  return {FileRetryOutcome::End::kAccepted, common::Error("none"), false};
}

}  // namespace varnod::gui::screens
