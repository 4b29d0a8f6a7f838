/*
 * Drives the board's tap engine over its command protocol: it loads transitions, starts and
 * cancels runs, and hands the engine's reports to the caller as events. Identify picks the Z
 * steppers and BuildConfig then makes the oid and looks up the commands; until then nothing is
 * sent. Reports arrive in the Handle methods, which queue events under mu_. WaitEvent takes them
 * out and, after a slice without one, polls the board's latched state to recover a lost report.
 * Remembered clocks let both paths recognise a contact, error or pre-trigger already delivered,
 * and Start takes a fresh baseline of them.
 */
#include "motionhost/internal/extras/deferred_probe/mcu_probe.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <variant>

#include "common/format.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::deferred_probe {

namespace {

// These texts are the keys by which commands and reports are looked up on the board, so a changed
// field name or type asks for a different message. The argument lists passed to Send further down
// follow the field order given here.
constexpr const char* kConfigFormat =
    "config_deferred_probe oid=%c z_count=%c ta_oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c";
// The tare command has two forms under one name; LookupCommands picks one and SetTare must send as
// many arguments as that form has.
constexpr const char* kSetTareFullFormat =
    "deferred_probe_set_tare oid=%c sample_count=%u settle_us=%u spread_limit=%hu retries=%c";
constexpr const char* kSetTareShortFormat = "deferred_probe_set_tare oid=%c sample_count=%u";
constexpr const char* kSetRepeatFormat =
    "deferred_probe_set_repeat oid=%c taps_per_point=%c tolerance=%hu max_repeats=%c";
constexpr const char* kNextBeginFormat = "deferred_probe_next_begin oid=%c final=%c repeatable=%c";
constexpr const char* kNextZTravelFormat = "deferred_probe_next_z_travel oid=%c index=%c dir=%c";
constexpr const char* kNextZTravelMoveFormat =
    "deferred_probe_next_z_travel_move oid=%c index=%c interval=%u count=%hu add=%hi";
constexpr const char* kNextZDescendFormat = "deferred_probe_next_z_descend oid=%c index=%c dir=%c";
constexpr const char* kNextZDescendMoveFormat =
    "deferred_probe_next_z_descend_move oid=%c index=%c interval=%u count=%hu add=%hi";
constexpr const char* kNextExtraFormat = "deferred_probe_next_extra oid=%c index=%c stepper_oid=%c dir=%c";
constexpr const char* kNextExtraMoveFormat =
    "deferred_probe_next_extra_move oid=%c index=%c interval=%u count=%hu add=%hi";
constexpr const char* kNextExpireFormat = "deferred_probe_next_expire oid=%c ticks=%u";
constexpr const char* kNextCommitFormat = "deferred_probe_next_commit oid=%c";
constexpr const char* kNextDiscardFormat = "deferred_probe_next_discard oid=%c";
constexpr const char* kStartFormat = "deferred_probe_start oid=%c";
constexpr const char* kCancelFormat = "deferred_probe_cancel oid=%c";
constexpr const char* kQueryFormat = "deferred_probe_query oid=%c";
constexpr const char* kStateFormat = "deferred_probe_state oid=%c state=%c phase=%c done=%c total=%c";
constexpr const char* kLatchFormat = "deferred_probe_latch oid=%c";
// The board's memory of its latest contact, error, pre-trigger and done, with a count for each
// kind. Comparing the counts with the ones last seen tells the host that a report was missed.
constexpr const char* kLatchedFormat =
    "deferred_probe_latched oid=%c state=%c phase=%c done=%c total=%c contact_count=%hu contact_clock=%u "
    "contact_reason=%c contact_repeat=%c error_count=%hu error_reason=%c error_clock=%u pre_count=%hu "
    "pre_clock=%u done_count=%hu done_clock=%u";
constexpr const char* kContactPosFormat = "deferred_probe_contact_pos oid=%c index=%c";
constexpr const char* kContactStateFormat = "deferred_probe_contact_state oid=%c index=%c pos=%i";
constexpr const char* kContactReport = "deferred_probe_contact oid=%c clock=%u reason=%c index=%c pos=%i repeat=%c";
constexpr const char* kPreTriggerReport = "deferred_probe_pre_trigger oid=%c clock=%u";
constexpr const char* kErrorReport = "deferred_probe_error oid=%c clock=%u reason=%c";
constexpr const char* kDoneReport = "deferred_probe_done oid=%c";
constexpr const char* kTareReport = "deferred_probe_tare oid=%c clock=%u counts=%i spread=%u tries=%c";
constexpr const char* kTareRetryReport = "deferred_probe_tare_retry oid=%c clock=%u spread=%u tries=%c";

// The trigger reason the firmware object reports a contact with; the error reason has
// no use on the host.
constexpr int kConfigErrorReason = 5;
// Seconds between two polls of the board when the caller of WaitEvent gives no positive slice.
constexpr double kDefaultSlice = 0.25;

constexpr const char* kUnsupported = "the firmware does not support the deferred probe engine";

// Every numeric field of a report or an answer: integers as they are, floats truncated
// toward zero, anything else (or nothing) 0.
std::int64_t ToInt(const msgproto::Params& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return 0;
  const msgproto::Value& v = it->second;
  // NaN and infinity are caught first because converting them to an integer is undefined
  // behaviour.
  if (const double* d = std::get_if<double>(&v.v)) return std::isfinite(*d) ? static_cast<std::int64_t>(*d) : 0;
  if (!v.IsInteger()) return 0;
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<std::int64_t>(*u);
  std::int64_t n = 0;
  msgproto::IntegerValue(v, &n);
  return n;
}

// Keeps the low 32 bits, so a value that was decoded as negative still gives the right unsigned
// clock: -1 becomes 4294967295.
std::uint32_t ToClock(const msgproto::Params& p, const std::string& name) {
  return static_cast<std::uint32_t>(ToInt(p, name));
}

// Builds the error itself; callers wrap it in common::Fail to turn it into a failed result.
common::Error Fail(std::string_view format, const auto&... args) { return common::Errorf(kError, format, args...); }

class McuCommand final : public BoardCommand {
 public:
  explicit McuCommand(std::shared_ptr<serialhdl::CommandWrapper> cmd) : cmd_(std::move(cmd)) {}
  void Send(const std::vector<msgproto::Value>& args) override { cmd_->Send(args, 0, 0); }

