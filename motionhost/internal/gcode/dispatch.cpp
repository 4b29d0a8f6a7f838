/*
 * Runs G-code lines against tables of registered handlers and sends the replies to the output
 * callbacks. A line is parsed, its handler looked up among the active commands and run, and its
 * failure turned into a reply, a returned error or a shutdown; names without a handler go to a
 * fallback. There are two tables, one for a ready printer and one for the commands that also work
 * when it is not, and the ready and shutdown events switch between them. Changing a table must be
 * followed by TablesChanged and BuildStatusCommands, because the lookup cache and the published
 * command list are derived from it.
 */
#include "motionhost/internal/gcode/dispatch.h"

#include <algorithm>
#include <exception>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/gcodeio.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/util/util.h"

namespace zelto::gcode {

namespace {

// The pieces are views into text, so they last no longer than it does. There is at least one
// piece, even for empty text, which RespondError relies on when it takes the first. A trailing
// newline gives an empty last piece.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Applied to names that IsTraditionalGcode turned down. A digit in the first or second place is
// refused, because the line grammar would read such a word as a letter with a number: G1X fails
// here, while SET_PIN and A_1 pass. Lower case fails too.
bool ValidExtendedName(std::string_view cmd) {
  if (cmd.empty()) return false;
  for (char c : cmd) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(cmd[0])) return false;
  if (cmd.size() > 1 && digit(cmd[1])) return false;
  return true;
}

std::string_view FirstWord(std::string_view s) {
  s = TrimSpace(s);
  std::size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r' && s[end] != '\v' &&
         s[end] != '\f') {
    ++end;
  }
  return s.substr(0, end);
}

// Unlocks the G-code mutex on every way out, a raised failure included.
class MutexHold {
 public:
  explicit MutexHold(const reactor::MutexPtr& m) : m_(m) { m_->Lock(); }
  ~MutexHold() { m_->Unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  reactor::MutexPtr m_;
};

}  // namespace

bool IsTraditionalGcode(std::string_view cmd) {
  std::string_view word = FirstWord(cmd);
  if (word.size() < 2) return false;
  const char first = word[0] >= 'a' && word[0] <= 'z' ? static_cast<char>(word[0] - 'a' + 'A') : word[0];
  if (first < 'A' || first > 'Z' || word[1] < '0' || word[1] > '9') return false;
  // The rest holds no letter but an exponent or a hexadecimal digit, which the number
  // reader takes in either case.
  return ParseFloatText(word.substr(1)).has_value();
}

GCodeDispatch::GCodeDispatch(printer::Printer* printer)
    : printer_(printer),
      is_file_input_(printer->GetStartArgs().Contains("debuginput")),
      mutex_(printer->GetReactor()->NewMutex(false)) {}

// The event handlers hold a bare pointer and do not keep the object alive, so it has to exist for
// as long as the printer can send these events. AddEarlyPrinterObjects hands it to the printer for
// that.
std::shared_ptr<GCodeDispatch> GCodeDispatch::New(printer::Printer* printer) {
  std::shared_ptr<GCodeDispatch> g(new GCodeDispatch(printer));
  GCodeDispatch* self = g.get();
  printer->RegisterEventHandler("zelto:ready", [self](std::span<const value::Value>) -> common::Result<value::Value> {
    self->HandleReady();
    return value::Value();
  });
  printer->RegisterEventHandler("zelto:shutdown",
                                [self](std::span<const value::Value>) -> common::Result<value::Value> {
                                  self->HandleShutdown();
                                  return value::Value();
                                });
  printer->RegisterEventHandler("zelto:disconnect",
                                [self](std::span<const value::Value>) -> common::Result<value::Value> {
                                  self->HandleDisconnect();
                                  return value::Value();
                                });
  g->RegisterBuiltins();
  return g;
}

