// The records of the service-procedure module ("services") that the module, its client
// and the touchscreen's service player exchange: the form of the running procedure (a
// layout, its buttons and a change id), its progress, the answers, the procedure list
// and the fixed layouts that procedures start their pages from.
//
// Writing: records convert to common::Json as usual, but a type-6 layout's parameters
// carry numbers whose kind matters (3 is an integer, 3.0 a double), which a Json tree
// loses on the way out (integral doubles are written without a fraction). Every form
// that goes on the wire is therefore written with MarshalLayout / MarshalFullForm /
// MarshalFullFormWithProgress, which write a ParamField's value by its own rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::services {

inline constexpr char kModuleName[] = "services";
inline constexpr common::ErrorKind kFormError{"services form"};

// ---- buttons and layouts ------------------------------------------------------------------

// A form button. The labels "<home>" and "<house>" are shown without their text. Ids
// are unique within a form; "cancel", "continue" and "finish" are used throughout.
struct Button {
  std::string label;
  bool disabled = false;
  std::string id;
  bool operator==(const Button&) const = default;
  JSON_RECORD(Button, label, disabled, id)
};

using LayoutType = std::uint16_t;
// The kind of page; the player shows any value above 11 as a list.
inline constexpr LayoutType LayoutTemperature = 0;           // live temperatures, texts, progress
inline constexpr LayoutType LayoutList = 1;                  // "selected", "metaBtnId", "fields" (Field)
inline constexpr LayoutType LayoutDistanceEditor = 2;        // "title", "current_adjust", "slot"
inline constexpr LayoutType LayoutFilamentSelector = 3;      // "tools", "speed"
inline constexpr LayoutType LayoutToggle = 4;                // "fields" (Field)
inline constexpr LayoutType LayoutNozzleSelector = 5;        // "tools"
inline constexpr LayoutType LayoutParamSelector = 6;         // "fields" (ParamField, typed)
inline constexpr LayoutType LayoutBattleship = 7;            // "own", "enemy", "own_tap", "enemy_tap", "printer"
inline constexpr LayoutType LayoutTemperatureWithImage = 8;  // "image", "title", "selected", "total"
inline constexpr LayoutType LayoutNotify = 9;                // none
inline constexpr LayoutType LayoutInputString = 10;          // "title", "value", "prefix"
inline constexpr LayoutType LayoutMeasurement = 11;          // "title", ..., "instruction"

// One labelled row of list (1) and toggle (4) pages. The value key is "Value" with a
// capital V, as the player reads it.
struct Field {
  std::string title;
  std::string Value;
  bool operator==(const Field&) const = default;
  JSON_RECORD(Field, title, Value)
};

// The value of a ParamField: an integer, a double or a text. The empty state and
// `bool` stand for what cannot be written ("unsupported ParamField value type %T").
using ParamValue = std::variant<std::monostate, std::int32_t, double, std::string, bool>;

// One editable parameter of a type-6 page.
struct ParamField {
  std::string id;
  std::string title;
  ParamValue value;
  std::string unit;
  std::optional<std::int32_t> min;  // left out when absent
  std::optional<std::int32_t> max;  // left out when absent
  std::int32_t step = 0;            // left out when 0
  bool operator==(const ParamField&) const = default;
};

// The value's own text: an integer's digits; a double's shortest text that reads back
// (exponent form below 1e-4 and from 1e6), with ".0" when it has no ".", "e" or "E";
// a text as a JSON string. Anything else fails.
common::Result<std::string> MarshalParamValue(const ParamValue& value);
common::Result<std::string> MarshalParamField(const ParamField& field);
// Reads a parameter; its value by its form: a string, a number without ".", "e" or "E"
// as an integer, any other number as a double; an absent value, or one of another
// kind, fails.
common::Result<ParamField> ReadParamField(const common::Json& j);
// The parameter as a Json tree (numbers lose their integer/double kind when written).
common::Json ParamFieldToJson(const ParamField& field);

// What a page shows.
struct Layout {
  LayoutType type = 0;
  std::string title;
  std::string subtitle;
  std::string description;
  // The type's extra data. Empty when the layout carries none; never absent after
  // reading. A type-6 layout keeps its "fields" in `param_fields` instead.
  common::Json widget_data = common::Json::object();
  // The typed "fields" of a type-6 (LayoutParamSelector) layout; unused for others.
  std::vector<ParamField> param_fields;
  bool operator==(const Layout&) const = default;
};

// The layout's own reading: "widget_data" missing, null or {} is an empty map, any
// other value must be an object; for type 6 its "fields" are read as ParamFields. The
// first error is the error of the whole reading.
common::Result<Layout> ReadLayout(const common::Json& j);
// All five keys, always; a type-6 layout's "fields" written by the ParamField rules.
common::Result<std::string> MarshalLayout(const Layout& layout);
// The layout as a Json tree (see the note at the top on numbers).
common::Json LayoutToJson(const Layout& layout);

// Json conversions: writing as LayoutToJson; reading as ReadLayout, a failure thrown
// as common::RaisedError.
void to_json(common::Json& j, const Layout& layout);
void from_json(const common::Json& j, Layout& layout);
void to_json(common::Json& j, const ParamField& field);
void from_json(const common::Json& j, ParamField& field);

// ---- forms and progress -------------------------------------------------------------------

// The form of the running procedure; `id` is its change id (1 after a reset, one more
// for every change).
struct FullForm {
  std::vector<Button> buttons;
  Layout layout;
  std::int32_t id = 0;
  bool operator==(const FullForm&) const = default;
  JSON_RECORD(FullForm, buttons, layout, id)
};

