/*
 * Runs Localization against a simulated module farm and checks both what it holds and which
 * requests it sends. One test walks a single object through its states in order: nothing fetched,
 * a first language, a changed language, a failing module.
 */
#include "gui/shared_localization/shared_localization.h"

#include <gtest/gtest.h>

#include "server/core/modframe/resolver.h"
#include "server/modules/localization/localizations/localizations.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::shared_localization {
namespace {

using sim::module_farm::Reply;

TEST(SharedLocalization, TheRecordIsFetchedOnlyWhenTheLanguageChanges) {
  const common::Json script = {
      {"modules",
       {{"localization",
         {{"routes",
           {{{"method", "GET"}, {"path", "/locale/code"}, {"body", modules::localization::RU()->LocaleName}},
            {{"method", "GET"}, {"path", "/locale"}, {"body", common::Json(*modules::localization::RU())}}}}}}}}};
  auto farm = sim::module_farm::ModuleFarm::Start(script);
  ASSERT_TRUE(farm);
  // The resolver port has to point at the farm before the first update, because each update
  // resolves the module anew.
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  Localization l;
  EXPECT_FALSE(l.Loaded());
  EXPECT_EQ(l.GetLocalization().LocaleName, "");
  l.UpdateLocalization();
  l.UpdateLocalization();
  EXPECT_EQ(l.GetLocalization().LocaleName, "RU");
  // Both updates ask for the code, but the second finds RU already held and returns before asking
  // for the record: two code requests, one record request.
  EXPECT_EQ((*farm)->Requests("localization", "GET", "/locale").size(), 1u);
  EXPECT_EQ((*farm)->Requests("localization", "GET", "/locale/code").size(), 2u);

  (*farm)->SetReply("localization", "GET", "/locale/code", Reply{200, common::Json(modules::localization::EN()->LocaleName), {}, {}});
  (*farm)->SetReply("localization", "GET", "/locale", Reply{200, common::Json(*modules::localization::EN()), {}, {}});
  l.UpdateLocalization();
  EXPECT_EQ(l.GetLocalization().LocaleName, "EN");
  // A module that went away leaves the texts as they were.
  (*farm)->SetReply("localization", "GET", "/locale/code", Reply{500, common::Json::parse(R"({"message": "x"})"), {}, {}});
  l.UpdateLocalization();
  EXPECT_EQ(l.GetLocalization().LocaleName, "EN");
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
}

}  // namespace
}  // namespace varnod::gui::shared_localization