// Each of these is marked WhenNotReady, so it can still be used before the printer is ready and
// after a shutdown, when RESTART and STATUS matter most. A name that can't be registered here is a
// programming error and ends in a panic.
void GCodeDispatch::RegisterBuiltins() {
  struct Builtin {
    const char* name;
    const char* help;
    Handler handler;
  };
  const Builtin builtins[] = {
      {"M110", nullptr, [](GCodeCommand&) { return common::Ok(); }},
      {"M112", nullptr,
       [this](GCodeCommand&) {
         printer_->InvokeShutdown("Shutdown due to M112 command");
         return common::Ok();
       }},
      {"M115", nullptr, [this](GCodeCommand& g) { return CmdM115(g); }},
      {"RESTART", "Reload config file and restart host software",
       [this](GCodeCommand&) {
         RequestRestart("restart");
         return common::Ok();
       }},
      {"FIRMWARE_RESTART", "Restart firmware, host, and reload config",
       [this](GCodeCommand&) {
         RequestRestart("firmware_restart");
         return common::Ok();
       }},
      {"ECHO", nullptr,
       [this](GCodeCommand& g) {
         RespondInfo(g.GetCommandline(), false);
         return common::Ok();
       }},
      {"STATUS", "Report the printer status", [this](GCodeCommand& g) { return CmdStatus(g); }},
      {"HELP", "Report the list of available extended G-Code commands",
       [this](GCodeCommand& g) { return CmdHelp(g); }},
  };
  for (const Builtin& b : builtins) {
    std::vector<CommandOption> opts{WhenNotReady()};
    // A command without help text still runs, but HELP leaves it out, since it lists just the
    // names that have a description.
    if (b.help != nullptr) opts.push_back(Desc(b.help));
    if (auto st = RegisterCommandWith(b.name, b.handler, opts); !st) {
      common::PanicWith("registering built-in G-code command: " + st.error().Message());
    }
  }
}

common::Status GCodeDispatch::RegisterCommand(const std::string& cmd, Handler handler,
                                              std::initializer_list<CommandOption> opts) {
  return RegisterCommandWith(cmd, std::move(handler), std::vector<CommandOption>(opts));
}

common::Status GCodeDispatch::RegisterCommandWith(const std::string& cmd, Handler handler,
                                                  const std::vector<CommandOption>& opts) {
  // An empty handler means unregister. Erasing a name that is absent does nothing, so removing an
  // unknown command succeeds.
  if (!handler) {
    ready_handlers_.erase(cmd);
    base_handlers_.erase(cmd);
    help_.erase(cmd);
    TablesChanged();
    BuildStatusCommands();
    return common::Ok();
  }
  CommandOptions o;
  for (const CommandOption& opt : opts) opt(o);
  // Looking in this table is enough: a name enters the base table only together with this one and
  // is erased from both.
  if (ready_handlers_.contains(cmd)) {
    return common::Fail(errors::NewConfigError("gcode command %s already registered", cmd));
  }
  Handler h = std::move(handler);
  if (!IsTraditionalGcode(cmd)) {
    if (!ValidExtendedName(cmd)) {
      return common::Fail(errors::NewConfigError("Can't register '%s' as it is an invalid name", cmd));
    }
    // An extended command gets its KEY=VALUE words read before its own handler starts. If they are
    // malformed, that error is returned and the handler never runs. Traditional commands keep the
    // parameters from the line parser.
    h = [inner = std::move(h)](GCodeCommand& gcmd) -> common::Status {
      RETURN_IF_ERROR(gcmd.ReadExtendedParams());
      return inner(gcmd);
    };
  }
  const HandlerRef ref(std::move(h));
  ready_handlers_[cmd] = ref;
  // Both tables share one reference, so the command behaves the same whether or not the printer is
  // ready.
  if (o.when_not_ready) base_handlers_[cmd] = ref;
  TablesChanged();
  if (o.desc) help_[cmd] = *o.desc;
  BuildStatusCommands();
  return common::Ok();
}

