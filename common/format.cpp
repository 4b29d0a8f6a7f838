/*
 * Turns typed values into text in three styles: printf-like verbs, the same values without a
 * format, and Python's repr and str. The entry points create a Printer, which walks the format,
 * sets its flags for one verb at a time and sends the operand through PrintArg to the formatter
 * for its type, each appending to one buffer. Containers come back through PrintValue for their
 * elements, under the same verb and flags. Floats are first split into decimal digits or into
 * mantissa and exponent, and then laid out here. Mistakes in a format do not fail; they appear in
 * the output as "%!...".
 */
#include "common/format.h"

#include "common/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace common {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// The range 0xD800 to 0xDFFF is set aside for UTF-16 surrogates and has no valid UTF-8 form.
bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }
// Digits for the integer and hex printers; index 16 is the letter of the "0x" prefix.
constexpr char kLowerHex[] = "0123456789abcdefx";
// Callers take the prefix letter from the table they print with, so "%#X" gives "0X" along with
// upper-case digits.
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// ---------------------------------------------------------------------------------------
// Unicode

struct RuneRange {
  // Both ends belong to the range; a single code point has `lo` equal to `hi`. The table must stay
  // sorted and free of overlaps, since IsPrint searches it by halving.
  char32_t lo;
  char32_t hi;
};

