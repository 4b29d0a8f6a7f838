// Custom line speeds through termios2 and BOTHER. Kept apart because the kernel's
// termios2 header cannot share a translation unit with the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace zelto::serialhdl {

int SetCustomBaud(int fd, int baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  t.c_cflag &= ~static_cast<unsigned>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<unsigned>(baud);
  t.c_ospeed = static_cast<unsigned>(baud);
  return ioctl(fd, TCSETS2, &t);
}

int GetCustomBaud(int fd) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  return static_cast<int>(t.c_ospeed);
}

}  // namespace zelto::serialhdl
