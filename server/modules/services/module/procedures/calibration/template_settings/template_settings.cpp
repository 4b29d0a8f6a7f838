/*
 * Switches off the print options that are on in the storage and later puts them back, with a
 * journal file on disk so that a restart in between can still undo the change.
 * disablePrintSettings writes the journal before it touches the first option and returns a
 * DisabledSettings, whose restore reverses the changes and removes the journal or cuts it down to
 * what failed. A second journal holds one tool's XY offset in the same way. RestoreAfterRestart
 * reads both files and applies what they list. The profile page at the end stands apart from this
 * and keeps no journal.
 */
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <functional>
#include <system_error>
#include <utility>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::services::calibration::template_settings {
namespace {

// These strings are also the keys in the journal. After a rename, Known refuses a journal written
// with the old key, and the whole list in it is dropped.
constexpr char kHotswap[] = "hotswap";
constexpr char kSurface[] = "model_surface_control";
constexpr char kMesh[] = "map_is_used";
constexpr char kInverted[] = "th0_inverted";
constexpr char kSlip[] = "enc_used_in_fss";
constexpr char kPresence[] = "enc_used_in_frs";

// These two options are stored per tool: only for them do the tool number and the own flag mean
// anything.
bool PerTool(const SwitchedOff& o) { return o.key == kSlip || o.key == kPresence; }
// The gate for keys read back from a journal. A new option has to be listed here too, or one entry
// of it makes the entire journal unreadable.
bool Known(const std::string& key) {
  return key == kSpeedModeKey || key == kHotswap || key == kSurface || key == kMesh || key == kInverted || key == kSlip || key == kPresence;
}

// The result keeps the kind of the first error and puts both messages on separate lines.
common::Error Joined(const common::Error& first, const common::Error& next) {
  return common::Error::Make(first.Kind(), first.Message() + "\n" + next.Message(), first, nullptr, "", {});
}

common::Status UnknownOption(const SwitchedOff& o) {
  return common::Fail(common::Error(common::Sprintf("unknown print setting %q", o.key)));
}

// Tool and own are written only for per-tool options, the mode only for the speed mode. A slip
// option of tool 1 without its own value becomes key "enc_used_in_fss", tool 1, own false.
// RestoreOptions fills in tool 0 and own true where they are left out.
std::string JournalText(const std::vector<SwitchedOff>& off) {
  common::Json list = common::Json::array();
  for (const SwitchedOff& o : off) {
    common::Json e = {{"key", o.key}};
    if (PerTool(o)) {
      e["tool"] = o.tool;
      e["own"] = o.own;
    }
    if (o.key == kSpeedModeKey) e["mode"] = o.mode;
    list.push_back(std::move(e));
  }
  return common::Json{{"switched_off", std::move(list)}}.dump();
}

// The new list replaces the old file, so callers pass every entry that still has to be restored,
// not just the latest.
common::Status WriteJournal(const std::string& path, const std::vector<SwitchedOff>& off) {
  return common::WriteFileAtomic(path, JournalText(off), 0600);
}

// Failures are only logged, so a caller cannot tell whether the file is gone. The directory is
// synced after the removal: without that, a power cut could bring the journal back, and the next
// start would apply old values over newer ones.
void RemoveJournal(const std::string& path) {
  std::error_code ec;
  const bool removed = std::filesystem::remove(path, ec);
  if (ec) {
    SERVER_LOGF("[template settings] cannot remove %s: %s", path, ec.message());
    return;
  }
  // There was no file, so there is no removal to sync.
  if (!removed) return;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SERVER_LOGF("[template settings] cannot sync the removal of %s: %s", path, std::strerror(errno));
    return;
  }
  if (auto st = JournalRemovalSync(fd); !st) {
    SERVER_LOGF("[template settings] cannot sync the removal of %s: %v", path, st.error());
  }
  ::close(fd);
}

}  // namespace

// ---- the store's options ---------------------------------------------------------------------

common::Result<bool> StoreOptions::Get(const SwitchedOff& o) {
  // The speed mode is not readable here and ends in the unknown-option error; keepSpeedMode gets
  // the old mode from its caller instead.
  if (o.key == kHotswap) return store_.GetHotswapState();
  if (o.key == kSurface) return store_.GetModelSurfaceControlState();
  if (o.key == kMesh) return common::Result<bool>(store_.GetMapIsUsedState());
  if (o.key == kInverted) return store_.GetToolhead0InvertedState();
  if (o.key == kSlip) return store_.GetEncoderUsedInFssState(o.tool);
  if (o.key == kPresence) return store_.GetEncoderUsedInFrsState(o.tool);
  return common::Fail(UnknownOption(o).error());
}

