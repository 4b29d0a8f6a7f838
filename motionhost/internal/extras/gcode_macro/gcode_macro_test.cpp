/*
 * Drives macros and templates from configuration text to the answer a G-code line gets, where "ok"
 * stands for success. A test passes a configuration to Setup, which builds it and starts the
 * printer; tests of a failing or late step call Build and Start themselves. Rendered text is then
 * seen in two ways: RunText runs a macro whose REC lines pile up in the fixture until Recorded()
 * takes them, while Render() compiles a script as an option of a section outside the printer's
 * configuration and returns its text. Both need a built printer, so they come after Setup.
 */
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/logging/capture.h"

namespace zelto::gcode_macro {
namespace {

// An object whose status counts how often it was asked, at which time, and holds a
// list that the test replaces between renders.
class CountingStatus final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // The count goes up before the map is built, so the first status carries n = 1. A template that
  // names the object three times and prints "1 1 1" has therefore asked for it once.
  value::Value GetStatus(double eventtime) override {
    ++calls;
    times.push_back(eventtime);
    return value::Value(value::Map{{"n", value::Value(static_cast<long long>(calls))}, {"items", items}});
  }
  int calls = 0;
  std::vector<double> times;
  value::Value items = value::List{value::Value(1LL), value::Value(2LL)};
};

// An object whose status is not a map.
class TextStatus final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // Being a StatusProvider is not enough to appear in the status view: the tests expect this
  // object to be reported as not contained, just like one with no status.
  value::Value GetStatus(double) override { return value::Value("not a map"); }
};

class MacroTest : public testing::PrinterFixture {
 protected:
  // Builds, registers REC (which records its line), and starts.
  void Setup(const std::string& config) {
    // A failed ASSERT leaves this helper only, not the test that called it, and needs a function
    // returning void.
    auto st = Build(config);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // REC is registered before Start, so it is in place when the connect handlers run.
    RegisterRecorder();
    auto started = Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }
  // Hands the lines over and leaves the list empty, so each check sees only what ran since the
  // previous one; a second call straight after gives an empty list.
  std::vector<std::string> Recorded() { return std::exchange(recorded_, {}); }
  // The object, made on first demand as any module would.
  std::shared_ptr<PrinterGCodeMacro> Macro() {
    // A configuration without any macro section works too, because the loader creates the object
    // when it is missing. A failure is recorded and comes back as null.
    auto m = LoadGCodeMacro(*config_);
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }
  // Renders `script` as an option of a throw-away section.
  std::string Render(const std::string& script, const Dict* context = nullptr) {
    // The script follows "gcode: " on the same line, so further lines of it need their own
    // indentation to stay part of the option: "G1\n  G2" is one option of two lines.
    auto fc = configfile::BuildFileConfig("[probe_script]\ngcode: " + script + "\n", "t.cfg");
    EXPECT_TRUE(fc.has_value());
    // Pairs the running printer with a file configuration of its own: the template sees the live
    // objects, though the printer's configuration gains no probe_script section.
    configfile::ConfigWrapper section(printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)),
                                      nullptr, "probe_script");
    auto t = Macro()->LoadTemplate(section, "gcode");
    // Load and render failures come back as text with different prefixes, so a table can hold
    // either outcome as one expected string.
    if (!t) return "load error: " + t.error().Message();
    auto out = (*t)->RenderWithContext(context);
    return out ? *out : "error: " + out.error().Message();
  }

};

