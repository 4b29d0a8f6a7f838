/*
 * Shows a printer's heater temperatures as a grid of cells, fed by a background task that polls
 * the server modules once a second. The task turns each poll into a list of entries and offers it
 * to a queue of capacity 1; Update takes it on the widget's side and rebuilds the grid when it
 * differs from the last one. Create must come before anything is drawn, Free stops the polling,
 * and Create may follow again. Task and widget share just the ports, the queue and the view type,
 * so a slow module does not hold up drawing.
 */
#include "gui/widgets/temperature/temperature.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/renderer/log.h"
#include "gui/handover/handover.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"

namespace varnod::gui::widgets::temperature {
namespace {

namespace g = glimra;
using artwork::Icon;

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
constexpr int kHiddenFrom = 505;
constexpr auto kProfilesShownFor = std::chrono::seconds(15);

// Atomic because the poll task loads it before each read while a test may set it from another
// thread.
std::atomic<std::int64_t> g_pollCallNs{std::chrono::nanoseconds(kPollCallLimit).count()};

// One read of a poll at the module's kept port, ended at the call limit (the look-up too,
// when the port is not known yet): a module that takes the request and never answers
// counts as one that cannot be reached, and the monitor goes on polling.
template <typename Read>
auto ReadWithin(tasks::KeptPort& port, const Read& read) {
  // A new deadline for each read: within it fall the look-up, the first try and a second try at a
  // moved port. A poll makes several reads one after another, so it can last several limits in
  // all.
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() +
                                        std::chrono::nanoseconds(g_pollCallNs.load()));
  return port.ReadState(read);
}

// NaN is tested first because clamp's comparisons are false for it and would let it through; it
// becomes fully opaque. Otherwise 1.7 gives 1 and -0.2 gives 0.
double Clamped(double o) { return std::isnan(o) ? 1.0 : std::clamp(o, 0.0, 1.0); }

std::shared_ptr<g::Text> CellText(const g::TextPreset& preset, const theme::Theme& th) {
  return text::NewText("", preset, th.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
}

// Hiding is decided on the rounded reading: 504.4 becomes 504 and is shown, 504.5 becomes 505 and
// is hidden. A hidden entry stays in the list, so the other tools keep their numbers.
heaterEntryState toEntryState(int index, const std::string& section, const modules::hw_interaction::HeaterData& d) {
  heaterEntryState e;
  e.Index = index;
  e.HeaterSection = section;
  e.Current = static_cast<int>(std::round(d.Temperature));
  e.Target = static_cast<int>(std::round(d.Target));
  e.Hidden = e.Current >= kHiddenFrom;  // 505, not 500
  return e;
}

}  // namespace

// Built on the first call and kept for the rest of the process, so the returned reference stays
// valid.
const g::TextPreset& TemperatureNozzleIndex() {
  static const g::TextPreset preset = [] {
    g::TextPreset p;
    p.Name = "Temperature Nozzle Index";
    p.Token = "temperature-nozzle-index";
    p.FontFamily = "Roboto";
    p.FontWeight = 900;
    p.Font = text::RobotoBlackFont();
    p.SizePx = 13;
    return p;
  }();
  return preset;
}

// The sign of the index tells the kinds apart: tools count from 1 in name order, the bed is -1,
// the chamber -2 when in use and -3 when not. Heaters "extruder1", "heater_bed" and "extruder"
// give extruder 1, extruder1 2, bed -1. The icon, the cell's key and the choice of row all rest on
// these numbers.
std::vector<heaterEntryState> buildEntryState(const modules::hw_interaction::HeatersData& heaters,
                                              const storage::Storage* store) {
  std::vector<std::string> tools;
  for (const auto& [name, data] : heaters.Heaters) {
    // rfind from position 0 can match just at the start, so this skips names that begin with the
    // sensor prefix. Bed and chamber are left out here because they get fixed indexes below.
    if (name.rfind("temperature_sensor", 0) == 0 || name == kBed || name == kChamber) continue;
    tools.push_back(name);
  }
  std::sort(tools.begin(), tools.end());  // by bytes
  std::vector<heaterEntryState> out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    out.push_back(toEntryState(static_cast<int>(i) + 1, tools[i], heaters.Heaters.at(tools[i])));
  }
  if (auto bed = heaters.Heaters.find(kBed); bed != heaters.Heaters.end()) {
    out.push_back(toEntryState(-1, kBed, bed->second));
  }
  if (auto chamber = heaters.Heaters.find(kChamber); chamber != heaters.Heaters.end()) {
    bool used = false;
    // Without a storage, or when the state cannot be read, the chamber counts as not in use.
    if (store) {
      auto v = store->GetChamberIsUsedState();
      used = v && *v;
    }
    out.push_back(toEntryState(used ? -2 : -3, kChamber, chamber->second));
  }
  return out;
}

