/*
 * Guides the user through one calibration run: confirm, choose the profile, print the template,
 * pick a corner, store its value. Run::perform holds the sequence, and each page blocks until the
 * user answers. For the print, the gcode queue is released and some print settings are switched
 * off; afterwards the settings, the queue, the profile's advance and the heat state are put back
 * before the next page appears. The chosen value is written into the tool's profile, or into a
 * renamed copy when the profile is built in. Helpers below Run settle names, built-in status and
 * template dimensions.
 */
#include "server/modules/services/module/procedures/calibration/pressure_advance/pressure_advance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"
#include "server/modules/services/module/procedures/calibration/pressure_advance/corner_picture.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::pressure_advance {
namespace {

constexpr char kCornerPrev[] = "pa_corner_prev";
constexpr char kCornerNext[] = "pa_corner_next";
// Goes both into the page's widget data and to WaitUserText, so the two have to use the same text.
constexpr char kNamePrefix[] = "pa_profile_name:";
constexpr int kCorners = 20;
constexpr double kStepPerCorner = 0.005;

using material_profiles::MaterialProfilesApiClient;
using material_profiles::ProfileWithAdditionalData;
using pa_template::formatPressureAdvance;
using template_settings::DisabledSettings;
using template_settings::disablePrintSettings;
using template_settings::selectPrintProfilesForTools;

// Rounds to four decimals, which removes floating-point noise from the product of step and corner:
// 0.03456 becomes 0.0346, and corner 7 is stored as 0.035.
double Round4(double v) { return std::round(v * 10000) / 10000; }

using utils::FillText;

// ---- pages ----------------------------------------------------------------------------

struct Run {
  // Run owns none of what it points or refers to; Start builds it for a single perform call. The
  // text and common members are initialised from locale, so locale has to stay declared before
  // them.
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::Localization& locale;
  const env::StorageEnv& storage;
  const std::optional<std::string>& job_in_place;
  const localization::PressureAdvanceCompensation& text = locale.Services.PressureAdvanceCompensation;
  const localization::Common& common = locale.Services.Common;

