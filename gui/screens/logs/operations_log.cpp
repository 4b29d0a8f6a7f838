/*
 * Shows a printer's operation log on two screens: a table of one print's samples and events, and
 * the list of prints that leads to it. Both work in the same cycle: Create resets the state and
 * starts a background request, the task puts its reply into a queue of one, Update takes it from
 * there, and apply merges, trims and rebuilds the list. pending_ is set before each request and
 * cleared in apply, so refreshing and paging never overlap. Rows stay sorted newest first, which
 * the paging cursor, the trimming and the scroll anchoring all depend on.
 */
#include "gui/screens/logs/operations_log.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/image.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/image_utils/image_utils.h"
#include "gui/screens/common.h"
#include "gui/screens/logs/lazy_row.h"
#include "gui/screens/logs/log_common.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/event_localization/event_localization.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace lg = modules::logger;
namespace buttons = widgets::buttons;

namespace {

constexpr char kTitle[] = "Лог операций";
constexpr char kLoadFailed[] = "Не удалось загрузить данные. Повторите запрос";
constexpr char kPrintsFailed[] = "Не удалось загрузить печати. Повторяем запрос";
constexpr char kChoosePrint[] = "Выберите печать";
// Compared with the normalized scroll position, where 1 is the very end; past this point Update
// asks for older rows without a tap.
constexpr double kNearEnd = 0.95;
// Counted in the dt passed to Update. The print list uses it too, as the shortest pause before it
// loads more by itself.
constexpr double kRefreshPeriod = 1;
constexpr double kPrintsRefreshPeriod = 5;

// Sample rows get 0, so a sample and an event with a non-zero id can share a timestamp without
// colliding; the event then sorts as the newer one.
std::uint64_t EventID(const OperationRow& row) { return row.event ? row.event->id : 0; }

// A missing reading becomes a dash, so it can't be mistaken for a measured 0.0.
std::string Value(const std::optional<double>& v) { return v ? common::Sprintf("%.1f", *v) : "—"; }

// Null when there is no such child or it isn't a Text. Both Update methods look again on each pass
// until it is found, and apply checks it before use.
std::shared_ptr<g::Text> HintOf(const g::ElementList& children) {
  return std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
}

// A one-element row of a fixed height, for the lists' empty texts.
g::ElementPtr FixedRow(g::ElementPtr inner, double height) {
  auto row = g::NewGridLayout({std::move(inner)}, {-1}, {-1});
  row->SetSize({100, height});
  return row;
}

// The farthest the list can scroll, in pixels: content 1000 in a list 400 high gives 600, content
// 300 gives 0. Callers must check for 0 before dividing by it.
double MaxOffset(const g::ScrollElement& list, double content) { return std::max(0.0, content - list.GetSize().Y); }

// What the rows of one rebuild read when they are made.
struct operationRowsSource {
  std::vector<OperationRow> rows;
  OperationPrint print;
  modules::localization::Localization locale;
  Theme theme;
  theme::Color background;
};

// One table row: six log texts, the first column 92 px, the others sharing the rest, all
// but the first centred.
g::ElementPtr TableRow(const std::vector<std::string>& texts, std::optional<theme::Color> background,
                       const Theme& theme) {
  g::ElementList cells;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto t = createLogText(texts[i], theme.Dark);
    if (i > 0) t->SetHorizontalAlign(g::AlignCenter);
    cells.push_back(t);
  }
  auto row = g::NewGridLayout(std::move(cells), {92, -1, -1, -1, -1, -1}, {-1});
  row->SetSize({100, kOperationRowHeight});
  if (background) row->Background = *background;
  return row;
}

