#include "gui/screens/tasks/file_retry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/screen_indexes/screen_indexes.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

namespace varnod::gui::screens {

namespace {

namespace si = screen_indexes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using End = FileRetryOutcome::End;
using modules::gcode_player::Status;

std::atomic<std::int64_t> g_retryLimitNs{std::chrono::nanoseconds(kFileRetryLimit).count()};
std::atomic<std::int64_t> g_resumeWatchNs{std::chrono::nanoseconds(kResumeWatch).count()};
std::atomic<bool> g_recoveryListShown{false};

// How often the waiting task looks at the answer, the stop and the time.
constexpr auto kLook = 50ms;
// How often an accepted file's print is read, and how long one read may take.
constexpr auto kStatusEvery = 500ms;
constexpr auto kStatusCallLimit = 2s;

// A card the retry put up, and whether it has gone (hidden by the user, or replaced by
// another notice): its first answer is taken off its channel, so it is kept here.
struct shownCard {
  std::shared_ptr<common::Channel<int>> answers;
  bool down = false;
  bool Up() {
    if (!down && notifications::PollAnswer(*answers)) down = true;
    return !down;
  }
};

// A retry of the print's own file asked while another file was checked: it runs once that
// check is over, unless it settled the print.
struct waiter {
  common::Signal turn;
  bool settled = false;  // guarded by inFlight::mu
};

// The retry under way in the process.
struct inFlight {
  std::mutex mu;
  bool running = false;
  std::string checking;  // the file being checked as the user knows it; empty: the print's own
  std::optional<shownCard> card;  // the card that tells of it, once queued
  std::shared_ptr<waiter> next;
  bool accepted = false;  // the player took the file; its print is being followed
};

inFlight& InFlight() {
  static inFlight state;
  return state;
}

bool Stopped(const FileRetryShell& shell) { return shell.stop && shell.stop->Fired(); }

// Under inFlight::mu: `notice` becomes the retry's card.
void PutCard(inFlight& f, const FileRetryShell& shell, notifications::Notification notice) {
  auto answers = std::make_shared<common::Channel<int>>(1);
  notice.PressedCallbackChan = answers;
  shell.queue(std::move(notice));
  f.card = shownCard{answers};
}

std::string ShownName(const std::string& path) { return path.empty() ? "" : paths::Base(path); }

std::string Quoted(const std::string& name) { return "«" + name + "»"; }

// "15 мин", "40 с": whole seconds rounded up, in minutes from two minutes on.
std::string Duration(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds >= 120) return common::Sprintf("%d мин", (seconds + 59) / 60);
  return common::Sprintf("%d с", seconds);
}

notifications::Notification FileBusyNotice(const std::string& checking, const std::string& picked) {
  auto notice = FileCheckNotice(checking);
  notice.Description += common::Sprintf(
      "\n\nФайл %s не проверялся: проверяется только один файл за раз. Выберите его снова, если этот не подойдёт.",
      Quoted(picked));
  return notice;
}

notifications::Notification ResumingCard() {
  return {"Уведомление", "Файл проверен",
          "Файл совпадает с файлом печати. Принтер готовится продолжить печать с места остановки.", {"Скрыть"},
          nullptr};
}

notifications::Notification AcceptedNotice() {
  return {"Уведомление", "Печать продолжается", "Файл проверен: печать продолжается с места остановки.", {"Понятно"},
          nullptr};
}

// What an accepted file's print was doing when the watch ended; none: it could not be read.
notifications::Notification StillPausedNotice(const std::optional<Status>& last) {
  if (!last) {
    return {"Уведомление", "Файл проверен",
            "Файл совпадает с файлом печати. Состояние печати показывает экран печати.", {"Понятно"}, nullptr};
  }
  const std::string& why = last->text_explanation;
  return {"Уведомление", "Печать на паузе",
          why.empty() ? "Файл проверен, но печать пока на паузе. Следите за ней на экране печати."
                      : common::Sprintf("Файл проверен, но печать пока на паузе (%s). Следите за ней на экране печати.",
                                        Quoted(why)),
          {"Понятно"},
          nullptr};
}

// A print that waits for no file (cancelled, or gone on with another retry).
notifications::Notification FileNotAwaitedNotice() {
  return {"Уведомление", "Печать не ждёт файла", "Проверка закончена: печать уже не ожидает выбора файла.",
          {"Понятно"}, nullptr};
}

notifications::Notification NoAnswerNotice(std::chrono::nanoseconds limit) {
  return {"Уведомление", "Ответа о файле пока нет",
          common::Sprintf("Принтер не ответил за %s. Файл, возможно, ещё проверяется: не отключайте накопитель и "
                          "не отменяйте печать. Если проверка пройдёт, печать продолжится сама.",
                          Duration(limit)),
          {"Понятно"},
          nullptr};
}

// Takes the process's one retry for `request`; an outcome when it must not be sent (told
// already, or nothing to tell).
std::optional<FileRetryOutcome> Claim(const FileRetryRequest& request, const FileRetryShell& shell) {
  inFlight& f = InFlight();
  std::shared_ptr<waiter> w;
  {
    std::lock_guard lock(f.mu);
    if (!f.running) {
      f.running = true;
      f.accepted = false;
      f.checking = ShownName(request.path);
      f.card.reset();
      return std::nullopt;
    }
    // The file was taken already: a further pick is told so, and nothing is sent.
    if (f.accepted) {
      PutCard(f, shell, ResumingCard());
      return FileRetryOutcome{End::kBusy, common::Error("the file was accepted already")};
    }
    const bool own_file = request.path.empty();
    // The print's own file checked already, or asked for next: this ask is that one.
    if (!own_file || f.checking.empty() || f.next) {
      PutCard(f, shell, own_file ? FileCheckNotice(f.checking) : FileBusyNotice(f.checking, ShownName(request.path)));
      return FileRetryOutcome{End::kBusy, common::Error("another file retry is under way")};
    }
    w = std::make_shared<waiter>();
    f.next = w;
    PutCard(f, shell, FileCheckNotice(f.checking));
  }
  while (!w->turn.WaitFor(kLook)) {
    if (!Stopped(shell)) continue;
    std::lock_guard lock(f.mu);
    if (f.next != w) break;  // handed the turn just now
    f.next.reset();
    return FileRetryOutcome{End::kStopped, common::Error("the interface ends")};
  }
  std::lock_guard lock(f.mu);
  if (w->settled) return FileRetryOutcome{End::kSettled, common::Error("the check before it settled the print")};
  return std::nullopt;  // the retry is this one's now
}

// Ends the process's retry; a retry of the print's own file waiting for it goes next
// unless the print is settled.
void Finish(bool settled) {
  inFlight& f = InFlight();
  std::lock_guard lock(f.mu);
  f.card.reset();
  f.checking.clear();
  f.accepted = false;
  if (auto w = std::exchange(f.next, nullptr)) {
    w->settled = settled;
    w->turn.Fire();
    if (!settled) return;  // still running: the waiter's now
  }
  f.running = false;
}

// Where the user is as the outcome arrives.
struct place {
  bool onList = false;   // the recovery list
  bool onPrint = false;  // the print screen
  bool cardUp = false;   // the card of the retry is still up
  bool asked = false;    // no card went up (a quick answer) and the user is where they asked
  // The outcome may change the screen.
  bool Here() const { return onList || onPrint || cardUp || asked; }
};

place Where(const FileRetryShell& shell, int asked_on) {
  inFlight& f = InFlight();
  bool queued = false;
  place p;
  {
    std::lock_guard lock(f.mu);
    queued = f.card.has_value();
    p.cardUp = queued && f.card->Up();
  }
  const int screen = shell.currentScreen ? shell.currentScreen() : -1;
  p.onList = RecoveryListShown();
  p.onPrint = screen == si::kPrint;
  p.asked = !queued && screen == asked_on;
  return p;
}

void OpenPrintScreen(const FileRetryShell& shell) {
  if (!shell.currentScreen || shell.currentScreen() != si::kPrint) shell.requestScreen(si::kPrint, {});
}

// What the player answered: accepted (kGoesOn, until the print is read), refused, not
// awaited, no answer or stopped.
FileRetryOutcome Check(const FileRetryRequest& request, const FileRetryShell& shell) {
  if (Stopped(shell)) return {End::kStopped, common::Error("the interface ends")};
  const auto limit = FileRetryLimit();
  const auto started = Clock::now();
  const auto until = started + limit;
  const FileRetryOutcome no_answer{
      End::kNoAnswer,
      common::Error(requests::kCallDeadline, "the player did not answer the file retry within " + Duration(limit))};
  // A promise rather than a channel: the result is handed over without an optional
  // around it, which GCC 12 takes for uninitialized when it moves a held error.
  auto answer = std::make_shared<std::promise<common::Status>>();
  std::future<common::Status> result = answer->get_future();
  // Only its limit ends the call: the player finishes a retry whose caller has gone, so
  // leaving it earlier would cancel nothing.
  const bool notify = request.from == FileRetryFrom::kLeave;
  widgets::tasks::Start("file retry", [answer, until, path = request.path, notify] {
    const requests::CallDeadline deadline(until);
    answer->set_value(modules::gcode_player::CreateGCodePlayerApiClient().RetryFileWithNotify(path, notify));
  });
  inFlight& f = InFlight();
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return no_answer;
    const auto look = std::min<Clock::duration>(until - now, kLook);
    if (result.wait_for(look) == std::future_status::ready) break;
    if (Stopped(shell)) return {End::kStopped, common::Error("the interface ends")};
    if (Clock::now() - started >= kFileCheckNoticeAfter) {
      std::lock_guard lock(f.mu);
      if (!f.card) PutCard(f, shell, FileCheckNotice(f.checking));
    }
  }
  const common::Status st = result.get();
  if (st) return {End::kGoesOn, common::Error("none")};
  if (st.error().Is(requests::kCallDeadline)) return no_answer;
  if (requests::InitialCodeOf(st.error()) == 400) return {End::kNotAwaited, st.error()};
  return {End::kRefused, st.error()};
}