// Swaps the handler of an existing command and returns the old one with true, so the caller can
// chain to it. For an unknown name it returns an empty Replaced and does not register the new
// handler. An empty handler just removes the command.
common::Result<GCodeDispatch::Replaced> GCodeDispatch::ReplaceCommand(const std::string& cmd, Handler handler,
                                                                       std::initializer_list<CommandOption> opts) {
  auto it = ready_handlers_.find(cmd);
  if (it == ready_handlers_.end()) return Replaced{};
  // Copied out before the erase, which invalidates the iterator. For an extended name this is the
  // wrapped form, so calling it reads the KEY=VALUE words by itself.
  Handler previous = *it->second;
  ready_handlers_.erase(it);
  base_handlers_.erase(cmd);
  help_.erase(cmd);
  TablesChanged();
  BuildStatusCommands();
  if (handler) {
    auto st = RegisterCommand(cmd, std::move(handler), opts);
    if (!st) return common::Fail(st.error());
  }
  return Replaced{std::move(previous), true};
}

// This entry point has no way to return an error, so a duplicate or invalid name panics. Empty
// help leaves the command out of HELP.
void GCodeDispatch::RegisterGcodeCommand(const std::string& name, configfile::GcodeHandler handler,
                                         const std::string& help) {
  std::vector<CommandOption> opts;
  if (!help.empty()) opts.push_back(Desc(help));
  Handler h = [handler = std::move(handler)](GCodeCommand& gcmd) { return handler(gcmd); };
  if (auto st = RegisterCommandWith(name, std::move(h), opts); !st) {
    common::PanicWith("registering G-code command: " + st.error().Message());
  }
}

// Lets several objects share one command, told apart by the value of a key. The first registration
// installs a real command that forwards to MuxDispatch; later ones add a value to its entry, and
// their description is not used.
common::Status GCodeDispatch::RegisterMuxCommand(const std::string& cmd, const std::string& key,
                                                 const std::string& value, Handler handler,
                                                 const std::string& desc) {
  auto it = mux_commands_.find(cmd);
  if (it == mux_commands_.end()) {
    std::vector<CommandOption> opts;
    if (!desc.empty()) opts.push_back(Desc(desc));
    RETURN_IF_ERROR(RegisterCommandWith(cmd, [this, cmd](GCodeCommand& g) { return MuxDispatch(cmd, g); }, opts));
    // The entry is made after the command was registered, so a refused name leaves no entry behind
    // that would make the next attempt skip the registration.
    it = mux_commands_.emplace(cmd, MuxEntry{key, {}}).first;
  }
  MuxEntry& entry = it->second;
  // The key is fixed by the first registration, because MuxDispatch reads a single parameter to
  // choose the handler.
  if (entry.key != key) {
    return common::Fail(
        errors::NewConfigError("mux command %s %s %s may have only one key (%s)", cmd, key, value, entry.key));
  }
  if (entry.values.contains(value)) {
    // The values already taken, in order, so a duplicate name (two filament sensors
    // called alike) reads as the names in use.
    std::string taken;
    for (const auto& [v, h] : entry.values) {
      if (!taken.empty()) taken += ", ";
      taken += v;
    }
    return common::Fail(errors::NewConfigError("mux command %s %s %s already registered (%s)", cmd, key, value, taken));
  }
  entry.values[value] = std::move(handler);
  return common::Ok();
}

common::Status GCodeDispatch::MuxDispatch(const std::string& cmd, GCodeCommand& gcmd) {
  auto it = mux_commands_.find(cmd);
  if (it == mux_commands_.end()) return common::Ok();
  const MuxEntry& entry = it->second;
  std::string selected;
  // An entry registered for the empty value makes the key optional: a line without the key selects
  // that entry. Without such an entry, Get fails and TRY returns its missing-parameter error to
  // the caller.
  if (entry.values.contains("")) {
    selected = gcmd.GetDefault(entry.key, "");
  } else {
    selected = TRY(gcmd.Get(entry.key));
  }
  if (auto h = entry.values.find(selected); h != entry.values.end()) return h->second(gcmd);
  std::vector<std::string> options;
  std::string hint;
  for (const auto& [v, h] : entry.values) {
    if (v.empty()) continue;
    options.push_back("'" + v + "'");
    // Suggests a registered value that contains what was typed: ext brings up 'extruder'. If
    // several match, the last one in the loop is kept. With no match the message lists the options
    // instead.
    if (!selected.empty() && v.find(selected) != std::string::npos) hint = ". Did you mean '" + v + "'?";
  }
  if (hint.empty()) {
    hint = ". Options: ";
    for (std::size_t i = 0; i < options.size(); ++i) hint += (i ? ", " : "") + options[i];
  }
  return common::Fail(errors::NewCommandError("The value '%s' is not valid for %s%s", selected, entry.key, hint));
}

