/*
 * Builds the complete configuration of each machine as an ordered list of text entries. A factory
 * checks the main board (the S3 checks its head instead), renders the tool head, which can fail,
 * and then adds catalogue texts and driver sections one after another; a chamber, if there is one,
 * comes last, and the list is joined with separators. The order of the calls is the order in the
 * text. The driver kind in Generation decides how drivers are rendered and what pin PE14 is used
 * for. Three machines share one helper for most of their entries.
 */
#include "server/core/configgen/factories.h"

#include <utility>
#include <vector>

#include "server/core/configgen/catalogue.h"
#include "server/core/configgen/records.h"
#include "server/core/configgen/toolhead.h"

namespace varnod::configgen {

namespace {

using Pins = std::vector<std::string>;

constexpr std::string_view kZVirtualEndstop = "virtual_pin:z_virtual_endstop";

// The pins every model switches off on a power loss and lists as shared: the heaters,
// the LED channels, the chamber heater and, with UART drivers, the drivers' supply
// (PE14 is the extruder driver's chip select under SPI).
Pins ListB(std::string_view driver_kind) {
  // The order is visible in the text: the power-loss line prints the pins just as they stand here,
  // with PE14 last.
  Pins b{"PD14", "PD3", "PA10", "PA9", "PA11", "PD9"};
  if (driver_kind != kTmc2130) b.push_back("PE14");
  return b;
}

// Must agree with ListB on when PE14 is the supply pin. The empty name under SPI goes with a
// toggles text that has no "DRIVERS" output.
std::string DriversPin(std::string_view driver_kind) { return driver_kind != kTmc2130 ? "PE14" : ""; }

// Keeps the order and does not drop repeats; `a` is a copy, so the constant pin lists are not
// changed.
Pins Concat(Pins a, const Pins& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Separators go only between entries: three entries get two, one entry gets none, and an empty
// list gives an empty text. An empty entry would leave two separators in a row, so an optional
// section has to be left out, not added as "".
std::string Join(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += kEntrySeparator;
    out += entries[i];
  }
  return out;
}

// A missing board fails like one with another connection. The comparison is exact, upper and lower
// case included. Each machine passes its own message.
common::Status CheckEthernet(const hwdata::Printer& printer, std::string_view message) {
  if (!printer.Motherboard || printer.Motherboard->GetCommunicationType() != hwdata::kCommunicationEthernet) {
    return common::Fail(kCannotConfigure, std::string(message));
  }
  return common::Ok();
}

// The pointer is borrowed from the printer and is null without heads. Callers need no check of
// their own: rendering a null head ends in the unsupported-head error, and a dynamic_cast of null
// stays null.
const hwdata::Toolhead* FirstHead(const hwdata::Printer& printer) {
  return printer.Toolheads.empty() ? nullptr : printer.Toolheads.front().get();
}

// ---- driver records -----------------------------------------------------------------------

const std::string kSharedExtruder = "extruder_stepper shared_extruder_stepper";

// One driver record; the columns follow the record table of the models. Every driver
// sits on the same UART pin with the same sense resistor.
TmcStepperData Rec(std::string name, std::string run_current, std::string cs_pin, std::string spi_bus,
                   std::string diag_pin, std::string sgt, std::string sgthrs, std::string select_pins,
                   std::string uart_address, std::string tmc2209_settings = "") {
  // A record holds the values for both driver kinds, SPI chip select and bus beside UART address
  // and select pin; the kind is applied only when the record is rendered. All columns are strings,
  // so two swapped arguments still compile.
  TmcStepperData r;
  r.Name = std::move(name);
  r.RunCurrent = std::move(run_current);
  r.CsPin = std::move(cs_pin);
  r.SpiBus = std::move(spi_bus);
  r.DiagPin = std::move(diag_pin);
  r.DriverSGT = std::move(sgt);
  r.DriverSGTHRS = std::move(sgthrs);
  r.SelectPins = std::move(select_pins);
  r.UartAddress = std::move(uart_address);
  r.Tmc2209Settings = std::move(tmc2209_settings);
  r.SenseResistor = "0.18";
  r.UartPin = "PB10";
  return r;
}

// The tuned chopper and CoolStep settings of the LC frame's X and Y drivers.
constexpr std::string_view kLcXYSettings =
    "interpolate: true\n"
    "driver_TOFF: 2\n"
    "driver_TBL: 1\n"
    "driver_HSTRT: 1\n"
    "driver_HEND: 3\n"
    "driver_PWM_FREQ: 2\n"
    "driver_PWM_OFS: 35\n"
    "driver_PWM_GRAD: 16\n"
    "driver_PWM_AUTOSCALE: true\n"
    "driver_PWM_AUTOGRAD: true\n"
    "driver_PWM_REG: 15\n"
    "driver_PWM_LIM: 4\n"
    "driver_IHOLDDELAY: 12\n"
    "coolstep_threshold: 27\n"
    "driver_SEMIN: 0\n"
    "driver_SEMAX: 4\n"
    "driver_SEUP: 3\n"
    "driver_SEDN: 2\n"
    "driver_SEIMIN: 1\n";

//                                 name           current  cs      spi      diag    sgt  sgthrs select  addr
TmcStepperData VkmX()     { return Rec("stepper_x",  "0.9", "",     "",      "PE15", "",  "107", "!PC3", "0"); }
// X and Y signal a stall on the same pin, PE15, which is why PE15 stands in each machine's list of
// shared pins.
TmcStepperData VkmY()     { return Rec("stepper_y",  "0.9", "",     "",      "PE15", "",  "107", "!PC3", "1"); }
// Seven drivers share the UART pin PB10, but a TMC2209 can only have address 0 to 3. The level of
// PC3 doubles that range: "!PC3" selects X (0), Y (1) and the extruder (3), "PC3" the four Z
// drivers (0 to 3). Two drivers with the same address and the same select pin would answer at
// once.
TmcStepperData VkmZ()     { return Rec("stepper_z",  "0.8", "",     "",      "",     "",  "",    "PC3",  "0"); }
TmcStepperData VkmZ1()    { return Rec("stepper_z1", "0.8", "",     "",      "",     "",  "",    "PC3",  "1"); }
TmcStepperData VkmZ2()    { return Rec("stepper_z2", "0.8", "",     "",      "",     "",  "",    "PC3",  "2"); }
TmcStepperData VkmZ3()    { return Rec("stepper_z3", "0.8", "",     "",      "",     "",  "",    "PC3",  "3"); }
TmcStepperData VkmE()     { return Rec(kSharedExtruder, "0.8", "",  "",      "",     "",  "",    "!PC3", "3"); }
TmcStepperData VkmProE()  { return Rec(kSharedExtruder, "0.6", "",  "",      "",     "",  "",    "!PC3", "3"); }
TmcStepperData LcX() { return Rec("stepper_x", "0.9", "", "", "PE15", "", "112", "!PC3", "0", std::string(kLcXYSettings)); }
TmcStepperData LcY() { return Rec("stepper_y", "0.9", "", "", "PE15", "", "112", "!PC3", "1", std::string(kLcXYSettings)); }
// The only Z driver of this frame, so its settings apply to all four motors.
TmcStepperData LcZ()      { return Rec("stepper_z",  "0.9", "",     "",      "",     "",  "",    "PC3",  "0"); }
TmcStepperData LcE()      { return Rec(kSharedExtruder, "0.4", "",  "",      "",     "",  "",    "!PC3", "3"); }
// Four drivers fit the four UART addresses (X 0, Y 1, Z 2, extruder 3), so the select column stays
// empty. These records also fill the SPI columns, with one chip select per driver from PE11 to
// PE14 on a common bus.
TmcStepperData KX()       { return Rec("stepper_x",  "0.9", "PE11", "spi2a", "PE15", "8", "117", "",     "0"); }
TmcStepperData KY()       { return Rec("stepper_y",  "0.9", "PE12", "spi2a", "PE15", "8", "117", "",     "1"); }
// Differs from KX only in the UART stall threshold, 112 instead of 117.
TmcStepperData KproX()    { return Rec("stepper_x",  "0.9", "PE11", "spi2a", "PE15", "8", "112", "",     "0"); }
TmcStepperData KproY()    { return Rec("stepper_y",  "0.9", "PE12", "spi2a", "PE15", "8", "112", "",     "1"); }
// The two stall thresholds work in opposite directions: a lower SGT makes a TMC2130 more
// sensitive, a lower SGTHRS makes a TMC2209 less so. Tune each column on its own kind of driver.
TmcStepperData S1X()      { return Rec("stepper_x",  "0.9", "PE11", "spi2a", "PE15", "3", "100", "",     "0"); }
TmcStepperData S1Y()      { return Rec("stepper_y",  "0.9", "PE12", "spi2a", "PE15", "3", "100", "",     "1"); }
TmcStepperData S3X()      { return Rec("stepper_x",  "0.9", "PE11", "spi2a", "PE15", "8", "115", "",     "0"); }
TmcStepperData S3Y()      { return Rec("stepper_y",  "0.9", "PE12", "spi2a", "PE15", "8", "115", "",     "1"); }
// Used by the K S2, the S1 and the S3; a change here reaches all three.
TmcStepperData Z()        { return Rec("stepper_z",  "0.9", "PE13", "spi2a", "",     "",  "",    "",     "2"); }
TmcStepperData KproZ()    { return Rec("stepper_z",  "1.0", "PE13", "spi2a", "",     "",  "",    "",     "2"); }
TmcStepperData E()        { return Rec(kSharedExtruder, "0.4", "PE14", "spi2a", "",  "",  "",    "",     "3"); }
// The section name carries the head's name, so the argument has to be the name built from the
// fixed UUID, the same one the head's own sections use.
TmcStepperData S3E(const std::string& toolhead) {
  return Rec("extruder_stepper shared_extruder_stepper_" + toolhead, "0.4", "PE14", "spi2a", "", "", "", "", "3");
}

// ---- entries -------------------------------------------------------------------------------------

// Collects a factory's entries in order.
class Entries {
 public:
  // Keeps a reference, so the Generation must outlive this object, including when KS2Entries
  // returns it by value. The caller's Generation does.
  explicit Entries(const Generation& gen) : gen_(gen) {}
  Entries& Add(std::string text) {
    list_.push_back(std::move(text));
    return *this;
  }
  // Lets the catalogue's constants be added without a conversion at each call. A plain string
  // literal would fit both overloads equally well and not compile.
  Entries& Add(std::string_view text) { return Add(std::string(text)); }
  // Renders at once, so each driver section is an entry of its own, placed where the call stands.
  Entries& Driver(const TmcStepperData& record) { return Add(CreateTmcStepper(record, gen_.driver_kind)); }
  std::string Joined() const { return Join(list_); }

