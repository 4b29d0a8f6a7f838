/*
 * Keeps saved option values in memory and, on command, writes them into a commented block at the
 * end of the main config file. Loading splits the file at the block header, comments out block
 * options that the ordinary part or its includes also set, and merges the rest. Saving does the
 * reverse: it comments out ordinary options that the block now sets, so that the next load takes
 * the block's values. The result is checked before it replaces the file, and a restart is
 * requested last. Set and RemoveSection change fileconfig_, which SaveConfig writes out, together
 * with the pending items shown by GetStatus.
 */
#include "motionhost/internal/configfile/autosave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/civiltime.h"

#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::configfile {
namespace {

// Text with n newlines gives n + 1 entries: "a\n" becomes "a" and "", and empty text gives one
// empty line. JoinLines is therefore its exact inverse, and unchanged lines keep their bytes.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Errno(int err) { return std::strerror(err); }

common::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Error("write " + path + ": " + Errno(errno)));
    }
    // A write may take only part of the data: if 6 of 10 bytes were written, the next round sends
    // the remaining 4.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

// A new file that no planted link or leftover can redirect: any old entry of that name
// is removed, then the file is created exclusively and synced.
common::Status WriteNewFile(const std::string& path, std::string_view data) {
  struct stat st {};
  // lstat looks at the entry itself, so even a dangling link is found, and unlink removes the
  // link, not its target. A directory of that name makes unlink fail, which ends the save with an
  // error.
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return common::Fail(common::Error("remove " + path + ": " + Errno(errno)));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::Error("open " + path + ": " + Errno(errno)));
  common::Status s = WriteAll(fd, data, path);
  if (s && ::fsync(fd) != 0) s = common::Fail(common::Error("fsync " + path + ": " + Errno(errno)));
  // The close runs even after a failed write, but its error is reported only if there was none
  // before, so the first cause is kept.
  if (::close(fd) != 0 && s) s = common::Fail(common::Error("close " + path + ": " + Errno(errno)));
  if (!s) ::unlink(path.c_str());
  return s;
}

// "printer.cfg" gives ".", "/printer.cfg" gives "/" and "/a/printer.cfg" gives "/a".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the directory entry so that a finished rename survives a power loss. This is best
// effort: by then the new file is in place, so errors are not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces `filename` by `data` so that the old file stays under its name until the new
// one is complete on disk, and survives as `backup` afterwards.
common::Status ReplaceWithBackup(const std::string& filename, const std::string& backup, const std::string& temp,
                                 std::string_view data, std::string_view old_data) {
  RETURN_IF_ERROR(WriteNewFile(temp, data));
  struct stat st {};
  // link() refuses an existing target, so an older entry with the backup's name has to go first.
  if (::lstat(backup.c_str(), &st) == 0) ::unlink(backup.c_str());
  // The link gives the old contents a second name. The rename below then moves only `filename` to
  // the new contents, and at no point is that name absent.
  if (::link(filename.c_str(), backup.c_str()) != 0) {
    // No hard links on this file system: keep a copy instead.
    common::Status copied = WriteNewFile(backup, old_data);
    if (!copied) {
      ::unlink(temp.c_str());
      return copied;
    }
  }
  if (::rename(temp.c_str(), filename.c_str()) != 0) {
    // The unlink may overwrite errno, so the rename's error is saved first.
    int err = errno;
    ::unlink(temp.c_str());
    return common::Fail(common::Error("rename " + temp + ": " + Errno(err)));
  }
  SyncDir(DirOf(filename));
  return common::Ok();
}

// Gives "-YYYYMMDD_HHMMSS" in local time. Zero padding keeps it at 16 characters for four-digit
// years, so backup names sort by date.
std::string DateSuffix() {
  const common::CivilTime now = common::LocalCivilTime(std::chrono::system_clock::now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%04d%02d%02d_%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                now.second);
  return buf;
}

}  // namespace

// Returns the text before the header and the block with its "#*# " prefixes removed. A file
// without a header gives "\n\n" as the block, not "", so callers can tell a missing block from an
// unreadable one. For an unreadable block the whole text comes back as the ordinary part.
std::pair<std::string, std::string> FindAutosaveData(const std::string& text) {
  std::string regular = text;
  std::string block;
  auto pos = text.find(kAutosaveHeader);
  if (pos != std::string::npos) {
    regular = text.substr(0, pos);
    block = std::string(TrimSpace(std::string_view(text).substr(pos + kAutosaveHeader.size())));
  }
  // Block lines before the first header, or a second header after it, mean that the split point
  // can't be relied on.
  if (regular.find("\n#*# ") != std::string::npos || block.find(kAutosaveHeader) != std::string::npos) {
    logging::Warningf("Can't read autosave from config file - autosave state corrupted");
    return {text, ""};
  }
  std::vector<std::string> lines = SplitLines(block);
  std::vector<std::string> out;
  if (!block.empty()) {
    for (const auto& line : lines) {
      // A bare "#*#" stands for an empty line; anything longer needs the space after it, so "#*#b
      // = 2" is refused.
      if (!line.starts_with("#*#") || (line.size() > 3 && !line.starts_with("#*# "))) {
        logging::Warningf("Can't read autosave from config file - modifications after header");
        return {text, ""};
      }
    }
  }
  // Only the four prefix characters go: "#*# \t1, 2" becomes "\t1, 2", whose leading tab still
  // marks a continuation line.
  for (const auto& line : lines) out.push_back(line.size() > 4 ? line.substr(4) : std::string());
  return {regular, "\n" + JoinLines(out) + "\n"};
}

