/*
 * Checks the DotStar frame byte by byte and then the way a chain sends it. The second test builds
 * a PrinterDotstar from a small configuration with two fake callbacks: one records the size and
 * the clock of each transfer, the other converts seconds at a made-up rate, so no microcontroller
 * is involved.
 */
#include "motionhost/internal/extras/dotstar/dotstar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dotstar {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DotstarFrame, StartFrameColourWordsEndFrame) {
  // Red alone sets the last byte of the first LED's word, FF 00 00 FF. The dark LED still sends
  // its leading FF.
  EXPECT_EQ(BuildDotstarData({{1, 0, 0, 0}, {0, 0, 0, 0}}),
            (Bytes{0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // White is not sent; blue, green, red after the brightness byte.
  EXPECT_EQ(BuildDotstarData({{0.2, 0.4, 0.6, 1}}), (Bytes{0, 0, 0, 0, 0xFF, 153, 102, 51, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(DotstarChain, SendsTheFrameInPiecesAndNothingForAnUnchangedChain) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto fc = configfile::BuildFileConfig("[dotstar d]\nchain_count: 5\n", "printer.cfg");
  ASSERT_TRUE(fc.has_value());
  auto fileconfig = std::make_shared<configfile::FileConfig>(std::move(*fc));
  configfile::ConfigWrapper config(&printer, fileconfig, nullptr, "printer");
  ASSERT_TRUE(printer.AddObject("gcode", gcode::GCodeDispatch::New(&printer)).has_value());
  // One entry per transfer: its number of bytes and its earliest clock. It is declared before the
  // chain, whose send callback refers to it.
  std::vector<std::pair<std::size_t, std::uint64_t>> sent;
  auto d = PrinterDotstar::New(
      config.GetSection("dotstar d"),
      [&](const Bytes& data, std::uint64_t minclock) { sent.emplace_back(data.size(), minclock); },
      [](double t) { return static_cast<std::uint64_t>(t * 1e6); });
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // All dark on purpose: the first update must be sent even though the colours are all zero. The
  // event "zelto:connect" is not raised here, so nothing went out earlier.
  const led::ColorList off(5, led::Color{0, 0, 0, 0});
  ASSERT_TRUE((*d)->UpdateLeds(off, 1.5).has_value());
  // Five LEDs need 4 × 7 = 28 bytes, hence 20 and 8, and 1.5 s at a million ticks per second is
  // clock 1500000 for both pieces.
  EXPECT_EQ(sent, (std::vector<std::pair<std::size_t, std::uint64_t>>{{20, 1500000}, {8, 1500000}}));
  // The same colours again add no transfer, although the print time differs from the first call.
  ASSERT_TRUE((*d)->UpdateLeds(off, std::nullopt).has_value());
  EXPECT_EQ(sent.size(), 2u);
  auto lit = off;
  // Changing only the last LED sends the whole frame once more, so the count rises by two pieces
  // and not by one.
  lit[4] = {1, 1, 1, 0};
  ASSERT_TRUE((*d)->UpdateLeds(lit, std::nullopt).has_value());
  EXPECT_EQ(sent.size(), 4u);
  // An update without a print time is sent with clock 0.
  EXPECT_EQ(sent.back().second, 0u);
}

}  // namespace
}  // namespace zelto::extras::dotstar
