/*
 * Checks the LED helper through real G-code commands, with a recording function in place of a
 * driver, and the text and byte functions directly. The fixture builds a printer, a tool head
 * whose lookahead answers at once and a helper. Transmissions are reactor callbacks, so a test
 * must let the reactor run before it looks at what was sent; the fixture's Run does both. Each
 * recorded entry holds the colours and print time of one update.
 */
#include "motionhost/internal/extras/led/led.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::led {
namespace {

// A tool head whose lookahead runs at once with its last move time, as an empty
// move queue does.
class IdleToolhead final : public configfile::PrinterObject, public output_pin::LookaheadToolhead {
 public:
  // Differs from any time the helper would pass by itself, so seeing 12.5 in a record proves the
  // time came through the lookahead callback.
  double last_move_time = 12.5;
  double GetLastMoveTime() override { return last_move_time; }
  void RegisterLookaheadCallback(std::function<void(double)> cb) override { cb(last_move_time); }
};

// One call of the update function; no print time means it was sent without waiting for the moves.
struct Sent {
  ColorList colors;
  std::optional<double> print_time;
};

class LedHelperTest : public extras::testing::ModuleFixture {
 protected:
  void SetUp() override { Build("[neopixel strip]\n", 3); }
  // Can be called again inside a test to replace the default setup with another configuration and
  // LED count.
  void Build(const std::string& text, int count) {
    // The helper keeps raw pointers to the printer and reactor, so it goes before the base Build
    // replaces them.
    helper_.reset();
    ModuleFixture::Build(text);
    ASSERT_TRUE(printer_->AddObject("toolhead", std::make_shared<IdleToolhead>()).has_value());
    auto h = LEDHelper::New(
        FirstSection(),
        [this](const ColorList& c, std::optional<double> t) {
          sent_.push_back({c, t});
          return common::Ok();
        },
        count);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    helper_ = *h;
    sent_.clear();
    Ready();
  }
  // Runs the command, then every transmission it scheduled.
  std::string Run(const std::string& line) {
    // An empty line runs no command and only drains the callbacks, for tests that call the helper
    // directly.
    const std::string error = line.empty() ? std::string() : ModuleFixture::Run(line);
    RunPending();
    return error;
  }

  std::shared_ptr<LEDHelper> helper_;
  std::vector<Sent> sent_;
};

TEST_F(LedHelperTest, ChangesBatchIntoOneSnapshotAndRepeatsSendNothing) {
  EXPECT_EQ(Run("SET_LED LED=strip RED=1 TRANSMIT=0"), "");
  EXPECT_TRUE(sent_.empty());
  // The second command replaces all four components.
  EXPECT_EQ(Run("SET_LED LED=strip GREEN=1 SYNC=0"), "");
  // The first command left its change pending, and the second overwrote it before sending, so red
  // never reaches the driver.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].colors, ColorList(3, Color{0, 1, 0, 0}));
  EXPECT_FALSE(sent_[0].print_time.has_value());
  EXPECT_EQ(Run("SET_LED LED=strip GREEN=1"), "");
  // The colour is already green, so SetColor returns early and CheckTransmit finds nothing
  // pending.
  EXPECT_EQ(sent_.size(), 1u);
  // SYNC with an idle queue: at once, at the last move time.
  EXPECT_EQ(Run("SET_LED LED=strip BLUE=0.5 INDEX=2"), "");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].print_time, 12.5);
  EXPECT_EQ(sent_[1].colors[1], (Color{0, 0, 0.5, 0}));
  EXPECT_EQ(sent_[1].colors[0], (Color{0, 1, 0, 0}));
  // The snapshot handed out earlier did not change with the later one.
  EXPECT_EQ(sent_[0].colors[1], (Color{0, 1, 0, 0}));
  const auto status = helper_->GetStatus(0);
  // Entry 1 is the LED with INDEX=2, and component 2 is blue.
  EXPECT_EQ(status.Find("color_data")->AsList()[1].AsList()[2].AsNumber(), 0.5);
}

TEST_F(LedHelperTest, BadParametersChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"SET_LED LED=strip RED=1 INDEX=0", "INDEX must have minimum of 1"},
      {"SET_LED LED=strip RED=1 INDEX=4", "INDEX must have maximum of 3"},
      {"SET_LED LED=strip RED=1.5", "RED must have maximum of 1"},
      {"SET_LED LED=strip RED=x", "unable to parse x"},
  };
  for (const auto& [line, error] : cases) {
    EXPECT_NE(Run(line).find(error), std::string::npos) << line << ": " << Run(line);
  }
  // Every parameter is read before the action runs, so a refused command neither changes a colour
  // nor schedules a send.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(helper_->GetLedState(), ColorList(3, Color{0, 0, 0, 0}));
  // The configuration defines no display_template, so the name is refused.
  EXPECT_EQ(Run("SET_LED_TEMPLATE LED=strip TEMPLATE=t"), "Unknown display_template 't'");
}

