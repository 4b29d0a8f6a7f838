/*
 * Corrects requested G-code positions by the height of the bed on their way to the tool head and
 * undoes that correction on the way back. Move takes a fade factor from the target height, has the
 * splitter cut the path and passes the segments on; GetPosition solves the same relation for the
 * requested height. Both read mesh_ and fade_target_, which SetMesh changes together, and both
 * leave the requested position in last_position_ as the start of the next move. The tool head is
 * looked up at the connect event, so Move fails before that.
 */
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::bed_mesh {

namespace {

using configfile::Default;
using configfile::Min;

// Fading disabled: both heights out of reach.
constexpr double kFadeDisabled = 2147483647.0;

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// {"mesh_min": [..], "mesh_max": [..], "z_positions": [[..], ..]} in the package's number
// form.
std::string FormatMeshMap(const ZMesh& mesh) {
  const MeshParams& p = mesh.GetMeshParams();
  return "{\"mesh_min\": " + PyFloatSliceRepr({p.MinX, p.MinY}) + ", \"mesh_max\": " +
         PyFloatSliceRepr({p.MaxX, p.MaxY}) + ", \"z_positions\": " + PyMatrixRepr(mesh.GetProbedMatrix()) + "}";
}

}  // namespace

// ---- The splitter ---------------------------------------------------------------------

common::Result<MoveSplitter> MoveSplitter::New(const configfile::ConfigWrapper& config) {
  MoveSplitter s;
  s.split_delta_z_ = TRY(config.GetFloat("split_delta_z", Default(0.025), Min(0.01)));
  // Split advances by this distance in a loop, which would not end with a step of zero.
  s.move_check_distance_ = TRY(config.GetFloat("move_check_distance", Default(5.0), Min(3.0)));
  return s;
}

// The splitter keeps its own reference to the mesh and its own fade offset, so the owner calls
// this again when either changes. A null mesh is accepted, but BuildMove and Split look heights up
// without a check; BedMesh::Move enters them only while it holds a mesh.
void MoveSplitter::Initialize(std::shared_ptr<const ZMesh> mesh, double fade_offset) {
  mesh_ = std::move(mesh);
  fade_offset_ = fade_offset;
}

double MoveSplitter::CalcZOffset(const std::vector<double>& pos) const {
  return z_factor_ * (mesh_->CalcZ(pos[0], pos[1]) - fade_offset_) + fade_offset_;
}

void MoveSplitter::BuildMove(const std::vector<double>& prev, const std::vector<double>& next, double factor) {
  prev_pos_.assign(prev.begin(), prev.end());
  // An axis the start position lacks begins at its target value and so has no travel.
  for (std::size_t i = prev_pos_.size(); i < next.size(); ++i) prev_pos_.push_back(next[i]);
  next_pos_.assign(next.begin(), next.end());
  current_pos_.assign(prev_pos_.begin(), prev_pos_.end());
  z_factor_ = factor;
  z_offset_ = CalcZOffset(prev_pos_);
  traverse_complete_ = false;
  distance_checked_ = 0;
  axis_move_.assign(next_pos_.size(), false);
  double length2 = 0;
  for (std::size_t i = 0; i < next_pos_.size(); ++i) {
    const double d = next_pos_[i] - prev_pos_[i];
    if (i < 3) length2 += d * d;
    axis_move_[i] = !IsClose(d, 0.0, 1e-9, 1e-10);
  }
  total_move_length_ = std::sqrt(length2);
}

// Each call picks up at distance_checked_ and hands out one segment, so the caller loops until
// TraverseComplete. The last segment is the target itself and comes even if nothing was cut.
common::Result<bool> MoveSplitter::Split(std::vector<double>& out) {
  if (traverse_complete_) return false;
  if (axis_move_[0] || axis_move_[1]) {
    // Strictly greater keeps the end of the move out of the checks, as the closing segment covers
    // it: at a step of 5 a 5 mm move has no check and a 20 mm move has them at 5, 10 and 15.
    while (total_move_length_ > distance_checked_ + move_check_distance_) {
      distance_checked_ += move_check_distance_;
      const double t = distance_checked_ / total_move_length_;
      if (t < 0 || t > 1) {
        return common::Fail(errors::NewCommandError("bed_mesh: Slice distance is negative or greater than entire move length"));
      }
      for (std::size_t i = 0; i < next_pos_.size(); ++i) {
        if (axis_move_[i]) current_pos_[i] = (1 - t) * prev_pos_[i] + t * next_pos_[i];
      }
      const double z = CalcZOffset(current_pos_);
      // Measured against the last cut, not the last check, so that small changes add up: at 0.004
      // mm per mm and full factor, 5 mm gives 0.02 and no cut, 10 mm gives 0.04 and a cut.
      if (std::fabs(z - z_offset_) >= split_delta_z_) {
        z_offset_ = z;
        out.assign(current_pos_.begin(), current_pos_.end());
        // The correction goes into the copy. Added to current_pos_, it would pile up from cut to
        // cut on a move without Z travel, where Z is not interpolated afresh.
        out[2] += z_offset_;
        return true;
      }
    }
  }
  current_pos_.assign(next_pos_.begin(), next_pos_.end());
  z_offset_ = CalcZOffset(current_pos_);
  current_pos_[2] += z_offset_;
  traverse_complete_ = true;
  out.assign(current_pos_.begin(), current_pos_.end());
  return true;
}

// ---- Creation -------------------------------------------------------------------------

common::Result<std::shared_ptr<BedMesh>> BedMesh::New(const configfile::ConfigWrapper& config) {
  // The constructor is private, which rules out make_shared, and RegisterCommands calls
  // shared_from_this, so the object has to be held by a shared_ptr from the start.
  std::shared_ptr<BedMesh> bm(new BedMesh());
  bm->printer_ = config.GetPrinter();
  std::weak_ptr<BedMesh> weak = bm;
  bm->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return Done();
  });
  bm->bmc_ = TRY(BedMeshCalibrate::New(config, bm.get()));
  bm->horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  bm->fade_start_ = TRY(config.GetFloat("fade_start", Default(1.0)));
  bm->fade_end_ = TRY(config.GetFloat("fade_end", Default(0.0)));
  bm->fade_dist_ = bm->fade_end_ - bm->fade_start_;
  // With the defaults the distance is 0 - 1 = -1. Moving both heights out of reach makes
  // GetZFactor return 1 at print heights, and the divisions by fade_dist_ are not reached.
  if (bm->fade_dist_ <= 0) bm->fade_start_ = bm->fade_end_ = kFadeDisabled;
  // Presence is tested apart from the value, because a configured 0 is a target of its own while a
  // missing option means the mesh average.
  if (config.GetFileConfig().HasOption(config.GetName(), "fade_target")) {
    bm->base_fade_target_ = TRY(config.GetFloat("fade_target"));
    bm->has_fade_target_ = true;
  }
  bm->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(bm->printer_->LookupObject("gcode")));
  if (!bm->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  bm->splitter_ = TRY(MoveSplitter::New(config));
  bm->pmgr_ = TRY(ProfileManager::New(config, bm.get()));
  RETURN_IF_ERROR(bm->RegisterCommands(config));
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(TRY(bm->printer_->LoadObject(config, "gcode_move")));
  if (!gm) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  (void)TRY(gm->SetMoveTransform(bm, false));
  bm->UpdateStatus();
  return bm;
}

