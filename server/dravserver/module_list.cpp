#include "server/dravserver/module_list.h"

#include "server/modules/backup_manager/module/backup_manager.h"
#include "server/modules/build_metadata/module/build_metadata.h"
#include "server/modules/camera_streamer/module/camera_streamer.h"
#include "server/modules/fs_rw/module/fs_rw.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "server/modules/gcode_player/module/gcode_player.h"
#include "server/modules/heater_sensor_watchdog/module/heater_sensor_watchdog.h"
#include "server/modules/hw_interaction/module/hw_interaction.h"
#include "server/modules/led_manager/module/led_manager.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/logger/module/logger.h"
#include "server/modules/mileage/module/mileage.h"
#include "server/modules/notification_manager/module/notification_manager.h"
#include "server/modules/pid_calibrator/module/pid_calibrator.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/mechanic_watchdog/module/mechanic_watchdog.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/speed_profiles/module/speed_profiles.h"
#include "server/modules/settings/module/settings_module.h"
#include "server/modules/storage_access/module/storage_access.h"
#include "server/modules/table_heat_manager/module/table_heat_manager.h"
#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"
#include "server/modules/time_calculator/module/time_calculator.h"
#include "server/modules/update_manager/module/update_manager.h"
#include "server/modules/usb_mounter/module/usb_mounter.h"
#include "server/modules/placeholder/placeholder.h"
#include "server/modules/power_restore/module/power_restore.h"
#include "server/modules/printlist/module/printlist.h"
#include "server/modules/services/module/services_module.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::dravserver {

namespace {

using modframe::Listen;
using modules::placeholder::Shape;

// Name, listen form, whether it writes an API description, private-token step.
// Every entry is a placeholder until its subsystem brings the real module.
Shape ShapeAt(std::size_t index) {
  switch (index) {
    case 0: return {"logger", Listen::kAll, true, true, false};
    case 21: return {"meridan-connect", Listen::kAll, true, false, false};
    default: return {};
  }
}

}  // namespace

modframe::ModuleListEntry NewLoggerModule() { return modules::logger::New(); }

namespace {

// The modules that are built; every other slot holds a placeholder.
modframe::ModuleListEntry BuiltModuleAt(std::size_t index) {
  switch (index) {
    case 0: return NewLoggerModule();
    case 1: return modules::zelto_gcode_queue::New();
    case 2: return modules::fs_rw::New();
    case 3: return modules::fs_streamer::New();
    case 4: return modules::gcode_player::New();
    case 5: return modules::mileage::New();
    case 7: return modules::hw_interaction::New();
    case 8: return modules::metadata_analyzer::New();
    case 9: return modules::services::New();
    case 10: return modules::heater_sensor_watchdog::New();
    case 11: return modules::pid_calibrator::New();
    case 12: return modules::localization::New();
    case 13: return modules::material_profiles::NewMaterialProfiles();
    case 14: return modules::speed_profiles::NewSpeedProfiles();
    case 15: return modules::usb_mounter::New();
    case 16: return modules::build_metadata::New();
    case 17: return modules::settings::New();
    case 18: return modules::printlist::New();
    case 19: return modules::backup_manager::New();
    case 20: return modules::update_manager::New();
    case 21: return modules::meridan_connect::New();
    case 22: return modules::storage_access::New();
    case 23: return modules::table_heat_manager::New();
    case 24: return modules::time_calculator::New();
    case 25: return modules::power_restore::New();
    case 26: return modules::led_manager::New();
    case 27: return modules::notification_manager::New();
    case 28: return modules::third_party_slicers_support::New();
    case 29: return modules::camera_streamer::New();
    case 30: return modules::mechanic_watchdog::New();
    default: return nullptr;
  }
}

}  // namespace

modframe::ModuleList initializeModules() {
  modframe::ModuleList list(modframe::kModuleCount);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == modframe::kEmptySlot) continue;
    list[i] = BuiltModuleAt(i);
    if (!list[i]) list[i] = modules::placeholder::New(ShapeAt(i));
  }
  return list;
}

}  // namespace varnod::dravserver
