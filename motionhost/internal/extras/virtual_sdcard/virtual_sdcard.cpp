/*
 * Prints a file from a host directory by feeding its lines to the command dispatcher from a
 * reactor timer. M23 or SDCARD_PRINT_FILE finds and opens the file, StartRun registers the timer,
 * and WorkHandler reads and runs lines until the file ends, a pause is asked for or something
 * fails; EndRun then records the outcome. A set work_timer_ marks a run in progress,
 * must_pause_work_ asks the loop to stop, and cmd_from_sd_ tells that a line of the file is being
 * executed. The loop yields in reactor pauses, so other handlers can change this state between its
 * steps.
 */
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::virtual_sdcard {
namespace {

// Matched with case, so "a.GCODE" is not accepted. Only the recursive listing uses these.
const char* const kValidGcodeExts[] = {"gcode", "g", "gco"};

// A non-empty HOME wins over the password database. With neither, the result is empty and
// CleanPath leaves the "~" in place.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// The names of a directory's entries in byte order, or the reason it cannot be read.
common::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::Fail(common::Error(std::string(std::strerror(errno))));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return common::Fail(common::Error(std::string(std::strerror(err))));
  std::sort(names.begin(), names.end());
  return names;
}

// The status of a path, following symbolic links.
bool StatPath(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// Looks at the text after the last dot: "part.v2.gcode" gives "gcode", and a name without a dot
// never matches.
bool HasValidExt(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  return std::ranges::any_of(kValidGcodeExts, [&](const char* v) { return ext == v; });
}

// Collects names relative to the root, such as "sub/a.gcode". An entry whose status cannot be
// read, such as a dangling link, is skipped, but a directory that cannot be read fails the whole
// walk.
common::Status WalkGcodeFiles(const std::string& root, const std::string& rel, std::vector<FileEntry>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  const auto names = TRY(ReadDirNames(dir));
  for (const std::string& name : names) {
    struct stat st {};
    if (!StatPath(dir + "/" + name, &st)) continue;
    const std::string relname = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(WalkGcodeFiles(root, relname, out));
    } else if (HasValidExt(name)) {
      out.push_back({relname, static_cast<std::int64_t>(st.st_size)});
    }
  }
  return common::Ok();
}

// Lowercases each name once and sorts on that key. The sort is stable, so names in one directory
// that differ only in case keep their byte order: "A.g" before "a.g".
void SortByLowerName(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here; the entry is moved inside emplace_back, after the key has been
  // computed from its name.
  for (auto& e : entries) keyed.emplace_back(gcode_macro::ToLowerText(e.Name), std::move(e));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, FileEntry>::first);
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

bool EqualFold(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

}  // namespace

// Expands "~" and "~/...", but not "~user". With a home of "/h", "~/jobs/../prints/" becomes
// "/h/prints".
std::string CleanPath(const std::string& path) {
  std::string p = path;
  if (p == "~" || p.starts_with("~/")) {
    const std::string home = HomeDir();
    if (!home.empty()) p = home + p.substr(1);
  }
  if (p.empty()) return ".";
  // Works on the text alone, so ".." is resolved without regard to symbolic links. A trailing
  // slash survives this step and is stripped next, except for the root "/".
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

common::Result<std::shared_ptr<VirtualSD>> VirtualSD::New(const configfile::ConfigWrapper& config) {
  // A shared pointer must own the object before RegisterCommands runs, because weak_from_this
  // gives an empty pointer otherwise and the commands would do nothing.
  std::shared_ptr<VirtualSD> sd(new VirtualSD());
  sd->printer_ = config.GetPrinter();
  sd->reactor_ = sd->printer_->GetReactor();
  sd->sdcard_dirname_ = CleanPath(TRY(config.Get("path")));
  sd->print_stats_ = TRY(print_stats::Load(config));
  auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
  sd->on_error_gcode_ = TRY(macro->LoadTemplate(config, "on_error_gcode", std::string(kDefaultOnErrorGcode)));
  sd->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(sd->printer_->LookupObject("gcode")));
  if (!sd->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(sd->RegisterCommands());
  std::weak_ptr<VirtualSD> weak = sd;
  sd->printer_->RegisterEventHandler("zelto:analyze_shutdown",
                                     [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                       if (auto self = weak.lock()) self->HandleAnalyzeShutdown();
                                       return Done();
                                     });
  sd->printer_->RegisterEventHandler("gcode:debuginput_exit",
                                     [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                       auto self = weak.lock();
                                       // Answers true when no print is active; a destroyed card
                                       // counts as idle too.
                                       return value::Value(!self || !self->IsActive());
                                     });
  return sd;
}

VirtualSD::~VirtualSD() {
  if (work_timer_ && reactor_ != nullptr) reactor_->UnregisterTimer(work_timer_);
  if (current_file_ >= 0) ::close(current_file_);
}

common::Status VirtualSD::RegisterCommands() {
  std::weak_ptr<VirtualSD> weak = weak_from_this();
  // The handlers hold weak pointers, so registered commands do not keep the card alive; once it is
  // gone they succeed without doing anything.
  auto bind = [weak](common::Status (VirtualSD::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  auto simple = [weak](void (*fn)(VirtualSD&, gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      if (auto self = weak.lock()) fn(*self, g);
      return common::Ok();
    };
  };
  RETURN_IF_ERROR(gcode_->RegisterCommand("M20", bind(&VirtualSD::CmdM20)));
  RETURN_IF_ERROR(gcode_->RegisterCommand("M21", simple([](VirtualSD& sd, gcode::GCodeCommand&) {
                                            sd.gcode_->RespondRaw("SD card ok");
                                          })));
  RETURN_IF_ERROR(gcode_->RegisterCommand("M23", bind(&VirtualSD::CmdM23)));
  // Calls StartRun directly so that "SD busy" reaches the sender; DoResume would only log it.
  RETURN_IF_ERROR(gcode_->RegisterCommand("M24", [weak](gcode::GCodeCommand&) -> common::Status {
    auto self = weak.lock();
    return self ? self->StartRun() : common::Ok();
  }));
  RETURN_IF_ERROR(gcode_->RegisterCommand("M25", simple([](VirtualSD& sd, gcode::GCodeCommand&) { sd.DoPause(); })));
  RETURN_IF_ERROR(gcode_->RegisterCommand("M26", bind(&VirtualSD::CmdM26)));
  RETURN_IF_ERROR(gcode_->RegisterCommand("M27", bind(&VirtualSD::CmdM27)));
  for (const char* cmd : {"M28", "M29", "M30"}) {
    RETURN_IF_ERROR(gcode_->RegisterCommand(cmd, [](gcode::GCodeCommand& g) -> common::Status {
      return common::Fail(g.Errorf("SD write not supported"));
    }));
  }
  RETURN_IF_ERROR(gcode_->RegisterCommand("SDCARD_RESET_FILE", bind(&VirtualSD::CmdSdcardResetFile),
                                          {gcode::Desc("Clears a loaded SD File. Stops the print if necessary")}));
  RETURN_IF_ERROR(gcode_->RegisterCommand(
      "SDCARD_PRINT_FILE", bind(&VirtualSD::CmdSdcardPrintFile),
      {gcode::Desc("Loads a SD file and starts the print.  May include files in subdirectories.")}));
  return common::Ok();
}

value::Value VirtualSD::GetStatus(double /*eventtime*/) {
  auto path = FilePath();
  return value::Map{{"file_path", path ? value::Value(*path) : value::Value()},
                    {"progress", Progress()},
                    {"is_active", IsActive()},
                    {"file_position", file_position_},
                    {"file_size", file_size_}};
}

std::pair<bool, std::string> VirtualSD::Stats(double /*eventtime*/) {
  if (!IsActive()) return {false, ""};
  return {true, common::Sprintf("sd_pos=%d", file_position_)};
}

std::optional<std::string> VirtualSD::FilePath() const {
  // A negative descriptor means that no file is open; the status then shows an empty path value.
  if (current_file_ < 0) return std::nullopt;
  return file_path_;
}

double VirtualSD::Progress() const {
  // Covers both no file and an empty file, and avoids dividing by zero. Position 256 of 1024 gives
  // 0.25.
  if (file_size_ == 0) return 0.0;
  return static_cast<double>(file_position_) / static_cast<double>(file_size_);
}

// The two modes accept different files. The flat listing takes any extension but skips hidden
// names and directories; the recursive one takes only the G-code extensions but does not skip
// hidden names. So M23 can select "notes.txt" and SDCARD_PRINT_FILE cannot.
common::Result<std::vector<FileEntry>> VirtualSD::GetFileList(bool check_subdirs) {
  std::vector<FileEntry> entries;
  common::Status st = common::Ok();
  if (check_subdirs) {
    st = WalkGcodeFiles(sdcard_dirname_, "", entries);
    if (st) SortByLowerName(entries);
  } else if (auto names = ReadDirNames(sdcard_dirname_); !names) {
    st = common::Fail(names.error());
  } else {
    for (const std::string& name : *names) {
      struct stat s {};
      if (name.starts_with(".") || !StatPath(sdcard_dirname_ + "/" + name, &s) || S_ISDIR(s.st_mode)) continue;
      entries.push_back({name, static_cast<std::int64_t>(s.st_size)});
    }
    SortByLowerName(entries);
  }
  if (!st) {
    // The cause goes to the log; the sender gets only the general message.
    logging::Exceptionf("virtual_sdcard get_file_list: %s", st.error().Message());
    return common::Fail(errors::NewCommandError("Unable to get file list"));
  }
  return entries;
}

common::Status VirtualSD::CmdM20(gcode::GCodeCommand& /*gcmd*/) {
  // Fetched before the first reply, so a failure does not leave a list that was begun and not
  // ended.
  const auto files = TRY(GetFileList(false));
  gcode_->RespondRaw("Begin file list");
  for (const FileEntry& f : files) gcode_->RespondRaw(common::Sprintf("%s %d", f.Name, f.Size));
  gcode_->RespondRaw("End file list");
  return common::Ok();
}

common::Status VirtualSD::CmdM23(gcode::GCodeCommand& gcmd) {
  if (IsActive()) return common::Fail(gcmd.Errorf("SD busy"));
  // The old file is dropped before the new one is looked up, so a failed M23 leaves nothing
  // selected.
  ResetFile();
  // The raw text after the command is used, so a name with spaces arrives whole.
  std::string filename(gcode::TrimSpace(gcmd.GetRawCommandParameters()));
  if (filename.starts_with("/")) filename.erase(0, 1);
  return LoadFile(gcmd, filename, false);
}

common::Status VirtualSD::CmdM26(gcode::GCodeCommand& gcmd) {
  if (IsActive()) return common::Fail(gcmd.Errorf("SD busy"));
  // Only the number changes here; WorkHandler seeks to it when the next run starts.
  file_position_ = TRY(gcmd.GetIntOpts("S", 0, false, {gcode::Min(0)}));
  return common::Ok();
}

common::Status VirtualSD::CmdM27(gcode::GCodeCommand& /*gcmd*/) {
  if (current_file_ < 0) {
    gcode_->RespondRaw("Not SD printing.");
  } else {
    gcode_->RespondRaw(common::Sprintf("SD printing byte %d/%d", file_position_, file_size_));
  }
  return common::Ok();
}

common::Status VirtualSD::CmdSdcardResetFile(gcode::GCodeCommand& gcmd) {
  // A reset from a line of the file would close the descriptor that the loop is still reading, and
  // DoPause does not wait in that case.
  if (cmd_from_sd_) return common::Fail(gcmd.Errorf("SDCARD_RESET_FILE cannot be run from the sdcard"));
  ResetFile();
  return common::Ok();
}

common::Status VirtualSD::CmdSdcardPrintFile(gcode::GCodeCommand& gcmd) {
  if (IsActive()) return common::Fail(gcmd.Errorf("SD busy"));
  ResetFile();
  std::string filename = TRY(gcmd.Get("FILENAME"));
  if (filename.starts_with("/")) filename.erase(0, 1);
  RETURN_IF_ERROR(LoadFile(gcmd, filename, true));
  return StartRun();
}

// Matches the request against a fresh listing instead of opening it as given, so "../x.gcode"
// finds nothing. An exact match wins; only without one does a case-insensitive search take the
// first hit in sorted order.
common::Status VirtualSD::LoadFile(gcode::GCodeCommand& gcmd, const std::string& filename, bool check_subdirs) {
  const auto files = TRY(GetFileList(check_subdirs));
  const FileEntry* match = nullptr;
  for (const FileEntry& f : files) {
    if (f.Name == filename) {
      match = &f;
      break;
    }
  }
  if (match == nullptr) {
    for (const FileEntry& f : files) {
      if (EqualFold(f.Name, filename)) {
        match = &f;
        break;
      }
    }
  }
  // The reason arrives as a finished string, so the close cannot disturb errno before it is read.
  // The descriptor is closed here because current_file_ does not own it yet.
  auto fail = [&gcmd](const std::string& why, int fd) -> common::Status {
    if (fd >= 0) ::close(fd);
    logging::Exceptionf("virtual_sdcard file open: %s", why);
    return common::Fail(gcmd.Errorf("Unable to open file"));
  };
  if (match == nullptr) return fail("no such file: " + filename, -1);
  const std::string path = sdcard_dirname_ + "/" + match->Name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno), -1);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno), fd);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(std::strerror(errno), fd);
  const auto size = static_cast<std::int64_t>(st.st_size);
  gcode_->RespondRaw(common::Sprintf("File opened:%s Size:%d", filename, size));
  gcode_->RespondRaw("File selected");
  // State changes only after the last step that can fail, so a failed load does not leave a
  // half-selected file.
  current_file_ = fd;
  file_path_ = path;
  file_position_ = 0;
  file_size_ = size;
  // The name as requested, which may differ in case from the one on disk.
  print_stats_->SetCurrentFile(filename);
  return common::Ok();
}