common::Status BedMesh::RegisterCommands(const configfile::ConfigWrapper&) {
  std::weak_ptr<BedMesh> weak = shared_from_this();
  auto bind = [weak](common::Status (BedMesh::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(gcode_->RegisterCommand("BED_MESH_OUTPUT", bind(&BedMesh::CmdBedMeshOutput),
                                          {gcode::Desc("Retrieve interpolated grid of probed z-points")}));
  RETURN_IF_ERROR(gcode_->RegisterCommand("BED_MESH_MAP", bind(&BedMesh::CmdBedMeshMap),
                                          {gcode::Desc("Serialize mesh and output to terminal")}));
  RETURN_IF_ERROR(gcode_->RegisterCommand("BED_MESH_CLEAR", bind(&BedMesh::CmdBedMeshClear),
                                          {gcode::Desc("Clear the Mesh so no z-adjustment is made")}));
  RETURN_IF_ERROR(gcode_->RegisterCommand("BED_MESH_OFFSET", bind(&BedMesh::CmdBedMeshOffset),
                                          {gcode::Desc("Add X/Y offsets to the mesh lookup")}));
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  auto endpoint = [weak](common::Status (BedMesh::*fn)(webhooks::WebRequest&)) -> webhooks::EndpointFunc {
    return [weak, fn](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(req) : common::Ok();
    };
  };
  // The dump reads the tool head and takes the G-code mutex; the cancel reads the
  // running calibration's session, which the reactor starts and ends.
  RETURN_IF_ERROR(wh->RegisterReactorEndpoint("bed_mesh/dump_mesh", endpoint(&BedMesh::HandleDumpMesh)));
  return wh->RegisterReactorEndpoint("bed_mesh/cancel_calibration", endpoint(&BedMesh::HandleCancelCalibration));
}

common::Status BedMesh::HandleConnect() {
  toolhead_.reset();
  // The tool head may not exist yet while the configuration is read, so it is fetched here. If it
  // is missing, toolhead_ stays empty: Move then fails and GetPosition returns the last requested
  // position.
  if (auto obj = printer_->LookupObjectDefault("toolhead", nullptr)) {
    if (auto th = homing::AsHomingToolHead(obj)) toolhead_ = *th;
  }
  bmc_->PrintGeneratedPoints([](const std::string& line) { logging::Infof("%s", line); }, true);
  return common::Ok();
}

// ---- The mesh and its fade --------------------------------------------------------------

common::Status BedMesh::ResetGcodePosition() {
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(TRY(printer_->LookupObject("gcode_move")));
  if (!gm) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  gm->ResetLastPosition();
  return common::Ok();
}

common::Status BedMesh::SetMesh(std::shared_ptr<ZMesh> mesh) {
  // A mesh the fade cannot carry is not applied, and the status says so.
  auto refuse = [&](common::Error err) -> common::Status {
    // Drops the mesh that was active before as well. With the fade target at 0, Move then sends
    // positions on unchanged.
    mesh_.reset();
    fade_target_ = 0;
    splitter_.Initialize(nullptr, 0);
    UpdateStatus();
    return common::Fail(std::move(err));
  };
  if (mesh && fade_end_ != kFadeDisabled) {
    log_fade_complete_ = true;
    const auto [lo, hi] = mesh->GetZRange();
    if (has_fade_target_) {
      fade_target_ = base_fade_target_;
      // Zero is exempt from the range check: it fades to the uncorrected height, and even a mesh
      // from 0.1 to 0.5 accepts it.
      if ((fade_target_ < lo || fade_target_ > hi) && fade_target_ != 0) {
        return refuse(errors::NewCommandError(
            "bed_mesh: ERROR, fade_target lies outside of mesh z range\nmin: %.4f, max: %.4f, fade_target: %.4f", lo, hi,
            fade_target_));
      }
    } else {
      fade_target_ = mesh->GetZAverage();
    }
    // A height as large as the fade distance could make the tool stand still or sink while the
    // requested Z rises. With a target of 0, a height of 0.3 and a fade from 1 to 1.25, the tool
    // would go from 1.3 down to 1.25.
    if (std::max(std::fabs(lo), std::fabs(hi)) >= fade_dist_) {
      return refuse(errors::NewCommandError(
          "bed_mesh:  Mesh extends outside of the fade range, please see the fade_start and fade_end options "
          "inexample-extras.cfg. fade distance: %.2f mesh min: %.4fmesh max: %.4f",
          fade_dist_, lo, hi));
    }
  } else {
    fade_target_ = 0;
  }
  tool_offset_ = 0;
  mesh_ = std::move(mesh);
  // Takes mesh_, since the argument is empty after the move. The splitter and the fade target have
  // to be in place before the G-code position is reset, so that a read-back uses the new
  // correction.
  splitter_.Initialize(mesh_, fade_target_);
  RETURN_IF_ERROR(ResetGcodePosition());
  UpdateStatus();
  return common::Ok();
}

// The factor falls in a line from 1 at fade_start_ to 0 at fade_end_: with 1 and 10, a height of
// 5.5 gives 4.5 / 9 = 0.5. tool_offset_ shifts the height used for this choice, not the one sent
// out.
double BedMesh::GetZFactor(double z) const {
  const double zp = z + tool_offset_;
  if (zp >= fade_end_) return 0;
  if (zp >= fade_start_) return (fade_end_ - zp) / fade_dist_;
  return 1;
}

common::Status BedMesh::Move(const std::vector<double>& newpos, double speed) {
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  const double factor = GetZFactor(newpos[2]);
  if (mesh_ && factor != 0) {
    splitter_.BuildMove(last_position_, newpos, factor);
    while (!splitter_.TraverseComplete()) {
      if (!TRY(splitter_.Split(segment_))) return common::Fail(errors::NewCommandError("Mesh Leveling: Error splitting move "));
      RETURN_IF_ERROR(toolhead_->Move(segment_, speed));
    }
  } else {
    if (log_fade_complete_) {
      log_fade_complete_ = false;
      logging::Infof("bed_mesh fade complete: Current Z: %.4f fade_target: %.4f ", newpos[2], fade_target_);
    }
    segment_.assign(newpos.begin(), newpos.end());
    // Without a mesh fade_target_ is 0 and the position goes out as it came.
    segment_[2] += fade_target_;
    RETURN_IF_ERROR(toolhead_->Move(segment_, speed));
  }
  last_position_.assign(newpos.begin(), newpos.end());
  return common::Ok();
}

std::vector<double> BedMesh::GetPosition() {
  if (!toolhead_) return last_position_;
  std::vector<double> pos = toolhead_->GetPosition();
  if (!mesh_) {
    pos[2] -= fade_target_;
  } else {
    const double x = pos[0], y = pos[1], z = pos[2];
    const double max_adj = mesh_->CalcZ(x, y);
    const double z_adj = max_adj - fade_target_;
    const double fz = z + tool_offset_;
    double factor = 1;
    // The requested height is not known yet, so the tool height is tested both as it is and with
    // the full mesh height taken off; the factor is set to 0 here if both lie at or past the end
    // of the fade.
    if (std::min(fz, fz - max_adj) >= fade_end_) {
      factor = 0;
    } else if (std::max(fz, fz - max_adj) >= fade_start_) {
      // From tool = z + f * z_adj + target and f = (end - z) / dist follows f = (end + target -
      // tool) / (dist - z_adj). With a fade from 1 to 10, target 0.05, mesh -0.2 and tool 5.425
      // that is 4.625 / 9.25 = 0.5, and so z = 5.5.
      factor = Constrain((fade_end_ + fade_target_ - fz) / (fade_dist_ - z_adj), 0, 1);
    }
    pos[2] = z - (factor * z_adj + fade_target_);
  }
  // Reading the position also sets where the next move starts, so a tool head moved by other means
  // is picked up here.
  last_position_ = pos;
  return pos;
}

// ---- Status -----------------------------------------------------------------------------

void BedMesh::UpdateStatus() {
  // Built anew from defaults and not edited in place, so a value handed out earlier keeps its
  // contents. GetStatus returns this stored copy, so whoever changes the mesh or the profiles has
  // to call this.
  value::Map status{{"profile_name", ""},
                    {"mesh_min", PointValue({0.0, 0.0})},
                    {"mesh_max", PointValue({0.0, 0.0})},
                    {"probed_matrix", MatrixValue(Matrix{{}})},
                    {"mesh_matrix", MatrixValue(Matrix{{}})},
                    {"profiles", pmgr_->GetProfiles()}};
  if (mesh_) {
    const MeshParams params = mesh_->GetMeshParams();
    status.Set("profile_name", mesh_->GetProfileName());
    status.Set("mesh_min", PointValue({params.MinX, params.MinY}));
    status.Set("mesh_max", PointValue({params.MaxX, params.MaxY}));
    status.Set("probed_matrix", MatrixValue(mesh_->GetProbedMatrix()));
    status.Set("mesh_matrix", MatrixValue(mesh_->GetMeshMatrix()));
  }
  status_ = value::Value(std::move(status));
}

// ---- Commands ---------------------------------------------------------------------------

common::Status BedMesh::CmdBedMeshOutput(gcode::GCodeCommand& gcmd) {
  if (TRY(gcmd.GetIntDefault("PGP", 0)) != 0) {
    bmc_->PrintGeneratedPoints([&gcmd](const std::string& line) { gcmd.RespondInfo(line); }, false);
  } else if (mesh_) {
    gcmd.RespondInfo(mesh_->ProbedMatrixText());
    gcode_->RespondRaw(mesh_->MeshText(horizontal_move_z_));
  } else {
    gcmd.RespondInfo("Bed has not been probed");
  }
  return common::Ok();
}

common::Status BedMesh::CmdBedMeshMap(gcode::GCodeCommand& gcmd) {
  if (!mesh_) {
    gcmd.RespondInfo("Bed has not been probed");
    return common::Ok();
  }
  gcmd.RespondRaw("mesh_map_output " + FormatMeshMap(*mesh_));
  return common::Ok();
}

common::Status BedMesh::CmdBedMeshClear(gcode::GCodeCommand&) { return SetMesh(nullptr); }

common::Status BedMesh::CmdBedMeshOffset(gcode::GCodeCommand& gcmd) {
  if (!mesh_) {
    gcmd.RespondInfo("No mesh loaded to offset");
    return common::Ok();
  }
  // Both are parsed before either is applied. An omitted axis keeps its offset: X=2 followed by
  // Y=1 ends at (2, 1).
  const std::optional<double> x = TRY(gcmd.GetFloatOptional("X"));
  const std::optional<double> y = TRY(gcmd.GetFloatOptional("Y"));
  mesh_->SetMeshOffsets(x, y);
  if (const std::optional<double> zfade = TRY(gcmd.GetFloatOptional("ZFADE"))) tool_offset_ = *zfade;
  return ResetGcodePosition();
}

// ---- Endpoints --------------------------------------------------------------------------

gcode::Params GcodeParameters(const value::Map& args) {
  gcode::Params params;
  for (const auto& [key, v] : args) {
    switch (v.type()) {
      case value::Value::Type::kText: params[key] = v.AsText(); break;
      case value::Value::Type::kInt: params[key] = std::to_string(v.AsInt()); break;
      case value::Value::Type::kDouble: params[key] = common::FormatFloat(v.AsDouble(), 'g', -1); break;
      case value::Value::Type::kBool: params[key] = v.AsBool() ? "True" : "False"; break;
      case value::Value::Type::kNull: params[key] = "None"; break;
      default: params[key] = common::Sprintf("%v", v); break;
    }
  }
  return params;
}

common::Status BedMesh::HandleDumpMesh(webhooks::WebRequest& req) {
  const double eventtime = printer_->GetReactor()->Monotonic();
  // A dynamic_cast of null gives null, so a missing probe and an object of another type both end
  // in zero offsets.
  auto* probe = dynamic_cast<probe::Probe*>(printer_->LookupObjectDefault("probe", nullptr).get());
  auto* th_status = dynamic_cast<configfile::StatusProvider*>(printer_->LookupObjectDefault("toolhead", nullptr).get());
  if (th_status == nullptr) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  const value::Value th = th_status->GetStatus(eventtime);
  value::Map current;
  if (mesh_) {
    current.Set("name", mesh_->GetProfileName());
    current.Set("probed_matrix", MatrixValue(mesh_->GetProbedMatrix()));
    current.Set("mesh_matrix", MatrixValue(mesh_->GetMeshMatrix()));
    current.Set("mesh_params", mesh_->GetMeshParams().AsMap());
  }
  const value::Value args = TRY(req.GetDict("mesh_args", value::Value(value::Map{})));
  std::optional<gcode::GCodeCommand> gcmd;
  common::Result<value::Map> calibration = common::Result<value::Map>(std::in_place);
  if (!args.IsMap() || args.AsMap().empty()) {
    calibration = bmc_->DumpCalibration(nullptr);
  } else {
    gcmd.emplace(gcode_->CreateGcodeCommand("", "", GcodeParameters(args.AsMap())));
    // Not while a G-code command runs: the dump reads the calibration's settings.
    const reactor::MutexPtr mutex = gcode_->GetMutex();
    // No return may come between lock and unlock; that is why the result is checked for an error
    // further down.
    mutex->Lock();
    calibration = bmc_->DumpCalibration(&*gcmd);
    mutex->Unlock();
  }
  if (!calibration) return common::Fail(calibration.error());
  std::array<double, 3> offsets{0, 0, 0};
  if (probe != nullptr) offsets = probe->GetOffsets(gcmd ? &*gcmd : nullptr);
  const value::Value* amin = th.Find("axis_minimum");
  const value::Value* amax = th.Find("axis_maximum");
  return req.Send(value::Map{{"current_mesh", std::move(current)},
                             {"profiles", pmgr_->GetProfiles()},
                             {"calibration", std::move(*calibration)},
                             {"probe_offsets", value::Value(value::List{offsets[0], offsets[1], offsets[2]})},
                             {"axis_minimum", amin != nullptr ? *amin : value::Value()},
                             {"axis_maximum", amax != nullptr ? *amax : value::Value()}});
}

common::Status BedMesh::HandleCancelCalibration(webhooks::WebRequest& req) {
  // Nothing to cancel is a normal reply with a reason, not a failed request.
  if (bmc_->GetProbeManager().CancelProbe()) return req.Send(value::Map{{"cancelled", true}});
  return req.Send(value::Map{{"cancelled", false}, {"error", "no calibration in progress"}});
}

// ---- Module -----------------------------------------------------------------------------

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(BedMesh::New(config));
}

void Register() { printer::RegisterModule("bed_mesh", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::bed_mesh
