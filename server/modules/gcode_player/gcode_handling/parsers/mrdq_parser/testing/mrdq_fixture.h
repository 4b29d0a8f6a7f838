// The slicer dialect's test fixture: the plain fixture's recording printer, settings
// store and clock, with the process's profile caches filled for every tool and a
// dialect library on live views of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"

namespace varnod::modules::gcode_handling::mrdq::testing {

// A material with a distinct value in every field the dialect reads.
inline MaterialProfile TestMaterial() {
  MaterialProfile p;
  p.Name = "PETG";
  p.ExtruderTemp = 240;
  p.FlExtruderTemp = 245;
  p.TableTemp = 80;
  p.FlTableTemp = 85;
  p.ExtractMaterialTemp = 230;
  p.ChamberTemp = 40;
  p.RadiatorMaxTemp = 52;
  p.IdleTemp = 170;
  p.FanModelCoolingPrc = 40;
  p.FanInflowPrc = 20;
  p.FanCirculationPrc = 30;
  p.MinLayerTime = 10;
  p.FlowMultiplier = 98;
  p.RetractionLength = 0.5;
  p.UnretractionLength = 0.4;
  p.RetractionSpeed = 40;
  p.FilamentPushOnClearLength = 6;
  p.FilamentReturnLength = 2;
  p.ZHopMm = 0.3;
  p.PressureAdvance = 0.04;
  p.BridgeSpeed = 10;
  p.BridgeFanPrc = 50;
  return p;
}

// Perimeter 120, loop 90, support 60, travel 250, infill 150 mm/s.
inline speed_profiles::SpeedProfileShort TestSpeeds() { return {120, 90, 60, 250, 150}; }

class MrdqTest : public recording::LibTest {
 protected:
  explicit MrdqTest(hwdata::Printer model = recording::SimplePrinter()) : LibTest(std::move(model)) {
    material_profiles::cacher::MaterialCache().Clear();
    for (std::size_t tool = 0; tool < printer_model.GetAllTools().size(); ++tool) {
      SetMaterial(static_cast<std::uint8_t>(tool), TestMaterial());
      SetSpeeds(static_cast<std::uint8_t>(tool), TestSpeeds());
    }
    MakeMrdq();
  }

  void MakeMrdq() {
    mrdq = std::make_shared<MrdqActionsLib>(lib);
    OnNewLibrary();
  }
  // What a derived fixture builds on the library.
  virtual void OnNewLibrary() {}
  // Rebuilds the printer (with `state`), the plain library and the dialect's library.
  void WithState(recording::PrinterState state, std::function<void(const std::string&)> sink = {}) {
    printer = std::make_unique<recording::RecordingPrinter>(std::move(state), std::move(sink));
    lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
    MakeMrdq();
  }
  recording::PrinterState State() const { return recording::DefaultState(printer_model); }

  static void SetMaterial(std::uint8_t tool, const MaterialProfile& p) {
    material_profiles::cacher::MaterialCache().NotifyChanged(tool, p);
  }
  static void SetSpeeds(std::uint8_t tool, const speed_profiles::SpeedProfileShort& s) {
    speed_profiles::cacher::SpeedCache().NotifyChanged(tool, s);
  }
  // Changes one field of a tool's material in the cache.
  template <typename F>
  static void ChangeMaterial(std::uint8_t tool, F change) {
    MaterialProfile p = *material_profiles::cacher::MaterialCache().GetToolProfile(tool);
    change(p);
    SetMaterial(tool, p);
  }
  // A view that holds no profile at all.
  static MaterialProfilesClient NoMaterials() { return MaterialProfilesClient{}.Snapshot(0); }
  static SpeedProfilesClient NoSpeeds() { return SpeedProfilesClient{}.Snapshot(0); }

  std::shared_ptr<MrdqActionsLib> mrdq;
};

// A jet-switch head with two tools, each with its cleaner, and a chamber.
class TwoToolTest : public MrdqTest {
 protected:
  TwoToolTest() : MrdqTest(recording::JetSwitchPrinter(12)) {}
};

// The dialect's parser on the fixture's library; job lines are played as the playback
// plays them.
class MrdqParserTest : public MrdqTest {
 protected:
  explicit MrdqParserTest(hwdata::Printer model = recording::SimplePrinter()) : MrdqTest(std::move(model)) {
    OnNewLibrary();
  }
  void OnNewLibrary() override { parser = std::make_unique<MRDQParser>(CreateMRDQParserTable(printer_model), mrdq); }

  // Plays the lines and gives what the printer received; the first line that fails
  // ends the play.
  recording::Events Play(std::initializer_list<std::string_view> lines) {
    printer->ClearEvents();
    for (std::string_view line : lines) {
      last = ToDeQueue(parser->CommandToActions(line)).Play(lib.get());
      if (!last) break;
    }
    return printer->Events();
  }

  std::unique_ptr<MRDQParser> parser;
};

class TwoToolParserTest : public MrdqParserTest {
 protected:
  TwoToolParserTest() : MrdqParserTest(recording::JetSwitchPrinter(12)) {}
};

}  // namespace varnod::modules::gcode_handling::mrdq::testing
