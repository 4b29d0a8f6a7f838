/*
 * Runs a simulated board on a thread of its own, talking to a host over a pseudo-terminal, stream,
 * UDP socket or CAN socket. Bytes pass from OnReadable through ProcessInput and HandleBlock to
 * HandleCommand; answers are queued by Respond in pending_ and written as blocks afterwards.
 * Between inputs the thread carries out timed events up to the board's clock. The state shared
 * with callers is guarded by mu_, which the public controls take themselves and the inner helpers
 * expect to be held. Open or attach a transport before Start, since the thread polls fd_ without
 * the lock.
 */
#include "sim/mcu/simmcu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/msgblock.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::Params;
using zelto::msgproto::Value;
namespace chelper = zelto::chelper;

namespace {


// Commands that a shut-down board still carries out.
bool AllowedWhenShutdown(const std::string& name) {
  // A reset must get through: it is how the host brings a shut-down board back.
  static const char* const kAllowed[] = {"identify",       "get_uptime",     "get_clock", "get_config", "clear_shutdown",
                                         "emergency_stop", "reset",          "config_reset", "debug_read", "debug_nop"};
  for (const char* n : kAllowed) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

SimMcu::SimMcu(Options options) : options_(std::move(options)), parser_("sim mcu: ") {}

SimMcu::~SimMcu() {
  // The thread has to be joined before the descriptors close, or it could still be polling them.
  Stop();
  if (fd_ >= 0) close(fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// A constructor cannot return a status, so the steps that can fail are in Init, and a board that
// failed there is destroyed here.
common::Result<std::unique_ptr<SimMcu>> SimMcu::Create(Options options) {
  std::unique_ptr<SimMcu> m(new SimMcu(std::move(options)));
  RETURN_IF_ERROR(m->Init());
  return m;
}

common::Status SimMcu::Init() {
  nlohmann::ordered_json dict;
  try {
    dict = nlohmann::ordered_json::parse(options_.dictionary);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(common::Errorf("sim mcu dictionary: %s", std::string(e.what())));
  }
  // The host learns the clock rate from the dictionary, so it must be the one the board runs at,
  // whatever the supplied text said.
  dict["config"]["CLOCK_FREQ"] = static_cast<std::int64_t>(options_.freq);
  bus_.SetFrequency(options_.freq);
  InitMakerDevices();
  dict["config"]["SERIAL_BAUD"] = options_.serial_baud;
  dict["config"]["RECEIVE_WINDOW"] = options_.receive_window;
  const std::string text = dict.dump();
  uLongf len = compressBound(text.size());
  compressed_.resize(len);
  if (compress2(compressed_.data(), &len, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK) {
    return common::Fail(common::Error("sim mcu: compressing the dictionary failed"));
  }
  // compressBound gave the worst case; the buffer is cut to the real length because identify takes
  // its size as the end of the data.
  compressed_.resize(len);
  // The parser reads the same text the host will fetch, so both sides agree on the message ids.
  RETURN_IF_ERROR(parser_.ProcessIdentify(Bytes(text.begin(), text.end()), false));
  // Stop and Stall write to this pipe to end the thread's wait early.
  if (pipe(wake_) < 0) return common::Fail(common::Error(std::strerror(errno)));
  start_time_ = chelper::get_monotonic();
  last_stats_ = start_time_;
  return common::Ok();
}

// Returns the path the host opens; the board keeps the master side.
common::Result<std::string> SimMcu::OpenPty() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
    if (master >= 0) close(master);
    return common::Fail(common::Errorf("sim mcu pty: %s", std::string(std::strerror(errno))));
  }
  const char* name = ptsname(master);
  std::string path = name != nullptr ? name : "";
  // Raw on both sides from the start, so nothing is echoed or translated before the
  // host configures its end.
  struct termios t;
  if (tcgetattr(master, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    close(slave);
  }
  kind_ = Kind::kStream;
  fd_ = master;
  is_pty_ = true;
  return path;
}

// Port 0 lets the system choose one, so the port returned is read back from the bound socket.
common::Result<int> SimMcu::OpenUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return common::Fail(common::Error(std::strerror(errno)));
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) < 0) {
    // close may overwrite errno, so the cause is kept first.
    const int e = errno;
    close(fd);
    return common::Fail(common::Errorf("sim mcu udp: %s", std::string(std::strerror(e))));
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
  const int on = 1;
  // Asks the kernel to stamp each datagram on receipt, which ArrivalClock reads.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  kind_ = Kind::kUdp;
  fd_ = fd;
  return static_cast<int>(ntohs(sa.sin_port));
}

// The board takes the descriptor over and closes it in its destructor.
void SimMcu::AttachStream(int fd) {
  kind_ = Kind::kStream;
  fd_ = fd;
}

// The node id is a starting value: a frame on the bus that carries this UUID can replace it.
void SimMcu::AttachCan(int fd, std::uint64_t uuid, int nodeid) {
  kind_ = Kind::kCan;
  fd_ = fd;
  can_uuid_ = uuid;
  can_nodeid_ = nodeid;
}

void SimMcu::Start() {
  // The exchange makes a second call do nothing instead of starting another thread over the first.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

// Must not be called with mu_ held: the thread may need the lock to finish its pass, and join
// would wait forever. A call on a board that is not running returns at once.
void SimMcu::Stop() {
  if (!running_.exchange(false)) return;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
}

// One pass waits for input or the next event, reads what has come, then runs the events due by
// now. The lock is held in short stretches, so callers can get in between, above all while the
// thread waits or stalls.
void SimMcu::Run() {
  chelper::SetThreadName("sim-mcu");
  while (running_) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    double delay = 0.05;
    {
      std::lock_guard<std::mutex> lk(mu_);
      delay = NextEventDelay(delay);
    }
    struct timespec ts;
    // The seconds field is fixed at 0, so the delay must stay under one second; 0.05 becomes
    // 50,000,000 ns.
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(delay * 1e9);
    const int ret = ppoll(fds, 2, &ts, nullptr);
    // An interrupted wait is not an error and the pass goes on.
    if (ret < 0 && errno != EINTR) break;
    double stall = 0.;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Taken and cleared in one go, so a stall happens once. The sleep comes after the lock is
      // released.
      stall = std::exchange(stall_for_, 0.);
    }
    if (stall > 0.) std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    {
      std::lock_guard<std::mutex> lk(mu_);
      NoteWakeup();
    }
    if (!(fds[0].revents & POLLIN)) {
      // Woken by the clock or the wake-up pipe: input may have come since, and it goes
      // before the events due after its arrival.
      const struct timespec none = {0, 0};
      fds[0].revents = 0;
      (void)ppoll(fds, 1, &none, nullptr);
    }
    if (fds[1].revents) {
      // Drains the wake-up bytes; left in the pipe, they would end every later wait at once.
      char buf[64];
      (void)!read(wake_[0], buf, sizeof(buf));
    }
    if (fds[0].revents & POLLIN) {
      OnReadable();
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // The host closed its end (a pseudo-terminal reports this until it reopens).
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Checked before the events run, so a reset board does not carry out what its old
      // configuration had scheduled.
      CheckPtyReset();
      pending_.clear();
      AdvanceAndFlush(NowClock());
    }
    MaybeSendStats(chelper::get_monotonic());
  }
}

void SimMcu::OnReadable() {
  std::uint8_t buf[4096];
  std::lock_guard<std::mutex> lk(mu_);
  if (kind_ == Kind::kCan) {
    struct can_frame f;
    if (read(fd_, &f, sizeof(f)) != static_cast<ssize_t>(sizeof(f))) return;
    // This frame assigns a node id: bytes 1 to 6 hold the UUID, highest byte first, and byte 7 the
    // new id. It comes before the silent check, so a silent board still takes its id.
    if (f.can_id == 0x3f0 && f.can_dlc == 8 && f.data[0] == 0x01) {
      std::uint64_t uuid = 0;
      for (int i = 0; i < 6; i++) uuid = (uuid << 8) | f.data[1 + i];
      if (uuid == (can_uuid_ & 0xffffffffffffULL)) can_nodeid_ = f.data[7];
      return;
    }
    // Node 5 listens on 266 and answers on 267.
    if (f.can_id != 256 + 2 * static_cast<canid_t>(can_nodeid_)) return;
    if (silent_) return;
    // A block can span several frames, so the bytes collect in input_ until it is complete.
    input_.insert(input_.end(), f.data, f.data + std::min<int>(f.can_dlc, 8));
  } else if (kind_ == Kind::kUdp) {
    // Every datagram waiting is taken now, each at the time it arrived: a board takes
    // its input as it comes, so after a late wake-up the events due before a datagram's
    // arrival run first and the datagram comes before those due after it (a timeout
    // the host pushed forward in time must not fire because this thread slept).
    for (;;) {
      struct sockaddr_in from = {};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
      struct iovec iov = {buf, sizeof(buf)};
      struct msghdr msg = {};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      // With MSG_DONTWAIT this is the normal way out, once no datagram is left.
      if (n <= 0) return;
      // Replies go to whoever sent last.
      udp_peer_ = from;
      have_udp_peer_ = true;
      // The datagram has been read and is lost, so it does not turn up later when the board speaks
      // again.
      if (silent_) continue;
      input_clock_ = ArrivalClock(msg);
      // Runs and sends what fell due before the arrival, then the datagram is handled at that same
      // clock.
      AdvanceAndFlush(*input_clock_);
      input_.insert(input_.end(), buf, buf + n);
      ProcessInput();
      // Cleared so that later work uses the current time again.
      input_clock_.reset();
    }
  } else {
    const ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) {
      // A pseudo-terminal master reads EIO while nobody has the other end open; the pause keeps
      // the loop from spinning.
      if (n < 0 && errno == EIO) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (silent_) return;
    input_.insert(input_.end(), buf, buf + n);
  }
  ProcessInput();
}

// Makes the thread sleep once for this long, as a hung board would. The pipe is written so that
// the stall begins now and not at the next event.
void SimMcu::Stall(double seconds) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stall_for_ = seconds;
  }
  (void)!write(wake_[1], "x", 1);
}

