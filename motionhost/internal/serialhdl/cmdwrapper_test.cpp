// The command, query and response wrappers against the simulated firmware over a
// pseudo-terminal, plus their file-output and simulated forms.
#include "motionhost/internal/serialhdl/cmdwrapper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/capture.h"
#include "sim/mcu/simmcu.h"

namespace zelto::serialhdl {
namespace {

using msgproto::Value;

using logging::LogCapture;

void Quiet(const char*) {}

template <typename F>
void RunTask(reactor::Reactor& r, F&& fn) {
  r.RegisterCallback([&](double) {
    fn();
    r.End();
    return value::Value();
  });
  auto st = r.Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

std::size_t CountAccepted(const sim::mcu::SimMcu& mcu, const std::string& prefix) {
  auto all = mcu.Received();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

class FakeConfig : public ConfigPhase {
 public:
  bool IsFinalized() const override { return finalized; }
  void AddPostInitCallback(std::function<void()> cb) override { callbacks.push_back(std::move(cb)); }
  void RunPostInit() {
    finalized = true;
    for (auto& cb : callbacks) cb();
  }
  bool finalized = false;
  std::vector<std::function<void()>> callbacks;
};

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chelper::set_log_callback(Quiet);
    logging::SetOutput(log_);
    sim::mcu::Options opts;
    opts.stats_interval = 0;
    auto m = sim::mcu::SimMcu::Create(opts);
    ASSERT_TRUE(m.has_value());
    mcu_ = std::move(*m);
    auto path = mcu_->OpenPty();
    ASSERT_TRUE(path.has_value());
    mcu_->Start();
    RunTask(*reactor_, [&] {
      auto st = serial_.ConnectPipe(*path);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    });
  }
  void TearDown() override {
    serial_.Disconnect();
    mcu_->Stop();
    logging::SetOutput(nullptr);
    chelper::set_log_callback(nullptr);
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<sim::mcu::SimMcu> mcu_;
  std::unique_ptr<reactor::Reactor> reactor_ = reactor::Reactor::New();
  SerialReader serial_{*reactor_, "sim"};
};

TEST_F(WrapperTest, LookupErrorsComeFromTheDictionary) {
  struct Case {
    const char* format;
    const char* error;
  } cases[] = {
      {"no_such_cmd x=%u", "mcu 'sim': Unknown command: no_such_cmd"},
      {"debug_write order=%c addr=%u", "mcu 'sim': Command format mismatch: debug_write order=%c addr=%u vs "
                                       "debug_write order=%c addr=%u val=%u"},
  };
  for (const auto& c : cases) {
    auto w = CommandWrapper::New(serial_, c.format);
    ASSERT_FALSE(w.has_value()) << c.format;
    EXPECT_EQ(w.error().Message(), c.error);
    EXPECT_TRUE(w.error().Is(errors::kProtocolError));
    auto q = CommandQueryWrapper::New(serial_, "debug_read order=%c addr=%u", c.format);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Message(), c.error);
  }
}

TEST_F(WrapperTest, CommandsArriveInOrderAndStopAfterDisconnect) {
  auto w = CommandWrapper::New(serial_, "debug_write order=%c addr=%u val=%u");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->GetCommandTag(), 10u);
  RunTask(*reactor_, [&] {
    for (int i = 0; i < 20; i++) (*w)->Send({Value(2), Value(i), Value(i * 3)});
    // An argument missing: logged, nothing sent.
    (*w)->Send({Value(2)});
    // The acknowledged send returns once the board has the block, so everything
    // before it is there too.
    (*w)->SendWaitAck({Value(2), Value(99), Value(1)});
    EXPECT_EQ(CountAccepted(*mcu_, "debug_write"), 21u);
  });
  auto got = mcu_->Received();
  std::vector<std::string> writes;
  for (auto& c : got) {
    if (c.rfind("debug_write", 0) == 0) writes.push_back(c);
  }
  ASSERT_EQ(writes.size(), 21u);
  EXPECT_EQ(writes[7], "debug_write order=2 addr=7 val=21");
  EXPECT_EQ(writes.back(), "debug_write order=2 addr=99 val=1");
  EXPECT_NE(log_->Text().find("Unable to encode command"), std::string::npos);

