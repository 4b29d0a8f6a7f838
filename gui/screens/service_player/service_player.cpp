/*
 * Runs the page of a service procedure as a loop between the render thread and a stream task.
 * Create starts the task with a result queue and an inbox made for that visit; Update drains the
 * queue and passes forms to applyForm, which keeps or replaces the window. Taps and editor answers
 * travel the other way, through Post into the inbox, stamped with the change id of a form. A
 * generation number ties results to their visit, and OnScreenExit raises it, so what a finished
 * visit still delivers is skipped.
 */
#include "gui/screens/service_player/service_player.h"

#include <type_traits>
#include <variant>

#include "common/format.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/factory.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace in = widgets::input;
namespace si = screen_indexes;

// The value comes as text already made by the editor's finish action: id "speed" and the number 12
// give "input_field:speed:12".
std::string ParamAnswer(const std::string& id, const std::string& value) {
  return common::Sprintf("input_field:%s:%s", id, value);
}

namespace {

// What the page says while a procedure just started has shown no form yet.
constexpr char kStartingText[] = "Процедура запускается...";

// What the user is told when such a procedure never shows a form in this visit.
notifications::Notification NoFormNotice(NoFirstForm why) {
  // Every value but kEnded gets the second text, kNone included, so the caller has to rule kNone
  // out first, as Update does.
  if (why == NoFirstForm::kEnded) {
    return {"Уведомление", "Процедура завершена", "Процедура завершилась, ничего не показав.", {"Ок"}, nullptr};
  }
  return {"Уведомление", "Процедура не отвечает",
          "Процедура запущена, но пока не показала ни одной страницы. Когда она будет готова, её можно открыть с "
          "главного экрана.",
          {"Ок"},
          nullptr};
}

}  // namespace

ServicePlayerMain::ServicePlayerMain(ScreenManager& sm) : windowFactory(NewWindow), SM(sm) {}

// Stops the stream and frees the window while the members they use still exist; the window's
// callbacks hold a bare pointer to this screen.
ServicePlayerMain::~ServicePlayerMain() { OnScreenExit(); }

