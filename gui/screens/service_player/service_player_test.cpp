#include <gtest/gtest.h>

#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/factory.h"
#include "gui/screens/service_player/player_test_util.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/testing/silent_peer.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/input/string_input.h"

namespace varnod::gui::screens::service_player::testing {
namespace {

namespace in = widgets::input;
namespace si = screen_indexes;

class PlayerTest : public PlayerFixture {
 protected:
  void StartServer() override {
    peer_ = std::make_unique<FormPeer>();
    resolver_ = std::make_unique<TestResolver>(std::map<std::string, int>{{ms::kModuleName, peer_->Port()}});
  }
  void TearDown() override {
    PlayerFixture::TearDown();
    resolver_.reset();
    peer_.reset();
  }
  // Enters with `first` and waits until the stream is connected.
  void EnterConnected(const ms::FullFormWithProgress& first) {
    Enter(Plain(first));
    Frame();
    ASSERT_TRUE(peer_->WaitConnected());
  }
  // The editor the player serves now, as T.
  template <typename T>
  T* Editor() {
    return dynamic_cast<T*>(player_->ActiveInput());
  }
  // Frames until the armed editor has opened.
  bool EditorOpen() {
    return FramesUntil([&] { return player_->ActiveInput() && player_->ActiveInput()->HasStarted(); });
  }

  std::unique_ptr<FormPeer> peer_;
  std::unique_ptr<TestResolver> resolver_;
};

TEST_F(PlayerTest, PlaceholderUntilTheFirstStreamedForm) {
  Enter({});
  auto text = std::dynamic_pointer_cast<glimra::Text>(player_->ActiveContent());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Value, "...");
  ASSERT_TRUE(peer_->WaitConnected());
  Frame();
  EXPECT_EQ(Shown(), nullptr);

