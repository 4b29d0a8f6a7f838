/*
 * Reads the printer's key facts on a background task and shows them as a grid of tappable cells.
 * Create resets the visit's state and starts the task with a fresh channel; Update takes the one
 * record from it, and renderEntries turns that record into title and value pairs and then into
 * cells. Taps go through pressCell, which feeds both the code buffer and the version counter, and
 * pressBack reads the buffer to choose the next screen. The task touches no field of the screen,
 * only the channel and the time limit it captured.
 */
#include "gui/screens/system/about.h"

#include <cctype>
#include <cmath>

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/service_menu/hidden_services.h"
#include "gui/screens/settings/settings_requests.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/modules/build_metadata/api_client/build_metadata_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/mileage/api_client/mileage_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;

namespace {

constexpr double kRowHeight = 72;
constexpr int kVersionTapsForRaw = 5;

// The leading decimal digits of a version part after its blanks are trimmed.
std::string LeadingDigits(const std::string& part) {
  // "13-rc1" gives "13"; a part such as "rc1" gives an empty string, which softwareVersion takes
  // as a sign that the text is not a plain version.
  const std::string trimmed = widgets::text::TrimSpace(part);
  std::size_t n = 0;
  while (n < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[n])) != 0) ++n;
  return trimmed.substr(0, n);
}

// A key that is missing or not an integer reads as revision 0, so one odd field does not spoil the
// other revisions.
std::uint8_t Revision(const common::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return static_cast<std::uint8_t>(it->get<int>());
}

}  // namespace

std::string softwareVersion(const std::string& raw, bool show_raw) {
  if (show_raw) return raw;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The text after the last dot is pushed too, so text without a dot yields one part, and "1..3"
  // yields an empty middle part.
  for (;;) {
    const std::size_t dot = raw.find('.', start);
    parts.push_back(raw.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Falls back to the raw text rather than showing half a version: "2.5" has too few parts, and
  // "2.x.1" fails below because its second part has no digits.
  if (parts.size() < 3) return raw;
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string digits = LeadingDigits(parts[i]);
    if (digits.empty()) return raw;
    if (i > 0) out += ".";
    out += digits;
  }
  return out;
}

std::string formatMileageTime(double seconds) {
  // Rounds to whole minutes before splitting into hours, so 3599 s becomes 60 minutes and shows 1
  // hour 0 minutes, not 0 hours 60. Zero, negative, infinite and NaN inputs count as 0, which also
  // keeps llround away from values it cannot convert.
  const long long minutes = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds / 60) : 0;
  return common::Sprintf("%d ч %d мин", minutes / 60, minutes % 60);
}

// The order here also sets the cell numbers: the entry at index i becomes cell i + 1, the digit a
// tap adds to the code. Reordering or inserting entries changes which cells spell a given code.
std::vector<std::pair<std::string, std::string>> aboutEntries(const aboutData& data, bool show_raw_version) {
  const auto name = hwdata::PrinterNames().find(data.Type);
  return {
      {"Модель принтера", name == hwdata::PrinterNames().end() ? "UNKNOWN" : name->second},
      {kVersionTitle, softwareVersion(data.BuildMeta.Version, show_raw_version)},
      {"Серийный номер", data.Serial},
      {"Версия сборки", data.HardwareConfig ? data.HardwareConfig->String() : kUnsupported},
      {"Пластика использовано",
       data.HasMileage ? common::Sprintf("%.2f м", data.Mileage.filament_meters) : std::string(kUnsupported)},
      {"Время печати", data.HasMileage ? formatMileageTime(data.Mileage.print_time_seconds) : std::string(kUnsupported)},
  };
}

void TapCodeInput::Tap(int cell) {
  const std::string digits = std::to_string(cell);
  // The length stands for the number of taps only because each cell number, 1 to 6, is a single
  // digit. Taps 1, 2, 3, 4, 5 leave "5".
  if (taps_.size() < 4) {
    taps_ += digits;
  } else {
    taps_ = digits;
  }
}

// The whole buffer must equal a code. The debug code is compared first, so it wins if both codes
// are the same.
ScreenIndex codeTarget(const std::string& taps, const HiddenCodes& codes) {
  if (taps == codes.DebugCode) return si::kControlSystemsToggles;
  if (taps == codes.HiddenServicesCode) return si::kServicesSelector;
  return si::kSettings;
}

// The reads run one after another, each with the full limit, so at the default 10 s the record can
// take about 30 s to arrive. Nothing is shown before the last read ends.
aboutData pollAboutData(std::chrono::nanoseconds limit) {
  aboutData out;
  auto meta = CallWithin<env::BuildMetadata>(limit, "about metadata", [] {
    return modules::build_metadata::BuildMetadataApiClient{ModulePort(modules::build_metadata::kModuleName)}
        .GetBuildMetadata();
  });
  if (meta) out.BuildMeta = *meta;

  auto printer = CallWithin<common::Json>(limit, "about printer", [] {
    return modules::hw_interaction::HwInteractionApiClient(ModulePort(modules::hw_interaction::kModuleName))
        .GetPrinterStaticData();
  });
  // Serial and hardware configuration are checked separately, so a reply that lacks one still
  // supplies the other.
  if (printer && printer->is_object()) {
    out.Type = modules::hw_interaction::PrinterFromJson(*printer).Type;
    if (auto s = printer->find("serial"); s != printer->end() && s->is_string()) out.Serial = s->get<std::string>();
    if (auto h = printer->find("hardware_config"); h != printer->end() && h->is_object()) {
      out.HardwareConfig = hwdata::HardwareConfig{Revision(*h, "print_head_revision"), Revision(*h, "xy_revision"),
                                                  Revision(*h, "bed_revision"), Revision(*h, "electronics_revision"),
                                                  Revision(*h, "assembly_revision"), Revision(*h, "dryer_revision")};
    }
  }

  auto mileage = CallWithin<modules::mileage::Mileage>(limit, "about mileage", [] {
    return modules::mileage::MileageApiClient{ModulePort(modules::mileage::kModuleName)}.GetMileage();
  });
  // The flag tells a real zero from a failed read: the first shows as 0.00, the second as
  // unsupported.
  if (mileage) {
    out.Mileage = *mileage;
    out.HasMileage = true;
  }
  return out;
}

