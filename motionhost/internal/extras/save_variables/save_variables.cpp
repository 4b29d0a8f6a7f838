/*
 * Keeps named values in a text file and publishes them as a printer status. On start the path is
 * resolved, the file is read, and each value's text is evaluated as a literal into a dict, from
 * which the status is built. A SAVE_VARIABLE command works on a copy of that dict, replaces the
 * whole file, then loads it again, so the store shows what the file gives back. Reader, writer and
 * command share one naming rule, which keeps a written line readable as the same name. In
 * calculator mode the file is read but not created or written.
 */
#include "motionhost/internal/extras/save_variables/save_variables.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/literal.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/util/util.h"

namespace zelto::save_variables {

namespace {

constexpr std::string_view kParseFailure = "Unable to parse existing variable file";
constexpr std::string_view kSaveFailure = "Unable to save variable";

// A reader failure, with the line it was found on (counted from 1).
common::Error FileError(int line, std::string_view what) {
  return common::Errorf(kVariablesFileError, "line %d: %s", line, std::string(what));
}

// Only ASCII letters change. The bytes of a UTF-8 name such as "café" pass through untouched,
// whatever the locale.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// HOME wins over the password database, and an empty HOME counts as unset. An empty result makes
// ResolveFilename leave "~" as it stands.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// The file-creation mask, read without changing it (umask() would change it for every
// thread of the process while it is being read).
mode_t CreationMask() {
  // The line holds an octal number after white space, which strtoul skips: "Umask:", a tab and
  // "0022" give 022. If no such line can be read, 022 is assumed.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// What a replaced file keeps: its own permissions, or those of a new file.
mode_t FileMode(const std::string& path) {
  struct stat st{};
  // The mask 07777 keeps the permission, set-id and sticky bits and removes the file type. For a
  // file that does not exist, a creation mask of 022 gives 0644.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~CreationMask();
}

}  // namespace

// Walks the text line by line and stops at the first bad line, so a caller gets all the options or
// none. Blank and comment lines are skipped before any other test; they neither need a header nor
// end a value, so a continuation may follow one.
common::Result<std::vector<std::pair<std::string, std::string>>> ParseVariablesFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> options;
  std::set<std::string, std::less<>> seen;
  bool seen_header = false;
  bool in_variables = false;
  bool have_option = false;
  std::size_t start = 0;
  // The bound includes text.size() so that an empty text, or the piece after a final line feed,
  // still counts as a line. After the last piece start is set to size + 1, which ends the loop.
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = gcode::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with(';')) continue;
    if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
      seen_header = true;
      in_variables = gcode::TrimSpace(trimmed.substr(1, trimmed.size() - 2)) == "Variables";
      // A continuation must not reach back across a header to an option of an earlier section. The
      // set of seen names is kept, so a name repeated in a second "Variables" section is still a
      // duplicate.
      have_option = false;
      continue;
    }
    if (!seen_header) return common::Fail(FileError(number, "missing section header"));
    if (!in_variables) continue;
    // The line is not empty here because its trimmed form is not. The test uses the untrimmed
    // line, since indentation is what marks a continuation: after "a = 1", the line " = 2" extends
    // a and starts no option.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!have_option) return common::Fail(FileError(number, "continuation without option"));
      options.back().second += "\n" + std::string(trimmed);
      continue;
    }
    // The first delimiter of either kind splits the line, so later ones belong to the value: "a =
    // {'b': 1}" gives the name "a" and the value "{'b': 1}".
    const std::size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return common::Fail(FileError(number, "missing delimiter"));
    // The name is lowered before the duplicate test, so "a" and "A" collide.
    std::string name = ToLower(gcode::TrimSpace(line.substr(0, delim)));
    if (name.empty()) return common::Fail(FileError(number, "empty option name"));
    if (!seen.insert(name).second) return common::Fail(FileError(number, "duplicate option " + name));
    // The next save writes every variable back; a name that would read back otherwise
    // (as a section header, say) would take the variables after it with it.
    if (!ValidVariableName(name)) {
      return common::Fail(FileError(number, "the name '" + name + "' cannot be written back to the file"));
    }
    options.emplace_back(std::move(name), std::string(gcode::TrimSpace(line.substr(delim + 1))));
    have_option = true;
  }
  return options;
}

