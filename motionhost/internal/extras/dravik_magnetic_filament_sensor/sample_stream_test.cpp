// The magnetic sensor's receiver on the output-module test printer (its microcontroller
// writing commands to a file, bulk messages fed as the link would hand them over), the
// angle conversion as a table, and the collector on a source the test drives.
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sample_stream.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {
namespace {

using msgproto::Bytes;

TEST(SampleDegreesTest, DutyToAngle) {
  struct Case {
    std::uint32_t high, period;
    double want;
  };
  const Case cases[] = {
      {2000, 4000, 180.},               // half duty
      {0, 4351, 0.},                    // about -11.25 degrees, limited
      {4351, 4351, 360.},               // about 371.25 degrees, limited
      {1000, 4351, 76.65934065934066},  // ((1000 - 128) / 4095) * 360
      {5, 0, -1.},                      // no signal
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SampleDegrees(c.high, c.period), c.want) << c.high << "/" << c.period;
  EXPECT_EQ(RoundDegrees(76.65934065934066), 76.659340659);
  EXPECT_EQ(RoundDegrees(0.0000000005), 0.);  // a tie goes to the even neighbour
  EXPECT_EQ(RoundDegrees(0.0000000015), 0.000000002);
  EXPECT_EQ(RoundDegrees(-1.), -1.);
}

// Records of (clock, high, period), little-endian.
Bytes Records(const std::vector<std::array<std::uint32_t, 3>>& records) {
  Bytes b;
  for (const auto& r : records) {
    for (std::uint32_t v : r) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  return b;
}

class RecieverTest : public testing::OutputsFixture {
 protected:
  std::shared_ptr<DravikMagneticFilamentBulkDataReciever> Make(const std::string& section) {
    if (!BuildOutputs(section)) return nullptr;
    auto r = DravikMagneticFilamentBulkDataReciever::New(Section("dravik_magnetic_filament_sensor enc_e0"));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(nullptr);
  }
  void Feed(DravikMagneticFilamentBulkDataReciever& r, int sequence, Bytes data) {
    r.HandleBulkData(msgproto::Params{{"#name", msgproto::Value("sensor_bulk_data")},
                                      {"oid", msgproto::Value(static_cast<std::uint8_t>(r.Oid()))},
                                      {"sequence", msgproto::Value(static_cast<std::uint16_t>(sequence))},
                                      {"data", msgproto::Value(std::move(data))}});
  }
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (const auto& l : DecodedOutput()) {
      if (auto at = l.find("query_filament_sensor"); at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  }
};

TEST_F(RecieverTest, ConfiguresACaptureThatStaysStopped) {
  auto r = Make("[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(TryConnect().has_value());
  std::vector<std::string> cfg;
  for (const auto& c : ConfigCmds()) {
    if (c.find("filament_sensor") != std::string::npos) cfg.push_back(c);
  }
  // 16 MHz: about 0.5 us is 7 ticks, 1/120 s is 133333.
  EXPECT_EQ(cfg, (std::vector<std::string>{"config_filament_sensor oid=0 rx_pin=PE5 read_rest_ticks=7 rest_ticks=133333",
                                           "query_filament_sensor oid=0 rest_ticks=0"}));
}

TEST_F(RecieverTest, PinErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[dravik_magnetic_filament_sensor enc_e0]\npin: rec:X\n",
       "Internal error: pin chip does not support filament sensor"},
      {"[dravik_magnetic_filament_sensor enc_e0]\npin: ^PE5\n", "Invalid pin description '^PE5'"},
      {"[dravik_magnetic_filament_sensor enc_e0]\n", "Option 'pin' in section 'dravik_magnetic_filament_sensor enc_e0' "
                                                    "must be specified"},
  };
  for (const auto& [section, want] : cases) {
    ASSERT_TRUE(BuildOutputs(section));
    auto r = DravikMagneticFilamentBulkDataReciever::New(Section("dravik_magnetic_filament_sensor enc_e0"));
    ASSERT_FALSE(r.has_value()) << section;
    EXPECT_EQ(r.error().Message().rfind(want, 0), 0u) << r.error().Message();
    TearDown();
  }
}

TEST_F(RecieverTest, BatchesCountSkippedMessagesAndWholeRecords) {
  auto r = Make("[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(TryConnect().has_value());
  // The first client starts the stream (the reactor is not running: at once).
  ASSERT_TRUE(r->AddClient([](const value::Value&) { return true; }).has_value());
  EXPECT_TRUE(r->IsStarted());
  // 25 bytes: two records and a stray byte; 11 bytes: none, yet the message counts.
  Bytes two = Records({{1600000, 2000, 4000}, {1760000, 0, 0}});
  two.push_back(0xAA);
  Feed(*r, 0, two);
  Feed(*r, 1, Bytes(11, 0));
  Feed(*r, 4, Records({{3200000, 4351, 4351}}));
  const value::Value batch = r->ProcessBatch();
  EXPECT_EQ(*batch.Find("errors"), value::Value(0));
  EXPECT_EQ(*batch.Find("overflows"), value::Value(2));
  // A file-output board's clock converts at its nominal rate.
  EXPECT_EQ(*batch.Find("data"), value::Value(value::List{value::List{0.1, 180., 180.}, value::List{0.11, -1., -1.},
                                                          value::List{0.2, 360., 360.}}));
  // Nothing new: an empty batch with the same count.
  EXPECT_EQ(r->ProcessBatch(), value::Value(value::Map{{"data", value::List{}}, {"errors", 0}, {"overflows", 2}}));
  // Sequences wrap: 0 after an expected 65535 is one lost message.
  Feed(*r, 65534, {});
  Feed(*r, 0, {});
  EXPECT_EQ(*r->ProcessBatch().Find("overflows"), value::Value(2 + 65529 + 1));
  // A new rate restarts the running stream: counts start over.
  r->SetSPS(200);
  EXPECT_EQ(r->SPS(), 200);
  EXPECT_EQ(*r->ProcessBatch().Find("overflows"), value::Value(0));
  EXPECT_EQ(Queries(), (std::vector<std::string>{"query_filament_sensor oid=0 rest_ticks=0",
                                                 "query_filament_sensor oid=0 rest_ticks=133333",
                                                 "query_filament_sensor oid=0 rest_ticks=80000"}));
}

// A source whose batches the test sends.
class ManualSource final : public SampleSource {
 public:
  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    clients.push_back(std::move(cb));
    return common::Ok();
  }
  int SPS() const override { return 120; }
  void SetSPS(int) override {}
  double EstimatedPrintTime(double t) const override { return t; }
  void Emit(const value::Value& batch) {
    std::erase_if(clients, [&](const bulk_sensor::ClientCallback& cb) { return !cb(batch); });
  }
  std::vector<bulk_sensor::ClientCallback> clients;
};

value::Value Batch(std::initializer_list<double> times) {
  value::List data;
  for (double t : times) data.push_back(value::List{t, 1., 1.});
  return value::Map{{"data", std::move(data)}, {"errors", 0}, {"overflows", 0}};
}

TEST(CollectorTest, CollectsUntilStoppedAndLeavesAtTheNextBatch) {
  auto source = std::make_shared<ManualSource>();
  auto c = DravikMagneticFilamentSensorDataCollector::New(source);
  EXPECT_TRUE(c->StopCollecting().empty());
  ASSERT_TRUE(c->StartCollecting().has_value());
  ASSERT_TRUE(c->StartCollecting().has_value());
  EXPECT_EQ(source->clients.size(), 1u);
  source->Emit(Batch({1, 2}));
  EXPECT_EQ(c->FlushSamples().size(), 2u);
  source->Emit(Batch({3}));
  EXPECT_EQ(c->StopCollecting(), (std::vector<value::Value>{value::List{3., 1., 1.}}));
  // Started again before the old registration saw its next batch: only one of the two
  // collects, so no sample is taken twice.
  ASSERT_TRUE(c->StartCollecting().has_value());
  EXPECT_EQ(source->clients.size(), 2u);
  source->Emit(Batch({4}));
  EXPECT_EQ(source->clients.size(), 1u);
  EXPECT_EQ(c->StopCollecting(), (std::vector<value::Value>{value::List{4., 1., 1.}}));
  source->Emit(Batch({5}));
  EXPECT_TRUE(source->clients.empty());
  EXPECT_TRUE(c->FlushSamples().empty());
}

}  // namespace
}  // namespace zelto::extras::dravik_magnetic_filament_sensor
