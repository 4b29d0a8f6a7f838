/*
 * Builds two screens that share one pattern: a press handler puts a value into a bounded channel
 * without waiting, and Update takes at most one value per call and changes what is drawn. The
 * palette screen has a single slot that keeps the newest value, so quick taps skip ahead. The
 * table screen keeps presses in order and hands their tables to the toolkit one by one. Create
 * makes a fresh channel on each entry, and until it has run Update does nothing.
 */
#include "gui/screens/color/color.h"

#include "gui/glimra/renderer/color_cube.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/image_utils/image.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;

namespace {

constexpr std::size_t kLutQueue = 10;
constexpr std::int32_t kLutCube = 32;

// Six cells fill three columns and two rows line by line, so colours 0 to 2 are the upper row and
// 3 to 5 the lower. The -1 tracks share the space evenly: 800 px give columns of about 266 px.
g::ElementPtr patchGrid(const colorPallete& colors) {
  g::ElementList cells;
  for (const auto& c : colors) cells.push_back(g::NewSimpleRect({}, {}, c));
  return g::NewGridLayout(std::move(cells), {-1, -1, -1}, {-1, -1});
}

// The identity cube as a PNG strip (the toolkit takes PNG or WebP).
std::vector<std::uint8_t> identityStrip() {
  const std::vector<std::uint8_t> cube = g::IdentityColorCube(kLutCube);
  image_utils::NRGBA img(kLutCube * kLutCube, kLutCube);
  // The bytes go over in the cube's own order: both sides hold 32 × 32 × 32 = 32768 pixels of four
  // bytes, so the strip needs no reordering.
  for (std::size_t i = 0; i < cube.size(); ++i) img.pix[i] = cube[i];
  auto png = image_utils::EncodePNG(img);
  if (!png) {
    log::Line("identity colour table: " + png.error().Message());
    return {};
  }
  return std::move(*png);
}

}  // namespace

const std::vector<colorPallete>& colorCheckerPalletes() {
  auto c = [](std::uint8_t r, std::uint8_t gr, std::uint8_t b) { return g::Color{r, gr, b, 255}; };
  static const std::vector<colorPallete> palletes{
      {c(110, 82, 69), c(191, 149, 132), c(97, 121, 153), c(212, 129, 65), c(73, 90, 165), c(185, 89, 99)},
      {c(94, 107, 69), c(130, 128, 172), c(117, 188, 172), c(88, 60, 102), c(165, 188, 84), c(221, 165, 68)},
      {c(41, 62, 142), c(89, 147, 82), c(166, 59, 61), c(245, 246, 243), c(201, 203, 203), c(161, 163, 163)},
      {c(232, 200, 70), c(180, 90, 148), c(59, 134, 166), c(121, 121, 122), c(82, 84, 86), c(48, 49, 50)},
  };
  return palletes;
}

// ---- Screen 24 ----

g::ElementPtr ColorGradingScreen::Create(Point2D, const Theme&, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  colorPalletes_ = colorCheckerPalletes();
  // A new channel on each entry drops a tap still pending from the last visit, which would
  // otherwise replace the first palette.
  switchPallete_ = std::make_shared<common::Channel<colorPallete>>(1);
  currentPallete_ = 0;
  content_ = std::make_shared<g::Button>();
  content_->Color_ = {0, 0, 0, 0};
  content_->Element_ = patchGrid(colorPalletes_[0]);
  content_->OnClickEvent = [this](g::Button&) { tap(); };
  return content_;
}

void ColorGradingScreen::tap() {
  // With four palettes, taps one to three give indexes 1 to 3 and the fourth gives 4, which is
  // past the end and leaves. The index stays there until Create sets it back to 0.
  ++currentPallete_;
  if (currentPallete_ < static_cast<int>(colorPalletes_.size())) {
    // Two taps within one frame: the later palette is the one to show.
    OfferNewest(*switchPallete_, colorPalletes_[static_cast<std::size_t>(currentPallete_)]);
    return;
  }
  SM.RequestScreen(si::kControlSystemsToggles, {});
}

