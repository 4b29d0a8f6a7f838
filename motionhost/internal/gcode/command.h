// One G-code line ready to run: its command name, the line as received and its
// parameters, with the typed parameter getters whose messages users see after "!! ".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/configfile/autosave.h"

namespace zelto::gcode {

class GCodeDispatch;

// A bound of the number getters.
struct ParamOption {
  enum class Kind { kMin, kMax, kAbove, kBelow };
  Kind kind;
  double value;
};
inline ParamOption Min(double v) { return {ParamOption::Kind::kMin, v}; }
inline ParamOption Max(double v) { return {ParamOption::Kind::kMax, v}; }
inline ParamOption Above(double v) { return {ParamOption::Kind::kAbove, v}; }
inline ParamOption Below(double v) { return {ParamOption::Kind::kBelow, v}; }

// A position x, y, z, e.
struct Coord {
  double x = 0, y = 0, z = 0, e = 0;
  double X() const { return x; }
  double Y() const { return y; }
  double Z() const { return z; }
  double E() const { return e; }
};

using Params = std::map<std::string, std::string>;

// The result of the line grammar.
struct ParsedLine {
  std::string command;
  std::string commandline;
  Params params;
};

// Line grammar: name, kept line and parameters of a traditional line (extended
// parameters are read later, by the handler's wrapper).
ParsedLine ParseLine(std::string_view line);
// Splits at every match of ([A-Z_]+|[A-Z*]), keeping the matches: separators and
// matches alternate, starting and ending with a separator.
std::vector<std::string> SplitCaptured(std::string_view text);
// Shell-like word splitting with quotes, backslashes and "#"/";" comments.
std::vector<std::string> ShlexSplit(std::string_view text);
// Base-10 signed 64-bit integer, surrounding white space allowed.
std::optional<std::int64_t> ParseIntText(std::string_view text);
// A double in the standard syntax (also hexadecimal, inf, infinity, nan); a value
// beyond the double range fails.
std::optional<double> ParseFloatText(std::string_view text);
// How a bound appears in a message: "255", "0.1", "1.5e+06".
std::string FormatOpt(double bound);
// The text after the command name, without a line number in front or a checksum
// behind.
std::string RawCommandParameters(std::string_view command, std::string_view commandline);
// White space at both ends removed (space, tab, newline, carriage return, vertical
// tab, form feed).
std::string_view TrimSpace(std::string_view s);
std::string ToUpper(std::string_view s);

class GCodeCommand final : public configfile::GcodeCommand {
 public:
  GCodeCommand(GCodeDispatch* gcode, std::string command, std::string commandline, Params params, bool need_ack);

  const std::string& GetCommand() const { return command_; }
  void SetCommand(std::string command) { command_ = std::move(command); }
  const std::string& GetCommandline() const { return commandline_; }
  Params& GetCommandParameters() { return params_; }
  const Params& GetCommandParameters() const { return params_; }
  std::string GetRawCommandParameters() const { return RawCommandParameters(command_, commandline_); }
  // Replaces the parameters by the KEY=VALUE words of the raw parameter text.
  common::Status ReadExtendedParams();

  common::Result<std::string> Get(const std::string& name) const;
  std::string GetDefault(const std::string& name, const std::string& def) const;
  std::optional<std::string> GetOptional(const std::string& name) const;

  common::Result<std::int64_t> GetIntOpts(const std::string& name, std::int64_t def, bool has_default,
                                          std::initializer_list<ParamOption> opts = {}) const;
  common::Result<std::int64_t> GetInt(const std::string& name) const { return GetIntOpts(name, 0, false); }
  common::Result<std::int64_t> GetIntDefault(const std::string& name, std::int64_t def) const {
    return GetIntOpts(name, def, true);
  }
  common::Result<std::int64_t> GetIntDefault2(const std::string& name, std::int64_t def, bool has_default) const {
    return GetIntOpts(name, def, has_default);
  }
  // None when absent.
  common::Result<std::optional<std::int64_t>> GetIntOptional(const std::string& name) const;

  common::Result<double> GetFloatOpts(const std::string& name, double def, bool has_default,
                                      std::initializer_list<ParamOption> opts = {}) const;
  common::Result<double> GetFloat(const std::string& name) const { return GetFloatOpts(name, 0, false); }
  common::Result<double> GetFloatDefault(const std::string& name, double def,
                                         std::initializer_list<ParamOption> opts = {}) const {
    return GetFloatOpts(name, def, true, opts);
  }
  common::Result<std::optional<double>> GetFloatOptional(const std::string& name) const;

  // Sends "ok" (or "ok TEXT") while an acknowledgement is pending; false otherwise.
  bool Ack(std::string_view text = {});
  void RespondInfo(const std::string& text, bool log = true);
  void RespondRaw(const std::string& text);

  // configfile::GcodeCommand: a command error with the formatted message.
  common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const override;

 private:
  common::Error MissingError(const std::string& name) const;
  common::Result<std::string> NumberText(const std::string& name, bool* absent) const;
  common::Status CheckRange(const std::string& name, double v, std::initializer_list<ParamOption> opts) const;

  GCodeDispatch* gcode_;
  std::string command_;
  std::string commandline_;
  Params params_;
  bool need_ack_;
};

}  // namespace zelto::gcode
