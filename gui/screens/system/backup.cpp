/*
 * Drives one screen that saves and restores backups on a drive, and a second that lists the
 * backups found there. Short requests (sizes, listing) go through RunRequest and answer into the
 * visit's results_ channel, which Update reads. Saves and restores go through RunLongRequest,
 * which can outlive the visit and reports by notice, while Update only watches for its end. A
 * restore passes through drive choice, listing, the second screen and a confirmation, then returns
 * to the first screen with a restoreChoice that starts the load. busy_ holds back further requests
 * meanwhile, and refresh repaints from the fields.
 */
#include "gui/screens/system/backup.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/system/check_mark.h"
#include "gui/screens/system/reset.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/requests/request_error.h"
#include "server/modules/backup_manager/api_client/backup_manager_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace bm = modules::backup_manager;
namespace text = widgets::text;

namespace {

// Index 0, 1, 2 means settings, materials, printlists throughout: Part, Size, checks_, labels_,
// the bar shares and the kinds in restorePartlyDoneText all rely on this order.
constexpr const char* kPartNames[3] = {"Настройки", "Материалы", "Принтлисты"};
constexpr char kNotice[] = "Уведомление";
constexpr char kBackupSubtitle[] = "Резервная копия";
constexpr char kBackupFailed[] = "Ошибка резервной копии";
constexpr char kWait[] = "Подождите...";
// The manager's long request of the backup screen: a backup or a restore, one at a time.
constexpr char kBackupRequest[] = "backup";
// The smallest share of the bar's total weight that a chosen part gets, so that a tiny part still
// shows.
constexpr double kMinShare = 0.01;
// The weight of a part that is not chosen or has no bytes. It is above zero, so with nothing
// chosen the bar still splits into three equal pieces.
constexpr double kEmptyWeight = 0.001;

// What a failed request of the screen says when the backup manager gave no reason of its
// own, by the request's operation.
std::string FailureText(const std::string& operation) {
  if (operation == "space") return "Не удалось рассчитать размер резервной копии. Повторите попытку.";
  if (operation == "list") return "Не удалось прочитать резервные копии на накопителе. Повторите попытку.";
  if (operation == "restore") return "Резервная копия не загружена. Повторите попытку.";
  // Reached for "backup", and for any operation without a text of its own.
  return "Резервная копия не сохранена. Проверьте накопитель и повторите попытку.";
}

// Returns a reference so that toggleOption can flip the flag in place. Any index other than 0 or 1
// means printlists.
bool& Part(BackupRequest& r, int part) { return part == 0 ? r.settings : part == 1 ? r.materials : r.printlists; }
std::int64_t Size(const Space& s, int part) { return part == 0 ? s.settings : part == 1 ? s.materials : s.printlists; }

using Call = std::function<common::Status(bm::BackupManagerApiClient&, backupResult&)>;

// One request of the visit on a task of its own, given `limit` to answer; the module's
// port is looked up on the task.
void RunRequest(const std::shared_ptr<common::Channel<backupResult>>& results, std::string operation,
                std::chrono::nanoseconds limit, Call call) {
  // The task holds the channel by shared pointer, so it can still deliver after the screen has
  // moved on to another one.
  widgets::tasks::Start("backup " + operation, [=, call = std::move(call)] {
    backupResult r;
    r.operation = operation;
    // The call fills a result of its own and works on captured copies, so it shares no local of
    // the waiting task.
    auto answered = CallWithin<backupResult>(limit, "backup call", [operation, call]() -> common::Result<backupResult> {
      backupResult out;
      out.operation = operation;
      bm::BackupManagerApiClient client{ModulePort(bm::kModuleName)};
      RETURN_IF_ERROR(call(client, out));
      return out;
    });
    if (answered) {
      r = std::move(*answered);
    } else {
      // r keeps the operation name set above, which Update needs to choose the failure text.
      r.err = answered.error();
    }
    (void)results->TrySend(std::move(r));
  });
}

// What a failed backup or restore tells: a restore that failed part-way says what was
// loaded; any other failure says why, in the manager's words where it gave them.
std::string LongFailureText(const std::string& operation, const Backup& parts, const common::Error& err) {
  // Only a restore can end part-way. If the error carries no request envelope, or its message does
  // not read as a partial restore, the general text below is used.
  if (operation == "restore") {
    if (const auto* envelope = err.As<requests::RequestErrorDetail>()) {
      if (const auto partial = bm::ReadPartialRestore(envelope->value.Message)) return restorePartlyDoneText(parts, *partial);
    }
  }
  return errorNoticeText(err, FailureText(operation));
}

// A backup or a restore: one of the manager's long requests, whose outcome is told to
// the user wherever they are when it comes (the visit that sent it may be long left). The
// print check comes first: a print that runs sends nothing. A restore's `parts` are
// those of the set it loads.
bool RunLongRequest(ScreenManager& sm, std::string operation, std::chrono::nanoseconds limit,
                    std::chrono::nanoseconds check_limit, const std::shared_ptr<std::atomic<bool>>& failed,
                    Backup parts, Call call) {
  // Cleared before Start: cleared afterwards, it could wipe out the flag of a task that failed at
  // once.
  failed->store(false);
  return sm.longRequests.Start(kBackupRequest, [sm = &sm, operation, limit, check_limit, failed, parts,
                                                call = std::move(call)] {
    auto allowed = MaintenanceAllowedWithin(*sm, check_limit);
    // The flag stays false on a refusal, so a screen waiting on this request counts the sizes
    // again, as it does after a success.
    if (allowed && !*allowed) return;  // the manager has said why
    if (!allowed) {
      failed->store(true);
      GUI_LOGF("backup %s failed: %v", operation, allowed.error());
      NotifyOk(*sm, kNotice, kBackupFailed, errorNoticeText(allowed.error(), FailureText(operation)));
      return;
    }
    const common::Status st = CallWithin(limit, nullptr, "backup call", [operation, call]() -> common::Status {
      backupResult out;
      bm::BackupManagerApiClient client{ModulePort(bm::kModuleName)};
      return call(client, out);
    });
    const bool restore = operation == "restore";
    if (!st) {
      // Not told as done either way: the sizes are not counted again.
      failed->store(true);
      GUI_LOGF("backup %s failed: %v", operation, st.error());
      // Running out of time does not show that the work failed, so this case gets its own notice
      // instead of the failure text.
      if (st.error().Is(kNoAnswer)) {
        // The manager goes on with a request whose caller has stopped waiting.
        NotifyOk(*sm, kNotice, restore ? "Резервная копия загружается" : "Резервная копия сохраняется",
                 backupStillRunsText(restore, limit));
        return;
      }
      NotifyOk(*sm, kNotice, kBackupFailed, LongFailureText(operation, parts, st.error()));
      return;
    }
    NotifyOk(*sm, kNotice, kBackupSubtitle,
             restore ? "Резервная копия загружена. Перезапустите принтер для применения всех настроек."
                     : "Резервная копия сохранена");
  });
}

}  // namespace

