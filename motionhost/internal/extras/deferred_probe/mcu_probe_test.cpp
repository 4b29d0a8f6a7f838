// The host side of the board's deferred probe engine against a fake board: a dictionary
// the test chooses, every command and query recorded as "name field=value ..." text,
// and queries answered from a latched state the test scripts. The Z steppers are real
// steppers of real (file-output) boards; the engine itself runs on a reactor with a
// virtual clock, so waits and slices cost no real time and are exact.
#include "motionhost/internal/extras/deferred_probe/mcu_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/json.h"

#include "common/format.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/extras/trigger_analog/testing/capture_log.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::deferred_probe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests edit the fake dictionary by position in this list, so the order matters: entry 0 is
// the engine's configuration command and entry 2 the long form of the tare command. Inserting a
// line above either would make a test remove a different command than it means to.
const std::vector<std::string> kCommands = {
    "config_deferred_probe oid=%c z_count=%c ta_oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c",
    "deferred_probe_add_z oid=%c index=%c stepper_oid=%c",
    "deferred_probe_set_tare oid=%c sample_count=%u settle_us=%u spread_limit=%hu retries=%c",
    "deferred_probe_set_repeat oid=%c taps_per_point=%c tolerance=%hu max_repeats=%c",
    "deferred_probe_next_begin oid=%c final=%c repeatable=%c",
    "deferred_probe_next_z_travel oid=%c index=%c dir=%c",
    "deferred_probe_next_z_travel_move oid=%c index=%c interval=%u count=%hu add=%hi",
    "deferred_probe_next_z_descend oid=%c index=%c dir=%c",
    "deferred_probe_next_z_descend_move oid=%c index=%c interval=%u count=%hu add=%hi",
    "deferred_probe_next_extra oid=%c index=%c stepper_oid=%c dir=%c",
    "deferred_probe_next_extra_move oid=%c index=%c interval=%u count=%hu add=%hi",
    "deferred_probe_next_expire oid=%c ticks=%u",
    "deferred_probe_next_commit oid=%c",
    "deferred_probe_next_discard oid=%c",
    "deferred_probe_start oid=%c",
    "deferred_probe_cancel oid=%c",
    "deferred_probe_query oid=%c",
    "deferred_probe_latch oid=%c",
    "deferred_probe_contact_pos oid=%c index=%c",
};
// Addressed by index as well: 0 is the state answer, 1 the latched state, 7 the tare report and 8
// the tare retry. The latched entry is one string spread over three literals that the language
// joins, so it counts once. Taking entry 1 out of a board's dictionary turns off recovery from the
// latched state for that board.
const std::vector<std::string> kResponses = {
    "deferred_probe_state oid=%c state=%c phase=%c done=%c total=%c",
    "deferred_probe_latched oid=%c state=%c phase=%c done=%c total=%c contact_count=%hu contact_clock=%u "
    "contact_reason=%c contact_repeat=%c error_count=%hu error_reason=%c error_clock=%u pre_count=%hu "
    "pre_clock=%u done_count=%hu done_clock=%u",
    "deferred_probe_contact_state oid=%c index=%c pos=%i",
    "deferred_probe_contact oid=%c clock=%u reason=%c index=%c pos=%i repeat=%c",
    "deferred_probe_pre_trigger oid=%c clock=%u",
    "deferred_probe_error oid=%c clock=%u reason=%c",
    "deferred_probe_done oid=%c",
    "deferred_probe_tare oid=%c clock=%u counts=%i spread=%u tries=%c",
    "deferred_probe_tare_retry oid=%c clock=%u spread=%u tries=%c",
};

// A format with no fields has no space; `find` then gives npos and `substr` returns the whole
// string.
std::string NameOf(std::string_view format) { return std::string(format.substr(0, format.find(' '))); }

// "name a=%c b=%u" with {1, 2} -> "name a=1 b=2".
std::string Line(const std::string& format, const std::vector<msgproto::Value>& args) {
  std::string out = NameOf(format);
  // `pos` stays on the space in front of a field. From there to the equals sign is `eq - pos`
  // characters, so the substring taken at `pos + 1` includes the "=" and the "%c" after it is
  // skipped by searching the next space from `eq`. An argument the caller left out shows as "?",
  // which makes a short argument list fail the text comparison; surplus arguments are not shown.
  std::size_t i = 0, pos = format.find(' ');
  while (pos != std::string::npos) {
    const std::size_t eq = format.find('=', pos);
    out += " " + format.substr(pos + 1, eq - pos) + (i < args.size() ? msgproto::RenderPlain(args[i]) : "?");
    ++i;
    pos = format.find(' ', eq);
  }
  return out;
}

// Stands in for the board link. The sets `commands` and `responses` are the dictionary, `config`
// collects configuration lines, and `sent` records commands and queries in one list, so a test can
// check the order between the two kinds. Handlers the engine registers are kept by report name,
// and `Report` plays the board by calling them directly.
class FakeBoard final : public Board {
 public:
  explicit FakeBoard(const mcu::MCU* m)
      : commands(kCommands.begin(), kCommands.end()), responses(kResponses.begin(), kResponses.end()), mcu_(m) {}

  const mcu::MCU* Mcu() const override { return mcu_; }
  void RegisterConfigCallback(std::function<common::Status()> cb) override { callbacks.push_back(std::move(cb)); }
  // The match is on the full format text, not the name, so a command of the same name with other
  // fields counts as absent.
  bool HasCommand(std::string_view f) const override { return commands.contains(std::string(f)); }
  bool HasResponse(std::string_view f) const override { return responses.contains(std::string(f)); }
  // Objects are numbered from 0 and the engine is what asks for them here, which is why the
  // expected texts say "oid=0".
  int CreateOid() override { return next_oid++; }
  void AddConfigCmd(const std::string& cmd) override { config.push_back(cmd); }
  common::Result<std::shared_ptr<BoardCommand>> LookupCommand(std::string_view f) override {
    RETURN_IF_ERROR(Lookup(commands, f));
    return std::shared_ptr<BoardCommand>(std::make_shared<Cmd>(this, std::string(f)));
  }
  // The object id is ignored: answers are picked by the query's name and the arguments actually
  // sent.
  common::Result<std::shared_ptr<BoardQuery>> LookupQuery(std::string_view f, std::string_view r, int) override {
    RETURN_IF_ERROR(Lookup(commands, f));
    RETURN_IF_ERROR(Lookup(responses, r));
    return std::shared_ptr<BoardQuery>(std::make_shared<Query>(this, std::string(f)));
  }
  void RegisterResponse(std::function<void(const msgproto::Params&)> h, const std::string& f, int oid) override {
    // Keyed by name alone, so registering the same report a second time replaces the first
    // handler, while `report_oids` still grows by one entry per registration.
    reports[NameOf(f)] = std::move(h);
    report_oids.push_back(oid);
  }

