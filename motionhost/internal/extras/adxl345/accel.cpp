/*
 * Collects accelerometer batches into a window of print time and serves the result through four
 * G-code commands. A command obtains the chip, the chip hands out a collector that its batch
 * stream feeds, and FinishMeasurements fixes the window's end, waits for the moves and ends the
 * intake. The commands cut the samples out of the held batches only after that, to print the last
 * one or write them as CSV. Rows and window bounds are compared directly, so both must be on the
 * same print-time scale. Thin view classes put the concrete tool head, bus devices and
 * microcontroller behind the small interfaces used here.
 */
#include "motionhost/internal/extras/adxl345/accel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "common/utf8.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::adxl345 {

// The place in the list is the output axis; the entry picks the chip axis and brings that axis's
// own scale along. With "x, z, -y" the result is {0, scale_x}, {2, scale_z}, {1, -scale_y}: output
// z is then the chip's y, inverted and in the y scale. The same chip axis may be named twice.
common::Result<AxesMap> ReadAxesMap(const configfile::ConfigWrapper& config, double scale_x, double scale_y,
                                    double scale_z) {
  const auto entries = TRY(config.GetList(
      "axes_map", configfile::Default(value::Value(std::vector<std::string>{"x", "y", "z"})), configfile::Count(3)));
  const std::pair<const char*, Axis> table[] = {
      {"x", {0, scale_x}},   {"y", {1, scale_y}},   {"z", {2, scale_z}},
      {"-x", {0, -scale_x}}, {"-y", {1, -scale_y}}, {"-z", {2, -scale_z}},
  };
  AxesMap out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = std::find_if(std::begin(table), std::end(table), [&](const auto& e) { return entries[i] == e.first; });
    if (it == std::end(table)) return common::Fail(errors::NewConfigError("Invalid axes_map parameter"));
    out[i] = it->second;
  }
  return out;
}

// 1.23456789 becomes 1234567.89, then 1234568, then 1.234568. nearbyint follows the current
// floating-point rounding mode, and ties go to even only in the default one.
double RoundTo6(double v) { return std::nearbyint(v * 1e6) / 1e6; }

// ---- Tool head -----------------------------------------------------------------------

