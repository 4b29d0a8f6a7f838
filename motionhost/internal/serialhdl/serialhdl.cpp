#include "motionhost/internal/serialhdl/serialhdl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <variant>

#include "common/format.h"
#include "common/sync.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::serialhdl {

namespace {

using msgproto::Value;

constexpr int kDefaultIdentifyCount = 40;
constexpr int kUdpIdentifyCount = 56;
constexpr double kConnectDeadline = 90.;
constexpr double kUdpConnectDeadline = 3.;
constexpr double kOpenRetryPause = 5.;
constexpr std::size_t kDebugHistory = 1024;

std::string Cut15(std::string s) {
  if (s.size() > 15) s.resize(15);
  return s;
}

// The object id a message is dispatched by: -1 without "oid".
int OidOf(const Params& params) {
  auto it = params.find("oid");
  if (it == params.end()) return -1;
  return std::visit(
      [](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return 0;
        } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
          return static_cast<int>(x);
        } else {
          return 0;
        }
      },
      it->second.v);
}

std::string NameOf(const Params& params) {
  auto it = params.find("#name");
  if (it == params.end() || !it->second.IsText()) return "";
  return it->second.Text();
}

// "%v" of a parameter as the logs print it.
common::FmtArg ParamArg(const Params& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return common::FmtArg(nullptr);
  return ToFmtArg(it->second);
}

value::Value ParamsValue(Params params) { return value::Value::Object(std::make_shared<Params>(std::move(params))); }

std::string ErrnoText(int err) { return std::strerror(err); }

// The number after "key=" in the serial queue's statistics text, or -1.
long StatsField(const std::string& stats, const std::string& key) {
  const std::string tag = " " + key + "=";
  const auto at = (" " + stats).find(tag);
  if (at == std::string::npos) return -1;
  return std::strtol(stats.c_str() + at + tag.size() - 1, nullptr, 10);
}

// A block is built and written under the queue's lock, which the statistics are read
// under too: nothing ready or upcoming means everything queued reached the device.
bool QueueEmpty(chelper::SerialQueue& sq) {
  const std::string stats = sq.GetStats();
  return StatsField(stats, "ready_bytes") == 0 && StatsField(stats, "upcoming_bytes") == 0;
}

bool WaitEmpty(chelper::SerialQueue& sq, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!QueueEmpty(sq)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `fn`, logging anything it raises with the stack.
template <typename F>
void Guarded(const std::string& prefix, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::Exceptionf("%sException in serial callback", prefix);
  } catch (...) {
    logging::Exceptionf("%sException in serial callback", prefix);
  }
}

}  // namespace

std::string SerialQueueName(const std::string& mcu_name) { return Cut15("serialq " + mcu_name); }

int VarIntLength(std::uint64_t v) {
  if (v < 96) return 1;
  if (v < 12288) return 2;
  if (v < 1572864) return 3;
  if (v < 201326592) return 4;
  return 5;
}

// ---- SerialReader ----------------------------------------------------------------------

SerialReader::SerialReader(reactor::Reactor& reactor, const std::string& mcu_name)
    : reactor_(reactor),
      warn_prefix_(mcu_name.empty() ? std::string() : common::Sprintf("mcu '%s': ", mcu_name)),
      mcu_name_(mcu_name),
      sq_name_(SerialQueueName(mcu_name)),
      msg_parser_(std::make_shared<msgproto::MessageParser>(warn_prefix_)),
      default_cmd_queue_(std::make_shared<chelper::CommandQueue>()) {
  SetDefaults(false);
  RegisterResponse(
      [this](const Params& p) {
        auto msg = p.find("#msg");
        const std::size_t len = msg != p.end() && msg->second.IsBytes() ? msg->second.ByteList().size() : 0;
        logging::Debugf("%sUnknown message %d (len %d) while identifying", warn_prefix_, ParamArg(p, "#msgid"),
                        static_cast<int>(len));
      },
      "#unknown");
  RegisterResponse([this](const Params& p) { HandleOutput(p); }, "#output");
}

