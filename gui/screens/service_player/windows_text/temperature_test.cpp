// The temperature and image pages: the places of their buttons, the description or the
// picture, the number of the image page's choice, and the rebuild for every snapshot
// (the temperature page's monitor object lives on and takes the new colours). The
// monitor is made beside the render thread: a server slow to answer holds no page.
#include "gui/screens/service_player/windows_text/temperature.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gui/artwork/icons.h"
#include "gui/glimra/image.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/test_support.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::gui::screens::service_player {
namespace {

namespace g = glimra;
using namespace testing;
using namespace std::chrono_literals;

std::string Picture() {
  const auto bytes = artwork::IconBytes(artwork::Icon::Back);
  return modules::fs_rw::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool HasImage(const g::ElementPtr& root) {
  bool found = false;
  Walk(root, [&](const g::ElementPtr& e) { found = found || std::dynamic_pointer_cast<g::GImage>(e) != nullptr; });
  return found;
}

class TemperatureWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));  // the monitor's poll ends with its window
    WindowTest::TearDown();
  }
  // Frames until the monitor made beside the page has taken its place.
  static bool MonitorArrives(ServicePlayerTemperature& w) {
    return Eventually([&] {
      if (w.Monitor()) return true;
      w.Update(0.016, {800, 480});
      return false;
    });
  }
  // The monitor asks the resolver for its modules: a private one that knows none.
  modules::testing::FakeModules modules_;
};

TEST_F(TemperatureWindowTest, ButtonZeroSitsBottomLeftAndTheOthersShareTheBottomRight) {
  std::vector<std::string> ids;
  Callbacks cb;
  cb.OnButtonPress = [&](const Button& b) { ids.push_back(b.id); };
  ServicePlayerTemperature w(SnapshotWith("{}", {{" <house> ", false, "cancel"}, {"Раз", false, "one"},
                                                  {"Два", true, "two"}, {"Три", false, "three"}}),
                             cb);
  Show(w.Root());
  auto right = GridWith(w.Root(), {-1, 16, -1, 16, -1}, {-1});
  ASSERT_TRUE(right);
  EXPECT_TRUE(HasText(right, "Раз") && HasText(right, "Два") && HasText(right, "Три"));
  auto content = GridWith(w.Root(), {-1, 36, -1}, {28, 16, -1, 35, 72});
  ASSERT_TRUE(content);
  auto left = std::dynamic_pointer_cast<g::Button>(content->Elements[12]);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Border);  // option style
  EXPECT_EQ(Texts(left), std::vector<std::string>{""});
  Tap(w.Root(), left);
  Tap(w.Root(), ButtonShowing(w.Root(), "Два"));  // disabled
  Tap(w.Root(), ButtonShowing(w.Root(), "Три"));
  EXPECT_EQ(ids, (std::vector<std::string>{"cancel", "three"}));

  // No buttons: both bottom places are empty.
  w.SetSnapshot(SnapshotWith("{}"));
  content = GridWith(w.Root(), {-1, 36, -1}, {28, 16, -1, 35, 72});
  ASSERT_TRUE(content);
  EXPECT_TRUE(std::dynamic_pointer_cast<g::Separator>(content->Elements[12]));
  EXPECT_TRUE(std::dynamic_pointer_cast<g::Separator>(content->Elements[14]));
}

TEST_F(TemperatureWindowTest, ThePictureTakesTheDescriptionsPlaceOnlyWhenItDecodes) {
  struct Case {
    std::string image;
    bool picture;
  };
  const Case cases[] = {{Picture(), true}, {"not base64!", false}, {modules::fs_rw::EncodeBase64("no image"), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.substr(0, 16));
    auto s = SnapshotWith("{}");
    s.Description = "описание";
    s.WidgetData.Values["image"] = c.image;
    ServicePlayerTemperatureWithImage w(s, {});
    EXPECT_EQ(HasImage(w.Root()), c.picture);
    EXPECT_EQ(HasText(w.Root(), "описание"), !c.picture);
  }
}

