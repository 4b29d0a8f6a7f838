// The window factory: every layout type from 12 on has no window of its own and is shown
// as a list, whose rows are the form's buttons and send their ids; 11 is the last type
// with a window of its own.
#include "gui/screens/service_player/factory.h"

#include <gtest/gtest.h>

#include "gui/screens/service_player/windows_text/list_windows.h"
#include "gui/screens/service_player/windows_tools/distance_windows.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"

namespace varnod::gui::screens::service_player {
namespace {

using namespace testing;

class FactoryTest : public WindowTest {};

TEST_F(FactoryTest, LayoutTypesFromTwelveOnAreShownAsLists) {
  for (const int type : {12, 13, 200, 65535}) {
    SCOPED_TRACE(type);
    std::vector<std::string> ids;
    Callbacks cb;
    cb.OnButtonPress = [&](const Button& b) { ids.push_back(b.id); };
    WindowPtr w = NewWindow(static_cast<LayoutType>(type),
                            SnapshotWith("{}", {{"Назад", false, "cancel"}, {"Первый", false, "one"},
                                                {"Второй", false, "two"}}),
                            cb);
    ASSERT_TRUE(dynamic_cast<ServicePlayerList*>(w.get()));
    Show(w->Root());
    Tap(w->Root(), ButtonShowing(w->Root(), "Второй"));
    EXPECT_EQ(ids, std::vector<std::string>{"two"});
    w->Free();
  }
  WindowPtr measurement = NewWindow(LayoutMeasurement, SnapshotWith("{}"), {});
  EXPECT_TRUE(dynamic_cast<ServicePlayerMeasurement*>(measurement.get()));
  measurement->Free();
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