std::string StripDuplicates(const std::string& text, const FileConfig& config) {
  std::vector<std::string> lines = SplitLines(text);
  std::string section;
  bool dup = false;
  for (auto& line : lines) {
    std::string_view pruned = line;
    auto cut = pruned.find_first_of("#;");
    if (cut != std::string_view::npos) pruned = pruned.substr(0, cut);
    pruned = TrimRightSpace(pruned);
    // Blank and comment-only lines leave `dup` as it is, so a comment in the middle of a
    // multi-line value doesn't end that value.
    if (pruned.empty()) continue;
    // An indented line belongs to the option above it and must share its fate; left active, it
    // would attach to whatever option precedes the commented one.
    if (IsSpaceByte(pruned.front())) {
      if (dup) line = "#" + line;
    } else if (pruned.front() == '[') {
      std::string_view inner = pruned.substr(1);
      if (!inner.empty()) inner.remove_suffix(1);
      section = std::string(TrimSpace(inner));
      dup = false;
    } else {
      std::size_t n = 0;
      while (n < pruned.size() && IsNameChar(pruned[n])) ++n;
      // The name ends at the first character outside letters, digits and underscore: "z_offset:
      // 1.0" is looked up as "z_offset".
      dup = config.HasOption(section, pruned.substr(0, n));
      if (dup) line = "#" + line;
    }
  }
  return JoinLines(lines);
}

common::Result<std::unique_ptr<ConfigAutoSave>> ConfigAutoSave::New(Printer* printer) {
  ObjectPtr obj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<GcodeInterface*>(obj.get());
  if (gcode == nullptr) {
    return common::Fail(errors::NewConfigError("gcode object does not implement GcodeInterface"));
  }
  std::unique_ptr<ConfigAutoSave> self(new ConfigAutoSave(printer, obj, gcode));
  ConfigAutoSave* raw = self.get();
  // The handler captures a bare pointer, so the returned object must outlive any use of the
  // command. Moving the unique_ptr is fine, as the object's address stays the same.
  gcode->RegisterGcodeCommand(
      "SAVE_CONFIG", [raw](GcodeCommand& gcmd) { return raw->SaveConfig(gcmd); }, "Overwrite config file and restart");
  return self;
}

std::string ConfigAutoSave::ConfigFileName() const {
  const value::Value* v = printer_->GetStartArgs().Find("config_file");
  if (v == nullptr || v->IsNull()) return "";
  return v->IsText() ? v->AsText() : ValueString(*v);
}

common::Result<std::pair<FileConfig, FileConfig>> ConfigAutoSave::LoadMainConfig() {
  std::string filename = ConfigFileName();
  std::string data = TRY(ReadConfigFile(filename));
  auto [regular, autosave] = FindAutosaveData(data);
  // Includes are resolved before duplicates are stripped, so a value from an included file also
  // wins over the block.
  FileConfig config = TRY(BuildFileConfigWithIncludes(regular, filename));
  autosave = StripDuplicates(autosave, config);
  fileconfig_ = TRY(BuildFileConfig(autosave, filename));
  RETURN_IF_ERROR(AppendFileConfig(config, autosave, "*AUTOSAVE*"));
  return std::make_pair(std::move(config), fileconfig_);
}

value::Value ConfigAutoSave::GetStatus(double) const {
  return value::Map{{"save_config_pending", save_config_pending_},
                    {"save_config_pending_items", status_save_pending_}};
}

void ConfigAutoSave::Set(const std::string& section, const std::string& option, const value::Value& v) {
  if (!fileconfig_.HasSection(section)) (void)fileconfig_.AddSection(section);
  std::string text = ValueString(v);
  (void)fileconfig_.Set(section, option, text);
  // The map is copied, changed and put back, so a status value handed out earlier doesn't change.
  value::Map pending = status_save_pending_.AsMap();
  value::Map options;
  // A section marked as removed holds null, not a map, so a later Set starts again from an empty
  // set of options.
  if (const value::Value* cur = pending.Find(section); cur != nullptr && cur->IsMap()) options = cur->AsMap();
  options.Set(option, text);
  pending.Set(section, std::move(options));
  status_save_pending_ = std::move(pending);
  save_config_pending_ = true;
  logging::Infof("save_config: set [%s] %s = %s", section, option, text);
}