 private:
  std::shared_ptr<serialhdl::CommandWrapper> cmd_;
};

class McuQuery final : public BoardQuery {
 public:
  explicit McuQuery(std::shared_ptr<serialhdl::CommandQueryWrapper> q) : q_(std::move(q)) {}
  common::Result<msgproto::Params> Send(const std::vector<msgproto::Value>& args) override {
    return q_->Send(args, 0, 0, false);
  }

 private:
  std::shared_ptr<serialhdl::CommandQueryWrapper> q_;
};

// Puts a real MCU behind the Board interface. It holds a plain reference, so the MCU must outlive
// it.
class McuBoard final : public Board {
 public:
  explicit McuBoard(mcu::MCU& mcu) : mcu_(mcu) {}
  const mcu::MCU* Mcu() const override { return &mcu_; }
  void RegisterConfigCallback(std::function<common::Status()> callback) override {
    mcu_.RegisterConfigCallback(std::move(callback));
  }
  // The Try form answers with null for a format the firmware does not know, which makes this a
  // test that cannot fail the configuration.
  bool HasCommand(std::string_view format) const override { return mcu_.TryLookupCommand(format) != nullptr; }
  bool HasResponse(std::string_view format) const override { return mcu_.CheckValidResponse(format); }
  int CreateOid() override { return mcu_.CreateOid(); }
  void AddConfigCmd(const std::string& cmd) override { mcu_.AddConfigCmd(cmd); }
  common::Result<std::shared_ptr<BoardCommand>> LookupCommand(std::string_view format) override {
    auto c = TRY(mcu_.LookupCommand(format));
    return std::shared_ptr<BoardCommand>(std::make_shared<McuCommand>(std::move(c)));
  }
  common::Result<std::shared_ptr<BoardQuery>> LookupQuery(std::string_view format, std::string_view response,
                                                          int oid) override {
    auto q = TRY(mcu_.LookupQueryCommand(format, response, oid));
    return std::shared_ptr<BoardQuery>(std::make_shared<McuQuery>(std::move(q)));
  }
  void RegisterResponse(std::function<void(const msgproto::Params&)> handler, const std::string& format,
                        int oid) override {
    // The wrappers are kept for as long as the board object lives; nothing here removes a handler
    // earlier.
    responses_.push_back(mcu_.RegisterSerialResponse(std::move(handler), format, oid));
  }

 private:
  mcu::MCU& mcu_;
  std::vector<std::shared_ptr<serialhdl::AsyncResponseWrapper>> responses_;
};

Event MakeEvent(std::string kind, int reason = 0, std::uint32_t clock = 0) {
  Event ev;
  ev.Kind = std::move(kind);
  ev.Reason = reason;
  ev.Clock = clock;
  return ev;
}

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

}  // namespace

std::shared_ptr<Board> NewMcuBoard(mcu::MCU& mcu) { return std::make_shared<McuBoard>(mcu); }

// ---- Construction, identification, configuration --------------------------------------

std::shared_ptr<MCUDeferredProbe> MCUDeferredProbe::New(configfile::Printer& printer, std::shared_ptr<Board> board,
                                                        int ta_oid, int trsync_oid) {
  std::shared_ptr<MCUDeferredProbe> e(new MCUDeferredProbe());
  // Kept as a plain pointer, so the printer must outlive the engine.
  e->printer_ = &printer;
  e->board_ = std::move(board);
  e->ta_oid_ = ta_oid;
  e->trsync_ = trsync_oid;
  e->reactor_ = printer.GetReactor();
  // The handlers hold a weak reference: they do not keep the engine alive, and an event that comes
  // after its end does nothing.
  std::weak_ptr<MCUDeferredProbe> weak = e;
  printer.RegisterEventHandler("zelto:mcu_identify", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->Identify();
    return Done();
  });
  printer.RegisterEventHandler("zelto:shutdown", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->HandleShutdown();
    return Done();
  });
  return e;
}

