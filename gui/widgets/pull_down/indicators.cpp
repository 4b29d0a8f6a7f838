// The status icons of the pulley strip: each derives its state from the latest poll and
// is re-tinted only when that state changes.
#include <cmath>

#include "gui/artwork/icons.h"
#include "gui/image_utils/image_utils.h"
#include "gui/widgets/pull_down/pull_down.h"

namespace varnod::gui::widgets::pull_down {
namespace {

namespace g = glimra;
using artwork::Icon;

// The bits add up to one number, for example 4 a shown icon with both parts plain, 5 with only the
// upper-left part highlighted, 7 (kAll) with both. Without bit 4 the icon is left out of the
// strip.
constexpr indicatorState kShown = 4;
constexpr indicatorState kUpperLeft = 1;
constexpr indicatorState kLowerRight = 2;
constexpr indicatorState kAll = kShown | kUpperLeft | kLowerRight;

std::span<const std::uint8_t> Bytes(Icon icon) { return artwork::IconBytes(icon); }

// Both halves by one sensing: the first tool, and the second when there is one.
indicatorState Halves(const pulleyIndicatorData& d, bool (pulleyIndicatorData::*enabled)(int) const) {
  // With one tool or none both halves read tool 0, so the icon has one colour. With two tools, the
  // first sensing and the second not, the result is 4 | 1 | 0 = 5. Tools past the second are not
  // shown.
  const int second = d.toolsLen > 1 ? 1 : 0;
  return kShown | ((d.*enabled)(0) ? kUpperLeft : 0) | ((d.*enabled)(second) ? kLowerRight : 0);
}

}  // namespace

bool pulleyIndicatorData::frsEnabled(int tool) const {
  if (!storage) return true;
  auto v = storage->GetEncoderUsedInFrsState(tool);
  return v ? *v : true;
}

bool pulleyIndicatorData::fssEnabled(int tool) const {
  if (!storage) return false;
  auto v = storage->GetEncoderUsedInFssState(tool);
  return v ? *v : false;
}

bool pulleyIndicatorData::settingOn(const std::string& id) const {
  // The type test stands before get<bool>, so a value of another type, such as the number 1 or the
  // string "true", counts as off.
  auto it = settings.find(id);
  return it != settings.end() && it->second.Value.is_boolean() && it->second.Value.get<bool>();
}

std::vector<std::unique_ptr<pulleyIndicator>> NewIndicatorTable() {
  std::vector<std::unique_ptr<pulleyIndicator>> t;
  // The order of the calls below is the table order, from which updatePulleyLayout takes the order
  // of the icons in the strip.
  auto add = [&t](Icon icon, pulleyPlacement side, std::function<indicatorState(const pulleyIndicatorData&)> pull) {
    t.push_back(std::make_unique<pulleyIndicator>(Bytes(icon), side, std::move(pull)));
  };
  add(Icon::FilamentPresence, PlacementLeft,
      [](const pulleyIndicatorData& d) { return Halves(d, &pulleyIndicatorData::frsEnabled); });
  add(Icon::FilamentSlip, PlacementLeft,
      [](const pulleyIndicatorData& d) { return Halves(d, &pulleyIndicatorData::fssEnabled); });
  add(Icon::SurfaceControl, PlacementLeft, [](const pulleyIndicatorData& d) -> indicatorState {
    if (!d.storage) return kShown;
    auto v = d.storage->GetModelSurfaceControlState();
    return v && *v ? kAll : kShown;
  });
  // With two or more tools the icon stays in the strip even when the setting is off; only its
  // colour tells.
  add(Icon::FastSwitch, PlacementLeft, [](const pulleyIndicatorData& d) -> indicatorState {
    if (d.toolsLen < 2) return 0;
    return d.settingOn("fast_switch") ? kAll : kShown;
  });
  // && binds tighter than ?:, so both conditions must hold for the icon to appear at all; it has
  // no plain form.
  add(Icon::ToolInversion, PlacementLeft, [](const pulleyIndicatorData& d) -> indicatorState {
    return d.toolsLen > 1 && d.settingOn("th0_inverted") ? kAll : 0;
  });
  add(Icon::HotSwap, PlacementLeft, [](const pulleyIndicatorData& d) -> indicatorState {
    if (d.toolsLen <= 1 || !d.settingOn("hotswap")) return 0;
    // One tool with either sensing is enough for full colour. Without a store copy frsEnabled(0)
    // is already true, so the icon is then highlighted; plain means that both sensings are off on
    // all tools.
    for (int tool = 0; tool < d.toolsLen; ++tool) {
      if (d.fssEnabled(tool) || d.frsEnabled(tool)) return kAll;
    }
    return kShown;
  });
  add(Icon::UsbIndicator, PlacementRight,
      [](const pulleyIndicatorData& d) { return d.usbState.current_dir.empty() ? kShown : kAll; });
  add(Icon::Wifi, PlacementRight, [](const pulleyIndicatorData& d) { return d.wifiConnected ? kAll : kShown; });
  add(Icon::Lan, PlacementRight, [](const pulleyIndicatorData& d) { return d.lanConnected ? kAll : kShown; });
  return t;
}

std::shared_ptr<g::GImage> pulleyIndicator::Initialize(const theme::Theme& theme) {
  theme_ = theme;
  // Tinting changes the bytes in place, so it works on a copy. Icon keeps the original colours, or
  // each new tint would multiply onto the last one.
  image_utils::Bytes bytes = Icon;
  if (!DoNotPaint) image_utils::MultiplyByColor(&bytes, theme.Counter);
  element_ = g::newImage(bytes, false, 0, false);
  // State 0 makes the first Perform with a shown state count as a change, which paints the icon in
  // this theme's colours.
  currentState_.store(0);
  isHidden_ = true;
  blinkElapsed_ = 0;
  return element_;
}

bool pulleyIndicator::Perform(const pulleyIndicatorData& data) {
  const indicatorState next = DataPull(data);
  const indicatorState old = currentState_.exchange(next);
  if (next == old) return false;
  // A change restarts the blink at its visible half, so a new state is not first met while the
  // icon is transparent.
  if (Blink) {
    blinkElapsed_ = 0;
    if (element_) element_->SetOpacity(1);
  }
  isHidden_ = (next & kShown) == 0;
  image_utils::Bytes bytes = Icon;
  if (!DoNotPaint) {
    // State 5, for example, gives Accent to the upper-left part and Counter to the lower-right
    // one.
    image_utils::MultiplyByDiagonalColors(&bytes, (next & kUpperLeft) ? theme_.Accent : theme_.Counter,
                                          (next & kLowerRight) ? theme_.Accent : theme_.Counter);
  }
  if (element_) element_->ReplaceImage(bytes);
  return true;
}

void pulleyIndicator::Update(double dt) {
  if (!Blink || !element_) return;
  if ((currentState_.load() & kShown) == 0) {
    blinkElapsed_ = 0;
    return;
  }
  // The phase stays in 0 to 1 second: 0.9 + 0.3 wraps to 0.2, which is in the visible first half.
  // A negative dt counts as 0.
  blinkElapsed_ = std::fmod(blinkElapsed_ + std::max(0.0, dt), 1.0);
  element_->SetOpacity(blinkElapsed_ < 0.5 ? 1 : 0);
}

void PullDown::initializePulleyIndicators() {
  pulleyIndicatorEntries_ = NewIndicatorTable();
  // The images must exist before the layout takes them through Element(). All states are 0 here,
  // so the first layout holds the clock and no icons.
  for (auto& ind : pulleyIndicatorEntries_) ind->Initialize(theme_);
  pulleyIndicatorsLeft_ = g::NewGridLayout({}, {}, {-1});
  pulleyIndicatorsRight_ = g::NewGridLayout({}, {}, {-1});
  updatePulleyLayout();
}

void PullDown::updatePulleyLayout() {
  auto& left = *pulleyIndicatorsLeft_;
  auto& right = *pulleyIndicatorsRight_;
  left.Columns = {64};
  left.Elements = {timeText_};
  right.Columns.clear();
  right.Elements.clear();
  std::size_t n = 0;
  // All left entries count, shown or not, so the gap does not jump as icons come and go. The table
  // has six, which gives 3.
  for (const auto& ind : pulleyIndicatorEntries_) n += ind->Placement == PlacementLeft;
  const double gap = n <= 4 ? 8 : 3;
  for (const auto& ind : pulleyIndicatorEntries_) {
    if ((ind->State() & kShown) == 0) continue;
    if (ind->Placement == PlacementLeft) {
      // The null element fills the gap column. Elements and Columns must grow in step, or the
      // later icons land in the wrong columns.
      left.Elements.insert(left.Elements.end(), {nullptr, ind->Element()});
      left.Columns.insert(left.Columns.end(), {gap, 40});
    } else {
      // Inserting at the front reverses the order: with all three shown the strip reads wired
      // network, Wi-Fi, USB.
      right.Elements.insert(right.Elements.begin(), {ind->Element(), nullptr});
      right.Columns.insert(right.Columns.begin(), {40, 10});
    }
  }
  // The right icons sit against the right end, in reverse table order.
  right.Elements.insert(right.Elements.begin(), nullptr);
  right.Columns.insert(right.Columns.begin(), -1);
  left.RequestLayoutUpdate();
  right.RequestLayoutUpdate();
}

}  // namespace varnod::gui::widgets::pull_down
