// The named keys of the store with their getters and setters.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "common/format.h"
#include "server/core/storage/decode.h"
#include "server/core/storage/log.h"
#include "server/core/storage/storage.h"

namespace varnod::storage {
namespace {

using common::Result;
using common::Status;

// Offsets, heater coefficients, current tool and layer.
constexpr std::string_view kCurrentLayer = "current_layer";
constexpr std::string_view kCurrentTool = "current_tool";
constexpr std::string_view kZOffset = "z_offset";
constexpr std::string_view kToolZOffsetPrefix = "z_offset_tool_";
constexpr std::string_view kToolXYOffsetPrefix = "xy_offset_tool_";
constexpr std::string_view kCleanerXYOffsetPrefix = "xy_offset_cleaner_";
constexpr std::string_view kPidPrefix = "pid_";
// Debug and look.
constexpr std::string_view kDebugToPersistant = "debug_to_persistant";
constexpr std::string_view kFssOnFirstLayer = "fss_on_1st_layer";
constexpr std::string_view kUsbCameraStreamer = "usb_camera_streamer";
constexpr std::string_view kAdvancedMode = "_advanced_mode";
constexpr std::string_view kSnowEffect = "_snow_effect";
// Filament checks.
constexpr std::string_view kFilamentSlip = "filament_slip";
constexpr std::string_view kFilamentPresence = "filament_presence";
// Job state.
constexpr std::string_view kLastPrintPath = "last_print_path";
constexpr std::string_view kLastPrintlist = "last_printlist";
constexpr std::string_view kLastPrintTaskName = "last_print_task_name";
constexpr std::string_view kPrintInProgress = "print_in_progress";
constexpr std::string_view kGcodeChamberIntake = "gcode_chamber_intake";
constexpr std::string_view kGcodeChamberRecirculation = "gcode_chamber_recirculation";
// Mileage.
constexpr std::string_view kPendingMileage = "pending_mileage";
constexpr std::string_view kDisplayedPrintTime = "displayed_print_time";
// Night mode.
constexpr std::string_view kNightMode = "night_mode";
constexpr std::string_view kNightModeLight = "night_mode_light";
constexpr std::string_view kNightModeSilent = "night_mode_silent";
constexpr std::string_view kNightModePrevSpeedMode = "night_mode_prev_speedmode";
// Nozzles.
constexpr std::string_view kMeridanNozzlePrefix = "meridan_nozzle_";
constexpr MeridanNozzleType kDefaultNozzleType{2};
// Slicer link.
constexpr std::string_view kMerconnPrinterName = "merconn_printername";
constexpr std::string_view kMerconnReady = "merconn_permanently_ready";
// Printing and remote access.
constexpr std::string_view kPrintCopyToStorage = "print_copy_to_storage";
constexpr std::string_view kRemoteAccess = "remote_access";
// Printer systems, screen and calibration values.
constexpr std::string_view kFastSwitch = "fast_switch";
constexpr std::string_view kToolhead0Inverted = "th0_inverted";
constexpr std::string_view kHotswap = "hotswap";
constexpr std::string_view kSpeedMode = "speedmode";
constexpr std::string_view kAutolevelingBeforePrint = "autoleveling_before_print";
constexpr std::string_view kChamberIsUsed = "chamber_is_used";
constexpr std::string_view kMapIsUsed = "map_is_used";
constexpr std::string_view kGuiThemeHueShift = "gui_theme_hue_shift";
constexpr std::string_view kScreensaverEnabled = "screensaver_enabled";
constexpr std::string_view kScreensaverTimeout = "screensaver_timeout_minutes";
constexpr std::string_view kScreenBrightness = "screenBrightness";
constexpr std::string_view kThirdPartySlicers = "third_party_slicers_support";
constexpr std::string_view kThirdPartySlicersApiKey = "third_party_slicers_api_key";
constexpr std::string_view kChamberRecirculationOverride = "chamber_recirculation_override";
constexpr std::string_view kEncoderRangePrefix = "enc_";
constexpr std::string_view kEncoderCalibrationPrefix = "_calib_enc_";
constexpr std::string_view kRgbMapping = "rgb_mapping";
constexpr std::string_view kModelSurfaceControl = "model_surface_control";
constexpr std::string_view kModelSurfaceDeviationPrefix = "model_surface_deviation_";
constexpr std::string_view kInputShaper = "input_shaper";
constexpr std::string_view kInputShaperFreqX = "input_shaper_freq_x";
constexpr std::string_view kInputShaperFreqY = "input_shaper_freq_y";

std::string Numbered(std::string_view prefix, long long n) { return std::string(prefix) + std::to_string(n); }
std::string EncoderKey(int encoder, std::string_view suffix) {
  return Numbered(kEncoderRangePrefix, encoder) + std::string(suffix);
}

Value Text(std::string_view s) { return Value(std::string(s)); }
Value Small(std::uint8_t v) { return Value(static_cast<std::uint64_t>(v)); }

// The preheat values live in process memory only, one pair for every store.
std::atomic<bool> g_preheat_on{false};
std::atomic<std::shared_ptr<const std::string>> g_preheat_axes{std::make_shared<const std::string>()};

}  // namespace

std::string_view InputShaperType::ToString() const {
  static constexpr std::array<std::string_view, 7> kNames = {"mzv", "zv", "mzv", "zvd", "ei", "2hump_ei", "3hump_ei"};
  return value < kNames.size() ? kNames[value] : "mzv";
}

std::string_view MeridanNozzleType::ToString() const {
  static constexpr std::array<std::string_view, 5> kSizes = {"0.15", "0.3", "0.5", "0.4", "0.8"};
  return value >= 0 && value < static_cast<std::int64_t>(kSizes.size()) ? kSizes[static_cast<std::size_t>(value)]
                                                                          : "??";
}

// ---- Offsets, heater coefficients, current tool and layer -----------------------------

std::int64_t Storage::GetCurrentLayer() const {
  return getValueCasted<std::int64_t>(kCurrentLayer).value_or(0);
}

Status Storage::SaveCurrentLayer(std::int64_t layer) { return setValue(kCurrentLayer, Value(layer)); }

std::int64_t Storage::GetCurrentTool() const {
  auto tool = getValueCasted<std::int64_t>(kCurrentTool);
  if (tool) return *tool;
  detail::LogLine(tool.error().Is(kKeyNotFound) ? "no tool registered" : "unable to cast tool into int");
  return 0;
}

Status Storage::SaveCurrentTool(std::int64_t tool) { return setValue(kCurrentTool, Value(tool)); }

double Storage::GetZOffset() const {
  auto v = getValueCasted<double>(kZOffset);
  if (v) return *v;
  if (!v.error().Is(kKeyNotFound)) detail::LogLine(common::Sprintf("Error while parsing z offset: %s", v.error()));
  return 0;
}

Status Storage::SaveZOffset(double value) { return setValue(kZOffset, Value(value)); }

double Storage::GetToolZOffset(int tool) const {
  auto v = getValueCasted<double>(Numbered(kToolZOffsetPrefix, tool));
  if (v) return *v;
  if (!v.error().Is(kKeyNotFound)) {
    detail::LogLine(common::Sprintf("Error while parsing tool %d z offset: %s", tool, v.error()));
  }
  return 0;
}

Status Storage::SaveToolZOffset(int tool, double value) {
  return setValue(Numbered(kToolZOffsetPrefix, tool), Value(value));
}

namespace {
// An offset that does not fully decode keeps the coordinates that did.
template <typename Get>
std::pair<double, double> ReadXY(Get get, std::string_view key, std::string_view complaint) {
  auto v = get(key);
  if (!v) return {0, 0};
  std::pair<double, double> xy{0, 0};
  if (!detail::DecodeInto(*v, xy)) detail::LogLine(complaint);
  return xy;
}
}  // namespace

std::pair<double, double> Storage::GetXYOffset(int tool) const {
  return ReadXY([this](std::string_view k) { return getValue(k); }, Numbered(kToolXYOffsetPrefix, tool),
                "unable to cast xy offset into point2d");
}

Status Storage::SaveXYOffset(int tool, double x, double y) {
  return setValue(Numbered(kToolXYOffsetPrefix, tool), detail::XYValue(x, y));
}

std::pair<double, double> Storage::GetCleanerXYOffset(int cleaner) const {
  return ReadXY([this](std::string_view k) { return getValue(k); }, Numbered(kCleanerXYOffsetPrefix, cleaner),
                "unable to cast cleaner xy offset into point2d");
}

Status Storage::SaveCleanerXYOffset(int cleaner, double x, double y) {
  return setValue(Numbered(kCleanerXYOffsetPrefix, cleaner), detail::XYValue(x, y));
}

Result<PidCoefficients> Storage::GetPID(std::string_view name) const {
  auto v = getValueCasted<std::array<double, 3>>(std::string(kPidPrefix) + std::string(name));
  if (!v) {
    if (!v.error().Is(kKeyNotFound)) detail::LogLine(common::Sprintf("Error while parsing pid: %s", v.error()));
    return common::Fail(v.error());
  }
  return PidCoefficients{(*v)[0], (*v)[1], (*v)[2]};
}

Status Storage::SavePID(std::string_view name, double kp, double ki, double kd) {
  return setValue(std::string(kPidPrefix) + std::string(name), Value::array({kp, ki, kd}));
}

void Storage::LoadDefaults(std::size_t tool_count) {
  for (std::size_t i = 0; i < tool_count; ++i) {
    const int tool = static_cast<int>(i);
    if (!getValue(Numbered(kToolXYOffsetPrefix, tool))) (void)SaveXYOffset(tool, 0, 0);
  }
}

// ---- Debug and look ----------------------------------------------------------------------

Result<bool> Storage::GetDebugLogToPersistantStorage() const { return getValueCasted<bool>(kDebugToPersistant); }
Status Storage::SetDebugLogToPersistantStorage(bool value) { return setValue(kDebugToPersistant, Value(value)); }
Result<bool> Storage::GetUseFSSOnFirstLayer() const { return getValueCasted<bool>(kFssOnFirstLayer); }
Status Storage::SetUseFSSOnFirstLayer(bool value) { return setValue(kFssOnFirstLayer, Value(value)); }
Result<bool> Storage::GetCameraStreamerState() const { return getValueCasted<bool>(kUsbCameraStreamer); }
Status Storage::SetCameraStreamerState(bool value) { return setValue(kUsbCameraStreamer, Value(value)); }
Result<bool> Storage::GetAdvancedModeState() const { return getValueCasted<bool>(kAdvancedMode); }
Status Storage::SetAdvancedModeState(bool value) { return setValue(kAdvancedMode, Value(value)); }
Result<bool> Storage::GetSnowEffectEnabled() const { return getValueCasted<bool>(kSnowEffect); }
Status Storage::SetSnowEffectEnabled(bool value) { return setValue(kSnowEffect, Value(value)); }

// ---- Filament checks per encoder -----------------------------------------------------------

Result<bool> Storage::GetEncoderUsedInFssState(int encoder) const {
  if (auto v = getValueCasted<bool>(EncoderKey(encoder, "_used_in_fss"))) return v;
  return getValueCasted<bool>(kFilamentSlip);
}

Status Storage::SetEncoderUsedInFssState(int encoder, bool value) {
  return setValue(EncoderKey(encoder, "_used_in_fss"), Value(value));
}

Result<bool> Storage::GetEncoderUsedInFrsState(int encoder) const {
  if (auto v = getValueCasted<bool>(EncoderKey(encoder, "_used_in_frs"))) return v;
  return getValueCasted<bool>(kFilamentPresence);
}

Status Storage::SetEncoderUsedInFrsState(int encoder, bool value) {
  return setValue(EncoderKey(encoder, "_used_in_frs"), Value(value));
}

bool Storage::HasOwnEncoderUsedInFssState(int encoder) const {
  return getValueCasted<bool>(EncoderKey(encoder, "_used_in_fss")).has_value();
}
Status Storage::DeleteEncoderUsedInFssState(int encoder) { return deleteValue(EncoderKey(encoder, "_used_in_fss")); }
bool Storage::HasOwnEncoderUsedInFrsState(int encoder) const {
  return getValueCasted<bool>(EncoderKey(encoder, "_used_in_frs")).has_value();
}
Status Storage::DeleteEncoderUsedInFrsState(int encoder) { return deleteValue(EncoderKey(encoder, "_used_in_frs")); }

std::function<Result<bool>()> Storage::GetEncoderUsedInFssStateGetter(int encoder) const {
  return [this, encoder] { return GetEncoderUsedInFssState(encoder); };
}
std::function<Status(bool)> Storage::GetEncoderUsedInFssStateSetter(int encoder) {
  return [this, encoder](bool value) { return SetEncoderUsedInFssState(encoder, value); };
}
std::function<Result<bool>()> Storage::GetEncoderUsedInFrsStateGetter(int encoder) const {
  return [this, encoder] { return GetEncoderUsedInFrsState(encoder); };
}
std::function<Status(bool)> Storage::GetEncoderUsedInFrsStateSetter(int encoder) {
  return [this, encoder](bool value) { return SetEncoderUsedInFrsState(encoder, value); };
}

// ---- Job state kept for recovery -------------------------------------------------------

Result<std::string> Storage::GetLastPrintPath() const { return getValueCasted<std::string>(kLastPrintPath); }
Status Storage::SetLastPrintPath(std::string_view value) { return setValue(kLastPrintPath, Text(value)); }
Result<std::string> Storage::GetLastPrintlist() const { return getValueCasted<std::string>(kLastPrintlist); }
Status Storage::SetLastPrintlist(std::string_view value) { return setValue(kLastPrintlist, Text(value)); }
Result<std::string> Storage::GetLastPrintTaskName() const {
  return getValueCasted<std::string>(kLastPrintTaskName);
}
Status Storage::SetLastPrintTaskName(std::string_view value) { return setValue(kLastPrintTaskName, Text(value)); }
Result<bool> Storage::GetPrintInProgress() const { return getValueCasted<bool>(kPrintInProgress); }
Status Storage::SetPrintInProgress(bool value) { return setValue(kPrintInProgress, Value(value)); }
Result<double> Storage::GetGCcodeChamberIntake() const { return getValueCasted<double>(kGcodeChamberIntake); }
Status Storage::SetGCcodeChamberIntake(double value) { return setValue(kGcodeChamberIntake, Value(value)); }
Result<double> Storage::GetGCcodeChamberRecirculation() const {
  return getValueCasted<double>(kGcodeChamberRecirculation);
}
Status Storage::SetGCcodeChamberRecirculation(double value) {
  return setValue(kGcodeChamberRecirculation, Value(value));
}

// ---- Mileage ---------------------------------------------------------------------------

namespace {

// The member of the pending mileage's record that holds a begun hand-over.
constexpr std::string_view kHandoverMember = "handover";

Mileage PendingOrZero(const Value* current) {
  Mileage pending;
  if (current != nullptr && !detail::DecodeInto(*current, pending)) pending = Mileage{};
  return pending;
}

const Value* HandoverIn(const Value* record) {
  if (record == nullptr || !record->is_object()) return nullptr;
  auto it = record->find(kHandoverMember);
  return it == record->end() || it->is_null() ? nullptr : &*it;
}

// The record with the pending amounts `m` and whatever else it held (a begun hand-over).
Value WithPending(const Value* current, const Mileage& m) {
  Value v = current != nullptr && current->is_object() ? *current : Value::object();
  const Value amounts = detail::ToValue(m);
  for (auto it = amounts.begin(); it != amounts.end(); ++it) v[it.key()] = it.value();
  return v;
}

}  // namespace

Result<Mileage> Storage::GetPendingMileage() const {
  Mileage pending = TRY(getValueCasted<Mileage>(kPendingMileage));
  // A hand-over that no longer decodes holds no amount to count; the next start's sync
  // drops it.
  const auto handover = GetMileageHandover();
  if (handover && *handover) {
    pending.FilamentMeters += (*handover)->FilamentMeters;
    pending.PrintTimeSeconds += (*handover)->PrintTimeSeconds;
  }
  return pending;
}

Status Storage::AddPendingMileage(double meters, double seconds) {
  return updateValue(kPendingMileage, [&](const Value* current) -> Result<Value> {
    Mileage m = PendingOrZero(current);
    m.FilamentMeters += meters;
    m.PrintTimeSeconds += seconds;
    return WithPending(current, m);
  });
}

Status Storage::CommitPendingMileage(double meters, double seconds) {
  return updateValue(kPendingMileage, [&](const Value* current) -> Result<Value> {
    const Mileage pending = PendingOrZero(current);
    return WithPending(current, Mileage{std::max(0.0, pending.FilamentMeters - meters),
                                        std::max(0.0, pending.PrintTimeSeconds - seconds)});
  });
}

Result<std::optional<MileageHandover>> Storage::GetMileageHandover() const {
  auto record = getValue(kPendingMileage);
  if (!record) {
    if (record.error().Is(kKeyNotFound)) return std::optional<MileageHandover>{};
    return common::Fail(record.error());
  }
  const Value* member = HandoverIn(&*record);
  if (member == nullptr) return std::optional<MileageHandover>{};
  MileageHandover handover;
  if (auto st = detail::DecodeInto(*member, handover); !st) {
    return common::Fail(detail::DecodeKeyError(kPendingMileage, st.error()));
  }
  return std::optional<MileageHandover>{handover};
}

Status Storage::BeginMileageHandover(const MileageHandover& handover) {
  return updateValue(kPendingMileage, [&](const Value* current) -> Result<Value> {
    if (HandoverIn(current) != nullptr) {
      return common::Fail(kStorageError, "a mileage hand-over is already begun");
    }
    const Mileage pending = PendingOrZero(current);
    Value v = WithPending(current, Mileage{std::max(0.0, pending.FilamentMeters - handover.FilamentMeters),
                                           std::max(0.0, pending.PrintTimeSeconds - handover.PrintTimeSeconds)});
    v[std::string(kHandoverMember)] = detail::ToValue(handover);
    return v;
  });
}

Status Storage::EndMileageHandover() {
  return updateValue(kPendingMileage, [](const Value* current) -> Result<Value> {
    Value v = WithPending(current, PendingOrZero(current));
    v.erase(std::string(kHandoverMember));
    return v;
  });
}

Result<std::int64_t> Storage::GetCurrentPrintTimeMin() const {
  return getValueCasted<std::int64_t>(kDisplayedPrintTime);
}
Status Storage::SetCurrentPrintTimeMin(std::int64_t minutes) {
  return setValue(kDisplayedPrintTime, Value(minutes));
}

// ---- Night mode ------------------------------------------------------------------------

Result<bool> Storage::GetNightModeState() const { return getValueCasted<bool>(kNightMode); }
Status Storage::SetNightModeState(bool value) { return setValue(kNightMode, Value(value)); }
Result<bool> Storage::GetNightModeLightState() const { return getValueCasted<bool>(kNightModeLight); }
Status Storage::SetNightModeLightState(bool value) { return setValue(kNightModeLight, Value(value)); }
Result<bool> Storage::GetNightModeSilentState() const { return getValueCasted<bool>(kNightModeSilent); }
Status Storage::SetNightModeSilentState(bool value) { return setValue(kNightModeSilent, Value(value)); }
Result<SpeedMode> Storage::GetNightModePrevSpeedMode() const {
  return getValueCasted<SpeedMode>(kNightModePrevSpeedMode);
}
Status Storage::SetNightModePrevSpeedMode(SpeedMode value) {
  return setValue(kNightModePrevSpeedMode, Small(value.value));
}

bool Storage::IsNightModeLightOff() const {
  return GetNightModeState().value_or(false) && !GetNightModeLightState().value_or(false);
}

// ---- Nozzles ---------------------------------------------------------------------------

Result<MeridanNozzleType> Storage::GetMeridanNozzleType(int tool) {
  const std::string key = Numbered(kMeridanNozzlePrefix, tool);
  if (auto v = getValueCasted<MeridanNozzleType>(key)) return v;
  // Store the default, unless another task stored a type since the read above.
  std::lock_guard lock(writeMu_);
  if (auto v = getValueCasted<MeridanNozzleType>(key)) return v;
  RETURN_IF_ERROR(setValueLocked(key, Value(kDefaultNozzleType.value)));
  return kDefaultNozzleType;
}

Status Storage::SetMeridanNozzleType(int tool, MeridanNozzleType type) {
  return setValue(Numbered(kMeridanNozzlePrefix, tool), Value(type.value));
}

// ---- Slicer link -----------------------------------------------------------------------

Result<std::string> Storage::GetMerconnName() const { return getValueCasted<std::string>(kMerconnPrinterName); }
Status Storage::SetMerconnName(std::string_view value) { return setValue(kMerconnPrinterName, Text(value)); }
Result<bool> Storage::GetMerconnReady() const { return getValueCasted<bool>(kMerconnReady); }
Status Storage::SetMerconnReady(bool value) { return setValue(kMerconnReady, Value(value)); }

// ---- Preheat -----------------------------------------------------------------------------

void Storage::SetPreheatState(bool on) { g_preheat_on.store(on); }
bool Storage::GetPreheatState() const { return g_preheat_on.load(); }
bool Storage::PreheatIsOn(bool bed_has_target) const { return bed_has_target || GetPreheatState(); }
void Storage::SetPreheatParkingAxes(std::string_view axes) {
  g_preheat_axes.store(std::make_shared<const std::string>(axes));
}
std::string Storage::GetPreheatParkingAxes() const { return *g_preheat_axes.load(); }
void Storage::DisablePreheat() {
  g_preheat_on.store(false);
  g_preheat_axes.store(std::make_shared<const std::string>());
}

// ---- Printing and remote access ----------------------------------------------------------

Result<bool> Storage::GetPrintCopyToStorageState() const { return getValueCasted<bool>(kPrintCopyToStorage); }
Status Storage::SetPrintCopyToStorageState(bool value) { return setValue(kPrintCopyToStorage, Value(value)); }
Result<bool> Storage::GetRemoteAccess() const { return getValueCasted<bool>(kRemoteAccess); }
Status Storage::SetRemoteAccess(bool value) { return setValue(kRemoteAccess, Value(value)); }

// ---- Printer systems, screen and calibration values ----------------------------------------

Result<bool> Storage::GetFastSwitchState() const { return getValueCasted<bool>(kFastSwitch); }
Status Storage::SetFastSwitchState(bool value) { return setValue(kFastSwitch, Value(value)); }
Result<bool> Storage::GetToolhead0InvertedState() const { return getValueCasted<bool>(kToolhead0Inverted); }
Status Storage::SetToolhead0InvertedState(bool value) { return setValue(kToolhead0Inverted, Value(value)); }
Result<bool> Storage::GetHotswapState() const { return getValueCasted<bool>(kHotswap); }
Status Storage::SetHotswapState(bool value) { return setValue(kHotswap, Value(value)); }
Result<SpeedMode> Storage::GetSpeedModeState() const { return getValueCasted<SpeedMode>(kSpeedMode); }
Status Storage::SetSpeedModeState(SpeedMode value) { return setValue(kSpeedMode, Small(value.value)); }
Result<bool> Storage::GetAutolevelingBeforePrintState() const {
  return getValueCasted<bool>(kAutolevelingBeforePrint);
}
Status Storage::SetAutolevelingBeforePrintState(bool value) {
  return setValue(kAutolevelingBeforePrint, Value(value));
}
Result<bool> Storage::GetChamberIsUsedState() const { return getValueCasted<bool>(kChamberIsUsed); }
Status Storage::SetChamberIsUsedState(bool value) { return setValue(kChamberIsUsed, Value(value)); }

bool Storage::GetMapIsUsedState() const {
  return getValueCasted<bool>(kMapIsUsed).value_or(false) &&
         getValueCasted<bool>(kAutolevelingBeforePrint).value_or(false);
}
Status Storage::SetMapIsUsedState(bool value) { return setValue(kMapIsUsed, Value(value)); }

Result<double> Storage::GetGUIThemeHueShift() const { return getValueCasted<double>(kGuiThemeHueShift); }
Status Storage::SetGUIThemeHueShift(double value) { return setValue(kGuiThemeHueShift, Value(value)); }
Result<bool> Storage::GetScreensaverEnabled() const { return getValueCasted<bool>(kScreensaverEnabled); }
Status Storage::SetScreensaverEnabled(bool value) { return setValue(kScreensaverEnabled, Value(value)); }
Result<double> Storage::GetScreensaverTimeoutMinutes() const { return getValueCasted<double>(kScreensaverTimeout); }
Status Storage::SetScreensaverTimeoutMinutes(double value) { return setValue(kScreensaverTimeout, Value(value)); }
Result<double> Storage::GetScreenBrightness() const { return getValueCasted<double>(kScreenBrightness); }
Status Storage::SetScreenBrightness(double value) { return setValue(kScreenBrightness, Value(value)); }
Result<bool> Storage::GetThirdPartySlicersSupport() const { return getValueCasted<bool>(kThirdPartySlicers); }
Status Storage::SetThirdPartySlicersSupport(bool value) { return setValue(kThirdPartySlicers, Value(value)); }
Result<std::string> Storage::GetThirdPartySlicersApiKey() const {
  return getValueCasted<std::string>(kThirdPartySlicersApiKey);
}
Status Storage::SetThirdPartySlicersApiKey(std::string_view value) {
  return setValue(kThirdPartySlicersApiKey, Text(value));
}

Result<double> Storage::GetChamberRecirculation() const {
  return getValueCasted<double>(kChamberRecirculationOverride);
}
Status Storage::SetChamberRecirculation(double fraction) {
  return setValue(kChamberRecirculationOverride, Value(fraction));
}
Result<double> Storage::GetChamberRecirculationPrc() const {
  auto v = getValueCasted<double>(kChamberRecirculationOverride);
  if (!v) return common::Fail(v.error());
  return *v * 100;
}
Status Storage::SetChamberRecirculationPrc(double percent) {
  return setValue(kChamberRecirculationOverride, Value(percent / 100));
}

Result<double> Storage::GetEncoderValueRange(int encoder) const {
  return getValueCasted<double>(Numbered(kEncoderRangePrefix, encoder));
}
Status Storage::SetEncoderValueRange(int encoder, double value) {
  return setValue(Numbered(kEncoderRangePrefix, encoder), Value(value));
}
std::function<Result<double>()> Storage::GetEncoderValueRangeGetter(int encoder) const {
  return [this, encoder] { return GetEncoderValueRange(encoder); };
}
std::function<Status(double)> Storage::GetEncoderValueRangeSetter(int encoder) {
  return [this, encoder](double value) { return SetEncoderValueRange(encoder, value); };
}

Result<double> Storage::GetEncoderCalibraton(int encoder) const {
  return getValueCasted<double>(Numbered(kEncoderCalibrationPrefix, encoder));
}
Status Storage::SetEncoderCalibraton(int encoder, double value) {
  return setValue(Numbered(kEncoderCalibrationPrefix, encoder), Value(value));
}
Status Storage::DeleteEncoderCalibraton(int encoder) {
  return deleteValue(Numbered(kEncoderCalibrationPrefix, encoder));
}

Result<std::string> Storage::GetRGBMapping() const { return getValueCasted<std::string>(kRgbMapping); }
Status Storage::SetRGBMapping(std::string_view value) { return setValue(kRgbMapping, Text(value)); }
Result<bool> Storage::GetModelSurfaceControlState() const { return getValueCasted<bool>(kModelSurfaceControl); }
Status Storage::SetModelSurfaceControlState(bool value) { return setValue(kModelSurfaceControl, Value(value)); }
Result<double> Storage::GetModelSurfaceDeviation(std::string_view name) const {
  return getValueCasted<double>(std::string(kModelSurfaceDeviationPrefix) + std::string(name));
}
Status Storage::SetModelSurfaceDeviation(std::string_view name, double value) {
  return setValue(std::string(kModelSurfaceDeviationPrefix) + std::string(name), Value(value));
}
Result<InputShaperType> Storage::GetInputShaperType() const { return getValueCasted<InputShaperType>(kInputShaper); }
Status Storage::SetInputShaperType(InputShaperType value) { return setValue(kInputShaper, Small(value.value)); }
Result<double> Storage::GetInputShaperFreqX() const { return getValueCasted<double>(kInputShaperFreqX); }
Status Storage::SetInputShaperFreqX(double value) { return setValue(kInputShaperFreqX, Value(value)); }
Result<double> Storage::GetInputShaperFreqY() const { return getValueCasted<double>(kInputShaperFreqY); }
Status Storage::SetInputShaperFreqY(double value) { return setValue(kInputShaperFreqY, Value(value)); }

}  // namespace varnod::storage