std::string FormatVariablesFile(const gcode_macro::Dict& variables) {
  // The dict keeps its names in ascending byte order.
  std::string out = "[Variables]\n";
  for (const auto& [name, v] : variables) out += name + " = " + gcode_macro::PyRepr(v) + "\n";
  out += "\n";
  return out;
}

// Home expansion comes first because an expanded path is normally absolute and then skips the
// second step. Only a bare "~" or a leading "~/" is expanded; "~name/x" is handled as a relative
// path.
std::string ResolveFilename(const std::string& filename, const std::string& home, const std::string& config_file) {
  std::string path = filename;
  if (!home.empty()) {
    if (path == "~") {
      path = home;
    } else if (path.starts_with("~/")) {
      path = (std::filesystem::path(home) / path.substr(2)).string();
    }
  }
  if (!path.starts_with("/") && !config_file.empty()) {
    // Normalizing works on the text alone and does not look at the disk: "../v//x.cfg" beside
    // "/home/user/config/printer.cfg" becomes "/home/user/v/x.cfg".
    path = (std::filesystem::path(config_file).parent_path() / path).lexically_normal().string();
  }
  return path;
}

bool ValidVariableName(std::string_view name) {
  if (name.empty() || gcode::TrimSpace(name) != name) return false;
  if (name.front() == '#' || name.front() == ';' || name.front() == '[') return false;
  for (char c : name) {
    // Converted to unsigned so that bytes from 0x80 up, as in UTF-8 names, do not compare as
    // negative and fall under the control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '=' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Prepares the file, loads it and only then registers the command, so SAVE_VARIABLE cannot run on
// a store that failed to load. A file that cannot be created or parsed fails the configuration.
common::Result<std::shared_ptr<SaveVariables>> SaveVariables::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  const std::string raw = TRY(config.Get("filename"));
  const value::Map& args = printer->GetStartArgs();
  const value::Value* config_file = args.Find("config_file");
  const value::Value* calc = args.Find("time_calculator");
  const bool calculator = calc != nullptr && util::Truthy(*calc);
  std::string filename = ResolveFilename(
      raw, HomeDirectory(), config_file != nullptr && config_file->IsText() ? config_file->AsText() : std::string());

  if (!calculator) {
    // A save killed half-way leaves its temporary beside the file (or the file a link
    // names); nothing else saves this file, so what is left now is stale.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(filename, ec);
    // A failed sweep is only logged, because leftovers do not affect reading the file. The plain
    // name is used when it cannot be resolved, for instance when the file does not exist yet.
    if (auto swept = common::RemoveStaleTemporariesOf(ec ? filename : target.string()); !swept) {
      logging::Warningf("%s: %s", filename, swept.error().Message());
    }
    struct stat st{};
    if (::stat(filename.c_str(), &st) != 0 && errno == ENOENT) {
      // Without O_TRUNC, a file that appears between the stat and this call keeps its content.
      int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return common::Fail(errors::NewConfigError("%s", std::string(std::strerror(errno))));
      ::close(fd);
    }
  }
  std::shared_ptr<SaveVariables> s(new SaveVariables(printer, std::move(filename), calculator));
  s->SetVariables({});
  if (!s->LoadVariables()) return common::Fail(errors::NewConfigError(kParseFailure));

  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  // The handler holds a plain pointer, so this object must live as long as the command can be run.
  SaveVariables* self = s.get();
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SAVE_VARIABLE", [self](gcode::GCodeCommand& g) { return self->CmdSaveVariable(g); },
      {gcode::Desc("Save arbitrary variables to disk")}));
  return s;
}

value::Value SaveVariables::GetStatus(double) { return status_; }

// The one place that changes the store. It rebuilds the status along with it, so the two cannot
// disagree and GetStatus has nothing to convert.
void SaveVariables::SetVariables(gcode_macro::Dict variables) {
  variables_ = std::move(variables);
  value::Map map;
  for (const auto& [name, v] : variables_) map.Set(name, gcode_macro::ToHost(v));
  status_ = value::Value(value::Map{{"variables", value::Value(std::move(map))}});
}

