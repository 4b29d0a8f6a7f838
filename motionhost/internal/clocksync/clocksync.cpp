/*
 * Fits a straight line through pairs of host send time and board clock, using averages that decay
 * with each sample, and publishes it for conversions and for the serial queue. Connect seeds the
 * line from one uptime answer, refines it with eight blocking queries, then hands over to a timer
 * that sends queries and a handler that folds in the answers. Each sample passes through
 * UpdateRegression, which may refuse it, and only an accepted one changes the published estimate.
 * SecondarySync adds an offset and a frequency on top, recomputed by CalibrateClock and kept
 * outside the lock that guards the model.
 */
#include "motionhost/internal/clocksync/clocksync.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::clocksync {

namespace {

// Ageing of the best half round trip: 10 microseconds per hour, in seconds per second.
constexpr double kRttAge = 0.000010 / (60. * 60.);
constexpr double kDecay = 1. / 30.;
constexpr double kTransmitExtra = .001;

// A missing or non-numeric field reads as 0, which HandleClock takes to mean that no send time is
// known.
double ParamFloat(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return 0.;
  if (const auto* d = std::get_if<double>(&it->second.v)) return *d;
  std::int64_t n = 0;
  return msgproto::IntegerValue(it->second, &n) ? static_cast<double>(n) : 0.;
}

std::uint64_t ParamU64(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  std::int64_t n = 0;
  if (it == p.end() || !msgproto::IntegerValue(it->second, &n)) return 0;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

// The timer stays idle at kNever until Connect arms it; ConnectFile leaves it so.
ClockSync::ClockSync(reactor::Reactor& r) : reactor_(r) {
  get_clock_timer_ = reactor_.RegisterTimer([this](double eventtime) { return GetClockEvent(eventtime); },
                                            reactor::kNever);
}

ClockSync::~ClockSync() { reactor_.UnregisterTimer(get_clock_timer_); }

common::Status ClockSync::Connect(Serial& serial) {
  serial_ = &serial;
  const double freq = TRY(serial.GetMsgParser().GetConstantFloat("CLOCK_FREQ"));
  auto uptime = TRY(serial.SendWithResponse("get_uptime", "uptime"));
  {
    std::lock_guard<std::mutex> lk(mu_);
    mcu_freq_ = freq;
    // The high word supplies bits 32 and up: high=1, clock=16 gives 0x100000010.
    last_clock_ = (ParamU64(uptime, "high") << 32) | (ParamU64(uptime, "clock") & 0xffffffffULL);
    clock_avg_ = static_cast<double>(last_clock_);
    time_avg_ = ParamFloat(uptime, "#sent_time");
    clock_est_ = {time_avg_, clock_avg_, mcu_freq_};
    // Starts from a standard deviation of 1 ms in ticks, 16000 at 16 MHz.
    prediction_variance_ = std::pow(.001 * mcu_freq_, 2);
  }
  for (int i = 0; i < 8; i++) {
    reactor_.Pause(reactor_.Monotonic() + 0.050);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Makes the last fitting sample look long past, so an early sample ahead of the prediction
      // resets the variance in UpdateRegression instead of being ignored as a late answer.
      last_prediction_time_ = -9999.;
    }
    auto params = TRY(serial.SendWithResponse("get_clock", "clock"));
    HandleClock(params);
  }
  get_clock_cmd_ = TRY(serial.GetMsgParser().CreateCommand("get_clock"));
  cmd_queue_ = serial.AllocCommandQueue();
  serial.RegisterResponse([this](const msgproto::Params& p) { HandleClock(p); }, "clock");
  // Armed last, because the timer callback uses serial_, get_clock_cmd_ and cmd_queue_.
  reactor_.UpdateTimer(get_clock_timer_, reactor_.Monotonic());
  return common::Ok();
}

common::Status ClockSync::ConnectFile(Serial& serial, bool pace) {
  serial_ = &serial;
  const double freq = TRY(serial.GetMsgParser().GetConstantFloat("CLOCK_FREQ"));
  {
    std::lock_guard<std::mutex> lk(mu_);
    mcu_freq_ = freq;
    clock_est_ = {0., 0., mcu_freq_};
  }
  // Without pacing, a frequency of 1e12 makes any realistic clock count as due almost at once.
  serial.SetClockEst(pace ? freq : 1000000000000., reactor_.Monotonic(), 0);
  return common::Ok();
}

double ClockSync::GetClockEvent(double eventtime) {
  // Sent without holding mu_: a link that answers inside this call re-enters HandleClock, which
  // takes the lock.
  serial_->RawSend(get_clock_cmd_, 0, 0, *cmd_queue_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    queries_pending_++;
  }
  // Not a whole second, so the queries drift across other periodic work.
  return eventtime + .9839;
}

void ClockSync::HandleClock(const msgproto::Params& params) {
  double new_freq;
  double conv_time;
  std::uint64_t conv_clock;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Any answer proves the board alive, even one whose sample is discarded below.
    queries_pending_ = 0;
    const auto clock32 = static_cast<std::uint32_t>(ParamU64(params, "clock"));
    // The unsigned 32-bit difference carries the clock across a wrap: from 0xFFFFFFF0 to 16 is 32
    // ticks, giving 0x100000010. Answers must come in order and less than 2^32 ticks apart, about
    // 268 s at 16 MHz.
    last_clock_ += static_cast<std::uint32_t>(clock32 - static_cast<std::uint32_t>(last_clock_));
    const double sent = ParamFloat(params, "#sent_time");
    const double received = ParamFloat(params, "#receive_time");
    if (!sent || received - sent > .050) return;  // too slow a round trip to tell anything
    if (!UpdateRegression(sent, static_cast<double>(last_clock_))) return;
    new_freq = clock_covariance_ / time_variance_;
    // Written as a negated range so that a NaN slope, as from 0/0, also falls back to the nominal
    // frequency.
    if (!(new_freq >= .9 * mcu_freq_ && new_freq <= 1.1 * mcu_freq_)) new_freq = mcu_freq_;
    // The serial queue gets a deliberately low clock: the time is moved 1 ms later and the clock
    // three standard deviations down. At 16 MHz with a deviation of 0.1 ms that is 16000 + 4800 =
    // 20800 ticks behind the fit.
    conv_time = time_avg_ + kTransmitExtra;
    conv_clock = static_cast<std::uint64_t>(clock_avg_ - 3. * std::sqrt(prediction_variance_));
    UpdateBestRtt(sent, received);
    // Samples pair the send time with a clock read about half a round trip later, so the host time
    // is shifted by the best half seen, including this answer's.
    clock_est_ = {time_avg_ + min_half_rtt_, clock_avg_, new_freq};
  }
  serial_->SetClockEst(new_freq, conv_time, conv_clock);
}

