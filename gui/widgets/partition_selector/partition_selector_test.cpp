/*
 * Runs the picker against a fake usb-mounter, or against peers that stay silent, and steps it
 * frame by frame through input::Serve. Two clocks are at work: the 3 s period follows the test's
 * clock_, which moves when a test advances it, while the queries run on task threads in real time.
 * So a refresh takes three steps: advance the clock, call Frame to start the query, and call
 * Settle to wait for the task and take its answer.
 */
#include "gui/widgets/partition_selector/partition_selector.h"

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/input.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/testing/silent_peer.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::partition_selector {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using sim::module_farm::ModuleFarm;
using sim::module_farm::Reply;

// The mounts go through the sources of a name in turn: the partition "1", the label "DATA" ahead
// of partition "2", the device's last element "sdb", then "." for an empty device and "/" for one
// of slashes alone. The last mount is on sdb again and gets number 2, although sdc took 3 in
// between.
TEST(MountLabelsTest, DisksAreNumberedInOrderAndPartitionsNamed) {
  const std::vector<UsbMount> mounts = {
      {"/dev/sda1", "sda", "1", "", "/media/a"},
      {"/dev/sda2", "sda", "2", "DATA", "/media/b"},
      {"/dev/sdb/", "sdb", "", "", "/media/c"},
      {"", "sdc", "", "", "/media/d"},
      {"///", "sdb", "", "", "/media/e"},
  };
  EXPECT_EQ(MountLabels(mounts), (std::vector<std::string>{"Диск 1, Раздел 1", "Диск 1, Раздел DATA",
                                                           "Диск 2, Раздел sdb", "Диск 3, Раздел .",
                                                           "Диск 2, Раздел /"}));
}

// The body the fake mounter sends. The mounts share one disk and have neither label nor partition,
// so their device is what tells them apart.
common::Json Mounts(std::vector<std::pair<std::string, std::string>> list) {
  common::Json mounts = common::Json::array();
  for (const auto& [device, mountpoint] : list) {
    mounts.push_back({{"device", device}, {"disk", "sda"}, {"partition", ""}, {"label", ""}, {"mountpoint", mountpoint}});
  }
  return common::Json{{"mounts", mounts}};
}

class PartitionSelectorTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = ModuleFarm::Start(common::Json::parse(R"({"modules": {"usb-mounter": {}}})"));
    // On failure this leaves SetUp before the empty result is dereferenced.
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    screen_ = g::NewSeparator({}, {800, 480});
    // The screen sits at index 1, where the tests look for the picker's window while it is open
    // and for the screen again afterwards.
    glim_.Elements = {g::NewSeparator({}, {}), screen_};
  }
  void TearDown() override {
    // Running queries must end before the port is put back, or they could be resolved through the
    // default port.
    EXPECT_TRUE(tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  // One pass of the editors' protocol: it starts a picker that has been asked for and updates a
  // running one.
  void Frame() {
    input::Serve(picker_, 0.016, {800, 480}, glim_.Elements, &glim_, th_);
  }
  // Frames until the list shows what the last query brought.
  void Settle() {
    // Once the tasks are idle the answer is in the queue, so one frame is enough to take it.
    ASSERT_TRUE(tasks::WaitIdle(10s));
    Frame();
  }
  // Text lines come back by their value and buttons as "row"; the separators between them are left
  // out.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& e : picker_.List()->Elements) {
      if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
      if (std::dynamic_pointer_cast<g::Button>(e)) out.push_back("row");
    }
    return out;
  }

  std::unique_ptr<ModuleFarm> farm_;
  PartitionSelector picker_;
  g::Glimra glim_;
  g::ElementPtr screen_;
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(PartitionSelectorTest, ListsMountsRefreshesAndHandsTheChoiceBack) {
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, Mounts({{"/dev/sda1", "/media/usb1"}}), {}, {}});
  std::string chosen;
  picker_.OnPartitionSelectedCallback([&](const std::string& m) { chosen = m; });
  Frame();
  EXPECT_FALSE(picker_.HasStarted());  // nothing asked yet
  picker_.Request("Выберите накопитель");
  Frame();
  ASSERT_TRUE(picker_.HasStarted());
  EXPECT_EQ(glim_.Elements[1], picker_.Window());  // the window took the screen's place
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Поиск USB накопителей..."}));
  Settle();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"row"}));
  // Three seconds later the drive is gone.
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, Mounts({}), {}, {}});
  // Exactly one period: the tick is due when the clock reaches it, not one moment later.
  clock_.Advance(3s);
  Frame();
  Settle();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Не найден USB накопитель"}));
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, Mounts({{"/dev/sda1", "/media/usb1"}}), {}, {}});
  clock_.Advance(3s);
  Frame();
  Settle();
  auto row = std::dynamic_pointer_cast<g::Button>(picker_.List()->Elements.at(0));
  ASSERT_TRUE(row);
  // The click hands over the mount point at once but only marks the picker for closing; the frame
  // below brings the screen back.
  row->OnClickEvent(*row);
  EXPECT_EQ(chosen, "/media/usb1");
  Frame();
  EXPECT_FALSE(picker_.ShouldServeRequest());
  EXPECT_EQ(glim_.Elements[1], screen_);  // the screen is back
}