common::Status VirtualSD::StartRun() {
  if (work_timer_) return common::Fail(errors::NewCommandError("SD busy"));
  // Clears the request that ended the previous run; otherwise the loop would stop before its first
  // line.
  must_pause_work_ = false;
  std::weak_ptr<VirtualSD> weak = weak_from_this();
  work_timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->WorkHandler(eventtime) : reactor::kNever;
      },
      reactor::kNow);
  return common::Ok();
}

void VirtualSD::DoResume() {
  if (auto st = StartRun(); !st) logging::Warningf("%s", st.error().Message());
}

void VirtualSD::DoPause() {
  if (!work_timer_) return;
  // From outside, the caller waits in 1 ms steps until EndRun clears work_timer_. From a line of
  // the file it must return at once: the loop cannot go on until that command is finished, so
  // waiting would never end.
  must_pause_work_ = true;
  while (work_timer_ && !cmd_from_sd_) reactor_->Pause(reactor_->Monotonic() + 0.001);
}

void VirtualSD::DoCancel() {
  if (current_file_ >= 0) {
    // Stopping comes first: for a caller outside the file, EndRun has then already recorded a
    // pause, and NoteCancel below replaces it as the final outcome.
    DoPause();
    CloseCurrentFile();
    print_stats_->NoteCancel();
  }
  file_position_ = file_size_ = 0;
}