// An event's row: its time and localized title; a tap shows its details with the titles
// of its resolve options as buttons (they only close it), or "Закрыть".
g::ElementPtr EventRow(ScreenManager* sm, const operationRowsSource& src, const OperationRow& row) {
  const lg::LoggerEvent& event = *row.event;
  const auto texts = lg::LocalizeEvent(event.additional_data, lg::ParseEventCode(event.code), src.locale);
  // The time column is 92 px wide as in TableRow, so event times line up with sample times.
  auto grid = g::NewGridLayout({createLogText(operationTimeText(src.print, row.timestamp), src.theme.Dark),
                                createLogText(texts.Title, src.theme.Pressed)},
                               {92, -1}, {-1});
  auto b = std::make_shared<g::Button>();
  b->Element_ = grid;
  b->Color_ = src.background;
  b->CornerRadius = 0;
  b->Size = {100, kOperationRowHeight};
  // The event is captured by value, so the tap doesn't depend on the row source still existing.
  // The locale is read at the tap, whereas the row's title used the one stored at the rebuild.
  b->OnClickEvent = [sm, event](g::Button&) {
    const auto n = lg::CreateEventNotification(event, sm->GetLocale());
    std::vector<std::string> labels;
    if (n.ResolveOptions) {
      for (const auto& option : *n.ResolveOptions) labels.push_back(option.Title);
    }
    if (labels.empty()) labels.push_back("Закрыть");
    sm->QueueNotify({n.Title, n.SubTitle, n.Description, std::move(labels), nullptr});
  };
  return b;
}

// The row icon, tinted for the white rows (the icon itself is drawn light, for dark
// buttons). Every rebuild makes one icon per print row: the tinted copy is decoded and
// encoded once per colour (the themes have a handful) and kept for the program's life.
std::span<const std::uint8_t> RowIcon(theme::Color color) {
  static std::mutex mu;
  // Entries are never erased and map nodes don't move, so the returned span stays valid after the
  // lock is released and other colours are added.
  static std::map<std::array<std::uint8_t, 4>, std::vector<std::uint8_t>> cache;
  std::lock_guard lock(mu);
  const std::array<std::uint8_t, 4> key{color.R, color.G, color.B, color.A};
  auto it = cache.find(key);
  if (it == cache.end()) {
    const auto icon = artwork::IconBytes(artwork::Icon::PrintInfo);
    std::vector<std::uint8_t> bytes(icon.begin(), icon.end());
    image_utils::MultiplyByColor(&bytes, color);
    it = cache.emplace(key, std::move(bytes)).first;
  }
  return it->second;
}

}  // namespace

// ---- Rules ----

std::string operationRowCursor(const OperationRow& row) { return common::Sprintf("%d:%d", row.timestamp, EventID(row)); }

// A strict order, false for equal rows, so it can serve as a sort comparator. It matches the order
// mergeOperationRows produces.
bool operationRowNewer(const OperationRow& a, const OperationRow& b) {
  return std::tuple(a.timestamp, EventID(a)) > std::tuple(b.timestamp, EventID(b));
}

// Returns the union of both lists, newest first and without duplicates. Kept timestamps 10, 9 and
// reply 11, 10 give 11, 10, 9.
std::vector<OperationRow> mergeOperationRows(const std::vector<OperationRow>& kept,
                                             const std::vector<OperationRow>& reply) {
  // Keyed by (timestamp, event id), which is what the text key holds.
  std::map<std::pair<std::int64_t, std::uint64_t>, OperationRow, std::greater<>> merged;
  // The reply goes second so that its version replaces a kept row with the same key.
  for (const auto* list : {&kept, &reply}) {
    for (const auto& row : *list) merged.insert_or_assign({row.timestamp, EventID(row)}, row);
  }
  std::vector<OperationRow> out;
  out.reserve(merged.size());
  for (auto& [key, row] : merged) out.push_back(std::move(row));
  return out;
}

// Merges by print ID, highest first, with the reply's copy winning, so a changed state or name
// reaches a print already listed. loadMore relies on the last element having the lowest ID.
std::vector<OperationPrint> mergePrints(const std::vector<OperationPrint>& kept,
                                        const std::vector<OperationPrint>& reply) {
  std::map<std::uint64_t, OperationPrint, std::greater<>> merged;
  for (const auto* list : {&kept, &reply}) {
    for (const auto& p : *list) merged.insert_or_assign(p.ID, p);
  }
  std::vector<OperationPrint> out;
  out.reserve(merged.size());
  for (auto& [id, p] : merged) out.push_back(std::move(p));
  return out;
}

