// The link handler against the simulated firmware over a pseudo-terminal and UDP on
// loopback: connect and identify, dispatch, queries with retries, acknowledged sends,
// disconnects, file output and the connect deadline.
#include "motionhost/internal/serialhdl/serialhdl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/capture.h"
#include "sim/mcu/simmcu.h"

namespace zelto::serialhdl {
namespace {

using msgproto::Value;

using logging::LogCapture;

void Quiet(const char*) {}

// Runs `fn` as one reactor callback and returns when it has finished.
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

// The commands the board accepted whose text starts with `prefix`.
std::vector<std::string> Accepted(const sim::mcu::SimMcu& mcu, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : mcu.Received()) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

class SerialReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chelper::set_log_callback(Quiet);
    logging::SetOutput(log_);
    sim::mcu::Options opts;
    opts.stats_interval = 0;
    auto m = sim::mcu::SimMcu::Create(opts);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    mcu_ = std::move(*m);
  }
  void TearDown() override {
    reader_.reset();
    mcu_->Stop();
    logging::SetOutput(nullptr);
    chelper::set_log_callback(nullptr);
  }
  std::string StartPty() {
    auto path = mcu_->OpenPty();
    EXPECT_TRUE(path.has_value());
    mcu_->Start();
    return path.value_or("");
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<sim::mcu::SimMcu> mcu_;
  std::unique_ptr<reactor::Reactor> reactor_ = reactor::Reactor::New();
  std::unique_ptr<SerialReader> reader_ = std::make_unique<SerialReader>(*reactor_, "sim");
};

TEST(SerialReaderNames, PrefixAndEngineThreadName) {
  auto r = reactor::Reactor::NewTimeCalculator();
  struct Case {
    std::string name, prefix, sq;
  } cases[] = {
      {"", "", "serialq "},
      {"mcu", "mcu 'mcu': ", "serialq mcu"},
      {"toolboard", "mcu 'toolboard': ", "serialq toolboa"},
  };
  for (const auto& c : cases) {
    SerialReader s(*r, c.name);
    EXPECT_EQ(s.WarnPrefix(), c.prefix);
    EXPECT_EQ(s.SqName(), c.sq);
  }
  EXPECT_EQ(SerialQueueName("toolboard").size(), 15u);
}

TEST_F(SerialReaderTest, ConnectsOverPtyIdentifiesAndReconnects) {
  const std::string path = StartPty();
  RunTask(*reactor_, [&] {
    auto st = reader_->ConnectPipe(path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(reader_->GetMsgParser().GetRawDataDictionary().empty(), false);
    EXPECT_EQ(*reader_->GetMsgParser().GetConstantFloat("CLOCK_FREQ"), 16000000.);
    auto cfg = reader_->SendWithResponse("get_config", "config");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->at("#name"), Value("config"));
    EXPECT_TRUE(cfg->count("#sent_time") && cfg->count("#receive_time"));
    EXPECT_NE(reader_->Stats(0).find("bytes_write="), std::string::npos);
    const std::string dump = reader_->DumpDebug();
    EXPECT_EQ(dump.rfind("Dumping serial stats: ", 0), 0u) << dump;
    // The last 100 messages sent: the dictionary's later blocks (its first ones drop out
    // once the dictionary needs more than 100 blocks).
    EXPECT_NE(dump.find("identify offset="), std::string::npos) << dump;
    EXPECT_NE(dump.find(" count=40"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nReceive: 00 "), std::string::npos) << dump;

    // Raw bytes too long for one block are refused instead of waiting forever.
    auto too_long = reader_->RawSendWaitAck(msgproto::Bytes(70, 1), 0, 0, *reader_->GetDefaultCommandQueue());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().Is(kSerialError));

    reader_->Disconnect();
    reader_->Disconnect();
    EXPECT_EQ(reader_->Stats(0), "");
    EXPECT_EQ(reader_->DumpDebug(), "");
    auto closed = reader_->RawSendWaitAck(*reader_->GetMsgParser().CreateCommand("get_uptime"), 0, 0,
                                          *reader_->GetDefaultCommandQueue());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Message(), "mcu 'sim': Serial connection closed");
    EXPECT_TRUE(closed.error().Is(kSerialError));
    EXPECT_TRUE(reader_->Send("debug_write order=2 addr=9 val=9").has_value()) << "queues nothing while disconnected";

    // The same link connects again.
    st = reader_->ConnectPipe(path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(reader_->SendWithResponse("get_uptime", "uptime").has_value());
  });
  // Serial lines ask for 40 bytes whatever the offset.
  const auto idents = Accepted(*mcu_, "identify ");
  ASSERT_GT(idents.size(), 2u);
  for (const auto& c : idents) EXPECT_NE(c.find(" count=40"), std::string::npos) << c;
  EXPECT_TRUE(Accepted(*mcu_, "debug_write").empty()) << "the send while disconnected reached the board";
}

TEST_F(SerialReaderTest, UdpIdentifyChunksFitOneBlock) {
  auto port = mcu_->OpenUdp();
  ASSERT_TRUE(port.has_value());
  mcu_->Start();
  RunTask(*reactor_, [&] {
    auto st = reader_->ConnectUDP("127.0.0.1", *port);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(reader_->IdentifyQueryCount(), 56);
    EXPECT_EQ(reader_->ResponseRetries(), 30);
  });
  ASSERT_GT(mcu_->CompressedDictionary().size(), 96u) << "the fixture must cross the 1-byte offset range";
  for (const auto& c : Accepted(*mcu_, "identify ")) {
    const auto offset = std::stoul(c.substr(c.find("offset=") + 7));
    EXPECT_NE(c.find(offset < 96 ? " count=56" : " count=55"), std::string::npos) << c;
  }
}

TEST_F(SerialReaderTest, QueryRetriesWithGrowingPausesThenFails) {
  const std::string path = StartPty();
  RunTask(*reactor_, [&] {
    ASSERT_TRUE(reader_->ConnectPipe(path).has_value());
    // debug_nop is acknowledged but never answered.
    const double start = reactor_->Monotonic();
    auto r = reader_->SendWithResponse("debug_nop", "debug_result");
    const double took = reactor_->Monotonic() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "mcu 'sim': Unable to obtain 'debug_result' response");
    EXPECT_TRUE(r.error().Is(kSerialError));
    EXPECT_GE(took, 0.01 + 0.02 + 0.04 + 0.08 + 0.16);

    auto cmd = reader_->GetMsgParser().CreateCommand("debug_nop");
    SerialRetryCommand once(*reader_, "debug_result");
    EXPECT_FALSE(once.GetResponse({*cmd}, *reader_->GetDefaultCommandQueue(), 0, 0, false).has_value());

    // Several commands: all but the last unacknowledged, all sent again on each retry;
    // the answer to the first write's read-back wins.
    SerialRetryCommand multi(*reader_, "debug_result");
    auto w = reader_->GetMsgParser().CreateCommand("debug_write order=2 addr=5 val=77");
    auto rd = reader_->GetMsgParser().CreateCommand("debug_read order=2 addr=5");
    auto got = multi.GetResponse({*w, *rd}, *reader_->GetDefaultCommandQueue(), 0, 0, true);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->at("val"), Value(std::uint32_t{77}));
  });
  EXPECT_EQ(Accepted(*mcu_, "debug_nop").size(), 6u + 1u);
}