  ASSERT_TRUE(peer_->Send(Form(3, LayoutNotify, "первая")));
  ASSERT_TRUE(FramesUntil([&] { return Shown() != nullptr; }));
  EXPECT_EQ(ShownTitle(), "первая");
  EXPECT_EQ(player_->Container()->Elements.at(0), Shown()->root);
}

// The stream is refused, and the player falls back to the screen it came from, but only
// after the entered form was shown. The resolver holds its answer until the first frame:
// on a loaded machine the refusal could otherwise be queued behind the form before that
// frame, and the frame would apply both.
TEST_F(PlayerTest, EnteredFormIsShownOnTheFirstFrameWithoutTheServer) {
  peer_->refuse = true;
  resolver_->SetHoldLimit(5s);
  resolver_->Hold();
  Enter(ServicePlayerStartRequest{Plain(Form(4, LayoutList, "сразу")), std::any()});
  Frame();
  ASSERT_TRUE(Shown());
  EXPECT_EQ(ShownTitle(), "сразу");
  EXPECT_EQ(Shown()->type, LayoutList);

  resolver_->Release();
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  EXPECT_TRUE(LeftTo(si::kServicesInCategorySelector));
}

TEST_F(PlayerTest, SameIdWithNewProgressMovesOnlyTheBar) {
  EnterConnected(Form(5, LayoutNotify, "p"));
  WindowLog* w = Shown();
  ASSERT_TRUE(w);
  ASSERT_TRUE(peer_->Send(Form(5, LayoutNotify, "p", {}, ProgressTracker{1, 4, 50})));
  ASSERT_TRUE(FramesUntil([&] { return !w->progress.empty() && w->progress.back() == 37.5; }));
  EXPECT_EQ(w->snapshots.size(), 1u) << "the window was not given the form again";
  EXPECT_EQ(windows_.size(), 1u);

  // A form without progress keeps the last percentage.
  ASSERT_TRUE(peer_->Send(Form(6, LayoutNotify, "q")));
  ASSERT_TRUE(FramesUntil([&] { return w->snapshots.size() == 2; }));
  EXPECT_EQ(w->snapshots.back().ProgressPct, 37.5);
  EXPECT_EQ(w->progress.back(), 37.5);
}

TEST_F(PlayerTest, NewIdOfTheSameTypeUpdatesInPlaceAnotherTypeRebuilds) {
  EnterConnected(Form(5, LayoutNotify, "one"));
  WindowLog* first = Shown();
  ASSERT_TRUE(first);
  ASSERT_TRUE(peer_->Send(Form(6, LayoutNotify, "two", {{"A", true, "a"}})));
  ASSERT_TRUE(FramesUntil([&] { return first->snapshots.size() == 2; }));
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_EQ(first->snapshots.back().Title, "two");
  EXPECT_EQ(first->snapshots.back().Buttons, (std::vector<Button>{{"A", true, "a"}}));

  ASSERT_TRUE(peer_->Send(Form(7, LayoutToggle, "three")));
  ASSERT_TRUE(FramesUntil([&] { return windows_.size() == 2 && Shown(); }));
  EXPECT_TRUE(first->freed);
  EXPECT_EQ(Shown()->type, LayoutToggle);
  EXPECT_EQ(ShownTitle(), "three");
  EXPECT_GT(Shown()->frames, 0);
}

// Entering looks nothing up on the render thread: with the resolver holding its answers
// the entered form is shown at once, and the stream connects once the answer came.
TEST_F(PlayerTest, EnteringNeverWaitsForTheServicesLookUp) {
  resolver_->SetHoldLimit(5s);  // a screen that waits fails here instead of hanging
  resolver_->Hold();
  Enter(Plain(Form(5, LayoutNotify, "сразу")));
  Frame();
  EXPECT_EQ(resolver_->HeldAnswered(), 0) << "the screen was up before the resolver answered";
  EXPECT_EQ(ShownTitle(), "сразу");
  ASSERT_TRUE(Eventually([&] { return resolver_->Asked() > 0; }));
  EXPECT_FALSE(peer_->Connected());
  resolver_->Release();
  ASSERT_TRUE(peer_->WaitConnected());
}

// The services port found once is kept: a later visit connects there whatever the
// resolver now says, and after a connection that failed the resolver is asked again.
TEST_F(PlayerTest, TheServicesPortIsLookedUpOnceAndAskedAgainAfterAFailure) {
  EnterConnected(Form(5, LayoutNotify, "p"));
  player_->OnScreenExit();
  ASSERT_TRUE(Eventually([&] { return !peer_->Connected(); }));

  FormPeer other;
  TestResolver moved({{ms::kModuleName, other.Port()}});
  Enter(Plain(Form(6, LayoutNotify, "q")));
  ASSERT_TRUE(Eventually([&] { return peer_->Connections() == 2; })) << "the kept port";
  EXPECT_EQ(other.Connections(), 0);
  player_->OnScreenExit();

  peer_->refuse = true;
  Enter(Plain(Form(7, LayoutNotify, "r")), si::kServicesSelector);
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  ASSERT_TRUE(LeftTo(si::kServicesSelector));
  player_->OnScreenExit();
  Enter(Plain(Form(8, LayoutNotify, "s")));
  EXPECT_TRUE(other.WaitConnected()) << "the port the resolver gives now";
  player_->OnScreenExit();
}

// A resolver that takes the look-up and never answers is a connection that could not be
// made: the player falls back in time instead of staying on its first page, which has no
// way out.
TEST_F(PlayerTest, ALookUpTheResolverNeverAnswersFallsBackInTime) {
  resolver_->SetHoldLimit(30s);
  resolver_->Hold();
  player_->lookUpTimeout = 300ms;
  Enter(Plain(Form(5, LayoutNotify, "p")), si::kServicesSelector);
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  EXPECT_EQ(resolver_->HeldAnswered(), 0) << "the fallback came before any answer";
  resolver_->Release();  // the manager's own look-ups of the change wait for it too
  ASSERT_TRUE(LeftTo(si::kServicesSelector));
}

// The stream's hand-over while nothing takes from it (an editor is open): a new form
// stays behind the progress that follows it. The stream is closed after the burst, so
// when its task has ended everything it had to hand over is waiting.
TEST_F(PlayerTest, ANewFormIsKeptBehindTheProgressThatFollowsIt) {
  auto inbox = std::make_shared<StreamInbox>();
  auto results = NewStreamResults();
  StreamConfig config;
  config.Generation = 7;
  config.InitialForm = Plain(Form(5, LayoutNotify, "старая"));
  auto ended = std::make_shared<common::Signal>();
  widgets::tasks::Start("test-stream", [config, inbox, results, ended] {
    RunFormStream(config, inbox, results);
    ended->Fire();
  });
  ASSERT_TRUE(peer_->WaitConnected());
  ASSERT_TRUE(peer_->Send(Form(6, LayoutNotify, "новая")));
  for (int stage = 1; stage <= 5; ++stage) {
    ASSERT_TRUE(peer_->Send(Form(6, LayoutNotify, "новая", {}, ProgressTracker{stage, 10, 0})));
  }
  peer_->CloseConnection();
  ASSERT_TRUE(ended->WaitFor(10s));
  std::vector<StreamResult> waiting;
  while (auto r = results->TryRecv()) waiting.push_back(std::move(*r));
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [](const StreamResult& r) {
    return r.Form && r.Form->id == 6 && r.Form->layout.title == "новая";
  })) << "the new form was dropped";
  EXPECT_TRUE(waiting.back().NeedFallback);
}

