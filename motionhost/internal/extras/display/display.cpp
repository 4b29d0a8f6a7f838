/*
 * Merges the printer's and the built-in layout sections into one shared set of templates, groups
 * and glyphs, and draws them on display chips from a reactor timer. PrinterLCD::New picks the
 * chip, takes its copies of the layout maps and registers a timer that stays idle until the ready
 * event has initialised the chip. Each timer pass clears the chip, lets the menu draw or else
 * calls DisplayGroup::Show, then flushes. Show renders each item's template and hands the text
 * back to the display's DrawText; templates reach the display during rendering through
 * draw_progress_bar.
 */
#include "motionhost/internal/extras/display/display.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/display/character.h"
#include "motionhost/internal/extras/display/graphic.h"
#include "motionhost/internal/extras/display/page_lcd.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/display_status/display_status.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::display {

namespace {

using gcode_macro::Dict;
using gcode_macro::Value;

// Seconds between passes when nothing asks for an earlier one.
constexpr double kUpdatePeriod = 0.5;
// Seconds that must pass after a requested redraw has run before the next requested one; it keeps
// a burst of requests from redrawing without pause.
constexpr double kRedrawSpacing = 0.1;

// A function-local static is constructed on first use, so SetMenuFactory works even when called
// from another source file's static initialisation. The slot starts out empty, and PrinterLCD::New
// then builds no menu.
MenuFactory& MenuFactorySlot() {
  static MenuFactory factory;
  return factory;
}

std::string Trim(std::string_view s) { return std::string(configfile::TrimSpace(s)); }

// The sections with `prefix`: the printer configuration's in file order, then the
// built-in ones whose names it does not have.
std::vector<configfile::ConfigWrapper> MergedSections(const configfile::ConfigWrapper& config,
                                                      const configfile::ConfigWrapper& builtin, std::string_view prefix) {
  std::vector<configfile::ConfigWrapper> out = config.GetPrefixSections(prefix);
  for (const configfile::ConfigWrapper& s : builtin.GetPrefixSections(prefix)) {
    // The comparison is on the full section name, so replacement goes item by item: a printer
    // section [display_data _default_16x4 fan] displaces that one item, and the group's seven
    // other built-in items stay.
    if (!config.HasSection(s.GetName())) out.push_back(s);
  }
  return out;
}

// Accepts exactly two integers around the first comma: "0, 10" gives row 0, column 10. A missing
// option gets the same error as a malformed one. The numbers are not checked against the size of a
// display, since the layout is shared by displays of different sizes.
common::Result<std::pair<int, int>> ParsePosition(const configfile::ConfigWrapper& section) {
  auto fail = [&section] {
    return common::Fail(errors::NewConfigError("Unable to parse 'position' in section '%s'", section.GetName()));
  };
  auto text = section.Get("position");
  if (!text) return fail();
  const auto comma = text->find(',');
  if (comma == std::string::npos) return fail();
  int values[2] = {0, 0};
  // std::from_chars skips no leading whitespace, so the blank after the comma has to be trimmed
  // off first.
  const std::string parts[2] = {Trim(std::string_view(*text).substr(0, comma)),
                                Trim(std::string_view(*text).substr(comma + 1))};
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    const char* end = p.data() + p.size();
    auto [ptr, ec] = std::from_chars(p.data(), end, values[i]);
    // Requiring ptr == end refuses trailing text: "1, 2, 3" splits into "1" and "2, 3", and the
    // second part stops at its comma. A number too large for int is refused through ec.
    if (p.empty() || ec != std::errc() || ptr != end) return fail();
  }
  return std::make_pair(values[0], values[1]);
}

