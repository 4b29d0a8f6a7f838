// The server's settings store.
//
// Every user setting, calibration value and the state of the running job that must
// survive a power cut lives here: one LMDB file "storage.db" in the persistent path with
// two named databases, "values" (key -> JSON text of the value) and "metadata" (the
// legacy-import flag), and an in-memory copy of every value.
//
// Reads never touch the disk and never wait for a writer: the copy is an immutable map,
// and a change builds the next map aside and publishes it after its transaction has
// committed. Each reading thread keeps the map it last read and checks one atomic
// counter to see whether it is still current. Readers therefore see either the old or
// the new state of a change, never a value the file does not hold, and never an empty or
// half-built copy during a restore or reset.
//
// One mutex serialises every change. The revision counter grows by one per completed
// change.
//
// A Storage that was never opened (or has been closed) is an in-memory store: reads,
// writes and deletes work on the copy only. The settings list builds one to compute
// factory defaults, and the GUI loads dumps into such stores.
//
// Code outside this package reaches a key only through the named getters and setters
// below; the raw getValue/setValue/deleteValue are private to the package.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/storage/value_types.h"

namespace varnod::storage {

// Errors of the store's file, its encoding and its operations.
inline constexpr common::ErrorKind kStorageError{"storage"};
// A key that the store does not hold ("unable to find key %s").
inline constexpr common::ErrorKind kKeyNotFound{"storage key not found"};
// A stored value that does not convert to the type asked for.
inline constexpr common::ErrorKind kDecodeError{"storage decode"};
// An operation that needs the database file on a store without one.
inline constexpr common::ErrorKind kNotOpen{"storage not open"};
// A backup whose target is the live database file.
inline constexpr common::ErrorKind kBackupIsLive{"storage backup is live"};
// A backup file that is not a settings store.
inline constexpr common::ErrorKind kInvalidBackup{"storage invalid backup"};

// A stored value: null, boolean, number, text, list or object.
using Value = common::Json;
// Key -> value, as GetDump gives it and LoadFromDump and the resets take it.
using Dump = std::map<std::string, Value, std::less<>>;

// The file names the store uses in the persistent path.
inline constexpr std::string_view kDatabaseFileName = "storage.db";
inline constexpr std::string_view kLegacyFileName = "storage.json";

// The read form of a backup file: bucket name -> key -> value bytes.
using BackupContents = std::map<std::string, std::map<std::string, std::string>>;

// The store's own copies of its file, newest first, beside it: written at each start that
// found the file sound (KeepStartCopy), and taken when a later start finds it damaged.
inline constexpr std::string_view kStartCopyNames[] = {"storage.db.backup", "storage.db.backup.1"};

// What an opening found wrong and what that cost. Damaged stored data costs that data,
// never the opening: a damaged file is set aside and the store starts from its newest
// sound copy (or empty), a value that no longer decodes loses its key, and a legacy
// file that cannot be imported is kept aside.
struct OpenReport {
  // Why the store's file was taken for damaged; none when it was sound or absent.
  std::optional<std::string> damage;
  // Where the damaged file was set aside.
  std::string damaged_kept_as;
  // The copy the values came back from; empty: no copy was sound, the store is empty.
  std::string restored_from;
  // Keys whose value no longer decoded: removed, so their default applies again.
  std::vector<std::string> dropped_keys;
  // The legacy file, when its import failed as a whole: why, and where it is kept (empty
  // when it stays in place to be tried again at the next opening).
  std::optional<std::string> legacy_refused;
  std::string legacy_kept_as;
  // Members of the legacy file that were not taken, each with why; the file is then kept
  // aside too (legacy_kept_as) and the members taken are imported.
  std::vector<std::string> legacy_skipped;

  bool Clean() const { return !damage && dropped_keys.empty() && !legacy_refused && legacy_skipped.empty(); }
};

namespace detail {
struct Database;
}  // namespace detail

struct StorageTestAccess;

class Storage {
 public:
  // An in-memory store.
  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Opens (or reopens) the store from "storage.db" in `persistent_path`: closes any open
  // file, empties the copy, sets the revision to 0, checks an existing file in the
  // checking program (a damaged file can make LMDB fault), opens the file (created 0600
  // when missing), creates the two buckets, imports a legacy "storage.json" once, and
  // loads every value into the copy. What was damaged and what that cost is in the
  // report (see OpenReport). It fails only when the file can be neither opened nor set
  // aside (no right, a read-only or failing disk); the store is then left closed with
  // an empty copy, and the file stays for the next opening.
  common::Result<OpenReport> Open(const std::string& persistent_path);
  // Closes the database file, if one is open. The copy is left as it is.
  common::Status Close();
  bool IsOpen() const;