void ConfigAutoSave::RemoveSection(const std::string& section) {
  value::Map pending = status_save_pending_.AsMap();
  if (fileconfig_.HasSection(section)) {
    fileconfig_.RemoveSection(section);
    // Null tells status readers that the section will be removed, as opposed to a map of new
    // values. An unknown section returns below without setting the pending flag.
    pending.Set(section, value::Value());
  } else if (const value::Value* cur = pending.Find(section); cur != nullptr && cur->IsMap()) {
    pending.Erase(section);
  } else {
    return;
  }
  status_save_pending_ = std::move(pending);
  save_config_pending_ = true;
}

common::Status ConfigAutoSave::SaveConfig(GcodeCommand& gcmd) {
  // Nothing saved and nothing removed: nothing to write. (With every saved section
  // removed the file is still rewritten, so that the removal takes effect.)
  if (fileconfig_.Sections().empty() && !save_config_pending_) return common::Ok();

  std::string block;
  if (!fileconfig_.Sections().empty()) {
    std::vector<std::string> lines = SplitLines(BuildConfigString(fileconfig_));
    // Trimming turns an empty line into "#*#", a form that FindAutosaveData accepts.
    for (auto& l : lines) l = std::string(TrimSpace("#*# " + l));
    std::string_view header = kAutosaveHeader;
    header.remove_suffix(1);
    block = "\n" + std::string(header) + "\n" + JoinLines(lines) + "\n";
  } else {
    // Ends the last line of the ordinary text, whose trailing space is trimmed below.
    block = "\n";
  }

  std::string filename = ConfigFileName();
  // The file is read again, so edits made since start-up are kept and a copied backup holds the
  // current contents.
  auto data = ReadConfigFile(filename);
  if (!data) {
    const std::string msg = "Unable to read existing config on SAVE_CONFIG";
    logging::Exceptionf("%s", msg);
    return common::Fail(gcmd.Errorf("%s", msg));
  }
  std::string regular = FindAutosaveData(*data).first;
  // The ordinary part wins at load, so an old "z_offset: 1.0" left active there would hide the
  // newly saved value.
  regular = std::string(TrimRightSpace(StripDuplicates(regular, fileconfig_)));
  std::string new_data = regular + block;

  // Runs the reader over the new text before anything is written. If the old block was unreadable,
  // `regular` still contains its header, so the new text has two headers and the save is refused
  // here.
  auto [check_regular, check_block] = FindAutosaveData(new_data);
  if (check_block.empty()) {
    return common::Fail(gcmd.Errorf("%s", "Existing config autosave is corrupted. Can't complete SAVE_CONFIG"));
  }
  auto parsed = BuildFileConfigWithIncludes(check_regular, filename);
  if (!parsed) {
    const std::string msg = "Unable to parse existing config on SAVE_CONFIG";
    logging::Exceptionf("%s", msg);
    return common::Fail(gcmd.Errorf("%s", msg));
  }
  for (const auto& section : fileconfig_.Sections()) {
    for (const auto& option : fileconfig_.Options(section)) {
      // The file's own duplicates were commented out above, so a match here comes from an included
      // file. This command doesn't rewrite includes, and the included value would override the
      // saved one at the next load.
      if (parsed->HasOption(section, option)) {
        return common::Fail(printer_->CommandError(
            "SAVE_CONFIG section '%s' option '%s' conflicts with included value", section, option));
      }
    }
  }

  std::string date = DateSuffix();
  std::string backup;
  std::string temp;
  if (filename.ends_with(".cfg")) {
    // Both names keep the original's directory, as rename and hard links work only within one file
    // system. "printer.cfg" gives "printer_autosave.cfg" as the temporary name.
    std::string stem = filename.substr(0, filename.size() - 4);
    backup = stem + date + ".cfg";
    temp = stem + "_autosave.cfg";
  } else {
    backup = filename + date;
    temp = filename + "_autosave";
  }
  logging::Infof("SAVE_CONFIG to '%s' (backup in '%s')", filename, backup);
  if (auto s = ReplaceWithBackup(filename, backup, temp, new_data, *data); !s) {
    const std::string msg = "Unable to write config file during SAVE_CONFIG";
    logging::Exceptionf("%s", msg);
    logging::Errorf("%s", s.error().Message());
    return common::Fail(gcmd.Errorf("%s", msg));
  }
  // Reached only once the new file is in place, so the restart reads the saved values.
  gcode_->RequestRestart("restart");
  return common::Ok();
}

}  // namespace zelto::configfile
