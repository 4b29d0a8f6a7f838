/*
 * Checks PrinterFromJson against models written by hwdata::ToJson and against malformed input, and
 * the client's error when it has no port.
 */
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::hw_interaction {
namespace {

TEST(PrinterFromJson, EveryFactoryModelKeepsWhatTheTouchscreenReads) {
  for (const auto& [type, make] : hwdata::PrinterFactories()) {
    const hwdata::Printer original = make();
    const hwdata::Printer read = PrinterFromJson(hwdata::ToJson(original));
    EXPECT_EQ(read.Type, original.Type);
    EXPECT_EQ(read.PrintVolume.MaxX, original.PrintVolume.MaxX);
    EXPECT_EQ(read.PrintVolume.MaxY, original.PrintVolume.MaxY);
    EXPECT_EQ(read.Chamber.has_value(), original.Chamber.has_value());
    ASSERT_EQ(read.GetAllTools().size(), original.GetAllTools().size()) << type;
    // The ASSERT on the sizes has to come first, since this loop indexes both tool lists by the
    // original's count.
    for (int t = 0; t < static_cast<int>(original.GetAllTools().size()); ++t) {
      EXPECT_EQ(read.GetAllTools()[static_cast<std::size_t>(t)]->GetSectionName(),
                original.GetAllTools()[static_cast<std::size_t>(t)]->GetSectionName());
      EXPECT_EQ(read.GetFilamentControlSectionForTool(t), original.GetFilamentControlSectionForTool(t))
          << "type " << type << " tool " << t;
    }
  }
}

TEST(PrinterFromJson, MalformedPartsKeepTheirDefaults) {
  // Each member falls back alone: "x" and "wide" read 0 while max_y beside them keeps 200. The
  // null tool heads are no array, so none are added, and the numeric SectionName becomes an empty
  // string, which is what the lookup for tool 0 returns.
  const auto p = PrinterFromJson(common::Json::parse(
      R"({"printer_type": "x", "print_volume": {"max_x": "wide", "max_y": 200}, "toolheads": null,
          "filament_control": [{"LinkType": "tool", "LinkedId": 0, "SectionName": 5}]})"));
  EXPECT_EQ(p.Type, 0u);
  EXPECT_EQ(p.PrintVolume.MaxX, 0);
  EXPECT_EQ(p.PrintVolume.MaxY, 200);
  EXPECT_TRUE(p.Toolheads.empty());
  EXPECT_EQ(p.GetFilamentControlSectionForTool(0), std::make_pair(std::string(), false));
  // Valid JSON that is not an object returns the default printer before any member is looked at.
  for (const char* text : {"null", "[1, 2]", R"("printer")"}) {
    const auto none = PrinterFromJson(common::Json::parse(text));
    EXPECT_EQ(none.Type, 0u) << text;
    EXPECT_TRUE(none.Toolheads.empty()) << text;
  }
}

TEST(HwInteractionApiClient, AnUnresolvedClientReadsNoModel) {
  // The default port is 0, and the request's error passes through GetPrinterStaticData and
  // GetPrinter unchanged.
  auto got = HwInteractionApiClient{}.GetPrinter();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "port never got resolved");
}

}  // namespace
}  // namespace varnod::modules::hw_interaction
