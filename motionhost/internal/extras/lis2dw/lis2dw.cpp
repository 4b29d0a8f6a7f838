/*
 * Drives an accelerometer chip over SPI or I2C and turns its sampled data into batches of timed
 * accelerations. Construction picks the bus, queues the microcontroller's setup commands and
 * registers callbacks; the config callback later resolves the query command, without which
 * measuring cannot start. From then on the batch helper is in control: its start callback programs
 * the chip and begins polling, its batch callback pulls and converts samples, and its stop
 * callback ends both. These callbacks hold weak references to the chip and do nothing once it is
 * gone.
 */
#include "motionhost/internal/extras/lis2dw/lis2dw.h"

#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::lis2dw {

namespace {
constexpr const char* kQueryFormat = "query_lis2dw oid=%c rest_ticks=%u";
constexpr const char* kStatusFormat = "query_lis2dw_status oid=%c";
constexpr const char* kEndpoint = "lis2dw/dump_lis2dw";
constexpr double kBatchInterval = 0.1;

// The bytes of a reply's "response", whether they came as bytes or as text.
msgproto::Bytes ResponseBytes(const bus::Params& reply) {
  // A missing field or a value of another type gives an empty list, which ReadReg then reports as
  // a short response.
  auto it = reply.find("response");
  if (it == reply.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}
}  // namespace

common::Result<std::shared_ptr<LIS2DW>> LIS2DW::New(const configfile::ConfigWrapper& config,
                                                    const std::string& lis_type) {
  if (config.GetFileConfig().HasOption(config.GetName(), "cs_pin")) {
    auto spi = TRY(bus::NewMCUSPIFromConfig(config, 3, {bus::SPIDefaultSpeed(5000000)}));
    // The microcontroller pointer is dereferenced just below, so a null one has to end here as a
    // config error.
    if (spi->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
    auto mcu = adxl345::AdaptSensorMcu(*spi->GetMcu());
    return NewWithDevices(config, lis_type, "spi", adxl345::AsSPIDevice(std::move(spi)), nullptr, std::move(mcu));
  }
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(kLISAddr), bus::I2CDefaultSpeed(400000)}));
  if (i2c->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  auto mcu = adxl345::AdaptSensorMcu(*i2c->GetMcu());
  return NewWithDevices(config, lis_type, "i2c", nullptr, adxl345::AsI2CDevice(std::move(i2c)), std::move(mcu));
}

// bus_type must name the device that is passed in: the bus helpers, ReadReg and SetReg choose by
// that string alone, so the matching pointer must not be null. The other device stays null.
common::Result<std::shared_ptr<LIS2DW>> LIS2DW::NewWithDevices(const configfile::ConfigWrapper& config,
                                                               const std::string& lis_type,
                                                               const std::string& bus_type,
                                                               std::shared_ptr<adxl345::SPIDevice> spi,
                                                               std::shared_ptr<adxl345::I2CDevice> i2c,
                                                               std::shared_ptr<adxl345::SensorMCU> mcu) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<LIS2DW> chip(new LIS2DW());
  chip->printer_ = printer;
  chip->name_ = configfile::SectionLastWord(config.GetName());
  chip->lis_type_ = lis_type;
  chip->bus_type_ = bus_type;
  chip->spi_ = std::move(spi);
  chip->i2c_ = std::move(i2c);
  chip->mcu_ = std::move(mcu);
  chip->commands_ = TRY(adxl345::AccelCommandHelper::New(config, chip));
  // Any type string other than "LIS2DW" gets the LIS3DH scale and rate here, and the LIS3DH ID and
  // register values in StartMeasurements.
  const bool lis2dw = lis_type == kLIS2DW;
  const double scale = lis2dw ? kLis2dwScale : kLis3dhScale;
  chip->data_rate_ = lis2dw ? 1600 : 1344;
  // The scale is folded into the axes map, sign included, so ConvertSamples needs one
  // multiplication per axis and no knowledge of the chip type.
  chip->axes_map_ = TRY(adxl345::ReadAxesMap(config, scale, scale, scale));

  adxl345::SensorMCU& m = *chip->mcu_;
  chip->oid_ = m.CreateOid();
  m.AddConfigCmd(common::Sprintf("config_lis2dw oid=%d bus_oid=%d bus_oid_type=%s lis_chip_type=%s", chip->oid_,
                                 chip->BusOID(), bus_type, lis_type));
  // The last flag marks this as a restart command. A rest_ticks of 0 means no polling, so a
  // restarted microcontroller begins idle until StartMeasurements sends a real interval.
  m.AddConfigCmd(common::Sprintf("query_lis2dw oid=%d rest_ticks=0", chip->oid_), false, true);
  // The microcontroller keeps its callbacks for good; a chip that failed to build is
  // skipped.
  std::weak_ptr<LIS2DW> weak = chip;
  m.RegisterConfigCallback([weak] {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  // Two batches of samples smooth the clock regression.
  chip->ffreader_ = TRY(bulk_sensor::FixedFreqReader::New(chip->mcu_, chip->data_rate_ * kBatchInterval * 2, "<hhh"));

  // The batch helper lives as long as its API endpoint; it must not keep the chip.
  bulk_sensor::BatchBulkConfig cfg;
  cfg.BatchCallback = [weak](double eventtime) -> common::Result<value::Value> {
    auto self = weak.lock();
    // A null value is also what ProcessBatch returns for an empty batch, so a vanished chip looks
    // like one with nothing to report.
    if (!self) return value::Value();
    return self->ProcessBatch(eventtime);
  };
  cfg.StartCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->StartMeasurements() : common::Ok();
  };
  cfg.StopCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->FinishMeasurements() : common::Ok();
  };
  cfg.BatchInterval = kBatchInterval;
  chip->batch_bulk_ = bulk_sensor::BatchBulkHelper::New(printer, std::move(cfg));
  value::Map start_reply;
  // The header names the columns of the rows built by ConvertSamples, so the two must keep the
  // same order.
  start_reply.Set("header", value::Value(std::vector<std::string>{"time", "x_acceleration", "y_acceleration",
                                                                  "z_acceleration"}));
  RETURN_IF_ERROR(chip->batch_bulk_->AddMuxEndpoint(kEndpoint, "sensor", chip->name_, std::move(start_reply)));
  return chip;
}