// Runs on the poll task, as it may wait for modules. Only the heater read is essential: without it
// there is no result, nothing is offered and the grid keeps the last readings. The other reads
// just refine the entries, and a failure leaves the bed's raw values, an unused chamber or an
// entry without a material name.
std::optional<std::vector<heaterEntryState>> fetchEntries(TemperatureMonitor::Shared& shared) {
  namespace m = modules;
  auto heaters = ReadWithin(shared.hwPort,
                            [](int port) { return m::hw_interaction::HwInteractionApiClient{port}.GetHeatersState(); });
  if (!heaters) {
    g::GuiLog("temperature monitor: unable to read heaters " + heaters.error().Message());
    return std::nullopt;
  }
  if (auto bed = heaters->Heaters.find(kBed); bed != heaters->Heaters.end()) {
    // The bed heat manager's display values stand in for the motion host's.
    if (auto state = ReadWithin(shared.tablePort, [](int port) {
          return m::table_heat_manager::TableHeatManagerApiClient{port}.GetState();
        })) {
      bed->second.Temperature = state->VisualTemperature;
      bed->second.Target = state->UserRequestedTarget;
    }
  }
  auto store = ReadWithin(shared.storagePort,
                          [](int port) { return m::storage_access::StorageAccessApiClient{port}.GetClonedStorage(); });
  // The raw pointer is borrowed from store, which lives until the end of this function. A failed
  // read passes null.
  auto entries = buildEntryState(*heaters, store ? store->get() : nullptr);
  // The atomic copy is read because the widget's own view type belongs to the other thread.
  // Profiles cost one request per tool, so they are fetched only for a view that shows them.
  if (shared.viewType.load() != 0) {
    for (auto& e : entries) {
      // Skips bed and chamber, and keeps the cast below in range: index 1 is tool 0 and index 256
      // is tool 255, the largest a uint8_t holds.
      if (e.Index <= 0 || e.Index > 256) continue;
      const auto tool = static_cast<std::uint8_t>(e.Index - 1);
      if (auto profile = ReadWithin(shared.materialsPort, [tool](int port) {
            return m::material_profiles::MaterialProfilesApiClient{port}.GetToolProfile(tool);
          })) {
        e.MaterialProfileName = profile->profile.Name;
      }
    }
  }
  return entries;
}

void SetPollCallLimitForTesting(std::chrono::nanoseconds limit) { g_pollCallNs.store(limit.count()); }

// ---- One cell ----

std::shared_ptr<TemperatureView> NewTemperatureView(int index, int current, int target, theme::Theme theme) {
  return std::make_shared<TemperatureView>(index, current, target, theme);
}

// The texts come first because SetData writes to them. The icon is made before SetData so that the
// layout pass at its end places the icon as well.
TemperatureView::TemperatureView(int index, int current, int target, theme::Theme th) {
  currentText_ = CellText(text::InputTextValue(), th);
  targetText_ = CellText(text::SubscrInputTextName(), th);
  materialText_ = CellText(text::InputTextValue(), th);
  materialText_->Value = "material";
  materialText_->SetFitMode(g::TextFitMarquee);
  makeIcon(index, th);
  SetData(current, target);
}

