// One G-code line ready to run: its command name, the line as received and its
// parameters, with the typed parameter getters whose messages users see after "!! ".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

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

// One parameter: its name and its value text.
struct ParamView {
  std::string_view name;
  std::string_view value;
};

// The result of the line grammar, as owned texts.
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
// A finite double in the standard syntax (also hexadecimal); a value beyond the double
// range fails, and so do inf, infinity and nan: a number that a command, a template or
// a file gives must be finite, or a heater target, an offset or a status would carry
// it on. Converts in place, without copying the text.
std::optional<double> ParseFloatText(std::string_view text);
// The same number into `out`, false (and `out` as it was) where ParseFloatText gives
// none: for a caller reading several numbers a line (a move's coordinates), where the
// optional went through memory in pieces and was read back whole.
bool ParseFloatTo(std::string_view text, double& out);
// The whole number syntax, inf, infinity and nan (in any case) included: for readers
// that tell a number that is not finite from a text that is no number at all (and
// name it so), and for the template language, whose float() takes them.
std::optional<double> ParseFloatSyntax(std::string_view text);
// How a bound appears in a message: "255", "0.1", "1.5e+06".
std::string FormatOpt(double bound);
// The text after the command name, without a line number in front or a checksum
// behind.
std::string RawCommandParameters(std::string_view command, std::string_view commandline);
// White space at both ends removed (space, tab, newline, carriage return, vertical
// tab, form feed).
std::string_view TrimSpace(std::string_view s);
std::string ToUpper(std::string_view s);

// A command keeps its own copy of its texts: the kept line, the upper-cased copy of the
// part the grammar reads when the line has lower-case letters, and the texts of
// parameters set later. The command name and the parameters are views into it (offsets,
// so that copies and moves stay valid), and a move line of ordinary length fits the
// inline storage: parsing and reading it allocate nothing. The owned forms that older
// callers read (the name and line as strings, the parameter map) are made on first use.
class GCodeCommand final : public configfile::GcodeCommand {
 public:
  GCodeCommand(GCodeDispatch* gcode, std::string_view command, std::string_view commandline, Params params,
               bool need_ack);
  // A command built by a module from parameter texts; of several with one name the last
  // one counts.
  static GCodeCommand FromParams(GCodeDispatch* gcode, std::string_view command, std::string_view commandline,
                                 std::span<const ParamView> params, bool need_ack);
  // A received line through the line grammar.
  static GCodeCommand FromLine(GCodeDispatch* gcode, std::string_view line, bool need_ack);

  const std::string& GetCommand() const;
  void SetCommand(std::string_view command);
  const std::string& GetCommandline() const;
  std::string_view CommandView() const { return View(command_); }
  std::string_view CommandlineView() const { return View(commandline_); }
  // The parameters by name, sorted by name, each name once.
  const Params& GetCommandParameters() const;
  std::size_t ParamCount() const { return params_.size(); }
  // The value text of a parameter, a view into this command.
  std::optional<std::string_view> GetView(std::string_view name) const {
    const ParamSpan* p = Find(name);
    if (p == nullptr) return std::nullopt;
    return View(p->value);
  }
  std::string GetRawCommandParameters() const { return RawCommandParameters(CommandView(), CommandlineView()); }
  // Sets a parameter, replacing the value of one of that name: a handler passing on
  // a value it worked out to the code it calls.
  void SetParam(std::string_view name, std::string_view value);
  // Replaces the parameters by the KEY=VALUE words of the raw parameter text.
  common::Status ReadExtendedParams();

  common::Result<std::string> Get(std::string_view name) const;
  std::string GetDefault(std::string_view name, std::string_view def) const;
  std::optional<std::string> GetOptional(std::string_view name) const;

  common::Result<std::int64_t> GetIntOpts(std::string_view name, std::int64_t def, bool has_default,
                                          std::initializer_list<ParamOption> opts = {}) const;
  common::Result<std::int64_t> GetInt(std::string_view name) const { return GetIntOpts(name, 0, false); }
  common::Result<std::int64_t> GetIntDefault(std::string_view name, std::int64_t def) const {
    return GetIntOpts(name, def, true);
  }
  common::Result<std::int64_t> GetIntDefault2(std::string_view name, std::int64_t def, bool has_default) const {
    return GetIntOpts(name, def, has_default);
  }
  // None when absent.
  common::Result<std::optional<std::int64_t>> GetIntOptional(std::string_view name) const;