void SimMcu::AdvanceAndFlush(std::uint64_t clock) {
  AdvanceTo(clock);
  // A silent board goes on working through its events; just the messages they produce are thrown
  // away.
  if (silent_) pending_.clear();
  FlushPending();
}

// The board's clock when the datagram arrived, from the kernel's receive time stamp
// (wall time: taken back to the monotonic clock through the time since); now without one.
std::uint64_t SimMcu::ArrivalClock(const struct msghdr& msg) const {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<struct msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    struct timespec at;
    std::memcpy(&at, CMSG_DATA(c), sizeof(at));
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    // The nanosecond part may be negative: stamped at 9.9 s and read at 10.1 s gives 1 - 0.8 = 0.2
    // s.
    const double ago = static_cast<double>(wall.tv_sec - at.tv_sec) + static_cast<double>(wall.tv_nsec - at.tv_nsec) * 1e-9;
    // The floor at 0 keeps a wall clock that was set back from placing the arrival in the future.
    return ClockAt(chelper::get_monotonic() - std::max(0., ago));
  }
  return NowClock();
}

// Takes blocks off the front of input_ until the rest is incomplete; that rest stays for the next
// call.
void SimMcu::ProcessInput() {
  for (;;) {
    // A positive result is the length of a whole block, a negative one the number of bytes to
    // skip, and 0 means more input is needed.
    const int r = chelper::msgblock_check(&need_sync_, input_.data(), static_cast<int>(input_.size()));
    if (r == 0) return;
    const size_t n = static_cast<size_t>(r > 0 ? r : -r);
    if (r > 0) {
      if (corrupt_rx_ > 0) {
        // Damage the block as a noisy line would: it fails its CRC and is dropped.
        corrupt_rx_--;
        invalid_bytes_ += n;
      } else {
        HandleBlock(input_.data(), r);
      }
    } else if (n > 1 || input_[0] != chelper::kMessageSync) {
      // A single sync byte between blocks is normal and is not counted as damage.
      invalid_bytes_ += n;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(n));
  }
}

