/*
 * Shows the printer's crash report and offers the ways out of it: saving the log to a drive, a
 * hidden tap code that restarts the services, and a return home once the printer no longer reports
 * a crash. A watchdog task polls the crash handler, puts what it finds into a channel and only
 * then requests the screen. Slow work runs on tasks that answer through channels, which Update
 * reads frame by frame. The stop signal shared with several tasks is fired when the handler is
 * destroyed, not when its screen is left.
 */
#include "gui/screens/panic.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/logs/log_common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/dravik_manager/api_client/exchange.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

// Compared with the error's whole message in the watchdog, so the wording must match exactly or
// the fallback to the plain crash text never runs.
constexpr char kNoNotificationRoute[] = "маршрут уведомления об ошибке недоступен";
constexpr char kSupportHint[] =
    "Проверьте, повторяется ли ошибка после перезапуска принтера. Передайте код ошибки и журнал событий в техническую "
    "поддержку.";
constexpr std::size_t kMaxReportLines = 1500;
constexpr auto kHomeCheckPeriod = 5s;
constexpr auto kWatchdogPeriod = 200ms;
// What one look at the crash handler (a local process) may take.
constexpr auto kWatchdogCallLimit = 2s;
constexpr common::ErrorKind kPanicScreenError{"panic screen"};
// The reason of a failed export when the logger gave none of its own.
constexpr char kExportFailedReason[] = "сервер принтера не смог записать архив";

// Atomic because tests may set it while other threads read it.
std::atomic<int> g_crash_handler_port{crashhandler::kPanicHandlerPort};

// Plain comparisons also work for the bytes of UTF-8 text, which can be negative as char; the
// standard isspace and isdigit are undefined for such values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Group 1 of "^((?:FE|E)[0-9]+(?:[A-Z][A-Z0-9.]*)?)(?:[:：]|\s|$)" on a line, or none.
std::optional<std::string> ErrorCode(std::string_view line) {
  std::size_t i = 0;
  if (line.starts_with("FE")) {
    i = 2;
  } else if (line.starts_with("E")) {
    i = 1;
  } else {
    return std::nullopt;
  }
  const std::size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i == digits) return std::nullopt;
  if (i < line.size() && IsUpper(line[i])) {
    ++i;
    while (i < line.size() && (IsUpper(line[i]) || IsDigit(line[i]) || line[i] == '.')) ++i;
  }
  // No backtracking is needed: a shorter match would be followed by a digit, a capital or a dot,
  // and none of these may end a code. "FE12A.3: x" gives "FE12A.3", while "E5x" gives none.
  const std::string_view rest = line.substr(i);
  // The three bytes are the full-width colon of the pattern in UTF-8.
  if (rest.empty() || rest[0] == ':' || IsSpace(rest[0]) || rest.starts_with("\xEF\xBC\x9A")) {
    return std::string(line.substr(0, i));
  }
  return std::nullopt;
}

}  // namespace

void SetCrashHandlerPortForTesting(int port) { g_crash_handler_port.store(port); }
int DefaultCrashHandlerPort() { return g_crash_handler_port.load(); }

// Only the first line is searched for a code: "E12: text" gives E12 and the unknown-error
// subtitle. A line without a code becomes FE1, the server error. The whole text is passed on as
// the details.
PanicNotification NotificationFromCrashText(const std::string& text) {
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  const std::string code = ErrorCode(first).value_or("FE1");
  return {code, code == "FE1" ? "Ошибка сервера" : "Неизвестная ошибка", kSupportHint, text};
}

// Treats "\r\n", a lone "\r" and "\n" alike as line ends, so "a\r\nb\rc" gives three lines. Empty
// input gives one empty line, and a closing line end gives an empty last one.
std::vector<std::string> ReportLines(const std::string& details) {
  std::string text;
  text.reserve(details.size());
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (details[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < details.size() && details[i + 1] == '\n') ++i;
    } else {
      text.push_back(details[i]);
    }
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() > kMaxReportLines) {
    std::vector<std::string> kept;
    kept.reserve(kMaxReportLines);
    kept.push_back(lines.front());
    kept.push_back("[Отчёт об ошибке сокращён]");
    kept.insert(kept.end(), lines.end() - static_cast<std::ptrdiff_t>(kMaxReportLines - 2), lines.end());
    lines = std::move(kept);
  }
  return lines;
}

bool PadTaps::Tap(char digit) {
  taps_.push_back(digit);
  // Keeps only as many taps as the code is long, so wrong taps before it do no harm: with the code
  // "123", the taps 1, 1, 2, 3 match on the fourth.
  if (taps_.size() > code_.size()) taps_.erase(0, taps_.size() - code_.size());
  if (taps_ != code_) return false;
  // The next match needs the whole code again; otherwise a fourth tap on a code like "111" would
  // match at once.
  taps_.clear();
  return true;
}