namespace {
// Lends the concrete tool head the AccelToolhead interface. It shares ownership and has no state
// of its own, so a fresh view for each lookup costs little and behaves the same.
class ToolheadView final : public AccelToolhead {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  void WaitMoves() override { th_->WaitMoves(); }
  common::Status Dwell(double delay) override {
    th_->Dwell(delay);
    return common::Ok();
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};
}  // namespace

// An object that already implements the interface is used as it is, which lets another
// implementation stand in for the real tool head; a toolhead::ToolHead gets wrapped. Callers here
// look it up at each use and don't keep the pointer.
common::Result<std::shared_ptr<AccelToolhead>> LookupAccelToolhead(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  if (auto th = std::dynamic_pointer_cast<AccelToolhead>(obj)) return th;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<AccelToolhead>(std::make_shared<ToolheadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// ---- Collector -----------------------------------------------------------------------

common::Result<std::shared_ptr<AccelQueryHelper>> AccelQueryHelper::New(configfile::Printer* printer) {
  auto th = TRY(LookupAccelToolhead(*printer));
  // The constructor is private, so std::make_shared can't be used here.
  std::shared_ptr<AccelQueryHelper> q(new AccelQueryHelper(printer));
  // Both ends start at the same time. Until FinishMeasurements moves the end, the window is a
  // single instant and GetSamples finds next to nothing.
  q->request_start_time_ = q->request_end_time_ = th->GetLastMoveTime();
  return q;
}

// Takes one message from the chip's stream; false tells the sender that this collector wants no
// more. The error check comes before the finished check, so a stop of the stream is recorded even
// after the window has closed. A message with both "error" and "data" counts as an ordinary batch.
bool AccelQueryHelper::HandleBatch(const value::Value& msg) {
  // The chip's stream stopped for an error: no batch comes after this one.
  if (const value::Value* error = msg.Find("error"); error != nullptr && msg.Find("data") == nullptr) {
    stream_error_ = error->IsText() ? error->AsText() : "the stream stopped";
    return false;
  }
  // With 10000 messages held, the next one is declined and what was collected stays usable.
  if (is_finished_ || msgs_.size() >= kMaxMessages) return false;
  msgs_.push_back(msg);
  return true;
}

common::Status AccelQueryHelper::FinishMeasurements() {
  auto th = TRY(LookupAccelToolhead(*printer_));
  // The end is read before the wait, so it marks the end of the moves queued up to now and not the
  // moment the wait is over.
  request_end_time_ = th->GetLastMoveTime();
  th->WaitMoves();
  // Set only after the wait: batches that arrive while the moves run still belong to the window,
  // and setting it earlier would turn them away. If the tool-head lookup fails, the flag stays
  // false and the caller has to call Abandon.
  is_finished_ = true;
  return common::Ok();
}

namespace {
// Null when the message has no "data" or when it isn't a list, so callers can skip such a message
// with one test.
const value::List* Rows(const value::Value& msg) {
  const value::Value* data = msg.Find("data");
  return data != nullptr && data->IsList() ? &data->AsList() : nullptr;
}

// The time of a row that has one.
std::optional<double> RowTime(const value::Value& row) {
  if (!row.IsList() || row.AsList().empty() || !row.AsList()[0].IsNumber()) return std::nullopt;
  return row.AsList()[0].AsNumber();
}

double NumberOrZero(const value::Value& v) { return v.IsNumber() ? v.AsNumber() : 0.; }
}  // namespace

// Looks only at the first and last row of a message, which relies on rows being in time order. For
// a window from 10.0 to 12.0, a batch from 9.95 to 10.05 counts and one from 12.1 to 12.2 doesn't.
bool AccelQueryHelper::HasValidSamples() const {
  for (const auto& msg : msgs_) {
    const value::List* rows = Rows(msg);
    if (rows == nullptr || rows->empty()) continue;
    auto first = RowTime(rows->front());
    auto last = RowTime(rows->back());
    if (first && last && *first <= request_end_time_ && *last >= request_start_time_) return true;
  }
  return false;
}

// Ignores the window, which separates a chip that sends nothing from one whose rows merely fall
// outside the window.
bool AccelQueryHelper::HasAnySamples() const {
  return std::any_of(msgs_.begin(), msgs_.end(), [](const value::Value& msg) {
    const value::List* rows = Rows(msg);
    return rows != nullptr && !rows->empty();
  });
}

// The lookup comes first, so a failure leaves the held data and the old window untouched. The
// finished flag and a recorded stream error are kept: a collector that has declined batches
// doesn't start accepting them again.
common::Status AccelQueryHelper::RestartWindow() {
  auto th = TRY(LookupAccelToolhead(*printer_));
  msgs_.clear();
  samples_.clear();
  request_start_time_ = request_end_time_ = th->GetLastMoveTime();
  return common::Ok();
}

// Call it after FinishMeasurements, since the tail is measured against the window's end.
common::Status AccelQueryHelper::CheckComplete(double max_gap, double max_tail) {
  if (!stream_error_.empty()) {
    return common::Fail(errors::NewCommandError("accelerometer stream stopped during the measurement: %s", stream_error_));
  }
  const std::vector<AccelMeasurement>& samples = GetSamples();
  // Starting from the window's start makes a late first sample count as a gap. With a start of
  // 10.0, a first sample at 10.3 and max_gap 0.2, the error reports 0.300 s missing at 0.000 s.
  double last = request_start_time_;
  for (const auto& s : samples) {
    if (s.Time - last > max_gap) {
      return common::Fail(errors::NewCommandError("accelerometer data missing for %.3f s at %.3f s of the measurement",
                                                  s.Time - last, last - request_start_time_));
    }
    last = s.Time;
  }
  // Without samples, last is still the window's start, so the whole window is judged as the tail.
  if (request_end_time_ - last > max_tail) {
    return common::Fail(errors::NewCommandError("accelerometer data missing for %.3f s at %.3f s of the measurement",
                                                request_end_time_ - last, last - request_start_time_));
  }
  return common::Ok();
}

// Filters the held messages anew on each call, with both window ends inclusive. The returned
// reference is to a member that the next call clears and refills, so copy the samples if they must
// outlast it.
const std::vector<AccelMeasurement>& AccelQueryHelper::GetSamples() {
  if (msgs_.empty()) return samples_;
  samples_.clear();
  for (const auto& msg : msgs_) {
    const value::List* rows = Rows(msg);
    if (rows == nullptr) continue;
    for (const auto& row : *rows) {
      // A usable row is time, x, y, z. Shorter rows and rows without a numeric time are dropped,
      // while an acceleration that isn't a number becomes 0.
      if (!row.IsList() || row.AsList().size() < 4) continue;
      auto t = RowTime(row);
      if (!t || *t < request_start_time_) continue;
      // Leaves this message only, as its later rows are later in time; the next message is still
      // examined.
      if (*t > request_end_time_) break;
      const value::List& r = row.AsList();
      samples_.push_back({*t, NumberOrZero(r[1]), NumberOrZero(r[2]), NumberOrZero(r[3])});
    }
  }
  return samples_;
}

common::Status AccelQueryHelper::WriteToFile(const std::string& path) {
  // Samples from an earlier GetSamples call are written as they stand; the messages are filtered
  // here only if there are none yet.
  const std::vector<AccelMeasurement>& samples = samples_.empty() ? GetSamples() : samples_;
  std::string text = "#time,accel_x,accel_y,accel_z\n";
  // 48 bytes per line is just an estimate that saves reallocations; longer lines still fit,
  // because the string grows.
  text.reserve(text.size() + samples.size() * 48);
  for (const auto& s : samples) text += common::Sprintf("%.6f,%.6f,%.6f,%.6f\n", s.Time, s.AccelX, s.AccelY, s.AccelZ);
  return common::WriteFileAtomic(path, text, 0644);
}

// ---- Bus devices and the microcontroller ---------------------------------------------

namespace {
// Forwards to the shared bus::MCUSPI, so a driver depends only on SPIDevice and another
// implementation can take its place.
class SPIView final : public SPIDevice {
 public:
  explicit SPIView(std::shared_ptr<bus::MCUSPI> spi) : spi_(std::move(spi)) {}
  bus::QueuePtr GetCommandQueue() const override { return spi_->GetCommandQueue(); }
  int GetOID() const override { return spi_->GetOID(); }
  void SPISend(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) override {
    spi_->SPISend(data, minclock, reqclock);
  }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t minclock,
                                          std::uint64_t reqclock) override {
    return spi_->SPITransfer(data, minclock, reqclock);
  }

 private:
  std::shared_ptr<bus::MCUSPI> spi_;
};

class I2CView final : public I2CDevice {
 public:
  explicit I2CView(std::shared_ptr<bus::MCUI2C> i2c) : i2c_(std::move(i2c)) {}
  bus::QueuePtr GetCommandQueue() const override { return i2c_->GetCommandQueue(); }
  int GetOID() const override { return i2c_->GetOID(); }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int read_len, bool retry) override {
    return i2c_->I2CRead(reg, read_len, retry);
  }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock,
                          bool retry) override {
    return i2c_->I2CWrite(data, minclock, reqclock, retry);
  }

 private:
  std::shared_ptr<bus::MCUI2C> i2c_;
};

// Joins two sources into one interface: clocks, configuration and commands go to the MCU itself,
// while status queries and bulk queues go through the adapter that the sample reader also
// understands.
class SensorMcuView final : public SensorMCU {
 public:
  explicit SensorMcuView(mcu::MCU& mcu) : mcu_(mcu), reader_mcu_(bulk_sensor::AdaptMcu(mcu)) {}
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return mcu_.Clock32ToClock64(c); }
  double ClockToPrintTime(std::uint64_t c) const override { return mcu_.ClockToPrintTime(c); }
  std::uint64_t SecondsToClock(double s) const override { return mcu_.SecondsToClock(s); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string& cmd_format, int oid, std::shared_ptr<chelper::CommandQueue> queue) override {
    return reader_mcu_->LookupStatusQuery(cmd_format, oid, std::move(queue));
  }
  std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int oid) override { return reader_mcu_->NewBulkQueue(oid); }
  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) override {
    mcu_.AddConfigCmd(cmd, is_init, on_restart);
  }
  int CreateOid() override { return mcu_.CreateOid(); }
  double EstimatedPrintTime(double eventtime) const override { return mcu_.EstimatedPrintTime(eventtime); }
  bool IsFileOutput() const override { return mcu_.IsFileOutput(); }
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(std::string_view format,
                                                                   bus::QueuePtr queue) override {
    // The MCU's own command type is wrapped so that drivers see only bus::CommandSender; a failed
    // lookup is passed on unwrapped.
    auto cmd = TRY(mcu_.LookupCommand(format, std::move(queue)));
    return std::shared_ptr<bus::CommandSender>(std::make_shared<bus::CommandSenderAdapter>(std::move(cmd)));
  }
  std::uint64_t PrintTimeToClock(double t) const override { return mcu_.PrintTimeToClock(t); }
  void RegisterConfigCallback(mcu::ConfigCallback cb) override { mcu_.RegisterConfigCallback(std::move(cb)); }

 private:
  // Held by reference, not owned: the MCU must outlive this view.
  mcu::MCU& mcu_;
  std::shared_ptr<bulk_sensor::FixedFreqMCU> reader_mcu_;
};
}  // namespace