void SimMcu::HandleBlock(const std::uint8_t* block, int len) {
  // The expected number is left as it was, so the next block is out of order until the host
  // repeats this one.
  if (drop_rx_ > 0) {
    drop_rx_--;
    return;
  }
  // The block carries just the low bits of the sequence number, so the running counter is masked
  // before comparing.
  const std::uint8_t seq = block[chelper::kMessagePosSeq] & chelper::kMessageSeqMask;
  if (seq != (next_seq_ & chelper::kMessageSeqMask)) {
    // Out of order (a block went missing) or a repeat: say again what is expected.
    invalid_bytes_ += static_cast<std::uint64_t>(len);
    SendAck();
    return;
  }
  // Counted up before any reply is built, because replies carry the next number expected and
  // thereby acknowledge this block too.
  next_seq_++;
  std::vector<Params> msgs;
  // A block without content is acknowledged all the same, and so is one whose content does not
  // parse.
  if (len > chelper::kMessageMin) {
    auto parsed = parser_.ParseAll(std::span<const std::uint8_t>(block, static_cast<size_t>(len)));
    if (parsed) msgs = std::move(*parsed);
  }
  pending_.clear();
  for (const Params& p : msgs) {
    auto text = parser_.FormatParams(p);
    // Recorded before it is carried out, so commands refused during a shutdown are in the list as
    // well.
    received_.push_back(text ? *text : std::string("?"));
    HandleCommand(p);
  }
  // Replies go out before the acknowledgement: a host that waits for the acknowledgement
  // of a query finds its reply already in.
  for (auto& b : pending_) WriteBlock(std::move(b));
  pending_.clear();
  SendAck();
  // Done after the acknowledgement, which must still carry the old link's number.
  if (restart_link_) {
    restart_link_ = false;
    next_seq_ = 1;
  }
}