common::Status CheckExportDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  if (path.empty() || !p.is_absolute()) {
    return common::Fail(kPanicScreenError, common::Sprintf("накопитель %q не подходит для сохранения", path));
  }
  // Every step from the root down must be a real directory: a link could lead the
  // export anywhere on the printer.
  fs::path walked = "/";
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == "." || part == "..") {
      return common::Fail(kPanicScreenError, common::Sprintf("накопитель %q не подходит для сохранения", path));
    }
    walked /= part;
    struct stat st{};
    // lstat looks at the link itself where stat would follow it. For /media/usb it checks /media
    // and then /media/usb, and a missing step fails as well.
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return common::Fail(kPanicScreenError, common::Sprintf("накопитель %q не подходит для сохранения", path));
    }
  }
  return common::Ok();
}

std::string ExportResultText(const std::string& drive, const common::Result<std::string>& exported) {
  if (!exported) {
    GUI_LOGF("log export to %s failed: %v", drive, exported.error());
    return "Не удалось сохранить логи: " + errorNoticeText(exported.error(), kExportFailedReason);
  }
  const std::filesystem::path file = std::filesystem::path(*exported).lexically_normal();
  const std::filesystem::path root = std::filesystem::path(drive).lexically_normal();
  const auto rel = file.lexically_relative(root);
  struct stat st{};
  // The logger's answer is checked against the drive: for /media/usb, "/media/usb/a.zip" gives
  // "a.zip", but "/media/other/a.zip" gives a path that starts with "..". The file must also exist
  // as a regular file, not a link, before success is told.
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "Не удалось сохранить логи: файл " + common::Quote(*exported) + " не на выбранном накопителе";
  }
  return "Логи сохранены в " + file.filename().string();
}

// Tasks keep their own shared copies of the signal and the channels, so they can still see the
// stop after this object is gone. They hold the screen manager by plain pointer, so it must
// outlive them.
PanicHandler::~PanicHandler() { stop_->Fire(); }

void PanicHandler::PanicHandlerWatchdog() {
  widgets::tasks::Start("panic watchdog", [sm = &SM, port = CrashHandlerPort, out = populateChan_, stop = stop_] {
    std::optional<PanicNotification> found;
    while (!found && !stop->Fired()) {
      // A crash handler that takes the request and never answers would end the watch
      // for good: each look ends at its limit and counts as no notification yet.
      const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kWatchdogCallLimit);
      auto n = crashhandler::GetPanicNotification(port);
      if (n && *n) {
        found = **n;
      } else if (!n && n.error().Message() == kNoNotificationRoute) {
        if (auto text = crashhandler::GetCrashText(port)) found = NotificationFromCrashText(*text);
      }
      if (!found) stop->WaitFor(kWatchdogPeriod);
    }
    if (!found) return;
    // Sends in short slices, because a full channel would otherwise keep the task from noticing
    // the stop.
    while (!stop->Fired() && !out->SendFor(*found, 100ms)) {
    }
    // Requested after the send, so the notification is already waiting when the screen's first
    // Update runs.
    if (!stop->Fired()) sm->RequestScreen(si::kPanic, {});
  });
}

g::ElementPtr PanicHandler::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  // Turned back on in OnScreenExit; the two calls belong together.
  SM.SetDashboardActive(false);
  SM.Tranquilizator = true;
  nextHomeAttempt_ = std::chrono::steady_clock::now() + kHomeCheckPeriod;
  theme_ = theme;
  list_ = NewList();
  selector_ = std::make_unique<widgets::partition_selector::PartitionSelector>();
  selector_->OnPartitionSelectedCallback([this](const std::string& path) { exportLogs(path); });
  saveLogPressed_ = std::make_shared<common::Channel<int>>(1);
  exportResultChan_ = std::make_shared<common::Channel<std::string>>(1);
  padTaps_ = PadTaps(ProcessHiddenCodes().PanicPadCode);

  // The report's lines keep clear of the frame's edges, as the heading does.
  auto frame = widgets::windows::CreateWhiteWithAntiscroll("Ошибка принтера", "Это стоит отправить в техническую поддержку",
                                                           theme, {}, {g::NewMarginLayout({list_}, {0, kReportMargin})});
  g::ElementList pads;
  for (int i = 0; i < 9; ++i) {
    auto b = std::make_shared<g::Button>();
    // The nine buttons are invisible, with colour and alpha zero, and tell tapPad the digits '1'
    // to '9'.
    b->Color_ = {0, 0, 0, 0};
    b->CornerRadius = 0;
    b->Passthrough = true;
    b->OnClickEvent = [this, i](g::Button&) { tapPad(static_cast<char>('1' + i)); };
    pads.push_back(b);
  }
  auto pad = g::NewGridLayout(std::move(pads), {-1, -1, -1}, {-1, -1, -1});
  // The pad lies over the frame: a margin layout gives each child the whole area.
  auto stack = g::NewMarginLayout({frame, pad}, {});
  root_ = g::NewMarginLayout({stack}, {0});
  return root_;
}

