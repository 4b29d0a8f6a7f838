// The board's character LCD controllers on parallel pins: each keeps the controller's
// display memory (128 bytes) and character memory (64 bytes) as the host's instruction
// and data bytes fill them, so that tests read the screen the way a user would
// ("hd44780 OID [COLUMNS]" on the control socket: each row's characters as hex).
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;

struct SimMcu::LcdChips {
  struct Chip {
    std::vector<std::uint8_t> ddram = std::vector<std::uint8_t>(128, ' ');
    std::vector<std::uint8_t> cgram = std::vector<std::uint8_t>(64, 0);
    bool in_cgram = false;
    std::size_t address = 0;
    int cmd_bytes = 0;
    int data_bytes = 0;

    void Instruction(std::uint8_t b) {
      cmd_bytes++;
      if (b & 0x80) {
        in_cgram = false;
        address = b & 0x7F;
      } else if (b & 0x40) {
        in_cgram = true;
        address = b & 0x3F;
      } else if (b == 0x01) {
        std::fill(ddram.begin(), ddram.end(), ' ');
        in_cgram = false;
        address = 0;
      } else if ((b & 0xFE) == 0x02) {
        in_cgram = false;
        address = 0;
      }
      // Function set, entry mode (increment) and display control change nothing here.
    }
    void Data(std::uint8_t b) {
      data_bytes++;
      auto& ram = in_cgram ? cgram : ddram;
      ram[address % ram.size()] = b;
      address = (address + 1) % ram.size();
    }
  };
  std::map<int, Chip> chips;
};

bool SimMcu::HandleLcdCommand(const std::string& name, const Params& p, std::uint64_t now) {
  if (name != "config_hd44780" && name != "hd44780_send_cmds" && name != "hd44780_send_data") return false;
  if (!lcd_chips_) lcd_chips_ = std::make_shared<LcdChips>();
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_hd44780") {
    lcd_chips_->chips[oid] = {};
    return true;
  }
  auto it = lcd_chips_->chips.find(oid);
  if (it == lcd_chips_->chips.end()) {
    EnterShutdown("Invalid oid type", now);
    return true;
  }
  const bool data = name == "hd44780_send_data";
  const auto bytes = p.find(data ? "data" : "cmds");
  if (bytes == p.end() || !bytes->second.IsBytes()) return true;
  for (std::uint8_t b : bytes->second.ByteList()) {
    if (data) {
      it->second.Data(b);
    } else {
      it->second.Instruction(b);
    }
  }
  return true;
}

std::string SimMcu::LcdControl(const std::vector<std::string>& words) {
  std::lock_guard<std::mutex> lk(mu_);
  if (words.empty() || words.size() > 2) return "error: usage: hd44780 OID [COLUMNS]";
  const int oid = std::atoi(words[0].c_str());
  const std::size_t columns = words.size() == 2 ? static_cast<std::size_t>(std::atoi(words[1].c_str())) : 20;
  if (columns != 16 && columns != 20) return "error: COLUMNS is 16 or 20";
  if (!lcd_chips_ || !lcd_chips_->chips.count(oid)) return common::Sprintf("error: no hd44780 %d", oid);
  const auto& c = lcd_chips_->chips.at(oid);
  // Rows 0 and 2 share the memory from 0x00, rows 1 and 3 the memory from 0x40.
  const std::size_t starts[4] = {0x00, 0x40, columns, 0x40 + columns};
  std::string rows;
  for (std::size_t r = 0; r < 4; ++r) {
    if (r) rows += ',';
    for (std::size_t i = 0; i < columns; ++i) rows += common::Sprintf("%02x", c.ddram[starts[r] + i]);
  }
  std::string cgram;
  for (std::uint8_t b : c.cgram) cgram += common::Sprintf("%02x", b);
  return common::Sprintf("hd44780 %d cmds=%d data=%d rows=%s cgram=%s", oid, c.cmd_bytes, c.data_bytes, rows, cgram);
}

}  // namespace sim::mcu