  // A new map holding every key and value of the copy.
  Dump GetDump() const;
  // Stores every entry of a dump, ignoring failures.
  void LoadFromDump(const Dump& dump);
  std::uint64_t GetRevision() const;
  std::string GetName() const { return "storage"; }

  // ---- Backup, restore, reset -------------------------------------------------------

  // Writes a consistent copy of the database to `path`, atomically: a database file of
  // every entry but the printer's own keys (the other slicers' upload key and the
  // mileage not yet handed to the board), which never leave the printer.
  common::Status Backup(const std::string& path);
  // The size in bytes that a backup written now would have.
  common::Result<std::int64_t> BackupSize();
  // Writes the store's own copy beside its file (kStartCopyNames), the earlier one kept
  // as the older. The start calls it once the file has opened sound.
  common::Status KeepStartCopy();
  // Replaces both buckets with those of a backup file, after checking the file
  // completely; the printer's own keys keep their live values. A refused backup leaves
  // the store unchanged.
  common::Status RestoreBackup(const std::string& path);
  // Returns the selected groups of keys to their defaults (keys without a default are
  // removed), in one transaction.
  common::Status ResetConfiguration(const ResetSelection& selection, const Dump& defaults);
  // Replaces the database by a new file that holds the defaults, and, where the
  // defaults have none of them, the job state kept for recovery and the mileage not yet
  // handed to the board.
  common::Status ResetDatabase(const Dump& defaults);
  // SHA-256 (lower-case hex) of the compact JSON list [th0_inverted, speedmode,
  // fast_switch], with 0 for each value that does not read.
  std::string GetEssentialValuesSignature() const;

  // ---- Offsets, heater coefficients, current tool and layer -------------------------

  std::int64_t GetCurrentLayer() const;
  common::Status SaveCurrentLayer(std::int64_t layer);
  std::int64_t GetCurrentTool() const;
  common::Status SaveCurrentTool(std::int64_t tool);
  double GetZOffset() const;
  common::Status SaveZOffset(double value);
  double GetToolZOffset(int tool) const;
  common::Status SaveToolZOffset(int tool, double value);
  // (x, y); a missing offset is (0, 0).
  std::pair<double, double> GetXYOffset(int tool) const;
  common::Status SaveXYOffset(int tool, double x, double y);
  std::pair<double, double> GetCleanerXYOffset(int cleaner) const;
  common::Status SaveCleanerXYOffset(int cleaner, double x, double y);
  common::Result<PidCoefficients> GetPID(std::string_view name) const;
  common::Status SavePID(std::string_view name, double kp, double ki, double kd);
  // Stores a zero XY offset for every tool 0 .. tool_count-1 that has none. The caller
  // passes the number of tools of the printer's hardware model.
  void LoadDefaults(std::size_t tool_count);

  // ---- Debug and look -----------------------------------------------------------------

  common::Result<bool> GetDebugLogToPersistantStorage() const;
  common::Status SetDebugLogToPersistantStorage(bool value);
  common::Result<bool> GetUseFSSOnFirstLayer() const;
  common::Status SetUseFSSOnFirstLayer(bool value);
  common::Result<bool> GetCameraStreamerState() const;
  common::Status SetCameraStreamerState(bool value);
  common::Result<bool> GetAdvancedModeState() const;
  common::Status SetAdvancedModeState(bool value);
  common::Result<bool> GetSnowEffectEnabled() const;
  common::Status SetSnowEffectEnabled(bool value);

  // ---- Filament checks per encoder ------------------------------------------------------