// Sorts the parts the set holds into loaded and not loaded, and leaves out parts it never had. For
// a set with settings and materials of which only "storage" was restored, the text names settings
// as loaded, materials as not loaded, then gives the cause if there is one, then the advice to
// restart.
std::string restorePartlyDoneText(const Backup& parts, const bm::PartialRestore& partial) {
  const bool held[3] = {parts.settings, parts.materials, parts.printlists};
  // The manager's names for the parts, in the order of kPartNames; "storage" is its name for the
  // settings.
  constexpr std::string_view kKinds[3] = {"storage", "materials", "printlists"};
  std::string loaded, left;
  for (int i = 0; i < 3; ++i) {
    if (!held[i]) continue;
    std::string& list = partial.Restored(kKinds[i]) ? loaded : left;
    list += (list.empty() ? "" : ", ") + std::string(kPartNames[i]);
  }
  std::vector<std::string> sentences;
  if (!loaded.empty()) sentences.push_back("Загружено: " + loaded + ".");
  if (!left.empty()) sentences.push_back("Не загружено: " + left + ".");
  if (std::string why = ownerSentence(partial.cause); !why.empty()) sentences.push_back(std::move(why));
  // The restart advice depends on the settings alone: it is left out when the set had none or they
  // were not restored.
  if (parts.settings && partial.Restored("storage")) {
    sentences.push_back("Перезапустите принтер для применения всех настроек.");
  }
  std::string out;
  for (const std::string& sentence : sentences) out += (out.empty() ? "" : " ") + sentence;
  return out;
}

// The outcome is unknown here, so the text claims neither success nor failure. It asks the user to
// leave the drive connected and says what to do later.
std::string backupStillRunsText(bool restore, std::chrono::nanoseconds limit) {
  return NoAnswerError(limit).Message() +
         (restore ? " Резервная копия, возможно, ещё загружается: не отключайте накопитель. Когда загрузка "
                    "закончится, перезапустите принтер для применения всех настроек."
                  : " Резервная копия, возможно, ещё сохраняется: не отключайте накопитель. Проверить её можно "
                    "позже через «Загрузить».");
}

