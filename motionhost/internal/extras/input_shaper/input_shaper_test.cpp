/*
 * Builds one axis shaper from an in-memory section at 50 Hz, disables it, feeds it a parsed
 * command for 60 Hz and enables it again, then checks which pulses are in force. The printer,
 * reactor and dispatcher are there because the config wrapper and the command object are built
 * from them.
 */
#include "motionhost/internal/extras/input_shaper/input_shaper.h"

#include <gtest/gtest.h>

#include <string>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::input_shaper {
namespace {

// A SET_INPUT_SHAPER while an axis is disabled (as during a resonance test, or after a
// refused pulse set) is what the axis runs once shaping is enabled again.
TEST(AxisInputShaper, TheLastCommandWinsOverSavedPulses) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto gcode = gcode::GCodeDispatch::New(&printer);
  auto fc = configfile::BuildFileConfig("[input_shaper]\nshaper_freq_x: 50\n", "printer.cfg");
  ASSERT_TRUE(fc.has_value());
  configfile::ConfigWrapper config(&printer, std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                   "input_shaper");
  auto axis = AxisInputShaper::New("x", config);
  ASSERT_TRUE(axis.has_value()) << axis.error().Message();
  // A copy, so the update below can't alter the pulses it is compared with.
  const auto at50 = axis->GetShaper();
  ASSERT_EQ(at50.A.size(), 3u);

  axis->DisableShaping();
  EXPECT_FALSE(axis->IsEnabled());
  // The command is parsed and its parameters read by hand, as the dispatcher doesn't run it here.
  auto parsed = gcode::ParseLine("SET_INPUT_SHAPER SHAPER_FREQ_X=60");
  gcode::GCodeCommand gcmd(gcode.get(), parsed.command, parsed.commandline, parsed.params, false);
  ASSERT_TRUE(gcmd.ReadExtendedParams().has_value());
  ASSERT_TRUE(axis->Update(gcmd).has_value());
  axis->EnableShaping();

  // Neither the section nor the command names a type or a damping ratio, so mzv and 0.1 must
  // survive the update.
  const auto want = **shaper_defs::InitShaper("mzv", 60., 0.1);
  EXPECT_EQ(axis->GetShaper().T, want.T);
  EXPECT_NE(axis->GetShaper().T, at50.T);
  EXPECT_EQ(axis->GetParams().GetShaperFreq(), 60.);
}

}  // namespace
}  // namespace zelto::extras::input_shaper
