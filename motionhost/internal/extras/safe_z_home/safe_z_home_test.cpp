#include "motionhost/internal/extras/safe_z_home/safe_z_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::safe_z_home {
namespace {

std::string Num(double v) { return common::FormatFloat(v, 'g', -1); }

// A tool head that moves at once and logs every position change, move and forgotten
// axis in one list with the G28s handed below.
class FakeHead final : public configfile::PrinterObject, public SafeZToolHead {
 public:
  explicit FakeHead(std::vector<std::string>* log) : log_(log) {}
  std::vector<double> GetPosition() override { return pos; }
  common::Status SetPosition(const std::vector<double>& p, std::string_view axes) override {
    pos = p;
    homed += axes;
    log_->push_back("set z=" + Num(p[2]) + " homing " + std::string(axes));
    return common::Ok();
  }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    std::string line = "move";
    for (std::size_t i = 0; i < coord.size(); ++i) {
      if (!coord[i]) continue;
      pos[i] = *coord[i];
      line += std::string(" ") + "xyz"[i] + "=" + Num(*coord[i]);
    }
    log_->push_back(line + " @" + Num(speed));
    return common::Ok();
  }
  std::string HomedAxes(double) override { return homed; }
  void ClearHomingState(std::string_view axes) override {
    for (char a : axes) std::erase(homed, a);
    log_->push_back("forget " + std::string(axes));
  }

  std::vector<double> pos{0, 0, 0, 0};
  std::string homed;

 private:
  std::vector<std::string>* log_;
};

class SafeZHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deferred_retract::Register();
    homing::Register();
  }
  void TearDown() override { Stop(); }
  void Start() {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(
        reactor_.get(), nullptr,
        std::make_shared<value::Map>(value::Map{{"apiserver", ::testing::TempDir() + "/safe_z_home_api.sock"}}));
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    head_ = std::make_shared<FakeHead>(&log_);
    ASSERT_TRUE(printer_->AddObject("toolhead", head_).has_value());
    webhooks_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks_).has_value());
    gcode_->HandleReady();
  }
  void Stop() {
    if (!printer_) return;
    safe_.reset();
    if (webhooks_) webhooks_->Close();
    webhooks_.reset();
    head_.reset();
    gcode_.reset();
    printer_.reset();
    reactor_->Finalize();
    reactor_.reset();
  }
  // A new printer with [safe_z_home] loaded from `text`, over a G28 that logs what it
  // receives (the parameters it is given, in order) and homes those axes to 0.
  common::Status Load(const std::string& text) {
    Stop();
    Start();
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    if (!fc) return common::Fail(fc.error());
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    configfile::ConfigWrapper config(printer_.get(), fileconfig_, nullptr, "safe_z_home");
    auto homing = std::dynamic_pointer_cast<homing::PrinterHoming>(TRY(printer_->LoadObject(config, "homing")));
    (void)homing->InstallG28Override([this](gcode::GCodeCommand& g) -> common::Status {
        std::string line = g.GetCommandline();
        for (const auto& [axis, v] : g.GetCommandParameters()) {
          line += " " + axis + "=" + v;
          const char a = static_cast<char>(std::tolower(axis[0]));
          if (head_->homed.find(a) == std::string::npos) head_->homed += a;
          head_->pos[a == 'x' ? 0 : a == 'y' ? 1 : 2] = 0;
        }
        log_.push_back(line);
        return common::Ok();
      });
    safe_ = TRY(SafeZHoming::New(config));
    return common::Ok();
  }
  std::vector<std::string> Run(const std::string& line) {
    log_.clear();
    auto st = gcode_->RunScript(line);
    if (!st) log_.push_back("error: " + st.error().Message());
    return log_;
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<webhooks::WebHooks> webhooks_;
  std::shared_ptr<FakeHead> head_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::shared_ptr<SafeZHoming> safe_;
  std::vector<std::string> log_;
};

using Log = std::vector<std::string>;