// Finds the Z steppers and, if the engine can drive them, registers BuildConfig for the
// configuration phase. Each early return leaves that callback unregistered, so no oid is made and
// the engine stays unavailable; apart from a missing toolhead, which is logged, reason_ then says
// why.
void MCUDeferredProbe::Identify() {
  {
    std::lock_guard lk(mu_);
    // The flag is set before the checks, so a repeated identify event neither registers the
    // callback twice nor tries a failed check again.
    if (config_registered_) return;
    config_registered_ = true;
  }
  auto obj = printer_->LookupObject("toolhead");
  if (!obj) {
    logging::Exceptionf("deferred_probe: %s", obj.error().Message());
    return;
  }
  auto th = stepper_enable::AsToolheadInterface(*obj);
  if (!th) {
    std::lock_guard lk(mu_);
    reason_ = "the toolhead object has wrong type";
    return;
  }
  std::vector<Stepper> z;
  if (auto kin = (*th)->GetKinematics()) {
    for (const auto& s : kin->GetSteppers()) {
      // The order in which the kinematics list the steppers becomes the slot order: the first Z
      // stepper found is slot 0, the next slot 1.
      if (s && s->IsActiveAxis('z')) z.push_back(s);
    }
  }
  std::lock_guard lk(mu_);
  // Stored before the checks, so ZSteppers answers even when the engine turns out to be unusable.
  z_steppers_ = z;
  if (z.empty()) {
    reason_ = "the toolhead does not expose any Z steppers";
    return;
  }
  if (static_cast<int>(z.size()) > MaxZ) {
    reason_ = common::Sprintf("the toolhead has %d Z steppers, the deferred probe engine supports at most %d",
                              z.size(), MaxZ);
    return;
  }
  for (const auto& s : z) {
    // The engine is given its steppers by oid, and an oid identifies an object only within one
    // MCU.
    if (s->GetMcu() != board_->Mcu()) {
      reason_ = "the Z steppers and the probe are on different MCUs";
      return;
    }
  }
  std::weak_ptr<MCUDeferredProbe> weak = weak_from_this();
  board_->RegisterConfigCallback([weak]() -> common::Status {
    if (auto self = weak.lock()) return self->BuildConfig();
    return common::Ok();
  });
}

common::Status MCUDeferredProbe::BuildConfig() {
  // Firmware without the engine is not a configuration error: the printer starts as usual,
  // has_oid_ stays false and the caller finds the cause in Reason.
  if (!board_->HasCommand(kConfigFormat)) {
    std::lock_guard lk(mu_);
    reason_ = kUnsupported;
    return common::Ok();
  }
  const int oid = board_->CreateOid();
  std::vector<Stepper> z;
  {
    // The stepper list is copied so that the mutex is not held during the calls to the board
    // below.
    std::lock_guard lk(mu_);
    oid_ = oid;
    has_oid_ = true;
    z = z_steppers_;
  }
  // The trigger reason handed over is ReasonEndstopHit, so a contact event with that reason is a
  // real touch. This line must come before the add_z lines, which refer to the oid it configures.
  board_->AddConfigCmd(common::Sprintf(
      "config_deferred_probe oid=%d z_count=%d ta_oid=%d trsync_oid=%d trigger_reason=%d error_reason=%d", oid,
      z.size(), ta_oid_, trsync_, ReasonEndstopHit, kConfigErrorReason));
  // The loop index becomes the slot number on the board. The same number is the index of
  // NextZTravel and NextZDescend and the key in an event's Positions.
  for (std::size_t i = 0; i < z.size(); ++i) {
    board_->AddConfigCmd(
        common::Sprintf("deferred_probe_add_z oid=%d index=%d stepper_oid=%d", oid, i, z[i]->GetOid()));
  }
  // Once the firmware claims to have the engine, a failed lookup of one of its required commands
  // is passed on as an error.
  RETURN_IF_ERROR(LookupCommands(oid));
  RegisterReports(oid);
  std::lock_guard lk(mu_);
  reason_.clear();
  return common::Ok();
}