  // The encoder's slip check; without a setting of its own, the global "filament_slip".
  common::Result<bool> GetEncoderUsedInFssState(int encoder) const;
  common::Status SetEncoderUsedInFssState(int encoder, bool value);
  // The encoder's presence check; without a setting of its own, "filament_presence".
  common::Result<bool> GetEncoderUsedInFrsState(int encoder) const;
  common::Status SetEncoderUsedInFrsState(int encoder, bool value);
  std::function<common::Result<bool>()> GetEncoderUsedInFssStateGetter(int encoder) const;
  std::function<common::Status(bool)> GetEncoderUsedInFssStateSetter(int encoder);
  std::function<common::Result<bool>()> GetEncoderUsedInFrsStateGetter(int encoder) const;
  std::function<common::Status(bool)> GetEncoderUsedInFrsStateSetter(int encoder);
  // Whether the encoder has a readable check setting of its own, and its removal (the
  // global setting then applies again): a switch-off that wrote such a key where there
  // was none takes it away again rather than leaving a value of its own behind.
  bool HasOwnEncoderUsedInFssState(int encoder) const;
  common::Status DeleteEncoderUsedInFssState(int encoder);
  bool HasOwnEncoderUsedInFrsState(int encoder) const;
  common::Status DeleteEncoderUsedInFrsState(int encoder);

  // ---- Job state kept for recovery ----------------------------------------------------

  common::Result<std::string> GetLastPrintPath() const;
  common::Status SetLastPrintPath(std::string_view value);
  common::Result<std::string> GetLastPrintlist() const;
  common::Status SetLastPrintlist(std::string_view value);
  common::Result<std::string> GetLastPrintTaskName() const;
  common::Status SetLastPrintTaskName(std::string_view value);
  common::Result<bool> GetPrintInProgress() const;
  common::Status SetPrintInProgress(bool value);
  common::Result<double> GetGCcodeChamberIntake() const;
  common::Status SetGCcodeChamberIntake(double value);
  common::Result<double> GetGCcodeChamberRecirculation() const;
  common::Status SetGCcodeChamberRecirculation(double value);

  // ---- Mileage -------------------------------------------------------------------------

  // What was counted and is not yet known to be in the board's counters: the amounts
  // of a begun hand-over are still pending.
  common::Result<Mileage> GetPendingMileage() const;
  // Adds to the pending mileage (nothing readable counts as zero). The read and the
  // write happen under the store's write lock, so concurrent updates are never lost. A
  // begun hand-over is kept.
  common::Status AddPendingMileage(double meters, double seconds);
  // Subtracts what has been handed on, never going below zero; atomic like the above.
  common::Status CommitPendingMileage(double meters, double seconds);
  // The hand-over to the board begun and not yet ended; none when there is no record.
  common::Result<std::optional<MileageHandover>> GetMileageHandover() const;
  // Takes the hand-over's amounts off the pending mileage (never below zero) and keeps
  // the hand-over, in one write: a cut leaves the store with both or neither. An error
  // while another hand-over is begun.
  common::Status BeginMileageHandover(const MileageHandover& handover);
  // Forgets the begun hand-over, whose amounts the board's counters hold now.
  common::Status EndMileageHandover();
  common::Result<std::int64_t> GetCurrentPrintTimeMin() const;
  common::Status SetCurrentPrintTimeMin(std::int64_t minutes);

  // ---- Night mode ----------------------------------------------------------------------

  common::Result<bool> GetNightModeState() const;
  common::Status SetNightModeState(bool value);
  common::Result<bool> GetNightModeLightState() const;
  common::Status SetNightModeLightState(bool value);
  common::Result<bool> GetNightModeSilentState() const;
  common::Status SetNightModeSilentState(bool value);
  common::Result<SpeedMode> GetNightModePrevSpeedMode() const;
  common::Status SetNightModePrevSpeedMode(SpeedMode value);
  // True when night mode is on and its light setting is not.
  bool IsNightModeLightOff() const;

  // ---- Nozzles ----------------------------------------------------------------------------

  // The tool's nozzle type. When none reads, the default (2, "0.5") is stored and given;
  // an error then means that storing the default failed.
  common::Result<MeridanNozzleType> GetMeridanNozzleType(int tool);
  common::Status SetMeridanNozzleType(int tool, MeridanNozzleType type);

  // ---- Slicer link -------------------------------------------------------------------------