g::ElementPtr ServicePlayerMain::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                        const std::any& data) {
  theme_ = theme;

  // The entry data is kept as what the previous screen gets back, unless one of the two known
  // types is found below: a bare form gives nothing back, a start request gives its own
  // PreviousScreenData.
  screenReq_ = ScreenChangeRequest{previous, id, data};
  std::optional<FullForm> initial;
  // A procedure just started that had shown no form when its start was answered.
  bool startedWithoutForm = false;
  if (const auto* form = DataAs<FullForm>(data)) {
    initial = *form;
    screenReq_.Data.reset();
  } else if (const auto* start = DataAs<ServicePlayerStartRequest>(data)) {
    initial = start->Form;
    startedWithoutForm = !start->Form;
    screenReq_.Data = start->PreviousScreenData;
  }

  // Has to come before the new inbox and window state are set up, since it stops and drops
  // whatever the members hold.
  OnScreenExit();  // what the previous visit left

  // A procedure's page has the only ways on; until a procedure just started shows one,
  // the pull-down is the user's way out of a page that says only that it starts.
  dashboardActive_ = startedWithoutForm;
  SM.SetDashboardActive(dashboardActive_);

  input_.reset();

  // The old task keeps its own pointers to the old queue and inbox, so fresh ones keep its late
  // results away from this visit.
  streamResults_ = NewStreamResults();
  inbox_ = std::make_shared<StreamInbox>();

  auto placeholder = widgets::text::NewText(startedWithoutForm ? kStartingText : "...", widgets::text::List3(),
                                            theme_.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  placeholder->SetSize({0, 96});
  container_ = g::NewGridLayout({placeholder}, {-1}, {-1});
  container_->Background = theme_.Back;
  activeContent_ = placeholder;

  // Raised a second time after OnScreenExit: the first visit runs as generation 2, leaving makes
  // it 3, and the next visit runs as 5.
  const std::uint64_t generation = ++generation_;
  // A form that is already known takes the same way as the stream's forms and is shown by the next
  // Update that drains the queue. It is copied, because the original is moved into the config
  // below.
  if (initial) PostStreamResult(*streamResults_, StreamResult{generation, false, 0, *initial});

  // The services module is looked up by the stream task, never here: the frame goes on
  // while the server is slow to answer.
  StreamConfig config;
  config.Generation = generation;
  config.ServicesPort = servicesPort_;
  config.LookUpTimeout = lookUpTimeout;
  config.HandshakeTimeout = handshakeTimeout;
  config.WriteDeadline = writeDeadline;
  config.FirstFormTimeout = firstFormTimeout;
  if (startedWithoutForm) config.AwaitFirstForm = startedFormTimeout;
  config.InitialForm = std::move(initial);
  // The task captures values and shared pointers but not the screen, so it may still be running
  // when the screen is gone. The lambda is mutable so that it can move its captures on.
  widgets::tasks::Start("svc-stream", [config = std::move(config), inbox = inbox_, results = streamResults_]() mutable {
    RunFormStream(std::move(config), std::move(inbox), std::move(results));
  });
  return container_;
}

void ServicePlayerMain::Update(double dt, Point2D size, const g::ElementList& children) {
  // Done before the editor is served, so a text editor that has closed is settled and released
  // before anything else looks at input_.
  finishStringInputIfClosed();

  if (input_ && input_->ShouldServeRequest()) {
    input_->Update(dt, size, children);
    // While an editor is open the frame ends here: results wait in the queue and the window is not
    // updated, so the form that asked stays in place under the editor.
    if (input_->HasStarted()) return;
    // The editor starts on the second child; with fewer children it waits for a later frame and
    // the stream is served meanwhile.
    if (input_->ShouldServeRequest() && children.size() >= 2) {
      input_->Start(children[1], SM.Glimra, theme_);
      return;
    }
  }

  if (streamResults_) {
    const std::uint64_t generation = generation_.load();
    while (auto result = streamResults_->TryRecv()) {
      // The queue outlives OnScreenExit, so this check is what drops results left over after the
      // screen was left.
      if (result->Generation != generation) continue;
      if (result->NeedFallback) {
        if (result->NoForm != NoFirstForm::kNone) SM.QueueNotify(NoFormNotice(result->NoForm));
        SM.RequestScreen(screenReq_.PrevScreenID, screenReq_.Data);
        return;
      }
      // Results without a form only move the progress. With a form, applyForm reports the progress
      // again, since the window may be a new one by then.
      if (activeWindow_) activeWindow_->UpdateProgress(result->ProgressPct);
      if (result->Form) applyForm(*result->Form, result->ProgressPct);
    }
  }
  if (activeWindow_) activeWindow_->Update(dt, size);
}

void ServicePlayerMain::applyForm(const FullForm& form, double pct) {
  if (dashboardActive_) {
    // The procedure's own page from now on: the pull-down goes, as for any procedure.
    dashboardActive_ = false;
    SM.CloseDashboard();
    SM.SetDashboardActive(false);
  }
  Snapshot snapshot = SnapshotOf(form, pct, theme_);
  // Set before the window gets the form, so that anything sent from then on carries the new form's
  // id.
  shownChangeID_ = form.id;
  // A window is kept across forms of one layout type: 6 followed by 6 gets a new snapshot, 6
  // followed by 11 a new window.
  if (activeWindow_ && hasLayout_ && activeLayout_ == form.layout.type) {
    activeWindow_->SetSnapshot(std::move(snapshot));
  } else {
    // A window frees its own element tree, so activeContent_ is freed here only while it is the
    // placeholder.
    if (activeWindow_) {
      activeWindow_->Free();
      activeWindow_.reset();
    } else if (activeContent_) {
      activeContent_->Free();
    }
    activeContent_.reset();
    activeWindow_ = windowFactory(form.layout.type, std::move(snapshot), makeCallbacks());
    activeLayout_ = form.layout.type;
    hasLayout_ = true;
  }
  activeWindow_->UpdateProgress(pct);
  showContent(activeWindow_->Root());
}

void ServicePlayerMain::showContent(g::ElementPtr content) {
  activeContent_ = std::move(content);
  if (!container_) return;
  container_->Elements = {activeContent_ ? activeContent_ : g::ElementPtr(g::NewSeparator({}, {}))};
  container_->RequestLayoutUpdate();
}

Callbacks ServicePlayerMain::makeCallbacks() {
  Callbacks cb;
  // The callbacks are made once per window, not per form; queueInteraction reads shownChangeID_ at
  // the tap, so a kept window answers for its latest form.
  cb.OnButtonPress = [this](const Button& b) {
    if (!b.id.empty()) queueInteraction(b.id);
  };
  cb.OnRequestIntInput = [this](const IntInputRequest& r) { requestIntInput(r); };
  cb.OnRequestParamInput = [this](const ParamInputRequest& r) { requestParamInput(r); };
  cb.OnRequestStringInput = [this](const StringInputRequest& r) { requestStringInput(r); };
  return cb;
}

namespace {

// Posts an answer stamped with the change id of the form it belongs to.
void Post(const std::shared_ptr<StreamInbox>& inbox, const std::string& id, std::int32_t change_id) {
  // Change ids count from 1 here: the -1 held while no form is shown, and 0, send nothing.
  if (!inbox || id.empty() || change_id < 1) return;
  inbox->PostInteraction(Interaction{id, change_id});
}

}  // namespace

void ServicePlayerMain::queueInteraction(const std::string& id) { Post(inbox_, id, shownChangeID_); }

// The editors' answers are stamped with the form that asked for them; their finish
// actions hold the inbox of this visit, so an answer given after the screen was left
// goes nowhere.
void ServicePlayerMain::requestIntInput(const IntInputRequest& request) {
  auto editor = std::make_shared<in::InputInt>();
  editor->Request(request.Title, request.Unit, request.StartValue, request.LowerBound, request.UpperBound,
                  request.Step);
  // The number goes to the window's own OnFinish; nothing is posted from here.
  editor->OnInputFinishCallback([done = request.OnFinish](std::int32_t v) {
    if (done) done(v);
  });
  input_ = std::move(editor);
}

void ServicePlayerMain::requestParamInput(const ParamInputRequest& request) {
  const ParamField& f = request.Field;
  // Holds copies of the id, the change id and the inbox, since the request is only borrowed for
  // this call and the editor finishes later.
  auto answer = [inbox = inbox_, change_id = shownChangeID_, id = f.id](const std::string& value) {
    Post(inbox, ParamAnswer(id, value), change_id);
  };
  // The type held by the value picks the editor; a value of a type not tested here opens none.
  if (const auto* v = std::get_if<std::int32_t>(&f.value)) {
    auto editor = std::make_shared<in::InputInt>();
    // A step of 0 counts as not given and becomes 1. Limits apply only when both are present: a
    // minimum of 0 without a maximum opens the unbounded editor.
    const std::int32_t step = f.step == 0 ? 1 : f.step;
    if (f.min && f.max) {
      editor->Request(f.title, f.unit, *v, *f.min, *f.max, step);
    } else {
      editor->RequestUnbounded(f.title, f.unit, *v, step);
    }
    editor->OnInputFinishCallback([answer](std::int32_t x) { answer(std::to_string(x)); });
    input_ = std::move(editor);
  } else if (const auto* d = std::get_if<double>(&f.value)) {
    auto editor = std::make_shared<in::InputReal>();
    editor->RequestUnbounded(f.title, f.unit, *d, 0.1);
    editor->OnInputFinishCallback([answer](double x) { answer(in::formatValue(x)); });
    input_ = std::move(editor);
  } else if (const auto* s = std::get_if<std::string>(&f.value)) {
    auto editor = std::make_shared<in::InputString>();
    editor->Request(f.title, *s, false);
    editor->OnInputFinishCallback([answer](const std::string& text) { answer(text); });
    input_ = std::move(editor);
  }
}

void ServicePlayerMain::requestStringInput(const StringInputRequest& request) {
  if (request.Prefix.empty()) return;
  auto session = std::make_shared<stringInputSession>();
  session->prefix = request.Prefix;
  session->cancelID = request.CancelID;
  session->changeID = shownChangeID_;
  session->inbox = inbox_;
  session->input = std::make_shared<in::InputString>();
  session->input->Request(request.Title, request.Value, true);
  // The session owns the editor and the editor owns this action, so a strong pointer would keep
  // both alive for good. Once the session is dropped, the lock fails and nothing is sent.
  session->input->OnInputFinishCallback([weak = std::weak_ptr<stringInputSession>(session)](const std::string& text) {
    auto s = weak.lock();
    if (!s || s->finished) return;
    s->finished = true;
    // Only the text is encoded, not the prefix: prefix "name:" and text "abc" give "name:YWJj".
    Post(s->inbox, s->prefix + modules::fs_rw::EncodeBase64(text), s->changeID);
  });
  input_ = session->input;
  stringInput_ = std::move(session);
}

void ServicePlayerMain::finishStringInputIfClosed() {
  if (!stringInput_ || !stringInput_->input || stringInput_->input->ShouldServeRequest()) return;
  // Closed without an answer, so the cancel id goes out instead; Post drops it when empty. The
  // finished flag lets just one of the two be sent.
  if (!stringInput_->finished) {
    stringInput_->finished = true;
    Post(stringInput_->inbox, stringInput_->cancelID, stringInput_->changeID);
  }
  // Another request may have put its own editor in input_ meanwhile, and that one must stay.
  if (input_ == stringInput_->input) input_.reset();
  stringInput_.reset();
}

// May run several times in a row, from Create, on leaving and from the destructor, so each step
// copes with members that are already empty.
void ServicePlayerMain::OnScreenExit() {
  ++generation_;
  // Dropping the pointer alone would not end the stream, because the task shares the inbox.
  if (inbox_) inbox_->Stop();
  inbox_.reset();
  if (activeWindow_) activeWindow_->Free();
  activeWindow_.reset();
  activeContent_.reset();
  input_.reset();
  stringInput_.reset();
  hasLayout_ = false;
  shownChangeID_ = -1;
  // The container was handed out by Create and may still be held elsewhere, so the freed window's
  // elements are taken out of it.
  if (container_) {
    container_->Elements = {g::NewSeparator({}, {})};
    container_->RequestLayoutUpdate();
  }
}

void AddServicePlayerScreens(ScreenTable& table, ScreenManager& sm) {
  // A table too short for the index is left as it is. The screen keeps a reference to the manager,
  // which has to outlive it.
  if (table.size() > static_cast<std::size_t>(si::kServicePlayerMain)) {
    table[si::kServicePlayerMain] = std::make_shared<ServicePlayerMain>(sm);
  }
}

}  // namespace varnod::gui::screens::service_player