TEST(LedTemplateText, ReadsClampsAndRefusesUnreadablePieces) {
  // Missing channels read as 0, and out-of-range values are clamped rather than refused.
  const std::pair<const char*, std::optional<Color>> cases[] = {
      {"1, 0.5, 0", Color{1, 0.5, 0, 0}},
      {"2,-1,0.3", Color{1, 0, 0.3, 0}},
      {"0.1,0.2,0.3,0.4,0.9", Color{0.1, 0.2, 0.3, 0.4}},
      {"1,0,0,0,0,0", std::nullopt},  // the fifth piece "0,0" does not read
      {"", std::nullopt},
      {"1,a", std::nullopt},
      // Not finite: no colour (clamping would keep a NaN, and the status with it).
      {"nan,0,0", std::nullopt},
      {"1,inf,0", std::nullopt},
  };
  for (const auto& [text, color] : cases) EXPECT_EQ(ParseTemplateColor(text), color) << text;
}

TEST_F(LedHelperTest, AnUnreadableTemplateTextTurnsTheLedOff) {
  helper_->TemplateUpdate(2, "1,1,1");
  helper_->TemplateUpdate(3, "0.2,0.2");
  // Takes its snapshot now, though the reactor runs only at Run(""). The later change to LED 2
  // therefore appears in the second record and not in the first.
  helper_->CheckTransmit(std::nullopt);
  helper_->TemplateUpdate(2, "1,0,0,0,0,0");
  helper_->CheckTransmit(std::nullopt);
  Run("");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].colors[1], (Color{1, 1, 1, 0}));
  EXPECT_EQ(sent_[0].colors[2], (Color{0.2, 0.2, 0, 0}));
  EXPECT_EQ(sent_[1].colors[1], (Color{0, 0, 0, 0}));
}

TEST_F(LedHelperTest, InitialColoursAndDuplicateNames) {
  Build("[led a]\ninitial_RED: 0.25\ninitial_WHITE: 1\n", 2);
  EXPECT_EQ(helper_->GetLedState(), ColorList(2, Color{0.25, 0, 0, 1}));
  // The name "a" is taken by the helper from Build, so registering SET_LED for it again must fail.
  // The update function can be null because nothing is sent.
  auto second = LEDHelper::New(Section("led a"), nullptr, 1);
  EXPECT_FALSE(second.has_value());
}

TEST(LedFindDiffs, MergesNearbyChangesIntoShortRuns) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes now, old;
    int gap;
    std::vector<ByteDiff> runs;
  };
  const Bytes zero(40, 0);
  // Gives 40 zero bytes with a 1 at each listed position, so against the zero array exactly those
  // positions differ.
  auto with = [&](std::initializer_list<int> at) {
    Bytes b = zero;
    for (int i : at) b[static_cast<std::size_t>(i)] = 1;
    return b;
  };
  // In the chain case merging starts at 22 and grows the run by two bytes a step, until position 6
  // absorbs a run of 15 and reaches 17. That is too long for position 4 to absorb, so 4 starts a
  // new run, which ends as position 0, count 5.
  const Case cases[] = {
      {zero, zero, 5, {}},
      {with({3}), zero, 5, {{3, 1}}},
      {with({3, 8}), zero, 5, {{3, 6}}},           // 5 apart: merged
      {with({3, 9}), zero, 5, {{3, 1}, {9, 1}}},   // 6 apart: two runs
      {with({3, 8}), zero, 4, {{3, 1}, {8, 1}}},
      {Bytes{1, 2, 3}, Bytes{1}, 5, {{1, 2}}},     // beyond the old data counts as changed
      // A chain of changes every 2 bytes grows one run until its successor reaches 16.
      {with({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}), zero, 5, {{0, 5}, {6, 17}}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDiffs(c.now, c.old, c.gap), c.runs);
  // Halfway is the rounding case: 127.5 + 0.5 gives 128, where plain truncation would give 127.
  EXPECT_EQ(ColorByte(0.5), 128);
  EXPECT_EQ(ColorByte(1.0), 255);
  EXPECT_EQ(ColorByte(0.0), 0);
}

}  // namespace
}  // namespace zelto::extras::led
