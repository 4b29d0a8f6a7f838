// The two alignment procedures in the services catalogue: only on printers of several
// tools, at their places in the nozzle-offset group.
#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/manual_offset/manual_offset.h"
#include "server/modules/services/module/procedures/calibration/offset_template/offset_template.h"

namespace varnod::modules::services {
namespace {

TEST(AlignmentCatalogue, ManualAlignmentAndTemplateOnPrintersOfSeveralTools) {
  const auto& loc = *localization::GetCurrentLocale();
  // Each type is looked up with at(), which throws on an unregistered one, so a type dropped from
  // the factories fails the test rather than being skipped.
  for (const hwdata::PrinterType type : {11, 12, 14}) {
    env::Environment e = env::TestingEnv();
    e.Printer = hwdata::PrinterFactories().at(type)();
    const auto [groups, menu] = CreateGroupedServicesList(e);
    // With fewer than two tools there is no second nozzle to align, so the group's key must be
    // absent altogether; an empty group under it would fail too.
    if (e.Printer.GetAllTools().size() < 2) {
      EXPECT_FALSE(groups.contains(kGroupNozzleOffset)) << type;
      continue;
    }
    const auto& group = groups.at(kGroupNozzleOffset);
    // Fatal on purpose: the indexing of entries 1 and 2 below is only valid once the size is
    // known. Entry 0 is counted here but not otherwise checked.
    ASSERT_EQ(group.size(), 3u) << type;
    // The cast yields null for any other service class, so this pins both the procedure and its
    // position.
    auto* manual = dynamic_cast<calibration::manual_offset::ManualNozzleOffsetCalibration*>(group[1].get());
    ASSERT_NE(manual, nullptr) << type;
    EXPECT_EQ(manual->GetTitle(loc), loc.Services.ManualNozzleOffsetCalibration.ServiceName);
    EXPECT_EQ(utils::GetServiceDescription(*manual, loc).print_availability, kUnavailableDuringPrint);
    auto* print = dynamic_cast<calibration::offset_template::PrintOffsetTemplate*>(group[2].get());
    ASSERT_NE(print, nullptr) << type;
    EXPECT_EQ(print->GetTitle(loc), loc.Services.PrintOffsetTemplate.ServiceName);
    EXPECT_EQ(utils::GetServiceDescription(*print, loc).print_availability, kUnavailableDuringPrint);
    // A cross-cast to a separate interface: null shows that the object does not implement it.
    EXPECT_EQ(dynamic_cast<IServiceWithSpecialID*>(print), nullptr) << "no special id";
  }
}

}  // namespace
}  // namespace varnod::modules::services