// The printable code points: letters, marks, numbers, punctuation, symbols and the ASCII
// space (Unicode 14). Both Quote and PyRepr escape everything else.
constexpr RuneRange kPrintable[] = {
    {0x20, 0x7e}, {0xa1, 0xac}, {0xae, 0x377}, {0x37a, 0x37f}, {0x384, 0x38a}, {0x38c, 0x38c},
    {0x38e, 0x3a1}, {0x3a3, 0x52f}, {0x531, 0x556}, {0x559, 0x58a}, {0x58d, 0x58f},
    {0x591, 0x5c7}, {0x5d0, 0x5ea}, {0x5ef, 0x5f4}, {0x606, 0x61b}, {0x61d, 0x6dc},
    {0x6de, 0x70d}, {0x710, 0x74a}, {0x74d, 0x7b1}, {0x7c0, 0x7fa}, {0x7fd, 0x82d},
    {0x830, 0x83e}, {0x840, 0x85b}, {0x85e, 0x85e}, {0x860, 0x86a}, {0x870, 0x88e},
    {0x898, 0x8e1}, {0x8e3, 0x983}, {0x985, 0x98c}, {0x98f, 0x990}, {0x993, 0x9a8},
    {0x9aa, 0x9b0}, {0x9b2, 0x9b2}, {0x9b6, 0x9b9}, {0x9bc, 0x9c4}, {0x9c7, 0x9c8},
    {0x9cb, 0x9ce}, {0x9d7, 0x9d7}, {0x9dc, 0x9dd}, {0x9df, 0x9e3}, {0x9e6, 0x9fe},
    {0xa01, 0xa03}, {0xa05, 0xa0a}, {0xa0f, 0xa10}, {0xa13, 0xa28}, {0xa2a, 0xa30},
    {0xa32, 0xa33}, {0xa35, 0xa36}, {0xa38, 0xa39}, {0xa3c, 0xa3c}, {0xa3e, 0xa42},
    {0xa47, 0xa48}, {0xa4b, 0xa4d}, {0xa51, 0xa51}, {0xa59, 0xa5c}, {0xa5e, 0xa5e},
    {0xa66, 0xa76}, {0xa81, 0xa83}, {0xa85, 0xa8d}, {0xa8f, 0xa91}, {0xa93, 0xaa8},
    {0xaaa, 0xab0}, {0xab2, 0xab3}, {0xab5, 0xab9}, {0xabc, 0xac5}, {0xac7, 0xac9},
    {0xacb, 0xacd}, {0xad0, 0xad0}, {0xae0, 0xae3}, {0xae6, 0xaf1}, {0xaf9, 0xaff},
    {0xb01, 0xb03}, {0xb05, 0xb0c}, {0xb0f, 0xb10}, {0xb13, 0xb28}, {0xb2a, 0xb30},
    {0xb32, 0xb33}, {0xb35, 0xb39}, {0xb3c, 0xb44}, {0xb47, 0xb48}, {0xb4b, 0xb4d},
    {0xb55, 0xb57}, {0xb5c, 0xb5d}, {0xb5f, 0xb63}, {0xb66, 0xb77}, {0xb82, 0xb83},
    {0xb85, 0xb8a}, {0xb8e, 0xb90}, {0xb92, 0xb95}, {0xb99, 0xb9a}, {0xb9c, 0xb9c},
    {0xb9e, 0xb9f}, {0xba3, 0xba4}, {0xba8, 0xbaa}, {0xbae, 0xbb9}, {0xbbe, 0xbc2},
    {0xbc6, 0xbc8}, {0xbca, 0xbcd}, {0xbd0, 0xbd0}, {0xbd7, 0xbd7}, {0xbe6, 0xbfa},
    {0xc00, 0xc0c}, {0xc0e, 0xc10}, {0xc12, 0xc28}, {0xc2a, 0xc39}, {0xc3c, 0xc44},
    {0xc46, 0xc48}, {0xc4a, 0xc4d}, {0xc55, 0xc56}, {0xc58, 0xc5a}, {0xc5d, 0xc5d},
    {0xc60, 0xc63}, {0xc66, 0xc6f}, {0xc77, 0xc8c}, {0xc8e, 0xc90}, {0xc92, 0xca8},
    {0xcaa, 0xcb3}, {0xcb5, 0xcb9}, {0xcbc, 0xcc4}, {0xcc6, 0xcc8}, {0xcca, 0xccd},
    {0xcd5, 0xcd6}, {0xcdd, 0xcde}, {0xce0, 0xce3}, {0xce6, 0xcef}, {0xcf1, 0xcf2},
    {0xd00, 0xd0c}, {0xd0e, 0xd10}, {0xd12, 0xd44}, {0xd46, 0xd48}, {0xd4a, 0xd4f},
    {0xd54, 0xd63}, {0xd66, 0xd7f}, {0xd81, 0xd83}, {0xd85, 0xd96}, {0xd9a, 0xdb1},
    {0xdb3, 0xdbb}, {0xdbd, 0xdbd}, {0xdc0, 0xdc6}, {0xdca, 0xdca}, {0xdcf, 0xdd4},
    {0xdd6, 0xdd6}, {0xdd8, 0xddf}, {0xde6, 0xdef}, {0xdf2, 0xdf4}, {0xe01, 0xe3a},
    {0xe3f, 0xe5b}, {0xe81, 0xe82}, {0xe84, 0xe84}, {0xe86, 0xe8a}, {0xe8c, 0xea3},
    {0xea5, 0xea5}, {0xea7, 0xebd}, {0xec0, 0xec4}, {0xec6, 0xec6}, {0xec8, 0xecd},
    {0xed0, 0xed9}, {0xedc, 0xedf}, {0xf00, 0xf47}, {0xf49, 0xf6c}, {0xf71, 0xf97},
    {0xf99, 0xfbc}, {0xfbe, 0xfcc}, {0xfce, 0xfda}, {0x1000, 0x10c5}, {0x10c7, 0x10c7},
    {0x10cd, 0x10cd}, {0x10d0, 0x1248}, {0x124a, 0x124d}, {0x1250, 0x1256}, {0x1258, 0x1258},
    {0x125a, 0x125d}, {0x1260, 0x1288}, {0x128a, 0x128d}, {0x1290, 0x12b0}, {0x12b2, 0x12b5},
    {0x12b8, 0x12be}, {0x12c0, 0x12c0}, {0x12c2, 0x12c5}, {0x12c8, 0x12d6}, {0x12d8, 0x1310},
    {0x1312, 0x1315}, {0x1318, 0x135a}, {0x135d, 0x137c}, {0x1380, 0x1399}, {0x13a0, 0x13f5},
    {0x13f8, 0x13fd}, {0x1400, 0x167f}, {0x1681, 0x169c}, {0x16a0, 0x16f8}, {0x1700, 0x1715},
    {0x171f, 0x1736}, {0x1740, 0x1753}, {0x1760, 0x176c}, {0x176e, 0x1770}, {0x1772, 0x1773},
    {0x1780, 0x17dd}, {0x17e0, 0x17e9}, {0x17f0, 0x17f9}, {0x1800, 0x180d}, {0x180f, 0x1819},
    {0x1820, 0x1878}, {0x1880, 0x18aa}, {0x18b0, 0x18f5}, {0x1900, 0x191e}, {0x1920, 0x192b},
    {0x1930, 0x193b}, {0x1940, 0x1940}, {0x1944, 0x196d}, {0x1970, 0x1974}, {0x1980, 0x19ab},
    {0x19b0, 0x19c9}, {0x19d0, 0x19da}, {0x19de, 0x1a1b}, {0x1a1e, 0x1a5e}, {0x1a60, 0x1a7c},
    {0x1a7f, 0x1a89}, {0x1a90, 0x1a99}, {0x1aa0, 0x1aad}, {0x1ab0, 0x1ace}, {0x1b00, 0x1b4c},
    {0x1b50, 0x1b7e}, {0x1b80, 0x1bf3}, {0x1bfc, 0x1c37}, {0x1c3b, 0x1c49}, {0x1c4d, 0x1c88},
    {0x1c90, 0x1cba}, {0x1cbd, 0x1cc7}, {0x1cd0, 0x1cfa}, {0x1d00, 0x1f15}, {0x1f18, 0x1f1d},
    {0x1f20, 0x1f45}, {0x1f48, 0x1f4d}, {0x1f50, 0x1f57}, {0x1f59, 0x1f59}, {0x1f5b, 0x1f5b},
    {0x1f5d, 0x1f5d}, {0x1f5f, 0x1f7d}, {0x1f80, 0x1fb4}, {0x1fb6, 0x1fc4}, {0x1fc6, 0x1fd3},
    {0x1fd6, 0x1fdb}, {0x1fdd, 0x1fef}, {0x1ff2, 0x1ff4}, {0x1ff6, 0x1ffe}, {0x2010, 0x2027},
    {0x2030, 0x205e}, {0x2070, 0x2071}, {0x2074, 0x208e}, {0x2090, 0x209c}, {0x20a0, 0x20c0},
    {0x20d0, 0x20f0}, {0x2100, 0x218b}, {0x2190, 0x2426}, {0x2440, 0x244a}, {0x2460, 0x2b73},
    {0x2b76, 0x2b95}, {0x2b97, 0x2cf3}, {0x2cf9, 0x2d25}, {0x2d27, 0x2d27}, {0x2d2d, 0x2d2d},
    {0x2d30, 0x2d67}, {0x2d6f, 0x2d70}, {0x2d7f, 0x2d96}, {0x2da0, 0x2da6}, {0x2da8, 0x2dae},
    {0x2db0, 0x2db6}, {0x2db8, 0x2dbe}, {0x2dc0, 0x2dc6}, {0x2dc8, 0x2dce}, {0x2dd0, 0x2dd6},
    {0x2dd8, 0x2dde}, {0x2de0, 0x2e5d}, {0x2e80, 0x2e99}, {0x2e9b, 0x2ef3}, {0x2f00, 0x2fd5},
    {0x2ff0, 0x2ffb}, {0x3001, 0x303f}, {0x3041, 0x3096}, {0x3099, 0x30ff}, {0x3105, 0x312f},
    {0x3131, 0x318e}, {0x3190, 0x31e3}, {0x31f0, 0x321e}, {0x3220, 0xa48c}, {0xa490, 0xa4c6},
    {0xa4d0, 0xa62b}, {0xa640, 0xa6f7}, {0xa700, 0xa7ca}, {0xa7d0, 0xa7d1}, {0xa7d3, 0xa7d3},
    {0xa7d5, 0xa7d9}, {0xa7f2, 0xa82c}, {0xa830, 0xa839}, {0xa840, 0xa877}, {0xa880, 0xa8c5},
    {0xa8ce, 0xa8d9}, {0xa8e0, 0xa953}, {0xa95f, 0xa97c}, {0xa980, 0xa9cd}, {0xa9cf, 0xa9d9},
    {0xa9de, 0xa9fe}, {0xaa00, 0xaa36}, {0xaa40, 0xaa4d}, {0xaa50, 0xaa59}, {0xaa5c, 0xaac2},
    {0xaadb, 0xaaf6}, {0xab01, 0xab06}, {0xab09, 0xab0e}, {0xab11, 0xab16}, {0xab20, 0xab26},
    {0xab28, 0xab2e}, {0xab30, 0xab6b}, {0xab70, 0xabed}, {0xabf0, 0xabf9}, {0xac00, 0xd7a3},
    {0xd7b0, 0xd7c6}, {0xd7cb, 0xd7fb}, {0xf900, 0xfa6d}, {0xfa70, 0xfad9}, {0xfb00, 0xfb06},
    {0xfb13, 0xfb17}, {0xfb1d, 0xfb36}, {0xfb38, 0xfb3c}, {0xfb3e, 0xfb3e}, {0xfb40, 0xfb41},
    {0xfb43, 0xfb44}, {0xfb46, 0xfbc2}, {0xfbd3, 0xfd8f}, {0xfd92, 0xfdc7}, {0xfdcf, 0xfdcf},
    {0xfdf0, 0xfe19}, {0xfe20, 0xfe52}, {0xfe54, 0xfe66}, {0xfe68, 0xfe6b}, {0xfe70, 0xfe74},
    {0xfe76, 0xfefc}, {0xff01, 0xffbe}, {0xffc2, 0xffc7}, {0xffca, 0xffcf}, {0xffd2, 0xffd7},
    {0xffda, 0xffdc}, {0xffe0, 0xffe6}, {0xffe8, 0xffee}, {0xfffc, 0xfffd}, {0x10000, 0x1000b},
    {0x1000d, 0x10026}, {0x10028, 0x1003a}, {0x1003c, 0x1003d}, {0x1003f, 0x1004d},
    {0x10050, 0x1005d}, {0x10080, 0x100fa}, {0x10100, 0x10102}, {0x10107, 0x10133},
    {0x10137, 0x1018e}, {0x10190, 0x1019c}, {0x101a0, 0x101a0}, {0x101d0, 0x101fd},
    {0x10280, 0x1029c}, {0x102a0, 0x102d0}, {0x102e0, 0x102fb}, {0x10300, 0x10323},
    {0x1032d, 0x1034a}, {0x10350, 0x1037a}, {0x10380, 0x1039d}, {0x1039f, 0x103c3},
    {0x103c8, 0x103d5}, {0x10400, 0x1049d}, {0x104a0, 0x104a9}, {0x104b0, 0x104d3},
    {0x104d8, 0x104fb}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056f, 0x1057a},
    {0x1057c, 0x1058a}, {0x1058c, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105a1},
    {0x105a3, 0x105b1}, {0x105b3, 0x105b9}, {0x105bb, 0x105bc}, {0x10600, 0x10736},
    {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107b0},
    {0x107b2, 0x107ba}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080a, 0x10835},
    {0x10837, 0x10838}, {0x1083c, 0x1083c}, {0x1083f, 0x10855}, {0x10857, 0x1089e},
    {0x108a7, 0x108af}, {0x108e0, 0x108f2}, {0x108f4, 0x108f5}, {0x108fb, 0x1091b},
    {0x1091f, 0x10939}, {0x1093f, 0x1093f}, {0x10980, 0x109b7}, {0x109bc, 0x109cf},
    {0x109d2, 0x10a03}, {0x10a05, 0x10a06}, {0x10a0c, 0x10a13}, {0x10a15, 0x10a17},
    {0x10a19, 0x10a35}, {0x10a38, 0x10a3a}, {0x10a3f, 0x10a48}, {0x10a50, 0x10a58},
    {0x10a60, 0x10a9f}, {0x10ac0, 0x10ae6}, {0x10aeb, 0x10af6}, {0x10b00, 0x10b35},
    {0x10b39, 0x10b55}, {0x10b58, 0x10b72}, {0x10b78, 0x10b91}, {0x10b99, 0x10b9c},
    {0x10ba9, 0x10baf}, {0x10c00, 0x10c48}, {0x10c80, 0x10cb2}, {0x10cc0, 0x10cf2},
    {0x10cfa, 0x10d27}, {0x10d30, 0x10d39}, {0x10e60, 0x10e7e}, {0x10e80, 0x10ea9},
    {0x10eab, 0x10ead}, {0x10eb0, 0x10eb1}, {0x10f00, 0x10f27}, {0x10f30, 0x10f59},
    {0x10f70, 0x10f89}, {0x10fb0, 0x10fcb}, {0x10fe0, 0x10ff6}, {0x11000, 0x1104d},
    {0x11052, 0x11075}, {0x1107f, 0x110bc}, {0x110be, 0x110c2}, {0x110d0, 0x110e8},
    {0x110f0, 0x110f9}, {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176},
    {0x11180, 0x111df}, {0x111e1, 0x111f4}, {0x11200, 0x11211}, {0x11213, 0x1123e},
    {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128a, 0x1128d}, {0x1128f, 0x1129d},
    {0x1129f, 0x112a9}, {0x112b0, 0x112ea}, {0x112f0, 0x112f9}, {0x11300, 0x11303},
    {0x11305, 0x1130c}, {0x1130f, 0x11310}, {0x11313, 0x11328}, {0x1132a, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133b, 0x11344}, {0x11347, 0x11348},
    {0x1134b, 0x1134d}, {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135d, 0x11363},
    {0x11366, 0x1136c}, {0x11370, 0x11374}, {0x11400, 0x1145b}, {0x1145d, 0x11461},
    {0x11480, 0x114c7}, {0x114d0, 0x114d9}, {0x11580, 0x115b5}, {0x115b8, 0x115dd},
    {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166c}, {0x11680, 0x116b9},
    {0x116c0, 0x116c9}, {0x11700, 0x1171a}, {0x1171d, 0x1172b}, {0x11730, 0x11746},
    {0x11800, 0x1183b}, {0x118a0, 0x118f2}, {0x118ff, 0x11906}, {0x11909, 0x11909},
    {0x1190c, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938},
    {0x1193b, 0x11946}, {0x11950, 0x11959}, {0x119a0, 0x119a7}, {0x119aa, 0x119d7},
    {0x119da, 0x119e4}, {0x11a00, 0x11a47}, {0x11a50, 0x11aa2}, {0x11ab0, 0x11af8},
    {0x11c00, 0x11c08}, {0x11c0a, 0x11c36}, {0x11c38, 0x11c45}, {0x11c50, 0x11c6c},
    {0x11c70, 0x11c8f}, {0x11c92, 0x11ca7}, {0x11ca9, 0x11cb6}, {0x11d00, 0x11d06},
    {0x11d08, 0x11d09}, {0x11d0b, 0x11d36}, {0x11d3a, 0x11d3a}, {0x11d3c, 0x11d3d},
    {0x11d3f, 0x11d47}, {0x11d50, 0x11d59}, {0x11d60, 0x11d65}, {0x11d67, 0x11d68},
    {0x11d6a, 0x11d8e}, {0x11d90, 0x11d91}, {0x11d93, 0x11d98}, {0x11da0, 0x11da9},
    {0x11ee0, 0x11ef8}, {0x11fb0, 0x11fb0}, {0x11fc0, 0x11ff1}, {0x11fff, 0x12399},
    {0x12400, 0x1246e}, {0x12470, 0x12474}, {0x12480, 0x12543}, {0x12f90, 0x12ff2},
    {0x13000, 0x1342e}, {0x14400, 0x14646}, {0x16800, 0x16a38}, {0x16a40, 0x16a5e},
    {0x16a60, 0x16a69}, {0x16a6e, 0x16abe}, {0x16ac0, 0x16ac9}, {0x16ad0, 0x16aed},
    {0x16af0, 0x16af5}, {0x16b00, 0x16b45}, {0x16b50, 0x16b59}, {0x16b5b, 0x16b61},
    {0x16b63, 0x16b77}, {0x16b7d, 0x16b8f}, {0x16e40, 0x16e9a}, {0x16f00, 0x16f4a},
    {0x16f4f, 0x16f87}, {0x16f8f, 0x16f9f}, {0x16fe0, 0x16fe4}, {0x16ff0, 0x16ff1},
    {0x17000, 0x187f7}, {0x18800, 0x18cd5}, {0x18d00, 0x18d08}, {0x1aff0, 0x1aff3},
    {0x1aff5, 0x1affb}, {0x1affd, 0x1affe}, {0x1b000, 0x1b122}, {0x1b150, 0x1b152},
    {0x1b164, 0x1b167}, {0x1b170, 0x1b2fb}, {0x1bc00, 0x1bc6a}, {0x1bc70, 0x1bc7c},
    {0x1bc80, 0x1bc88}, {0x1bc90, 0x1bc99}, {0x1bc9c, 0x1bc9f}, {0x1cf00, 0x1cf2d},
    {0x1cf30, 0x1cf46}, {0x1cf50, 0x1cfc3}, {0x1d000, 0x1d0f5}, {0x1d100, 0x1d126},
    {0x1d129, 0x1d172}, {0x1d17b, 0x1d1ea}, {0x1d200, 0x1d245}, {0x1d2e0, 0x1d2f3},
    {0x1d300, 0x1d356}, {0x1d360, 0x1d378}, {0x1d400, 0x1d454}, {0x1d456, 0x1d49c},
    {0x1d49e, 0x1d49f}, {0x1d4a2, 0x1d4a2}, {0x1d4a5, 0x1d4a6}, {0x1d4a9, 0x1d4ac},
    {0x1d4ae, 0x1d4b9}, {0x1d4bb, 0x1d4bb}, {0x1d4bd, 0x1d4c3}, {0x1d4c5, 0x1d505},
    {0x1d507, 0x1d50a}, {0x1d50d, 0x1d514}, {0x1d516, 0x1d51c}, {0x1d51e, 0x1d539},
    {0x1d53b, 0x1d53e}, {0x1d540, 0x1d544}, {0x1d546, 0x1d546}, {0x1d54a, 0x1d550},
    {0x1d552, 0x1d6a5}, {0x1d6a8, 0x1d7cb}, {0x1d7ce, 0x1da8b}, {0x1da9b, 0x1da9f},
    {0x1daa1, 0x1daaf}, {0x1df00, 0x1df1e}, {0x1e000, 0x1e006}, {0x1e008, 0x1e018},
    {0x1e01b, 0x1e021}, {0x1e023, 0x1e024}, {0x1e026, 0x1e02a}, {0x1e100, 0x1e12c},
    {0x1e130, 0x1e13d}, {0x1e140, 0x1e149}, {0x1e14e, 0x1e14f}, {0x1e290, 0x1e2ae},
    {0x1e2c0, 0x1e2f9}, {0x1e2ff, 0x1e2ff}, {0x1e7e0, 0x1e7e6}, {0x1e7e8, 0x1e7eb},
    {0x1e7ed, 0x1e7ee}, {0x1e7f0, 0x1e7fe}, {0x1e800, 0x1e8c4}, {0x1e8c7, 0x1e8d6},
    {0x1e900, 0x1e94b}, {0x1e950, 0x1e959}, {0x1e95e, 0x1e95f}, {0x1ec71, 0x1ecb4},
    {0x1ed01, 0x1ed3d}, {0x1ee00, 0x1ee03}, {0x1ee05, 0x1ee1f}, {0x1ee21, 0x1ee22},
    {0x1ee24, 0x1ee24}, {0x1ee27, 0x1ee27}, {0x1ee29, 0x1ee32}, {0x1ee34, 0x1ee37},
    {0x1ee39, 0x1ee39}, {0x1ee3b, 0x1ee3b}, {0x1ee42, 0x1ee42}, {0x1ee47, 0x1ee47},
    {0x1ee49, 0x1ee49}, {0x1ee4b, 0x1ee4b}, {0x1ee4d, 0x1ee4f}, {0x1ee51, 0x1ee52},
    {0x1ee54, 0x1ee54}, {0x1ee57, 0x1ee57}, {0x1ee59, 0x1ee59}, {0x1ee5b, 0x1ee5b},
    {0x1ee5d, 0x1ee5d}, {0x1ee5f, 0x1ee5f}, {0x1ee61, 0x1ee62}, {0x1ee64, 0x1ee64},
    {0x1ee67, 0x1ee6a}, {0x1ee6c, 0x1ee72}, {0x1ee74, 0x1ee77}, {0x1ee79, 0x1ee7c},
    {0x1ee7e, 0x1ee7e}, {0x1ee80, 0x1ee89}, {0x1ee8b, 0x1ee9b}, {0x1eea1, 0x1eea3},
    {0x1eea5, 0x1eea9}, {0x1eeab, 0x1eebb}, {0x1eef0, 0x1eef1}, {0x1f000, 0x1f02b},
    {0x1f030, 0x1f093}, {0x1f0a0, 0x1f0ae}, {0x1f0b1, 0x1f0bf}, {0x1f0c1, 0x1f0cf},
    {0x1f0d1, 0x1f0f5}, {0x1f100, 0x1f1ad}, {0x1f1e6, 0x1f202}, {0x1f210, 0x1f23b},
    {0x1f240, 0x1f248}, {0x1f250, 0x1f251}, {0x1f260, 0x1f265}, {0x1f300, 0x1f6d7},
    {0x1f6dd, 0x1f6ec}, {0x1f6f0, 0x1f6fc}, {0x1f700, 0x1f773}, {0x1f780, 0x1f7d8},
    {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0}, {0x1f800, 0x1f80b}, {0x1f810, 0x1f847},
    {0x1f850, 0x1f859}, {0x1f860, 0x1f887}, {0x1f890, 0x1f8ad}, {0x1f8b0, 0x1f8b1},
    {0x1f900, 0x1fa53}, {0x1fa60, 0x1fa6d}, {0x1fa70, 0x1fa74}, {0x1fa78, 0x1fa7c},
    {0x1fa80, 0x1fa86}, {0x1fa90, 0x1faac}, {0x1fab0, 0x1faba}, {0x1fac0, 0x1fac5},
    {0x1fad0, 0x1fad9}, {0x1fae0, 0x1fae7}, {0x1faf0, 0x1faf6}, {0x1fb00, 0x1fb92},
    {0x1fb94, 0x1fbca}, {0x1fbf0, 0x1fbf9}, {0x20000, 0x2a6df}, {0x2a700, 0x2b738},
    {0x2b740, 0x2b81d}, {0x2b820, 0x2cea1}, {0x2ceb0, 0x2ebe0}, {0x2f800, 0x2fa1d},
    {0x30000, 0x3134a}, {0xe0100, 0xe01ef},
};

