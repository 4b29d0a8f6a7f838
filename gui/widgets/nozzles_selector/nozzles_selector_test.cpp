/*
 * Runs the nozzle selector against a simulated storage server and checks what its widgets show and
 * what requests it sends. The fixture points module look-up at the simulation before creating the
 * selector, because construction already starts a load. Settle waits for background tasks and then
 * calls Update, which is what moves their results into the selector. Helpers find tiles, rows and
 * the save button by walking the widget tree, so the tests depend on its shape. Widgets are
 * replaced as the state changes, and so they are fetched again after each step.
 */
#include "gui/widgets/nozzles_selector/nozzles_selector.h"

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/test_util.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/blocking_calls.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::nozzles_selector {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

class NozzlesTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {"storage-access": {"routes": [
        {"method": "GET", "path": "/nozzles", "body": [{"tool": 0, "nozzle_type": 0}, {"tool": 1, "nozzle_type": 3}]},
        {"method": "POST", "path": "/nozzles", "body": null}]}}})"));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    selector_ = std::make_unique<NozzlesSelector>(th_, Callbacks{});
    Settle();
  }
  void TearDown() override {
    // Waiting comes first so that no task is still talking to the simulation when the resolver
    // port is put back.
    EXPECT_TRUE(tasks::WaitIdle(10s));
    selector_.reset();
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  void Settle() {
    // Idle tasks have only queued their results; without the Update below the selector would still
    // show its earlier state.
    ASSERT_TRUE(tasks::WaitIdle(10s));
    selector_->Update(0.016, {800, 480});
  }
  // The overview's two tile cells: the value text of each tile, "" for an empty cell.
  std::vector<std::string> Tiles() {
    std::vector<std::string> out;
    auto tiles = std::dynamic_pointer_cast<g::GridLayout>(FindTiles(selector_->Content()));
    for (const auto& cell : tiles->Elements) {
      auto tile = std::dynamic_pointer_cast<g::Button>(cell);
      if (!tile) {
        out.push_back("");
        continue;
      }
      auto body = std::dynamic_pointer_cast<g::GridLayout>(tile->Element_->GetChildren().at(0));
      // The value is the first text in the third element of the tile's grid; a change in how tiles
      // are built has to be followed here.
      auto row = std::dynamic_pointer_cast<g::GridLayout>(body->Elements.at(2));
      out.push_back(std::dynamic_pointer_cast<g::Text>(row->Elements.at(0))->Value);
    }
    return out;
  }
  // The grid of one row of 144 px holding the tiles.
  static g::ElementPtr FindTiles(const g::ElementPtr& e) {
    if (!e) return nullptr;
    if (auto grid = std::dynamic_pointer_cast<g::GridLayout>(e); grid && grid->Rows == std::vector<double>{144} &&
                                                                 grid->Columns == std::vector<double>{-1, -1}) {
      return grid;
    }
    // Searches depth first and returns the first grid that matches both its rows and its columns.
    for (const auto& c : e->GetChildren()) {
      if (auto hit = FindTiles(c)) return hit;
    }
    return nullptr;
  }
  // The picker's rows: the label colour of each diameter row.
  std::vector<theme::Color> RowColours() {
    std::vector<theme::Color> out;
    for (const auto& e : selector_->PickerList()->Elements) {
      // The rules between rows are not buttons and drop out, so an index here equals one in
      // NozzleOptions: 1 is 0.40 мм and 3 is 0.80 мм.
      if (auto b = std::dynamic_pointer_cast<g::Button>(e)) {
        out.push_back(std::dynamic_pointer_cast<g::Text>(b->Element_->GetChildren().at(0))->Color_);
      }
    }
    return out;
  }
  // Gives null when the panel holds a blank in that cell, which is how the tests see that there is
  // nothing to save.
  std::shared_ptr<g::Button> SaveButton() {
    return std::dynamic_pointer_cast<g::Button>(selector_->PickerPanel()->Elements.at(2));
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  std::unique_ptr<NozzlesSelector> selector_;
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(NozzlesTest, ToolsAndTheirDiameters) {
  ASSERT_TRUE(selector_->Loaded());
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"-", "0.40 мм"}));  // code 0 has no row
  // Normalises to the {0, 1} already held, so it is the next call, with tool 1 alone, that changes
  // the tiles.
  selector_->SetTools({1, 5, 1, 0});
  EXPECT_EQ(selector_->Tools(), (std::vector<int>{0, 1}));
  selector_->SetTools({1});
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"", "0.40 мм"}));
}

