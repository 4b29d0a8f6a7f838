// The printer object "save_variables": a small store of named values kept in a file
// across restarts. SAVE_VARIABLE sets one value and rewrites the whole file; templates
// read the values from the status ("variables").
//
// The file: the line "[Variables]", then "name = value" per variable in ascending byte
// order of the names, values in the literal notation, and one empty line at the end.
// Hand edits may use ":" as the delimiter, comments ("#", ";"), other sections and
// indented continuation lines; those are read, and dropped at the next save.
//
// Threads: the reactor thread only; the file is read and written synchronously.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/value.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::save_variables {

// The reader's own failures (the user sees only the fixed texts of the module).
inline constexpr common::ErrorKind kVariablesFileError{"variables file"};

// The options of the section "Variables" in file order, as name (lower case) and the
// value's text (continuation lines joined with line feeds). A failure names its line.
common::Result<std::vector<std::pair<std::string, std::string>>> ParseVariablesFile(std::string_view text);
// The text of the file for `variables`.
std::string FormatVariablesFile(const gcode_macro::Dict& variables);
// "~" and "~/..." expanded with `home` (unchanged when `home` is empty); a relative
// result is taken relative to the directory of `config_file` when that is not empty.
std::string ResolveFilename(const std::string& filename, const std::string& home, const std::string& config_file);
// Whether the file can hold the name: its line "name = value" must read back as that
// name. So not empty, no white space at either end, not starting with "#" or ";" (a
// comment) or "[" (a section header), and no "=", ":" or control characters. Both
// SAVE_VARIABLE and the reader apply it, so that every file read can be written back.
bool ValidVariableName(std::string_view name);

class SaveVariables final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<SaveVariables>> New(const configfile::ConfigWrapper& config);

  const std::string& filename() const { return filename_; }
  // {"variables": {name: value}}.
  value::Value GetStatus(double eventtime) override;

 private:
  SaveVariables(configfile::Printer* printer, std::string filename, bool calculator)
      : printer_(printer), filename_(std::move(filename)), calculator_(calculator) {}
  // Reads the file into the store; a failure is logged, leaves the store as it was and
  // carries the text "Unable to parse existing variable file".
  common::Status LoadVariables();
  void SetVariables(gcode_macro::Dict variables);
  common::Status CmdSaveVariable(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_;
  std::string filename_;
  bool calculator_;
  gcode_macro::Dict variables_;
  value::Value status_;
};

// Registers the module "save_variables".
void Register();

}  // namespace zelto::save_variables
