/*
 * Checks how the touchscreen reads printer data and what the module clients it relies on send and
 * accept. The printer tests feed JSON straight to PrinterFromJson. Most client tests start a
 * module farm that answers on local ports with canned replies, point a client at the module's
 * port, and then look at the returned value or the recorded requests.
 */
#include <gtest/gtest.h>

#include "gui/module_clients/hardware.h"
#include "gui/module_clients/server_state.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "server/core/hwdata/printer_factory.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::module_clients {
namespace {

// Each factory model goes through ToJson and back, so a field renamed on one side alone shows up
// here. Tools are compared by index, since the filament section is looked up by tool number.
TEST(PrinterFromJson, EveryFactoryModelKeepsWhatTheScreensRead) {
  for (const auto& [type, make] : hwdata::PrinterFactories()) {
    const hwdata::Printer original = make();
    const hwdata::Printer read = PrinterFromJson(hwdata::ToJson(original));
    EXPECT_EQ(read.Type, original.Type);
    EXPECT_EQ(read.PrintVolume.MaxX, original.PrintVolume.MaxX);
    EXPECT_EQ(read.PrintVolume.MaxY, original.PrintVolume.MaxY);
    EXPECT_EQ(read.Chamber.has_value(), original.Chamber.has_value());
    ASSERT_EQ(read.GetAllTools().size(), original.GetAllTools().size()) << type;
    for (int t = 0; t < static_cast<int>(original.GetAllTools().size()); ++t) {
      EXPECT_EQ(read.GetAllTools()[static_cast<std::size_t>(t)]->GetSectionName(),
                original.GetAllTools()[static_cast<std::size_t>(t)]->GetSectionName());
      EXPECT_EQ(read.GetFilamentControlSectionForTool(t), original.GetFilamentControlSectionForTool(t))
          << "type " << type << " tool " << t;
    }
  }
}

// One bad value must not spoil its neighbours: "wide" falls back to 0 while max_y beside it is
// still read as 200. A null tool head list counts as no list, and a numeric SectionName is read as
// empty, so tool 0 is reported as having no section.
TEST(PrinterFromJson, MalformedPartsKeepTheirDefaults) {
  const auto p = PrinterFromJson(common::Json::parse(
      R"({"printer_type": "x", "print_volume": {"max_x": "wide", "max_y": 200}, "toolheads": null,
          "filament_control": [{"LinkType": "tool", "LinkedId": 0, "SectionName": 5}]})"));
  EXPECT_EQ(p.Type, 0u);
  EXPECT_EQ(p.PrintVolume.MaxX, 0);
  EXPECT_EQ(p.PrintVolume.MaxY, 200);
  EXPECT_TRUE(p.Toolheads.empty());
  EXPECT_EQ(p.GetFilamentControlSectionForTool(0), std::make_pair(std::string(), false));
}

// The calls the screens make through the modules' own clients.
TEST(ModuleClients, PrintlistStartsAreCheckedBeforeAnyRequest) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(
      R"({"modules": {"gcode-player": {"routes": [{"method": "PUT", "path": "/start", "body": null}]}}})"));
  ASSERT_TRUE(farm);
  const modules::gcode_player::GCodePlayerApiClient player{(*farm)->PortOf("gcode-player")};
  modules::printlist::Task task;
  task.name = "Корпус";
  task.task_path = "/storage/a.gcode";
  // A single space must count as blank, for the print list here and for the task path below.
  auto blank = player.StartFromPrintlist(" ", task);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "printlist is empty");
  modules::printlist::Task blank_path;
  blank_path.task_path = " ";
  auto no_path = player.StartFromPrintlist("p1", blank_path);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "printlist task path is empty");
  // Both refusals must come from the client itself: the farm has recorded no request up to this
  // point.
  EXPECT_TRUE((*farm)->Requests().empty());
  ASSERT_TRUE(player.StartFromPrintlist("p1", task));
  auto sent = (*farm)->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(sent.size(), 1u);
  // Parsing both sides makes the comparison independent of key order. disable_end_routinez is
  // expected although the test does not set it, because it is sent even when false.
  EXPECT_EQ(common::Json::parse(sent[0].body),
            common::Json::parse(R"({"path": "/storage/a.gcode", "printlist": "p1", "displayed_task_name": "Корпус",
                                    "disable_end_routinez": false})"));
}

// The print-again option of a finished print carries the module's own start record; the
// screens read its path and print list, and a restart plan that is not a plan is no plan.
TEST(ModuleClients, TheStartRecordOfThePrintAgainOption) {
  // The recovery value is text where a plan is expected, so it must be dropped without failing the
  // rest of the record.
  const modules::gcode_player::StartPlayback again = common::Json::parse(
      R"({"path": "/media/usb/b.gcode", "recovery": "line 40", "printlist": "p1", "copy_to_storage": true})");
  EXPECT_EQ(again.Path, "/media/usb/b.gcode");
  EXPECT_EQ(again.Printlist, "p1");
  EXPECT_FALSE(again.Recovery);
  EXPECT_TRUE(again.CopyToStorage);
  // This compares the dumped text, so the order of the keys matters too. The dropped recovery must
  // not reappear.
  EXPECT_EQ(common::Json(again).dump(),
            R"({"path":"/media/usb/b.gcode","printlist":"p1","disable_end_routinez":false,"copy_to_storage":true})");
}

TEST(ModuleClients, RemainingTimeRequestCarriesTheKeyOnlyWhenThereIsOne) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(
      R"({"modules": {"time-calculator": {"routes": [
        {"method": "POST", "path": "/calculate_duration_beyond_readingId", "body": "s1"}]}}})"));
  ASSERT_TRUE(farm);
  const modules::time_calculator::TimeCalculatorApiClient calc{(*farm)->PortOf("time-calculator")};
  // An empty key must leave the query out altogether, rather than send an empty cache_key.
  EXPECT_EQ(calc.CalculatePrintTimeBeyondReadingIDWithCacheKey("r1", "").value(), "s1");
  EXPECT_EQ(calc.CalculatePrintTimeBeyondReadingIDWithCacheKey("r1", "a b").value(), "s1");
  auto sent = (*farm)->Requests("time-calculator", "POST", "/calculate_duration_beyond_readingId");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/calculate_duration_beyond_readingId");
  // The space in "a b" is sent as a plus sign, the form encoding of query strings.
  EXPECT_EQ(sent[1].path, "/calculate_duration_beyond_readingId?cache_key=a+b");
  // The body is a JSON string, so the quotes around r1 are part of what is sent.
  EXPECT_EQ(sent[0].body, R"("r1")");
}

// Three replies on the same route cover three outcomes: an id is returned as it is, status 410
// becomes a failed result, and a successful reply without an id reads as 0. Callers can therefore
// tell "no procedure" from an id of 0.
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
  EXPECT_EQ(services.GetCurrentChangeId().value(), 0);
}

}  // namespace
}  // namespace varnod::gui::module_clients