// The same on the screen: the form that came while the editor was open is shown, with
// the newest progress, once the editor closes, and taps answer it.
TEST_F(PlayerTest, AFormThatCameWhileAnEditorWasOpenIsShownWhenItCloses) {
  EnterConnected(Form(5, LayoutParamSelector, "до"));
  Frame();
  ASSERT_EQ(ShownTitle(), "до");
  Shown()->callbacks.OnRequestIntInput(IntInputRequest{"Время", "ч", 4, 1, 24, 1, nullptr});
  ASSERT_TRUE(EditorOpen());
  ASSERT_TRUE(peer_->Send(Form(6, LayoutParamSelector, "после")));
  for (int stage = 1; stage <= 5; ++stage) {
    ASSERT_TRUE(peer_->Send(Form(6, LayoutParamSelector, "после", {}, ProgressTracker{stage, 10, 0})));
  }
  ASSERT_TRUE(Eventually([&] { return player_->PendingResults() > 0; }));
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(ShownTitle(), "до") << "nothing is taken while the editor is open";
  Editor<in::InputInt>()->cancelInput();
  ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "после" && !Shown()->progress.empty() && Shown()->progress.back() == 50; }));
  Press("continue");
  auto tap = peer_->Next();
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->updId, 6);
}

TEST_F(PlayerTest, TapsAreStampedWithTheFormTheyWereMadeOn) {
  EnterConnected(Form(5, LayoutNotify, "page 5"));
  Press("continue");
  auto a = peer_->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "continue");
  EXPECT_EQ(a->updId, 5);

  // The next form reached the stream task but not the screen yet: a second tap on the
  // page still shown answers that page, so the server drops it as stale.
  ASSERT_TRUE(peer_->Send(Form(6, LayoutNotify, "page 6")));
  ASSERT_TRUE(Eventually([&] { return player_->PendingResults() > 0; }));
  Press("continue");
  auto b = peer_->Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->updId, 5);

  ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "page 6"; }));
  Press("continue");
  auto c = peer_->Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->updId, 6);
}

