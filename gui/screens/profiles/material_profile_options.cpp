/*
 * Builds the list of actions for one material profile and carries them out. Create stores the
 * requested file and starts FetchData, whose task reads the modules and sends one bundle through a
 * channel; Update receives it and turns it into button rows. A tapped action runs its module calls
 * on a task through OnTaskThen, and the follow-up (a notice, a question, the next screen) goes
 * through later_, which Update runs. Both sides share stop_, fired when the screen is left, opened
 * again or destroyed. A name that is already taken leads to a question, and the answer calls the
 * same method again.
 */
#include "gui/screens/profiles/material_profile_options.h"

#include <algorithm>
#include <cctype>

#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/separators/separators.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace mp = modules::material_profiles;
using namespace std::chrono_literals;

constexpr char kModule[] = "material-profiles";
constexpr char kError[] = "Ошибка";
constexpr char kDeleteRefused[] = "Не получилось удалить профиль";
constexpr char kOldFileStays[] = "Не получилось удалить исходный файл";
constexpr char kCannotCreate[] = "Не получилось создать файл";
constexpr char kNameWithoutSeparators[] = "Введите имя без разделителей пути";
constexpr char kExportFailed[] = "Не получилось сохранить профиль";
// What a failed export says when a module gave no reason of its own.
constexpr char kExportFailedText[] = "Проверьте накопитель и повторите попытку.";

// The suffix has to be given in lower case, since only the characters of `s` are lowered:
// "ABS.MRF" matches ".mrf", but nothing would match ".MRF". The size test comes first because the
// start iterator is counted back from the end of `s`.
bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char want, char c) { return std::tolower(static_cast<unsigned char>(c)) == want; });
}

}  // namespace

// The two callbacks stand in for the module calls, so the rule can be run without the modules. The
// checks go from cheap to costly: the file's own flag, then one status request, then one request
// per tool while a job is being read.
common::Status checkProfileDeletion(
    const modules::fs_rw::DirEntry& file, const ToolList& tools,
    const std::function<common::Result<modules::gcode_player::Status>()>& status,
    const std::function<common::Result<mp::ProfileWithAdditionalData>(std::uint8_t)>& tool_profile) {
  if (file.ReadOnly) return std::unexpected(common::Error("Профиль доступен только для чтения"));
  auto st = status();
  if (!st) return std::unexpected(st.error());
  // An empty reading_id counts as no print, and then an assigned profile may go as well; the tools
  // are not asked at all.
  if (st->reading_id.empty()) return {};
  for (const auto& tool : tools) {
    auto assigned = tool_profile(static_cast<std::uint8_t>(tool.Id));
    // A tool whose profile can't be read might be using this one, so the check fails here rather
    // than skipping the tool.
    if (!assigned) return std::unexpected(assigned.error());
    if (assigned->path == file.Path) {
      return std::unexpected(common::Error("Нельзя удалить назначенный профиль во время печати"));
    }
  }
  return {};
}

// The order of the steps matters: slashes at the end go first, then the directories, then ".json",
// and the ending is judged last. So "dir/x.JSON" becomes "x.JSON", then "x", then "x.mrf", while
// "x.mrf.json" ends as "x.mrf" without a second ending.
std::string exportFileName(const std::string& name) {
  std::string base = name;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An empty name is turned into "." so that it meets the fallback below and comes out as
  // "profile.mrf".
  base = base.empty() ? "." : paths::Base(base);
  if (EndsWithNoCase(base, ".json")) base.resize(base.size() - 5);
  if (EndsWithNoCase(base, ".mrf")) return base;
  // ".json" alone is empty by now, and "." or ".." would name a directory; these take the fallback
  // name instead.
  if (base.empty() || base == "." || base == ".." || base == "/") base = "profile";
  return base + ".mrf";
}

// stop_ is null until Create has run once, hence the test. Tasks hold their own reference to the
// signal, so they can still read it after the screen is gone.
MaterialProfileOptions::~MaterialProfileOptions() {
  if (stop_) stop_->Fire();
}

void MaterialProfileOptions::OnScreenExit() {
  if (stop_) stop_->Fire();
  // Follow-ups already queued capture `this` and would act for a screen the user has left, for
  // example by opening another one; they are dropped along with the signal.
  later_->Clear();
}