std::string backupWaitText(std::chrono::nanoseconds waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  // The cast drops fractions, so the counter first appears after a full second. 75 s shows as
  // 1:15, and an hour as 60:00, because minutes are not carried into hours.
  if (seconds < 1) return kWait;
  return common::Sprintf("%s %d:%02d", kWait, seconds / 60, seconds % 60);
}

std::string backupSizeLabel(std::int64_t bytes) {
  if (bytes < 1024) return common::Sprintf("%d Б", bytes);
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so larger values just grow there. 1536 bytes give 1.5 in the first
  // unit; 1048576 bytes start as 1024 and take one more step to 1.0 in the second.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return common::Sprintf("%.1f %s", value, kUnits[unit]);
}

std::string backupOptions(bool settings, bool materials, bool printlists) {
  std::string out;
  const bool present[3] = {settings, materials, printlists};
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) continue;
    if (!out.empty()) out += ", ";
    out += kPartNames[i];
  }
  return out;
}

// Turns the sizes into column weights. With settings 50 and materials 9950 chosen and printlists
// not, the weights start as 50, 9950 and 0.001 and the floor is about 100, so settings rise to
// about 100, materials drop to about 9900 and printlists stay at 0.001.
std::array<double, 3> backupBarShares(const BackupRequest& selected, const Space& space) {
  // Part takes a non-const request, hence the copy.
  BackupRequest chosen = selected;
  std::array<double, 3> w{};
  for (int i = 0; i < 3; ++i) {
    const std::int64_t size = Size(space, i);
    w[static_cast<std::size_t>(i)] = Part(chosen, i) && size > 0 ? static_cast<double>(size) : kEmptyWeight;
  }
  const std::size_t largest = static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
  const double floor = (w[0] + w[1] + w[2]) * kMinShare;
  for (int i = 0; i < 3; ++i) {
    auto& weight = w[static_cast<std::size_t>(i)];
    if (!Part(chosen, i) || weight >= floor) continue;
    // What a small part gains is taken from the largest, so the total stays the same. The largest
    // holds at least a third of the total, so it is not below the floor itself and stays positive
    // after giving to both others.
    w[largest] -= floor - weight;
    weight = floor;
  }
  return w;
}

// The base time plus the time the chosen bytes need at the configured rate: at 1,000,000 bytes per
// second, 60,000,000 chosen bytes add 60 s. Parts that are not chosen add nothing.
std::chrono::nanoseconds backupTimeLimit(const BackupRequest& selected, const Space& space,
                                         const BackupScreen::Timings& timings) {
  BackupRequest chosen = selected;
  double bytes = 0;
  for (int i = 0; i < 3; ++i) {
    if (Part(chosen, i) && Size(space, i) > 0) bytes += static_cast<double>(Size(space, i));
  }
  // A rate of zero or less is replaced by 1, which avoids a division by zero or a negative time.
  const double rate = timings.backupBytesPerSecond > 0 ? timings.backupBytesPerSecond : 1;
  return timings.backupBase +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bytes / rate));
}

// The order of the buttons matters: BackupSelectorScreen::Update treats answer 0, the first
// button, as consent to load.
notifications::Notification restoreConfirmation(const Backup& backup, std::shared_ptr<common::Channel<int>> answer) {
  return {kNotice, "Загрузить резервную копию?",
          "Дата: " + backup.date + ". Состав: " + backupOptions(backup.settings, backup.materials, backup.printlists) +
              ". Данные выбранной копии заменят текущие данные. Профили материалов будут импортированы.",
          {"Загрузить", "Отмена"}, std::move(answer)};
}

// ---- Screen 31 ----