// Builds the command list that GetStatus publishes. It is made anew on each change of the tables,
// so a status query just hands out the finished value.
void GCodeDispatch::BuildStatusCommands() {
  std::map<std::string, value::Map> cmds;
  for (const auto& [name, h] : Active()) cmds[name];
  for (const auto& [name, text] : help_) {
    // Help is also kept for commands that are not active at the moment, so the text is added only
    // to names already in the list and cannot bring an inactive command into it.
    if (auto it = cmds.find(name); it != cmds.end()) it->second.Set("help", text);
  }
  value::Map out;
  for (auto& [name, m] : cmds) out.Set(name, std::move(m));
  status_commands_ = std::move(out);
}

void GCodeDispatch::RegisterOutputHandler(OutputCallback cb) { output_callbacks_.push_back(std::move(cb)); }

value::Value GCodeDispatch::GetStatus(double) { return value::Map{{"commands", status_commands_}}; }

GCodeCommand GCodeDispatch::CreateGcodeCommand(std::string_view cmd, std::string_view commandline, Params params) {
  return GCodeCommand(this, cmd, commandline, std::move(params), false);
}

GCodeCommand GCodeDispatch::CreateGcodeCommandFrom(std::string_view cmd, std::string_view commandline,
                                                   std::span<const ParamView> params) {
  return GCodeCommand::FromParams(this, cmd, commandline, params, false);
}

// Remembers the last name looked up, since a job repeats the same command for long stretches. The
// remembered handler counts only while the table version is the one it was stored under, so a
// change to the tables forces a fresh lookup.
HandlerRef GCodeDispatch::FindActive(std::string_view cmd) {
  if (cached_version_ == tables_version_ && cached_name_len_ == cmd.size()) {
    // Names are a few characters: a plain loop, where std::equal called memcmp.
    bool same = true;
    // The lengths were found equal above, and a stored length never exceeds the buffer, so the
    // index stays inside cached_name_.
    for (std::size_t i = 0; i < cmd.size(); ++i) same = same && cmd[i] == cached_name_[i];
    if (same) return cached_handler_;
  }
  HandlerTable& table = Active();
  auto it = table.find(cmd);
  HandlerRef found = it == table.end() ? nullptr : it->second;
  // A failed lookup is stored as well, as an empty handler. A name too long for the buffer is
  // looked up each time and leaves the stored one in place.
  if (cmd.size() <= sizeof cached_name_) {
    std::copy(cmd.begin(), cmd.end(), cached_name_);
    cached_name_len_ = cmd.size();
    cached_handler_ = found;
    cached_version_ = tables_version_;
  }
  return found;
}

void GCodeDispatch::RespondRaw(const std::string& msg) {
  // A callback may register another; iterate over the list as it was.
  std::vector<OutputCallback> cbs = output_callbacks_;
  for (const auto& cb : cbs) cb(msg);
}

// Puts "// " before each line and sends them as a single message: "a\n b" goes out as "// a\n//
// b". Blanks around each line are dropped.
void GCodeDispatch::RespondInfo(const std::string& msg, bool log) {
  if (log) logging::Infof("%s", msg);
  std::string out;
  bool first = true;
  for (const std::string_view line : SplitLines(TrimSpace(msg))) {
    if (!first) out += "\n";
    first = false;
    out += "// ";
    out += TrimSpace(line);
  }
  RespondRaw(out);
}

void GCodeDispatch::RespondState(const std::string& state) { RespondInfo("Zeltor state: " + state, false); }

