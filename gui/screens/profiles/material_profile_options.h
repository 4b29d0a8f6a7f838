// Screen 12, the actions on one material profile: assign it to a nozzle or to all, save
// it as a profile file on a USB drive, copy, rename and delete it. A built-in profile, and
// while a print runs a profile that a nozzle uses, can be neither renamed nor deleted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/common.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen.h"
#include "gui/widgets/input/string_input.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/hw_interaction/models/models.h"

namespace varnod::gui::screens {

using ToolList = std::vector<modules::hw_interaction::PrinterToolResponse>;

// The deletion check: a built-in profile fails, so does one that a tool uses while a print
// runs; a request that fails fails the check with its error.
common::Status checkProfileDeletion(
    const modules::fs_rw::DirEntry& file, const ToolList& tools,
    const std::function<common::Result<modules::gcode_player::Status>()>& status,
    const std::function<common::Result<modules::material_profiles::ProfileWithAdditionalData>(std::uint8_t)>&
        tool_profile);

// The file name of an exported profile: the last element of `name` without a ".json"
// ending, with ".mrf" unless it already ends so ("profile.mrf" for nothing left).
std::string exportFileName(const std::string& name);

class MaterialProfileOptions : public Screen, public ScreenWithExit {
 public:
  explicit MaterialProfileOptions(ScreenManager& sm) : SM(sm) {}
  ~MaterialProfileOptions() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  widgets::input::InputString* NameEditor() const { return stringInput_.get(); }
  widgets::partition_selector::PartitionSelector* DriveChooser() const { return partitionSelector_.get(); }

  void saveProfileCopy(const std::string& name, bool overwrite);

 private:
  // What the list shows, read on a task: the profile, the tools, which of them use the
  // profile, and why it may be neither renamed nor deleted (none when it may).
  struct AllNeededDataForOptions {
    modules::material_profiles::ProfileWithAdditionalData Profile;
    ToolList Tools;
    std::vector<bool> UsedBy;
    std::optional<common::Error> Locked;
  };
  void FetchData();
  glimra::ElementList createToolSelectors(const AllNeededDataForOptions& data);
  glimra::ElementList createManagementButtons(const AllNeededDataForOptions& data);
  // Assigns the profile to the tools on a task, then reads the list again.
  void assignTo(std::vector<std::uint8_t> tools);
  void requestName(const std::string& start, std::function<void(const std::string&)> done);
  // Exports the profile into the drive's backup folder as `name` (the export's own name
  // when empty); a file of that name is replaced only with `overwrite`, else asked about.
  void exportTo(const std::string& mount, const std::string& name, bool overwrite);
  void copy();
  // Stores the profile under `name` and deletes the old file; a name another profile
  // holds is only taken over (`overwrite`) once the user said so.
  void rename(const std::string& name, const ToolList& tools, bool overwrite);
  void remove(const ToolList& tools);
  void openProfile(const std::string& name, const std::string& path);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  ScreenIndex prevScreen_ = 10;
  modules::fs_rw::DirEntry file_;
  std::optional<modules::material_profiles::Profile> profile_;
  std::shared_ptr<common::Channel<AllNeededDataForOptions>> profileUpdateChan_;
  std::unique_ptr<widgets::input::InputString> stringInput_;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> partitionSelector_;
  std::shared_ptr<RenderQueue> later_ = std::make_shared<RenderQueue>();
  std::shared_ptr<common::Signal> stop_;
};

}  // namespace varnod::gui::screens
