#include "gui/screens/standby.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

constexpr char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                           "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
  "hw-interaction-module": {"routes": [{"method": "GET", "path": "/printer", "body": {"printer_type": 3}}]},
  "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": true}}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/current", "body": {"current_dir": ""}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class StandbyTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      standby_ = std::make_shared<StandbyScreen>(m);
      standby_->CheckPeriod = 0ms;
      table[si::kStandby] = standby_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    standby_.reset();
  }

  std::shared_ptr<StandbyScreen> standby_;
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
