// Object exclusion on the real coordinate state and dispatcher, in front of a move
// layer that records what would reach the tool head.
#include "motionhost/internal/extras/exclude_object/exclude_object.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::exclude_object {
namespace {

using Pos = std::vector<double>;

class RecordingTransform final : public gcode_move::MoveTransform {
 public:
  std::vector<double> GetPosition() override { return position; }
  common::Status Move(const std::vector<double>& newpos, double) override {
    if (newpos[0] > 1000) return common::Fail(errors::NewCommandError("Move out of range"));
    moves.push_back(newpos);
    position = newpos;
    return common::Ok();
  }
  std::vector<double> position{0, 0, 0, 0};
  std::vector<Pos> moves;
};

class ExcludeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    char tmpl[] = "/tmp/exclude_object_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    reactor_ = reactor::Reactor::New();
    auto args = std::make_shared<value::Map>();
    args->Set("apiserver", dir_ + "/api.sock");
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    ASSERT_TRUE(gcode::AddEarlyPrinterObjects(printer_.get()));
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(printer_.get()));
    gcode_ = printer_->LookupAs<gcode::GCodeDispatch>("gcode");
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
    gcode_move::Register();
    auto fc = configfile::BuildFileConfig("[exclude_object]\n", "printer.cfg");
    ASSERT_TRUE(fc);
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    configfile::ConfigWrapper section(printer_.get(), fileconfig_, nullptr, "exclude_object");
    eo_ = *ExcludeObject::New(section);
    ASSERT_TRUE(printer_->AddObject("exclude_object", eo_));
    gm_ = printer_->LookupAs<gcode_move::GCodeMove>("gcode_move");
    ASSERT_TRUE(gm_);
    transform_ = std::make_shared<RecordingTransform>();
    ASSERT_TRUE(gm_->SetMoveTransform(transform_, false));
    gcode_->HandleReady();
    output_.clear();
  }
  void TearDown() override {
    eo_.reset();
    gm_.reset();
    gcode_.reset();
    if (auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks")) wh->Close();
    reactor_->Finalize();
    printer_.reset();
    reactor_.reset();
    std::filesystem::remove_all(dir_);
    logging::SetLevel(old_level_);
  }
  std::string Run(const std::string& script) {
    std::string err = "ok";
    reactor_->RegisterCallback([&](double) {
      auto st = gcode_->RunScript(script);
      if (!st) err = st.error().Message();
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run());
    return err;
  }
  std::vector<std::string> TakeInfo() {
    std::vector<std::string> out;
    for (auto& line : std::exchange(output_, {})) {
      if (line.starts_with("// ")) out.push_back(line.substr(3));
    }
    return out;
  }
  std::string StatusJson() { return common::JsonMarshal(value::ToJson(eo_->GetStatus(0)), false).value_or("?"); }

  int old_level_ = 0;
  std::string dir_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<gcode_move::GCodeMove> gm_;
  std::shared_ptr<ExcludeObject> eo_;
  std::shared_ptr<RecordingTransform> transform_;
  std::vector<std::string> output_;
};

TEST_F(ExcludeObjectTest, DefinitionsAndListing) {
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=part_1 POLYGON=[[10,10],[20,10],[20,20]] CENTER=15,12.5 HEIGHT=3"), "ok");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=bad POLYGON=[[10,10]"), "Unable to parse POLYGON as a literal");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=bad CENTER=1,x"), "Unable to parse CENTER as a literal");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_START NAME=a_part"), "ok");
  EXPECT_EQ(StatusJson(),
            "{\"objects\":[{\"name\":\"A_PART\"},{\"name\":\"PART_1\",\"HEIGHT\":\"3\",\"center\":[15,12.5],"
            "\"polygon\":[[10,10],[20,10],[20,20]]}],\"excluded_objects\":[],\"current_object\":\"A_PART\"}");
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE\nEXCLUDE_OBJECT_DEFINE JSON=1"), "ok");
  EXPECT_EQ(TakeInfo(),
            (std::vector<std::string>{"Known objects: A_PART PART_1",
                                      "Known objects: [{\"name\":\"A_PART\"},{\"HEIGHT\":\"3\",\"center\":[15,12.5],"
                                      "\"name\":\"PART_1\",\"polygon\":[[10,10],[20,10],[20,20]]}]"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT_END NAME=other"), "ok");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{
                            "EXCLUDE_OBJECT_END NAME=OTHER does not match the current object NAME=A_PART"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT CURRENT=1"), "There is no current object to cancel");
  // A definition alone never installs the transform.
  EXPECT_EQ(gm_->GetMoveTransform(), transform_);
}

TEST_F(ExcludeObjectTest, ExcludeNamesAndReset) {
  EXPECT_EQ(Run("EXCLUDE_OBJECT NAME=b\nEXCLUDE_OBJECT NAME=b\nEXCLUDE_OBJECT NAME=a\nEXCLUDE_OBJECT"), "ok");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Excluding object B", "Excluding object A", "Excluded objects: A B"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT_START NAME=c\nEXCLUDE_OBJECT CURRENT=1\nEXCLUDE_OBJECT CURRENT=1"), "ok");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Excluding object C", "Excluding object C"}));
  EXPECT_EQ(Run("EXCLUDE_OBJECT RESET=1 NAME=a\nEXCLUDE_OBJECT"), "ok");
  EXPECT_EQ(TakeInfo(), (std::vector<std::string>{"Unexcluding object A", "Excluded objects: B C"}));
  EXPECT_NE(gm_->GetMoveTransform(), transform_);
  EXPECT_EQ(Run("EXCLUDE_OBJECT_DEFINE RESET=1"), "ok");
  EXPECT_EQ(gm_->GetMoveTransform(), transform_);
  EXPECT_EQ(StatusJson(), "{\"objects\":[],\"excluded_objects\":[],\"current_object\":null}");
}

TEST_F(ExcludeObjectTest, DroppedMovesAndTheContinuation) {
  ASSERT_EQ(Run("EXCLUDE_OBJECT NAME=b"), "ok");
  // Five extruding moves before anything is dropped.
  ASSERT_EQ(Run("G90\nM82\nEXCLUDE_OBJECT_START NAME=b\nG1 X1 E1\nG1 X2 E2\nG1 X3 E3\nG1 X4 E4\nG1 X5 E5\n"
                "EXCLUDE_OBJECT_END"),
            "ok");
  ASSERT_EQ(transform_->moves.size(), 5u) << "moves of an excluded object print until extrusion is established";
  // Inside B: extrude to 7, retract to 6.5; all of it is dropped.
  ASSERT_EQ(Run("EXCLUDE_OBJECT_START NAME=b\nG1 X50 Y50 E6\nG1 X60 E7\nG1 E6.5\nEXCLUDE_OBJECT_END\n"
                "EXCLUDE_OBJECT_START NAME=a\nG1 X10 Y10\nG1 X11 E7.5"),
            "ok");
  ASSERT_EQ(transform_->moves.size(), 7u);
  // The travel goes straight from the last printed position to the new one, carrying
  // the retraction that was in force at the end of the dropped moves.
  EXPECT_EQ(transform_->moves[5], (Pos{10, 10, 0, 4.5}));
  EXPECT_EQ(transform_->moves[6], (Pos{11, 10, 0, 5.5}));

  // A move the next layer refuses is the command's error.
  EXPECT_EQ(Run("G1 X2000"), "Move out of range");
}

}  // namespace
}  // namespace zelto::exclude_object