void VirtualSD::CloseCurrentFile() {
  if (current_file_ < 0) return;
  ::close(current_file_);
  current_file_ = -1;
  file_path_.clear();
}

void VirtualSD::ResetFile() {
  if (current_file_ >= 0) {
    DoPause();
    CloseCurrentFile();
  }
  file_position_ = file_size_ = 0;
  print_stats_->Reset();
  // Sent last, so listeners find the file closed and the position and size at 0.
  printer_->SendEvent("virtual_sdcard:reset_file");
}

// Picks the outcome from what the loop left behind: a message means an error, a file still open
// means a pause, and a closed file means completion, because the loop closes it on reaching the
// end. Clearing work_timer_ also releases a caller waiting in DoPause and allows the next
// StartRun.
double VirtualSD::EndRun(const std::string& error_message) {
  logging::Infof("Exiting SD card print (position %d)", file_position_);
  work_timer_.reset();
  cmd_from_sd_ = false;
  if (!error_message.empty()) {
    print_stats_->NoteError(error_message);
  } else if (current_file_ >= 0) {
    print_stats_->NotePause();
  } else {
    print_stats_->NoteComplete();
  }
  return reactor::kNever;
}

double VirtualSD::WorkHandler(double /*eventtime*/) {
  logging::Infof("Starting SD card print (position %d)", file_position_);
  // Called once per start; the loop paces itself by pausing.
  if (work_timer_) reactor_->UnregisterTimer(work_timer_);
  auto abandon = [this](const char* what) {
    logging::Exceptionf("virtual_sdcard %s: %s", what, std::strerror(errno));
    work_timer_.reset();
    return reactor::kNever;
  };
  // StartRun does not check for a file, so a start without one ends here, before the statistics
  // note a start.
  if (current_file_ < 0) {
    work_timer_.reset();
    return reactor::kNever;
  }
  // Starts from the recorded position, which is how a resumed print and an M26 offset take effect.
  if (::lseek(current_file_, file_position_, SEEK_SET) < 0) return abandon("seek");
  // A tail left by a paused run belongs to an older read; this run reads it again from
  // file_position_.
  partial_input_.clear();
  print_stats_->NoteStart();
  const reactor::MutexPtr gcode_mutex = gcode_->GetMutex();
  // A pending line and whether a line feed ended it in the file.
  struct Line {
    std::string text;
    bool terminated;
  };
  std::vector<Line> lines;
  std::size_t next_line = 0;
  std::string error_message;
  std::string buf(kReadSize, '\0');
  while (!must_pause_work_) {
    // Reads more only when the queue is used up. A chunk "G28\nG1 X1\nG1" queues two lines and
    // keeps "G1" in partial_input_ until the next chunk completes it.
    if (next_line == lines.size()) {
      lines.clear();
      next_line = 0;
      const ssize_t n = ::read(current_file_, buf.data(), buf.size());
      if (n < 0) {
        // The file is still open, so without a message the statistics would show the
        // print as paused: a read failure is an error of the print.
        const std::string why = std::strerror(errno);
        logging::Exceptionf("virtual_sdcard read: %s", why);
        error_message = "Unable to read file: " + why;
        break;
      }
      if (n == 0) {
        if (!partial_input_.empty()) {
          // The last line has no line feed; it is a line all the same.
          lines.push_back({std::exchange(partial_input_, {}), false});
          continue;
        }
        // Must come before the break: EndRun takes a file that is still open for a pause.
        CloseCurrentFile();
        logging::Infof("Finished SD card print");
        gcode_->RespondRaw("Done printing file");
        break;
      }
      partial_input_.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl = partial_input_.find('\n'); nl != std::string::npos; nl = partial_input_.find('\n', start)) {
        lines.push_back({partial_input_.substr(start, nl - start), true});
        start = nl + 1;
      }
      partial_input_.erase(0, start);
      // Lets other reactor work run between reading and executing; going back to the loop head
      // also checks for a pause.
      reactor_->Pause(reactor::kNow);
      continue;
    }
    // Another source is running a command. The line stays in the queue and the pause flag is
    // checked again every 50 ms.
    if (gcode_mutex->Test()) {
      reactor_->Pause(reactor_->Monotonic() + 0.05);
      continue;
    }
    const Line& line = lines[next_line++];
    cmd_from_sd_ = true;
    const std::int64_t expected =
        file_position_ + static_cast<std::int64_t>(line.text.size()) + (line.terminated ? 1 : 0);
    // Set before the line runs, so that a command in it can overwrite the position and so jump
    // within the file.
    next_file_position_ = expected;
    common::Status st = common::Ok();
    // An exception is turned into a failed status so that the run still ends through EndRun and
    // work_timer_ is cleared.
    try {
      st = gcode_->RunScript(line.text);
    } catch (const std::exception& e) {
      st = common::Fail(common::Error(std::string(e.what())));
    }
    if (!st) {
      if (st.error().Is(errors::kCommandError)) {
        error_message = st.error().Message();
        // cmd_from_sd_ is still set here, so a pause asked for by this script does not wait for
        // the loop. A failure of the script is only logged, and the message of the original error
        // is kept.
        try {
          auto script = on_error_gcode_->Render();
          common::Status run = script ? gcode_->RunScript(*script) : common::Status(common::Fail(script.error()));
          if (!run) logging::Exceptionf("virtual_sdcard on_error: %s", run.error().Message());
        } catch (const std::exception& e) {
          logging::Exceptionf("virtual_sdcard on_error: %s", e.what());
        }
      } else {
        logging::Exceptionf("virtual_sdcard dispatch: %s", st.error().Message());
      }
      // Leaves before file_position_ moves, so it still points at the line that failed.
      break;
    }
    cmd_from_sd_ = false;
    // Moves only after the line has succeeded; while a line runs, the status and the shutdown
    // report show where it starts.
    file_position_ = next_file_position_;
    if (next_file_position_ != expected) {
      // A command jumped: what was read ahead belongs to the old place.
      if (::lseek(current_file_, file_position_, SEEK_SET) < 0) return abandon("seek");
      // Without a jump the queued lines already continue at the right offset, so they are dropped
      // only in this case.
      lines.clear();
      next_line = 0;
      partial_input_.clear();
    }
  }
  return EndRun(error_message);
}

