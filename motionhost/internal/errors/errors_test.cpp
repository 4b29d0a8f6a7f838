/*
 * Checks what an error carries once it is built: message, kind, original format and values.
 * Further tests follow a kind through wrapping and try the rewriting of %r on its own. Texts and
 * formats are compared exactly, so a change to either shows up here.
 */
#include "motionhost/internal/errors/errors.h"

#include <gtest/gtest.h>

namespace zelto::errors {
namespace {

TEST(Errors, TextIsTheMessageAloneAndTheFormatStaysWithIt) {
  struct Case {
    common::Error err;
    const common::ErrorKind* kind;
    const char* message;
    const char* format;
  };
  // Only the protocol case uses %r: its message reads as with %v, while its stored format still
  // says %r.
  const Case cases[] = {
      {NewConfigError("Unknown config object '%s'", "fan"), &kConfigError, "Unknown config object 'fan'",
       "Unknown config object '%s'"},
      {NewCommandError("Must home axis first: %.3f %.3f", 1.0, 2.5), &kCommandError,
       "Must home axis first: 1.000 2.500", "Must home axis first: %.3f %.3f"},
      {NewMCUError("MCU '%s' shutdown: %s", "mcu", "Timer too close"), &kMCUError, "MCU 'mcu' shutdown: Timer too close",
       "MCU '%s' shutdown: %s"},
      {NewProtocolError("Unknown command: %r", std::string("x")), &kProtocolError, "Unknown command: x",
       "Unknown command: %r"},
      {NewReactorError("reactor finalized"), &kReactorError, "reactor finalized", "reactor finalized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_TRUE(c.err.Is(*c.kind)) << c.message;
    EXPECT_EQ(c.err.Format(), c.format) << c.message;
  }
  EXPECT_EQ(cases[1].err.Args().size(), 2u);
  EXPECT_EQ(cases[1].err.Args()[1].float_value(), 2.5);
  EXPECT_FALSE(cases[0].err.Is(kCommandError));
}

TEST(Errors, KindsAreFoundThroughWrapping) {
  common::Error inner = NewConfigError("bad pin %s", "PA1");
  common::Error outer = common::Errorf("while connecting: %w", inner);
  EXPECT_TRUE(outer.Is(kConfigError));
  EXPECT_EQ(outer.Message(), "while connecting: bad pin PA1");
  // With %r in the format NewArgs builds the error twice, so this covers the cause being carried
  // into the second one.
  common::Error wrapped = NewMCUError("%r: %w", "mcu", inner);
  EXPECT_EQ(wrapped.Message(), "mcu: bad pin PA1");
  EXPECT_TRUE(wrapped.Is(kConfigError)) << "the cause stays reachable with %r in the format";
}

TEST(Errors, ReprVerb) {
  // In "%%r" the percent is escaped, and in "%5r" the 5 separates it from the r, so neither is
  // rewritten.
  EXPECT_EQ(ReplaceReprVerb("a %r b %%r c %5r"), "a %v b %%r c %5r");
}

}  // namespace
}  // namespace zelto::errors