// Finds the first range that starts above `r` and looks at the one before it, the only one that
// can hold `r`. For 0xAD the first such range starts at 0xae, the one before ends at 0xac, and so
// 0xAD is not printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const RuneRange& range) { return v < range.lo; });
  // Keeps the step back from leaving the table.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

// Counts code points, not bytes or screen columns. Each step moves on by the decoded width; a byte
// that does not decode counts as one.
int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) ++n;
  return n;
}

// Two digits in every case, so a following character cannot be read as part of the escape: 0x07
// gives \x07.
void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// Writes `digits` hex digits from the highest down, zeros included: 0xAD with 4 digits uses the
// shifts 12, 8, 4 and 0 and gives 00ad.
void AppendHexRune(std::string& out, const char* prefix, char32_t r, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

// ---------------------------------------------------------------------------------------
// Double-quoted text with backslash escapes

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Only the quote in use is escaped, so an apostrophe stays bare inside double quotes. This comes
  // before the printable test, as both characters are printable themselves.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  // Characters with a short escape of their own; they must be tried before the general \x form
  // below, which would take them too.
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  // A value that is no character is shown as the replacement character, so the escape always names
  // a valid code point.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    AppendHexRune(out, "\\u", r, 4);
  } else {
    AppendHexRune(out, "\\U", r, 8);
  }
}