  common::Status Configure() {
    // Runs the steps in registration order and returns the first failure, leaving later ones
    // unrun. With no callback registered, as when identification turned the engine down, the
    // result is Ok.
    for (auto& cb : callbacks) RETURN_IF_ERROR(cb());
    return common::Ok();
  }
  void Report(const std::string& name, msgproto::Params p) {
    // The handler runs on the thread that calls this, so a test chooses between the reactor and a
    // separate receive thread by where it calls `Report`. An unknown name fails the test before
    // the lookup below could insert an empty function and call it.
    ASSERT_TRUE(reports.contains(name)) << name;
    reports[name](p);
  }
  // Hands over the recorded lines and leaves the list empty, so an expectation on the result
  // covers just what went out since the previous call.
  std::vector<std::string> Take() { return std::exchange(sent, {}); }
  // Unlike `Take`, this leaves the record in place. Tests that count repeatedly call `Take` in
  // between, otherwise earlier lines would be counted again.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& s : sent) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::set<std::string> commands, responses;
  std::vector<std::function<common::Status()>> callbacks;
  std::vector<std::string> config, sent;
  std::map<std::string, std::function<void(const msgproto::Params&)>> reports;
  std::vector<int> report_oids;
  int next_oid = 0;
  // The board's answers to the latch and contact-position queries.
  msgproto::Params latched;
  std::map<int, std::int32_t> contact_pos;
  // Stays in force until the test clears it, whereas `contact_pos_failures` is used up by one per
  // failed position query.
  bool latch_fails = false;
  int contact_pos_failures = 0;

 private:
  // Keeps a plain pointer to the board that created it; the board has to outlive the commands and
  // queries the engine holds, as far as they are still sent.
  struct Cmd final : BoardCommand {
    Cmd(FakeBoard* b, std::string f) : board(b), format(std::move(f)) {}
    void Send(const std::vector<msgproto::Value>& args) override { board->sent.push_back(Line(format, args)); }
    FakeBoard* board;
    std::string format;
  };
  struct Query final : BoardQuery {
    Query(FakeBoard* b, std::string f) : board(b), format(std::move(f)) {}
    common::Result<msgproto::Params> Send(const std::vector<msgproto::Value>& args) override {
      // Recorded before the answer is worked out, so a query that fails also appears in `sent`.
      // The retry test depends on that when it counts position queries.
      board->sent.push_back(Line(format, args));
      return board->Answer(NameOf(format), args);
    }
    FakeBoard* board;
    std::string format;
  };
  static common::Status Lookup(const std::set<std::string>& dict, std::string_view f) {
    if (dict.contains(std::string(f))) return common::Ok();
    // Reached when the exact format is not in the dictionary. A command or response of the same
    // name gives the mismatch text with both formats, and no such name gives the unknown text.
    // Responses go through here too, so an absent response is also reported as "Unknown command".
    for (const auto& d : dict) {
      if (NameOf(d) == NameOf(f)) {
        return common::Fail(common::Errorf(kError, "Command format mismatch: %s vs %s", std::string(f), d));
      }
    }
    return common::Fail(common::Errorf(kError, "Unknown command: %s", NameOf(f)));
  }
  common::Result<msgproto::Params> Answer(const std::string& name, const std::vector<msgproto::Value>& args) {
    const auto timeout = [&] { return common::Fail(common::Errorf(kError, "Timeout on wait for '%s' response", name)); };
    // A fixed answer: state 2, phase 1, 0 of 3 done. It carries a text field "#name" on purpose of
    // shape, since the engine's `Query` returns integers and has to leave that field out.
    if (name == "deferred_probe_query") {
      return msgproto::Params{{"#name", msgproto::Value("deferred_probe_state")}, {"oid", args[0]},
                              {"state", msgproto::Value(std::uint8_t{2})}, {"phase", msgproto::Value(std::uint8_t{1})},
                              {"done", msgproto::Value(std::uint8_t{0})}, {"total", msgproto::Value(std::uint8_t{3})}};
    }
    if (name == "deferred_probe_latch") {
      if (latch_fails) return timeout();
      return latched;
    }
    // What is left after the two names above is the contact position query, whose arguments are
    // the object id and then the Z index. An index the test did not script answers 0, because the
    // map lookup creates it.
    if (contact_pos_failures > 0) {
      --contact_pos_failures;
      return timeout();
    }
    std::int64_t index = 0;
    msgproto::IntegerValue(args[1], &index);
    return msgproto::Params{{"index", args[1]}, {"pos", msgproto::Value(contact_pos[static_cast<int>(index)])}};
  }
  // The identity the engine compares with the board of the Z steppers. It is borrowed from the
  // fixture's printer, which is why the fixture drops the fake board before tearing that printer
  // down.
  const mcu::MCU* mcu_;
};

// A tool head that only offers its kinematics, over a list of steppers.
class ListKinematics final : public kinematics::Kinematics {
 public:
  explicit ListKinematics(std::vector<kinematics::StepperPtr> s) : steppers(std::move(s)) {}
  std::vector<double> CalcPosition(const std::map<std::string, double>&) override { return {0., 0., 0.}; }
  common::Status CheckMove(kinematics::Move&) override { return common::Ok(); }
  void ClearHomingState(std::string_view) override {}
  value::Map GetStatus(double) override { return {}; }
  std::vector<kinematics::StepperPtr> GetSteppers() override { return steppers; }
  common::Status Home(kinematics::HomingState&, bool) override { return common::Ok(); }
  void SetPosition(const gcode::Coord&, std::string_view) override {}
  std::vector<kinematics::StepperPtr> steppers;
};

// Offers both the printer object base and the tool head interface. The "wrong tool head" case
// registers a bare `PrinterObject` under the same name, which has the first but not the second.
class FakeToolhead final : public configfile::PrinterObject, public stepper_enable::ToolheadInterface {
 public:
  explicit FakeToolhead(std::shared_ptr<kinematics::Kinematics> k) : kin(std::move(k)) {}
  common::Status Dwell(double) override { return common::Ok(); }
  void FlushStepGeneration() override {}
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return kin; }
  double GetLastMoveTime() override { return 0; }
  std::shared_ptr<kinematics::Kinematics> kin;
};

// One report covers one Z stepper. The engine gathers reports with the same clock and makes a
// contact event when it has a position for each Z stepper, so with two steppers a test needs two
// of these with equal `clock`.
msgproto::Params Contact(std::uint32_t clock, int index, std::int32_t pos, int reason = ReasonEndstopHit,
                         int repeat = 0) {
  return {{"clock", msgproto::Value(clock)},
          {"index", msgproto::Value(static_cast<std::uint8_t>(index))},
          {"pos", msgproto::Value(pos)},
          {"reason", msgproto::Value(static_cast<std::uint8_t>(reason))},
          {"repeat", msgproto::Value(static_cast<std::uint8_t>(repeat))}};
}
// Serves both error and pre-trigger reports. The pre-trigger format has no reason field, and the
// engine's event shows reason 0 even when one is given here.
msgproto::Params Clocked(std::uint32_t clock, int reason = 0) {
  return {{"clock", msgproto::Value(clock)}, {"reason", msgproto::Value(static_cast<std::uint8_t>(reason))}};
}
msgproto::Params Tare(std::optional<std::int32_t> counts, std::uint32_t spread, int tries) {
  msgproto::Params p{{"clock", msgproto::Value(std::uint32_t{1})},
                     {"spread", msgproto::Value(spread)},
                     {"tries", msgproto::Value(static_cast<std::uint8_t>(tries))}};
  // Without `counts` the field is left out altogether, matching the retry report's format, which
  // has none. The engine then shows the value as None.
  if (counts) p["counts"] = msgproto::Value(*counts);
  return p;
}
// The board's latched state, with a running count and last clock for each kind of report. Recovery
// works on the counts: a value that differs from the one last seen means a report was sent that
// may not have arrived. The reason and repeat fields are fixed (contact 1 and 1, error 7), so a
// recovered error can be told apart from the ones tests report with other reasons.
msgproto::Params Latched(int contact_count, std::uint32_t contact_clock, int error_count = 0,
                         std::uint32_t error_clock = 0, int pre_count = 0, std::uint32_t pre_clock = 0,
                         int done_count = 0) {
  auto u16 = [](int v) { return msgproto::Value(static_cast<std::uint16_t>(v)); };
  return {{"contact_count", u16(contact_count)}, {"contact_clock", msgproto::Value(contact_clock)},
          {"contact_reason", msgproto::Value(std::uint8_t{1})}, {"contact_repeat", msgproto::Value(std::uint8_t{1})},
          {"error_count", u16(error_count)},     {"error_clock", msgproto::Value(error_clock)},
          {"error_reason", msgproto::Value(std::uint8_t{7})},   {"pre_count", u16(pre_count)},
          {"pre_clock", msgproto::Value(pre_clock)},            {"done_count", u16(done_count)},
          {"done_clock", msgproto::Value(std::uint32_t{0})}};
}