// Fills the command slots. Required commands end the configuration when their lookup fails; the
// discard command, the latch and the contact position query may be absent, and their slots then
// stay null for the users to test.
common::Status MCUDeferredProbe::LookupCommands(int oid) {
  auto lookup = [&](const char* format, std::shared_ptr<BoardCommand>& out) -> common::Status {
    out = TRY(board_->LookupCommand(format));
    return common::Ok();
  };
  // Remembered in tare_policy_ok_, because both forms share the set_tare slot and SetTare has to
  // know which one it holds.
  const bool full_tare = board_->HasCommand(kSetTareFullFormat);
  {
    std::lock_guard lk(mu_);
    tare_policy_ok_ = full_tare;
  }
  if (!full_tare) {
    logging::Warningf(
        "deferred_probe: the firmware does not implement the tare policy (settle time / window spread gate), "
        "reflash the mcu to get it");
  }
  RETURN_IF_ERROR(lookup(full_tare ? kSetTareFullFormat : kSetTareShortFormat, cmds_.set_tare));
  const std::pair<const char*, std::shared_ptr<BoardCommand>*> required[] = {
      {kNextBeginFormat, &cmds_.next_begin},
      {kNextZTravelFormat, &cmds_.next_z_travel},
      {kNextZTravelMoveFormat, &cmds_.next_z_travel_move},
      {kNextZDescendFormat, &cmds_.next_z_descend},
      {kNextZDescendMoveFormat, &cmds_.next_z_descend_move},
      {kNextExtraFormat, &cmds_.next_extra},
      {kNextExtraMoveFormat, &cmds_.next_extra_move},
      {kNextExpireFormat, &cmds_.next_expire},
      {kNextCommitFormat, &cmds_.next_commit},
  };
  for (const auto& [format, out] : required) RETURN_IF_ERROR(lookup(format, *out));
  // NextDiscard tests this slot and sends nothing when it is empty.
  if (board_->HasCommand(kNextDiscardFormat)) RETURN_IF_ERROR(lookup(kNextDiscardFormat, cmds_.next_discard));
  RETURN_IF_ERROR(lookup(kStartFormat, cmds_.start));
  RETURN_IF_ERROR(lookup(kCancelFormat, cmds_.cancel));
  RETURN_IF_ERROR(lookup(kSetRepeatFormat, cmds_.set_repeat));
  cmds_.query = TRY(board_->LookupQuery(kQueryFormat, kStateFormat, oid));
  // Without these queries lost reports cannot be recovered and PollState finds nothing. A failed
  // lookup here just leaves the slot empty instead of failing the configuration.
  if (board_->HasResponse(kLatchedFormat)) {
    if (auto q = board_->LookupQuery(kLatchFormat, kLatchedFormat, oid)) cmds_.latch = *q;
    if (auto q = board_->LookupQuery(kContactPosFormat, kContactStateFormat, oid)) cmds_.contact_pos = *q;
  }
  return common::Ok();
}

// Connects the board's reports to the Handle methods. The two tare reports are registered only if
// the firmware knows them; without them GetTareReports stays empty and contacts carry no tare.
void MCUDeferredProbe::RegisterReports(int oid) {
  std::weak_ptr<MCUDeferredProbe> weak = weak_from_this();
  using Handler = void (MCUDeferredProbe::*)(const msgproto::Params&);
  // Turns a member function into a handler that does nothing once the engine is gone.
  auto reg = [&](const char* format, Handler h) {
    board_->RegisterResponse(
        [weak, h](const msgproto::Params& p) {
          if (auto self = weak.lock()) ((*self).*h)(p);
        },
        format, oid);
  };
  reg(kContactReport, &MCUDeferredProbe::HandleContact);
  reg(kPreTriggerReport, &MCUDeferredProbe::HandlePreTrigger);
  reg(kErrorReport, &MCUDeferredProbe::HandleError);
  reg(kDoneReport, &MCUDeferredProbe::HandleDone);
  if (board_->HasResponse(kTareReport)) reg(kTareReport, &MCUDeferredProbe::HandleTare);
  if (board_->HasResponse(kTareRetryReport)) reg(kTareRetryReport, &MCUDeferredProbe::HandleTareRetry);
}

// ---- Identity -----------------------------------------------------------------------------

bool MCUDeferredProbe::Available() const {
  std::lock_guard lk(mu_);
  return has_oid_;
}

std::string MCUDeferredProbe::Reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

std::vector<Stepper> MCUDeferredProbe::ZSteppers() const {
  std::lock_guard lk(mu_);
  return z_steppers_;
}

int MCUDeferredProbe::GetOid() const {
  std::lock_guard lk(mu_);
  return oid_;
}

// Gives the oid and the command slots once the engine is configured, otherwise nothing, which
// callers take as a reason to send nothing. The pointer leads into this object and is used after
// the mutex is released, so the slots must not change after LookupCommands has filled them.
std::optional<std::pair<int, const MCUDeferredProbe::Commands*>> MCUDeferredProbe::Ready() const {
  std::lock_guard lk(mu_);
  if (!has_oid_) return std::nullopt;
  return std::make_pair(oid_, &cmds_);
}

// ---- Loading transitions --------------------------------------------------------------------

void MCUDeferredProbe::NextBegin(bool final, bool repeatable) {
  if (auto r = Ready()) r->second->next_begin->Send({r->first, final ? 1 : 0, repeatable ? 1 : 0});
}

// Sends the header that opens one stepper's part of the transition, then one message per move in
// list order. Two moves thus make three messages, and an empty list just the header.
common::Status MCUDeferredProbe::SendMoves(BoardCommand& header, BoardCommand& move, int index,
                                           std::vector<msgproto::Value> args, const std::vector<Move>& moves) {
  header.Send(args);
  if (static_cast<int>(moves.size()) > MaxDeferredMoves) {
    return common::Fail(Fail("deferred move list has %d entries (max %d)", moves.size(), MaxDeferredMoves));
  }
  // Both headers that come through here start with the oid, which the move messages need as well.
  const msgproto::Value oid = args.front();
  for (const Move& m : moves) move.Send({oid, index, m.Interval, m.Count, m.Add});
  return common::Ok();
}

