// Screen 18, "О принтере": the printer's key facts in a grid of cells (model, software
// version, serial number, hardware configuration, filament used, print time), read once
// per visit on a task, and the way to the firmware update while no job is loaded. The
// cells also take two hidden inputs: five taps on the version show the full version
// text, and a sequence of four cell numbers followed by the back button opens the debug
// settings or the hidden procedures (the codes are configuration values, codes.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/system/codes.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/mileage/models/models.h"

namespace varnod::gui::screens {

inline constexpr char kUnsupported[] = "не поддерживается";
inline constexpr char kVersionTitle[] = "Версия ПО";

// What one visit gathered.
struct aboutData {
  hwdata::PrinterType Type = 0;
  std::string Serial;
  std::optional<hwdata::HardwareConfig> HardwareConfig;
  env::BuildMetadata BuildMeta{"unknown", "unknown"};
  modules::mileage::Mileage Mileage;
  bool HasMileage = false;
};

// The cells' titles and values, in display order.
std::vector<std::pair<std::string, std::string>> aboutEntries(const aboutData& data, bool show_raw_version);
// "major.minor.patch" from the leading digits of the first three parts of the version
// ("2.5.13" for "2.5.13-rc1.4"); the raw text when it does not have that form or when
// `show_raw` is set.
std::string softwareVersion(const std::string& raw, bool show_raw);
// The print time to the nearest minute as "%d ч %d мин".
std::string formatMileageTime(double seconds);

// The cell numbers tapped since the screen opened: four at most; the fifth tap starts
// over with its own number, so a code counts only when its four taps come last in a
// multiple of four.
class TapCodeInput {
 public:
  void Tap(int cell);
  void Clear() { taps_.clear(); }
  const std::string& Value() const { return taps_; }

 private:
  std::string taps_;
};

// Where the back button leads for the taps: 16 (debug settings), 7 (hidden procedures)
// or 13.
ScreenIndex codeTarget(const std::string& taps, const HiddenCodes& codes);

class AboutPrinterScreen : public Screen {
 public:
  struct Timings {
    // How long each of the three reads may take; one that takes longer leaves its cells
    // as for a failed read.
    std::chrono::nanoseconds readLimit = std::chrono::seconds(10);
  };

  explicit AboutPrinterScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // The steps of a tap, for tests: cell n (1..6) and the back button.
  void pressCell(int n, const std::string& title);
  void pressBack();

  Timings timings;

  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll_; }
  bool HasData() const { return hasData_; }
  const std::string& SecretInput() const { return secretInput_.Value(); }
  bool ShowsRawVersion() const { return showRawSoftwareVersion_; }
  bool HasUpdateOption() const { return hasUpdateOption_; }

 private:
  void renderEntries();
  glimra::ElementPtr createFullGridForEntries(const std::vector<std::pair<std::string, std::string>>& entries);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<common::Channel<aboutData>> update_;
  TapCodeInput secretInput_;
  aboutData data_;
  bool hasData_ = false;
  int versionClicks_ = 0;
  bool showRawSoftwareVersion_ = false;
  bool rerenderRequested_ = false;
  bool hasUpdateOption_ = false;
};

// One visit's reads: build metadata, hardware model and mileage, each given `limit` to
// answer (each failure leaves its defaults).
aboutData pollAboutData(std::chrono::nanoseconds limit);

}  // namespace varnod::gui::screens