// Carries out one command at the clock its input arrived, or at the present clock if that is not
// known. Commands not handled here go to the device handlers in turn.
void SimMcu::HandleCommand(const Params& p) {
  const std::string name = p.at("#name").Text();
  const std::uint64_t clock = input_clock_.value_or(NowClock());
  // Whatever fell due before this command arrived happens first.
  AdvanceTo(clock);
  // Tested after the events were run, since one of those may have shut the board down.
  if (shutdown_ && !AllowedWhenShutdown(name)) {
    Respond("is_shutdown static_string_id=%hu", {Value(shutdown_reason_)});
    return;
  }
  if (name == "identify") {
    const std::uint32_t offset = ParamU32(p, "offset");
    const std::uint32_t count = ParamU32(p, "count");
    Bytes data;
    if (offset < compressed_.size()) {
      // The last piece may be short: of 1000 bytes, offset 980 with count 40 returns 20. An offset
      // at or past the end returns no data.
      const size_t end = std::min<size_t>(compressed_.size(), static_cast<size_t>(offset) + count);
      data.assign(compressed_.begin() + offset, compressed_.begin() + static_cast<long>(end));
    }
    Respond("identify_response offset=%u data=%.*s", {Value(offset), Value(std::move(data))});
  } else if (name == "get_uptime") {
    Respond("uptime high=%u clock=%u",
            {Value(static_cast<std::uint32_t>(clock >> 32)), Value(static_cast<std::uint32_t>(clock))});
  } else if (name == "get_clock") {
    // These are the low 32 bits and wrap, at 1 MHz after about 4295 s; get_uptime gives the high
    // half as well.
    Respond("clock clock=%u", {Value(static_cast<std::uint32_t>(clock))});
  } else if (name == "get_config") {
    // The move count stays 0 until the configuration is finalized.
    Respond("config is_config=%c crc=%u is_shutdown=%c move_count=%hu",
            {Value(is_config_ ? 1 : 0), Value(config_crc_), Value(shutdown_ ? 1 : 0),
             Value(is_config_ ? options_.move_count : 0)});
  } else if (name == "allocate_oids") {
    if (is_config_) {
      EnterShutdown("Already finalized", clock);
      return;
    }
    oids_ = static_cast<int>(ParamU32(p, "count"));
    // Allocating again before finalizing discards the objects made so far.
    objects_.clear();
    for (int i = 0; i < oids_; i++) objects_.push_back(std::make_unique<Object>());
    Respond("sim: oids allocated %u", {Value(static_cast<std::uint32_t>(oids_))});
  } else if (name == "finalize_config") {
    if (is_config_) {
      EnterShutdown("Already finalized", clock);
      return;
    }
    is_config_ = true;
    // Kept for get_config, where the host can compare it with its own.
    config_crc_ = ParamU32(p, "crc");
  } else if (name == "emergency_stop") {
    EnterShutdown("Command request", clock);
  } else if (name == "clear_shutdown") {
    // Lifts the block on commands; the configuration and the objects are untouched.
    shutdown_ = false;
  } else if (name == "reset" || name == "config_reset") {
    // `reset` reboots the board; `config_reset` only forgets the configuration and
    // keeps the link. The host tears its old link down right after a reset, so the
    // rebooted board expects the first block of a new one.
    ResetBoard();
    // The number is not reset here because the acknowledgement of this very block is still to be
    // sent.
    if (name == "reset") restart_link_ = true;
  } else if (name == "debug_write") {
    memory_[ParamU32(p, "addr")] = ParamU32(p, "val");
  } else if (name == "get_canbus_id") {
    // The board's 48-bit UUID, most significant byte first (zero off CAN).
    Bytes uuid(6);
    for (int i = 0; i < 6; i++) uuid[static_cast<size_t>(i)] = static_cast<std::uint8_t>(can_uuid_ >> (8 * (5 - i)));
    Respond("canbus_id canbus_uuid=%.*s", {Value(std::move(uuid))});
  } else if (name == "debug_read") {
    Respond("debug_result val=%u", {Value(memory_[ParamU32(p, "addr")])});
  } else if (!HandleIoCommand(name, p, clock) && !HandleMakerCommand(name, p, clock) &&
             !HandleLedCommand(name, p, clock) && !HandleLcdCommand(name, p, clock)) {
    // The handlers are asked in order and the first to return true ends the search; the bus
    // handler gets what is left.
    HandleBusCommand(name, p, clock);
  }
}

