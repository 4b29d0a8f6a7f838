// Bringing material profiles into the printer: screen 34 offers a profile file of a USB
// drive or the maker's cloud library; screen 41 browses the library one folder at a time
// and opens a picked profile in the preview, where the user saves it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/material_profiles/api_client/api_client.h"

namespace varnod::gui::screens {

class MaterialProfilesImport : public Screen {
 public:
  explicit MaterialProfilesImport(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}

 private:
  ScreenManager& SM;
};

// The description of a failed cloud request: the module's own message for a refusal
// (status 400..499), else the advice to check the connection.
std::string cloudErrorDescription(const common::Error& err);

class MaterialProfilesCloud : public Screen {
 public:
  explicit MaterialProfilesCloud(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  void goBack();
  void openDirEntry(const modules::material_profiles::CloudDirEntry& entry);
  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  bool Busy() const { return busy_; }

 private:
  struct cloudDirResult {
    std::optional<modules::material_profiles::CloudDir> dir;
    bool root = false;
    int request = 0;
    std::optional<common::Error> err;
  };
  struct cloudProfileResult {
    std::optional<modules::material_profiles::CloudProfile> profile;
    int request = 0;
    std::optional<common::Error> err;
  };
  void loadDir(const std::string& id);
  void openProfile(const std::string& id, const std::string& name);
  void renderDir();
  void showText(const std::string& text);
  void notifyError(const std::string& subtitle, const common::Error& err);
  std::string subtitle() const;

  ScreenManager& SM;
  // The profile module, found by the entry's first task.
  std::shared_ptr<widgets::tasks::KeptPort> materialsPort_ =
      std::make_shared<widgets::tasks::KeptPort>(modules::material_profiles::kName);
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<glimra::Text> hint_;
  std::shared_ptr<common::Channel<cloudDirResult>> dirUpdates_;
  std::shared_ptr<common::Channel<cloudProfileResult>> profileUpdates_;
  std::optional<modules::material_profiles::CloudDir> dir_;
  std::string rootID_;
  bool busy_ = false;
  int request_ = 0;
};

}  // namespace varnod::gui::screens
