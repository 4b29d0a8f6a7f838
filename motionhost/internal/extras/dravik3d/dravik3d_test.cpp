/*
 * Checks that the catalogue keeps its exact entries and order, then feeds the classifier texts,
 * plain values, errors and wrapped errors and compares the position and arguments that come back.
 * Most tests are tables of cases run through ExpectClassification, which compares both halves of
 * the result and prints the pair when one differs. FixedClassification and WithClassification
 * build errors that carry their own answer, to test precedence along a cause chain. The lookup
 * tables are built once and shared by the whole process, and so is the registry hook, which the
 * install test therefore empties again when it ends.
 */
#include "motionhost/internal/extras/dravik3d/dravik3d.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::extras::dravik3d {
namespace {

using value::List;
using value::Value;

// The argument list is wrapped in a Value so that a single %v prints it whole.
std::string Show(const Classification& c) { return common::Sprintf("%v %v", c.id, Value(c.arguments)); }

// Both checks are EXPECT, so a wrong position still lets the arguments be compared and the
// remaining cases of a table run. `name` is what tells the cases apart in a failure, because the
// line reported is the same for all of them.
void ExpectClassification(const Classification& got, const Value& id, const List& arguments, const std::string& name) {
  EXPECT_EQ(got.id, id) << name << ": " << Show(got);
  EXPECT_EQ(Value(got.arguments), Value(arguments)) << name << ": " << Show(got);
}

// Hashes by length rather than up to the first NUL, which matters here because the digested text
// has NUL bytes inside it. The result is 64 lowercase hex digits: 32 bytes with two digits apiece.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // The width of two keeps a leading zero: a byte of 10 gives "0a", not "a". Without it the string
  // would get shorter and could not be compared with a standard digest.
  for (unsigned int i = 0; i < len; ++i) hex += common::Sprintf("%02x", static_cast<int>(digest[i]));
  return hex;
}

// An error detail standing in for one that knows its own classification (the API's
// request error).
class FixedClassification final : public Classifiable {
 public:
  explicit FixedClassification(printer::Classification c) : c_(std::move(c)) {}
  // Returns the stored pair and never calls ClassifyError, so it cannot recurse into the error
  // that carries it.
  printer::Classification Classification() const override { return c_; }

 private:
  printer::Classification c_;
};

// Attaches the detail to the error that is returned; `err` is const here. ClassifyError finds the
// detail by a dynamic_cast to Classifiable, so the text and format of the error play no part in
// its result.
common::Error WithClassification(const common::Error& err, Value id, List arguments) {
  return err.WithDetail(std::make_shared<FixedClassification>(Classification{std::move(id), std::move(arguments)}));
}

TEST(CatalogueTest, IsTheAgreedList) {
  const auto entries = Catalogue();
  // Stops the test on a wrong size, since the checks below index fixed positions as high as 853.
  ASSERT_EQ(entries.size(), 869u);
  EXPECT_EQ(entries.front(), "Unknown error: %s");
  EXPECT_EQ(entries[850],
            "the first descend of %.1f mm at %.2f mm/s needs a %.2f s expire window, the mcu timer supports at most "
            "%.2f s");
  EXPECT_EQ(entries[853], "Aborting z_tilt required adjustment %0.6f is greater than max_adjust %0.6f");
  EXPECT_EQ(entries.back(), "dravled: the microcontroller is not configured yet");
  // Entries whose exact bytes are easy to get wrong: escaped quotes, line feeds and
  // trailing spaces.
  EXPECT_EQ(entries[219], "Internal error on command:\"%s\"");
  EXPECT_EQ(entries[317], "Mesh Leveling: Error splitting move ");
  EXPECT_EQ(entries[586], "Unknown command:\"%s\"");
  EXPECT_EQ(entries[617], "Wrong pin or incompatible type: %s with type %s! ");
  // Two placeholders around a line feed. This is the general form behind many of the exact entries
  // tested further down.
  EXPECT_EQ(entries[4], "%s\n%s");

  // Every position is part of the contract with the printer program: the digest over
  // the entries, in order, each ended by a NUL byte, pins the list. Entries are only
  // appended, so the first 851 keep the digest they always had.
  const auto digest = [&](std::size_t from, std::size_t to) {
    std::string all;
    for (std::size_t i = from; i < to; ++i) {
      all.append(entries[i]);
      // The NUL marks where an entry ends. Without it "ab", "c" and "a", "bc" would give the same
      // digest, and text could move between neighbours unnoticed.
      all.push_back('\0');
    }
    return Sha256Hex(all);
  };
  EXPECT_EQ(digest(0, 851), "688d6c75dbddb138f826a0f8a6033bd2b40436c1c8cfc1fb82de5b953998d922");
  // Covers positions 851 to 868. Appending an entry changes this digest and the size checks but
  // leaves the one above alone; if the one above changes, an old entry was edited or moved, and
  // positions the printer program relies on are broken.
  EXPECT_EQ(digest(851, entries.size()), "ce5b854edc9c9072775fb3be600286475d2925019e73607b94d093c2ece871e3");

  const auto& ids = ErrorIDs();
  // The table is filled with emplace, which keeps the first of two equal keys. A duplicate entry
  // would therefore leave the map smaller than the list, and its second position could never be
  // returned.
  ASSERT_EQ(ids.size(), entries.size()) << "entries must all differ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto it = ids.find(entries[i]);
    // Has to be an ASSERT because the next line dereferences the iterator.
    ASSERT_NE(it, ids.end()) << i;
    EXPECT_EQ(it->second, static_cast<int>(i));
  }
}

