# Cross build for the printer's board: 32-bit ARM (armhf, hard-float EABI) Linux.
#
# Uses Debian's cross toolchain (g++-arm-linux-gnueabihf) and the armhf development
# packages installed beside the host's through multiarch (scripts/setup installs both),
# so headers come from /usr/include and libraries from /usr/lib/arm-linux-gnueabihf.
# Test executables run on this machine through qemu-user, named here as the emulator
# that CTest and GoogleTest's test discovery put in front of every board program.
#
#   cmake -G Ninja -S . -B build/armhf -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PRINTER_BOARD_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PRINTER_BOARD_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PRINTER_BOARD_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PRINTER_BOARD_TRIPLET})

# Multiarch keeps the board's libraries apart from the host's by directory alone:
# CMAKE_LIBRARY_ARCHITECTURE makes find_package and find_library look in the board's,
# and pkg-config reads the board's package files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PRINTER_BOARD_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs run against the board's C library from multiarch (libc6:armhf, which the
# development packages pull in), found through the host's own paths: -L /. The cross
# toolchain's copy under /usr/arm-linux-gnueabihf is an older build of the same release,
# and its loader together with the newer libc.so.6 crashes at the first thread.
find_program(PRINTER_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PRINTER_QEMU_ARM};-L;/")

# GCC notes on every call that passes a small aggregate by value that its ABI changed in
# GCC 7.1; everything on the board is built with one compiler, so the note says nothing.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
