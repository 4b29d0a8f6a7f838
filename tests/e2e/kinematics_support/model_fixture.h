// Shared pieces of the kinematics models' tests in the in-process motion host: a
// fixture whose primary microcontroller writes its commands to a file (decoded per
// stepper afterwards), a planned move reduced to what the kinematics see, and a homing
// run that records what a model asks of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/stepper/rail.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tools/mcudecode/decode.h"

namespace e2e {

class FileOutputModelTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveDir(dir_); }
  // Starts again in a fresh directory (for tables of configurations).
  void Reset() {
    TearDown();
    SetUp();
  }

  // The error that stops the configuration from loading, in a fresh directory; a
  // failure unless it is a configuration error, and "" when the configuration loads.
  std::string ConfigError(const std::string& config) {
    Reset();
    auto h = Harness(config);
    auto st = h->ReadConfig();
    if (st) return "";
    EXPECT_TRUE(st.error().Is(zelto::errors::kConfigError)) << st.error().Message();
    return st.error().Message();
  }

  std::unique_ptr<ToolheadHarness> Harness(const std::string& config) {
    zelto::value::Map args;
    args.Set("debugoutput", dir_ + "/out");
    args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
    return std::make_unique<ToolheadHarness>(dir_, config, std::move(args));
  }
  // The steps of each motor, keyed by step pin; the harness must be gone (its output
  // file closed).
  std::map<std::string, DecodedStepper> Steppers() const {
    std::ifstream dict_file(MCU_DICTIONARY_FILE, std::ios::binary);
    const std::vector<std::uint8_t> dict{std::istreambuf_iterator<char>(dict_file), {}};
    auto parser = mcudecode::LoadDictionary(dict);
    EXPECT_TRUE(parser.has_value());
    if (!parser) return {};
    std::ifstream out_file(dir_ + "/out", std::ios::binary);
    const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(out_file), {}};
    std::vector<std::string> lines;
    for (const auto& line : mcudecode::DecodeStream(**parser, stream)) {
      const auto space = line.find(' ', 5);
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return DecodeSteppers(lines);
  }

  std::string dir_;
};

// A planned move reduced to what the kinematics see, recording the lowest limits put
// on it.
class FakeMove final : public zelto::kinematics::Move {
 public:
  FakeMove(zelto::kinematics::Coord start, zelto::kinematics::Coord end) : start_(start), end_(end) {}
  std::array<double, 4> AxesD() const override {
    return {end_.x - start_.x, end_.y - start_.y, end_.z - start_.z, end_.e - start_.e};
  }
  zelto::kinematics::Coord EndPos() const override { return end_; }
  void LimitSpeed(double speed, double accel) override {
    speed_ = std::min(speed_, speed);
    accel_ = std::min(accel_, accel);
  }
  double MoveD() const override {
    const auto d = AxesD();
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  common::Error MoveError(std::optional<std::string_view> msg) const override {
    return zelto::errors::NewCommandError("%s: %.3f %.3f %.3f", std::string(msg.value_or("Move out of range")),
                                          end_.x, end_.y, end_.z);
  }
  double speed_ = INFINITY, accel_ = INFINITY;

 private:
  zelto::kinematics::Coord start_, end_;
};

// The text of a move check: "ok" or the error.
inline std::string CheckText(zelto::kinematics::Kinematics& k, zelto::kinematics::Coord start,
                             zelto::kinematics::Coord end) {
  FakeMove m(start, end);
  auto st = k.CheckMove(m);
  return st ? std::string("ok") : st.error().Message();
}

// A homing run that records each HomeRails call.
class RecordingHoming final : public zelto::kinematics::HomingState {
 public:
  struct Call {
    std::vector<std::string> rails;
    zelto::kinematics::OptCoord forcepos, movepos;
  };
  explicit RecordingHoming(std::vector<int> axes) : axes_(std::move(axes)) {}
  std::vector<int> GetAxes() override { return axes_; }
  common::Status HomeRails(const std::vector<zelto::kinematics::RailPtr>& rails,
                           const zelto::kinematics::OptCoord& forcepos,
                           const zelto::kinematics::OptCoord& movepos) override {
    Call call{{}, forcepos, movepos};
    for (const auto& r : rails) call.rails.push_back(r->GetName());
    calls.push_back(call);
    return common::Ok();
  }
  std::vector<Call> calls;

 private:
  std::vector<int> axes_;
};

}  // namespace e2e
