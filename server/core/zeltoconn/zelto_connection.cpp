/*
 * Talks to the motion host over a Unix socket in JSON frames that end in 0x03. Callers queue
 * messages on a channel, and one task thread takes them in turn: it sends a message and, when that
 * has a reply channel, reads frames until the answer arrives before it takes the next. So at most
 * one id is awaited at a time. A failed send or receive is reported to the sender, then the socket
 * is closed and dialled again until it connects or the connection is destroyed. The descriptor has
 * its own mutex, because the destructor shuts the socket down from another thread.
 */
#include "server/core/zeltoconn/zelto_connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <source_location>
#include <utility>

#include "common/format.h"
#include "server/core/requests/generic_request.h"

namespace varnod::zeltoconn {
namespace {

// JSON requires control characters in strings to be escaped, so this byte cannot occur inside a
// valid frame.
constexpr char kFrameEnd = '\x03';

// The default argument is evaluated at the call, so the line names the caller's place, as in
// "file.cpp:42: text".
void LogLine(std::string_view text, std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(file.size() + text.size() + 16);
  line.append(file).append(":").append(std::to_string(where.line())).append(": ").append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The whole line goes out in one write, to keep lines of several threads from mixing. A failure
  // is ignored.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

common::Error Errno(std::string_view what, int err) {
  return common::Error(kConnectionError, common::Sprintf("%s: %s", what, std::strerror(err)));
}

// The standard writer sorts object keys; ordered_json keeps insertion order, so sort.
common::Json SortedKeys(const common::Json& value) {
  if (value.is_object()) {
    // Holds pointers into `value`, so sorting moves no subtrees. Objects are sorted at every
    // depth, while arrays keep their order.
    std::vector<std::pair<std::string, const common::Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    common::Json out = common::Json::object();
    for (const auto& [key, member] : members) out[key] = SortedKeys(*member);
    return out;
  }
  if (value.is_array()) {
    common::Json out = common::Json::array();
    for (const auto& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  return value;
}

// Finds the top-level "id" of a frame without building the tree, so that replies in
// errors-only mode stay undecoded.
class TopLevelId : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> id;
  bool null() override { return Scalar(std::nullopt); }
  bool boolean(bool) override { return Scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override {
    // A negative id cannot be one of ours and counts as none.
    return Scalar(v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override {
    // Accepts an id written as a float: 7.0 gives 7, while 7.5 gives none. The range is tested
    // first, because casting a double that does not fit the integer is undefined.
    if (v >= 0 && v <= 4294967295.0 && v == static_cast<double>(static_cast<std::uint64_t>(v))) {
      return Scalar(static_cast<std::uint64_t>(v));
    }
    return Scalar(std::nullopt);
  }
  bool string(string_t&) override { return Scalar(std::nullopt); }
  bool binary(binary_t&) override { return Scalar(std::nullopt); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost object, so the "id" of a nested params or result
    // object does not count.
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Scalar(std::optional<std::uint64_t> v) {
    // A repeated "id" overwrites the earlier one, and a string or null there clears it.
    if (at_id_ && depth_ == 1) id = v;
    at_id_ = false;
    return true;
  }
  bool Open() {
    // An object or array as the value of "id" is not an id, and what it contains must not be taken
    // for one.
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

// Decoded replies carry their numbers as doubles, as the other side of the protocol
// writes them; the error object and the status arguments are re-read exactly afterwards.
void NumbersToDoubles(common::Json& value) {
  // Covers unsigned numbers too. Integers beyond 2^53 may be rounded here, which is why some parts
  // are read again from the frame's text.
  if (value.is_number_integer()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) NumbersToDoubles(item);
  }
}

std::optional<std::uint64_t> FrameId(std::string_view frame) {
  TopLevelId sax;
  // The result is ignored: an id seen before a syntax error still counts, and DecodeFrame reports
  // the error itself.
  nlohmann::json::sax_parse(frame, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  return sax.id;
}

// Connects `fd`, waiting for room on a socket whose backlog is full until `until` at
// most, or without a bound. A Unix stream socket's blocking connect waits for room as
// long as its send time-out allows; a non-blocking one would give up at once instead
// (EAGAIN, with nothing to poll for). 0, or the errno of the failure.
int ConnectUnix(int fd, const sockaddr_un& addr, std::optional<std::chrono::steady_clock::time_point> until) {
  const auto set_send_timeout = [fd](std::chrono::microseconds wait) {
    timeval tv{};
    // 1500000 microseconds become 1 s and 500000 us; tv_usec must stay below a million.
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(wait.count() / 1'000'000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(wait.count() % 1'000'000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  // A connect interrupted by a signal is tried again with only the time that is left. When the
  // send time-out runs out, connect fails with EAGAIN, which the callers treat as a full backlog.
  for (;;) {
    if (until) {
      // At least a millisecond: a time-out of 0 is none at all, and a socket with room
      // connects at once whatever its bound.
      const auto left = std::max<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(*until - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(1));
      if (!set_send_timeout(left)) return errno;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err != EINTR || (until && std::chrono::steady_clock::now() >= *until)) return err;
  }
  // Writes wait for the motion host to read, as they always have.
  if (until && !set_send_timeout(std::chrono::microseconds(0))) return errno;
  return 0;
}

void AppendScriptOpening(std::string& out, std::string_view script) {
  // Leaves both the params object and the frame's object open, so the caller can add members and
  // must close the two.
  out.append(R"({"method":"gcode/script","params":{"script":)");
  common::AppendJsonString(out, script);
}

}  // namespace

std::shared_ptr<ReplyChannel> NewReplyChannel(std::size_t capacity) {
  return std::make_shared<ReplyChannel>(capacity);
}

ZeltoConnection::ZeltoConnection(common::Clock& clock) : clock_(clock) {}

ZeltoConnection::~ZeltoConnection() {
  // The order matters. The signal ends pauses and deliveries, the shutdown wakes a blocked send or
  // recv, and closing the channel ends a wait for messages. Only after the join is the descriptor
  // closed, so its number cannot be reused while the task still works with it.
  stopping_.Fire();
  {
    std::lock_guard lock(fd_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (comm_) comm_->Close();
  if (task_.joinable()) task_.join();
  CloseSocket();
}

int ZeltoConnection::Dial(std::optional<std::chrono::steady_clock::time_point> until) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock_path_.empty()) return ENOENT;
  // Leaves room for the terminating zero, which the zeroed address provides. With the 108 bytes of
  // Linux, a path of 107 fits and one of 108 is refused.
  if (sock_path_.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, sock_path_.data(), sock_path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (const int err = ConnectUnix(fd, addr, until); err != 0) {
    ::close(fd);
    return err;
  }
  {
    std::lock_guard lock(fd_mu_);
    // Replaces the old value without closing it, so callers run CloseSocket first. The descriptor
    // is published only once it is connected.
    fd_ = fd;
  }
  // Bytes left from the old socket could be half a frame and must not be joined to the new stream.
  reader_.assign(kReaderSize, 0);
  reader_start_ = reader_end_ = 0;
  recv_buf_.clear();
  if (recv_buf_.capacity() < kFrameCapacity) recv_buf_.reserve(kFrameCapacity);
  // A reply awaited on the old socket never comes on the new one, and pushes of the
  // old session are stale.
  awaited_id_.reset();
  held_pushes_.clear();
  return 0;
}

void ZeltoConnection::CloseSocket() {
  // Can be called repeatedly, since fd_ becomes -1. It runs on the task itself or after the task
  // was joined, so no send or recv is using the descriptor at that moment.
  std::lock_guard lock(fd_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int ZeltoConnection::StartDialling(std::string sock_path,
                                   std::optional<std::chrono::steady_clock::time_point> until) {
  if (task_.joinable()) {
    // A task of an earlier Start: it ends once it has taken what is queued.
    if (comm_) comm_->Close();
    task_.join();
  }
  CloseSocket();
  // Ids start again at 0 with each start. The earlier task has been joined by now, so nothing else
  // is taking them.
  request_id_ = 0;
  sock_path_ = std::move(sock_path);
  comm_ = std::make_shared<common::Channel<ZeltoConnectionMessage>>(kQueueCapacity);
  // On failure no task runs and running_ stays false, so messages queued later are answered "not
  // connected".
  if (const int err = Dial(until); err != 0) return err;
  // Set before the thread starts: a loop that ended at once would clear it, and setting it
  // afterwards would claim a task that is gone.
  running_ = true;
  task_ = common::StartThread("zconn", [this] { SendRecieveLoop(); });
  return 0;
}

bool ZeltoConnection::Start(std::string sock_path) { return StartDialling(std::move(sock_path), std::nullopt) == 0; }

common::Status ZeltoConnection::StartUntil(std::string sock_path, std::chrono::steady_clock::time_point deadline) {
  const int err = StartDialling(std::move(sock_path), deadline);
  if (err == 0) return common::Ok();
  // The system's text for EAGAIN would not tell that the backlog was full, so this case gets its
  // own.
  if (err == EAGAIN) {
    return common::Fail(kConnectionError, "connect: the socket took no connection in time (its backlog is full)");
  }
  return common::Fail(Errno("connect", err));
}

void ZeltoConnection::QueueMessage(ZeltoConnectionMessage message) {
  if (!running_.load() || !comm_) {
    // No task will ever take it: say so rather than leave the sender waiting for ever.
    if (message.Callback) {
      common::Json error = common::Json::object();
      error["error"] = std::string(kNotSentPrefix) + "not connected";
      message.Callback->TrySend(ZeltoConnectionMessageCallback{std::move(error)});
    }
    return;
  }
  comm_->Send(std::move(message));
}

ZeltoConnectionMessageCallback ZeltoConnection::MakeRequest(common::Json content) {
  auto reply = NewReplyChannel(1);
  ZeltoConnectionMessage message;
  message.Content = std::move(content);
  // The reply channel makes the task add an id and wait for the answer. Its one slot lets the task
  // deliver without waiting for this thread.
  message.Callback = reply;
  QueueMessage(std::move(message));
  auto got = reply->Recv();
  return got ? std::move(*got) : ZeltoConnectionMessageCallback{};
}

std::optional<ZeltoConnectionMessageCallback> ZeltoConnection::MakeRequestUntil(
    common::Json content, std::chrono::steady_clock::time_point deadline) {
  auto reply = NewReplyChannel(1);
  ZeltoConnectionMessage message;
  message.Content = std::move(content);
  message.Callback = reply;
  if (!running_.load() || !comm_) {
    QueueMessage(std::move(message));  // answers "not connected" at once
  } else if (!comm_->SendFor(std::move(message), deadline - std::chrono::steady_clock::now())) {
    reply->Close();
    return std::nullopt;
  }
  // Running out of time here does not take the request back: it is queued and may still be sent
  // and carried out.
  auto got = reply->RecvFor(deadline - std::chrono::steady_clock::now());
  // Tells Deliver that nobody is listening any more, so the task does not keep trying.
  reply->Close();
  return got;
}

// An empty message is the order to stop. It goes through the queue, so messages ahead of it are
// still handled.
void ZeltoConnection::CloseConnection() { QueueMessage(ZeltoConnectionMessage{}); }

std::uint32_t ZeltoConnection::TakeRequestId() {
  std::uint32_t id = request_id_++;
  // From here on the receiver passes over frames until this id arrives. A new dial clears it.
  awaited_id_ = id;
  return id;
}

common::Status ZeltoConnection::SendZeltoMessage(common::Json& content, bool add_id) {
  if (add_id) {
    // The id is taken only once the frame can be built, so a refused object uses none.
    common::Json probe = content;
    probe["id"] = request_id_.load();
    auto text = common::JsonMarshal(SortedKeys(probe));
    if (!text) return common::Fail(text.error());
    // The caller's object gets the id as well, so it shows what was sent.
    content["id"] = TakeRequestId();
    text->push_back(kFrameEnd);
    return SendZeltoPayload(*text);
  }
  auto text = common::JsonMarshal(SortedKeys(content));
  if (!text) return common::Fail(text.error());
  text->push_back(kFrameEnd);
  return SendZeltoPayload(*text);
}

common::Status ZeltoConnection::SendZeltoScript(std::string_view script,
                                                std::optional<std::uint32_t> line_number, bool add_id) {
  std::string frame;
  // Room for the script and the fixed text around it; longer escapes only make the string grow.
  frame.reserve(script.size() + 96);
  AppendScriptOpening(frame, script);
  if (line_number) frame.append(",\"line_number\":").append(std::to_string(*line_number));
  // Closes params, so the id lands in the outer object:
  // {"method":"gcode/script","params":{"script":"G28","line_number":12},"id":5}.
  frame.push_back('}');
  if (add_id) frame.append(",\"id\":").append(std::to_string(TakeRequestId()));
  frame.push_back('}');
  frame.push_back(kFrameEnd);
  return SendZeltoPayload(frame);
}

common::Status ZeltoConnection::SendZeltoScriptBatch(std::string_view script,
                                                     std::span<const std::uint32_t> source_line_numbers,
                                                     bool add_id) {
  std::string frame;
  frame.reserve(script.size() + 8 * source_line_numbers.size() + 96);
  AppendScriptOpening(frame, script);
  frame.append(",\"source_line_numbers\":[");
  for (std::size_t i = 0; i < source_line_numbers.size(); ++i) {
    if (i > 0) frame.push_back(',');
    frame.append(std::to_string(source_line_numbers[i]));
  }
  frame.append("]}");
  if (add_id) frame.append(",\"id\":").append(std::to_string(TakeRequestId()));
  frame.push_back('}');
  frame.push_back(kFrameEnd);
  return SendZeltoPayload(frame);
}

common::Status ZeltoConnection::SendZeltoPayload(std::string_view frame) {
  int fd;
  {
    // The descriptor is copied and the lock released before sending. Held through a blocked send,
    // it would keep the destructor from shutting the socket down.
    std::lock_guard lock(fd_mu_);
    fd = fd_;
  }
  if (fd < 0) return common::Fail(kConnectionError, "not connected");
  // One logical write of the whole frame; the kernel may take it in parts.
  while (!frame.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
    // process, instead of returning an error.
    ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(Errno("write", errno));
    }
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

common::Result<std::string_view> ZeltoConnection::ReadFrameFromSocket() {
  if (reader_.size() != kReaderSize) {
    reader_.assign(kReaderSize, 0);
    reader_start_ = reader_end_ = 0;
  }
  // The view returned by the previous call points into this buffer and ends here, so a frame must
  // be used before the next read.
  recv_buf_.clear();
  for (;;) {
    const char* begin = reader_.data() + reader_start_;
    const char* end = reader_.data() + reader_end_;
    if (const char* mark = std::find(begin, end, kFrameEnd); mark != end) {
      recv_buf_.append(begin, mark);
      // After `{"a":1}` and its end mark the start moves by 7 + 1 = 8. Whatever follows stays in
      // the reader for the next call.
      reader_start_ += static_cast<std::size_t>(mark - begin) + 1;
      return std::string_view(recv_buf_);
    }
    // No end mark yet: the piece is kept and the reader emptied, as recv fills it from the front.
    // A frame may thus be longer than the reader.
    recv_buf_.append(begin, end);
    reader_start_ = reader_end_ = 0;
    int fd;
    {
      // As in sending, the lock is not held while recv blocks, so the destructor can get at the
      // socket.
      std::lock_guard lock(fd_mu_);
      fd = fd_;
    }
    if (fd < 0) return common::Fail(kConnectionError, "not connected");
    ssize_t n = ::recv(fd, reader_.data(), reader_.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return common::Fail(Errno("read", errno));
    }
    // Zero bytes mean that the peer closed its end. A frame begun but not finished is lost with
    // the connection.
    if (n == 0) return common::Fail(kConnectionError, "EOF");
    reader_end_ = static_cast<std::size_t>(n);
  }
}

common::Result<common::Json> ZeltoConnection::DecodeFrame(std::string_view frame, ZeltoResponseMode mode) {
  // A cheap text search spares most successful replies the parse. The null returned stands for "no
  // error".
  if (mode == ZeltoResponseMode::kErrorsOnly && frame.find("\"error\"") == std::string_view::npos) {
    return common::Json();
  }
  common::Json object = common::JsonParseOrDiscarded(frame);
  if (object.is_discarded()) {
    auto parsed = common::JsonParse(frame);  // for the parser's own message
    common::Error err = parsed ? common::Error(kConnectionError, "reply is not JSON") : parsed.error();
    LogLine(common::Sprintf("[zconn] UNMARSHAL ERROR: %s\n", err.Message()));
    return common::Fail(err);
  }
  // A bare null passes as an empty reply; other non-objects are refused.
  if (!object.is_object() && !object.is_null()) {
    common::Error err(kConnectionError, "reply is not a JSON object");
    LogLine(common::Sprintf("[zconn] UNMARSHAL ERROR: %s\n", err.Message()));
    return common::Fail(err);
  }
  // Has to come before the exact re-reads below, or their values would be turned into doubles as
  // well.
  NumbersToDoubles(object);
  if (object.is_object() && object.contains("error")) {
    // The motion host's error object keeps its numbers' exact text.
    if (auto raw = common::ParseRawJson(frame); raw) {
      if (const common::RawJson* error = raw->Find("error"); error != nullptr) {
        common::Json exact = common::JsonParseOrDiscarded(common::RawJsonText(*error));
        if (!exact.is_discarded()) object["error"] = std::move(exact);
      }
    }
  }
  varnod::requests::PreserveZeltorStateArguments(frame, object);
  // The search above also matches a nested "error": {"id":3,"result":{"error":1}} is decoded but
  // has none at the top, so it ends as null here.
  if (mode == ZeltoResponseMode::kErrorsOnly && !(object.is_object() && object.contains("error"))) {
    return common::Json();
  }
  return object;
}

common::Result<common::Json> ZeltoConnection::RecieveZeltoMessage() {
  return RecieveZeltoMessageWithMode(ZeltoResponseMode::kAll);
}

common::Result<common::Json> ZeltoConnection::RecieveZeltoMessageWithMode(ZeltoResponseMode mode) {
  // Without an awaited id the caller wants the next push. Held ones arrived earlier, so they go
  // first.
  if (!awaited_id_ && !held_pushes_.empty()) {
    // Moved into a member, because DecodeFrame works on a view and the queue's entry is about to
    // go.
    held_frame_ = std::move(held_pushes_.front());
    held_pushes_.pop_front();
    return DecodeFrame(held_frame_, mode);
  }
  for (;;) {
    auto frame = ReadFrameFromSocket();
    if (!frame) {
      LogLine(common::Sprintf("[zconn] RECV ERROR: %s\n", frame.error().Message()));
      return common::Fail(frame.error());
    }
    // While 5 is awaited, a frame without an id is held, a reply to 4 is dropped, and the reply to
    // 5 is returned.
    if (!awaited_id_) return DecodeFrame(*frame, mode);
    std::optional<std::uint64_t> id = FrameId(*frame);
    if (!id) {
      // A push that overtook the reply: keep it for the next receive-only message.
      if (held_pushes_.size() >= kHeldPushes) held_pushes_.pop_front();
      // Copied, since the frame's view ends with the next read. A full queue has just lost its
      // oldest push.
      held_pushes_.emplace_back(*frame);
      continue;
    }
    if (*id != *awaited_id_) {
      LogLine(common::Sprintf("[zconn] dropped reply %d while awaiting %d", *id, *awaited_id_));
      continue;
    }
    // Cleared before decoding, so a reply that fails to decode does not leave the receiver waiting
    // for an id already used up.
    awaited_id_.reset();
    return DecodeFrame(*frame, mode);
  }
}

common::Status ZeltoConnection::Reconnect() {
  common::Clock::Duration pause = kFirstRedialPause;
  for (;;) {
    if (stopping_.Fired()) return common::Fail(kConnectionError, "connection closed");
    // Each dial is bounded, so that the signal above is looked at again even while the backlog
    // stays full.
    const int err = Dial(std::chrono::steady_clock::now() + kRedialRoomWait);
    if (err == 0) return common::Ok();
    // A socket without room yet: go on waiting for it, as an unbounded dial would.
    if (err == EAGAIN) continue;
    // The sleep returns true when the signal fired, so destruction does not wait for the pause to
    // run out.
    if (clock_.SleepFor(pause, &stopping_)) return common::Fail(kConnectionError, "connection closed");
    // The pause doubles after each failed dial until it reaches the limit. A full backlog skips
    // it, since the dial itself has waited.
    pause = std::min<common::Clock::Duration>(pause * 2, kLastRedialPause);
  }
}

common::Status ZeltoConnection::SendQueuedMessage(const ZeltoConnectionMessage& message, bool add_id) {
  // A script takes precedence over Content, and a list of source lines over a single line number.
  if (message.HasScript) {
    if (!message.SourceLineNumbers.empty()) {
      return SendZeltoScriptBatch(message.Script, message.SourceLineNumbers, add_id);
    }
    return SendZeltoScript(message.Script, message.LineNumber, add_id);
  }
  if (!message.Content.is_null()) {
    // A copy, because SendZeltoMessage writes the id into its argument and the message is const.
    common::Json content = message.Content;
    return SendZeltoMessage(content, add_id);
  }
  // Nothing to send: with a reply channel this is a receive-only message. No id is taken, so the
  // next push answers it.
  return common::Ok();
}

namespace {

// Delivers on the sender's reply channel, waiting while it is full, unless the
// connection is being destroyed.
void Deliver(ReplyChannel& channel, common::Json content, const common::Signal& stopping) {
  ZeltoConnectionMessageCallback reply{std::move(content)};
  // Waits in slices of 100 ms, so that destruction or a sender closing its channel is noticed
  // while the channel is full.
  while (!stopping.Fired() && !channel.Closed()) {
    if (channel.SendFor(reply, std::chrono::milliseconds(100))) return;
  }
}

common::Json ErrorObject(std::string text) {
  common::Json out = common::Json::object();
  out["error"] = std::move(text);
  return out;
}

}  // namespace

bool IsNotSentText(std::string_view text) { return text.starts_with(kNotSentPrefix); }

// The two differ for a request: after kInvalidResponse it had been sent and only its answer was
// lost, so it may have taken effect.
bool IsConnectionFaultText(std::string_view text) { return text == kInvalidResponse || IsNotSentText(text); }

std::string_view ReplyErrorText(const common::Json& reply) {
  if (!reply.is_object()) return {};
  const auto error = reply.find("error");
  // Only a string counts. An error given as an object yields an empty text, so callers must look
  // at it themselves.
  if (error == reply.end() || !error->is_string()) return {};
  // The view points into `reply` and is valid only while that stays alive and unchanged.
  return error->get_ref<const std::string&>();
}

void ZeltoConnection::HandleRecieve(const ZeltoConnectionMessage& message) {
  auto reply = RecieveZeltoMessageWithMode(message.ResponseMode);
  if (!reply) {
    // Delivered before dialling again, which can take as long as the motion host is away. The
    // result of Reconnect can be ignored, as the loop checks the same signal.
    Deliver(*message.Callback, ErrorObject(std::string(kInvalidResponse)), stopping_);
    CloseSocket();
    (void)Reconnect();
    return;
  }
  Deliver(*message.Callback, std::move(*reply), stopping_);
}

void ZeltoConnection::SendRecieveLoop() {
  for (;;) {
    // Also catches a destruction during Reconnect: a socket dialled after the destructor's
    // shutdown was not covered by it.
    if (stopping_.Fired()) break;
    auto message = comm_->Recv();
    if (!message || message->IsStop()) break;
    // Only messages with a reply channel carry an id, and only for them is a frame read.
    const bool add_id = message->Callback != nullptr;
    auto sent = SendQueuedMessage(*message, add_id);
    if (!sent) {
      if (message->Callback) {
        Deliver(*message->Callback,
                ErrorObject(std::string(kNotSentPrefix) + sent.error().Message()), stopping_);
      }
      // Any failed send ends the socket, since part of a frame may already be out. The message is
      // not sent again; its sender has been told.
      CloseSocket();
      if (!Reconnect()) break;
      continue;
    }
    if (message->Callback) HandleRecieve(*message);
  }
  // From here on QueueMessage answers at once instead of filling a queue that nobody reads.
  running_ = false;
  CloseSocket();
}

void to_json(common::Json& j, const DirectGCodeCommand& c) {
  j = common::Json::object();
  j["command"] = c.Command;
  j["params"] = c.Params;
}

common::Json PayloadSwitchSensor(std::string_view extruder_name, std::string_view sensor_type) {
  std::string name(extruder_name);
  // Spaces become underscores: "left tool" gives "extruder_left_tool/switch_to_another_sensor".
  std::replace(name.begin(), name.end(), ' ', '_');
  common::Json out = common::Json::object();
  out["method"] = "extruder_" + name + "/switch_to_another_sensor";
  out["params"] = common::Json::object({{"sensor_type", std::string(sensor_type)}});
  return out;
}

DirectGCodeCommand DirectGCodeCommandWithLineNumber(std::string_view command, const ZeltoMotion& motion,
                                                    std::uint32_t line_number) {
  DirectGCodeCommand out;
  out.Command = std::string(command);
  auto put = [&](const char* key, const std::optional<double>& v) {
    // An unset axis is left out, whereas one set to 0 is sent: X unset and Y 0 give only "Y":0.
    if (v) out.Params[key] = *v;
  };
  put("X", motion.X);
  put("Y", motion.Y);
  put("Z", motion.Z);
  put("E", motion.E);
  put("F", motion.F);
  // Zero stands for no line number and is not sent.
  if (line_number != 0) out.Params["line_number"] = line_number;
  return out;
}

common::Json PayloadZTiltFinalize(const std::vector<std::vector<double>>& positions) {
  common::Json list = common::Json::array();
  // Each inner vector becomes one array, in the order given; no positions give an empty list.
  for (const auto& p : positions) list.push_back(common::Json(p));
  common::Json out = common::Json::object();
  out["method"] = "ztilt/finalizer";
  out["params"] = common::Json::object({{"positions", std::move(list)}});
  return out;
}

}  // namespace varnod::zeltoconn
