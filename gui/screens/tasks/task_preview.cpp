/*
 * Opens a picked print file and decides where it goes: a Meridan job is checked against the
 * printer and handed to the slicer job preview, while other files stay here with a print time, fan
 * shares and a start button. Create starts a task that reads the file's data; Update takes the
 * result on a later frame and passes it to onMetadata, which chooses the way. The longer module
 * work runs on tasks that answer through one-slot channels or ask the manager for a screen. The
 * reading, timing, checking and starting tasks share timeCalcStop_, which is fired when the visit
 * ends.
 */
#include "gui/screens/tasks/task_preview.h"

#include <cctype>
#include <cmath>
#include <map>

#include "common/format.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/tasks/task_selectors.h"
#include "gui/time_calc_cache/time_calc_cache.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using modules::metadata_analyzer::GCodeMetadata;

constexpr char kNotice[] = "Уведомление";
constexpr char kGotIt[] = "Понятно";
constexpr char kStart[] = "Начать печать";
// The reads of the nozzle check.
constexpr auto kReadLimit = std::chrono::seconds(10);

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of a Cyrillic file name are where char is signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty string counts as blank too, which lets the print-list lookup pass over tasks without a
// name.
bool Blank(const std::string& s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Puts `next` where `old` is on the window (when there is one) and returns it.
std::shared_ptr<g::Button> Swap(ScreenManager& sm, const std::shared_ptr<g::Button>& old, std::shared_ptr<g::Button> next) {
  // The new button takes over the place of the old one, because it enters a window that is already
  // laid out. Without an old button, or without a window system in sm.Glimra, nothing is replaced
  // on screen and the caller just keeps next.
  if (old && next) {
    next->SetPosition(old->GetPosition());
    next->SetSize(old->GetSize());
    if (sm.Glimra) sm.Glimra->ReplaceElement(old, next);
  }
  return next;
}

// Back to where the job was picked: its print list, or the USB files.
void GoBack(ScreenManager& sm, const std::string& printlist) {
  if (printlist.empty()) {
    sm.RequestScreen(si::kTaskSelectorUSB, {});
  } else {
    sm.RequestScreen(si::kTaskSelectorPrintlist, printlist);
  }
}

// Newest wins: an update still waiting is replaced.
void Offer(common::Channel<taskPreviewTimeCalculation>& ch, taskPreviewTimeCalculation u) {
  OfferNewest(ch, std::move(u));
}

}  // namespace

// Finds the name a print list gives to a file. The list is asked only when the request's name is
// empty or merely repeats the file name: for "/media/usb0/a.gcode" the name "a.gcode" leads to a
// lookup, "Lid" is kept as it is. When the list cannot be read or has no named task for the path,
// the name from the request stays. The call to the module blocks its caller.
modules::fs_rw::DirEntry resolvePrintListFileName(const screen_requests::TaskPreviewRequest& req) {
  modules::fs_rw::DirEntry file = req.File;
  if (req.PrintlistID.empty() || (!file.Name.empty() && file.Name != paths::Base(file.Path))) return file;
  const modules::printlist::PrintlistApiClient client{modframe::ResolveModule("printlist")};
  auto list = client.GetPrintList(req.PrintlistID);
  if (!list) {
    GUI_LOGF("cannot resolve the print-list task name for %q: %v", file.Path, list.error());
    return file;
  }
  for (const auto& task : list->tasks) {
    // Both paths are cleaned so that two spellings of one path can match. A match with a blank
    // name does not end the search; a later task with the same path may still give one.
    if (paths::Clean(task.task_path) == paths::Clean(file.Path) && !Blank(task.name)) {
      file.Name = task.name;
      break;
    }
  }
  return file;
}

