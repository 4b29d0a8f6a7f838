/*
 * Shows the profile selector for one slicer job and, on the start button, runs a chain of checks
 * and questions that ends in a print or in an early return. Create copies the request, builds the
 * selector and launches two background tasks, one for the usable tools and one for the fate of the
 * job's lines; both answer through queues that Update polls. A press in onButton launches RunStart
 * as a third task. None of the tasks captures the screen itself: they hold copies, shared queues
 * and shared flags, so one that is still winding down can outlast the visit. OnScreenExit fires
 * the stops that tell them to finish early.
 */
#include "gui/screens/tasks/slicer_job_preview.h"

#include <algorithm>
#include <map>

#include "common/format.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/profiles/profile_selectors.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace ps = widgets::profiles_selector;
namespace mp = modules::material_profiles;
using modules::metadata_analyzer::MeridanMetadata;

// The hint shown until the line check has something to report; Update then puts its first text in
// this place.
constexpr char kChooseProfiles[] = "Выберите профили материалов и скоростные режимы";
using namespace std::chrono_literals;

using ToolList = std::vector<modules::hw_interaction::PrinterToolResponse>;

constexpr char kNotice[] = "Уведомление";
constexpr char kContinue[] = "Продолжить";
constexpr char kCancel[] = "Отменить";

// The one tool a one-nozzle job prints with (mirrored when tool 0 is inverted), or none
// for a job of both nozzles.
std::optional<int> SingleJobTool(const MeridanMetadata& meridan, bool th0_inverted) {
  // Only the values 3 and 4 name a single tool, 0 and 1 in that order; any other value gives none.
  // Inversion swaps the two: value 4 gives t = 1, and with th0_inverted the result is 1 - 1 = 0.
  int t = -1;
  if (meridan.ActiveNozzles.value == 3) t = 0;
  if (meridan.ActiveNozzles.value == 4) t = 1;
  if (t < 0) return std::nullopt;
  return th0_inverted ? 1 - t : t;
}

// Three answers, not two: true, false, or none when the state, the section or a boolean
// "has_filament" is absent. Callers must keep none apart from false, since a sensor that says
// nothing has not reported an empty nozzle.
std::optional<bool> HasFilament(const std::optional<common::Json>& state, const std::string& section) {
  if (!state || !state->is_object()) return std::nullopt;
  const auto object = state->find(section);
  if (object == state->end() || !object->is_object()) return std::nullopt;
  const auto has = object->find("has_filament");
  if (has == object->end() || !has->is_boolean()) return std::nullopt;
  return has->get<bool>();
}

// What the user pressed, or none when the screen was left first (the card is taken down
// then). A question another notice took away is asked again once that notice is gone: it
// is no answer, and the start goes on only on a press.
std::optional<int> Ask(ScreenManager& sm, const std::string& subtitle, const std::string& description,
                       std::vector<std::string> buttons, const widgets::tasks::Stop& stop) {
  // The result is the position of the pressed button in `buttons`, so the order of the labels at
  // each call decides what 0 and 1 mean there.
  return notifications::AskUntilPressed(sm.notify, {kNotice, subtitle, description, std::move(buttons), nullptr}, stop)
      .Pressed();
}

// Every module call of the start ends by its limit, so a module that never answers ends
// the sequence instead of holding the start button for good: reads within 10 s, the
// starts (a print, a procedure) within 30 s.
constexpr auto kReadLimit = 10s;
constexpr auto kStartLimit = 30s;
// The deadline is not passed to `call`; it applies by being alive while the call runs, and goes
// out of scope on return. Several calls inside one lambda therefore share one limit.
template <typename Call>
auto Within(std::chrono::nanoseconds limit, Call&& call) {
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() + limit);
  return call();
}

// One nozzle's profile data as the later checks need it. `hasProfile` separates a profile that was
// read from the defaults, because a chamber temperature of 0 alone would not tell.
struct toolState {
  std::string path;
  int chamberTemp = 0;
  bool hasProfile = false;
};