// A bare text is looked up as a whole and is never matched against a format's placeholders. A hit
// gives the position with no arguments; a miss gives position 0 with the text itself as the one
// argument. That is how "Unknown error: %s" and "Unknown error: boom" both get 0 but differ in
// their arguments.
TEST(ClassifyErrorTest, Texts) {
  struct Case {
    const char* name;
    std::string in;
    Value id;
    List arguments;
  };
  const std::vector<Case> cases = {
      {"catalogued", "Printer not ready", Value(426), {}},
      {"the unknown format itself", "Unknown error: %s", Value(0), {}},
      {"a filled-in format is not the format", "Unknown error: boom", Value(0), {"Unknown error: boom"}},
      {"trailing space is part of the entry", "Mesh Leveling: Error splitting move ", Value(317), {}},
      {"without the trailing space", "Mesh Leveling: Error splitting move", Value(0),
       {"Mesh Leveling: Error splitting move"}},
      {"case matters", "printer not ready", Value(0), {"printer not ready"}},
      {"embedded quotes", "Unknown command:\"%s\"", Value(586), {}},
      {"empty", "", Value(0), {""}},
  };
  for (const auto& c : cases) ExpectClassification(ClassifyError(Value(c.in)), c.id, c.arguments, c.name);
}

// Values that are not a text, an error or a record get position 0, with the value as the one
// argument. It is first made fit for JSON, which has no number for infinity: it becomes the text
// "inf", also when it sits inside a list.
TEST(ClassifyErrorTest, OtherValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value in;
    List arguments;
  };
  const std::vector<Case> cases = {
      {"null", Value(), {Value()}},
      {"integer", Value(7), {7}},
      {"infinity", Value(inf), {"inf"}},
      {"bool", Value(true), {true}},
      {"list converted member by member", Value(List{1, -inf}), {Value(List{1, "-inf"})}},
      {"map", Value(value::Map{{"a", 0.5}}), {Value(value::Map{{"a", 0.5}})}},
  };
  for (const auto& c : cases) ExpectClassification(ClassifyError(c.in), Value(0), c.arguments, c.name);
}

TEST(ClassifyErrorTest, ErrorMessagePassesItsValuesUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  // The classification is a text rather than a position, and one argument is infinite. Both would
  // come out differently if the record were looked up in the catalogue or its arguments converted,
  // so they show that the stored pair passes straight through.
  const ErrorMessage msg{"Heater extruder not heating at expected rate", Value("custom"), {inf, "extruder"}};
  // As a record reference: nothing is converted, not even the infinity.
  ExpectClassification(ClassifyError(Value::Object(std::make_shared<ErrorMessage>(msg))), Value("custom"),
                       {inf, "extruder"}, "record");
  // A null reference to a record is no value at all.
  ExpectClassification(ClassifyError(Value::Object(std::shared_ptr<ErrorMessage>())), Value(0), {Value()},
                       "null record");

  // As an error, also when wrapped by context.
  const common::Error err = msg.Error(errors::kCommandError);
  EXPECT_EQ(err.Message(), msg.Message);
  EXPECT_TRUE(err.Is(errors::kCommandError));
  ExpectClassification(ClassifyError(err), Value("custom"), {inf, "extruder"}, "error");
  // The wrapper carries no classification of its own, so the search has to step to its cause to
  // find the record.
  ExpectClassification(ClassifyError(Value(common::Errorf("while homing: %w", err))), Value("custom"),
                       {inf, "extruder"}, "wrapped error");

  const common::Json json = msg.MarshalJSON();
  EXPECT_EQ(json["message"], msg.Message);
  EXPECT_EQ(json["classified_error"], "custom");
  EXPECT_EQ(json["arguments"][1], "extruder");
}