// Moves a pixel offset down by one step for each row that now stands above the anchor, the former
// first row, so the same rows stay in view. With offset 80, step 40 and two new rows on top the
// result is 160. If the anchor is gone, every row is counted, and rebuild clamps the result to the
// end.
double anchoredOffset(double offset, const std::vector<OperationRow>& rows, const std::string& anchor, double step) {
  // A list at the very top stays there, so new rows appear instead of being pushed out of view.
  if (offset <= 0 || anchor.empty()) return offset;
  for (const auto& row : rows) {
    if (operationRowCursor(row) == anchor) break;
    offset += step;
  }
  return offset;
}

// Like anchoredOffset, but compares IDs: prints are in descending order, so counting stops at the
// right place even when the anchor itself has disappeared. Anchor 0 stands for a list that was
// empty.
double anchoredPrintOffset(double offset, const std::vector<OperationPrint>& prints, std::uint64_t anchor,
                           double step) {
  if (offset <= 0 || anchor == 0) return offset;
  for (const auto& p : prints) {
    if (p.ID <= anchor) break;
    offset += step;
  }
  return offset;
}

std::string printStateLabel(const std::string& state) {
  if (state == "finished") return "Завершена";
  if (state == "printing") return "Печатается";
  if (state == "stopped") return "Остановлена";
  if (state == "failed") return "Ошибка";
  // Any other state, including an empty one, ends up here.
  return "Прервана";
}

// With no wall clock for the session, shows the time as a duration counted from uptime: t 120 with
// session uptime 3600 gives the duration text of 3720. Otherwise t is turned into a clock time
// through the session.
std::string operationTimeText(const OperationPrint& print, std::int64_t t) {
  if (hasNoWallClock(print.Session)) return durationText(t + print.Session.uptime);
  return localClock(sessionInstant(print.Session, t));
}

std::string printStartText(const OperationPrint& print) {
  if (hasNoWallClock(print.Session)) {
    return common::Sprintf("Запуск №%d · %s", print.Session.id, durationText(print.Session.uptime + print.Start));
  }
  return localDayMonthYear(sessionInstant(print.Session, print.Start));
}

// Returns six texts in the order of the table header; TableRow has exactly six column widths. A
// row without a sample reads from a default-constructed one.
std::vector<std::string> sampleTexts(const OperationPrint& print, const OperationRow& row) {
  static const lg::OperationSample kNone;
  const auto& s = row.sample ? *row.sample : kNone;
  return {operationTimeText(print, row.timestamp), Value(s.t1), Value(s.t2), Value(s.bed), Value(s.chamber),
          Value(s.speed)};
}

// ---- Screen 43 ----

g::ElementPtr OperationsLogScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  theme_ = theme;
  rowBackground_ = compositeOpaque(theme.Log, theme.White);
  SM.SetDashboardActive(true);
  // A new queue for each opening; it must exist before fetch, which copies the pointer into its
  // task. A late reply from an earlier opening therefore can't reach this one.
  updates_ = std::make_shared<common::Channel<operationLogUpdate>>(1);
  const auto* req = DataAs<OperationsLogRequest>(data);
  // Without a request in data the ID is 0, and it goes to the logger as is.
  selectedPrint_ = req ? req->PrintID : 0;
  print_ = {};
  havePrint_ = false;
  rows_.clear();
  more_ = false;
  contentHeight_ = 0;
  rowLimit_ = kOperationPageRows;
  refreshElapsed_ = 0;
  hint_.reset();
  pending_ = true;
  cursor_.clear();
  loadButton_.reset();
  // Can run before the list is built, because the reply waits in the queue until Update calls
  // apply, which needs scroll_.
  fetch("", false);

  scroll_ = NewList();
  auto header = TableRow({"Время", "Сопло 1, °C", "Сопло 2, °C", "Стол, °C", "Камера, °C", "Скор., мм/с"}, std::nullopt,
                         theme);
  auto table = g::NewGridLayout({header, scroll_}, {-1}, {kOperationRowHeight, -1});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kOperationsLogPrints, {}); });
  auto refresh_button = buttons::CreateOptionButton("Обновить", theme, [this](g::Button&) { refresh(); });
  return widgets::windows::CreateWhiteWithAntiscroll(kTitle, "Загрузка...", theme, {back, refresh_button}, {table});
}

