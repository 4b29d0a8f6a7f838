/*
 * Fills the print info screen by a chain of server calls on a task: the playback status gives a
 * reading id, the streamer turns it into a file path, and the analyzer reads that file. The
 * finished rows cross to the render thread through a shared channel, which Update polls and lays
 * out in the grid that Create left empty. Create has to run first, since it makes both the channel
 * and the grid.
 */
#include "gui/screens/print/print_info.h"

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/print/print.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
constexpr double kEntryRowHeight = 72;

// Decimal numbers are written with a comma on this screen.
std::string WithComma(std::string s) {
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

// The job's rows, fetched once; nothing is sent when the job's file cannot be read.
void fetchPrintInfo(ScreenManager& sm, std::shared_ptr<common::Channel<std::vector<entry>>> updates, int player_port,
                    int streamer_port, int analyzer_port) {
  auto status = modules::gcode_player::GCodePlayerApiClient{player_port}.GetStatus();
  // A failed status read and a playback without a reading id both leave for home. The failures
  // further down only log, so the screen then stays open with an empty grid.
  if (!status || status->reading_id.empty()) {
    sm.RequestHome();
    return;
  }
  auto path = modules::fs_streamer::FsStreamerApiClient{streamer_port}.GetFilePath(status->reading_id);
  if (!path) {
    GUI_LOGF("cannot get print file path: %v", path.error());
    return;
  }
  auto metadata = modules::metadata_analyzer::MetadataAnalyzerApiClient{analyzer_port}.AnalyzeFile(*path);
  if (!metadata) {
    GUI_LOGF("cannot get print file metadata: %v", metadata.error());
    return;
  }
  // The entry's channel is new and this is its only send, so it always has room.
  (void)updates->TrySend(printInfoEntries(playbackTaskName(*status, *path), *metadata));
}

}  // namespace

std::vector<entry> printInfoEntries(const std::string& task_name,
                                    const modules::metadata_analyzer::GCodeMetadata& metadata) {
  namespace ma = modules::metadata_analyzer;
  // A copy, because the name shown may differ from the stored one; a provider that matches neither
  // constant is shown unchanged.
  std::string provider = metadata.Provider;
  if (provider == ma::kProviderMeridan) provider = "MeridanX";
  if (provider == ma::kProviderUnknown) provider = "-";
  std::vector<entry> out{{"Имя файла", task_name}, {"Слайсер", provider}};
  if (!metadata.Meridan) return out;
  const ma::MeridanMetadata& m = *metadata.Meridan;
  out.push_back({"Высота слоя", WithComma(common::FormatFloat(m.LayerHeight, 'g', -1)) + " мм"});
  out.push_back({"Поддержки", m.UsesSupport ? "Вкл" : "Выкл"});
  // Value 3 means nozzle 1 alone and 4 means nozzle 2 alone; any other value, such as 1, gives the
  // rows of both.
  const bool first = m.ActiveNozzles.value != 4, second = m.ActiveNozzles.value != 3;
  // Adds two rows to `out` for nozzle `n`. The length is rounded to whole millimetres, so 812.6
  // reads "813 мм".
  auto nozzle = [&](int n, double length, storage::MeridanNozzleType type) {
    out.push_back({common::Sprintf("Расход пластика %d", n), common::Sprintf("%.0f мм", length)});
    out.push_back({common::Sprintf("Диаметр сопла %d", n), WithComma(std::string(type.ToString())) + " мм"});
  };
  if (first) nozzle(1, m.FilamentLength1, m.Nozzle1Type);
  if (second) nozzle(2, m.FilamentLength2, m.Nozzle2Type);
  return out;
}

g::ElementList createFullGridForEntries(const std::vector<entry>& entries, const Theme& theme) {
  g::ElementList lines;
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    g::ElementList cells{widgets::text::CreateKeyValueRepresentation(entries[i].Title, entries[i].Value, theme)};
    // With an odd count the last pass has no partner: for five entries i is 0, 2, 4, and entry 5
    // does not exist.
    if (i + 1 < entries.size()) {
      cells.push_back(widgets::text::CreateKeyValueRepresentation(entries[i + 1].Title, entries[i + 1].Value, theme));
    }
    auto line = g::NewGridLayout(std::move(cells), {-1, -1}, {kEntryRowHeight});
    line->SetSize({0, kEntryRowHeight});
    lines.push_back(std::move(line));
  }
  return lines;
}

std::shared_ptr<g::Button> PrintHomeButton(ScreenManager& sm, const Theme& theme) {
  // The handler outlives this call, so it keeps a pointer to the manager, which must live as long
  // as the button.
  return HomeButton(theme, [sm = &sm] { RequestHomeOnTask(*sm); });
}

g::ElementPtr PrintInfoScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  theme_ = theme;
  // A new channel for each entry: a task still running from an earlier one sends into the old
  // channel, and its rows never show here.
  updates_ = std::make_shared<common::Channel<std::vector<entry>>>(1);
  content_ = g::NewGridLayout({}, {-1, -1}, {});
  // The task holds the channel and the manager but not the screen, so it never touches `content_`
  // or `theme_`. The modules are also looked up on the task, not on the render thread.
  widgets::tasks::Start("print info", [sm = &SM, updates = updates_] {
    fetchPrintInfo(*sm, updates, modframe::ResolveModule(modules::gcode_player::kModuleName),
                   modframe::ResolveModule(modules::fs_streamer::kName),
                   modframe::ResolveModule(modules::metadata_analyzer::kName));
  });
  auto home = PrintHomeButton(SM, theme);
  return widgets::windows::CreateWhiteWithAntiscroll("Информация о печати", "Данные из файла для печати.", theme,
                                                     {home}, {content_});
}

void PrintInfoScreen::Update(double, Point2D, const g::ElementList&) {
  if (!updates_) return;
  auto list = updates_->TryRecv();
  if (!list) return;
  g::ElementList cells;
  for (const auto& e : *list) cells.push_back(widgets::text::CreateKeyValueRepresentation(e.Title, e.Value, theme_));
  content_->Elements = std::move(cells);
  content_->Columns = {-1, -1};
  // Rounds up so that an odd last entry still gets a row: 6 entries make 3 rows, 5 would also make
  // 3.
  content_->Rows.assign((list->size() + 1) / 2, kEntryRowHeight);
  content_->RequestLayoutUpdate();
}

}  // namespace varnod::gui::screens