SerialReader::~SerialReader() { Disconnect(); }

common::Error SerialReader::ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  return common::Error::Make(kSerialError, warn_prefix_ + common::SprintfArgs(format, args), std::nullopt, nullptr,
                             std::string(format), args);
}

void SerialReader::SetDefaults(bool udp) {
  identify_query_count_ = udp ? kUdpIdentifyCount : kDefaultIdentifyCount;
  response_retries_ = udp ? 30 : 5;
  response_retry_delay_ = udp ? 0.05 : 0.01;
  response_retry_max_delay_ = udp ? 0.5 : 0.25;
  identify_timeout_ = udp ? 60. : 5.;
}

std::shared_ptr<const msgproto::MessageParser> SerialReader::Parser() const {
  std::lock_guard lk(parser_mu_);
  return msg_parser_;
}

const msgproto::MessageParser& SerialReader::GetMsgParser() const { return *Parser(); }

void SerialReader::InstallParser(std::shared_ptr<const msgproto::MessageParser> parser) {
  std::lock_guard lk(parser_mu_);
  old_parsers_.push_back(std::move(msg_parser_));
  msg_parser_ = std::move(parser);
}

bool SerialReader::HasSerialQueue() const {
  std::shared_lock lk(sq_mu_);
  return serial_queue_ != nullptr;
}

bool SerialReader::WaitQueueEmpty(std::chrono::milliseconds timeout) const {
  std::shared_lock lk(sq_mu_);
  return serial_queue_ == nullptr || WaitEmpty(*serial_queue_, timeout);
}

chelper::serialqueue* SerialReader::RawSerialQueue() const {
  std::shared_lock lk(sq_mu_);
  return serial_queue_ ? serial_queue_->raw() : nullptr;
}

std::shared_ptr<chelper::CommandQueue> SerialReader::AllocCommandQueue() {
  return std::make_shared<chelper::CommandQueue>();
}

// ---- sessions ----------------------------------------------------------------------------

common::Result<bool> SerialReader::StartSession(std::unique_ptr<SerialDevice> device, int fd_type, int client_id,
                                                double connect_deadline) {
  auto sq = std::make_unique<chelper::SerialQueue>(
      chelper::SerialQueue::Alloc(device->Fd(), static_cast<std::uint8_t>(fd_type), client_id, sq_name_));
  if (!sq->ok()) {
    // Nothing would read the link; the engine has reported why.
    (void)device->Close();
    return common::Fail(Errorf("Unable to start the serial queue"));
  }
  serial_dev_ = std::move(device);
  {
    std::unique_lock lk(sq_mu_);
    serial_queue_ = std::move(sq);
    chelper::SerialQueue* raw = serial_queue_.get();
    bg_thread_ = common::StartThread(Cut15("serialhdl " + mcu_name_), [this, raw] { BgThread(raw); });
  }
  SetDefaults(fd_type == chelper::SQT_UDP);

  // The identify time-out runs from the last answer: a slow line that keeps answering
  // finishes its dictionary, however many round trips it takes, and a board that stops
  // answering ends the attempt. The download never runs past the connect's deadline
  // (or one time-out, when that is later), so it stays bounded in time and size.
  identify_progress_ = reactor_.Monotonic();
  const double identify_limit = std::max(identify_progress_ + identify_timeout_, connect_deadline);
  reactor::CompletionPtr done = reactor_.RegisterCallback([this](double) { return DownloadIdentify(); });
  value::Value identify;
  for (;;) {
    identify = done->Wait(std::min(identify_progress_ + identify_timeout_, identify_limit));
    if (done->Test()) break;
    const double now = reactor_.Monotonic();
    if (now >= identify_limit || now >= identify_progress_ + identify_timeout_) break;
  }
  if (!identify.IsBytes()) {
    logging::Infof("%sTimeout on connect", warn_prefix_);
    Disconnect();
    // The download ends as soon as its next send finds the link closed (at most one
    // retry pause away). Waiting for it keeps a stale download from outliving the
    // attempt and the link.
    done->Wait(reactor::kNever);
    return false;
  }
  auto parser = std::make_shared<msgproto::MessageParser>(warn_prefix_);
  const std::string& data = identify.AsBytes().data;
  auto st = parser->ProcessIdentify(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), true);
  if (!st) {
    Disconnect();
    return std::unexpected(st.error());
  }
  InstallParser(parser);
  RegisterResponse([this](const Params& p) { HandleUnknown(p); }, "#unknown");

  std::optional<std::string> wire;
  if (fd_type == chelper::SQT_CAN) {
    wire = "CANBUS_FREQUENCY";
  } else if (fd_type != chelper::SQT_UDP) {
    wire = "SERIAL_BAUD";
  }
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ == nullptr) return false;
  if (wire) {
    auto [freq, ok] = parser->GetConstantFloatOptional(*wire).value_or(std::pair<double, bool>{0., false});
    if (ok) serial_queue_->SetWireFrequency(freq);
  }
  auto [window, has_window] = parser->GetConstantIntOptional("RECEIVE_WINDOW").value_or(std::pair<int, bool>{0, false});
  if (has_window) serial_queue_->SetReceiveWindow(window);
  return true;
}