 private:
  const Generation& gen_;
  std::vector<std::string> list_;
};

// The machine's own pins come first, then the ones common to all machines.
std::string DuplicatePins(const Pins& list_a, const Generation& gen) {
  return CreateDuplicatePinsOverride(Concat(list_a, ListB(gen.driver_kind)));
}
// Uses the same ListB as the shared pins. A pin switched off on a power loss is also named by the
// section that drives it, and the motion host refuses a pin named twice unless it is listed as
// shared.
std::string Powerloss(const Generation& gen) {
  return catalogue::Powerloss(PowerlossData{JoinPins(ListB(gen.driver_kind))});
}
std::string Toggles(const Generation& gen) { return catalogue::TogglesV6(TogglesV6Data{DriversPin(gen.driver_kind)}); }
std::string ZX1() { return catalogue::ZAxisX1(ZAxisX1Data{std::string(kZVirtualEndstop)}); }
std::string ZX4() { return catalogue::ZAxisX4(ZAxisX4Data{std::string(kZVirtualEndstop)}); }
// The factories with a load cell pass kListAVkm, which lists PB1 as shared; keep both in step when
// the pin changes.
std::string LoadCell() { return catalogue::LoadCellLc1(LoadCellData{"lc1", "PB1"}); }
std::string Chamber(std::string pin, std::string pullup) {
  return catalogue::GenericChamber(GenericChamberData{std::move(pin), std::move(pullup)});
}

// Pins beyond ListB that may be named in more than one section. PC13 is the opening sensor's pin
// in KS2Entries; the load-cell machines have no such sensor and leave it out.
const Pins kListAK{"PE9", "PE15", "PB1", "PC7", "PC13"};  // K S2, K PRO S2, K PRO S1
const Pins kListAVkm{"PE9", "PE15", "PB1", "PC7"};        // the VKM family

// The K S2 recipe, shared by the K PRO S2 and, up to the input shaper, by the S1.
struct KFrame {
  // A view, not a copy: it has to point to text that lives on, as the catalogue's constants do.
  std::string_view xy_axes;
  TmcStepperData x, y, z;
};

// Does not check the main board; each caller does that first. The head is rendered before the list
// is started, so an unsupported head returns its error at once. The list comes back unjoined,
// since the callers still add the bed mesh, the chamber or the fans behind the input shaper.
common::Result<Entries> KS2Entries(const hwdata::Printer& printer, const Generation& gen, const KFrame& frame) {
  const std::string toolhead = TRY(ToolheadToConfigSection(FirstHead(printer), printer.FilamentControl, gen));
  Entries e(gen);
  e.Add(DuplicatePins(kListAK, gen))
      .Add(catalogue::kPrinterCorexy)
      .Add(catalogue::kMcuUdpLink)
      .Add(Powerloss(gen))
      .Add(frame.xy_axes)
      .Driver(frame.x)
      .Driver(frame.y)
      .Add(ZX1())
      .Driver(frame.z)
      .Add(catalogue::ProbeOpeningSensor(OpeningSensorData{"PC13"}))
      .Add(toolhead)
      .Driver(E())
      .Add(catalogue::kHeaterBedPid)
      .Add(catalogue::kServiceSections)
      .Add(catalogue::kJobMotionCommands)
      .Add(catalogue::kRgbLed)
      .Add(Toggles(gen))
      .Add(catalogue::kForceMoveOn)
      .Add(catalogue::kInputShaperEmpty);
  return e;
}

}  // namespace

// Serves types 15 and 19. The board is checked before the head, so a machine with both wrong
// reports the board.
common::Result<std::string> CreateVKM_21(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "KM S2 doesn't support any connections except ethernet"));
  const std::string toolhead = TRY(ToolheadToConfigSection(FirstHead(printer), printer.FilamentControl, gen));
  Entries e(gen);
  e.Add(DuplicatePins(kListAVkm, gen))
      .Add(catalogue::kPrinterCorexy)
      .Add(catalogue::kMcuUdpLink)
      .Add(Powerloss(gen))
      .Add(catalogue::kXYAxes379)
      .Driver(VkmX())
      .Driver(VkmY())
      .Add(ZX4())
      .Driver(VkmZ())
      .Driver(VkmZ1())
      .Driver(VkmZ2())
      .Driver(VkmZ3())
      .Add(LoadCell())
      .Add(toolhead)
      .Driver(VkmE())
      .Add(catalogue::kBedMesh360)
      .Add(catalogue::kHeaterBedPid)
      .Add(catalogue::kServiceSections)
      .Add(catalogue::kJobMotionCommands)
      .Add(catalogue::kRgbLed)
      .Add(Toggles(gen))
      .Add(catalogue::kForceMoveOn)
      .Add(catalogue::kZTiltFour)
      .Add(catalogue::kInputShaperEmpty)
      .Add(catalogue::kProbeMuxLc1);
  // Takes the XL chamber text, as the VKM PRO does; the other machines use the plain one.
  if (printer.Chamber) e.Add(catalogue::GenericChamberXl(GenericChamberXlData{"PD9", "1400"}));
  return e.Joined();
}

