// The wait for filament or a button, with the real filament-control helper talking
// through the library's queue to the recording printer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

class FilamentWaitTest : public StepsTest {
 protected:
  FilamentWaitTest() {
    hwdata::FilamentControl fc;
    fc.LinkType = hwdata::kLinkTool;
    fc.LinkedId = 0;
    fc.SectionName = "filament_control fc0";
    lib->Printer.FilamentControl = {fc};
    tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}, {"Go", false, "continue"}});
  }
  static common::Json Sensor(bool filament) {
    return {{"result", {{"has_filament", filament}, {"enabled", true}}}};
  }
  ServiceUiTracker tracker;
};

TEST_F(FilamentWaitTest, TheSensorOrTheUserEndsTheWait) {
  const std::string fetch = "filament_control fc0/fetch";
  struct Case {
    const char* name;
    std::vector<common::Json> replies;  // the sensor's answers in turn
    const char* answer;                  // sent before the wait, null for none
    bool proceed;
    std::size_t fetches;
  };
  const std::vector<Case> cases = {
      {"filament at once", {Sensor(true)}, nullptr, true, 1},
      {"filament on the third read; a failed read goes on", {Sensor(false), {{"error", "bus"}}, Sensor(true)},
       nullptr, true, 3},
      {"continue", {}, "continue", true, 0},
      {"cancel", {}, "cancel", false, 0},
  };
  for (const Case& c : cases) {
    printer->AddReplies(fetch, c.replies);
    if (c.answer) tracker.SendInteraction(c.answer, tracker.GetUpdateID());
    const auto start = clock.Now();
    const Events sent = During([&] { EXPECT_EQ(ProceedByFcOrButton(L(), tracker, 0), c.proceed) << c.name; });
    EXPECT_EQ(recording::Count(sent, "payload: "), c.fetches) << c.name << ": " << ::testing::PrintToString(sent);
    if (c.fetches > 0) {
      EXPECT_EQ(clock.Now() - start, (c.fetches - 1) * kFilamentPollPeriod) << c.name;
    }
  }
}

// A sensor channel that sees filament but fails as it is closed.
class FailingToClose final : public filament_control_helper::RequestChannel {
 public:
  void CloseConnection() override { throw std::runtime_error("the connection is gone"); }
  common::Json MakeRequest(const common::Json& request) override {
    return {{"id", request.value("id", 0)}, {"result", {{"has_filament", true}, {"enabled", true}}}};
  }
};

TEST_F(FilamentWaitTest, AChannelThatFailsToCloseEndsTheWaitAsUsual) {
  lib->FcHelpers = [](const hwdata::Printer& printer, std::shared_ptr<zelto_gcode_queue::GCodeQueue>) {
    return filament_control_helper::CreateFcHelperWithChannel(printer, std::make_unique<FailingToClose>());
  };
  EXPECT_TRUE(ProceedByFcOrButton(L(), tracker, 0));
}

}  // namespace
}  // namespace varnod::modules::services::commands
