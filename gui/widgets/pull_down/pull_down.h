// The pull-down dashboard every screen carries at its top edge. Closed, its strip (the
// pulley) shows the clock, the status icons and a drag handle; dragged down it shows the
// dashboard: three navigation tiles, two long buttons that depend on whether a print
// runs, and a grid of small buttons (readiness for the slicer or print information,
// monitoring, Z offset, night mode). Once a second a background poll reads the server's
// state and hands it to the render thread over two queues of capacity 1.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/pull_down.h"
#include "gui/glimra/text.h"
#include "gui/notifications/notifications.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/meridan_connect/models/models.h"
#include "server/modules/settings/models/common.h"
#include "server/modules/storage_access/models/models.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::gui::widgets::pull_down {

// The screen manager's request: a screen index (-1 the home screen) and a payload.
using ScreenRequest = std::function<void(int index, std::any payload)>;

// Screens the dashboard asks for.
enum Screen : int {
  kPrint = 6,
  kServicesSelector = 7,
  kServicePlayerMain = 9,
  kMaterialProfilesSelector = 10,
  kSettingsScreen = 13,
  kSpeedProfileSelect = 14,
  kMonitoring = 19,
  kPrintParametersScreen = 38,
  kPrintInfoScreen = 39,
};

// What one module call of a poll may take (a module that takes the request and never
// answers then counts as one that cannot be reached, and the poll goes on), and what one
// of the dashboard's actions may take (night mode, print cancel, a procedure's start).
inline constexpr std::chrono::seconds kPollCallLimit{3};
inline constexpr std::chrono::seconds kActionCallLimit{10};
void SetCallLimitsForTesting(std::chrono::nanoseconds poll, std::chrono::nanoseconds action);

// The payload of requests for the print screen: PdMenuState true leaves the pull-down
// open and active there, false closes it.
struct ScreenMockReq {
  std::string MockTextExplanation;
  bool PdMenuState = false;
};

struct dashboardState {
  modules::gcode_player::Status player;
  bool hasHeaterTarget = false;
  bool heaterStateAvailable = false;  // the heaters were read
  bool readyForPrint = false;
  bool readyStateAvailable = false;  // the readiness was read
  // The panel's count of ready toggles when the readiness was read: a read made before
  // the last toggle is older than the toggle's answer and is not shown.
  std::uint64_t readyGeneration = 0;
};

// The readiness read when the panel was made (generation 0) or answered by a toggle
// (the toggle's generation).
struct readyReport {
  bool ready = false;
  std::uint64_t generation = 0;
};

// ---- The status indicators of the strip ----

enum pulleyPlacement : std::uint8_t { PlacementLeft = 0, PlacementRight = 1 };

// Bits: 1 the upper-left part highlighted, 2 the lower-right part, 4 shown.
using indicatorState = std::int32_t;

struct pulleyIndicatorData {
  int toolsLen = 0;
  std::map<std::string, modules::settings::SettingsEntry> settings;
  std::shared_ptr<const storage::Storage> storage;  // none when the copy failed
  modules::usb_mounter::UsbMounterCurrent usbState;
  bool wifiConnected = false;
  bool lanConnected = false;

  // Filament presence sensing of a tool: true without a store copy or when the read fails.
  bool frsEnabled(int tool) const;
  // Filament slip sensing of a tool: false without a store copy or when the read fails.
  bool fssEnabled(int tool) const;
  // A setting counts only when it is present and its value is a boolean.
  bool settingOn(const std::string& id) const;
};

class pulleyIndicator {
 public:
  pulleyIndicator(std::span<const std::uint8_t> icon, pulleyPlacement placement,
                  std::function<indicatorState(const pulleyIndicatorData&)> pull)
      : Icon(icon.begin(), icon.end()), Placement(placement), DataPull(std::move(pull)) {}

  std::vector<std::uint8_t> Icon;
  pulleyPlacement Placement;
  std::function<indicatorState(const pulleyIndicatorData&)> DataPull;
  bool DoNotPaint = false;
  bool Blink = false;

  // The icon tinted `Counter`, as an image without theme rotation.
  std::shared_ptr<glimra::GImage> Initialize(const theme::Theme& theme);
  // Re-evaluates the state; true when it changed (the icon is then re-tinted).
  bool Perform(const pulleyIndicatorData& data);
  void Update(double dt);

  indicatorState State() const { return currentState_.load(); }
  bool Hidden() const { return isHidden_; }
  const std::shared_ptr<glimra::GImage>& Element() const { return element_; }

 private:
  theme::Theme theme_;
  std::shared_ptr<glimra::GImage> element_;
  std::atomic<indicatorState> currentState_{0};
  bool isHidden_ = true;
  double blinkElapsed_ = 0;
};

// The nine indicators in strip order: filament presence, filament slip, model surface
// control, fast tool switch, tool inversion, hot swap (left); USB drive, Wi-Fi, wired
// network (right).
std::vector<std::unique_ptr<pulleyIndicator>> NewIndicatorTable();

// ---- The dashboard ----

class PullDown {
 public:
  PullDown();
  ~PullDown();