std::shared_ptr<SPIDevice> AsSPIDevice(std::shared_ptr<bus::MCUSPI> spi) {
  return std::make_shared<SPIView>(std::move(spi));
}
std::shared_ptr<I2CDevice> AsI2CDevice(std::shared_ptr<bus::MCUI2C> i2c) {
  return std::make_shared<I2CView>(std::move(i2c));
}
std::shared_ptr<SensorMCU> AdaptSensorMcu(mcu::MCU& mcu) { return std::make_shared<SensorMcuView>(mcu); }

// ---- Commands ------------------------------------------------------------------------

namespace {
constexpr const char* kMeasureHelp = "Start/stop accelerometer";
constexpr const char* kQueryHelp = "Query accelerometer for the current values";
constexpr const char* kDebugReadHelp = "Query register (for debugging)";
constexpr const char* kDebugWriteHelp = "Set register (for debugging)";
}  // namespace

// The padded fields make names sort by time, and digits with an underscore pass ValidMeasureName.
// The resolution is one second.
std::string TimestampName() {
  // Through the 64-bit calendar: the board's time_t ends in 2038.
  const common::CivilTime t = common::LocalCivilTime(std::chrono::system_clock::now());
  return common::Sprintf("%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Section "adxl345" gives base name and name "adxl345"; section "adxl345 bed" gives base name
// "adxl345" and name "bed". The helper must be owned by a shared_ptr before RegisterCommands runs,
// because that calls shared_from_this.
common::Result<std::shared_ptr<AccelCommandHelper>> AccelCommandHelper::New(const configfile::ConfigWrapper& config,
                                                                            std::weak_ptr<AccelChip> chip) {
  std::shared_ptr<AccelCommandHelper> h(new AccelCommandHelper());
  h->printer_ = config.GetPrinter();
  h->chip_ = std::move(chip);
  const auto words = configfile::SectionWords(config.GetName());
  h->base_name_ = words.empty() ? std::string() : words.front();
  h->name_ = words.empty() ? std::string() : words.back();
  if (!h->RegisterCommands(h->name_)) {
    return common::Fail(errors::NewConfigError("Accelerometer with name '%s' already defined", h->name_));
  }
  // Only a one-word section also claims the empty CHIP value, which makes it the chip for commands
  // that name none. A second claim on it is refused.
  if (words.size() == 1 && !h->RegisterCommands("")) {
    return common::Fail(errors::NewConfigError(
        "Default accelerometer already defined; section '%s' must include an additional name, e.g. '%s "
        "second_accelerometer'",
        h->base_name_, h->base_name_));
  }
  return h;
}

common::Status AccelCommandHelper::RegisterCommands(const std::string& value) {
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer_));
  // The dispatcher keeps the handlers, and with them the helper, as long as it lives.
  auto self = shared_from_this();
  using Method = common::Status (AccelCommandHelper::*)(gcode::GCodeCommand&);
  const std::tuple<const char*, Method, const char*> commands[] = {
      {"ACCELEROMETER_MEASURE", &AccelCommandHelper::CmdAccelerometerMeasure, kMeasureHelp},
      {"ACCELEROMETER_QUERY", &AccelCommandHelper::CmdAccelerometerQuery, kQueryHelp},
      {"ACCELEROMETER_DEBUG_READ", &AccelCommandHelper::CmdAccelerometerDebugRead, kDebugReadHelp},
      {"ACCELEROMETER_DEBUG_WRITE", &AccelCommandHelper::CmdAccelerometerDebugWrite, kDebugWriteHelp},
  };
  // The first refusal ends the loop, and commands registered before it stay registered. Each
  // handler owns the helper, but the helper holds the chip weakly, so the dispatcher doesn't keep
  // the chip alive.
  for (const auto& [cmd, method, help] : commands) {
    RETURN_IF_ERROR(gcode->RegisterMuxCommand(
        cmd, "CHIP", value, [self, method](gcode::GCodeCommand& g) { return (self.get()->*method)(g); }, help));
  }
  return common::Ok();
}

