// The printer hardware model: what machine the server drives.
//
// A Printer holds its type and main board, its tool heads with their tools, chamber and
// heater bed, fixed positions, print volume, filament-control entries and cleaners linked
// to tools or heads, bed heat-up coefficients and the hardware revisions. It is built once
// at start-up by the printer factory and read-only afterwards; the one change later is
// SetCanUuid on a CAN head, made by the configuration generator before any module runs.
//
// A global tool number counts the tools of all heads from 0, in head order and within a
// head in the head's own order. Copies of a Printer share the heads and the main board.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/geometry/points.h"

namespace varnod::hwdata {

using geometry::Point2D;
using geometry::Point3D;

using PrinterType = std::uint32_t;
using CommunicationType = std::string;
using CommunicationParams = std::map<std::string, std::string>;

inline constexpr char kCommunicationEthernet[] = "Ethernet";
inline constexpr char kCommunicationSerial[] = "Serial";

// How a cleaner or a filament-control entry names what it serves.
using ObjectLinkType = std::string;
inline constexpr char kLinkTool[] = "tool";     // LinkedId is a global tool number
inline constexpr char kLinkToolhead[] = "th";   // LinkedId is a tool-head index

using FilamentControlVariant = std::string;
inline constexpr char kMagneticEncoder[] = "magnetic_encoder";
inline constexpr char kOpticalEncoder[] = "optical_encoder";

// ---- heater types ----------------------------------------------------------------

// The temperature sensor of a tool heater.
class HeaterType {
 public:
  HeaterType() = default;
  explicit HeaterType(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // [minimum, maximum] offered to the user, in °C.
  std::array<int, 2> ToUserSpaceLimits() const;
  std::string ToUserSpaceName() const;
  int PidCalibrationTarget() const;

  auto operator<=>(const HeaterType&) const = default;

 private:
  std::string value_;
};

inline const HeaterType kHeaterPT500{"PT500"};
inline const HeaterType kHeaterPT1000{"PT1000"};
inline const HeaterType kHeaterNone{"NONE"};

// The range a heater's temperature must stay in; the heater-sensor watchdog stops the
// printer outside it.
const std::map<HeaterType, std::array<int, 2>>& HeaterWorkingLimits();

// ---- boards --------------------------------------------------------------------

class MainBoard {
 public:
  virtual ~MainBoard() = default;
  virtual CommunicationParams GetCommunicationParams() const = 0;
  virtual CommunicationType GetCommunicationType() const = 0;
  virtual void SetCommunicationParams(CommunicationParams params) = 0;
  virtual common::Json ToJson() const = 0;
};

class MbV5 : public MainBoard {
 public:
  explicit MbV5(CommunicationType comm_type = kCommunicationEthernet)
      : commType_(std::move(comm_type)) {}
  CommunicationParams GetCommunicationParams() const override { return params_; }
  CommunicationType GetCommunicationType() const override { return commType_; }
  void SetCommunicationParams(CommunicationParams params) override { params_ = std::move(params); }
  common::Json ToJson() const override { return common::Json::object(); }

 private:
  CommunicationParams params_;
  CommunicationType commType_;
};

class MbV6 : public MainBoard {
 public:
  CommunicationParams GetCommunicationParams() const override { return params_; }
  CommunicationType GetCommunicationType() const override { return kCommunicationSerial; }
  void SetCommunicationParams(CommunicationParams params) override { params_ = std::move(params); }
  common::Json ToJson() const override { return common::Json::object(); }

 private:
  CommunicationParams params_;
};

// ---- tools -------------------------------------------------------------------

class HeaterTool {
 public:
  virtual ~HeaterTool() = default;
  virtual Point2D GetDefaultOffset() const = 0;
  virtual std::string GetName() const = 0;
  // "extruder <name>"
  virtual std::string GetSectionName() const = 0;
  virtual common::Json ToJson() const = 0;
};

using HeaterToolPtr = std::shared_ptr<const HeaterTool>;

// The fields both tool records have.
struct ToolData {
  std::string ZeltoName;
  Point2D DefaultOffset;
};

class SimpleTool : public HeaterTool, public ToolData {
 public:
  SimpleTool() = default;
  SimpleTool(std::string name, Point2D offset) : ToolData{std::move(name), offset} {}
  Point2D GetDefaultOffset() const override { return DefaultOffset; }
  std::string GetName() const override { return ZeltoName; }
  std::string GetSectionName() const override { return "extruder " + ZeltoName; }
  common::Json ToJson() const override;
  void SetName(std::string name) { ZeltoName = std::move(name); }
};

class JetSwitchTool : public HeaterTool, public ToolData {
 public:
  JetSwitchTool() = default;
  JetSwitchTool(std::string name, Point2D offset) : ToolData{std::move(name), offset} {}
  Point2D GetDefaultOffset() const override { return DefaultOffset; }
  std::string GetName() const override { return ZeltoName; }
  std::string GetSectionName() const override { return "extruder " + ZeltoName; }
  common::Json ToJson() const override;
  void SetName(std::string name) { ZeltoName = std::move(name); }
};

// ---- Z homing methods ----------------------------------------------------------

class ZHomingMethod {
 public:
  virtual ~ZHomingMethod() = default;
  virtual std::string GetName() const = 0;
  virtual Point3D GetProbingPosition() const = 0;
  virtual std::string GetSectionName() const = 0;
  virtual common::Json ToJson() const = 0;
};

using ZHomingMethodPtr = std::shared_ptr<const ZHomingMethod>;

class Probe : public ZHomingMethod {
 public:
  std::string GetName() const override { return "PROBE"; }
  Point3D GetProbingPosition() const override { return {100, 190, 10}; }
  std::string GetSectionName() const override { return "probe"; }
  common::Json ToJson() const override { return common::Json::object(); }
};

class LoadCell : public ZHomingMethod {
 public:
  LoadCell() = default;
  explicit LoadCell(std::string name) : Name(std::move(name)) {}
  std::string GetName() const override { return Name; }
  Point3D GetProbingPosition() const override { return {10, 10, 10}; }
  std::string GetSectionName() const override { return "load_cell_probe " + Name; }
  common::Json ToJson() const override { return common::Json{{"Name", Name}}; }