TEST_F(SerialReaderTest, DispatchFallsBackFromOidToNameToDefault) {
  std::vector<std::string> seen;
  reader_->RegisterResponse([&](const Params&) { seen.push_back("oid3"); }, "endstop_state", 3);
  reader_->RegisterResponse([&](const Params&) { seen.push_back("any"); }, "endstop_state");
  auto msg = [](const char* name, std::optional<Value> oid) {
    Params p{{"#name", Value(name)}};
    if (oid) p["oid"] = *oid;
    return p;
  };
  struct Case {
    Params params;
    std::string want;
  } cases[] = {
      {msg("endstop_state", Value(std::uint8_t{3})), "oid3"},
      {msg("endstop_state", Value(3.0)), "oid3"},
      {msg("endstop_state", Value(std::uint8_t{4})), "any"},
      {msg("endstop_state", std::nullopt), "any"},
      {msg("other", Value(std::uint8_t{3})), "default"},
  };
  reader_->SetDefaultHandler([&](const Params&) { seen.push_back("default"); });
  for (auto& c : cases) {
    seen.clear();
    reader_->Dispatch(c.params);
    EXPECT_EQ(seen, std::vector<std::string>{c.want}) << c.want;
  }
  // A raising handler is logged, and removing a handler restores the fallback.
  reader_->RegisterResponse([](const Params&) { throw std::runtime_error("boom"); }, "endstop_state", 3);
  auto p = msg("endstop_state", Value(std::uint8_t{3}));
  reader_->Dispatch(p);
  EXPECT_EQ(log_->Count("mcu 'sim': Exception in serial callback"), 1);
  reader_->RegisterResponse(nullptr, "endstop_state", 3);
  seen.clear();
  reader_->Dispatch(p);
  EXPECT_EQ(seen, std::vector<std::string>{"any"});
}