// An empty cursor asks for the newest page, a row cursor for the rows after it in the list. older
// travels with the reply so that apply can tell paging from a refresh.
void OperationsLogScreen::fetch(const std::string& cursor, bool older) {
  // One request at a time (`pending`), so the send into the queue of one never waits; a
  // result that comes after the screen was left goes into a queue nobody reads.
  widgets::tasks::Start("operations log", [print = selectedPrint_, cursor, older, out = updates_, limit = timings.readLimit] {
    auto reply = CallWithin<lg::OperationSamplesResponse>(limit, "operations call", [print, cursor]() {
      auto [page, status] = lg::LoggerApiClient{ModulePort("logger"), ""}.GetOperationSamples(print, cursor);
      return status ? common::Result<lg::OperationSamplesResponse>(std::move(page)) : common::Fail(status.error());
    });
    operationLogUpdate update;
    update.older = older;
    if (reply) {
      update.data = std::move(*reply);
    } else {
      update.err = reply.error();
    }
    OfferNewest(*out, std::move(update));
  });
}

// Does nothing while a request is running, so repeated taps don't pile up. Restarting the timer
// also puts off the next automatic request.
void OperationsLogScreen::refresh() {
  if (pending_) return;
  pending_ = true;
  refreshElapsed_ = 0;
  fetch("", false);
}

// Reached both from the button and from Update near the end of the list. The button stays disabled
// until apply enables it again or rebuild replaces it.
void OperationsLogScreen::loadMore() {
  if (pending_ || !more_ || cursor_.empty()) return;
  pending_ = true;
  refreshElapsed_ = 0;
  if (loadButton_) loadButton_->SetDisabled(true);
  fetch(cursor_, true);
}

void OperationsLogScreen::Update(double dt, Point2D, const g::ElementList& children) {
  if (!hint_) hint_ = HintOf(children);
  // Taken before the timer check, so a reply that clears pending_ lets the next request start in
  // the same pass.
  if (auto update = updates_ ? updates_->TryRecv() : std::nullopt) apply(std::move(*update));
  refreshElapsed_ += dt;
  if (refreshElapsed_ < kRefreshPeriod || pending_) return;
  // Loading older rows goes before refreshing. The timer restarts with each request, so after a
  // failure at the end of the list the next automatic try waits a full period.
  if (more_ && scroll_ && scroll_->GetScrollPositionNormalized() >= kNearEnd) {
    loadMore();
    return;
  }
  // Only a print in progress is polled; for other states the newest rows are fetched again by the
  // refresh button.
  if (havePrint_ && print_.State == "printing") {
    pending_ = true;
    refreshElapsed_ = 0;
    fetch("", false);
  }
}

void OperationsLogScreen::apply(operationLogUpdate update) {
  pending_ = false;
  if (loadButton_) loadButton_->SetDisabled(false);
  // On failure the rows, the cursor and more_ stay as they were, so the table remains usable and
  // the same page can be asked for again.
  if (update.err || !update.data) {
    if (hint_) hint_->SetText(kLoadFailed);
    return;
  }
  auto& reply = *update.data;
  // The first reply, or one for another print, starts a new table. For the same print, only an
  // older page changes more_ and the limit: a refresh returns the newest page, whose more says
  // nothing about what lies below the rows already kept.
  if (!havePrint_ || reply.print.ID != print_.ID) {
    rows_.clear();
    rowLimit_ = kOperationPageRows;
    more_ = reply.more;
  } else if (update.older) {
    more_ = reply.more;
    rowLimit_ += static_cast<int>(reply.rows.size());
  }
  print_ = reply.print;
  havePrint_ = true;
  // Must be read before the merge, which may put newer rows in front.
  const std::string anchor = rows_.empty() ? "" : operationRowCursor(rows_.front());
  rows_ = mergeOperationRows(rows_, reply.rows);
  // Keeps a running print from growing the table without end. With a limit of 100, 100 kept rows
  // and 3 new ones, the 3 oldest are dropped; more_ becomes true because they can be loaded again.
  if (rows_.size() > static_cast<std::size_t>(rowLimit_)) {
    rows_.resize(static_cast<std::size_t>(rowLimit_));
    more_ = true;
  }
  // Taken after trimming, so the next older page continues from the last row still shown.
  cursor_ = rows_.empty() ? "" : operationRowCursor(rows_.back());
  rebuild(update.older, anchor);
  if (hint_) {
    hint_->SetText(reply.available ? print_.Name + " · " + printStateLabel(print_.State)
                                   : print_.Name + " · температуры недоступны");
  }
}

