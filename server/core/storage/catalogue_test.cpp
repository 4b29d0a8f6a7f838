/*
 * Checks the typed getters and setters of Storage, with StorageTestAccess planting raw or wrongly
 * typed values under a chosen key. Cases that need no file use a Storage that is never opened and
 * look at its contents in memory. Cases about persistence open it on a TempDir and call Open again
 * on the same directory, so that what they read next has come from the file. GetDump and
 * GetRevision serve as witnesses: the first shows which keys exist, the second whether a call
 * wrote anything.
 */
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/storage/storage.h"
#include "server/core/storage/storage_test_util.h"

namespace varnod::storage {
namespace {

using ::testing::StartsWith;
using T = StorageTestAccess;

// These getters return plain numbers instead of a result, so a caller cannot tell a missing value
// from a stored zero.
TEST(CatalogueTest, GettersWithDefaultsNeverFail) {
  Storage s;
  EXPECT_EQ(s.GetCurrentTool(), 0);
  EXPECT_EQ(s.GetCurrentLayer(), 0);
  EXPECT_EQ(s.GetZOffset(), 0);
  EXPECT_EQ(s.GetToolZOffset(1), 0);
  EXPECT_EQ(s.GetXYOffset(0), (std::pair<double, double>{0, 0}));

  // Undecodable values give zeros too, except for the offset fields that did decode.
  ASSERT_TRUE(T::Set(s, "current_tool", "two"));
  ASSERT_TRUE(T::Set(s, "current_layer", Value::object()));
  ASSERT_TRUE(T::Set(s, "z_offset", true));
  // The two fields decode independently: "left" is no number, so y stays 0 while x keeps 1.5,
  // which gives (1.5, 0) below.
  ASSERT_TRUE(T::Set(s, "xy_offset_tool_1", Value{{"x", 1.5}, {"y", "left"}}));
  // Upper-case field names are read as well here, so the pair comes back as (2, 3) and not as
  // zeros.
  ASSERT_TRUE(T::Set(s, "xy_offset_cleaner_0", Value{{"X", 2}, {"Y", 3}}));
  EXPECT_EQ(s.GetCurrentTool(), 0);
  EXPECT_EQ(s.GetCurrentLayer(), 0);
  EXPECT_EQ(s.GetZOffset(), 0);
  EXPECT_EQ(s.GetXYOffset(1), (std::pair<double, double>{1.5, 0}));
  EXPECT_EQ(s.GetCleanerXYOffset(0), (std::pair<double, double>{2, 3}));
}

// Missing coefficients are reported and not replaced by zeros. The error names the full key,
// "pid_" followed by the heater's name.
TEST(CatalogueTest, PidOfAnUnknownHeaterIsAnError) {
  Storage s;
  auto pid = s.GetPID("extruder1");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), "unable to find key pid_extruder1");
  ASSERT_TRUE(s.SavePID("extruder1", 1, 2, 3));
  EXPECT_EQ(s.GetPID("extruder1").value(), (PidCoefficients{1, 2, 3}));
}

TEST(CatalogueTest, MissingNozzleTypeStoresTheDefault) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  // This read is also a write: finding no type for nozzle 1, the getter stores 2 and returns it,
  // which is why the revision stands at 1 afterwards.
  EXPECT_EQ(s.GetMeridanNozzleType(1).value(), MeridanNozzleType{2});
  EXPECT_EQ(s.GetRevision(), 1u);
  ASSERT_TRUE(s.Open(dir.path()));
  EXPECT_EQ(s.GetDump(), (Dump{{"meridan_nozzle_1", 2}})) << "the default reached the file";

  ASSERT_TRUE(s.SetMeridanNozzleType(1, MeridanNozzleType{3}));
  // Taken after the set, so that an equal revision later can only mean that the read itself wrote
  // nothing.
  const auto revision = s.GetRevision();
  EXPECT_EQ(s.GetMeridanNozzleType(1).value(), MeridanNozzleType{3});
  EXPECT_EQ(s.GetRevision(), revision) << "a stored type is not written again";
}