TEST_F(TemperatureWindowTest, TheChoiceIsAtLeastOneAndAtMostTheTotal) {
  struct Case {
    const char* data;
    std::int64_t shown;
  };
  const Case cases[] = {{R"({})", 1},
                        {R"({"selected": 0})", 1},
                        {R"({"selected": 25, "total": 20})", 20},
                        {R"({"selected": 25})", 25},
                        {R"({"selected": 3.9, "total": 8})", 3},
                        {R"({"selected": "7"})", 1},
                        {R"({"selected": -4, "total": -1})", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(shownChoice(WidgetDataMap(common::Json::parse(c.data))), c.shown);
  }
  std::vector<std::string> ids;
  Callbacks cb;
  cb.OnButtonPress = [&](const Button& b) { ids.push_back(b.id); };
  ServicePlayerTemperatureWithImage w(
      SnapshotWith(R"({"title": "Угол", "selected": 25, "total": 20})",
                   {{"Отмена", false, "cancel"}, {"Готово", false, "finish"}, {"-", false, "prev"},
                    {"+", false, "next"}, {"Лишняя", false, "extra"}}),
      cb);
  Show(w.Root());
  EXPECT_TRUE(HasText(w.Root(), "Угол"));
  EXPECT_TRUE(HasText(w.Root(), "20"));
  EXPECT_FALSE(HasText(w.Root(), "Лишняя"));
  EXPECT_FALSE(ButtonShowing(w.Root(), "Готово")->Border);  // button 1 is the primary
  Tap(w.Root(), ButtonShowing(w.Root(), "+"));
  Tap(w.Root(), ButtonShowing(w.Root(), "-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"next", "prev"}));
}

TEST_F(TemperatureWindowTest, EverySnapshotRebuildsInItsThemeWithTheSameMonitorRecoloured) {
  auto s = SnapshotWith("{}", {{"Отмена", false, "cancel"}});
  s.ProgressPct = 40;
  ServicePlayerTemperature w(s, {});
  ASSERT_TRUE(MonitorArrives(w));
  const auto monitor = w.Monitor();
  monitor->BuildGrid({{1, "extruder", 200, 210, false, ""}});
  ASSERT_FALSE(monitor->Cells().empty());
  EXPECT_EQ(monitor->Cells().begin()->second->CurrentText()->Color_, s.ScreenTheme.Basic);

  const auto before = w.Root();
  auto next = s;
  next.Title = "Второй";
  next.ScreenTheme.Basic = {1, 2, 3, 255};
  next.ProgressPct = 150;
  w.SetSnapshot(next);
  EXPECT_NE(w.Root(), before);
  EXPECT_EQ(w.Monitor(), monitor);
  EXPECT_TRUE(Contains(w.Root(), monitor)) << "the monitor moved to the new tree";
  EXPECT_TRUE(HasText(w.Root(), "Второй"));
  EXPECT_EQ(TextWith(w.Root(), "Второй")->Color_, next.ScreenTheme.Basic);
  ASSERT_FALSE(monitor->Cells().empty());
  EXPECT_EQ(monitor->Cells().begin()->second->CurrentText()->Color_, next.ScreenTheme.Basic);

  // The bar: 150 fills it, a value that is no number empties it; progress alone changes
  // the bar in place.
  ASSERT_TRUE(w.ProgressBar());
  EXPECT_EQ(w.ProgressBar()->Grid()->Columns, (std::vector<double>{-100, -0.001}));
  const auto shown = w.Root();
  w.UpdateProgress(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(w.ProgressBar()->Grid()->Columns, (std::vector<double>{-0.001, -100}));
  EXPECT_EQ(w.Root(), shown);
  w.Free();
  w.Free();  // a second Free does nothing
  EXPECT_FALSE(w.Root());
}

// The monitor looks up three modules when it is set up. With a resolver that holds its
// answers, neither a new page nor its next form may wait for them; the monitor takes
// its place once they came, and a page left before that ends the monitor it was given.
TEST_F(TemperatureWindowTest, APageAndItsFormsNeverWaitForTheMonitorsLookUps) {
  TestResolver held;
  held.SetHoldLimit(5s);  // a page that waits fails here instead of hanging
  held.Hold();
  auto s = SnapshotWith("{}", {{"Отмена", false, "cancel"}});
  ServicePlayerTemperature w(s, {});
  ASSERT_TRUE(Eventually([&] { return held.Asked() > 0; }));
  EXPECT_EQ(held.HeldAnswered(), 0) << "the page was built before the resolver answered";
  auto next = s;
  next.Title = "Второй";
  w.SetSnapshot(next);
  w.Update(0.016, {800, 480});
  EXPECT_EQ(held.HeldAnswered(), 0);
  ASSERT_TRUE(w.Monitor()) << "the monitor is in place at once; its poll task does the looking up";
  EXPECT_TRUE(Contains(w.Root(), w.Monitor()));

  held.Release();
  const auto monitor = w.Monitor();
  w.SetSnapshot(s);
  EXPECT_EQ(w.Monitor(), monitor) << "one monitor for the page's life";
  EXPECT_TRUE(Contains(w.Root(), w.Monitor()));

  held.Hold();
  const int asked = held.Asked();
  auto left = std::make_unique<ServicePlayerTemperature>(s, Callbacks{});
  ASSERT_TRUE(Eventually([&] { return held.Asked() > asked; }));
  left.reset();
  held.Release();
  // The teardown's wait for idle tasks shows that the late monitor stopped its poll.
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