// Compares what the job's models need with the printer. The last listed model found in the table
// sets the needs, and unknown names change nothing. MERIDAN_KM_PRO, for example, asks for 2 tools
// and 360 in both X and Y, so one tool or a 200 wide printer is refused. An empty list leaves both
// needs at 0 and the job fits.
bool JobFitsPrinter(const std::vector<std::string>& compatible, std::size_t tools, double max_x, double max_y) {
  static const std::map<std::string, std::pair<std::size_t, double>> kModels = {
      {"MERIDAN_K", {1, 200}},          {"MERIDAN_KM", {1, 360}},        {"MERIDAN_S2_K", {1, 200}},
      {"MERIDAN_S2_KM", {1, 360}},      {"MERIDAN_VELMAR_CL", {1, 200}}, {"MERIDAN_K_PRO", {2, 200}},
      {"MERIDAN_KM_PRO", {2, 360}},     {"MERIDAN_S2_K_PRO", {2, 200}},  {"MERIDAN_S2_KM_PRO", {2, 360}},
      {"MERIDAN_KM_PRO_HT", {9999999, 99999999}}};
  std::size_t tools_needed = 0;
  double size_needed = 0;
  for (const auto& model : compatible) {
    if (auto it = kModels.find(model); it != kModels.end()) std::tie(tools_needed, size_needed) = it->second;
  }
  return tools >= tools_needed && size_needed <= max_x && size_needed <= max_y;
}

// The numbers are not in order of diameter: 2 is 0.50 mm and 3 is 0.40 mm, so types can be
// compared for equality but not for size. An unknown type shows as a dash.
std::string NozzleTypeText(int type) {
  switch (type) {
    case 0: return "0.15 мм";
    case 1: return "0.30 мм";
    case 2: return "0.50 мм";
    case 3: return "0.40 мм";
    case 4: return "0.80 мм";
    default: return "-";
  }
}

// With exactly one tool the text names that nozzle alone, otherwise both. The tool is used as an
// index into two-element arrays, so it has to be 0 or 1. For tools {1}, job type 1 and printer
// type 3 the last sentence reads "Задание для 0.30 мм. В принтере 0.40 мм."
std::string nozzleMismatchDescription(const int job[2], const int printer[2], const std::vector<int>& tools) {
  std::string text =
      "В этом случае ширина экструзии и высота слоя из задания могут быть вне рабочего диапазона для реального сопла, "
      "что может привести к потере качества печати. Нажмите “Продолжить” для запуска печати несмотря на отличия.\n";
  if (tools.size() == 1) {
    const int t = tools[0];
    return text + "Задание для " + NozzleTypeText(job[t]) + ". В принтере " + NozzleTypeText(printer[t]) + ".";
  }
  return text + "Задание для " + NozzleTypeText(job[0]) + " — " + NozzleTypeText(job[1]) + ". В принтере " +
         NozzleTypeText(printer[0]) + " — " + NozzleTypeText(printer[1]) + ".";
}

namespace {
// Atomic because the start task reads the limit while another thread may set it; kept as a plain
// count of nanoseconds.
std::atomic<std::int64_t> g_hotSwapQuestionLimitNs{std::chrono::nanoseconds(kHotSwapQuestionLimit).count()};
}  // namespace

std::chrono::nanoseconds HotSwapQuestionLimit() { return std::chrono::nanoseconds(g_hotSwapQuestionLimitNs.load()); }
void SetHotSwapQuestionLimitForTesting(std::chrono::nanoseconds limit) { g_hotSwapQuestionLimitNs = limit.count(); }

// Fractions and leftover seconds are cut off, not rounded: 5400 s gives 1 h 30 min, and 3659 s
// gives 1 h 0 min, since 3659 / 60 = 60 and 60 - 60 * 1 = 0.
std::string DurationText(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  const long long hours = whole / 3600;
  return common::Sprintf("%d ч. %d м.", hours, whole / 60 - 60 * hours);
}

JobLineFate LineFateOf(const modules::time_calculator::TimeCalculationSessionData& session) {
  return {session.StopLine, session.SkippedLines};
}

std::vector<std::string> LineFateTexts(const JobLineFate& fate) {
  std::vector<std::string> texts;
  if (fate.StopLine > 0) {
    texts.push_back(common::Sprintf("Печать остановится на строке %d: принтер её не выполнит", fate.StopLine));
  }
  if (fate.SkippedLines > 0) texts.push_back(common::Sprintf("Строк, которые не будут выполнены: %d", fate.SkippedLines));
  return texts;
}