void ColorGradingScreen::Update(double, Point2D, const g::ElementList&) {
  if (!switchPallete_) return;
  auto next = switchPallete_->TryRecv();
  if (!next) return;
  // The old grid is released while the button still points to it; after the assignment below it
  // could no longer be reached from here.
  if (content_->Element_) content_->Element_->Free();
  content_->Element_ = patchGrid(*next);
  // The new grid takes the button's place at once.
  content_->SetPosition(content_->GetPosition());
  content_->SetSize(content_->GetSize());
}

std::vector<g::Color> ColorGradingScreen::ShownPatches() const {
  std::vector<g::Color> out;
  if (!content_ || !content_->Element_) return out;
  for (const auto& e : content_->Element_->GetChildren()) {
    if (auto r = std::dynamic_pointer_cast<g::SimpleRect>(e)) out.push_back(r->Color_);
  }
  return out;
}

// ---- Screen 25 ----

const std::vector<builtinLut>& builtinLuts() {
  // The touch panel's own correction was never measured for this build: its row applies
  // the identity cube too, and its label says so until the panel's data is filled in.
  static const std::vector<builtinLut> luts{
      {"Identity (без коррекции)", identityStrip()},
      {"HUAYUAN (сток тач, серия M) — пока без коррекции", identityStrip()},
  };
  // The strips are encoded once, on the first call, and kept until the program ends. If encoding
  // fails, the row is still listed, with an empty table.
  return luts;
}

void LutScreen::addEntry(const builtinLut& lut, g::ElementList& rows) {
  // The handler holds its own copy of the table and its own share of the channel. A row left from
  // an earlier Create therefore sends to that older channel, not to the one Update reads now.
  auto row = widgets::buttons::CreateDefaultInput(lut.title, "", "btn", theme_,
                                                  [chan = populateChan_, encoded = lut.encoded](g::Button&) {
                                                    if (!chan->TrySend(encoded)) log::Line("colour table taps dropped");
                                                  });
  row->SetSize({100, 72});
  // Each table adds four elements, the row and a thin line between two gaps, so an index into the
  // list is not an index into builtinLuts().
  rows.push_back(row);
  rows.push_back(g::NewSeparator({}, {1, 1}));
  rows.push_back(g::NewSimpleRect({}, {0, 1}, theme_.Basic));
  rows.push_back(g::NewSeparator({}, {1, 1}));
}

g::ElementPtr LutScreen::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id, const std::any&) {
  // Coming from a screen with a higher index keeps the position saved by Back; from a lower or
  // equal one the list starts at the top.
  if (previous <= id) lastScroll_ = 0;
  SM.SetDashboardActive(true);
  theme_ = theme;
  populateChan_ = std::make_shared<common::Channel<std::vector<std::uint8_t>>>(kLutQueue);
  list_ = NewList();
  g::ElementList rows;
  for (const auto& lut : builtinLuts()) addEntry(lut, rows);
  list_->SetElements(std::move(rows));
  list_->SetScrollPositionNormalized(lastScroll_);
  auto back = BackButton(theme, [this] { Back(); });
  return widgets::windows::CreateWhiteWithAntiscroll("LUT", "насколько все плохо? да", theme, {back}, {list_});
}

void LutScreen::Back() {
  lastScroll_ = list_->GetScrollPositionNormalized();
  SM.RequestScreen(si::kControlSystemsToggles, {});
}

void LutScreen::Update(double, Point2D, const g::ElementList&) {
  if (!populateChan_) return;
  // One table per call: after three quick presses the tables are applied over three updates, and
  // the last one pressed stays in force.
  auto table = populateChan_->TryRecv();
  if (!table || !SM.Glimra) return;
  if (auto st = SM.Glimra->SetColorAdjustLUTPNG(*table); !st) GUI_LOGF("colour table: %v", st.error());
}

}  // namespace varnod::gui::screens