// One line per event lets a test compare kind, reason, clock, repeat, positions and tare in a
// single string. A wait that ended with no event becomes "none", which differs from the "error:
// ..." text of a failed wait.
std::string Describe(const std::optional<Event>& ev) {
  if (!ev) return "none";
  std::string out = common::Sprintf("%s reason=%d clock=%d repeat=%d", ev->Kind, ev->Reason, ev->Clock, ev->Repeat);
  for (const auto& [i, p] : ev->Positions) out += common::Sprintf(" z%d=%d", i, p);
  if (ev->Tare) out += " tare=" + FormatTareReports({*ev->Tare});
  return out;
}

// Arbitrary but distinct ids, so that the configuration line "ta_oid=7 trsync_oid=8" would show
// the two being swapped.
constexpr int kTaOid = 7;
constexpr int kTrsyncOid = 8;

// Two printers are in play. The base fixture's printer owns the real boards and steppers, while
// `printer_calc_` runs on a virtual clock and carries the tool head and the events for the engine.
// The engine gets its steppers through the fake kinematics, so the two printers share nothing but
// those steppers and the main board's pointer.
class DeferredProbeTest : public stepper::testing::StepperFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<trigger_analog::testing::CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kDebug);
  }
  void TearDown() override {
    // The engine and the fake board refer to steppers and a board owned by the base fixture, so
    // they go first. The log output is a process-wide setting and is put back for tests that run
    // later.
    Reset();
    logging::SetOutput(nullptr);
    logging::SetLevel(logging::kInfo);
    StepperFixture::TearDown();
  }
  void Reset() {
    // The order follows who points at whom: the engine refers to the printer, and the printer was
    // built with a raw pointer to the reactor. The reactor is finalised and freed last.
    engine_.reset();
    board_.reset();
    printer_calc_.reset();
    // Null on the first call of a test, when `Make` resets before anything has been built.
    if (reactor_calc_) reactor_calc_->Finalize();
    reactor_calc_.reset();
  }

  // Steppers: one X on the main board, `z_main` Z steppers on it and `z_aux` on the
  // second board.
  std::vector<kinematics::StepperPtr> BuildSteppers(int z_main, int z_aux) {
    std::string sections = "[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n";
    // The X stepper always comes first, so in the returned list index 0 is X and the Z steppers
    // follow from index 1. Expectations such as `steppers_[1]` for Z slot 0 rely on this.
    std::vector<std::pair<std::string, char>> names{{"stepper_x", 'x'}};
    // Steppers below `z_main` get plain pin names and the rest the "aux:" prefix. With one of
    // each, `stepper_z` is on PB0 and PC0 of the main board and `stepper_z1` on aux:PB1 and
    // aux:PC1. The index is part of the pin names, so no two Z steppers share a pin.
    for (int i = 0; i < z_main + z_aux; ++i) {
      const std::string name = i == 0 ? "stepper_z" : common::Sprintf("stepper_z%d", i);
      const std::string chip = i < z_main ? "" : "aux:";
      sections += common::Sprintf("[%s]\nstep_pin: %sPB%d\ndir_pin: %sPC%d\nmicrosteps: 16\nrotation_distance: 8\n",
                                  name, chip, i, chip, i);
      names.emplace_back(name, 'z');
    }
    if (!Build(sections)) return {};
    std::vector<kinematics::StepperPtr> out;
    for (const auto& [name, axis] : names) {
      auto s = stepper::PrinterStepper(Section(name));
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      if (!s) return {};
      const char a = axis;
      (*s)->SetupItersolve([a] { return chelper::CartesianStepperAlloc(a); });
      out.push_back(*s);
    }
    return out;
  }

  // What the printer holds under "toolhead" when identification looks for it: nothing, an object
  // without the tool head interface, or a usable fake.
  enum class Head { kNone, kWrongType, kKinematics };
  // The engine on a fresh printer with a virtual clock, identified and configured.
  common::Status Make(int z_main, int z_aux = 0, Head head = Head::kKinematics,
                      const std::function<void(FakeBoard&)>& dictionary = nullptr) {
    // Tests call `Make` several times in a loop, so the previous engine goes before the fixture it
    // refers to is torn down and rebuilt.
    Reset();
    StepperFixture::TearDown();
    steppers_ = BuildSteppers(z_main, z_aux);
    reactor_calc_ = reactor::Reactor::NewTimeCalculator();
    printer_calc_ = std::make_unique<printer::Printer>(reactor_calc_.get(), nullptr, std::make_shared<value::Map>());
    // The main board is the trigger's board in these tests, so a Z stepper built on the second
    // board is what makes the engine refuse to run.
    board_ = std::make_shared<FakeBoard>(Object<mcu::MCU>("mcu").get());
    // Applied before identification and configuration, the two steps in which the engine consults
    // the dictionary; a change made after them would come too late for the lookups.
    if (dictionary) dictionary(*board_);
    // The engine is created before the tool head is added. That works because construction sends
    // nothing and the tool head is looked up only when the identify event comes.
    engine_ = MCUDeferredProbe::New(*printer_calc_, board_, kTaOid, kTrsyncOid);
    if (head == Head::kWrongType) {
      EXPECT_TRUE(printer_calc_->AddObject("toolhead", std::make_shared<configfile::PrinterObject>()).has_value());
    } else if (head == Head::kKinematics) {
      auto th = std::make_shared<FakeToolhead>(std::make_shared<ListKinematics>(steppers_));
      EXPECT_TRUE(printer_calc_->AddObject("toolhead", th).has_value());
    }
    // Sent twice to show that a repeated identification does not register a second configuration
    // step. The event's result is ignored, as tests read the outcome from `Reason()`.
    for (int i = 0; i < 2; ++i) (void)printer_calc_->SendEvent("zelto:mcu_identify");
    // The result of `Make` is therefore the result of the engine's configuration step. A refused
    // engine still gives Ok, and an absent required command gives the lookup error.
    return board_->Configure();
  }

  // Runs `fn` as a reactor callback, where waits may suspend.
  void RunTask(const std::function<void()>& fn) {
    // Capturing by reference is fine because `Run` below does not return until `End` has been
    // called from this same callback, so `fn` outlives its use.
    reactor_calc_->RegisterCallback([&](double) {
      fn();
      reactor_calc_->End();
      return value::Value();
    });
    auto st = reactor_calc_->Run();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // One WaitEvent inside the reactor.
  common::Result<std::optional<Event>> Wait(double timeout, const std::function<bool()>& abort = nullptr,
                                            double slice = 0.25) {
    // A placeholder, since the result type needs a value before the task has run; the assignment
    // inside the task replaces it with an event, with no event, or with an error.
    common::Result<std::optional<Event>> out = std::optional<Event>();
    RunTask([&] { out = engine_->WaitEvent(timeout, abort, slice); });
    return out;
  }
  std::string WaitText(double timeout) {
    auto r = Wait(timeout);
    return r ? Describe(*r) : "error: " + r.error().Message();
  }
  // Runs `fn` on the reactor at virtual time `at`.
  void At(double at, std::function<void()> fn) {
    // The timer is only queued here and fires when the reactor next runs, normally during the
    // `Wait` that follows. Returning `kNever` makes it a single shot.
    reactor_calc_->RegisterTimer(
        [fn = std::move(fn)](double) {
          fn();
          return reactor::kNever;
        },
        at);
  }
  double Now() const { return reactor_calc_->Monotonic(); }

  std::shared_ptr<trigger_analog::testing::CaptureLog> log_;
  std::vector<kinematics::StepperPtr> steppers_;
  std::unique_ptr<reactor::Reactor> reactor_calc_;
  std::unique_ptr<printer::Printer> printer_calc_;
  std::shared_ptr<FakeBoard> board_;
  std::shared_ptr<MCUDeferredProbe> engine_;
};

