// One locale record: every user-facing text that the server owns, in one language,
// with the motion host's error texts and the formats of their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/modules/localization/models/base.h"
#include "server/modules/localization/models/keyed_json.h"
#include "server/modules/localization/models/services.h"

namespace varnod::modules::localization {

struct MainWindowLocalization {
  std::string OpenTaskSelector;
  KEYED_JSON_RECORD(MainWindowLocalization, (OpenTaskSelector, "open_task_selector"))
};

struct DashboardLocalization {
  std::string OpenFilamentSelector, OpenServices, OpenSettings, InsertPlastic, StartPreheat;
  KEYED_JSON_RECORD(DashboardLocalization, (OpenFilamentSelector, "open_filament_selector"),
                    (OpenServices, "open_services"), (OpenSettings, "open_settings"),
                    (InsertPlastic, "insert_plastic"), (StartPreheat, "start_preheat"))
};

struct TaskPreviewLocalization {
  FullDialogue IncompleteFile, OutdatedFormat, ClearPlatform;
  std::string GotItButtonLabel;
  KEYED_JSON_RECORD(TaskPreviewLocalization, (IncompleteFile, "incomplete_file"), (OutdatedFormat, "outdated_format"),
                    (ClearPlatform, "clear_platform"), (GotItButtonLabel, "got_it_button_label"))
};

struct SettingsLocalization {
  FullDialogue FilamentPresenceOff;
  KEYED_JSON_RECORD(SettingsLocalization, (FilamentPresenceOff, "filament_presence_off"))
};

// Catalogue id -> texts, and catalogue id -> printf conversions of its arguments. In
// JSON both are objects keyed by the id in decimal.
using ZeltorTexts = std::map<std::uint16_t, LogBase>;
using ZeltorFormats = std::map<std::uint16_t, std::vector<std::string>>;

struct LoggerLocalization {
  std::string Message, Warning, Error, FatalError;
  LogBase MErr, WErr, EErr, FEErr;
  ZeltorTexts Zeltor;
  ZeltorFormats ZeltorArgumentFormats;
  LogBase M0, M1, M20, M21, M26, M32, M35, M40, M41, M42, W14M, W20N, W26N, E20N, E26N, E16M, E30, E52, E600, E0,
      FE0, FE1, W1, W2, W3, M4, W5, M6, W7, M8, W101, M102, M103, W104, W105, W106, W107, W108, M109, W109, M110,
      W111;
  // The damaged and full storage's own events: the event log rebuilt, the legacy import's
  // other outcomes, the settings store's damage and its legacy file, and the print lists'
  // damaged index.
  LogBase M2, M3, W9, W10, W11, E121, E122, E123, W124, W125, W126, E127, W128;

  // The fixed entry named `key` ("E20N"), or null.
  const LogBase* Fixed(std::string_view key) const;
};

void to_json(common::Json& j, const LoggerLocalization& v);
void from_json(const common::Json& j, LoggerLocalization& v);

struct Localization {
  std::string LocaleName;
  MainWindowLocalization MainWindow;
  DashboardLocalization Dashboard;
  TaskPreviewLocalization TaskPreview;
  SettingsLocalization Settings;
  ServicesList Services;
  LoggerLocalization Logger;
  KEYED_JSON_RECORD(Localization, (LocaleName, "locale_name"), (MainWindow, "main_window"), (Dashboard, "dashboard"),
                    (TaskPreview, "task_preview"), (Settings, "settings"), (Services, "services"),
                    (Logger, "Logger"))
};

}  // namespace varnod::modules::localization
