// Screen 33, "Сброс данных": resets chosen groups of the printer's data to factory state
// through the backup manager. The user ticks groups, holds the button for two seconds,
// confirms, and the reset runs as one of the manager's long requests, whose outcome is
// shown wherever the user is by then; after a reset of the settings the whole interface
// is rebuilt in the stock colours (into standby while the screen is still shown, in
// place otherwise). While the button is held and while the
// question is open the LEDs are dimmed under a lease: a white effect due a second later
// is renewed every half second, so the LEDs turn white by themselves about a second
// after the screen stops renewing it (button released, question answered, screen left,
// GUI gone).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/backup_manager/models/models.h"
#include "server/modules/led_manager/models/led_models.h"

namespace varnod::gui::screens {

using modules::backup_manager::ResetRequest;
using modules::backup_manager::ResetResult;

inline constexpr int kResetGroups = 7;
inline constexpr double kResetHoldSeconds = 2;
inline constexpr double kLeaseRenewSeconds = 0.5;
inline constexpr std::uint32_t kLeaseDelayMs = 1000;
// How long one renewal may wait for the LED manager.
inline constexpr std::chrono::seconds kLeaseRenewLimit{2};

// The group labels in option order (the order of ResetRequest's fields).
const std::array<const char*, kResetGroups>& resetGroupNames();
bool& resetGroup(ResetRequest& r, int i);
// Option i tapped: flips it; the first group ("Все настройки") carries the next three
// along, and unticking one of those three unticks it.
void toggleResetGroup(ResetRequest& r, int i);
// The confirmation's text for the groups.
std::string resetQuestionText(const ResetRequest& r);
// The message after a successful reset.
std::string resetDoneText(const ResetResult& r);
// The message after a reset of `request` that failed part-way: what was reset, what was
// not and why, and the restart when the settings store was changed.
std::string resetPartlyDoneText(const ResetRequest& request, const modules::backup_manager::PartialReset& partial);
// The failing owner's words as the sentence of such a message; nothing when the request
// layer made them up (the owner gave none).
std::string ownerSentence(std::string_view cause);

// What the lease needs of the LED manager.
class resetLEDClient {
 public:
  virtual ~resetLEDClient() = default;
  virtual common::Result<modules::led_manager::ScheduledEffect> RescheduleEffect(const std::string& id,
                                                                                 std::uint32_t delay_ms) = 0;
  virtual common::Result<modules::led_manager::ScheduledEffect> ScheduleEffect(
      const modules::led_manager::ScheduleEffectRequest& request) = 0;
  virtual common::Status SetEffect(const modules::led_manager::SetEffectRequest& request) = 0;
};
using resetLEDClientFactory = std::function<std::shared_ptr<resetLEDClient>()>;
// The LED manager's own client, resolved anew for every renewal.
std::shared_ptr<resetLEDClient> newLedManagerResetClient();
// The same on a known port.
std::shared_ptr<resetLEDClient> newLedManagerResetClientOn(int port);

struct resetLEDResult {
  std::string id;
  std::optional<common::Error> err;
};

// The LED lease; render thread only, its renewals run on tasks.
class resetLEDLease {
 public:
  explicit resetLEDLease(resetLEDClientFactory client);
  // Once per frame (and at the press): `active` while the button is held or the question
  // is open.
  void update(double dt, bool active);

  // The press asks for the dimming and a renewal at once; the release stops renewing.
  void Begin() {
    startPending_ = true;
    elapsed_ = kLeaseRenewSeconds;
  }
  void Stop() {
    startPending_ = false;
    elapsed_ = 0;
  }
  const std::string& Id() const { return id_; }
  bool InFlight() const { return inFlight_; }

 private:
  resetLEDClientFactory client_;
  std::string id_;
  double elapsed_ = 0;
  bool startPending_ = false;
  bool inFlight_ = false;
  std::shared_ptr<common::Channel<resetLEDResult>> results_ = std::make_shared<common::Channel<resetLEDResult>>(1);
};
// One renewal: the dimming when asked, then the white effect rescheduled (or scheduled
// anew when it has already run).
resetLEDResult renewResetLease(resetLEDClient& client, bool start, const std::string& id);

struct resetResult {
  ResetResult result;
  std::optional<common::Error> err;
  // A print runs: nothing was sent (the manager has shown its notice).
  bool refused = false;
};

// Any task: the outcome of a reset of `request` told to the user (a notice) and, after a
// success, the interface rebuilt: into standby with `theme` (the stock one after a
// settings reset) while the reset screen's visit that sent it is still `on_screen`;
// otherwise in place, and only when the settings went.
void reportReset(ScreenManager& sm, const ResetRequest& request, const Theme& theme, bool on_screen,
                 const resetResult& done);

class ResetScreen : public Screen, public ScreenWithExit {
 public:
  struct Timings {
    // The print check before the reset goes out, and the reset itself: quick to clear
    // on its own, but the backup manager takes it only after a backup or restore that
    // runs, which may take as long as a restore.
    std::chrono::nanoseconds check = std::chrono::seconds(10);
    std::chrono::nanoseconds reset = std::chrono::minutes(30);
  };

  explicit ResetScreen(ScreenManager& sm, resetLEDClientFactory leds = newLedManagerResetClient)
      : SM(sm), leds_(std::move(leds)) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // The steps of the controls, for tests.
  void toggle(int i);
  void pressStart();
  void pressEnd();

  Timings timings;

  const ResetRequest& Selected() const { return selected_; }
  bool Busy() const { return busy_; }
  bool ConfirmationOpen() const { return confirmation_ != nullptr; }
  const std::shared_ptr<glimra::Button>& Action() const { return action_; }
  const std::shared_ptr<glimra::Button>& BackButtonOf() const { return back_; }
  const std::shared_ptr<glimra::Text>& ActionLabel() const { return actionLabel_; }
  const std::array<std::shared_ptr<glimra::Button>, kResetGroups>& Rows() const { return rows_; }
  resetLEDLease* Lease() const { return ledLease_.get(); }

 private:
  glimra::ElementPtr createOption(int i);
  bool advanceHold(double dt);
  void confirmReset();
  void startReset();
  void updateControls();
  void updateChecks();

  ScreenManager& SM;
  resetLEDClientFactory leds_;
  ResetRequest selected_;
  Theme theme_;
  bool busy_ = false;
  bool holding_ = false;
  double heldSeconds_ = 0;
  // Fired when the visit ends: a reset sent from it then reports in place.
  widgets::tasks::Stop visit_;
  std::shared_ptr<common::Channel<int>> confirmation_;
  ResetRequest pendingReset_;
  std::shared_ptr<glimra::Button> action_, back_;
  std::shared_ptr<glimra::Text> actionLabel_;
  std::array<std::shared_ptr<glimra::Button>, kResetGroups> checks_;
  std::array<std::shared_ptr<glimra::Button>, kResetGroups> rows_;
  // Made at the first hold and kept across visits, with its effect id.
  std::unique_ptr<resetLEDLease> ledLease_;
};

}  // namespace varnod::gui::screens
