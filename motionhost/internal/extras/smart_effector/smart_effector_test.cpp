#include "motionhost/internal/extras/smart_effector/smart_effector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::smart_effector {
namespace {

using Log = std::vector<std::string>;

TEST(SmartEffectorBits, EachByteIsFramedAndCheckedByTwoInverseBits) {
  const std::vector<int> reset_byte = {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0};
  std::vector<int> reset = reset_byte;
  reset.insert(reset.end(), reset_byte.begin(), reset_byte.end());
  EXPECT_EQ(EncodeCommand({131, 131}), reset);
  // 105 = 0110 1001: bit 4 is 0 and bit 0 is 1.
  EXPECT_EQ(EncodeCommand({105}), (std::vector<int>{0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(EncodeCommand({255}), (std::vector<int>{0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0}));
}

TEST(SmartEffectorBits, OnlyLevelChangesAreSentAndTheTrainEndsIdle) {
  // The reset train: 28 bits of 1 ms, rising at these milliseconds and falling one or two
  // later.
  const std::vector<std::pair<int, int>> highs = {{2, 3},   {4, 5},   {8, 9},   {11, 13}, {16, 17},
                                                  {18, 19}, {22, 23}, {25, 27}};
  for (int invert : {0, 1}) {
    SCOPED_TRACE(invert);
    const BitTrain train = PlanBits(10.0, EncodeCommand({131, 131}), invert);
    ASSERT_EQ(train.changes.size(), highs.size() * 2);
    for (std::size_t i = 0; i < highs.size(); ++i) {
      EXPECT_NEAR(train.changes[2 * i].first, 10.0 + highs[i].first * kBitTime, 1e-9);
      EXPECT_EQ(train.changes[2 * i].second, 1 ^ invert);
      EXPECT_NEAR(train.changes[2 * i + 1].first, 10.0 + highs[i].second * kBitTime, 1e-9);
      EXPECT_EQ(train.changes[2 * i + 1].second, invert);
    }
    EXPECT_NEAR(train.end, 10.028, 1e-9);
  }
  // A train that ends on its active level is brought back to idle one bit later.
  const BitTrain tail = PlanBits(0, {0, 1}, 0);
  ASSERT_EQ(tail.changes.size(), 2u);
  EXPECT_NEAR(tail.changes[1].first, 0.002, 1e-9);
  EXPECT_EQ(tail.changes[1].second, 0);
  EXPECT_NEAR(tail.end, 0.003, 1e-9);
}

// A tool head that logs its dwells and reports `max_accel`.
class FakeHead final : public configfile::PrinterObject, public EffectorToolHead {
 public:
  explicit FakeHead(Log* log) : log_(log) {}
  common::Status WaitMoves() override { return common::Ok(); }
  double GetLastMoveTime() override { return 2.0; }
  common::Status Dwell(double delay) override {
    log_->push_back("dwell " + common::FormatFloat(delay, 'g', -1));
    return common::Ok();
  }
  value::Value GetStatus(double) override { return value::Map{{"max_accel", max_accel}}; }
  value::Value max_accel = 3000.0;

 private:
  Log* log_;
};

class FakeChip final : public pins::Chip {
 public:
  explicit FakeChip(std::shared_ptr<mcu::Endstop> endstop) : endstop_(std::move(endstop)) {}
  common::Result<pins::PinObjectPtr> SetupPin(const std::string&, const pins::PinParams&) override {
    return pins::PinObjectPtr(endstop_);
  }

 private:
  std::shared_ptr<mcu::Endstop> endstop_;
};

class SmartEffectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
    head_ = std::make_shared<FakeHead>(&log_);
    ASSERT_TRUE(printer_->AddObject("toolhead", head_).has_value());
    pins_ = std::make_shared<pins::PrinterPins>();
    ASSERT_TRUE(printer_->AddObject("pins", pins_).has_value());
    chip_ = std::make_unique<FakeChip>(
        std::make_shared<homing::testing::FakeEndstop>(reactor_.get(), std::vector<mcu::StepperPtr>{}));
    ASSERT_TRUE(pins_->RegisterChip("fx", chip_.get()).has_value());
    ASSERT_TRUE(gcode_->RegisterCommand("M204", [this](gcode::GCodeCommand& g) -> common::Status {
      log_.push_back(g.GetCommandline());
      return common::Ok();
    }).has_value());
    gcode_->HandleReady();
  }
  void TearDown() override {
    effector_.reset();
    head_.reset();
    gcode_.reset();
    printer_.reset();
    reactor_->Finalize();
    reactor_.reset();
  }
  common::Status Load(const std::string& options) {
    auto fc = configfile::BuildFileConfig("[smart_effector]\npin: fx:probe\nz_offset: 0.1\n" + options, "printer.cfg");
    if (!fc) return common::Fail(fc.error());
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    effector_ =
        TRY(PrinterSmartEffector::New(configfile::ConfigWrapper(printer_.get(), fileconfig_, nullptr, "smart_effector")));
    output_.clear();
    return common::Ok();
  }
  // The reply of a line, or its error.
  std::string Run(const std::string& line) {
    output_.clear();
    auto st = gcode_->RunScript(line);
    if (!st) return "error: " + st.error().Message();
    std::string out;
    for (const auto& l : output_) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<FakeHead> head_;
  std::shared_ptr<pins::PrinterPins> pins_;
  std::unique_ptr<FakeChip> chip_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::shared_ptr<PrinterSmartEffector> effector_;
  std::vector<std::string> output_;
  Log log_;
};

TEST_F(SmartEffectorTest, SetSmartEffectorChangesTheProbingSettingsAndReportsThem) {
  ASSERT_TRUE(Load("").has_value());
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"SET_SMART_EFFECTOR", "// SmartEffector:\n// probing acceleration control disabled\n// probe recovery time: 0.400"},
      {"SET_SMART_EFFECTOR ACCEL=1500.5", "// SmartEffector:\n// probing accelartion: 1500.500\n// probe recovery time: 0.400"},
      {"SET_SMART_EFFECTOR RECOVERY_TIME=0", "// SmartEffector:\n// probing accelartion: 1500.500\n// probe recovery time disabled"},
      {"SET_SMART_EFFECTOR ACCEL=-1", "error: Error on 'SET_SMART_EFFECTOR ACCEL=-1': ACCEL must have minimum of 0"},
      // Sensitivity needs the control pin; its range is checked first.
      {"SET_SMART_EFFECTOR SENSITIVITY=40 ACCEL=10",
       "error: control_pin must be set in [smart_effector] for sensitivity programming"},
      {"SET_SMART_EFFECTOR SENSITIVITY=256",
       "error: Error on 'SET_SMART_EFFECTOR SENSITIVITY=256': SENSITIVITY must have maximum of 255"},
      {"RESET_SMART_EFFECTOR", "// Unknown command:\"RESET_SMART_EFFECTOR\""},
      {"SET_SMART_EFFECTOR ACCEL=0", "// SmartEffector:\n// probing acceleration control disabled\n// probe recovery time disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), c.want);
  }
}

TEST_F(SmartEffectorTest, ProbesRunAtTheProbingAccelerationAfterTheRecoveryTime) {
  struct Case {
    std::string options;
    Log prepare, finish;
  };
  const Case cases[] = {
      {"", {"dwell 0.4"}, {}},
      {"probe_accel: 500\nrecovery_time: 0\n", {"M204 S500.000"}, {"M204 S3000.000"}},
      {"probe_accel: 500\nrecovery_time: 0.25\n", {"M204 S500.000", "dwell 0.25"}, {"M204 S3000.000"}},
      {"recovery_time: 0\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TearDown();
    SetUp();
    ASSERT_TRUE(Load(c.options).has_value());
    log_.clear();
    ASSERT_TRUE(effector_->Driver().PrepareProbe().has_value());
    EXPECT_EQ(std::exchange(log_, {}), c.prepare);
    ASSERT_TRUE(effector_->Driver().FinishProbe().has_value());
    EXPECT_EQ(std::exchange(log_, {}), c.finish);
  }
  // A tool head without a float acceleration cannot have it put back.
  TearDown();
  SetUp();
  ASSERT_TRUE(Load("probe_accel: 500\n").has_value());
  head_->max_accel = value::Value();
  auto st = effector_->Driver().PrepareProbe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Internal error: max_accel has wrong type");
  EXPECT_EQ(log_, Log{}) << "nothing changed";
}

TEST_F(SmartEffectorTest, BadSectionsFailToLoad) {
  struct Case {
    std::string options;
    std::string want;
  };
  const Case cases[] = {
      {"probe_accel: -1\n", "Option 'probe_accel' in section 'smart_effector' must have minimum of 0.0"},
      {"recovery_time: -0.1\n", "Option 'recovery_time' in section 'smart_effector' must have minimum of 0.0"},
      // The control pin must be a microcontroller's.
      {"control_pin: fx:ctl\n", "Internal error: control pin chip has wrong type"},
      // No pull-up on an output.
      {"control_pin: ^fx:ctl\n", "Unknown pin chip name '^fx'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TearDown();
    SetUp();
    auto st = Load(c.options);
    EXPECT_EQ(st ? "loaded" : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zelto::extras::smart_effector