// Options without a tool count as having their own value, which makes restore set them rather than
// remove them.
bool StoreOptions::HasOwn(const SwitchedOff& o) {
  if (o.key == kSlip) return store_.HasOwnEncoderUsedInFssState(o.tool);
  if (o.key == kPresence) return store_.HasOwnEncoderUsedInFrsState(o.tool);
  return true;
}

common::Status StoreOptions::Set(const SwitchedOff& o, bool on) {
  if (o.key == kHotswap) return store_.SetHotswapState(on);
  if (o.key == kSurface) return store_.SetModelSurfaceControlState(on);
  if (o.key == kMesh) return store_.SetMapIsUsedState(on);
  if (o.key == kInverted) return store_.SetToolhead0InvertedState(on);
  if (o.key == kSlip) return store_.SetEncoderUsedInFssState(o.tool, on);
  if (o.key == kPresence) return store_.SetEncoderUsedInFrsState(o.tool, on);
  return UnknownOption(o);
}

// Only a per-tool value can be deleted; any other key is an error.
common::Status StoreOptions::Remove(const SwitchedOff& o) {
  if (o.key == kSlip) return store_.DeleteEncoderUsedInFssState(o.tool);
  if (o.key == kPresence) return store_.DeleteEncoderUsedInFrsState(o.tool);
  return UnknownOption(o);
}

// The range is not checked here. Modes read from a journal have already been limited to 0 to 2 by
// RestoreOptions.
common::Status StoreOptions::SetSpeedMode(std::uint8_t mode) { return store_.SetSpeedModeState(storage::SpeedMode{mode}); }

// ---- switch-off and restore ------------------------------------------------------------------

std::string JournalPath(const std::string& persistent_dir) {
  // An empty directory means the current one: "" gives "./" plus the file name, and "/data" and
  // "/data/" both give "/data/" plus the name.
  std::string dir = persistent_dir.empty() ? "." : persistent_dir;
  if (!dir.ends_with('/')) dir += '/';
  return dir + kJournalFileName;
}

// Goes through all entries even when some fail, and joins their errors to the one passed in. With
// an error passed in, the result is therefore a failure even if every option went back.
common::Status DisabledSettings::restore(std::optional<common::Error> err) {
  std::vector<SwitchedOff> failed;
  for (const SwitchedOff& o : off_) {
    // A tool that had no value of its own loses the one the switch-off gave it; setting it to on
    // would leave it with a value it never had.
    const auto st = o.key == kSpeedModeKey      ? options_->SetSpeedMode(o.mode)
                    : PerTool(o) && !o.own ? options_->Remove(o)
                                           : options_->Set(o, true);
    if (!st) {
      const common::Error e = common::Errorf("restore print setting: %w", st.error());
      err = err ? Joined(*err, e) : e;
      failed.push_back(o);
    }
  }
  if (!journal_.empty()) {
    // The entries that failed stay in the journal, so the next start tries them again. If 1 of 5
    // fails, the file is rewritten with that one.
    if (failed.empty()) {
      RemoveJournal(journal_);
    } else if (auto st = WriteJournal(journal_, failed); !st) {
      SERVER_LOGF("[template settings] cannot keep the settings still off: %v", st.error());
    }
  }
  off_.clear();
  if (err) return common::Fail(*err);
  return common::Ok();
}

// Only records the old mode and does not change it. Call it before setting the new mode, so that a
// stop right after the change finds the old one on disk.
common::Status DisabledSettings::keepSpeedMode(std::uint8_t old) {
  // The work is done on a copy: if the journal cannot be written, off_ still matches the file.
  std::vector<SwitchedOff> listed = off_;
  SwitchedOff speed{kSpeedModeKey};
  speed.mode = old;
  listed.push_back(speed);
  if (!journal_.empty()) {
    if (auto st = WriteJournal(journal_, listed); !st) {
      return common::Fail(common::Errorf("store the switched-off print settings: %w", st.error()));
    }
  }
  off_ = std::move(listed);
  return common::Ok();
}

