// The calls the screens make through the modules' own clients, as the screens rely on
// them: what is checked before a request, and what goes on the wire.
#include <gtest/gtest.h>

#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

// A name made only of spaces counts as empty, for the print list as well as for the task's path.
// Each refusal has its own message, so the test can tell which check stopped the call.
TEST(ModuleClients, PrintlistStartsAreCheckedBeforeAnyRequest) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(
      R"({"modules": {"gcode-player": {"routes": [{"method": "PUT", "path": "/start", "body": null}]}}})"));
  ASSERT_TRUE(farm);
  const modules::gcode_player::GCodePlayerApiClient player{(*farm)->PortOf("gcode-player")};
  modules::printlist::Task task;
  task.name = "Корпус";
  task.task_path = "/storage/a.gcode";
  auto blank = player.StartFromPrintlist(" ", task);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "printlist is empty");
  modules::printlist::Task blank_path;
  blank_path.task_path = " ";
  auto no_path = player.StartFromPrintlist("p1", blank_path);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "printlist task path is empty");
  // The farm records what reaches it: an empty record after two refused calls shows that the
  // client refused them itself.
  EXPECT_TRUE((*farm)->Requests().empty());
  ASSERT_TRUE(player.StartFromPrintlist("p1", task));
  auto sent = (*farm)->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are parsed before comparing, so the order of the keys does not matter. The task's
  // name travels as displayed_task_name, and the flag is sent as false although the test never set
  // it.
  EXPECT_EQ(common::Json::parse(sent[0].body),
            common::Json::parse(R"({"path": "/storage/a.gcode", "printlist": "p1", "displayed_task_name": "Корпус",
                                    "disable_end_routinez": false})"));
}

// The print-again option of a finished print carries the module's own start record; the
// screens read its path and print list, and a restart plan that is not a plan is no plan.
TEST(ModuleClients, TheStartRecordOfThePrintAgainOption) {
  const modules::gcode_player::StartPlayback again = common::Json::parse(
      R"({"path": "/media/usb/b.gcode", "recovery": "line 40", "printlist": "p1", "copy_to_storage": true})");
  EXPECT_EQ(again.Path, "/media/usb/b.gcode");
  EXPECT_EQ(again.Printlist, "p1");
  EXPECT_FALSE(again.Recovery);
  EXPECT_TRUE(again.CopyToStorage);
  // Here the written text itself is compared, so the order of the keys counts too. The dropped
  // recovery is left out, while disable_end_routinez is written as false although the record read
  // had no such key.
  EXPECT_EQ(common::Json(again).dump(),
            R"({"path":"/media/usb/b.gcode","printlist":"p1","disable_end_routinez":false,"copy_to_storage":true})");
}

// An empty key must leave the query string out altogether, not send an empty cache_key.
TEST(ModuleClients, RemainingTimeRequestCarriesTheKeyOnlyWhenThereIsOne) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(
      R"({"modules": {"time-calculator": {"routes": [
        {"method": "POST", "path": "/calculate_duration_beyond_readingId", "body": "s1"}]}}})"));
  ASSERT_TRUE(farm);
  const modules::time_calculator::TimeCalculatorApiClient calc{(*farm)->PortOf("time-calculator")};
  EXPECT_EQ(calc.CalculatePrintTimeBeyondReadingIDWithCacheKey("r1", "").value(), "s1");
  EXPECT_EQ(calc.CalculatePrintTimeBeyondReadingIDWithCacheKey("r1", "a b").value(), "s1");
  auto sent = (*farm)->Requests("time-calculator", "POST", "/calculate_duration_beyond_readingId");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/calculate_duration_beyond_readingId");
  // The key is encoded for a query, where a space becomes a plus sign: "a b" goes out as a+b.
  EXPECT_EQ(sent[1].path, "/calculate_duration_beyond_readingId?cache_key=a+b");
  // The body is a bare JSON string, so the quotation marks belong to what is sent.
  EXPECT_EQ(sent[0].body, R"("r1")");
}

// Three replies give three results: an id, a failed result for status 410, and 0 for a record
// without an id.
TEST(ModuleClients, TheRunningProceduresChangeId) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(
      R"({"modules": {"services": {"routes": [{"method": "GET", "path": "/current_change_id", "body": {"id": 7}}]}}})"));
  ASSERT_TRUE(farm);
  const modules::services::ServicesApiClient services{(*farm)->PortOf("services")};
  EXPECT_EQ(services.GetCurrentChangeId().value(), 7);
  (*farm)->SetReply("services", "GET", "/current_change_id",
                    sim::module_farm::Reply{410, common::Json{{"initial_code", 410}, {"message", "none"}}, {}, {}});
  EXPECT_FALSE(services.GetCurrentChangeId()) << "no procedure runs";
  (*farm)->SetReply("services", "GET", "/current_change_id", sim::module_farm::Reply{200, common::Json::object(), {}, {}});
  // A successful reply without the id field is no error and reads as 0, so a caller can tell it
  // from the failed result above.
  EXPECT_EQ(services.GetCurrentChangeId().value(), 0);
}

}  // namespace
}  // namespace varnod::gui::screens
