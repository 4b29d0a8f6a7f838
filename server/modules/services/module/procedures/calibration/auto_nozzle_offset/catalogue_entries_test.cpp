// The two measured nozzle alignments in the services catalogue: the automatic one first
// in the nozzle-offset group of printers with several tools, the experimental one
// hidden at its index and found by its id on every printer.
#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"

namespace varnod::modules::services {
namespace {

using calibration::auto_nozzle_offset::AutoNozzleCalibration;
using calibration::experimental_nozzle_offset::ExperimentalNozzleOffsetCalibration;

// Builds the grouped services list for printer types 11, 12 and 14 and looks at two fixed places
// in it. The hidden group must hold the experimental alignment at index 4 for all three types. The
// nozzle-offset group must exist just when the printer has two or more tools, with the automatic
// alignment at index 0. Both entries are taken by position and cast to their concrete class, so a
// reordered catalogue shows up as a null cast.
TEST(NozzleAlignmentCatalogue, MeasuredAlignmentsAtTheirPlaces) {
  const auto& loc = *localization::GetCurrentLocale();
  for (const hwdata::PrinterType type : {11, 12, 14}) {
    env::Environment e = env::TestingEnv();
    e.Printer = hwdata::PrinterFactories().at(type)();
    const auto [groups, menu] = CreateGroupedServicesList(e);

    // at() throws when the group or the index is absent, which fails the test as well; another
    // service at index 4 gives null.
    auto* experimental = dynamic_cast<ExperimentalNozzleOffsetCalibration*>(groups.at(kGroupHidden).at(4).get());
    ASSERT_NE(experimental, nullptr) << type;
    EXPECT_EQ(experimental->GetTitle(loc), "Experimental nozzle offset calibration");
    EXPECT_EQ(experimental->GetSpecialID(), "experimental_nozzle_offset_calibration");
    EXPECT_EQ(utils::GetServiceDescription(*experimental, loc).print_availability, kUnavailableDuringPrint);
    EXPECT_EQ(experimental->XYProbeSpeed, 30);
    EXPECT_EQ(experimental->ToolTowerCenters, (std::vector<geometry::Point2D>{{130, 195}, {60, 195}}));

    // The key itself must be absent, and the loop moves on before the at() below would throw.
    if (e.Printer.GetAllTools().size() < 2) {
      EXPECT_FALSE(groups.contains(kGroupNozzleOffset)) << type;
      continue;
    }
    auto* automatic = dynamic_cast<AutoNozzleCalibration*>(groups.at(kGroupNozzleOffset).at(0).get());
    ASSERT_NE(automatic, nullptr) << type;
    EXPECT_EQ(automatic->GetTitle(loc), loc.Services.AutomaticNozzleCalibration.ServiceName);
    EXPECT_EQ(utils::GetServiceDescription(*automatic, loc).print_availability, kUnavailableDuringPrint);
    // A cast across to a separate interface: null shows that the class does not implement it.
    EXPECT_EQ(dynamic_cast<IServiceWithSpecialID*>(automatic), nullptr) << "no special id";
  }
}

}  // namespace
}  // namespace varnod::modules::services