TEST_F(DeferredProbeTest, IdentificationDecidesWhetherTheEngineCanRun) {
  // Removes the configuration command, which is enough for the engine to report that the firmware
  // lacks it, although the rest of the dictionary is still there.
  const auto no_engine = [](FakeBoard& b) { b.commands.erase(kCommands[0]); };
  struct Case {
    const char* name;
    int z_main, z_aux;
    Head head;
    std::function<void(FakeBoard&)> dictionary;
    std::string reason;
    std::size_t z_count;
  };
  // The X stepper is on the tool head in the rows with kinematics and must not count as Z, which
  // the row with no Z stepper shows. `z_count` follows how far identification got: the rows that
  // fail after the steppers were collected still list them, as five and two.
  const Case cases[] = {
      {"no tool head", 2, 0, Head::kNone, nullptr, "the printer has not been identified yet", 0},
      {"wrong tool head", 2, 0, Head::kWrongType, nullptr, "the toolhead object has wrong type", 0},
      {"no Z stepper", 0, 0, Head::kKinematics, nullptr, "the toolhead does not expose any Z steppers", 0},
      {"five Z steppers", 5, 0, Head::kKinematics, nullptr,
       "the toolhead has 5 Z steppers, the deferred probe engine supports at most 4", 5},
      {"Z on another board", 1, 1, Head::kKinematics, nullptr, "the Z steppers and the probe are on different MCUs",
       2},
      {"firmware without the engine", 2, 0, Head::kKinematics, no_engine,
       "the firmware does not support the deferred probe engine", 2},
      {"usable", 2, 0, Head::kKinematics, nullptr, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Make(c.z_main, c.z_aux, c.head, c.dictionary).has_value());
    EXPECT_EQ(engine_->Reason(), c.reason);
    EXPECT_EQ(engine_->Available(), c.reason.empty());
    EXPECT_EQ(engine_->ZSteppers().size(), c.z_count);
    // Only a usable set of Z steppers asks the board for its configuration step.
    const bool configured = c.reason.empty() || c.dictionary;
    // The firmware row registers a configuration step like the usable one, and that step then adds
    // no command and returns Ok. The rows rejected for their tool head or steppers never get as
    // far as registering.
    EXPECT_EQ(board_->callbacks.size(), configured ? 1u : 0u) << "identification runs once";
    if (!c.reason.empty()) {
      // A refused engine has to be harmless to a caller that does not check `Available()` first:
      // commands are dropped and `Query` succeeds with an empty map instead of failing.
      EXPECT_THAT(board_->config, IsEmpty());
      // Nothing goes out, and the state query answers with nothing.
      engine_->NextBegin(false, false);
      engine_->SetRepeat(3, 10, 2);
      engine_->Start();
      auto q = engine_->Query();
      ASSERT_TRUE(q.has_value());
      EXPECT_THAT(*q, IsEmpty());
      EXPECT_THAT(board_->sent, IsEmpty());
    }
  }
  // The log is shared by the whole test, so this covers all the rows together: one line in total,
  // although `Make` sends the identify event twice per row.
  EXPECT_EQ(log_->Count("deferred_probe: "), 1) << "the missing tool head is logged\n" << log_->Text();

  // The usable engine: its firmware object with one Z slot per stepper, in order.
  EXPECT_THAT(board_->config,
              ElementsAre("config_deferred_probe oid=0 z_count=2 ta_oid=7 trsync_oid=8 trigger_reason=1 error_reason=5",
                          common::Sprintf("deferred_probe_add_z oid=0 index=0 stepper_oid=%d", steppers_[1]->GetOid()),
                          common::Sprintf("deferred_probe_add_z oid=0 index=1 stepper_oid=%d", steppers_[2]->GetOid())));
  // Slot order is the order in which the kinematics lists the Z steppers. Slot 0 is
  // `steppers_[1]`, because X takes the first place in the list.
  EXPECT_EQ(engine_->ZSteppers(), (std::vector<Stepper>{steppers_[1], steppers_[2]}));
  // Contact, pre-trigger, error, done, tare and tare retry, registered under the engine's object
  // id 0.
  EXPECT_EQ(board_->reports.size(), 6u);
  EXPECT_THAT(board_->report_oids, ::testing::Each(0));
  auto q = engine_->Query();
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  // The text field "#name" of the answer is gone and the integer fields remain.
  EXPECT_EQ(*q, (std::map<std::string, std::int64_t>{{"done", 0}, {"oid", 0}, {"phase", 1}, {"state", 2}, {"total", 3}}));
}