// The start button's sequence; runs on a task of its own with its own copy of the request.
void RunStart(ScreenManager& sm, const MrdqPreviewRequest& req, const widgets::tasks::Stop& stop) {
  // The sequence works with a default-constructed MeridanMetadata when the job carries no slicer
  // data.
  const MeridanMetadata meridan = req.Metadata.Meridan.value_or(MeridanMetadata{});
  modules::hw_interaction::HwInteractionApiClient hw;
  Within(kReadLimit, [&] { hw.Resolve(); });
  auto printer = Within(kReadLimit, [&] { return hw.GetPrinter(); });
  auto tools = Within(kReadLimit, [&] { return hw.GetTools(); });
  modules::heater_sensor_watchdog::HeaterSensorWatchDogLocalApiClient watchdog;
  Within(kReadLimit, [&] { watchdog.Resolve(); });
  auto heaters = Within(kReadLimit, [&] { return watchdog.GetHeatersState(); });
  const auto storageAccess = Within(kReadLimit, [] { return modules::storage_access::CreateStorageAccessApiClient(); });
  auto dump = Within(kReadLimit, [&] { return storageAccess.GetDump(); });

  // Indexed by tool Id, so pair[0] and pair[1] are the two nozzles whatever order the tools were
  // listed in.
  std::array<toolState, 2> pair;
  bool anySoluble = false;
  const mp::MaterialProfilesApiClient materials{Within(kReadLimit, [] { return modframe::ResolveModule("material-profiles"); })};
  for (const auto& tool : tools ? *tools : ToolList{}) {
    auto profile = Within(kReadLimit, [&] { return materials.GetToolProfile(static_cast<std::uint8_t>(tool.Id)); });
    // Looked at after each profile read and before its result: once the user has left the screen,
    // a failed read must not raise a notice about a start that no longer concerns them.
    if (stop->Fired()) return;
    if (!profile) {
      // Without the profile the temperature, hot-swap and chamber checks of this tool cannot
      // be made, and a start would pass them unseen: the start is refused with the reason.
      GUI_LOGF("unable to fetch material for tool %d: %v", tool.Id, profile.error());
      // The reason in the module's words, or none when its answer had none.
      const std::string reason = errorNoticeText(profile.error(), "");
      sm.QueueNotify({kNotice, "Не удалось прочитать профиль материала",
                      common::Sprintf("Печать не запущена: профиль материала сопла %d не прочитан%s. Проверьте "
                                      "профиль и попробуйте снова.",
                                      tool.Id + 1, reason.empty() ? "" : " (" + reason + ")"),
                      {"Понятно"}, nullptr});
      return;
    }
    // The Id is checked before it is used as an index into the two-element array. A tool with
    // another Id still goes through the soluble and temperature checks below.
    if (tool.Id == 0 || tool.Id == 1) pair[static_cast<std::size_t>(tool.Id)] = {profile->path, profile->profile.ChamberTemp, true};
    // One soluble profile on any tool is enough to drop the support question further down.
    anySoluble = anySoluble || (profile->profile.Flag & mp::kFlagSoluble) != 0;
    if (!heaters) continue;
    const auto heater = heaters->find(tool.SectionName);
    if (heater == heaters->end()) continue;
    // Element 1 is the upper limit. Both extruder temperatures of the profile are held against it,
    // and a value equal to the limit passes: with a limit of 250, 250 goes on and 251 ends the
    // start.
    const int limit = heater->second.ToUserSpaceLimits()[1];
    if (profile->profile.ExtruderTemp > limit || profile->profile.FlExtruderTemp > limit) {
      sm.QueueNotify({kNotice, "Целевая температура выше допустимой для блока 250",
                      "Нагрев не может быть запущен, так как он приведёт к деградации PTFE-трубки внутри "
                      "нагревательного блока. Замените нагревательный блок или используйте профиль материала с "
                      "рабочей температурой не выше 250 °С.",
                      {"Понятно"}, nullptr});
      return;
    }
  }

  // Not const, because the user may switch hot swap off during the questions; the filament check
  // below then has to follow the new value.
  bool hotswap = dump && DumpFlag(*dump, "hotswap");
  const bool th0Inverted = dump && DumpFlag(*dump, "th0_inverted");
  if (hotswap && meridan.ActiveNozzles.UsesBothNozzles()) {
    auto pressed = Ask(sm, "Горячая замена не сработает",
                       "Это задание использует оба сопла, поэтому горячая замена в нём не работает: при окончании "
                       "пластика печать будет поставлена на паузу. Нажмите “Продолжить”, чтобы всё равно запустить "
                       "печать.",
                       {kCancel, kContinue}, stop);
    // Button 1 is the one that goes on. The comparison also covers an empty answer, so cancelling
    // and leaving the screen both end the start here.
    if (pressed != 1) return;
  } else if (hotswap && dump && tools && heaters && pair[0].hasProfile && pair[1].hasProfile) {
    auto nozzles = Within(kReadLimit, [&] { return storageAccess.GetNozzles(); });
    // Joins two keys: nozzle settings are matched by tool number, heaters by section name, so the
    // section of each tool has to be looked up first.
    std::map<int, std::string> sections;
    for (const auto& t : *tools) sections[t.Id] = t.SectionName;
    // Optional, so that a value that was not found is kept apart from one that differs.
    std::array<std::optional<std::string>, 2> heaterTypes;
    std::array<std::optional<std::int64_t>, 2> nozzleTypes;
    for (int t = 0; t < 2; ++t) {
      if (auto s = sections.find(t); s != sections.end()) {
        if (auto h = heaters->find(s->second); h != heaters->end()) heaterTypes[t] = h->second.value();
      }
      for (const auto& n : nozzles ? *nozzles : std::vector<modules::storage_access::NozzleSetting>{}) {
        if (n.tool == t) nozzleTypes[t] = n.nozzle_type;
      }
    }
    // The mismatch question is asked only when all four values are known; a missing one is not
    // taken for a difference.
    const bool known = nozzles && heaterTypes[0] && heaterTypes[1] && nozzleTypes[0] && nozzleTypes[1];
    // One difference of the three is enough. The same profile path and heater type on both nozzles
    // with nozzle types 1 and 2, for example, still leads to the question.
    if (known && (pair[0].path != pair[1].path || heaterTypes[0] != heaterTypes[1] || nozzleTypes[0] != nozzleTypes[1])) {
      auto pressed = Ask(sm, "Использование горячей замены невозможно",
                         "Для режима горячей замены при печати заданий для одного сопла требуется соответствие "
                         "профилей материалов, нагревательных блоков и диаметров сопел на обоих соплах. Убедитесь в "
                         "соответствии, чтобы использовать этот режим в печати.",
                         {kCancel, "Отключить и продолжить"}, stop);
      if (pressed != 1) return;
      const auto settings = Within(kReadLimit, [] { return modules::settings::CreateSettingsApiClient(); });
      (void)Within(kReadLimit, [&] { return settings.GetAllSettings(); });
      // The local flag is cleared only when the setting was applied. That narrows the filament
      // check below from both nozzles to the one the job prints with.
      if (Within(kReadLimit, [&] { return settings.ApplySetting("hotswap", false); })) hotswap = false;
    }
  }

  // Asked only when the job expects soluble support and none of the profiles read above has the
  // soluble flag.
  if (!anySoluble && meridan.IsSoluble) {
    auto pressed = Ask(sm, "Запустить печать с нерастворимой поддержкой?",
                       "Это задание на печать настроено для растворимой поддержки, но выбран профиль нерастворимого "
                       "материала. Нажмите “Продолжить”, чтобы всё равно запустить печать задания.",
                       {kCancel, kContinue}, stop);
    if (pressed != 1) return;
  }

  // Read after the questions above, which may stay open for a long time, so that the filament
  // checks work with a recent state and not one from before the dialogues.
  const auto motionState = Within(kReadLimit, [&] { return hw.GetImmediateZeltoState(); });
  if (stop->Fired()) return;
  modules::services::ServicesApiClient services;
  if (dump && printer) {
    storage::Storage store;
    store.LoadFromDump(*dump);
    // With hot swap on, either nozzle may have to print, so both must hold filament. Otherwise a
    // one-nozzle job needs only its own: ActiveNozzles 3 with tool 0 inverted watches {1}. A job
    // of both nozzles keeps {0, 1}.
    std::vector<int> watched = {0, 1};
    if (!hotswap) {
      if (auto t = SingleJobTool(meridan, th0Inverted)) watched = {*t};
    }
    for (int t : watched) {
      auto used = store.GetEncoderUsedInFrsState(t);
      // A nozzle whose encoder is not in use, or whose setting cannot be read, gives no basis for
      // a filament question and is passed over.
      if (!used || !*used) continue;
      const auto [section, found] = printer->GetFilamentControlSectionForTool(t);
      // Comparing the optional with false is deliberate: none != false is true and skips the
      // nozzle, as does a reported true. Only an explicit false reaches the question.
      if (!found || HasFilament(motionState, section) != false) continue;
      auto pressed = Ask(sm, "Заправьте материал, чтобы запустить печать",
                         "Система контроля наличия определила отсутствие материала в сопле, которым будет "
                         "проводиться печать. Заправьте материал, чтобы продолжить.",
                         {"Понятно", "Заправить материал"}, stop);
      // Button 1 starts the loading procedure; button 0 only acknowledges. Both end this start, as
      // does leaving the screen, so the user presses the start button again once material is
      // loaded.
      if (pressed == 1) {
        // Resolving the module and starting the procedure share one 30 s limit. The client is
        // resolved here because most starts never need it.
        auto form = Within(kStartLimit, [&] {
          services.Resolve();
          return services.StartServiceBySpecialID("load_material");
        });
        if (auto entry = PlayerEntryAfterStart(form)) sm.RequestScreen(si::kServicePlayerMain, std::move(*entry));
      }
      return;
    }
  }

  if (dump && printer) {
    // `other` means something only when `found` is true; the function returns tool 0 as a filler
    // otherwise.
    const auto [other, found] = unusedLowChamberTemperatureTool(
        meridan, *dump, {pair[0].chamberTemp, pair[1].chamberTemp}, {pair[0].hasProfile, pair[1].hasProfile},
        *printer, motionState, th0Inverted);
    if (found) {
      auto pressed = Ask(sm, "Обнаружен профиль с низкой температурой камеры",
                         "Рекомендуется извлечь материал с более низкой температурой камеры во избежание перегрева "
                         "материала в печатающей головке принтера",
                         {kContinue, "Извлечь материал"}, stop);
      // The buttons are the other way round from the questions above: 0 goes on with the print and
      // 1 unloads. An empty answer therefore has to be caught by itself, or leaving the screen
      // would count as a refusal to unload and the print would start.
      if (!pressed) return;
      if (*pressed == 1) {
        auto form = Within(kStartLimit, [&] {
          services.Resolve();
          // The idle tool's number completes the procedure's ID: for tool 1 it is
          // "unload_material_tool_1".
          return services.StartServiceBySpecialID(common::Sprintf("unload_material_tool_%d", other));
        });
        // The job's request goes along with the entry here, unlike for the loading procedure
        // above.
        if (auto entry = PlayerEntryAfterStart(form, std::any(req))) {
          sm.RequestScreen(si::kServicePlayerMain, std::move(*entry));
        } else {
          GUI_LOGF("cannot start material unload: %v", form.error());
        }
        // Ends the start whether or not the unloading began; the print is not started behind the
        // procedure.
        return;
      }
    }
  }

  // The last look at the stop. From here on, leaving the screen no longer holds back the print.
  if (stop->Fired()) return;
  // This screen tells a refusal; the playback watch does not tell it again.
  const common::Status started = sm.StartOwnPlayback([&] {
    // Creating the client and sending the start fall under the same limit. A job with a print list
    // ID is started through that list, with its path and name as the task; any other is started by
    // its path alone.
    return Within(kStartLimit, [&] {
      const auto player = modules::gcode_player::CreateGCodePlayerApiClient();
      if (!req.PrintlistID.empty()) {
        modules::printlist::Task task;
        task.task_path = req.File.Path;
        task.name = req.File.Name;
        return player.StartFromPrintlist(req.PrintlistID, task);
      }
      return player.StartPlayback(req.File.Path);
    });
  });
  if (!started) {
    // The player's refusal is told, and the user stays on the job, as the plain preview does.
    GUI_LOGF("print start failed: %v", started.error());
    sm.QueueNotify({"Ошибка", "Не удалось начать печать", errorNoticeText(started.error(), notifications::kPrintNotTakenText),
                    {"Понятно"}, nullptr});
    // No screen is requested on this path, which is what keeps the user on the job; only a
    // successful start goes home.
    return;
  }
  sm.RequestHome();
}

}  // namespace

