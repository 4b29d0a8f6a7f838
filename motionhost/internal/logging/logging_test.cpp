/*
 * Drives the log functions with a capturing writer as their output, so each test can compare the
 * exact text of every write. The output and the level outlive a single test, so the fixture sets
 * both before each one and puts them back afterwards.
 */
#include "motionhost/internal/logging/logging.h"

#include <gtest/gtest.h>

namespace zelto::logging {

struct Counted {
  int* conversions;
};
// Bumps the caller's counter on each conversion, which shows whether an argument was formatted at
// all.
common::FmtArg ToFmtArg(const Counted& c) {
  ++*c.conversions;
  return common::FmtArg("counted");
}

namespace {

class CaptureLog : public Writer {
 public:
  void Write(std::string_view text) override { writes.emplace_back(text); }
  std::vector<std::string> writes;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<CaptureLog>();
    SetOutput(out_);
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetLevel(kInfo);
  }
  std::shared_ptr<CaptureLog> out_;
};

TEST_F(LoggingTest, OneWritePerMessageEndingInOneLineFeed) {
  Infof("plain");
  Infof("ends\n");
  Warningf("two\nlines");
  Errorf("%d%%", 5);
  EXPECT_EQ(out_->writes, (std::vector<std::string>{"plain\n", "ends\n", "two\nlines\n", "5%\n"}));
}

TEST_F(LoggingTest, BelowThresholdIsNeitherFormattedNorWritten) {
  int conversions = 0;
  Debugf("value %s", Counted{&conversions});
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(out_->writes.empty());
  SetLevel(kDebug);
  // The same call now converts once, so the zero above is due to the threshold.
  Debugf("value %s", Counted{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(out_->writes, std::vector<std::string>{"value counted\n"});
}

TEST_F(LoggingTest, ReprVerbPrintsAsPlainValue) {
  EXPECT_EQ(Sprintf("%r and %v", std::vector<int>{1, 2}, std::vector<int>{1, 2}), "[1 2] and [1 2]");
  EXPECT_EQ(LevelName(kWarning), "WARNING");
}

TEST_F(LoggingTest, ExceptionfAddsABoundedTrace) {
  Exceptionf("Unable to %s", "open");
  ASSERT_EQ(out_->writes.size(), 1u);
  const std::string& w = out_->writes[0];
  EXPECT_TRUE(w.starts_with("Unable to open\n")) << w;
  // 15 bytes of message line, the trace limit, and one byte for a closing line feed.
  EXPECT_LE(w.size(), std::string("Unable to open\n").size() + kMaxTraceBytes + 1);
  // Skips the same 15 bytes; something other than line feeds must remain.
  EXPECT_NE(w.substr(15).find_first_not_of("\n"), std::string::npos) << "a trace follows the message";
}

}  // namespace
}  // namespace zelto::logging
