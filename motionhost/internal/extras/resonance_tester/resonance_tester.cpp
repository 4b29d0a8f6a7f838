// The printer object "resonance_tester" and its commands.
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::resonance_tester {

using configfile::Above;
using configfile::Default;
using configfile::Min;

namespace {
std::string Trim(const std::string& s) { return std::string(gcode::TrimSpace(s)); }

// Longest stretch without samples inside a measurement, and at its end, where the last
// batch may still be on its way when the window closes.
constexpr double kMaxSampleGap = 0.5;
constexpr double kMaxSampleTail = 1.0;
// How long a chip may take to send its first samples, looked at every slice.
constexpr double kFirstSamplesWait = 1.0;
constexpr double kFirstSamplesSlice = 0.1;
// The smallest peak of a normalised spectrum that is a measured signal: a chip that
// reads a constant gives zeros, a working one's noise alone is orders of magnitude more.
constexpr double kMinSignalPeak = 1e-3;

// An accelerometer client's samples as the analysis reads them.
class ClientSource final : public shaper_calibrate::SampleSource {
 public:
  // Keeps a reference to the client, which has to outlive the source. The callers build one per
  // measurement, inside the loop that still holds the client.
  ClientSource(adxl345::AccelQueryHelper& client, std::string chip) : client_(client), chip_(std::move(chip)) {}
  // Builds a new vector on each call, copying time and the three axes sample by sample.
  std::vector<shaper_calibrate::AccelSample> GetSamples() const override {
    const auto& samples = client_.GetSamples();
    std::vector<shaper_calibrate::AccelSample> out;
    out.reserve(samples.size());
    for (const auto& s : samples) out.push_back({s.Time, s.AccelX, s.AccelY, s.AccelZ});
    return out;
  }
  std::string Describe() const override {
    return common::Sprintf("of '%s' (%d samples)", chip_, client_.GetSamples().size());
  }

 private:
  adxl345::AccelQueryHelper& client_;
  std::string chip_;
};

// Collectors of a test that ends early let go of their chips at the next batch, so no
// chip streams on into a measurement nobody reads.
struct AbandonOnError {
  // Shares ownership, so the clients are still there when the guard runs, whatever happened to the
  // list of measurements.
  std::vector<std::shared_ptr<adxl345::AccelQueryHelper>> clients;
  // Set once all clients have finished; from then on the destructor has nothing to do.
  bool done = false;
  // Runs on each way out of the scope, including the early returns hidden in RETURN_IF_ERROR and
  // TRY.
  ~AbandonOnError() {
    if (done) return;
    for (auto& c : clients) c->Abandon();
  }
};
}  // namespace

// Polls until each chip has delivered something, with the tool head standing still. Every round
// waits for the queued dwell, looks at all chips, and queues another 0.1 s if one is still silent.
common::Status ResonanceTester::AwaitFirstSamples(ResonanceToolhead& toolhead,
                                                  const std::vector<Measurement>& measurements) {
  // Counts the dwell time requested, not time on a clock, so a silent chip is given up after about
  // a second.
  for (double waited = 0.;; waited += kFirstSamplesSlice) {
    toolhead.WaitMoves();
    bool all = true;
    for (const auto& m : measurements) {
      // A stream that has already failed will not recover by waiting, so this ends at once. The
      // reason goes to the log, and the user sees which chip it was.
      if (!m.client->StreamError().empty()) {
        logging::Errorf("resonance_tester: accelerometer '%s' stopped: %s", m.chip_name, m.client->StreamError());
        return common::Fail(errors::NewCommandError("accelerometer '%s' measured no data", m.chip_name));
      }
      all = all && m.client->HasAnySamples();
    }
    // Tested before the time limit, so a chip that answers in the last round still counts.
    if (all) break;
    if (waited >= kFirstSamplesWait) {
      // Names the first silent chip in the list.
      for (const auto& m : measurements) {
        if (!m.client->HasAnySamples()) {
          return common::Fail(errors::NewCommandError("accelerometer '%s' measured no data", m.chip_name));
        }
      }
    }
    RETURN_IF_ERROR(toolhead.Dwell(kFirstSamplesSlice));
  }
  // Reached once all chips have delivered. Restarting every window here keeps the time spent
  // waiting for a slow chip out of the measurement.
  for (const auto& m : measurements) RETURN_IF_ERROR(m.client->RestartWindow());
  return common::Ok();
}

// Joins the parts in a fixed order: base, axis, chip, point, suffix; a null pointer leaves its
// part out. Base "raw_data", axis x, chip "adxl345 bed" and suffix "run1" give
// /tmp/raw_data_x_adxl345_bed_run1.csv.
std::string GetFilename(const std::string& base, const std::string& name_suffix, const TestAxis* axis,
                        const std::array<double, 3>* point, const std::string* chip_name) {
  std::string name = base;
  if (axis != nullptr) name += "_" + axis->GetName();
  if (chip_name != nullptr) {
    std::string chip = *chip_name;
    std::replace(chip.begin(), chip.end(), ' ', '_');
    name += "_" + chip;
  }
  if (point != nullptr) name += common::Sprintf("_%.3f_%.3f_%.3f", (*point)[0], (*point)[1], (*point)[2]);
  name += "_" + name_suffix + ".csv";
  return "/tmp/" + name;
}

// Reads the options, groups the chips by name, and registers the commands and the connect handler.
// The accelerometers are kept as names here and turned into objects by Connect.
common::Result<std::shared_ptr<ResonanceTester>> ResonanceTester::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<ResonanceTester> rt(new ResonanceTester());
  rt->printer_ = printer;
  rt->move_speed_ = TRY(config.GetFloat("move_speed", Default(50.), Above(0.)));
  rt->generator_ = TRY(SweepingVibrationsTestGenerator::New(config));
  rt->executor_ = TRY(ResonanceTestExecutor::New(config));

  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string chip_x = Trim(TRY(config.Get("accel_chip_x", Default(value::Value("")))));
  // There are two ways to name the chips. With accel_chip_x set, accel_chip_y becomes mandatory;
  // without it, accel_chip is mandatory and serves x and y together. accel_chip_z is optional in
  // both.
  if (!chip_x.empty()) {
    const std::string chip_z = Trim(TRY(config.Get("accel_chip_z", Default(value::Value("")))));
    const std::string chip_y = Trim(TRY(config.Get("accel_chip_y")));
    pairs = {{"x", chip_x}, {"y", chip_y}, {"z", chip_z}};
  } else {
    const std::string chip_z = Trim(TRY(config.Get("accel_chip_z", Default(value::Value("")))));
    const std::string chip = Trim(TRY(config.Get("accel_chip")));
    pairs = {{"xy", chip}, {"z", chip_z}};
  }
  // One cluster per chip, with every axis it measures.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Sorting put equal names next to each other, so comparing with the last cluster is enough. The
  // pairs x:a, y:b, z:a become a with "xz" and b with "y". An unset z chip has an empty name and
  // forms a cluster that Connect skips.
  for (const auto& [axis, chip] : pairs) {
    if (!rt->accel_chip_names_.empty() && rt->accel_chip_names_.back().chip_name == chip) {
      std::string joined = rt->accel_chip_names_.back().axis + axis;
      std::sort(joined.begin(), joined.end());
      rt->accel_chip_names_.back().axis = joined;
    } else {
      rt->accel_chip_names_.push_back({axis, chip});
    }
  }

  // Read only if present, so a missing option stays distinct from any number and leaves
  // max_smoothing_ without a value.
  if (config.GetFileConfig().HasOption(config.GetName(), "max_smoothing")) {
    rt->max_smoothing_ = TRY(config.GetFloat("max_smoothing", Min(0.05)));
  }
  const configfile::ValueParser number = [](const std::string& text) -> common::Result<value::Value> {
    auto f = configfile::ParseFloatText(text);
    if (!f) return common::Fail(errors::NewConfigError("not a number"));
    return value::Value(*f);
  };
  // Points are separated by line breaks and their coordinates by commas, so "10,20,5" and
  // "30,20,5" on two lines are two points of three numbers.
  const value::Value points =
      TRY(config.GetLists("probe_points", configfile::Seps({",", "\n"}), configfile::Parser(number),
                          configfile::Count(3)));
  if (points.IsList()) {
    for (const auto& p : points.AsList()) {
      // Keeps the three indexed reads below inside the list.
      if (!p.IsList() || p.AsList().size() != 3) continue;
      const value::List& l = p.AsList();
      rt->probe_points_.push_back({l[0].AsNumber(), l[1].AsNumber(), l[2].AsNumber()});
    }
  }

  auto gobj = TRY(printer->LookupObject("gcode"));
  rt->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (rt->gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers outlive this function inside the dispatcher and the printer. A weak pointer keeps
  // them from owning the tester, and a call after it is gone does nothing.
  std::weak_ptr<ResonanceTester> weak = rt;
  using Method = common::Status (ResonanceTester::*)(gcode::GCodeCommand&);
  // Pairs each command with its method, so the loop below can register them all with the same
  // weak-pointer wrapper.
  const std::tuple<const char*, Method, const char*> commands[] = {
      {"MEASURE_AXES_NOISE", &ResonanceTester::CmdMeasureAxesNoise,
       "Measures noise of all enabled accelerometer chips"},
      {"TEST_RESONANCES", &ResonanceTester::CmdTestResonances, "Runs the resonance test for a specified axis"},
      {"SHAPER_CALIBRATE", &ResonanceTester::CmdShaperCalibrate,
       "Similar to TEST_RESONANCES but suggest input shaper config"},
  };
  for (const auto& [cmd, method, help] : commands) {
    RETURN_IF_ERROR(rt->gcode_->RegisterCommand(
        cmd,
        [weak, method](gcode::GCodeCommand& gcmd) -> common::Status {
          auto self = weak.lock();
          // The command reports success if the tester no longer exists.
          return self ? ((*self).*method)(gcmd) : common::Ok();
        },
        {gcode::Desc(help)}));
  }
  // Chips are looked up at connect time and not here, since their own sections may be loaded after
  // this one.
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->Connect();
    return value::Value();
  });
  return rt;
}