  common::Result<std::string> GetMerconnName() const;
  common::Status SetMerconnName(std::string_view value);
  common::Result<bool> GetMerconnReady() const;
  common::Status SetMerconnReady(bool value);

  // ---- Preheat (process memory only, shared by every Storage; never fails) ---------------

  void SetPreheatState(bool on);
  bool GetPreheatState() const;
  // Whether preheating is on, for a toggle that must know it: the flag, or a bed with a
  // target in the motion host's report. The report alone is not enough: it can still
  // show the moment when the preheat's restore switched the bed off before heating it
  // again, and a toggle read from it would switch the preheat the wrong way.
  bool PreheatIsOn(bool bed_has_target) const;
  void SetPreheatParkingAxes(std::string_view axes);
  std::string GetPreheatParkingAxes() const;
  void DisablePreheat();

  // ---- Printing and remote access --------------------------------------------------------

  common::Result<bool> GetPrintCopyToStorageState() const;
  common::Status SetPrintCopyToStorageState(bool value);
  common::Result<bool> GetRemoteAccess() const;
  common::Status SetRemoteAccess(bool value);

  // ---- Printer systems, screen and calibration values --------------------------------------

  common::Result<bool> GetFastSwitchState() const;
  common::Status SetFastSwitchState(bool value);
  common::Result<bool> GetToolhead0InvertedState() const;
  common::Status SetToolhead0InvertedState(bool value);
  common::Result<bool> GetHotswapState() const;
  common::Status SetHotswapState(bool value);
  common::Result<SpeedMode> GetSpeedModeState() const;
  common::Status SetSpeedModeState(SpeedMode value);
  common::Result<bool> GetAutolevelingBeforePrintState() const;
  common::Status SetAutolevelingBeforePrintState(bool value);
  common::Result<bool> GetChamberIsUsedState() const;
  common::Status SetChamberIsUsedState(bool value);
  // The bed mesh is used only when it is switched on and levelling runs before a print;
  // each counts as off when it does not read.
  bool GetMapIsUsedState() const;
  common::Status SetMapIsUsedState(bool value);
  common::Result<double> GetGUIThemeHueShift() const;
  common::Status SetGUIThemeHueShift(double value);
  common::Result<bool> GetScreensaverEnabled() const;
  common::Status SetScreensaverEnabled(bool value);
  common::Result<double> GetScreensaverTimeoutMinutes() const;
  common::Status SetScreensaverTimeoutMinutes(double value);
  common::Result<double> GetScreenBrightness() const;
  common::Status SetScreenBrightness(double value);
  common::Result<bool> GetThirdPartySlicersSupport() const;
  common::Status SetThirdPartySlicersSupport(bool value);
  // The key other slicers send with an upload; empty (or never set): no upload is taken.
  common::Result<std::string> GetThirdPartySlicersApiKey() const;
  common::Status SetThirdPartySlicersApiKey(std::string_view value);
  // The chamber recirculation override as a fraction (0.4) ...
  common::Result<double> GetChamberRecirculation() const;
  common::Status SetChamberRecirculation(double fraction);
  // ... and the same setting in percent (40).
  common::Result<double> GetChamberRecirculationPrc() const;
  common::Status SetChamberRecirculationPrc(double percent);
  common::Result<double> GetEncoderValueRange(int encoder) const;
  common::Status SetEncoderValueRange(int encoder, double value);
  std::function<common::Result<double>()> GetEncoderValueRangeGetter(int encoder) const;
  std::function<common::Status(double)> GetEncoderValueRangeSetter(int encoder);
  common::Result<double> GetEncoderCalibraton(int encoder) const;
  common::Status SetEncoderCalibraton(int encoder, double value);
  common::Status DeleteEncoderCalibraton(int encoder);
  common::Result<std::string> GetRGBMapping() const;
  common::Status SetRGBMapping(std::string_view value);
  common::Result<bool> GetModelSurfaceControlState() const;
  common::Status SetModelSurfaceControlState(bool value);
  common::Result<double> GetModelSurfaceDeviation(std::string_view name) const;
  common::Status SetModelSurfaceDeviation(std::string_view name, double value);
  common::Result<InputShaperType> GetInputShaperType() const;
  common::Status SetInputShaperType(InputShaperType value);
  common::Result<double> GetInputShaperFreqX() const;
  common::Status SetInputShaperFreqX(double value);
  common::Result<double> GetInputShaperFreqY() const;
  common::Status SetInputShaperFreqY(double value);

