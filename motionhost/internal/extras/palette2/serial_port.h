// The Palette 2's serial port: opened non-blocking in raw mode at one of the standard
// rates, read one byte at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelto::extras::palette2 {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual void Close() = 0;
  // One byte, or nothing when none is waiting.
  virtual common::Result<std::optional<std::uint8_t>> Read() = 0;
  virtual common::Result<std::size_t> Write(std::string_view data) = 0;
};

// "unsupported baud rate %d" for a rate outside 300, 1200, ..., 921600; the system's
// error when the port cannot be opened or set up.
common::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, int baud);

}  // namespace zelto::extras::palette2