// Positions are parsed for every section before any template is loaded, so a bad position is an
// error even on an item without text.
common::Result<std::shared_ptr<const DisplayGroup>> NewDisplayGroup(const configfile::ConfigWrapper& config,
                                                                    const std::string& name,
                                                                    const std::vector<configfile::ConfigWrapper>& sections) {
  struct Positioned {
    int row, col;
    const configfile::ConfigWrapper* section;
  };
  std::vector<Positioned> positioned;
  for (const configfile::ConfigWrapper& s : sections) {
    auto [row, col] = TRY(ParsePosition(s));
    // The pointer refers into `sections`, which must stay unchanged until the loop below has
    // loaded the templates.
    positioned.push_back({row, col, &s});
  }
  auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
  // Drawing order: later items draw over earlier ones in the same cells (the built-in
  // groups draw the progress bar after the percentage text).
  std::stable_sort(positioned.begin(), positioned.end(), [](const Positioned& a, const Positioned& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.col != b.col) return a.col < b.col;
    // The name decides between items at the same cell, which makes the drawing order independent
    // of where the sections stand in the configuration.
    return a.section->GetName() < b.section->GetName();
  });
  std::vector<DisplayGroupItem> items;
  for (const Positioned& p : positioned) {
    const std::string text = TRY(p.section->Get("text", configfile::Default("")));
    // An item with no text is dropped. Since a printer section replaces the built-in one as a
    // whole, an override holding just a position removes that built-in item. If this empties the
    // group, loading still succeeds and Show reports the error.
    if (text.empty()) continue;
    auto tmpl = TRY(macro->LoadTemplate(*p.section, "text"));
    items.push_back({p.row, p.col, std::move(tmpl)});
  }
  return std::make_shared<const DisplayGroup>(name, std::move(items));
}

// A number argument of draw_progress_bar.
bool NumberArg(const Value& v, double& out) {
  // Booleans are refused explicitly, so True cannot pass as a row, column or width of 1.
  if (!v.IsNumber() || v.IsBool()) return false;
  out = v.Number();
  return true;
}

}  // namespace

// Has to run before [display] is loaded: PrinterLCD::New reads the slot once, and a factory set
// later does not reach a display that already exists.
void SetMenuFactory(MenuFactory factory) { MenuFactorySlot() = std::move(factory); }

// ---- text values and glyphs -------------------------------------------------------------

std::string TextValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNone:
      return "None";
    case Value::Kind::kBool:
      return v.AsBool() ? "True" : "False";
    case Value::Kind::kString:
      return v.Str();
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return std::to_string(v.AsInt64());
    case Value::Kind::kFloat: {
      const double d = v.AsFloat();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // The shortest digits that read back exactly, in exponent form outside 1e-4..1e21.
      const double mag = std::fabs(d);
      // Besides being easier to read, the exponent form bounds the length: 1e300 in fixed form
      // needs 301 digits and would not fit in buf, whose conversion result is not checked. So 60.0
      // gives "60", 0.00005 gives "5e-05" and 1e21 gives "1e+21". Zero is excluded because it
      // would otherwise count as smaller than 1e-4.
      const bool exp_form = mag != 0 && (mag < 1e-4 || mag >= 1e21);
      auto res = std::to_chars(buf, buf + sizeof buf, d, exp_form ? std::chars_format::scientific
                                                                  : std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    default:
      return gcode_macro::RenderValue(v);
  }
}