// The returned pointer shares ownership, so the chip can't vanish while a handler waits on the
// reactor.
common::Result<std::shared_ptr<AccelChip>> AccelCommandHelper::Chip() const {
  auto chip = chip_.lock();
  // Only a chip whose construction failed is gone, and then start-up has failed too.
  if (!chip) return common::Fail(errors::NewCommandError("Internal error: accelerometer '%s' is not available", name_));
  return chip;
}

// A toggle: the first call starts a background collector, the second ends it and writes the file.
// NAME is read only by the second.
common::Status AccelCommandHelper::CmdAccelerometerMeasure(gcode::GCodeCommand& gcmd) {
  auto chip = TRY(Chip());
  if (!bg_client_) {
    bg_client_ = TRY(chip->StartInternalClient());
    gcmd.RespondInfo("accelerometer measurements started");
    return common::Ok();
  }
  const std::string name = gcmd.GetOptional("NAME").value_or(TimestampName());
  // Checked while bg_client_ is still set, so a bad name leaves the measurement running and the
  // command can be repeated with a good one.
  if (!ValidMeasureName(name)) return common::Fail(errors::NewCommandError("Invalid NAME parameter"));
  // Emptied before the wait, so the next call starts a new measurement whether this one ends well
  // or not.
  auto client = std::exchange(bg_client_, nullptr);
  if (auto st = client->FinishMeasurements(); !st) {
    client->Abandon();
    return st;
  }
  // With NAME=test, section "adxl345" writes /tmp/adxl345-test.csv and section "adxl345 bed"
  // writes /tmp/adxl345-bed-test.csv. The name check lets no slash or dot into that part.
  const std::string path = name_ == base_name_ ? common::Sprintf("/tmp/%s-%s.csv", base_name_, name)
                                               : common::Sprintf("/tmp/%s-%s-%s.csv", base_name_, name_, name);
  // A file that could not be written is the command's failure: the user must not be
  // told the data is there.
  if (auto st = client->WriteToFile(path); !st) {
    logging::Exceptionf("Unable to write accelerometer data: %v", st.error().Message());
    return common::Fail(errors::NewCommandError("Unable to write accelerometer data: %v", st.error().Message()));
  }
  gcmd.RespondInfo(common::Sprintf("Writing raw accelerometer data to %s file", path));
  return common::Ok();
}

