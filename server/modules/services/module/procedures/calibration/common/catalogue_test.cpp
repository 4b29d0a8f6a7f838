// The calibrations' places in the services catalogue and menu, by the printer's tool
// count and Z motors.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"
#include "server/modules/services/module/procedures/calibration/pid/pid.h"

namespace varnod::modules::services {
namespace {

// Builds the services list for three printer types, one with a single tool and two with two tools,
// and checks where two calibrations land. The encoder and PID services must keep indexes 5 and 6
// of the root group for each type, while their menu positions may shift. Titles and print
// availability are read from the same objects.
TEST(CalibrationCatalogue, PidAndEncoderStandAtTheirRootIndexesWhateverTheTools) {
  struct Case {
    hwdata::PrinterType type;
    std::size_t tools;
    std::int32_t encoder_slot;  // its position in the menu, from 0
  };
  const Case cases[] = {{11, 1, 8}, {12, 2, 9}, {14, 2, 9}};
  const auto& loc = *localization::GetCurrentLocale();
  for (const Case& c : cases) {
    env::Environment e = env::TestingEnv();
    e.Printer = hwdata::PrinterFactories().at(c.type)();
    ASSERT_EQ(e.Printer.GetAllTools().size(), c.tools) << c.type;
    const auto [groups, menu] = CreateGroupedServicesList(e);
    const auto& root = groups.at(kGroupRoot);
    // Stops the test before the fixed indexes 5 and 6 below could run past the group.
    ASSERT_EQ(root.size(), 9u);

    auto* enc = dynamic_cast<encoder::CalibrateEncoder*>(root[5].get());
    ASSERT_NE(enc, nullptr) << c.type;
    EXPECT_EQ(enc->GetSpecialID(), "calibrate_encoder");
    EXPECT_EQ(enc->GetTitle(loc), "Калибровка контроля подачи");
    EXPECT_EQ(utils::GetServiceDescription(*enc, loc).print_availability, kAvailableDuringPause);

    auto* pid = dynamic_cast<pid::PIDCalibrate*>(root[6].get());
    ASSERT_NE(pid, nullptr) << c.type;
    EXPECT_EQ(pid->GetTitle(loc), "PID");
    // A cross-cast on the object's real type: null shows that it does not implement the special id
    // interface.
    EXPECT_EQ(dynamic_cast<IServiceWithSpecialID*>(pid), nullptr) << "no special id";
    EXPECT_EQ(utils::GetServiceDescription(*pid, loc).print_availability, kUnavailableDuringPrint);

    const auto slot = std::find(menu.begin(), menu.end(), MenuSlot{kGroupRoot, 5});
    ASSERT_NE(slot, menu.end());
    EXPECT_EQ(slot - menu.begin(), c.encoder_slot) << c.type;
    // PID must directly follow the encoder: type 11 has them at 8 and 9, type 12 at 9 and 10.
    EXPECT_EQ(menu[static_cast<std::size_t>(c.encoder_slot + 1)], (MenuSlot{kGroupRoot, 6}));
  }
}

}  // namespace
}  // namespace varnod::modules::services