 private:
  friend struct StorageTestAccess;

  // Looks keys up by std::string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using ValuePtr = std::shared_ptr<const Value>;
  // A hash map: keys share long prefixes ("model_surface_deviation_..."), which makes an
  // ordered map's comparisons the largest cost of a read.
  using ValueMap = std::unordered_map<std::string, ValuePtr, KeyHash, std::equal_to<>>;
  using MapPtr = std::shared_ptr<const ValueMap>;

  // The value of a key (leading NULs removed), or "unable to find key %s".
  common::Result<Value> getValue(std::string_view key) const;
  // The typed read: converts the stored value into a new T.
  template <typename T>
  common::Result<T> getValueCasted(std::string_view key) const;
  common::Status setValue(std::string_view key, Value value);
  common::Status deleteValue(std::string_view key);

  // A read-modify-write of one key under the write lock: `update` receives the current
  // value (null when missing) and gives the value to store.
  common::Status updateValue(std::string_view key,
                             const std::function<common::Result<Value>(const Value*)>& update);
  // Stores one value; the caller holds writeMu_.
  common::Status setValueLocked(const std::string& key, Value value);

  // The copy as readers see it, without a lock in the common case: each thread keeps
  // the last copy it read and fetches the new one only after a change was published.
  // The reference stays valid until the calling thread's next read of any store.
  const ValueMap& readView() const;
  // The copy that changes start from; the caller holds writeMu_.
  const ValueMap& committed() const { return *current_; }
  // Makes `next` the copy that readers see; the caller holds writeMu_.
  void publish(MapPtr next);
  void closeLocked();
  common::Result<OpenReport> openLocked(const std::string& persistent_path);
  // Opens the file, creates the buckets, takes `seed` (a checked copy) into a fresh
  // file, imports the legacy file and loads the copy.
  common::Status openFileLocked(const std::string& persistent_path, const BackupContents* seed, OpenReport& report);
  common::Status importLegacyLocked(const std::string& legacy, OpenReport& report);
  common::Status loadLocked(OpenReport& report);
  // Replaces both buckets with a checked backup's; the printer's own keys and the job
  // state keep their live values. The caller holds writeMu_ and the store is open.
  common::Status restoreLocked(const BackupContents& contents);
  // The bytes of a backup written now; the caller holds writeMu_ and the store is open.
  common::Result<std::string> backupImageLocked();

  std::unique_ptr<detail::Database> db_;
  mutable std::mutex writeMu_;
  // The published copy. Written under writeMu_ and publishMu_ together; read by changes
  // under writeMu_ and by readers fetching a new copy under publishMu_.
  MapPtr current_;
  mutable std::mutex publishMu_;
  // Counts publications, so a reader can tell whether its kept copy is still current.
  std::atomic<std::uint64_t> generation_{0};
  // Tells the stores apart in the readers' kept copies (never reused in the process).
  const std::uint64_t id_;
  std::atomic<std::uint64_t> revision_{0};
  // The rename of a database reset, replaceable so that tests can make a step fail.
  std::function<int(const char*, const char*)> rename_;
};

// The one store of the server process, for the life of the process.
Storage& SharedStorage();

// Opens (or reopens) the shared store from `persistent_path` and gives it; what the
// opening had to mend goes to `report`.
common::Result<std::reference_wrapper<Storage>> Initialize(const std::string& persistent_path,
                                                          OpenReport* report = nullptr);

// The first free name under which a refused legacy file is kept: "<path>.failed", then
// "<path>.failed.1", ... The legacy imports keep what they refuse so that it can still
// be examined or imported by hand.
std::string KeptFileName(const std::string& path);

// Reads and checks a backup file completely (its pages, its buckets, the JSON of every
// value) without changing anything.
common::Result<BackupContents> readBackup(const std::string& path);

// Whether a reset with `selection` touches `key`.
bool includes(const ResetSelection& selection, std::string_view key, const Dump& defaults);

}  // namespace varnod::storage