// Serves travel and descend alike; the two member pointers choose which pair of command slots is
// used.
common::Status MCUDeferredProbe::NextZ(CommandSlot header, CommandSlot move, int index, int dir_pin,
                                       const std::vector<Move>& moves) {
  // Checked before Ready, so a wrong index fails on an unavailable engine too. With two Z steppers
  // 0 and 1 pass, while 2 and -1 are refused.
  if (index < 0 || index >= static_cast<int>(ZSteppers().size())) {
    return common::Fail(Fail("invalid deferred z index %d", index));
  }
  auto r = Ready();
  // An engine that was not configured accepts the call and sends nothing; callers learn its state
  // from Available.
  if (!r) return common::Ok();
  return SendMoves(*(r->second->*header), *(r->second->*move), index, {r->first, index, dir_pin}, moves);
}

common::Status MCUDeferredProbe::NextZTravel(int index, int dir_pin, const std::vector<Move>& moves) {
  return NextZ(&Commands::next_z_travel, &Commands::next_z_travel_move, index, dir_pin, moves);
}

common::Status MCUDeferredProbe::NextZDescend(int index, int dir_pin, const std::vector<Move>& moves) {
  return NextZ(&Commands::next_z_descend, &Commands::next_z_descend_move, index, dir_pin, moves);
}

common::Status MCUDeferredProbe::NextExtra(int extra_index, const Stepper& st, int dir_pin,
                                           const std::vector<Move>& moves) {
  // A missing stepper is refused here as well, since its oid goes into the header below.
  if (extra_index < 0 || extra_index >= MaxExtra || !st) {
    return common::Fail(Fail("invalid deferred extra index %d", extra_index));
  }
  auto r = Ready();
  if (!r) return common::Ok();
  return SendMoves(*r->second->next_extra, *r->second->next_extra_move, extra_index,
                   {r->first, extra_index, st->GetOid(), dir_pin}, moves);
}

void MCUDeferredProbe::NextExpire(std::uint64_t ticks) {
  if (auto r = Ready()) r->second->next_expire->Send({r->first, ticks});
}

void MCUDeferredProbe::NextCommit() {
  if (auto r = Ready()) r->second->next_commit->Send({r->first});
}

void MCUDeferredProbe::NextDiscard() {
  auto r = Ready();
  if (r && r->second->next_discard) r->second->next_discard->Send({r->first});
}

// ---- Run control ----------------------------------------------------------------------------

void MCUDeferredProbe::SetTare(int sample_count, double settle, int spread_limit, int retries) {
  bool full = false;
  {
    std::lock_guard lk(mu_);
    // A new tare setting starts a new history. It is cleared before the Ready test, so old reports
    // go even when nothing can be sent.
    last_tare_.reset();
    tare_reports_.clear();
    full = tare_policy_ok_;
  }
  auto r = Ready();
  if (!r) return;
  // The short form has no fields for settle time, spread limit and retries, so those arguments
  // have no effect on such firmware.
  if (!full) {
    r->second->set_tare->Send({r->first, sample_count});
    return;
  }
  // Seconds become whole microseconds, with negative times taken as 0: 0.05 s is sent as 50000.
  const std::int64_t settle_us = std::llround(std::max(settle, 0.0) * 1e6);
  // Spread limit and retries are held within their 16-bit and 8-bit fields: 70000 goes out as
  // 65535 and 300 as 255. Unclamped, they would not fit the message.
  r->second->set_tare->Send(
      {r->first, sample_count, settle_us, std::clamp(spread_limit, 0, 65535), std::clamp(retries, 0, 255)});
}

void MCUDeferredProbe::SetRepeat(int taps_per_point, int tolerance_steps, int max_repeats) {
  auto r = Ready();
  if (!r) return;
  // Judging whether taps agree takes at least two of them, and correcting a disagreement takes at
  // least one repeat. Otherwise zeros are sent, which switch the repeats off.
  if (taps_per_point < 2 || max_repeats < 1) {
    r->second->set_repeat->Send({r->first, 0, 0, 0});
    return;
  }
  // A tolerance of 0 steps keeps the repeats on: the taps must then land on one step,
  // as the host's check of a tolerance under half a step asks. Switched off, a point
  // one step apart failed at once without the retries asked for.
  r->second->set_repeat->Send(
      {r->first, taps_per_point, std::clamp(tolerance_steps, 0, 65535), std::min(max_repeats, 255)});
}

void MCUDeferredProbe::Start() {
  // The order matters. Events of an earlier run are dropped first, then the counters are read
  // while the new run has not begun; read after the start command, they could already include its
  // first contact, which PollState would then take for an old one.
  ResetWaitState();
  auto r = Ready();
  if (!r) return;
  SyncCounters();
  r->second->start->Send({r->first});
}

