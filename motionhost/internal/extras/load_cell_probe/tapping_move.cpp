/*
 * Performs one host-paced tap and publishes what it measured. RunTap gets the contact position and
 * a running collector from the probing move, gathers the samples up to the last move's end, checks
 * the sensor's counters, sends the force curve to the subscribers and notes the Z. The noted Z and
 * retract are also written by deferred taps and are what GetStatus reports.
 */
#include "motionhost/internal/extras/load_cell_probe/tapping_move.h"

#include "motionhost/internal/errors/errors.h"

namespace zelto::load_cell_probe {

TapAnalysis TapAnalysis::New(const value::List& samples) {
  TapAnalysis a;
  a.Time.reserve(samples.size());
  a.Force.reserve(samples.size());
  for (const auto& s : samples) {
    const value::List* row = s.IsList() ? &s.AsList() : nullptr;
    // A malformed row still adds an entry to both vectors, so Time[i] and Force[i] belong to the
    // same sample: a row holding only a time of 12.5 gives 12.5 and 0.
    a.Time.push_back(row != nullptr && !row->empty() ? load_cell::ToDouble((*row)[0]) : 0.0);
    a.Force.push_back(row != nullptr && row->size() > 1 ? load_cell::ToDouble((*row)[1]) : 0.0);
  }
  return a;
}

value::Value TapAnalysis::ToDict() const {
  return value::Map{{"time", value::Value(Time)}, {"force", value::Value(Force)}, {"is_valid", true}};
}

common::Result<std::unique_ptr<TappingMove>> TappingMove::New(const configfile::ConfigWrapper& config,
                                                              LoadCellProbingMove& probing_move) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::unique_ptr<TappingMove> t(new TappingMove());
  t->probing_move_ = &probing_move;
  t->clients_ = load_cell::APIClientHelper::New(printer);
  RETURN_IF_ERROR(t->clients_->AddMuxEndpoint("load_cell_probe/dump_taps", "load_cell_probe", config.GetName(),
                                              value::Map{{"header", value::Value(std::vector<std::string>{
                                                                        "probe_tap_event"})}}));
  return t;
}

common::Result<std::array<double, 3>> TappingMove::RunTap(gcode::GCodeCommand& gcmd) {
  auto [pos, collector] = TRY(probing_move_->ProbingMove(gcmd));
  last_retract_ = probing_move_->LastRetract;
  // The lambda catches the early returns of TRY, so a failure in here still reaches StopCollecting
  // below instead of leaving RunTap with the collector running.
  auto collected = [&]() -> common::Result<load_cell::Collected> {
    auto toolhead = TRY(probing_move_->Toolhead());
    // Flushed before the last move time is asked for, as that time sets where the collection ends.
    toolhead->FlushStepGeneration();
    return collector->CollectUntil(toolhead->GetLastMoveTime());
  }();
  // No collector outlives a tap.
  collector->StopCollecting();
  if (!collected) return common::Fail(collected.error());
  // On a sensor error no curve is sent and the last Z stays as it was, though last_retract_
  // already holds this move's retract.
  RETURN_IF_ERROR(CheckSensorErrors(*collected));
  clients_->Send(value::Map{{"tap", TapAnalysis::New(collected->rows).ToDict()}});
  NoteZResult(pos[2]);
  return pos;
}

void TappingMove::NoteZResult(double z) {
  last_result_ = z;
  is_last_result_valid_ = true;
}

// The Z is null until a first result has been noted.
value::Value TappingMove::GetStatus(double) const {
  return value::Map{{"last_z_result", last_result_ ? value::Value(*last_result_) : value::Value()},
                    {"last_retract", last_retract_},
                    {"is_last_tap_valid", is_last_result_valid_}};
}

}  // namespace zelto::load_cell_probe