// May run many times on one object, so the state of the previous visit is replaced here. The file,
// the channel and the signal must be set before FetchData, which copies them into its task.
g::ElementPtr MaterialProfileOptions::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex,
                                             const std::any& data) {
  SM.SetDashboardActive(true);
  MaterialProfileOptionsRequest req;
  if (const auto* r = DataAs<MaterialProfileOptionsRequest>(data)) {
    req = *r;
  } else {
    log::Line("[mpo] you've got some bad data");
    // The request for the selector does not end this call: a window still has to be returned, so
    // the rest runs with an empty request.
    SM.RequestScreen(si::kMaterialProfilesSelector, {});
  }
  stringInput_ = std::make_unique<widgets::input::InputString>();
  partitionSelector_ = std::make_unique<widgets::partition_selector::PartitionSelector>();
  prevScreen_ = si::kMaterialProfilesSelector;
  theme_ = theme;
  file_ = req.File;
  profile_.reset();
  // A fresh channel for each visit: a task left over from an earlier one still holds the old
  // channel, so its data can't show up in this list. The capacity of one is enough for a single
  // bundle per read.
  profileUpdateChan_ = std::make_shared<common::Channel<AllNeededDataForOptions>>(1);
  // The old signal stops the tasks of the previous visit. The new tasks need a signal of their
  // own, because the fired one would stop them at once.
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<common::Signal>();
  later_->Clear();
  FetchData();
  // The list starts out without the action rows; Update fills it when the data arrives.
  scroll_ = NewList();
  auto back = BackButton(theme, [this] {
    SM.RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{file_, false});
  });
  return widgets::windows::CreateListWindow(file_.Name, {back}, nullptr, scroll_).window;
}

namespace {

// Binds the check to the real modules. It makes blocking requests, so it is called from tasks. The
// client is captured by value, which keeps the callback independent of the caller's variable.
common::Status DeletionCheck(const modules::fs_rw::DirEntry& file, const ToolList& tools,
                             const mp::MaterialProfilesApiClient& client) {
  return checkProfileDeletion(
      file, tools, [] { return modules::gcode_player::CreateGCodePlayerApiClient().GetStatus(); },
      [client](std::uint8_t tool) { return client.GetToolProfile(tool); });
}

// Adds the button and the separator below it as one unit, so the rows stay evenly divided whatever
// is appended next. The caller supplies the separator above the first row.
void AppendButton(g::ElementList& rows, const std::string& label, bool disabled, const Theme& theme,
                  std::function<void()> tap) {
  auto b = widgets::buttons::CreateFlatListButtonColored(label, theme.White, theme, [tap = std::move(tap)](g::Button&) {
    tap();
  });
  b->SetSize({100, 72});
  if (disabled) b->SetDisabled(true);
  rows.push_back(b);
  for (auto& e : widgets::separators::CreateListSeparator(theme)) rows.push_back(std::move(e));
}

}  // namespace

// Everything the list shows is read here, on the task: which nozzles use the profile and
// whether it may be renamed or deleted.
void MaterialProfileOptions::FetchData() {
  // The capture holds copies and shared pointers but not `this`, so the task never touches members
  // that Create or Update may be changing meanwhile.
  widgets::tasks::Start("material profile options", [sm = &SM, file = file_, prev = prevScreen_,
                                                     out = profileUpdateChan_, stop = stop_] {
    const mp::MaterialProfilesApiClient client = MaterialProfilesModule();
    auto profile = client.GetProfile(file.Path);
    modules::hw_interaction::HwInteractionApiClient hw;
    hw.Resolve();
    // A failed profile read is passed on as the error of the tools, so one branch below handles
    // both failures and the tools are not requested in vain.
    auto tools = profile ? hw.GetTools() : common::Result<ToolList>(std::unexpected(profile.error()));
    if (!tools) {
      // Without a profile or tools there is nothing to show, so the user goes back to the
      // selector, unless the screen has been left already: then the request would pull them away
      // from where they are now.
      if (!stop->Fired()) sm->RequestScreen(prev, {});
      return;
    }
    AllNeededDataForOptions data{std::move(*profile), std::move(*tools), {}, std::nullopt};
    for (std::size_t k = 0; k < data.Tools.size(); ++k) {
      auto assigned = client.GetToolProfile(static_cast<std::uint8_t>(k));
      // A failed request counts as "not used" here, which leaves the nozzle's button enabled. The
      // deletion check below is stricter and turns such a failure into a lock while a print runs.
      data.UsedBy.push_back(assigned && assigned->path == file.Path);
    }
    // The whole error is kept, though the buttons only ask whether there is one.
    if (auto st = DeletionCheck(file, data.Tools, client); !st) data.Locked = st.error();
    // The send is retried in short waits so that a full channel can't hold the task forever: once
    // the signal fires, the loop ends within about 100 ms.
    while (!stop->Fired() && !out->SendFor(data, 100ms)) {
    }
  });
}