void SimMcu::ResetBoard() {
  // Back as after power-up: unconfigured, not shut down, every object gone. The clock
  // keeps running (the host synchronises afresh on its next connection anyway).
  shutdown_ = false;
  shutdown_reason_.clear();
  is_config_ = false;
  config_crc_ = 0;
  oids_ = 0;
  objects_.clear();
  bus_.Reset();
  maker_.Reset();
  StopAccel(true);
}

// The host's Arduino-style reset opens the port at 2400 baud and pulses DTR, which
// reboots such a board. A pseudo-terminal carries no modem lines, but its master sees
// the speed the host set on the other end, so that speed stands for the pulse.
void SimMcu::CheckPtyReset() {
  if (!is_pty_) return;
  struct termios t;
  if (tcgetattr(fd_, &t) != 0) return;
  const bool at_reset_speed = cfgetospeed(&t) == B2400;
  // Acts on the change to 2400 baud, not on the speed itself, which stays set over many passes and
  // would reset the board on each.
  if (at_reset_speed && !pty_reset_speed_) {
    ResetBoard();
    // No acknowledgement is owed here, unlike after a reset command, so the link restarts at once
    // and a half-read block is dropped.
    next_seq_ = 1;
    input_.clear();
    need_sync_ = 0;
    pty_resets_++;
  }
  pty_reset_speed_ = at_reset_speed;
}

