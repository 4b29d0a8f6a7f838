/*
 * Builds both number windows from literal JSON forms and checks the element trees they expose.
 * Parts of a page are found by shape, such as the exact track sizes of a grid or the text they
 * show, so a changed size in the layout breaks the lookup before it breaks a check. Taps need Show
 * on the current root first, and again once a page or form has replaced the tree. What a window
 * sends lands in the fixture's two records, while a switch between the measurement and instruction
 * pages shows only after Update.
 */
#include "gui/screens/service_player/windows_tools/distance_windows.h"

#include <gtest/gtest.h>

#include <optional>

#include "gui/artwork/icons.h"
#include "gui/glimra/image.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::service_player {
namespace {

using namespace testing;

// The chamber dryer's drying-time page: the step buttons' ids are the amounts the
// procedure adds, and "-1" is disabled at the lowest value.
std::vector<Button> DryerButtons(bool minus_disabled) {
  // Position decides the role: entries 0 and 1 become the bottom buttons, 2 and 3 the left and
  // right step buttons. Label and id differ for the last one, so a tap on "+1" is recorded as "1".
  return {{"Отменить", false, "cancel"}, {"Продолжить", false, "continue"}, {"-1", minus_disabled, "-1"}, {"+1", false, "1"}};
}

// Negative tracks are shares of the space left over, positive ones are pixels. With 3 columns and
// 4 rows the panel has 12 cells, indexed row by row.
const std::vector<double> kPanelColumns = {-1, 24, -1};
// The first row holds the value in cell 0 or 2. The 48 px row is row 2, so the step buttons are
// cells 2 * 3 + 0 = 6 and 2 * 3 + 2 = 8.
const std::vector<double> kPanelRows = {67, -1, 48, 18};

// The callbacks capture the fixture, so a window using them must not outlive the test body. Each
// test runs on a new fixture and starts with empty records.
class DistanceWindowsTest : public WindowTest {
 protected:
  // Tests that only look at the tree pass empty callbacks instead, so the windows must also build
  // without any handler set.
  Callbacks Recording() {
    Callbacks cb;
    cb.OnButtonPress = [this](const Button& b) { pressed.push_back(b.id); };
    // Only the latest request is kept. A test that expects no request after an earlier one has to
    // reset the record first.
    cb.OnRequestParamInput = [this](const ParamInputRequest& r) { requested = r; };
    return cb;
  }
  // The result is null when no grid has exactly these tracks, hence the ASSERT before a cell is
  // read.
  std::shared_ptr<g::GridLayout> Panel(const g::ElementPtr& root) { return GridWith(root, kPanelColumns, kPanelRows); }