// Has the entries of CreateVKM_21 with two differences: the power-loss section follows the load
// cell, and the extruder driver runs at 0.6 instead of 0.8. A change to the common entries has to
// be made in both.
common::Result<std::string> CreateVKM_PRO_21(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "KMPRO S2 doesn't support any connections except ethernet"));
  const std::string toolhead = TRY(ToolheadToConfigSection(FirstHead(printer), printer.FilamentControl, gen));
  Entries e(gen);
  e.Add(DuplicatePins(kListAVkm, gen))
      .Add(catalogue::kPrinterCorexy)
      .Add(catalogue::kMcuUdpLink)
      .Add(catalogue::kXYAxes379)
      .Driver(VkmX())
      .Driver(VkmY())
      .Add(ZX4())
      .Driver(VkmZ())
      .Driver(VkmZ1())
      .Driver(VkmZ2())
      .Driver(VkmZ3())
      .Add(LoadCell())
      .Add(Powerloss(gen))
      .Add(toolhead)
      .Driver(VkmProE())
      .Add(catalogue::kBedMesh360)
      .Add(catalogue::kHeaterBedPid)
      .Add(catalogue::kServiceSections)
      .Add(catalogue::kJobMotionCommands)
      .Add(catalogue::kRgbLed)
      .Add(Toggles(gen))
      .Add(catalogue::kForceMoveOn)
      .Add(catalogue::kZTiltFour)
      .Add(catalogue::kInputShaperEmpty)
      .Add(catalogue::kProbeMuxLc1);
  if (printer.Chamber) e.Add(catalogue::GenericChamberXl(GenericChamberXlData{"PD9", "1400"}));
  return e.Joined();
}