// One read of the player's status, on a task of its own: the asker's thread may carry a
// deadline of its own (a notice's answer has one), long past once a large file is read.
std::optional<Status> ReadStatus() {
  auto read = std::make_shared<std::promise<std::optional<Status>>>();
  std::future<std::optional<Status>> got = read->get_future();
  const auto until = Clock::now() + kStatusCallLimit;
  widgets::tasks::Start("file retry status", [read, until] {
    const requests::CallDeadline deadline(until);
    auto status = modules::gcode_player::CreateGCodePlayerApiClient().GetStatus();
    read->set_value(status ? std::optional<Status>(*status) : std::nullopt);
  });
  // The task's calls end by `until`; the wait gives it a moment more to hand over.
  if (got.wait_until(until + kLook) != std::future_status::ready) return std::nullopt;
  return got.get();
}

// Follows the print of an accepted file until it goes on, ends, or the watch is over;
// `last` is its last status read. A check's card still up says meanwhile that the file
// was accepted.
End FollowResume(const FileRetryShell& shell, std::optional<Status>& last) {
  const auto until = Clock::now() + ResumeWatch();
  inFlight& f = InFlight();
  for (bool first = true;; first = false) {
    const std::optional<Status> status = ReadStatus();
    if (status) {
      if (!status->is_playing) return End::kEnded;
      if (!status->is_paused) return End::kGoesOn;
      last = *status;
    }
    if (first) {
      std::lock_guard lock(f.mu);
      if (f.card && f.card->Up()) PutCard(f, shell, ResumingCard());
    }
    if (Clock::now() >= until) return End::kStillPaused;
    if (!shell.stop) {
      std::this_thread::sleep_for(kStatusEvery);
    } else if (shell.stop->WaitFor(kStatusEvery)) {
      return End::kStopped;
    }
  }
}