// Runs a time calculation to its end only to learn about the job's lines. It blocks while it
// polls, so it belongs on a task. No value means the answer is not known, because of a failed
// call, a cancelled session or a fired stop, and must not be read as a job without refused lines.
std::optional<JobLineFate> LineFateOfSlicerJob(const std::string& path, const GCodeMetadata& metadata,
                                               const common::Signal& stop) {
  std::string key;
  time_calc_cache::CacheKeyInput input;
  input.Metadata = metadata;
  input.IsMrdq = true;
  if (auto k = time_calc_cache::Build(input)) {
    key = *k;
  } else {
    GUI_LOGF("Unable to build time calculation cache key %v", k.error());
  }
  // Checked before the calculation is asked for: up to here there is no session in the module that
  // would need cancelling.
  if (stop.Fired()) return std::nullopt;
  const modules::time_calculator::TimeCalculatorApiClient calc{
      modframe::ResolveModule(modules::time_calculator::kModuleName)};
  auto id = calc.CalculatePrintTimeOfFileWithCacheKey(path, key);
  if (!id) {
    GUI_LOGF("cannot check the job's lines: %v", id.error());
    return std::nullopt;
  }
  for (;;) {
    auto read = calc.GetTimeCalculationSessionData(*id);
    if (!read) {
      GUI_LOGF("cannot check the job's lines: %v", read.error());
      return std::nullopt;
    }
    // Comes before the look at Progress, so a cancelled session does not pass for a result even at
    // 100.
    if (read->Cancelled) return std::nullopt;
    if (read->Progress >= 100) return LineFateOf(*read);
    // The pause between two reads and the reaction to leaving are one wait, so a stop does not
    // have to sit out the interval. The session lives in the module and is cancelled there, or it
    // would go on calculating for nobody.
    if (stop.WaitFor(100ms)) {
      (void)calc.CancelTimeCalculationSessionData(*id);
      return std::nullopt;
    }
  }
}

// Tasks may outlive the screen. They hold their own references to the signal and the channels, and
// this tells them to finish.
TaskPreview::~TaskPreview() {
  if (timeCalcStop_) timeCalcStop_->Fire();
}