// Four Z motors but one Z driver section: the other three motors share its driver.
common::Result<std::string> CreateVK_PRO_21_LC(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "KPRO S2 LC doesn't support any connections except ethernet"));
  const std::string toolhead = TRY(ToolheadToConfigSection(FirstHead(printer), printer.FilamentControl, gen));
  Entries e(gen);
  // Uses the VKM family's shared pins and four-motor Z axis, but the axes and bed mesh of the
  // smaller frame. The probe mux and the mesh come before the force-move entry here, unlike in the
  // VKM recipes.
  e.Add(DuplicatePins(kListAVkm, gen))
      .Add(catalogue::kPrinterCorexy)
      .Add(catalogue::kMcuUdpLink)
      .Add(Powerloss(gen))
      .Add(catalogue::kXYAxes215)
      .Driver(LcX())
      .Driver(LcY())
      .Add(ZX4())
      .Driver(LcZ())
      .Add(LoadCell())
      .Add(toolhead)
      .Driver(LcE())
      .Add(catalogue::kHeaterBedPid)
      .Add(catalogue::kServiceSections)
      .Add(catalogue::kJobMotionCommands)
      .Add(catalogue::kRgbLed)
      .Add(Toggles(gen))
      .Add(catalogue::kProbeMuxLc1)
      .Add(catalogue::kBedMesh195)
      .Add(catalogue::kForceMoveOn)
      .Add(catalogue::kInputShaperEmpty);
  if (printer.Chamber) e.Add(Chamber("PD9", "1400"));
  return e.Joined();
}

