// The calibrator's errors and the delivery of its results: SET_INPUT_SHAPER, the values
// staged for SAVE_CONFIG and the CSV file.
#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

#include <algorithm>
#include <cctype>

#include "common/fileutil.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::extras::shaper_calibrate {

// The printer is kept as a bare pointer and may be null: ErrorArgs then makes plain errors and
// ApplyParams refuses, while SaveParams and the CSV methods do not need it.
ShaperCalibrate::ShaperCalibrate(configfile::Printer* printer) : printer_(printer) {}

common::Error ShaperCalibrate::ErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  if (printer_ != nullptr) return printer_->CommandErrorArgs(format, args);
  return common::ErrorfArgs(common::kGenericError, format, args);
}

namespace {
std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char is made unsigned first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The frequency is staged as text with one decimal, so 57.36 is saved as 57.4, the same rounding
// that ApplyParams sends.
common::Status ShaperCalibrate::SaveParams(configfile::PrinterObject* configfile, const std::string& axis,
                                           const std::string& shaper_name, double shaper_freq) const {
  if (axis == "xy") {
    RETURN_IF_ERROR(SaveParams(configfile, "x", shaper_name, shaper_freq));
    return SaveParams(configfile, "y", shaper_name, shaper_freq);
  }
  std::function<void(const std::string&, const std::string&, const value::Value&)> set;
  // Two unrelated types can stage values, so the casts pick one and hide it behind `set`. A null
  // configfile fails both casts and ends in the error below.
  if (auto* setter = dynamic_cast<ConfigSetter*>(configfile)) {
    set = [setter](const std::string& s, const std::string& o, const value::Value& v) { setter->Set(s, o, v); };
  } else if (auto* pc = dynamic_cast<configfile::PrinterConfig*>(configfile)) {
    set = [pc](const std::string& s, const std::string& o, const value::Value& v) { pc->Set(s, o, v); };
  } else {
    return common::Fail(Errorf("Internal error: configfile object has wrong type"));
  }
  set("input_shaper", "shaper_type_" + axis, value::Value(shaper_name));
  set("input_shaper", "shaper_freq_" + axis, value::Value(common::Sprintf("%.1f", shaper_freq)));
  return common::Ok();
}

common::Status ShaperCalibrate::ApplyParams(configfile::PrinterObject* input_shaper, const std::string& axis,
                                            const std::string& shaper_name, double shaper_freq) const {
  (void)input_shaper;  // SET_INPUT_SHAPER reaches it
  if (axis == "xy") {
    // x is finished first, and a failure there returns before y is touched.
    RETURN_IF_ERROR(ApplyParams(input_shaper, "x", shaper_name, shaper_freq));
    return ApplyParams(input_shaper, "y", shaper_name, shaper_freq);
  }
  if (printer_ == nullptr) return common::Fail(Errorf("Internal error: printer is not available"));
  auto obj = TRY(printer_->LookupObject("gcode"));
  const std::string ax = Upper(axis);
  // For axis "x", "mzv" and 57.36 the line reads SET_INPUT_SHAPER SHAPER_TYPE_X=mzv
  // SHAPER_FREQ_X=57.4.
  const std::string line =
      common::Sprintf("SET_INPUT_SHAPER SHAPER_TYPE_%s=%s SHAPER_FREQ_%s=%.1f", ax, shaper_name, ax, shaper_freq);
  if (auto* runner = dynamic_cast<ScriptRunner*>(obj.get())) return runner->RunScriptFromCommand(line);
  if (auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get())) return gcode->RunScriptFromCommand(line);
  return common::Fail(Errorf("Internal error: gcode object has wrong type"));
}