TEST_F(SafeZHomeTest, HopsHomesXYFirstAndHomesZAtTheGivenPoint) {
  struct Case {
    std::string options;
    std::string homed;
    double z;
    std::string line;
    Log want;
  };
  const Case cases[] = {
      // Without a hop Z never moves on its own.
      {"", "", 3, "G28", {"G28 X=0 Y=0", "move x=100 y=50 @50", "G28 Z=0"}},
      // An unhomed Z is taken as 0, lifted, then forgotten again; after homing Z it is
      // lifted once more.
      {"z_hop: 5\n", "", 3, "G28",
       {"set z=0 homing z", "move z=5 @15", "forget z", "G28 X=0 Y=0", "move x=100 y=50 @50", "G28 Z=0",
        "move z=5 @15"}},
      // A homed Z below the hop is lifted without touching the homing state.
      {"z_hop: 5\nz_hop_speed: 7\nspeed: 80\n", "xyz", 3, "G28",
       {"move z=5 @7", "G28 X=0 Y=0", "move x=100 y=50 @80", "G28 Z=0", "move z=5 @7"}},
      // At or above the hop it stays.
      {"z_hop: 5\n", "xyz", 5, "G28 X", {"G28 X=0"}},
      {"z_hop: 5\n", "xyz", 9, "G28 Y", {"G28 Y=0"}},
      // Other parameters are not handed on.
      {"z_hop: 5\n", "z", 8, "G28 X5 Y7 D1", {"G28 X=0 Y=0"}},
      {"z_hop: 5\n", "", 0, "G28 X", {"set z=0 homing z", "move z=5 @15", "forget z", "G28 X=0"}},
      // Z alone needs X and Y homed, and fails after the hop.
      {"z_hop: 5\n", "x", 1, "G28 Z",
       {"set z=0 homing z", "move z=5 @15", "forget z", "error: Must home X and Y axes first"}},
      {"", "xy", 4, "G28 Z", {"move x=100 y=50 @50", "G28 Z=0"}},
      // Back to where the head was before the XY travel.
      {"move_to_previous: true\n", "xy", 4, "G28 Z", {"move x=100 y=50 @50", "G28 Z=0", "move x=11 y=22 @50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + c.line);
    auto st = Load("[stepper_z]\nposition_max: 200\n[safe_z_home]\nhome_xy_position: 100, 50\n" + c.options);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    head_->homed = c.homed;
    head_->pos = {11, 22, c.z, 0};
    EXPECT_EQ(Run(c.line), c.want);
  }
}

TEST_F(SafeZHomeTest, BadSectionsFailToLoad) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string section = "[safe_z_home]\nhome_xy_position: 1, 2\n";
  const Case cases[] = {
      {"[stepper_z]\nposition_max: 9\n[safe_z_home]\n",
       "Option 'home_xy_position' in section 'safe_z_home' must be specified"},
      {"[stepper_z]\nposition_max: 9\n[safe_z_home]\nhome_xy_position: 1, 2, 3\n",
       "Option 'home_xy_position' in section 'safe_z_home' must have 2 elements"},
      {"[stepper_z]\nposition_max: 9\n" + section + "z_hop_speed: 0\n",
       "Option 'z_hop_speed' in section 'safe_z_home' must be above 0.0"},
      {"[stepper_z]\n" + section, "Option 'position_max' in section 'stepper_z' must be specified"},
      // Without [stepper_z], the carriage whose axis (by default the last word of its
      // name) is z.
      {"[carriage lift]\naxis: z\n" + section, "Option 'position_max' in section 'carriage lift' must be specified"},
      {"[carriage x]\n[carriage z]\n" + section, "Option 'position_max' in section 'carriage z' must be specified"},
      {"[carriage z]\naxis: y\n[carriage lift]\n" + section, "Missing Z endstop config for safe_z_homing"},
      {"[stepper_z]\nposition_max: 9\n" + section + "[homing_override]\ngcode: G28\n",
       "homing_override and safe_z_homing cannot be used simultaneously"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = Load(c.text);
    EXPECT_EQ(st ? "loaded" : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zelto::extras::safe_z_home
