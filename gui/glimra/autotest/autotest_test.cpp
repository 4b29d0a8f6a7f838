/*
 * Tests the hook over a real loopback connection against an interface drawn by a recording
 * backend. The fixture runs the frame loop on a pump thread, the server answers on its own thread,
 * and the test body plays the rig through RawClient. The pump holds pumpMu_ for each pass, so a
 * test that takes the mutex stalls the loop and can see what the hook does meanwhile. Server
 * output is collected in lines_ under mu_, as it arrives from the server's thread.
 */
#include "gui/glimra/autotest/autotest.h"

#include "gui/glimra/autotest/client.h"


#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/glimra/separator.h"

namespace varnod::gui::glimra::autotest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Supplies no events of its own, so the touches a test sends are the only input the loop gets.
class NoInput : public InputPlatform {
 public:
  bool PollEvent(SDL_Event*) override { return false; }
  void ShowCursor(bool) override {}
  Point2D MousePosition() override { return {}; }
};

Bytes Touch(std::uint8_t op, double x, double y) { return EncodeTouch(op, x, y); }
Bytes Ints(std::uint8_t op, std::initializer_list<std::int32_t> values) { return EncodeInts(op, values); }
Bytes Text(std::string_view s) { return EncodeStatusReply(false, Bytes(s.begin(), s.end())); }

// The raw wire, as these tests check the protocol byte by byte.
class RawClient : public Client {
 public:
  using Client::Client;
  // ASSERT_TRUE needs a function returning void, and a failure leaves only Send, not the test that
  // called it.
  void Send(const Bytes& b) { ASSERT_TRUE(SendRaw(b)); }
  Bytes Recv(std::size_t n, std::chrono::milliseconds wait = 10s) { return RecvRaw(n, wait); }
};

class AutoTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = RecordingBackend::Create();
    root_.Context().SetBackend(backend);
    // The second rectangle covers the right pixel of the first, so in row 10 the pixel at x 10 is
    // red and the one at x 11 is green. PixelRequests depends on these two.
    root_.AddElementToRoot(NewSimpleRect({10, 10}, {2, 1}, Color{200, 0, 0, 255}));
    root_.AddElementToRoot(NewSimpleRect({11, 10}, {1, 1}, Color{0, 200, 0, 255}));
    auto button = std::make_shared<Button>();
    // Covers x 300 to 500 and y 200 to 280, so the touches at 400, 240 land in its centre.
    button->Position = {300, 200};
    button->Size = {200, 80};
    button->Color_ = Color{100, 127, 255, 255};
    button->OnClickEvent = [this](Button&) { clicks_.fetch_add(1); };
    root_.AddElementToRoot(button);
    pump_ = std::thread([this] {
      NoInput input;
      auto state = newInputPollingState(input);
      while (!stop_.load()) {
        {
          std::lock_guard pause(pumpMu_);  // a test holds it to keep the loop from running
          pollInputEvents(root_, 800, 480, state.get());
          (void)root_.RunFrameAfterInput(800, 480, 0.001);
        }
        // Sleeps outside the lock, which gives a waiting test the chance to take pumpMu_.
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void TearDown() override {
    // The server stops first, while the loop still runs and can deliver a touch it may be waiting
    // on. The pump is joined before ClearRoot because its thread walks the same elements.
    if (server_) server_->Stop();
    stop_.store(true);
    pump_.join();
    root_.ClearRoot();
  }
  void Start(Options o = {}) {
    // A free port lets tests run side by side; server_->Port() tells which one was picked.
    o.port = 0;
    o.out = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    server_ = std::make_unique<AutoTestServer>(root_, o);
    server_->Run();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Glimra root_;
  std::mutex pumpMu_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<int> clicks_{0};
  std::unique_ptr<AutoTestServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AutoTestTest, TouchesReachTheInterfaceAndClick) {
  Start();
  ASSERT_TRUE(server_->IsRunning());
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send(Touch(ReqTouchMove, 400, 240));  // no press before it: dropped by the input filter
  EXPECT_EQ(c.Recv(1), Bytes{1});
  c.Send(Touch(ReqTouchStart, 400, 240));
  EXPECT_EQ(c.Recv(1), Bytes{1});
  c.Send(Touch(ReqTouchEnd, 400, 240));
  EXPECT_EQ(c.Recv(1), Bytes{1});
  for (int i = 0; i < 2000 && clicks_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clicks_.load(), 1);
}

// The answer to a touch comes once the loop has delivered it: a rig that looks next sees
// its effect, and a client is never more than one touch ahead of the loop.
TEST_F(AutoTestTest, ATouchIsAnsweredOnceTheLoopHasDeliveredIt) {
  Start();
  RawClient c(server_->Port());
  {
    // With the loop stalled the touch can be queued but not delivered, so no byte may arrive in
    // 300 ms. Leaving the scope lets the loop run, and the same touch is then answered 1.
    std::lock_guard stalled(pumpMu_);
    c.Send(Touch(ReqTouchStart, 400, 240));
    EXPECT_TRUE(c.Recv(1, 300ms).empty()) << "answered while the loop had not run";
  }
  EXPECT_EQ(c.Recv(1), Bytes{1});
  c.Send(Touch(ReqTouchEnd, 400, 240));
  EXPECT_EQ(c.Recv(1), Bytes{1});
  EXPECT_EQ(clicks_.load(), 1) << "the click is done when the release is answered";
}

// A touch the loop does not take within its deadline is answered 0 and never delivered
// later, behind the rig's back.
TEST_F(AutoTestTest, ATouchTheLoopDoesNotTakeInTimeIsNeverDelivered) {
  Options o;
  o.touch_deadline = 200ms;
  Start(o);
  RawClient c(server_->Port());
  {
    std::lock_guard stalled(pumpMu_);
    c.Send(Touch(ReqTouchStart, 400, 240));
    // The hook gives up after 200 ms, well within the 5 s this waits, so a 0 here is its answer
    // and not a missing one.
    EXPECT_EQ(c.Recv(1, 5s), Bytes{0});
    c.Send(Touch(ReqTouchEnd, 400, 240));
    EXPECT_EQ(c.Recv(1, 5s), Bytes{0});
  }
  c.Send(Touch(ReqTouchStart, 400, 240));
  EXPECT_EQ(c.Recv(1), Bytes{1});
  c.Send(Touch(ReqTouchEnd, 400, 240));
  EXPECT_EQ(c.Recv(1), Bytes{1});
  EXPECT_EQ(clicks_.load(), 1) << "only the tap the loop took clicked";
}

TEST_F(AutoTestTest, PixelRequests) {
  Start();
  RawClient c(server_->Port());
  c.Send(Ints(SamplePixel, {0, 0, 1}));
  // A success byte, the length 3 in four bytes, then the background's grey.
  EXPECT_EQ(c.Recv(8), (Bytes{1, 3, 0, 0, 0, 70, 70, 70}));
  c.Send(Ints(GetRect, {10, 10, 12, 11}));
  // The raw read returns both pixels in order, red then green, so the length is 2 times 3 bytes.
  EXPECT_EQ(c.Recv(11), (Bytes{1, 6, 0, 0, 0, 200, 0, 0, 0, 200, 0}));
  c.Send(Ints(SampleRect, {10, 10, 12, 11, 3}));
  // The average over the same two pixels: red 200 and 0 give 100, green 0 and 200 give 100, blue
  // stays 0.
  EXPECT_EQ(c.Recv(8), (Bytes{1, 3, 0, 0, 0, 100, 100, 0}));
  c.Send(Ints(SamplePixel, {400, 240, 2}));
  EXPECT_EQ(c.Recv(8), (Bytes{1, 3, 0, 0, 0, 100, 127, 255}));
}

TEST_F(AutoTestTest, BadRequestsAnswerWithTheirTexts) {
  Start();
  RawClient c(server_->Port());
  struct Case {
    Bytes request;
    std::string text;
  };
  // The first two cases fail the hook's own corner check: x1 equals x2, then x1 is negative. The
  // third has well-ordered corners but ends at 801 in a frame 800 wide, so it is the capture that
  // refuses it. The last two lie just outside the frame count's range, at 0 and 10001.
  const Case cases[] = {
      {Ints(SampleRect, {5, 5, 5, 9, 1}), "Rectangle corners must define a positive area within the frame."},
      {Ints(GetRect, {-1, 0, 2, 2}), "Rectangle corners must define a positive area within the frame."},
      {Ints(GetRect, {790, 0, 801, 2}), "Capture rectangle is outside the frame or too large."},
      {Ints(SamplePixel, {0, 0, 0}), "Frame count must be between 1 and 10000. Raw captures require one frame."},
      {Ints(SampleRect, {0, 0, 2, 2, 10001}), "Frame count must be between 1 and 10000. Raw captures require one frame."},
  };
  for (const Case& k : cases) {
    // All the cases share one connection, which shows that a refused request does not close it.
    c.Send(k.request);
    const Bytes want = Text(k.text);
    EXPECT_EQ(c.Recv(want.size()), want) << k.text;
  }
  c.Send(Bytes{7});
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(AutoTestTest, OneClientAtATimeAndAnIdleOneKeepsItsConnection) {
  Options o;
  o.read_timeout = 300ms;
  Start(o);
  auto first = std::make_unique<RawClient>(server_->Port());
  first->Send(Ints(SamplePixel, {0, 0, 1}));
  EXPECT_EQ(first->Recv(8).size(), 8u);
  RawClient second(server_->Port());
  // The system completes the connection from the listen backlog, so Connected() holds before the
  // hook has accepted it.
  ASSERT_TRUE(second.Connected());  // waits in the backlog
  second.Send(Ints(SamplePixel, {0, 0, 1}));
  // The first says nothing for several read time-outs: it keeps the hook, and its next
  // request is answered; the second waits meanwhile.
  EXPECT_TRUE(second.Recv(8, 1500ms).empty());
  first->Send(Ints(SamplePixel, {0, 0, 1}));
  EXPECT_EQ(first->Recv(8).size(), 8u);
  // Once the first leaves, the second is served.
  first.reset();
  EXPECT_EQ(second.Recv(8, 5s).size(), 8u);
  const auto lines = Lines();
  int connected = 0, disconnected = 0;
  for (const auto& l : lines) {
    connected += l.rfind("Client connected: 127.0.0.1:", 0) == 0;
    disconnected += l.find("disconnected") != std::string::npos;
  }
  EXPECT_EQ(connected, 2);
  // Only the first client has left when the lines are read; the second is still connected.
  EXPECT_EQ(disconnected, 1);
}

TEST_F(AutoTestTest, RefusesAddressesOffLoopback) {
  for (const char* address : {"0.0.0.0", "192.168.1.20", "::", "example.org"}) {
    // No server thread is running here, because the previous round was refused, so lines_ can be
    // cleared without the lock.
    lines_.clear();
    Options o;
    o.listen_address = address;
    Start(o);
    EXPECT_FALSE(server_->IsRunning()) << address;
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Error starting autotest: refusing to listen on", 0), 0u) << lines[0];
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_TRUE(IsLoopbackAddress("localhost"));
}

}  // namespace
}  // namespace varnod::gui::glimra::autotest