  std::vector<std::string> pressed;
  std::optional<ParamInputRequest> requested;
};

// A number given as text is parsed and cut to two decimals ("3.14159" shows "3.14"). Text that is
// no number and a missing value both show "0.00", and an empty title counts as a missing one.
TEST_F(DistanceWindowsTest, TheEditorShowsTheValueWithTwoDecimalsAndItsCaption) {
  struct Case {
    const char* data;
    const char* value;
    const char* caption;
  } cases[] = {
      {R"j({"current_adjust": 3, "title": "Время сушки (ч.)"})j", "3.00", "Время сушки (ч.)"},
      {R"({"current_adjust": "3.14159"})", "3.14", kDistanceDefaultTitle},
      {R"({"current_adjust": 0.25, "title": ""})", "0.25", kDistanceDefaultTitle},
      {R"({"current_adjust": "not a number"})", "0.00", kDistanceDefaultTitle},
      {"{}", "0.00", kDistanceDefaultTitle},
  };
  for (const Case& c : cases) {
    ServicePlayerDistanceEditor w(SnapshotWith(c.data, DryerButtons(false)), {});
    auto panel = Panel(w.Root());
    ASSERT_TRUE(panel) << c.data;
    // None of the cases names a slot, so value and caption are expected in the left cell.
    EXPECT_TRUE(HasText(panel->Elements[0], c.value)) << c.data;
    EXPECT_TRUE(HasText(panel->Elements[0], c.caption)) << c.data;
  }
}

// The slot loses its fraction and is then limited to 0 or 1: 0.9 stays left, 5 goes right, -3 goes
// left, and a missing slot means left. Both windows must follow the same rule.
TEST_F(DistanceWindowsTest, TheSlotPutsTheValueAboveTheLeftOrTheRightStepButton) {
  struct Case {
    const char* data;
    bool right;
  } cases[] = {
      {R"({"current_adjust": 1, "slot": 0})", false}, {R"({"current_adjust": 1, "slot": 1})", true},
      {R"({"current_adjust": 1, "slot": 5})", true},  {R"({"current_adjust": 1, "slot": -3})", false},
      {R"({"current_adjust": 1, "slot": 0.9})", false}, {R"({"current_adjust": 1})", false},
  };
  for (const Case& c : cases) {
    ServicePlayerDistanceEditor editor(SnapshotWith(c.data, DryerButtons(false)), {});
    ServicePlayerMeasurement measurement(SnapshotWith(c.data, DryerButtons(false)), {});
    // The casts give the braced list one element type, without which the loop over two different
    // window classes would not compile.
    for (Window* w : {static_cast<Window*>(&editor), static_cast<Window*>(&measurement)}) {
      auto panel = Panel(w->Root());
      ASSERT_TRUE(panel) << c.data;
      ASSERT_EQ(panel->Elements.size(), 12u);
      EXPECT_FALSE(Texts(panel->Elements[c.right ? 2 : 0]).empty()) << c.data;
      // The opposite cell must hold no text at all, which catches a value drawn on both sides.
      EXPECT_TRUE(Texts(panel->Elements[c.right ? 0 : 2]).empty()) << c.data;
    }
  }
}

// The slot is 1 here to show that it moves only the value: "-1" stays in the left cell and "+1" in
// the right one.
TEST_F(DistanceWindowsTest, TheEditorSendsTheButtonsItsPageShowsAndNotADisabledOne) {
  ServicePlayerDistanceEditor w(SnapshotWith(R"({"current_adjust": 1, "slot": 1})", DryerButtons(true)), Recording());
  Show(w.Root());
  auto panel = Panel(w.Root());
  ASSERT_TRUE(panel);
  // The step buttons sit under the value, "-1" on the left and "+1" on the right.
  EXPECT_EQ(panel->Elements[6], ButtonShowing(w.Root(), "-1"));
  EXPECT_EQ(panel->Elements[8], ButtonShowing(w.Root(), "+1"));
  for (const char* label : {"+1", "-1", "Отменить", "Продолжить"}) Tap(w.Root(), ButtonShowing(w.Root(), label));
  // Four taps leave three ids. The second tap, on the disabled "-1", adds nothing, and "+1"
  // arrives as its id "1".
  EXPECT_EQ(pressed, (std::vector<std::string>{"1", "cancel", "continue"}));
}

// With two buttons in the form there are no entries 2 and 3, so cells 6 and 8 must hold something
// other than a button instead of the window reading past the list.
TEST_F(DistanceWindowsTest, AFormWithoutStepButtonsLeavesTheirPlacesEmpty) {
  ServicePlayerDistanceEditor w(
      SnapshotWith(R"({"current_adjust": 2})", {{"<home>", false, "cancel"}, {"Готово", false, "finish"}}),
      Recording());
  Show(w.Root());
  auto panel = Panel(w.Root());
  ASSERT_TRUE(panel);
  EXPECT_FALSE(std::dynamic_pointer_cast<g::Button>(panel->Elements[6]));
  EXPECT_FALSE(std::dynamic_pointer_cast<g::Button>(panel->Elements[8]));
  // The leaving button shows no label and still sends its id.
  auto buttons = ButtonsUnder(w.Root());
  ASSERT_EQ(buttons.size(), 2u);
  // A button without a text element and one with an empty text are both accepted, because either
  // way the "<home>" label stays hidden.
  EXPECT_TRUE(Texts(buttons[0]).empty() || Texts(buttons[0]) == std::vector<std::string>{""});
  Tap(w.Root(), buttons[0]);
  Tap(w.Root(), ButtonShowing(w.Root(), "Готово"));
  EXPECT_EQ(pressed, (std::vector<std::string>{"cancel", "finish"}));
}

// The shares of a progress bar's two columns.
std::vector<double> BarShares(const g::ElementPtr& root) {
  // Stays empty when the tree has no bar, so a comparison with expected shares then fails instead
  // of reading a missing grid.
  std::vector<double> out;
  Walk(root, [&](const g::ElementPtr& e) {
    auto grid = std::dynamic_pointer_cast<g::GridLayout>(e);
    // The first match wins. One row, two columns and a plain rectangle in the first cell tell the
    // bar from the other grids of the page.
    if (grid && out.empty() && grid->Rows == std::vector<double>{-1} && grid->Columns.size() == 2 &&
        grid->Elements.size() == 2 && std::dynamic_pointer_cast<g::SimpleRect>(grid->Elements[0])) {
      // Shares are stored as negative tracks, so columns of -25 and -75 are returned as 25 and 75.
      out = {-grid->Columns[0], -grid->Columns[1]};
    }
  });
  return out;
}

// Progress above 100 is limited to 100, and the rest keeps a tiny share of 0.001, so its track
// stays negative and remains a share. A new form then replaces the 100 with its own 40.
TEST_F(DistanceWindowsTest, TheEditorsBarFollowsTheProgressAndANewForm) {
  Snapshot s = SnapshotWith(R"({"current_adjust": 1})", DryerButtons(false));
  s.ProgressPct = 25;
  ServicePlayerDistanceEditor w(s, {});
  EXPECT_EQ(BarShares(w.Root()), (std::vector<double>{25, 75}));
  w.UpdateProgress(150);
  EXPECT_EQ(BarShares(w.Root()), (std::vector<double>{100, 0.001}));
  s.ProgressPct = 40;
  w.SetSnapshot(s);
  EXPECT_EQ(BarShares(w.Root()), (std::vector<double>{40, 60}));
}

// Unlike the editor with its fixed two decimals, this window drops needless digits: 40 shows as
// "40", not "40.00".
TEST_F(DistanceWindowsTest, TheMeasurementShowsTheValueInItsShortestFormBesideTheUnit) {
  struct Case {
    const char* data;
    const char* value;
  } cases[] = {
      {R"({"current_adjust": 12.5, "unit": "мм"})", "12.5"},
      {R"({"current_adjust": 40, "unit": "мм"})", "40"},
      {R"({"current_adjust": 3.25, "unit": "мм"})", "3.25"},
  };
  for (const Case& c : cases) {
    ServicePlayerMeasurement w(SnapshotWith(c.data, DryerButtons(false)), {});
    // The number has a fixed 110 px column and the unit takes the rest. Reading the two cells
    // separately proves that the unit is not part of the number's text.
    auto value = GridWith(w.Root(), {110, -1}, {-1});
    ASSERT_TRUE(value) << c.data;
    auto number = std::dynamic_pointer_cast<g::Text>(value->Elements[0]);
    auto unit = std::dynamic_pointer_cast<g::Text>(value->Elements[1]);
    ASSERT_TRUE(number && unit);
    EXPECT_EQ(number->Value, c.value);
    EXPECT_EQ(unit->Value, "мм");
    // Both texts must be bottom-aligned, or the number and its unit would no longer end on a
    // common lower edge.
    EXPECT_EQ(number->Vertical, g::AlignBottom);
    EXPECT_EQ(unit->Vertical, g::AlignBottom);
    EXPECT_TRUE(HasText(w.Root(), kMeasurementDefaultTitle));
  }
}

// The request must be made inside the tap, since no Update is called here. Only page switches wait
// for the next frame.
TEST_F(DistanceWindowsTest, TheValueButtonAsksForTheFieldAtOnceAndOnlyWithAFieldID) {
  const std::vector<Button> buttons = {{"Отменить", false, "cancel"}, {"Готово", false, "continue"},
                                       {"Ввести", false, "enter"}, {"Как мерить", false, "how"}};
  {
    ServicePlayerMeasurement w(SnapshotWith(R"({"current_adjust": 12.5, "unit": "мм", "field_id": "height"})", buttons),
                               Recording());
    Show(w.Root());
    Tap(w.Root(), ButtonShowing(w.Root(), "Ввести"));
    ASSERT_TRUE(requested);
    const ParamField& f = requested->Field;
    EXPECT_EQ(f.id, "height");
    EXPECT_EQ(f.title, "");
    // The comparison covers the kind as well as the number: the field must carry a double, not the
    // text "12.5".
    EXPECT_EQ(f.value, ParamValue{12.5});
    EXPECT_EQ(f.unit, "мм");
    // The form gives no limits, so the field goes out without min and max and with a step of 0.
    EXPECT_FALSE(f.min);
    EXPECT_FALSE(f.max);
    EXPECT_EQ(f.step, 0);
    // The action buttons send nothing themselves.
    EXPECT_TRUE(pressed.empty());
  }
  // Clears the request of the first window, which would otherwise make the check below fail.
  requested.reset();
  ServicePlayerMeasurement w(SnapshotWith(R"({"current_adjust": 12.5})", buttons), Recording());
  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Ввести"));
  EXPECT_FALSE(requested);
  EXPECT_TRUE(pressed.empty());
}

// Follows the whole round trip: tap, Update, instructions, back arrow, Update, measurement page.
// Each tap is followed by a check that the old page is still there.
TEST_F(DistanceWindowsTest, TheInstructionPageComesOnTheNextFrameAndBackWithTheLastProgress) {
  const std::vector<Button> buttons = {{"Отменить", false, "cancel"}, {"Готово", false, "continue"},
                                       {"Ввести", false, "enter"}, {"Как мерить", false, "how"}};
  Snapshot s = SnapshotWith(R"({"current_adjust": 7, "instruction": {"title": "Как мерить",
      "subtitle": "Линейкой", "description": "Приложите линейку к столу."}})",
                            buttons);
  s.ProgressPct = 10;
  ServicePlayerMeasurement w(s, Recording());
  Show(w.Root());
  // Holding the pointer keeps the first page alive, so an equal address later really means the
  // same page.
  const g::ElementPtr first = w.CurrentPage();
  Tap(w.Root(), ButtonShowing(w.Root(), "Как мерить"));
  EXPECT_EQ(w.CurrentPage(), first);  // not inside the tap
  w.Update(0.016, {800, 480});
  ASSERT_TRUE(w.ShowsInstructions());
  EXPECT_TRUE(HasText(w.Root(), "Приложите линейку к столу."));
  EXPECT_TRUE(HasText(w.Root(), "Линейкой"));
  EXPECT_EQ(w.ProgressBar(), nullptr);

  // There is no bar to move now, so the window has to remember the 70 for the page it builds on
  // the way back.
  w.UpdateProgress(70);
  Show(w.Root());
  // The back arrow has no label to search for, so it is taken as the first button in tree order.
  auto back = ButtonsUnder(w.Root()).front();
  Tap(w.Root(), back);
  EXPECT_TRUE(w.ShowsInstructions());
  w.Update(0.016, {800, 480});
  ASSERT_FALSE(w.ShowsInstructions());
  // The rebuilt bar must show the remembered 70, not the 10 that the form arrived with.
  EXPECT_EQ(BarShares(w.Root()), (std::vector<double>{70, 30}));
  EXPECT_TRUE(HasText(w.Root(), "7"));
  EXPECT_TRUE(pressed.empty());
}