// Starts from an empty list, so running it again does not add the chips twice. The first name that
// is no accelerometer shuts the printer down and ends the loop.
void ResonanceTester::Connect() {
  accel_chips_.clear();
  for (const auto& cluster : accel_chip_names_) {
    // The cluster of an unset accel_chip_z, which is allowed.
    if (cluster.chip_name.empty()) continue;
    auto chip = std::dynamic_pointer_cast<adxl345::AccelChip>(printer_->LookupObjectDefault(cluster.chip_name, nullptr));
    // Null covers both a name that is not found and an object of another type.
    if (!chip) {
      printer_->InvokeShutdown(common::Sprintf("'%s' is not an accelerometer", cluster.chip_name));
      return;
    }
    accel_chips_.push_back({cluster.axis, std::move(chip)});
  }
}

// Turns the CHIPS text into chips in the order given. The first bad name ends it, with one message
// for an unknown object and another for an object that is no accelerometer.
common::Result<std::vector<std::shared_ptr<adxl345::AccelChip>>> ResonanceTester::ParseChips(
    const std::string& text) const {
  std::vector<std::shared_ptr<adxl345::AccelChip>> out;
  for (const std::string& part : SplitText(text, ',')) {
    const std::string name = Trim(part);
    auto obj = printer_->LookupObjectDefault(name, nullptr);
    if (!obj) return common::Fail(errors::NewCommandError("Name '%s' is not valid for CHIPS parameter", name));
    auto chip = std::dynamic_pointer_cast<adxl345::AccelChip>(obj);
    if (!chip) return common::Fail(errors::NewCommandError("'%s' is not an accelerometer", name));
    out.push_back(std::move(chip));
  }
  return out;
}