// Runs a short measurement of its own, independent of one in the background, and reports its last
// sample.
common::Status AccelCommandHelper::CmdAccelerometerQuery(gcode::GCodeCommand& gcmd) {
  auto chip = TRY(Chip());
  auto client = TRY(chip->StartInternalClient());
  auto collect = [&]() -> common::Status {
    auto th = TRY(LookupAccelToolhead(*printer_));
    // The client's window opened before this, so the queued dwell stretches it by a second and
    // gives the chip time to deliver rows.
    RETURN_IF_ERROR(th->Dwell(1.0));
    return client->FinishMeasurements();
  };
  // Both ways to fail end here, so the collector is abandoned in either case and doesn't go on
  // taking batches.
  if (auto st = collect(); !st) {
    client->Abandon();
    return st;
  }
  const auto& samples = client->GetSamples();
  if (samples.empty()) return common::Fail(errors::NewCommandError("No accelerometer measurements found"));
  const AccelMeasurement& last = samples.back();
  gcmd.RespondInfo(
      common::Sprintf("accelerometer values (x, y, z): %.6f, %.6f, %.6f", last.AccelX, last.AccelY, last.AccelZ));
  return common::Ok();
}

common::Status AccelCommandHelper::CmdAccelerometerDebugRead(gcode::GCodeCommand& gcmd) {
  auto chip = TRY(Chip());
  // Seven bits of register address; ReadSpiRegister uses the eighth bit for its own purpose.
  const std::int64_t reg = TRY(GetIntBase0(gcmd, "REG", 0, 127));
  const int value = TRY(chip->ReadReg(static_cast<int>(reg)));
  gcmd.RespondInfo(common::Sprintf("Accelerometer REG[0x%x] = 0x%x", reg, value));
  return common::Ok();
}