// Returns false when the published estimate must stay as it is. Offsets from the prediction are
// judged in turn: over 20 ms restarts the model, over 5 ms skips the sample unless it is the third
// to agree, and the rest are weighed against the prediction variance.
bool ClockSync::UpdateRegression(double sent, double clock) {
  const double old_freq = clock_est_[2];
  double predicted = clock_avg_ + (sent - time_avg_) * old_freq;
  const auto reanchor = [&] {
    time_avg_ = sent;
    clock_avg_ = clock;
    // With variance 1 and covariance mcu_freq_ the slope is exactly the nominal frequency, with no
    // division by zero.
    time_variance_ = 1.;
    clock_covariance_ = mcu_freq_;
    prediction_variance_ = std::pow(.001 * mcu_freq_, 2);
  };
  if (std::fabs(clock - predicted) > .020 * mcu_freq_) {
    // The clock jumped (a restart, a long stall): start the model again here.
    logging::Infof("clocksync: re-anchor offset %.3fs", std::fabs(clock - predicted) / mcu_freq_);
    reanchor();
  }
  // Computed again because a re-anchor moves the averages; the difference is then 0.
  predicted = clock_avg_ + (sent - time_avg_) * old_freq;
  double diff = clock - predicted;
  if (std::fabs(diff) > .005 * mcu_freq_) {
    // A late answer is a sample off on its own. Samples that stay off the model by the
    // same amount mean the model is: its anchor after a jump was a late answer, and every
    // sample after it would be skipped for good. The third in a row starts it again.
    far_run_ = far_run_ > 0 && std::fabs(diff - far_diff_) < .002 * mcu_freq_ ? far_run_ + 1 : 1;
    // The signed offset is compared with the previous sample's, not the first one's: 14.0, 14.1
    // and 13.9 ms count 1, 2, 3 and re-anchor, while 14 followed by 8 counts from 1 again.
    far_diff_ = diff;
    if (far_run_ < 3) {
      logging::Debugf("clocksync: skip sample offset %.3fs", std::fabs(diff) / mcu_freq_);
      return false;
    }
    logging::Infof("clocksync: re-anchor on samples agreeing at offset %.3fs", std::fabs(diff) / mcu_freq_);
    reanchor();
    predicted = clock;
    diff = 0.;
  }
  far_run_ = 0;
  const double offset = std::fabs(diff);
  const double diff2 = diff * diff;
  // An outlier must exceed both five standard deviations and 0.5 ms (8000 ticks at 16 MHz); the
  // floor keeps a very small variance from rejecting ordinary jitter.
  if (diff2 > 25. * prediction_variance_ && diff2 > std::pow(.0005 * mcu_freq_, 2)) {
    // A query delayed on its way yields a clock ahead of the prediction, so such a sample is
    // ignored while another has fitted within the last 10 s.
    if (clock > predicted && sent < last_prediction_time_ + 10.) {
      logging::Debugf("Ignoring clock sample %.3f: freq=%d diff=%d stddev=%.3f", sent,
                      static_cast<long long>(old_freq), static_cast<long long>(diff), std::sqrt(prediction_variance_));
      return false;
    }
    logging::Infof("Resetting prediction variance %.3f: freq=%d diff=%d stddev=%.3f", sent,
                   static_cast<long long>(old_freq), static_cast<long long>(diff), std::sqrt(prediction_variance_));
    // The widened variance lets later samples up to 5 ms off pass as fitting. This one still
    // enters the averages only if it is within 2 ms.
    prediction_variance_ = std::pow(.001 * mcu_freq_, 2);
    if (offset > .002 * mcu_freq_) return false;
  } else {
    last_prediction_time_ = sent;
    prediction_variance_ = (prediction_variance_ + diff2 * kDecay) * (1. - kDecay);
  }
  // Both gaps are measured from the old averages, before those move by 1/30 of the gap; a gap of
  // 0.3 s moves time_avg_ by 0.01 s.
  const double ds = sent - time_avg_;
  time_avg_ += ds * kDecay;
  time_variance_ = (time_variance_ + ds * ds * kDecay) * (1. - kDecay);
  const double dc = clock - clock_avg_;
  clock_avg_ += dc * kDecay;
  clock_covariance_ = (clock_covariance_ + ds * dc * kDecay) * (1. - kDecay);
  return true;
}

