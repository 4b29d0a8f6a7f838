// The material-profile screens: screen 10 lists every profile with the nozzles that use
// it, screen 11 shows one profile row by row and edits a user profile's values in place
// (or previews a profile still to be imported, and saves it under a chosen name).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/common.h"
#include "gui/screens/screen.h"
#include "gui/widgets/input/input.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/api_client/renaming.h"

namespace varnod::gui::screens {

// The data of screen 11: the profile file, and whether it is still outside the profile
// store (a file of a USB drive or a profile fetched from the cloud library).
struct MaterialProfilePreviewRequest {
  modules::fs_rw::DirEntry File;
  bool Import = false;
};

// The data of screen 12.
struct MaterialProfileOptionsRequest {
  modules::fs_rw::DirEntry File;
};

// The name proposed for a copy of `name`, the same rule as the slicer link's.
using modules::material_profiles::nextMaterialProfileCopyName;

// The profile module's client, looked up now. Tasks only.
modules::material_profiles::MaterialProfilesApiClient MaterialProfilesModule();

// Saving a profile under a name, as the copy, the rename-free import and their "replace"
// answers do it: the stored profile's path; or, when the name is taken and `overwrite` is
// not set, the free copy name to offer and whether the holder may be replaced (a built-in
// profile may not: storing over its name would only add a second profile of that name);
// or the failure. Tasks only.
struct profileSaveOutcome {
  std::optional<common::Error> failure;
  std::optional<std::string> proposal;
  bool replaceable = true;
  std::string path;
};
profileSaveOutcome saveProfileNamed(const std::string& name, const modules::material_profiles::Profile& profile,
                                    bool overwrite);

// The question every path that stores a profile by name asks when the name is taken:
// "Переименовать" asks for another name through `askName` (starting from `proposal`) and
// saves under it, "Заменить" saves under `name` over the stored profile; `save` takes the
// name and whether to replace. Without `replaceable` only "Переименовать" is offered.
// Render thread.
using NameAsker = std::function<void(const std::string& start, std::function<void(const std::string&)> done)>;
void AskReplaceOrRename(ScreenManager& sm, const std::string& name, const std::string& proposal, bool replaceable,
                        const std::shared_ptr<common::Signal>& stop, const std::shared_ptr<RenderQueue>& later,
                        NameAsker askName, std::function<void(const std::string&, bool)> save);

// The saves of edited profiles, one after another, each with every edit made so far. They
// belong to the task that saves, not to the screen: edits still on their way when the
// user leaves the screen are saved all the same.
class ProfileEditSaves : public std::enable_shared_from_this<ProfileEditSaves> {
 public:
  // Hears the outcome for a path once no later save of that path waits (on the saving task).
  using Done = std::function<void(const std::string& path, const common::Status& saved)>;
  // Stores `profile` at `path` after the saves before it; a save of that path still
  // waiting gives way to this one, which holds its edits too. Any thread.
  void Save(const std::string& path, const modules::material_profiles::Profile& profile, Done done);
  // Whether a save of `path` waits or runs: what is stored there is about to change.
  bool Pending(const std::string& path) const;

 private:
  void run();

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, modules::material_profiles::Profile>> waiting_;
  std::string saving_;  // the path being saved, "" when none
  bool running_ = false;
  Done done_;
};

class MaterialProfilesSelector : public Screen {
 public:
  explicit MaterialProfilesSelector(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }

 private:
  void requestContent(std::shared_ptr<common::Channel<glimra::ElementList>> out,
                      const modules::material_profiles::MaterialProfilesApiClient& client, const Theme& theme);
  void appendProfileFile(glimra::ElementList& list, const modules::fs_rw::DirEntry& entry, const Theme& theme);
  void updateContent(glimra::ElementList list);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<common::Channel<glimra::ElementList>> updateContentChan_;
  double currentScrollPos_ = 0;
  bool needsScrollPosRestore_ = false;
};

// The badge of the nozzles that use a profile: a 60 x 30 accent button ending 56 px before
// the row's right edge.
glimra::ElementPtr createToolSelectorLabel(const std::string& label, const Theme& theme);

// One row of screen 11.
struct MaterialProfileKey {
  std::string ProfileKey;
  std::string Localization;
  std::string Unit;  // "choice" marks a choice row
  // The row's fast-edit step; `StepIsInt` says which kind it is (none without a step).
  std::optional<double> FastEditStep;
  bool StepIsInt = false;
  std::vector<std::string> ChoiceOptions;
};
const std::vector<MaterialProfileKey>& MaterialProfileKeys();

struct Choice {
  int Value = 0;
  std::vector<std::string> Options;
};
// What a row holds: integer, double or choice values.
using ProfileValue = std::variant<std::int64_t, double, Choice>;

// The row's value of a profile as JSON (the member map): none for a key the map lacks.
std::optional<ProfileValue> RowValue(const MaterialProfileKey& key, const common::Json& profile);
// Its shown text: a choice's option (or its index beyond the options), else the shortest
// decimal form.
std::string RowText(const ProfileValue& value);
// The editor's step for a value of that kind: the row's step when the kinds agree, else 10.
double EditorStep(const MaterialProfileKey& key, bool integer_value);
// The profile with one member changed; the member stays unchanged where the value does
// not fit it.
modules::material_profiles::Profile WithValue(const modules::material_profiles::Profile& profile,
                                              const std::string& key, const common::Json& value);
// A name that can be a profile's file name: not empty, ".", "..", nor holding a separator.
bool ValidProfileName(const std::string& name);

class MaterialProfilePreview : public Screen, public ScreenWithExit {
 public:
  explicit MaterialProfilePreview(ScreenManager& sm) : SM(sm) {}
  ~MaterialProfilePreview() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // The row tap of a key (render thread).
  void tapRow(const MaterialProfileKey& key, const ProfileValue& value);
  // The "Сохранить" tap of import mode.
  void saveImported();
  void saveImportedProfileAs(const std::string& name, const modules::material_profiles::Profile& profile,
                             bool overwrite);

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  widgets::input::Input* Editor() const { return input_.get(); }
  ScreenIndex PrevScreen() const { return prevScreen_; }
  bool Importing() const { return importing_; }
  const std::shared_ptr<glimra::Button>& OptionButton() const { return optionButton_; }

 private:
  struct ProfileData {
    modules::material_profiles::ProfileWithAdditionalData Profile;
    modules::material_profiles::FieldValidationLimits Limits;
    std::uint64_t Edits = 0;  // the edits made when the load began
  };
  void FetchData();
  void showProfile(const ProfileData& data);
  void showRows(const modules::material_profiles::Profile& profile);
  void requestInput(const MaterialProfileKey& key, const ProfileValue& value);
  // Changes one value of the profile as it stands and saves it.
  void updateValue(const std::string& key, const common::Json& value);
  // The copy of a built-in profile under a name, asking before it replaces a profile.
  void saveBuiltInCopyAs(const std::string& name, const modules::material_profiles::Profile& profile,
                         bool overwrite);
  void armNameEditor(const std::string& start, std::function<void(const std::string&)> done);
  void keepScrollPosition();
  void openStored(const std::string& name, const std::string& path);

  ScreenManager& SM;
  bool importing_ = false;
  std::optional<modules::material_profiles::Profile> importedProfile_;
  std::shared_ptr<glimra::Text> titleEl_, hintEl_;
  std::shared_ptr<glimra::Button> goBackButton_, optionButton_;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  double scrollProgress_ = 0;
  ScreenIndex prevScreen_ = 10;
  modules::fs_rw::DirEntry file_;
  std::shared_ptr<common::Channel<ProfileData>> profileUpdateChan_;
  modules::material_profiles::FieldValidationLimits limits_;
  std::unique_ptr<widgets::input::Input> input_;
  // Edits made on this screen (render thread only), and their saves.
  std::uint64_t edits_ = 0;
  std::shared_ptr<ProfileEditSaves> saves_ = std::make_shared<ProfileEditSaves>();
  std::shared_ptr<RenderQueue> later_ = std::make_shared<RenderQueue>();
  std::shared_ptr<common::Signal> stop_;
};

}  // namespace varnod::gui::screens
