/*
 * Drives a factory reset from a held button through a question to the request and its report.
 * Update counts the hold, opens the question, reads its answer and starts the reset on a task that
 * outlives the visit; reportReset then tells the outcome from that task without touching the
 * screen object. Beside this runs an LED lease: a white effect is scheduled ahead and put off
 * again and again while the user holds the button or is being asked, so the LEDs come back even if
 * the renewals stop. The group index from 0 to 6 ties together the names, the request's fields,
 * the manager's words and the rows on screen, so their orders must agree.
 */
#include "gui/screens/system/reset.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/system/check_mark.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/backup_manager/api_client/backup_manager_client.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace led = modules::led_manager;
namespace text = widgets::text;

namespace {

constexpr char kIdleLabel[] = "Сбросить (удерживайте)";
constexpr char kBusyLabel[] = "Сброс данных...";
constexpr char kNotice[] = "Уведомление";
// What a failed reset says when the backup manager gave no reason of its own.
constexpr char kResetFailedText[] = "Сброс не завершён. Повторите попытку.";
// The key under which the running reset is filed. Start and both RunningSince calls must use the
// same one, or the screen would not notice a reset that still runs.
constexpr char kResetRequest[] = "data reset";

// Passes each call on to the real LED client, so that renewResetLease depends on the interface
// alone.
class ledManagerResetClient : public resetLEDClient {
 public:
  explicit ledManagerResetClient(led::LedManagerApiClient client) : client_(client) {}
  common::Result<led::ScheduledEffect> RescheduleEffect(const std::string& id, std::uint32_t delay_ms) override {
    return client_.RescheduleEffect(id, delay_ms);
  }
  common::Result<led::ScheduledEffect> ScheduleEffect(const led::ScheduleEffectRequest& request) override {
    return client_.ScheduleEffect(request);
  }
  common::Status SetEffect(const led::SetEffectRequest& request) override { return client_.SetEffect(request); }

 private:
  led::LedManagerApiClient client_;
};

led::SetEffectRequest Solid(led::Color color, std::uint32_t transition_ms) {
  led::SetEffectRequest e;
  e.FX = led::kEffectSolid;
  e.FXData.SolidColor = color;
  e.FXTransitionDuration = transition_ms;
  e.FXStartPos = 0;
  return e;
}

// Only an error that carries a request detail with code 404 counts; one without that detail, such
// as a local failure, is not taken for a missing effect.
bool IsNotFound(const common::Error& e) {
  const auto* detail = e.As<requests::RequestErrorDetail>();
  return detail != nullptr && detail->value.InitialCode == 404;
}

}  // namespace

const std::array<const char*, kResetGroups>& resetGroupNames() {
  static const std::array<const char*, kResetGroups> names{"Все настройки", "Совмещение сопел", "Положения очистителей",
                                                           "Состояния систем", "Материалы", "Принтлисты",
                                                           "Журнал событий"};
  return names;
}

// Gives a reference, so callers read and write the field through it. Any index outside 0 to 5
// lands on the event log, so the caller has to keep i in range.
bool& resetGroup(ResetRequest& r, int i) {
  switch (i) {
    case 0: return r.settings;
    case 1: return r.nozzleAlignment;
    case 2: return r.cleanerPositions;
    case 3: return r.systemStates;
    case 4: return r.materials;
    case 5: return r.printlists;
    default: return r.eventLog;
  }
}

// Group 0 carries 1 to 3 with it both ways, while switching one of those off takes only group 0
// off. With 0 to 3 on, a tap on 2 leaves 1 and 3 on. Switching 2 on again does not bring group 0
// back.
void toggleResetGroup(ResetRequest& r, int i) {
  bool& group = resetGroup(r, i);
  const bool was = group;
  group = !was;
  if (i == 0) {
    for (int j = 1; j <= 3; ++j) resetGroup(r, j) = group;
  } else if (i <= 3 && was) {
    r.settings = false;
  }
}

std::string resetQuestionText(const ResetRequest& r) {
  std::string out = "Вы уверены, что хотите сбросить выбранные данные? Это действие нельзя отменить.";
  if (r.settings) out += " Все настройки и данные в базе настроек будут удалены.";
  return out;
}

std::string resetDoneText(const ResetResult& r) {
  std::string out = "Выбранные данные сброшены.";
  if (r.restartRequired) out += " Перезапустите принтер для применения настроек.";
  return out;
}