// Visits every point and tests each axis there: start the chips, wait for their first samples,
// shake, finish, then write or analyse. The result has one entry per axis, in the order of axes,
// and its data stays null without a calibrator.
common::Result<ResonanceTester::AxisData> ResonanceTester::RunTests(
    gcode::GCodeCommand& gcmd, const std::vector<TestAxis>& axes, const shaper_calibrate::ShaperCalibrate* calibrator,
    const std::string& name_suffix, const std::optional<std::string>& raw_name_suffix,
    const std::optional<std::vector<std::shared_ptr<adxl345::AccelChip>>>& chips,
    const std::optional<std::array<double, 3>>& test_point) {
  auto toolhead = TRY(LookupToolhead(*printer_));
  AxisData data;
  // The entries are made up front so that data[ai] belongs to axes[ai] in the loops below.
  for (const auto& axis : axes) data.emplace_back(axis.GetName(), nullptr);
  const bool all_z = std::all_of(axes.begin(), axes.end(), [](const TestAxis& a) { return a.HasZ(); });
  const bool any_z = std::any_of(axes.begin(), axes.end(), [](const TestAxis& a) { return a.HasZ(); });
  // One flag prepares the generator for the whole run, so the axes must all involve z or all leave
  // it out. This is settled before anything moves.
  if (any_z && !all_z) return common::Fail(errors::NewCommandError("Cannot test Z axis together with other axes"));
  RETURN_IF_ERROR(generator_->PrepareTest(gcmd, all_z));

  // A point from the caller replaces the configured list for this run.
  const std::vector<std::array<double, 3>> points =
      test_point ? std::vector<std::array<double, 3>>{*test_point} : probe_points_;
  // The file names carry the point when several configured points are visited, because otherwise
  // each point would write to the same path.
  const bool name_point = points.size() > 1 && !test_point;
  for (const auto& point : points) {
    RETURN_IF_ERROR(toolhead->ManualMove({point[0], point[1], point[2]}, move_speed_));
    if (points.size() > 1 || test_point) {
      gcmd.RespondInfo(common::Sprintf("Probing point (%.3f, %.3f, %.3f)", point[0], point[1], point[2]));
    }
    for (std::size_t ai = 0; ai < axes.size(); ++ai) {
      const TestAxis& axis = axes[ai];
      toolhead->WaitMoves();
      // Gives the machine half a second to calm down after the travel or the previous axis before
      // the chips start.
      RETURN_IF_ERROR(toolhead->Dwell(0.5));
      if (axes.size() > 1) gcmd.RespondInfo("Testing axis " + axis.GetName());

      std::vector<Measurement> raw_values;
      // Belongs to one axis at one point, so an error here abandons the clients of this pass
      // alone; earlier passes have already finished theirs.
      AbandonOnError guard;
      auto start = [&](const std::string& chip_axis, adxl345::AccelChip& chip, const std::string& chip_name)
          -> common::Status {
        auto client = TRY(chip.StartInternalClient());
        // Copied into the guard before the pointer is moved away on the next line. If a later chip
        // fails to start, those already running are let go.
        guard.clients.push_back(client);
        raw_values.push_back({chip_axis, std::move(client), chip_name});
        return common::Ok();
      };
      // Chips named by the caller are taken to measure the tested axis. Configured chips take part
      // only if their cluster matches it.
      if (chips) {
        for (const auto& chip : *chips) RETURN_IF_ERROR(start(axis.GetName(), *chip, chip->GetName()));
      } else {
        for (const auto& c : accel_chips_) {
          if (axis.Matches(c.axis)) RETURN_IF_ERROR(start(c.axis, *c.accel, c.accel->GetName()));
        }
      }
      // Caught before the test moves, as there would be nothing to record it.
      if (raw_values.empty()) {
        return common::Fail(errors::NewCommandError(
            "No accelerometers specified that can measure resonances over axis '%s'", axis.GetName()));
      }
      // An absent or silent chip is found while the printer stands still, not after
      // a whole test has shaken it for nothing.
      RETURN_IF_ERROR(AwaitFirstSamples(*toolhead, raw_values));
      const std::vector<TestStep> test_seq = generator_->GenTest();
      RETURN_IF_ERROR(executor_->RunTest(test_seq, axis, gcmd));

      // With several chips the name keeps their files apart. Chips chosen by the caller are named
      // even if there is just one.
      const bool name_chip = chips.has_value() || raw_values.size() > 1;
      auto filename = [&](const std::string& base, const std::string& suffix, const Measurement& m) {
        return GetFilename(base, suffix, &axis, name_point ? &point : nullptr, name_chip ? &m.chip_name : nullptr);
      };
      for (const auto& m : raw_values) {
        // An error here leaves done unset, so the guard abandons every client of this pass,
        // finished or not.
        RETURN_IF_ERROR(m.client->FinishMeasurements());
        if (raw_name_suffix) {
          const std::string path = filename("raw_data", *raw_name_suffix, m);
          RETURN_IF_ERROR(m.client->WriteToFile(path));
          gcmd.RespondInfo(common::Sprintf("Writing raw accelerometer data to %s file", path));
        }
      }
      // All streams have ended, so errors in the analysis below need no abandoning.
      guard.done = true;
      // A run for raw data alone ends here, and the axis keeps its null entry.
      if (calibrator == nullptr) continue;
      for (const auto& m : raw_values) {
        // A spectrum of a measurement cut short would recommend a shaper for the part
        // that was measured. A stream that stopped says why, before its missing data.
        const bool stopped = !m.client->StreamError().empty();
        // For a stream that stopped, this general message is passed over and CheckComplete gets to
        // report first.
        if (!stopped && !m.client->HasValidSamples()) {
          return common::Fail(errors::NewCommandError("accelerometer '%s' measured no data", m.chip_name));
        }
        RETURN_IF_ERROR(m.client->CheckComplete(kMaxSampleGap, kMaxSampleTail));
        ClientSource source(*m.client, m.chip_name);
        auto cd = TRY(calibrator->ProcessAccelerometerData(filename("resonances", name_suffix, m), &source));
        // The first spectrum of an axis is stored and the others are added to it. Two points with
        // two chips make one assignment and three additions.
        auto& slot = data[ai].second;
        if (!slot) {
          slot = std::move(cd);
        } else {
          slot->AddData(std::move(cd));
        }
      }
    }
  }
  return data;
}