void OperationsLogScreen::rebuild(bool older, const std::string& anchor) {
  // Uses the old contentHeight_, so it must come before the height is recalculated below. Pixels
  // are kept rather than the normalized position, since the same fraction means another row once
  // the height changes.
  double offset = scroll_->GetScrollPositionNormalized() * MaxOffset(*scroll_, contentHeight_);
  // One snapshot shared by all rows of this rebuild. A row made later still finds its index i in
  // it, even if rows_ has been replaced since.
  auto src = std::make_shared<operationRowsSource>(
      operationRowsSource{rows_, print_, SM.GetLocale(), theme_, rowBackground_});
  g::ElementList elements;
  elements.reserve(rows_.size() + 1);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    elements.push_back(std::make_shared<LazyRow>(kOperationRowHeight, [sm = &SM, src, i]() -> g::ElementPtr {
      const auto& row = src->rows[i];
      if (row.event) return EventRow(sm, *src, row);
      // Striping follows the position in the list, not the sample, and event rows count towards it
      // too.
      return TableRow(sampleTexts(src->print, row), i % 2 == 0 ? std::optional(src->background) : std::nullopt,
                      src->theme);
    }));
  }
  // Must equal the summed heights of the elements, since the scroll arithmetic here and in the
  // next rebuild relies on it.
  contentHeight_ = static_cast<double>(rows_.size()) * kOperationRowHeight;
  loadButton_.reset();
  if (more_ && !rows_.empty()) {
    loadButton_ = buttons::CreateOptionButton("Ещё 100 строк", theme_, [this](g::Button&) { loadMore(); });
    loadButton_->SetSize({100, kLoadButtonHeight});
    elements.push_back(loadButton_);
    contentHeight_ += kLoadButtonHeight;
  }
  if (rows_.empty()) {
    elements.push_back(FixedRow(createLogText("Замеров и операций пока нет", theme_.Dark), kLoadButtonHeight));
    contentHeight_ = kLoadButtonHeight;
  }
  // Older rows are added below and leave the offset from the top valid; only a refresh can insert
  // rows above it.
  if (!older) offset = anchoredOffset(offset, rows_, anchor, kOperationRowHeight);
  ReplaceRows(*scroll_, std::move(elements));
  const double range = MaxOffset(*scroll_, contentHeight_);
  // Turns pixels back into a fraction: offset 300 was 0.5 of a range of 600 and becomes 0.3 when
  // the range grows to 1000.
  if (range > 0) scroll_->SetScrollPositionNormalized(std::min(1.0, offset / range));
}

// ---- Screen 44 ----

g::ElementPtr OperationsLogPrintsScreen::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex,
                                                const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  updates_ = std::make_shared<common::Channel<operationPrintsUpdate>>(1);
  // Only the way back from a print's log keeps the list and the place in it.
  if (previous != si::kOperationsLog || limit_ == 0) {
    prints_.clear();
    limit_ = kPrintsPage;
    more_ = false;
    lastOffset_ = 0;
  }
  // Only remembered here, as the new list has no height yet; Update applies it once the list has
  // been laid out.
  restoreOffset_ = lastOffset_;
  pending_ = true;
  elapsed_ = 0;
  contentHeight_ = 0;
  hint_.reset();
  loadButton_.reset();
  scroll_ = NewList();
  // Shows the kept prints at once, without waiting for the reply. It needs the scroll_ created
  // just above.
  if (!prints_.empty()) rebuild(0);
  selector_ = std::make_unique<widgets::partition_selector::PartitionSelector>();
  selector_->OnPartitionSelectedCallback([this](const std::string& path) { exportLogs(path); });
  exportResult_ = std::make_shared<common::Channel<std::string>>(1);
  fetch(0, false);
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kSettings, {}); });
  exportButton_ = buttons::CreateOptionButton("На USB", theme, [this](g::Button&) {
    if (selector_) selector_->Request("Выбор накопителя");
  });
  return widgets::windows::CreateWhiteWithAntiscroll(kTitle, kChoosePrint, theme, {back, exportButton_}, {scroll_});
}

