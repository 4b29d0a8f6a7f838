// The "dravled" printer object of the [dravled] section: the maker's RGB status LED,
// whose animation runs on a microcontroller. The host configures the three outputs once
// per connection and afterwards sends only an effect (solid, or breathing between two
// colours, each reached through a timed transition) and a channel mapping, both asked
// for by the printer server's LED manager through "dravled/set_fx" and
// "dravled/set_mapping". The host keeps only the names of the last effect and mapping.
// A request the board cannot take (not configured yet, or shut down) is answered with an
// error, so the LED manager knows the light did not change.
//
// Threads: the configuration callback runs on the reactor; the endpoints run on an API
// reader thread and send their commands from there; the status texts are shared under a
// lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::dravled {

// The values of one "dravled_set_effect" command after its oid.
struct Effect {
  std::uint32_t id = 0;  // 0 solid, 1 breathing
  std::uint32_t transition_steps = 0;
  std::uint32_t start_pos = 0;
  std::array<std::uint32_t, 6> colors{};  // start red, green, blue, end red, green, blue
  std::uint32_t duration_steps = 1;
};

// The checks and conversions of a "dravled/set_fx" request: the effect to send, or the
// request error that refuses it.
common::Result<Effect> ParseEffect(const webhooks::WebRequest& req);
// The positions (R 0, G 1, B 2) of a mapping's letters, for any letter case; the
// request error "mapping must be a permutation of RGB" otherwise.
common::Result<std::array<int, 3>> ParseMapping(const std::string& mapping);

class DravLed final : public configfile::PrinterObject,
                      public configfile::StatusProvider,
                      public std::enable_shared_from_this<DravLed> {
 public:
  static common::Result<std::shared_ptr<DravLed>> New(const configfile::ConfigWrapper& config);

  // {"fx": the last effect, "mapping": the last mapping}
  value::Value GetStatus(double eventtime) override;

 private:
  DravLed() = default;
  common::Status BuildConfig();
  common::Status HandleSetFx(webhooks::WebRequest& req);
  common::Status HandleSetMapping(webhooks::WebRequest& req);
  // The command to send, or the request error that says why the board cannot take it.
  common::Result<std::shared_ptr<serialhdl::CommandWrapper>> Taking(
      const std::shared_ptr<serialhdl::CommandWrapper> DravLed::*command) const;

  configfile::Printer* printer_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::array<std::string, 3> pins_;
  std::shared_ptr<serialhdl::CommandWrapper> set_effect_cmd_;
  std::shared_ptr<serialhdl::CommandWrapper> set_mapping_cmd_;
  mutable std::mutex mu_;  // the two texts and the two commands
  std::string mapping_ = "RGB";
  std::string effect_ = "solid";
};

// Registers the module "dravled" (plain section only).
void Register();

}  // namespace zelto::extras::dravled