TEST_F(MacroTest, ParametersVariablesAndWhatHidesWhat) {
  // A macro's scope is laid down as variables, then the default entries, then the parameters, each
  // over the one before. That is why P={params.A} gives 1 for SHOW_VARS A=1 and not a lookup in
  // the text 'hidden'.
  Setup(
      "[gcode_macro change_filament]\n"
      "gcode: REC T={params.TEMP} RAW='{rawparams}'\n"
      "[gcode_macro M600]\n"
      "gcode: REC M={params.M} X={params.X} RAW='{rawparams}'\n"
      "[gcode_macro show_vars]\n"
      "variable_count: 0\n"
      "variable_targets: [200, 60]\n"
      "variable_: 'empty name'\n"
      "variable_params: 'hidden'\n"
      "variable_printer: 'hidden too'\n"
      "gcode: REC C={count} T={targets[1]} E='{variable_ if false else \"\"}' P={params.A} S={printer is defined}\n");
  struct Case {
    const char* line;
    const char* want;
  };
  // Command names match in any case, while rawparams keeps the spelling and the quotes of the
  // line: extra="a b" arrives as typed.
  const Case cases[] = {
      {"CHANGE_FILAMENT TEMP=230", "REC T=230 RAW='TEMP=230'"},
      {"change_filament TEMP=210 extra=\"a b\"", "REC T=210 RAW='TEMP=210 extra=\"a b\"'"},
      // A traditional name gets the letters of the line, its own included.
      {"M600 X5.5", "REC M=600 X=5.5 RAW='X5.5'"},
      {"SHOW_VARS A=1", "REC C=0 T=60 E='' P=1 S=True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(RunText(c.line), "ok");
    EXPECT_EQ(Recorded(), std::vector<std::string>{c.want});
  }
  // The option named exactly "variable_" declares the empty name.
  auto vars = Object<GCodeMacro>("gcode_macro show_vars")->variables();
  // Find gives null for a name that is not there, so this check must end the test before the next
  // line dereferences the result.
  ASSERT_NE(vars->Find(""), nullptr);
  EXPECT_EQ(vars->Find("")->Str(), "empty name");
  // A word without "=" is refused before the macro runs.
  EXPECT_EQ(RunText("CHANGE_FILAMENT HOT"), "Malformed command 'CHANGE_FILAMENT HOT'");
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(MacroTest, SetGcodeVariableAndStatus) {
  // The same variable is read twice, as a bare name from the macro's scope and through the
  // printer's status view, so a change that reached only one of them would show as N differing
  // from S.
  Setup(
      "[gcode_macro clean_nozzle]\n"
      "variable_count: 0\n"
      "variable_pos: (1, 2.5)\n"
      "gcode: REC N={count} S={printer['gcode_macro clean_nozzle'].count}\n");
  auto m = Object<GCodeMacro>("gcode_macro clean_nozzle");
  // The names lose their "variable_" prefix, and the tuple (1, 2.5) takes the form of a list in
  // the status, with the integer still an integer.
  EXPECT_EQ(m->GetStatus(0), value::Value(value::Map{{"count", value::Value(0LL)},
                                                     {"pos", value::Value(value::List{1LL, 2.5})}}));
  ASSERT_EQ(RunText("SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count VALUE=5"), "ok");
  ASSERT_EQ(RunText("CLEAN_NOZZLE"), "ok");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"REC N=5 S=5"});
  EXPECT_EQ(*m->GetStatus(0).Find("count"), value::Value(5LL));

  struct Case {
    const char* line;
    const char* want;
  };
  // VARIABLE and MACRO are matched by exact case, unlike command names. The check for finite
  // numbers goes into containers, so the -inf inside the tuple is refused like a plain nan.
  const Case bad[] = {
      {"SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count VALUE=abc",
       "Unable to parse 'abc' as a literal: invalid syntax in "
       "'SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count VALUE=abc'"},
      // A number that is not finite, refused as a getter refuses it: a variable holding
      // one would make every report of the macro's status fail.
      {"SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count VALUE=nan",
       "Error on 'SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count VALUE=nan': VALUE must be a finite number"},
      {"SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=pos VALUE=\"(1, -inf)\"",
       "Error on 'SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=pos VALUE=\"(1, -inf)\"': VALUE must be a finite "
       "number"},
      {"SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=Count VALUE=1", "Unknown gcode_macro variable 'Count'"},
      {"SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count",
       "Error on 'SET_GCODE_VARIABLE MACRO=clean_nozzle VARIABLE=count': missing VALUE"},
      // The key is the name as written in the section header.
      {"SET_GCODE_VARIABLE MACRO=CLEAN_NOZZLE VARIABLE=count VALUE=1",
       "The value 'CLEAN_NOZZLE' is not valid for MACRO. Options: 'clean_nozzle'"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RunText(c.line), c.want);
  }
  // The expected 5 is the value set above, not the 0 of the configuration: a refused change does
  // not reset the variable either.
  EXPECT_EQ(*m->GetStatus(0).Find("count"), value::Value(5LL)) << "failed changes leave the variables alone";
  EXPECT_EQ(*m->GetStatus(0).Find("pos"), value::Value(value::List{1LL, 2.5}));
}