void ClockSync::UpdateBestRtt(double sent, double received) {
  const double half = (received - sent) * .5;
  // The stored minimum grows with age so that a slower link can replace it: 200 microseconds, an
  // hour later, counts as 210 and yields to 205.
  const double aged = min_half_rtt_ + (sent - min_rtt_time_) * kRttAge;
  if (aged > half) {
    min_half_rtt_ = half;
    min_rtt_time_ = sent;
    logging::Debugf("new minimum rtt %.3f: hrtt=%.6f freq=%d", sent, half, static_cast<long long>(clock_est_[2]));
  }
}

std::uint64_t ClockSync::GetClock(double eventtime) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<std::uint64_t>(clock_est_[1] + (eventtime - clock_est_[0]) * clock_est_[2]);
}

double ClockSync::EstimateClockSystime(std::uint64_t clock) const {
  std::lock_guard<std::mutex> lk(mu_);
  return (static_cast<double>(clock) - clock_est_[1]) / clock_est_[2] + clock_est_[0];
}

std::uint64_t ClockSync::PrintTimeToClock(double print_time) const {
  // Uses the nominal frequency, not the estimated one, so print time on the primary is just its
  // clock rescaled and drift never changes the mapping.
  return static_cast<std::uint64_t>(print_time * McuFreq());
}

double ClockSync::ClockToPrintTime(std::uint64_t clock) const { return static_cast<double>(clock) / McuFreq(); }

std::uint64_t ClockSync::Clock32ToClock64(std::uint32_t clock32) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Also handles values slightly older than last_clock_: with that at 0x100000010, 0xFFFFFFF8
  // resolves to 24 ticks earlier.
  return chelper::clock_from_clock32(last_clock_, clock32);
}

bool ClockSync::IsActive() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_pending_ < 5;
}

// The primary defines print time, so there is nothing to adjust.
std::pair<double, double> ClockSync::CalibrateClock(double, double) { return {0., McuFreq()}; }

