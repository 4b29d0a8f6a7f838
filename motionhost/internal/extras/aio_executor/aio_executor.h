// The printer object "aio_executor": work that blocks (file or device input and
// output) runs on a dedicated, named thread while the reactor keeps serving other
// callbacks, and its result comes back to the reactor callback that submitted it. A
// module allocates one executor per purpose; all of them are joined when the host
// cycle disconnects.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::aio_executor {

using Work = std::function<common::Result<value::Value>()>;

class Executor {
 public:
  // Starts the thread; the name is cut to its first 15 bytes.
  Executor(reactor::Reactor* reactor, std::string thread_name);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the work on the executor's thread and returns its result; the calling
  // reactor callback is parked meanwhile. After Join the work runs in the caller. A
  // failure that escapes the work becomes an error with its text.
  common::Result<value::Value> Submit(Work work);
  // Stops the thread and waits for it; a second call does nothing.
  void Join();
  const std::string& ThreadName() const { return thread_name_; }

 private:
  struct WorkItem {
    reactor::CompletionPtr completion;
    Work fn;
    bool stop = false;
  };
  // Hands the item to the thread, waiting until it takes it; false when the thread
  // ended first.
  bool HandOver(WorkItem item);
  void Main();

  reactor::Reactor* reactor_;
  std::string thread_name_;
  // The hand-over slot between a submitter and the thread.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::optional<WorkItem> slot_;
  bool done_ = false;
  // Held by a submitter during the hand-over.
  std::mutex mu_;
  bool wait_for_work_ = true;
  std::thread thread_;
};

class Dispatcher final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<Dispatcher>> New(const configfile::ConfigWrapper& config);
  std::shared_ptr<Executor> AllocateExecutor(const std::string& name);
  void HandleDisconnect();

 private:
  explicit Dispatcher(reactor::Reactor* reactor) : reactor_(reactor) {}
  reactor::Reactor* reactor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Executor>> executors_;
};

void Register();

}  // namespace zelto::aio_executor
