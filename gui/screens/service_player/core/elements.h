// The pieces the player's windows build their pages from: the drawn label of a form
// button, the two text elements, the description cell (picture or text), the row of form
// buttons and the thin horizontal progress bar. Render thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

// The label without surrounding white space; "<home>" and "<house>" (the leaving buttons
// that show no text) give the empty text. The button keeps its id.
std::string toDisplayLabel(std::string_view label);

// Word-wrapped text, left and top aligned.
std::shared_ptr<glimra::Text> serviceText(std::string value, theme::Color color, const glimra::TextPreset& preset);
// One line per line of the value, each cut with an ellipsis; top aligned.
std::shared_ptr<glimra::Text> serviceLabel(std::string value, theme::Color color, const glimra::TextPreset& preset,
                                           glimra::HorizontalTextAlign alignment);

// The picture in the widget data's "image" (standard Base64 of an encoded image); none
// for an empty or missing text, a Base64 error or bytes that do not decode (the toolkit
// logs that).
std::shared_ptr<glimra::GImage> parseWidgetImage(const WidgetDataMap& data);

// The picture of the widget data when it has one, else the description as text (the
// theme's Back colour, "List 2").
glimra::ElementPtr buildDescriptionSlot(const theme::Theme& theme, const std::string& description,
                                        const WidgetDataMap& data);

// The form's buttons side by side with 32 px between them, each one share wide; an empty
// separator for none. With `first_as_option` the first is an option button, the others
// primary. A tap calls `on_press` with the button's record; `Disabled` disables it.
glimra::ElementPtr BuildButtonsRow(const theme::Theme& theme, const std::vector<Button>& buttons,
                                   std::function<void(const Button&)> on_press, bool first_as_option);

// A 4 px bar across its cell: the done part in Accent, the rest in Disabled. Both parts
// keep a sliver (share 0.001) so an empty bar still shows its start and a full one its
// end.
class HorizontalProgressBar {
 public:
  HorizontalProgressBar(const theme::Theme& theme, double pct);

  // The bar's root (a centring layout around the grid).
  glimra::ElementPtr Root() const { return root_; }
  // The inner grid whose two column shares draw the bar.
  const std::shared_ptr<glimra::GridLayout>& Grid() const { return grid_; }
  // ClampProgress(pct) as the done share.
  void SetProgress(double pct);

 private:
  std::shared_ptr<glimra::CenterLayout> root_;
  std::shared_ptr<glimra::GridLayout> grid_;
};

std::unique_ptr<HorizontalProgressBar> NewHorizontalProgressBar(const theme::Theme& theme, double pct);

// Form button i as an option or a primary button with its drawn label, disabled when the
// form says so, calling `tap`; an empty place when the form has no such button.
glimra::ElementPtr FormButtonAt(const theme::Theme& theme, const std::vector<Button>& buttons, std::size_t i,
                                bool option, std::function<void()> tap);
// A tap that sends form button i through the player; none when the form has no button i.
std::function<void()> SendButton(const Callbacks& callbacks, const Snapshot& snapshot, std::size_t i);

// The information page of the temperature, distance and measurement pages: the title, the
// bar at `pct`, and a grid of three columns (the 36 px middle one a divider) and five rows:
// the subtitle; `right` over the first three rows; the description slot in the third row,
// over the fourth too when `description_rows` is 2; `bottom_left` and `bottom_right` last.
struct InformationPage {
  glimra::ElementPtr root;
  std::unique_ptr<HorizontalProgressBar> bar;
};
InformationPage BuildInformationPage(const theme::Theme& theme, const Snapshot& snapshot, double pct,
                                     glimra::ElementPtr right, glimra::ElementPtr bottom_left,
                                     glimra::ElementPtr bottom_right, int description_rows);

}  // namespace varnod::gui::screens::service_player