// The picture replaces the description on the measurement page, and on the instruction page it
// joins the text instead of replacing it.
TEST_F(DistanceWindowsTest, TheFormsPictureTakesTheDescriptionsPlaceAndFollowsTheInstructions) {
  const std::vector<Button> buttons = {{"Отменить", false, "cancel"}, {"Готово", false, "continue"},
                                       {"Ввести", false, "enter"}, {"Как мерить", false, "how"}};
  const auto icon = artwork::IconBytes(artwork::Icon::Back);
  Snapshot s = SnapshotWith(R"({"current_adjust": 7, "instruction": {"description": "Текст"}})", buttons);
  // Any decodable image will do, so the bytes of a built-in icon are encoded the way a form
  // carries its picture.
  s.WidgetData.Values["image"] = modules::fs_rw::EncodeBase64(std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
  s.Description = "Описание";
  ServicePlayerMeasurement w(s, Recording());
  auto pictures = [&] {
    std::vector<std::shared_ptr<g::GImage>> out;
    Walk(w.Root(), [&](const g::ElementPtr& e) {
      if (auto i = std::dynamic_pointer_cast<g::GImage>(e)) out.push_back(i);
    });
    return out;
  };
  EXPECT_FALSE(HasText(w.Root(), "Описание"));
  EXPECT_EQ(pictures().size(), 1u);
  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Как мерить"));
  w.Update(0.016, {800, 480});
  ASSERT_TRUE(w.ShowsInstructions());
  // The back arrow's icon and the picture under the instruction text, 410 px high.
  bool tall = false;
  // The arrow is an image too, so counting images would prove nothing here; the height singles out
  // the picture.
  for (const auto& p : pictures()) tall = tall || p->GetSize().Y == 410;
  EXPECT_TRUE(tall);
  EXPECT_TRUE(HasText(w.Root(), "Текст"));

  // Bytes that are no Base64 picture leave the description in its place.
  s.WidgetData.Values["image"] = "не картинка";
  // The new form also leads back from the instructions, which is why the description can be looked
  // for at once.
  w.SetSnapshot(s);
  EXPECT_TRUE(HasText(w.Root(), "Описание"));
}

// Covers a form that arrives while the instructions are shown, then one that arrives between the
// tap and the Update that would carry out the switch.
TEST_F(DistanceWindowsTest, ANewFormReplacesTheInstructionPageAndDropsAPendingSwitch) {
  const std::vector<Button> buttons = {{"Отменить", false, "cancel"}, {"Готово", false, "continue"},
                                       {"Ввести", false, "enter"}, {"Как мерить", false, "how"}};
  ServicePlayerMeasurement w(SnapshotWith(R"({"current_adjust": 7})", buttons), Recording());
  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Как мерить"));
  w.Update(0.016, {800, 480});
  ASSERT_TRUE(w.ShowsInstructions());
  w.SetSnapshot(SnapshotWith(R"({"current_adjust": 8.5})", buttons));
  EXPECT_FALSE(w.ShowsInstructions());
  EXPECT_TRUE(HasText(w.Root(), "8.5"));

  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Как мерить"));
  w.SetSnapshot(SnapshotWith(R"({"current_adjust": 9})", buttons));
  // Had the pending switch survived the new form, this Update would open instructions nobody asked
  // for on that form.
  w.Update(0.016, {800, 480});
  EXPECT_FALSE(w.ShowsInstructions());
  EXPECT_TRUE(HasText(w.Root(), "9"));
}

// Free comes while a switch is pending. Later Update and UpdateProgress calls must neither build a
// page nor touch the missing bar, and a second Free must be harmless, as the destructor still runs
// after it.
TEST_F(DistanceWindowsTest, AFreedMeasurementShowsNoLaterPage) {
  const std::vector<Button> buttons = {{"Отменить", false, "cancel"}, {"Готово", false, "continue"},
                                       {"Ввести", false, "enter"}, {"Как мерить", false, "how"}};
  ServicePlayerMeasurement w(SnapshotWith(R"({"current_adjust": 7})", buttons), Recording());
  Show(w.Root());
  Tap(w.Root(), ButtonShowing(w.Root(), "Как мерить"));
  w.Free();
  w.Update(0.016, {800, 480});
  w.UpdateProgress(50);
  EXPECT_EQ(w.Root(), nullptr);
  EXPECT_EQ(w.CurrentPage(), nullptr);
  w.Free();
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
