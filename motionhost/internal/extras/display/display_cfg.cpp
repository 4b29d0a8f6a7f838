/*
 * Holds the default display layout as configuration text compiled into the program, so displays
 * work without a layout file on disk. PrinterDisplayTemplate::LoadConfig parses it like any
 * configuration and uses each section the printer configuration does not define. The display_data
 * items place text at cells and mostly get it by rendering shared display_template sections, whose
 * output names the display_glyph drawings between tildes. Since the text is parsed when the layout
 * is first built, a mistake in it shows up at startup and not at compile time.
 */
#include "motionhost/internal/extras/display/display.h"

namespace zelto::extras::display {

// PrinterLCD::New uses _default_20x4 on 20-column chips and _default_16x4 on others, so both names
// must survive edits; _multiextruder_16x4 has to be chosen through display_group or
// SET_DISPLAY_GROUP. The 16x4 groups give the left ten columns to the wide items and the right six
// to the narrow ones. Their progress_bar items sit one column right of the percentage so that
// sorting draws them after it, while the bar itself starts in the percentage's column. A heater
// that the printer lacks renders as empty text, which leaves the extruder1 cells blank on a
// single-extruder printer.
std::string_view BuiltinDisplayConfig() {
  // The raw string ends at the first )CFG followed by a quote, so the text may contain quotes and
  // parentheses but not that sequence. In the templates, the arrow and target appear only while
  // the heater is more than 2 degrees off: 205.4 heading for 210 shows both numbers, 209 shows
  // one. Animated glyphs alternate by whole seconds of print time: second 125 picks frame 2,
  // second 126 frame 1. A printing time of 3725 seconds gives "01:02", in hours and minutes, and a
  // fraction of 0.456 gives "46%".
  static constexpr std::string_view kText = R"CFG(
# The built-in display layout: templates, data groups and glyphs that the printer
# configuration can replace section by section.

[display_template _heater_temperature]
param_heater_name: "extruder"
text:
  {%- if param_heater_name in printer -%}
    {%- set heater = printer[param_heater_name] -%}
    {%- if param_heater_name == "heater_bed" -%}
      {%- if heater.target -%}
        {%- set frame = (printer.toolhead.estimated_print_time|int % 2) + 1 -%}
        ~bed_heat{frame}~
      {%- else -%}
        ~bed~
      {%- endif -%}
    {%- else -%}
      ~extruder~
    {%- endif -%}
    { "%3.0f" % heater.temperature }
    {%- if heater.target and (heater.temperature - heater.target)|abs > 2 -%}
      ~right_arrow~
      { "%0.0f" % heater.target }
    {%- endif -%}
    ~degrees~
  {%- endif -%}

[display_template _fan_speed]
text:
  {%- if 'fan' in printer -%}
    {%- set speed = printer.fan.speed -%}
    {%- if speed -%}
      {%- set frame = (printer.toolhead.estimated_print_time|int % 2) + 1 -%}
      ~fan{frame}~
    {%- else -%}
      ~fan1~
    {%- endif -%}
    { "%3d%%" % ((speed * 100)|round|int) }
  {%- endif -%}

[display_template _printing_time]
text:
  {%- set ptime = printer.idle_timeout.printing_time|int -%}
  { "%02d:%02d" % (ptime // 3600, (ptime // 60) % 60) }

[display_template _print_status]
text:
  {%- if printer.display_status.message -%}
    { printer.display_status.message }
  {%- elif printer.idle_timeout.printing_time -%}
    {%- set pos = printer.toolhead.position -%}
    { "X%-4.0fY%-4.0fZ%-5.2f" % (pos.x, pos.y, pos.z) }
  {%- else -%}
    Ready
  {%- endif -%}

[display_template _percent]
param_value: 0
text: { "%d%%" % ((param_value * 100)|round|int) }

# A 16x4 display.

[display_data _default_16x4 extruder]
position: 0, 0
text: { render("_heater_temperature", param_heater_name=printer.toolhead.extruder) }

[display_data _default_16x4 fan]
position: 0, 10
text: { render("_fan_speed") }

[display_data _default_16x4 heater_bed]
position: 1, 0
text: { render("_heater_temperature", param_heater_name="heater_bed") }

[display_data _default_16x4 speed_factor]
position: 1, 10
text: ~feedrate~{ "%4s" % render("_percent", param_value=printer.gcode_move.speed_factor) }

[display_data _default_16x4 print_progress]
position: 2, 0
text: { "{:^10}".format(render("_percent", param_value=printer.display_status.progress)) }

[display_data _default_16x4 progress_bar]
position: 2, 1
text: { draw_progress_bar(2, 0, 10, printer.display_status.progress) }

[display_data _default_16x4 printing_time]
position: 2, 10
text: { "%6s" % render("_printing_time").strip() }

[display_data _default_16x4 print_status]
position: 3, 0
text: { render("_print_status") }

# A 16x4 display on a printer with two extruders.

[display_data _multiextruder_16x4 extruder]
position: 0, 0
text: { render("_heater_temperature", param_heater_name="extruder") }

[display_data _multiextruder_16x4 fan]
position: 0, 10
text: { render("_fan_speed") }

[display_data _multiextruder_16x4 extruder1]
position: 1, 0
text: { render("_heater_temperature", param_heater_name="extruder1") }

[display_data _multiextruder_16x4 print_progress]
position: 1, 10
text: { "{:^6}".format(render("_percent", param_value=printer.display_status.progress)) }

[display_data _multiextruder_16x4 progress_bar]
position: 1, 11
text: { draw_progress_bar(1, 10, 6, printer.display_status.progress) }

[display_data _multiextruder_16x4 heater_bed]
position: 2, 0
text: { render("_heater_temperature", param_heater_name="heater_bed") }

[display_data _multiextruder_16x4 printing_time]
position: 2, 10
text: { "%6s" % render("_printing_time").strip() }

[display_data _multiextruder_16x4 print_status]
position: 3, 0
text: { render("_print_status") }

# A 20x4 display.

[display_data _default_20x4 extruder]
position: 0, 0
text: { render("_heater_temperature", param_heater_name="extruder") }

[display_data _default_20x4 heater_bed]
position: 0, 10
text: { render("_heater_temperature", param_heater_name="heater_bed") }

[display_data _default_20x4 extruder1]
position: 1, 0
text: { render("_heater_temperature", param_heater_name="extruder1") }

[display_data _default_20x4 fan]
position: 1, 10
text:
  {%- if 'fan' in printer -%}
    Fan { "{:^4}".format(render("_percent", param_value=printer.fan.speed)) }
  {%- endif -%}

[display_data _default_20x4 speed_factor]
position: 2, 0
text: ~feedrate~{ "{:^4}".format(render("_percent", param_value=printer.gcode_move.speed_factor)) }

[display_data _default_20x4 print_progress]
position: 2, 8
text:
  {%- if 'virtual_sdcard' in printer and printer.virtual_sdcard.progress -%}
    ~sd~
  {%- else -%}
    ~usb~
  {%- endif -%}
  { "{:^4}".format(render("_percent", param_value=printer.display_status.progress)) }

[display_data _default_20x4 printing_time]
position: 2, 14
text: ~clock~{ render("_printing_time") }

[display_data _default_20x4 print_status]
position: 3, 0
text: { render("_print_status") }

# Glyphs: 16x16 pixels for graphic displays, 5x8 in a character-generator slot for
# character displays. Glyphs that never show together share a slot.

[display_glyph extruder]
data:
  ................
  .**************.
  .*............*.
  .**************.
  ...**********...
  ...*........*...
  ...*........*...
  ...**********...
  ....********....
  .....******.....
  ......****......
  .......**.......
  ................
  ................
  ................
  ................
hd44780_slot: 0
hd44780_data:
  *****
  *...*
  *****
  .***.
  .*.*.
  .***.
  ..*..
  .....

[display_glyph bed]
data:
  ................
  ................
  ................
  ................
  ................
  ................
  ................
  ................
  ................
  ................
  ................
  ****************
  *..............*
  ****************
  ................
  ................
hd44780_slot: 1
hd44780_data:
  .....
  .....
  .....
  .....
  .....
  *****
  *...*
  *****

[display_glyph bed_heat1]
data:
  ................
  ...*....*....*..
  ..*....*....*...
  ..*....*....*...
  ...*....*....*..
  ....*....*....*.
  ....*....*....*.
  ...*....*....*..
  ..*....*....*...
  ................
  ................
  ****************
  *..............*
  ****************
  ................
  ................
hd44780_slot: 1
hd44780_data:
  .*.*.
  *.*..
  .*.*.
  *.*..
  .....
  *****
  *...*
  *****

[display_glyph bed_heat2]
data:
  ................
  .....*....*....*
  ....*....*....*.
  ...*....*....*..
  ...*....*....*..
  ....*....*....*.
  .....*....*....*
  .....*....*....*
  ....*....*....*.
  ................
  ................
  ****************
  *..............*
  ****************
  ................
  ................
hd44780_slot: 1
hd44780_data:
  *.*..
  .*.*.
  *.*..
  .*.*.
  .....
  *****
  *...*
  *****

[display_glyph fan1]
data:
  ................
  .......****.....
  ......*****.....
  ......****......
  .......**.......
  .**....**.......
  ****..****...**.
  ****.*....*.****
  ****.*....*.****
  .**...****..****
  .......**....**.
  .......**....**.
  ......****......
  .....*****......
  .....****.......
  ................

[display_glyph fan2]
data:
  ................
  ..***...........
  .****......***..
  .*****....****..
  ..****...*****..
  ....***.****....
  .....*....*.....
  .....*....*.....
  .....*....*.....
  .....*....*.....
  ....****.***....
  ..*****...****..
  ..****....*****.
  ..***......****.
  ...........***..
  ................

[display_glyph feedrate]
data:
  ................
  ***.***.***.**..
  *...*...*...*.*.
  **..**..**..*.*.
  *...*...*...*.*.
  *...***.***.**..
  ................
  ................
  **...*..***.***.
  *.*.*.*..*..*...
  **..***..*..**..
  *.*.*.*..*..*...
  *.*.*.*..*..***.
  ................
  ................
  ................
hd44780_slot: 3
hd44780_data:
  ***..
  *....
  **.*.
  *.*.*
  ..**.
  ..*.*
  ..*.*
  .....

[display_glyph fan]
hd44780_slot: 2
hd44780_data:
  .....
  **..*
  .*.**
  ..*..
  **.*.
  *..**
  .....
  .....

[display_glyph clock]
hd44780_slot: 4
hd44780_data:
  .....
  .***.
  *.*.*
  *.***
  *...*
  .***.
  .....
  .....

[display_glyph degrees]
hd44780_slot: 5
hd44780_data:
  .**..
  *..*.
  *..*.
  .**..
  .....
  .....
  .....
  .....

[display_glyph usb]
hd44780_slot: 6
hd44780_data:
  .***.
  .*.*.
  .***.
  *****
  *****
  *****
  .***.
  ..*..

[display_glyph sd]
hd44780_slot: 6
hd44780_data:
  ..***
  .*..*
  *...*
  *...*
  *...*
  *...*
  *****
  .....
)CFG";
  // The view points into static storage, so it stays valid for the whole run and nothing is
  // copied. Glyph drawings in the text must be exactly 16 lines of 16 characters, or 8 lines of 5
  // for hd44780_data; one bad line fails the whole layout and with it every display that needs it.
  // Character slots 0 to 6 are taken and 7 is free. The three bed glyphs share slot 1, and usb and
  // sd share slot 6, because the templates show one of them at a time; two glyphs visible together
  // need different slots.
  return kText;
}

}  // namespace zelto::extras::display