// The data covers all chips of the axis, so no chip goes into the name. Returns the path for the
// message to the user.
common::Result<std::string> ResonanceTester::SaveCalibrationData(
    const std::string& base, const std::string& name_suffix, const shaper_calibrate::ShaperCalibrate& calibrator,
    const TestAxis& axis, const shaper_calibrate::CalibrationData& data,
    const std::vector<shaper_calibrate::CalibrationResult>& shapers, const std::optional<std::array<double, 3>>& point,
    double max_freq) const {
  const std::string path = GetFilename(base, name_suffix, &axis, point ? &*point : nullptr, nullptr);
  RETURN_IF_ERROR(calibrator.SaveCalibrationData(path, data, shapers, max_freq));
  return path;
}

namespace {
// A missing NAME becomes a timestamp. Either one is checked, because it ends up inside a file
// path.
common::Result<std::string> NameSuffix(const gcode::GCodeCommand& gcmd) {
  std::string name = gcmd.GetOptional("NAME").value_or(adxl345::TimestampName());
  if (!adxl345::ValidMeasureName(name)) return common::Fail(errors::NewCommandError("Invalid NAME parameter"));
  return name;
}
}  // namespace

// Reads and checks all parameters before RunTests moves anything, so a typing error costs no test.
common::Status ResonanceTester::CmdTestResonances(gcode::GCodeCommand& gcmd) {
  const std::string axis_text = configfile::Lower(TRY(gcmd.Get("AXIS")));
  const TestAxis axis = TRY(ParseAxis(axis_text));
  std::optional<std::vector<std::shared_ptr<adxl345::AccelChip>>> chips;
  // Without CHIPS this stays empty, which tells RunTests to use the configured chips.
  if (auto c = gcmd.GetOptional("CHIPS")) chips = TRY(ParseChips(*c));
  std::optional<std::array<double, 3>> test_point;
  if (auto p = gcmd.GetOptional("POINT")) {
    const std::vector<std::string> parts = SplitText(*p, ',');
    if (parts.size() != 3) return common::Fail(errors::NewCommandError("Invalid POINT parameter, must be 'x,y,z'"));
    std::array<double, 3> point{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto v = gcode::ParseFloatText(gcode::TrimSpace(parts[i]));
      // Also turns away infinite and NaN values, which a float parser may accept but no move can
      // reach.
      if (!v || !std::isfinite(*v)) {
        return common::Fail(errors::NewCommandError(
            "Invalid POINT parameter, must be 'x,y,z' where x, y and z are valid floating point numbers"));
      }
      point[i] = *v;
    }
    test_point = point;
  }
  bool resonances = false, raw_data = false;
  // OUTPUT is a list: "resonances,raw_data" sets both flags, and leaving it out asks for the
  // spectrum alone.
  for (const std::string& out : SplitText(configfile::Lower(gcmd.GetDefault("OUTPUT", "resonances")), ',')) {
    if (out == "resonances") {
      resonances = true;
    } else if (out == "raw_data") {
      raw_data = true;
    } else {
      return common::Fail(errors::NewCommandError(
          "Unsupported output '%s', only 'resonances' and 'raw_data' are supported", out));
    }
  }
  const std::string name = TRY(NameSuffix(gcmd));
  std::optional<shaper_calibrate::ShaperCalibrate> calibrator;
  // Created only when a spectrum is wanted; the null pointer passed otherwise makes RunTests skip
  // the analysis.
  if (resonances) calibrator.emplace(printer_);
  std::optional<std::string> raw_name;
  if (raw_data) raw_name = name;
  auto data = TRY(RunTests(gcmd, {axis}, calibrator ? &*calibrator : nullptr, name, raw_name, chips, test_point));
  // Has to come before the data is used, because without a calibrator the entry is null.
  if (!resonances) return common::Ok();
  // The file reaches half as far again as the test itself: a maximum of 100 Hz gives 150 Hz.
  const double max_freq = 1.5 * generator_->GetMaxFreq();
  // The empty list stands for the shapers, since this command fits none.
  const std::string path = TRY(SaveCalibrationData("resonances", name, *calibrator, axis, *data.front().second, {},
                                                   test_point, max_freq));
  gcmd.RespondInfo(common::Sprintf("Resonances data written to %s file", path));
  return common::Ok();
}