TEST_F(PlayerTest, TapsBeforeAnyFormAndEmptyIdsSendNothing) {
  Enter({});
  player_->queueInteraction("continue");  // nothing shown yet
  ASSERT_TRUE(peer_->WaitConnected());
  ASSERT_TRUE(peer_->Send(Form(3, LayoutNotify, "p")));
  ASSERT_TRUE(FramesUntil([&] { return Shown() != nullptr; }));
  Shown()->callbacks.OnButtonPress(Button{"Пусто", false, ""});
  player_->queueInteraction("");
  Press("mark");
  auto first = peer_->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "mark");
  EXPECT_EQ(first->updId, 3);
  EXPECT_EQ(peer_->Pending(), 0u);
}

TEST_F(PlayerTest, StreamEndsFallBackOnceToThePreviousScreenWithItsData) {
  struct Row {
    const char* name;
    std::function<void(FormPeer&)> end;
  };
  const Row rows[] = {
      {"closed by the server", [](FormPeer& p) { p.CloseConnection(); }},
      {"undecodable message", [](FormPeer& p) { ASSERT_TRUE(p.SendRaw(R"({"layout":{"type":"x"}})")); }},
      {"boolean parameter", [](FormPeer& p) {
         ASSERT_TRUE(p.SendRaw(R"({"buttons":[],"id":9,"layout":{"type":6,"widget_data":{"fields":[{"id":"a","value":true}]}}})"));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Enter(ServicePlayerStartRequest{Plain(Form(5, LayoutNotify, "p")), std::any(std::string("категория"))},
          si::kServicesInCategorySelector);
    Frame();
    ASSERT_TRUE(peer_->WaitConnected());
    const int connections = peer_->Connections();
    r.end(*peer_);
    ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_EQ(sm_->QueuedRequests(), 1u);
    ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
    const auto* data = std::any_cast<std::string>(&blank_->lastData);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "категория");
    player_->OnScreenExit();
    EXPECT_EQ(peer_->Connections(), connections) << "no reconnection";
    ASSERT_TRUE(Eventually([&] { return !peer_->Connected(); }));
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(LeftTo(si::kStandby));
  }
}

TEST_F(PlayerTest, AWriteThePeerNeverTakesEndsTheStreamAtItsDeadline) {
  peer_->readNothing = true;
  player_->writeDeadline = 300ms;
  EnterConnected(Form(5, LayoutNotify, "p"));
  // Far more than the socket buffers hold, so the write blocks until the deadline.
  Press(std::string(16u << 20, 'x'));
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
}

// A connection the server keeps open without sending anything is no stream of the
// procedure (the module sends the current form as soon as it takes a connection): the
// player leaves when the first form has not come in time, instead of keeping the user on
// a page without a way out. A first form in time keeps the stream, however quiet later.
TEST_F(PlayerTest, AStreamThatSendsNoFirstFormInTimeFallsBack) {
  player_->firstFormTimeout = 400ms;
  for (const bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "the first form in time" : "nothing sent");
    const int connections = peer_->Connections();
    Enter(Plain(Form(5, LayoutNotify, "p")));
    Frame();
    ASSERT_TRUE(Eventually([&] { return peer_->Connections() == connections + 1; }));
    if (sends) {
      ASSERT_TRUE(peer_->Send(Form(5, LayoutNotify, "p")));
      for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
        Frame();
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(sm_->QueuedRequests(), 0u) << "a stream with its first form ended";
      EXPECT_TRUE(peer_->Connected());
      player_->OnScreenExit();
      ASSERT_TRUE(Eventually([&] { return !peer_->Connected(); }));
    } else {
      const auto entered = std::chrono::steady_clock::now();
      ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }, 5s)) << "the player stays on a silent stream";
      EXPECT_GE(std::chrono::steady_clock::now() - entered, 300ms);
      ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
      EXPECT_TRUE(Eventually([&] { return !peer_->Connected(); }));
    }
  }
}