namespace {

// The group words of the backup manager in option order.
constexpr std::array<std::string_view, kResetGroups> kGroupWords = {
    "settings", "nozzleAlignment", "cleanerPositions", "systemStates", "materials", "printlists", "eventLog"};

// The names of the groups that `in` has, joined by ", "; "Все настройки" stands for
// the three it carries along.
std::string GroupNames(const std::function<bool(int)>& in) {
  std::string out;
  for (int i = 0; i < kResetGroups; ++i) {
    // With groups 0 to 3 and 5 in, this gives "Все настройки, Принтлисты"; without group 0, the
    // three are named one by one.
    if (!in(i) || (i >= 1 && i <= 3 && in(0))) continue;
    if (!out.empty()) out += ", ";
    out += resetGroupNames()[static_cast<std::size_t>(i)];
  }
  return out;
}

}  // namespace

// Makes a cause fit to stand as a sentence in a notice: trailing spaces go and a full stop is
// added unless it ends in a mark of its own. An empty or made-up message gives an empty string,
// which the caller leaves out.
std::string ownerSentence(std::string_view cause) {
  std::string out(cause);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty() || requests::IsMadeUpMessage(out)) return "";
  if (out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

std::string resetPartlyDoneText(const ResetRequest& request, const modules::backup_manager::PartialReset& partial) {
  const auto done = [&](int i) {
    const auto& c = partial.completed;
    return std::find(c.begin(), c.end(), kGroupWords[static_cast<std::size_t>(i)]) != c.end();
  };
  // resetGroup needs a request it may change, so the const one is copied.
  ResetRequest asked = request;
  std::string out = "Сброшено: " + GroupNames(done) + ".";
  // What was asked for but is not among the completed words. If settings with its three groups and
  // the materials were asked for and only the materials are missing, the text reads "Сброшено: Все
  // настройки. Не сброшено: Материалы."
  const std::string left = GroupNames([&](int i) { return resetGroup(asked, i) && !done(i); });
  if (!left.empty()) out += " Не сброшено: " + left + ".";
  if (const std::string why = ownerSentence(partial.cause); !why.empty()) out += " " + why;
  if (partial.RestartRequired()) out += " Перезапустите принтер для применения настроек.";
  return out;
}

std::shared_ptr<resetLEDClient> newLedManagerResetClient() {
  return std::make_shared<ledManagerResetClient>(led::CreateLedManagerApiClient());
}
std::shared_ptr<resetLEDClient> newLedManagerResetClientOn(int port) {
  return std::make_shared<ledManagerResetClient>(led::LedManagerApiClient{port});
}

// ---- LED lease ----

resetLEDLease::resetLEDLease(resetLEDClientFactory client) : client_(std::move(client)) {}

// Puts the white effect off by another kLeaseDelayMs, or schedules one when there is none to put
// off. The returned id is the one to renew next time. A failure to darken the LEDs is only logged,
// since the white effect must be scheduled regardless.
resetLEDResult renewResetLease(resetLEDClient& client, bool start, const std::string& id) {
  if (start) {
    // The LEDs fade to dark over the two seconds of the hold.
    if (auto st = client.SetEffect(Solid({0, 0, 0}, 2000)); !st) GUI_LOGF("set reset hold LED color: %v", st.error());
  }
  std::string current = id;
  if (!current.empty()) {
    auto renewed = client.RescheduleEffect(current, kLeaseDelayMs);
    // On any error but 404 the effect may still be pending, so its id is kept and the next renewal
    // tries it again rather than scheduling a second one.
    if (renewed) return {renewed->id, std::nullopt};
    // Already run or unknown: a new one is due instead.
    if (!IsNotFound(renewed.error())) return {current, renewed.error()};
    current.clear();
  }
  auto scheduled = client.ScheduleEffect(led::ScheduleEffectRequest{Solid({1, 1, 1}, 100), kLeaseDelayMs});
  // The empty id makes the next renewal schedule afresh.
  if (!scheduled) return {"", scheduled.error()};
  return {scheduled->id, std::nullopt};
}

void resetLEDLease::update(double dt, bool active) {
  // Taken in before the check of `active`, so that an answer arriving after the hold still clears
  // inFlight_ and updates the id.
  if (auto done = results_->TryRecv()) {
    inFlight_ = false;
    id_ = done->id;
    if (done->err) GUI_LOGF("renew reset LED white effect: %v", *done->err);
  }
  if (!active) {
    Stop();
    return;
  }
  elapsed_ += std::max(0.0, dt);
  // One renewal at a time, since the next needs the id this one returns. Time goes on counting
  // meanwhile, so an overdue renewal leaves in the same update that takes in the answer.
  if (inFlight_ || elapsed_ < kLeaseRenewSeconds) return;
  elapsed_ = 0;
  inFlight_ = true;
  // The task gets copies and a shared channel instead of `this`, so it touches no member and may
  // end after the lease is gone.
  widgets::tasks::Start("reset leds", [client = client_, results = results_, start = startPending_, id = id_] {
    // A renewal that the LED manager keeps waiting ends by its limit (the effect it would
    // defer is due by then anyway), so the next one can go out.
    const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kLeaseRenewLimit);
    resetLEDResult r;
    // An empty factory and one that returns null end alike: the id is kept and the error is
    // reported.
    if (auto c = client ? client() : nullptr) {
      r = renewResetLease(*c, start, id);
    } else {
      r = {id, common::Error(common::kGenericError, "no LED client")};
    }
    (void)results->TrySend(std::move(r));
  });
  // Cleared only once a renewal has taken it along, so the fade to dark is sent once and is not
  // lost while an earlier renewal is in flight.
  startPending_ = false;
}