// An encoder's own key is looked up first, then the switch shared by all encoders: filament_slip
// for the FSS check, filament_presence for the FRS check. With neither present, the error names
// the switch, the last key tried.
TEST(CatalogueTest, EncoderChecksFallBackToTheGlobalSwitches) {
  Storage s;
  auto none = s.GetEncoderUsedInFssState(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unable to find key filament_slip");

  // The switches get opposite values, so a getter that fell back to the wrong one would fail here.
  ASSERT_TRUE(T::Set(s, "filament_slip", true));
  ASSERT_TRUE(T::Set(s, "filament_presence", false));
  // The Getter and Setter forms return a callable bound to one encoder; calling it must give the
  // same result as the direct method.
  EXPECT_EQ(s.GetEncoderUsedInFssStateGetter(0)().value(), true);
  EXPECT_EQ(s.GetEncoderUsedInFrsState(0).value(), false);

  // A setter writes the encoder's own key and leaves the switch alone: encoder 0 now reads false,
  // while filament_slip is still true for encoder 1.
  ASSERT_TRUE(s.GetEncoderUsedInFssStateSetter(0)(false));
  ASSERT_TRUE(s.GetEncoderUsedInFrsStateSetter(1)(true));
  EXPECT_EQ(s.GetEncoderUsedInFssState(0).value(), false);
  EXPECT_EQ(s.GetEncoderUsedInFssState(1).value(), true) << "encoder 1 still follows the switch";
  EXPECT_EQ(s.GetEncoderUsedInFrsStateGetter(1)().value(), true);
  EXPECT_EQ(s.GetDump().count("enc_1_used_in_frs"), 1u);
}

TEST(CatalogueTest, EncoderCheckOfItsOwnIsSeenAndRemoved) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  ASSERT_TRUE(T::Set(s, "filament_slip", true));
  ASSERT_TRUE(T::Set(s, "filament_presence", true));
  EXPECT_FALSE(s.HasOwnEncoderUsedInFssState(0)) << "the global switch is not the encoder's own";
  // The encoder's own value is the opposite of the switch, so the read after the delete shows
  // which of the two was used.
  ASSERT_TRUE(s.SetEncoderUsedInFssState(0, false));
  ASSERT_TRUE(s.SetEncoderUsedInFrsState(0, false));
  EXPECT_TRUE(s.HasOwnEncoderUsedInFssState(0));
  EXPECT_TRUE(s.HasOwnEncoderUsedInFrsState(0));
  ASSERT_TRUE(s.DeleteEncoderUsedInFssState(0));
  ASSERT_TRUE(s.DeleteEncoderUsedInFrsState(0));
  ASSERT_TRUE(s.DeleteEncoderUsedInFrsState(0)) << "removing a missing key is no failure";
  EXPECT_FALSE(s.HasOwnEncoderUsedInFssState(0));
  EXPECT_FALSE(s.HasOwnEncoderUsedInFrsState(0));
  EXPECT_EQ(s.GetEncoderUsedInFssState(0).value(), true) << "the global switch applies again";
  // GetDump after this shows the file's contents, so a delete that had only changed memory would
  // be caught.
  ASSERT_TRUE(s.Open(dir.path()));
  EXPECT_EQ(s.GetDump().count("enc_0_used_in_fss"), 0u) << "removed from the file too";
  EXPECT_EQ(s.GetDump().count("enc_0_used_in_frs"), 0u);
}

TEST(CatalogueTest, CombinedSwitches) {
  // Each row gives the stored keys and the two answers expected. The map counts as used only if
  // map_is_used and autoleveling_before_print are both true. The light is off when night_mode is
  // true and night_mode_light is not. A value that is not a boolean, such as "yes" or 1, counts as
  // not true, and so does a missing one.
  const struct {
    Dump stored;
    bool map_is_used;
    bool night_light_off;
  } cases[] = {
      {{}, false, false},
      {{{"map_is_used", true}}, false, false},
      {{{"map_is_used", true}, {"autoleveling_before_print", true}}, true, false},
      {{{"map_is_used", true}, {"autoleveling_before_print", "yes"}}, false, false},
      {{{"night_mode", true}}, false, true},
      {{{"night_mode", true}, {"night_mode_light", true}}, false, false},
      {{{"night_mode", true}, {"night_mode_light", 1}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.stored).dump());
    // A new store for each row keeps the keys of one row from leaking into the next.
    Storage s;
    s.LoadFromDump(c.stored);
    EXPECT_EQ(s.GetMapIsUsedState(), c.map_is_used);
    EXPECT_EQ(s.IsNightModeLightOff(), c.night_light_off);
  }
}

