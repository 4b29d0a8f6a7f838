#include "server/modules/fs_streamer/module/fs_streamer.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"

namespace varnod::modules::fs_streamer {

namespace {

constexpr std::size_t kIdBytes = 16;

// The module list keeps its modules for the life of the process; a module that goes
// away (in tests) clears the slot when it is still the one named there.
std::atomic<FsStreamer*>& InstanceSlot() {
  static std::atomic<FsStreamer*> slot{nullptr};
  return slot;
}

common::Error Reply(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

bool Refused(const common::Error& err) {
  return err.Is(pathutil::kPathNotAllowed) || err.Is(pathutil::kPathProtected);
}

// Callers may prefix a line with NUL bytes (padding of some job writers); nothing else
// of the line is touched, so a carriage return stays.
std::string WithoutLeadingNuls(std::string line) {
  const std::size_t first = line.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  if (first > 0) line.erase(0, first);
  return line;
}

std::string IdOf(const std::string& body) {
  auto j = common::JsonParseOrDiscarded(body);
  GetReadingLine req;
  if (j.is_object()) {
    try {
      j.get_to(req);
    } catch (const std::exception&) {
      // An id that is no text counts as empty.
    }
  }
  return req.Id;
}

}  // namespace

FsStreamer* Instance() { return InstanceSlot().load(std::memory_order_acquire); }

FsStreamer::~FsStreamer() {
  FsStreamer* self = this;
  InstanceSlot().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

common::Result<pathutil::UniqueFd> FsStreamer::Open(const std::string& path) const {
  if (!pathUtil) return common::Fail(Reply(500, "the line streamer is not started"));
  // Non-blocking so that a FIFO planted at the path cannot hold the caller in open().
  pathutil::UniqueFd fd = TRY(pathUtil->OpenAllowed(path, O_RDONLY | O_NONBLOCK));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::shared_ptr<TextStreamGuard> FsStreamer::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = fileStreams.find(id);
  return it == fileStreams.end() ? nullptr : it->second;
}

common::Result<std::shared_ptr<TextStream>> FsStreamer::Authorized(const ReaderCredentials& credentials) const {
  auto guard = Find(credentials.ID);
  if (!guard) return common::Fail(Reply(404, kUnableToFindReading));
  auto reading = guard->GetReading(credentials.Token);
  if (!reading) return common::Fail(Reply(403, kWrongCredentials));
  return reading;
}

common::Result<ReaderCredentials> FsStreamer::Store(std::string token, std::shared_ptr<TextStreamGuard> guard) {
  std::string id = fileutil::RandToken(kIdBytes);
  if (id.empty()) return common::Fail(Reply(403, kUnableToCreateReading));
  std::unique_lock lock(mu_);
  // 128 random bits do not collide in practice; a collision must still never hand one
  // caller another's reading.
  if (!fileStreams.emplace(id, std::move(guard)).second) return common::Fail(Reply(403, kUnableToCreateReading));
  return ReaderCredentials{std::move(token), std::move(id)};
}

common::Result<ReaderCredentials> FsStreamer::OpenFile(const std::string& path) {
  if (auto plain = pathutil::CheckPathText(path); !plain) return common::Fail(Reply(400, plain.error().Message()));
  auto opened = CreateNewGuardedReading(path, [this](const std::string& p) { return Open(p); });
  if (!opened) {
    if (Refused(opened.error())) return common::Fail(Reply(403, kPathNotValid));
    return common::Fail(Reply(403, kUnableToCreateReading));
  }
  return Store(std::move(opened->first), std::move(opened->second));
}

common::Result<std::string> FsStreamer::NextLine(const ReaderCredentials& credentials) {
  auto reading = TRY(Authorized(credentials));
  auto line = reading->ReadLine();
  if (!line) {
    if (line.error().Is(kEndOfFile)) return common::Fail(Reply(kEofCode, kEof));
    return common::Fail(Reply(500, line.error().Message()));
  }
  return WithoutLeadingNuls(std::move(*line));
}

common::Result<ReaderCredentials> FsStreamer::ForkReading(const std::string& id) {
  auto guard = Find(id);
  if (!guard) return common::Fail(Reply(404, kUnableToFindReading));
  auto fork = guard->Fork([this](const std::string& p) { return Open(p); });
  if (!fork) return common::Fail(Reply(403, kUnableToCreateReading));
  return Store(std::move(fork->first), std::move(fork->second));
}

common::Status FsStreamer::ReattachReading(const ReaderCredentials& credentials, const std::string& path) {
  if (auto plain = pathutil::CheckPathText(path); !plain) return common::Fail(Reply(400, plain.error().Message()));
  if (!pathUtil || !pathUtil->IsAllowedPath(path)) return common::Fail(Reply(403, kPathNotValid));
  auto reading = TRY(Authorized(credentials));
  auto file = Open(path);
  if (!file) {
    if (Refused(file.error())) return common::Fail(Reply(403, kPathNotValid));
    return common::Fail(Reply(500, file.error().Message()));
  }
  if (auto st = reading->Reopen(std::move(*file), path); !st) return common::Fail(Reply(500, st.error().Message()));
  return common::Ok();
}

common::Result<std::uint32_t> FsStreamer::GetCurrentLine(const std::string& id) const {
  auto guard = Find(id);
  if (!guard) return common::Fail(Reply(404, kUnableToFindReading));
  return guard->GetCurrentLine();
}

common::Result<std::string> FsStreamer::GetFilePath(const std::string& id) const {
  auto guard = Find(id);
  if (!guard) return common::Fail(Reply(404, common::Sprintf(kUnableToFindReadingWithId, id)));
  return guard->GetFilePath();
}

common::Status FsStreamer::CloseReading(const ReaderCredentials& credentials) {
  std::shared_ptr<TextStream> reading;
  {
    std::unique_lock lock(mu_);
    auto it = fileStreams.find(credentials.ID);
    if (it == fileStreams.end()) return common::Fail(Reply(404, kUnableToFindReading));
    reading = it->second->GetReading(credentials.Token);
    if (!reading) return common::Fail(Reply(403, kWrongCredentials));
    fileStreams.erase(it);
  }
  reading->Close();
  return common::Ok();
}

void FsStreamer::RegisterRoutes() {
  auto routes = engine_.docs->Routes();
  routes.POST(
      "/current_line",
      [this](webengine::Context& c) {
        auto line = GetCurrentLine(IdOf(c.Body()));
        if (!line) return c.Error(line.error());
        c.JSON(200, CurrentLine{*line});
      },
      webengine::Docs::Doc("the number of lines a reading returned; body GetReadingLine {\"id\": text}",
                           {{200, "CurrentLine {\"current_line\": unsigned}"}, {404, kUnableToFindReading}}));
  routes.POST(
      "/file_path",
      [this](webengine::Context& c) {
        auto path = GetFilePath(IdOf(c.Body()));
        if (!path) return c.Error(path.error());
        c.JSON(200, FilePath{*path});
      },
      webengine::Docs::Doc("the file a reading reads; body GetReadingFilePath {\"id\": text}",
                           {{200, "FilePath {\"file_path\": text}"}, {404, "Unable to find reading with id <id>"}}));
}

void FsStreamer::Start(int port, env::Environment env) {
  pathUtil.emplace(env);
  InstanceSlot().store(this, std::memory_order_release);
  engine_ = webengine::NewModuleEngine(kName);
  RegisterRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<FsStreamer>(); }

}  // namespace varnod::modules::fs_streamer
