// Test stand-ins of the driver interfaces: a register file in memory behind the
// transport interface, and a configuration section from text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc::testing {

// Writes land in `chip` and in `writes` (register, value, print time); reads answer
// from `chip` (0 for registers never written), or fail with `read_error`.
class FakeTransport final : public MCUTMC {
 public:
  FakeTransport(FieldHelper fields, RegisterMap regs, std::optional<double> freq = 12000000.)
      : fields_(std::move(fields)), regs_(std::move(regs)), freq_(freq) {}
  FieldHelper& GetFields() override { return fields_; }
  mcu::MCU* GetMCU() const override { return nullptr; }
  common::Result<std::uint32_t> GetRegister(const std::string& reg) override {
    auto raw = TRY(GetRegisterRaw(reg));
    return static_cast<std::uint32_t>(raw.Find("data")->AsInt());
  }
  common::Result<value::Map> GetRegisterRaw(const std::string& reg) override {
    reads.push_back(reg);
    if (read_error) return common::Fail(*read_error);
    if (!regs_.contains(reg)) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
    std::uint32_t v = chip[reg];
    if (auto it = read_script.find(reg); it != read_script.end() && !it->second.empty()) {
      v = it->second.front();
      it->second.erase(it->second.begin());
    }
    return value::Map{{"data", value::Value(static_cast<std::int64_t>(v))}, {"#receive_time", 1.5}};
  }
  std::optional<double> GetTMCFrequency() const override { return freq_; }
  const RegisterMap& NameToReg() const override { return regs_; }
  common::Status SetRegister(const std::string& reg, std::uint32_t value, std::optional<double> t) override {
    if (!regs_.contains(reg)) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
    writes.push_back({reg, value, t});
    chip[reg] = value;
    return common::Ok();
  }

  struct Write {
    std::string reg;
    std::uint32_t value;
    std::optional<double> print_time;
    bool operator==(const Write&) const = default;
  };
  std::map<std::string, std::uint32_t> chip;
  // Values answered by the next reads of a register, before `chip`.
  std::map<std::string, std::vector<std::uint32_t>> read_script;
  std::vector<Write> writes;
  std::vector<std::string> reads;
  std::optional<common::Error> read_error;

 private:
  FieldHelper fields_;
  RegisterMap regs_;
  std::optional<double> freq_;
};

// The section `name` of a configuration text, on its own tracking record.
inline configfile::ConfigWrapper SectionOf(const std::string& text, const std::string& name) {
  auto fc = configfile::BuildFileConfig(text, "test.cfg");
  return configfile::ConfigWrapper(nullptr, std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, name);
}

}  // namespace zelto::extras::tmc::testing