// Percent and fraction are two views of one stored value: 40 is kept as 0.4 and must come back as
// exactly 40, so a conversion that cut 39.99 down to 39 would fail.
TEST(CatalogueTest, ChamberRecirculationInPercent) {
  Storage s;
  EXPECT_FALSE(s.GetChamberRecirculationPrc());
  ASSERT_TRUE(s.SetChamberRecirculationPrc(40));
  EXPECT_EQ(s.GetChamberRecirculation().value(), 0.4);
  EXPECT_EQ(s.GetChamberRecirculationPrc().value(), 40);
}

TEST(CatalogueTest, PendingMileage) {
  Storage s;
  EXPECT_FALSE(s.GetPendingMileage());
  // Adding to a missing record starts from zero, although reading one is an error.
  ASSERT_TRUE(s.AddPendingMileage(1.5, 60));
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{1.5, 60}));

  ASSERT_TRUE(T::Set(s, "pending_mileage", Value{{"filament_meters", 3}, {"print_time_seconds", 250}}));
  // Each amount is limited on its own: 3 - 5 metres stops at 0, while 250 - 100 seconds leaves
  // 150.
  ASSERT_TRUE(s.CommitPendingMileage(5, 100));
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{0, 150})) << "never below zero";

  ASSERT_TRUE(T::Set(s, "pending_mileage", "garbage"));
  ASSERT_TRUE(s.AddPendingMileage(2, 3));
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{2, 3})) << "an unreadable value counts as zero";
}

// A begun hand-over lives in the pending mileage's record: its amounts stay pending
// until it ends, what is counted meanwhile neither drops it nor is dropped, and the file
// holds it across a reopen.
TEST(CatalogueTest, MileageHandover) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  // The result holds an empty optional: having no hand-over is a normal answer, distinct from the
  // error given for one that cannot be read.
  EXPECT_EQ(s.GetMileageHandover().value(), std::nullopt) << "no record";
  ASSERT_TRUE(s.AddPendingMileage(5, 100.5));
  EXPECT_EQ(s.GetMileageHandover().value(), std::nullopt);

  // Takes 100 of the 100.5 pending seconds, so half a second stays outside the hand-over and can
  // be committed separately below.
  const MileageHandover h{.FilamentMeters = 5, .PrintTimeSeconds = 100, .BoardMileage = 7, .BoardPrintTime = 9};
  ASSERT_TRUE(s.BeginMileageHandover(h));
  EXPECT_EQ(s.GetMileageHandover().value(), h);
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{5, 100.5})) << "not yet known to be on the board";
  auto again = s.BeginMileageHandover(h);
  ASSERT_FALSE(again) << "a second hand-over while one is begun";
  EXPECT_TRUE(again.error().Is(kStorageError));

  // The pending total covers the hand-over and what is counted beside it: 5 + 1 = 6 metres and
  // 100.5 + 10 - 0.5 = 110 seconds.
  ASSERT_TRUE(s.AddPendingMileage(1, 10));
  ASSERT_TRUE(s.CommitPendingMileage(0, 0.5));
  ASSERT_TRUE(s.Open(dir.path()));
  EXPECT_EQ(s.GetMileageHandover().value(), h);
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{6, 110}));

  // Ending drops just the amounts handed over: 6 - 5 = 1 metre and 110 - 100 = 10 seconds remain.
  ASSERT_TRUE(s.EndMileageHandover());
  EXPECT_EQ(s.GetMileageHandover().value(), std::nullopt);
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{1, 10}));

  // Never below zero, like a commit.
  ASSERT_TRUE(s.BeginMileageHandover({.FilamentMeters = 3, .PrintTimeSeconds = 20}));
  // Reads the raw record, because GetPendingMileage would add the hand-over's amounts back in.
  // Beginning moves them out of these fields: 1 - 3 and 10 - 20 both stop at 0.
  EXPECT_EQ(T::Get(s, "pending_mileage").value()["filament_meters"], 0);
  EXPECT_EQ(T::Get(s, "pending_mileage").value()["print_time_seconds"], 0);

  // Replaces the whole record, including the hand-over begun above. The time field is left out and
  // so counts as 0.
  ASSERT_TRUE(T::Set(s, "pending_mileage", Value{{"filament_meters", 1}, {"handover", "garbage"}}));
  EXPECT_FALSE(s.GetMileageHandover()) << "a hand-over that cannot be read";
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{1, 0})) << "it holds no amount to count";
}

