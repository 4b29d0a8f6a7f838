// The slots of the screen table: the number by which a screen is requested.
#pragma once

namespace varnod::gui::screens {

using ScreenIndex = int;

namespace screen_indexes {

// Negative, so it never indexes the table: RequestScreen tests for it before its range check and
// turns it into a home decision.
inline constexpr ScreenIndex kHome = -1;  // decided when asked: 9, 6, 1 or 42
// Entered with the header row at height 0. The playback watch starts no reads while this slot is
// current.
inline constexpr ScreenIndex kStartup = 0;
// This slot and kPrint are the two for which the manager switches the screensaver on.
inline constexpr ScreenIndex kStandby = 1;
inline constexpr ScreenIndex kTaskSelectorPrintlists = 2;
inline constexpr ScreenIndex kTaskSelectorPrintlist = 3;
inline constexpr ScreenIndex kTaskSelectorUSB = 4;
inline constexpr ScreenIndex kTaskPreview = 5;
inline constexpr ScreenIndex kPrint = 6;
inline constexpr ScreenIndex kServicesSelector = 7;
inline constexpr ScreenIndex kServicesInCategorySelector = 8;
inline constexpr ScreenIndex kServicePlayerMain = 9;
inline constexpr ScreenIndex kMaterialProfilesSelector = 10;
inline constexpr ScreenIndex kMaterialProfilePreview = 11;
inline constexpr ScreenIndex kMaterialProfileOptions = 12;
// Stays open while a job is loaded; the manager moves here from a maintenance screen that has to
// close.
inline constexpr ScreenIndex kSettings = 13;
inline constexpr ScreenIndex kSpeedProfileSelect = 14;
inline constexpr ScreenIndex kMrdqPreview = 15;
inline constexpr ScreenIndex kControlSystemsToggles = 16;
inline constexpr ScreenIndex kControlSystemEditor = 17;
inline constexpr ScreenIndex kAboutPrinter = 18;
inline constexpr ScreenIndex kMonitoring = 19;
inline constexpr ScreenIndex kNetSettings = 20;
inline constexpr ScreenIndex kLan = 21;
inline constexpr ScreenIndex kWifiSettings = 22;
inline constexpr ScreenIndex kWiFiList = 23;
inline constexpr ScreenIndex kColorGrading = 24;
inline constexpr ScreenIndex kLut = 25;
inline constexpr ScreenIndex kLogger = 26;
inline constexpr ScreenIndex kLoggerSessionSelector = 27;
// One of the slots that the manager refuses to enter while a job is loaded.
inline constexpr ScreenIndex kNozzleSelection = 28;
inline constexpr ScreenIndex kControlSystemChoiceEditor = 29;
inline constexpr ScreenIndex kThemeSelector = 30;
inline constexpr ScreenIndex kBackup = 31;
inline constexpr ScreenIndex kBackupSelector = 32;
inline constexpr ScreenIndex kReset = 33;
inline constexpr ScreenIndex kMaterialProfilesImport = 34;
inline constexpr ScreenIndex kProfileArchiveUSB = 35;
inline constexpr ScreenIndex kTimezoneRegions = 36;
inline constexpr ScreenIndex kTimezoneCities = 37;
inline constexpr ScreenIndex kPrintParameters = 38;
inline constexpr ScreenIndex kPrintInfo = 39;
inline constexpr ScreenIndex kFirmwareUpdate = 40;
inline constexpr ScreenIndex kMaterialProfilesCloud = 41;
// Also the home screen when the home decision gives no answer in time.
inline constexpr ScreenIndex kPanic = 42;
inline constexpr ScreenIndex kOperationsLog = 43;
inline constexpr ScreenIndex kOperationsLogPrints = 44;
// The exclusive upper bound for requests: 46 passes RequestScreen's range check, 47 is ignored.
// Passing it does not mean that the slot is filled, which is checked when the change is carried
// out.
inline constexpr ScreenIndex kTableLength = 47;

}  // namespace screen_indexes
}  // namespace varnod::gui::screens