// ---- Screen 33 ----

g::ElementPtr ResetScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(false);
  theme_ = theme;
  selected_ = ResetRequest{};
  // Settings and the three groups it carries start out chosen.
  for (int i = 0; i < 4; ++i) resetGroup(selected_, i) = true;
  // A reset of an earlier visit that still runs keeps the screen busy until it ends.
  busy_ = SM.longRequests.RunningSince(kResetRequest).has_value();
  holding_ = false;
  heldSeconds_ = 0;
  // Ends the earlier visit before a new stop is made. A reset started then holds the old one and
  // so reports as if the user had left, even though this screen is open again.
  if (visit_) visit_->Fire();
  visit_ = widgets::tasks::NewStop();
  confirmation_.reset();
  checks_ = {};
  rows_ = {};

  g::ElementList cells;
  for (int i = 0; i < kResetGroups; ++i) {
    cells.push_back(createOption(i));
    // The grid's odd rows are gaps.
    if (i % 2 == 1 && i + 1 < kResetGroups) {
      cells.push_back(nullptr);
      cells.push_back(nullptr);
    }
  }
  auto options = g::NewGridLayout(std::move(cells), {-1, -1}, {31, 16, 31, 17, 31, 16, 31});

  actionLabel_ = text::NewText(kIdleLabel, text::ButtonText(), theme.White, g::AlignCenter, g::AlignMiddle,
                               g::TextFitEllipsis);
  action_ = widgets::buttons::createPrimaryButtonWithInner(actionLabel_, theme, nullptr);
  // The button's own press handlers are kept and called first; assigning over them would drop what
  // createPrimaryButtonWithInner installed.
  auto earlier_start = action_->OnPressStart;
  auto earlier_end = action_->OnPressEnd;
  action_->OnPressStart = [this, earlier_start](g::Button& b) {
    if (earlier_start) earlier_start(b);
    pressStart();
  };
  action_->OnPressEnd = [this, earlier_end](g::Button& b) {
    if (earlier_end) earlier_end(b);
    pressEnd();
  };
  back_ = BackButton(theme, [this] { SM.RequestScreen(si::kSettings, {}); });
  // 173 is the height of the option grid, 4 x 31 + 16 + 17 + 16, and has to change with its rows.
  auto content = g::NewGridLayout({options, nullptr, action_}, {-1}, {173, -1, 72});
  auto window = widgets::windows::CreateWhiteWithAntiscroll("Сброс данных", "Сброс данных до заводских настроек", theme,
                                                            {back_}, {g::NewMarginLayout({content}, {0, 40, 24, 40})});
  // Needed at once because busy_ may already be set by a reset from an earlier visit.
  updateControls();
  return window;
}

