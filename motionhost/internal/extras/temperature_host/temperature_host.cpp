/*
 * Polls a text file on a reactor timer and passes the readings to the installed callback. New
 * wires it up: the printer object, the timer, the open file and the handlers for connect and
 * disconnect. From then on the timer drives SamplePiTemperature, which rereads the file through
 * ReadFile, compares the value with the limits, dates it and returns its own next waketime. A
 * failure on that path stops the timer, and a connect event makes it due again. SetupMinMax and
 * SetupCallback are expected to run before the first sample.
 */
#include "motionhost/internal/extras/temperature_host/temperature_host.h"

#include "common/format.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::temperature_host {

common::Result<std::shared_ptr<TemperatureHost>> TemperatureHost::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  const std::string name = configfile::SectionLastWord(config.GetName());
  const std::string path = TRY(config.Get("sensor_path", configfile::Default(kDefaultSensorPath)));
  std::shared_ptr<TemperatureHost> host(new TemperatureHost(printer, name, path));
  RETURN_IF_ERROR(printer->AddObject("temperature_host " + name, host));
  // With debugoutput the object still answers GetStatus, but it gets no timer and no file, so its
  // temperature stays 0.
  if (heaters::HasStartArg(*printer, "debugoutput")) return host;
  // The host owns the timer, so a shared pointer in the timer's closure would form a cycle and
  // keep the host alive. Once the host is gone, the lock fails and the timer returns kNever.
  std::weak_ptr<TemperatureHost> weak = host;
  host->sampleTimer_ = printer->GetReactor()->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->SamplePiTemperature(eventtime) : reactor::kNever;
      },
      reactor::kNow);
  host->file_ = std::fopen(path.c_str(), "re");
  if (host->file_ == nullptr) return common::Fail(printer->ConfigError("Unable to open temperature file '%s'", path));
  // Sampling may have ended before the connect, for instance because no "mcu" object existed yet,
  // so the timer is made due again.
  printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) {
                                    self->printer_->GetReactor()->UpdateTimer(self->sampleTimer_, reactor::kNow);
                                  }
                                  return common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:disconnect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) self->CloseFile();
                                  return common::Ok();
                                }));
  return host;
}

TemperatureHost::~TemperatureHost() { CloseFile(); }

// Nulling the pointer lets both the disconnect handler and the destructor call this, and makes a
// later ReadFile return an error instead of touching a closed stream.
void TemperatureHost::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

common::Result<double> TemperatureHost::ReadFile() {
  if (file_ == nullptr) return common::Fail(common::Error("temperature_host: file is not open"));
  if (std::fseek(file_, 0, SEEK_SET) != 0) return common::Fail(common::Error("temperature_host: seek failed"));
  std::string text;
  char buf[256];
  // fread returns 0 at the end of the file and on an error alike; ferror tells the two apart after
  // the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
  if (std::ferror(file_)) {
    std::clearerr(file_);
    return common::Fail(common::Error("temperature_host: read failed"));
  }
  std::clearerr(file_);
  auto v = gcode::ParseFloatText(gcode::TrimSpace(text));
  if (!v) return common::Fail(common::Error("temperature_host: not a number"));
  return *v;
}

double TemperatureHost::SamplePiTemperature(double) {
  auto millidegrees = ReadFile();
  if (!millidegrees) {
    logging::Errorf("temperature_host: Error reading data");
    temp_ = 0.;
    return reactor::kNever;
  }
  // A file holding 45277 gives 45.277 °C. A reading equal to a limit passes both tests below.
  temp_ = *millidegrees / 1000.;
  if (temp_ < minTemp_) {
    printer_->InvokeShutdown(
        common::Sprintf("HOST temperature %0.1f below minimum temperature of %0.1f.", temp_, minTemp_));
  }
  if (temp_ > maxTemp_) {
    printer_->InvokeShutdown(
        common::Sprintf("HOST temperature %0.1f above maximum temperature of %0.1f.", temp_, maxTemp_));
  }
  auto mcu_obj = printer_->LookupObject("mcu");
  if (!mcu_obj) {
    logging::Errorf("temperature_host: Error reading data");
    return reactor::kNever;
  }
  auto* mcu = dynamic_cast<mcu::MCU*>(mcu_obj->get());
  if (mcu == nullptr) {
    logging::Errorf("temperature_host: mcu object has wrong type");
    return reactor::kNever;
  }
  // The clock is read after the file, so the stamp belongs to the finished reading and the next
  // wake falls one second after it, matching GetReportTimeDelta; a late wake is not made up.
  const double measured = printer_->GetReactor()->Monotonic();
  if (callback_) callback_(mcu->EstimatedPrintTime(measured), temp_);
  return measured + 1.;
}

value::Value TemperatureHost::GetStatus(double) { return value::Map{{"temperature", heaters::RoundTemp(temp_)}}; }

void Register() {
  printer::RegisterModule(
      "temperature_host", printer::Module{heaters::SensorTypeLoader(
                                "temperature_host",
                                [](const configfile::ConfigWrapper& owner) -> common::Result<heaters::SensorPtr> {
                                  return TRY(TemperatureHost::New(owner));
                                }),
                            nullptr});
}

}  // namespace zelto::temperature_host