  // Builds everything and starts the 1 s ticker; the first poll runs at the first tick.
  glimra::ElementPtr CreatePullDown(theme::Theme theme, glimra::Point2D size, ScreenRequest screen_request,
                                    notifications::NotificationsManager* notif, glimra::Glimra* glim);
  void Update(double dt, glimra::Point2D screen, const glimra::ElementList& roots);
  void SetActive(bool active);
  // Starts one poll on a task of its own.
  void TriggerUpdate();
  // One poll on the calling task; a poll already running makes it return at once.
  void StartStateUpdate();
  void RequestClose();
  // Ends the panel's life: the ticker stops and waiting polls give up.
  void Close();

  // For tests and the gallery.
  const std::shared_ptr<glimra::PullDownMenu>& Menu() const { return pullDown_; }
  const std::shared_ptr<glimra::Text>& Clock() const { return timeText_; }
  const std::shared_ptr<glimra::GridLayout>& LongButtonsRoot() const { return longButtonsRoot_; }
  const std::shared_ptr<glimra::GridLayout>& SmallButtons() const { return smallButtons_; }
  const std::shared_ptr<glimra::GridLayout>& LeftIndicators() const { return pulleyIndicatorsLeft_; }
  const std::shared_ptr<glimra::GridLayout>& RightIndicators() const { return pulleyIndicatorsRight_; }
  const std::vector<std::unique_ptr<pulleyIndicator>>& Indicators() const { return pulleyIndicatorEntries_; }
  const glimra::ElementPtr& ReadyButton() const { return readyButton_; }
  const glimra::ElementPtr& PrintInfoButton() const { return printInfoButton_; }
  const std::shared_ptr<glimra::Button>& NightModeButton() const { return nightModeButton_; }
  const std::shared_ptr<glimra::Button>& Handle() const { return pulleyIndicator_; }
  bool NightMode() const { return isNightMode_; }
  bool ReadyForPrint() const { return isReadyForPrint_; }

  // What the poll tasks share with the panel; a task keeps it alive, not the panel.
  struct Shared {
    std::mutex stateMutex;
    // The modules each poll reads, looked up by the first poll and kept (the render
    // thread makes the panel and must not wait for the resolver).
    tasks::KeptPort playerPort{modules::gcode_player::kModuleName};
    tasks::KeptPort meridanPort{modules::meridan_connect::kModuleName};
    tasks::KeptPort hwPort{modules::hw_interaction::kModuleName};
    tasks::KeptPort settingsPort{"settings"};
    tasks::KeptPort usbPort{modules::usb_mounter::kName};
    tasks::KeptPort storagePort{modules::storage_access::kModuleName};
    tasks::Queue<dashboardState> dashboardNewState = tasks::NewQueue<dashboardState>();
    tasks::Queue<pulleyIndicatorData> pulleyNewState = tasks::NewQueue<pulleyIndicatorData>();
    tasks::Queue<readyReport> readyNewState = tasks::NewQueue<readyReport>();
    // Counts the ready toggles (the render thread counts, the polls read it).
    std::atomic<std::uint64_t> readyGeneration{0};
    tasks::Stop stop = tasks::NewStop();
    ScreenRequest screenRequest;
    notifications::NotificationsManager* notif = nullptr;
  };

 private:
  void initializePulleyIndicators();
  void updatePulleyLayout();
  glimra::ElementPtr createDashboard(glimra::Point2D area);
  std::shared_ptr<glimra::GridLayout> createSmallButtonsGrid();
  glimra::ElementPtr createPrintInfoButton();
  struct LongButtons {
    std::shared_ptr<glimra::GridLayout> grid;
    std::shared_ptr<glimra::Button> a, b;
  };
  LongButtons createLongButtons(bool printing, bool gcode_print, bool heater_target);
  void applyDashboardState(const dashboardState& state);
  void applyIndicatorData(const pulleyIndicatorData& data);
  void tick();
  void updateReadyForPrintButton(bool ready);
  void applyReadyReport(const readyReport& report);
  void setReadyIcon(bool ready);
  void setNightMode(bool on);
  void toggleReadyForPrint();
  void toggleNightMode();
  void requestPrintCancel();
  void startProcedure(const std::string& id);

  theme::Theme theme_;
  glimra::Glimra* glim_ = nullptr;
  std::shared_ptr<glimra::Text> timeText_;
  std::optional<common::Clock::TimePoint> nextTick_;
  glimra::ElementPtr root_;
  std::shared_ptr<glimra::PullDownMenu> pullDown_;
  std::shared_ptr<glimra::Button> pulleyIndicator_;
  std::vector<std::unique_ptr<pulleyIndicator>> pulleyIndicatorEntries_;
  std::shared_ptr<glimra::GridLayout> pulleyIndicatorsLeft_, pulleyIndicatorsRight_;
  std::shared_ptr<glimra::GridLayout> longButtonsRoot_;
  bool longButtonsReceived_ = false;
  std::shared_ptr<glimra::Button> longButtonA_, longButtonB_;
  std::shared_ptr<glimra::GridLayout> smallButtons_;
  glimra::ElementPtr readyButton_, printInfoButton_;
  std::shared_ptr<glimra::Button> nightModeButton_;
  bool isNightMode_ = false;
  bool isReadyForPrint_ = false;
  bool readyStateKnown_ = false;
  bool isPrinting_ = false, isGCodePrint_ = false, hasHeaterTarget_ = false;
  std::shared_ptr<Shared> shared_;
};

// One poll, as the tasks run it.
void poll(const std::shared_ptr<PullDown::Shared>& shared);

}  // namespace varnod::gui::widgets::pull_down