g::ElementPtr ResetScreen::createOption(int i) {
  auto tap = [this, i](g::Button&) { toggle(i); };
  auto box = CreateCheckBox(resetGroup(selected_, i), theme_, tap);
  auto label = text::NewText(resetGroupNames()[static_cast<std::size_t>(i)], text::List2(), theme_.Dark, g::AlignLeft,
                             g::AlignMiddle, g::TextFitEllipsis);
  auto row = std::make_shared<g::Button>();
  row->Color_ = {0, 0, 0, 0};
  row->CornerRadius = 0;
  row->Element_ = g::NewGridLayout({box, nullptr, label}, {31, 15, -1}, {-1});
  // The row and its box share one handler, so a tap on the label works like one on the box.
  row->OnClickEvent = tap;
  checks_[static_cast<std::size_t>(i)] = box;
  rows_[static_cast<std::size_t>(i)] = row;
  return row;
}

void ResetScreen::toggle(int i) {
  if (busy_) return;
  toggleResetGroup(selected_, i);
  updateChecks();
  updateControls();
}

void ResetScreen::updateChecks() {
  for (int i = 0; i < kResetGroups; ++i) {
    if (auto& box = checks_[static_cast<std::size_t>(i)]) SetChecked(*box, resetGroup(selected_, i), theme_);
  }
}

// Derives every lock from busy_, confirmation_ and the selection, so it must be called after any
// of them changes.
void ResetScreen::updateControls() {
  const bool locked = busy_ || confirmation_ != nullptr;
  if (action_) action_->SetDisabled(locked || !selected_.Any());
  // The way out stays open while the reset runs: leaving gives the wait up (the backup
  // manager still finishes the reset).
  if (back_) back_->SetDisabled(confirmation_ != nullptr);
  for (int i = 0; i < kResetGroups; ++i) {
    if (auto& r = rows_[static_cast<std::size_t>(i)]) r->SetDisabled(locked);
    if (auto& c = checks_[static_cast<std::size_t>(i)]) c->SetDisabled(locked);
  }
  if (actionLabel_) actionLabel_->SetText(busy_ ? kBusyLabel : kIdleLabel);
}

void ResetScreen::pressStart() {
  holding_ = true;
  heldSeconds_ = 0;
  if (!ledLease_) ledLease_ = std::make_unique<resetLEDLease>(leds_);
  ledLease_->Begin();
  // Gives the lease its first chance to renew now rather than in the next frame.
  ledLease_->update(0, true);
}

void ResetScreen::pressEnd() {
  // Once the question is open, lifting the finger must not end the lease, which then lasts until
  // the answer.
  if (ledLease_ && !confirmation_) ledLease_->Stop();
  holding_ = false;
  heldSeconds_ = 0;
  if (!busy_ && actionLabel_) actionLabel_->SetText(kIdleLabel);
}

// Returns true once for each completed hold, as holding_ is cleared with it. The label gains 50 %
// a second: 0.9 s held shows 45 %, and the bound keeps a long frame from showing more than 100 %.
bool ResetScreen::advanceHold(double dt) {
  if (!holding_ || busy_ || confirmation_) return false;
  heldSeconds_ += std::max(0.0, dt);
  actionLabel_->SetText(common::Sprintf("Удерживайте: %.0f%%", std::min(100.0, heldSeconds_ * 50)));
  if (heldSeconds_ < kResetHoldSeconds) return false;
  holding_ = false;
  return true;
}

void ResetScreen::confirmReset() {
  holding_ = false;
  heldSeconds_ = 0;
  // The question's text and the request sent later both use this copy, so what is reset is what
  // the user was asked about.
  pendingReset_ = selected_;
  // A new channel for each question, so an answer to an earlier one cannot be read as the answer
  // to this one.
  confirmation_ = std::make_shared<common::Channel<int>>(1);
  updateControls();
  SM.QueueNotify({"Подверждение", "Подтвердите сброс", resetQuestionText(pendingReset_), {"Сбросить", "Отмена"},
                  confirmation_});
}

