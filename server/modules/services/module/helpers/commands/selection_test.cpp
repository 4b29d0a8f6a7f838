// The tool and cleaner choice: the buttons offered and what each answer gives.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {
namespace {

namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

hwdata::Printer ThreeTools() {
  hwdata::Printer p = recording::JetSwitchPrinter(12);
  p.Toolheads.push_back(recording::SimplePrinter().Toolheads.at(0));
  return p;
}

// Waits (with a deadline) for the step's form, then answers it with `id`.
std::vector<Button> AnswerForm(ServiceUiTracker& tracker, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tracker.IsReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tracker.IsReady()) << "no form within 10 s";
  std::vector<Button> shown = tracker.GetCurrentButtons();
  EXPECT_EQ(tracker.GetCurrentLayout().type, LayoutList);
  EXPECT_EQ(tracker.GetCurrentLayout().title, "Title");
  tracker.SendInteraction(id, tracker.GetUpdateID());
  return shown;
}

std::vector<std::string> Labels(const std::vector<Button>& buttons) {
  std::vector<std::string> out;
  for (const Button& b : buttons) out.push_back(b.label + "=" + b.id);
  return out;
}

TEST(SelectTools, OneToolNeedsNoForm) {
  ServiceUiTracker tracker;
  const ToolChoice choice = SelectTools("Title", tracker, recording::SimplePrinter());
  EXPECT_EQ(choice.tools, ToolIndexes{0});
  EXPECT_FALSE(choice.cancelled);
  EXPECT_FALSE(tracker.IsReady());
}

TEST(SelectTools, TheButtonsAndWhatEachAnswerGives) {
  struct Case {
    hwdata::Printer printer;
    std::string answer;
    std::vector<std::string> labels;
    ToolIndexes tools;
    bool cancelled;
  };
  const std::vector<std::string> two = {"<home>=cancel", "Только сопло 1=tool_0", "Только сопло 2=tool_1",
                                        "Оба сопла=tool_all"};
  const std::vector<std::string> three = {"<home>=cancel", "Только сопло 1=tool_0", "Только сопло 2=tool_1",
                                          "Только сопло 3=tool_2", "Все сопла=tool_all"};
  const std::vector<Case> cases = {
      {recording::JetSwitchPrinter(12), "tool_all", two, {0, 1}, false},
      {recording::JetSwitchPrinter(12), "tool_1", two, {1}, false},
      {recording::JetSwitchPrinter(12), "cancel", two, {}, true},
      {ThreeTools(), "tool_all", three, {0, 1, 2}, false},
      {ThreeTools(), "tool_2", three, {2}, false},
  };
  for (const Case& c : cases) {
    ServiceUiTracker tracker;
    auto choice = std::async(std::launch::async, [&] { return SelectTools("Title", tracker, c.printer); });
    EXPECT_EQ(Labels(AnswerForm(tracker, c.answer)), c.labels) << c.answer;
    const ToolChoice got = choice.get();
    EXPECT_EQ(got.tools, c.tools) << c.answer;
    EXPECT_EQ(got.cancelled, c.cancelled) << c.answer;
  }
}

TEST(SelectCleaners, TwoCleanersAreOfferedAndOneLeavesOnlyTheWayHome) {
  ServiceUiTracker none;
  EXPECT_EQ(SelectCleaners("Title", none, recording::SimplePrinter()).cancelled, false);
  EXPECT_FALSE(none.IsReady()) << "one tool: cleaner 0 without a form";

  struct Case {
    std::size_t cleaners;
    std::string answer;
    std::vector<std::string> labels;
    std::uint32_t cleaner;
    bool cancelled;
  };
  const std::vector<std::string> both = {"<home>=cancel", "Левый очиститель=cleaner_0",
                                         "Правый очиститель=cleaner_1"};
  for (const Case& c : std::vector<Case>{{2, "cleaner_1", both, 1, false},
                                         {2, "cleaner_0", both, 0, false},
                                         {2, "cancel", both, 0, true},
                                         {1, "cancel", {"<home>=cancel"}, 0, true}}) {
    hwdata::Printer printer = recording::JetSwitchPrinter(12);
    ASSERT_GE(printer.Cleaners.size(), c.cleaners);
    printer.Cleaners.resize(c.cleaners);
    ServiceUiTracker tracker;
    auto choice = std::async(std::launch::async, [&] { return SelectCleaners("Title", tracker, printer); });
    EXPECT_EQ(Labels(AnswerForm(tracker, c.answer)), c.labels) << c.cleaners << " " << c.answer;
    const CleanerChoice got = choice.get();
    EXPECT_EQ(got.cleaner, c.cleaner) << c.answer;
    EXPECT_EQ(got.cancelled, c.cancelled) << c.answer;
  }
}

}  // namespace
}  // namespace varnod::modules::services::commands