// Each line is read as a binary number with its leftmost pixel in the highest bit, so ".**.." at
// width 5 becomes 01100, or 12. An empty row has to be drawn with dots, because blank lines are
// skipped and do not count towards `height`.
common::Result<std::vector<unsigned>> ParseGlyph(std::string_view name, std::string_view data, int width, int height) {
  std::vector<unsigned> rows;
  std::size_t start = 0;
  // The loop ends without a separate test for the last line: when no newline is left, nl is
  // data.size() and start moves one past it. Empty data makes one pass over an empty line and then
  // fails the height check.
  while (start <= data.size()) {
    const std::size_t nl = std::min(data.find('\n', start), data.size());
    std::string line = Trim(data.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    unsigned value = 0;
    bool ok = static_cast<int>(line.size()) == width;
    for (char c : line) {
      if (c == '.' || c == '0') {
        value <<= 1;
      } else if (c == '*' || c == '1') {
        value = (value << 1) | 1U;
      } else {
        ok = false;
      }
    }
    if (!ok) return common::Fail(errors::NewConfigError("Invalid glyph line in %s", std::string(name)));
    rows.push_back(value);
  }
  if (static_cast<int>(rows.size()) != height) {
    return common::Fail(errors::NewConfigError("Glyph %s incorrect lines", std::string(name)));
  }
  return rows;
}

// ---- groups -------------------------------------------------------------------------------

// A template that renders itself, directly or through others, would recurse until the
// stack runs out: render() refuses a template already being rendered, and nests no
// deeper than any sensible layout does.
inline constexpr std::size_t kMaxRenderDepth = 16;

common::Status DisplayGroup::Show(Screen& display, const DisplayTemplates& templates, double eventtime) const {
  if (items_.empty()) return common::Fail(errors::NewCommandError("list index out of range"));
  // One context serves the whole group. It comes from the first item's template, and the remaining
  // items are rendered in it too, so they see the same two functions added below.
  Dict context = items_.front().tmpl->CreateTemplateContext(eventtime);
  context.Set("draw_progress_bar",
              Value::Callable("draw_progress_bar", [&display](std::span<const Value> args, const Dict&)
                                                       -> common::Result<Value> {
                if (args.size() < 4) {
                  return common::Fail(common::Errorf(gcode_macro::kTemplateError, "draw_progress_bar() missing arguments"));
                }
                double v[4];
                for (int i = 0; i < 4; ++i) {
                  if (!NumberArg(args[static_cast<std::size_t>(i)], v[i])) {
                    return common::Fail(
                        common::Errorf(gcode_macro::kTemplateError, "draw_progress_bar() invalid arguments"));
                  }
                }
                // The bar goes to the chip while the template is still rendering, before the
                // item's own text is drawn. It uses the coordinates passed as arguments, not the
                // item's position.
                return Value::String(display.DrawProgressBar(static_cast<int>(v[0]), static_cast<int>(v[1]),
                                                             static_cast<int>(v[2]), v[3]));
              }));
  // `render` renders in this same context; the context lives until the drawing ends,
  // which is as long as any template can call it.
  const Dict* shared = &context;
  std::vector<std::string> rendering;  // the templates being rendered, outermost first
  context.Set("render", Value::Callable("render", [&templates, shared, &rendering](std::span<const Value> args,
                                                                                   const Dict& kwargs)
                                                      -> common::Result<Value> {
                if (args.empty()) {
                  return common::Fail(common::Errorf(gcode_macro::kTemplateError, "render() missing template name"));
                }
                const std::string name = TextValue(args[0]);
                auto it = templates.find(name);
                if (it == templates.end()) {
                  return common::Fail(common::Errorf(gcode_macro::kTemplateError, "Unknown display_template '%s'", name));
                }
                // Only templates still in progress are refused. Rendering _percent for one item
                // and again for the next is fine, because its name has been popped by then.
                if (std::find(rendering.begin(), rendering.end(), name) != rendering.end()) {
                  return common::Fail(
                      common::Errorf(gcode_macro::kTemplateError, "display_template '%s' renders itself", name));
                }
                // The item's own template is not in `rendering`, so sixteen nested render() calls
                // are allowed beneath it and the seventeenth is refused.
                if (rendering.size() >= kMaxRenderDepth) {
                  return common::Fail(common::Errorf(gcode_macro::kTemplateError,
                                                     "display_template '%s' nests render() more than %d deep", name,
                                                     kMaxRenderDepth));
                }
                rendering.push_back(name);
                auto text = it->second->Render(*shared, kwargs);
                // The name is popped before the error is examined; returning first would leave it
                // on the list, and later calls for that template would be reported as rendering
                // themselves.
                rendering.pop_back();
                if (!text) return common::Fail(text.error());
                return Value::String(std::move(*text));
              }));
  for (const DisplayGroupItem& item : items_) {
    std::string text = TRY(item.tmpl->RenderWithContext(&context));
    // A display row is a single line, so multi-line template output is joined before it is placed.
    std::erase(text, '\n');
    display.DrawText(item.row, item.col, text, eventtime);
  }
  return common::Ok();
}

// ---- the shared layout ---------------------------------------------------------------

common::Result<std::shared_ptr<PrinterDisplayTemplate>> PrinterDisplayTemplate::New(
    const configfile::ConfigWrapper& config) {
  // The private constructor is out of reach of std::make_shared, hence the plain new. If loading
  // fails, the partly filled object is dropped here and the caller gets the error.
  std::shared_ptr<PrinterDisplayTemplate> t(new PrinterDisplayTemplate());
  RETURN_IF_ERROR(t->LoadConfig(config));
  return t;
}

common::Status PrinterDisplayTemplate::LoadConfig(const configfile::ConfigWrapper& config) {
  auto fc = configfile::BuildFileConfig(BuiltinDisplayConfig(), "display.cfg");
  if (!fc) return common::Fail(errors::NewConfigError("Cannot load config '%s'", "display.cfg"));
  // Its own access tracking: built-in options never count as unused printer options.
  const configfile::ConfigWrapper builtin(config.GetPrinter(), std::make_shared<configfile::FileConfig>(std::move(*fc)),
                                          nullptr, "printer");
  for (const configfile::ConfigWrapper& s : MergedSections(config, builtin, "display_template ")) {
    auto tmpl = TRY(gcode_macro::DisplayTemplate::New(s));
    // std::move is only a cast at this point; the pointer is emptied inside the assignment, after
    // name() has been read for the key.
    templates_[tmpl->name()] = std::move(tmpl);
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<configfile::ConfigWrapper>> by_group;
  for (const configfile::ConfigWrapper& s : MergedSections(config, builtin, "display_data ")) {
    const std::vector<std::string> words = configfile::SectionWords(s.GetName());
    // The words are the section type, the group and the item: "display_data _default_16x4 fan"
    // belongs to group _default_16x4. The item word serves to tell sections apart and to break
    // ties in drawing order.
    if (words.size() != 3) return common::Fail(errors::NewConfigError("Section name '%s' is not valid", s.GetName()));
    if (!by_group.contains(words[1])) order.push_back(words[1]);
    by_group[words[1]].push_back(s);
  }
  // Groups are built in the order of first appearance, not in the map's alphabetical order, so
  // with several faulty groups the error names the one that comes first.
  for (const std::string& name : order) groups_[name] = TRY(NewDisplayGroup(config, name, by_group[name]));
  for (const configfile::ConfigWrapper& s : MergedSections(config, builtin, "display_glyph ")) {
    const std::string name = s.GetName().substr(std::string_view("display_glyph ").size());
    // This creates the entry even if the section turns out to hold no drawing; the check at the
    // end of the loop body removes it again. References into a std::map stay valid while other
    // entries are added.
    Glyph& g = glyphs_[name];
    if (auto data = TRY(bus::GetStringOptional(s, "data"))) {
      const auto rows = TRY(ParseGlyph(name, *data, 16, 16));
      auto icon = std::make_shared<Glyph16x16>();
      for (std::size_t i = 0; i < 16; ++i) {
        // The row is split into the left and right 8-pixel cells: "*..............*" is 0x8001,
        // giving 0x80 in icon1 and 0x01 in icon2.
        icon->icon1[i] = static_cast<std::uint8_t>(rows[i] >> 8);
        icon->icon2[i] = static_cast<std::uint8_t>(rows[i] & 0xFF);
      }
      g.icon16x16 = std::move(icon);
    }
    if (auto data = TRY(bus::GetStringOptional(s, "hd44780_data"))) {
      auto icon = std::make_shared<Glyph5x8>();
      // The slot has no default, so it must be given whenever hd44780_data is, and it is not read
      // otherwise. The range matches the eight 5x8 custom characters an HD44780 can hold.
      icon->slot = TRY(s.GetInt("hd44780_slot", configfile::Min(0), configfile::Max(7)));
      const auto rows = TRY(ParseGlyph(name, *data, 5, 8));
      for (std::size_t i = 0; i < 8; ++i) icon->bits[i] = static_cast<std::uint8_t>(rows[i]);
      g.icon5x8 = std::move(icon);
    }
    if (!g.icon16x16 && !g.icon5x8) glyphs_.erase(name);
  }
  return common::Ok();
}

// The first display to load builds the layout and later ones share it. The object is registered
// only after it has loaded completely, so a failed load leaves no partial layout for others to
// find.
common::Result<std::shared_ptr<PrinterDisplayTemplate>> LookupDisplayTemplates(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  if (auto obj = printer->LookupObject("display_template")) {
    auto t = std::dynamic_pointer_cast<PrinterDisplayTemplate>(*obj);
    if (!t) return common::Fail(errors::NewConfigError("Internal error: display_template object has wrong type"));
    return t;
  }
  auto t = TRY(PrinterDisplayTemplate::New(config));
  RETURN_IF_ERROR(printer->AddObject("display_template", t));
  return t;
}

// ---- the display -----------------------------------------------------------------------

const std::map<std::string, ChipFactory>& ChipFactories() {
  static const std::map<std::string, ChipFactory> table = {
      {"hd44780", &NewHD44780},         {"hd44780_spi", &NewHD44780SPI}, {"aip31068_spi", &NewAIP31068SPI},
      {"st7920", &NewST7920},           {"emulated_st7920", &NewEmulatedST7920},
      {"uc1701", &NewUC1701},           {"ssd1306", &NewSSD1306},        {"sh1106", &NewSH1106},
  };
  return table;
}

// The order of steps matters: the chip must exist before the menu is built, since GetDimensions
// forwards to it, and before its width selects the default group. An error at any step ends the
// loading of this display.
common::Result<std::shared_ptr<PrinterLCD>> PrinterLCD::New(const configfile::ConfigWrapper& config,
                                                            std::shared_ptr<DisplayChip> chip) {
  std::shared_ptr<PrinterLCD> d(new PrinterLCD());
  d->printer_ = config.GetPrinter();
  d->reactor_ = d->printer_->GetReactor();
  if (chip) {
    d->chip_ = std::move(chip);
  } else {
    configfile::ChoiceMap choices;
    // Each name maps to itself, so GetChoice only validates the option and what it returns is a
    // key of the factory table; the at() below therefore finds it.
    for (const auto& [name, factory] : ChipFactories()) choices[name] = name;
    const std::string type = TRY(config.GetChoice("lcd_type", choices));
    d->chip_ = TRY(ChipFactories().at(type)(config));
  }
  // The display owns the menu and passes it a plain pointer back, which avoids an ownership cycle.
  // The factory receives a display still under construction: the chip is set, but the groups and
  // the timer that RequestRedraw moves are not.
  if (config.GetName() == "display" && MenuFactorySlot()) d->menu_ = TRY(MenuFactorySlot()(config, d.get()));
  // The built-in templates read printer.display_status for the progress and the message.
  RETURN_IF_ERROR(d->printer_->LoadObject(config, "display_status"));
  auto layout = TRY(LookupDisplayTemplates(config));
  d->templates_ = layout->GetDisplayTemplates();
  d->groups_ = layout->GetDisplayDataGroups();
  d->chip_->SetGlyphs(layout->GetDisplayGlyphs());
  // Any width other than 20 columns, graphic displays included, falls back to the 16x4 group.
  const std::string fallback = d->chip_->GetDimensions().first == 20 ? "_default_20x4" : "_default_16x4";
  const std::string group = TRY(config.Get("display_group", configfile::Default(fallback)));
  auto it = d->groups_.find(group);
  if (it == d->groups_.end()) return common::Fail(errors::NewConfigError("Unknown display_data group '%s'", group));
  d->show_group_ = it->second;

  // The weak pointer keeps the registered handler from extending the display's life; if the
  // display is gone by then, the event does nothing and reports success.
  std::weak_ptr<PrinterLCD> weak = d;
  d->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleReady());
    return common::Result<value::Value>(std::in_place);
  });
  // The timer and the command handler hold this plain pointer, so the display must outlive both
  // registrations.
  PrinterLCD* raw = d.get();
  d->timer_ = d->reactor_->RegisterTimer([raw](double eventtime) { return raw->ScreenUpdateEvent(eventtime); },
                                         reactor::kNever);

  auto gobj = TRY(d->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  auto handler = [raw](gcode::GCodeCommand& g) { return raw->CmdSetDisplayGroup(g); };
  RETURN_IF_ERROR(gcode->RegisterMuxCommand("SET_DISPLAY_GROUP", "DISPLAY", config.GetName(), handler,
                                            "Set the active display group"));
  if (config.GetName() == "display") {
    RETURN_IF_ERROR(gcode->RegisterMuxCommand("SET_DISPLAY_GROUP", "DISPLAY", "", handler, ""));
  }
  return d;
}

