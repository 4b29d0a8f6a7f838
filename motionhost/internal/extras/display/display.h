// `[display]` and `[display NAME]`: a status display (character LCD of 16 or 20 x 4, or
// a 128 x 64 graphic LCD seen as 16 x 4 cells of 8 x 16 pixels) that redraws every half
// second, either the menu (primary display, while it runs) or the shown data group: text
// items at fixed cells, each produced by a template whose output may name glyphs
// ("~bed~") and draw a progress bar.
//
// Templates, data groups and glyphs come from the printer configuration and, for every
// section name it does not define, from the built-in layout "display.cfg"; a section of
// the printer configuration replaces the built-in one of the same name as a whole. All
// displays share that layout through the registry object "display_template".
//
// Everything runs on the reactor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/display/chip.h"
#include "motionhost/internal/extras/gcode_macro/display_template.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::display {

// What drawing a data group needs of a display.
class Screen {
 public:
  virtual ~Screen() = default;
  // Draws a progress bar; the empty text, so a template can call it inside its output.
  virtual std::string DrawProgressBar(int row, int col, int width, double value) = 0;
  // Text with embedded glyph names; the column after it.
  virtual int DrawText(int row, int col, std::string_view text, double eventtime) = 0;
};

// What a menu needs of its display.
class MenuDisplay {
 public:
  virtual ~MenuDisplay() = default;
  virtual int DrawText(int row, int col, std::string_view text, double eventtime) = 0;
  virtual std::pair<int, int> GetDimensions() const = 0;
  virtual void RequestRedraw() = 0;
};

// The menu of the primary display, as the display drives it.
class DisplayMenu {
 public:
  virtual ~DisplayMenu() = default;
  // Draws the current page when the menu runs; whether it did.
  virtual bool ScreenUpdate(double eventtime) = 0;
};
// Builds the menu of [display]; set by the menu module when it is linked in.
using MenuFactory = std::function<common::Result<std::shared_ptr<DisplayMenu>>(const configfile::ConfigWrapper& config,
                                                                              MenuDisplay* display)>;
void SetMenuFactory(MenuFactory factory);

using DisplayTemplates = std::map<std::string, std::shared_ptr<gcode_macro::DisplayTemplate>, std::less<>>;

struct DisplayGroupItem {
  int row = 0;
  int col = 0;
  std::shared_ptr<gcode_macro::Template> tmpl;
};

class DisplayGroup {
 public:
  DisplayGroup(std::string name, std::vector<DisplayGroupItem> items) : name_(std::move(name)), items_(std::move(items)) {}
  const std::string& name() const { return name_; }
  const std::vector<DisplayGroupItem>& items() const { return items_; }
  // Draws every item in order; the first failing item ends the drawing with its error.
  // A group without items is the error "list index out of range".
  common::Status Show(Screen& display, const DisplayTemplates& templates, double eventtime) const;

 private:
  std::string name_;
  std::vector<DisplayGroupItem> items_;
};
using DisplayGroups = std::map<std::string, std::shared_ptr<const DisplayGroup>, std::less<>>;

// The registry object "display_template": the merged layout, built once.
class PrinterDisplayTemplate final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<PrinterDisplayTemplate>> New(const configfile::ConfigWrapper& config);
  DisplayTemplates GetDisplayTemplates() const { return templates_; }
  DisplayGroups GetDisplayDataGroups() const { return groups_; }
  GlyphMap GetDisplayGlyphs() const { return glyphs_; }

 private:
  PrinterDisplayTemplate() = default;
  common::Status LoadConfig(const configfile::ConfigWrapper& config);

  DisplayTemplates templates_;
  DisplayGroups groups_;
  GlyphMap glyphs_;
};

// The shared layout: the registered object, else one built from `config` and registered.
common::Result<std::shared_ptr<PrinterDisplayTemplate>> LookupDisplayTemplates(const configfile::ConfigWrapper& config);

// The row values of a glyph drawing (`width` pixel characters a line, "."/"0" off and
// "*"/"1" on, blank lines skipped), top row first. Errors "Invalid glyph line in %s" and
// "Glyph %s incorrect lines".
common::Result<std::vector<unsigned>> ParseGlyph(std::string_view name, std::string_view data, int width, int height);

// The text that `render` takes a template name from, and that the menu shows values in:
// "None", "True"/"False", texts as they are, numbers in their shortest exact form.
std::string TextValue(const gcode_macro::Value& v);

// The built-in layout, a configuration text.
std::string_view BuiltinDisplayConfig();

class PrinterLCD final : public configfile::PrinterObject,
                         public configfile::StatusProvider,
                         public Screen,
                         public MenuDisplay {
 public:
  // `chip` replaces the driver that `lcd_type` would choose (tests).
  static common::Result<std::shared_ptr<PrinterLCD>> New(const configfile::ConfigWrapper& config,
                                                         std::shared_ptr<DisplayChip> chip = nullptr);

  std::pair<int, int> GetDimensions() const override { return chip_->GetDimensions(); }
  DisplayMenu* GetMenu() const { return menu_.get(); }
  const std::shared_ptr<const DisplayGroup>& GetShowDataGroup() const { return show_group_; }
  DisplayChip& chip() const { return *chip_; }

  common::Status HandleReady();
  double ScreenUpdateEvent(double eventtime);
  void RequestRedraw() override;
  int DrawText(int row, int col, std::string_view text, double eventtime) override;
  std::string DrawProgressBar(int row, int col, int width, double value) override;
  common::Status CmdSetDisplayGroup(gcode::GCodeCommand& gcmd);
  // {"bus_error": what the display's bus reports while it refuses the writes ("NACK"),
  // None while they go through}. The writes are not waited for, so this is where a
  // display that stopped answering shows.
  value::Value GetStatus(double eventtime) override;

 private:
  PrinterLCD() = default;

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<DisplayChip> chip_;
  std::shared_ptr<DisplayMenu> menu_;
  DisplayTemplates templates_;
  DisplayGroups groups_;
  std::shared_ptr<const DisplayGroup> show_group_;
  reactor::TimerPtr timer_;
  bool redraw_pending_ = false;
  double redraw_time_ = 0;
  // The last drawing error logged; the same error again is not logged again, so a
  // broken layout does not fill the log twice a second.
  std::string last_error_;
};

// The chip driver table by lcd_type.
using ChipFactory = common::Result<std::shared_ptr<DisplayChip>> (*)(const configfile::ConfigWrapper& config);
const std::map<std::string, ChipFactory>& ChipFactories();

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Registers the module "display".
void Register();

}  // namespace zelto::extras::display