// Measures one axis, or x and then y if none is given, checks all the spectra, and then fits a
// shaper for each axis. The recommendation goes to the running input shaper, if there is one, and
// to the config object.
common::Status ResonanceTester::CmdShaperCalibrate(gcode::GCodeCommand& gcmd) {
  std::vector<TestAxis> axes;
  const std::string axis_text = gcmd.GetDefault("AXIS", "");
  if (axis_text.empty()) {
    axes = {TestAxis::Named('x'), TestAxis::Named('y')};
  } else {
    const std::string lower = configfile::Lower(axis_text);
    // Just the three plain axes are accepted here. The message repeats the text as the user typed
    // it.
    if (lower != "x" && lower != "y" && lower != "z") {
      return common::Fail(errors::NewCommandError("Unsupported axis '%s'", axis_text));
    }
    axes = {TestAxis::Named(lower[0])};
  }
  std::optional<std::vector<std::shared_ptr<adxl345::AccelChip>>> chips;
  if (auto c = gcmd.GetOptional("CHIPS")) chips = TRY(ParseChips(*c));
  // The command's value takes the place of the configured one, with the same lower bound of 0.05.
  std::optional<double> max_smoothing = max_smoothing_;
  if (gcmd.GetOptional("MAX_SMOOTHING")) {
    max_smoothing = TRY(gcmd.GetFloatOpts("MAX_SMOOTHING", 0., false, {gcode::Min(0.05)}));
  }
  const std::string name = TRY(NameSuffix(gcmd));
  // Null is fine: the result is then staged for the config file but not applied to the running
  // printer.
  configfile::ObjectPtr input_shaper = printer_->LookupObjectDefault("input_shaper", nullptr);
  shaper_calibrate::ShaperCalibrate calibrator(printer_);
  // No raw files and no single point, so the configured probe points are visited.
  auto data = TRY(RunTests(gcmd, axes, &calibrator, name, std::nullopt, chips, std::nullopt));
  auto configfile = TRY(printer_->LookupObject("configfile"));
  auto toolhead = TRY(LookupToolhead(*printer_));

  // Every axis is checked before any is applied or staged: a failed calibration
  // changes nothing.
  const double max_freq = 1.5 * generator_->GetMaxFreq();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    auto& axis_data = data[i].second;
    if (!axis_data) return common::Fail(errors::NewCommandError("No calibration data for axis %s", axes[i].GetName()));
    // Done once per axis and in place. The threshold below is meant for normalised values, and the
    // fit further down relies on this having happened.
    axis_data->NormalizeToFrequencies();
    double peak = 0.;
    // Bounded by both lists in case their lengths differ. Bins above max_freq and values that are
    // not finite do not count towards the peak.
    for (std::size_t b = 0; b < axis_data->FreqBins.size() && b < axis_data->PSDSum.size(); ++b) {
      if (axis_data->FreqBins[b] <= max_freq && std::isfinite(axis_data->PSDSum[b])) {
        peak = std::max(peak, axis_data->PSDSum[b]);
      }
    }
    // A spectrum of zeros leaves the peak at 0 and fails here, instead of producing a
    // recommendation from nothing.
    if (!(peak > kMinSignalPeak)) {
      return common::Fail(errors::NewCommandError(
          "accelerometer measured no vibration on axis %s: check that it is mounted on the moving part and works",
          axes[i].GetName()));
    }
  }
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const TestAxis& axis = axes[i];
    gcmd.RespondInfo(common::Sprintf("Calculating the best input shaper parameters for %s axis", axis.GetName()));
    auto& axis_data = data[i].second;
    const value::Value status = toolhead->GetStatus(printer_->GetReactor()->Monotonic());
    const value::Value* scv = status.Find("square_corner_velocity");
    shaper_calibrate::FitOptions opts;
    // A status without this number gives 0.
    opts.SCV = scv != nullptr && scv->IsNumber() ? scv->AsNumber() : 0.;
    opts.MaxSmoothing = max_smoothing;
    opts.MaxFreq = max_freq;
    // Captures the command by reference, which is fine because the options live no longer than
    // this loop pass.
    opts.Logger = [&gcmd](const std::string& line) { gcmd.RespondInfo(line); };
    auto fit = TRY(calibrator.FindBestShaper(*axis_data, opts));
    // A fit can succeed as a call and still find no shaper, so both cases are checked.
    if (!fit.best) return common::Fail(errors::NewCommandError("Failed to find a shaper for axis %s", axis.GetName()));
    const shaper_calibrate::CalibrationResult& best = *fit.best;
    gcmd.RespondInfo(common::Sprintf("Recommended shaper_type_%s = %s, shaper_freq_%s = %.1f Hz", axis.GetName(),
                                     best.Name, axis.GetName(), best.Freq));
    if (input_shaper) RETURN_IF_ERROR(calibrator.ApplyParams(input_shaper.get(), axis.GetName(), best.Name, best.Freq));
    RETURN_IF_ERROR(calibrator.SaveParams(configfile.get(), axis.GetName(), best.Name, best.Freq));
    // The file gets all fitted shapers, not just the best one. It carries no point, as the data
    // may combine several.
    const std::string path =
        TRY(SaveCalibrationData("calibration_data", name, calibrator, axis, *axis_data, fit.all, std::nullopt, max_freq));
    gcmd.RespondInfo(common::Sprintf("Shaper calibration data written to %s file", path));
  }
  gcmd.RespondInfo("The SAVE_CONFIG command will update the printer config file\nwith these parameters and restart the "
                   "printer.");
  return common::Ok();
}