TEST_F(MacroTest, RecursionIsRefusedOnlyForTheRunningMacro) {
  Setup(
      "[gcode_macro clean_nozzle]\n"
      "gcode:\n  REC A=first\n  CLEAN_NOZZLE\n  REC A=never\n"
      "[gcode_macro outer]\n"
      "gcode:\n  INNER\n  INNER\n"
      "[gcode_macro inner]\n"
      "gcode: REC A=inner\n");
  // The first REC runs, the nested call is refused, and that error ends the script before its last
  // line, so "REC A=never" is not recorded.
  EXPECT_EQ(RunText("CLEAN_NOZZLE"), "Macro CLEAN_NOZZLE called recursively");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"REC A=first"});
  // The flag is cleared after a failed run.
  EXPECT_EQ(RunText("CLEAN_NOZZLE"), "Macro CLEAN_NOZZLE called recursively");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"REC A=first"});
  // One macro may run another any number of times.
  EXPECT_EQ(RunText("OUTER"), "ok");
  // The running flag belongs to one macro: INNER has finished, and its flag is clear, before OUTER
  // calls it the second time.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"REC A=inner", "REC A=inner"}));
}

TEST_F(MacroTest, RenameExistingTakesOverTheCommandAtConnect) {
  // G28.1 is a letter and number name like G28, as a rename requires. Calling it from the body
  // reaches the original handler, where calling G28 would be recursion.
  auto st = Build(
      "[gcode_macro G28]\n"
      "rename_existing: G28.1\n"
      "description: Home with a wipe\n"
      "gcode:\n  REC A=wipe\n  G28.1 {rawparams}\n");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The command to take over is registered after the macro's section, as a module
  // further down the file would.
  std::vector<std::string> homed;
  ASSERT_TRUE(gcode_->RegisterCommand("G28", [&](gcode::GCodeCommand& g) -> common::Status {
    homed.push_back(g.GetCommandline());
    return common::Ok();
  }).has_value());
  ASSERT_TRUE(gcode_->RegisterCommand("REC", [&](gcode::GCodeCommand& g) -> common::Status {
    recorded_.push_back(g.GetCommandline());
    return common::Ok();
  }).has_value());
  ASSERT_TRUE(Start().has_value());
  ASSERT_EQ(RunText("G28 X"), "ok");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"REC A=wipe"});
  // G28 X renders to the lines "REC A=wipe" and "G28.1 X", so the original handler sees the new
  // name with the parameters passed on through rawparams.
  EXPECT_EQ(homed, std::vector<std::string>{"G28.1 X"});
  auto help = gcode_->GetCommandHelp();
  EXPECT_EQ(help["G28"], "Home with a wipe");
  EXPECT_EQ(help["G28.1"], "Renamed builtin of 'G28'");
}

TEST_F(MacroTest, LoadAndConnectFailures) {
  struct Case {
    const char* name;
    const char* config;
    const char* want;
    bool at_connect;
  };
  // BASE_G28 is refused at load because it is a plain name and G28 a letter with a number. FOO and
  // BASE_FOO are both plain names, so that section loads, and the absent command is noticed only
  // at connect. The invalid name is reported as 1ABC because it is put in upper case first.
  const Case cases[] = {
      {"whitespace", "[gcode_macro a b]\ngcode: M117\n", "Name of section 'gcode_macro a b' contains illegal whitespace",
       false},
      {"unquoted text", "[gcode_macro m]\nvariable_mode: auto\ngcode: M117\n",
       "Option 'variable_mode' in section 'gcode_macro m' is not a valid literal: invalid syntax", false},
      {"a number that is not finite", "[gcode_macro m]\nvariable_z: [0.2, nan]\ngcode: M117\n",
       "Option 'variable_z' in section 'gcode_macro m' is not a valid literal: not a finite number \"nan\"", false},
      {"missing gcode", "[gcode_macro m]\ndescription: x\n", "Option 'gcode' in section 'gcode_macro m' must be specified",
       false},
      {"rename of another type", "[gcode_macro G28]\nrename_existing: BASE_G28\ngcode: M117\n",
       "G-Code macro rename of different types ('G28' vs 'BASE_G28')", false},
      {"invalid command name", "[gcode_macro 1abc]\ngcode: M117\n", "Can't register '1ABC' as it is an invalid name",
       false},
      {"nothing to rename", "[gcode_macro foo]\nrename_existing: BASE_FOO\ngcode: M117\n",
       "Existing command 'FOO' not found in gcode_macro rename", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.config);
    common::Status st = built;
    // Start runs only for a case marked at_connect whose Build passed; a load failure that did not
    // happen leaves `st` a success and fails the next check.
    if (built && c.at_connect) st = Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(st.error().Is(errors::kConfigError));
    // Drops this case's printer before the next Build. The framework calls TearDown once more
    // after the test, so it has to bear being run twice.
    TearDown();
  }
}

