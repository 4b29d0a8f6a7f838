/*
 * Builds the gallery page as one list of root elements with fixed places on an 800 by 480 screen.
 * BuildPage takes its colours from the theme, makes text and buttons through two helpers, draws
 * and encodes two small pictures in memory, and hands the list to the caller. The text styles are
 * static and outlive every page. Each button owns a copy of the click log and reports its name
 * through it.
 */
#include "tools/gallery/page.h"

#include <cmath>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/fonts/fonts.h"
#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/pull_down.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/image_utils/image_utils.h"

namespace varnod::tools::gallery {
namespace {

namespace g = gui::glimra;
using g::Color;
using g::Point2D;

// The weight does not choose the font: the caller has to pass a matching pair, such as 300 with
// the light face.
g::TextPreset Preset(const char* name, std::span<const std::uint8_t> font, int weight, int size,
                     bool underline = false) {
  g::TextPreset p;
  p.Name = name;
  p.FontFamily = "Roboto";
  p.FontWeight = weight;
  p.Font = font;
  p.SizePx = size;
  p.Underline = underline;
  return p;
}

// The styles live as long as the program: text elements keep pointers to them.
const g::TextPreset& Header() {
  static const g::TextPreset p = Preset("Header", gui::glimra::fonts::RobotoLight(), 300, 36);
  return p;
}
const g::TextPreset& ButtonStyle() {
  static const g::TextPreset p = Preset("Button", gui::glimra::fonts::RobotoRegular(), 400, 22);
  return p;
}
const g::TextPreset& List2() {
  static const g::TextPreset p = Preset("List 2", gui::glimra::fonts::RobotoRegular(), 400, 19);
  return p;
}
const g::TextPreset& List3() {
  static const g::TextPreset p = Preset("List 3", gui::glimra::fonts::RobotoMedium(), 500, 17);
  return p;
}
const g::TextPreset& List3Underlined() {
  static const g::TextPreset p = Preset("List 3 (underlined)", gui::glimra::fonts::RobotoMedium(), 500, 17, true);
  return p;
}
const g::TextPreset& IconText() {
  static const g::TextPreset p = Preset("IconText", gui::glimra::fonts::RobotoBlack(), 900, 26);
  return p;
}

// Stores the address of `preset`, so it must not be a temporary. Text is centred vertically in its
// box, and a line that is too long gets an ellipsis unless another mode is passed.
std::shared_ptr<g::Text> Label(std::string value, const g::TextPreset& preset, Color color, Point2D pos, Point2D size,
                               g::HorizontalTextAlign h = g::AlignLeft, g::TextFitMode mode = g::TextFitEllipsis) {
  auto t = std::make_shared<g::Text>();
  t->Value = std::move(value);
  t->Preset = &preset;
  t->Color_ = color;
  t->Position = pos;
  t->Size = size;
  t->Horizontal = h;
  t->Vertical = g::AlignMiddle;
  t->SetFitMode(mode);
  return t;
}

// `name` is what the log receives and `label` is what the user sees. The label gets the same
// position and size as the button, so its centred text sits in the middle of it.
std::shared_ptr<g::Button> MakeButton(const std::string& name, const std::string& label, Color color, Color text,
                                      Point2D pos, Point2D size, double radius, const ClickLog& log) {
  auto b = std::make_shared<g::Button>();
  b->Position = pos;
  b->Size = size;
  b->Color_ = color;
  b->CornerRadius = radius;
  b->Element_ = Label(label, ButtonStyle(), text, pos, size, g::AlignCenter);
  // Captures copies, because the handler runs long after the caller's strings are gone.
  b->OnClickEvent = [name, log](g::Button&) { log(name); };
  return b;
}

// A round icon drawn in code: a white disc with a ring, tinted with the accent colour.
std::vector<std::uint8_t> IconPNG(Color tint) {
  gui::image_utils::NRGBA img(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The added 0.5 measures from the pixel's centre, which keeps the shape symmetric about 32.
      // On row 32, x = 31 lies 0.7 from the middle and is in the disc, x = 49 lies 17.5 away in
      // the clear gap, and x = 55 lies 23.5 away in the ring.
      const double d = std::hypot(x + 0.5 - 32, y + 0.5 - 32);
      std::uint8_t* p = img.At(x, y);
      const bool disc = d < 14 || (d > 20 && d < 28);
      // Every pixel is white and only alpha carries the shape, which leaves the colour to the tint
      // applied after encoding.
      p[0] = p[1] = p[2] = 255;
      p[3] = disc ? 255 : 0;
    }
  }
  auto bytes = gui::image_utils::EncodePNG(img).value();
  gui::image_utils::MultiplyByColor(&bytes, tint);
  return bytes;
}

// A small landscape picture with its own colours (not themed).
std::vector<std::uint8_t> PicturePNG() {
  gui::image_utils::NRGBA img(96, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      std::uint8_t* p = img.At(x, y);
      // y grows downwards, so the ground is below a wave between rows 34 and 46. At x = 0 the
      // limit is 40 and the ground starts at row 41.
      const bool ground = y > 40 + 6 * std::sin(x / 12.0);
      // The sums stay within a byte: y is at most 63, so the largest is 160 + 63 = 223.
      p[0] = ground ? 60 : static_cast<std::uint8_t>(120 + y);
      p[1] = ground ? static_cast<std::uint8_t>(140 + y) : static_cast<std::uint8_t>(160 + y);
      p[2] = ground ? 60 : 230;
      p[3] = 255;
    }
  }
  return gui::image_utils::EncodePNG(img).value();
}

}  // namespace