// Several tasks counting mileage at once must not lose any of their updates.
TEST(CatalogueTest, ConcurrentMileageUpdatesAreNeverLost) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  // Every round leaves 0.5 metres and 1 second, so 4 * 10 rounds must end at exactly 20 and 40.
  // Halves and whole numbers add without rounding, whatever order the threads run in.
  constexpr int kThreads = 4, kAdds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        // The add comes first, so the pending amount always covers the commit that follows. In the
        // reverse order a commit could be cut off at zero and the expected total would no longer
        // hold.
        EXPECT_TRUE(s.AddPendingMileage(1, 2));
        EXPECT_TRUE(s.CommitPendingMileage(0.5, 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{kThreads * kAdds * 0.5, kThreads * kAdds * 1.0}));
  // The same total must come from the file, which shows that no thread's write was overwritten
  // there by an older record.
  ASSERT_TRUE(s.Open(dir.path()));
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{kThreads * kAdds * 0.5, kThreads * kAdds * 1.0}));
}

TEST(CatalogueTest, ValueTypeNames) {
  // 0, 2 and the numbers above 6 all read as "mzv"; 255 is the largest the type's byte can hold.
  const std::pair<int, std::string_view> shapers[] = {{0, "mzv"}, {1, "zv"}, {2, "mzv"}, {3, "zvd"}, {4, "ei"},
                                                      {5, "2hump_ei"}, {6, "3hump_ei"}, {9, "mzv"}, {255, "mzv"}};
  for (auto [n, name] : shapers) EXPECT_EQ(InputShaperType{static_cast<std::uint8_t>(n)}.ToString(), name) << n;
  const std::pair<int, std::string_view> nozzles[] = {{0, "0.15"}, {1, "0.3"}, {2, "0.5"}, {3, "0.4"},
                                                      {4, "0.8"},  {5, "??"},  {7, "??"},  {-1, "??"}};
  for (auto [n, name] : nozzles) EXPECT_EQ(MeridanNozzleType{n}.ToString(), name) << n;
  EXPECT_EQ(SpeedMode{0}.SpeedLimit(), 100);
  EXPECT_EQ(SpeedMode{2}.SpeedLimit(), 500);
}

// The state belongs to the process and not to a Storage object, so what is set through one is seen
// through the other, with no key written and no revision counted.
TEST(CatalogueTest, PreheatLivesInProcessMemoryOnly) {
  Storage a, b;
  a.SetPreheatState(true);
  a.SetPreheatParkingAxes("xyz");
  EXPECT_TRUE(b.GetPreheatState()) << "one pair for every store";
  EXPECT_EQ(b.GetPreheatParkingAxes(), "xyz");
  EXPECT_TRUE(a.GetDump().empty());
  EXPECT_EQ(a.GetRevision(), 0u);
  // Clears the flag and the axes together. It also leaves the shared pair off for tests that run
  // later in the same process.
  b.DisablePreheat();
  EXPECT_FALSE(a.GetPreheatState());
  EXPECT_EQ(a.GetPreheatParkingAxes(), "");
}