// Replaces the icon, its slot and the number, none of which has a place yet: the caller must run
// updateLayout afterwards. An image that cannot be made becomes a blank separator, so icon_ is set
// either way. Bed and chamber get no number.
void TemperatureView::makeIcon(int index, const theme::Theme& th) {
  const Icon icon = index == -3 ? Icon::ChamberNotInUse : index == -2 ? Icon::ChamberInUse
                    : index == -1 ? Icon::Bed : Icon::Nozzle;
  if (auto image = g::newImage(artwork::IconBytes(icon), false, theme::HueShift(), true)) {
    image->SetSize({static_cast<double>(artwork::IconWidth(icon)), static_cast<double>(artwork::IconHeight(icon))});
    icon_ = image;
  } else {
    icon_ = std::make_shared<g::Separator>();
  }
  iconSlot_ = g::NewCenterLayout({icon_});
  nozzleIndex_.reset();
  if (index >= 0) {
    nozzleIndex_ = text::NewText(common::Sprintf("%d", index), TemperatureNozzleIndex(), th.Basic, g::AlignCenter,
                                 g::AlignMiddle, g::TextFitEllipsis);
  }
  iconType_ = index;
}

void TemperatureView::ChangeType(int index, theme::Theme th) {
  makeIcon(index, th);
  updateLayout();
}

// A target of 0 means the heater is off: 215 with target 220 shows two lines, 215 with target 0
// shows one. Needs the texts, so it must not be called after Free.
void TemperatureView::SetData(int current, int target) {
  currentText_->SetText(common::Sprintf("%d °C", current));
  targetText_->SetText(common::Sprintf("%d °C", target));
  showTarget_ = target != 0;
  updateLayout();
}

void TemperatureView::SetViewType(TemperatureViewType type) {
  viewType_ = type;
  updateLayout();
}

void TemperatureView::SetMaterialProfileName(const std::string& name) { materialText_->SetText(name); }

void TemperatureView::SetTextColors(const TemperatureTextColors& c) {
  currentText_->SetColor(c.Current);
  materialText_->SetColor(c.Current);
  targetText_->SetColor(c.Target);
  if (nozzleIndex_) nozzleIndex_->SetColor(c.NozzleIndex);
}

// Computes all places from position_ and size_, so each setter can call it in any order. It
// returns early once Free has dropped the texts.
void TemperatureView::updateLayout() {
  if (!currentText_ || !targetText_ || !materialText_) return;
  const double x = position_.X, y = position_.Y, w = size_.X;
  if (iconSlot_) {
    iconSlot_->SetPosition({x + 18, y + 8});
    iconSlot_->SetSize({40, 40});
  }
  if (nozzleIndex_) {
    nozzleIndex_->SetPosition({x + 18, y + 17});
    nozzleIndex_->SetSize({40, 31});
  }
  // With a target below, the reading covers y+8 to y+32 and the target y+36 to y+50. Alone, the
  // reading moves down to y+14.
  currentText_->SetPosition({x + 74, y + (showTarget_ ? 8 : 14)});
  // A cell narrower than the icon column gets width 0 rather than a negative one: w = 60 would
  // give -14.
  currentText_->SetSize({std::max(w - 74, 0.0), 24});
  targetText_->SetPosition({x + 74, y + 36});
  targetText_->SetSize({std::max(w - 74, 0.0), 14});
  targetText_->SetOpacity(showTarget_ ? 1 : 0);
  materialText_->SetPosition({x + 68, y + 8});
  materialText_->SetSize({std::max(w - 68, 0.0), 40});
}

void TemperatureView::SetPosition(g::Point2D p) {
  position_ = p;
  updateLayout();
}

void TemperatureView::SetSize(g::Point2D s) {
  size_ = s;
  updateLayout();
}

void TemperatureView::SetOpacity(double o) {
  opacity_ = Clamped(o);
  g::RequestRedraw();
}

double TemperatureView::GetOpacity() const { return opacity_.value_or(1.0); }