g::ElementPtr TaskPreview::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  theme_ = theme;
  const auto* req = DataAs<screen_requests::TaskPreviewRequest>(data);
  // Data of another type sends the user to the USB files. The window is still built, from an empty
  // request, because the caller is handed an element in either case.
  if (!req) {
    log::Line("[tp] you've got some bad data");
    SM.RequestScreen(si::kTaskSelectorUSB, {});
  }
  lastReq_ = req ? *req : screen_requests::TaskPreviewRequest{};
  file_ = resolvePrintListFileName(lastReq_);
  PrintlistID = lastReq_.PrintlistID;
  SM.SetDashboardActive(true);
  // The texts belong to the window of the visit before; Update looks them up again by id in the
  // new one.
  titleEl_.reset();
  hintEl_.reset();
  input_ = std::make_unique<widgets::input::InputNumeric<std::int32_t>>();

  // Fresh channels for this visit. A slow task of an earlier visit still holds the old ones, so
  // its late result cannot show up here as data of the new file.
  metadataUpdateChan_ = std::make_shared<common::Channel<taskPreviewData>>(1);
  timeCalcC_ = std::make_shared<common::Channel<taskPreviewTimeCalculation>>(1);
  startResultC_ = std::make_shared<common::Channel<std::optional<common::Error>>>(1);
  startPending_ = false;
  // Fired before it is replaced: afterwards the screen has no way left to reach the tasks of the
  // earlier visit.
  if (timeCalcStop_) timeCalcStop_->Fire();
  timeCalcStop_ = std::make_shared<common::Signal>();
  timeText_ = "0%";
  lineNotices_.clear();
  fans_.reset();

  widgets::tasks::Start("task metadata", [path = file_.Path, printlist = PrintlistID, out = metadataUpdateChan_, sm = &SM,
                                          stop = timeCalcStop_] {
    taskPreviewData data;
    // The print list marks its tasks anew at each read: a file gone since the list was
    // shown is told, not analysed, estimated or started.
    if (!printlist.empty()) {
      const modules::printlist::PrintlistApiClient client{modframe::ResolveModule("printlist")};
      // A list that cannot be read is no reason to stop: Missing keeps its default and the file is
      // looked at as usual.
      if (auto list = client.GetPrintList(printlist)) {
        for (const auto& task : list->tasks) {
          if (paths::Clean(task.task_path) == paths::Clean(path)) data.Missing = task.missing;
        }
      }
    }
    if (data.Missing) {
      // A send with a limit in a loop instead of one blocking send: when nobody empties the
      // channel any more, the task notices the stop within about 100 ms and ends.
      while (!stop->Fired() && !out->SendFor(data, 100ms)) {
      }
      return;
    }
    // Plain G-code is not analysed here, so its metadata stays empty and onMetadata takes the
    // G-code way. Lower makes "PART.GCODE" count as well.
    if (Lower(paths::Ext(path)) != ".gcode") {
      const modules::metadata_analyzer::MetadataAnalyzerApiClient analyzer{
          modframe::ResolveModule(modules::metadata_analyzer::kName)};
      auto got = analyzer.AnalyzeFile(path);
      if (!got) {
        // Only while the visit lasts; otherwise a late failure would pull the user away from a
        // screen opened since.
        if (!stop->Fired()) sm->RequestScreen(si::kTaskSelectorUSB, {});
        return;
      }
      data.Metadata = std::move(*got);
    }
    // Reads only what onMetadata will need: the size and tool count for the fit check of a Meridan
    // job, the fan shares for the rows of the others. A fan share that cannot be read is shown as
    // 0.
    if (data.Metadata.Meridan) {
      modules::hw_interaction::HwInteractionApiClient hw;
      hw.Resolve();
      if (const auto printer = hw.GetPrinter()) {
        data.MaxX = printer->PrintVolume.MaxX;
        data.MaxY = printer->PrintVolume.MaxY;
      }
      if (const auto tools = hw.GetTools()) data.Tools = tools->size();
    } else {
      const auto storage = modules::storage_access::CreateStorageAccessApiClient();
      data.Recirculation = storage.GetRecirculation().value_or(0);
      data.Intake = storage.GetIntake().value_or(0);
    }
    while (!stop->Fired() && !out->SendFor(data, 100ms)) {
    }
  });

  auto back = BackButton(theme, [this] { goBack(); });
  timeWidget_ = widgets::buttons::CreateTimeCalculationButton(timeText_, theme);
  // Disabled and without a handler until onMetadata has accepted the file, so nothing can be
  // started while it is still being read.
  startPrintButton_ = widgets::buttons::CreatePrimaryDisabled(kStart, theme, nullptr);
  auto bar = g::NewGridLayout({g::NewGridLayout({}, {-1}, {-1}), startPrintButton_, g::NewGridLayout({}, {-1}, {-1})},
                              {112, -1, 112}, {-1});
  scroll_ = NewList();
  auto content = g::NewGridLayout({scroll_, bar, g::NewGridLayout({}, {-1}, {-1})}, {-1}, {-1, 72, 24});
  return widgets::windows::CreateWhiteWithAntiscroll("Чтение файла...", "Пожалуйста, подождите", theme,
                                                     {back, timeWidget_}, {content});
}

void TaskPreview::goBack() { GoBack(SM, PrintlistID); }

// Takes at most one metadata or time result in a frame and returns; the next waits in its channel.
// While ServeEditor reports that the number editor is being served, nothing is taken at all, so
// the rows do not change under it. The start result is looked at last, on a frame with none of the
// others.
void TaskPreview::Update(double dt, Point2D size, const g::ElementList& children) {
  if (ServeEditor(input_.get(), SM, dt, size, children, theme_)) return;
  if (!titleEl_) titleEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "title"));
  if (!hintEl_) hintEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
  if (metadataUpdateChan_) {
    if (auto m = metadataUpdateChan_->TryRecv()) return onMetadata(*m);
  }
  if (timeCalcC_) {
    if (auto u = timeCalcC_->TryRecv()) {
      // The error has to be tested first, since updates with an error carry Finished as well and
      // would otherwise show a duration.
      if (u->Err) {
        log::Line(u->Err->Message());
        timeText_ = "Ошибка";
      } else if (u->Finished) {
        timeText_ = DurationText(u->PrintTime);
      } else {
        timeText_ = common::Sprintf("%d%%", u->Progress);
      }
      // The rows are rebuilt only when the texts differ, which spares the common job without
      // notices a second build. This also runs for a finished update with an error: a print that
      // stops early has no time but does have a line to tell.
      if (u->Finished && LineFateTexts(u->Lines) != lineNotices_) {
        lineNotices_ = LineFateTexts(u->Lines);
        showRows();
      }
      const bool running = !u->Err && !u->Finished;
      timeWidget_ = Swap(SM, timeWidget_,
                         running ? widgets::buttons::CreateTimeCalculationButton(timeText_, theme_)
                                 : widgets::buttons::CreateOptionButton(timeText_, theme_, nullptr));
      return;
    }
  }
  if (startResultC_) {
    if (auto r = startResultC_->TryRecv()) finishStartPrint(*r);
  }
}

