/*
 * Keeps each error as a shared pointer to constant data, so copies share one block and the methods
 * that alter an error build a new block instead. A cause is itself an error held in that block,
 * which makes the chain that Is() walks. Where an error cannot be returned, it or a panic's text
 * is thrown in an exception that records its stack on construction, and ErrorFromException turns
 * what a guard caught back into a value.
 */
#include "common/error.h"

#include <new>
#include <vector>

#include "common/format.h"
#include "common/stacktrace.h"

namespace common {

struct ErrorData {
  // Kept as an address, which is also its identity, so the kind must outlive every error that
  // names it.
  const ErrorKind* kind;
  std::string message;
  std::optional<Error> cause;
  std::shared_ptr<const ErrorDetail> detail;
  std::string format;
  std::vector<FmtArg> args;
};

Error::Error(const ErrorKind& kind, std::string message)
    : data_(std::make_shared<const ErrorData>(
          ErrorData{&kind, std::move(message), std::nullopt, nullptr, {}, {}})) {}

Error::Error(std::string message) : Error(kGenericError, std::move(message)) {}

Error Error::Make(const ErrorKind& kind, std::string message, std::optional<Error> cause,
                  std::shared_ptr<const ErrorDetail> detail, std::string format,
                  std::span<const FmtArg> args) {
  return Error(std::make_shared<const ErrorData>(
      ErrorData{&kind, std::move(message), std::move(cause), std::move(detail), std::move(format),
                std::vector<FmtArg>(args.begin(), args.end())}));
}

const std::string& Error::Message() const { return data_->message; }
const ErrorKind& Error::Kind() const { return *data_->kind; }
// Points into the shared block, so it is valid only while some copy of this error lives.
const Error* Error::Cause() const { return data_->cause ? &*data_->cause : nullptr; }
const std::string& Error::Format() const { return data_->format; }
std::span<const FmtArg> Error::Args() const { return data_->args; }
const std::shared_ptr<const ErrorDetail>& Error::Detail() const { return data_->detail; }

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  // The whole block is copied, so kind, cause and format stay the same, and other holders of the
  // old block keep the old detail.
  auto copy = std::make_shared<ErrorData>(*data_);
  copy->detail = std::move(detail);
  return Error(std::shared_ptr<const ErrorData>(std::move(copy)));
}

Error Error::AsKind(const ErrorKind& kind) const {
  // The new error has no detail of its own; As() still finds the old one by way of the cause.
  return Make(kind, data_->message, *this, nullptr, data_->format, data_->args);
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->data_->kind == &kind) return true;
  }
  return false;
}

namespace {

// The stack of the caller of the constructor that calls this; null without memory for
// it (the exception goes on without its frames, and the crash output takes its own).
[[gnu::always_inline]] inline std::shared_ptr<const RaisedAt> StackOfTheRaiser() {
  try {
    auto at = std::make_shared<RaisedAt>();
    // The constructor's frame is no business of the trace.
    at->captured = CaptureStackFrames(at->frames, 1);
    return at;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Kept out of line because the inlined helper skips one frame, which has to be this constructor's
// and not its caller's.
[[gnu::noinline]] RaisedError::RaisedError(Error error) : error_(std::move(error)), raised_at_(StackOfTheRaiser()) {}

void Raise(Error error) { throw RaisedError(std::move(error)); }

[[gnu::noinline]] Panic::Panic(std::string text) : text_(std::move(text)), raised_at_(StackOfTheRaiser()) {}

void PanicWith(std::string text) { throw Panic(std::move(text)); }

Error ErrorFromException(std::exception_ptr ex) {
  try {
    // The exception pointer must not be null. Both of the project's exceptions derive from
    // std::exception, so their handlers come first; otherwise a raised error would come back as a
    // generic one, without its kind, cause and detail.
    std::rethrow_exception(ex);
  } catch (const RaisedError& e) {
    return e.error();
  } catch (const Panic& e) {
    return Error(e.text());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace common