void MCUDeferredProbe::Cancel() {
  // Drops what is queued or half collected. A report that arrives after this is still queued, and
  // stays until it is taken or the next reset clears it.
  ResetWaitState();
  if (auto r = Ready()) r->second->cancel->Send({r->first});
}

common::Result<std::map<std::string, std::int64_t>> MCUDeferredProbe::Query() {
  std::map<std::string, std::int64_t> out;
  auto r = Ready();
  if (!r) return out;
  auto st = TRY(r->second->query->Send({r->first}));
  for (const auto& [name, value] : st) {
    // Names that begin with '#' are left out of the answer; the other fields are converted by
    // ToInt, so one that is not a number reads as 0.
    if (!name.starts_with('#')) out[name] = ToInt(st, name);
  }
  return out;
}

// ---- Reports ----------------------------------------------------------------------------------

void MCUDeferredProbe::QueueEventLocked(Event ev) {
  // The caller must hold mu_. If no wait is in progress the event stays in the queue and the next
  // WaitEvent returns it at once.
  pending_events_.push_back(std::move(ev));
  if (wait_completion_) reactor_->AsyncComplete(wait_completion_, value::Value(true));
}

// The board sends one message per Z slot, all with the clock of the contact, and they are
// collected under that clock until every slot has reported. With three Z steppers, indexes 0 and 1
// at clock 1000 only fill the entry, and index 2 completes the event.
void MCUDeferredProbe::HandleContact(const msgproto::Params& p) {
  const std::uint32_t clock = ToClock(p, "clock");
  const int index = static_cast<int>(ToInt(p, "index"));
  std::lock_guard lk(mu_);
  // An empty last_contact_clock_ equals no clock, so the first contact passes. Later this drops
  // repeats of a contact already delivered, whether live or by PollState.
  if (last_contact_clock_ == clock) return;
  auto& entry = wait_reports_[clock];
  entry[index] = ToInt(p, "pos");
  // The entry is a map by slot, so a message received twice overwrites its position and does not
  // count as a second slot.
  if (entry.size() < z_steppers_.size()) return;
  Event ev;
  ev.Kind = "contact";
  ev.Reason = static_cast<int>(ToInt(p, "reason"));
  ev.Repeat = static_cast<int>(ToInt(p, "repeat"));
  // `entry` refers into wait_reports_, so its positions must be moved out before the erase below.
  ev.Positions = std::move(entry);
  ev.Clock = clock;
  // Taking the tare away ties it to this one contact; the next has none unless another tare is
  // reported first.
  ev.Tare = std::exchange(last_tare_, nullptr);
  wait_reports_.erase(clock);
  last_contact_clock_ = clock;
  QueueEventLocked(std::move(ev));
}

void MCUDeferredProbe::HandlePreTrigger(const msgproto::Params& p) {
  const std::uint32_t clock = ToClock(p, "clock");
  std::lock_guard lk(mu_);
  // PollState compares with the same clock, so a pre-trigger it has already recovered is not
  // queued again when the report arrives late.
  if (last_pre_clock_ == clock) return;
  last_pre_clock_ = clock;
  QueueEventLocked(MakeEvent("pre_trigger", 0, clock));
}

void MCUDeferredProbe::HandleError(const msgproto::Params& p) {
  const std::uint32_t clock = ToClock(p, "clock");
  std::lock_guard lk(mu_);
  if (last_error_clock_ == clock) return;
  last_error_clock_ = clock;
  QueueEventLocked(MakeEvent("error", static_cast<int>(ToInt(p, "reason")), clock));
}

void MCUDeferredProbe::HandleDone(const msgproto::Params&) {
  std::lock_guard lk(mu_);
  if (suppress_done_) return;
  // This report has no clock to compare, so a repeat is recognised by a "done" that is still last
  // in the queue.
  if (!pending_events_.empty() && pending_events_.back().Kind == "done") return;
  QueueEventLocked(MakeEvent("done"));
}

void MCUDeferredProbe::HandleTare(const msgproto::Params& p) {
  auto report =
      std::make_shared<const TareReport>(TareReport{ToInt(p, "counts"), ToInt(p, "spread"), static_cast<int>(ToInt(p, "tries"))});
  std::lock_guard lk(mu_);
  // Kept twice: in the history for GetTareReports, and as the tare that the next contact will
  // carry.
  tare_reports_.push_back(*report);
  last_tare_ = std::move(report);
}

void MCUDeferredProbe::HandleTareRetry(const msgproto::Params& p) {
  std::lock_guard lk(mu_);
  // A failed attempt has no counts and leaves last_tare_ alone, so a contact is not given the
  // result of a rejected tare.
  tare_reports_.push_back(TareReport{std::nullopt, ToInt(p, "spread"), static_cast<int>(ToInt(p, "tries"))});
}

std::vector<TareReport> MCUDeferredProbe::GetTareReports() const {
  std::lock_guard lk(mu_);
  return tare_reports_;
}