// Quotes `s` one code point at a time, with bytes that are not valid UTF-8 kept visible as \x
// escapes instead of being replaced.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s.substr(i));
    // Both conditions are needed: the replacement character may also stand in the text properly
    // encoded, and then it is wider than one byte and is printed like any other.
    if (d.width == 1 && d.r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, d.r, quote, ascii_only);
    }
    i += d.width;
  }
  out += quote;
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Whether the text can stand between back quotes unchanged. Nothing can be escaped there, so a
// back quote, a control character other than tab (a line break included) and a broken byte rule it
// out.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s.substr(i));
    // Moves on before the tests, because the `continue` below would otherwise look at the same
    // character for ever.
    i += d.width;
    if (d.width > 1) {
      if (d.r == 0xFEFF) return false;  // an invisible byte order mark
      continue;
    }
    if (d.r == kRuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Floats. The decimal digits come from std::to_chars; this code only lays them out.

// Decimal digits d[0] d[1] ... with the decimal point before digit `dp`; no trailing
// zeros, and no digits at all for zero.
struct Digits {
  // The value is 0.d[0]d[1]... times ten to the power `dp`: 123.45 is "12345" with dp 3, and
  // 0.00123 is "123" with dp -2.
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Reads the scientific form "[-]d[.ddd]e±XX" that to_chars writes.
Digits ParseScientific(std::string_view s) {
  // Example: "1.25e+02" gives the digits "125" and the exponent 2, so dp is 3, as the point stands
  // after one digit more than the exponent says. A minus sign is skipped; callers keep the sign
  // themselves.
  Digits out;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') out.d += s[i];
  }
  int exp = 0;
  // `i` stands at the "e", with the sign after it and the digits from i + 2. from_chars does not
  // accept a plus sign, so the sign is read by hand.
  if (i + 2 < s.size()) {
    const bool negative = s[i + 1] == '-';
    std::from_chars(s.data() + i + 2, s.data() + s.size(), exp);
    if (negative) exp = -exp;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Zero has lost all its digits to the stripping of trailing zeros; its dp is fixed at 0, so the
  // layout functions see one form of zero.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// The shortest digits that read back as the same double (or float, for float32 values).
Digits ShortestDigits(double v, bool f32) {
  // Ample for a sign, up to 17 digits, a point and an exponent.
  char buf[64];
  // The cast decides how many digits are needed: the float nearest to 0.1 is "1" with dp 0 when
  // converted as a float, but takes 0.10000000149011612 when converted as a double.
  const auto res = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                       std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseScientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// `n` significant digits, correctly rounded (half to even on exact ties).
Digits PrecisionDigits(double v, int n) {
  // `n` must be at least 1, since one digit stands before the point and n - 1 after it. The result
  // can hold fewer than `n` digits: 1.5 with n = 4 is written 1.500e+00 and comes back as "15".
  // The layout functions add the zeros again where they are wanted.
  std::string buf(static_cast<std::size_t>(n) + 32, '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 std::chars_format::scientific, n - 1);
  return ParseScientific(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
}

// Rounds to the nearest float32 the way a float32 conversion does, overflowing to infinity.
double ToFloat32(double v) {
  if (!std::isfinite(v)) return v;
  const double a = std::fabs(v);
  // Converting a double beyond the float range is not something the language defines, so that case
  // is decided here and the cast below only sees values in range.
  if (a > FLT_MAX) {
    // Half an ulp above the largest float32 still rounds down to it.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // Neighbouring floats at the top lie 2^104 apart, so 2^103 is half a step. A value exactly
    // halfway goes to infinity, as rounding to even does.
    const double r = a >= limit ? std::numeric_limits<double>::infinity() : FLT_MAX;
    return v < 0 ? -r : r;
  }
  return static_cast<float>(v);
}

// Lays digits out as d.ddde±XX with `prec` digits after the point. It cuts and pads but does not
// round, so the digits must already be rounded to what is printed. "125" with dp 3 and prec 3
// gives 1.250e+02.
std::string FmtE(bool neg, const Digits& d, int prec, char fmt) {
  std::string out;
  if (neg) out += '-';
  out += d.nd() != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // One past the last digit to copy: either the digits run out or the precision does. Zeros fill
    // the rest.
    const int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<std::size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The point moves behind the first digit, one place less than dp. Zero has no digits and gets
  // exponent 0 instead of -1.
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits: e+06, e-05, e+100.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Lays digits out without an exponent and, like FmtE, does not round. When the digits end before
// the point, zeros fill up to it: "12" with dp 4 gives 1200.
std::string FmtF(bool neg, const Digits& d, int prec) {
  std::string out;
  if (neg) out += '-';
  if (d.dp > 0) {
    const int m = std::min(d.nd(), d.dp);
    out.append(d.d, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit for decimal place i. With "123" and dp -2 the first two places give -2
      // and -1, which lie before the digits and print as 0, and the third gives 0: 0.00123.
      const int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd()) ? d.d[static_cast<std::size_t>(j)] : '0';
    }
  }
  return out;
}

// Chooses the layout for digits that are ready. For %g that means an exponent when it is below -4
// or not below the precision, and the fixed form otherwise; trailing zeros are dropped in both.
std::string FormatDigits(bool neg, const Digits& d, bool shortest, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      return FmtE(neg, d, prec, fmt);
    case 'f':
      return FmtF(neg, d, prec);
    default: {  // 'g', 'G'
      int eprec = prec;
      // With all digits before the point at hand, exp is below nd, so lowering the limit to nd
      // cannot force an exponent on such a value.
      if (eprec > d.nd() && d.nd() >= d.dp) eprec = d.nd();
      // The shortest form switches to an exponent as %e would at precision 6.
      if (shortest) eprec = 6;
      // With the shortest form's limit of 6, 100000 has exponent 5 and stays as it is, while
      // 1000000 has exponent 6 and becomes 1e+06.
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // No more digits than there are, or FmtE would fill up with zeros.
        if (prec > d.nd()) prec = d.nd();
        // The shift turns 'g' into 'e' and 'G' into 'E'. One digit stands before the point, hence
        // prec - 1.
        return FmtE(neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      }
      // Precision counts significant digits here, while FmtF wants places after the point. 12.5
      // with precision 5 has the digits "125" and dp 2, so prec becomes 3 and one place is
      // printed.
      if (prec > d.dp) prec = d.nd();
      return FmtF(neg, d, std::max(prec - d.dp, 0));
    }
  }
}

// The absolute value is mant times two to the power exp - mantbits.
struct FloatBits {
  bool neg;
  std::uint64_t mant;
  int exp;
  int mantbits;
};

// Splits the IEEE bits into sign, exponent and mantissa. 1.0 as a double gives mant 2^52 and exp
// 0, which FmtB prints as 4503599627370496p-52.
FloatBits Decompose(double v, bool f32) {
  std::uint64_t bits;
  int mantbits;
  int expbits;
  int bias;
  if (f32) {
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<std::uint64_t>(v);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  FloatBits fb;
  fb.neg = ((bits >> (expbits + mantbits)) & 1) != 0;
  fb.exp = static_cast<int>((bits >> mantbits) & ((std::uint64_t{1} << expbits) - 1));
  fb.mant = bits & ((std::uint64_t{1} << mantbits) - 1);
  // A stored exponent of 0 marks zero and the subnormals. They have no hidden leading 1 and share
  // the scale of stored exponent 1, hence the increment; other values get their hidden bit put
  // back.
  if (fb.exp == 0) {
    ++fb.exp;  // subnormal
  } else {
    fb.mant |= std::uint64_t{1} << mantbits;
  }
  fb.exp += bias;
  fb.mantbits = mantbits;
  return fb;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
std::string FmtB(const FloatBits& fb) {
  std::string out;
  if (fb.neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  const int exp = fb.exp - fb.mantbits;
  // to_string supplies the minus sign, so only the plus has to be added.
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

// %x: hexadecimal mantissa and binary exponent, "0x1.8p+01".
std::string FmtX(FloatBits fb, int prec, char fmt) {
  std::uint64_t mant = fb.mant;
  int exp = fb.exp;
  // Decompose gives zero the smallest exponent, which would print as p-1022 for a double.
  if (mant == 0) exp = 0;
  // Put the leading 1 at bit 60.
  mant <<= 60 - fb.mantbits;
  // Runs only for subnormals, whose leading 1 lies lower; each shift is paid for in the exponent.
  // Zero has no such bit and would loop for ever without the first test.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Sixty bits follow the leading 1, which is 15 hex digits, so from precision 15 on there is
  // nothing to round off.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    // The bits to be cut off, moved up so that exactly half a unit is 2^59.
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even: at an exact tie the last kept bit tips the sum over 2^59 only when it
    // is 1. For 1.5 at precision 0 the kept part is 1 and the rest is 2^59, so it rounds up to 2.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding can carry into the next bit; halving keeps a single leading 1. In the example above
    // 2 becomes 1 with exponent 1, and "%.0x" of 1.5 prints 0x1p+01.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  std::string out;
  if (fb.neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Drops the leading digit and brings the next four bits to bits 60 to 63, where the loops below
  // read them.
  mant <<= 4;
  // Without a precision, digits are written until only zeros remain: 1.5 gives 0x1.8p+00.
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Formats a float for one verb letter. A negative `prec` asks for the shortest digits that read
// back as the same value; `bits` 32 treats the value as a float, anything else as a double.
std::string StrconvFloat(double v, char fmt, int prec, int bits) {
  const bool f32 = bits == 32;
  // Done before the tests for infinity, because a large double may only become infinite by this
  // rounding.
  if (f32) v = ToFloat32(v);
  if (std::isnan(v)) return "NaN";
  // The sign is written for plus infinity too; FmtFloatNum relies on finding it there.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return FmtB(Decompose(v, f32));
  if (fmt == 'x' || fmt == 'X') return FmtX(Decompose(v, f32), prec, fmt);
  // An unknown letter comes back as text, such as "%z".
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    return std::string("%") + fmt;
  }
  const bool neg = std::signbit(v);
  // Digits are taken from the absolute value and the sign is added at the end. signbit also sees
  // the sign of -0, which a comparison with 0 would miss.
  const double a = std::fabs(v);
  if (prec < 0) {
    const Digits d = ShortestDigits(a, f32);
    // Turns "as many as needed" into a number for each layout. 123.45 has five digits and dp 3: 4
    // places after the point for 'e', 2 for 'f' and 5 significant digits for 'g'.
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(d.nd() - 1, 0); break;
      case 'f': prec = std::max(d.nd() - d.dp, 0); break;
      default: prec = d.nd(); break;
    }
    return FormatDigits(neg, d, true, prec, fmt);
  }
  if (fmt == 'f' || fmt == 'e' || fmt == 'E') {
    // to_chars already lays these out as wanted, exponent of two or more digits included.
    std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
    // The largest double has 309 digits before the point, so 400 bytes beyond the precision leave
    // room for those, the point and an exponent.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a,
                                   fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific,
                                   prec);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    if (fmt == 'E') std::replace(buf.begin(), buf.end(), 'e', 'E');
    return neg ? "-" + buf : buf;
  }
  // %g counts significant digits, and at least one is needed; PrecisionDigits would otherwise be
  // asked for -1 places.
  if (prec == 0) prec = 1;
  return FormatDigits(neg, PrecisionDigits(a, prec), false, prec, fmt);
}

// ---------------------------------------------------------------------------------------
// The printer

struct Flags {
  // The state of one verb, reset at each "%". For %v and %w the plain `plus` and `sharp` are moved
  // to `plus_v` and `sharp_v`, so the number and text formatters do not act on them as well.
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v: field names in records
  bool sharp_v = false;  // %#v: the value as source syntax
  // Tells a width that was given from none; the same holds for the precision, where 0 is a
  // meaningful value.
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Widths and precisions beyond this are treated as mistakes rather than allocated.
bool TooLarge(long long x) { return x > 1000000 || x < -1000000; }

// The verbs under which an error or a Stringer stands for its text, when "#v" does not ask for the
// structure.
bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// The cast to unsigned char matters: where char is signed, byte 0xFF would otherwise print as -1
// instead of 255.
std::vector<FmtArg> ByteItems(std::string_view bytes) {
  std::vector<FmtArg> items;
  items.reserve(bytes.size());
  for (char c : bytes) items.emplace_back(static_cast<unsigned char>(c));
  return items;
}

int CompareKeys(const FmtArg& a, const FmtArg& b);

// Needs only "<", so it serves numbers, strings and the type enumeration alike.
template <typename T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The order in which map keys print: numbers by value, texts bytewise, and keys of
// different types grouped by type (nil first).
int CompareKeys(const FmtArg& a, const FmtArg& b) {
  using T = FmtArg::Type;
  const bool a_nil = a.type() == T::kNil;
  const bool b_nil = b.type() == T::kNil;
  if (a_nil || b_nil) return a_nil == b_nil ? 0 : (a_nil ? -1 : 1);
  if (a.type() != b.type()) return ThreeWay(a.type(), b.type());
  // The same kind under different type names, as Named can make them, is grouped by name before
  // values are compared.
  if (const int c = a.type_name().compare(b.type_name()); c != 0) return c < 0 ? -1 : 1;
  switch (a.type()) {
    case T::kBool: return ThreeWay(a.boolean(), b.boolean());
    case T::kInt: return ThreeWay(a.int_value(), b.int_value());
    case T::kUint: return ThreeWay(a.uint_value(), b.uint_value());
    case T::kFloat: {
      // NaN is neither below nor above anything, so plain comparisons would make it equal to every
      // number and break the consistent order that sorting requires. It goes before all numbers
      // instead.
      const bool a_nan = std::isnan(a.float_value());
      const bool b_nan = std::isnan(b.float_value());
      if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? -1 : 1);
      return ThreeWay(a.float_value(), b.float_value());
    }
    case T::kError: return ThreeWay(a.error()->Message(), b.error()->Message());
    case T::kList: {
      const auto& x = a.items();
      const auto& y = b.items();
      // Compares element by element; when one list is the beginning of the other, the shorter
      // comes first: [1], then [1 2].
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (const int c = CompareKeys(x[i], y[i]); c != 0) return c;
      }
      return ThreeWay(x.size(), y.size());
    }
    case T::kRecord: {
      const auto& x = a.fields();
      const auto& y = b.fields();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // Records compare by their field values in order; the field names play no part.
        if (const int c = CompareKeys(x[i].second, y[i].second); c != 0) return c;
      }
      return ThreeWay(x.size(), y.size());
    }
    // Maps have no order here. They count as equal, and the stable sort leaves them in the order
    // they were given.
    case T::kMap: return 0;
    default: return ThreeWay(a.text(), b.text());
  }
}

// Holds the output and the state of one formatting call; an entry point makes a new one each time.
// A Do... method sets the flags and calls PrintArg, which picks a formatter by type. The
// formatters append to `buf` and read width, precision and flags from `f_`, so a method that
// changes a flag for a while must put it back before the next element is printed.
class Printer {
 public:
  std::string buf;
  // Errorf mode: %w of an error prints the error, and the indexes of %w operands are kept.
  bool wrap_errs = false;
  // Positions in the operand list, in the order in which the format names them. Every %w is
  // recorded, whether or not its operand is an error; ErrorfArgs sorts that out.
  std::vector<std::size_t> wrapped;

  void DoPrintf(std::string_view format, std::span<const FmtArg> a);
  void DoPrint(std::span<const FmtArg> a);
  void DoPrintln(std::span<const FmtArg> a);
  void PrintArg(const FmtArg& arg, char32_t verb);

 private:
  struct ArgIndex {
    // The operand to use next, the place in the format after the brackets, and whether a
    // well-formed index stood there.
    std::size_t arg_num;
    std::size_t i;
    bool found;
  };
  ArgIndex ArgNumber(std::size_t arg_num, std::string_view format, std::size_t i, std::size_t num_args);
  void PrintValue(const FmtArg& v, char32_t verb, int depth);
  // Gives true when it has printed the value, false when the caller still has to.
  bool HandleMethods(const FmtArg& v, char32_t verb);
  void BadVerb(char32_t verb, const FmtArg& v);

  void PrintItems(const std::vector<FmtArg>& items, const std::string& type_name, char32_t verb,
                  int depth);
  void PrintMap(const FmtArg& v, char32_t verb, int depth);
  void PrintRecord(const FmtArg& v, char32_t verb, int depth);
  void PrintErrorValue(const FmtArg& v, char32_t verb, int depth);

  void FmtBool(const FmtArg& v, char32_t verb);
  void FmtInteger(const FmtArg& v, std::uint64_t u, bool is_signed, char32_t verb);
  void FmtFloat(const FmtArg& v, char32_t verb);
  void FmtString(const FmtArg& v, std::string_view s, char32_t verb);
  void FmtBytes(const FmtArg& v, std::string_view bytes, char32_t verb, const std::string& type_name);

  void WritePadding(int n);
  void Pad(std::string_view s);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtInt(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(std::uint64_t u, bool leading0x);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  void FmtFloatNum(double v, int size, char verb, int prec);

  Flags f_;
  bool erroring_ = false;  // printing the operand of a mistake: no Error()/String() calls
  // Set once a format picks an operand by number; the count of operands used then says nothing, so
  // the EXTRA report is left out.
  bool reordered_ = false;
  // Cleared by a bad index or one in the wrong place. The verb is then reported as BADINDEX, and
  // the next "%" starts clean.
  bool good_arg_num_ = true;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Zeros are only for the left side; added on the right they would change a number's value.
  buf.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf += s;
    return;
  }
  // Width counts code points, so U+00E9 with width 3 gets two blanks although it takes two bytes.
  // A text longer than the width gives a negative number, for which WritePadding does nothing.
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    buf += s;
  } else {
    buf += s;
    WritePadding(width);
  }
}

// Cuts to the precision in code points, so a multi-byte character is not split. The count is
// tested before it is lowered: precision 0 returns an empty view at once, and a shorter text comes
// back whole.
std::string_view Printer::Truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) {
      if (n-- == 0) return s.substr(0, i);
    }
  }
  return s;
}

void Printer::FmtQ(std::string_view s) {
  // Cut before quoting, so the precision counts characters of the text and not of its escapes or
  // quotes.
  s = Truncate(s);
  // "%#q" prefers back quotes and falls back to the escaped form when the text cannot stand in
  // them.
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  // "%+q" keeps the output in ASCII.
  Pad(QuoteWith(s, '"', f_.plus));
}

// Writes bytes as hex straight to the buffer, so the full width has to be known beforehand. The
// precision limits the bytes read, not the digits written.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;  // every byte gets its own 0x
      // One blank between bytes. For three bytes, "% #x" makes 6 digits, doubled to 12 for the
      // prefixes, plus 2 blanks: the 14 characters of "0x61 0x62 0x63".
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Nothing to show: the padding appears, but no lone "0x".
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf += ' ';
      if (f_.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// Builds the number from the right end of a scratch buffer: digits, leading zeros, base prefix,
// sign. Padding to the width comes last. `u` carries the bits of a signed value, and `is_signed`
// says whether its top bit is a sign.
void Printer::FmtInt(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Negating as unsigned also works for the lowest 64-bit value, whose magnitude 2^63 has no
  // signed form.
  if (negative) u = ~u + 1;

  // Two ways to ask for leading zeros: %.3d and %03d. With both, the precision wins and
  // the padding is blanks.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 prints nothing but the padding
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is turned into a precision: -5 with "%03d" gets precision 2, so "05", and with
    // the sign "-05".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  // The longest number has 64 binary digits, and a prefix and a sign add three more. Leading zeros
  // asked for by the precision get room of their own.
  std::string out(static_cast<std::size_t>(68 + std::max(prec, 0)), '\0');
  std::size_t i = out.size();
  const auto b = static_cast<std::uint64_t>(base);
  // Stops below the base, so the last digit is written outside the loop and 0 still prints one
  // digit.
  while (u >= b) {
    out[--i] = digits[u % b];
    u /= b;
  }
  out[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(out.size() - i)) out[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        out[--i] = 'b';
        out[--i] = '0';
        break;
      case 8:
        // The octal mark is a leading zero, left out when the precision has already put one there.
        if (out[i] != '0') out[--i] = '0';
        break;
      case 16:
        out[--i] = digits[16];
        out[--i] = '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') {
    out[--i] = 'o';
    out[--i] = '0';
  }
  // Written after the prefix because the text grows to the left: the sign ends up in front, as in
  // -0xff.
  if (negative) {
    out[--i] = '-';
  } else if (f_.plus) {
    out[--i] = '+';
  } else if (f_.space) {
    out[--i] = ' ';
  }
  // Zero padding was done above as precision, or is overridden by an explicit one.
  const bool old_zero = f_.zero;
  // Pad must fill with blanks here. Zeros would land in front of the sign or the prefix.
  f_.zero = false;
  Pad(std::string_view(out).substr(i));
  f_.zero = old_zero;
}

// Sets the prefix for this one number whatever "#" says, and restores the flag, because the bytes
// that follow use the same flags.
void Printer::Fmt0x64(std::uint64_t u, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInt(u, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

void Printer::FmtC(std::uint64_t c) {
  // A negative number arrives as a huge unsigned one, so this single test catches both ends of the
  // range.
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string out;
  AppendRune(out, r);
  Pad(out);
}

void Printer::FmtQc(std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  // "%+q" escapes everything outside ASCII, as it does for texts.
  Pad(QuoteRune(r, f_.plus));
}

// Writes U+ and at least four digits: 0x41 gives U+0041 and 0x1F600 gives U+1F600. A precision
// above 4 asks for more, a smaller one is ignored.
void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  // Collects digits from the lowest up, to be appended in reverse. Testing at the end makes 0 give
  // one digit.
  for (std::uint64_t x = u;; x >>= 4) {
    hex += kUpperHex[x & 0xF];
    if (x < 16) break;
  }
  std::string out = "U+";
  if (static_cast<int>(hex.size()) < prec) out.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  out.append(hex.rbegin(), hex.rend());
  // "%#U" adds the character itself when it can be shown: U+0041 'A'.
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  const bool old_zero = f_.zero;
  // The output is not a plain number, so it is padded with blanks even when the zero flag is set.
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

// Adds flags and padding to the text from StrconvFloat. `prec` is the verb's default and gives way
// to a precision in the format.
void Printer::FmtFloatNum(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  const std::string s = StrconvFloat(v, verb, prec, size);
  // From here on index 0 always holds a sign and index 1 the first character after it; the code
  // below relies on that and drops a plus nobody asked for at the end.
  std::string num = (s[0] == '-' || s[0] == '+') ? s : "+" + s;
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros; NaN shows a sign only on request.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    // Infinity keeps its plus sign even when none was asked for, NaN does not.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point, and for %g keeps the trailing zeros up to the precision.
  if (f_.sharp && verb != 'b') {
    // How many zeros to add so that the wanted significant digits are all shown. For "%#g" of 1.5
    // it starts at 6, the digits 1 and 5 leave 4, and the result is 1.50000.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is cut off and put back after the added zeros. In hex output "e" is a digit,
      // so only "p" starts the exponent there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Zeros before the first other digit are not significant: in 0.05 only the 5 counts.
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 is a significant digit
      num += '.';
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }
  // The sign has to be shown: it is a minus, a blank, or a plus that was asked for.
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // -3.5 with "%08.2f" is five characters long, so the sign, three zeros and 3.50 make
      // -0003.50.
      buf += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // Drops the plus added above. Without a sign, Pad can put zeros directly in front: 3.5 with
  // "%08.2f" gives 00003.50.
  Pad(std::string_view(num).substr(1));
}

// Reports a verb that does not fit the operand, with its type and value: bytes "hi" under %p give
// %!p([]uint8=[104 105]).
void Printer::BadVerb(char32_t verb, const FmtArg& v) {
  // While set, HandleMethods steps aside, so an error shows its structure and not only its
  // message.
  erroring_ = true;
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  if (v.type() == FmtArg::Type::kNil) {
    buf += "<nil>";
  } else {
    buf += v.type_name();
    buf += '=';
    // Every type accepts 'v', so printing the operand cannot end up here again.
    PrintArg(v, 'v');
  }
  buf += ')';
  erroring_ = false;
}

void Printer::FmtBool(const FmtArg& v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v.boolean() ? "true" : "false");
  } else {
    BadVerb(verb, v);
  }
}

// `u` holds the 64 bits of the value and `v` is passed along only for the mistake report.
void Printer::FmtInteger(const FmtArg& v, std::uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // In source syntax unsigned numbers appear in hex with 0x, signed ones in decimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(u, true);
      } else {
        FmtInt(u, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd': FmtInt(u, 10, is_signed, verb, kLowerHex); break;
    case 'b': FmtInt(u, 2, is_signed, verb, kLowerHex); break;
    case 'o':
    case 'O': FmtInt(u, 8, is_signed, verb, kLowerHex); break;
    case 'x': FmtInt(u, 16, is_signed, verb, kLowerHex); break;
    case 'X': FmtInt(u, 16, is_signed, verb, kUpperHex); break;
    case 'c': FmtC(u); break;
    case 'q': FmtQc(u); break;
    case 'U': FmtUnicode(u); break;
    default: BadVerb(verb, v); break;
  }
}

// Picks the default precision: shortest digits (-1) for the general, binary and hex verbs, six
// places for %f, %F and %e.
void Printer::FmtFloat(const FmtArg& v, char32_t verb) {
  // Tells the formatter to look for digits that identify a float32, so such a value does not show
  // the extra digits of its double form.
  const int size = v.float32() ? 32 : 64;
  const double x = v.float_value();
  switch (verb) {
    case 'v': FmtFloatNum(x, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatNum(x, size, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': FmtFloatNum(x, size, static_cast<char>(verb), 6); break;
    case 'F': FmtFloatNum(x, size, 'f', 6); break;
    default: BadVerb(verb, v); break;
  }
}

void Printer::FmtString(const FmtArg& v, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // The sharp flag has been moved to `sharp_v` by now, so FmtQ does not see it and uses double
      // quotes.
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's': FmtS(s); break;
    case 'x': FmtSbx(s, kLowerHex); break;
    case 'X': FmtSbx(s, kUpperHex); break;
    case 'q': FmtQ(s); break;
    default: BadVerb(verb, v); break;
  }
}

// Bytes are a text for %s, %q and %x and a list of numbers for %v and %d. `type_name` is separate
// from the operand's own because PrintArg shows "[]byte" at the top level.
void Printer::FmtBytes(const FmtArg& v, std::string_view bytes, char32_t verb,
                       const std::string& type_name) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf += type_name;
        buf += '{';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf += ", ";
          Fmt0x64(static_cast<unsigned char>(bytes[i]), true);
        }
        buf += '}';
      } else {
        buf += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf += ' ';
          // Called for each byte, so a width applies to each number and not to the whole list.
          FmtInt(static_cast<unsigned char>(bytes[i]), 10, false, verb, kLowerHex);
        }
        buf += ']';
      }
      break;
    case 's': FmtS(bytes); break;
    case 'x': FmtSbx(bytes, kLowerHex); break;
    case 'X': FmtSbx(bytes, kUpperHex); break;
    case 'q': FmtQ(bytes); break;
    // Other verbs, such as %b or %o, apply to each byte. One that fits no number is reported once
    // for each.
    default: PrintItems(ByteItems(bytes), v.type_name(), verb, 0); break;
  }
}