TEST_F(MacroTest, TemplateLoadErrorsHaltTheConfiguration) {
  Setup("");
  struct Case {
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"G1\n  {% if %}\n  G2", "Error loading template 'probe_script:gcode'\nline 2: {% if %} # "},
      {"G1\n  G2\n  {% endif %}", "Error loading template 'probe_script:gcode'\nline 3: {% endif %} # "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string got = Render(c.script);
    EXPECT_EQ(got.rfind(std::string("load error: ") + c.want, 0), 0u) << got;
  }
  // A syntax error stops the start like every other configuration error.
  auto st = Build("[gcode_macro m]\ngcode: {% endif %}\n");
  // Templates are compiled while their section loads, so Build itself fails and Start is not
  // needed.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::kConfigError)) << st.error().Message();
}

TEST_F(MacroTest, StatusViewTakesEachObjectOnceAtOneTime) {
  Setup("[gcode_macro m]\nvariable_v: 1\ngcode: M117\n");
  auto counter = std::make_shared<CountingStatus>();
  ASSERT_TRUE(printer_->AddObject("counter", counter).has_value());
  ASSERT_TRUE(printer_->AddObject("text_status", std::make_shared<TextStatus>()).has_value());
  ASSERT_TRUE(printer_->AddObject("no_status", std::make_shared<configfile::PrinterObject>()).has_value());

  struct Case {
    const char* script;
    const char* want;
  };
  // Blanks around a name are ignored and lead to the same cached entry, hence the third 1. An
  // unknown name renders as empty text instead of failing. Iteration lists only objects whose
  // status is a map, which leaves out text_status and no_status.
  const Case cases[] = {
      {"{printer.counter.n} {printer.counter.n} {printer[' counter '].n}", "1 1 1"},
      {"{'counter' in printer} {'nope' in printer} {'no_status' in printer} {'text_status' in printer}",
       "True False False False"},
      {"[{printer.nope}] {printer.nope is defined}", "[] False"},
      {"{% for name in printer %}{name},{% endfor %}", "gcode,gcode_macro m,counter,"},
      {"{printer['gcode_macro m'].v}", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Every Render has a new context and so takes a new status; the reset lets n start from 1 in
    // each case.
    counter->calls = 0;
    EXPECT_EQ(Render(c.script), c.want);
  }

  // A context built with an event time passes it to every status call; one without
  // reads the clock once.
  counter->times.clear();
  Dict at = Macro()->CreateTemplateContext(123.5);
  // The `printer` entry in `at` replaces the default one, which is how 123.5 reaches the object.
  // The last case above set calls to 0 and did not name the counter, so n is 1 here.
  EXPECT_EQ(Render("{printer.counter.n}{printer.gcode.commands is defined}", &at), "1True");
  EXPECT_EQ(counter->times, std::vector<double>{123.5});

  // A snapshot keeps what the object returned when it was taken.
  Dict context = Macro()->CreateTemplateContext();
  counter->items = value::List{value::Value(1LL), value::Value(2LL)};
  // The status is taken by this first render that names the counter, not when the context was
  // created.
  EXPECT_EQ(Render("{printer.counter.items|length}", &context), "2");
  counter->items = value::List{value::Value(9LL)};
  // The object now holds one item, but the context is the same one, so its view answers from the
  // cached status and the length stays 2.
  EXPECT_EQ(Render("{printer.counter.items|length}", &context), "2");
}

TEST_F(MacroTest, ActionCallables) {
  Setup(
      "[gcode_macro raise]\n"
      "gcode:\n  REC A=before\n  {action_raise_error('Heater not ready')}\n"
      "[gcode_macro say]\n"
      "gcode: {action_respond_info('line one\\nline two')}{action_call_remote_method()}"
      "{action_call_remote_method('notify', x=1)}\n"
      "[gcode_macro stop]\n"
      "gcode: {action_emergency_stop(params.WHY) if params.WHY else action_emergency_stop()}\n");
  // The whole template renders before any line runs.
  EXPECT_EQ(RunText("RAISE"), "Error evaluating 'gcode_macro raise:gcode': Heater not ready");
  EXPECT_TRUE(Recorded().empty());

  // Discards what earlier commands printed, so the next take holds the output of SAY alone.
  TakeOutput();
  EXPECT_EQ(RunText("SAY"), "ok");
  // Both lines of the message get the "// " prefix and go out as one entry. The remote method
  // calls, with and without arguments, add no text and no error.
  EXPECT_EQ(TakeOutput(), std::vector<std::string>{"// line one\n// line two"});

  // The command itself then answers with the shutdown.
  EXPECT_EQ(RunText("STOP WHY=probe_fault"), "Shutdown due to probe_fault");
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("Shutdown due to probe_fault", 0), 0u)
      << printer_->GetStateMessage().first;
}

