/*
 * Builds ready-made touchscreen buttons from a few private helpers. A constructor makes the
 * content (a label, an image or a grid), wraps it in a margin, passes it to NewButton with a fill,
 * radius and click action, and then installs the delegates for press and disabled feedback where
 * the button has any. That feedback changes the fill, the border or the text colour. Delegates
 * capture colours by value when the button is built, so a later theme does not reach them, and
 * those that recolour text share ownership of it.
 */
#include "gui/widgets/buttons/buttons.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::buttons {
namespace {

namespace g = glimra;
using artwork::Icon;

using text::NewText;

void SetFill(g::Button& b, Color c) { b.UpdateColors(c.R, c.G, c.B, c.A); }

// Installs no feedback: callers add press and disabled delegates afterwards, and a null click
// gives a button without an action.
ButtonPtr NewButton(g::ElementPtr inner, Color fill, double radius, Click click) {
  auto b = std::make_shared<g::Button>();
  b->Element_ = std::move(inner);
  b->Color_ = fill;
  b->CornerRadius = radius;
  b->OnClickEvent = std::move(click);
  return b;
}

// The defaults suit a button caption, centred and cut with an ellipsis; rows pass their own
// alignment and fit.
std::shared_ptr<g::Text> Label(const std::string& label, const g::TextPreset& preset, Color color,
                               g::HorizontalTextAlign h = g::AlignCenter, g::TextFitMode fit = g::TextFitEllipsis) {
  return NewText(label, preset, color, h, g::AlignMiddle, fit);
}

// A key of the keyboards: a label in a 6 px margin on a filled rectangle.
ButtonPtr Key(const std::string& label, Theme th, Click click, double margin, double radius, Color normal,
              Color pressed, bool border) {
  // The margin depends on the caller: 0 for the special keys of the string keyboard, 6 for the
  // others.
  auto b = NewButton(g::NewMarginLayout({Label(label, text::Keyboard(), th.White)}, {margin}), normal, radius,
                     std::move(click));
  AttachPressFill(b, normal, pressed);
  if (border) b->Border = g::ButtonBorder{3, th.Basic};
  return b;
}

ButtonPtr EraserKey(ImageBytes icon, Theme th, Click click, double radius) {
  auto b = NewButton(g::NewMarginLayout({ThemedImage(icon)}, {6}), th.Counter, radius, std::move(click));
  AttachPressFill(b, th.Counter, th.Darkness);
  b->Border = g::ButtonBorder{3, th.Basic};
  return b;
}

// The dashboard tiles show an Accent border only while pressed.
void AttachPressBorder(const ButtonPtr& b, Color accent) {
  // Plain assignment replaces press delegates set before, unlike AttachPressFill, which chains
  // them. Release removes the border altogether, so a tile with a permanent border would lose it.
  b->OnPressStart = [accent](g::Button& self) { self.SetBorder(g::ButtonBorder{3, accent}); };
  b->OnPressEnd = [](g::Button& self) { self.SetBorder(std::nullopt); };
}

}  // namespace

std::shared_ptr<g::GImage> ThemedImage(ImageBytes bytes) {
  // Empty bytes mean that no icon was asked for, so they are not handed to the decoder.
  if (bytes.empty()) return nullptr;
  // The hue shift is read at the moment of this call.
  return g::newImage(bytes, false, theme::HueShift(), true);
}

void AttachPressFill(const ButtonPtr& button, Color normal, Color pressed) {
  if (!button) return;
  // The earlier delegates are copied into the new ones and run last. After two calls the first
  // pair of colours therefore wins on press and release, although the button starts with the
  // second normal fill. Delegates assigned after this call replace the chain.
  auto earlier_start = button->OnPressStart;
  auto earlier_end = button->OnPressEnd;
  button->OnPressStart = [pressed, earlier_start](g::Button& b) {
    SetFill(b, pressed);
    if (earlier_start) earlier_start(b);
  };
  button->OnPressEnd = [normal, earlier_end](g::Button& b) {
    SetFill(b, normal);
    if (earlier_end) earlier_end(b);
  };
  // Paints the resting fill now, so the button matches the release colour before its first press.
  SetFill(*button, normal);
}

ButtonPtr createPrimaryButtonWithInner(g::ElementPtr inner, Theme th, Click click) {
  auto b = NewButton(g::NewMarginLayout({std::move(inner)}, {6}), th.Accent, 8, std::move(click));
  AttachPressFill(b, th.Accent, th.Pressed);
  // Enabling goes back to Accent, the same resting fill that AttachPressFill restores on release;
  // the two have to stay equal.
  b->OnDisabled = [disabled = th.Disabled, accent = th.Accent](bool off, g::Button& self) {
    SetFill(self, off ? disabled : accent);
  };
  return b;
}

ButtonPtr CreatePrimaryElementButton(g::ElementPtr inner, Theme th, Click click) {
  return createPrimaryButtonWithInner(std::move(inner), th, std::move(click));
}