// Made and updated on the render thread, the selector leaves the look-up and the read to
// its task: nothing there waits on the network.
TEST_F(NozzlesTest, TheRenderThreadAsksTheServerNothing) {
  // Drops the selector made in SetUp so that a new one is constructed inside the guarded block,
  // where its first load starts too.
  selector_.reset();
  const requests::RecordedBlockingCalls calls;
  {
    // Lives in the inner block only, while the recorder outside outlasts it and can still be read
    // at the end.
    const requests::NoBlockingCallsHere renderThread;
    selector_ = std::make_unique<NozzlesSelector>(th_, Callbacks{});
    // Polls Update as a render loop would instead of using Settle, which blocks until the tasks
    // finish. After ten seconds the loop gives up and the Loaded check fails.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !selector_->Loaded() && std::chrono::steady_clock::now() < until;) {
      selector_->Update(0.016, {800, 480});
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_TRUE(selector_->Loaded());
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{});
}

TEST_F(NozzlesTest, PickingAndSaving) {
  selector_->switchToPicker(0);
  ASSERT_EQ(selector_->Mode(), ModePicker);
  for (const auto& c : RowColours()) EXPECT_EQ(c, th_.White);  // the stored 0 has no row
  // Opening the picker selects the stored code, so the two are equal and no button is offered.
  EXPECT_FALSE(SaveButton());
  selector_->pickType(3);
  EXPECT_EQ(RowColours()[1], th_.Accent);
  ASSERT_TRUE(SaveButton());
  selector_->pickType(0);
  EXPECT_FALSE(SaveButton());  // the stored type again: nothing to save
  selector_->pickType(4);
  // The server refuses (a print runs): the picker stays, the button is enabled again.
  farm_->SetReply("storage-access", "POST", "/nozzles",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "printing"}}, {}, 200ms});
  SaveButton()->OnClickEvent(*SaveButton());
  // Holds however fast the reply comes, because the flag is cleared in Update, which does not run
  // before Settle.
  EXPECT_TRUE(selector_->Saving());
  EXPECT_TRUE(SaveButton()->Disabled);
  selector_->saveSelected();  // a second tap while saving does nothing
  Settle();
  // One request proves that the second saveSelected stopped at its guard before starting a task.
  EXPECT_EQ(farm_->Requests("storage-access", "POST", "/nozzles").size(), 1u);
  EXPECT_EQ(selector_->Mode(), ModePicker);
  EXPECT_FALSE(SaveButton()->Disabled);
  // The refused pick, code 4, is still highlighted, so the retry below needs no new choice.
  EXPECT_EQ(RowColours()[3], th_.Accent);
  EXPECT_TRUE(Logged("unable to save nozzle setting: "));
  farm_->SetReply("storage-access", "POST", "/nozzles", Reply{});
  SaveButton()->OnClickEvent(*SaveButton());
  Settle();
  // The request carries the tool counted from 0, while the labels on screen show it plus one.
  EXPECT_EQ(farm_->Requests("storage-access", "POST", "/nozzles").back().body, R"({"tool":0,"nozzle_type":4})");
  EXPECT_EQ(selector_->Mode(), ModeOverview);
  // The simulated GET route still reports code 0 for this tool, so the new text comes from the
  // accepted save and not from another load.
  EXPECT_EQ(Tiles()[0], "0.80 мм");
}

TEST_F(NozzlesTest, DroppingThePickersToolReturnsToTheOverview) {
  selector_->switchToPicker(1);
  selector_->SetTools({0});
  EXPECT_EQ(selector_->Mode(), ModeOverview);
  // Besides the mode, the selection has to be cleared: saveSelected refuses to run while it is -1.
  EXPECT_EQ(selector_->SelectedTool(), -1);
}

TEST_F(NozzlesTest, ServiceButtons) {
  std::vector<std::string> pressed;
  selector_->SetCallbacks({[&](const FormButton& b) { pressed.push_back(b.id); }});
  selector_->SetButtons({{"<home>", false, "cancel"}, {"  <home>  ", true, "finish"}});
  // Find the button labelled "" with the bottom margin of 112 px.
  std::shared_ptr<g::Button> bottom_button;
  // A std::function, because the lambda calls itself by name. It visits the whole tree, so with
  // several matches the last one found would stay.
  std::function<void(const g::ElementPtr&)> walk = [&](const g::ElementPtr& e) {
    if (!e) return;
    if (auto m = std::dynamic_pointer_cast<g::MarginLayout>(e); m && m->Margin == std::vector<double>{0, 112}) {
      bottom_button = std::dynamic_pointer_cast<g::Button>(m->Elements.at(0));
    }
    for (const auto& c : e->GetChildren()) walk(c);
  };
  walk(selector_->Content());
  ASSERT_TRUE(bottom_button);
  EXPECT_TRUE(bottom_button->Disabled);
  auto label = std::dynamic_pointer_cast<g::Text>(bottom_button->Element_->GetChildren().at(0));
  EXPECT_EQ(label->Value, "");
  // Calling the handler directly bypasses the disabled state, so the test can check which of the
  // two buttons' ids is wired to the bottom one.
  bottom_button->OnClickEvent(*bottom_button);
  EXPECT_EQ(pressed, (std::vector<std::string>{"finish"}));
}

}  // namespace
}  // namespace varnod::gui::widgets::nozzles_selector