// Collects into a local dict and installs it only after the whole file was accepted. A missing
// file counts as an empty store, which calculator mode needs because it does not create one. A
// value that fails for any reason but a non-finite number fails the whole load.
common::Status SaveVariables::LoadVariables() {
  auto load = [this]() -> common::Result<gcode_macro::Dict> {
    struct stat st{};
    if (::stat(filename_.c_str(), &st) != 0 && errno == ENOENT) return gcode_macro::Dict{};
    const std::string text = TRY(common::ReadFileText(filename_));
    gcode_macro::Dict variables;
    for (const auto& [name, value_text] : TRY(ParseVariablesFile(text))) {
      auto v = gcode_macro::SavedVariablesLiteralEval(value_text);
      if (!v && v.error().Is(gcode_macro::kNotFiniteLiteral)) {
        // Written by an older build. Kept, it would fail every report of this status,
        // which shuts the printer down, on every start; left out, the rest of the file
        // still serves and the next save drops it from the file.
        logging::Warningf("%s: variable '%s' is left out: %s", filename_, name, v.error().Message());
        continue;
      }
      variables.Set(name, TRY(std::move(v)));
    }
    return variables;
  };
  auto variables = load();
  if (!variables) {
    logging::Exceptionf("%s", kParseFailure);
    logging::Errorf("%s: %s", filename_, variables.error().Message());
    return common::Fail(common::Error(kVariablesFileError, std::string(kParseFailure)));
  }
  SetVariables(std::move(*variables));
  return common::Ok();
}

common::Status SaveVariables::CmdSaveVariable(gcode::GCodeCommand& gcmd) {
  const std::string name = TRY(gcmd.Get("VARIABLE"));
  // Refused rather than lowered: the reader lowers names, so "Count" would come back as "count".
  if (name != ToLower(name)) return common::Fail(printer_->CommandError("VARIABLE must not contain upper case"));
  if (!ValidVariableName(name)) {
    return common::Fail(printer_->CommandError(
        "VARIABLE '%s' is not a valid name: it must not be empty, start with '#', ';' or '[', start or end with "
        "white space, or contain '=', ':' or control characters",
        name));
  }
  const std::string text = TRY(gcmd.Get("VALUE"));
  auto v = gcode_macro::SavedVariablesLiteralEval(text);
  if (!v) {
    if (v.error().Is(gcode_macro::kNotFiniteLiteral)) return common::Fail(gcmd.NotFiniteError("VALUE"));
    return common::Fail(printer_->CommandError("Unable to parse '%s' as a literal", text));
  }
  // Changes go to a copy, so a failed write leaves the store and its status as they were.
  gcode_macro::Dict next = variables_;
  next.Set(name, std::move(*v));
  if (calculator_) {
    SetVariables(std::move(next));
    return common::Ok();
  }
  // A new file beside the old one, synced and renamed over it: a power cut leaves the
  // old or the new file, never a truncated one that would stop the next start.
  std::string target = filename_;
  std::error_code ec;
  // A rename onto a link would replace the link itself, so the file it names is written instead.
  // If resolving fails, the configured path is used.
  if (std::filesystem::is_symlink(target, ec)) target = std::filesystem::canonical(target, ec).string();
  if (ec) target = filename_;
  if (auto st = common::WriteFileAtomic(target, FormatVariablesFile(next), FileMode(target)); !st) {
    logging::Exceptionf("%s", kSaveFailure);
    logging::Debugf("%s", st.error().Message());
    return common::Fail(printer_->CommandError(kSaveFailure));
  }
  // The store is filled from the new file and not from the copy, so a value that reads back
  // differently shows up at once.
  if (!LoadVariables()) return common::Fail(printer_->CommandError(kParseFailure));
  return common::Ok();
}

void Register() {
  printer::RegisterModule(
      "save_variables",
      printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        return TRY(SaveVariables::New(config));
                      },
                      nullptr});
}

}  // namespace zelto::save_variables