// The drive chooser comes first, then the name editor, then the queued follow-ups and the list.
// While one of the first two has the screen, the method returns early and the later steps wait.
void MaterialProfileOptions::Update(double dt, Point2D size, const g::ElementList& children) {
  if (partitionSelector_ && partitionSelector_->ShouldServeRequest()) {
    partitionSelector_->Update(dt, size, children);
    if (partitionSelector_->HasStarted()) return;
    // Asked a second time because the Update call above may have dealt with the request. The
    // chooser is started on the second child, so at least two must exist.
    if (partitionSelector_->ShouldServeRequest() && children.size() > 1) {
      partitionSelector_->Start(children[1], SM.Glimra, theme_);
      return;
    }
  }
  if (ServeEditor(stringInput_.get(), SM, dt, size, children, theme_)) return;
  // Follow-ups of finished tasks run here, between frames' other work, which is why they may use
  // the members and open dialogs without a lock.
  later_->Run();
  if (!profileUpdateChan_ || !scroll_) return;
  auto data = profileUpdateChan_->TryRecv();
  if (!data) return;
  // Copying and renaming work from this copy and do nothing while it is missing. It is set
  // together with the rows that offer them.
  profile_ = data->Profile.profile;
  g::ElementList rows = widgets::separators::CreateListSeparator(theme_);
  for (auto& e : createToolSelectors(*data)) rows.push_back(std::move(e));
  for (auto& e : createManagementButtons(*data)) rows.push_back(std::move(e));
  // The rows are built completely before the swap, so the list never shows a half-filled state.
  ReplaceRows(*scroll_, std::move(rows));
}

void MaterialProfileOptions::assignTo(std::vector<std::uint8_t> tools) {
  OnTaskThen<bool>(
      "profile assign", stop_, later_,
      [path = file_.Path, tools] {
        const auto client = MaterialProfilesModule();
        for (auto tool : tools) {
          // A nozzle that fails is logged and the loop goes on, so one failure does not keep the
          // others from being assigned.
          if (auto st = client.SetToolProfile(path, tool); !st) log::Line(st.error().Message());
        }
        return true;
      },
      [this](bool) { FetchData(); });
}

// A button is disabled when its assignment exists already. With UsedBy {true, false}, nozzle 1 is
// disabled while nozzle 2 and the button for all stay enabled. Labels count from one, the tool
// number passed on from zero.
g::ElementList MaterialProfileOptions::createToolSelectors(const AllNeededDataForOptions& data) {
  g::ElementList rows;
  bool all_assigned = true;
  std::vector<std::uint8_t> all;
  for (std::size_t k = 0; k < data.Tools.size(); ++k) {
    const auto tool = static_cast<std::uint8_t>(k);
    const bool uses = k < data.UsedBy.size() && data.UsedBy[k];
    all_assigned = all_assigned && uses;
    all.push_back(tool);
    AppendButton(rows, "Выбрать для сопла " + std::to_string(k + 1), uses, theme_, [this, tool] { assignTo({tool}); });
  }
  // With a single nozzle this would repeat the button above it.
  if (data.Tools.size() > 1) {
    AppendButton(rows, "Выбрать для всех сопел", all_assigned, theme_, [this, all] { assignTo(all); });
  }
  return rows;
}

