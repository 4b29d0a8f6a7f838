// Errors as values, shared by both programs.
//
// An Error is an immutable, cheaply copied value: a kind, the full message text, an
// optional cause (the error it wraps, as a "%w" verb does), an optional typed detail
// and, when it was built from a format, the format and its arguments. Callers compare
// errors by kind with Is() along the cause chain and reach typed details with As(),
// never by comparing message texts.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. A function that can fail
// returns one of them; "no error" is a Status holding a value.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class FmtArg;

// An error kind. Kinds are compared by identity: define each once as
//   inline constexpr common::ErrorKind kConfigError{"config"};
// and use the constant everywhere. An error that callers test for by identity (a fixed
// condition such as "not found") is a kind of its own.
struct ErrorKind {
  const char* name;
};

// The kind of errors that belong to no particular family.
inline constexpr ErrorKind kGenericError{"error"};

// A typed payload that an error can carry (an HTTP status, a classification, ...).
// Reach it with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

struct ErrorData;

class Error {
 public:
  // An error of a kind with a fixed message.
  Error(const ErrorKind& kind, std::string message);
  // An error with the generic kind.
  explicit Error(std::string message);

  // Builds a fully specified error. `format` and `args` are kept beside the text so
  // that the error catalogue can classify the error by the format it came from.
  static Error Make(const ErrorKind& kind, std::string message, std::optional<Error> cause,
                    std::shared_ptr<const ErrorDetail> detail, std::string format,
                    std::span<const FmtArg> args);

  // The full text, including the text of any wrapped cause that the format printed.
  const std::string& Message() const;
  const ErrorKind& Kind() const;
  // The error this one wraps, if any.
  const Error* Cause() const;
  // The format the message was built from, empty for a fixed message.
  const std::string& Format() const;
  std::span<const FmtArg> Args() const;
  const std::shared_ptr<const ErrorDetail>& Detail() const;

  // A copy of this error with another detail attached.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  // A new error of `kind` whose message is this error's message and whose cause is
  // this error (the same text, reclassified).
  Error AsKind(const ErrorKind& kind) const;

  // True when this error or any error in its cause chain has `kind`.
  bool Is(const ErrorKind& kind) const;

  // The first detail of type T along the cause chain, or null.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = dynamic_cast<const T*>(e->Detail().get())) {
        return d;
      }
    }
    return nullptr;
  }

 private:
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}
  std::shared_ptr<const ErrorData> data_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

struct RaisedAt;  // common/stacktrace.h

// An error that cannot be returned travels as this exception to the nearest guard
// (a G-code command, an API request, a reactor callback, ...), which turns it back
// into an Error with ErrorFromException().
class RaisedError : public std::exception {
 public:
  // Takes the stack where it is made, as a panic does: one that nothing catches ends the
  // process through the crash path, whose report names the code that raised it (on the
  // board too, see Panic), wherever it is rethrown.
  explicit RaisedError(Error error);
  const char* what() const noexcept override { return error_.Message().c_str(); }
  const Error& error() const { return error_; }
  // Null when there was no memory to keep them.
  const RaisedAt* raised_at() const { return raised_at_.get(); }

 private:
  Error error_;
  std::shared_ptr<const RaisedAt> raised_at_;
};

[[noreturn]] void Raise(Error error);

// A panic: what the design treats as a condition that makes the program unusable.
// Caught only at the boundaries that say so (module web engines, the procedure runner);
// anywhere else it ends the process through the crash path.
class Panic : public std::exception {
 public:
  // Takes the stack where the panic is made, before a throw leaves it: the crash output
  // writes those frames when the panic ends the process, since from its terminate
  // handler an unwinder that does not pass the C++ library's frames that may not throw
  // (the board's) sees nothing of the failing code.
  explicit Panic(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  // Null when there was no memory to keep them.
  const RaisedAt* raised_at() const { return raised_at_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const RaisedAt> raised_at_;
};

[[noreturn]] void PanicWith(std::string text);

// Turns whatever a guard caught back into an Error: a raised Error as it was, a panic
// or any other exception as a generic error with its text.
Error ErrorFromException(std::exception_ptr ex);

// Returns early from the enclosing function with the error of a Result or Status, and
// otherwise yields its value:  auto cfg = TRY(ReadConfig(path));
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                      \
  })

// Returns early from the enclosing function when a Status holds an error.
#define RETURN_IF_ERROR(expr)                                            \
  do {                                                                   \
    auto&& status_ = (expr);                                             \
    if (!status_) return ::std::unexpected(std::move(status_).error());  \
  } while (0)

}  // namespace common
