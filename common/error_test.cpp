/*
 * Exercises errors as values and as exceptions: kinds and details found through wrapping, formats
 * kept with their arguments, early return through the macros, and conversion of caught exceptions.
 * Small helpers that fail for values below 1 give the macros something to propagate.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/format.h"

namespace common {
namespace {

inline constexpr ErrorKind kTestConfig{"config"};
inline constexpr ErrorKind kTestNotFound{"not found"};

struct HttpStatus : ErrorDetail {
  explicit HttpStatus(int c) : code(c) {}
  int code;
};

Result<int> ParsePositive(int v) {
  if (v <= 0) return Fail(kTestConfig, "must be positive");
  return v;
}

Result<int> Doubled(int v) {
  int x = TRY(ParsePositive(v));
  return 2 * x;
}

Status Check(int v) {
  // The macro looks only at whether an error is held, so it accepts a Result<int> as well and
  // drops the value.
  RETURN_IF_ERROR(ParsePositive(v));
  return Ok();
}

TEST(Error, KindsAreComparedByIdentityAlongTheChain) {
  Error inner(kTestNotFound, "no such key");
  // The %w verb does two things checked below: it prints the inner message and makes the inner
  // error the cause.
  Error outer = Errorf(kTestConfig, "loading: %w", inner);
  EXPECT_EQ(outer.Message(), "loading: no such key");
  EXPECT_TRUE(outer.Is(kTestConfig));
  EXPECT_TRUE(outer.Is(kTestNotFound));
  EXPECT_FALSE(inner.Is(kTestConfig));
  // A kind with the same name is another kind.
  static constexpr ErrorKind kOtherConfig{"config"};
  EXPECT_FALSE(outer.Is(kOtherConfig));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "no such key");
}

TEST(Error, DetailsAreFoundThroughWrapping) {
  // Only the base carries the detail, so finding it from the wrapped error proves that As()
  // follows the cause.
  Error base = Error(kGenericError, "bad request").WithDetail(std::make_shared<HttpStatus>(400));
  Error wrapped = Errorf("relay: %w", base);
  ASSERT_NE(wrapped.As<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HttpStatus>()->code, 400);
  EXPECT_EQ(Error("plain").As<HttpStatus>(), nullptr);
}

TEST(Error, FormatAndArgumentsStayWithTheError) {
  Error e = Errorf(kTestConfig, "Unknown pin chip name '%s'", "foo");
  EXPECT_EQ(e.Message(), "Unknown pin chip name 'foo'");
  EXPECT_EQ(e.Format(), "Unknown pin chip name '%s'");
  ASSERT_EQ(e.Args().size(), 1u);
  EXPECT_EQ(e.Args()[0].text(), "foo");
  // The new head has the not-found kind and its cause keeps the config kind, which is why both
  // checks below hold.
  Error again = e.AsKind(kTestNotFound);
  EXPECT_EQ(again.Format(), e.Format());
  EXPECT_TRUE(again.Is(kTestNotFound));
  EXPECT_TRUE(again.Is(kTestConfig));
}

TEST(Error, TryAndReturnIfErrorPropagate) {
  EXPECT_EQ(Doubled(4).value(), 8);
  // For -1 the helper fails before the doubling, and its error arrives with the text unchanged; 4
  // passes through and gives 8.
  ASSERT_FALSE(Doubled(-1).has_value());
  EXPECT_EQ(Doubled(-1).error().Message(), "must be positive");
  EXPECT_TRUE(Check(1).has_value());
  EXPECT_TRUE(Check(0).error().Is(kTestConfig));
}

TEST(Error, GuardsTurnExceptionsBackIntoErrors) {
  // One row for each handler of ErrorFromException. The thrown int is no std::exception, so it
  // reaches the last handler and gets the fixed text.
  struct Case {
    std::function<void()> thrower;
    std::string message;
    const ErrorKind* kind;
  } cases[] = {
      {[] { Raise(Error(kTestConfig, "raised")); }, "raised", &kTestConfig},
      {[] { PanicWith("boom"); }, "boom", &kGenericError},
      {[] { throw std::runtime_error("std"); }, "std", &kGenericError},
      {[] { throw 42; }, "unknown exception", &kGenericError},
  };
  for (const auto& c : cases) {
    try {
      c.thrower();
      // Reached only if nothing was thrown; it returns from the test, so the remaining rows are
      // not run.
      FAIL() << "no exception";
    } catch (...) {
      Error e = ErrorFromException(std::current_exception());
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_TRUE(e.Is(*c.kind));
    }
  }
}

}  // namespace
}  // namespace common