g::ElementList MaterialProfileOptions::createManagementButtons(const AllNeededDataForOptions& data) {
  g::ElementList rows;
  const bool locked = data.Locked.has_value();
  // Copied because the taps come long after `data`, a local of Update, is gone; the callbacks
  // below capture the copy by value.
  const ToolList tools = data.Tools;
  AppendButton(rows, "Сохранить в файл", false, theme_, [this] {
    partitionSelector_->Request("Выбор накопителя");
    // The empty name lets the export choose its own; overwrite starts as false, so an existing
    // file leads to a question first.
    partitionSelector_->OnPartitionSelectedCallback([this](const std::string& mount) { exportTo(mount, "", false); });
  });
  AppendButton(rows, "Копировать", false, theme_, [this] { copy(); });
  AppendButton(rows, "Переименовать", locked, theme_, [this, tools] {
    requestName(file_.Name, [this, tools](const std::string& name) { rename(name, tools, false); });
  });
  AppendButton(rows, "Удалить", locked, theme_, [this, tools] {
    AskThen(SM, {"Сообщение", "Вы уверены?", "", {"Нет", "Да"}, nullptr}, stop_, later_, [this, tools](int pressed) {
      // The number is the index into the buttons "Нет" and "Да", so 1 is consent and any other
      // value leaves the profile alone.
      if (pressed == 1) remove(tools);
    });
  });
  return rows;
}

namespace {

// The name without a ".mrf" ending, compared without regard to case.
std::string WithoutMrf(const std::string& name) {
  return EndsWithNoCase(name, ".mrf") ? name.substr(0, name.size() - 4) : name;
}

// Whether two file names of a drive name one file: drives are mostly FAT, which keeps
// the case of a name but does not tell names apart by it.
bool SameDriveName(const std::string& a, const std::string& b) {
  // Comparing the sizes first also keeps std::equal from reading past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void MaterialProfileOptions::exportTo(const std::string& mount, const std::string& name, bool overwrite) {
  // An empty name is allowed here, meaning that none was typed; a typed one must not lead out of
  // the backup folder.
  if (!name.empty() && !ValidProfileName(name)) {
    return NotifyOk(SM, kError, kExportFailed, kNameWithoutSeparators);
  }
  struct taken {
    std::string file;      // the file name the drive holds already
    std::string proposal;  // a free one, without its ending
  };
  // The export and the save run on a task and tell their outcome from there; a file of the
  // name on the drive is only replaced once the user said so.
  OnTaskThen<std::optional<taken>>(
      "profile export", stop_, later_,
      [sm = &SM, file = file_, mount, name, overwrite]() -> std::optional<taken> {
        auto exported = MaterialProfilesModule().ExportProfile(file.Path);
        if (!exported) {
          GUI_LOGF("profile export failed: %v", exported.error());
          NotifyOk(*sm, kError, kExportFailed, errorNoticeText(exported.error(), kExportFailedText));
          return std::nullopt;
        }
        const std::string file_name =
            exportFileName(!name.empty() ? name : exported->name.empty() ? file.Name : exported->name);
        const std::string folder = paths::Clean(paths::Join(mount, "profiles_backup"));
        const std::string target = paths::Clean(paths::Join(folder, file_name));
        const modules::fs_rw::FsReaderApiClient fs{modframe::ResolveModule("fs-rw")};
        // After the user has agreed to replace the file, the listing is skipped; otherwise the
        // same question would come back endlessly.
        if (!overwrite) {
          // A folder that is not there yet lists nothing.
          auto listed = fs.ListDir(folder);
          if (!listed) {
            GUI_LOGF("profile export to %s failed: %v", target, listed.error());
            NotifyOk(*sm, kError, kExportFailed, errorNoticeText(listed.error(), kExportFailedText));
            return std::nullopt;
          }
          std::vector<modules::fs_rw::DirEntry> stems;
          bool held = false;
          for (auto e : *listed) {
            // The full name is compared before the ending is cut off, since only a file with the
            // same ending is in the way. The cut names serve for the proposal: with "ABS.mrf" and
            // "ABS (1).mrf" on the drive, "ABS" is proposed as "ABS (2)", and the next round adds
            // ".mrf" again.
            held = held || SameDriveName(e.Name, file_name);
            e.Name = WithoutMrf(e.Name);
            stems.push_back(std::move(e));
          }
          if (held) return taken{file_name, nextMaterialProfileCopyName(WithoutMrf(file_name), stems)};
        }
        if (auto st = fs.SaveFile(target, exported->data); !st) {
          GUI_LOGF("profile export to %s failed: %v", target, st.error());
          NotifyOk(*sm, kError, kExportFailed, errorNoticeText(st.error(), kExportFailedText));
          return std::nullopt;
        }
        NotifyOk(*sm, "Сообщение", "Профиль сохранен", target);
        return std::nullopt;
      },
      [this, mount](std::optional<taken> held) {
        // An empty value covers success as well as failure; the task has already shown a notice
        // for either.
        if (!held) return;
        AskReplaceOrRename(
            SM, held->file, held->proposal, true, stop_, later_,
            [this](const std::string& start, auto done) { requestName(start, std::move(done)); },
            [this, mount, file = held->file](const std::string& n, bool replace) {
              // Replacing uses the exact file name the question was about. A new name goes in with
              // overwrite false, so it is checked against the drive again and may lead to another
              // question.
              exportTo(mount, replace ? file : n, replace);
            });
      });
}

void MaterialProfileOptions::requestName(const std::string& start, std::function<void(const std::string&)> done) {
  // A new editor for each request, so no text or callback of an earlier one is left. Pointers to
  // the previous editor are invalid from here on. Update starts it in a later call.
  stringInput_ = std::make_unique<widgets::input::InputString>();
  stringInput_->Request("Введите название профиля", start, true);
  stringInput_->OnInputFinishCallback(std::move(done));
}

void MaterialProfileOptions::openProfile(const std::string& name, const std::string& path) {
  // The entry is put together by hand from the path the module returned, which saves listing the
  // profiles again.
  modules::fs_rw::DirEntry f;
  f.Name = name;
  f.Path = path;
  f.IsFile = true;
  SM.RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{f, false});
}