// Queues a reply in pending_ and does not send it; the caller writes the queue out. The format has
// to be spelled as in the dictionary, since an unknown one, or values that cannot be encoded,
// produce no reply.
void SimMcu::Respond(const std::string& format, std::vector<Value> values) {
  Bytes msg;
  if (auto mf = parser_.LookupCommand(format)) {
    auto enc = (*mf)->Encode(values);
    if (!enc) return;
    msg = std::move(*enc);
  } else if (auto id = parser_.LookupMsgid(format)) {
    // An output message: its id and then the values in order.
    zelto::msgproto::EncodeInt64(msg, *id);
    for (const Value& v : values) (void)zelto::msgproto::EncodeIntParam(msg, v);
  } else {
    return;
  }
  // Asked after encoding, so a reply that could not be built does not use up a drop.
  if (DropResponse(format, values)) return;
  pending_.push_back(zelto::msgproto::MessageParser::EncodeMsgblock(next_seq_, msg));
}

// Tells whether a test asked for this reply to be lost, and counts it off if so. The first rule
// that fits decides.
bool SimMcu::DropResponse(const std::string& format, const std::vector<Value>& values) {
  if (response_drops_.empty()) return false;
  std::istringstream words(format);
  std::string name;
  words >> name;
  // The response's parameters in order, as the values come.
  std::vector<std::string> fields;
  // Cuts "clock=%u" down to "clock". In "uptime high=%u clock=%u" that is field 1, so a rule on
  // clock is compared with values[1].
  for (std::string w; words >> w;) fields.push_back(w.substr(0, w.find('=')));
  for (auto it = response_drops_.begin(); it != response_drops_.end(); ++it) {
    if (it->name != name) continue;
    // A rule without a field fits any reply of that name.
    if (!it->field.empty()) {
      const auto at = std::find(fields.begin(), fields.end(), it->field);
      std::int64_t v = 0;
      if (at == fields.end() || static_cast<std::size_t>(at - fields.begin()) >= values.size() ||
          !zelto::msgproto::IntegerValue(values[static_cast<std::size_t>(at - fields.begin())], &v) || v != it->value) {
        continue;
      }
    }
    // The erase invalidates the iterator, so the loop must not go on after it.
    if (--it->blocks <= 0) response_drops_.erase(it);
    return true;
  }
  return false;
}

// An acknowledgement is a block without content that carries the next number expected.
void SimMcu::SendAck() { WriteBlock(zelto::msgproto::MessageParser::EncodeMsgblock(next_seq_, {})); }

void SimMcu::WriteBlock(std::vector<std::uint8_t> block) {
  // A dropped block returns before the corruption count, so each block uses up one fault at most.
  if (drop_tx_ > 0) {
    drop_tx_--;
    return;
  }
  if (corrupt_tx_ > 0) {
    corrupt_tx_--;
    // Flips four bits of the byte before the last; the length and the final byte stay as they
    // were.
    block[block.size() - 2] ^= 0x55;
  }
  WriteRaw(block.data(), block.size());
}

void SimMcu::WriteRaw(const std::uint8_t* data, std::size_t len) {
  if (kind_ == Kind::kUdp) {
    // Until a first datagram has come there is nowhere to send to, and the data is lost.
    if (have_udp_peer_) {
      (void)!sendto(fd_, data, len, 0, reinterpret_cast<const struct sockaddr*>(&udp_peer_), sizeof(udp_peer_));
    }
  } else if (kind_ == Kind::kCan) {
    for (size_t pos = 0; pos < len; pos += 8) {
      struct can_frame f = {};
      f.can_id = 257 + 2 * static_cast<canid_t>(can_nodeid_);
      // A 20-byte block goes out as frames of 8, 8 and 4 bytes.
      f.can_dlc = static_cast<std::uint8_t>(std::min<size_t>(8, len - pos));
      std::memcpy(f.data, data + pos, f.can_dlc);
      (void)!write(fd_, &f, sizeof(f));
    }
  } else if (fd_ >= 0) {
    (void)!write(fd_, data, len);
  }
}

