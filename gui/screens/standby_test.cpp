#include "gui/screens/standby.h"

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

class Blank : public Screen {
 public:
  explicit Blank(std::vector<ScreenIndex>* entered) : entered_(entered) {}
  g::ElementPtr Create(Point2D, const Theme&, ScreenIndex, ScreenIndex id, const std::any&) override {
    entered_->push_back(id);
    return g::NewGridLayout({}, {-1}, {-1});
  }
  void Update(double, Point2D, const g::ElementList&) override {}

 private:
  std::vector<ScreenIndex>* entered_;
};

class StandbyTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
      "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
      "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                               "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
      "hw-interaction-module": {"routes": [{"method": "GET", "path": "/printer", "body": {"printer_type": 3}}]},
      "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": true}}]},
      "usb-mounter": {"routes": [{"method": "GET", "path": "/current", "body": {"current_dir": ""}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})"));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = std::make_shared<Blank>(&entered_);
      standby_ = std::make_shared<StandbyScreen>(m);
      standby_->CheckPeriod = 0ms;
      table[si::kStandby] = standby_;
      return table;
    };
    sm_->Start(800, 480);
  }
  void TearDown() override {
    sm_->Stop();
    sm_.reset();
    standby_.reset();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    farm_->Stop();
    ToolkitTest::TearDown();
  }
  void Frame() { sm_->frame(0.016, {800, 480}); }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  g::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<StandbyScreen> standby_;
  std::vector<ScreenIndex> entered_;
};

TEST_F(StandbyTest, ReadsThePrinterAndLeavesWhenThePrinterBecomesBusy) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  EXPECT_TRUE(standby_->HasPrinter());
  EXPECT_EQ(standby_->LastPrinter(), 3u);
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby) << "left an idle printer's home screen";

  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", "r1"}}, {}, {}});
  Frame();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint);
}

TEST_F(StandbyTest, PrintOpensTheUsbFilesOnlyWithADrive) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  standby_->onPrint();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorPrintlists);

  farm_->SetReply("usb-mounter", "GET", "/current", Reply{200, common::Json{{"current_dir", "/media/usb0"}}, {}, {}});
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  standby_->onPrint();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorUSB);
}

}  // namespace
}  // namespace varnod::gui::screens
