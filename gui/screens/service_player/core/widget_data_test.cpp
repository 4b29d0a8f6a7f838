#include "gui/screens/service_player/core/widget_data.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace varnod::gui::screens::service_player {
namespace {

using common::Json;

Json Data(const char* text) { return Json::parse(text); }

TEST(WidgetReaders, ScalarsByKindOfValue) {
  const WidgetDataMap d = Data(R"({
    "int": 3, "float3": 3.0, "quarter": 0.25, "big": 2000000, "small": 0.00001, "neg": -2.7,
    "text": "12.5", "bad": "abc", "yes": true, "nul": null, "list": [1, "a"], "obj": {"k": 1},
    "huge": 1e300
  })");
  struct Row {
    const char* key;
    std::string text;
    double f;
    std::int64_t i;
  };
  const Row rows[] = {
      {"int", "3", 3, 3},
      {"float3", "3", 3, 3},
      {"quarter", "0.25", 0.25, 0},
      {"big", "2e+06", 2000000, 2000000},
      {"small", "1e-05", 0.00001, 0},
      {"neg", "-2.7", -2.7, -2},  // cut toward zero, not floor
      {"text", "12.5", 12.5, 0},  // a text is no integer
      {"bad", "abc", 0, 0},
      {"yes", "true", 0, 0},
      {"nul", "", 0, 0},
      {"missing", "", 0, 0},
      {"list", R"([1,"a"])", 0, 0},
      {"obj", R"({"k":1})", 0, 0},
      {"huge", "1e+300", 1e300, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(WidgetString(d, r.key), r.text);
    EXPECT_DOUBLE_EQ(WidgetFloat64(d, r.key), r.f);
    EXPECT_EQ(WidgetInt(d, r.key), r.i);
  }
  EXPECT_EQ(WidgetIntPointer(d, "missing"), std::nullopt);
  EXPECT_EQ(WidgetIntPointer(d, "nul"), std::nullopt);
  EXPECT_EQ(WidgetIntPointer(d, "bad"), std::optional<std::int64_t>(0));
  EXPECT_EQ(WidgetIntPointer(d, "neg"), std::optional<std::int64_t>(-2));
}

TEST(WidgetReaders, MissingOrNonObjectMapReadsAsEmpty) {
  for (const Json& m : {Json(), Json::array({1, 2}), Json("x")}) {
    const WidgetDataMap d(m);
    EXPECT_EQ(WidgetString(d, "title"), "");
    EXPECT_EQ(WidgetInt(d, "slot"), 0);
    EXPECT_TRUE(ParseTools(d).empty());
    EXPECT_TRUE(ParseToggleFields(d).empty());
    EXPECT_TRUE(ParseParamFields(d).empty());
    EXPECT_EQ(ParseListWidget(d), ListWidget{});
  }
}

TEST(WidgetReaders, DistanceWidgetSlotIsKeptToTwoSlots) {
  struct Row {
    const char* slot;
    std::int64_t want;
  };
  for (const Row& r : {Row{"5", 1}, Row{"-3", 0}, Row{"0.9", 0}, Row{"1", 1}, Row{"\"1\"", 0}}) {
    SCOPED_TRACE(r.slot);
    const WidgetDataMap d = Data((std::string(R"({"title":"Время","current_adjust":"4.5","slot":)") + r.slot + "}").c_str());
    EXPECT_EQ(ParseDistanceWidget(d), (DistanceWidget{"Время", 4.5, r.want}));
  }
}

TEST(WidgetReaders, ToolsAreDistinctSortedNumbers) {
  EXPECT_EQ(ParseTools(Data(R"({"tools":[2, 0, 2.9, "1", 1, null, -0.5]})")), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ParseTools(Data(R"({"tools":3})")).empty());
}

TEST(WidgetReaders, ToggleFieldsTakeLowercaseValueFirstAndTextsOnly) {
  const auto fields = ParseToggleFields(Data(R"({"fields":[
      {"title":"A","Value":"upper","value":"lower"},
      {"title":"B","Value":"only"},
      {"title":"C","Value":5},
      {"title":7,"value":"x"},
      "not an object", 3
  ]})"));
  EXPECT_EQ(fields, (std::vector<ToggleField>{{"A", "lower"}, {"B", "only"}, {"C", ""}, {"", "x"}}));
}

TEST(WidgetReaders, ListWidgetTrimsAndDropsEmptyIds) {
  EXPECT_EQ(ParseListWidget(Data(R"({"selected":["  a ", "", "b", 4, "\t"], "metaBtnId":" meta "})")),
            (ListWidget{{"a", "b"}, "meta"}));
  EXPECT_EQ(ParseListWidget(Data(R"({"selected":" one "})")), (ListWidget{{"one"}, ""}));
}

TEST(WidgetReaders, ParamFieldsTypedListWinsOverGenericOne) {
  ParamField typed{"tool_0", "Температура сопла 1", std::int32_t{200}, "°C", 0, 300, 5};
  const WidgetDataMap d(Data(R"({"fields":[{"id":"x","value":1}]})"), std::vector<ParamField>{typed});
  EXPECT_EQ(ParseParamFields(d), std::vector<ParamField>{typed});
}

TEST(WidgetReaders, ParamFieldsFromGenericObjects) {
  const auto fields = ParseParamFields(Data(R"({"fields":[
      {"id":"i","title":"I","value":5,"unit":"мм","min":0,"max":10.7,"step":2},
      {"id":"d","value":0.2},
      {"id":"d3","value":3.0},
      {"id":"s","value":"192.168.0.1","min":"x"},
      {"id":"b","value":true},
      {"id":"n","value":null},
      {"id":"none"},
      {"id":"wide","value":1e12,"min":-1e12},
      7
  ]})"));
  const std::vector<ParamField> want = {
      {"i", "I", std::int32_t{5}, "мм", 0, 10, 2},
      {"d", "", 0.2, "", std::nullopt, std::nullopt, 0},
      {"d3", "", 3.0, "", std::nullopt, std::nullopt, 0},
      {"s", "", std::string("192.168.0.1"), "", 0, std::nullopt, 0},
      {"wide", "", 1e12, "", std::numeric_limits<std::int32_t>::min(), std::nullopt, 0},
  };
  EXPECT_EQ(fields, want);
}

TEST(WidgetReaders, WidgetDataOfATypeSixLayoutCarriesItsTypedFields) {
  modules::services::Layout layout;
  layout.type = LayoutParamSelector;
  layout.param_fields = {{"opponent", "IP соперника", std::string("10.0.0.2"), "", std::nullopt, std::nullopt, 0}};
  EXPECT_EQ(ParseParamFields(WidgetDataOf(layout)), layout.param_fields);
  layout.type = LayoutList;
  EXPECT_FALSE(WidgetDataOf(layout).ParamFields.has_value());
}

TEST(ClampProgressTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double in, want;
  };
  for (const Row& r : {Row{std::nan(""), 0}, Row{inf, 0}, Row{-inf, 0}, Row{-5, 0}, Row{37.5, 37.5}, Row{150, 100}}) {
    EXPECT_EQ(ClampProgress(r.in), r.want) << r.in;
  }
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