g::ElementList TemperatureView::GetChildren() {
  g::ElementList out;
  for (const g::ElementPtr& e :
       {g::ElementPtr(iconSlot_), g::ElementPtr(nozzleIndex_), g::ElementPtr(currentText_), g::ElementPtr(targetText_),
        g::ElementPtr(materialText_)}) {
    if (e) out.push_back(e);
  }
  return out;
}

// View type 0 draws the temperatures, any other the material name in the same area. All the texts
// stay children and keep their places, so switching needs no new elements.
void TemperatureView::ReDraw(g::RenderContext& ctx) {
  const g::OpacityScope scope(ctx, opacity_);
  if (scope.Value() <= 0) return;
  if (iconSlot_ && icon_) iconSlot_->ReDraw(ctx);
  if (nozzleIndex_) nozzleIndex_->ReDraw(ctx);
  if (viewType_ == 0) {
    if (currentText_) currentText_->ReDraw(ctx);
    if (showTarget_ && targetText_) targetText_->ReDraw(ctx);
  } else if (materialText_) {
    materialText_->ReDraw(ctx);
  }
}

// Only the material name takes input, and only while it is the text being drawn.
void TemperatureView::ProcessInputEvent(g::SimpleInputEvent& event) {
  if (viewType_ != 0 && GetOpacity() > 0 && materialText_) materialText_->ProcessInputEvent(event);
}

// Pointers are reset as they are freed, so a second call finds nothing to do. Free of the monitor
// relies on this for cells that may already have been freed with the grid.
void TemperatureView::Free() {
  if (iconSlot_) iconSlot_->Free();
  for (auto* t : {&nozzleIndex_, &currentText_, &targetText_, &materialText_}) {
    if (*t) (*t)->Free();
    t->reset();
  }
  iconSlot_.reset();
  icon_.reset();
}

// ---- The monitor ----

TemperatureMonitor::TemperatureMonitor() : shared_(std::make_shared<Shared>()) {}

// Does not wait for the task. It holds its own references to the shared state and the stop signal,
// and ends when RunEvery next sees the signal.
TemperatureMonitor::~TemperatureMonitor() {
  if (stopUpdates_) stopUpdates_->Fire();
}

// Can be called again, with or without a Free between. Existing grid, queue and running task are
// reused; after Free, a new grid, stop signal and task are made.
TemperatureMonitor& TemperatureMonitor::Create(g::Point2D size) {
  size_ = size;
  // The ports are looked up again for each entry, by the data task: Create runs on the
  // render thread.
  shared_->hwPort.Forget();
  shared_->tablePort.Forget();
  shared_->storagePort.Forget();
  shared_->materialsPort.Forget();
  theme_ = theme::CreateGTheme();
  if (!hasTextColors_) textColors_ = {theme_.White, theme_.White, theme_.Basic};
  if (!hasSplitter_) splitterColor_ = theme_.Back;
  // Must exist before the task starts, since the task dereferences it without a check. It is kept
  // over Free.
  if (!shared_->pendingUpdates) shared_->pendingUpdates = tasks::NewQueue<std::vector<heaterEntryState>>();
  // Free fires the old signal, and a loop started with a fired one would end before its first
  // poll.
  if (!stopUpdates_ || stopUpdates_->Fired()) stopUpdates_ = tasks::NewStop();
  // Drops a reading left from before, so the first one shown comes from a new poll.
  while (shared_->pendingUpdates->TryRecv()) {
  }
  if (!mainGrid_) mainGrid_ = g::NewGridLayout({std::make_shared<g::Separator>()}, {-1}, {-1});
  // Covers a view type set before Create, when there was no grid yet to wrap in a button.
  if (viewType_ != 0) ensureRootButton();
  if (rootButton_) rootButton_->SetDisabled(viewType_ == 0);
  placeGrid();
  // The last readings outlive Free, so a widget that returns shows them at once instead of staying
  // blank until the first poll ends.
  if (!lastEntries_.empty()) BuildGrid(lastEntries_);
  if (!started_) {
    started_ = true;
    // Captures the shared state and the signal but not this, so the monitor can be destroyed while
    // a poll still waits for an answer.
    tasks::Start("temperature", [shared = shared_, stop = stopUpdates_] {
      tasks::RunEvery(std::chrono::seconds(1), stop, [&shared] {
        if (auto entries = fetchEntries(*shared)) OfferNewest(*shared->pendingUpdates, std::move(*entries));
      });
    });
  }
  return *this;
}

