// Object exclusion on the real coordinate state and dispatcher, in front of a move
// layer that records what would reach the tool head.
#include "motionhost/internal/extras/exclude_object/exclude_object.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_move/testing/dispatch_fixture.h"

namespace zelto::exclude_object {
namespace {

using Pos = std::vector<double>;

class ExcludeObjectTest : public gcode_move::testing::DispatchFixture {
 protected:
  void SetUp() override {
    StartPrinter("[exclude_object]\n");
    gcode_move::Register();
    eo_ = *ExcludeObject::New(Section("exclude_object"));
    ASSERT_TRUE(printer_->AddObject("exclude_object", eo_));
    Ready();
  }
  void TearDown() override {
    eo_.reset();
    DispatchFixture::TearDown();
  }
  std::vector<std::string> TakeInfo() {
    std::vector<std::string> out;
    std::istringstream lines(std::exchange(output_, {}));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("// ")) out.push_back(line.substr(3));
    }
    return out;
  }
  std::string StatusJson() { return common::JsonMarshal(value::ToJson(eo_->GetStatus(0)), false).value_or("?"); }

  std::shared_ptr<ExcludeObject> eo_;
};

TEST_F(ExcludeObjectTest, DefinitionsAndListing) {
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=part_1 POLYGON=[[10,10],[20,10],[20,20]] CENTER=15,12.5 HEIGHT=3"), "");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=bad POLYGON=[[10,10]"), "Unable to parse POLYGON as a literal");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=bad CENTER=1,x"), "Unable to parse CENTER as a literal");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_START NAME=a_part"), "");
  EXPECT_EQ(StatusJson(),
            "{\"objects\":[{\"name\":\"A_PART\"},{\"name\":\"PART_1\",\"HEIGHT\":\"3\",\"center\":[15,12.5],"
            "\"polygon\":[[10,10],[20,10],[20,20]]}],\"excluded_objects\":[],\"current_object\":\"A_PART\"}");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE\nEXCLUDE_OBJECT_DEFINE JSON=1"), "");
  EXPECT_EQ(TakeInfo(),
            (std::vector<std::string>{"Known objects: A_PART PART_1",
                                      "Known objects: [{\"name\":\"A_PART\"},{\"HEIGHT\":\"3\",\"center\":[15,12.5],"
                                      "\"name\":\"PART_1\",\"polygon\":[[10,10],[20,10],[20,20]]}]"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT_END NAME=other"), "");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{
                            "EXCLUDE_OBJECT_END NAME=OTHER does not match the current object NAME=A_PART"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT CURRENT=1"), "There is no current object to cancel");
  // A definition alone never installs the transform.
  EXPECT_EQ(gm_->GetMoveTransform(), transform_);
}

TEST_F(ExcludeObjectTest, ExcludeNamesAndReset) {
  EXPECT_EQ(Run("EXCLUDE_OBJECT NAME=b\nEXCLUDE_OBJECT NAME=b\nEXCLUDE_OBJECT NAME=a\nEXCLUDE_OBJECT"), "");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Excluding object B", "Excluding object A", "Excluded objects: A B"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT_START NAME=c\nEXCLUDE_OBJECT CURRENT=1\nEXCLUDE_OBJECT CURRENT=1"), "");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Excluding object C", "Excluding object C"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT RESET=1 NAME=a\nEXCLUDE_OBJECT"), "");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Unexcluding object A", "Excluded objects: B C"}));
  EXPECT_NE(gm_->GetMoveTransform(), transform_);
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE RESET=1"), "");
  EXPECT_EQ(gm_->GetMoveTransform(), transform_);
  EXPECT_EQ(StatusJson(), "{\"objects\":[],\"excluded_objects\":[],\"current_object\":null}");
}

TEST_F(ExcludeObjectTest, DroppedMovesAndTheContinuation) {
  ASSERT_EQ(Run("EXCLUDE_OBJECT NAME=b"), "");
  // Five extruding moves before anything is dropped.
  ASSERT_EQ(Run("G90\nM82\nEXCLUDE_OBJECT_START NAME=b\nG1 X1 E1\nG1 X2 E2\nG1 X3 E3\nG1 X4 E4\nG1 X5 E5\n"
                "EXCLUDE_OBJECT_END"),
            "");
  ASSERT_EQ(transform_->moves.size(), 5u) << "moves of an excluded object print until extrusion is established";
  // Inside B: extrude to 7, retract to 6.5; all of it is dropped.
  ASSERT_EQ(Run("EXCLUDE_OBJECT_START NAME=b\nG1 X50 Y50 E6\nG1 X60 E7\nG1 E6.5\nEXCLUDE_OBJECT_END\n"
                "EXCLUDE_OBJECT_START NAME=a\nG1 X10 Y10\nG1 X11 E7.5"),
            "");
  ASSERT_EQ(transform_->moves.size(), 7u);
  // The travel goes straight from the last printed position to the new one, carrying
  // the retraction that was in force at the end of the dropped moves.
  EXPECT_EQ(transform_->moves[5].pos, (Pos{10, 10, 0, 4.5}));
  EXPECT_EQ(transform_->moves[6].pos, (Pos{11, 10, 0, 5.5}));

  // A move the next layer refuses is the command's error.
  EXPECT_EQ(Run("G1 X2000"), "Move out of range");
}

}  // namespace
}  // namespace zelto::exclude_object