// Colours are copied while building, so a later change of `th` does not reach the page. `log` must
// hold a function, since calling an empty one throws at the first click.
Page BuildPage(const gui::theme::Theme& th, ClickLog log) {
  using namespace layout;
  Page page;
  auto background = std::make_shared<g::CenterLayout>();
  background->Size = {800, 480};
  background->Background = th.Darkness;
  page.roots.push_back(background);

  page.roots.push_back(Label("Glimra gallery", Header(), th.White, {20, 52}, {400, 48}));

  const Point2D bs{static_cast<double>(kButtonW), static_cast<double>(kButtonH)};
  auto primary = MakeButton("primary", "Primary", th.Accent, th.White, {kPrimaryX, kPrimaryY}, bs, 12, log);
  auto pressed = MakeButton("pressed", "Pressed", th.Pressed, th.White, {kPrimaryX + kButtonW + 10, kPrimaryY}, bs, 12, log);
  auto outline = MakeButton("outline", "Outline", th.Dark, th.Light, {kPrimaryX, kPrimaryY + kButtonH + 10}, bs, 30, log);
  outline->Border = g::ButtonBorder{3, th.Accent};
  auto disabled = MakeButton("disabled", "Disabled", th.Disabled, th.Dark,
                             {kPrimaryX + kButtonW + 10, kPrimaryY + kButtonH + 10}, bs, 0, log);
  disabled->Disabled = true;
  for (auto& b : {primary, pressed, outline, disabled}) page.roots.push_back(b);

  // Two button rows and their 10 pixel gap end at 110 + 130 = 240, so the text starts 20 pixels
  // lower, at 260.
  const double ty = kPrimaryY + 2 * kButtonH + 30;
  page.roots.push_back(Label("List 2 · Regular 19", List2(), th.Light, {20, ty}, {380, 26}));
  page.roots.push_back(Label("List 3 · Medium 17", List3(), th.Basic, {20, ty + 28}, {380, 24}));
  page.roots.push_back(Label("Underlined · Medium 17", List3Underlined(), th.Light, {20, ty + 54}, {380, 24}));
  page.roots.push_back(Label("A line much too long for its box is cut with an ellipsis at the end", List3(), th.Light,
                             {20, ty + 80}, {380, 24}));
  page.roots.push_back(Label("A marquee runs a long line back and forth when it does not fit its box", List2(),
                             th.CounterA, {20, ty + 108}, {250, 26}, g::AlignLeft, g::TextFitMarquee));

  // An image that could not be made is left out, and the rest of the page is still built.
  if (auto icon = g::newImage(IconPNG(th.Accent), true, 0, false)) {
    icon->SetPosition({290, ty + 100});
    icon->SetSize({48, 48});
    page.roots.push_back(icon);
  }
  if (auto picture = g::newImage(PicturePNG(), false, 0, false)) {
    picture->SetPosition({345, ty + 100});
    // 72 by 48 keeps the picture's 3:2 shape, and its right edge at 417 stays clear of the list at
    // 440.
    picture->SetSize({72, 48});
    page.roots.push_back(picture);
  }
  page.roots.push_back(Label("42", IconText(), th.CounterA, {20, 440}, {60, 32}));

  auto list = std::make_shared<g::ScrollElement>();
  list->Position = Point2D{static_cast<double>(kListX), static_cast<double>(kListY)};
  list->Size = Point2D{static_cast<double>(kListW), static_cast<double>(kListH)};
  list->Spacing = kRowSpacing;
  list->Background = th.Dark;
  g::ElementList rows;
  rows.reserve(kListRows);
  for (int i = 0; i < kListRows; ++i) {
    // Only the height is given; position and width stay zero in the button and in its label.
    auto row = MakeButton(common::Sprintf("row %d", i), common::Sprintf("Row %d", i), th.Counter, th.White, {},
                          {0, static_cast<double>(kRowH)}, 8, log);
    // The cast holds because MakeButton puts a Text in `Element_`. It must come before the margin
    // layout replaces that element below.
    auto text = std::static_pointer_cast<g::Text>(row->Element_);
    text->Horizontal = g::AlignLeft;
    row->Element_ = g::NewMarginLayout({text}, {0, 16});
    rows.push_back(row);
  }
  list->AddElements(rows);
  page.roots.push_back(list);

  auto pulley_label = Label("Pull down", List3(), th.Light, {}, {}, g::AlignCenter);
  auto menu_label = Label("The pull-down panel", Header(), th.White, {}, {}, g::AlignCenter);
  auto close = MakeButton("close panel", "Close", th.Accent, th.White, {}, {}, 12, log);
  auto grid = g::NewGridLayout({menu_label, close}, {-1}, {-1, 80});
  auto panel_body = g::NewMarginLayout({grid}, {80, 250});
  auto menu = g::NewPullDownMenu(th.Back.R, th.Back.G, th.Back.B, 255, {pulley_label}, {panel_body});
  // The strip is 28 pixels high and so ends above the page title, which starts at 52.
  menu->SetSize({800, 28});
  // The menu holds the panel, which holds the close button. A shared pointer in that button's
  // handler would close the circle and keep them all alive for good.
  std::weak_ptr<g::PullDownMenu> weak = menu;
  // Replaces the handler from MakeButton, so it has to log the click itself. If the menu is
  // already gone, the click is only logged.
  close->OnClickEvent = [weak, log](g::Button&) {
    log("close panel");
    if (auto m = weak.lock()) m->RequestClose();
  };
  page.roots.push_back(g::WithZ(menu, 100));
  return page;
}

}  // namespace varnod::tools::gallery