  std::string Name;
};

// A load cell on the K PRO head; homes exactly like a load cell, and code that asks
// for the homing kind treats it as one.
class LoadCellOnKPro : public LoadCell {
 public:
  using LoadCell::LoadCell;
};

// ---- tool heads ------------------------------------------------------------------

struct PinkyProperties {
  Point2D Center;
  Point3D Size;
  bool operator==(const PinkyProperties&) const = default;
};

class Toolhead {
 public:
  virtual ~Toolhead() = default;
  virtual double GetExtruderRotationDistance() const = 0;
  virtual unsigned GetID() const = 0;
  virtual std::string GetZeltoName() const = 0;
  // The tool at `index`, or null.
  virtual HeaterToolPtr GetTool(unsigned index) const = 0;
  virtual std::vector<HeaterToolPtr> GetTools() const = 0;
  virtual ZHomingMethodPtr GetZHomingMethod() const = 0;
  // The head's own fields as JSON.
  virtual common::Json ToJson() const = 0;
};

using ToolheadPtr = std::shared_ptr<Toolhead>;

// A head whose tools share one extruder stepper.
class ISharedExtruderStepper {
 public:
  virtual ~ISharedExtruderStepper() = default;
  virtual std::string GetSharedExtruderName() const = 0;
};

// A head that switches between two nozzles.
class IJetSwitch {
 public:
  virtual ~IJetSwitch() = default;
  virtual std::string GetPwrPinName() const = 0;
  virtual std::string GetSharedExtruderName() const = 0;
  virtual std::string GetSwPinName() const = 0;
};

// A head that carries the XY offset calibration target.
class ToolheadWithCalibrationPinky {
 public:
  virtual ~ToolheadWithCalibrationPinky() = default;
  virtual PinkyProperties GetPinkyProps() const = 0;
};

class SimpleToolhead : public Toolhead, public ISharedExtruderStepper {
 public:
  double GetExtruderRotationDistance() const override;
  unsigned GetID() const override { return 0; }
  std::string GetZeltoName() const override { return ""; }
  HeaterToolPtr GetTool(unsigned index) const override;
  std::vector<HeaterToolPtr> GetTools() const override;
  ZHomingMethodPtr GetZHomingMethod() const override { return ZHomingMethod; }
  std::string GetSharedExtruderName() const override { return "shared_extruder_stepper"; }
  common::Json ToJson() const override;

  SimpleTool Tool;
  ZHomingMethodPtr ZHomingMethod;
  bool IsInvertedExtrusion = false;
};

class JetSwitch : public Toolhead,
                  public IJetSwitch,
                  public ISharedExtruderStepper,
                  public ToolheadWithCalibrationPinky {
 public:
  double GetExtruderRotationDistance() const override;
  unsigned GetID() const override { return 0; }
  std::string GetZeltoName() const override { return ""; }
  // Copies of the tools.
  HeaterToolPtr GetTool(unsigned index) const override;
  std::vector<HeaterToolPtr> GetTools() const override;
  ZHomingMethodPtr GetZHomingMethod() const override { return ZHomingMethod; }
  std::string GetSharedExtruderName() const override { return "shared_extruder_stepper"; }
  std::string GetPwrPinName() const override { return "TH0_PWR"; }
  std::string GetSwPinName() const override { return "TH0_SW"; }
  PinkyProperties GetPinkyProps() const override { return PinkyProps; }
  common::Json ToJson() const override;

  std::vector<JetSwitchTool> Tools;
  ZHomingMethodPtr ZHomingMethod;
  bool IsInvertedExtrusion = false;
  PinkyProperties PinkyProps;
};

// A switch head reached over CAN; its object and tool names carry its CAN UUID.
class JetSwitchOverCanbus : public JetSwitch {
 public:
  std::string GetZeltoName() const override { return "toolhead_" + CanUuid; }
  std::string GetSharedExtruderName() const override {
    return "shared_extruder_stepper_toolhead_" + CanUuid;
  }
  // Stores the UUID and renames every tool i to "tool_<uuid>_<i>".
  void SetCanUuid(const std::string& uuid);
  const std::string& GetCanUuid() const { return CanUuid; }
  common::Json ToJson() const override;

