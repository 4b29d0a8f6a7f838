// What every template print shares around the print itself: the profile page, where the
// user picks the material and speed profiles of the printing tools, and the switch-off
// of the stored print options that must not act on a test print ("hotswap",
// "model_surface_control", the bed-mesh use, "th0_inverted", each tool's slip and
// presence checks), with their restore.
//
// The switch-off is journalled: the list of options about to go off is stored durably
// in the server's persistent folder before the first one is written, and removed once
// they are all on again. A server that stops during a template print (crash, power cut)
// finds the list at its next start and switches them on there (RestoreAfterRestart), so
// no option stays off for good. A test print that also changes the speed mode ("speedmode")
// adds the mode it found to the list before it changes it (keepSpeedMode), so a restart
// puts that back as well. A tool's check that had no setting of its own before (it
// followed "filament_slip" or "filament_presence") loses the one the switch-off wrote
// instead of keeping a true of its own, so the global switch governs it again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fileutil.h"
#include "server/core/storage/storage.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace varnod::modules::services::calibration::template_settings {

// The journal's file name in the persistent folder.
inline constexpr char kJournalFileName[] = "services_print_options_off.json";

// One option a switch-off turned off.
struct SwitchedOff {
  // "hotswap", "model_surface_control", "map_is_used", "th0_inverted",
  // "enc_used_in_fss" or "enc_used_in_frs" (the last two per tool), or "speedmode".
  std::string key;
  int tool = 0;
  // A tool's check that had a setting of its own; without one the restore removes it.
  bool own = true;
  // The speed mode that "speedmode" goes back to.
  std::uint8_t mode = 0;
  bool operator==(const SwitchedOff&) const = default;
};

// The key of the speed mode in the list; it is no switchable option (Get, Set and
// Remove refuse it), only SetSpeedMode puts it back.
inline constexpr char kSpeedModeKey[] = "speedmode";

// How the options are read, written and removed: the settings store's named getters and
// setters (StoreOptions); tests put one in front that refuses chosen writes.
class OptionStore {
 public:
  virtual ~OptionStore() = default;
  // The value as the print reads it; an unreadable option counts as off.
  virtual common::Result<bool> Get(const SwitchedOff& option) = 0;
  virtual bool HasOwn(const SwitchedOff& option) = 0;
  virtual common::Status Set(const SwitchedOff& option, bool on) = 0;
  virtual common::Status Remove(const SwitchedOff& option) = 0;
  virtual common::Status SetSpeedMode(std::uint8_t mode) = 0;
};

class StoreOptions : public OptionStore {
 public:
  explicit StoreOptions(storage::Storage& store) : store_(store) {}
  common::Result<bool> Get(const SwitchedOff& option) override;
  bool HasOwn(const SwitchedOff& option) override;
  common::Status Set(const SwitchedOff& option, bool on) override;
  common::Status Remove(const SwitchedOff& option) override;
  common::Status SetSpeedMode(std::uint8_t mode) override;

 private:
  storage::Storage& store_;
};

// The options one switch-off turned off, in that order.
class DisabledSettings {
 public:
  DisabledSettings() = default;
  DisabledSettings(std::shared_ptr<OptionStore> options, std::string journal, std::vector<SwitchedOff> off)
      : options_(std::move(options)), journal_(std::move(journal)), off_(std::move(off)) {}

  std::size_t size() const { return off_.size(); }
  const std::vector<SwitchedOff>& entries() const { return off_; }
  // Lists the speed mode `old` (and stores the list in the journal) before the caller
  // changes "speedmode": the restore, or the next start after a crash, stores `old`
  // back. A journal that cannot be written lists nothing ("store the switched-off print
  // settings: %w"), and the caller must then leave the mode alone.
  common::Status keepSpeedMode(std::uint8_t old);
  // Every listed option on again (a tool's check without a setting of its own before
  // loses the one written), each tried whatever the others do; `err` (when given)
  // joined with each failure ("restore print setting: %w"), one text per line. The
  // journal is removed when all are back, else it keeps the ones that failed for the
  // next start. The list is empty afterwards.
  common::Status restore(std::optional<common::Error> err);

 private:
  std::shared_ptr<OptionStore> options_;
  std::string journal_;
  std::vector<SwitchedOff> off_;
};

// The journal's path in `persistent_dir`.
std::string JournalPath(const std::string& persistent_dir);

// A journal's removal is made durable by syncing the folder that held it, after the
// values it guarded are stored: a journal that a power cut brought back would put the
// old values over what the user applied at the next start. This is that sync (tests
// trace it).
inline common::DirectorySync JournalRemovalSync = common::SyncDirectoryAt;

// Switches off every option of the list that reads true: "hotswap",
// "model_surface_control", the bed-mesh use ("map_is_used", unless `keep_mesh`),
// "th0_inverted" (unless `keep_inversion`), then per tool 0 .. tools-1 the slip and the
// presence check. The list goes into the journal in `persistent_dir` first; a journal
// that cannot be written switches nothing off ("store the switched-off print settings:
// %w"). A failed write restores what this call switched off and is returned as "disable
// print setting: %w"; nothing then stays off.
common::Result<DisabledSettings> disablePrintSettings(std::shared_ptr<OptionStore> options,
                                                      const std::string& persistent_dir, std::size_t tools,
                                                      bool keep_inversion, bool keep_mesh);
common::Result<DisabledSettings> disablePrintSettings(storage::Storage& store, const std::string& persistent_dir,
                                                      std::size_t tools, bool keep_inversion, bool keep_mesh);

// A tool's XY offset that a procedure clears for its template print (the nozzle
// alignment prints tool 1 with none) is journalled the same way: the offset the tool had
// goes into its own file in the persistent folder before the offset is cleared, and the
// file goes once the offset holds its final value again, so a server that stops during
// the print puts the user's offset back at its next start.
inline constexpr char kClearedOffsetFileName[] = "services_tool_offset_cleared.json";
std::string ClearedOffsetPath(const std::string& persistent_dir);
// Stores (x, y) as the offset of `tool` to put back ("store the offset of tool %d: %w").
common::Status JournalClearedOffset(const std::string& persistent_dir, int tool, double x, double y);
// The offset is final again: nothing to put back at the next start.
void DropClearedOffsetJournal(const std::string& persistent_dir);

// At the server's start: stores back the tool offset a journal left in `persistent_dir`
// and switches on the options the other journal lists (a server that stopped during a
// template print). No journal: nothing to do. An unreadable journal is removed and
// reported; an offset that cannot be stored stays journalled for the next start.
common::Status RestoreAfterRestart(storage::Storage& store, const std::string& persistent_dir);

// The profile page: the user chooses the material and speed profiles of `tools`
// (nothing is read back). True when the user pressed "cancel".
bool selectPrintProfilesForTools(ServiceUiTracker& tracker, const std::string& title, const std::string& subtitle,
                                 const std::string& description, const std::string& continue_label,
                                 const std::vector<std::uint32_t>& tools);

}  // namespace varnod::modules::services::calibration::template_settings
