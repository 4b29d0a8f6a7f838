// The operations log on the touchscreen: screen 44 (`OperationsLogPrintsScreen`) lists the
// prints the event log rebuilt from the playback's events, newest first, page by page, with
// a refresh every 5 s and an export of the logs to a USB drive; screen 43
// (`OperationsLogScreen`) shows one print's temperature and speed samples and events,
// newest first, page by page, refreshed every second while the print runs. New pages merge
// into the rows already shown by their keys, and the rows in view stay in place when
// newer ones come in above them. One request at a time per screen, on a task that hands
// its result over a queue with room, within a time to answer in; elements change on the
// render thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/logger/models/logger_models.h"

namespace varnod::gui::screens {

using modules::logger::OperationPrint;
using modules::logger::OperationRow;

inline constexpr double kOperationRowHeight = 32;
inline constexpr double kPrintRowHeight = 80;
inline constexpr double kLoadButtonHeight = 48;
inline constexpr int kOperationPageRows = 100;
inline constexpr int kPrintsPage = 100;

// The data of a change to screen 43.
struct OperationsLogRequest {
  std::uint64_t PrintID = 0;
};

// The key of a row: "%d:%d" of its timestamp (ns) and its event's id (0 without one). It
// merges rows, anchors the scroll and is the paging cursor the event log takes.
std::string operationRowCursor(const OperationRow& row);
// Row order: timestamp descending, then event id descending (0 without an event).
bool operationRowNewer(const OperationRow& a, const OperationRow& b);
// The rows of both lists by key, a reply row replacing a kept one, in row order.
std::vector<OperationRow> mergeOperationRows(const std::vector<OperationRow>& kept,
                                             const std::vector<OperationRow>& reply);
// The prints of both lists by id, a reply print replacing a kept one, id descending.
std::vector<OperationPrint> mergePrints(const std::vector<OperationPrint>& kept,
                                        const std::vector<OperationPrint>& reply);
// The offset that keeps the rows in view after newer rows came in above them: `offset`
// plus `step` for every row above the first one whose key is `anchor` (for every row
// when none has it). Unchanged at the top (offset 0) and without an anchor.
double anchoredOffset(double offset, const std::vector<OperationRow>& rows, const std::string& anchor, double step);
// The same for prints: `step` for every print from the top whose id is above `anchor`.
double anchoredPrintOffset(double offset, const std::vector<OperationPrint>& prints, std::uint64_t anchor,
                           double step);

// "Завершена", "Печатается", "Остановлена", "Ошибка", else "Прервана".
std::string printStateLabel(const std::string& state);
// The time column: since boot (duration text) for a session without a wall-clock start,
// else the local time of day.
std::string operationTimeText(const OperationPrint& print, std::int64_t t);
// The start of a print on the list: "Запуск №%d · " and the time since boot for a session
// without a wall-clock start, else the local day.month.year and time.
std::string printStartText(const OperationPrint& print);
// The six texts of a sample row.
std::vector<std::string> sampleTexts(const OperationPrint& print, const OperationRow& row);

// How long the event log may take over a page and over the export of the logs.
struct operationsLogTimings {
  std::chrono::nanoseconds readLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds exportLimit = std::chrono::minutes(5);
};

struct operationLogUpdate {
  std::optional<modules::logger::OperationSamplesResponse> data;
  bool older = false;
  std::optional<common::Error> err;
};

class OperationsLogScreen : public Screen {
 public:
  explicit OperationsLogScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // The refresh button's action.
  void refresh();
  void loadMore();
  // Takes one result as Update does (tests hand results in directly).
  void apply(operationLogUpdate update);
  void rebuild(bool older, const std::string& anchor);

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  const std::vector<OperationRow>& Rows() const { return rows_; }
  int RowLimit() const { return rowLimit_; }
  bool More() const { return more_; }
  bool Pending() const { return pending_; }
  const std::string& Cursor() const { return cursor_; }
  const std::shared_ptr<glimra::Button>& LoadButton() const { return loadButton_; }
  std::string Hint() const { return hint_ ? hint_->Value : ""; }

  operationsLogTimings timings;

 private:
  void fetch(const std::string& cursor, bool older);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<glimra::Text> hint_;
  std::shared_ptr<common::Channel<operationLogUpdate>> updates_;
  std::uint64_t selectedPrint_ = 0;
  OperationPrint print_;
  bool havePrint_ = false;
  std::vector<OperationRow> rows_;
  bool more_ = false;
  bool pending_ = false;
  double refreshElapsed_ = 0;
  double contentHeight_ = 0;
  int rowLimit_ = kOperationPageRows;
  std::string cursor_;
  std::shared_ptr<glimra::Button> loadButton_;
  theme::Color rowBackground_;
};

struct operationPrintsUpdate {
  std::optional<modules::logger::OperationPrintsResponse> data;
  bool older = false;
  std::optional<common::Error> err;
};

class OperationsLogPrintsScreen : public Screen {
 public:
  explicit OperationsLogPrintsScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  void loadMore();
  void apply(operationPrintsUpdate update);
  void rebuild(double offset);
  // The drive picker's selection.
  void exportLogs(const std::string& path);

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  const std::vector<OperationPrint>& Prints() const { return prints_; }
  int Limit() const { return limit_; }
  bool More() const { return more_; }
  bool Pending() const { return pending_; }
  const std::shared_ptr<glimra::Button>& LoadButton() const { return loadButton_; }
  const std::shared_ptr<glimra::Button>& ExportButton() const { return exportButton_; }
  widgets::partition_selector::PartitionSelector* Selector() const { return selector_.get(); }
  std::string Hint() const { return hint_ ? hint_->Value : ""; }

  operationsLogTimings timings;

 private:
  void fetch(std::uint64_t before, bool older);
  double currentOffset();
  glimra::ElementList printRow(const OperationPrint& print);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<glimra::Text> hint_;
  std::vector<OperationPrint> prints_;
  std::shared_ptr<common::Channel<operationPrintsUpdate>> updates_;
  bool pending_ = false;
  bool more_ = false;
  int limit_ = 0;
  double elapsed_ = 0;
  double contentHeight_ = 0;
  std::shared_ptr<glimra::Button> loadButton_;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> selector_;
  std::shared_ptr<glimra::Button> exportButton_;
  std::shared_ptr<common::Channel<std::string>> exportResult_;
  double lastOffset_ = 0;
  double restoreOffset_ = 0;
};

}  // namespace varnod::gui::screens
