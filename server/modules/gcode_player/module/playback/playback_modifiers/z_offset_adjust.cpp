/*
 * Links two paths through one atomic sum: a web request checks a step, adds it to the sum and
 * stores the new total, while a hook on the running job takes the sum out before a command and
 * sends it as a move. OnStart registers that hook and OnFinish removes it, so steps made between
 * the two are only stored.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/z_offset_adjust.h"

#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;

namespace {

common::Error BadRequest(const char* message) { return requests::RequestError{400, message, {}, nullptr}.ToError(); }

}  // namespace

storage::Storage& ZOffsetAdjust::store() const { return store_ != nullptr ? *store_ : storage::SharedStorage(); }

common::Status ZOffsetAdjust::Adjust(double value) {
  // The finite check is needed on its own, because NaN compares false with any limit and would
  // slip past the bound.
  if (!std::isfinite(value) || std::fabs(value) > kMaxZOffsetStep) return common::Fail(BadRequest(kZOffsetStepTooLarge));
  // Held from reading the stored offset to saving it, so two requests cannot both start from the
  // same total. With 1.8 stored, a step of 0.3 gives 2.1 and is refused before anything changes.
  std::lock_guard lock(adjustMu_);
  const double total = store().GetZOffset() + value;
  if (std::fabs(total) > kMaxZOffset) return common::Fail(BadRequest(kZOffsetTotalTooLarge));
  adjustment_.fetch_add(value);
  (void)store().SaveZOffset(total);
  return common::Ok();
}

void ZOffsetAdjust::WebserverHook(webengine::RouteGroup& group) {
  adjustment_ = 0;
  group.POST("/z_offset", [this](webengine::Context& c) {
    auto body = common::JsonParse(c.Body());
    ZOffsetAdjustRequest req;
    bool ok = body && body->is_object();
    if (ok) {
      // A missing value leaves the default 0, which is accepted and moves nothing; only a value of
      // another type is refused.
      auto v = body->find("value");
      if (v != body->end() && !v->is_number()) {
        ok = false;
      } else if (v != body->end()) {
        req.value = v->get<double>();
      }
    }
    if (!ok) return c.Error(BadRequest(kZOffsetUnparsable));
    if (auto st = Adjust(req.value); !st) return c.Error(st.error());
    c.Status(200);
  }, webengine::Docs::Doc("Changes the nozzle height of the running print (ZOffsetAdjust)",
                          {{200, "adjusted"}, {400, kZOffsetUnparsable}}));
}

void ZOffsetAdjust::OnStart(gh::Parser* parser) {
  auto* provider = dynamic_cast<gh::GCodeActionLibProvider*>(parser);
  gh::ActionsLib* lib = provider != nullptr ? provider->GetActionLib() : nullptr;
  if (lib == nullptr) {
    modframe::LogLine("won't change zoffset during print");
    return;
  }
  // Adjustments made while no job ran or the job was paused are in the stored offset
  // already, which the job's start or resume applies.
  adjustment_ = 0;
  // Removes a hook left from an earlier start, so that a single one stays registered.
  if (unhook_) unhook_();
  unhook_ = lib->CommandsHooks.OnCommandProcessStart.RegisterHook(
      [this](gh::ActionsLib* const& l) { return processLine(l); });
}

void ZOffsetAdjust::OnFinish(gh::Parser*) {
  if (unhook_) unhook_();
  unhook_ = nullptr;
}

common::Status ZOffsetAdjust::processLine(gh::ActionsLib* lib) {
  if (adjustment_.load() == 0) return common::Ok();
  // Reads and clears in one step, so a request arriving now is either in this move or kept for the
  // next command. Two steps of 0.1 become one G0 Z0.200000.
  const double delta = adjustment_.exchange(0);
  auto& q = *lib->GCodeQueue;
  (void)q.SendLine("G91");
  (void)q.SendLine(common::Sprintf("G0 Z%f F%f", delta, 600.0));
  const auto& t = lib->PositionTracker;
  // The extrusion mode follows the positioning mode, since G90 and G91 also switch E on some
  // firmware.
  if (q.SendLine(t.IsRelative('X') ? "G91" : "G90")) {
    (void)q.SendLine(t.IsRelative('E') ? "M83" : "M82");
  }
  (void)q.SendLine(common::Sprintf("G0 F%f", t.GetAxisPosition('F')));
  return common::Ok();
}

}  // namespace varnod::modules::gcode_player::playback