common::Status AccelCommandHelper::CmdAccelerometerDebugWrite(gcode::GCodeCommand& gcmd) {
  auto chip = TRY(Chip());
  const std::int64_t reg = TRY(GetIntBase0(gcmd, "REG", 0, 127));
  const std::int64_t value = TRY(GetIntBase0(gcmd, "VAL", 0, 255));
  return chip->SetReg(static_cast<int>(reg), static_cast<int>(value));
}

// Both bounds are allowed values. With REG=0x80 and a maximum of 127, the text parses to 128 and
// the error says that REG must have a maximum of 127.
common::Result<std::int64_t> GetIntBase0(const gcode::GCodeCommand& gcmd, const std::string& name, std::int64_t min,
                                         std::int64_t max) {
  const auto raw = gcmd.GetOptional(name);
  const std::string& line = gcmd.GetCommandline();
  if (!raw) return common::Fail(errors::NewCommandError("Error on '%s': missing %s", line, name));
  const auto v = msgproto::ParseIntegerText(*raw);
  if (!v) return common::Fail(errors::NewCommandError("Error on '%s': unable to parse %s", line, *raw));
  // The bound goes in as text, as the range errors of every other parameter put it.
  if (*v < min) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have minimum of %s", line, name, std::to_string(min)));
  }
  if (*v > max) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have maximum of %s", line, name, std::to_string(max)));
  }
  return *v;
}

// "run-1" passes; "--", "a/b" and an empty name don't. Bytes that don't decode as UTF-8 are
// refused too.
bool ValidMeasureName(std::string_view name) {
  bool any = false;
  while (!name.empty()) {
    const common::Rune r = common::DecodeRune(name);
    // Moves on by the decoded character's width in bytes, since a letter may take several.
    name.remove_prefix(r.width);
    if (r.r == '-' || r.r == '_') continue;
    if (common::IsRuneError(r) || !(gcode_macro::IsUnicodeLetter(r.r) || gcode_macro::IsUnicodeDigit(r.r))) return false;
    any = true;
  }
  return any;
}

}  // namespace zelto::extras::adxl345