  // True when the user pressed "cancel".
  bool showPrompt(const std::string& subtitle, const std::string& description, const std::string& label) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, text.ServiceName, subtitle, description),
                        {{common.CancelButtonLabel, false, kCancel}, {label, false, kContinue}});
    // Only the cancel id counts as a refusal; another id means go on.
    return tracker.WaitUserPressButton().id == kCancel;
  }

  void showError(const std::string& description) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, text.ErrorNotifyTitle, "", description),
                        {{text.NotifyButtonLabel, false, "0"}});
    (void)tracker.WaitUserPressButton();
  }

  // Shows one button per label and returns the index of the pressed one, because the ids are the
  // indices written as text. An id that is not entirely a number gives 0, so callers with a choice
  // put the harmless answer first.
  int showNotify(const std::string& title, const std::string& subtitle, const std::string& description,
                 const std::vector<std::string>& labels) {
    std::vector<Button> buttons;
    for (std::size_t i = 0; i < labels.size(); ++i) buttons.push_back({labels[i], false, std::to_string(i)});
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, title, subtitle, description), std::move(buttons));
    const std::string id = tracker.WaitUserPressButton().id;
    int n = 0;
    const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    return ec == std::errc() && ptr == id.data() + id.size() ? n : 0;
  }

  // Returns the chosen corner, 1 to 20, or nothing on cancel. The page is built anew after each
  // arrow press because SetFullForm consumes it, while the image is encoded just once.
  std::optional<int> selectCorner() {
    const std::string image = fs_rw::EncodeBase64(CornerPicturePng());
    int n = 1;
    for (;;) {
      Layout page = fixed_layouts::Make(LayoutTemperatureWithImage, text.ServiceName, text.SelectCornerPrompt.Title,
                                        text.SelectCornerPrompt.Description);
      page.widget_data =
          common::Json{{"image", image}, {"title", text.CornerValueLabel}, {"selected", n}, {"total", kCorners}};
      tracker.SetFullForm(std::move(page), {{common.CancelButtonLabel, false, kCancel},
                                            {common.ConfirmButtonLabel, false, kContinue},
                                            {"<<", n <= 1, kCornerPrev},
                                            {">>", n >= kCorners, kCornerNext}});
      const std::string id = tracker.WaitUserPressButton().id;
      if (id == kContinue) return n;
      if (id == kCancel) return std::nullopt;
      // The limits are checked here as well as through the disabled buttons, so n stays within 1
      // to kCorners whatever id arrives.
      if (id == kCornerNext && n < kCorners) ++n;
      if (id == kCornerPrev && n > 1) --n;
    }
  }

  // The accepted name, or nothing when the user cancelled or the names cannot be read.
  std::optional<std::string> askProfileName(const MaterialProfilesApiClient& profiles, std::string current) {
    // A refused name leads back to the input page with the user's own trimmed text in the field,
    // since current carries it over.
    for (;;) {
      Layout page = fixed_layouts::Make(LayoutInputString, text.ServiceName, text.CopyNamePrompt.Title,
                                        text.CopyNamePrompt.Description);
      page.widget_data = common::Json{{"title", text.CopyNamePrompt.Title}, {"value", current}, {"prefix", kNamePrefix}};
      tracker.SetFullForm(std::move(page), {{common.CancelButtonLabel, false, kCancel}});
      auto [entered, ok] = tracker.WaitUserText(kNamePrefix);
      if (!ok) return std::nullopt;
      const auto first = entered.find_first_not_of(" \t\r\n\v\f");
      const auto last = entered.find_last_not_of(" \t\r\n\v\f");
      // Input made of blanks alone has no first character to keep and becomes empty, which
      // isValidProfileName then rejects.
      current = first == std::string::npos ? "" : entered.substr(first, last - first + 1);
      if (!isValidProfileName(current)) {
        showError(text.ErrorInvalidName);
        continue;
      }
      // The list is read again for each attempt, so a profile created while the page was open is
      // noticed too.
      const auto list = profiles.ListAllMaterials();
      if (!list) {
        showError(FillText(text.ErrorCopyProfile, list.error().Message()));
        return std::nullopt;
      }
      // The comparison is exact, so names that differ only in case count as different.
      if (std::any_of(list->begin(), list->end(), [&](const fs_rw::DirEntry& e) { return e.Name == current; })) {
        showError(text.ErrorNameTaken);
        continue;
      }
      return current;
    }
  }

  // Stores the profile under its own path with only the advance changed. The caller's profile
  // object stays as it was, and a failure is both logged and shown.
  bool writePressureAdvance(const MaterialProfilesApiClient& profiles, const ProfileWithAdditionalData& profile,
                            double value) {
    material_profiles::Profile data = profile.profile;
    data.PressureAdvance = Round4(value);
    if (auto stored = profiles.CreateProfile(profile.path, data); !stored) {
      SERVER_LOGF("[pa] cannot write the pressure advance: %v", stored.error());
      showError(FillText(text.ErrorWriteProfile, stored.error().Message()));
      return false;
    }
    return true;
  }

  // Asks for consent and a name, creates the copy with the new value, then moves the tools over to
  // it. Until CreateProfileByName nothing has been stored, so a cancel or failure before that
  // point leaves the profiles unchanged.
  bool copyProfileWithPressureAdvance(const MaterialProfilesApiClient& profiles,
                                      const ProfileWithAdditionalData& profile, double value) {
    const auto& notice = text.BuiltInProfileNotify;
    // Index 0 is cancel and 1 is copy, so an id that showNotify cannot read ends up as a cancel.
    if (showNotify(notice.Title, notice.SubTitle, notice.Description,
                   {common.CancelButtonLabel, text.CopyButtonLabel}) != 1) {
      return false;
    }
    const auto list = profiles.ListAllMaterials();
    if (!list) {
      showError(FillText(text.ErrorCopyProfile, list.error().Message()));
      return false;
    }
    const auto name = askProfileName(profiles, nextProfileCopyName(profile.profile.Name, *list));
    if (!name) return false;
    material_profiles::Profile data = profile.profile;
    data.PressureAdvance = Round4(value);
    // Without clearing this bit, isBuiltInMaterialProfile would take the copy for a built-in
    // profile and the next calibration would ask for yet another copy. The cast brings the
    // inverted mask back from int to 16 bits.
    data.Flag &= static_cast<std::uint16_t>(~material_profiles::kFlagBuiltIn);
    const auto copy = profiles.CreateProfileByName(*name, data);
    if (!copy) {
      showError(FillText(text.ErrorCopyProfile, copy.error().Message()));
      return false;
    }
    std::string nozzles;
    const std::size_t tools = lib->Lib()->Printer.GetAllTools().size();
    for (std::size_t i = 0; i < tools; ++i) {
      const auto tool = static_cast<std::uint8_t>(i);
      const auto used = profiles.GetToolProfile(tool);
      // Only tools that still use the original profile are switched; a tool whose profile cannot
      // be read is passed over.
      if (!used || used->path != profile.path) continue;
      if (auto st = profiles.SetToolProfile(copy->path, tool); !st) {
        SERVER_LOGF("[pa] cannot apply the profile copy to tool %d: %s", i + 1, st.error().Message());
        // One tool's failure does not stop the others; it is just left out of the list shown to
        // the user.
        continue;
      }
      // Tools count from 0 but are shown from 1: switching tools 0 and 2 gives "1, 3".
      nozzles += (nozzles.empty() ? "" : ", ") + std::to_string(i + 1);
    }
    showNotify(text.CopyDoneTitle, text.CopyDoneSubtitle, FillText(text.CopyDoneDescription, *name, nozzles),
               {text.NotifyButtonLabel});
    return true;
  }

  // Returns true only once the value is stored; a cancel on this page or a failure further on
  // gives false. Built-in status is settled first because it selects both the wording and the way
  // of storing.
  bool confirmAndApply(const MaterialProfilesApiClient& profiles, const ProfileWithAdditionalData& profile,
                       double value) {
    const bool built_in = isBuiltInMaterialProfile(profile, storage.ReadOnly);
    const std::string description = (built_in ? text.CompletionBuiltIn : text.Completion.Description) + "\n\n" +
                                    text.ValueLabel + formatPressureAdvance(value) + "\n" + text.ProfileLabel +
                                    profile.profile.Name;
    if (showPrompt(text.Completion.Title, description, common.FinishButtonLabel)) return false;
    return built_in ? copyProfileWithPressureAdvance(profiles, profile, value)
                    : writePressureAdvance(profiles, profile, value);
  }

  // Writes and starts the template print; the options it switched off.
  // The template sets an advance of its own on every corner and leaves its last in
  // force, and a print whose profile has an advance of 0 sends none: the profile's value
  // goes back once the template has ended, however it ended.
  void restoreProfileAdvance(double advance) {
    // perform calls this after asking for the gcode queue back. A failure is logged and the run
    // goes on.
    if (auto st = lib->Lib()->SetPressureAdvance(advance)(); !st) {
      SERVER_LOGF("[pa] cannot put the profile's pressure advance back: %v", st.error());
    }
  }

  // Writes the job file, switches the print settings off, releases the queue and starts the
  // player, in that order. On success the caller receives the switched-off settings and has to
  // call restore on them after the print. On failure the caller still has to take the queue back,
  // since it may already have been released.
  common::Result<DisabledSettings> printPressureAdvanceTemplate(zelto_gcode_queue::GCodeQueue& queue,
                                                                TemplatePlayer& player, std::size_t tools,
                                                                const std::string& job) {
    const auto path = writeTemplateFile(storage.TempPath, kTemplateFileName, job);
    if (!path) return common::Fail(path.error());
    auto disabled = disablePrintSettings(*lib->Lib()->Storage, storage.PersistantPath, tools, true, true);
    if (!disabled) return disabled;
    if (auto st = queue.ReleaseOwnership(); !st) {
      // From here on the settings are already off, so a failure goes through restore, which gets
      // the cause and supplies the error to return.
      return common::Fail(disabled->restore(common::Errorf("release gcode queue: %w", st.error())).error());
    }
    if (auto st = StartTemplatePrint(player, TemplateStart{*path, false, false}); !st) {
      return common::Fail(disabled->restore(common::Errorf("start the template print: %w", st.error())).error());
    }
    return disabled;
  }

  // Each early return ends the run without SetComplete, which is reached only when a value has
  // been stored. Returns after the print has started come after the settings, queue, advance and
  // heat have been handled.
  void perform() {
    tracker.SetStagesAmount(5);
    tracker.SetStage(0);
    if (showPrompt(text.StartPrompt.Title, text.StartPrompt.Description, common.StartButtonLabel)) return;

    tracker.SetStage(1);
    // Zero-based; log lines and messages add 1.
    const std::uint32_t tool = printingToolID(lib);
    if (selectPrintProfilesForTools(tracker, text.ProfilesPrompt.Title, "", text.ProfilesPrompt.Description,
                                    common.ContinueButtonLabel, {tool})) {
      return;
    }

    tracker.SetStage(2);
    const MaterialProfilesApiClient profiles = material_profiles::CreateMaterialProfilesApiClient();
    const auto profile = profiles.GetToolProfile(static_cast<std::uint8_t>(tool));
    // A failed read and a tool without a profile show the same message, but only the failed read
    // has an error to log.
    if (!profile || profile->path.empty()) {
      if (!profile) SERVER_LOGF("[pa] cannot read the profile of tool %d: %v", tool + 1, profile.error());
      showError(FillText(text.ErrorNoMaterial, tool + 1));
      return;
    }
    // Checked after the profile page, so that it applies to the profile chosen there, and before
    // anything is switched off or released.
    if (RefusedTemplateTemperatures(lib, tracker, {tool}, text.ServiceName, common.FinishButtonLabel)) return;

    PlayerClient player(gcode_player::CreateGCodePlayerApiClient());
    const PaTemplateSettings s = paTemplateSettingsForTool(lib, tool);
    // A job handed to the constructor replaces the generated one, and the settings in s then go
    // unused.
    const std::string job = job_in_place ? *job_in_place
                                         : pa_template::buildPaCalibrationTemplate(s.line_width, s.nozzle_type,
                                                                                   s.max_x, s.max_y);
    zelto_gcode_queue::GCodeQueue& queue = *lib->Lib()->GCodeQueue;
    // What the test print heats and blows goes back as it was before any page that
    // follows it: a print that failed leaves the part-cooling fan running.
    HeatRestore heat(lib, "[pa]");
    auto disabled = printPressureAdvanceTemplate(queue, player, lib->Lib()->Printer.GetAllTools().size(), job);
    if (!disabled) {
      // Also covers failures before the queue was released. The error page comes last because it
      // waits for the user, and the heat should not stay on meanwhile.
      utils::TakeQueueBackErrorless(queue);
      heat.Restore();
      showError(FillText(text.ErrorPrintFailed, disabled.error().Message()));
      return;
    }

    TemplatePrintEnd end;
    {
      // The form lives only inside this block, so it is destroyed before later pages use the same
      // tracker; end is declared outside because its result is needed afterwards.
      TemplatePrintForm form(tracker, locale,
                             fixed_layouts::Make(LayoutTemperature, text.ServiceName, text.Printing.Title,
                                                 text.Printing.Description),
                             player, true, *lib->Lib()->Storage);
      end = AwaitTemplatePrintEnd(player, form);
    }
    if (end.unread) SERVER_LOGF("[pa] %s", end.failure);
    // There is no earlier error to pass along here, hence nullopt. A failed restore is logged and
    // does not keep the user from the corner page.
    if (auto st = disabled->restore(std::nullopt); !st) SERVER_LOGF("[pa] %v", st.error());
    // After a cancel here the user sees no further page, but the printer state is put back just as
    // after a finished print.
    if (end.cancelled) {
      utils::TakeQueueBackErrorless(queue);
      restoreProfileAdvance(profile->profile.PressureAdvance);
      heat.Restore();
      return;
    }
    if (auto st = utils::TakeQueueBack(queue); !st) SERVER_LOGF("[pa] cannot take the gcode queue back: %v", st.error());
    restoreProfileAdvance(profile->profile.PressureAdvance);
    heat.Restore();
    // A print that stopped on a failure left no corners to choose from. One whose status
    // could not be read may have printed them, and one cancelled elsewhere as many as
    // the user chose to wait for: the corner page follows.
    if (!end.failure.empty() && !end.unread && !end.cancelled_elsewhere) {
      showError(FillText(text.ErrorPrintFailed, end.failure));
      return;
    }

    tracker.SetStage(3);
    const auto corner = selectCorner();
    if (!corner) return;
    tracker.SetStage(4);
    // Corner 7 gives 0.005 × 7 = 0.035. A cancel or a failed write leaves the run uncompleted.
    if (confirmAndApply(profiles, *profile, kStepPerCorner * *corner)) tracker.SetComplete();
  }
};

}  // namespace

