// What the editors' tests share: a toolkit root whose second element is the screen an
// editor covers, and the owner's per-frame step.
#pragma once

#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/widgets/input/input.h"

namespace varnod::gui::widgets::input {

class EditorTest : public glimra::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    screen_ = glimra::NewSeparator({}, {800, 480});
    glim_.Elements = {glimra::NewSeparator({}, {}), screen_};
  }
  void Frame(Input& editor) { Serve(editor, 0.016, {800, 480}, glim_.Elements, &glim_, th_); }
  bool ScreenShown() const { return glim_.Elements[1] == screen_; }

  glimra::Glimra glim_;
  glimra::ElementPtr screen_;
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

}  // namespace varnod::gui::widgets::input