// Logs the part of the file around the current line. The position is copied now, while the reading
// is left to a reactor callback.
void VirtualSD::HandleAnalyzeShutdown() {
  if (!work_timer_) return;
  must_pause_work_ = true;
  const std::int64_t pos = file_position_;
  if (current_file_ < 0) return;
  // The duplicate stays open if the run closes its own descriptor before the callback. Both share
  // one file offset, so the callback uses pread, which does not move it.
  const int fd = ::dup(current_file_);
  if (fd < 0) return;
  reactor_->RegisterCallback([fd, pos](double) {
    // Covers up to 1024 bytes before the position and 128 after. Position 5000 reads 1152 bytes
    // from 3976; position 100 reads 228 bytes from 0.
    const std::int64_t start = std::max<std::int64_t>(0, pos - 1024);
    std::string data(static_cast<std::size_t>(pos - start + 128), '\0');
    const ssize_t n = ::pread(fd, data.data(), data.size(), start);
    ::close(fd);
    if (n < 0) {
      logging::Exceptionf("virtual_sdcard shutdown read: %s", std::strerror(errno));
      return value::Value();
    }
    data.resize(static_cast<std::size_t>(n));
    // The file may hold fewer bytes than asked for, so the split point is kept within what was
    // read.
    const std::size_t before = std::min(data.size(), static_cast<std::size_t>(pos - start));
    // %q escapes quotes, backslashes, control characters and invalid bytes.
    logging::Infof("Virtual sdcard (%d): %q\nUpcoming (%d): %q", start, data.substr(0, before), pos,
                   data.substr(before));
    return value::Value();
  });
}

// Gives null both when no such object is loaded and when it has another type.
std::shared_ptr<VirtualSD> Lookup(configfile::Printer* printer) {
  return std::dynamic_pointer_cast<VirtualSD>(printer->LookupObjectDefault("virtual_sdcard", nullptr));
}

void Register() {
  printer::RegisterModule("virtual_sdcard",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            // TRY unwraps the result so that the pointer can
                                            // convert to the general object pointer; an error is
                                            // passed on.
                                            return TRY(VirtualSD::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::virtual_sdcard