TEST(ClassifyErrorTest, ErrorsThatKnowTheirClassificationWin) {
  const common::Error move = errors::NewCommandError("Move out of range");
  ExpectClassification(ClassifyError(move), Value(328), {}, "plain");

  // The cause is catalogued at 328, yet 5 is expected: the whole chain is searched for an error
  // with its own classification before any text or format is looked up.
  const common::Error wrapped = WithClassification(common::Errorf("request failed: %w", move), Value(5), {"x"});
  ExpectClassification(ClassifyError(wrapped), Value(5), {"x"}, "wrapper offers a classification");

  // The search starts at the error itself, so the outermost one that offers a
  // classification speaks for everything inside it.
  const common::Error inner = WithClassification(move, Value(1), {"inner"});
  const common::Error outer = WithClassification(common::Errorf("outer: %w", inner), Value(2), {"outer"});
  ExpectClassification(ClassifyError(outer), Value(2), {"outer"}, "outermost wins");
  ExpectClassification(ClassifyError(common::Errorf("context: %w", inner)), Value(1), {"inner"},
                       "found below a plain wrapper");
}

TEST(ClassifyErrorTest, ErrorsAreClassifiedByTheFormatTheyWereRaisedFrom) {
  // JSON has no NaN, so the text "nan" is expected. A text can also be compared, while a NaN never
  // equals itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const common::Error move = errors::NewCommandError("Move out of range");
  struct Case {
    const char* name;
    common::Error in;
    Value id;
    List arguments;
  };
  // A format is looked up as written first, then by its shape with the placeholders compared in
  // order. "Number %d does not fit in %d bits" is no entry as written, but has the shape of entry
  // 377, where "%d" may stand for "{}" both times, giving 377 with 300 and 8. An error that
  // matches nothing hands over to its cause. If the chain runs out, the result is 0 with the
  // outermost message as one argument, not the values it was formatted from.
  const std::vector<Case> cases = {
      {"values become the arguments", errors::NewConfigError("Must specify %s on mcu '%s'", "pin", "mcu"), Value(344),
       {"pin", "mcu"}},
      {"numbers stay numbers", errors::NewCommandError("%s temperature %.1f outside range of %.1f:%.1f", "extruder",
                                                      312.5, 0, 300.0),
       Value(14), {"extruder", 312.5, 0, 300.0}},
      {"non-finite values are rendered", errors::NewCommandError("Coefficient 3 is expected to be 1.0 but was %f", nan),
       Value(100), {"nan"}},
      // A cause kept with %w prints like %s, which is how the catalogue lists it.
      {"format with a kept cause", common::Errorf(errors::kCommandError, "Error during homing move: %w", move),
       Value(129), {"Move out of range"}},
      {"uncatalogued wrapper around a catalogued error", common::Errorf("reading probe: %w", move), Value(328), {}},
      {"uncatalogued wrapper around a formatted error",
       common::Errorf("loading: %w", errors::NewConfigError("Unknown pin chip name '%s'", "foo")),
       Value(595), {"foo"}},
      {"reclassified kind keeps the entry", errors::NewConfigError("Glyph %s incorrect lines", "A").AsKind(
                                                errors::kCommandError),
       Value(192), {"A"}},
      {"literal percent sign in a fixed text",
       errors::NewCommandError("ERROR: Tare and Calibration readings are less than 1%% different!\nUse more force when "
                               "calibrating or a higher sensor gain."),
       Value(121), {}},
      {"fixed text built by hand", common::Error(errors::kMCUError, "Timer too close"),
       Value(511), {}},
      {"nothing catalogued", common::Errorf("reading %s: %w", "x.cfg", common::Error("no such file")), Value(0),
       {"reading x.cfg: no such file"}},
      {"the unknown format is an entry too", errors::NewCommandError("Unknown error: %s", "boom"), Value(0), {"boom"}},
      // The formatter writes "%d" for the catalogue's "%i" and "%v" for its "{}".
      {"%d for %i", errors::NewCommandError("Sensor reported %d errors while sampling", 3), Value(471), {3}},
      {"%v for {}",
       errors::NewCommandError("bed level exceeds configured limits (%vmm)! Adjust screws and restart print.", 0.25),
       Value(629), {0.25}},
      {"%d for {}", errors::NewCommandError("Number %d does not fit in %d bits", 300, 8), Value(377), {300, 8}},
      {"%d and %v for {0} and {1}", errors::NewCommandError("need 4 points, got %d - %v", 3, "[1, 2]"), Value(703),
       {3, "[1, 2]"}},
      // Other verbs print other texts and stay what they are.
      {"%d is not %s", errors::NewCommandError("Error on '%s': %s must have minimum of %d", "X", "REG", 0), Value(0),
       {"Error on 'X': REG must have minimum of 0"}},
  };
  for (const auto& c : cases) {
    ExpectClassification(ClassifyError(c.in), c.id, c.arguments, c.name);
    // The same error wrapped in a Value takes the other overload, which must forward it with the
    // same result.
    ExpectClassification(ClassifyError(Value(c.in)), c.id, c.arguments, std::string(c.name) + " (as a value)");
  }
}