// before 0 asks for the newest prints, another value for those preceding that ID. The reply takes
// the same route through the queue as in OperationsLogScreen::fetch.
void OperationsLogPrintsScreen::fetch(std::uint64_t before, bool older) {
  widgets::tasks::Start("operation prints", [before, older, out = updates_, limit = timings.readLimit] {
    auto reply = CallWithin<lg::OperationPrintsResponse>(limit, "prints call", [before]() {
      auto [page, status] = lg::LoggerApiClient{ModulePort("logger"), ""}.GetOperationPrints(before);
      return status ? common::Result<lg::OperationPrintsResponse>(std::move(page)) : common::Fail(status.error());
    });
    operationPrintsUpdate update;
    update.older = older;
    if (reply) {
      update.data = std::move(*reply);
    } else {
      update.err = reply.error();
    }
    OfferNewest(*out, std::move(update));
  });
}

double OperationsLogPrintsScreen::currentOffset() {
  return scroll_ ? scroll_->GetScrollPositionNormalized() * MaxOffset(*scroll_, contentHeight_) : 0;
}

void OperationsLogPrintsScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  // While the drive selector is being served, the rest is skipped: replies wait in their queues
  // and the refresh timer stands still.
  if (selector_ && ServeEditor(selector_.get(), SM, dt, size, children, theme_)) return;
  if (!hint_) hint_ = HintOf(children);
  // Must run before apply, which measures the current offset and would otherwise start from the
  // top and lose the remembered place.
  if (restoreOffset_ > 0 && scroll_ && scroll_->GetSize().Y > 0) {
    const double range = MaxOffset(*scroll_, contentHeight_);
    if (range > 0) scroll_->SetScrollPositionNormalized(std::min(1.0, restoreOffset_ / range));
    restoreOffset_ = 0;
  }
  // One result per pass: if an export has finished, a waiting page of prints is taken on the next
  // call.
  if (auto text = exportResult_ ? exportResult_->TryRecv() : std::nullopt) {
    if (exportButton_) exportButton_->SetDisabled(false);
    NotifyOk(SM, "Уведомление", "Логи принтера", *text);
  } else if (auto update = updates_ ? updates_->TryRecv() : std::nullopt) {
    apply(std::move(*update));
  }
  elapsed_ += dt;
  if (pending_) return;
  // The list is refreshed whatever state the prints are in, but near its end the shorter period
  // applies and older prints come first.
  if (elapsed_ >= kRefreshPeriod && more_ && scroll_ && scroll_->GetScrollPositionNormalized() >= kNearEnd) {
    loadMore();
  } else if (elapsed_ >= kPrintsRefreshPeriod) {
    pending_ = true;
    elapsed_ = 0;
    fetch(0, false);
  }
}

void OperationsLogPrintsScreen::apply(operationPrintsUpdate update) {
  pending_ = false;
  if (loadButton_) loadButton_->SetDisabled(false);
  // The list stays as it is, and since pending_ is cleared, the timer in Update sends the next
  // request.
  if (update.err || !update.data) {
    if (hint_) hint_->SetText(kPrintsFailed);
    return;
  }
  auto& reply = *update.data;
  // more_ is taken from the first page or an older one. A refresh of a filled list describes only
  // the newest page and must not change it.
  if (prints_.empty() || update.older) {
    more_ = reply.more;
    if (update.older) limit_ += static_cast<int>(reply.prints.size());
  }
  // Offset and anchor both describe the list before the merge, so they are read before prints_ and
  // contentHeight_ change.
  double offset = currentOffset();
  const std::uint64_t anchor = prints_.empty() ? 0 : prints_.front().ID;
  prints_ = mergePrints(prints_, reply.prints);
  if (prints_.size() > static_cast<std::size_t>(limit_)) {
    prints_.resize(static_cast<std::size_t>(limit_));
    more_ = true;
  }
  if (!update.older) offset = anchoredPrintOffset(offset, prints_, anchor, kPrintRowHeight);
  rebuild(offset);
  if (hint_) hint_->SetText(kChoosePrint);
}

