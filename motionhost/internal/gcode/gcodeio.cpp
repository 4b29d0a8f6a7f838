#include "motionhost/internal/gcode/gcodeio.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/util/util.h"

namespace zelto::gcode {

inline constexpr common::ErrorKind kPtyError{"pty"};

namespace {

bool IsReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Event handlers answer null.
const value::Value kNull;

}  // namespace

bool IsEmergencyStopLine(std::string_view line) {
  std::size_t i = 0;
  if (i < line.size() && (line[i] == 'n' || line[i] == 'N')) {
    std::size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    // The line number is optional: without digits the N is not one.
    if (j > i + 1) i = j;
  }
  while (i < line.size() && IsReSpace(line[i])) ++i;
  if (i + 4 > line.size()) return false;
  if ((line[i] != 'm' && line[i] != 'M') || line.substr(i + 1, 3) != "112") return false;
  i += 4;
  return i == line.size() || IsReSpace(line[i]);
}

GCodeIO::GCodeIO(printer::Printer* printer, std::shared_ptr<GCodeDispatch> gcode)
    : printer_(printer),
      gcode_(std::move(gcode)),
      gcode_mutex_(gcode_->GetMutex()),
      reactor_(printer->GetReactor()) {
  const value::Map& args = printer->GetStartArgs();
  if (const value::Value* fd = args.Find("gcode_fd"); fd != nullptr && fd->IsInt()) fd_ = static_cast<int>(fd->AsInt());
  is_file_input_ = args.Contains("debuginput");
}

std::shared_ptr<GCodeIO> GCodeIO::New(printer::Printer* printer, std::shared_ptr<GCodeDispatch> gcode) {
  std::shared_ptr<GCodeIO> io(new GCodeIO(printer, std::move(gcode)));
  GCodeIO* self = io.get();
  if (!io->is_file_input_) {
    io->gcode_->RegisterOutputHandler([self](const std::string& msg) { self->RespondRaw(msg); });
    io->fd_handle_ = io->reactor_->RegisterFd(io->fd_, [self](double t) { self->ProcessData(t); });
  }
  printer->RegisterEventHandler("zelto:ready", [self](std::span<const value::Value>) -> common::Result<value::Value> {
    self->HandleReady();
    return kNull;
  });
  printer->RegisterEventHandler("zelto:shutdown", [self](std::span<const value::Value>) -> common::Result<value::Value> {
    self->HandleShutdown();
    return kNull;
  });
  printer->RegisterEventHandler("zelto:analyze_shutdown", [self](std::span<const value::Value>) -> common::Result<value::Value> {
    self->HandleAnalyzeShutdown();
    return kNull;
  });
  return io;
}

std::pair<bool, std::string> GCodeIO::Stats(double) const {
  return {false, common::Sprintf("gcodein=%d", bytes_read_)};
}

void GCodeIO::ProcessData(double eventtime) {
  char buf[kReadSize];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) logging::Exceptionf("Read g-code");
    return;
  }
  std::string data(buf, static_cast<std::size_t>(n));
  logging::Debugf("gcode input fd=%d read %d bytes %q (partial=%d)", fd_, n, data, partial_input_.size());
  if (data.empty() && !partial_input_.empty()) {
    const value::Value* calc = printer_->GetStartArgs().Find("time_calculator");
    if (calc != nullptr && util::Truthy(*calc)) data = "\n";
  }
  input_log_.emplace_back(eventtime, data);
  while (input_log_.size() > kInputLogSize) input_log_.pop_front();
  bytes_read_ += static_cast<std::int64_t>(data.size());

  std::vector<std::string> completed;
  std::size_t start = 0;
  std::string first_prefix = std::move(partial_input_);
  partial_input_.clear();
  while (true) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      partial_input_ = (start == 0 ? first_prefix : std::string()) + data.substr(start);
      break;
    }
    std::string piece = data.substr(start, nl - start);
    if (start == 0) piece = first_prefix + piece;
    completed.push_back(std::move(piece));
    start = nl + 1;
  }
  for (const std::string& line : completed) pending_commands_.push_back(line);
  pipe_is_active_ = true;

  if (data.empty() && is_file_input_) {
    EndOfInput();
    return;
  }
  if (pending_commands_.size() < kMaxPendingLines) {
    for (const std::string& line : completed) {
      if (IsEmergencyStopLine(line)) printer_->InvokeShutdown("Shutdown due to M112 command");
    }
  }
  if (is_processing_data_) {
    if (pending_commands_.size() >= kMaxPendingLines && fd_handle_) {
      reactor_->UnregisterFd(fd_handle_);
      fd_handle_.reset();
    }
    return;
  }
  is_processing_data_ = true;
  struct Clear {
    bool* flag;
    ~Clear() { *flag = false; }
  } clear{&is_processing_data_};
  while (!pending_commands_.empty()) {
    std::vector<std::string> lines(pending_commands_.begin(), pending_commands_.end());
    pending_commands_.clear();
    ExecuteBatch(std::move(lines));
  }
  is_processing_data_ = false;
  if (!fd_handle_) fd_handle_ = reactor_->RegisterFd(fd_, [this](double t) { ProcessData(t); });
}