value::Value SerialReader::DownloadIdentify() {
  std::string data;
  for (;;) {
    const auto offset = static_cast<std::uint64_t>(data.size());
    const int count = std::min({identify_query_count_, 255, 57 - VarIntLength(offset)});
    auto r = SendWithResponse(common::Sprintf("identify offset=%d count=%d", offset, count), "identify_response");
    if (!r) {
      logging::Exceptionf("%sWait for identify_response", warn_prefix_);
      return {};
    }
    std::int64_t got = -1;
    auto off = r->find("offset");
    if (off == r->end() || !msgproto::IntegerValue(off->second, &got) || got != static_cast<std::int64_t>(offset)) {
      return {};
    }
    auto chunk = r->find("data");
    std::string piece;
    if (chunk != r->end() && chunk->second.IsBytes()) {
      piece.assign(chunk->second.ByteList().begin(), chunk->second.ByteList().end());
    } else if (chunk != r->end() && chunk->second.IsText()) {
      piece = chunk->second.Text();
    }
    if (piece.empty()) return value::Value(value::Bytes{std::move(data)});
    data += piece;
    identify_progress_ = reactor_.Monotonic();
  }
}

common::Status SerialReader::ConnectUART(const std::string& serialport, int baud, bool rts) {
  logging::Infof("%sStarting serial connect", warn_prefix_);
  const double deadline = reactor_.Monotonic() + kConnectDeadline;
  for (;;) {
    auto dev = OpenSerialPort(serialport, baud, rts);
    if (!dev) {
      logging::Warningf("%sUnable to open serial port: %v", warn_prefix_, dev.error());
      reactor_.Pause(reactor_.Monotonic() + kOpenRetryPause);
    } else {
      // A failed session has closed the port already.
      auto ok = StartSession(std::move(*dev), chelper::SQT_UART, 0, deadline);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) return common::Ok();
    }
    if (reactor_.Monotonic() > deadline) return common::Fail(Errorf("Unable to connect"));
  }
}

common::Status SerialReader::ConnectPipe(const std::string& filename) {
  logging::Infof("%sStarting connect", warn_prefix_);
  const double deadline = reactor_.Monotonic() + kConnectDeadline;
  for (;;) {
    const int fd = ::open(filename.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      logging::Warningf("%sUnable to open port: %v", warn_prefix_,
                        common::Error(common::Sprintf("open %s: %s", filename, ErrnoText(errno))));
      reactor_.Pause(reactor_.Monotonic() + kOpenRetryPause);
    } else {
      auto ok = StartSession(std::make_unique<FileDevice>(fd, filename), chelper::SQT_UART, 0, deadline);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) return common::Ok();
    }
    if (reactor_.Monotonic() > deadline) return common::Fail(Errorf("Unable to connect"));
  }
}