void ResetScreen::startReset() {
  holding_ = false;
  heldSeconds_ = 0;
  // The print check waits for the print player, the reset for the backup manager: both
  // on the request's task, which the manager keeps: leaving the screen loses no outcome.
  const bool started = SM.longRequests.Start(
      kResetRequest, [sm = &SM, request = pendingReset_, t = timings, theme = theme_, visit = visit_] {
        // Runs off the render thread with copies of all it needs. Only the screen manager is
        // reached by pointer, so it must outlive the task.
        resetResult r;
        // Three outcomes: an error means the check itself failed, false means a reset is not
        // allowed now, and only true lets the request go out.
        auto allowed = MaintenanceAllowedWithin(*sm, t.check);
        if (!allowed) {
          r.err = allowed.error();
        } else if (!*allowed) {
          r.refused = true;
        } else {
          auto done = CallWithin<ResetResult>(t.reset, "reset call", [request] {
            const modules::backup_manager::BackupManagerApiClient client{ModulePort(modules::backup_manager::kModuleName)};
            return client.Reset(request);
          });
          if (done) {
            r.result = std::move(*done);
          } else {
            r.err = done.error();
          }
        }
        // The visit is looked at when the reset ends, not when it starts, so leaving in between
        // counts.
        reportReset(*sm, request, theme, !visit->Fired(), r);
      });
  // Set even if Start refused: then another reset is running, and the screen waits for that one.
  busy_ = true;
  if (!started) GUI_LOGF("data reset: another reset still runs");
  updateControls();
}

void reportReset(ScreenManager& sm, const ResetRequest& request, const Theme& theme, bool on_screen,
                 const resetResult& done) {
  if (done.refused) return;  // the manager has said why
  if (done.err) {
    GUI_LOGF("data reset failed: %v", *done.err);
    const auto* envelope = done.err->As<requests::RequestErrorDetail>();
    // A reset that stopped part-way comes as an error whose message holds the completed groups;
    // anything else gets the plain error notice.
    const auto partial = envelope ? modules::backup_manager::ReadPartialReset(envelope->value.Message) : std::nullopt;
    if (!partial) {
      NotifyOk(sm, kNotice, "Ошибка сброса", errorNoticeText(*done.err, kResetFailedText));
      return;
    }
    // Part of it was done: the stored hue went with the settings, wherever the user is.
    const auto& completed = partial->completed;
    if (std::find(completed.begin(), completed.end(), "settings") != completed.end()) {
      sm.RequestThemeChangeInPlace(theme::gThemeStockWithHueShift(0), 0.0);
    }
    NotifyOk(sm, kNotice, "Ошибка сброса", resetPartlyDoneText(request, *partial));
    return;
  }
  if (on_screen) {
    // The stored hue went with the settings.
    if (request.settings) {
      sm.RequestThemeChange(theme::gThemeStockWithHueShift(0), ScreenChangeRequest{si::kReset, si::kStandby, {}}, 0.0);
    } else {
      // Without settings the theme stays the same, but the request still names the reset screen.
      sm.RequestThemeChange(theme, ScreenChangeRequest{si::kReset, si::kStandby, {}});
    }
  } else if (request.settings) {
    // The user went on elsewhere: the interface takes the stock colours where they are.
    sm.RequestThemeChangeInPlace(theme::gThemeStockWithHueShift(0), 0.0);
  }
  NotifyOk(sm, kNotice, "Сброс данных", resetDoneText(done.result));
}

void ResetScreen::Update(double dt, Point2D, const g::ElementList&) {
  if (!actionLabel_) return;
  // The order matters: confirmReset sets confirmation_ in the same frame that clears holding_, so
  // the lease update further down sees no gap between hold and question.
  if (advanceHold(dt)) confirmReset();
  if (confirmation_) {
    // A question another notice replaced ends the wait as "Отмена" does (nothing else
    // would unlock the screen); only the press of "Сбросить" resets.
    if (auto answer = questionAnswer(*confirmation_)) {
      // Dropped before the controls are updated, because an open question counts as locked.
      confirmation_.reset();
      if (answer->Is(0)) {
        startReset();
      } else {
        updateControls();
      }
    }
  }
  // Called when idle too, so that late answers are collected and the lease is stopped once neither
  // a hold nor a question is left.
  if (ledLease_) ledLease_->update(dt, holding_ || confirmation_ != nullptr);
  // The manager has reported the outcome; the controls are free again.
  if (busy_ && !SM.longRequests.RunningSince(kResetRequest)) {
    busy_ = false;
    updateControls();
  }
}

void ResetScreen::OnScreenExit() {
  // Does not cancel a running reset; it only makes its report treat the user as gone.
  if (visit_) visit_->Fire();
  holding_ = false;
  heldSeconds_ = 0;
  // The question goes with the screen: no press of it would be acted on.
  if (confirmation_) SM.notify.Withdraw(confirmation_);
  confirmation_.reset();
  if (ledLease_) ledLease_->Stop();
}

}  // namespace varnod::gui::screens