// The file was accepted: the print screen opens at once where the user still is, and
// what the print then does chooses the words of the last notice.
End TellAccepted(const FileRetryShell& shell, int asked_on) {
  const place at_accept = Where(shell, asked_on);
  {
    inFlight& f = InFlight();
    std::lock_guard lock(f.mu);
    f.accepted = true;
  }
  if (at_accept.Here()) OpenPrintScreen(shell);
  std::optional<Status> last;
  const End end = FollowResume(shell, last);
  const place p = Where(shell, asked_on);
  switch (end) {
    case End::kGoesOn:
      if (p.cardUp || !at_accept.Here()) shell.queue(AcceptedNotice());
      // Back on the list meanwhile: it has nothing more to offer this print.
      if (p.onList) OpenPrintScreen(shell);
      break;
    case End::kStillPaused:
      // A resume that still heats is getting ready, not stopped.
      shell.queue(last && last->is_busy ? ResumingCard() : StillPausedNotice(last));
      if (p.onList) OpenPrintScreen(shell);
      break;
    case End::kEnded:
      // No print is left to go on: nothing on the list can be of use.
      shell.queue(FileNotAwaitedNotice());
      if (RecoveryListShown()) shell.requestScreen(-1, {});
      break;
    default:
      break;
  }
  return end;
}