common::Status PrinterLCD::HandleReady() {
  // A failure fails the ready event, which the host reports and shuts down on.
  RETURN_IF_ERROR(chip_->Init());
  // The timer is started only after Init succeeds, so no pass draws on an uninitialised chip.
  reactor_->UpdateTimer(timer_, reactor::kNow);
  return common::Ok();
}

// Draws one frame and returns the time of the next pass. The chip is cleared first, so whatever is
// not drawn again in this pass disappears.
double PrinterLCD::ScreenUpdateEvent(double eventtime) {
  if (redraw_pending_) {
    redraw_pending_ = false;
    // Only a pass that serves a request moves redraw_time_; periodic passes leave it alone. If a
    // request is served at 10.0, one arriving at 10.02 waits until 10.1, while one arriving at
    // 10.3 gets a time already past and need not wait.
    redraw_time_ = eventtime + kRedrawSpacing;
  }
  chip_->Clear();
  if (menu_ && menu_->ScreenUpdate(eventtime)) {
    chip_->Flush();
    return eventtime + kUpdatePeriod;
  }
  if (auto st = show_group_->Show(*this, templates_, eventtime); !st) {
    // A failing group is still flushed below, so the items drawn before the error stay visible. A
    // successful pass clears last_error_, which lets the same error be logged again if it returns
    // later.
    if (st.error().Message() != last_error_) {
      last_error_ = st.error().Message();
      logging::Exceptionf("Error during display screen update: %s", last_error_);
    }
  } else {
    last_error_.clear();
  }
  chip_->Flush();
  // A request made while the group was being drawn has to shape the returned time too, otherwise
  // it would wait for the periodic pass.
  return redraw_pending_ ? redraw_time_ : eventtime + kUpdatePeriod;
}