namespace {

// A rename or a delete that did not go through: the notice's subtitle and its text.
struct refusal {
  std::string subtitle;
  std::string text;
};

// The refusal for `err`: its text for the notice, the whole error in the log.
refusal Refused(std::string subtitle, const common::Error& err) {
  // The subtitle is logged before it is moved into the result below.
  GUI_LOGF("%s: %v", subtitle, err);
  std::string text = errorNoticeText(err, notifications::kTryAgainText);
  return refusal{std::move(subtitle), std::move(text)};
}

}  // namespace

void MaterialProfileOptions::copy() {
  OnTaskThen<common::Result<std::vector<modules::fs_rw::DirEntry>>>(
      "profile list", stop_, later_, [] { return MaterialProfilesModule().ListAllMaterials(); },
      [this](common::Result<std::vector<modules::fs_rw::DirEntry>> listing) {
        if (!listing) return log::Line(listing.error().Message());
        // The proposal is the first step only; the typed name is checked again when it is saved.
        // For "ABS" next to "ABS (1)" the editor opens with "ABS (2)".
        requestName(nextMaterialProfileCopyName(file_.Name, *listing),
                    [this](const std::string& name) { saveProfileCopy(name, false); });
      });
}

void MaterialProfileOptions::saveProfileCopy(const std::string& name, bool overwrite) {
  // The editor has closed by now: a copy that is not stored says why.
  if (!ValidProfileName(name)) {
    log::Line("invalid material profile name");
    return NotifyOk(SM, kError, kCannotCreate, kNameWithoutSeparators);
  }
  if (!profile_) return;
  // The listing and the save run on a task; the question or the next screen follows here.
  OnTaskThen<profileSaveOutcome>(
      "profile copy", stop_, later_,
      [name, overwrite, profile = *profile_] { return saveProfileNamed(name, profile, overwrite); },
      [this, name](profileSaveOutcome out) {
        // Three outcomes, tested in this order: a failure with its reason, a name that is taken
        // with a free one proposed, or a stored copy with its path.
        if (out.failure) {
          const refusal r = Refused(kCannotCreate, *out.failure);
          return NotifyOk(SM, kError, r.subtitle, r.text);
        }
        if (out.proposal) {
          AskReplaceOrRename(
              SM, name, *out.proposal, out.replaceable, stop_, later_,
              [this](const std::string& start, auto done) { requestName(start, std::move(done)); },
              [this](const std::string& n, bool replace) { saveProfileCopy(n, replace); });
          return;
        }
        openProfile(name, out.path);
      });
}