int LIS2DW::BusOID() const { return bus_type_ == "spi" ? spi_->GetOID() : i2c_->GetOID(); }

bus::QueuePtr LIS2DW::CommandQueue() const {
  return bus_type_ == "spi" ? spi_->GetCommandQueue() : i2c_->GetCommandQueue();
}

// Runs in the microcontroller's configuration phase, after the oid has been assigned. Until it has
// succeeded query_cmd_ is null and SendQuery fails.
common::Status LIS2DW::BuildConfig() {
  query_cmd_ = TRY(mcu_->LookupCommand(kQueryFormat, CommandQueue()));
  return ffreader_->SetupQueryCommand(kStatusFormat, oid_, CommandQueue());
}

common::Result<int> LIS2DW::ReadReg(int reg) {
  msgproto::Bytes response;
  std::size_t at = 0;
  if (bus_type_ == "spi") {
    // The read flag is set in the address byte, so 0x0F goes out as 0x8F. The second byte only
    // keeps the clock running while the chip answers.
    response = ResponseBytes(TRY(spi_->SPITransfer(
        {static_cast<std::uint8_t>(reg | kRegModRead), 0x00}, 0, 0)));
    // SPI receives one byte while the address is still going out, so the register value is the
    // second byte of the reply. The I2C reply holds the value alone, at index 0.
    at = 1;
  } else {
    response = ResponseBytes(TRY(i2c_->I2CRead({static_cast<std::uint8_t>(reg)}, 1, true)));
  }
  if (response.size() <= at) {
    return common::Fail(errors::NewCommandError("Unable to read %s register [0x%x]: short response", lis_type_, reg));
  }
  return static_cast<int>(response[at]);
}