// Goes through the reasons to refuse a file, from a vanished one to a wrong printer, and opens
// something only when none applies. A refusal first leaves for the list the job came from and then
// queues the notice. A file without Meridan data is not compared with the printer.
void TaskPreview::onMetadata(const taskPreviewData& d) {
  if (d.Missing) {
    goBack();
    SM.QueueNotify(MissingTaskNotice(file_.Name, file_.Path));
    return;
  }
  const GCodeMetadata& m = d.Metadata;
  if (m.Meridan) {
    // For a file that is both incomplete and of the old format, the notice speaks of the
    // interrupted write.
    if (!m.Meridan->IsComplete || !m.Meridan->IsMeridanX2) {
      goBack();
      SM.QueueNotify({kNotice,
                      !m.Meridan->IsComplete ? "Файл задания записан не до конца"
                                              : "Этот файл задания имеет устаревший формат",
                      !m.Meridan->IsComplete
                          ? "Вероятно, запись файла была прервана. Загрузите файл задания заново или используйте "
                            "другой накопитель."
                          : "Вероятно, файл создан в Meridan X версии ниже 2.0. Задания старого формата не "
                            "поддерживаются в актуальной версии ПО. Для запуска печати используйте задания, "
                            "сгенерированные в Meridan X версии 2.0 и выше.",
                      {kGotIt},
                      nullptr});
      return;
    }
    // A job that names no printers is passed on as an empty list, which JobFitsPrinter lets
    // through unless the printer's size is negative.
    if (!JobFitsPrinter(m.Meridan->CompatiblePrinters.value_or(std::vector<std::string>{}), d.Tools, d.MaxX, d.MaxY)) {
      goBack();
      SM.QueueNotify({kNotice, "Этот файл задания создан для другой модели принтера",
                      "Отличия могут быть в количестве используемых сопел или размере области печати. Подготовьте "
                      "задание заново, выбрав соответствующую модель принтера в Meridan X.",
                      {kGotIt},
                      nullptr});
      return;
    }
    openMrdqPreview(m);
    return;
  }
  startTimeCalculation();
  if (titleEl_) titleEl_->SetText(file_.Name);
  if (hintEl_) hintEl_->SetText("Для настройки параметров обдува камеры нажмите на нужный параметр");
  showFanRows(d.Recirculation, d.Intake);
  // From here on the button reacts; the print time may still be running, and a start does not wait
  // for it.
  setStartButton(kStart, false);
}

void TaskPreview::showFanRows(double recirculation, double intake) {
  // Kept because showRows is called again when the line notices arrive and has to rebuild the fan
  // rows without another read.
  fans_ = std::pair{recirculation, intake};
  showRows();
}