common::Status SerialReader::ConnectUDP(const std::string& host, int port) {
  logging::Infof("%sStarting UDP connect to %s:%d", warn_prefix_, host, port);
  const double deadline = reactor_.Monotonic() + kUdpConnectDeadline;
  for (;;) {
    auto addr = Ipv4Addr(host, port);
    if (!addr) {
      reactor_.Pause(reactor_.Monotonic() + kOpenRetryPause);
    } else if (auto dev = OpenUDP(host, port); !dev) {
      logging::Warningf("%sUnable to open UDP socket: %v", warn_prefix_, dev.error());
      reactor_.Pause(reactor_.Monotonic() + kOpenRetryPause);
    } else {
      auto ok = StartSession(std::move(*dev), chelper::SQT_UDP, 0, deadline);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) return common::Ok();
    }
    if (reactor_.Monotonic() > deadline) return common::Fail(Errorf("Unable to connect"));
  }
}

common::Status SerialReader::ConnectCANBUS(const std::string& canbus_uuid, int canbus_nodeid,
                                           const std::string& canbus_iface, CanSocketApi& api) {
  std::uint64_t uuid = 0;
  bool valid = !canbus_uuid.empty() && canbus_uuid.size() <= 12;
  for (char c : canbus_uuid) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) valid = false;
    if (!valid) break;
    uuid = uuid * 16 + static_cast<std::uint64_t>(d);
  }
  if (!valid) return common::Fail(Errorf("Invalid CAN uuid"));
  logging::Infof("%sStarting CAN connect", warn_prefix_);
  const double deadline = reactor_.Monotonic() + kConnectDeadline;
  for (;;) {
    auto bus = OpenCANBus(canbus_iface, canbus_nodeid, uuid, api);
    if (!bus) {
      logging::Warningf("%sUnable to open CAN port: %v", warn_prefix_, bus.error());
      reactor_.Pause(reactor_.Monotonic() + kOpenRetryPause);
    } else {
      auto ok = StartSession(std::move(bus->device), chelper::SQT_CAN, bus->txid, deadline);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) {
        auto r = SendWithResponse("get_canbus_id", "canbus_id");
        bool match = false;
        if (!r) {
          logging::Exceptionf("%sError in canbus_uuid check", warn_prefix_);
        } else if (auto it = r->find("canbus_uuid"); it != r->end() && it->second.IsBytes()) {
          const msgproto::Bytes& got = it->second.ByteList();
          if (got.size() == 6) {
            std::uint64_t v = 0;
            for (std::uint8_t b : got) v = (v << 8) | b;
            match = v == (uuid & 0xffffffffffffULL);
          }
        }
        if (match) return common::Ok();
        logging::Infof("%sFailed to match canbus_uuid - retrying..", warn_prefix_);
        Disconnect();
      }
    }
    if (reactor_.Monotonic() > deadline) return common::Fail(Errorf("Unable to connect"));
  }
}

common::Status SerialReader::ConnectFile(std::unique_ptr<SerialDevice> debugoutput,
                                         std::span<const std::uint8_t> dictionary) {
  auto parser = std::make_shared<msgproto::MessageParser>(warn_prefix_);
  RETURN_IF_ERROR(parser->ProcessIdentify(dictionary, false));
  InstallParser(parser);
  auto sq = std::make_unique<chelper::SerialQueue>(
      chelper::SerialQueue::Alloc(debugoutput->Fd(), chelper::SQT_DEBUGFILE, 0, sq_name_));
  if (!sq->ok()) return common::Fail(Errorf("Unable to start the serial queue"));
  serial_dev_ = std::move(debugoutput);
  file_output_ = true;
  std::unique_lock lk(sq_mu_);
  serial_queue_ = std::move(sq);
  return common::Ok();
}