// The 3 s refresh comes between a finger's press and its release: the same mounts keep
// the same rows, and the tap chooses the partition.
TEST_F(PartitionSelectorTest, ATapAcrossARefreshChoosesThePartition) {
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, Mounts({{"/dev/sda1", "/media/usb1"}}), {}, {}});
  std::string chosen;
  picker_.OnPartitionSelectedCallback([&](const std::string& m) { chosen = m; });
  picker_.Request("Экспорт");
  Frame();
  Settle();
  // Drawing gives the row the position and size from which the touch point is taken.
  Draw(glim_.Elements);
  auto row = std::dynamic_pointer_cast<g::Button>(picker_.List()->Elements.at(0));
  ASSERT_TRUE(row);
  const g::Point2D at = row->GetPosition().Add(row->GetSize().Mult(0.5));
  auto touch = [&](std::uint8_t type) {
    g::SimpleInputEvent e = Event(type, at.X, at.Y);
    g::propagateEvent(glim_, e);
  };
  // 2900 ms is short of the period, so this frame starts no query; the 100 ms after the press make
  // up the 3 s.
  clock_.Advance(2900ms);
  Frame();
  touch(g::EventPress);
  ASSERT_TRUE(row->PressActive());
  clock_.Advance(100ms);  // the period is up: the refresh comes before the release
  Frame();
  Settle();
  // One request from the opening and one from the tick, which proves that a refresh did come
  // between press and release.
  ASSERT_EQ(farm_->Requests("usb-mounter", "GET", "/mounts").size(), 2u);
  Draw(glim_.Elements);
  EXPECT_EQ(picker_.List()->Elements.at(0), row) << "the same mounts keep their rows";
  touch(g::EventRelease);
  EXPECT_EQ(chosen, "/media/usb1");
}

TEST_F(PartitionSelectorTest, OneQueryAtATimeAndAFailedQueryShowsNoDrive) {
  // The reply takes 300 ms of real time, while the two advances of clock_ below take next to none,
  // so both ticks fall within the first query.
  farm_->SetReply("usb-mounter", "GET", "/mounts",
                  Reply{500, common::Json{{"initial_code", 500}, {"message", "no devmon"}}, {}, 300ms});
  picker_.Request("Экспорт");
  Frame();
  clock_.Advance(3s);
  Frame();  // the first query is still running: no second
  clock_.Advance(3s);
  Frame();
  Settle();
  // The ticks that found a query running were dropped; they did not queue up to run after it.
  EXPECT_EQ(farm_->Requests("usb-mounter", "GET", "/mounts").size(), 1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Не найден USB накопитель"}));
  EXPECT_FALSE(Log().empty());  // the error's text went to the log
  // Closing without a choice and no callback set.
  picker_.close();
  EXPECT_EQ(glim_.Elements[1], screen_);
}

// A resolver, then a mounter, that takes the query and never answers: the query fails at
// its limit (no drive shown, the task ends) and the next period asks again.
TEST_F(PartitionSelectorTest, AQueryNobodyAnswersEndsAtItsLimitAndIsAskedAgain) {
  // The passes below make two queries for each of the two peers, and they run to their limit:
  // about 1.2 s in all, against 20 s with the default limit of 5 s.
  picker_.queryLimit = 300ms;
  testkit::SilentPeer resolver, mounter;
  modules::testing::FakeModules modules;  // a resolver that sends the mounter's queries to the silent peer
  modules.AddDead("usb-mounter", mounter.Port());
  // Read before the loop, since its first pass points the resolver port at the silent peer and the
  // second needs this one back.
  const int fake_resolver = modframe::ResolverPort();
  for (auto* silent : {&resolver, &mounter}) {
    SCOPED_TRACE(silent == &resolver ? "resolver" : "mounter");
    modframe::SetResolverPortForTesting(silent == &resolver ? resolver.Port() : fake_resolver);
    picker_.Request("Экспорт");
    Frame();
    ASSERT_TRUE(picker_.HasStarted());
    // The peer has taken the connection, so the empty list below comes from the time limit and not
    // from a refused connection.
    ASSERT_TRUE(silent->WaitAccepted(1, 5s));
    // An ASSERT inside Settle leaves Settle alone; this wrapper makes its failure end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Не найден USB накопитель"}));
    clock_.Advance(3s);
    Frame();
    EXPECT_TRUE(silent->WaitAccepted(2, 5s)) << "the next period did not ask again";
    ASSERT_NO_FATAL_FAILURE(Settle());
    // Clears the title and the state, so that the next pass starts with a new opening and its
    // search line.
    picker_.close();
  }
}

}  // namespace
}  // namespace varnod::gui::widgets::partition_selector