g::ElementPtr AboutPrinterScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  scroll_ = NewList();
  // A code or a run of version taps has to be completed within one visit; nothing carries over.
  secretInput_.Clear();
  data_ = aboutData{};
  hasData_ = false;
  versionClicks_ = 0;
  showRawSoftwareVersion_ = false;
  rerenderRequested_ = false;
  // Room for the visit's one record, so the task never waits for a screen already left.
  update_ = std::make_shared<common::Channel<aboutData>>(1);

  g::ElementList header{BackButton(theme, [this] { pressBack(); })};
  // Decided once per visit: the button does not appear or vanish while the screen stays open.
  hasUpdateOption_ = !SM.maintenanceDisabled;
  if (hasUpdateOption_) {
    header.push_back(widgets::buttons::CreateOptionButton(
        "Обновить ПО", theme, [this](g::Button&) { SM.RequestScreen(si::kFirmwareUpdate, {}); }));
  }
  // Captures the channel and the limit but not the screen. A poll that ends after a new Create
  // therefore fills the old visit's channel and cannot overwrite the newer data.
  widgets::tasks::Start("about poll", [chan = update_, limit = timings.readLimit] {
    (void)chan->TrySend(pollAboutData(limit));
  });
  return widgets::windows::CreateWhiteWithAntiscroll("О принтере", "Ключевая информация об устройстве", theme,
                                                     std::move(header), {scroll_});
}

void AboutPrinterScreen::Update(double, Point2D, const g::ElementList&) {
  if (!update_) return;
  // Rendering a new record also serves a pending redraw, since renderEntries clears the flag and
  // reads the current version setting.
  if (auto gathered = update_->TryRecv()) {
    data_ = std::move(*gathered);
    hasData_ = true;
    renderEntries();
    return;
  }
  // A redraw requested before the data arrives keeps its flag set and waits.
  if (rerenderRequested_ && hasData_) renderEntries();
}

void AboutPrinterScreen::renderEntries() {
  rerenderRequested_ = false;
  ReplaceRows(*scroll_, {createFullGridForEntries(aboutEntries(data_, showRawSoftwareVersion_))});
}

g::ElementPtr AboutPrinterScreen::createFullGridForEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  g::ElementList cells;
  std::vector<double> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [title, value] = entries[i];
    auto cell = std::make_shared<g::Button>();
    cell->Color_ = {0, 0, 0, 0};
    cell->Element_ = widgets::text::CreateKeyValueRepresentation(title, value, theme_);
    // The number and the title are copied, because the entries are a temporary of renderEntries
    // and are gone by the time a cell is pressed.
    cell->OnClickEvent = [this, n = static_cast<int>(i) + 1, title = title](g::Button&) { pressCell(n, title); };
    cells.push_back(cell);
    // Adds one row height per pair of cells, rounding up: six entries give three rows and a height
    // of 216.
    if (i % 2 == 0) rows.push_back(kRowHeight);
  }
  auto grid = g::NewGridLayout(std::move(cells), {-1, -1}, rows);
  grid->SetSize({100, kRowHeight * static_cast<double>(rows.size())});
  return grid;
}

// Version taps count for the code as well: five taps on cell 2 leave "2" in the buffer, as the
// fifth starts it over. The five need not be consecutive, since taps on other cells do not reset
// the counter.
void AboutPrinterScreen::pressCell(int n, const std::string& title) {
  secretInput_.Tap(n);
  if (title != kVersionTitle || showRawSoftwareVersion_) return;
  if (++versionClicks_ < kVersionTapsForRaw) return;
  versionClicks_ = 0;
  showRawSoftwareVersion_ = true;
  // Only asks for the redraw. This runs from the click handler of one of the cells that
  // renderEntries replaces, so the next Update does the work.
  rerenderRequested_ = true;
}

void AboutPrinterScreen::pressBack() {
  const ScreenIndex target = codeTarget(secretInput_.Value(), ProcessHiddenCodes());
  // This target gets its own request because it is the only one that carries data; the other two
  // are opened with none.
  if (target == si::kControlSystemsToggles) {
    SM.RequestScreen(target, ControlSystemsTogglesScreenModification{true});
    return;
  }
  // The hidden group stays listed for the rest of the process.
  if (target == si::kServicesSelector) SetShowHiddenServices();
  SM.RequestScreen(target, {});
}

}  // namespace varnod::gui::screens
