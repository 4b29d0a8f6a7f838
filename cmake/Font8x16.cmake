# Writes the glyph table of the graphic display drivers from the 8 x 16 VGA text-mode
# font as Debian's console-data ships it (a gzip-compressed PSF version 1 file whose
# first 256 glyphs are in code page 437 order, row 0 first, bit 7 the leftmost pixel).
# Run as a build step, on the build machine (the board build too):
#   cmake -DFONT=<psf.gz> -DGZIP=<gzip program> -DOUT=<file.inc> -P Font8x16.cmake
# OUT receives the 4096 bytes as an initializer list, one character per line.
foreach(var FONT GZIP OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "Font8x16.cmake: ${var} is not set")
  endif()
endforeach()

set(raw "${OUT}.psf")
execute_process(COMMAND "${GZIP}" -dc "${FONT}" OUTPUT_FILE "${raw}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${raw}")
  message(FATAL_ERROR "Font8x16.cmake: cannot decompress ${FONT}: ${err}")
endif()
file(READ "${raw}" hex HEX)
file(REMOVE "${raw}")

# PSF 1 header: magic 0x36 0x04, a mode byte, then the bytes per glyph (16 rows here).
string(LENGTH "${hex}" hex_len)
if(hex_len LESS 8)
  message(FATAL_ERROR "Font8x16.cmake: ${FONT} is too short for a PSF font")
endif()
string(SUBSTRING "${hex}" 0 4 magic)
string(SUBSTRING "${hex}" 6 2 charsize)
if(NOT magic STREQUAL "3604" OR NOT charsize STREQUAL "10")
  message(FATAL_ERROR "Font8x16.cmake: ${FONT} is not a PSF 1 font of 16-row glyphs (magic ${magic}, rows 0x${charsize})")
endif()
math(EXPR need "2 * (4 + 256 * 16)")
if(hex_len LESS need)
  message(FATAL_ERROR "Font8x16.cmake: ${FONT} holds fewer than 256 glyphs")
endif()

set(text "// Generated from ${FONT} by cmake/Font8x16.cmake; do not edit.\n")
foreach(c RANGE 255)
  math(EXPR at "2 * (4 + 16 * ${c})")
  string(SUBSTRING "${hex}" ${at} 32 rows)
  string(TOUPPER "${rows}" rows)
  string(REGEX REPLACE "([0-9A-F][0-9A-F])" "0x\\1, " rows "${rows}")
  math(EXPR code "${c}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND text "${rows} // ${code}\n")
endforeach()

# Replaced only when it changes, so a rerun does not rebuild the driver.
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