// Catalogue entries that are one instance of a more general entry: raised from the
// general format with the values that make the exact text, they are the exact entry.
TEST(ClassifyErrorTest, AnExactEntryComesBeforeTheGeneralFormItIsAnInstanceOf) {
  // `exact` and `general` are catalogue positions; `args` are the values that turn the general
  // format into the exact text.
  struct Case {
    int exact;
    int general;
    std::vector<common::FmtArg> args;
  };
  // Entry 643 is listed twice because two general forms can produce it. Its text ends in a line
  // feed, which comes from the format "%s\n%s" with an empty second value for entry 4, and from
  // the argument itself for entry 833.
  const std::vector<Case> cases = {
      {324, 323, {"breathe_time"}},
      {2, 4,
       {"\nIf the probe did not move far enough to trigger, then\nconsider reducing the Z axis minimum position so the "
        "probe\ncan travel further (the Z minimum position can be negative).",
        ""}},
      {38, 6, {"ADS1220"}},
      {41, 4,
       {"AXIS_TWIST_COMPENSATION for X axis requires\n                    calibrate_start_x, calibrate_end_x and "
        "calibrate_y\n                    to be defined",
        "                    "}},
      {42, 4,
       {"AXIS_TWIST_COMPENSATION for Y axis requires\n                    calibrate_start_y, calibrate_end_y and "
        "calibrate_x\n                    to be defined",
        "                    "}},
      {120, 4, {"ERROR: Sensor is saturated with too much load!", "Use less force to calibrate the load cell."}},
      {122, 4,
       {"ERROR: Tare and Calibration readings are the same!",
        "Check wiring and validate sensor with READ_LOAD_CELL command."}},
      {146, 144, {"TEMPERATURE_WAIT", "MINIMUM or MAXIMUM."}},
      {156, 4, {"Extrude below minimum temp", "See the 'min_extrude_temp' config option for details"}},
      {178, 11, {"Fan speed", "0", "1"}},
      {435, 4, {"Probed Table:", ""}},
      {480, 479, {"M112 command"}},
      {481, 479, {"kill button!"}},
      {482, 479, {"webhooks request"}},
      {613, 612, {"PROFILE"}},
      {634, 833, {"Error finding x control points"}},
      {635, 833, {"Error finding y control points"}},
      {638, 833, {"Slice distance is negative or greater than entire move length"}},
      {643, 4, {"bed_mesh: incorrect number of points sampled on X", ""}},
      {643, 833, {"incorrect number of points sampled on X\n"}},
      {644, 833, {"invalid min/max points"}},
      {649, 833, {"min/max points too close together"}},
      {650, 833, {"probe_count must be odd for round beds"}},
      {665, 11, {"each source line number", "1", "4294967295"}},
      {693, 11, {"line_number", "1", "4294967295"}},
      {695, 11, {"mcp4451 address", "44", "47"}},
      {766, 833, {"deferred probing requires the probe z steppers to match the toolhead Z rail"}},
      {768, 833, {"failed to generate deferred retract"}},
      {769, 833, {"failed to generate deferred z move"}},
      {770, 833, {"no deferred travel group matches the travel steppers"}},
      {783, 833, {"the descend chained to the previous travel group did not start (deferred chain stuck)"}},
      {784, 833, {"descend did not start after a pre-triggered retry"}},
      {785, 833, {"pre-triggered descend without saved parameters"}},
      {787, 833, {"tare after a pre-triggered descend did not complete"}},
      {788, 833, {"deferred descend without a tare"}},
  };
  const auto entries = Catalogue();
  for (const auto& c : cases) {
    const common::Error err = common::ErrorfArgs(errors::kCommandError, entries[c.general], c.args);
    // Checks the case before the classifier: if the filled-in format is not the exact entry's
    // text, the expectation below would be meaningless.
    ASSERT_EQ(err.Message(), entries[c.exact]) << "the case does not make entry " << c.exact;
    const std::string name = common::Sprintf("%d from %d", c.exact, c.general);
    // Both lookups would succeed here, so their order decides. For the first case the finished
    // message is found at 324 and the arguments are dropped; trying the format first would give
    // 323 with "breathe_time".
    ExpectClassification(ClassifyError(err), Value(c.exact), {}, name);
    // The wrapped message is no entry, so the search moves to the cause, where the exact text must
    // again be tried before the format.
    ExpectClassification(ClassifyError(common::Errorf("while probing: %w", err)), Value(c.exact), {},
                         name + " (wrapped)");
  }
  // Other values of the general form keep it, with their arguments.
  ExpectClassification(ClassifyError(errors::NewCommandError("Missing Argument [%s]", "breathe_start")), Value(323),
                       {"breathe_start"}, "another argument");
  // The counterpart of the table: "Shutdown due to MCU error" is no entry of its own, so the
  // format decides and the value stays as an argument.
  ExpectClassification(ClassifyError(errors::NewCommandError("Shutdown due to %s", "MCU error")), Value(479),
                       {"MCU error"}, "another reason");
  // A cause kept with %w whose text completes an exact entry.
  ExpectClassification(
      ClassifyError(common::Errorf("bed_mesh: %w", common::Error("invalid min/max points"))), Value(644), {},
      "a kept cause");
}