  common::Result<double> GetFloatOpts(std::string_view name, double def, bool has_default,
                                      std::initializer_list<ParamOption> opts = {}) const;
  common::Result<double> GetFloat(std::string_view name) const { return GetFloatOpts(name, 0, false); }
  common::Result<double> GetFloatDefault(std::string_view name, double def,
                                         std::initializer_list<ParamOption> opts = {}) const {
    return GetFloatOpts(name, def, true, opts);
  }
  common::Result<std::optional<double>> GetFloatOptional(std::string_view name) const;
  // The error of a parameter whose number is not finite, worded as the bound errors
  // are: "Error on 'LINE': NAME must be a finite number". Every reader of a number of
  // this command gives it, the getters above and a handler's own (a move's coordinates,
  // a literal value).
  common::Error NotFiniteError(std::string_view name) const;

  // Sends "ok" (or "ok TEXT") while an acknowledgement is pending; false otherwise.
  // Asked after every line, mostly of lines that need none: that test is inline.
  bool Ack(std::string_view text = {}) { return need_ack_ && SendAck(text); }
  void RespondInfo(const std::string& text, bool log = true);
  void RespondRaw(const std::string& text);

  // configfile::GcodeCommand: a command error with the formatted message.
  common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const override;

 private:
  // A piece of text_: an offset and a length.
  struct Span {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
  };
  struct ParamSpan {
    Span name;
    Span value;
    // The name's first character, which tells most names apart without a comparison.
    char first = '\0';
  };
  // Room for a move line with its comment and five parameters.
  static constexpr std::size_t kInlineText = 160;
  static constexpr std::size_t kInlineParams = 8;
  // Up to this many parameters are kept in the order given and searched one by one;
  // beyond it they are sorted by name and searched by halves.
  static constexpr std::size_t kLinearParams = 16;

  GCodeCommand(GCodeDispatch* gcode, bool need_ack) : gcode_(gcode), need_ack_(need_ack) { letter_index_.fill(-1); }
  // Sets the index of the parameter at `pos` when its name is one letter.
  void IndexLetter(std::size_t pos);
  std::string_view View(Span s) const { return {text_.data() + s.off, s.len}; }
  Span Append(std::string_view s);
  // Applies the line grammar to the kept line.
  void ParseCommandline();
  // Adds a parameter; a later one of the same name replaces the value of the earlier.
  void AddParam(Span name, Span value);
  // Appends a parameter whose name is not on the line yet (AddParam decides that; the
  // grammar does for a new one-letter name).
  [[gnu::always_inline]] void PushParam(Span name, Span value, char first) {
    ParamSpan& q = params_.emplace_back();
    q.name = name;
    q.value = value;
    q.first = first;
  }
  // Completes a run of AddParam: a long list is sorted, each name once.
  void FinishParams();
  // A one-letter name (each parameter of a move line, read several times a line) is
  // found inline through the letter table; other names out of line.
  const ParamSpan* Find(std::string_view name) const {
    if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') {
      const std::int32_t pos = letter_index_[static_cast<std::size_t>(name[0] - 'A')];
      return pos < 0 ? nullptr : &params_[static_cast<std::size_t>(pos)];
    }
    return FindName(name);
  }
  const ParamSpan* FindName(std::string_view name) const;

  bool SendAck(std::string_view text);
  common::Error MissingError(std::string_view name) const;
  common::Status CheckRange(std::string_view name, double v, std::initializer_list<ParamOption> opts) const;

  GCodeDispatch* gcode_;
  boost::container::small_vector<char, kInlineText> text_;
  Span command_;
  Span commandline_;
  boost::container::small_vector<ParamSpan, kInlineParams> params_;
  // params_ is sorted by name (more than kLinearParams of them).
  bool params_sorted_ = false;
  // Where in params_ the parameter of each one-letter name A to Z is, or -1: a move's
  // parameters are looked up by their letters.
  std::array<std::int32_t, 26> letter_index_;
  bool need_ack_;
  mutable std::optional<std::string> command_text_;
  mutable std::optional<std::string> commandline_text_;
  mutable std::optional<Params> params_map_;
};

}  // namespace zelto::gcode