void MCUDeferredProbe::SetSuppressDone(bool enabled) {
  std::lock_guard lk(mu_);
  suppress_done_ = enabled;
}

// Ends a wait early when the printer shuts down. The completion only wakes WaitEvent, which then
// sees IsShutdown and returns the error.
void MCUDeferredProbe::HandleShutdown() {
  reactor::CompletionPtr c;
  {
    std::lock_guard lk(mu_);
    // Taken out under the mutex but completed after it is released.
    c = std::exchange(wait_completion_, nullptr);
  }
  if (c) reactor_->AsyncComplete(c, value::Value(true));
}

// ---- Waiting ----------------------------------------------------------------------------------

std::optional<Event> MCUDeferredProbe::TakePending() {
  // The caller must hold mu_. Events leave in the order in which they were queued.
  if (pending_events_.empty()) return std::nullopt;
  Event ev = std::move(pending_events_.front());
  pending_events_.pop_front();
  return ev;
}

common::Result<std::optional<Event>> MCUDeferredProbe::WaitEvent(double timeout,
                                                                  const std::function<bool()>& abort_check,
                                                                  double slice_s) {
  {
    std::lock_guard lk(mu_);
    // A queued event is handed out before the claim is tested, so this works even while another
    // wait is in progress.
    if (auto ev = TakePending()) return ev;
    if (wait_active_) return common::Fail(Fail("deferred probe already has a pending wait"));
    wait_active_ = true;
  }
  // The wait stays claimed between slices too: a poll's query pauses this task, and a
  // second caller must not slip in then.
  struct Release {
    MCUDeferredProbe* self;
    // The lock guards in the blocks below end before this object does, so a return made under the
    // mutex does not lock it a second time here.
    ~Release() {
      std::lock_guard lk(self->mu_);
      self->wait_active_ = false;
    }
  } release{this};
  const double waketime = reactor_->Monotonic() + timeout;
  const double slice = slice_s > 0 ? slice_s : kDefaultSlice;
  // One round sleeps for at most a slice, looks for events and then polls the board. With a
  // timeout of 1 s and a slice of 0.25 s the board is asked about every quarter second, apart from
  // the time the queries take.
  for (;;) {
    reactor::CompletionPtr c = reactor_->NewCompletion();
    bool pending = false;
    {
      // Storing the completion and looking at the queue must happen under one lock. An event
      // queued earlier is then seen as pending, and one queued later finds the completion and
      // wakes the wait; in between, a wake-up could be lost for a whole slice.
      std::lock_guard lk(mu_);
      wait_completion_ = c;
      pending = !pending_events_.empty();
    }
    // An event queued since the last look needs no wait.
    if (!pending) c->Wait(std::min(waketime, reactor_->Monotonic() + slice));
    {
      std::lock_guard lk(mu_);
      // HandleShutdown or ResetWaitState may have cleared the member meanwhile, so only this
      // round's own completion is removed.
      if (wait_completion_ == c) wait_completion_.reset();
    }
    // Tested before the queue, so a shutdown is reported even if events are still waiting.
    if (printer_->IsShutdown()) return common::Fail(Fail("the printer entered the shutdown state"));
    {
      std::lock_guard lk(mu_);
      if (auto ev = TakePending()) return ev;
    }
    // A query may show something whose report never arrived; such an event is returned directly
    // without passing through the queue.
    auto polled = TRY(PollState());
    if (polled) return polled;
    // The deadline comes after the look and the poll, so even a timeout of 0 gets one of each.
    if (reactor_->Monotonic() >= waketime || (abort_check && abort_check())) {
      std::lock_guard lk(mu_);
      // Positions of a contact that is not complete by now are given up, so they cannot pile up
      // over many waits.
      wait_reports_.clear();
      return std::optional<Event>();
    }
  }
}

// Forgets events and partial contacts but keeps the clocks used to recognise repeats. A wait in
// progress is not woken; it sleeps out its slice.
void MCUDeferredProbe::ResetWaitState() {
  std::lock_guard lk(mu_);
  wait_completion_.reset();
  wait_reports_.clear();
  pending_events_.clear();
}

// Takes the board's present counts and clocks as already seen. If the latch reads 3 contacts now,
// a later 3 is nothing new, while a 4 with another clock is a contact to recover. Without an
// answer the earlier baseline stays.
void MCUDeferredProbe::SyncCounters() {
  if (!cmds_.latch) return;
  auto st = cmds_.latch->Send({GetOid()});
  if (!st) {
    logging::Debugf("deferred_probe: state query failed");
    return;
  }
  std::lock_guard lk(mu_);
  seen_contact_ = ToInt(*st, "contact_count");
  seen_error_ = ToInt(*st, "error_count");
  seen_pre_ = ToInt(*st, "pre_count");
  seen_done_ = ToInt(*st, "done_count");
  // A count of 0 means no such event has happened, so its clock field says nothing and must not be
  // remembered as one already delivered.
  auto baseline = [&](std::int64_t seen, const char* clock) {
    return seen != 0 ? std::optional<std::uint32_t>(ToClock(*st, clock)) : std::nullopt;
  };
  last_contact_clock_ = baseline(seen_contact_, "contact_clock");
  last_error_clock_ = baseline(seen_error_, "error_clock");
  last_pre_clock_ = baseline(seen_pre_, "pre_clock");
}