TEST(ClassifyErrorTest, InstallSetsTheRegistryHook) {
  // Emptied first, so that a hook set earlier cannot make the check below pass.
  printer::ClassifyErrorFn = nullptr;
  InstallClassifier();
  // Stops here if the hook is empty, because the next step calls it.
  ASSERT_TRUE(printer::ClassifyErrorFn);
  const Classification c = printer::ClassifyErrorFn(Value("Printer not ready"));
  EXPECT_EQ(c.id, Value(426));
  EXPECT_TRUE(c.arguments.empty());
  // The hook belongs to the whole process, so it is emptied again for whatever test runs next.
  printer::ClassifyErrorFn = nullptr;
}

// The classifier runs on the reactor and on the API connections' threads at once; the
// first use may build the lookup table.
TEST(ClassifyErrorTest, ConcurrentCallsAgree) {
  const common::Error err = errors::NewConfigError("Must specify %s on mcu '%s'", "pin", "mcu");
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts. The threads write to different elements
  // and the vector never grows, so no lock is needed. The -1 is no valid position and would show
  // up as a failure if a slot were not filled.
  std::vector<int> ids(8, -1);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference, which holds because the threads are joined before those
    // variables go out of scope.
    threads.emplace_back([&, t] {
      int id = -1;
      for (int i = 0; i < 200; ++i) {
        // Even threads classify one shared error by its format and odd ones a text, so both
        // overloads read the lookup table at the same time.
        Classification c = t % 2 == 0 ? ClassifyError(err) : ClassifyError(Value("Printer not ready"));
        id = static_cast<int>(c.id.AsInt());
      }
      ids[t] = id;
    });
  }
  // Joining comes before the slots are read: it ends the threads' use of the local variables and
  // makes their writes visible here.
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < ids.size(); ++t) EXPECT_EQ(ids[t], t % 2 == 0 ? 344 : 426) << t;
}

}  // namespace
}  // namespace zelto::extras::dravik3d