// Separates what the engine can do without from what it needs. A required command that is absent
// or has another format makes the configuration step fail with the lookup's message; optional
// parts only switch off the feature that uses them.
TEST_F(DeferredProbeTest, TheDictionaryDecidesTheOptionalPartsAndMissingRequiredOnesFail) {
  struct Case {
    const char* name;
    std::function<void(FakeBoard&)> dictionary;
    std::string error;
  };
  // None of these rows removes the configuration command, so the engine goes ahead and fails at
  // the lookup. The tare command is accepted in a long or a short form, and the last row leaves
  // the dictionary with neither.
  const Case cases[] = {
      {"no start", [](FakeBoard& b) { b.commands.erase("deferred_probe_start oid=%c"); },
       "Unknown command: deferred_probe_start"},
      {"another state format",
       [](FakeBoard& b) {
         b.responses.erase(kResponses[0]);
         b.responses.insert("deferred_probe_state oid=%c state=%c");
       },
       "Command format mismatch: deferred_probe_state oid=%c state=%c phase=%c done=%c total=%c vs "
       "deferred_probe_state oid=%c state=%c"},
      {"no tare at all",
       [](FakeBoard& b) { b.commands.erase(kCommands[2]); }, "Unknown command: deferred_probe_set_tare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Make(1, 0, Head::kKinematics, c.dictionary);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }

  const std::string warning =
      "deferred_probe: the firmware does not implement the tare policy (settle time / window spread gate), "
      "reflash the mcu to get it";
  // The log carries over from the rows above, so the check below compares with this count instead
  // of expecting exactly one line.
  const int warned = log_->Count(warning);
  // An old firmware: short tare form, no discard, no latched state, no tare reports.
  ASSERT_TRUE(Make(1, 0, Head::kKinematics, [](FakeBoard& b) {
                b.commands.erase(kCommands[2]);
                b.commands.insert("deferred_probe_set_tare oid=%c sample_count=%u");
                b.commands.erase("deferred_probe_next_discard oid=%c");
                b.responses.erase(kResponses[1]);
                b.responses.erase(kResponses[7]);
                b.responses.erase(kResponses[8]);
              }).has_value());
  EXPECT_TRUE(engine_->Available());
  EXPECT_EQ(log_->Count(warning), warned + 1);
  // The usual six minus the two tare reports that were taken out of the dictionary.
  EXPECT_EQ(board_->reports.size(), 4u) << "no tare reports registered";
  // With the short form just the sample count goes out; the settle time, spread limit and retries
  // have no field to travel in.
  engine_->SetTare(10, 0.5, 20, 3);
  engine_->NextDiscard();
  engine_->Start();
  // A time-out of 0 would poll the latched state once if the board offered it. Here the wait
  // returns no event and sends nothing, which the next expectation confirms.
  RunTask([&] { EXPECT_FALSE(engine_->WaitEvent(0, nullptr, 0).value().has_value()); });
  EXPECT_THAT(board_->Take(), ElementsAre("deferred_probe_set_tare oid=0 sample_count=10", "deferred_probe_start oid=0"))
      << "no discard and no latch queries";
}

// Checks the arithmetic between the caller's units and the board's field widths. The tolerance and
// spread fields are 16 bits wide and the repeat and retry fields 8 bits, so larger values are held
// at 65535 and 255 instead of wrapping round.
TEST_F(DeferredProbeTest, RepeatAndTarePoliciesAreEncodedForTheBoardsFields) {
  ASSERT_TRUE(Make(1).has_value());
  const struct {
    // Repeating needs at least two taps to compare and at least one allowed repeat. If either is
    // lacking, three zeros go out whatever the other values are: one tap with tolerance 10 and 3
    // repeats becomes 0, 0, 0. A tolerance of 0 alone does not turn it off.
    int taps, tolerance, max;
    std::string want;
  } repeats[] = {
      {1, 10, 3, "taps_per_point=0 tolerance=0 max_repeats=0"},
      {2, 0, 5, "taps_per_point=2 tolerance=0 max_repeats=5"},  // the taps must land on one step
      {2, 5, 0, "taps_per_point=0 tolerance=0 max_repeats=0"},
      {2, 5, 1, "taps_per_point=2 tolerance=5 max_repeats=1"},
      {3, 70000, 300, "taps_per_point=3 tolerance=65535 max_repeats=255"},
  };
  for (const auto& r : repeats) {
    engine_->SetRepeat(r.taps, r.tolerance, r.max);
    EXPECT_THAT(board_->Take(), ElementsAre("deferred_probe_set_repeat oid=0 " + r.want)) << r.taps;
  }
  const struct {
    // The settle time goes out in whole microseconds, rounded: 0.0000025 s is 2.5 and becomes 3,
    // where truncation would give 2, and 0.25 s becomes 250000. Negative values become 0, so -0.5
    // s means no settling and -1 retries means none.
    int samples;
    double settle;
    int spread, retries;
    std::string want;
  } tares[] = {
      {10, 0.0000025, -3, 400, "sample_count=10 settle_us=3 spread_limit=0 retries=255"},
      {8, -0.5, 70000, -1, "sample_count=8 settle_us=0 spread_limit=65535 retries=0"},
      {5, 0.25, 100, 2, "sample_count=5 settle_us=250000 spread_limit=100 retries=2"},
  };
  for (const auto& t : tares) {
    engine_->SetTare(t.samples, t.settle, t.spread, t.retries);
    EXPECT_THAT(board_->Take(), ElementsAre("deferred_probe_set_tare oid=0 " + t.want)) << t.settle;
  }
}

// A transition is built from separate messages, and since they are queued unscheduled the call
// order is the order the board sees: begin, the slots with their moves, expiry, then commit.
TEST_F(DeferredProbeTest, TransitionsGoOutInCallOrderWithinTheBoardsLimits) {
  ASSERT_TRUE(Make(2).has_value());
  // Values at the edges of the fields. The interval 4000000000 does not fit a signed 32-bit
  // number, 65535 is the largest count, and `add` is signed, so -2 has to come out as -2.
  const std::vector<Move> two{{1000, 3, -2}, {4000000000u, 65535, 7}};
  engine_->NextBegin(true, false);
  ASSERT_TRUE(engine_->NextZTravel(1, 1, two).has_value());
  // An empty move list is valid and sends the header alone.
  ASSERT_TRUE(engine_->NextZDescend(0, 0, {}).has_value());
  // Index 3 is the highest extra slot; 4 is refused below. The slot names its stepper by object id
  // in the header, unlike the Z slots, whose steppers were bound during configuration.
  ASSERT_TRUE(engine_->NextExtra(3, steppers_[0], 1, {{50, 1, 0}}).has_value());
  engine_->NextExpire(2147483647);
  engine_->NextCommit();
  engine_->NextDiscard();
  engine_->Cancel();
  EXPECT_THAT(board_->Take(),
              ElementsAre("deferred_probe_next_begin oid=0 final=1 repeatable=0",
                          "deferred_probe_next_z_travel oid=0 index=1 dir=1",
                          "deferred_probe_next_z_travel_move oid=0 index=1 interval=1000 count=3 add=-2",
                          "deferred_probe_next_z_travel_move oid=0 index=1 interval=4000000000 count=65535 add=7",
                          "deferred_probe_next_z_descend oid=0 index=0 dir=0",
                          common::Sprintf("deferred_probe_next_extra oid=0 index=3 stepper_oid=%d dir=1",
                                          steppers_[0]->GetOid()),
                          "deferred_probe_next_extra_move oid=0 index=3 interval=50 count=1 add=0",
                          "deferred_probe_next_expire oid=0 ticks=2147483647", "deferred_probe_next_commit oid=0",
                          "deferred_probe_next_discard oid=0", "deferred_probe_cancel oid=0"));

  // Bad slots send nothing at all.
  const struct {
    // The Z limit is the number of configured Z steppers, two here, so index 2 is already out of
    // range. The extra slots have a fixed limit of four that does not depend on the Z count.
    std::function<common::Status()> call;
    std::string error;
  } bad[] = {
      {[&] { return engine_->NextZTravel(2, 0, two); }, "invalid deferred z index 2"},
      {[&] { return engine_->NextZDescend(-1, 0, two); }, "invalid deferred z index -1"},
      {[&] { return engine_->NextExtra(4, steppers_[0], 0, two); }, "invalid deferred extra index 4"},
      {[&] { return engine_->NextExtra(-1, steppers_[0], 0, two); }, "invalid deferred extra index -1"},
  };
  for (const auto& b : bad) {
    auto st = b.call();
    ASSERT_FALSE(st.has_value()) << b.error;
    EXPECT_EQ(st.error().Message(), b.error);
    EXPECT_TRUE(st.error().Is(kError));
  }
  // The index is checked before the header is sent, so a refused call leaves the board's
  // transition as it was.
  EXPECT_THAT(board_->Take(), IsEmpty());

  // A list the board cannot hold: the header went out, none of its moves.
  const std::vector<Move> full(MaxDeferredMoves, Move{100, 1, 0});
  // One entry more than the board holds: 96 fit and this list has 97, the two numbers in the
  // expected message.
  std::vector<Move> over = full;
  over.push_back(Move{100, 1, 0});
  auto st = engine_->NextZDescend(1, 1, over);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "deferred move list has 97 entries (max 96)");
  EXPECT_THAT(board_->Take(), ElementsAre("deferred_probe_next_z_descend oid=0 index=1 dir=1"));
  // The same limit from the other side, with a list of exactly the maximum length.
  ASSERT_TRUE(engine_->NextExtra(0, steppers_[0], 0, full).has_value());
  // The header plus 96 moves.
  EXPECT_EQ(board_->Take().size(), 97u) << "a full list goes out whole";
}

// Feeds reports straight into the handlers and reads the events back, covering how halves of a
// contact are joined, how repeats of a report are dropped, and what clears the queue.
TEST_F(DeferredProbeTest, ReportsBecomeEvents) {
  ASSERT_TRUE(Make(2, 0, Head::kKinematics, [](FakeBoard& b) { b.responses.erase(kResponses[1]); }).has_value());
  // Besides sending the policy, `SetTare` empties the list of tare reports, as the second call
  // further down shows, so the list read later holds just the two reported here.
  engine_->SetTare(10, 0, 0, 0);
  // A retry is kept for `GetTareReports` but is not attached to an event. The successful tare
  // after it is attached to the next contact and then used up, which is why the contact at clock
  // 2000 has no tare text.
  board_->Report("deferred_probe_tare_retry", Tare(std::nullopt, 40, 1));
  board_->Report("deferred_probe_tare", Tare(1234, 12, 2));
  // The contact completes with the second report and takes its reason and repeat from that one, so
  // the event has reason 100 and repeat 1. The third report has the clock of a contact already
  // delivered and is dropped: z1 stays -60, not -70.
  board_->Report("deferred_probe_contact", Contact(1000, 0, -50, ReasonEndstopHit, 0));
  board_->Report("deferred_probe_contact", Contact(1000, 1, -60, DPReasonExpire, 1));
  board_->Report("deferred_probe_contact", Contact(1000, 1, -70));
  // The halves arrive as index 1, then index 0. Positions are filed by index, so the arrival order
  // does not matter.
  board_->Report("deferred_probe_contact", Contact(2000, 1, -80));
  board_->Report("deferred_probe_contact", Contact(2000, 0, -90));
  for (const char* name : {"deferred_probe_pre_trigger", "deferred_probe_error"}) {
    // The same clock twice counts as one report, for each of the two kinds.
    board_->Report(name, Clocked(3000, 9));
    board_->Report(name, Clocked(3000, 9));
  }
  const std::vector<std::string> want = {
      "contact reason=100 clock=1000 repeat=1 z0=-50 z1=-60 tare=[(1234, 12, 2)]",
      "contact reason=1 clock=2000 repeat=0 z0=-90 z1=-80",
      "pre_trigger reason=0 clock=3000 repeat=0",
      "error reason=9 clock=3000 repeat=0",
      "none",
  };
  // Events come out in the order they were queued, and the final "none" proves that the duplicates
  // left nothing behind.
  for (const auto& w : want) EXPECT_EQ(WaitText(1), w);
  EXPECT_EQ(FormatTareReports(engine_->GetTareReports()), "[(None, 40, 1), (1234, 12, 2)]");
  EXPECT_EQ(FormatTareReports({}), "[]");
  engine_->SetTare(10, 0, 0, 0);
  EXPECT_THAT(engine_->GetTareReports(), IsEmpty());

  // Done: once while it is the newest pending event, never while suppressed.
  board_->Report("deferred_probe_done", {});
  // Dropped, because a done is already the newest pending event.
  board_->Report("deferred_probe_done", {});
  engine_->SetSuppressDone(true);
  board_->Report("deferred_probe_pre_trigger", Clocked(4000));
  // The pre-trigger in front of this line is needed: the newest pending event is no longer a done,
  // so suppression is the one thing that can keep this report out. The same report after
  // suppression ends is queued.
  board_->Report("deferred_probe_done", {});
  engine_->SetSuppressDone(false);
  board_->Report("deferred_probe_done", {});
  for (const char* w : {"done reason=0 clock=0 repeat=0", "pre_trigger reason=0 clock=4000 repeat=0",
                        "done reason=0 clock=0 repeat=0", "none"}) {
    EXPECT_EQ(WaitText(0), w);
  }

  // Start and Cancel drop what is pending and the half contacts.
  board_->Report("deferred_probe_error", Clocked(5000, 1));
  board_->Report("deferred_probe_contact", Contact(6000, 0, 1));
  // Removes the pending error and the first half of the contact at clock 6000. The other half
  // arriving afterwards is then alone and cannot complete a contact.
  engine_->Start();
  board_->Report("deferred_probe_contact", Contact(6000, 1, 2));
  board_->Report("deferred_probe_done", {});
  engine_->Cancel();
  EXPECT_EQ(WaitText(0), "none");
}

// Timing of `WaitEvent` on the virtual clock. A wait is cut into slices, and at the end of each
// slice without a report the engine polls the board's latched state and asks the abort check.
TEST_F(DeferredProbeTest, WaitingSlicesAbortsAndWakes) {
  ASSERT_TRUE(Make(2).has_value());
  // Zero counts, so polls find nothing to recover and their number can be counted. `Start` reads
  // this state once as its baseline, and `Take` then removes that query from the record.
  board_->latched = Latched(0, 0);
  engine_->Start();
  board_->Take();

  // A report wakes the waiter at once, not at the end of the slice.
  At(0.6, [&] { board_->Report("deferred_probe_error", Clocked(10, 3)); });
  // With slices of 0.25 s the polls fall at 0.25 and 0.5. The report at 0.6 ends the third slice
  // early, so there is no third poll.
  EXPECT_EQ(WaitText(5), "error reason=3 clock=10 repeat=0");
  EXPECT_DOUBLE_EQ(Now(), 0.6);
  EXPECT_EQ(board_->Count("deferred_probe_latch"), 2) << "one poll per passed slice";
  board_->Take();

  // Nothing arrives: one poll per slice up to the time-out; timeout 0 polls once.
  const struct {
    double timeout, slice;
    int abort_after;  // abort check calls answering false first; -1 never aborts
    int polls;
    // Worked rows: a slice of 0 falls back to 0.25, giving 4 polls in 1 s. A slice of 0.4 polls at
    // 0.4, 0.8 and 1.0, the last slice being cut to the 0.2 s left. In the abort row the check
    // answers false at 0.5 and true at 1.0, and the poll of that second slice has still been made.
    double waited;
  } cases[] = {
      {1.0, 0.25, -1, 4, 1.0},
      {1.0, 0, -1, 4, 1.0},
      {1.0, 0.4, -1, 3, 1.0},
      {0, 0.25, -1, 1, 0},
      {10, 0.5, 1, 2, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::Sprintf("timeout %v slice %v", c.timeout, c.slice));
    int calls = 0;
    std::function<bool()> abort;
    // An empty function means that there is no abort check. The counter is captured by reference
    // and lives as long as the `Wait` in this round of the loop.
    if (c.abort_after >= 0) abort = [&] { return calls++ >= c.abort_after; };
    const double start = Now();
    auto r = Wait(c.timeout, abort, c.slice);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // The elapsed time is a difference of summed slices, hence a tolerance instead of an exact
    // comparison.
    EXPECT_NEAR(Now() - start, c.waited, 1e-9);
    EXPECT_EQ(board_->Count("deferred_probe_latch"), c.polls);
    board_->Take();
  }

  // A wait that ends drops the half contact it collected.
  At(Now() + 0.1, [&] { board_->Report("deferred_probe_contact", Contact(20, 0, 5)); });
  // The half at clock 20 was collected while waiting. If it were kept after the time-out, the
  // report on the next line would complete it and the following wait would return a contact.
  EXPECT_EQ(WaitText(0.5), "none");
  board_->Report("deferred_probe_contact", Contact(20, 1, 6));
  EXPECT_EQ(WaitText(0), "none");

  // One waiter at a time.
  std::string second;
  // Runs on the reactor while the outer wait is suspended. The second call is refused at once with
  // an error, and the first wait is not disturbed: it runs to its own time-out and returns none.
  At(Now() + 0.1, [&] {
    auto r = engine_->WaitEvent(1, nullptr, 0.25);
    second = r ? "no error" : r.error().Message();
  });
  EXPECT_EQ(WaitText(0.5), "none");
  EXPECT_EQ(second, "deferred probe already has a pending wait");

  // A shutdown wakes the waiter at once.
  const double start = Now();
  At(start + 0.3, [&] { printer_calc_->InvokeShutdown("test shutdown"); });
  // The slice of 10 s is far longer than the 0.3 s to the shutdown, so the wake-up cannot come
  // from a slice ending. The caller gets an error, which it can tell apart from a wait that merely
  // found nothing.
  auto r = Wait(20, nullptr, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the printer entered the shutdown state");
  EXPECT_NEAR(Now() - start, 0.3, 1e-9);
}

// Follows the latched counters through a run: `Start` takes them as seen, a poll compares them
// with the board's answer, and a count that moved is turned into the event whose report did not
// arrive.
TEST_F(DeferredProbeTest, PollingRecoversReportsThatNeverArrived) {
  ASSERT_TRUE(Make(2).has_value());
  // Before this run the board latched a contact, an error and a pre-trigger: they are
  // the baseline and never come back.
  board_->latched = Latched(3, 500, 1, 400, 2, 300, 5);
  engine_->Start();
  // The latch query has to go out before the start command. Read afterwards, the baseline could
  // already include a report of the new run, and a poll would never notice it.
  EXPECT_THAT(board_->Take(), ElementsAre("deferred_probe_latch oid=0", "deferred_probe_start oid=0"));
  // Reports carrying the baseline's clocks belong to the time before this run. They are dropped
  // even though both halves of the contact are there.
  board_->Report("deferred_probe_contact", Contact(500, 0, 1));
  board_->Report("deferred_probe_contact", Contact(500, 1, 1));
  board_->Report("deferred_probe_error", Clocked(400, 1));
  EXPECT_EQ(WaitText(0.5), "none");

  board_->Report("deferred_probe_tare", Tare(99, 3, 1));
  // Only the contact moved, from count 3 at clock 500 to count 4 at clock 900; the error,
  // pre-trigger and done counts equal the baseline.
  board_->latched = Latched(4, 900, 1, 400, 2, 300, 5);
  board_->contact_pos = {{0, -1234}, {1, -1240}};
  // The first poll sees the new contact, but its query for index 0 fails. The contact must not
  // count as seen then, or it would be lost. The next poll asks for both positions and succeeds,
  // so index 0 is queried twice in all.
  board_->contact_pos_failures = 1;
  board_->Take();
  // Reason and repeat come from the latched state and the positions from separate queries, while
  // the tare is the one that arrived as a normal report before the wait.
  EXPECT_EQ(WaitText(5), "contact reason=1 clock=900 repeat=1 z0=-1234 z1=-1240 tare=[(99, 3, 1)]")
      << "the failed position read is retried by the next poll";
  EXPECT_EQ(board_->Count("deferred_probe_contact_pos oid=0 index=0"), 2);
  EXPECT_EQ(log_->Count("deferred_probe: contact position query failed"), 1);
  EXPECT_EQ(log_->Count("deferred_probe: recovered a contact report from the mcu state (clock=900, reason=1)"), 1);
  // The late reports of that contact are dropped.
  board_->Report("deferred_probe_contact", Contact(900, 0, 7));
  board_->Report("deferred_probe_contact", Contact(900, 1, 7));
  EXPECT_EQ(WaitText(0), "none");

  // The other kinds, one per poll in their order; a failed latch query yields nothing.
  board_->latched = Latched(4, 900, 2, 950, 3, 960, 6);
  // A failing state query is logged and treated as nothing found, so the wait ends normally and a
  // later poll can still pick up the changes.
  board_->latch_fails = true;
  EXPECT_EQ(WaitText(0), "none");
  EXPECT_EQ(log_->Count("deferred_probe: state query failed"), 1);
  board_->latch_fails = false;
  // Three counts moved at once, but a poll returns a single event and marks only that kind as
  // seen. With a time-out of 0 each wait makes one poll, so error, pre-trigger and done take three
  // waits.
  for (const char* w : {"error reason=7 clock=950 repeat=0", "pre_trigger reason=0 clock=960 repeat=0",
                        "done reason=0 clock=0 repeat=0", "none"}) {
    EXPECT_EQ(WaitText(0), w);
  }
  EXPECT_EQ(log_->Count("deferred_probe: recovered the done report from the mcu state"), 1);

  // A done that came as a report leaves the latched count unseen: a later poll
  // delivers a second done, which consumers tolerate.
  engine_->Start();
  // `Start` has just taken done count 6 as its baseline, and this raises it to 7. A done report
  // has no clock to match against the latched state, so the engine cannot tell that both describe
  // the same event.
  board_->latched = Latched(4, 900, 2, 950, 3, 960, 7);
  board_->Report("deferred_probe_done", {});
  EXPECT_EQ(WaitText(0), "done reason=0 clock=0 repeat=0");
  EXPECT_EQ(WaitText(0), "done reason=0 clock=0 repeat=0");
}

// The engine on a real board link (file output, the simulated firmware's dictionary with
// the engine's formats added): the lookups match the dictionary exactly, the firmware
// object is configured, and the commands go out encoded as the board reads them.
TEST_F(DeferredProbeTest, OnARealBoardLink) {
  // The sequence matters here: extend the dictionary, build the board from it, add the tool head
  // and the engine, and only then connect, because connecting runs the identification and
  // configuration.
  std::ifstream in(STEPPER_DICTIONARY_FILE);
  common::Json dict = common::Json::parse(in);
  // Commands and responses draw from one counter, so no two of the added formats share an id.
  int id = 2000;
  for (const auto& f : kCommands) dict["commands"][f] = id++;
  for (const auto& f : kResponses) dict["responses"][f] = id++;
  const std::filesystem::path dict_dir =
      std::filesystem::temp_directory_path() / ("deferred_probe_dict_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dict_dir);
  const std::string dict_path = (dict_dir / "dictionary.json").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the board reads it below.
  std::ofstream(dict_path) << dict.dump();
  value::Map args;
  args.Set("dictionary", dict_path);
  ASSERT_TRUE(Build("[stepper_z]\nstep_pin: PB0\ndir_pin: PC0\nmicrosteps: 16\nrotation_distance: 8\n", args));
  auto z = stepper::PrinterStepper(Section("stepper_z"));
  ASSERT_TRUE(z.has_value());
  (*z)->SetupItersolve([] { return chelper::CartesianStepperAlloc('z'); });
  ASSERT_TRUE(printer_->AddObject("toolhead", std::make_shared<FakeToolhead>(
                                                  std::make_shared<ListKinematics>(std::vector{*z})))
                  .has_value());
  // The factory template asks for nothing but these three getters, so a small local struct is
  // enough in place of the real analog trigger.
  struct Trigger {
    mcu::MCU* mcu;
    mcu::MCU* GetMcu() const { return mcu; }
    int GetOid() const { return kTaOid; }
    int GetTrsyncOid() const { return kTrsyncOid; }
  } trigger{Object<mcu::MCU>("mcu").get()};
  auto engine = NewMCUDeferredProbe(*printer_, trigger);
  Connect();
  EXPECT_TRUE(engine->Available()) << engine->Reason();
  // The board link hands out the ids here, together with those of other objects, so the expected
  // texts are built from this value instead of assuming 0.
  const int oid = engine->GetOid();
  const std::vector<std::string> config = ConfigCmds();
  EXPECT_THAT(config, ::testing::Contains(common::Sprintf(
                          "config_deferred_probe oid=%d z_count=1 ta_oid=7 trsync_oid=8 trigger_reason=1 error_reason=5",
                          oid)));
  EXPECT_THAT(config, ::testing::Contains(common::Sprintf("deferred_probe_add_z oid=%d index=0 stepper_oid=%d", oid,
                                                          (*z)->GetOid())));

  engine->SetTare(10, 0.001, 50, 2);
  engine->NextBegin(false, true);
  ASSERT_TRUE(engine->NextZDescend(0, 1, {{70000, 12, -3}}).has_value());
  engine->NextCommit();
  common::Result<std::map<std::string, std::int64_t>> q = std::map<std::string, std::int64_t>{};
  // A query waits for its answer, so it is made from a reactor callback. The commands before it
  // are merely queued and can be sent from outside.
  reactor_->RegisterCallback([&](double) {
    q = engine->Query();
    reactor_->End();
    return value::Value();
  });
  ASSERT_TRUE(reactor_->Run().has_value());
  // The file output answers the state query with zeros, and writes no query.
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->at("phase"), 0);
  // Commands are written out asynchronously. Reading the file before the queue is empty could find
  // the last ones not there yet.
  ASSERT_TRUE(Object<mcu::MCU>("mcu")->GetSerial()->WaitQueueEmpty(std::chrono::seconds(10)));
  const std::string dict_text = dict.dump();
  // The decoder is built from the same dictionary text the board was given, so the bytes are read
  // back with the same ids.
  auto parser = mcudecode::LoadDictionary(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict_text.data()), dict_text.size()));
  ASSERT_TRUE(parser.has_value());
  const std::string data = stepper::testing::ReadFile(out_path_);
  std::vector<std::string> sent;
  for (auto& line : mcudecode::DecodeStream(
           **parser, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))) {
    // Leaves out the configuration lines, which were checked above through `ConfigCmds()`, and
    // keeps the commands of the run in the order they were written.
    if (line.find("deferred_probe_") != std::string::npos && line.find("config_") == std::string::npos &&
        line.find("add_z") == std::string::npos) {
      sent.push_back(line);
    }
  }
  // Matches a substring, so anything else the decoder prints on the line does not matter; the text
  // passed in is a format with one place for the object id.
  const auto with = [&](const char* rest) { return ::testing::HasSubstr(common::Sprintf(rest, oid)); };
  // The settle time of 0.001 s has become 1000 microseconds. The interval 70000 needs more than 16
  // bits and the add of -3 a sign, so both survive the wire encoding only if the field types are
  // right.
  EXPECT_THAT(sent, ElementsAre(with("deferred_probe_set_tare oid=%d sample_count=10 settle_us=1000 spread_limit=50 "
                                     "retries=2"),
                                with("deferred_probe_next_begin oid=%d final=0 repeatable=1"),
                                with("deferred_probe_next_z_descend oid=%d index=0 dir=1"),
                                with("deferred_probe_next_z_descend_move oid=%d index=0 interval=70000 count=12 add=-3"),
                                with("deferred_probe_next_commit oid=%d")));
  engine.reset();
  std::filesystem::remove_all(dict_dir);
}

