/*
 * Starts small configurations with two load-cell probe sections and checks which probe answers as
 * "probe". The board tests cover selection by CHANGE_PROBE, the splitting of the name list with
 * its load errors, and duplicate names. The last test builds its own harness, because calculator
 * mode is chosen by a start argument.
 */
#include "motionhost/internal/extras/load_cell_probe_mux/load_cell_probe_mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"

namespace zelto::load_cell_probe_mux {
namespace {

// The leading newline lets sections be joined directly; the pin is a parameter so that two probes
// need not share one.
std::string Probe(const std::string& name, const std::string& pin) {
  return "\n[load_cell_probe " + name + "]\nsensor_type: dlc\nsensor_pin: " + pin +
         "\ncounts_per_gram: 2\nreference_tare_counts: 0\nz_offset: 0\n";
}
// The sections always come in the order lc1, lc2. Tests that list lc2 first therefore show that
// the list, not the section order, decides the selection.
const std::string kTwo = Probe("lc1", "PB5") + Probe("lc2", "PB6");

class MuxTest : public trigger_analog::testing::BoardFixture {};

TEST_F(MuxTest, TheFirstListedProbeIsSelectedAndChangeProbePicksAnother) {
  Run(kTwo + "\n[load_cell_probe_mux]\nprobes: lc1, lc2\n", [&] {
    auto mux = printer().LookupAs<LoadCellPrinterProbeMux>("probe");
    ASSERT_TRUE(mux) << "the multiplexer is the probe";
    EXPECT_EQ(mux->CurrentName(), "lc1");
    EXPECT_EQ(*mux->GetStatus(0).Find("name"), value::Value("lc1"));
    EXPECT_EQ(log().Count("as the default probe"), 0) << "the named probes leave \"probe\" alone";

    // The empty result means the command did not fail; the refusal appears only in the output. A
    // missing PROBE parameter further down is a real command error.
    EXPECT_EQ(Gcode("CHANGE_PROBE PROBE=LC1"), "");
    EXPECT_THAT(TakeOutput(), ::testing::ElementsAre("// No such probe found!\n// Available probes: lc1,lc2"));
    EXPECT_EQ(mux->CurrentName(), "lc1") << "names are matched exactly";
    EXPECT_EQ(Gcode("CHANGE_PROBE PROBE=lc2"), "");
    EXPECT_EQ(*mux->GetStatus(0).Find("name"), value::Value("lc2"));
    EXPECT_EQ(Gcode("CHANGE_PROBE"), "Error on 'CHANGE_PROBE': missing PROBE");
    EXPECT_EQ(mux->DeferredUnavailableReason(), "the toolhead does not expose any Z steppers") << "the current probe's";
  });
}

// Without a blank after the comma, "lc1,lc2" stays one name and the lookup fails on the whole
// text. An empty value gives one empty name, hence the trailing blank in the expected message.
TEST_F(MuxTest, ListedNamesAreSplitAtACommaAndOneBlankOnly) {
  const struct {
    std::string section;
    std::string error;
  } cases[] = {
      {"[load_cell_probe_mux]\nprobes: lc1,lc2\n", "Unknown config object 'load_cell_probe lc1,lc2'"},
      {"[load_cell_probe_mux]\nprobes:\n", "Unknown config object 'load_cell_probe '"},
      {"[load_cell_probe_mux]\n", "Option 'probes' in section 'load_cell_probe_mux' must be specified"},
      {"[load_cell_probe_mux]\nprobes: lc3\n", "Unknown config object 'load_cell_probe lc3'"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(kTwo + "\n" + c.section), c.error) << c.section;
}

// The name list keeps both entries, which the message shows, while the map keeps one. The section
// lc1 exists but is not listed, so it cannot be selected.
TEST_F(MuxTest, ANameListedTwiceIsOneProbe) {
  Run(kTwo + "\n[load_cell_probe_mux]\nprobes: lc2, lc2\n", [&] {
    auto mux = printer().LookupAs<LoadCellPrinterProbeMux>("probe");
    ASSERT_TRUE(mux);
    EXPECT_EQ(mux->CurrentName(), "lc2");
    EXPECT_EQ(Gcode("CHANGE_PROBE PROBE=lc1"), "");
    EXPECT_THAT(TakeOutput(), ::testing::ElementsAre("// No such probe found!\n// Available probes: lc2,lc2"));
  });
}

// In the print-time calculator the probe sections hold simulated probes, and the
// multiplexer serves them the same way.
TEST(MuxCalculatorTest, TheMultiplexerServesTheCalculatorsSimulatedProbes) {
  const std::string dir = e2e::MakeTempDir();
  {
    value::Map args{{"time_calculator", true}};
    e2e::ToolheadHarness h(dir,
                           "[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n" + kTwo +
                               "\n[load_cell_probe_mux]\nprobes: lc2, lc1\n",
                           args);
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(&h.printer()).has_value());
    std::string name, state;
    h.Run([&] {
      state = h.printer().GetStateMessage().first;
      auto mux = h.printer().LookupAs<LoadCellPrinterProbeMux>("probe");
      // Without a multiplexer the name stays empty, so the check after the run fails and prints
      // the printer's state message.
      if (!mux) return;
      name = mux->GetStatus(0).Find("name")->AsText();
      EXPECT_EQ(mux->DeferredUnavailableReason(), "simulated probe");
      EXPECT_EQ(mux->GetDeferredContext(), nullptr);
    });
    EXPECT_EQ(name, "lc2") << state;
  }
  // The harness went out of scope with the inner block, so it is destroyed before its directory is
  // removed.
  e2e::RemoveDir(dir);
}

}  // namespace
}  // namespace zelto::load_cell_probe_mux