std::string EscapeForCSV(const std::string& name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  if (out.find(',') != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string ShaperCalibrate::CalibrationCsv(const CalibrationData& data, const std::vector<CalibrationResult>& shapers,
                                            std::optional<double> max_freq) const {
  // The list starts with `data` itself, so front() is valid even when nothing was gathered. The
  // pointers belong to `data`.
  const std::vector<const CalibrationData*> sets = data.GetDatasets();
  const double limit = max_freq.value_or(200.);

  // The grid: the shapers' own when there are any, else the run's bins, else a 0.2 Hz
  // grid from the lowest bin of all runs.
  std::vector<double> own_grid;
  // Points into the shapers, the data or own_grid, which is declared outside the branches so that
  // it lives as long as this pointer.
  const std::vector<double>* grid = nullptr;
  // The shapers' grid must win because their Vals are written out by index, whereas spectra can be
  // interpolated onto another grid.
  if (!shapers.empty() && shapers.front().FreqBins) {
    grid = shapers.front().FreqBins.get();
  } else if (sets.size() == 1) {
    grid = &sets.front()->FreqBins;
  } else {
    // Starting at the limit means that runs without bins yield no rows, since the row loop stops
    // below the limit.
    double m = limit;
    for (const CalibrationData* ds : sets) {
      if (!ds->FreqBins.empty()) m = std::min(m, ds->FreqBins.front());
    }
    own_grid = Arange(m, limit, 0.2);
    grid = &own_grid;
  }

  std::vector<std::vector<double>> columns;
  auto column = [&](const CalibrationData& ds, const std::vector<double>& series) {
    // Addresses are compared, not values: a series already on the grid is copied exactly, and the
    // others are interpolated.
    if (grid == &ds.FreqBins) {
      columns.push_back(series);
    } else {
      columns.push_back(Interp(*grid, ds.FreqBins, series));
    }
  };
  std::string text = "freq,";
  if (sets.size() == 1) {
    const CalibrationData& ds = *sets.front();
    // The order of this list must match the header names that follow.
    for (const auto* s : {&ds.PSDX, &ds.PSDY, &ds.PSDZ, &ds.PSDSum}) column(ds, *s);
    text += "psd_x,psd_y,psd_z,psd_xyz";
  } else {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      column(*sets[i], sets[i]->PSDSum);
      text += (i > 0 ? "," : "") + EscapeForCSV(sets[i]->Name);
    }
  }
  if (!shapers.empty()) {
    // "shapers:" takes a column of its own. A header such as
    // freq,psd_x,psd_y,psd_z,psd_xyz,shapers:,mzv(57.4) needs an empty field in the rows, which
    // the lone comma in the loop below supplies.
    text += ",shapers:";
    for (const auto& s : shapers) text += common::Sprintf(",%s(%.1f)", s.Name, s.Freq);
  }
  text += "\n";

  // The limit is exclusive, and as the grid rises the first value at or above it ends the table.
  for (std::size_t i = 0; i < grid->size() && (*grid)[i] < limit; ++i) {
    text += common::Sprintf("%.1f", (*grid)[i]);
    for (const auto& c : columns) text += common::Sprintf(",%.3e", i < c.size() ? c[i] : 0.);
    if (!shapers.empty()) {
      text += ",";
      // Results without Vals, such as those a fit did not choose, print as 0.
      for (const auto& s : shapers) text += common::Sprintf(",%.3f", i < s.Vals.size() ? s.Vals[i] : 0.);
    }
    text += "\n";
  }
  return text;
}

common::Status ShaperCalibrate::SaveCalibrationData(const std::string& output, const CalibrationData& data,
                                                    const std::vector<CalibrationResult>& shapers,
                                                    std::optional<double> max_freq) const {
  // The whole text is built before the file is touched.
  const std::string text = CalibrationCsv(data, shapers, max_freq);
  if (auto st = common::WriteFileAtomic(output, text, 0644); !st) {
    return common::Fail(Errorf("Error writing to file '%s': %s", output, st.error().Message()));
  }
  return common::Ok();
}

}  // namespace zelto::extras::shaper_calibrate
