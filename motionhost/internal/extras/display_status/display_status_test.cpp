/*
 * Drives the display status through G-code lines and checks the "progress" and "message" keys it
 * reports. Each test starts from a fresh DisplayStatus built in SetUp, sends commands with Run,
 * which gives back an empty text on success, and then reads GetStatus at a time of its choosing.
 * The idle timeout and the SD card are played by StatusObject, whose value a test can change
 * between two reads.
 */
#include "motionhost/internal/extras/display_status/display_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::display_status {
namespace {

// A status object with one settable field.
class StatusObject final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  StatusObject(std::string key, value::Value v) : key_(std::move(key)), v_(std::move(v)) {}
  // The same map shape comes back for whichever key the object was built with, so one class can
  // pose as idle_timeout ("state") and as virtual_sdcard ("progress").
  value::Value GetStatus(double) override { return value::Map{{key_, v_}}; }
  std::string key_;
  // Public, so that a test can change the reported value after the object has been handed to the
  // printer.
  value::Value v_;
};

class DisplayStatusTest : public extras::testing::ModuleFixture {
 protected:
  void SetUp() override {
    Build("[display_status]\n");
    // The tests keep this pointer and read the status straight from the object, not through a
    // printer lookup.
    ds_ = *DisplayStatus::New(Section("display_status"));
    Ready();
  }
  // The read time is an argument, so a test looks into the future by passing a later time and need
  // not wait or move the reactor's clock.
  double Progress(double t) { return ds_->GetStatus(t).Find("progress")->AsNumber(); }
  // The value is copied out because the status map it sits in is a temporary that ends with this
  // expression. Time 0 will do, as only the progress depends on the time.
  value::Value Message() { return *ds_->GetStatus(0).Find("message"); }
  double Now() { return reactor_->Monotonic(); }

  std::shared_ptr<DisplayStatus> ds_;
};

TEST_F(DisplayStatusTest, M73ProgressIsClampedAndHoldsWithoutIdleTimeout) {
  // P is a percentage: 50 gives 50 / 100 = 0.5, 150 would give 1.5 and is cut to 1, -5 is raised
  // to 0, and a missing P counts as 0.
  const std::pair<const char*, double> cases[] = {{"M73 P50", 0.5}, {"M73 P150", 1}, {"M73 P-5", 0}, {"M73", 0}};
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(Run(line), "");
    EXPECT_EQ(Progress(Now()), want) << line;
  }
  // A number that does not parse makes the command fail, and the progress keeps the 0 set by the
  // last case of the loop.
  EXPECT_NE(Run("M73 P1.2.3"), "");
  EXPECT_EQ(Progress(Now()), 0);
  EXPECT_EQ(Progress(Now() + 3600), 0);  // no idle_timeout: never expires
}

TEST_F(DisplayStatusTest, M73ExpiresUnlessPrintingAndFallsBackToTheSdCard) {
  auto idle = std::make_shared<StatusObject>("state", value::Value("Printing"));
  // Both objects are added after SetUp has built the module and called Ready(), so DisplayStatus
  // must find them later than that; pointers taken while it was built would miss them.
  ASSERT_TRUE(printer_->AddObject("idle_timeout", idle).has_value());
  ASSERT_TRUE(printer_->AddObject("virtual_sdcard", std::make_shared<StatusObject>("progress", value::Value(0.25)))
                  .has_value());
  EXPECT_EQ(Run("M73 P50"), "");
  // 6 s is past the 5 s hold, so here only the "Printing" state keeps the M73 value alive.
  EXPECT_EQ(Progress(Now() + 6), 0.5);  // printing: held
  idle->v_ = value::Value("Ready");
  EXPECT_EQ(Progress(Now() + 1), 0.5);  // within the hold
  // Past the hold and no longer printing, the value is dropped and the card's 0.25 shows. The read
  // at 6 s while printing must not have started a new hold: that one would last until about 11 s
  // and this read would still give 0.5.
  EXPECT_EQ(Progress(Now() + 6), 0.25);
  idle->v_ = value::Value("Printing");
  // Expiry discards the M73 value for good, so a return to "Printing" does not bring 0.5 back.
  EXPECT_EQ(Progress(Now() + 6), 0.25);  // gone until the next M73
}

TEST_F(DisplayStatusTest, MessagesFromM117AndSetDisplayText) {
  EXPECT_TRUE(Message().IsNull());
  // The text after M117 is taken raw: the two spaces between the words survive.
  EXPECT_EQ(Run("M117 Hello  there"), "");
  EXPECT_EQ(Message().AsText(), "Hello  there");
  // M117 without a text clears the message to null and does not store an empty text.
  EXPECT_EQ(Run("M117"), "");
  EXPECT_TRUE(Message().IsNull());
  EXPECT_EQ(Run("SET_DISPLAY_TEXT MSG=\"two words\""), "");
  EXPECT_EQ(Message().AsText(), "two words");
  // An empty MSG is a message of its own, the empty text, and differs from leaving MSG out, which
  // gives null below.
  EXPECT_EQ(Run("SET_DISPLAY_TEXT MSG="), "");
  EXPECT_EQ(Message().AsText(), "");
  EXPECT_EQ(Run("SET_DISPLAY_TEXT"), "");
  EXPECT_TRUE(Message().IsNull());
}

}  // namespace
}  // namespace zelto::extras::display_status