void PrinterLCD::RequestRedraw() {
  // Requests are merged while one is pending, since the coming pass serves them all.
  if (redraw_pending_) return;
  redraw_pending_ = true;
  reactor_->UpdateTimer(timer_, redraw_time_);
}

// Tildes switch between text and glyph names. "~bed~ 60" splits into an empty text, the glyph
// "bed" and the text " 60"; the glyph advances by the columns WriteGlyph returns, the text by
// three. A tilde without a partner makes the rest of the string a glyph name.
int PrinterLCD::DrawText(int row, int col, std::string_view text, double) {
  bool glyph = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t tilde = text.find('~', start);
    const std::string_view piece = text.substr(start, tilde == std::string_view::npos ? std::string_view::npos : tilde - start);
    if (glyph) {
      col += chip_->WriteGlyph(col, row, piece);
    } else {
      chip_->WriteText(col, row, piece);
      col += static_cast<int>(piece.size());
    }
    if (tilde == std::string_view::npos) break;
    start = tilde + 1;
    glyph = !glyph;
  }
  return col;
}

// Pixels are numbered from the right edge, k = 0 to n - 1, and those from s upwards are lit, so
// the bar fills from the left. With width 10 and value 0.25, n is 80 and s is 60: the 20 leftmost
// pixels light up. The cell for i = 7, at col + 2, holds pixels 56 to 63 and gets 0xF0.
std::string PrinterLCD::DrawProgressBar(int row, int col, int width, double value) {
  const int n = 8 * width;
  // Values above 1 would make s negative and are clamped to a full bar; values below 0 push s past
  // the last pixel and leave just the outline.
  const int s = std::max(0, static_cast<int>(static_cast<double>(n) * (1.0 - value) + 0.5));
  // Pixels 0 and n - 1 are lit at every value: they are the right and left edges of the frame,
  // whose top and bottom are the 0xFF rows below.
  auto lit = [&](int k) { return k >= s || k == 0 || k == n - 1; };
  for (int i = 0; i < width; ++i) {
    unsigned byte = 0;
    for (int b = 7; b >= 0; --b) byte = (byte << 1) | (lit(8 * i + b) ? 1U : 0U);
    Bytes rows(16, static_cast<std::uint8_t>(byte));
    rows.front() = 0xFF;
    rows.back() = 0xFF;
    chip_->WriteGraphics(col + width - 1 - i, row, rows);
  }
  return "";
}