// Prints an error or a Stringer as its text where the verb asks for text, and settles %w. PrintArg
// calls it for the operand and PrintValue for elements inside containers.
bool Printer::HandleMethods(const FmtArg& v, char32_t verb) {
  // Inside a mistake report the plain structure is wanted.
  if (erroring_) return false;
  if (verb == 'w') {
    // %w wraps an error in Errorf only; anywhere else it is a mistake.
    if (v.type() != FmtArg::Type::kError || !wrap_errs) {
      BadVerb(verb, v);
      return true;
    }
    // From here an accepted %w behaves like %v.
    verb = 'v';
  }
  // "%#v" wants the structure, and a verb such as %d has no use for a message; PrintValue handles
  // both.
  if (f_.sharp_v || !IsStringVerb(verb)) return false;
  if (v.type() == FmtArg::Type::kError) {
    // Goes through the text formatter, so width, precision, %x and %q work on the message.
    FmtString(v, v.error()->Message(), verb);
    return true;
  }
  if (v.type() == FmtArg::Type::kStringer) {
    FmtString(v, v.text(), verb);
    return true;
  }
  return false;
}

// Entry for one operand. The order counts: nil has no type to print, %T and %p must not reach the
// value formatters, and top-level bytes get their special name before the general path is tried.
void Printer::PrintArg(const FmtArg& arg, char32_t verb) {
  if (arg.type() == FmtArg::Type::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, arg);
    }
    return;
  }
  if (verb == 'T') {
    // The name is printed as a text, so width and precision apply to it.
    FmtS(arg.type_name());
    return;
  }
  if (verb == 'p') {  // no value here has an address to show
    BadVerb(verb, arg);
    return;
  }
  if (arg.type() == FmtArg::Type::kBytes) {
    FmtBytes(arg, arg.text(), verb, "[]byte");
    return;
  }
  // Depth 0 tells PrintValue that the error and Stringer treatment has already been tried.
  if (!HandleMethods(arg, verb)) PrintValue(arg, verb, 0);
}

