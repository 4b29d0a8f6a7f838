/*
 * Checks the typed getters of a configuration section view against small configurations written
 * inline. A helper parses such a text and wraps one section of it, and a second helper turns any
 * read result, value or error, into one string. The large table test feeds one option text at a
 * time through a getter and compares that string. The other two tests look at what a series of
 * reads leaves in the shared access record, and at which sections and options a prefix selects.
 */
#include "motionhost/internal/configfile/wrapper.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::configfile {
namespace {

using value::Value;

// Builds a wrapper that stands on its own: the parsed file moves into a shared pointer the wrapper
// holds, so it outlives this call. The null tracking argument gives each wrapper a fresh empty
// record, so reads in one case can't show up in another. The printer is null too, so reads made
// through this wrapper must not need one.
ConfigWrapper Section(const std::string& text, const std::string& section = "s") {
  auto cfg = BuildFileConfig(text, "test.cfg");
  EXPECT_TRUE(cfg.has_value());
  return ConfigWrapper(nullptr, std::make_shared<FileConfig>(std::move(*cfg)), nullptr, section);
}

// The result of one read as text: the value in its text form, or "error: <message>".
template <typename T>
std::string Show(const common::Result<T>& r) {
  // The error is handled before any branch below dereferences the result, as a failed result holds
  // no value.
  if (!r) return "error: " + r.error().Message();
  // The branches are chosen at compile time, so for each T only the matching one has to compile.
  // Strings go out unquoted and unchanged, which lets a table row tell an empty string from an
  // error.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, value::Value>) {
    return ValueString(*r);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int>> ||
                       std::is_same_v<T, std::vector<double>>) {
    // Elements are joined with a bar rather than a comma, so an empty last element stays visible:
    // the texts a, b and an empty one give "[a|b|]", while an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "|" : "") + ValueString(Value((*r)[i]));
    return out + "]";
  } else {
    // Ints, doubles and bools end here. The text form keeps the type apart, so a row also checks
    // what kind of value came back: int 5 shows as "5", double 5 as "5.0" and true as "True".
    return ValueString(Value(*r));
  }
}

// One row of the table. The read function takes a const wrapper and returns the shown text, so
// getters with different result types fit in the same table.
struct GetterCase {
  const char* name;
  const char* value;  // the text of option "opt" in section [s]; null: absent
  std::function<std::string(const ConfigWrapper&)> read;
  const char* want;
};

