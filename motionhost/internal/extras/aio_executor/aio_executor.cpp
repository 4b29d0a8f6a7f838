/*
 * Work crosses to the executor's thread through a single slot guarded by queue_mu_, and its result
 * returns through a reactor completion. Submit holds mu_ until the thread has taken the item, so
 * submitters queue up behind one another; where both mutexes are held, mu_ was taken first. Join
 * clears wait_for_work_, sends a stop item through the same slot and waits for done_. From then on
 * Submit runs work in its caller.
 */
#include "motionhost/internal/extras/aio_executor/aio_executor.h"

#include <exception>

#include "common/sync.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::aio_executor {
namespace {

// Longest single wait in seconds before Submit tests its completion again.
constexpr double kResultPollTime = 0.05;

// Boxes success and failure alike, since a completion carries just one value::Value.
struct SubmitResult {
  common::Result<value::Value> result;
};

common::Result<value::Value> CallDirect(const Work& work) {
  try {
    return work();
  } catch (...) {
    return common::Fail(common::ErrorFromException(std::current_exception()));
  }
}

common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

}  // namespace

// The cut fits the Linux limit of 16 bytes for a thread name with its terminating null. The thread
// starts in the body, once the members that Main uses are initialised.
Executor::Executor(reactor::Reactor* reactor, std::string thread_name)
    : reactor_(reactor), thread_name_(thread_name.substr(0, 15)) {
  thread_ = common::StartThread(thread_name_, [this] { Main(); });
}

Executor::~Executor() {
  Join();
  // Join returns when done_ is set, but the thread still notifies queue_cv_ after that, so it must
  // end before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

void Executor::Main() {
  for (;;) {
    WorkItem item;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return slot_.has_value(); });
      item = std::move(*slot_);
      // A moved-from optional still has a value; without the reset the item would be taken twice
      // and HandOver would keep waiting.
      slot_.reset();
    }
    queue_cv_.notify_all();
    if (item.stop) break;
    auto result = std::make_shared<SubmitResult>(SubmitResult{CallDirect(item.fn)});
    reactor_->AsyncComplete(item.completion, value::Value::Object(std::move(result)));
  }
  {
    std::lock_guard lock(queue_mu_);
    done_ = true;
  }
  queue_cv_.notify_all();
}

bool Executor::HandOver(WorkItem item) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return !slot_.has_value() || done_; });
  if (done_) return false;
  slot_ = std::move(item);
  queue_cv_.notify_all();
  // Taken when the slot empties; the thread may end right after taking a stop item.
  queue_cv_.wait(lock, [&] { return !slot_.has_value() || done_; });
  // A full slot here means done_ ended the wait, so the item is withdrawn and false tells Submit
  // to run the work itself.
  if (slot_.has_value()) {
    slot_.reset();
    return false;
  }
  return true;
}

common::Result<value::Value> Executor::Submit(Work work) {
  reactor::CompletionPtr completion = reactor_->NewCompletion();
  std::unique_lock lock(mu_);
  // The item gets a copy of the work, which leaves the original for the direct call if the
  // hand-over fails.
  if (!wait_for_work_ || !HandOver(WorkItem{completion, work, false})) {
    lock.unlock();
    return CallDirect(work);
  }
  lock.unlock();
  while (!completion->Test()) completion->Wait(reactor_->Monotonic() + kResultPollTime);
  const value::Value v = completion->Wait();
  auto result = v.AsObject<SubmitResult>();
  if (!result) return common::Fail(common::Error("aio_executor: invalid completion result"));
  return result->result;
}

void Executor::Join() {
  std::unique_lock lock(mu_);
  if (!wait_for_work_) return;
  wait_for_work_ = false;
  // Released first because HandOver blocks until running work ends; a Submit arriving meanwhile
  // sees the cleared flag and runs directly.
  lock.unlock();
  (void)HandOver(WorkItem{nullptr, nullptr, true});
  std::unique_lock qlock(queue_mu_);
  queue_cv_.wait(qlock, [&] { return done_; });
}

common::Result<std::shared_ptr<Dispatcher>> Dispatcher::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<Dispatcher> d(new Dispatcher(printer->GetReactor()));
  // A weak pointer keeps the registered handler from prolonging the dispatcher's life.
  std::weak_ptr<Dispatcher> weak = d;
  printer->RegisterEventHandler("zelto:disconnect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleDisconnect();
    return HandlerDone();
  });
  return d;
}

std::shared_ptr<Executor> Dispatcher::AllocateExecutor(const std::string& name) {
  auto e = std::make_shared<Executor>(reactor_, name);
  std::lock_guard lock(mu_);
  executors_.push_back(e);
  return e;
}

void Dispatcher::HandleDisconnect() {
  std::vector<std::shared_ptr<Executor>> copy;
  {
    std::lock_guard lock(mu_);
    // Join can block for as long as the running work, so it is called on a copy, without holding
    // mu_.
    copy = executors_;
  }
  for (const auto& e : copy) e->Join();
}

void Register() {
  printer::RegisterModule("aio_executor",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(Dispatcher::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::aio_executor