void TemperatureMonitor::placeGrid() {
  const g::Point2D p = GetPosition(), s = GetSize();
  if (rootButton_) {
    rootButton_->SetPosition(p);
    rootButton_->SetSize(s);
  }
  if (mainGrid_) {
    mainGrid_->SetPosition(p);
    mainGrid_->SetSize(s);
  }
}

// Wraps the grid in a transparent button that makes the whole area clickable. From then on
// drawing, input and freeing go through the button. It stays when the view type returns to 0 and
// is merely disabled.
void TemperatureMonitor::ensureRootButton() {
  if (rootButton_ || !mainGrid_) return;
  rootButton_ = std::make_shared<g::Button>();
  rootButton_->Color_ = {0, 0, 0, 0};
  rootButton_->Element_ = mainGrid_;
  rootButton_->OnClickEvent = [this](g::Button&) { toggleProfiles(); };
  if (position_ && size_) placeGrid();
}

// The type is stored twice: viewType_ for building the grid here, the atomic for the poll task.
// Names not fetched so far can arrive with the next poll at the earliest; until then the grid is
// rebuilt from the last entries.
void TemperatureMonitor::SetViewType(TemperatureViewType type) {
  viewType_ = type;
  shared_->viewType.store(type);
  if (type != 0) ensureRootButton();
  if (rootButton_) rootButton_->SetDisabled(type == 0);
  if (mainGrid_) BuildGrid(lastEntries_);
}

void TemperatureMonitor::Update(double, g::Point2D) {
  if (!mainGrid_) return;
  // The poll hands over every reading; only a changed one rebuilds the grid (and asks for
  // a frame), so a printer at rest keeps a still screen.
  while (auto entries = shared_->pendingUpdates->TryRecv()) {
    if (*entries != lastEntries_) BuildGrid(*entries);
  }
  // Profiles opened at 100 s are closed by the first Update at or after 115 s, on the toolkit
  // clock.
  if (showProfiles_ && profilesShownAt_ && g::ToolkitClock().Now() - *profilesShownAt_ >= kProfilesShownFor) {
    showProfiles_ = false;
    profilesShownAt_.reset();
    BuildGrid(lastEntries_);
  }
}

// A click opens the profiles and starts their time; a second click closes them early. Opening
// again starts the full time anew.
void TemperatureMonitor::toggleProfiles() {
  showProfiles_ = !showProfiles_;
  if (showProfiles_) {
    profilesShownAt_ = g::ToolkitClock().Now();
  } else {
    profilesShownAt_.reset();
  }
  BuildGrid(lastEntries_);
}

// Each splitter is remembered so that a colour change can reach it while it is in the grid.
// BuildGrid clears the list before it makes new ones.
std::shared_ptr<g::SimpleRect> TemperatureMonitor::newSplitter() {
  auto s = g::NewSimpleRect({}, {0, 1}, hasSplitter_ ? splitterColor_ : theme_.Back);
  splitters_.push_back(s);
  return s;
}

g::ElementPtr TemperatureMonitor::createEntryElement(const heaterEntryState& entry, bool materials) {
  if (entry.Hidden) return std::make_shared<g::Separator>();
  // The reference is to the map's own slot, so assigning to cell below stores the new view. Cells
  // are reused over rebuilds, by index. A chamber that goes from -3 to -2 therefore gets another
  // cell, with the other icon, and ChangeType is not needed here.
  std::shared_ptr<TemperatureView>& cell = entryViews_[entry.Index];
  if (cell) {
    cell->SetData(entry.Current, entry.Target);
  } else {
    cell = NewTemperatureView(entry.Index, entry.Current, entry.Target, theme_);
    cell->SetTextColors(hasTextColors_ ? textColors_ : TemperatureTextColors{theme_.White, theme_.White, theme_.Basic});
  }
  // The same cell serves both grids, so its view type is set each time, also back to 0.
  if (materials) {
    cell->SetViewType(viewType_);
    cell->SetMaterialProfileName(entry.MaterialProfileName);
  } else {
    cell->SetViewType(0);
  }
  return cell;
}