TEST_F(PlayerTest, RefusedStreamFallsBackWithoutDataForABareForm) {
  peer_->refuse = true;
  blank_->lastData = std::string("stale");
  Enter(Plain(Form(5, LayoutNotify, "p")), si::kServicesSelector);
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  ASSERT_TRUE(LeftTo(si::kServicesSelector));
  EXPECT_FALSE(blank_->lastData.has_value());
}

TEST_F(PlayerTest, LeavingWhileConnectingEndsTheAttemptWithoutFallback) {
  for (bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "left" : "stayed");
    testkit::SilentPeer silent;
    TestResolver to_silent({{ms::kModuleName, silent.Port()}});
    player_->handshakeTimeout = 300ms;
    Enter({});
    ASSERT_TRUE(silent.WaitAccepted(1, 10s));
    if (leave) player_->OnScreenExit();
    // The dialler closes its end once the handshake timed out; by then the task has
    // decided whether to fall back.
    ASSERT_TRUE(silent.WaitClosedByPeer(1, 10s));
    if (leave) {
      for (int i = 0; i < 20; ++i) Frame();
      EXPECT_EQ(sm_->QueuedRequests(), 0u);
    } else {
      ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
      ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
    }
    player_->OnScreenExit();
  }
}

TEST_F(PlayerTest, ResultsOfAStreamThatWasLeftAreIgnored) {
  peer_->refuse = true;
  Enter(Plain(Form(5, LayoutNotify, "p")));
  player_->OnScreenExit();  // the entered form and the refusal are still on their way
  ASSERT_TRUE(Eventually([&] {
    Frame();
    return player_->PendingResults() == 0;
  }));
  for (int i = 0; i < 20; ++i) Frame();
  EXPECT_EQ(Shown(), nullptr);
  EXPECT_EQ(sm_->QueuedRequests(), 0u);
}

TEST_F(PlayerTest, ParameterEditorsByValueKind) {
  EnterConnected(Form(5, LayoutParamSelector, "p"));
  auto request = [&](ParamField f) { Shown()->callbacks.OnRequestParamInput(ParamInputRequest{std::move(f)}); };

  // An integer with both bounds: bounded, range shown, step 1 for step 0.
  request({"tool_0", "Температура", std::int32_t{5}, "°C", 0, 10, 0});
  ASSERT_TRUE(EditorOpen());
  auto* bounded = Editor<in::InputInt>();
  ASSERT_TRUE(bounded);
  EXPECT_NE(bounded->RangeField()->Value, "");
  bounded->applyStep(1);
  EXPECT_EQ(bounded->Buffer(), "6");
  bounded->clearValue();
  bounded->pushNumber(7);
  bounded->finalizeInput();
  Frame();
  auto a = peer_->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "input_field:tool_0:7");
  EXPECT_EQ(a->updId, 5);

  // Only a minimum: unbounded, its own step.
  request({"t", "T", std::int32_t{5}, "", 0, std::nullopt, 5});
  ASSERT_TRUE(EditorOpen());
  auto* unbounded = Editor<in::InputInt>();
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->RangeField()->Value, "");
  unbounded->applyStep(-1);
  EXPECT_EQ(unbounded->Buffer(), "0");
  unbounded->applyStep(-1);
  EXPECT_EQ(unbounded->Buffer(), "-5") << "the minimum does not bound the editor";

  // A double: unbounded, step 0.1, written in its shortest decimal form.
  request({"pa", "PA", 0.2, "", 0, 1, 3});
  ASSERT_TRUE(EditorOpen());
  auto* real = Editor<in::InputReal>();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->RangeField()->Value, "");
  real->applyStep(1);
  EXPECT_EQ(real->Buffer(), "0.3");
  real->clearValue();
  real->pushNumber(2);
  real->finalizeInput();
  Frame();
  auto b = peer_->Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "input_field:pa:2");

  // A text: sent as typed, not encoded.
  request({"opponent", "IP соперника", std::string("10.0.0."), "", std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(EditorOpen());
  auto* text = Editor<in::InputString>();
  ASSERT_TRUE(text);
  text->appendChar("7");
  text->save();
  Frame();
  auto c = peer_->Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "input_field:opponent:10.0.0.7");

  // Another kind opens nothing; closing an editor without an answer sends nothing.
  request({"b", "B", true, "", std::nullopt, std::nullopt, 0});
  EXPECT_FALSE(player_->ActiveInput() && player_->ActiveInput()->ShouldServeRequest());
  request({"x", "X", std::int32_t{1}, "", std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(EditorOpen());
  Editor<in::InputInt>()->cancelInput();
  for (int i = 0; i < 3; ++i) Frame();
  Press("mark");
  auto d = peer_->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "mark");
}

TEST_F(PlayerTest, IntegerEditorAnswersTheWindowNotTheServer) {
  EnterConnected(Form(5, LayoutDistanceEditor, "p"));
  std::vector<std::int32_t> finished;
  Shown()->callbacks.OnRequestIntInput(IntInputRequest{"Время", "ч", 4, 1, 24, 1, [&](std::int32_t v) {
                                                         finished.push_back(v);
                                                       }});
  ASSERT_TRUE(EditorOpen());
  auto* editor = Editor<in::InputInt>();
  ASSERT_TRUE(editor);
  editor->clearValue();
  editor->pushNumber(3);
  editor->pushNumber(0);  // 30 is above the bound: accepted as 24
  editor->finalizeInput();
  Frame();
  EXPECT_EQ(finished, (std::vector<std::int32_t>{24}));
  Press("mark");
  auto next = peer_->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "mark");
}