  serial_.Disconnect();
  RunTask(*reactor_, [&] {
    (*w)->Send({Value(2), Value(1), Value(1)});
    (*w)->SendWaitAck({Value(2), Value(1), Value(1)});
  });
  EXPECT_EQ(CountAccepted(*mcu_, "debug_write"), 21u);
  EXPECT_NE(log_->Text().find("mcu 'sim': Serial connection closed\n"), std::string::npos);

  auto sim = CommandWrapper::Simulated();
  sim->Send({Value(1)});
  EXPECT_EQ(sim->GetCommandTag(), 0u);
}

TEST_F(WrapperTest, QueriesPrefacesAndTheirErrors) {
  auto read = CommandQueryWrapper::New(serial_, "debug_read order=%c addr=%u", "debug_result val=%u");
  auto write = CommandWrapper::New(serial_, "debug_write order=%c addr=%u val=%u");
  auto nop = CommandQueryWrapper::New(serial_, "debug_nop", "debug_result val=%u");
  ASSERT_TRUE(read && write && nop);
  EXPECT_EQ((*read)->ResponseName(), "debug_result");
  RunTask(*reactor_, [&] {
    auto r = (*read)->SendWithPreface(**write, {Value(2), Value(40), Value(1234)}, {Value(2), Value(40)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->at("val"), Value(std::uint32_t{1234}));
    r = (*read)->Send({Value(2), Value(40)}, 0, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->at("val"), Value(std::uint32_t{1234}));

    // No answer: the link's error comes back as a command error with its text. (A
    // resent read may still be answered late; let that answer pass first, or the
    // query below would take it as its own.)
    reactor_->Pause(reactor_->Monotonic() + 0.3);
    auto missing = (*nop)->Send({}, 0, 0, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Is(errors::kCommandError));
    EXPECT_EQ(missing.error().Message(), "mcu 'sim': Unable to obtain 'debug_result' response");
    // An encoding error is returned unchanged.
    auto bad = (*read)->Send({Value(2)});
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad.error().Is(errors::kCommandError));
  });
  EXPECT_EQ(CountAccepted(*mcu_, "debug_nop"), 1u) << "without retry the query goes out once";
}

TEST_F(WrapperTest, AsyncQueryRepeatsEveryHalfSecondUntilItsDeadline) {
  auto read = CommandQueryWrapper::New(serial_, "debug_read order=%c addr=%u", "debug_result val=%u", -1, nullptr,
                                       true);
  auto nop = CommandQueryWrapper::New(serial_, "debug_nop", "debug_result val=%u", -1, nullptr, true);
  ASSERT_TRUE(read && nop);
  RunTask(*reactor_, [&] {
    auto r = (*read)->Send({Value(2), Value(3)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->at("val"), Value(std::uint32_t{0}));

    const double start = reactor_->Monotonic();
    auto once = (*nop)->Send({}, 0, 0, false);
    ASSERT_FALSE(once.has_value());
    EXPECT_TRUE(once.error().Is(errors::kMCUError));
    EXPECT_EQ(once.error().Message(), "Timeout on wait for 'debug_result' response");
    EXPECT_GE(reactor_->Monotonic() - start, 0.5);
    EXPECT_EQ(CountAccepted(*mcu_, "debug_nop"), 1u);

    auto repeated = (*nop)->Send({}, 0, 0, true);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_GE(reactor_->Monotonic() - start, 5.5);
    auto wpre = CommandWrapper::New(serial_, "debug_write order=%c addr=%u val=%u");
    EXPECT_FALSE((*read)->SendWithPreface(**wpre, {Value(2), Value(3), Value(4)}, {Value(2), Value(3)}).has_value())
        << "the asynchronous exchange would lose the query behind its preface";
  });
  // 1 + the first try and its repeats every 0.5 s for 5 s: never more often, and on a
  // loaded machine, where a wake-up comes late, a few fewer.
  const auto sends = CountAccepted(*mcu_, "debug_nop");
  EXPECT_GE(sends, 1u + 6u);
  EXPECT_LE(sends, 1u + 12u);
}

TEST_F(WrapperTest, ResponseWrapperWaitsForTheConfiguration) {
  FakeConfig config;
  std::mutex mu;
  int starts = 0;
  auto w = AsyncResponseWrapper::New(
      serial_, config,
      [&](const Params& p) {
        std::lock_guard lk(mu);
        if (p.at("#name") == Value("starting")) starts++;
      },
      "starting");
  auto count = [&] {
    std::lock_guard lk(mu);
    return starts;
  };
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && count() < n; i++) usleep(1000);
    return count();
  };
  mcu_->SendStarting();
  usleep(100000);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(log_->Text().find("got map[#name:starting"), std::string::npos) << "dropped silently";
  config.RunPostInit();
  mcu_->SendStarting();
  EXPECT_EQ(wait_for(1), 1);

