#include "server/modules/metadata_analyzer/module/header_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnod::modules::metadata_analyzer {
namespace {

GCodeMetadata Parse(const std::vector<std::string>& lines) {
  GCodeMetadata m;
  for (const std::string& line : lines) parseMeridanMetadataLine(line, m);
  return m;
}

TEST(HeaderTags, ModelCodesMatchTheWholeTrimmedLineOnceEach) {
  const GCodeMetadata m =
      Parse({";MERIDAN_K", ";MERIDAN_K ", "  ;MERIDAN_S2_KM_PRO", ";meridan_k", ";MERIDAN_K_PRO_X", ";MERIDAN_K"});
  ASSERT_TRUE(m.Meridan);
  EXPECT_EQ(m.Meridan->CompatiblePrinters, (std::vector<std::string>{"MERIDAN_K", "MERIDAN_S2_KM_PRO"}));
}

TEST(HeaderTags, LinesThatChangeNothingLeaveTheMakersPartAbsent) {
  for (const std::vector<std::string>& lines : std::vector<std::vector<std::string>>{
           {";MERIDAN_SUPPORT=true"},
           {";MERIDAN_SUPPORT =1"},
           {";MERIDAN_SUPPORT=0"},
           {";LINES_COUNT_SERVICE=0"},
           {";UNKNOWN_TAG=5"},
           {"M1109 S1 P1 V40"},
           {"M1120 T0 R1 Z1 E1"},
           {";FirstLayerShadow X0 Y0 X10 Y0"},
           {"G1 X10 Y10"},
           {""}}) {
    EXPECT_FALSE(Parse(lines).Meridan) << lines.front();
  }
}

TEST(HeaderTags, KeyValueTagsSetTheirFieldsAndIgnoreValuesThatDoNotParse) {
  const GCodeMetadata m = Parse({
      ";LINES_COUNT_SERVICE=7",
      ";TASK_TIME_MERIDAN_0=88",
      ";TASK_TIME_MERIDAN_1=+69",
      ";TASK_TIME_MERIDAN_2=49",
      ";TASK_TIME_MERIDAN_3=-35",
      ";MERIDAN_ACTIVE_SOPLO=3",
      ";MERIDAN_SOPLO1_TYPE=2",
      ";MERIDAN_SOPLO2_TYPE=4",
      ";MERIDAN_LAYER_HEIGHT= 0.2 ",
      ";MERIDAN_SUPPORT=1",
      ";MERIDAN_SOLUBLE=2",
      ";FIL_LENGTH_MERIDAN_0=3071.5",
      ";FIL_LENGTH_MERIDAN_1=120",
      ";LINES_COUNT_IMAGE=83",
      // Refused values leave what the earlier lines set.
      ";LINES_COUNT_SERVICE=7.5",
      ";TASK_TIME_MERIDAN_0=88s",
      ";MERIDAN_LAYER_HEIGHT=nan",
      ";FIL_LENGTH_MERIDAN_0=inf",
      ";MERIDAN_SUPPORT=yes",
  });
  ASSERT_TRUE(m.Meridan);
  const MeridanMetadata& r = *m.Meridan;
  EXPECT_EQ(r.ServiceLinesCount, 7);
  EXPECT_EQ(r.TaskTimeQuality, 88);
  EXPECT_EQ(r.TaskTimeStandard, 69);
  EXPECT_EQ(r.TaskTimeFast, 49);
  EXPECT_EQ(r.TaskTimeDraft, -35);
  EXPECT_EQ(r.ActiveNozzles.value, 3);
  EXPECT_FALSE(r.ActiveNozzles.UsesBothNozzles());
  EXPECT_EQ(r.Nozzle1Type.value, 2);
  EXPECT_EQ(r.Nozzle2Type.value, 4);
  EXPECT_EQ(r.LayerHeight, 0.2);
  EXPECT_TRUE(r.UsesSupport);
  EXPECT_FALSE(r.IsSoluble);
  EXPECT_EQ(r.FilamentLength1, 3071.5);
  EXPECT_EQ(r.FilamentLength2, 120);
  EXPECT_EQ(r.ImageLinesCount, 83);
}

TEST(HeaderTags, PauseLayersAreKeptOnceInOrderOfAppearance) {
  const GCodeMetadata m =
      Parse({";PAUSE_MERIDAN_LAYER=12", ";PAUSE_MERIDAN_LAYER=3", ";PAUSE_MERIDAN_LAYER=12", ";PAUSE_MERIDAN_LAYER=x"});
  ASSERT_TRUE(m.Meridan);
  EXPECT_EQ(m.Meridan->PauseLayers, (std::vector<std::int64_t>{12, 3}));
  EXPECT_TRUE(m.Meridan->HasPauseAtLayer(3));
  EXPECT_FALSE(m.Meridan->HasPauseAtLayer(4));
}

TEST(HeaderTags, FirstLayerShadowNeedsThreeOrMoreAlternatingPoints) {
  using Points = std::vector<geometry::Point2D>;
  const Points square = {{0, 0}, {10, 0}, {10, 10}};
  struct Case {
    std::string line;
    std::optional<Points> shadow;
  };
  for (const Case& c : std::vector<Case>{
           {";FirstLayerShadow X0 Y0 X10 Y0 X10 Y10", square},
           {";FirstLayerShadow x0 y0   x10\ty0 X10 Y10", square},
           {";FirstLayerShadow X-1.5 Y2e1 X3 Y4 X5 Y6 X7 Y8", Points{{-1.5, 20}, {3, 4}, {5, 6}, {7, 8}}},
           {";FirstLayerShadow X0 Y0 X10 Y0", std::nullopt},
           {";FirstLayerShadow Y0 X0 Y10 X0 Y10 X10", std::nullopt},
           {";FirstLayerShadow X0 Y0 X10 Y0 X10", std::nullopt},
           {";FirstLayerShadow X0 Y0 X10 Y0 X Y10", std::nullopt},
           {";FirstLayerShadow X0 Y0 X10 Y0 X10 Ynan", std::nullopt},
       }) {
    const GCodeMetadata m = Parse({c.line});
    if (c.shadow) {
      ASSERT_TRUE(m.Meridan) << c.line;
      EXPECT_EQ(m.Meridan->FirstLayerShadow, c.shadow) << c.line;
    } else {
      EXPECT_FALSE(m.Meridan) << c.line;
    }
  }
  // A later valid shadow replaces the earlier one; an invalid one leaves it.
  const GCodeMetadata m = Parse({";FirstLayerShadow X1 Y1 X2 Y2 X3 Y3", ";FirstLayerShadow X0 Y0 X10 Y0 X10 Y10",
                                 ";FirstLayerShadow X5 Y5"});
  ASSERT_TRUE(m.Meridan);
  EXPECT_EQ(m.Meridan->FirstLayerShadow, square);
}

TEST(HeaderTags, LineTypesAndStatisticsNeedEveryParameter) {
  const GCodeMetadata m = Parse({
      "M1109 S0 P1 V60 A2000 J5 I1",
      "m1109 S3 P1 V20.5 A2000 J5",
      "M1109 S1 P1 V60",            // taken, incomplete: nothing added
      "M1109 S1.5 P1 V60 A2000 J5",  // S is no integer
      ";M1120 T0 R1526 Z1525 E7 P0",
      "M1120 T1 R0 Z0 E0",  // a command, not the comment form
      ";  M1120 T1 R2 Z3",  // incomplete
      ";M1121 T0 S1 P572.5",
      ";M1121 T0 S1",
      "M1108 ; vase mode",
  });
  ASSERT_TRUE(m.Meridan);
  EXPECT_EQ(m.Meridan->LineSpeedMap,
            (std::vector<MeridanLineSpeed>{{0, 1, 60, 2000, 5}, {3, 1, 20.5, 2000, 5}}));
  EXPECT_EQ(m.Meridan->ToolStatistics, (std::vector<MeridanToolStatistics>{{0, 1526, 1525, 7}}));
  EXPECT_EQ(m.Meridan->PresetPrintTimes, (std::vector<MeridanPresetPrintTime>{{0, 1, 572.5}}));
  EXPECT_TRUE(m.Meridan->VaseMode);
  EXPECT_FALSE(m.Meridan->IsMeridanX2);
  EXPECT_FALSE(m.Meridan->CompatiblePrinters);
}

TEST(HeaderTags, TheX2MarkerIsTheExactLine) {
  EXPECT_TRUE(Parse({"  ;MERIDANX2\r"}).Meridan->IsMeridanX2);
  EXPECT_FALSE(Parse({";MERIDANX2 extra"}).Meridan);
}

TEST(HeaderTags, SlicerDetectionReadsTheGeneratedByLine) {
  EXPECT_EQ(detectSlicerProvider("  ; generated by PrusaSlicer 2.7.1 on 2024-01-01"), "PrusaSlicer");
  EXPECT_EQ(detectSlicerProvider("; generated by OrcaSlicer 2.0"), "OrcaSlicer");
  EXPECT_EQ(detectSlicerProvider(";generated by PrusaSlicer"), std::nullopt);
  EXPECT_EQ(detectSlicerProvider("; generated by SuperSlicer"), std::nullopt);
}

TEST(MetadataRecord, WritesTheKeysInOrderWithAbsentListsAsNull) {
  GCodeMetadata m;
  m.Provider = "Meridan";
  m.LinesTotal = 12;
  m.Checksum = "abc=";
  m.Meridan.emplace();
  m.Meridan->PauseLayers = std::vector<std::int64_t>{4};
  const common::Json j = m;
  EXPECT_EQ(common::JsonMarshal(j).value(),
            R"({"schema_version":9,"proivder":"Meridan","lines_total":12,"preview_path":"","meridan":{)"
            R"("service_lines_count":0,"task_time_quality":0,"task_time_standard":0,"task_time_fast":0,)"
            R"("task_time_draft":0,"compatible_printers":null,"is_meridan_x2":false,"is_complete":false,)"
            R"("active_nozzles":0,"nozzle_1_type":0,"nozzle_2_type":0,"layer_height":0,"uses_support":false,)"
            R"("is_soluble":false,"vase_mode":false,"filament_length_1":0,"filament_length_2":0,)"
            R"("first_layer_shadow":null,"pause_layers":[4],"image_lines_count":0,"tool_statistics":null,)"
            R"("preset_print_times":null,"line_speed_map":null},"checksum":"abc="})");
  EXPECT_EQ(j.get<GCodeMetadata>(), m);
  // Without the maker's part the member is left out; a record without a schema is none.
  EXPECT_FALSE(common::Json(GCodeMetadata{}).contains("meridan"));
  EXPECT_EQ(common::Json::parse(R"({"proivder":"Unknown"})").get<GCodeMetadata>().SchemaVersion, 0);
}

}  // namespace
}  // namespace varnod::modules::metadata_analyzer
