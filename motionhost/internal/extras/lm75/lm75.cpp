#include "motionhost/internal/extras/lm75/lm75.h"

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::lm75 {

using configfile::Default;
using configfile::Min;

namespace {
constexpr std::uint8_t kRegTemp = 0, kRegProdId = 7;
}  // namespace

double ConvertTemp(std::uint8_t msb, std::uint8_t lsb) {
  return static_cast<std::int8_t>(msb) + ((lsb & 0x80) ? 0.5 : 0.);
}

common::Result<std::shared_ptr<LM75>> LM75::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, TRY(aht10::I2CFromConfig(config, 72)));
}

common::Result<std::shared_ptr<LM75>> LM75::NewWithI2C(const configfile::ConfigWrapper& config,
                                                       std::shared_ptr<aht10::I2CDevice> i2c) {
  const double report_time = TRY(config.GetFloat("lm75_report_time", Default(0.8), Min(0.5)));
  std::shared_ptr<LM75> s(
      new LM75(config.GetPrinter(), configfile::SectionLastWord(config.GetName()), std::move(i2c), report_time));
  RETURN_IF_ERROR(s->Start("lm75 " + s->name_));
  return s;
}

value::Value LM75::GetStatus(double) { return value::Map{{"temperature", heaters::RoundTemp(temp_)}}; }

common::Status LM75::Init() {
  auto reply = i2c_->I2CRead({kRegProdId}, 1, true);
  if (!reply) return common::Ok();
  const bus::Bytes b = aht10::ResponseBytes(*reply);
  if (!b.empty()) logging::Infof("lm75: Chip ID %#x", static_cast<int>(b[0]));
  return common::Ok();
}

common::Result<bool> LM75::Measure() {
  // A short reply is a read the bus could not complete, not a temperature of 0.
  const bus::Bytes b = TRY(aht10::ReadExactly(*i2c_, "lm75", {kRegTemp}, 2));
  temp_ = ConvertTemp(b[0], b[1]);
  return true;
}

std::string LM75::RangeMessage() const {
  return common::Sprintf("LM75 temperature %0.1f outside range of %0.1f:%.01f", temp_, min_temp_, max_temp_);
}

void Register() {
  printer::RegisterModule("lm75",
                          printer::Module{aht10::SensorTypesLoader({{"LM75", aht10::FactoryOf<LM75>()}}), nullptr});
}

}  // namespace zelto::extras::lm75
