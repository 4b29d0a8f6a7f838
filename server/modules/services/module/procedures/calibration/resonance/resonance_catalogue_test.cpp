// Resonance compensation's place in the services catalogue: the last root entry on
// every printer, with the G-code queue and no run during a pause or print.
#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/resonance/resonance.h"

namespace varnod::modules::services {
namespace {

TEST(ResonanceCatalogue, LastRootEntryOnEveryPrinter) {
  const auto& loc = *localization::GetCurrentLocale();
  for (const hwdata::PrinterType type : {11u, 12u, 14u}) {
    env::Environment e = env::TestingEnv();
    e.Printer = hwdata::PrinterFactories().at(type)();
    const auto [groups, menu] = CreateGroupedServicesList(e);
    const auto& root = groups.at(kGroupRoot);
    ASSERT_EQ(root.size(), 9u) << type;
    auto* rc = dynamic_cast<calibration::resonance::ResonanceCompensation*>(root[8].get());
    ASSERT_NE(rc, nullptr) << type;
    EXPECT_EQ(rc->GetTitle(loc), loc.Services.ResonanceCompensation.ServiceName);
    EXPECT_FALSE(rc->GetTitle(loc).empty());
    EXPECT_TRUE(rc->IsGCodeQueueRequired());
    EXPECT_EQ(dynamic_cast<IServiceWithSpecialID*>(rc), nullptr) << "no special id";
    EXPECT_EQ(utils::GetServiceDescription(*rc, loc).print_availability, kUnavailableDuringPrint);
    EXPECT_EQ(menu.back(), (MenuSlot{kGroupRoot, 8}));
  }
}

}  // namespace
}  // namespace varnod::modules::services