// Rows rely on exact message texts, so rewording an error in the getters means changing the rows
// as well.
TEST(ConfigGetters, TypesBoundsChoicesAndDefaults) {
  // The choice rows capture this map by reference, so it must be declared before the table and
  // live as long as the rows are run.
  const ChoiceMap modes{{"fast", "F"}, {"slow", "S"}};
  // In the row on bound order, 5 breaks all four bounds (below 1, above 9, maximum 2, minimum 7),
  // yet the message names only the minimum, although Min is passed last. Defaults take a looser
  // path than file texts: "2.5" as an int default is cut to 2, "maybe" as a boolean default reads
  // as true, and -3 is accepted despite Min(0).
  const GetterCase cases[] = {
      // integers
      {"int", "42", [](auto& c) { return Show(c.GetInt("opt")); }, "42"},
      {"int with plus and groups", "+1_000", [](auto& c) { return Show(c.GetInt("opt")); }, "1000"},
      {"int with decimal point", "1.5", [](auto& c) { return Show(c.GetInt("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"int with base prefix", "0x10", [](auto& c) { return Show(c.GetInt("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"int with trailing letter", "12a", [](auto& c) { return Show(c.GetInt("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"int with doubled underscore", "1__0", [](auto& c) { return Show(c.GetInt("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"int beyond 32 bits", "3000000000", [](auto& c) { return Show(c.GetInt("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"caller's spelling in messages", "x", [](auto& c) { return Show(c.GetInt("OPT")); },
       "error: Unable to parse option 'OPT' in section 's'"},
      // floats and bounds
      {"hex float needs its exponent", "0x1p3", [](auto& c) { return Show(c.GetFloat("opt")); }, "8.0"},
      {"hex float without exponent", "0x10", [](auto& c) { return Show(c.GetFloat("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      // Not finite: refused like a value out of range, with bounds or without (NaN would
      // pass every bound).
      {"nan is refused within bounds", "nan",
       [](auto& c) { return Show(c.GetFloat("opt", Min(0), Max(1), Above(0), Below(1))); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"nan is refused without bounds", "NaN", [](auto& c) { return Show(c.GetFloat("opt")); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"inf is refused", "inf", [](auto& c) { return Show(c.GetFloat("opt", Max(100.0))); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"-infinity is refused", " -Infinity ", [](auto& c) { return Show(c.GetFloat("opt", Min(0))); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"inf in a float list is refused", "1, inf", [](auto& c) { return Show(c.GetFloatList("opt")); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"nan from a list parser is refused", "1:nan, 3:4",
       [](auto& c) {
         // The separators run from the inside out: the comma splits "1:nan, 3:4" first, then the
         // colon splits each part. std::stod accepts "nan" and returns a NaN without failing, so
         // the refusal expected here has to come from the getter's check of the parser's results.
         return Show(c.GetLists("opt", Seps({":", ","}), Parser([](const std::string& t) -> common::Result<Value> {
                                  return Value(std::stod(t));
                                })));
       },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"beyond the double range is no number", "1e400", [](auto& c) { return Show(c.GetFloat("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"a numeric text with bounds must be finite", "inf", [](auto& c) { return Show(c.Get("opt", Max(1))); },
       "error: Option 'opt' in section 's' must be a finite number"},
      {"min equal passes", "5", [](auto& c) { return Show(c.GetFloat("opt", Min(5))); }, "5.0"},
      {"above equal fails, integer bound shown plain", "5", [](auto& c) { return Show(c.GetFloat("opt", Above(5))); },
       "error: Option 'opt' in section 's' must be above 5"},
      {"below", "5", [](auto& c) { return Show(c.GetInt("opt", Below(5.0))); },
       "error: Option 'opt' in section 's' must be below 5.0"},
      {"first failing bound in order min, max, above, below", "5",
       [](auto& c) { return Show(c.GetFloat("opt", Below(1), Above(9), Max(2), Min(7))); },
       "error: Option 'opt' in section 's' must have minimum of 7"},
      {"later option of the same kind wins", "5", [](auto& c) { return Show(c.GetInt("opt", Min(9), Min(1))); }, "5"},
      {"bounds apply to numeric texts", " 12 ", [](auto& c) { return Show(c.Get("opt", Max(10))); },
       "error: Option 'opt' in section 's' must have maximum of 10"},
      // booleans
      {"Yes", "Yes", [](auto& c) { return Show(c.GetBoolean("opt")); }, "True"},
      {"ON", "ON", [](auto& c) { return Show(c.GetBoolean("opt")); }, "True"},
      {"0", "0", [](auto& c) { return Show(c.GetBoolean("opt")); }, "False"},
      {"y is refused", "y", [](auto& c) { return Show(c.GetBoolean("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"2 is refused", "2", [](auto& c) { return Show(c.GetBoolean("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      // choices
      {"choice maps", "fast", [&](auto& c) { return Show(c.GetChoice("opt", modes)); }, "F"},
      {"choice is case-sensitive", "Fast", [&](auto& c) { return Show(c.GetChoice("opt", modes)); },
       "error: Choice 'Fast' for option 'opt' in section 's' is not a valid choice"},
      {"choice default need not be a key", nullptr,
       [&](auto& c) { return Show(c.GetChoice("opt", modes, Default("other"))); }, "other"},
      // absent options
      {"absent without default", nullptr, [](auto& c) { return Show(c.GetFloat("opt")); },
       "error: Option 'opt' in section 's' must be specified"},
      {"int default from a float text", nullptr, [](auto& c) { return Show(c.GetInt("opt", Default("2.5"))); }, "2"},
      {"boolean default from a non-word text", nullptr,
       [](auto& c) { return Show(c.GetBoolean("opt", Default("maybe"))); }, "True"},
      {"text default from a double", nullptr, [](auto& c) { return Show(c.Get("opt", Default(5.0))); }, "5.0"},
      {"defaults skip bounds", nullptr, [](auto& c) { return Show(c.GetInt("opt", Default(-3), Min(0))); }, "-3"},
      {"absent default reads zero", nullptr, [](auto& c) { return Show(c.GetInt("opt", Default())); }, "0"},
      {"absent default reads false", nullptr, [](auto& c) { return Show(c.GetBoolean("opt", Default())); }, "False"},
      {"absent default reads empty", nullptr, [](auto& c) { return Show(c.Get("opt", Default())); }, ""},
      // lists
      {"trailing separator keeps an empty text", "a, b,", [](auto& c) { return Show(c.GetList("opt")); }, "[a|b|]"},
      {"trailing separator refuses numbers", "1,2,", [](auto& c) { return Show(c.GetIntList("opt")); },
       "error: Unable to parse option 'opt' in section 's'"},
      {"empty value, empty list", "", [](auto& c) { return Show(c.GetFloatList("opt")); }, "[]"},
      {"count", "", [](auto& c) { return Show(c.GetFloatList("opt", Count(2))); },
       "error: Option 'opt' in section 's' must have 2 elements"},
      {"other separator", "1:2", [](auto& c) { return Show(c.GetFloatList("opt", Sep(":"))); }, "[1.0|2.0]"},
      {"nested lists with a parser", "1:2, 3:4,",
       [](auto& c) {
         auto r = c.GetLists("opt", Seps({":", ","}), Parser([](const std::string& t) -> common::Result<Value> {
                                // std::stod throws on an empty text. The row's text ends in a
                                // comma, so the getter must drop that empty last part before it
                                // reaches the parser.
                                return Value(std::stod(t));
                              }));
         if (!r) return "error: " + r.error().Message();
         // Printed with the general value format instead of Show, hence blanks between elements
         // and whole doubles without ".0".
         return common::Sprintf("%v", *r);
       },
       "[[1 2] [3 4]]"},
      {"nested lists need a separator", "1", [](auto& c) { return Show(c.GetLists("opt", Seps({}))); },
       "error: Option 'opt' in section 's' has no separator"},
      {"a parser's config error passes unchanged", "1",
       [](auto& c) {
         return Show(c.GetLists("opt", Parser([](const std::string&) -> common::Result<Value> {
                                  // The parser fails with a configuration error of its own, and
                                  // the row expects that message instead of the usual "Unable to
                                  // parse option" text.
                                  return common::Fail(errors::NewConfigError("custom refusal"));
                                })));
       },
       "error: custom refusal"},
  };
  for (const auto& c : cases) {
    std::string text = "[s]\n";
    // A null value leaves the option out, which leads to the default or the "must be specified"
    // error. An empty string still writes the option with an empty value, which the list rows read
    // as a list of no elements.
    if (c.value != nullptr) text += std::string("opt: ") + c.value + "\n";
    ConfigWrapper w = Section(text);
    // The check doesn't stop the loop, so one run reports every failing row, each by its name.
    EXPECT_EQ(c.read(w), c.want) << c.name;
  }
}

TEST(ConfigGetters, AccessTracking) {
  // Section and option names are written in mixed case here, while the lookups below use
  // lower-case keys, so the test also covers the lower-casing of recorded keys.
  ConfigWrapper w = Section("[S]\nUsed: 3\nPeeked: 1\nwords: a,b\nnot_finite: nan\n", "S");
  ASSERT_TRUE(w.GetInt("USED").has_value());
  ASSERT_FALSE(w.GetFloat("not_finite").has_value());
  ASSERT_TRUE(w.GetInt("peeked", NoteValid(false)).has_value());
  ASSERT_TRUE(w.GetList("words").has_value());
  ASSERT_TRUE(w.GetFloat("absent", Default(1.5)).has_value());
  ASSERT_TRUE(w.GetFloat("absent_none", Default()).has_value());
  // A reference to the live record, not a copy: the read made through another section's view
  // further down must show up in it too.
  const AccessTracking& t = *w.Tracking();
  // The record holds the converted int 3, not the text "3" from the file.
  EXPECT_EQ(t.at(AccessKey{"s", "used"}), Value(3));
  EXPECT_EQ(t.count(AccessKey{"s", "peeked"}), 0u);
  EXPECT_EQ(t.at(AccessKey{"s", "words"}), Value(std::vector<std::string>{"a", "b"})) << "typed list recorded";
  EXPECT_EQ(t.at(AccessKey{"s", "absent"}), Value(1.5));
  EXPECT_EQ(t.count(AccessKey{"s", "absent_none"}), 0u) << "an absent default leaves no trace";
  EXPECT_EQ(t.count(AccessKey{"s", "not_finite"}), 0u) << "a refused number is no setting to report";
  // Views of other sections share the tracking.
  ASSERT_TRUE(w.GetSection("other").GetInt("x", Default(1)).has_value());
  // The file has no section "other", so this entry comes from the default alone and carries that
  // view's own section name.
  EXPECT_EQ(t.count(AccessKey{"other", "x"}), 1u);
}

TEST(ConfigGetters, PrefixSectionsAndOptions) {
  // The wrapper stands on "fan_generic a": the prefix search for sections covers the whole file,
  // while the one for options looks in this section alone.
  ConfigWrapper w = Section("[fan]\n[fan_generic a]\nspeed_max: 1\nspeed_min: 0\nother: 2\n[Fan b]\n", "fan_generic a");
  std::vector<std::string> names;
  for (const auto& s : w.GetPrefixSections("")) names.push_back(s.GetName());
  // An empty prefix matches all sections. They come in file order with their spelling kept; sorted
  // by character code, "Fan b" would come first.
  EXPECT_EQ(names, (std::vector<std::string>{"fan", "fan_generic a", "Fan b"}));
  names.clear();
  for (const auto& s : w.GetPrefixSections("fan")) names.push_back(s.GetName());
  // The prefix is compared by characters, not by words, so "fan" also selects "fan_generic a".
  // Case counts, which leaves out "Fan b".
  EXPECT_EQ(names, (std::vector<std::string>{"fan", "fan_generic a"}));
  EXPECT_EQ(w.GetPrefixOptions("speed_"), (std::vector<std::string>{"speed_max", "speed_min"}));
}

}  // namespace
}  // namespace zelto::configfile