g::ElementPtr BackupScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  SM.SetDashboardActive(false);
  theme_ = theme;
  selected_ = BackupRequest{true, true, true, ""};
  space_ = Space{};
  ready_ = false;
  busy_ = false;
  waitingLong_ = false;
  // One request at a time, so its one result always finds room; a request of an earlier
  // visit answers into that visit's queue, which nobody reads.
  results_ = std::make_shared<common::Channel<backupResult>>(1);
  // New for each visit, so a print check that ends late cannot open the drive picker in a later
  // visit.
  pickChecks_ = std::make_shared<common::Channel<std::pair<bool, common::Result<bool>>>>(1);
  selector_ = std::make_unique<widgets::partition_selector::PartitionSelector>();

  // The body and both header buttons must exist before the branches below, because runBackup calls
  // refresh, which writes to the labels, the bar, the total and the buttons.
  auto body = createBody();
  restore_ = widgets::buttons::CreateOptionButton("Загрузить", theme, [this](g::Button&) { chooseUSB(true); });
  back_ = BackButton(theme, [this] { SM.RequestScreen(si::kSettings, {}); });
  auto window = widgets::windows::CreateWhiteWithAntiscroll("Резервная копия", "Создание резервной копии данных с принтера.",
                                                            theme, {back_, restore_}, {body});
  // Tested before the incoming data, so a restore choice that arrives while a long request still
  // runs is not started.
  if (const auto since = SM.longRequests.RunningSince(kBackupRequest)) {
    // A backup or restore of an earlier visit still runs: the screen waits with it, and
    // counts the sizes once it is over.
    busy_ = true;
    busySince_ = *since;
    waitingLong_ = true;
  } else if (const auto* choice = DataAs<restoreChoice>(data)) {
    // The date and parts must be stored before runBackup, which reads them from the fields.
    restoreDate_ = choice->request.date;
    restoreParts_ = choice->parts;
    runBackup(choice->request.path, true);
  } else if (const auto* load = DataAs<LoadRequest>(data)) {
    restoreDate_ = load->date;
    // A bare LoadRequest does not say what the set holds, so all three parts are assumed. This
    // affects only the wording after a partial restore.
    restoreParts_ = Backup{load->date, true, true, true};
    runBackup(load->path, true);
  } else {
    requestSpace();
  }
  refresh();
  return window;
}

