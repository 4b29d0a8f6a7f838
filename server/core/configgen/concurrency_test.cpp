// The launcher and the print-time calculator may generate from one shared model at the
// same time; neither may write what the other reads.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/configgen/configgen.h"
#include "server/core/configgen/test_models.h"

namespace varnod::configgen {
namespace {

TEST(ConcurrencyTest, GenerationsShareTheModel) {
  storage::Storage store;
  ASSERT_TRUE(store.SavePID("tool_0", 22, 1, 100));
  // Type 13 names its head by a fixed UUID, type 15 reads stored coefficients.
  for (hwdata::PrinterType type : {13, 15}) {
    const hwdata::Printer shared = testing::Model(type);
    const std::string want = PrinterToConfig(shared, store).value();
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        const hwdata::Printer copy = shared;  // each module's environment copy shares the heads
        for (int n = 0; n < 20; ++n) got[i] = PrinterToConfig(copy, store, ConfigTarget::kTimeCalculator).value();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& text : got) EXPECT_EQ(text, want);
  }
}

}  // namespace
}  // namespace varnod::configgen
