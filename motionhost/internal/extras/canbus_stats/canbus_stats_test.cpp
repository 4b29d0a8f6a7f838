// The CAN and Ethernet link statistics polled from a scripted status query (the
// microcontroller's side): 64-bit totals across wraps, the texts, failed polls and the
// state after a shutdown.
#include "motionhost/internal/extras/canbus_stats/canbus_stats.h"

#include <deque>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/ethernet_stats/ethernet_stats.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::canbus_stats {
namespace {

using ethernet_stats::PrinterEthernetStats;

// The microcontroller's answers in turn; an empty entry is a lost reply.
struct Script {
  std::deque<std::optional<msgproto::Params>> replies;
  int polls = 0;
  link_counters::Query Query() {
    return [this]() -> common::Result<msgproto::Params> {
      ++polls;
      if (replies.empty()) return common::Fail(common::Error("Timeout on wait for reply"));
      auto r = replies.front();
      replies.pop_front();
      if (!r) return common::Fail(common::Error("Timeout on wait for reply"));
      return *r;
    };
  }
};

msgproto::Params Can(std::uint32_t rx, std::uint32_t tx, std::uint32_t retries, msgproto::Value state) {
  return {{"rx_error", rx}, {"tx_error", tx}, {"tx_retries", retries}, {"canbus_bus_state", std::move(state)}};
}

class LinkStatsTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    registrations_ = {canbus_stats::Register, ethernet_stats::Register};
    auto st = Build("[canbus_stats toolhead]\n[ethernet_stats mcu]\n");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    can_ = Object<PrinterCANBusStats>("canbus_stats toolhead");
    eth_ = Object<PrinterEthernetStats>("ethernet_stats mcu");
    ASSERT_TRUE(can_ && eth_);
  }
  void TearDown() override {
    can_.reset();
    eth_.reset();
    PrinterFixture::TearDown();
    logging::SetLevel(old_level_);
  }
  std::string Json(configfile::StatusProvider& p) {
    return common::JsonMarshal(value::ToJson(p.GetStatus(0)), false).value_or("?");
  }

  int old_level_ = 0;
  std::shared_ptr<PrinterCANBusStats> can_;
  std::shared_ptr<PrinterEthernetStats> eth_;
};

TEST_F(LinkStatsTest, CanTotalsTextsFailuresAndShutdown) {
  EXPECT_EQ(Json(*can_), "{\"rx_error\":null,\"tx_error\":null,\"tx_retries\":null,\"bus_state\":null}");
  EXPECT_EQ(can_->Stats(0), (std::pair<bool, std::string>{false, ""}));
  can_->HandleShutdown();
  EXPECT_EQ(Json(*can_), "{\"rx_error\":null,\"tx_error\":null,\"tx_retries\":null,\"bus_state\":null}")
      << "no bus state yet, so none becomes unknown";

  Script script;
  script.replies = {Can(4294967290u, 1, 2, "active"), std::nullopt, Can(5, 1, 3, "warn")};
  can_->StartPolling(script.Query());
  RunUntil(0.5);
  EXPECT_EQ(Json(*can_), "{\"rx_error\":4294967290,\"tx_error\":1,\"tx_retries\":2,\"bus_state\":\"active\"}");
  RunUntil(1.5);  // the lost reply keeps the figures
  EXPECT_EQ(script.polls, 2);
  EXPECT_EQ(Json(*can_), "{\"rx_error\":4294967290,\"tx_error\":1,\"tx_retries\":2,\"bus_state\":\"active\"}");
  RunUntil(2.5);
  EXPECT_EQ(Json(*can_), "{\"rx_error\":4294967301,\"tx_error\":1,\"tx_retries\":3,\"bus_state\":\"warn\"}");
  EXPECT_EQ(can_->Stats(0).second, "canstat_toolhead: bus_state=warn rx_error=4294967301 tx_error=1 tx_retries=3");
  can_->HandleShutdown();
  EXPECT_EQ(Json(*can_), "{\"rx_error\":4294967301,\"tx_error\":1,\"tx_retries\":3,\"bus_state\":\"unknown\"}");
}

TEST_F(LinkStatsTest, EthernetKeepsPollingAfterALostReply) {
  EXPECT_EQ(eth_->Stats(0).second, "");
  msgproto::Params reply;
  for (const char* f : ethernet_stats::kFields) reply[f] = std::uint32_t{7};
  reply["rx_packets"] = std::uint32_t{4294967295u};
  Script status, sendf;
  status.replies = {std::nullopt, reply, reply};
  reply["rx_packets"] = std::uint32_t{3};
  status.replies.push_back(reply);
  // Lost: the first status reply, then the drop count of the third poll.
  sendf.replies = {msgproto::Params{{"drops", std::uint32_t{2}}}, std::nullopt,
                   msgproto::Params{{"drops", std::uint32_t{9}}}};
  eth_->StartPolling(status.Query(), sendf.Query());
  RunUntil(3.5);
  EXPECT_FALSE(printer_->IsShutdown()) << "a lost reply must not stop the printer";
  EXPECT_EQ(status.polls, 4);
  EXPECT_EQ(eth_->Stats(0).second,
            "ethstat_mcu: rx_packets=4294967299 rx_errors=7 rx_dropped=7 rx_overruns=7 tx_packets=7 tx_errors=7 "
            "tx_retries=7 tx_dropped=7 fatal_errors=7 sendf_drops=9");
}

TEST_F(LinkStatsTest, EthernetWithoutSendfStatsReportsNoDrops) {
  msgproto::Params reply;
  for (const char* f : ethernet_stats::kFields) reply[f] = std::uint32_t{1};
  reply.erase("sendf_drops");
  Script status;
  status.replies = {reply};
  eth_->StartPolling(status.Query(), nullptr);
  RunUntil(0.5);
  EXPECT_EQ(eth_->GetStatus(0).Find("sendf_drops")->AsInt(), 0);
}

TEST_F(LinkStatsTest, ConnectWithoutTheMicrocontroller) {
  // The CAN module logs and stays idle; the Ethernet module fails the connect.
  auto results = printer_->SendEvent("zelto:connect");
  int failures = 0;
  for (const auto& r : results) failures += r.has_value() ? 0 : 1;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(can_->Stats(0).second, "");
}

TEST(LinkCountersTest, Extend) {
  struct Case {
    value::Value previous;
    std::int64_t reading, want;
  };
  const Case cases[] = {
      {value::Value(), 5, 5},
      {value::Value(std::int64_t{4294967290}), 5, 4294967301},
      {value::Value(std::int64_t{4294967301}), 4294967295, 8589934591},
      {value::Value(std::int64_t{8589934591}), 0, 8589934592},
      {value::Value(std::int64_t{10}), 10, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(link_counters::Extend(c.previous, c.reading), c.want) << c.reading;
}

}  // namespace
}  // namespace zelto::extras::canbus_stats