// The notices of the job's lines, when there are any, above the fan rows: where the
// print will stop and how many lines it skips. The user sees them before the start and
// still decides.
void TaskPreview::showRows() {
  // Builds the whole list anew from lineNotices_ and fans_, so the two may arrive in either order.
  // Nothing is drawn before the list exists.
  if (!scroll_) return;
  g::ElementList rows;
  for (const std::string& text : lineNotices_) {
    // Lined up with the fan rows' names.
    auto notice = widgets::text::NewText(text, widgets::text::InputName(), theme_.Accent, g::AlignLeft,
                                         g::AlignMiddle, g::TextFitWrap);
    rows.push_back(g::NewGridLayout({nullptr, notice, nullptr}, {40, -1, 42}, {-1}));
    rows.back()->SetSize({0, 56});
    rows.push_back(g::NewSeparator({}, {2, 2}));
  }
  struct Fan {
    const char* name;
    double value;
    bool intake;
  };
  if (fans_) {
    const Fan fans[] = {{"Циркуляция камеры", fans_->first, false}, {"Охлаждение камеры", fans_->second, true}};
    // The handler below copies fan, since the array ends with this call while the button lives on.
    // The name is a pointer to a literal and stays valid.
    for (const Fan& fan : fans) {
      rows.push_back(widgets::buttons::CreateDefaultInput(
          fan.name, common::Sprintf("%.0f", fan.value), "%", theme_, [this, fan](g::Button&) {
            input_->Request(fan.name, "%", static_cast<std::int32_t>(fan.value), 0, 100, 5);
            input_->OnInputFinishCallback([this, intake = fan.intake](std::int32_t v) {
              // Saved on a task; the preview is entered again with the stored share.
              widgets::tasks::Start("fan share", [sm = &SM, intake, v, req = lastReq_] {
                const auto client = modules::storage_access::CreateStorageAccessApiClient();
                (void)(intake ? client.SetIntake(v) : client.SetRecirculation(v));  // the module refuses values outside 0..100
                // Asked for whether or not the module took the value, so the row shows what is
                // stored and not what was typed.
                sm->RequestScreen(si::kTaskPreview, req);
              });
            });
          }));
      rows.push_back(g::NewSeparator({}, {2, 2}));
    }
  }
  scroll_->SetElements(std::move(rows));
}

// Analyses the file itself, because the metadata task skips this for plain G-code. The metadata
// serves the cache key only: when it or the key cannot be had, the failure is logged and the
// calculation is still asked for.
void TaskPreview::startTimeCalculation() {
  widgets::tasks::Start("task duration", [path = file_.Path, out = timeCalcC_, stop = timeCalcStop_] {
    const auto started = std::chrono::steady_clock::now();
    std::string key;
    const modules::metadata_analyzer::MetadataAnalyzerApiClient analyzer{
        modframe::ResolveModule(modules::metadata_analyzer::kName)};
    if (auto m = analyzer.AnalyzeFile(path); !m) {
      GUI_LOGF("Unable to read metadata for time calculation cache %v", m.error());
    } else {
      time_calc_cache::CacheKeyInput input;
      input.Metadata = *m;
      input.IsMrdq = m->Provider == "Meridan" || Lower(paths::Ext(path)) == ".mrdq";
      if (auto k = time_calc_cache::Build(input)) {
        key = *k;
      } else {
        GUI_LOGF("Unable to build time calculation cache key %v", k.error());
      }
    }
    if (stop->Fired()) return;
    const modules::time_calculator::TimeCalculatorApiClient calc{
        modframe::ResolveModule(modules::time_calculator::kModuleName)};
    auto id = calc.CalculatePrintTimeOfFileWithCacheKey(path, key);
    // Marked as finished together with the error, like the other final updates, so that Update
    // ends the running state of the time button.
    if (!id) return Offer(*out, {0, 0, id.error(), true, {}});
    modules::time_calculator::TimeCalculationSessionData session;
    // No progress equals -1, so the first read is offered even when it is 0.
    int last = -1;
    do {
      if (stop->WaitFor(100ms)) {
        (void)calc.CancelTimeCalculationSessionData(*id);
        return;
      }
      auto read = calc.GetTimeCalculationSessionData(*id);
      if (!read) return Offer(*out, {0, 0, read.error(), true, {}});
      session = *read;
      if (session.Progress != last) {
        last = session.Progress;
        // Replaces an update not yet taken, so a slow screen skips percentages and never holds
        // this task up. The final update cannot be lost that way, as nothing is offered after it.
        Offer(*out, {session.Progress, 0, std::nullopt, false, {}});
      }
    } while (session.Progress < 100 && !session.Cancelled);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Seconds of printing calculated per second of work: a print of 1200 s worked out in 4 s logs
    // 300. The test avoids a division by zero.
    GUI_LOGF("rate: %v", elapsed > 0 ? session.PrintTime / elapsed : 0);
    // A job whose print stops at a line the printer refuses has no print time: the
    // notice says where it stops.
    auto err = modules::time_calculator::PrintToEndError(session);
    Offer(*out, {session.Progress, session.PrintTime, err ? std::nullopt : std::optional<common::Error>(err.error()),
                 true, LineFateOf(session)});
  });
}