void Printer::PrintValue(const FmtArg& v, char32_t verb, int depth) {
  using T = FmtArg::Type;
  // Values inside containers get the Error()/String() treatment that the top level had.
  if (depth > 0 && v.type() != T::kNil && HandleMethods(v, verb)) return;
  switch (v.type()) {
    // Nil inside a container prints the same under any verb and without padding, unlike a nil
    // operand, for which only %v and %T are accepted.
    case T::kNil: buf += f_.sharp_v ? "interface {}(nil)" : "<nil>"; break;
    case T::kBool: FmtBool(v, verb); break;
    case T::kInt: FmtInteger(v, static_cast<std::uint64_t>(v.int_value()), true, verb); break;
    case T::kUint: FmtInteger(v, v.uint_value(), false, verb); break;
    case T::kFloat: FmtFloat(v, verb); break;
    case T::kString:
    case T::kStringer: FmtString(v, v.text(), verb); break;
    case T::kBytes:
      // Inside a container bytes print as a text only for these verbs; otherwise each byte is
      // printed as an element.
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtBytes(v, v.text(), verb, v.type_name());
      } else {
        PrintItems(ByteItems(v.text()), v.type_name(), verb, depth);
      }
      break;
    case T::kError: PrintErrorValue(v, verb, depth); break;
    case T::kList: PrintItems(v.items(), v.type_name(), verb, depth); break;
    case T::kMap: PrintMap(v, verb, depth); break;
    case T::kRecord: PrintRecord(v, verb, depth); break;
  }
}