void SerialReader::Disconnect() {
  std::unique_ptr<chelper::SerialQueue> sq;
  {
    std::unique_lock lk(sq_mu_);
    sq = std::move(serial_queue_);
  }
  if (sq) {
    // The file's last commands may not be written yet: stopping at once cut its end off.
    if (file_output_) WaitEmpty(*sq, std::chrono::seconds(2));
    sq->Exit();
    if (bg_thread_.joinable()) bg_thread_.join();
    sq->Free();
  }
  if (serial_dev_) {
    (void)serial_dev_->Close();
    serial_dev_.reset();
  }
  file_output_ = false;
  std::map<std::uint64_t, reactor::CompletionPtr> pending;
  {
    std::lock_guard lk(pending_mu_);
    pending.swap(pending_notifications_);
  }
  for (auto& [id, completion] : pending) reactor_.AsyncComplete(completion, value::Value());
}

// ---- receive task --------------------------------------------------------------------------

void SerialReader::BgThread(chelper::SerialQueue* sq) {
  for (;;) {
    chelper::PullQueueMessage pqm = sq->Pull();
    if (pqm.Len < 0) return;
    if (pqm.NotifyID != 0) {
      Params times{{"#sent_time", Value(pqm.SentTime)}, {"#receive_time", Value(pqm.ReceiveTime)}};
      reactor::CompletionPtr completion;
      {
        std::lock_guard lk(pending_mu_);
        auto it = pending_notifications_.find(pqm.NotifyID);
        if (it != pending_notifications_.end()) {
          completion = std::move(it->second);
          pending_notifications_.erase(it);
        }
      }
      if (completion) reactor_.AsyncComplete(std::move(completion), ParamsValue(std::move(times)));
      continue;
    }
    if (pqm.Len == 0) continue;
    auto parser = Parser();
    auto parsed = parser->Parse(std::span<const std::uint8_t>(pqm.Msg, static_cast<std::size_t>(pqm.Len)));
    if (!parsed) {
      logging::Exceptionf("%sException in serial callback", warn_prefix_);
      continue;
    }
    Params params = std::move(*parsed);
    params["#sent_time"] = Value(pqm.SentTime);
    params["#receive_time"] = Value(pqm.ReceiveTime);
    Dispatch(params);
  }
}

void SerialReader::Dispatch(Params& params) {
  const std::string name = NameOf(params);
  const int oid = OidOf(params);
  ResponseCallback handler;
  {
    std::lock_guard lk(lock_);
    auto it = handlers_.find({name, oid});
    if (it == handlers_.end()) it = handlers_.find({name, -1});
    if (it != handlers_.end()) {
      handler = it->second.callback;
    } else if (default_handler_) {
      handler = default_handler_;
    }
  }
  Guarded(warn_prefix_, [&] {
    if (handler) {
      handler(params);
    } else {
      HandleDefault(params);
    }
  });
}

void SerialReader::RegisterResponse(ResponseCallback callback, const std::string& name, std::optional<int> oid) {
  std::lock_guard lk(lock_);
  const HandlerKey key{name, oid.value_or(-1)};
  if (callback) {
    handlers_[key] = Handler{std::move(callback), 0};
  } else {
    handlers_.erase(key);
  }
}

std::uint64_t SerialReader::RegisterOwned(ResponseCallback callback, const std::string& name, int oid) {
  std::lock_guard lk(lock_);
  const std::uint64_t token = ++next_token_;
  handlers_[{name, oid}] = Handler{std::move(callback), token};
  return token;
}

void SerialReader::UnregisterOwned(const std::string& name, int oid, std::uint64_t token) {
  std::lock_guard lk(lock_);
  // A later query for the same response may have taken the key over; leave its
  // handler in place.
  auto it = handlers_.find({name, oid});
  if (it != handlers_.end() && it->second.token == token) handlers_.erase(it);
}

