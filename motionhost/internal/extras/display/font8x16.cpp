// The code page 437 font of the graphic drivers: the 8 x 16 VGA text-mode font, 256
// characters of 16 pixel rows each (row 0 first, bit 7 leftmost). 0x1A is the right
// arrow and 0xF8 the degree sign. The table is generated at build time from the console
// font file (see this folder's CMakeLists.txt and cmake/Font8x16.cmake).
#include "motionhost/internal/extras/display/page_lcd.h"

namespace zelto::extras::display {

const std::array<std::uint8_t, 4096>& Font8x16() {
  static const std::array<std::uint8_t, 4096> font = {
#include "vga_font8x16.inc"
  };
  return font;
}

}  // namespace zelto::extras::display