common::Result<std::string> CreateK_S2(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "K S2 doesn't support any connections except ethener"));
  // The inverted axes text is used by this machine only. TRY passes on a head error before the
  // mesh is added.
  Entries e = TRY(KS2Entries(printer, gen, KFrame{catalogue::kXYAxes215Inverted, KX(), KY(), Z()}));
  e.Add(catalogue::kBedMesh195);
  if (printer.Chamber) e.Add(Chamber("PD9", "1400"));
  return e.Joined();
}

common::Result<std::string> CreateKPRO_S2(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "KPRO S2 doesn't support any connections except ethener"));
  // Compared with the K S2: axes not inverted, UART stall threshold 112 instead of 117, and Z
  // current 1.0 instead of 0.9.
  Entries e = TRY(KS2Entries(printer, gen, KFrame{catalogue::kXYAxes215, KproX(), KproY(), KproZ()}));
  e.Add(catalogue::kBedMesh195);
  if (printer.Chamber) e.Add(Chamber("PD9", "1400"));
  return e.Joined();
}

// No bed mesh; without a chamber the chamber's fans are still there, on their own pins.
common::Result<std::string> CreateKPRO_S1(const hwdata::Printer& printer, const Generation& gen) {
  RETURN_IF_ERROR(CheckEthernet(printer, "S1 doesn't support any connections except ethener"));
  // Has the axes of the K PRO S2, but its own stall thresholds (3 and 100) and the 0.9 Z driver.
  Entries e = TRY(KS2Entries(printer, gen, KFrame{catalogue::kXYAxes215, S1X(), S1Y(), Z()}));
  // Exactly one of the two entries is added. Both define the intake fan, so adding both would
  // define it twice.
  if (printer.Chamber) {
    e.Add(Chamber("PD9", "1400"));
  } else {
    e.Add(catalogue::kChamberFansOnly);
  }
  return e.Joined();
}