namespace {

// A grid of one row of automatic height, as tall as its tallest cell (1 when none has a
// height), centred in its share of the monitor.
g::ElementPtr CentredRow(g::ElementList cells, std::vector<double> columns) {
  double height = 0;
  for (const auto& c : cells) {
    if (c) height = std::max(height, c->GetSize().Y);
  }
  auto row = g::NewGridLayout(std::move(cells), std::move(columns), {0});
  row->Size = {0, height > 0 ? height : 1};
  return g::NewCenterLayout({row});
}

}  // namespace

// The argument may be lastEntries_ itself; assigning a vector to itself leaves it unchanged. The
// grid object is refilled in place and not replaced, because the root button holds a pointer to
// the same one.
void TemperatureMonitor::BuildGrid(const std::vector<heaterEntryState>& entries) {
  if (!mainGrid_) return;
  lastEntries_ = entries;
  splitters_.clear();
  if (entries.empty()) {
    mainGrid_->Elements = {std::make_shared<g::Separator>()};
    mainGrid_->Columns = {-1};
    mainGrid_->Rows = {-1};
    mainGrid_->RequestLayoutUpdate();
    return;
  }
  if (viewType_ != 0 && showProfiles_) {
    auto m = buildMaterialProfilesGrid(entries);
    mainGrid_->Elements = m->Elements;
    mainGrid_->Columns = m->Columns;
    mainGrid_->Rows = m->Rows;
    mainGrid_->RequestLayoutUpdate();
    return;
  }
  // Pointers into entries, valid for this call only.
  std::vector<const heaterEntryState*> tools, rest;
  for (const auto& e : entries) (e.Index >= 1 ? tools : rest).push_back(&e);
  g::ElementList elements;
  std::vector<double> rows;
  // Lays a list out two to a row, with a splitter before each row but the first. Three tools, bed
  // and chamber give 1 and 2, splitter, 3 and a blank, splitter, bed and chamber: five elements
  // with rows -1, 1, -1, 1, -1. The test looks at elements, not i, so the two groups are separated
  // too. A hidden entry leaves a blank in its place.
  auto add_rows = [&](const std::vector<const heaterEntryState*>& list) {
    for (std::size_t i = 0; i < list.size(); i += 2) {
      if (!elements.empty()) {
        elements.push_back(newSplitter());
        rows.push_back(1);
      }
      g::ElementPtr left = createEntryElement(*list[i], false);
      g::ElementPtr right =
          i + 1 < list.size() ? createEntryElement(*list[i + 1], false) : std::make_shared<g::Separator>();
      elements.push_back(CentredRow({left, std::make_shared<g::Separator>(), right}, {-1, 10, -1}));
      rows.push_back(-1);
    }
  };
  add_rows(tools);
  add_rows(rest);  // a new row for the rest, even after an odd number of tools
  mainGrid_->Elements = std::move(elements);
  mainGrid_->Columns = {-1};
  mainGrid_->Rows = std::move(rows);
  mainGrid_->RequestLayoutUpdate();
}

// One tool to a row. Hidden tools take no row here: tools 1 and 3 with 2 hidden give 1, splitter,
// 3. The result is only a carrier for its elements, columns and rows, which BuildGrid copies into
// the main grid. With nothing to show it holds one separator, so the grid is not left empty.
std::shared_ptr<g::GridLayout> TemperatureMonitor::buildMaterialProfilesGrid(
    const std::vector<heaterEntryState>& entries) {
  g::ElementList elements;
  std::vector<double> rows;
  for (const auto& e : entries) {
    if (e.Index < 1 || e.Hidden) continue;
    if (!elements.empty()) {
      elements.push_back(newSplitter());
      rows.push_back(1);
    }
    elements.push_back(CentredRow({createEntryElement(e, true)}, {-1}));
    rows.push_back(-1);
  }
  if (elements.empty()) return g::NewGridLayout({std::make_shared<g::Separator>()}, {-1}, {-1});
  return g::NewGridLayout(std::move(elements), {-1}, std::move(rows));
}