bool GCodeDispatch::RespondError(const std::string& msg, bool unknown_command) {
  logging::Warningf("%s", msg);
  std::vector<std::string_view> lines = SplitLines(TrimSpace(msg));
  // The error form carries the first line only, so a longer message is sent in full as information
  // before it.
  if (lines.size() > 1) RespondInfo(std::string(TrimSpace(msg)), false);
  RespondRaw("!! " + std::string(TrimSpace(lines[0])));
  // If a time calculator is loaded, it records the error and the run goes on. Otherwise, with file
  // input, the first error requests an exit with error_exit.
  if (auto calc = printer_->LookupAs<CalculatorErrorRecorder>("time_calculator")) {
    calc->RecordError(msg, unknown_command);
    return true;
  }
  if (is_file_input_) printer_->RequestExit("error_exit");
  return true;
}

common::Status GCodeDispatch::ProcessCommands(const std::vector<std::string>& commands, bool need_ack) {
  for (const std::string& line : commands) RETURN_IF_ERROR(ProcessLine(line, need_ack));
  return common::Ok();
}

// Text after the last newline is a line too, even when empty: "G28\n" processes G28 and then an
// empty line. The first error returned stops the script and leaves the remaining lines unread.
common::Status GCodeDispatch::ProcessScript(std::string_view script, bool need_ack) {
  for (;;) {
    const std::size_t nl = script.find('\n');
    RETURN_IF_ERROR(ProcessLine(script.substr(0, nl), need_ack));
    if (nl == std::string_view::npos) return common::Ok();
    script.remove_prefix(nl + 1);
  }
}

// Returns an error only where the lines after this one must not run: a command error
// without acknowledgement, or an error of another kind.
common::Status GCodeDispatch::ProcessLine(std::string_view line, bool need_ack) {
  GCodeCommand gcmd = GCodeCommand::FromLine(this, line, need_ack);
  const HandlerRef handler = FindActive(gcmd.CommandView());
  common::Status st;
  std::exception_ptr internal;
  try {
    st = handler ? (*handler)(gcmd) : DefaultHandler(gcmd);
  } catch (const common::RaisedError& e) {
    // A command error thrown from deep inside a handler is treated just like a returned one.
    // Anything else thrown counts as an internal error and leads to a shutdown below.
    if (e.error().Is(errors::kCommandError)) {
      st = common::Fail(e.error());
    } else {
      internal = std::current_exception();
    }
  } catch (...) {
    internal = std::current_exception();
  }
  if (internal && printer_->GetReactor()->InCallback() && !printer_->GetReactor()->IsRunning()) {
    // The cycle is over and its reactor is releasing the suspended callbacks: there is
    // nothing left to shut down or to reply to.
    std::rethrow_exception(internal);
  }
  if (internal) {
    std::string msg = "Internal error on command:\"" + gcmd.GetCommand() + "\"";
    logging::Exceptionf("%s", msg);
    printer_->InvokeShutdown(msg);
    RespondError(msg);
    // A script's caller gets the exception itself. For a line that awaits an acknowledgement it
    // becomes a command error instead, so the code below still reaches Ack.
    if (!need_ack) std::rethrow_exception(internal);
    st = common::Fail(errors::NewCommandError("%s", msg));
  }
  if (!st) {
    // Errors of another kind go straight to the caller, with no reply, no event and no
    // acknowledgement.
    if (!st.error().Is(errors::kCommandError)) return st;
    logging::Warningf("Error on G-code command %q: %s", gcmd.CommandlineView(), st.error().Message());
    RespondError(st.error().Message(), st.error().Is(kUnknownCommand));
    printer_->SendEvent("gcode:command_error");
    // A failed line that wants an acknowledgement falls through to Ack and returns success, so the
    // sender gets its answer and the next line can run. Without acknowledgement the error stops
    // the script.
    if (!need_ack) return st;
  }
  gcmd.Ack();
  return common::Ok();
}