// Lets the configured chips stream while the tool head just dwells, then prints the mean spectral
// density of each chip's three axes. No test sequence is run, so what is measured is noise.
common::Status ResonanceTester::CmdMeasureAxesNoise(gcode::GCodeCommand& gcmd) {
  const double meas_time = TRY(gcmd.GetFloatDefault("MEAS_TIME", 2., {gcode::Above(0.)}));
  std::vector<Measurement> raw_values;
  AbandonOnError guard;
  for (const auto& c : accel_chips_) {
    auto client = TRY(c.accel->StartInternalClient());
    // Registered at once, so a chip that fails to start later makes the guard release this one.
    guard.clients.push_back(client);
    raw_values.push_back({c.axis, std::move(client), c.accel->GetName()});
  }
  auto toolhead = TRY(LookupToolhead(*printer_));
  RETURN_IF_ERROR(toolhead->Dwell(meas_time));
  // All clients finish before any is analysed; only then is the guard switched off.
  for (const auto& m : raw_values) RETURN_IF_ERROR(m.client->FinishMeasurements());
  guard.done = true;
  shaper_calibrate::ShaperCalibrate calibrator(printer_);
  for (const auto& m : raw_values) {
    if (!m.client->HasValidSamples()) {
      return common::Fail(errors::NewCommandError("%s-axis accelerometer measured no data", m.chip_axis));
    }
    ClientSource source(*m.client, m.chip_name);
    auto data = TRY(calibrator.ProcessAccelerometerData("", &source));
    auto mean = [&](const char* axis) {
      const std::vector<double>* psd = data->GetPSD(axis);
      // A missing or empty spectrum reports 0 and avoids a division by zero.
      if (psd == nullptr || psd->empty()) return 0.;
      double sum = 0.;
      for (double v : *psd) sum += v;
      // The plain average over all frequency bins: values 0.2 and 0.4 give 0.3.
      return sum / static_cast<double>(psd->size());
    };
    gcmd.RespondInfo(common::Sprintf("Axes noise for %s-axis accelerometer: %.6f (x), %.6f (y), %.6f (z)", m.chip_axis,
                                     mean("x"), mean("y"), mean("z")));
  }
  return common::Ok();
}

// Makes the module known by its section name; the printer then builds the object through New, and
// an error from New is passed on to the loader.
void Register() {
  printer::RegisterModule("resonance_tester",
                          printer::Module{[](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                                            return configfile::ObjectPtr(TRY(ResonanceTester::New(c)));
                                          },
                                          nullptr});
}

}  // namespace zelto::extras::resonance_tester
