// The catalogue's bed levelling by the printer's tool count and Z motors.
#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/bed_levelling/bed_levelling.h"

namespace varnod::modules::services::bed_levelling {
namespace {

// Checks that the first root entry of the services catalogue is a bed levelling chosen by the Z
// motors and not by the tool count. Types 11 and 12 differ in tools yet both expect the X1
// procedure, while type 14 has two tools like type 12 but expects X4. The list is built anew for
// each type, and the menu's first slot must point at that same entry.
TEST(BedLevellingCatalogue, TheRootsFirstEntryFollowsTheZMotors) {
  struct Case {
    hwdata::PrinterType type;
    std::size_t tools;
    bool several_z;
  };
  const Case cases[] = {{11, 1, false}, {12, 2, false}, {14, 2, true}};
  const auto& loc = *localization::GetCurrentLocale();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    env::Environment e = env::TestingEnv();
    e.Printer = hwdata::PrinterFactories().at(c.type)();
    // Checks the table's own premise: a printer model with another tool count stops here, before
    // the casts.
    ASSERT_EQ(e.Printer.GetAllTools().size(), c.tools);
    const auto [groups, menu] = CreateGroupedServicesList(e);
    const std::shared_ptr<IService>& entry = groups.at(kGroupRoot).at(0);
    auto* x1 = dynamic_cast<AutomaticBedLevelingX1*>(entry.get());
    auto* x4 = dynamic_cast<AutomaticBedLevelingX4*>(entry.get());
    // Both casts are compared, so an entry of neither class fails one of the two checks.
    EXPECT_EQ(x4 != nullptr, c.several_z);
    EXPECT_EQ(x1 != nullptr, !c.several_z);
    if (x1 != nullptr) {
      EXPECT_EQ(x1->DiveDownLength, 0);
    }
    EXPECT_EQ(entry->GetTitle(loc), loc.Services.BedLeveling.ServiceName);
    EXPECT_TRUE(entry->IsGCodeQueueRequired());
    EXPECT_EQ(dynamic_cast<IServiceWithSpecialID*>(entry.get()), nullptr) << "no special id";
    EXPECT_EQ(utils::GetServiceDescription(*entry, loc).print_availability, kUnavailableDuringPrint);
    EXPECT_EQ(menu.front(), (MenuSlot{kGroupRoot, 0}));
  }
}

}  // namespace
}  // namespace varnod::modules::services::bed_levelling