// Both take their own copy of the text first: the wait for the mutex, and any command of
// the script that waits, let the caller's other work run, and a view into a queue or
// buffer of the caller would then read whatever that work left there (a string short
// enough to sit inside its queue element moves with the element). ProcessScript and
// ProcessLine read the text where it stands: their callers keep it unchanged until
// they return.
common::Status GCodeDispatch::RunScript(std::string_view script) {
  const std::string own(script);
  // Held for the whole script and not line by line, so two scripts started this way can't mix
  // their lines.
  MutexHold hold(mutex_);
  return ProcessScript(own, false);
}

common::Status GCodeDispatch::RunScriptFromCommand(std::string_view script) {
  const std::string own(script);
  // Takes no mutex: this is for a command that is already running, whose script has to run as a
  // part of it.
  return ProcessScript(own, false);
}

// Takes the lines for which no handler is active. M105 and M21 are answered before the ready
// check, so a connected host still gets its temperature reply while the printer is starting or
// shut down.
common::Status GCodeDispatch::DefaultHandler(GCodeCommand& gcmd) {
  const std::string_view cmd = gcmd.CommandView();
  if (cmd == "M105") {
    gcmd.Ack("T:0");
    return common::Ok();
  }
  if (cmd == "M21") return common::Ok();
  if (!is_printer_ready_) {
    // Before the printer is ready, a command missing from the base table fails with the printer's
    // state message, which tells the user more than "unknown command" would.
    return common::Fail(common::Error(errors::kCommandError, printer_->GetStateMessage().first));
  }
  // Blank lines and lines with just a comment or a line number come here. They succeed silently,
  // and text that is present goes to the debug log.
  if (cmd.empty()) {
    if (!gcmd.CommandlineView().empty()) logging::Debugf("%s", gcmd.CommandlineView());
    return common::Ok();
  }
  bool unknown = true;
  if (cmd.find(' ') == std::string::npos) {
    // Turning off a heater this printer lacks is accepted: M104 S0 passes, and so does a bare
    // M104, since S defaults to 0. M104 S200 stays unknown, as does an S that doesn't parse.
    if (cmd == "M104" || cmd == "M140") {
      auto s = gcmd.GetFloatOpts("S", 0, true);
      if (s && *s == 0) unknown = false;
    } else if (cmd == "M107") {
      unknown = false;
    } else if (cmd == "M106") {
      // The default is 1 here, so a bare M106 asks for the fan and stays unknown; S0 passes. With
      // file input any S that can be read passes.
      auto s = gcmd.GetFloatOpts("S", 1, true);
      if (s && (*s == 0 || is_file_input_)) unknown = false;
    }
  } else {
    // A blank in the name means the parser joined free text to the command, as in "M117 12:30".
    // For these three the first word is looked up again by itself.
    const std::string_view word = FirstWord(cmd);
    if (word == "M117" || word == "M118" || word == "M23") {
      if (const HandlerRef h = FindActive(word)) {
        // Shortens the name to the bare command, so the handler sees M117 and not M117 with its
        // text.
        gcmd.SetCommand(word);
        return (*h)(gcmd);
      }
    }
  }
  if (!unknown) return common::Ok();
  return UnknownCommand(gcmd);
}

// Normally this is no failure: the user is told and the script goes on. When time_calculator is
// set in the start arguments it returns an error instead.
common::Status GCodeDispatch::UnknownCommand(GCodeCommand& gcmd) {
  std::string text = "Unknown command:\"" + std::string(gcmd.CommandView()) + "\"";
  if (!util::Truthy(printer_->GetStartArgs().Find("time_calculator") ? *printer_->GetStartArgs().Find("time_calculator")
                                                                     : value::Value())) {
    RespondInfo(text, true);
    return common::Ok();
  }
  // A command error that wraps kUnknownCommand, so ProcessLine handles it as a command error and
  // can still tell RespondError that the command was unknown.
  return common::Fail(common::Error::Make(errors::kCommandError, text, common::Error(kUnknownCommand, text), nullptr,
                                          "", {}));
}