void GCodeIO::ExecuteBatch(std::vector<std::string> lines) {
  gcode_mutex_->Lock();
  struct Unlock {
    reactor::Mutex* m;
    ~Unlock() { m->Unlock(); }
  } unlock{gcode_mutex_.get()};
  if (auto calc = printer_->LookupAs<CalculatorLineCounter>("time_calculator")) {
    for (const std::string& line : lines) {
      calc->SourceLineAdd(1);
      (void)gcode_->ProcessCommands({line}, false);
    }
  } else {
    (void)gcode_->ProcessCommands(lines, false);
  }
}

void GCodeIO::EndOfInput() {
  if (fd_handle_) {
    reactor_->UnregisterFd(fd_handle_);
    fd_handle_.reset();
  }
  if (is_processing_data_) return;
  logging::Debugf("gcode input EOF, requesting exit");
  while (true) {
    auto results = printer_->SendEvent("gcode:debuginput_exit");
    bool all = true;
    for (const auto& r : results) all = all && r && r->IsBool() && r->AsBool();
    if (all) {
      gcode_->RequestRestart("exit");
      return;
    }
    reactor_->Pause(reactor_->Monotonic() + 0.01);
  }
}

void GCodeIO::RespondRaw(const std::string& msg) {
  if (!pipe_is_active_) return;
  std::string out = msg + "\n";
  if (::write(fd_, out.data(), out.size()) < 0) {
    logging::Exceptionf("Write g-code response");
    pipe_is_active_ = false;
  }
}

void GCodeIO::HandleReady() {
  is_printer_ready_ = true;
  if (is_file_input_ && !fd_handle_) {
    fd_handle_ = reactor_->RegisterFd(fd_, [this](double t) { ProcessData(t); });
  }
}

void GCodeIO::HandleShutdown() {
  if (!is_printer_ready_) return;
  is_printer_ready_ = false;
  if (is_file_input_) printer_->RequestExit("error_exit");
}

void GCodeIO::HandleAnalyzeShutdown() {
  std::string out = common::Sprintf("Dumping gcode input %d blocks", input_log_.size());
  for (const auto& [t, text] : input_log_) out += "\n" + common::Sprintf("Read %f: %q", t, text);
  logging::Infof("%s", out);
}

int ZeltokitOpenPty(int* master, int* slave, char* name, std::size_t size) {
  if (::openpty(master, slave, nullptr, nullptr, nullptr) < 0) return errno;
  int err = ::ttyname_r(*slave, name, size);
  if (err != 0) {
    ::close(*master);
    ::close(*slave);
    return err;
  }
  return 0;
}

common::Result<int> CreatePty(const std::string& path) {
  int master = -1;
  int slave = -1;
  char name[256];
  if (int err = ZeltokitOpenPty(&master, &slave, name, sizeof name); err != 0) {
    return common::Fail(kPtyError, common::Sprintf("openpty: %s", std::strerror(err)));
  }
  auto fail = [&](std::string msg) -> common::Result<int> {
    ::close(master);
    ::close(slave);
    return common::Fail(kPtyError, std::move(msg));
  };
  // Only a link we may have left behind is replaced; a file someone put there is
  // not ours to delete.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return fail(common::Sprintf("%s exists and is not a symbolic link", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(common::Sprintf("remove %s: %s", path, std::strerror(errno)));
    }
  }
  // Only the owner may read and write the terminal.
  if (::fchmod(slave, 0600) != 0) return fail(common::Sprintf("chmod %s: %s", name, std::strerror(errno)));
  int rc;
  do {
    rc = ::symlink(name, path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(common::Sprintf("symlink %s %s: %s", name, path, std::strerror(errno)));
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(common::Sprintf("set non-blocking: %s", std::strerror(errno)));
  }
  struct termios tio{};
  if (::tcgetattr(master, &tio) != 0) return fail(common::Sprintf("tcgetattr: %s", std::strerror(errno)));
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(master, TCSADRAIN, &tio) != 0) return fail(common::Sprintf("tcsetattr: %s", std::strerror(errno)));
  // The terminal side stays open for the life of the process, so the controlling side
  // never reports a hang-up while no client is attached.
  (void)slave;
  return master;
}

}  // namespace zelto::gcode