// Plans first, then writes the journal, then switches off. With 2 tools and nothing kept there are
// 4 + 2 * 2 = 8 candidates.
common::Result<DisabledSettings> disablePrintSettings(std::shared_ptr<OptionStore> options,
                                                      const std::string& persistent_dir, std::size_t tools,
                                                      bool keep_inversion, bool keep_mesh) {
  std::vector<SwitchedOff> candidates = {{kHotswap}, {kSurface}};
  if (!keep_mesh) candidates.push_back({kMesh});
  if (!keep_inversion) candidates.push_back({kInverted});
  for (std::size_t i = 0; i < tools; ++i) {
    candidates.push_back({kSlip, static_cast<int>(i)});
    candidates.push_back({kPresence, static_cast<int>(i)});
  }
  std::vector<SwitchedOff> planned;
  for (SwitchedOff& o : candidates) {
    const auto on = options->Get(o);
    // An option that is off, or cannot be read, is left out, so restore does not switch on
    // something that was not on before.
    if (!on || !*on) continue;
    // Has to be read before the switch-off, since Set stores a value for the tool.
    o.own = options->HasOwn(o);
    planned.push_back(std::move(o));
  }
  const std::string journal = JournalPath(persistent_dir);
  if (planned.empty()) return DisabledSettings(std::move(options), journal, {});
  // The full plan is on disk before the first Set. After a stop halfway, the entries not yet
  // reached were on anyway, so restoring them is no change. If the write fails, nothing has been
  // switched off.
  if (auto st = WriteJournal(journal, planned); !st) {
    return common::Fail(common::Errorf("store the switched-off print settings: %w", st.error()));
  }
  std::vector<SwitchedOff> done;
  for (const SwitchedOff& o : planned) {
    if (auto st = options->Set(o, false); !st) {
      // Only the options already switched off are put back: if the third fails, the first two are
      // restored. Passing the error in guarantees that the result holds one to return.
      DisabledSettings partial(options, journal, std::move(done));
      return common::Fail(partial.restore(common::Errorf("disable print setting: %w", st.error())).error());
    }
    done.push_back(o);
  }
  return DisabledSettings(std::move(options), journal, std::move(done));
}

common::Result<DisabledSettings> disablePrintSettings(storage::Storage& store, const std::string& persistent_dir,
                                                      std::size_t tools, bool keep_inversion, bool keep_mesh) {
  return disablePrintSettings(std::make_shared<StoreOptions>(store), persistent_dir, tools, keep_inversion,
                              keep_mesh);
}

std::string ClearedOffsetPath(const std::string& persistent_dir) {
  std::string dir = persistent_dir.empty() ? "." : persistent_dir;
  if (!dir.ends_with('/')) dir += '/';
  return dir + kClearedOffsetFileName;
}

// Stores the values but does not clear the offset, so it belongs before the clearing. The file
// holds one tool; a second call replaces the first.
common::Status JournalClearedOffset(const std::string& persistent_dir, int tool, double x, double y) {
  const std::string text = common::Json{{"tool", tool}, {"x", x}, {"y", y}}.dump();
  if (auto st = common::WriteFileAtomic(ClearedOffsetPath(persistent_dir), text, 0600); !st) {
    return common::Fail(common::Errorf("store the offset of tool %d: %w", tool, st.error()));
  }
  return common::Ok();
}

// Call it once the offset no longer needs restoring, or the next start would write the old values
// over the current ones.
void DropClearedOffsetJournal(const std::string& persistent_dir) { RemoveJournal(ClearedOffsetPath(persistent_dir)); }

namespace {

// The offset a stopped template print left cleared, stored back.
common::Status RestoreClearedOffset(storage::Storage& store, const std::string& persistent_dir) {
  const std::string journal = ClearedOffsetPath(persistent_dir);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a journal and is removed
  // below as unreadable.
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) return common::Ok();
  const auto text = common::ReadFileText(journal);
  // Parsing without exceptions turns broken text into a value that is not an object, so it takes
  // the same path as a failed read.
  const common::Json doc = text ? common::Json::parse(*text, nullptr, false) : common::Json();
  if (!doc.is_object() || !doc.contains("tool") || !doc["tool"].is_number_integer() || doc["tool"].get<int>() < 0 ||
      !doc.contains("x") || !doc["x"].is_number() || !doc.contains("y") || !doc["y"].is_number()) {
    // Removed so that the error is reported once and not at every start.
    RemoveJournal(journal);
    return common::Fail(common::Error(common::Sprintf("the cleared tool offset in %s cannot be read", journal)));
  }
  const int tool = doc["tool"].get<int>();
  const double x = doc["x"].get<double>(), y = doc["y"].get<double>();
  SERVER_LOGF("[template settings] a template print did not end; the offset of tool %d goes back to (%f, %f)", tool,
              x, y);
  // A failed save leaves the journal in place for another try at the next start.
  if (auto st = store.SaveXYOffset(tool, x, y); !st) {
    return common::Fail(common::Errorf("restore the offset of tool %d: %w", tool, st.error()));
  }
  RemoveJournal(journal);
  return common::Ok();
}