common::Status GCodeDispatch::CmdM115(GCodeCommand& gcmd) {
  std::string version;
  if (const value::Value* v = printer_->GetStartArgs().Find("software_version")) {
    version = v->IsText() ? v->AsText() : common::Sprintf("%v", *v);
  }
  std::string text = "FIRMWARE_NAME:Zeltor FIRMWARE_VERSION:" + version;
  // The text goes out with the acknowledgement where the line wants one; otherwise Ack returns
  // false and it is sent as information.
  if (!gcmd.Ack(text)) RespondInfo(text, true);
  return common::Ok();
}

common::Status GCodeDispatch::CmdStatus(GCodeCommand&) {
  if (is_printer_ready_) {
    RespondState("Ready");
    return common::Ok();
  }
  // When the printer is not ready, STATUS answers with an error. Blanks at the end of the state
  // message are removed first, so the line added after it follows directly.
  std::string msg = printer_->GetStateMessage().first;
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t' || msg.back() == '\n')) msg.pop_back();
  return common::Fail(common::Error(errors::kCommandError, msg + "\nZeltor state: Not ready"));
}

common::Status GCodeDispatch::CmdHelp(GCodeCommand&) {
  std::vector<std::string> lines;
  if (!is_printer_ready_) lines.emplace_back("Printer is not ready - not all commands available.");
  lines.emplace_back("Available extended commands:");
  for (const auto& [name, h] : Active()) {  // std::map: ascending byte order
    // Names without a description are skipped. The name is padded to ten characters to line up the
    // colons, so HELP is followed by six blanks; a longer name pushes its colon to the right.
    if (auto it = help_.find(name); it != help_.end()) lines.push_back(common::Sprintf("%-10s: %s", name, it->second));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  RespondInfo(out, false);
  return common::Ok();
}

// On a ready printer with a toolhead, listeners are told first, then a dwell is queued and the
// queued moves are waited for, and only then is the exit requested. Requesting it earlier could
// end the run with moves still queued. If the printer is not ready, the exit is requested at once.
void GCodeDispatch::RequestRestart(const std::string& result) {
  if (is_printer_ready_) {
    if (auto toolhead = printer_->LookupAs<RestartToolhead>("toolhead")) {
      double t = toolhead->GetLastMoveTime();
      if (result == "exit") logging::Infof("Exiting (print time %.3fs)", t);
      const value::Value args[] = {value::Value(t)};
      printer_->SendEvent("gcode:request_restart", args);
      logging::Debugf("request_restart: dwell");
      (void)toolhead->Dwell(0.5);
      logging::Debugf("request_restart: wait moves");
      toolhead->WaitMoves();
      logging::Debugf("request_restart: moves done");
    }
  }
  logging::Debugf("request_restart: request exit %s", result);
  printer_->RequestExit(result);
  logging::Debugf("request_restart: exit requested");
}

void GCodeDispatch::HandleReady() {
  is_printer_ready_ = true;
  // Set before the rebuild below, because BuildStatusCommands takes its names from the table that
  // is active at that moment.
  active_is_ready_ = true;
  TablesChanged();
  BuildStatusCommands();
  RespondState("Ready");
}

void GCodeDispatch::HandleShutdown() {
  // A second shutdown event, or one before the printer was ever ready, changes nothing and sends
  // no second report.
  if (!is_printer_ready_) return;
  is_printer_ready_ = false;
  active_is_ready_ = false;
  TablesChanged();
  BuildStatusCommands();
  RespondState("Shutdown");
}

void GCodeDispatch::HandleDisconnect() { RespondState("Disconnect"); }

// The order matters: GCodeIO is built on the dispatcher, so that one is created and added first.
// If adding it fails, the input side is never created.
common::Status AddEarlyPrinterObjects(printer::Printer* printer) {
  auto gcode = GCodeDispatch::New(printer);
  RETURN_IF_ERROR(printer->AddObject("gcode", gcode));
  auto io = GCodeIO::New(printer, gcode);
  RETURN_IF_ERROR(printer->AddObject("gcode_io", io));
  return common::Ok();
}

}  // namespace zelto::gcode