// The main board is not checked. The head's UUID is fixed for this model; the text names
// the head and its tools by it whatever UUID the model holds.
common::Result<std::string> CreateKPRO_S3_1(const hwdata::Printer& printer, const Generation& gen) {
  // No head and a head of another class both give null here and end in the same error.
  const auto* can = dynamic_cast<const hwdata::JetSwitchOverCanbus*>(FirstHead(printer));
  if (can == nullptr) return common::Fail(UnsupportedToolheadError());
  hwdata::JetSwitchOverCanbus head = *can;  // a copy: generating never writes the shared model
  head.SetCanUuid(std::string(kKproS3CanUuid));
  // Read after the UUID is set, because the name is built from it: "toolhead_e3add69cad70". The
  // shared pins and the extruder driver's section use it below.
  const std::string toolhead_mcu = head.GetZeltoName();

  // PB4 sits on the head's own controller and needs its name as a prefix; the other pins belong to
  // the main board. PA3 is the opening sensor's pin on this machine, in the place PC13 has on the
  // K models.
  const Pins list_a{"PB10", "PE9", "PE0", "PE7",  "PE1", "PE8", "PD14",
                    "PA10", "PD6", "PD7", "PE15", "PB1", "PA3", toolhead_mcu + ":PB4"};
  // Renders the local copy. Passing the printer's own head would name the tools by the UUID in the
  // model, which would no longer match the names above.
  const std::string toolhead = TRY(ToolheadToConfigSection(&head, printer.FilamentControl, gen));
  Entries e(gen);
  e.Add(DuplicatePins(list_a, gen))
      .Add(catalogue::kPrinterCorexy)
      .Add(catalogue::kMcuUdpLink)
      .Add(Powerloss(gen))
      .Add(catalogue::kXYAxes215Slow)
      .Driver(S3X())
      .Driver(S3Y())
      .Add(ZX1())
      .Driver(Z())
      .Add(catalogue::ProbeOpeningSensor(OpeningSensorData{"PA3"}))
      .Add(toolhead)
      .Driver(S3E(toolhead_mcu))
      .Add(catalogue::kHeaterBedPid)
      .Add(catalogue::kServiceSections)
      .Add(catalogue::kJobMotionCommands)
      .Add(catalogue::kRgbLed)
      .Add(Toggles(gen))
      .Add(catalogue::kForceMoveOn)
      .Add(catalogue::kInputShaperEmpty);
  // This machine's chamber heater is on PD12 with a pull-up of 1000, not on PD9 with 1400.
  if (printer.Chamber) e.Add(Chamber("PD12", "1000"));
  return e.Joined();
}

}  // namespace varnod::configgen