std::string ClockSync::Stats(double) const {
  std::lock_guard<std::mutex> lk(mu_);
  return common::Sprintf("freq=%d", static_cast<long long>(clock_est_[2]));
}

std::string ClockSync::DumpDebug() const {
  std::lock_guard<std::mutex> lk(mu_);
  return common::Sprintf(
      "clocksync state: mcu_freq=%d last_clock=%d clock_est=(%.3f %d %.3f) min_half_rtt=%.6f min_rtt_time=%.3f "
      "time_avg=%.3f(%.3f) clock_avg=%.3f(%.3f) pred_variance=%.3f",
      static_cast<long long>(mcu_freq_), static_cast<unsigned long long>(last_clock_), clock_est_[0],
      static_cast<long long>(clock_est_[1]), clock_est_[2], min_half_rtt_, min_rtt_time_, time_avg_, time_variance_,
      clock_avg_, clock_covariance_, prediction_variance_);
}

double ClockSync::McuFreq() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mcu_freq_;
}

std::array<double, 3> ClockSync::ClockEst() const {
  std::lock_guard<std::mutex> lk(mu_);
  return clock_est_;
}

// ---- Secondary -----------------------------------------------------------------------

common::Status SecondarySync::Connect(Serial& serial) {
  RETURN_IF_ERROR(ClockSync::Connect(serial));
  const double now = reactor_.Monotonic();
  const double own_freq = McuFreq();
  // First guess: the offset that makes both boards show the same print time now. The primary must
  // already have its model.
  clock_adj_ = {static_cast<double>(main_.GetClock(now)) / main_.McuFreq() -
                    static_cast<double>(GetClock(now)) / own_freq,
                own_freq};
  CalibrateClock(0., now);
  return common::Ok();
}

common::Status SecondarySync::ConnectFile(Serial& serial, bool pace) {
  RETURN_IF_ERROR(ClockSync::ConnectFile(serial, pace));
  clock_adj_ = {0., McuFreq()};
  return common::Ok();
}

std::uint64_t SecondarySync::PrintTimeToClock(double print_time) const {
  return static_cast<std::uint64_t>((print_time - clock_adj_[0]) * clock_adj_[1]);
}

double SecondarySync::ClockToPrintTime(std::uint64_t clock) const {
  return static_cast<double>(clock) / clock_adj_[1] + clock_adj_[0];
}

// Draws a new line from print time to this board's clock through two points. At sync1 it keeps the
// old mapping, so print times do not jump; at sync2 it meets the clock this board is predicted to
// show when the primary gets there.
std::pair<double, double> SecondarySync::CalibrateClock(double print_time, double eventtime) {
  const auto main_est = main_.ClockEst();
  const double main_freq = main_.McuFreq();
  const double ser_time = (main_est[2] * (eventtime - main_est[0]) + main_est[1]) / main_freq;
  const double sync1 = std::max(print_time, ser_time);
  // At least 4 s ahead, which keeps the divisor below from being zero, and never before the
  // previous target. With print_time 110 and ser_time 100, sync1 is 110 and sync2 is max(114, 110
  // + 25) = 135, if the previous target is no later.
  const double sync2 = std::max({sync1 + 4., last_sync_time_, print_time + 2.5 * (print_time - ser_time)});
  // Host time at which the primary reaches sync2, the inverse of the ser_time formula.
  const double t2 = (sync2 * main_freq - main_est[1]) / main_est[2] + main_est[0];
  // Cut to whole ticks exactly as PrintTimeToClock does, so it equals what that returned for sync1
  // before this call.
  const double c1 = static_cast<double>(static_cast<std::uint64_t>((sync1 - clock_adj_[0]) * clock_adj_[1]));
  const double c2 = static_cast<double>(GetClock(t2));
  const double freq = (c2 - c1) / (sync2 - sync1);
  clock_adj_ = {sync1 - c1 / freq, freq};
  last_sync_time_ = sync2;
  return {clock_adj_[0], clock_adj_[1]};
}

std::string SecondarySync::Stats(double eventtime) const {
  return common::Sprintf("%s adj=%d", ClockSync::Stats(eventtime), static_cast<long long>(clock_adj_[1]));
}

std::string SecondarySync::DumpDebug() const {
  return common::Sprintf("%s clock_adj=(%.3f %.3f)", ClockSync::DumpDebug(), clock_adj_[0], clock_adj_[1]);
}

}  // namespace zelto::clocksync