void MaterialProfileOptions::rename(const std::string& name, const ToolList& tools, bool overwrite) {
  if (!profile_) return;
  // The name as it was: nothing to do.
  if (name == file_.Name) return;
  struct outcome {
    std::optional<refusal> refused;
    std::optional<std::string> proposal;  // the name is another profile's
    bool replaceable = true;
    std::string path;
  };
  OnTaskThen<outcome>(
      "profile rename", stop_, later_,
      [file = file_, tools, name, profile = *profile_, overwrite] {
        const auto client = MaterialProfilesModule();
        outcome out;
        // Checked again although the button was enabled: a print may have started, or a nozzle
        // been assigned, since the list was read. This happens before anything is stored, so a
        // refusal leaves no second file behind.
        if (auto st = DeletionCheck(file, tools, client); !st) {
          out.refused = Refused(kDeleteRefused, st.error());
          return out;
        }
        if (!overwrite) {
          auto listing = client.ListAllMaterials();
          if (!listing) {
            out.refused = Refused(kCannotCreate, listing.error());
            return out;
          }
          if (const auto holder = mp::NameHolder(*listing, name, file.Path)) {
            out.proposal = nextMaterialProfileCopyName(name, *listing);
            // A read-only holder can't be replaced, so the question is told to offer no
            // replacement.
            out.replaceable = !holder->ReadOnly;
            return out;
          }
        }
        std::vector<std::uint8_t> ids;
        // The ids the modules use are collected here, so that the nozzles on the old file can be
        // found and moved along.
        for (const auto& tool : tools) ids.push_back(static_cast<std::uint8_t>(tool.Id));
        // The same rename as the slicer link's: the nozzles move to the new file before
        // the old one goes, and nothing goes when both names lead to one file.
        const mp::RenameOutcome renamed =
            mp::RenameProfile(client, file.Path, profile, name,
                              mp::ToolsUsing(client, file.Path, ids, [](std::uint8_t, const common::Error& why) {
                                log::Line(why.Message());
                              }));
        // The step tells which notice fits: at kCreate the new file was not made, while at a later
        // step that failed the old file is still there.
        if (renamed.step == mp::RenameStep::kCreate) {
          out.refused = Refused(kCannotCreate, *renamed.error);
        } else if (renamed.step != mp::RenameStep::kDone) {
          out.refused = Refused(kOldFileStays, *renamed.error);
        }
        out.path = renamed.stored.path;
        return out;
      },
      [this, name, tools](outcome out) {
        if (out.refused) return NotifyOk(SM, kError, out.refused->subtitle, out.refused->text);
        if (out.proposal) {
          AskReplaceOrRename(
              SM, name, *out.proposal, out.replaceable, stop_, later_,
              [this](const std::string& start, auto done) { requestName(start, std::move(done)); },
              [this, tools](const std::string& n, bool replace) { rename(n, tools, replace); });
          return;
        }
        openProfile(name, out.path);
      });
}

// Like rename, it checks again on the task before deleting. The two failures get different
// subtitles, so the user can tell a refused deletion from one that was tried and failed.
void MaterialProfileOptions::remove(const ToolList& tools) {
  OnTaskThen<std::optional<refusal>>(
      "profile delete", stop_, later_,
      [file = file_, tools]() -> std::optional<refusal> {
        const auto client = MaterialProfilesModule();
        if (auto st = DeletionCheck(file, tools, client); !st) return Refused(kDeleteRefused, st.error());
        if (auto st = client.DeleteProfile(file.Path); !st) return Refused(kOldFileStays, st.error());
        return std::nullopt;
      },
      [this](std::optional<refusal> refused) {
        if (refused) return NotifyOk(SM, kError, refused->subtitle, refused->text);
        // The file is gone, so the way on is the selector and not this profile's preview.
        SM.RequestScreen(si::kMaterialProfilesSelector, {});
      });
}

}  // namespace varnod::gui::screens