value::Value PrinterLCD::GetStatus(double) {
  const std::string error = chip_->BusError();
  return value::Map{{"bus_error", error.empty() ? value::Value() : value::Value(error)}};
}

// Only the pointer changes here, so the new group appears at the next pass that draws a group, not
// at once. An unknown name leaves the current group showing.
common::Status PrinterLCD::CmdSetDisplayGroup(gcode::GCodeCommand& gcmd) {
  const std::string name = TRY(gcmd.Get("GROUP"));
  auto it = groups_.find(name);
  if (it == groups_.end()) return common::Fail(printer_->CommandError("Unknown display_data group '%s'", name));
  show_group_ = it->second;
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto d = TRY(PrinterLCD::New(config));
  return configfile::ObjectPtr(d);
}

// Auxiliary displays depend on the primary section being configured, which is checked against the
// configuration and not against loaded objects, so the order of loading does not matter.
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  if (!config.HasSection("display")) {
    return common::Fail(errors::NewConfigError(
        "A primary [display] section must be defined in printer.cfg to use auxiliary displays"));
  }
  const std::vector<std::string> words = configfile::SectionWords(config.GetName());
  // Only the last word is compared, so [display left display] is refused as well.
  if (!words.empty() && words.back() == "display") {
    return common::Fail(
        errors::NewConfigError("Section name [display display] is not valid. Please choose a different postfix."));
  }
  auto d = TRY(PrinterLCD::New(config));
  return configfile::ObjectPtr(d);
}

void Register() { printer::RegisterModule("display", printer::Module{LoadConfig, LoadConfigPrefix}); }

}  // namespace zelto::extras::display
