// The print-time calculator's variant of the configuration that the server's generator
// writes for every printer type it can drive and each driver kind, loaded by the real
// zelto in its calculator mode (--time-calculator, no boards): it reaches "ready" and
// times a homed move without an error. The calculator's workers generate exactly this
// text when they cannot read the printer's own file, so a section the calculator cannot
// load would leave every estimate of that type without a worker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/core/configgen/configgen.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"
#include "tests/e2e/time_calculator/support.h"

namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;
namespace configgen = varnod::configgen;
namespace hwdata = varnod::hwdata;

struct Case {
  hwdata::PrinterType type;
  std::uint8_t driver_type;  // 0: UART chips, 1: SPI chips
};

std::string Name(const Case& c) {
  return "type" + std::to_string(static_cast<long long>(c.type)) + "_" +
         std::string(configgen::DriverKindOf(c.driver_type));
}
void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

// Printer types whose TMC2130 configuration the generator writes with chip selects that
// are also the step pins of the Z motors (PE11 to PE13): the calculator refuses them as
// the printer does, until the generator gives those drivers pins of their own.
const std::set<hwdata::PrinterType> kTmc2130PinClashes = {14, 15, 16, 19};

// The factory-built model of the case, named as the launcher names it at start-up.
hwdata::Printer Model(const Case& c) {
  hwdata::Printer p = hwdata::PrinterFactories().at(c.type)();
  p.DriverType = c.driver_type;
  (void)configgen::PrepareModelForConfig(p);
  return p;
}

// Every type with a factory model whose printer configuration the server generates
// (the launcher refuses the others at start-up, so no calculator runs for them), with
// each driver kind.
std::vector<Case> Cases() {
  std::vector<Case> out;
  const varnod::storage::Storage store;
  for (const auto& [type, factory] : hwdata::PrinterFactories()) {
    for (std::uint8_t driver : {0, 1}) {
      const Case c{type, driver};
      hwdata::Printer p = factory();
      p.DriverType = driver;
      if (!configgen::PrepareModelForConfig(p)) continue;
      if (configgen::PrinterToConfig(p, store, configgen::ConfigTarget::kPrinter)) out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> Texts(const Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->IsList()) return out;
  for (const Value& v : list->AsList()) out.push_back(v.IsText() ? v.AsText() : "?");
  return out;
}

class TimeCalculatorConfigTest : public e2e::ZeltoHostTest, public ::testing::WithParamInterface<Case> {
 protected:
  TimeCalculatorConfigTest() : ZeltoHostTest(ZELTO_PATH, "") { extra_args_ = {"--time-calculator"}; }
};

TEST_P(TimeCalculatorConfigTest, LoadsInTheCalculatorAndTimesAMove) {
  if (GetParam().driver_type == 1 && kTmc2130PinClashes.contains(GetParam().type)) {
    GTEST_SKIP() << "the generator gives this type's TMC2130 drivers the Z motors' step pins as chip selects";
  }
  const varnod::storage::Storage store;  // in memory, empty: default heater coefficients
  const auto config = configgen::PrinterToConfig(Model(GetParam()), store, configgen::ConfigTarget::kTimeCalculator);
  ASSERT_TRUE(config) << config.error().Message();
  Write("printer.cfg", *config);
  StartZelto();
  // A configuration of many sections may take a while to load on a loaded machine; one
  // the host refuses leaves it in its error state.
  std::unique_ptr<e2e::Client> c;
  std::string state, message;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       state != "ready" && state != "error" && state != "shutdown" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!c || !c->connected()) c = std::make_unique<e2e::Client>(Path("api.sock"));
    if (!c->connected()) continue;
    // Polled while the host loads: a reply without a state is no failure yet.
    const Value reply = c->Call("info");
    const Value* info = reply.Find("result");
    const Value* s = info != nullptr ? info->Find("state") : nullptr;
    const Value* m = info != nullptr ? info->Find("state_message") : nullptr;
    state = s != nullptr && s->IsText() ? s->AsText() : "";
    message = m != nullptr && m->IsText() ? m->AsText() : "";
    if (state.empty()) c.reset();
  }
  ASSERT_EQ(state, "ready") << message << "\n" << ReadText("zelto.log") << ReadText("stderr.txt");

  const Value r = e2e::Result(c->Call("time_calculator/execute", Map{{"script", "G28\nG90\nG1 X50 Y50 F6000\nG1 Z5 F600"},
                                                                     {"source_line_numbers", List{1, 2, 3, 4}}}));
  const Value errors = e2e::Member(r, {"errors"});
  EXPECT_EQ(Texts(&errors), std::vector<std::string>{}) << ReadText("zelto.log");
  const Value t = e2e::Member(r, {"print_time"});
  ASSERT_TRUE(t.IsNumber()) << ReadText("zelto.log");
  EXPECT_GT(t.AsNumber(), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, TimeCalculatorConfigTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