  // Made after the configuration: registered at once. An unknown format registers
  // nothing and says why.
  int stats = 0;
  auto late = AsyncResponseWrapper::New(serial_, config, [&](const Params&) { stats++; }, "nonsense x=%u");
  EXPECT_NE(log_->Text().find("mcu 'sim': Unknown command: nonsense"), std::string::npos);
  w->Unregister();
  mcu_->SendStarting();
  usleep(100000);
  EXPECT_EQ(count(), 1);
  EXPECT_NE(log_->Text().find("got map[#name:starting"), std::string::npos) << "back to the default handler";
  AsyncResponseWrapper::Simulated()->Unregister();
}

TEST(WrapperStandalone, FileOutputAnswersWithZerosAndWritesNothing) {
  chelper::set_log_callback(Quiet);
  auto r = reactor::Reactor::New();
  SerialReader serial(*r, "");
  char path[] = "/tmp/cmdwrapper_outXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string dict =
      R"({"commands": {"endstop_query_state oid=%c": 3},
          "responses": {"endstop_state oid=%c homing=%c next_clock=%u pin_value=%c": 4,
                        "spi_transfer_response oid=%c response=%*s": 5}})";
  ASSERT_TRUE(serial
                  .ConnectFile(std::make_unique<FileDevice>(fd, path),
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict.data()),
                                                             dict.size()))
                  .has_value());
  auto q = CommandQueryWrapper::New(serial, "endstop_query_state oid=%c",
                                    "endstop_state oid=%c homing=%c next_clock=%u pin_value=%c", 7, nullptr, false,
                                    true);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  common::Result<Params> got;
  RunTask(*r, [&] { got = (*q)->Send({Value(7)}); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->at("oid"), Value(std::uint8_t{7}));
  EXPECT_EQ(got->at("homing"), Value(std::uint8_t{0}));
  EXPECT_EQ(got->at("next_clock"), Value(std::uint32_t{0}));
  EXPECT_EQ(got->at("#name"), Value("endstop_state"));
  EXPECT_EQ(got->at("#sent_time"), Value(0.));
  usleep(20000);
  serial.Disconnect();
  FILE* f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), EOF) << "a query writes nothing in file-output mode";
  fclose(f);
  unlink(path);
  chelper::set_log_callback(nullptr);
}

TEST(WrapperStandalone, SimulatedQueryAnswersZerosItsOidAndEmptyBuffers) {
  struct Case {
    const char* format;
    int oid;
    Params want;
  } cases[] = {
      {"endstop_state oid=%c homing=%c next_clock=%u pin_value=%c", 7,
       {{"oid", Value(7)}, {"homing", Value(0)}, {"next_clock", Value(0)}, {"pin_value", Value(0)}}},
      {"spi_transfer_response oid=%c response=%*s", 2, {{"oid", Value(2)}, {"response", Value(msgproto::Bytes{})}}},
      {"lonely", -1, {}},
  };
  for (auto& c : cases) {
    auto q = CommandQueryWrapper::Simulated(c.format, c.oid);
    Params want = c.want;
    want["#sent_time"] = Value(0.);
    want["#receive_time"] = Value(0.);
    auto got = q->Send({});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << c.format;
    EXPECT_EQ(*q->SendWithPreface(*CommandWrapper::Simulated(), {}, {}), want);
  }
}

}  // namespace
}  // namespace zelto::serialhdl