void SerialReader::SetDefaultHandler(ResponseCallback callback) {
  std::lock_guard lk(lock_);
  default_handler_ = std::move(callback);
}

void SerialReader::HandleUnknown(const Params& params) {
  logging::Warningf("%sUnknown message type %d: %v", warn_prefix_, ParamArg(params, "#msgid"),
                    ParamArg(params, "#msg"));
}

void SerialReader::HandleOutput(const Params& params) {
  logging::Infof("%s%s: %v", warn_prefix_, ParamArg(params, "#name"), ParamArg(params, "#msg"));
}

void SerialReader::HandleDefault(const Params& params) {
  if (NameOf(params) == "analog_in_state") return;
  const std::string key = common::Sprintf("%v/%v", ParamArg(params, "#name"), ParamArg(params, "oid"));
  int count = 0;
  {
    std::lock_guard lk(unknown_mu_);
    count = ++unknown_count_[key];
  }
  if (count <= 3 || count % 1000 == 0) {
    logging::Warningf("%sgot %v (count=%d)", warn_prefix_, common::FmtArg(params), count);
  }
}

// ---- sending -------------------------------------------------------------------------------

void SerialReader::RawSend(const msgproto::Bytes& cmd, std::uint64_t minclock, std::uint64_t reqclock,
                           chelper::CommandQueue& cq) {
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ == nullptr) return;
  // An over-long message is refused and reported by the engine.
  (void)serial_queue_->Send(cq, cmd, minclock, reqclock, 0);
}

void SerialReader::RawSendBatch(chelper::list_head* msgs, chelper::CommandQueue& cq) {
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ == nullptr) {
    chelper::message_queue_free(msgs);
    return;
  }
  serial_queue_->SendBatch(cq, msgs);
}

common::Result<Params> SerialReader::RawSendWaitAck(const msgproto::Bytes& cmd, std::uint64_t minclock,
                                                    std::uint64_t reqclock, chelper::CommandQueue& cq) {
  reactor::CompletionPtr completion = reactor_.NewCompletion();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(pending_mu_);
    id = ++last_notify_id_;
    pending_notifications_[id] = completion;
  }
  bool queued = false;
  {
    std::shared_lock lk(sq_mu_);
    if (serial_queue_ != nullptr) {
      if (!serial_queue_->Send(cq, cmd, minclock, reqclock, id)) {
        std::lock_guard plk(pending_mu_);
        pending_notifications_.erase(id);
        return common::Fail(Errorf("Message of %d bytes does not fit a message block", static_cast<int>(cmd.size())));
      }
      queued = true;
    }
  }
  if (!queued) {
    std::lock_guard lk(pending_mu_);
    pending_notifications_.erase(id);
    return common::Fail(Errorf("Serial connection closed"));
  }
  value::Value result = completion->Wait(reactor::kNever);
  if (auto p = result.AsObject<Params>()) return *p;
  return common::Fail(Errorf("Serial connection closed"));
}

common::Status SerialReader::Send(const std::string& msg, std::uint64_t minclock, std::uint64_t reqclock) {
  auto cmd = Parser()->CreateCommand(msg);
  if (!cmd) return std::unexpected(cmd.error());
  RawSend(*cmd, minclock, reqclock, *default_cmd_queue_);
  return common::Ok();
}

common::Result<Params> SerialReader::SendWithResponse(const std::string& msg, const std::string& response) {
  auto cmd = Parser()->CreateCommand(msg);
  if (!cmd) return std::unexpected(cmd.error());
  SerialRetryCommand src(*this, response);
  return src.GetResponse({*cmd}, *default_cmd_queue_, 0, 0, true);
}

void SerialReader::SetClockEst(double freq, double conv_time, std::uint64_t conv_clock) {
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ != nullptr) serial_queue_->SetClockEst(freq, conv_time, conv_clock);
}