void TaskPreview::openMrdqPreview(const GCodeMetadata& m) {
  // The task keeps only shared state and the manager: the screen object may go while the
  // question waits.
  widgets::tasks::Start("nozzle check", [sm = &SM, m, file = file_, printlist = PrintlistID, stop = timeCalcStop_] {
    // The reads end by their limit: a module that never answers must not leave the screen
    // on "Чтение файла..." for good.
    std::optional<requests::CallDeadline> reads(std::in_place, std::chrono::steady_clock::now() + kReadLimit);
    const auto storage = modules::storage_access::CreateStorageAccessApiClient();
    auto nozzles = storage.GetNozzles();
    bool inverted = false;
    if (auto dump = storage.GetDump()) {
      if (auto it = dump->find("th0_inverted"); it != dump->end() && it->second.is_boolean()) inverted = it->second.get<bool>();
    }
    // Ends the limit before the question below, which may stay open far longer than the 10 s meant
    // for the reads.
    reads.reset();
    std::optional<int> printer0, printer1;
    for (const auto& n : nozzles ? *nozzles : std::vector<modules::storage_access::NozzleSetting>{}) {
      if (n.tool == 0) printer0 = static_cast<int>(n.nozzle_type);
      if (n.tool == 1) printer1 = static_cast<int>(n.nozzle_type);
    }
    // Both tools have to be known, since the pair is swapped and compared by index. With one of
    // them unknown, or the read failed, the check is skipped and the preview opens without a
    // question.
    if (nozzles && printer0 && printer1) {
      // On a mirrored printer the job's first nozzle is tool 1. With type 1 on tool 0 and type 3
      // on tool 1 the pair becomes {3, 1}, and a job with ActiveNozzles 4 compares its second
      // nozzle with type 1.
      if (inverted) std::swap(printer0, printer1);
      const int job[2] = {static_cast<int>(m.Meridan->Nozzle1Type.value), static_cast<int>(m.Meridan->Nozzle2Type.value)};
      const int printer[2] = {*printer0, *printer1};
      std::vector<int> tools;
      if (m.Meridan->ActiveNozzles.value == 3) {
        tools = {0};
      } else if (m.Meridan->ActiveNozzles.value == 4) {
        tools = {1};
      } else {
        tools = {0, 1};
      }
      bool differ = false;
      // Only nozzles the job prints with count; a different type on an unused one raises no
      // question.
      for (int t : tools) differ = differ || job[t] != printer[t];
      // "Продолжить" ends the check, another press leaves: one dialogue at most. A card
      // another notice took away comes back once the notice is gone; the screen left
      // first takes it down.
      if (differ) {
        const auto pressed = notifications::AskUntilPressed(
                                 sm->notify,
                                 {kNotice, "Диаметры сопел в задании и на принтере отличаются",
                                  nozzleMismatchDescription(job, printer, tools), {"Отменить", "Продолжить"}, nullptr},
                                 stop)
                                 .Pressed();
        if (!pressed || stop->Fired()) return;
        // The answers are counted from 0, so 1 is "Продолжить".
        if (*pressed != 1) {
          GoBack(*sm, printlist);
          return;
        }
      }
    }
    if (!stop->Fired()) sm->RequestScreen(si::kMrdqPreview, MrdqPreviewRequest{file, m, printlist});
  });
}

