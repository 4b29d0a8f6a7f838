/*
 * Checks the rows first as plain data and then on the running screen. The table and grid tests
 * call the two builders directly, with no server. The fixture's tests open the screen against
 * scripted module replies and run frames until the expected state appears, because the rows come
 * from a task and arrive at no fixed frame.
 */
#include "gui/screens/print/print_info.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace ma = modules::metadata_analyzer;
using namespace std::chrono_literals;
using screentest::TextsOf;

// Builds a record in which supports are on and the filament lengths are fixed, leaving layer
// height, nozzle choice and nozzle types to the case. The lengths exercise rounding both ways:
// 1234.4 is shown as 1234 and 99.5 as 100.
ma::GCodeMetadata Meridan(double layer, std::int64_t active, std::int64_t type1, std::int64_t type2) {
  ma::GCodeMetadata m;
  m.Provider = ma::kProviderMeridan;
  ma::MeridanMetadata r;
  r.LayerHeight = layer;
  r.UsesSupport = true;
  r.ActiveNozzles.value = active;
  r.Nozzle1Type.value = type1;
  r.Nozzle2Type.value = type2;
  r.FilamentLength1 = 1234.4;
  r.FilamentLength2 = 99.5;
  m.Meridan = r;
  return m;
}

TEST(PrintInfoEntries, NameSlicerAndTheSlicersOwnRecord) {
  ma::GCodeMetadata other;
  other.Provider = ma::kProviderPrusaSlicer;
  // Left as constructed: its case relies on a default record having the unknown provider and no
  // slicer record.
  ma::GCodeMetadata unknown;
  // Each case lists all the expected rows in order, so an extra row for an idle nozzle fails too.
  // In the "nozzle 2 alone" case type 1 belongs to the idle nozzle and must not show up.
  struct Case {
    const char* what;
    ma::GCodeMetadata metadata;
    std::vector<entry> rows;
  } cases[] = {
      {"another slicer: two rows", other, {{"Имя файла", "a.gcode"}, {"Слайсер", "PrusaSlicer"}}},
      {"unknown provider", unknown, {{"Имя файла", "a.gcode"}, {"Слайсер", "-"}}},
      {"both nozzles",
       Meridan(0.15, 1, 0, 3),
       {{"Имя файла", "a.gcode"},
        {"Слайсер", "MeridanX"},
        {"Высота слоя", "0,15 мм"},
        {"Поддержки", "Вкл"},
        {"Расход пластика 1", "1234 мм"},
        {"Диаметр сопла 1", "0,15 мм"},
        {"Расход пластика 2", "100 мм"},
        {"Диаметр сопла 2", "0,4 мм"}}},
      {"nozzle 2 alone, an unknown type",
       Meridan(0.1, 4, 1, 7),
       {{"Имя файла", "a.gcode"},
        {"Слайсер", "MeridanX"},
        {"Высота слоя", "0,1 мм"},
        {"Поддержки", "Вкл"},
        {"Расход пластика 2", "100 мм"},
        {"Диаметр сопла 2", "?? мм"}}},
      {"nozzle 1 alone",
       Meridan(0.2, 3, 4, 0),
       {{"Имя файла", "a.gcode"},
        {"Слайсер", "MeridanX"},
        {"Высота слоя", "0,2 мм"},
        {"Поддержки", "Вкл"},
        {"Расход пластика 1", "1234 мм"},
        {"Диаметр сопла 1", "0,8 мм"}}},
  };
  for (const auto& c : cases) {
    const auto got = printInfoEntries("a.gcode", c.metadata);
    // Stops the test on a length mismatch, because the loop below indexes both lists by the size
    // of `got`.
    ASSERT_EQ(got.size(), c.rows.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Title, c.rows[i].Title) << c.what << " " << i;
      EXPECT_EQ(got[i].Value, c.rows[i].Value) << c.what << " " << i;
    }
  }
}

TEST(CreateFullGridForEntries, TwoALineAndALastSingle) {
  const std::vector<entry> five{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  const auto lines = createFullGridForEntries(five, theme::CreateGTheme());
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto grid = std::dynamic_pointer_cast<g::GridLayout>(lines[i]);
    // The cast gives null for any other element type, so this has to hold before the grid is read.
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->Rows, (std::vector<double>{72}));
    EXPECT_EQ(grid->Elements.size(), i < 2 ? 2u : 1u) << i;
  }
  EXPECT_EQ(TextsOf(lines[2]), (std::vector<std::string>{"e", "5"}));
}

// The displayed task name is a single space, yet the screen is expected to show "bracket.gcode",
// the last part of the file path. No support setting is given, which must read as "Выкл", and
// active nozzles 3 limits the rows to nozzle 1.
constexpr char kScript[] = R"({"modules": {
      "gcode-player": {"routes": [
        {"method": "POST", "path": "/", "body": {"is_playing": true, "reading_id": "r1", "displayed_task_name": " "}}]},
      "fs-streamer": {"routes": [
        {"method": "POST", "path": "/file_path", "body": {"file_path": "/storage/jobs/bracket.gcode"}}]},
      "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata",
        "body": {"proivder": "Meridan", "lines_total": 200, "meridan": {"layer_height": 0.2, "active_nozzles": 3,
                 "nozzle_1_type": 2, "filament_length_1": 812.6}}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class PrintInfoTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    // The screen needs the manager's reference, so it is built in this callback, and a second
    // pointer is kept for the tests to look inside it.
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      info_ = std::make_shared<PrintInfoScreen>(m);
      table[si::kPrintInfo] = info_;
    });
  }
  void TearDown() override {
    // The base is torn down while the fixture still holds the screen; its own pointer is dropped
    // only afterwards.
    ScreenFarmTest::TearDown();
    info_.reset();
  }
  std::shared_ptr<PrintInfoScreen> info_;
};

TEST_F(PrintInfoTest, ShowsTheJobsRowsTwoALine) {
  sm_->RequestScreen(si::kPrintInfo, {});
  // Both checks are needed: the grid is null until Create has run, and empty until the task's rows
  // have been taken.
  ASSERT_TRUE(FramesUntil([&] { return info_->Content() && !info_->Content()->Elements.empty(); }));
  const auto& content = info_->Content();
  EXPECT_EQ(content->Rows, (std::vector<double>{72, 72, 72}));
  EXPECT_EQ(TextsOf(content), (std::vector<std::string>{"Имя файла", "bracket.gcode", "Слайсер", "MeridanX",
                                                         "Высота слоя", "0,2 мм", "Поддержки", "Выкл",
                                                         "Расход пластика 1", "813 мм", "Диаметр сопла 1", "0,5 мм"}));
  // The analyzer must be asked about the very path the streamer returned, which ties the calls of
  // the chain together.
  EXPECT_EQ(common::Json::parse(farm_->Requests("metadata-analyzer", "PUT", "/metadata")[0].body)["path"],
            "/storage/jobs/bracket.gcode");
}

TEST_F(PrintInfoTest, NoJobLeavesForHome) {
  // Set before the screen is requested, since the status is read once per entry. The reply has no
  // reading id, which is what sends the screen home.
  farm_->SetReply("gcode-player", "POST", "/",
                  sim::module_farm::Reply{200, common::Json::parse(R"({"is_playing": false})"), {}, {}});
  sm_->RequestScreen(si::kPrintInfo, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  // The fetch returns before the path lookup, so the streamer must not have been asked at all.
  EXPECT_TRUE(farm_->Requests("fs-streamer", "POST", "/file_path").empty());
}

}  // namespace
}  // namespace varnod::gui::screens