void SimMcu::MaybeSendStats(double now) {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts passes of the thread's loop, including those on which no report is due.
  stats_count_++;
  if (options_.stats_interval <= 0 || now < last_stats_ + options_.stats_interval || silent_) return;
  last_stats_ = now;
  pending_.clear();
  // The sums follow from the count as if each pass took 100 ticks: 20 passes give 2000 and 781.
  Respond("stats count=%u sum=%u sumsq=%u",
          {Value(stats_count_), Value(stats_count_ * 100u), Value(stats_count_ * 10000u / 256u)});
  for (auto& b : pending_) WriteBlock(std::move(b));
  pending_.clear();
  stats_count_ = 0;
}

void SimMcu::DropReceived(int blocks) {
  std::lock_guard<std::mutex> lk(mu_);
  // Requests add up over calls, and a negative number is ignored.
  drop_rx_ += std::max(blocks, 0);
}
void SimMcu::CorruptReceived(int blocks) {
  std::lock_guard<std::mutex> lk(mu_);
  corrupt_rx_ += std::max(blocks, 0);
}
void SimMcu::DropSent(int blocks) {
  std::lock_guard<std::mutex> lk(mu_);
  drop_tx_ += std::max(blocks, 0);
}
void SimMcu::DropSentResponses(int blocks, const std::string& name, const std::string& field, std::int64_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  // A positive count adds a rule beside the existing ones; zero or less removes every rule for
  // that name, whatever its field.
  if (blocks > 0) {
    response_drops_.push_back({name, field, value, blocks});
    return;
  }
  std::erase_if(response_drops_, [&](const ResponseDrop& d) { return d.name == name; });
}
void SimMcu::CorruptSent(int blocks) {
  std::lock_guard<std::mutex> lk(mu_);
  corrupt_tx_ += std::max(blocks, 0);
}
void SimMcu::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = silent;
}

void SimMcu::SendShutdown(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto enums = parser_.GetEnumerations();
  const auto it = enums.find("static_string_id");
  // The reason travels as a number from the dictionary's enumeration, so a text that is not listed
  // there is replaced.
  const std::string known = it != enums.end() && it->second->count(reason) ? reason : "Simulated shutdown";
  const std::uint64_t now = NowClock();
  pending_.clear();
  AdvanceTo(now);
  // Looked at after the events were run, because one of them may just have shut the board down,
  // and its reason then stands.
  if (shutdown_) {
    // Already shut down: say so again, as the board would on a new request.
    Respond("shutdown clock=%u static_string_id=%hu",
            {Value(static_cast<std::uint32_t>(shutdown_clock_)), Value(shutdown_reason_)});
  } else {
    EnterShutdown(known, now);
  }
  FlushPending();
}

void SimMcu::SendStarting() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_.clear();
  Respond("starting", {});
  for (auto& b : pending_) WriteBlock(std::move(b));
  pending_.clear();
}

void SimMcu::JumpClock(std::int64_t ticks) {
  std::lock_guard<std::mutex> lk(mu_);
  // Jumps add up; a negative one takes back from the earlier ones.
  clock_adjust_ += ticks;
}

std::vector<std::string> SimMcu::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}
std::size_t SimMcu::ReceivedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_.size();
}
std::vector<std::string> SimMcu::TakeReceived() {
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lk(mu_);
  // Reading and emptying happen under one lock, so a command arriving meanwhile is neither lost
  // nor returned twice.
  taken.swap(received_);
  return taken;
}
std::uint64_t SimMcu::Clock() const {
  std::lock_guard<std::mutex> lk(mu_);
  // NowClock does not lock, so code that already holds mu_ calls it directly; calling Clock there
  // would deadlock.
  return NowClock();
}
bool SimMcu::IsShutdown() const {
  std::lock_guard<std::mutex> lk(mu_);
  return shutdown_;
}
std::uint64_t SimMcu::InvalidBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return invalid_bytes_;
}

}  // namespace sim::mcu