TEST_F(PlayerTest, TextRequestsAnswerInBase64AndCancelOnce) {
  EnterConnected(Form(5, LayoutInputString, "p"));
  auto request = [&](std::string prefix, std::string cancel) {
    Shown()->callbacks.OnRequestStringInput(StringInputRequest{"Имя", "", std::move(prefix), std::move(cancel)});
  };

  request("", "cancel");
  EXPECT_EQ(player_->ActiveInput(), nullptr);

  struct Row {
    std::string typed;
    std::string want;
  };
  for (const Row& r : {Row{"abc", "name:YWJj"}, Row{"", "name:"}}) {
    request("name:", "cancel");
    ASSERT_TRUE(EditorOpen());
    for (char ch : r.typed) Editor<in::InputString>()->appendChar(std::string(1, ch));
    Editor<in::InputString>()->save();
    for (int i = 0; i < 3; ++i) Frame();
    auto got = peer_->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, r.want);
    EXPECT_EQ(got->updId, 5);
  }

  request("name:", "cancel");
  ASSERT_TRUE(EditorOpen());
  Editor<in::InputString>()->cancel();
  for (int i = 0; i < 5; ++i) Frame();
  request("name:", "");
  ASSERT_TRUE(EditorOpen());
  Editor<in::InputString>()->cancel();
  for (int i = 0; i < 5; ++i) Frame();
  Press("mark");
  auto cancel = peer_->Next();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->id, "cancel");
  auto mark = peer_->Next();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->id, "mark") << "the cancel id went once, and not at all when empty";
}

TEST_F(PlayerTest, RealFactoryShowsTheFormsTexts) {
  player_->windowFactory = NewWindow;
  Enter(Plain(Form(5, LayoutNotify, "Заголовок", {{"Готово", false, "continue"}})));
  Frame();
  ASSERT_TRUE(player_->ActiveWindow());
  std::vector<std::string> texts;
  std::function<void(const glimra::ElementPtr&)> collect = [&](const glimra::ElementPtr& e) {
    if (!e) return;
    if (auto t = std::dynamic_pointer_cast<glimra::Text>(e)) texts.push_back(t->Value);
    for (const auto& c : e->GetChildren()) collect(c);
  };
  collect(player_->ActiveContent());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Заголовок"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Готово"), texts.end());
}

}  // namespace
}  // namespace varnod::gui::screens::service_player::testing