ButtonPtr CreatePrimaryButton(const std::string& label, Theme th, Click click) {
  return createPrimaryButtonWithInner(Label(label, text::ButtonText(), th.White), th, std::move(click));
}

ButtonPtr CreatePrimaryDisabled(const std::string& label, Theme th, Click click) {
  auto b = CreatePrimaryButton(label, th, std::move(click));
  // Runs after the constructor has installed OnDisabled, so the delegate is in place when the
  // state changes.
  b->SetDisabled(true);
  return b;
}

ButtonPtr CreatePrimaryIconButton(ImageBytes icon, double inner_margin, Theme th, Click click) {
  auto inner = g::NewMarginLayout({g::WithID(ThemedImage(icon), "icon")}, {inner_margin});
  return createPrimaryButtonWithInner(inner, th, std::move(click));
}

ButtonPtr CreateDarkDefaultSmallButton(const std::string& label, Theme th, Click click) {
  auto b = NewButton(g::NewMarginLayout({Label(label, text::InputName(), th.White)}, {6}), th.Counter, 8,
                     std::move(click));
  // Unlike most fills here, a press lightens this one in the stock theme: Counter is 70, 72, 84
  // and Disabled is 163, 165, 176.
  AttachPressFill(b, th.Counter, th.Disabled);
  return b;
}

ButtonPtr CreateKeyboardButton(const std::string& label, Theme th, Click click) {
  return Key(label, th, std::move(click), 6, 8, th.Basic, th.Counter, false);
}
ButtonPtr CreateStringKeyboardButton(const std::string& label, Theme th, Click click) {
  return Key(label, th, std::move(click), 6, 2, th.Basic, th.Counter, false);
}
// Special keys rest in Counter, the pressed colour of the ordinary keys, and carry a border to set
// them apart.
ButtonPtr CreateKeyboardSpecialButton(const std::string& label, Theme th, Click click) {
  return Key(label, th, std::move(click), 6, 8, th.Counter, th.Darkness, true);
}
ButtonPtr CreateStringSpecialButton(const std::string& label, Theme th, Click click) {
  return Key(label, th, std::move(click), 0, 2, th.Counter, th.Darkness, true);
}
ButtonPtr CreateKeyboardEraserButton(ImageBytes icon, Theme th, Click click) {
  return EraserKey(icon, th, std::move(click), 8);
}
ButtonPtr CreateStringKeyboardEraserButton(ImageBytes icon, Theme th, Click click) {
  return EraserKey(icon, th, std::move(click), 4);
}

ButtonPtr CreateOptionButton(const std::string& label, Theme th, Click click) {
  auto text = Label(label, text::ButtonText(), th.Darkness, g::AlignCenter, g::TextFitWrap);
  auto b = NewButton(g::NewMarginLayout({text}, {6}), th.White, 8, std::move(click));
  b->Border = g::ButtonBorder{3, th.Darkness};
  // Label and border change together while the fill stays White. The three delegates hold copies
  // of paint, and these copies share the one text element.
  auto paint = [text](g::Button& self, Color c) {
    text->SetColor(c);
    self.SetBorder(g::ButtonBorder{3, c});
  };
  b->OnPressStart = [paint, accent = th.Accent](g::Button& self) { paint(self, accent); };
  b->OnPressEnd = [paint, dark = th.Darkness](g::Button& self) { paint(self, dark); };
  b->OnDisabled = [paint, dark = th.Darkness, disabled = th.Disabled](bool off, g::Button& self) {
    paint(self, off ? disabled : dark);
  };
  return b;
}

ButtonPtr CreateSelectorButton(const std::string& label, ImageBytes icon, Theme th, Click click, bool wide_gap) {
  // The five widths match the five grid children by index: icon, spacer, text, gap, chevron.
  // Without an icon the first two stay at 0.001, so the text begins almost at the edge. With an
  // icon and the wide gap they become 40, 24, -1, 80, 15.
  std::vector<double> columns = {0.001, 0.001, -1, 0.001, 15};
  g::ElementPtr image;
  if (!icon.empty()) {
    image = ThemedImage(icon);
    columns[0] = 40;
    columns[1] = 24;
  }
  if (wide_gap) columns[3] = 80;
  auto text = Label(label, text::List1(), th.White, g::AlignLeft);
  // Replaces the ellipsis that Label sets by default, so a long entry scrolls.
  text->SetFitMode(g::TextFitMarquee);
  auto spacer = std::make_shared<g::Separator>();
  auto chevron = ThemedImage(artwork::IconBytes(Icon::ListChevron));
  auto grid = g::NewGridLayout({image, spacer, text, nullptr, chevron}, columns, {-1});
  auto b = NewButton(g::NewMarginLayout({grid}, {16, 24, 16, 24}), th.Counter, 8, std::move(click));
  b->SetSize({10, 72});
  AttachPressFill(b, th.Counter, th.Dark);
  return b;
}