// Reports arrive on the board's receive task while the reactor waits.
TEST_F(DeferredProbeTest, ReportsFromTheReceiveTaskWakeTheWaiter) {
  // Used for its steppers and main board; the engine under test is the separate one built below on
  // a reactor with a real clock.
  ASSERT_TRUE(Make(2).has_value());
  // A reactor on the real clock: the reports come from another thread.
  auto real = reactor::Reactor::New();
  printer::Printer printer(real.get(), nullptr, std::make_shared<value::Map>());
  auto th = std::make_shared<FakeToolhead>(std::make_shared<ListKinematics>(steppers_));
  ASSERT_TRUE(printer.AddObject("toolhead", th).has_value());
  auto board = std::make_shared<FakeBoard>(Object<mcu::MCU>("mcu").get());
  // With no latched state to poll, events can come from the reports alone, so recovery cannot hide
  // a report that got lost between the threads.
  board->responses.erase(kResponses[1]);
  auto engine = MCUDeferredProbe::New(printer, board, kTaOid, kTrsyncOid);
  (void)printer.SendEvent("zelto:mcu_identify");
  // This registers the report handlers, so it has to be done before the receive thread calls them.
  ASSERT_TRUE(board->Configure().has_value());

  constexpr int kContacts = 50;
  // Holds the sender back until the reactor callback is running, so the reports arrive while the
  // reactor side is collecting events.
  std::atomic<bool> go{false};
  std::thread receive([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 1; i <= kContacts; ++i) {
      // The tare goes first so that it is attached to the contact of the same number. The counts,
      // clock and positions are all derived from `i`, which would expose a contact joined from two
      // different rounds.
      board->Report("deferred_probe_tare", Tare(i, 1, 1));
      board->Report("deferred_probe_contact", Contact(static_cast<std::uint32_t>(i), 0, i));
      board->Report("deferred_probe_contact", Contact(static_cast<std::uint32_t>(i), 1, -i));
    }
  });
  std::vector<std::string> got;
  real->RegisterCallback([&](double) {
    go = true;
    while (static_cast<int>(got.size()) < kContacts) {
      auto r = engine->WaitEvent(30, nullptr, 0.25);
      // A lost report ends the loop after the 30 s time-out, and the size check below then fails,
      // instead of the test hanging.
      if (!r || !r->has_value()) break;
      got.push_back(Describe(*r));
    }
    real->End();
    return value::Value();
  });
  ASSERT_TRUE(real->Run().has_value());
  // The thread uses the board and its handlers, so it is joined before the engine is released.
  receive.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kContacts));
  for (int i = 1; i <= kContacts; ++i) {
    // Contact `i` must carry its own clock, positions `i` and `-i`, and its own tare: number 3
    // reads "clock=3 ... z0=3 z1=-3 tare=[(3, 1, 1)]".
    EXPECT_EQ(got[i - 1], common::Sprintf("contact reason=1 clock=%d repeat=0 z0=%d z1=%d tare=[(%d, 1, 1)]", i, i, -i, i));
  }
  engine.reset();
  real->Finalize();
}

}  // namespace
}  // namespace zelto::deferred_probe