// The value must fit in eight bits: only the low byte is sent, but the read-back is compared with
// the whole int, so 0x134 would go out as 0x34 and be reported as a failure.
common::Status LIS2DW::SetReg(int reg, int value) {
  const msgproto::Bytes data = {static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
  if (bus_type_ == "spi") {
    spi_->SPISend(data, 0, 0);
  } else {
    RETURN_IF_ERROR(i2c_->I2CWrite(data, 0, 0, true));
  }
  const int got = TRY(ReadReg(reg));
  if (got != value) {
    return common::Fail(errors::NewCommandError(
        "Failed to set LIS2DW register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems "
        "(e.g. faulty wiring) or a faulty lis2dw chip.",
        reg, value, got));
  }
  return common::Ok();
}

common::Result<std::shared_ptr<adxl345::AccelQueryHelper>> LIS2DW::StartInternalClient() {
  auto client = TRY(adxl345::AccelQueryHelper::New(printer_));
  // The callback shares ownership of the client, so it stays valid while subscribed even if the
  // caller drops its own pointer. The result of HandleBatch tells the batch helper whether to keep
  // it.
  TRY(batch_bulk_->AddClient([client](const value::Value& msg) { return client->HandleBatch(msg); }));
  return client;
}

common::Status LIS2DW::SendQuery(int rest_ticks, bool wait_ack) {
  if (!query_cmd_) return common::Fail(errors::NewCommandError("Internal error: query_lis2dw command is not configured"));
  const bus::Args args{msgproto::Value(oid_), msgproto::Value(static_cast<std::uint32_t>(rest_ticks))};
  if (wait_ack) {
    query_cmd_->SendWaitAck(args);
  } else {
    query_cmd_->Send(args);
  }
  return common::Ok();
}

// Run by the batch helper when measuring has to begin. An error from any step is returned at once
// and skips the rest, so the reader is started only after every register has been verified.
common::Status LIS2DW::StartMeasurements() {
  const bool lis2dw = lis_type_ == kLIS2DW;
  // The ID is checked before anything is written, so a wrong or absent chip is reported as such
  // and not as a failed register write.
  const int dev_id = TRY(ReadReg(kRegWhoAmI));
  logging::Infof("%s_dev_id: %x", lis_type_, dev_id);
  const int want = lis2dw ? kLis2dwDevID : kLis3dhDevID;
  const char* chip = lis2dw ? "lis2dw" : "lis3dh";
  if (dev_id != want) {
    return common::Fail(errors::NewCommandError(
        "Invalid %s id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a "
        "faulty %s chip.",
        chip, dev_id, want, chip));
  }
  std::vector<std::pair<int, int>> writes;
  if (lis2dw) {
    // Register auto-increment on, I2C interface off: only when the chip is on SPI.
    if (bus_type_ == "spi") writes.emplace_back(kRegCtrlReg2, 0x06);
    writes.insert(writes.end(), {{kRegCtrlReg6, 0x34}, {kRegFifoCtl, 0xC0}, {kRegCtrlReg1, 0x94}});
  } else {
    writes = {{kRegCtrlReg1, 0x97}, {kRegCtrlReg2, 0x00}, {kRegCtrlReg4, 0x38}, {kRegCtrlReg5, 0x40},
              {kRegFifoCtl, 0x80}};
  }
  // The writes go out in list order, each verified by SetReg, and the first mismatch ends the
  // start before any polling is requested.
  for (auto [reg, value] : writes) RETURN_IF_ERROR(SetReg(reg, value));
  // Four sample periods per poll.
  const auto rest_ticks = static_cast<int>(mcu_->SecondsToClock(4.0 / data_rate_));
  // At a 16 MHz clock the LIS2DW gets 4 / 1600 s = 40000 ticks.
  RETURN_IF_ERROR(SendQuery(rest_ticks, false));
  RETURN_IF_ERROR(SetReg(kRegFifoCtl, lis2dw ? 0xC0 : 0x80));
  logging::Infof("%s starting '%s' measurements", lis_type_, name_);
  ffreader_->NoteStart();
  last_error_count_ = 0;
  return common::Ok();
}

// The FIFO is bypassed first, then polling is stopped with an acknowledged command, so the
// microcontroller has taken the stop before the reader is closed. The second bypass write decides
// the returned status.
common::Status LIS2DW::FinishMeasurements() {
  // FIFO bypass.
  RETURN_IF_ERROR(SetReg(kRegFifoCtl, 0x00));
  RETURN_IF_ERROR(SendQuery(0, true));
  ffreader_->NoteEnd();
  logging::Infof("%s finished '%s' measurements", lis_type_, name_);
  return SetReg(kRegFifoCtl, 0x00);
}

common::Result<value::Value> LIS2DW::ProcessBatch(double) {
  const auto samples = TRY(ffreader_->PullSamples());
  // A null value instead of an empty message means that clients are not called for this interval.
  if (samples.empty()) return value::Value();
  value::Map msg;
  msg.Set("data", value::Value(ConvertSamples(samples, axes_map_)));
  msg.Set("errors", value::Value(last_error_count_));
  msg.Set("overflows", value::Value(ffreader_->GetLastOverflows()));
  return value::Value(std::move(msg));
}

value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, const adxl345::AxesMap& axes) {
  value::List rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    if (s.Values.size() < 3) continue;
    // The counts are copied into chip order first because the map may pick them in any order. With
    // axes y, z, -x, raw (1, -1, -32768) becomes (-1, -32768, -1) times the scale.
    const double raw[3] = {bulk_sensor::SampleNumber(s.Values[0]), bulk_sensor::SampleNumber(s.Values[1]),
                           bulk_sensor::SampleNumber(s.Values[2])};
    value::List row{value::Value(adxl345::RoundTo6(s.Time))};
    for (const auto& axis : axes) row.push_back(value::Value(adxl345::RoundTo6(raw[axis.Pos] * axis.Scale)));
    rows.push_back(value::Value(std::move(row)));
  }
  return rows;
}

// This loader is fixed to the LIS2DW type; a LIS3DH section needs a loader that passes its own
// type to New.
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(LIS2DW::New(config, kLIS2DW)));
}

void Register() { printer::RegisterModule("lis2dw", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::lis2dw