// Elements are printed with the verb and flags of the whole, so "%03d" on a list of 1 and 2 gives
// [001 002].
void Printer::PrintItems(const std::vector<FmtArg>& items, const std::string& type_name,
                         char32_t verb, int depth) {
  if (f_.sharp_v) {
    buf += type_name;
    buf += '{';
  } else {
    buf += '[';
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    // A depth above 0 makes PrintValue try the error and Stringer texts for the element.
    PrintValue(items[i], verb, depth + 1);
  }
  buf += f_.sharp_v ? '}' : ']';
}

void Printer::PrintMap(const FmtArg& v, char32_t verb, int depth) {
  // Sorts pointers, so the entries are neither copied nor put in another order in the value
  // itself.
  std::vector<const std::pair<FmtArg, FmtArg>*> sorted;
  sorted.reserve(v.entries().size());
  for (const auto& e : v.entries()) sorted.push_back(&e);
  // Sorting makes the output the same however the entries were gathered. Keys that compare as
  // equal keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return CompareKeys(a->first, b->first) < 0; });
  if (f_.sharp_v) {
    buf += v.type_name();
    buf += '{';
  } else {
    buf += "map[";
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    PrintValue(sorted[i]->first, verb, depth + 1);
    buf += ':';
    PrintValue(sorted[i]->second, verb, depth + 1);
  }
  buf += f_.sharp_v ? '}' : ']';
}

// Prints {1 2} for %v, {a:1 b:2} for %+v, and with the type name and commas for %#v. Fields keep
// their given order, and one without a name shows only its value.
void Printer::PrintRecord(const FmtArg& v, char32_t verb, int depth) {
  if (f_.sharp_v) buf += v.type_name();
  buf += '{';
  for (std::size_t i = 0; i < v.fields().size(); ++i) {
    const auto& [name, value] = v.fields()[i];
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    if ((f_.plus_v || f_.sharp_v) && !name.empty()) {
      buf += name;
      buf += ':';
    }
    PrintValue(value, verb, depth + 1);
  }
  buf += '}';
}

// An error printed without its Error() method (inside a mistake, with %#v or with a
// non-text verb) shows as the pointer to its one-field struct: &{text}.
void Printer::PrintErrorValue(const FmtArg& v, char32_t verb, int depth) {
  // The name was set when the FmtArg was built from an error, depending on whether that error has
  // a cause; it decides the label of the text field.
  const bool wrapped = v.type_name() == "*fmt.wrapError";
  buf += '&';
  // The leading "*" of the type name is dropped, as the "&" already says that it is a pointer.
  if (f_.sharp_v) buf += std::string_view(v.type_name()).substr(v.type_name().starts_with('*') ? 1 : 0);
  buf += '{';
  if (f_.plus_v || f_.sharp_v) buf += wrapped ? "msg:" : "s:";
  // Passed on as a plain text, so "%#v" quotes it and %d reports a bad verb for it.
  PrintValue(FmtArg(v.error()->Message()), verb, depth + 1);
  buf += '}';
}

// Reads an operand index such as "[2]" at format[i] and gives the operand and the place after the
// bracket. Without a bracket everything stays as it was. For "[2]" the number is 2, the index 1,
// and three characters are skipped.
Printer::ArgIndex Printer::ArgNumber(std::size_t arg_num, std::string_view format, std::size_t i,
                                     std::size_t num_args) {
  if (i >= format.size() || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  // "[n]" with n counted from 1.
  std::size_t wid = 1;
  bool ok = false;
  long long index = 0;
  const std::string_view s = format.substr(i);
  // "[n]" is the shortest index there is.
  if (s.size() >= 3) {
    for (std::size_t k = 1; k < s.size(); ++k) {
      if (s[k] != ']') continue;
      wid = k + 1;
      long long n = 0;
      bool is_num = false;
      std::size_t j = 1;
      for (; j < k && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Stops before a long row of digits can overflow the number; the check after the loop then
        // refuses it.
        if (TooLarge(n)) break;
        n = n * 10 + (s[j] - '0');
        is_num = true;
      }
      // The digits must fill the brackets completely, so "[]", "[x]" and "[1x]" are refused.
      if (is_num && j == k && !TooLarge(n)) {
        ok = true;
        index = n - 1;
      }
      break;
    }
  }
  // "[0]" gives index -1 and is refused along with numbers past the last operand.
  if (ok && index >= 0 && static_cast<std::size_t>(index) < num_args) {
    return {static_cast<std::size_t>(index), i + wid, true};
  }
  // A bad index marks the verb as BADINDEX and leaves the current operand alone. The brackets are
  // skipped, or just the "[" when no "]" follows.
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

// Reads a decimal number at format[i..]; a crazy long one counts as no number.
std::tuple<int, bool, std::size_t> ParseNum(std::string_view s, std::size_t i) {
  long long num = 0;
  bool is_num = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Giving the end of the format as the next place makes DoPrintf finish with NOVERB.
    if (TooLarge(num)) return {0, false, s.size()};
    num = num * 10 + (s[i] - '0');
    is_num = true;
  }
  return {static_cast<int>(num), is_num, i};
}

// The value of a '*' width or precision operand.
std::tuple<int, bool, std::size_t> IntFromArg(std::span<const FmtArg> a, std::size_t arg_num) {
  // There is no operand to use up, so the position stays. Any other operand is used up even when
  // it is no integer or too large.
  if (arg_num >= a.size()) return {0, false, arg_num};
  const FmtArg& v = a[arg_num];
  long long num = 0;
  bool ok = false;
  if (v.type() == FmtArg::Type::kInt) {
    num = v.int_value();
    // The bound is tested before the cast, so a huge unsigned value cannot turn into a negative
    // width.
    ok = true;
  } else if (v.type() == FmtArg::Type::kUint && v.uint_value() <= 1000000) {
    num = static_cast<long long>(v.uint_value());
    ok = true;
  }
  if (TooLarge(num)) {
    num = 0;
    ok = false;
  }
  return {static_cast<int>(num), ok, arg_num + 1};
}

// Copies plain text and handles one verb at a time, reading its parts in this order: flags,
// operand index, width, precision, another index, verb. Operands are taken one after the other,
// with an index moving the position: "%[2]d %d" prints the second operand and then the third.
// Mistakes are written into the output and the walk goes on.
void Printer::DoPrintf(std::string_view format, std::span<const FmtArg> a) {
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  reordered_ = false;
  std::size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf += format.substr(last, i - last);
    if (i >= end) break;
    ++i;  // the '%'

    // Flags, width and precision of the previous verb must not leak into this one.
    f_ = Flags{};
    bool simple = false;
    // Flags may come in any order and may repeat; the first other character ends them.
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
          if (c == 'w') wrapped.push_back(arg_num);
          if (c == 'v' || c == 'w') {
            // Moves the flags over for %v, so that for instance "%+v" names record fields without
            // putting a plus sign on the numbers.
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(a[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple = true;
        }
        // Not a simple verb: the code below reads on from this character.
        break;
      }
    }
    if (simple) continue;

    ArgIndex idx = ArgNumber(arg_num, format, i, a.size());
    arg_num = idx.arg_num;
    i = idx.i;
    after_index = idx.found;

    if (i < end && format[i] == '*') {
      ++i;
      std::tie(f_.wid, f_.wid_present, arg_num) = IntFromArg(a, arg_num);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      // Only a '*' operand can be negative. A minus sign in the format was already read as a flag.
      if (f_.wid < 0) {  // a negative width pads on the right
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index belonged to the '*', so the verb may have another one.
      after_index = false;
    } else {
      std::tie(f_.wid, f_.wid_present, i) = ParseNum(format, i);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // A dot at the very end is not taken as a precision; it is read as the verb below.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      idx = ArgNumber(arg_num, format, i, a.size());
      arg_num = idx.arg_num;
      i = idx.i;
      after_index = idx.found;
      if (i < end && format[i] == '*') {
        ++i;
        std::tie(f_.prec, f_.prec_present, arg_num) = IntFromArg(a, arg_num);
        // A negative precision counts as none and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        std::tie(f_.prec, f_.prec_present, i) = ParseNum(format, i);
        if (!f_.prec_present) {  // "%.d" is precision 0
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index that no '*' has used belongs to the verb, so a second one is not looked for.
    if (!after_index) {
      idx = ArgNumber(arg_num, format, i, a.size());
      arg_num = idx.arg_num;
      i = idx.i;
      after_index = idx.found;
    }

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    // A verb may be any character. One beyond ASCII is decoded whole, so that the mistake report
    // shows it intact and no part of it is taken for plain text.
    if (verb >= 0x80) {
      const Rune r = DecodeRune(format.substr(i));
      verb = r.r;
      size = r.width;
    }
    i += size;

    if (verb == '%') {  // takes no operand and ignores width and precision
      buf += '%';
    } else if (!good_arg_num_) {
      // Neither this report nor the one for a missing operand uses up an operand.
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      // Recorded before printing and even for operands that are no error.
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Operands left over are a mistake, unless the format picked operands by index.
  if (!reordered_ && arg_num < a.size()) {
    // Clears the flags of the last verb, so that its width does not apply to the operands listed
    // here.
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (a[k].type() == FmtArg::Type::kNil) {
        buf += "<nil>";
      } else {
        buf += a[k].type_name();
        buf += '=';
        PrintArg(a[k], 'v');
      }
    }
    buf += ')';
  }
}

// Puts a blank between two operands only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
// Errors and Stringers do not count as strings here.
void Printer::DoPrint(std::span<const FmtArg> a) {
  bool prev_string = false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const bool is_string = a[k].type() == FmtArg::Type::kString;
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    PrintArg(a[k], 'v');
    prev_string = is_string;
  }
}

// Unlike DoPrint, it puts a blank between all operands and ends the line.
void Printer::DoPrintln(std::span<const FmtArg> a) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf += ' ';
    PrintArg(a[k], 'v');
  }
  buf += '\n';
}

// ---------------------------------------------------------------------------------------
// Python renderings

// Python's quoting of str and bytes: single quotes unless only double quotes are free.
std::string PyQuote(std::string_view s, bool bytes) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has an apostrophe and no double quote. With both,
  // single quotes are used and the apostrophes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 3);
  if (bytes) out += 'b';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
      // For bytes this takes every value from 0x80 up, so the decoding branch below runs only for
      // str.
      AppendHexByte(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const Rune d = DecodeRune(s.substr(i));
      if (d.width == 1) {
        AppendHexByte(out, c);  // not UTF-8: show the byte
      } else if (IsPrint(d.r)) {
        // Copies the original bytes, so nothing has to be encoded again.
        out.append(s.substr(i, d.width));
      } else if (d.r < 0x100) {
        AppendHexByte(out, static_cast<unsigned char>(d.r));
      } else if (d.r < 0x10000) {
        AppendHexRune(out, "\\u", d.r, 4);
      } else {
        AppendHexRune(out, "\\U", d.r, 8);
      }
      i += d.width;
      // This branch has already moved on by the width of the character, so the single step at the
      // end of the loop must be skipped.
      continue;
    }
    ++i;
  }
  out += quote;
  return out;
}