g::ElementPtr BackupScreen::createOption(int part) {
  // The box and the whole row share one handler, so a tap on the label toggles the part too.
  auto toggle = [this, part](g::Button&) { toggleOption(part); };
  auto box = CreateCheckBox(Part(selected_, part), theme_, toggle);
  checks_[static_cast<std::size_t>(part)] = box;
  auto label = text::NewText(kPartNames[part], text::List2(), theme_.Dark, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  labels_[static_cast<std::size_t>(part)] = label;
  auto row = std::make_shared<g::Button>();
  row->Color_ = {0, 0, 0, 0};
  row->Element_ = g::NewGridLayout({box, nullptr, label}, {31, 15, -1}, {-1});
  row->OnClickEvent = toggle;
  return row;
}

g::ElementPtr BackupScreen::createBody() {
  // The parts sit in columns 0, 2 and 4 with gaps of 1 between them; refresh rewrites the columns
  // in the same pattern.
  bar_ = g::NewGridLayout({g::NewSimpleRect({}, {}, theme_.Basic), nullptr, g::NewSimpleRect({}, {}, theme_.Basic), nullptr,
                           g::NewSimpleRect({}, {}, theme_.Basic)},
                          {-1, 1, -1, 1, -1}, {-1});
  total_ = text::NewText("", text::List2(), theme_.Dark, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  auto sizes = g::NewGridLayout({bar_, total_}, {-1}, {16, -1});
  auto settings = createOption(0);
  auto materials = createOption(1);
  auto printlists = createOption(2);
  // The places on screen do not follow the part indexes: printlists (2) come before materials (1)
  // here, while checks_ and labels_ stay ordered by index.
  auto options = g::NewGridLayout({settings, printlists, nullptr, nullptr, materials, nullptr}, {-1, -1}, {31, 31, 31});
  save_ = widgets::buttons::CreatePrimaryButton("Сохранить на USB", theme_, [this](g::Button&) { chooseUSB(false); });
  auto save_row = g::NewMarginLayout({save_}, {0, 72});
  auto grid = g::NewGridLayout({sizes, nullptr, options, nullptr, save_row}, {-1}, {48, 32, 93, -1, 72});
  return g::NewMarginLayout({grid}, {0, 40, 24, 40});
}

void BackupScreen::toggleOption(int part) {
  // refresh disables only the save and restore buttons, so this test is what keeps the selection
  // fixed while a request runs.
  if (busy_) return;
  bool& chosen = Part(selected_, part);
  chosen = !chosen;
  SetChecked(*checks_[static_cast<std::size_t>(part)], chosen, theme_);
  refresh();
}

void BackupScreen::startBusy() {
  busy_ = true;
  // Read from the same clock that Update and refresh use to show the waiting time.
  busySince_ = g::ToolkitClock().Now();
}

// Asks for the sizes of all parts at once, so toggling a part later needs no new request. It does
// not repaint; Create and Update call refresh after it.
void BackupScreen::requestSpace() {
  startBusy();
  RunRequest(results_, "space", timings.space, [](bm::BackupManagerApiClient& c, backupResult& r) -> common::Status {
    r.space = TRY(c.CalculateSpace());
    return common::Ok();
  });
}

void BackupScreen::chooseUSB(bool restore) {
  // The check started below does not set busy_, so another request may begin before its answer
  // comes. Update tests busy_ again before it opens the picker.
  if (busy_) return;
  // The print check waits for the print player: on a task, and the picker opens when it
  // allows.
  widgets::tasks::Start("backup check", [sm = &SM, out = pickChecks_, restore, limit = timings.check] {
    (void)out->TrySend({restore, MaintenanceAllowedWithin(*sm, limit)});
  });
}

void BackupScreen::onDriveChosen(const std::string& path, bool restore) {
  // A save can start as soon as the drive is known; a restore must first list the drive's backups
  // for the user to choose from.
  if (!restore) {
    runBackup(path, false);
    return;
  }
  // Kept for the listing's answer: Update passes it on with the backups, so the second screen
  // knows which drive they came from.
  restorePath_ = path;
  startBusy();
  refresh();
  RunRequest(results_, "list", timings.list, [path](bm::BackupManagerApiClient& c, backupResult& r) -> common::Status {
    r.backups = TRY(c.ListBackups(path));
    return common::Ok();
  });
}

void BackupScreen::runBackup(const std::string& path, bool restore) {
  bool started = false;
  if (restore) {
    started = RunLongRequest(SM, "restore", timings.restore, timings.check, longFailed_, restoreParts_,
                             [path, date = restoreDate_](bm::BackupManagerApiClient& c, backupResult&) -> common::Status {
                               RETURN_IF_ERROR(c.Load(path, date));
                               return common::Ok();
                             });
  } else {
    // The request is a copy of the selection, so later changes on the screen do not alter a save
    // that is under way.
    BackupRequest request = selected_;
    request.path = path;
    // A save's limit grows with the chosen bytes, while a restore uses one fixed limit.
    started = RunLongRequest(SM, "backup", backupTimeLimit(selected_, space_, timings), timings.check, longFailed_,
                             Backup{}, [request](bm::BackupManagerApiClient& c, backupResult&) -> common::Status {
                               RETURN_IF_ERROR(c.SaveBackup(request));
                               return common::Ok();
                             });
  }
  // A refused start is no dead end: the screen then waits for the request that is already running,
  // just as it would for its own.
  if (!started) GUI_LOGF("backup: another backup or restore still runs");
  startBusy();
  // Replaces the time set by startBusy with the real start, which is earlier if the running
  // request is an older one. If none runs any more, the next Update sees that and ends the wait.
  if (const auto since = SM.longRequests.RunningSince(kBackupRequest)) busySince_ = *since;
  waitingLong_ = true;
  refresh();
}

void BackupScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (!results_) return;
  // While this returns true, the rest of the update is skipped and the answers wait in their
  // channels.
  if (ServeEditor(selector_.get(), SM, dt, size, children, theme_)) return;
  if (auto check = pickChecks_->TryRecv()) {
    const auto& [restore, allowed] = *check;
    // Only an error is reported here. A plain refusal opens no picker and adds no notice, since
    // the print check has already told the user why.
    if (!allowed) {
      GUI_LOGF("backup print check failed: %v", allowed.error());
      NotifyOk(SM, kNotice, kBackupFailed, allowed.error().Message());
    } else if (*allowed && !busy_) {
      // Set anew for each pick, because the callback carries whether this one is for a save or a
      // restore.
      selector_->OnPartitionSelectedCallback([this, restore](const std::string& path) { onDriveChosen(path, restore); });
      selector_->Request("Выбор накопителя");
    }
  }
  if (waitingLong_ && !SM.longRequests.RunningSince(kBackupRequest)) {
    // The manager has told the outcome; after a success the sizes are counted afresh.
    waitingLong_ = false;
    busy_ = false;
    // Must come after busy_ is cleared, since requestSpace sets it again; the other way round, the
    // screen would unlock with its request still out.
    if (!longFailed_->load()) requestSpace();
    refresh();
    return;
  }
  auto result = results_->TryRecv();
  if (!result) {
    // Moves the waiting time on at each update until an answer comes.
    if (busy_) total_->SetText(backupWaitText(g::ToolkitClock().Now() - busySince_));
    return;
  }
  busy_ = false;
  // A failed first count leaves ready_ false, so saving stays disabled for the visit, while
  // restoring is available again.
  if (result->err) {
    GUI_LOGF("backup %s failed: %v", result->operation, *result->err);
    NotifyOk(SM, kNotice, kBackupFailed, errorNoticeText(*result->err, FailureText(result->operation)));
  } else if (result->operation == "space") {
    space_ = result->space;
    ready_ = true;
  } else if (result->operation == "list") {
    if (result->backups.empty()) {
      NotifyOk(SM, kNotice, kBackupSubtitle, "Резервные копии не найдены");
    } else {
      SM.RequestScreen(si::kBackupSelector, backupSelection{restorePath_, std::move(result->backups)});
    }
  }
  refresh();
}

void BackupScreen::refresh() {
  std::int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string size = ready_ ? backupSizeLabel(Size(space_, i)) : "...";
    labels_[static_cast<std::size_t>(i)]->SetText(std::string(kPartNames[i]) + " - " + size);
    // The total covers the chosen parts only, while each label shows its own part's size whether
    // chosen or not.
    if (Part(selected_, i)) total += Size(space_, i);
  }
  const auto shares = backupBarShares(selected_, space_);
  // The shares go in negated, like the -1 columns the bar was built with, and the 1s remain the
  // gaps.
  bar_->Columns = {-shares[0], 1, -shares[1], 1, -shares[2]};
  bar_->RequestLayoutUpdate();
  total_->SetText(busy_ ? backupWaitText(g::ToolkitClock().Now() - busySince_)
                        : "Размер: " + (ready_ ? backupSizeLabel(total) : std::string("...")));
  const bool any = selected_.settings || selected_.materials || selected_.printlists;
  // Saving needs the sizes, because backupTimeLimit derives the request's limit from them.
  // Restoring does not depend on them.
  save_->SetDisabled(busy_ || !ready_ || !any);
  restore_->SetDisabled(busy_);
  // The way out stays open while a request runs: leaving gives the request up.
}