// Reaches all cells made so far, also those outside the present grid. Cells made later make the
// same choice in createEntryElement, so the two must agree.
void TemperatureMonitor::recolourCells() {
  const TemperatureTextColors c = hasTextColors_ ? textColors_ : TemperatureTextColors{theme_.White, theme_.White,
                                                                                       theme_.Basic};
  for (auto& [index, cell] : entryViews_) {
    if (cell) cell->SetTextColors(c);
  }
}

void TemperatureMonitor::SetTextColors(const TemperatureTextColors& colors) {
  textColors_ = colors;
  hasTextColors_ = true;
  recolourCells();
}

void TemperatureMonitor::ResetTextColors() {
  if (!hasTextColors_) return;
  // Cleared before recolouring, since recolourCells picks the theme's colours by this flag.
  hasTextColors_ = false;
  recolourCells();
}

void TemperatureMonitor::SetSplitterColor(theme::Color color) {
  splitterColor_ = color;
  hasSplitter_ = true;
  // The grid holds these same objects, so a new colour needs a redraw but no rebuild.
  for (auto& s : splitters_) s->Color_ = color;
  g::RequestRedraw();
}

void TemperatureMonitor::ResetSplitterColor() {
  if (!hasSplitter_) return;
  hasSplitter_ = false;
  for (auto& s : splitters_) s->Color_ = theme_.Back;
  g::RequestRedraw();
}

double TemperatureMonitor::GetOpacity() const { return opacity_.value_or(1.0); }

void TemperatureMonitor::SetOpacity(double o) {
  opacity_ = Clamped(o);
  g::RequestRedraw();
}

void TemperatureMonitor::SetPosition(g::Point2D p) {
  position_ = p;
  placeGrid();
}

void TemperatureMonitor::SetSize(g::Point2D s) {
  size_ = s;
  placeGrid();
}

// With a button the grid is reached through it, so only one of the two is listed.
g::ElementList TemperatureMonitor::GetChildren() {
  if (!mainGrid_) return {};
  if (rootButton_) return {rootButton_};
  return {mainGrid_};
}

void TemperatureMonitor::ReDraw(g::RenderContext& ctx) {
  if (!mainGrid_) return;
  const g::OpacityScope scope(ctx, opacity_);
  if (scope.Value() <= 0) return;
  if (rootButton_) {
    rootButton_->ReDraw(ctx);
  } else {
    mainGrid_->ReDraw(ctx);
  }
}

void TemperatureMonitor::ProcessInputEvent(g::SimpleInputEvent& event) {
  if (GetOpacity() <= 0 || !mainGrid_) return;
  if (rootButton_) {
    rootButton_->ProcessInputEvent(event);
  } else {
    mainGrid_->ProcessInputEvent(event);
  }
}

// Ends the polling and drops all elements, but keeps the last entries, the view type and the
// chosen colours for the next Create.
void TemperatureMonitor::Free() {
  if (rootButton_) {
    rootButton_->Free();
  } else if (mainGrid_) {
    mainGrid_->Free();
  }
  rootButton_.reset();
  mainGrid_.reset();
  // Cells are freed on their own because the map can hold some that the present grid does not,
  // such as a tool now hidden or the chamber's other state.
  for (auto& [index, cell] : entryViews_) {
    if (cell) cell->Free();
  }
  entryViews_.clear();
  splitters_.clear();
  if (shared_->pendingUpdates) {
    while (shared_->pendingUpdates->TryRecv()) {
    }
  }
  if (stopUpdates_) stopUpdates_->Fire();
  // Lets the next Create start a new loop, as the old one ends with the signal fired above.
  started_ = false;
}

}  // namespace varnod::gui::widgets::temperature