// Python's float repr: the shortest round-trip digits, in exponent form when the decimal
// exponent is below -4 or at least 16, and with ".0" on integral values in fixed form.
std::string PyFloat(double v, bool f32) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const bool neg = std::signbit(v);
  const Digits d = ShortestDigits(std::fabs(v), f32);
  // Zero has no digits, and d.d[0] below needs one. The sign of -0.0 is kept.
  if (d.nd() == 0) return neg ? "-0.0" : "0.0";
  const int exp = d.dp - 1;
  // 1e15 has exponent 15 and prints as 1000000000000000.0, while 1e16 prints as 1e+16; 0.0001
  // stays fixed and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 16) {
    std::string out = neg ? "-" : "";
    out += d.d[0];
    if (d.nd() > 1) {
      out += '.';
      out.append(d.d, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    // At least two exponent digits, as in FmtE.
    if (std::abs(exp) < 10) out += '0';
    out += std::to_string(std::abs(exp));
    return out;
  }
  // Just as many places as there are digits after the point: "25" with dp 1 needs one and gives
  // 2.5.
  std::string out = FmtF(neg, d, std::max(d.nd() - d.dp, 0));
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Turns a JSON value into an operand, going down through arrays and objects. It is a template
// because the three JSON types accepted below share the interface but not the type.
template <typename Json>
FmtArg FromJson(const Json& j) {
  using V = nlohmann::detail::value_t;
  switch (j.type()) {
    case V::boolean: return FmtArg(j.template get<bool>());
    case V::number_integer: return FmtArg(static_cast<long long>(j.template get<std::int64_t>()));
    case V::number_unsigned: {
      const auto u = j.template get<std::uint64_t>();
      // An unsigned number that fits becomes a signed one, so that 5 and -5 have the same type
      // when printed: with "%#v" an unsigned 5 would show as 0x5.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return FmtArg(static_cast<long long>(u));
      }
      return FmtArg(static_cast<unsigned long long>(u));
    }
    case V::number_float: return FmtArg(j.template get<double>());
    case V::string: return FmtArg(j.template get<std::string>());
    case V::array: {
      std::vector<FmtArg> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(FromJson(item));
      return FmtArg::List(std::move(items));
    }
    case V::object: {
      std::vector<std::pair<FmtArg, FmtArg>> entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        // Entries keep the order in which the object gives them. PrintMap sorts them later, PyRepr
        // does not.
        entries.emplace_back(FmtArg(it.key()), FromJson(it.value()));
      }
      return FmtArg::Map(std::move(entries));
    }
    case V::binary: {
      const auto& bin = j.get_binary();
      return FmtArg::Bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
    }
    // Null, and a value the parser discarded, become nil.
    default: return FmtArg();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FmtArg

FmtArg::FmtArg(const Error& e)
    : type_(Type::kError),
      type_name_(e.Cause() != nullptr ? "*fmt.wrapError" : "*errors.errorString"),
      s_(e.Message()),
      error_(e) {}

// The JSON constructors convert the whole tree at once, so the result does not depend on the JSON
// value afterwards.
FmtArg::FmtArg(const nlohmann::json& j) : FmtArg(FromJson(j)) {}

FmtArg::FmtArg(const nlohmann::ordered_json& j) : FmtArg(FromJson(j)) {}

FmtArg::FmtArg(const nlohmann::basic_json<json_detail::IndexedObjectMap>& j) : FmtArg(FromJson(j)) {}

// Copies the data into the field that texts use too; the type alone makes the printer treat it as
// bytes. %T shows this name, while "%#v" at the top level writes []byte.
FmtArg FmtArg::Bytes(std::string_view data) {
  FmtArg a;
  a.type_ = Type::kBytes;
  a.type_name_ = "[]uint8";
  a.s_.assign(data);
  return a;
}

// `type_name` appears in %T, "%#v" and mistake reports; a plain %v shows only the elements.
FmtArg FmtArg::List(std::vector<FmtArg> items, std::string type_name) {
  FmtArg a;
  a.type_ = Type::kList;
  a.type_name_ = std::move(type_name);
  a.items_ = std::move(items);
  return a;
}

// Keeps the entries as given, duplicate keys included; sorting is left to printing.
FmtArg FmtArg::Map(std::vector<std::pair<FmtArg, FmtArg>> entries, std::string type_name) {
  FmtArg a;
  a.type_ = Type::kMap;
  a.type_name_ = std::move(type_name);
  a.entries_ = std::move(entries);
  return a;
}

FmtArg FmtArg::Record(std::string type_name, std::vector<std::pair<std::string, FmtArg>> fields) {
  FmtArg a;
  a.type_ = Type::kRecord;
  a.type_name_ = std::move(type_name);
  a.fields_ = std::move(fields);
  return a;
}

// The text is worked out by the caller beforehand, so printing does not call back into the
// original object.
FmtArg FmtArg::Stringer(std::string type_name, std::string text) {
  FmtArg a;
  a.type_ = Type::kStringer;
  a.type_name_ = std::move(type_name);
  a.s_ = std::move(text);
  return a;
}

// Gives a copy under another type name and leaves this one as it is. The value prints the same,
// except where the type name shows, and as a map key it is then grouped by the new name.
FmtArg FmtArg::Named(std::string type_name) const {
  FmtArg a = *this;
  a.type_name_ = std::move(type_name);
  return a;
}

// ---------------------------------------------------------------------------------------
// Entry points

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p;
  p.DoPrintf(format, args);
  // A member of a local variable is not moved out by a plain return, so the move is spelled out to
  // avoid copying the text.
  return std::move(p.buf);
}

std::string SprintArgs(std::span<const FmtArg> args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string SprintlnArgs(std::span<const FmtArg> args) {
  Printer p;
  p.DoPrintln(args);
  return std::move(p.buf);
}

// The same text as "%v" with this one operand.
std::string ToText(const FmtArg& value) {
  Printer p;
  p.PrintArg(value, 'v');
  return std::move(p.buf);
}

Error ErrorfArgs(const ErrorKind& kind, std::string_view format, std::span<const FmtArg> args) {
  Printer p;
  // Must be set before formatting, or each %w would be reported as a bad verb.
  p.wrap_errs = true;
  p.DoPrintf(format, args);
  // The wrapped error is the first %w operand, in operand order, that is an error.
  std::optional<Error> cause;
  // The number of operands stands for "none found".
  std::size_t first = args.size();
  for (std::size_t idx : p.wrapped) {
    // Takes the lowest position and not the first one in the format: with "%[2]w %[1]w" the list
    // is 1, 0 and operand 0 becomes the cause. Operands that are no error are passed over.
    if (idx < first && args[idx].error() != nullptr) first = idx;
  }
  if (first < args.size()) cause = *args[first].error();
  // The format and the operands go along with the finished message.
  return Error::Make(kind, std::move(p.buf), std::move(cause), nullptr, std::string(format), args);
}

std::string PyRepr(const FmtArg& value) {
  using T = FmtArg::Type;
  switch (value.type()) {
    case T::kNil: return "None";
    case T::kBool: return value.boolean() ? "True" : "False";
    case T::kInt: return std::to_string(value.int_value());
    case T::kUint: return std::to_string(value.uint_value());
    case T::kFloat: return PyFloat(value.float_value(), value.float32());
    case T::kString: return PyQuote(value.text(), false);
    case T::kBytes: return PyQuote(value.text(), true);
    // Errors and Stringers appear as their bare text, without quotes.
    case T::kError: return value.error()->Message();
    case T::kStringer: return value.text();
    case T::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        if (i > 0) out += ", ";
        out += PyRepr(value.items()[i]);
      }
      return out + "]";
    }
    // Entries keep their stored order, as a Python dict does, while PrintMap sorts by key.
    case T::kMap: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.entries().size(); ++i) {
        if (i > 0) out += ", ";
        out += PyRepr(value.entries()[i].first);
        out += ": ";
        out += PyRepr(value.entries()[i].second);
      }
      return out + "}";
    }
    // Records have no Python form here and use the %v layout with braces.
    case T::kRecord: return ToText(value);
  }
  return ToText(value);
}

// Only a string at the top level loses its quotes. Inside a list it goes through PyRepr and keeps
// them: ['a'].
std::string PyStr(const FmtArg& value) {
  if (value.type() == FmtArg::Type::kString) return value.text();
  return PyRepr(value);
}

// Printable characters beyond ASCII stay readable here; everything else is escaped.
std::string Quote(std::string_view text) { return QuoteWith(text, '"', false); }

// Gives the bare number without flags or padding. A negative `prec` asks for the shortest digits,
// and plus infinity carries its sign: +Inf.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  return StrconvFloat(v, fmt, prec, bits);
}

}  // namespace common
