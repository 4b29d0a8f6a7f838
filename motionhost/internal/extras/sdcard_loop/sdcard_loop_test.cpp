// Loops inside a file printed by the virtual SD card: passes, nesting, endless loops
// ended from outside, and the commands refused in the wrong place.
#include "motionhost/internal/extras/sdcard_loop/sdcard_loop.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/virtual_sdcard/testing/sd_fixture.h"

namespace zelto::sdcard_loop {
namespace {

using Lines = std::vector<std::string>;

class SdcardLoopTest : public virtual_sdcard::testing::SdFixture {
 protected:
  void SetUp() override {
    SdFixture::SetUp();
    registrations_.push_back(Register);
    Setup("[sdcard_loop]\n");
  }
  // The recorded values in order, as one text.
  std::string Values() {
    std::string out;
    for (const auto& line : recorded_) out += line.substr(line.find('=') + 1);
    return out;
  }
};

TEST_F(SdcardLoopTest, PassesAndNesting) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"three passes", "REC L=a\nSDCARD_LOOP_BEGIN COUNT=3\nREC L=b\nSDCARD_LOOP_END\nREC L=c\n", "abbbc"},
      {"one pass", "SDCARD_LOOP_BEGIN COUNT=1\nREC L=b\nSDCARD_LOOP_END\nREC L=c\n", "bc"},
      {"nested 3 x 2",
       "SDCARD_LOOP_BEGIN COUNT=3\nREC L=o\nSDCARD_LOOP_BEGIN COUNT=2\nREC L=i\nSDCARD_LOOP_END\nSDCARD_LOOP_END\n",
       "oiioiioii"},
      {"end without begin", "REC L=a\nSDCARD_LOOP_END\nREC L=b\n", "ab"},
  };
  for (const Case& c : cases) {
    recorded_.clear();
    WriteFile("loop.gcode", c.file);
    EXPECT_EQ(Exec({"M23 loop.gcode", "M24"}), "ok") << c.name;
    EXPECT_EQ(Values(), c.want) << c.name;
    EXPECT_EQ(StatusText("print_stats", "state"), "complete") << c.name;
  }
}

TEST_F(SdcardLoopTest, EndlessLoopEndsOnDesistFromOutside) {
  WriteFile("loop.gcode", "SDCARD_LOOP_BEGIN COUNT=0\nREC L=x\nWAIT S=1\nSDCARD_LOOP_END\nREC L=done\n");
  EXPECT_EQ(Exec({"M23 loop.gcode", "M24"}, 4.5), "ok");
  EXPECT_TRUE(sd_->IsActive());
  EXPECT_EQ(Values(), "xxxxx");
  EXPECT_EQ(Exec("SDCARD_LOOP_DESIST"), "ok");
  EXPECT_EQ(Values(), "xxxxxdone");
}

TEST_F(SdcardLoopTest, RefusedInTheWrongPlace) {
  EXPECT_EQ(Exec("SDCARD_LOOP_BEGIN COUNT=2"), "Only permitted in SD file.");
  EXPECT_EQ(Exec("SDCARD_LOOP_END"), "Only permitted in SD file.");
  EXPECT_EQ(Exec("SDCARD_LOOP_BEGIN COUNT=-1"), "Error on 'SDCARD_LOOP_BEGIN COUNT=-1': COUNT must have minimum of 0");
  WriteFile("desist.gcode", "REC L=a\nSDCARD_LOOP_DESIST\nREC L=b\n");
  EXPECT_EQ(Exec({"M23 desist.gcode", "M24"}), "ok");
  EXPECT_EQ(StatusText("print_stats", "message"), "Only permitted outside of a SD file.");
  EXPECT_EQ(Values(), "a");
}

}  // namespace
}  // namespace zelto::sdcard_loop