ButtonPtr CreateDefaultInput(const std::string& name, const std::string& value, const std::string& trailing,
                             Theme th, Click click) {
  auto name_text = Label(name, text::InputName(), th.Dark, g::AlignLeft, g::TextFitWrap);
  auto value_text = Label(value, text::InputValue(), th.Dark, g::AlignRight, g::TextFitEllipsis);
  g::ElementPtr tail;
  // The match is exact and case-sensitive: "btn" gives an icon, while "Btn" would be shown as
  // text.
  if (trailing == "btn") {
    tail = g::NewMarginLayout({ThemedImage(artwork::IconBytes(Icon::RowButton))}, {8});
  } else if (trailing == "choice") {
    tail = g::NewGridLayout({ThemedImage(artwork::IconBytes(Icon::RowChoice)), nullptr}, {12, -1}, {-1});
  } else {
    tail = Label(trailing, text::SubscrInputTextName(), th.Basic, g::AlignLeft, g::TextFitWrap);
  }
  // Seven children for seven widths; the null entries are gaps that keep the name, value and tail
  // in columns 2, 4 and 6.
  auto grid = g::NewGridLayout({nullptr, name_text, nullptr, value_text, nullptr, tail, nullptr},
                               {40, -1, 5, 137, 30, 40, 26}, {-1});
  auto b = NewButton(g::NewMarginLayout({grid}, {16, 0, 16, 0}), th.White, 8, std::move(click));
  b->SetSize({0, 72});
  // The press shows in the name and value alone; the fill and the trailing element keep their
  // colours.
  b->OnPressStart = [name_text, value_text, accent = th.Accent](g::Button&) {
    name_text->SetColor(accent);
    value_text->SetColor(accent);
  };
  b->OnPressEnd = [name_text, value_text, dark = th.Dark](g::Button&) {
    name_text->SetColor(dark);
    value_text->SetColor(dark);
  };
  return b;
}

ButtonPtr CreateFlatListButtonColored(const std::string& label, Color label_color, Theme th, Click click) {
  auto text = Label(label, text::List3(), label_color, g::AlignLeft, g::TextFitWrap);
  auto b = NewButton(g::NewMarginLayout({text}, {0, 24}), th.Back, 0, std::move(click));
  b->SetSize({0, 72});
  AttachPressFill(b, th.Back, th.Counter);
  b->OnDisabled = [text, label_color](bool off, g::Button&) {
    Color c = label_color;
    // The product is computed as int, so 255 * 200 does not wrap; alpha 255 becomes 200 and alpha
    // 100 becomes 78. It starts from the captured colour, so disabling twice does not fade the
    // label further.
    if (off) c.A = static_cast<std::uint8_t>(c.A * 200 / 255);
    text->SetColor(c);
  };
  return b;
}

ButtonPtr CreateFlatListButton(const std::string& label, Theme th, Click click) {
  return CreateFlatListButtonColored(label, th.White, th, std::move(click));
}

ButtonPtr CreateTimeCalculationButton(const std::string& label, Theme th) {
  auto grid = g::NewGridLayout(
      {nullptr, ThemedImage(artwork::IconBytes(Icon::PrintTime)), nullptr, Label(label, text::ButtonText(), th.White), nullptr},
      {-1, 30, 2, 60, -1}, {-1});
  // With no delegates attached, Disabled is simply the resting fill here, and SetDisabled has no
  // recolouring to trigger.
  return NewButton(g::NewMarginLayout({grid}, {6}), th.Disabled, 8, nullptr);
}

ButtonPtr CreateDashboardBig(const std::string& label, ImageBytes icon, Theme th, Click click) {
  g::ElementPtr image;
  // Without an icon the first cell is null but the 96 row stays, so the label keeps its place
  // beneath it.
  if (!icon.empty()) image = ThemedImage(icon);
  auto centred = g::NewCenterLayout({Label(label, text::InputName(), th.White)});
  auto grid = g::NewGridLayout({image, centred}, {-1}, {96, -1});
  auto b = NewButton(g::NewMarginLayout({grid}, {24, 16, 0, 16}), th.Darkness, 8, std::move(click));
  AttachPressBorder(b, th.Accent);
  return b;
}

ButtonPtr CreateDashboardLong(const std::string& label, Theme th, Click click) {
  return CreateDashboardLongColored(label, th.White, th, std::move(click));
}

ButtonPtr CreateDashboardLongColored(const std::string& label, Color label_color, Theme th, Click click) {
  // The label colour is free, while the press border stays Accent as on the other tiles.
  auto b = NewButton(g::NewMarginLayout({Label(label, text::ButtonText(), label_color)}, {27}), th.Darkness, 8,
                     std::move(click));
  AttachPressBorder(b, th.Accent);
  return b;
}

}  // namespace varnod::gui::widgets::buttons