TEST_F(SerialReaderTest, UnhandledMessagesAreLoggedSparsely) {
  Params p{{"#name", Value("mystery")}, {"oid", Value(std::uint8_t{2})}};
  for (int i = 0; i < 2000; i++) reader_->HandleDefault(p);
  const auto lines = log_->Lines();
  std::vector<std::string> counts;
  for (const auto& l : lines) {
    if (l.rfind("mcu 'sim': got map[", 0) == 0) counts.push_back(l.substr(l.find("(count=")));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"(count=1)\n", "(count=2)\n", "(count=3)\n", "(count=1000)\n",
                                              "(count=2000)\n"}));
  EXPECT_NE(lines.front().find("#name:mystery oid:2"), std::string::npos) << lines.front();
  Params analog{{"#name", Value("analog_in_state")}};
  reader_->HandleDefault(analog);
  EXPECT_EQ(log_->Lines().size(), lines.size());
}

TEST_F(SerialReaderTest, DisconnectReleasesAWaitingSender) {
  const std::string path = StartPty();
  std::optional<common::Result<Params>> result;
  RunTask(*reactor_, [&] {
    ASSERT_TRUE(reader_->ConnectPipe(path).has_value());
    mcu_->SetSilent(true);
    auto cmd = *reader_->GetMsgParser().CreateCommand("get_uptime");
    reactor_->RegisterCallback(
        [&](double) {
          reader_->Disconnect();
          return value::Value();
        },
        reactor_->Monotonic() + 0.2);
    result = reader_->RawSendWaitAck(cmd, 0, 0, *reader_->GetDefaultCommandQueue());
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "mcu 'sim': Serial connection closed");
}

// On the virtual clock the connect deadline passes without real waiting: an
// unopenable port is retried every 5 s, a silent board times out its identify.
TEST_F(SerialReaderTest, ConnectGivesUpAtTheDeadline) {
  auto calc = reactor::Reactor::NewTimeCalculator();
  SerialReader missing(*calc, "sim");
  RunTask(*calc, [&] {
    auto st = missing.ConnectPipe("/nonexistent/tty");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "mcu 'sim': Unable to connect");
    EXPECT_TRUE(st.error().Is(kSerialError));
    EXPECT_GE(calc->Monotonic(), 90.);
  });
  EXPECT_EQ(log_->Count("mcu 'sim': Unable to open port: open /nonexistent/tty: No such file or directory"), 19);

  const std::string path = StartPty();
  mcu_->SetSilent(true);
  auto calc2 = reactor::Reactor::NewTimeCalculator();
  SerialReader silent(*calc2, "sim");
  RunTask(*calc2, [&] {
    auto st = silent.ConnectPipe(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "mcu 'sim': Unable to connect");
  });
  EXPECT_GE(log_->Count("mcu 'sim': Timeout on connect"), 2);
  EXPECT_FALSE(silent.HasSerialQueue());
}

// A CAN bus double whose socket is one end of a datagram socket pair; the simulated
// firmware holds the other. Every open hands out a new descriptor of the same end, so
// a connect attempt after a failed one (a stale identify response under load) can open
// the bus again.
class PairCan : public CanSocketApi {
 public:
  explicit PairCan(int fd) : fd_(fd) {}
  ~PairCan() override { close(fd_); }
  int Open() override { return dup(fd_); }
  int InterfaceIndex(int, const std::string&) override { return 1; }
  int Bind(int, int) override { return 0; }
  int SetFilter(int, std::uint32_t, std::uint32_t) override { return 0; }
  long WriteFrame(int fd, const struct can_frame& f) override { return write(fd, &f, sizeof(f)); }

 private:
  int fd_;
};

TEST_F(SerialReaderTest, CanConnectAssignsTheNodeAndChecksTheUuid) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  mcu_->AttachCan(fds[1], 0xA1B2C3D4E5F6ULL);
  mcu_->Start();
  PairCan can(fds[0]);
  RunTask(*reactor_, [&] {
    auto st = reader_->ConnectCANBUS("a1b2c3d4e5f6", 3, "can0", can);
    std::string logs;
    for (const auto& l : log_->Lines()) logs += l;
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << logs;
    EXPECT_TRUE(reader_->SendWithResponse("get_uptime", "uptime").has_value());
  });
  EXPECT_EQ(log_->Count("Failed to match canbus_uuid"), 0);
  EXPECT_EQ(Accepted(*mcu_, "get_canbus_id").size() >= 1, true);
}