  std::string CanUuid;
};

std::shared_ptr<SimpleToolhead> CreateSingleToolToolhead(ZHomingMethodPtr method,
                                                         bool inverted_extrusion);
std::shared_ptr<JetSwitch> CreateJetSwitchToolhead(ZHomingMethodPtr method,
                                                   bool inverted_extrusion);
std::shared_ptr<JetSwitchOverCanbus> CreateCanJetSwitchToolhead(const std::string& can_uuid,
                                                                ZHomingMethodPtr method,
                                                                bool inverted_extrusion);

// ---- the printer -----------------------------------------------------------------

struct Chamber {
  double MaxTemp = 0;  // °C
};

struct HeaterBed {};

struct PrintVolume {
  double MaxX = 0;
  double MaxY = 0;
  double MaxZ = 0;
};

// Z positions of the bed.
struct CommonBedPositions {
  double Top = 0;
  double Middle = 0;
  double Transport = 0;
  double Bottom = 0;
};

// A nozzle cleaning station.
struct Cleaner {
  Point2D Position;
  ObjectLinkType LinkType;
  int LinkedId = 0;
  bool operator==(const Cleaner&) const = default;
};

// A filament sensor or encoder.
struct FilamentControl {
  ObjectLinkType LinkType;
  int LinkedId = 0;
  std::string SectionName;  // the motion-host section that serves it
  FilamentControlVariant Variant;
  std::string SensorPin;
  std::string EncoderPin;
  bool operator==(const FilamentControl&) const = default;
};

// The six hardware revisions the controller reports.
struct HardwareConfig {
  std::uint8_t PrintHeadRevision = 0;
  std::uint8_t XYRevision = 0;
  std::uint8_t BedRevision = 0;
  std::uint8_t ElectronicsRevision = 0;
  std::uint8_t AssemblyRevision = 0;
  std::uint8_t DryerRevision = 0;

  // The revisions in order, each in upper-case hexadecimal without padding: 1 2 0 10 3 0
  // gives "120A30".
  std::string String() const;
  bool operator==(const HardwareConfig&) const = default;
};

// Display names of the printer types.
const std::map<PrinterType, std::string>& PrinterNames();

struct Printer {
  PrinterType Type = 0;
  std::shared_ptr<MainBoard> Motherboard;
  std::vector<ToolheadPtr> Toolheads;
  std::optional<::varnod::hwdata::Chamber> Chamber;
  std::optional<::varnod::hwdata::HeaterBed> HeaterBed;
  Point3D StandbyPosition;
  Point3D FilamentOperationsPosition;
  double ServicesFeedrate = 0;
  ::varnod::hwdata::PrintVolume PrintVolume;
  Point3D HomePoint;
  std::vector<::varnod::hwdata::FilamentControl> FilamentControl;
  int ZAxisSteppersAmount = 0;
  std::vector<Cleaner> Cleaners;
  CommonBedPositions BedPositions;
  std::vector<double> BedInitialHeatupCoefficients;  // empty or 11 values
  std::vector<double> BedTargetCoefficients;         // empty or 2 values
  bool HasRadiatorTemp = false;
  std::uint8_t DriverType = 0;
  std::string Serial;
  std::optional<::varnod::hwdata::HardwareConfig> HardwareConfig;

  // All tools of all heads; a tool's position is its global number.
  std::vector<HeaterToolPtr> GetAllTools() const;
  // The index of the head that holds global tool n, or -1.
  int GetToolheadOfATool(int n) const;
  // The global number of head h's first tool, or -1 when h is no head index.
  int GetFirstToolOfToolhead(int h) const;
  // A cleaner linked to the tool itself wins over one linked to its head; among those
  // linked to the head the last one wins. The index is -1 when there is none.
  std::pair<std::optional<Cleaner>, int> GetCleanerForTool(int n) const;
  std::pair<std::optional<::varnod::hwdata::FilamentControl>, int> GetFilamentControlForTool(
      int n) const;
  // The section of the tool's filament control, when it has one with a section.
  std::pair<std::string, bool> GetFilamentControlSectionForTool(int n) const;
  // The display name, "UNKNOWN" for a type without one.
  std::string GetName() const;
};

// The JSON form the GUI reads: records without keys of their own are written with their
// field names, heads and the board as the fields of their actual record, empty lists and
// absent parts as null.
common::Json ToJson(const Printer& printer);
void to_json(common::Json& j, const Printer& printer);

}  // namespace varnod::hwdata