// ---- Screen 32 ----

g::ElementPtr BackupSelectorScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  SM.SetDashboardActive(false);
  // Drops a question left from an earlier visit; otherwise pressRow would ignore taps on the new
  // list.
  confirmation_.reset();
  path_.clear();
  list_ = NewList();
  g::ElementList rows;
  // Without a selection in the data, the list stays empty and only the way back is left.
  if (const auto* selection = DataAs<backupSelection>(data)) {
    path_ = selection->Path;
    for (const auto& b : selection->Backups) {
      // The handler copies the backup, since the selection belongs to the data passed to Create
      // and may not outlive it.
      auto row = widgets::buttons::CreateSelectorButton(
          b.date + " — " + backupOptions(b.settings, b.materials, b.printlists), {}, theme,
          [this, b](g::Button&) { pressRow(b); }, false);
      row->SetSize({100, 72});
      rows.push_back(row);
      rows.push_back(g::NewSeparator({}, {2, 2}));
    }
  }
  list_->SetElements(std::move(rows));
  // Returns without data, so the backup screen counts the sizes instead of starting a restore.
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kBackup, {}); });
  return widgets::windows::CreateBgGreyWithHeader1("Резервные копии", "Выберите дату резервной копии", theme, {back},
                                                   {list_});
}

void BackupSelectorScreen::pressRow(const Backup& backup) {
  // One question at a time: further taps are ignored until Update has dealt with the current one.
  if (confirmation_) return;
  // Keeps the whole backup beside the path and date, so that a partial restore can later be
  // described by the parts this set holds.
  selected_ = restoreChoice{LoadRequest{path_, backup.date}, backup};
  confirmation_ = std::make_shared<common::Channel<int>>(1);
  SM.QueueNotify(restoreConfirmation(backup, confirmation_));
}

void BackupSelectorScreen::Update(double, Point2D, const g::ElementList&) {
  if (!confirmation_) return;
  // A question another notice replaced ends the wait: the rows take taps again, and
  // nothing is loaded without the press.
  auto answer = questionAnswer(*confirmation_);
  if (!answer) return;
  // Cleared whatever the answer was, so after a cancel the rows take taps again.
  confirmation_.reset();
  // The backup screen starts the restore as soon as it opens with this choice. Any other answer
  // leaves the user on the list.
  if (answer->Is(0)) SM.RequestScreen(si::kBackup, selected_);
}

}  // namespace varnod::gui::screens