TEST_F(MacroTest, DefaultEmergencyStopMessageAndRenderErrors) {
  Setup("[gcode_macro stop]\ngcode: {action_emergency_stop()}\n[gcode_macro div]\ngcode: G1 X{1/0}\n");
  // DIV is run first because STOP leaves the printer shut down.
  EXPECT_EQ(RunText("DIV"), "Error evaluating 'gcode_macro div:gcode': division by zero");
  EXPECT_EQ(RunText("STOP"), "Shutdown due to action_emergency_stop");
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("Shutdown due to action_emergency_stop", 0), 0u);
}

// A display template renders twice a second: a failure that repeats is logged once,
// and again when the failure changes or after the template rendered.
TEST_F(MacroTest, ATemplateThatKeepsFailingIsLoggedOncePerFailure) {
  Setup("");
  auto fc = configfile::BuildFileConfig("[probe_script]\ngcode: {1 / d}\n", "t.cfg");
  ASSERT_TRUE(fc.has_value());
  configfile::ConfigWrapper section(printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                    "probe_script");
  // One Template serves all the renders below, since the failure last logged is remembered in it.
  // The Render() helper compiles a new one on each call and would log every time.
  auto t = Macro()->LoadTemplate(section, "gcode");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  auto log = std::make_shared<logging::LogCapture>();
  // Redirects the log of the whole process, so it is put back before the checks that may end the
  // test or print.
  logging::SetOutput(log);
  const auto render = [&](Value d) {
    Dict context;
    context.Set("d", std::move(d));
    return (*t)->RenderWithContext(&context).has_value();
  };
  // Three divisions by zero log once, the text "x" fails differently and logs again, the success
  // with 1 clears the memory, and the last zero logs anew: five failures, three entries.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(render(Value::Int(0)));
  EXPECT_FALSE(render(Value::String("x")));
  EXPECT_TRUE(render(Value::Int(1)));
  EXPECT_FALSE(render(Value::Int(0)));
  logging::SetOutput(nullptr);
  std::vector<std::string> logged;
  for (const std::string& l : log->Lines()) {
    if (l.starts_with("Error evaluating")) logged.push_back(l.substr(0, l.find('\n')));
  }
  EXPECT_EQ(logged.size(), 3u) << log->Text();
  if (logged.size() == 3) {
    EXPECT_EQ(logged[0], "Error evaluating 'probe_script:gcode': division by zero");
    // Only the difference is checked, so the wording of the failure for a text operand stays open.
    EXPECT_NE(logged[1], logged[0]);
    EXPECT_EQ(logged[2], logged[0]);
  }
}

TEST_F(MacroTest, RenderWithContextEntriesReplaceTheDefaults) {
  Setup("");
  Dict own;
  own.Set("printer", Value::String("mine"));
  own.Set("extra", Value::Int(7));
  EXPECT_EQ(Render("{printer} {extra}", &own), "mine 7");
  // Had the five default entries been merged into this dict, it would hold six: those five, with
  // `printer` shared, and `extra`.
  EXPECT_EQ(own.size(), 2u) << "the caller's dict is not changed";
  // A render without a context gets the default `printer` back and no `extra`, so nothing carries
  // over from the render before.
  EXPECT_EQ(Render("{printer is defined} {extra is defined}"), "True False");
}

}  // namespace
}  // namespace zelto::gcode_macro