TEST(SerialReaderCan, InvalidUuidFailsAtOnce) {
  auto r = reactor::Reactor::NewTimeCalculator();
  SerialReader s(*r, "can");
  for (const char* uuid : {"", "xyz", "1234567890abc", "0x12"}) {
    auto st = s.ConnectCANBUS(uuid, 0, "can0");
    ASSERT_FALSE(st.has_value()) << uuid;
    EXPECT_EQ(st.error().Message(), "mcu 'can': Invalid CAN uuid");
  }
  EXPECT_EQ(r->Monotonic(), 0.);
}

// The reader writing to a temporary file with a one-command dictionary.
class FileOutputTest : public SerialReaderTest {
 protected:
  void SetUp() override {
    SerialReaderTest::SetUp();
    const int fd = mkstemp(path_);
    ASSERT_GE(fd, 0);
    const std::string dict = R"({"commands": {"set_pin oid=%c value=%hu": 7}, "responses": {}})";
    auto st = reader_->ConnectFile(std::make_unique<FileDevice>(fd, path_),
                                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict.data()),
                                                                 dict.size()));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void TearDown() override {
    unlink(path_);
    SerialReaderTest::TearDown();
  }
  // The commands in the file's blocks, decoded; a disconnect before makes the file
  // whole. How many blocks the commands took depends on when the engine's thread woke.
  std::vector<msgproto::Params> Written() {
    std::FILE* f = std::fopen(path_, "rb");
    if (f == nullptr) {
      ADD_FAILURE() << "no file " << path_;
      return {};
    }
    msgproto::Bytes data(4096);
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    std::vector<msgproto::Params> out;
    for (std::size_t pos = 0; pos < data.size();) {
      const auto rest = std::span<const std::uint8_t>(data).subspan(pos);
      const int len = msgproto::MessageParser::CheckPacket(rest);
      if (len <= 0) {
        ADD_FAILURE() << "no whole block at byte " << pos;
        break;
      }
      auto all = reader_->GetMsgParser().ParseAll(rest.first(static_cast<std::size_t>(len)));
      if (!all.has_value()) {
        ADD_FAILURE() << all.error().Message();
        break;
      }
      out.insert(out.end(), all->begin(), all->end());
      pos += static_cast<std::size_t>(len);
    }
    return out;
  }

  char path_[32] = "/tmp/serialhdl_outXXXXXX";
};

TEST_F(FileOutputTest, WritesFramedCommands) {
  ASSERT_TRUE(reader_->Send("set_pin oid=3 value=500").has_value());
  auto bad = reader_->Send("set_pin oid=3");
  ASSERT_FALSE(bad.has_value());
  // A disconnect waits until the file has every queued command.
  reader_->Disconnect();
  const auto all = Written();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("#name"), Value("set_pin"));
  EXPECT_EQ(all[0].at("value"), Value(std::uint16_t{500}));
}

// The step path's batches reach the file as their records are: in order, each once,
// with the empty and the over-long ones left out; without a link they are released.
TEST_F(FileOutputTest, TakesAStepBatchInItsOrder) {
  // A value is a set_pin command; kEmpty and kOverLong are records without one.
  constexpr int kEmpty = -1, kOverLong = -2;
  auto batch = [&](const std::vector<int>& values) {
    chelper::list_head msgs;
    chelper::list_init(&msgs);
    for (int v : values) {
      chelper::queue_message* qm = chelper::message_alloc();
      if (v >= 0) {
        auto cmd = reader_->GetMsgParser().CreateCommand("set_pin oid=3 value=" + std::to_string(v));
        EXPECT_TRUE(cmd.has_value());
        std::copy(cmd->begin(), cmd->end(), qm->msg);
        qm->len = static_cast<int32_t>(cmd->size());
      } else {
        qm->len = v == kEmpty ? 0 : chelper::kMessagePayloadMax + 1;
      }
      chelper::list_add_tail(&qm->node, &msgs);
    }
    reader_->RawSendBatch(&msgs, *reader_->GetDefaultCommandQueue());
    EXPECT_TRUE(chelper::list_empty(&msgs));
  };
  batch({100, kEmpty, 0, 200, kOverLong, 300});
  batch({400});
  reader_->Disconnect();
  batch({500});

  std::vector<Value> values;
  for (const auto& m : Written()) values.push_back(m.at("value"));
  EXPECT_EQ(values, (std::vector<Value>{Value(std::uint16_t{100}), Value(std::uint16_t{0}), Value(std::uint16_t{200}),
                                        Value(std::uint16_t{300}), Value(std::uint16_t{400})}));
}

}  // namespace
}  // namespace zelto::serialhdl