// A tool number or mode as the journal writes it: a whole number from 0 to the largest int.
bool SmallCount(const common::Json& v) {
  // The parser marks whole numbers without a sign as unsigned, so -1 and 2.0 are refused;
  // 2147483647 passes and 2147483648 does not.
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
}

// All or nothing: a single bad entry discards the list, and no option is changed.
common::Status RestoreOptions(storage::Storage& store, const std::string& persistent_dir) {
  const std::string journal = JournalPath(persistent_dir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) return common::Ok();
  const auto text = common::ReadFileText(journal);
  std::vector<SwitchedOff> off;
  bool readable = text.has_value();
  if (readable) {
    const common::Json doc = common::Json::parse(*text, nullptr, false);
    readable = doc.is_object() && doc.contains("switched_off") && doc["switched_off"].is_array();
    // The conditional makes a temporary array, which the loop keeps alive; for an unreadable
    // document it is empty and the body is skipped.
    for (const common::Json& e : readable ? doc["switched_off"] : common::Json::array()) {
      if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !Known(e["key"].get<std::string>())) {
        readable = false;
        break;
      }
      // A tool or flag of another type or beyond an int is as unreadable as a missing key:
      // read as they stand they would throw out of the module's start, at every start.
      const auto tool = e.find("tool");
      const auto own = e.find("own");
      if ((tool != e.end() && !SmallCount(*tool)) || (own != e.end() && !own->is_boolean())) {
        readable = false;
        break;
      }
      SwitchedOff o{e["key"].get<std::string>(), tool != e.end() ? static_cast<int>(tool->get<std::uint64_t>()) : 0,
                    own != e.end() ? own->get<bool>() : true};
      if (o.key == kSpeedModeKey) {
        // A missing or mistyped mode becomes -1 and is refused just like 3.
        const int mode =
            e.contains("mode") && SmallCount(e["mode"]) ? static_cast<int>(e["mode"].get<std::uint64_t>()) : -1;
        if (mode < 0 || mode > 2) {
          readable = false;
          break;
        }
        o.mode = static_cast<std::uint8_t>(mode);
      }
      off.push_back(std::move(o));
    }
  }
  if (!readable) {
    RemoveJournal(journal);
    return common::Fail(common::Error(common::Sprintf("the switched-off print settings in %s cannot be read", journal)));
  }
  SERVER_LOGF("[template settings] a template print did not end; switching %d print settings on again", off.size());
  // The journal path goes along, so restore removes the file or keeps the entries that failed.
  return DisabledSettings(std::make_shared<StoreOptions>(store), journal, std::move(off)).restore(std::nullopt);
}

}  // namespace

// Run it before the next disablePrintSettings, whose journal would replace the one left behind.
common::Status RestoreAfterRestart(storage::Storage& store, const std::string& persistent_dir) {
  // Each journal is tried whatever the other one gives.
  const common::Status offset = RestoreClearedOffset(store, persistent_dir);
  const common::Status options = RestoreOptions(store, persistent_dir);
  if (!offset && !options) return common::Fail(Joined(offset.error(), options.error()));
  if (!offset) return offset;
  return options;
}

// ---- the profile page ------------------------------------------------------------------------

bool selectPrintProfilesForTools(ServiceUiTracker& tracker, const std::string& title, const std::string& subtitle,
                                 const std::string& description, const std::string& continue_label,
                                 const std::vector<std::uint32_t>& tools) {
  Layout page = fixed_layouts::Make(LayoutFilamentSelector, title, subtitle, description);
  page.widget_data = common::Json{{"tools", tools}, {"speed", true}};
  tracker.SetFullForm(std::move(page), {{"<house>", false, "cancel"}, {continue_label, false, "continue"}});
  // Blocks until a button is pressed. True means cancelled, which is what the house button sends.
  return tracker.WaitUserPressButton().id == "cancel";
}

}  // namespace varnod::modules::services::calibration::template_settings