std::string SerialReader::Stats(double) const {
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ == nullptr) return "";
  return serial_queue_->GetStats();
}

std::string SerialReader::DumpDebug() const {
  std::shared_lock lk(sq_mu_);
  if (serial_queue_ == nullptr) return "";
  auto parser = Parser();
  std::vector<std::string> out;
  out.push_back(common::Sprintf("Dumping serial stats: %s", serial_queue_->GetStats()));
  auto dump = [&](bool sentq, const char* title, const char* line) {
    const auto msgs = serial_queue_->ExtractOld(sentq, static_cast<int>(kDebugHistory));
    out.push_back(common::Sprintf(title, static_cast<int>(msgs.size())));
    for (std::size_t i = 0; i < msgs.size(); i++) {
      const auto& m = msgs[i];
      std::string text;
      auto texts = parser->Dump(std::span<const std::uint8_t>(m.Msg, static_cast<std::size_t>(std::max(m.Len, 0))));
      if (texts) {
        for (std::size_t j = 0; j < texts->size(); j++) text += (j ? ", " : "") + (*texts)[j];
      } else {
        text = texts.error().Message();
      }
      out.push_back(common::Sprintf(line, static_cast<int>(i), m.SentTime, m.ReceiveTime, m.Len, text));
    }
  };
  dump(true, "Dumping send queue %d messages", "Sent %02d %f %f %02d: %s");
  dump(false, "Dumping receive queue %d messages", "Receive: %02d %f %f %02d: %s");
  std::string joined;
  for (std::size_t i = 0; i < out.size(); i++) joined += (i ? "\n" : "") + out[i];
  return joined;
}

// ---- SerialRetryCommand ------------------------------------------------------------------

SerialRetryCommand::SerialRetryCommand(SerialReader& serial, std::string name, int oid)
    : serial_(serial), name_(std::move(name)), oid_(oid) {
  token_ = serial_.RegisterOwned(
      [last = last_](const Params& p) {
        std::lock_guard lk(last->mu);
        last->params = p;
      },
      name_, oid_);
}

SerialRetryCommand::~SerialRetryCommand() { Unregister(); }

void SerialRetryCommand::Unregister() {
  if (token_ == 0) return;
  serial_.UnregisterOwned(name_, oid_, token_);
  token_ = 0;
}

common::Result<Params> SerialRetryCommand::GetResponse(const std::vector<msgproto::Bytes>& cmds,
                                                       chelper::CommandQueue& cq, std::uint64_t minclock,
                                                       std::uint64_t reqclock, bool retry) {
  struct Cleanup {
    SerialRetryCommand* self;
    ~Cleanup() { self->Unregister(); }
  } cleanup{this};
  int retries = retry ? serial_.response_retries_ : 0;
  double delay = serial_.response_retry_delay_;
  if (cmds.empty()) return common::Fail(serial_.Errorf("Unable to obtain '%s' response", name_));
  for (;;) {
    for (std::size_t i = 0; i + 1 < cmds.size(); i++) serial_.RawSend(cmds[i], minclock, reqclock, cq);
    auto ack = serial_.RawSendWaitAck(cmds.back(), minclock, reqclock, cq);
    if (!ack) return std::unexpected(ack.error());
    {
      std::lock_guard lk(last_->mu);
      if (last_->params) return *last_->params;
    }
    if (retries <= 0) return common::Fail(serial_.Errorf("Unable to obtain '%s' response", name_));
    reactor::Reactor& r = serial_.GetReactor();
    r.Pause(r.Monotonic() + delay);
    retries--;
    delay = std::min(2. * delay, serial_.response_retry_max_delay_);
    // A slow answer that came in during the pause ends the query: sending again would
    // only draw a second answer, which a later query of the same response could take.
    {
      std::lock_guard lk(last_->mu);
      if (last_->params) return *last_->params;
    }
  }
}

}  // namespace zelto::serialhdl