// A missing key and a value of another type both read as off: the number 1 or the string "true"
// does not switch a flag on.
bool DumpFlag(const storage::Dump& dump, const std::string& key) {
  const auto it = dump.find(key);
  return it != dump.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Filters `available` instead of building a list of its own, so a tool that is not available is
// never added. With {0, 1} available, ActiveNozzles 4, hot swap off and no inversion, the result
// is {1}; with hot swap on it stays {0, 1}.
std::vector<int> availableToolsForPrint(const std::vector<int>& available, const std::optional<MeridanMetadata>& meridan,
                                        const std::optional<storage::Dump>& dump) {
  if (!meridan || !dump) return available;
  std::vector<int> allowed = {0, 1};
  if (!DumpFlag(*dump, "hotswap")) {
    if (auto t = SingleJobTool(*meridan, DumpFlag(*dump, "th0_inverted"))) allowed = {*t};
  }
  std::vector<int> out;
  for (int t : available) {
    if (std::find(allowed.begin(), allowed.end(), t) != allowed.end()) out.push_back(t);
  }
  return out;
}

// Each condition that fails or cannot be determined returns {0, false}, so the advice to unload
// appears only when all the data supports it. The caller must read the second element before it
// uses the first.
std::pair<int, bool> unusedLowChamberTemperatureTool(const MeridanMetadata& meridan, const storage::Dump& dump,
                                                     std::array<int, 2> chamber_temps, std::array<bool, 2> has_profile,
                                                     const hwdata::Printer& printer,
                                                     const std::optional<common::Json>& motion_state,
                                                     bool th0_inverted) {
  const auto used = SingleJobTool(meridan, th0_inverted);
  if (!used || !DumpFlag(dump, "chamber_is_used") || !has_profile[0] || !has_profile[1]) return {0, false};
  // SingleJobTool yields only 0 or 1 here, so the subtraction gives the other nozzle and both
  // values are valid indexes below.
  const int other = 1 - *used;
  storage::Storage store;
  store.LoadFromDump(dump);
  auto sensing = store.GetEncoderUsedInFrsState(other);
  if (!sensing || !*sensing) return {0, false};
  // Signed on purpose: an idle material with the higher chamber temperature gives a negative
  // difference and is ignored. The bound is strict: 60 against 35 differs by 25 and returns
  // nothing, 60 against 34 differs by 26 and goes on.
  if (chamber_temps[static_cast<std::size_t>(*used)] - chamber_temps[static_cast<std::size_t>(other)] <= 25) {
    return {0, false};
  }
  const auto [section, found] = printer.GetFilamentControlSectionForTool(other);
  if (!found) return {0, false};
  const auto has = HasFilament(motion_state, section);
  if (!has) return {0, false};
  // An idle nozzle that reports no filament gives {other, false}, which the caller treats like any
  // other negative answer.
  return {other, *has};
}

// The line check may still be running when the screen goes. It owns a share of its stop and its
// queue, so firing the stop is enough and nothing has to be waited for.
MrdqPreviewScreen::~MrdqPreviewScreen() {
  if (refusedStop_) refusedStop_->Fire();
  freeSelector();
}

// May be called repeatedly, and is: before a new selector, on exit and on destruction. Free comes
// before the reset because it needs the object. The number editor was opened at the selector's
// request and goes with it.
void MrdqPreviewScreen::freeSelector() {
  if (selector_) selector_->Free();
  selector_.reset();
  input_.reset();
}

// With data of the wrong type the screen asks for home but still has to return an element, so an
// empty separator stands in for the selector.
g::ElementPtr MrdqPreviewScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  const auto* req = DataAs<MrdqPreviewRequest>(data);
  if (!req) {
    SM.RequestHome();
    return g::NewSeparator({}, {0, 0});
  }
  request_ = *req;
  // The name is resolved once, with the print list's ID, and the stored request is then the one
  // source for the title, the line check and the start.
  request_.File = resolvePrintListFileName({req->File, req->PrintlistID});
  // A start sequence of an earlier visit that is still winding down keeps its own flag.
  starting_ = std::make_shared<std::atomic<bool>>(false);
  SM.SetDashboardActive(false);
  // A selector left from an earlier Create is freed before its replacement is built.
  freeSelector();
  theme_ = theme;
  ps::Callbacks callbacks;
  // These callbacks capture the screen itself, which is sound because the screen owns the selector
  // that holds them.
  callbacks.OnButtonPress = [this](const ps::FormButton& b) { onButton(b); };
  callbacks.OnRequestIntInput = [this](const ps::IntInputRequest& r) { requestIntInput(r); };
  selector_ = std::make_unique<ps::ServicePlayerProfilesSelector>(theme, std::move(callbacks), true, true,
                                                                  request_.File.Path);
  // The ids are what onButton receives. It compares only with "home", so a further button added
  // here would start the print unless it is handled there.
  selector_->SetButtons({{"<home>", false, "home"}, {"Начать печать", false, "start"}});
  selector_->SetTitle(request_.File.Name);
  description_ = kChooseProfiles;
  selector_->SetDescription(description_);
  // Lines the printer refuses (a move outside the bed: the print stops there) and lines
  // it skips (a command it does not know) are told before the start; the slicer's own
  // times say nothing of them.
  if (refusedStop_) refusedStop_->Fire();
  // A new stop and a new queue for each visit: a late result of an earlier check lands in the old
  // queue, which Update no longer reads, and cannot describe the wrong job.
  refusedStop_ = widgets::tasks::NewStop();
  refused_ = widgets::tasks::NewQueue<JobLineFate>();
  widgets::tasks::Start("job lines", [out = refused_, stop = refusedStop_, path = request_.File.Path,
                                      metadata = request_.Metadata] {
    // Nothing is sent when the check has no result or was stopped meanwhile; the hint then stays
    // as it is.
    if (auto fate = LineFateOfSlicerJob(path, metadata, *stop); fate && !stop->Fired()) (void)out->TrySend(*fate);
  });
  // The tools and the settings that choose among them are read on a task; Update hands
  // them to the selector.
  tools_ = widgets::tasks::NewQueue<std::vector<int>>();
  // Takes only the metadata and the queue, not the screen. If the settings dump cannot be read,
  // none is passed on and the available tools are offered unfiltered.
  widgets::tasks::Start("job tools", [out = tools_, meridan = request_.Metadata.Meridan] {
    const std::vector<int> available = availableTools();
    auto dump = modules::storage_access::CreateStorageAccessApiClient().GetDump();
    (void)out->TrySend(
        availableToolsForPrint(available, meridan, dump ? std::optional<storage::Dump>(*dump) : std::nullopt));
  });
  selector_->SetMetadata(request_.Metadata);
  selector_->SetMeridanMetadata(request_.Metadata.Meridan);
  return selector_->Root();
}

