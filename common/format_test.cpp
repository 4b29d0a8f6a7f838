/*
 * Pins the text that the Go-style printing functions, Errorf, FormatFloat, Quote and the Python
 * renderings give for known operands. Most Sprintf tests pass a table to ExpectAll, which formats
 * a row's operands and compares the result with the wanted text. Tests that take other inputs or
 * check more than the text use a local Row table or call the functions directly. What the tests
 * share is constant, so they can run in any order.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {
namespace {

// ErrorfTest compares kinds by address, so an error must refer to these very objects and not to a
// copy with the same name.
constexpr ErrorKind kDiskError{"disk"};
constexpr ErrorKind kSaveError{"save"};

struct Case {
  std::string format;
  std::vector<FmtArg> args;
  std::string want;
};

// EXPECT lets the remaining rows run after a mismatch. The reported source line is the same for
// every table, so the format in the message tells which row broke.
void ExpectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << "format: " << c.format;
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A minus cancels zero padding, so %-05d of 42 is "42   ", and so does a precision: %08.3d of 7 is
// padded with blanks to "     007". The sign counts towards the width, as in -0042 for %05d, but
// the 0x prefix does not: %#08x of 255 gives 0x and then eight digits.
TEST(SprintfTest, Integers) {
  // Negative numbers print as sign and magnitude, so -255 in hex is -ff and not a two's complement
  // pattern. A char literal counts as a rune, hence int32 under %T.
  ExpectAll({
      {"%d|%d|%v", {42, -42, 7}, "42|-42|7"},
      {"%+d|% d|%+d", {42, 42, -1}, "+42| 42|-1"},
      {"%5d|%-5d|%05d|%05d", {42, 42, 42, -42}, "   42|42   |00042|-0042"},
      {"%-05d|", {42}, "42   |"},
      {"%.3d|%6.3d|%08.3d", {7, -7, 7}, "007|  -007|     007"},
      {"%.0d|%3.0d|", {0, 0}, "|   |"},
      {"%x %X %o %O %b", {255, 255, 8, 8, 5}, "ff FF 10 0o10 101"},
      {"%#x %#X %#o %#o %#b", {255, 255, 8, 0, 5}, "0xff 0XFF 010 0 0b101"},
      {"%#08x|%x", {255, -255}, "0x000000ff|-ff"},
      {"%d %d", {std::numeric_limits<unsigned long long>::max(), std::numeric_limits<long long>::min()},
       "18446744073709551615 -9223372036854775808"},
      {"%x", {std::numeric_limits<long long>::min()}, "-8000000000000000"},
      {"%v %T %T %T", {'a', 'a', static_cast<signed char>(1), 1u}, "97 int32 int8 uint32"},
      {"%#v %#v", {static_cast<unsigned char>(10), 10}, "0xa 10"},
      {"%c%c|%3c|%c", {65, 0x4E16, 'x', -1}, "A\u4E16|  x|\uFFFD"},
      {"%q %q %q %+q", {'x', '\n', '\'', 0x4E16}, R"('x' '\n' '\'' '\u4e16')"},
      {"%U %#U %U %.6U", {0x41, 0x4E16, 0x1F600, 0x41}, "U+0041 U+4E16 '\u4E16' U+1F600 U+000041"},
      {"%s|%t|%f", {1, 1, 1}, "%!s(int=1)|%!t(int=1)|%!f(int=1)"},
  });
}

// Precision cuts the input before the verb is applied: %.2q of abc quotes ab, and %.1x of hi gives
// 68, one byte and not one digit. Width is measured on the result, so %6x of hi puts two blanks
// before 6869.
TEST(SprintfTest, BoolsAndStrings) {
  ExpectAll({
      {"%t %v|%6t|", {true, false, true}, "true false|  true|"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s|%v|%5s|%-5s|%.2s", {"hi", "hi", "abc", "abc", "abc"}, "hi|hi|  abc|abc  |ab"},
      // Width and precision count runes, not bytes.
      {"%.1s|%3s|", {"\u4E16\u754C", "\u4E16"}, "\u4E16|  \u4E16|"},
      {"%q", {"a\"b\\c\n\xff"}, R"("a\"b\\c\n\xff")"},
      {"%#q|%#q|%+q", {"ab", "a`b", "\u00e9"}, R"(`ab`|"a`b"|"\u00e9")"},
      {"%.2q", {"abc"}, R"("ab")"},
      {"%x|% x|%# x|%#X|%X|%x|", {"hi", "hi", "hi", "hi", "\xff", ""}, "6869|68 69|0x68 0x69|0X6869|FF||"},
      {"%6x|%-6x|%.1x", {"hi", "hi", "hi"}, "  6869|6869  |68"},
      {"%#v %T", {"hi", "hi"}, R"("hi" string)"},
      {"%d|%c", {"hi", "hi"}, "%!d(string=hi)|%!c(string=hi)"},
      {"%v %v", {std::optional<int>(3), std::optional<int>()}, "3 <nil>"},
      {"100%%|%5%|%d%%", {7}, "100%|%|7%"},
  });
}

TEST(SprintfTest, Bytes) {
  // %s, %q and %x treat these two bytes as text, while %v and %d list them as the numbers 104 and
  // 105.
  const FmtArg hi = FmtArg::Bytes("hi");
  ExpectAll({
      {"%s|%v|%d|%x|%X|% x|%q", {hi, hi, hi, hi, hi, hi, hi}, R"(hi|[104 105]|[104 105]|6869|6869|68 69|"hi")"},
      {"%#v|%T", {hi, hi}, "[]byte{0x68, 0x69}|[]uint8"},
      {"%v %o", {std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{8}}, "[1 2] [10]"},
      // Nested byte strings keep the text verbs but print their own type name for %#v.
      {"%s|%#v", {FmtArg::List({hi}), FmtArg::List({hi})}, "[hi]|[]interface {}{[]uint8{0x68, 0x69}}"},
  });
}

// Shortest means the fewest digits that read back as the same value at the operand's own width. So
// 0.1f prints 0.1, but widened to double it needs 0.10000000149011612. %b shows a whole mantissa
// and a power of two: 4503599627370496 is 2 to the 52nd, and p-52 brings it back to 1.0.
TEST(SprintfTest, FloatsShortest) {
  ExpectAll({
      {"%v %v %v %v", {3.0, 2.5, 0.1 + 0.2, -0.0}, "3 2.5 0.30000000000000004 -0"},
      // %v is the shortest %g: an exponent from 1e+06 up and below 1e-04.
      {"%v %v %v %v", {123456.0, 1234567.0, 1e8, 123456789.0}, "123456 1.234567e+06 1e+08 1.23456789e+08"},
      {"%v %v %v %v", {1e20, 1e21, 1e100, 5e-324}, "1e+20 1e+21 1e+100 5e-324"},
      {"%v %v %v", {0.0001, 0.00001, 0.000123}, "0.0001 1e-05 0.000123"},
      {"%g %G %g %g", {1234.56, 1e-7, 1e6, 100000.0}, "1234.56 1E-07 1e+06 100000"},
      // float32 values print their own shortest digits.
      {"%v %v %v", {0.1f, static_cast<double>(0.1f), 16777216.0f}, "0.1 0.10000000149011612 1.6777216e+07"},
      {"%.10f %T", {0.1f, 0.1f}, "0.1000000015 float32"},
      {"%x %X %b", {3.0, 1.0, 1.0}, "0x1.8p+01 0X1P+00 4503599627370496p-52"},
  });
}

// Rounding works on the exact binary value: 2.5 is a tie and goes to 2, but 0.35 is stored
// slightly below 0.35 and gives 0.3 without a tie. For %g the precision counts significant digits,
// and the exponent form starts when the exponent reaches that count: under %.3g, 1234.56 has
// exponent 3 and gives 1.23e+03, while 100 has exponent 2 and stays plain.
TEST(SprintfTest, FloatsWithPrecisionAndFlags) {
  ExpectAll({
      {"%f|%.2f|%.0f|%F", {3.14159, 3.14159, 3.14159, 1.5}, "3.141590|3.14|3|1.500000"},
      // Exact ties round to even.
      {"%.0f %.0f %.1f %.1f", {2.5, 3.5, 0.25, 0.35}, "2 4 0.2 0.3"},
      {"%8.3f|%-8.3f|%08.3f|%08.3f", {3.14159, 3.14159, 3.14159, -3.14159}, "   3.142|3.142   |0003.142|-003.142"},
      {"%+.1f|% .1f|%+08.2f|%-08.2f|", {2.0, 2.0, 1.5, 1.5}, "+2.0| 2.0|+0001.50|1.50    |"},
      {"%.1f|%.2f", {-0.01, 1e20}, "-0.0|100000000000000000000.00"},
      {"%e|%E|%.2e|%e|%.3e", {1234.56, 1234.56, 0.0, 1e100, 1e-7},
       "1.234560e+03|1.234560E+03|0.00e+00|1.000000e+100|1.000e-07"},
      {"%.3g|%.3g|%.3g|%.0g|%.3v|%.3g", {1234.56, 100.0, 0.0001234, 12.0, 3.14159, 0.0},
       "1.23e+03|100|0.000123|1e+01|3.14|0"},
      {"%#g|%#.3g|%#.0f|%#.0e", {1.0, 1.0, 1.0, 1.0}, "1.00000|1.00|1.|1.e+00"},
      {"%v|%v|%v|%f|%+f|% f", {kNaN, kInf, -kInf, kInf, kNaN, kNaN}, "NaN|+Inf|-Inf|+Inf|+NaN| NaN"},
      // Infinities are never zero padded.
      {"%6.1f|%06f|%-6v|", {kInf, -kInf, kNaN}, "  +Inf|  -Inf|NaN   |"},
      {"%d|%s", {1.5, 2.5f}, "%!d(float64=1.5)|%!s(float32=2.5)"},
  });
}

// A star takes its number from the operand before the value, and a negative width aligns left. A
// star operand of the wrong type, or a width as large as 10000000, leaves a note and is used up,
// and the value still prints.
TEST(SprintfTest, WidthPrecisionOperandsAndIndexes) {
  // Indexes count from 1, so %[0]d is a BADINDEX. In %[2]*[1]d the width 5 comes from the second
  // operand and the value 42 from the first.
  ExpectAll({
      {"%*d|%-*d|%*d|", {5, 42, 5, 42, -5, 42}, "   42|42   |42   |"},
      {"%.*f|%*.*f", {2, 3.14159, 6, 1, 3.14159}, "3.14|   3.1"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%.*d", {"x", 42}, "%!(BADPREC)42"},
      {"%*d", {10000000, 42}, "%!(BADWIDTH)42"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[1]d %[1]x %[1]o", {8}, "8 8 10"},  // no EXTRA once operands are indexed
      {"%[2]*[1]d|", {42, 5}, "   42|"},
      // A bad index uses no operand.
      {"%d %[3]d %d", {1, 2}, "1 %!d(BADINDEX) 2"},
      {"%[0]d|%[x]d", {1}, "%!d(BADINDEX)|%!d(BADINDEX)"},
  });
}

// Mistakes in a format show up inside the result text. An unknown verb still uses its operand, so
// %z takes 1 and %! takes 2. A verb is read as a whole rune, not a byte, which keeps the accented
// letter intact.
TEST(SprintfTest, Mistakes) {
  ExpectAll({
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, 2, "x"}, "1%!(EXTRA int=2, string=x)"},
      {"", {FmtArg()}, "%!(EXTRA <nil>)"},
      {"no verbs", {FmtArg::List({1})}, "no verbs%!(EXTRA []interface {}=[1])"},
      {"%z %!", {1, 2}, "%!z(int=1) %!!(int=2)"},
      {"x%", {}, "x%!(NOVERB)"},
      {"%-", {}, "%!(NOVERB)"},
      {"%\u00e9", {1}, "%!\u00e9(int=1)"},
      {"%d|%v|%T|%7v|", {nullptr, nullptr, nullptr, nullptr}, "%!d(<nil>)|<nil>|<nil>|  <nil>|"},
      // %w wraps only in Errorf.
      {"%w|%w", {1, Error("boom")}, "%!w(int=1)|%!w(*errors.errorString=&{boom})"},
      {"%p", {1}, "%!p(int=1)"},
  });
}

// A verb that suits only some elements fails for the others alone: %d of {"a", 2} gives
// [%!d(string=a) 2]. An empty vector still knows its element type, hence []int.
TEST(SprintfTest, Lists) {
  ExpectAll({
      {"%v %T", {std::vector<int>{1, 2, 3}, std::vector<int>{}}, "[1 2 3] []int"},
      {"%v", {std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}}, "[[a b] [c]]"},
      // The verb and the width apply to each element.
      {"%q|%x|%5v|", {std::vector<std::string>{"a", "b"}, std::vector<int>{10, 255}, std::vector<int>{1, 2}},
       R"(["a" "b"]|[a ff]|[    1     2]|)"},
      {"%#v|%#v", {std::vector<std::string>{"a"}, FmtArg::List({1, "a", nullptr})},
       R"([]string{"a"}|[]interface {}{1, "a", interface {}(nil)})"},
      {"%v|%d|%d", {FmtArg::List({1, nullptr}), FmtArg::List({nullptr}), FmtArg::List({"a", 2})},
       "[1 <nil>]|[<nil>]|[%!d(string=a) 2]"},
  });
}

TEST(SprintfTest, MapsPrintSortedKeys) {
  // Integer keys sort as numbers; sorting their text would put 10 before 2.
  const FmtArg ints = FmtArg::Map({{10, "x"}, {2, "y"}, {-1, "z"}}, "map[int]string");
  const FmtArg texts = FmtArg::Map({{"b", 1}, {"a", 2}, {"B", 3}}, "map[string]int");
  // Keys of different kinds are grouped first: null, then the integers, then the text.
  const FmtArg mixed = FmtArg::Map({{"a", 1}, {2, 2}, {nullptr, 3}, {1, 4}}, "map[interface {}]int");
  // NaN has no order under <, so it needs a fixed place for repeatable output: ahead of the other
  // numbers.
  const FmtArg floats = FmtArg::Map({{2.5, 1}, {kNaN, 2}, {-1.0, 3}}, "map[float64]int");
  ExpectAll({
      {"%v", {ints}, "map[-1:z 2:y 10:x]"},
      {"%v", {texts}, "map[B:3 a:2 b:1]"},
      {"%v", {mixed}, "map[<nil>:3 1:4 2:2 a:1]"},
      {"%v", {floats}, "map[NaN:2 -1:3 2.5:1]"},
      {"%v|%#v", {std::map<std::string, int>{{"b", 2}, {"a", 1}}, std::map<std::string, int>{{"b", 2}, {"a", 1}}},
       R"(map[a:1 b:2]|map[string]int{"a":1, "b":2})"},
      {"%v %T", {FmtArg::Map({}), FmtArg::Map({})}, "map[] map[string]interface {}"},
      {"%x", {FmtArg::Map({{"k", 255}})}, "map[6b:ff]"},
  });
}

TEST(SprintfTest, Records) {
  const FmtArg inner = FmtArg::Record("main.In", {{"X", 1}});
  // The nested fields check that flags travel down: %+v of outer also names the X inside In. An
  // Error in a field still prints its message.
  const FmtArg outer = FmtArg::Record("main.Out", {{"In", inner}, {"Tags", std::vector<std::string>{"p"}},
                                                   {"Err", Error("boom")}, {"Any", FmtArg()}});
  ExpectAll({
      {"%v|%+v|%#v|%T", {inner, inner, inner, inner}, "{1}|{X:1}|main.In{X:1}|main.In"},
      {"%v", {outer}, "{{1} [p] boom <nil>}"},
      {"%+v", {outer}, "{In:{X:1} Tags:[p] Err:boom Any:<nil>}"},
      {"%+v", {FmtArg::List({inner, inner})}, "[{X:1} {X:1}]"},
      {"%#v", {FmtArg::Record("main.T", {{"Name", "a"}, {"Age", 1}})}, R"(main.T{Name:"a", Age:1})"},
      {"%d", {FmtArg::Record("main.T", {{"Name", "a"}, {"Age", 1}})}, "{%!d(string=a) 1}"},
  });
}

TEST(SprintfTest, ErrorsStringersAndNamedValues) {
  // The text verbs use an error's message, but %d looks through to the struct behind it and
  // reports its string field, hence &{%!d(string=boom)}.
  const Error boom("boom");
  // A Stringer is built from a type name and a text, so %d finds no number. Named changes the type
  // name shown, and the value still prints by its own kind.
  const FmtArg mode = FmtArg::Stringer("main.Mode", "fast");
  ExpectAll({
      {"%v|%s|%q|%x|%8v|%-6s|", {boom, boom, boom, boom, boom, boom}, R"(boom|boom|"boom"|626f6f6d|    boom|boom  |)"},
      {"%T|%d|%#v", {boom, boom, boom}, R"(*errors.errorString|&{%!d(string=boom)}|&errors.errorString{s:"boom"})"},
      {"%v|%s|%q|%T|%6v|", {mode, mode, mode, mode, mode}, R"(fast|fast|"fast"|main.Mode|  fast|)"},
      {"%d", {mode}, "%!d(main.Mode=fast)"},
      {"%v|%T|%d", {FmtArg(3).Named("main.Level"), FmtArg(3).Named("main.Level"), FmtArg("x").Named("main.Name")},
       "3|main.Level|%!d(main.Name=x)"},
      {"%10T|%-4T|", {1, nullptr}, "       int|<nil>|"},
  });
}

TEST(SprintfTest, JsonValuesPrintAsDecodedValues) {
  // j is const, so j["b"] is nlohmann's read-only lookup, which requires the key to exist.
  const auto j = nlohmann::json::parse(R"({"b":[1,"x",-2],"a":{"c":null},"d":2.5,"e":true,"f":"s"})");
  EXPECT_EQ(Sprintf("%v", j), "map[a:map[c:<nil>] b:[1 x -2] d:2.5 e:true f:s]");
  EXPECT_EQ(Sprintf("%T %T", j, j["b"]), "map[string]interface {} []interface {}");
  EXPECT_EQ(Sprintf("%#v", j["b"]), R"([]interface {}{1, "x", -2})");
  // nlohmann parses the non-negative 1 into its unsigned number type, yet int64 is wanted here;
  // uint64 is expected for a value that int64 can't hold, such as the one below.
  EXPECT_EQ(Sprintf("%T %T %T", j["d"], j["b"][0], j["a"]["c"]), "float64 int64 <nil>");
  const auto big = nlohmann::json::parse("18446744073709551615");
  EXPECT_EQ(Sprintf("%v %T", big, big), "18446744073709551615 uint64");

  // Key order is sorted for Go printing but kept for the Python rendering.
  const auto ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(Sprintf("%v", ordered), "map[a:[true <nil>] z:1]");
  EXPECT_EQ(PyRepr(ordered), "{'z': 1, 'a': [True, None]}");
}

TEST(SprintTest, SpacingRules) {
  // Sprint puts a space between neighbours when neither is text: 1 and 2 are parted, "a" and 1 are
  // not.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, nullptr), "a1 2bc3.5 <nil>");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(), "");
  // The line form parts operands with a space whatever their kind.
  const FmtArg line[] = {"a", 1, "b", Error("e")};
  EXPECT_EQ(SprintlnArgs(line), "a 1 b e\n");
  EXPECT_EQ(SprintlnArgs({}), "\n");
  EXPECT_EQ(ToText(FmtArg::List({1.5, "x"})), "[1.5 x]");
}

TEST(ErrorfTest, WrapsTheErrorOperand) {
  const Error base(kDiskError, "disk full");
  const Error e = Errorf(kSaveError, "save %s: %w", "cfg", base);
  EXPECT_EQ(e.Message(), "save cfg: disk full");
  EXPECT_EQ(&e.Kind(), &kSaveError);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "disk full");
  // Is searches the causes as well as the error itself: kDiskError belongs to base, one step down.
  EXPECT_TRUE(e.Is(kDiskError));
  EXPECT_TRUE(e.Is(kSaveError));
  EXPECT_FALSE(e.Is(kGenericError));
  EXPECT_EQ(e.Format(), "save %s: %w");
  ASSERT_EQ(e.Args().size(), 2u);
  EXPECT_EQ(e.Args()[0].text(), "cfg");
  ASSERT_NE(e.Args()[1].error(), nullptr);
  EXPECT_EQ(e.Args()[1].error()->Message(), "disk full");
  // A wrapping error prints its text and names its Go type.
  EXPECT_EQ(Sprintf("%v|%T", e, e), "save cfg: disk full|*fmt.wrapError");

  // Wrapping twice keeps the chain.
  const Error outer = Errorf("retry: %w", e);
  EXPECT_EQ(outer.Message(), "retry: save cfg: disk full");
  EXPECT_EQ(&outer.Kind(), &kGenericError);
  EXPECT_TRUE(outer.Is(kDiskError));
}

// One error at most becomes the cause. With two %w operands it is the one that comes first in the
// operand list, not in the format: %[2]w %[1]w prints "b a" and still has cause a. An operand that
// isn't an error is passed over, so 1 followed by second gives cause b.
TEST(ErrorfTest, OnlyErrorsWrap) {
  const Error first(kDiskError, "a");
  const Error second(kSaveError, "b");
  struct Row {
    Error got;
    std::string text;
    const char* cause;  // null: no cause
  };
  const Row rows[] = {
      {Errorf("plain %d", 1), "plain 1", nullptr},
      {Errorf("as text %v", first), "as text a", nullptr},
      {Errorf("%w", 5), "%!w(int=5)", nullptr},
      {Errorf("%w", nullptr), "%!w(<nil>)", nullptr},
      // Inside a mistake an error shows its value, not its Error() text.
      {Errorf("%w", FmtArg::List({first})), "%!w([]interface {}=[&{a}])", nullptr},
      {Errorf("%w + %w", first, second), "a + b", "a"},
      {Errorf("%[2]w %[1]w", first, second), "b a", "a"},
      {Errorf("%w %w", 1, second), "%!w(int=1) b", "b"},
      {Errorf("%w"), "%!w(MISSING)", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got.Message(), row.text);
    if (row.cause == nullptr) {
      EXPECT_EQ(row.got.Cause(), nullptr) << row.text;
    } else {
      // ASSERT leaves the test here, since the next line would dereference a null cause.
      ASSERT_NE(row.got.Cause(), nullptr) << row.text;
      EXPECT_EQ(row.got.Cause()->Message(), row.cause);
    }
  }
}

// A precision of -1 asks for the shortest digits that read back to the same value, and bits is the
// width of that value. For 'g' a precision of 0 counts as 1, so 123.456 becomes 1e+02. An unknown
// format letter comes back as text, %z for 'z'.
TEST(FormatFloatTest, FixedExponentAndShortestForms) {
  struct Row {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  };
  const Row rows[] = {
      {1.5, 'f', -1, 64, "1.5"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-6, 'f', -1, 64, "0.000001"},
      {2.5, 'f', 0, 64, "2"},
      {1234.5678, 'e', -1, 64, "1.2345678e+03"},
      {0.0, 'e', -1, 64, "0e+00"},
      {1.0, 'E', 2, 64, "1.00E+00"},
      {1e6, 'g', -1, 64, "1e+06"},
      {100000.0, 'g', -1, 64, "100000"},
      {-0.0, 'g', -1, 64, "-0"},
      {0.1, 'g', 17, 64, "0.10000000000000001"},
      {123.456, 'G', 2, 64, "1.2E+02"},
      {123.456, 'g', 0, 64, "1e+02"},
      {0.1, 'g', -1, 32, "0.1"},
      {3.4028234663852886e38, 'g', -1, 32, "3.4028235e+38"},
      {1e300, 'g', -1, 32, "+Inf"},  // overflows float32
      {1e-50, 'g', -1, 32, "0"},     // underflows float32
      {1.0, 'b', -1, 32, "8388608p-23"},
      {kNaN, 'f', 2, 64, "NaN"},
      {-kInf, 'e', -1, 64, "-Inf"},
      {1.0, 'z', -1, 64, "%z"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatFloat(r.v, r.fmt, r.prec, r.bits), r.want)
        << r.v << " " << r.fmt << " " << r.prec << " " << r.bits;
  }
}

// Bytes that aren't valid UTF-8 are escaped one at a time, while a valid but unprintable rune is
// escaped whole. So the three bytes of an encoded surrogate give three escapes, and the three
// bytes of U+200B give one.
TEST(QuoteTest, EscapesQuotesControlsAndInvalidBytes) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"hello", R"("hello")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u4E16\u754C \U0001F600", "\"h\u00e9llo \u4E16\u754C \U0001F600\""},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong
      {"\xef\xbf\xbd", "\"\uFFFD\""},          // a real U+FFFD is printable
      // Valid but not printable runes.
      {"\u00a0\u200b\ufeff\u2028\ue000", R"("\u00a0\u200b\ufeff\u2028\ue000")"},
      {"\U0010FFFF\U000E0001", R"("\U0010ffff\U000e0001")"},
  };
  for (const auto& r : rows) EXPECT_EQ(Quote(r.in), r.want) << r.in;
}

// Text gets single quotes unless it holds a single quote and no double one; with both, the single
// quote is escaped. Whole floats keep a .0, and the exponent form starts at 1e16 and below 1e-4. A
// map keeps the order given, b before a, where Sprintf sorts.
TEST(PythonTest, Repr) {
  struct Row {
    FmtArg v;
    std::string want;
  };
  const Row rows[] = {
      {FmtArg(), "None"},
      {true, "True"},
      {false, "False"},
      {-7, "-7"},
      {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1f, "0.1"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {"abc", "'abc'"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(it's "x")", R"('it\'s "x"')"},
      {"a\\b\n\t\r", R"('a\\b\n\t\r')"},
      {std::string("\x00\x01\x7f", 3), R"('\x00\x01\x7f')"},
      {"\u00e9\u4E16", "'\u00e9\u4E16'"},
      {"\u00a0\u0085\u200b\U000E0001", R"('\xa0\x85\u200b\U000e0001')"},
      {FmtArg::Bytes(std::string("a'\x00\xff", 4)), R"(b"a'\x00\xff")"},
      {FmtArg::List({1, "a", nullptr, FmtArg::List({})}), "[1, 'a', None, []]"},
      {FmtArg::Map({{"b", 1}, {"a", FmtArg::List({true, 2.0})}}), "{'b': 1, 'a': [True, 2.0]}"},
      {FmtArg::Map({}), "{}"},
      {FmtArg::Record("main.T", {{"A", 1}, {"B", "x"}}), "{1 x}"},
      {Error("boom"), "boom"},
      {FmtArg::Stringer("main.Mode", "fast"), "fast"},
  };
  for (const auto& r : rows) EXPECT_EQ(PyRepr(r.v), r.want) << r.want;
}

// Just the outermost string loses its quotes; inside a list it keeps them, and byte strings keep
// the b'' form even at the top.
TEST(PythonTest, StrLeavesTopLevelTextUnquoted) {
  EXPECT_EQ(PyStr("it's"), "it's");
  EXPECT_EQ(PyStr(FmtArg::List({"a"})), "['a']");
  EXPECT_EQ(PyStr(1.0), "1.0");
  EXPECT_EQ(PyStr(nullptr), "None");
  EXPECT_EQ(PyStr(FmtArg::Bytes("x")), "b'x'");
}

}  // namespace
}  // namespace common