TEST(CatalogueTest, LoadDefaultsAddsOnlyMissingToolOffsets) {
  Storage s;
  ASSERT_TRUE(s.SaveXYOffset(1, 0.25, 0.5));
  // The argument is a count of tools, so 3 covers tools 0 to 2. Tool 1 already has an offset and
  // keeps it; comparing the whole dump also shows that no other key is added.
  s.LoadDefaults(3);
  EXPECT_EQ(s.GetDump(), (Dump{{"xy_offset_tool_0", Value{{"x", 0.0}, {"y", 0.0}}},
                               {"xy_offset_tool_1", Value{{"x", 0.25}, {"y", 0.5}}},
                               {"xy_offset_tool_2", Value{{"x", 0.0}, {"y", 0.0}}}}));
}

// Every named pair writes the key that its getter reads, and the value survives the file.
TEST(CatalogueTest, NamedPairsRoundTripThroughTheFile) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  ASSERT_TRUE(s.SetDebugLogToPersistantStorage(true));
  ASSERT_TRUE(s.SetUseFSSOnFirstLayer(true));
  ASSERT_TRUE(s.SetCameraStreamerState(true));
  ASSERT_TRUE(s.SetAdvancedModeState(true));
  ASSERT_TRUE(s.SetSnowEffectEnabled(true));
  ASSERT_TRUE(s.SetLastPrintPath("/media/usb/a.gcode"));
  ASSERT_TRUE(s.SetLastPrintlist("list"));
  ASSERT_TRUE(s.SetLastPrintTaskName("task"));
  ASSERT_TRUE(s.SetPrintInProgress(true));
  ASSERT_TRUE(s.SetGCcodeChamberIntake(0.5));
  ASSERT_TRUE(s.SetGCcodeChamberRecirculation(0.25));
  ASSERT_TRUE(s.SetCurrentPrintTimeMin(12));
  ASSERT_TRUE(s.SetNightModeSilentState(true));
  ASSERT_TRUE(s.SetNightModePrevSpeedMode(SpeedMode{1}));
  // The angle brackets must come back as they are, not in an escaped form.
  ASSERT_TRUE(s.SetMerconnName("printer <1>"));
  ASSERT_TRUE(s.SetMerconnReady(true));
  ASSERT_TRUE(s.SetPrintCopyToStorageState(true));
  ASSERT_TRUE(s.SetRemoteAccess(true));
  ASSERT_TRUE(s.SetFastSwitchState(true));
  ASSERT_TRUE(s.SetToolhead0InvertedState(true));
  ASSERT_TRUE(s.SetHotswapState(true));
  ASSERT_TRUE(s.SetSpeedModeState(SpeedMode{1}));
  ASSERT_TRUE(s.SetChamberIsUsedState(true));
  ASSERT_TRUE(s.SetGUIThemeHueShift(0.75));
  ASSERT_TRUE(s.SetScreensaverEnabled(true));
  ASSERT_TRUE(s.SetScreensaverTimeoutMinutes(5));
  ASSERT_TRUE(s.SetScreenBrightness(0.5));
  ASSERT_TRUE(s.SetThirdPartySlicersSupport(true));
  ASSERT_TRUE(s.SetEncoderValueRange(1, 1.25));
  // Encoder 2 is written through the callable and read directly, encoder 1 the other way round, so
  // both forms must agree on the key.
  ASSERT_TRUE(s.GetEncoderValueRangeSetter(2)(2.5));
  ASSERT_TRUE(s.SetEncoderCalibraton(0, 3.5));
  ASSERT_TRUE(s.SetRGBMapping("grb"));
  ASSERT_TRUE(s.SetModelSurfaceControlState(true));
  // The model's name becomes part of the key, here model_surface_deviation_benchy.
  ASSERT_TRUE(s.SetModelSurfaceDeviation("benchy", 0.125));
  ASSERT_TRUE(s.SetInputShaperType(InputShaperType{3}));
  ASSERT_TRUE(s.SetInputShaperFreqX(40.5));
  ASSERT_TRUE(s.SetInputShaperFreqY(38));
  ASSERT_TRUE(s.SaveToolZOffset(1, -0.05));
  ASSERT_TRUE(s.SaveZOffset(0.1));
  ASSERT_TRUE(s.SaveCurrentTool(1));
  // From here on every value read has been through the file.
  ASSERT_TRUE(s.Open(dir.path()));

  EXPECT_TRUE(s.GetDebugLogToPersistantStorage().value());
  EXPECT_TRUE(s.GetUseFSSOnFirstLayer().value());
  EXPECT_TRUE(s.GetCameraStreamerState().value());
  EXPECT_TRUE(s.GetAdvancedModeState().value());
  EXPECT_TRUE(s.GetSnowEffectEnabled().value());
  EXPECT_EQ(s.GetLastPrintPath().value(), "/media/usb/a.gcode");
  EXPECT_EQ(s.GetLastPrintlist().value(), "list");
  EXPECT_EQ(s.GetLastPrintTaskName().value(), "task");
  EXPECT_TRUE(s.GetPrintInProgress().value());
  EXPECT_EQ(s.GetGCcodeChamberIntake().value(), 0.5);
  EXPECT_EQ(s.GetGCcodeChamberRecirculation().value(), 0.25);
  EXPECT_EQ(s.GetCurrentPrintTimeMin().value(), 12);
  EXPECT_TRUE(s.GetNightModeSilentState().value());
  EXPECT_EQ(s.GetNightModePrevSpeedMode().value(), SpeedMode{1});
  EXPECT_EQ(s.GetMerconnName().value(), "printer <1>");
  EXPECT_TRUE(s.GetMerconnReady().value());
  EXPECT_TRUE(s.GetPrintCopyToStorageState().value());
  EXPECT_TRUE(s.GetRemoteAccess().value());
  EXPECT_TRUE(s.GetFastSwitchState().value());
  EXPECT_TRUE(s.GetToolhead0InvertedState().value());
  EXPECT_TRUE(s.GetHotswapState().value());
  EXPECT_EQ(s.GetSpeedModeState().value(), SpeedMode{1});
  EXPECT_TRUE(s.GetChamberIsUsedState().value());
  EXPECT_EQ(s.GetGUIThemeHueShift().value(), 0.75);
  EXPECT_TRUE(s.GetScreensaverEnabled().value());
  EXPECT_EQ(s.GetScreensaverTimeoutMinutes().value(), 5);
  EXPECT_EQ(s.GetScreenBrightness().value(), 0.5);
  EXPECT_TRUE(s.GetThirdPartySlicersSupport().value());
  EXPECT_EQ(s.GetEncoderValueRangeGetter(1)().value(), 1.25);
  EXPECT_EQ(s.GetEncoderValueRange(2).value(), 2.5);
  EXPECT_EQ(s.GetEncoderCalibraton(0).value(), 3.5);
  EXPECT_EQ(s.GetRGBMapping().value(), "grb");
  EXPECT_TRUE(s.GetModelSurfaceControlState().value());
  EXPECT_EQ(s.GetModelSurfaceDeviation("benchy").value(), 0.125);
  EXPECT_EQ(s.GetInputShaperType().value(), InputShaperType{3});
  EXPECT_EQ(s.GetInputShaperFreqX().value(), 40.5);
  EXPECT_EQ(s.GetInputShaperFreqY().value(), 38);
  EXPECT_EQ(s.GetToolZOffset(1), -0.05);
  EXPECT_EQ(s.GetZOffset(), 0.1);
  EXPECT_EQ(s.GetCurrentTool(), 1);

  const Dump dump = s.GetDump();
  // A getter and setter that shared a wrong key would still pass the checks above, so the names
  // themselves are pinned here. They are the stored format, odd spellings included: renaming one
  // would leave values in existing files unread.
  for (const char* key : {"debug_to_persistant", "fss_on_1st_layer", "usb_camera_streamer", "_advanced_mode",
                          "_snow_effect", "displayed_print_time", "night_mode_prev_speedmode",
                          "merconn_printername", "merconn_permanently_ready", "th0_inverted", "speedmode",
                          "screenBrightness", "enc_1", "_calib_enc_0", "model_surface_deviation_benchy",
                          "input_shaper", "z_offset_tool_1"}) {
    EXPECT_EQ(dump.count(key), 1u) << key;
  }
  // Once deleted, the calibration reads as an error and not as a default.
  ASSERT_TRUE(s.DeleteEncoderCalibraton(0));
  EXPECT_FALSE(s.GetEncoderCalibraton(0));
}

}  // namespace
}  // namespace varnod::storage