void OperationsLogPrintsScreen::loadMore() {
  if (pending_ || !more_ || prints_.empty()) return;
  pending_ = true;
  elapsed_ = 0;
  if (loadButton_) loadButton_->SetDisabled(true);
  // The lowest ID on display serves as the cursor for the next page.
  fetch(prints_.back().ID, true);
}

// Returns two elements, the button and a 1 px line below it, which together are kPrintRowHeight
// high. contentHeight_ and anchoredPrintOffset count on that sum.
g::ElementList OperationsLogPrintsScreen::printRow(const OperationPrint& print) {
  auto name = widgets::text::NewText(print.Name, widgets::text::List3(), theme_.Dark, g::AlignLeft, g::AlignMiddle,
                                     g::TextFitMarquee);
  auto info = createLogText(printStartText(print) + " · " + printStateLabel(print.State), theme_.Dark);
  auto texts = g::NewGridLayout({name, info}, {-1}, {30, 22});
  auto icon = g::NewCenterLayout({buttons::ThemedImage(RowIcon(theme_.Basic))});
  // The empty cell is a 20 px gap between the texts and the icon.
  auto grid = g::NewGridLayout({texts, nullptr, icon}, {-1, 20, 16}, {-1});
  auto b = std::make_shared<g::Button>();
  b->Element_ = g::NewMarginLayout({grid}, {12, 24, 12, 40});
  b->Color_ = theme_.White;
  b->CornerRadius = 0;
  b->Size = {100, kPrintRowHeight - 1};
  // The ID is copied because prints_ may be replaced before the tap. The offset is saved before
  // leaving, so Create can restore it on the way back.
  b->OnClickEvent = [this, id = print.ID](g::Button&) {
    lastOffset_ = currentOffset();
    SM.RequestScreen(si::kOperationsLog, OperationsLogRequest{id});
  };
  return {b, g::NewSimpleRect({}, {100, 1}, compositeOpaque(theme_.Log, theme_.White))};
}

// Takes the offset as a parameter, already anchored by apply, and clamps it to the new range.
// Create passes 0 because the position is restored later in Update.
void OperationsLogPrintsScreen::rebuild(double offset) {
  g::ElementList elements;
  elements.reserve(prints_.size() * 2 + 1);
  for (const auto& p : prints_) {
    for (auto& e : printRow(p)) elements.push_back(std::move(e));
  }
  contentHeight_ = static_cast<double>(prints_.size()) * kPrintRowHeight;
  loadButton_.reset();
  if (more_ && !prints_.empty()) {
    loadButton_ = buttons::CreateOptionButton("Ещё печати", theme_, [this](g::Button&) { loadMore(); });
    loadButton_->SetSize({100, kLoadButtonHeight});
    elements.push_back(loadButton_);
    contentHeight_ += kLoadButtonHeight;
  }
  if (prints_.empty()) {
    elements.push_back(FixedRow(createLogText("Печатей пока нет", theme_.Dark), 64));
    contentHeight_ = 64;
  }
  ReplaceRows(*scroll_, std::move(elements));
  const double range = MaxOffset(*scroll_, contentHeight_);
  if (range > 0) scroll_->SetScrollPositionNormalized(std::min(1.0, offset / range));
}

// Runs once a drive has been chosen. The button stays disabled until Update receives the result
// text, which keeps a second export from being started with it meanwhile.
void OperationsLogPrintsScreen::exportLogs(const std::string& path) {
  if (exportButton_) exportButton_->SetDisabled(true);
  widgets::tasks::Start("export logs", [path, out = exportResult_, limit = timings.exportLimit] {
    OfferNewest(*out, exportLogsTo(path, limit));
  });
}

}  // namespace varnod::gui::screens