// ---- names and profiles ----------------------------------------------------------------------

bool isValidProfileName(const std::string& name) {
  // askProfileName passes the name already trimmed, so the dot test sees the first visible
  // character.
  return !name.empty() && !name.starts_with('.') && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Splits a trailing " (k)" off the name and counts on from k + 1, or from 1 without one, until a
// name is free. "PLA" gives "PLA (1)"; "PLA (2)" gives "PLA (3)", or "PLA (4)" if "PLA (3)" is
// taken.
std::string nextProfileCopyName(const std::string& name, const std::vector<fs_rw::DirEntry>& list) {
  std::set<std::string, std::less<>> taken;
  for (const fs_rw::DirEntry& e : list) taken.insert(e.Name);
  std::string base = name;
  long long number = 1;
  const auto open = name.rfind(" (");
  // With open at 0 nothing would remain as the base, so such a name is kept whole.
  if (open != std::string::npos && open > 0 && name.ends_with(')')) {
    const char* first = name.data() + open + 2;
    const char* last = name.data() + name.size() - 1;
    long long k = 0;
    const auto [ptr, ec] = std::from_chars(first, last, k);
    // The brackets have to hold a number and nothing else: "PLA (new)" stays whole and becomes
    // "PLA (new) (1)". The upper bound on k leaves room for k + 1 and the counting below without
    // overflow.
    if (first != last && ec == std::errc() && ptr == last && k < (1LL << 62)) {
      base = name.substr(0, open);
      number = k + 1;
    }
  }
  // Ends because the list is finite, so some number is free.
  for (;; ++number) {
    std::string candidate = common::Sprintf("%s (%d)", base, number);
    if (!taken.contains(candidate)) return candidate;
  }
}

bool isBuiltInMaterialProfile(const ProfileWithAdditionalData& profile, const std::string& read_only_base) {
  if ((profile.profile.Flag & material_profiles::kFlagBuiltIn) != 0) return true;
  // An empty base has to be excluded, since each path starts with the empty string and would count
  // as built in.
  return !read_only_base.empty() && profile.path.starts_with(read_only_base);
}

PaTemplateSettings paTemplateSettingsForTool(Library* lib, std::uint32_t tool) {
  PaTemplateSettings s;
  const auto type = lib->Lib()->Storage->GetMeridanNozzleType(static_cast<int>(tool));
  // An unreadable type falls back to 2, which keeps the diameter of 0.5 set below, as does a type
  // without a case of its own.
  s.nozzle_type = type ? static_cast<int>(type->value) : 2;
  double diameter = 0.5;
  switch (s.nozzle_type) {
    case 0: diameter = 0.15; break;
    case 1: diameter = 0.3; break;
    case 3: diameter = 0.4; break;
    case 4: diameter = 0.8; break;
    default: break;
  }
  // Type 3, for example, gives 0.4 × 1.1 = 0.44, and the fallback 0.5 × 1.1 = 0.55.
  s.line_width = diameter * 1.1;
  s.max_x = lib->Lib()->Printer.PrintVolume.MaxX;
  s.max_y = lib->Lib()->Printer.PrintVolume.MaxY;
  return s;
}

void PressureAdvanceCompensation::Start(Library* lib) {
  // The steps run inside the callback given to RunStart. Tracker and locale are kept in locals
  // there because Run holds only references to them, and they have to last until perform returns.
  RunStart(run_, lib, StartSteps{true, true, true}, [&] {
    auto tracker = run_.Tracker();
    const auto locale = run_.Locale();
    Run{lib, *tracker, *locale, storage_, job_}.perform();
  });
}

}  // namespace varnod::modules::services::calibration::pressure_advance