void PanicHandler::Update(double dt, Point2D size, const g::ElementList& children) {
  // While the drive selector is being served nothing below runs; results stay in their channels
  // until it closes.
  if (selector_ && ServeEditor(selector_.get(), SM, dt, size, children, theme_)) return;

  // One message is handled per frame, since the branches exclude each other. The rest wait in
  // their channels for the next frame.
  if (auto text = exportResultChan_ ? exportResultChan_->TryRecv() : std::nullopt) {
    SM.QueueNotify({"Уведомление", "Логи принтера", *text, {"Ок"}, nullptr});
  } else if (auto pressed = saveLogPressed_ ? saveLogPressed_->TryRecv() : std::nullopt) {
    if (selector_) selector_->Request("Выбор накопителя");
  } else if (auto n = populateChan_->TryRecv()) {
    panicConfirmed_ = true;
    g::ElementList lines;
    for (auto& line : ReportLines(n->Details)) {
      lines.push_back(widgets::text::NewText(std::move(line), widgets::text::List2(), theme_.Darkness, g::AlignLeft,
                                             g::AlignMiddle, g::TextFitWrap));
    }
    if (list_) list_->SetElements(std::move(lines));
    // Asked on a task until pressed: a notice that takes the crash card's place (the
    // restart's, a server notification's) would otherwise leave the screen without its
    // only way to save the log; the card comes back once that notice is gone.
    notifications::Notification card{n->Title, n->SubTitle, n->Description, {"Сохранить лог"}, nullptr};
    widgets::tasks::Start("panic notice", [layer = &SM.notify, card, pressed = saveLogPressed_, stop = stop_] {
      if (notifications::AskUntilPressed(*layer, card, stop).Is(0)) (void)pressed->TrySend(0);
    });
  }
  // With a report on show the screen no longer looks for a way home by itself.
  if (panicConfirmed_) return;

  if (homeScreenChan_) {
    if (auto home = homeScreenChan_->TryRecv()) {
      homeScreenChan_.reset();
      // Counted from the answer, not from the question, so a slow answer does not bring the next
      // check forward. If home is still this screen, it simply stays and asks again after the
      // period.
      nextHomeAttempt_ = std::chrono::steady_clock::now() + kHomeCheckPeriod;
      if (*home != si::kPanic) {
        SM.Tranquilizator = false;
        SM.RequestScreen(*home, {});
      }
    }
  }
  // At most one question is open at a time: the channel exists from the question until its answer
  // is read.
  if (homeScreenChan_ || std::chrono::steady_clock::now() < nextHomeAttempt_) return;
  homeScreenChan_ = std::make_shared<common::Channel<ScreenIndex>>(1);
  widgets::tasks::Start("panic home", [sm = &SM, out = homeScreenChan_] { out->TrySend(sm->GetHomeScreen()); });
}

void PanicHandler::OnScreenExit() {
  // The stop signal is not fired here, so the watchdog and the card's task go on. A late answer
  // about the home screen lands in a channel that nobody reads any more.
  root_.reset();
  list_.reset();
  homeScreenChan_.reset();
  SM.SetDashboardActive(true);
}

void PanicHandler::tapPad(char digit) {
  if (padTaps_.Tap(digit)) restartRuntime();
}

void PanicHandler::exportLogs(const std::string& path) {
  // As long as the log screens give their export: a logger that never answers must not
  // hold the crash card's outcome for ever.
  widgets::tasks::Start("export logs", [path, out = exportResultChan_] {
    out->Send(exportLogsTo(path, std::chrono::minutes(5)));
  });
}

void PanicHandler::restartRuntime() {
  bool expected = false;
  // Only the first call gets through while a restart is pending, so repeating the code does not
  // start a second one.
  if (!restartPending_->compare_exchange_strong(expected, true)) return;
  log::Line("Let's not give up just yet");
  SM.QueueNotify({"Перезапуск", "Let's not give up just yet", "", {}, nullptr});
  widgets::tasks::Start("restart services", [sm = &SM, pending = restartPending_, stop = stop_, delay = RestartDelay] {
    // True means that the stop was fired during the delay, and then no restart is sent.
    if (stop->WaitFor(delay)) return;
    const modules::dravik_manager::DravikManagerApiClient manager{"", 5s, 60s};
    // A lambda of its own, so that TRY can return the error as a Status from here. The answer is
    // trimmed first, so "ok" followed by a line feed counts as success.
    common::Status st = [&]() -> common::Status {
      const std::string answer = modules::dravik_manager::TrimSpace(TRY(manager.RestartManager()));
      if (answer != "ok") return common::Fail(kPanicScreenError, common::Sprintf("dravik-manager вернул %q", answer));
      return common::Ok();
    }();
    if (st) return;
    GUI_LOGF("Cannot restart the printer services: %v", st.error());
    // Cleared only on failure, so that the code can be tapped again; after an accepted restart it
    // stays set.
    pending->store(false);
    sm->QueueNotify({"Ошибка", "Не удалось перезапустить сервисы", st.error().Message(), {"Ок"}, nullptr});
  });
}

}  // namespace varnod::gui::screens