// Compares the latched state with what was last seen and returns at most one missed event. A
// failed query counts as finding nothing, so a lost answer does not end the run and the next round
// asks again.
common::Result<std::optional<Event>> MCUDeferredProbe::PollState() {
  if (!cmds_.latch || !cmds_.contact_pos) return std::optional<Event>();
  auto st = cmds_.latch->Send({GetOid()});
  if (!st) {
    logging::Debugf("deferred_probe: state query failed");
    return std::optional<Event>();
  }
  const msgproto::Params& s = *st;
  // Tests for a difference, not an increase, so a 16-bit count that wraps from 65535 to 0 still
  // shows as new. An absent field counts as unchanged.
  auto changed = [&](const char* count, std::int64_t& seen) {
    if (!s.contains(count) || ToInt(s, count) == seen) return false;
    seen = ToInt(s, count);
    return true;
  };
  std::int64_t old_seen = 0;
  std::uint32_t contact_clock = 0;
  {
    std::lock_guard lk(mu_);
    bool need_positions = false;
    // Kept so that the contact can be made to look new again if its positions cannot be read.
    old_seen = seen_contact_;
    if (changed("contact_count", seen_contact_)) {
      contact_clock = ToClock(s, "contact_clock");
      // A changed count with a known clock means the live report did arrive; the count is then
      // merely caught up and the other kinds are examined.
      need_positions = last_contact_clock_ != contact_clock;
    }
    // Each return leaves the counters after it untouched, so if an error and a pre-trigger were
    // both missed, this poll gives the error and the next one the pre-trigger.
    if (!need_positions) {
      if (changed("error_count", seen_error_)) {
        const std::uint32_t clock = ToClock(s, "error_clock");
        if (last_error_clock_ != clock) {
          last_error_clock_ = clock;
          return std::optional<Event>(MakeEvent("error", static_cast<int>(ToInt(s, "error_reason")), clock));
        }
      }
      if (changed("pre_count", seen_pre_)) {
        const std::uint32_t clock = ToClock(s, "pre_clock");
        if (last_pre_clock_ != clock) {
          last_pre_clock_ = clock;
          return std::optional<Event>(MakeEvent("pre_trigger", 0, clock));
        }
      }
      if (changed("done_count", seen_done_)) {
        logging::Infof("deferred_probe: recovered the done report from the mcu state");
        return std::optional<Event>(MakeEvent("done"));
      }
      return std::optional<Event>();
    }
  }
  // The mutex is free here because the queries wait for the board, and the report handlers need it
  // meanwhile.
  auto positions = QueryContactPositions();
  std::lock_guard lk(mu_);
  if (!positions) {
    // The next poll sees the count changed again and retries the read.
    seen_contact_ = old_seen;
    return std::optional<Event>();
  }
  // Makes HandleContact drop the messages of this contact should they still arrive.
  last_contact_clock_ = contact_clock;
  const int reason = static_cast<int>(ToInt(s, "contact_reason"));
  logging::Infof("deferred_probe: recovered a contact report from the mcu state (clock=%d, reason=%d)", contact_clock,
                 reason);
  Event ev = MakeEvent("contact", reason, contact_clock);
  ev.Positions = std::move(*positions);
  ev.Repeat = static_cast<int>(ToInt(s, "contact_repeat"));
  ev.Tare = std::exchange(last_tare_, nullptr);
  return std::optional<Event>(std::move(ev));
}

// The latched answer has no positions, so they are read with one query per Z slot. If one fails
// the whole read fails, as a contact must not go out with some of its slots missing.
common::Result<std::map<int, std::int64_t>> MCUDeferredProbe::QueryContactPositions() {
  if (!cmds_.contact_pos) return common::Fail(Fail("deferred probe has no contact position query"));
  const int oid = GetOid();
  const int count = static_cast<int>(ZSteppers().size());
  std::map<int, std::int64_t> out;
  for (int i = 0; i < count; ++i) {
    auto st = cmds_.contact_pos->Send({oid, i});
    if (!st) {
      logging::Debugf("deferred_probe: contact position query failed");
      return common::Fail(st.error());
    }
    out[i] = ToInt(*st, "pos");
  }
  return out;
}

// ---- Tare report text -------------------------------------------------------------------------

std::string FormatTareReports(const std::vector<TareReport>& reports) {
  // An attempt without counts shows None: a tare of 1200 counts, spread 15, 1 try, followed by a
  // failed one of spread 90 and 2 tries, gives "[(1200, 15, 1), (None, 90, 2)]". An empty list
  // gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) out += ", ";
    const TareReport& r = reports[i];
    out += common::Sprintf("(%s, %d, %d)", r.Counts ? common::Sprintf("%d", *r.Counts) : std::string("None"), r.Spread,
                           r.Tries);
  }
  return out + "]";
}

}  // namespace zelto::deferred_probe