// The progress of a procedure, as it goes on the wire (in "/progress" and the form
// stream). "current_stage_progress" is the progress within the current stage in
// percent, 0 to 100: procedures set fractions from 0 to 1 (SetProgress), the tracker
// clamps them to that range and gives them out as percent, which the touchscreen's
// player shows as is.
struct ProgressTracker {
  std::int32_t current_stage = 0;   // 0-based; equal to stages_amount when complete
  std::int32_t stages_amount = 0;
  double current_stage_progress = 0;  // percent, 0 to 100
  bool operator==(const ProgressTracker&) const = default;
  JSON_RECORD(ProgressTracker, current_stage, stages_amount, current_stage_progress)
};

// The message of the form stream: the form's three members and "progress", which is
// left out when the procedure has no progress record.
struct FullFormWithProgress {
  std::vector<Button> buttons;
  Layout layout;
  std::int32_t id = 0;
  std::optional<ProgressTracker> progress;
  bool operator==(const FullFormWithProgress&) const = default;
};
void to_json(common::Json& j, const FullFormWithProgress& form);
void from_json(const common::Json& j, FullFormWithProgress& form);

common::Result<std::string> MarshalFullForm(const FullForm& form);
common::Result<std::string> MarshalFullFormWithProgress(const FullFormWithProgress& form);

// ---- requests and replies -----------------------------------------------------------------

// A button press, or an entered text (prefix and base64), on the form of change id
// `updId` (body of "/interact" and message of the form stream).
struct SendInteraction {
  std::string id;
  std::int32_t updId = 0;
  bool operator==(const SendInteraction&) const = default;
  JSON_RECORD(SendInteraction, id, updId)
};

// The body of POST "/start".
struct StartService {
  std::string services_group;
  std::int32_t service_index = 0;
  bool operator==(const StartService&) const = default;
  JSON_RECORD(StartService, services_group, service_index)
};

// The body of POST "/start/by-id".
struct StartServiceBySpecialID {
  std::string service_id;
  bool operator==(const StartServiceBySpecialID&) const = default;
  JSON_RECORD(StartServiceBySpecialID, service_id)
};

// What a client sends, as the module reads it. A request body that does not decode (not
// JSON, not an object, a member of the wrong kind) is not refused: the record keeps its
// empty values, which the routes then answer as an unknown group or id, or drop as an
// answer to no form.
StartService ReadStartService(std::string_view body);
StartServiceBySpecialID ReadStartServiceBySpecialID(std::string_view body);
SendInteraction ReadSendInteraction(std::string_view body);
// One message of the form stream: an interaction, or none when the text is not one (the
// stream then ends).
std::optional<SendInteraction> ReadStreamAnswer(std::string_view text);

// The answer of GET "/current_change_id".
struct CurrentChangeID {
  std::int32_t id = 0;
  JSON_RECORD(CurrentChangeID, id)
};

// Whether a procedure may run beside a print.
using PrintAvailability = std::uint8_t;
inline constexpr PrintAvailability kUnavailableDuringPrint = 0;
inline constexpr PrintAvailability kAvailableDuringPause = 1;  // needs the queue, may run while paused
inline constexpr PrintAvailability kAvailableDuringPrint = 2;  // needs no G-code queue

struct ServiceDescription {
  std::int32_t index = 0;  // position within its group
  std::string name;        // title in the current language
  PrintAvailability print_availability = 0;
  bool operator==(const ServiceDescription&) const = default;
  JSON_RECORD(ServiceDescription, index, name, print_availability)
};

// One entry of the main service menu: a whole group (no service) or one procedure.
struct MenuEntry {
  std::string group;
  std::optional<ServiceDescription> service;
  bool operator==(const MenuEntry&) const = default;
  JSON_RECORD(MenuEntry, group, service)
};

// The answer of GET "/list".
struct ServicesList {
  std::map<std::string, std::vector<ServiceDescription>> groups;
  std::vector<MenuEntry> menu;
  bool operator==(const ServicesList&) const = default;
  JSON_RECORD(ServicesList, groups, menu)
};

// ---- fixed layouts ------------------------------------------------------------------------

// Pages that procedures copy and fill in; none carries widget data.
namespace fixed_layouts {
Layout Make(LayoutType type, std::string title, std::string subtitle = "", std::string description = "");

const Layout& BattleshipEnd();
const Layout& BedMove();
const Layout& CalibrateEncoderHeating();
const Layout& CalibrateEncoderHoming();
const Layout& ChamberDryerHoming();
const Layout& ChamberDryerTime();
const Layout& ChamberDryerTemperature();
const Layout& DistanceEditor();
const Layout& DisableMotors();
const Layout& FanTester();
const Layout& LEDSetupStart();
const Layout& LEDSetupFailed();
const Layout& LEDSetupDone();
const Layout& LEDTest();
const Layout& LimitTesterStart();
const Layout& FilamentSelector();
const Layout& NozzleHeatup();
const Layout& PATesterStart();
const Layout& PATesterHeating();
const Layout& PreheatOff();
const Layout& PreheatHoming();
const Layout& PreheatHeating();
const Layout& CornerChoice();
const Layout& InputString();
const Layout& ToolheadServicePosition();
const Layout& ToolheadToolswitch();
const Layout& ZOffset();
}  // namespace fixed_layouts

}  // namespace varnod::modules::services