// The file was refused: the refusal is told, and the user keeps a way back to the file.
// True when nothing else gives one: the print's own file is then retried with the
// player's notice on a refusal (the retry stays this one's).
bool TellRefused(const FileRetryRequest& request, const common::Error& err, const FileRetryShell& shell,
                 int asked_on) {
  const place p = Where(shell, asked_on);
  const bool told = request.from == FileRetryFrom::kList || p.cardUp;
  if (told) shell.queue(FileRetryRefusalNotice(err));
  // The player raised its file-lost notice again.
  if (request.from == FileRetryFrom::kLeave) return false;
  inFlight& f = InFlight();
  {
    std::lock_guard lock(f.mu);
    // The print's own file is asked for next: its retry is the way back.
    if (f.next) return false;
    if (!p.Here()) {
      f.checking.clear();
      f.card.reset();
    }
  }
  if (p.onList) return false;
  if (p.Here()) {
    shell.requestScreen(si::kTaskSelectorUSB, std::any(screen_requests::RecoverFileRequest{}));
    return false;
  }
  if (!told) shell.queue(FileRetryRefusalNotice(err));
  return true;
}

}  // namespace

std::chrono::nanoseconds FileRetryLimit() { return std::chrono::nanoseconds(g_retryLimitNs.load()); }
void SetFileRetryLimitForTesting(std::chrono::nanoseconds limit) { g_retryLimitNs = limit.count(); }
std::chrono::nanoseconds ResumeWatch() { return std::chrono::nanoseconds(g_resumeWatchNs.load()); }
void SetResumeWatchForTesting(std::chrono::nanoseconds watch) { g_resumeWatchNs = watch.count(); }

void SetRecoveryListShown(bool shown) { g_recoveryListShown = shown; }
bool RecoveryListShown() { return g_recoveryListShown.load(); }

notifications::Notification FileCheckNotice(const std::string& name) {
  const std::string what = name.empty() ? "файл печати" : "файл " + Quoted(name);
  return {"Уведомление",
          "Файл проверяется",
          common::Sprintf("Принтер читает %s целиком и сверяет его с файлом печати. Большой файл на медленном "
                          "накопителе проверяется несколько минут. Не отключайте накопитель: если файл подойдёт, "
                          "печать продолжится сама.",
                          what),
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

FileRetryOutcome RetryLostFile(const FileRetryRequest& request, const FileRetryShell& shell) {
  if (auto not_sent = Claim(request, shell)) return *not_sent;
  FileRetryRequest ask = request;
  std::optional<FileRetryOutcome> first;  // what became of the user's own ask
  for (;;) {
    const int asked_on = shell.currentScreen ? shell.currentScreen() : -1;
    FileRetryOutcome outcome = Check(ask, shell);
    bool again = false;
    switch (outcome.end) {
      case End::kGoesOn:
        outcome.end = TellAccepted(shell, asked_on);
        break;
      case End::kNotAwaited:
        shell.queue(FileNotAwaitedNotice());
        // The list has nothing left to offer.
        if (RecoveryListShown()) shell.requestScreen(-1, {});
        break;
      case End::kNoAnswer: {
        GUI_LOGF("file retry: the player did not answer within %s", Duration(FileRetryLimit()));
        const bool here = Where(shell, asked_on).Here();
        // Replaces the check's card when it is still up.
        shell.queue(NoAnswerNotice(FileRetryLimit()));
        if (here) OpenPrintScreen(shell);
        break;
      }
      case End::kRefused:
        again = TellRefused(ask, outcome.error, shell, asked_on);
        break;
      default:
        break;
    }
    if (!first) first = outcome;
    if (!again) {
      const End e = outcome.end;
      Finish(e == End::kGoesOn || e == End::kStillPaused || e == End::kEnded || e == End::kNotAwaited);
      return *first;
    }
    GUI_LOGF("file retry: %v refused while the user was elsewhere; the print's file is asked for again",
             outcome.error);
    ask = {FileRetryFrom::kLeave, ""};
  }
}

}  // namespace varnod::gui::screens