// Runs when the selector reports a press, and must return quickly: the checks may wait minutes for
// an answer, so they go to a task.
void MrdqPreviewScreen::onButton(const ps::FormButton& button) {
  if (button.id == "home") {
    // The way back depends on where the job came from: a print list reopens by its ID, a job
    // without one returns to the USB list.
    if (!request_.PrintlistID.empty()) {
      SM.RequestScreen(si::kTaskSelectorPrintlist, request_.PrintlistID);
    } else {
      SM.RequestScreen(si::kTaskSelectorUSB, {});
    }
    return;
  }
  // A second tap while the checks run would start the job twice.
  if (starting_->exchange(true)) return;
  // The screen keeps one reference so that OnScreenExit can fire it, and the task gets the other.
  auto stop = stop_ = widgets::tasks::NewStop();
  // The flag is captured by shared pointer, not through the screen: Create gives the next visit a
  // new flag, and this task must clear its own, not that one.
  widgets::tasks::Start("slicer job start", [sm = &SM, req = request_, stop, starting = starting_] {
    RunStart(*sm, req, stop);
    // Cleared however RunStart ended, so the button works again after a refusal or a cancelled
    // question.
    starting->store(false);
  });
}

void MrdqPreviewScreen::requestIntInput(const ps::IntInputRequest& request) { input_ = IntInputFor(request); }

void MrdqPreviewScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  // While the number editor takes the frame, the rest is skipped. Results of the tasks wait in
  // their queues until a later frame collects them.
  if (ServeEditor(input_.get(), SM, dt, size, children, theme_)) return;
  if (auto tools = tools_ ? tools_->TryRecv() : std::nullopt; tools && selector_) selector_->SetTools(*tools);
  if (auto fate = refused_ ? refused_->TryRecv() : std::nullopt; fate && selector_) {
    // In place of the hint, the one line: where the print will stop, else what it skips.
    if (const auto texts = LineFateTexts(*fate); !texts.empty()) {
      // Only the first text is used, since the description holds one message. A fate that yields
      // no texts leaves the hint in place.
      description_ = texts.front();
      selector_->SetDescription(description_);
    }
  }
  if (selector_) selector_->Update(dt, size);
}

// Firing stop_ also ends a question that is still open, which then returns no answer and makes
// RunStart give up. Either stop may be null, for instance when the start button was never pressed.
void MrdqPreviewScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
  if (refusedStop_) refusedStop_->Fire();
  freeSelector();
}

}  // namespace varnod::gui::screens