void TaskPreview::beginStartPrint() {
  // Drops further taps while a start is under way. The flag is set before the button is replaced
  // and the task begins, so two quick taps cannot start two prints.
  if (startPending_) return;
  startPending_ = true;
  setStartButton("Запуск печати…", true);
  // A new channel for this attempt, so that finishStartPrint sees its result and not one left from
  // an earlier attempt.
  startResultC_ = std::make_shared<common::Channel<std::optional<common::Error>>>(1);
  widgets::tasks::Start("start print", [sm = &SM, file = file_, printlist = PrintlistID, out = startResultC_,
                                        visit = timeCalcStop_] {
    // The copy-to-storage choice and the hot-swap warning come from the settings.
    bool copy = false;
    // When the settings cannot be read, or a value is not a bool, the print starts without a copy
    // to storage and without the hot swap question.
    if (auto list = modules::settings::CreateSettingsApiClient().GetAllSettings()) {
      if (const auto* e = FindSetting(*list, "print_copy_to_storage"); e && e->Value.is_boolean()) copy = e->Value.get<bool>();
      if (const auto* e = FindSetting(*list, "hotswap"); e && e->Value.is_boolean() && e->Value.get<bool>()) {
        // "Отключить и продолжить" switches hot swap off first; "Продолжить", and a question
        // left unanswered for its limit (its card then goes), start as they are. A card
        // another notice took away comes back while time is left; leaving the screen takes
        // it down and starts nothing.
        const auto answer =
            notifications::AskUntilPressed(sm->notify,
                                           {kNotice, "Использование горячей замены при печати GCODE",
                                            "Срабатывание горячей замены на задании, использующем оба сопла, может "
                                            "привести к некорректному поведению.\nУбедитесь, что задание было "
                                            "подготовлено для печати одним\nсоплом, или отключите горячую замену",
                                            {"Отключить и продолжить", "Продолжить"},
                                            nullptr},
                                           visit, HotSwapQuestionLimit());
        if (answer.TimedOut()) {
          log::Line("hotswap dialog was replaced or ignored");
          if (visit && visit->Fired()) return;  // left just as the time ran out
        } else if (!answer.Pressed()) {
          log::Line("hotswap dialog left unanswered: the print is not started");
          return;
        }
        if (answer.Is(0)) (void)modules::settings::CreateSettingsApiClient().ApplySetting("hotswap", false);
      }
    }
    const auto player = modules::gcode_player::CreateGCodePlayerApiClient();
    // This screen tells a refusal; the playback watch does not tell it again.
    const common::Status st = sm->StartOwnPlayback([&] {
      // A job from a print list is started as a task of that list, under its resolved name; the
      // copy setting plays no part there.
      if (!printlist.empty()) {
        modules::printlist::Task task;
        task.task_path = file.Path;
        task.name = file.Name;
        return player.StartFromPrintlist(printlist, task);
      }
      return player.StartPlaybackWithCopy(file.Path, copy);
    });
    if (!st) {
      out->Send(st.error());
      return;
    }
    // The print screen is asked for only after the player has accepted the job. A refusal takes
    // the branch above and leaves the user on this screen.
    sm->RequestScreen(si::kPrint, {});
    out->Send(std::nullopt);
  });
}

// An empty error means the print has begun; the button then stays disabled, as the print screen is
// already on its way. After a refusal it is enabled again for another try, and the notice carries
// the reason.
void TaskPreview::finishStartPrint(const std::optional<common::Error>& err) {
  startPending_ = false;
  if (!err) return;
  setStartButton(kStart, false);
  GUI_LOGF("print start failed: %v", *err);
  SM.QueueNotify({"Ошибка", "Не удалось начать печать", errorNoticeText(*err, notifications::kPrintNotTakenText),
                  {kGotIt}, nullptr});
}

// Builds a new button, as the enabled and disabled forms are different elements, and puts it where
// the old one is. The disabled one has no handler, so a tap on it starts nothing.
void TaskPreview::setStartButton(const std::string& text, bool disabled) {
  if (!startPrintButton_) return;
  auto next = disabled ? widgets::buttons::CreatePrimaryDisabled(text, theme_, nullptr)
                       : widgets::buttons::CreatePrimaryButton(text, theme_, [this](g::Button&) { beginStartPrint(); });
  startPrintButton_ = Swap(SM, startPrintButton_, next);
}

void TaskPreview::OnScreenExit() {
  // Ends the time calculation, the nozzle check and an open hot swap question. The tasks hold
  // their own references, so dropping the screen's one afterwards does not take the signal from
  // them; Create makes a new one for the next visit.
  if (timeCalcStop_) timeCalcStop_->Fire();
  timeCalcStop_.reset();
}

}  // namespace varnod::gui::screens
